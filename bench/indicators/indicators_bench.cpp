// Cost per bar of every built-in indicator on a million one-minute candles,
// and the two basic averages beside plain one-pass loops over the same closes.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <limits>
#include <random>

#include "dsl/rustengine/executor/indicators/helpers.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"

namespace {

using zz::indicators::Series;
using zz::records::Candle;

constexpr std::size_t kBars = 1000000;

// Keep freed series in the heap: otherwise every 8 MB series is a fresh
// mapping whose first-touch page faults (costly in a VM) swamp the
// computation being measured.
const bool kHeap = (mallopt(M_MMAP_THRESHOLD, 1 << 30), mallopt(M_TRIM_THRESHOLD, 1 << 30), true);

const std::vector<Candle>& candles() {
    static const std::vector<Candle> c = [] {
        std::mt19937_64 rng(42);
        std::normal_distribution<double> move(0.0, 0.0005);
        std::uniform_real_distribution<double> wick(0.0, 0.0004), vol(1.0, 500.0);
        std::vector<Candle> out;
        out.reserve(kBars);
        double price = 1.1;
        const std::int64_t t0 = 1767571200000;  // a Monday, 00:00 UTC
        for (std::size_t i = 0; i < kBars; ++i) {
            const double open = price, close = open * (1 + move(rng));
            out.push_back({t0 + static_cast<std::int64_t>(i) * 60000, open,
                           std::max(open, close) * (1 + wick(rng)), std::min(open, close) * (1 - wick(rng)),
                           close, vol(rng)});
            price = close;
        }
        return out;
    }();
    return c;
}

const Series& closes() {
    static const Series x = [] {
        Series v;
        for (const auto& c : candles()) v.push_back(c.close);
        return v;
    }();
    return x;
}

// Shown as time per bar (SI prefix: "2.1n" is 2.1 ns).
void per_bar(benchmark::State& state) {
    state.counters["per_bar"] = benchmark::Counter(
        static_cast<double>(kBars), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Build the data before the first measurement.
const bool kWarm = (candles(), closes(), true);

void BM_Indicator(benchmark::State& state, const char* id) {
    const auto* ind = zz::indicators::native_indicator_registry().exact(id);
    const auto& c = candles();
    for (auto _ : state) {
        auto r = ind->compute({}, std::nullopt, c, "EURUSD", "M1", "bench", 0, nullptr);
        benchmark::DoNotOptimize(r);
    }
    per_bar(state);
}

// The baseline of the simple average: a plain SMA in one pass, the window's
// sum carried from bar to bar, into a fresh series with the same warm-up gap.
Series plain_sma(std::span<const double> x, std::uint64_t period) {
    const std::size_t n = static_cast<std::size_t>(period);
    Series out(x.size(), std::numeric_limits<double>::quiet_NaN());
    double s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        s += x[i];
        if (i >= n) s -= x[i - n];
        if (i + 1 >= n) out[i] = s / static_cast<double>(n);
    }
    return out;
}

// The direct loops the averages must equal bit for bit: each window summed
// afresh, left to right; the exponential recurrence one bar at a time.
Series direct_sma(std::span<const double> v, std::uint64_t period) {
    const std::size_t n = static_cast<std::size_t>(period);
    Series out(v.size(), std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = n - 1; i < v.size(); ++i) {
        double s = -0.0;
        for (std::size_t j = i + 1 - n; j <= i; ++j) s += v[j];
        out[i] = s / static_cast<double>(n);
    }
    return out;
}

Series direct_ema(std::span<const double> v, std::uint64_t period) {
    const std::size_t n = static_cast<std::size_t>(period);
    Series out(v.size(), std::numeric_limits<double>::quiet_NaN());
    double seed = -0.0;
    for (std::size_t j = 0; j < n; ++j) seed += v[j];
    out[n - 1] = seed / static_cast<double>(n);
    const double alpha = 2.0 / (static_cast<double>(n) + 1.0);
    for (std::size_t i = n; i < v.size(); ++i) out[i] = out[i - 1] * (1.0 - alpha) + v[i] * alpha;
    return out;
}

// The whole registry path of the simple and exponential averages (price
// source, result series, timestamps).
void BM_RegistryAverage(benchmark::State& state, int type) {
    const auto* ind = zz::indicators::native_indicator_registry().exact("MA");
    const auto& c = candles();
    const zz::indicators::Params params = {{"period", state.range(0)}, {"type", type}};
    for (auto _ : state) {
        auto r = ind->compute(params, std::nullopt, c, "EURUSD", "M1", "bench", 0, nullptr);
        benchmark::DoNotOptimize(r);
    }
    per_bar(state);
}

template <Series (*F)(std::span<const double>, std::uint64_t)>
void BM_Average(benchmark::State& state) {
    for (auto _ : state) {
        auto r = F(closes(), static_cast<std::uint64_t>(state.range(0)));
        benchmark::DoNotOptimize(r.data());
    }
    per_bar(state);
}

// Baselines for the registry path: one plain loop over the same candles
// producing what the registry returns (the values and every candle's time).
struct Plain {
    Series values;
    std::vector<std::uint64_t> times;
};

Plain plain_ema(std::span<const Candle> c, std::size_t n) {
    Plain out{Series(c.size(), std::numeric_limits<double>::quiet_NaN()), std::vector<std::uint64_t>(c.size())};
    const double alpha = 2.0 / (static_cast<double>(n) + 1.0);
    double e = -0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        out.times[i] = static_cast<std::uint64_t>(c[i].time);
        if (i < n) {
            e += c[i].close;
            if (i + 1 == n) out.values[i] = e = e / static_cast<double>(n);
            continue;
        }
        out.values[i] = e = e * (1.0 - alpha) + c[i].close * alpha;
    }
    return out;
}

Plain plain_atr(std::span<const Candle> c, std::size_t n) {
    Plain out{Series(c.size(), std::numeric_limits<double>::quiet_NaN()), std::vector<std::uint64_t>(c.size())};
    double a = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        out.times[i] = static_cast<std::uint64_t>(c[i].time);
        double tr = c[i].high - c[i].low;
        if (i > 0) tr = std::fmax(std::fmax(tr, std::fabs(c[i].high - c[i - 1].close)), std::fabs(c[i].low - c[i - 1].close));
        if (i < n) {
            a += tr;
            if (i + 1 == n) out.values[i] = a = a / static_cast<double>(n);
            continue;
        }
        out.values[i] = a = (a * static_cast<double>(n - 1) + tr) / static_cast<double>(n);
    }
    return out;
}

