// The candle cache against a 1,000,000-row file: a read of the newest 5,000
// rows beside a plain read of the bytes of those rows (goal: within 3x), a merge
// of 1,000 rows newer than the file (goal: under 5 ms), and a merge that
// overlaps the cached rows (a whole rewrite), beside a plain sequential read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "storage/atomic_file.hpp"
#include "storage/candle_cache.hpp"

namespace {
namespace fs = std::filesystem;
using zz::storage::Candle;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kStart = 1'600'000'000'000;
constexpr std::int64_t kStep = 60'000;

struct Fixture {
    fs::path dir;
    fs::path file;
    std::size_t bytes = 0;
    Fixture() {
        char tmpl[] = "/tmp/zz-candle-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir / "BTCUSDT_M1.csv";
        std::vector<Candle> cs;
        cs.reserve(kRows);
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> px(20000, 60000);
        for (std::int64_t i = 0; i < kRows; ++i) {
            double o = px(rng);
            cs.push_back({kStart + i * kStep, o, o * 1.001, o * 0.999, o * 1.0003, px(rng) / 1000});
        }
        if (!zz::storage::write_candle_file(file, cs)) std::abort();
        bytes = fs::file_size(file);
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SequentialRead(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto text = zz::storage::read_whole_file(f.file);
        benchmark::DoNotOptimize(text->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond);

void BM_ReadNewest5000(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto rows = zz::storage::load_candle_range(f.file, INT64_MIN, INT64_MAX, 5000);
        if (!rows || rows->size() != 5000) state.SkipWithError("short read");
        benchmark::DoNotOptimize(rows->data());
    }
}
BENCHMARK(BM_ReadNewest5000)->Unit(benchmark::kMillisecond);

// Baseline of the tail read: the bytes of the file's newest 5,000 rows read
// with one pread and those rows parsed with the same row reader.
std::size_t tail_bytes(const fs::path& file, std::size_t rows) {
    // From the line break before the first of those rows to the end.
    auto text = zz::storage::read_whole_file(file);
    if (!text || text->empty()) std::abort();
    std::size_t at = text->back() == '\n' ? text->size() - 1 : text->size();
    for (std::size_t k = 0; k < rows; ++k) {
        at = text->rfind('\n', at - 1);
        if (at == std::string::npos || at == 0) std::abort();
    }
    return text->size() - at;
}

void BM_ReadTail5000Rows(benchmark::State& state) {
    auto& f = fixture();
    static const std::size_t bytes = tail_bytes(f.file, 5000);
    std::string buf(bytes, '\0');
    for (auto _ : state) {
        const int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
        const off_t size = ::lseek(fd, 0, SEEK_END);
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), size - static_cast<off_t>(buf.size()));
        ::close(fd);
        if (n != static_cast<ssize_t>(buf.size())) state.SkipWithError("short read");
        auto rows = zz::storage::parse_candle_rows(std::string_view(buf).substr(buf.find('\n') + 1));
        if (rows.size() != 5000) state.SkipWithError("not the rows the cache reads");
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_ReadTail5000Rows)->Unit(benchmark::kMillisecond);

// Context for the merge: parsing every row of the file.
void BM_ReadAllRows(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto rows = zz::storage::read_candle_file(f.file);
        benchmark::DoNotOptimize(rows->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ReadAllRows)->Unit(benchmark::kMillisecond);

// 1,000 rows after the file's last row: appended.
void BM_MergeNewer1000(benchmark::State& state) {
    auto& f = fixture();
    // Rows newer than any earlier run's. The first merge of a run may rewrite
    // the file (another benchmark changed it); the timed ones append.
    static std::int64_t next = kStart + kRows * kStep * 2;
    const auto block = [&] {
        std::vector<Candle> fresh;
        for (int i = 0; i < 1000; ++i) fresh.push_back({next + i * kStep, 1, 2, 0.5, 1.5, 3});
        next += 1000 * kStep;
        return fresh;
    };
    if (!zz::storage::merge_into_candle_file(f.file, block())) state.SkipWithError("merge failed");
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = block();
        state.ResumeTiming();
        if (!zz::storage::merge_into_candle_file(f.file, std::move(fresh))) state.SkipWithError("merge failed");
    }
}
BENCHMARK(BM_MergeNewer1000)->Unit(benchmark::kMillisecond);

// Half of the rows replace cached ones: the file is rewritten.
void BM_Merge1000(benchmark::State& state) {
    auto& f = fixture();
    std::mt19937_64 rng(2);
    std::uniform_int_distribution<std::int64_t> row(0, kRows - 1);
    for (auto _ : state) {
        // Half replace cached rows, half are new rows beyond the end.
        std::vector<Candle> fresh;
        for (int i = 0; i < 500; ++i) fresh.push_back({kStart + row(rng) * kStep, 1, 2, 0.5, 1.5, 3});
        const std::int64_t end = kStart + (kRows + state.iterations() * 500) * kStep;
        for (int i = 0; i < 500; ++i) fresh.push_back({end + i * kStep, 1, 2, 0.5, 1.5, 3});
        if (!zz::storage::merge_into_candle_file(f.file, std::move(fresh))) state.SkipWithError("merge failed");
    }
}
BENCHMARK(BM_Merge1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
