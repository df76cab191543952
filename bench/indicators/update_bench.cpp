// A one-bar update of every built-in indicator beside a full run over the
// same 100,000 one-minute candles: the update continues the previous run (as
// a live chart does on each new bar), the full run recomputes every bar.
// BM_OneBarUpdate keeps the previous result (a reader still holds it, so the
// update must not change it); BM_LiveUpdate hands each result over to the
// next update, as the executor does, at 100,000 and 1,000,000 bars: its cost
// should not grow with the history.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <random>

#include "dsl/rustengine/executor/indicators/native_indicator.hpp"

namespace {

using zz::records::Candle;

constexpr std::size_t kUpdateBars = 100000;
constexpr std::size_t kLongBars = 1000000;
// New bars a live run adds before it starts over from a full run.
constexpr std::size_t kLiveBars = 20000;

// Freed series stay in the heap, so neither side pays fresh page faults for
// the series it writes.
const bool kKeepHeap = (mallopt(M_MMAP_THRESHOLD, 1 << 30), mallopt(M_TRIM_THRESHOLD, 1 << 30), true);

std::vector<Candle> make_candles(std::size_t count) {
    std::mt19937_64 rng(7);
        std::normal_distribution<double> move(0.0, 0.0005);
        std::uniform_real_distribution<double> wick(0.0, 0.0004), vol(1.0, 500.0);
    std::vector<Candle> out;
    out.reserve(count);
    double price = 1.1;
    const std::int64_t t0 = 1767571200000;
    for (std::size_t i = 0; i < count; ++i) {
        const double open = price, close = open * (1 + move(rng));
        out.push_back({t0 + static_cast<std::int64_t>(i) * 60000, open, std::max(open, close) * (1 + wick(rng)),
                       std::min(open, close) * (1 - wick(rng)), close, vol(rng)});
        price = close;
    }
    return out;
}

const std::vector<Candle>& update_candles() {
    static const std::vector<Candle> c = make_candles(kUpdateBars);
    return c;
}

// Enough for the longest live run.
const std::vector<Candle>& live_candles() {
    static const std::vector<Candle> c = make_candles(kLongBars + kLiveBars);
    return c;
}

const char* const kIds[] = {"MA",         "RSI", "Bollinger Bands", "MACD",  "MACross",  "Momentum",
                            "DeMarker",   "BullsPower", "BearsPower", "RVI", "StdDev",   "ForceIndex",
                            "MFI",        "CMF", "ATR",             "STOCH", "Ichimoku", "SAR",
                            "OBV",        "Supertrend", "ROC",      "Pivot", "ZigZag",   "WilliamsR"};

void BM_FullRun(benchmark::State& state, const char* id) {
    const auto* ind = zz::indicators::native_indicator_registry().exact(id);
    const auto& c = update_candles();
    for (auto _ : state) {
        auto r = ind->compute({}, std::nullopt, c, "EURUSD", "M1", "bench", 0, nullptr);
        benchmark::DoNotOptimize(r);
    }
}

// The previous run covers every bar but the newest; each iteration adds that
// bar on top of it.
void BM_OneBarUpdate(benchmark::State& state, const char* id) {
    const auto* ind = zz::indicators::native_indicator_registry().exact(id);
    const auto& c = update_candles();
    const std::span<const Candle> before(c.data(), c.size() - 1);
    auto prev = ind->compute({}, std::nullopt, before, "EURUSD", "M1", "bench", 0, nullptr);
    if (!prev || !prev->series) {
        state.SkipWithError("no previous run");
        return;
    }
    const auto start = static_cast<std::int32_t>(c.size() - 2);
    for (auto _ : state) {
        auto r = ind->compute({}, std::nullopt, c, "EURUSD", "M1", "bench", start, prev->series);
        benchmark::DoNotOptimize(r);
    }
}

// Each iteration adds one bar to the previous result, handed over (moved in,
// no other holder); after kLiveBars bars the run starts over from a full run,
// outside the timing.
void BM_LiveUpdate(benchmark::State& state, const char* id, std::size_t bars) {
    const auto* ind = zz::indicators::native_indicator_registry().exact(id);
    const auto& all = live_candles();
    std::size_t n = bars;
    zz::indicators::PreviousSeries prev;
    const auto restart = [&] {
        n = bars;
        prev.reset();
        auto r = ind->compute({}, std::nullopt, std::span<const Candle>(all.data(), n), "EURUSD", "M1", "live", 0, nullptr);
        if (r) prev = std::move(r->series);
    };
    restart();
    if (!prev) {
        state.SkipWithError("no previous run");
        return;
    }
    for (auto _ : state) {
        if (n == bars + kLiveBars) {
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
        ++n;
        auto r = ind->compute({}, std::nullopt, std::span<const Candle>(all.data(), n), "EURUSD", "M1", "live",
                              static_cast<std::int32_t>(n - 2), std::move(prev));
        benchmark::DoNotOptimize(r);
        prev = std::move(r->series);
    }
}

// The first bar added after a full run (the run itself outside the timing),
// beside BM_LiveUpdate, which times the bars after it: the first must not
// cost a copy of the whole history.
void BM_FirstUpdateAfterFullRun(benchmark::State& state, const char* id, std::size_t bars) {
    const auto* ind = zz::indicators::native_indicator_registry().exact(id);
    const auto& all = live_candles();
    for (auto _ : state) {
        state.PauseTiming();
        auto full = ind->compute({}, std::nullopt, std::span<const Candle>(all.data(), bars), "EURUSD", "M1", "first", 0,
                                 nullptr);
        if (!full || !full->series) {
            state.SkipWithError("no full run");
            return;
        }
        auto prev = std::move(full->series);
        full = {};
        state.ResumeTiming();
        auto r = ind->compute({}, std::nullopt, std::span<const Candle>(all.data(), bars + 1), "EURUSD", "M1", "first",
                              static_cast<std::int32_t>(bars - 1), std::move(prev));
        benchmark::DoNotOptimize(r);
    }
}

// A strategy's window of its newest 1,000 bars moved on by one bar a call,
// written whole by one kept updater (as each new minute of a back-test
// starts its strategy over), beside a full run over the same window.
constexpr std::size_t kWindowBars = 1000;

void BM_MovingWindowFill(benchmark::State& state, const char* id) {
    const auto* ind = zz::indicators::native_indicator_registry().exact(id);
    const auto& all = update_candles();
    auto updater = ind->updater({});
    if (!updater) return state.SkipWithError("no updater");
    zz::indicators::SeriesList series;
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + kWindowBars > all.size()) at = 0;
        if (!updater->fill(std::span<const Candle>(all.data() + at, kWindowBars), series))
            return state.SkipWithError("no fill");
        benchmark::DoNotOptimize(series.data());
        ++at;
    }
}

