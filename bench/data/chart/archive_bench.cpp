// One month of one-minute klines (44,640 rows) from the archive's zip into the
// candle cache, beside unpacking the same file with the `unzip` tool (compare
// their times for the ratio). The archive is handed over from memory, so both
// sides do the unpacking and neither waits on a network; the loader also
// parses every row and writes the cache file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "data/chart/vision.hpp"

namespace {
namespace fs = std::filesystem;
using namespace zz::chart;

class MemoryClient final : public HttpClient {
public:
    explicit MemoryClient(std::string body) : body_(std::move(body)) {}
    std::expected<HttpResponse, std::string> get(const std::string&, std::size_t) override {
        return HttpResponse{200, body_};
    }

private:
    std::string body_;
};

struct Fixture {
    fs::path dir;
    fs::path zip_file;
    std::string zip_bytes;
    ChartContext ctx;
    Fixture() {
        char tmpl[] = "/tmp/zz-archive-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        zip_file = dir / "BTCUSDT-1m-2024-05.zip";
        std::string csv;
        const std::int64_t may = 1'714'521'600'000;
        for (int i = 0; i < 31 * 1440; ++i) {
            const double o = 60000 + (i % 977) * 0.37;
            csv += fmt::format("{}{},{:.2f},{:.2f},{:.2f},{:.2f},{:.5f},{},123456.7,321,1.5,90000.1,0", i ? "\n" : "",
                               may + i * 60'000ll, o, o + 12.5, o - 8.25, o + 3.75, 12.34567 + i % 13, may + i * 60'000ll + 59'999);
        }
        int err = 0;
        zip_t* z = zip_open(zip_file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        zip_file_add(z, "BTCUSDT-1m-2024-05.csv", zip_source_buffer(z, csv.data(), csv.size(), 0), 0);
        zip_close(z);
        std::ifstream in(zip_file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        zip_bytes = ss.str();
        ctx.settings.history_folder = [d = dir] { return d / "History"; };
        fs::create_directories(dir / "History");
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ArchiveMonthIntoCache(benchmark::State& state) {
    auto& f = fixture();
    MemoryClient http(f.zip_bytes);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(f.dir / "History" / "BTCUSDT_M1.csv");  // a fresh cache each time
        state.ResumeTiming();
        auto r = fetch_vision_monthly(f.ctx, http, "BTCUSDT", "1m", "spot", 2024, 5);
        if (!r || r->size() != 31 * 1440) state.SkipWithError("load failed");
    }
}
BENCHMARK(BM_ArchiveMonthIntoCache)->Unit(benchmark::kMillisecond);

void BM_UnzipTool(benchmark::State& state) {
    auto& f = fixture();
    const std::string cmd = fmt::format("unzip -p '{}' > /dev/null", f.zip_file.string());
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip failed");
    }
}
BENCHMARK(BM_UnzipTool)->Unit(benchmark::kMillisecond);

}  // namespace
