// The older 100,000 one-minute candles of a chart from the demo broker's
// history server over loopback: twenty kline pages of 5,000 rows, each read
// into candles as the chart loader reads them, four asked at once as the
// loader asks them, beside the same twenty pages asked one after another
// (compare their times for what answering side by side gives).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "data/chart/http.hpp"
#include "data/chart/sources.hpp"
#include "server.hpp"

namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr int kPages = 20;

struct Broker {
    zz::demobroker::DemoBroker broker{[] {
        zz::demobroker::Options o;
        o.moving = false;
        return o;
    }()};
    std::vector<std::string> urls;
    Broker() {
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const std::int64_t from = now / kMinute * kMinute - 100'500 * kMinute;
        for (int i = 0; i < kPages; ++i) {
            const std::int64_t a = from + i * zz::chart::kHistoryPage * kMinute;
            urls.push_back(fmt::format("{}/klines?symbol=EURUSD&interval=1m&startTime={}&endTime={}&limit={}",
                                       broker.history_base(), a, a + zz::chart::kHistoryPage * kMinute - 1,
                                       zz::chart::kHistoryPage));
        }
    }
};

Broker& broker() {
    static Broker b;
    return b;
}

// The twenty pages, `at_once` of them asked at a time.
void BM_OlderHistoryPages(benchmark::State& state) {
    auto& b = broker();
    auto http = zz::chart::make_curl_client();
    const auto at_once = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::atomic<std::size_t> next{0}, candles{0};
        std::atomic<bool> failed{false};
        {
            std::vector<std::jthread> workers;
            for (std::size_t w = 0; w < at_once; ++w) {
                workers.emplace_back([&] {
                    for (std::size_t i; (i = next.fetch_add(1)) < b.urls.size();) {
                        auto r = http->get(b.urls[i], 64u << 20);
                        auto bars = r && r->status == 200 ? zz::chart::parse_klines_json(r->body)
                                                          : std::expected<std::vector<zz::chart::Candle>, std::string>();
                        if (!r || r->status != 200 || !bars) failed = true;
                        else candles += bars->size();
                    }
                });
            }
        }
        if (failed || candles != kPages * zz::chart::kHistoryPage) state.SkipWithError("a page failed or came short");
    }
}
BENCHMARK(BM_OlderHistoryPages)->ArgName("at_once")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