Plain plain_momentum(std::span<const Candle> c, std::size_t n) {
    Plain out{Series(c.size(), std::numeric_limits<double>::quiet_NaN()), std::vector<std::uint64_t>(c.size())};
    for (std::size_t i = 0; i < c.size(); ++i) {
        out.times[i] = static_cast<std::uint64_t>(c[i].time);
        if (i >= n) out.values[i] = c[i].close - c[i - n].close;
    }
    return out;
}

template <Plain (*F)(std::span<const Candle>, std::size_t)>
void BM_PlainCandleLoop(benchmark::State& state) {
    for (auto _ : state) {
        auto r = F(candles(), 14);
        benchmark::DoNotOptimize(r.values.data());
        benchmark::DoNotOptimize(r.times.data());
    }
    per_bar(state);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_PlainCandleLoop, plain_ema)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PlainCandleLoop, plain_atr)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PlainCandleLoop, plain_momentum)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Average, plain_sma)->Arg(14)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Average, zz::indicators::simple_moving_average)->Arg(14)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Average, direct_sma)->Arg(14)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Average, zz::indicators::exponential_moving_average)->Arg(14)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Average, direct_ema)->Arg(14)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RegistryAverage, sma, 0)->Arg(14)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RegistryAverage, ema, 1)->Arg(14)->Unit(benchmark::kMillisecond);

#define ZZ_INDICATOR_BENCH(id) BENCHMARK_CAPTURE(BM_Indicator, id, id)->Unit(benchmark::kMillisecond)
ZZ_INDICATOR_BENCH("MA");
ZZ_INDICATOR_BENCH("RSI");
ZZ_INDICATOR_BENCH("Bollinger Bands");
ZZ_INDICATOR_BENCH("MACD");
ZZ_INDICATOR_BENCH("MACross");
ZZ_INDICATOR_BENCH("Momentum");
ZZ_INDICATOR_BENCH("DeMarker");
ZZ_INDICATOR_BENCH("BullsPower");
ZZ_INDICATOR_BENCH("BearsPower");
ZZ_INDICATOR_BENCH("RVI");
ZZ_INDICATOR_BENCH("StdDev");
ZZ_INDICATOR_BENCH("ForceIndex");
ZZ_INDICATOR_BENCH("MFI");
ZZ_INDICATOR_BENCH("CMF");
ZZ_INDICATOR_BENCH("ATR");
ZZ_INDICATOR_BENCH("STOCH");
ZZ_INDICATOR_BENCH("Ichimoku");
ZZ_INDICATOR_BENCH("SAR");
ZZ_INDICATOR_BENCH("OBV");
ZZ_INDICATOR_BENCH("Supertrend");
ZZ_INDICATOR_BENCH("ROC");
ZZ_INDICATOR_BENCH("Pivot");
ZZ_INDICATOR_BENCH("ZigZag");
ZZ_INDICATOR_BENCH("WilliamsR");