void BM_MovingWindowFullRun(benchmark::State& state, const char* id) {
    const auto* ind = zz::indicators::native_indicator_registry().exact(id);
    const auto& all = update_candles();
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + kWindowBars > all.size()) at = 0;
        auto r = ind->compute({}, std::nullopt, std::span<const Candle>(all.data() + at, kWindowBars), "EURUSD", "M1",
                              "window", 0, nullptr);
        benchmark::DoNotOptimize(r);
        ++at;
    }
}

const char* const kFillIds[] = {"RSI", "MACD", "ATR"};

const char* const kLongIds[] = {"MA", "RSI", "ATR", "Momentum", "StdDev", "Ichimoku", "Pivot", "Supertrend", "STOCH"};

const bool kRegistered = [] {
    for (const char* id : kIds) {
        benchmark::RegisterBenchmark((std::string("BM_FullRun/") + id).c_str(), BM_FullRun, id)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_OneBarUpdate/") + id).c_str(), BM_OneBarUpdate, id)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_LiveUpdate/") + id + "/100000").c_str(), BM_LiveUpdate, id,
                                     kUpdateBars)
            ->Unit(benchmark::kMicrosecond);
    }
    for (const char* id : kFillIds) {
        benchmark::RegisterBenchmark((std::string("BM_MovingWindowFill/") + id).c_str(), BM_MovingWindowFill, id)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_MovingWindowFullRun/") + id).c_str(), BM_MovingWindowFullRun, id)
            ->Unit(benchmark::kMicrosecond);
    }
    for (const char* id : kLongIds) {
        benchmark::RegisterBenchmark((std::string("BM_LiveUpdate/") + id + "/1000000").c_str(), BM_LiveUpdate, id,
                                     kLongBars)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_FirstUpdateAfterFullRun/") + id + "/1000000").c_str(),
                                     BM_FirstUpdateAfterFullRun, id, kLongBars)
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(20);
    }
    return true;
}();

}  // namespace
