// A batch of 20 indicator instances over 10,000 candles on the parallel pool
// beside the same batch on one thread; and a forming-bar update of every
// built-in indicator on 100,000 bars beside a full run of it.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <random>

#include <fmt/format.h>

#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"

namespace {

using zz::executor::Candle;
using zz::executor::IndicatorRunInput;

// Freed series stay in the heap, so page faults of fresh mappings do not
// swamp what is measured.
const bool kHeap = (mallopt(M_MMAP_THRESHOLD, 1 << 30), mallopt(M_TRIM_THRESHOLD, 1 << 30), true);

std::vector<Candle> make_candles(std::size_t n) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> move(0.0, 0.0005);
    std::uniform_real_distribution<double> wick(0.0, 0.0004), vol(1.0, 500.0);
    std::vector<Candle> out;
    out.reserve(n);
    double price = 1.1;
    for (std::size_t i = 0; i < n; ++i) {
        const double open = price, close = open * (1 + move(rng));
        out.push_back({1767571200000 + static_cast<std::int64_t>(i) * 60000, open, std::max(open, close) * (1 + wick(rng)),
                       std::min(open, close) * (1 - wick(rng)), close, vol(rng)});
        price = close;
    }
    return out;
}

std::vector<IndicatorRunInput> batch_inputs() {
    auto candles = std::make_shared<const std::vector<Candle>>(make_candles(10'000));
    const auto& reg = zz::indicators::native_indicator_registry();
    std::vector<IndicatorRunInput> inputs;
    for (std::size_t i = 0; i < 20; ++i) {
        IndicatorRunInput in;
        in.reference = fmt::format("native::{}", reg.entries()[i % reg.size()]->name());
        in.instance_id = fmt::format("bench{}", i);
        in.symbol = "EURUSD";
        in.timeframe = "M1";
        in.candles = candles;
        inputs.push_back(std::move(in));
    }
    return inputs;
}

// Arg: pool threads (1 = one thread, 0 = the machine's).
void BM_Batch20x10k(benchmark::State& state) {
    (void)kHeap;
    zz::executor::M1Cache m1;
    zz::market::SymbolMetadataRegistry symbols;
    zz::executor::IndicatorExecutorOptions o;
    o.pool_threads = static_cast<int>(state.range(0));
    o.post = [](std::function<void()> f) { f(); };
    zz::executor::IndicatorExecutor ex(std::move(o), m1, symbols);
    const auto inputs = batch_inputs();
    for (auto _ : state) {
        auto out = ex.run_parallel(inputs);
        for (const auto& r : out)
            if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Batch20x10k)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<Candle>& bars() {
    static const std::vector<Candle> c = make_candles(100'000);
    return c;
}

// Arg 0: indicator index; arg 1: 0 full run, 1 forming-bar update.
void BM_NativeFormingBar(benchmark::State& state) {
    const auto& reg = zz::indicators::native_indicator_registry();
    const auto* ind = reg.entries()[static_cast<std::size_t>(state.range(0))].get();
    state.SetLabel(std::string(ind->name()));
    const std::string sym = "EURUSD", tf = "M1", id = "b";
    const zz::indicators::Params params;
    auto full = ind->compute(params, std::nullopt, bars(), sym, tf, id, 0, nullptr);
    if (!full) {
        state.SkipWithError(full.error().c_str());
        return;
    }
    const zz::indicators::PreviousSeries previous = full->series;
    std::vector<Candle> forming = bars();
    forming.back().close *= 1.0001;
    forming.back().high = std::max(forming.back().high, forming.back().close);
    const bool update = state.range(1) == 1;
    const auto start = static_cast<std::int32_t>(forming.size() - 1);
    for (auto _ : state) {
        auto r = update ? ind->compute(params, std::nullopt, forming, sym, tf, id, start, previous)
                        : ind->compute(params, std::nullopt, forming, sym, tf, id, 0, nullptr);
        benchmark::DoNotOptimize(r);
    }
}
void native_args(benchmark::internal::Benchmark* b) {
    const auto n = static_cast<std::int64_t>(zz::indicators::native_indicator_registry().size());
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t mode : {0, 1}) b->Args({i, mode});
}
BENCHMARK(BM_NativeFormingBar)->Apply(native_args)->Unit(benchmark::kMicrosecond);

}  // namespace
