// The chart event of a history page of 100,000 one-minute candles (10 MB of
// JSON), beside the same candles written as four events of 25,000, one after
// another on one thread (compare their times for what writing the long page
// in parts side by side gives).
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "data/chart/candles.hpp"

namespace {
using namespace zz::chart;

const std::vector<Candle>& page() {
    static const std::vector<Candle> candles = [] {
        std::vector<Candle> out(100'000);
        double p = 1.08;
        for (std::size_t i = 0; i < out.size(); ++i) {
            p += (static_cast<double>(i * 7919 % 21) - 10) * 0.00001;
            out[i] = {1'700'000'000'000 + static_cast<std::int64_t>(i) * 60'000, p, p + 0.00012, p - 0.00009,
                      p + 0.00003, static_cast<double>(i % 300)};
        }
        return out;
    }();
    return candles;
}

void BM_HistoryPageEvent(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(chart_data_payload("EURUSD", "1m", page(), "historical"));
}
BENCHMARK(BM_HistoryPageEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FourQuarterEventsOnOneThread(benchmark::State& state) {
    const std::span<const Candle> all(page());
    for (auto _ : state) {
        for (std::size_t k = 0; k < 4; ++k)
            benchmark::DoNotOptimize(chart_data_payload("EURUSD", "1m", all.subspan(k * 25'000, 25'000), "historical"));
    }
}
BENCHMARK(BM_FourQuarterEventsOnOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
