/*
 * Builds deterministic candle data, runs a registered indicator on it and compares the resulting
 * series. A test usually makes candles with one of the builders, passes them to run, which looks
 * the indicator up by id and calls its compute, then picks one output with series and checks it
 * with a comparer. Lookup and compute failures become exceptions, while the comparers return gtest
 * assertion results that name the first differing index. The three comparers differ in strictness:
 * bitwise, by value, or within a tolerance.
 */
#pragma once
// Shared test data and helpers for the built-in indicators.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsl/rustengine/executor/indicators/helpers.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"

namespace zz::indicators::test {

using records::Candle;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Monday 2026-01-05 00:00 UTC.
inline constexpr std::int64_t kMonday = 1767571200000;

// A random walk of one-minute bars around 100 with plausible ranges and volumes.
inline std::vector<Candle> random_candles(std::size_t n, std::uint32_t seed = 7,
                                          std::int64_t start = kMonday, std::int64_t step = 60000) {
    // The fixed default seed makes repeated runs give the same bars. The standard leaves the
    // distribution algorithms to the library, so exact values can differ between standard
    // libraries and should not be hard-coded as expectations.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> move(0.0, 0.0015);
    std::uniform_real_distribution<double> wick(0.0, 0.001);
    std::uniform_real_distribution<double> vol(10.0, 1000.0);
    std::vector<Candle> out;
    double price = 100.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double open = price;
        // The draws per bar run in a set order: move, high wick, low wick, volume. Reordering or
        // adding one changes every later bar for the same seed.
        const double close = open * (1.0 + move(rng));
        // Wicks are never negative, so high stays at or above both open and close, and low at or
        // below them. With open 100, a move of 0.001 and a wick of 0.0005, close is 100.1 and high
        // is 100.15005.
        const double high = std::max(open, close) * (1.0 + wick(rng));
        const double low = std::min(open, close) * (1.0 - wick(rng));
        out.push_back({start + static_cast<std::int64_t>(i) * step, open, high, low, close, vol(rng)});
        // The next bar opens at this close, so the walk has no gaps between bars.
        price = close;
    }
    return out;
}

// Candles from closes only (open = previous close, high/low around them).
inline std::vector<Candle> from_closes(const std::vector<double>& closes) {
    std::vector<Candle> out;
    for (std::size_t i = 0; i < closes.size(); ++i) {
        const double c = closes[i];
        // All four prices equal the close, so each bar has zero range and price changes only
        // between bars. Closes 10 and 12 give a flat bar at 10, then one at 12 a minute later.
        out.push_back({kMonday + static_cast<std::int64_t>(i) * 60000, c, c, c, c, 1.0});
    }
    return out;
}

// The length of h sets the number of bars; l and c must be at least as long, because they are
// indexed without a check. Open is set to the close.
inline std::vector<Candle> from_hlc(const std::vector<double>& h, const std::vector<double>& l,
                                    const std::vector<double>& c) {
    std::vector<Candle> out;
    for (std::size_t i = 0; i < h.size(); ++i)
        out.push_back({kMonday + static_cast<std::int64_t>(i) * 60000, c[i], h[i], l[i], c[i], 1.0});
    return out;
}

// Throws on an unknown id, so a mistyped name fails the test with a message instead of
// dereferencing null.
inline const NativeIndicator& indicator(std::string_view id) {
    const auto* ind = native_indicator_registry().exact(id);
    if (!ind) throw std::runtime_error("no indicator " + std::string(id));
    return *ind;
}

// Symbol and instance id are fixed; a test varies the rest. To continue from earlier output, pass
// both start and prev.
inline IndicatorSeriesResult run(std::string_view id, const Params& params,
                                 const std::vector<Candle>& candles, std::int32_t start = 0,
                                 PreviousSeries prev = nullptr,
                                 std::optional<nlohmann::json> display = std::nullopt,
                                 std::string timeframe = "M1") {
    auto r = indicator(id).compute(params, display, candles, "EURUSD", timeframe, "inst-1", start, std::move(prev));
    if (!r) throw std::runtime_error("compute failed: " + r.error());
    return std::move(*r);
}

// The reference points into r, so r must outlive it. An absent series list and an index past its
// end both throw.
inline const Series& series(const IndicatorSeriesResult& r, std::size_t k = 0) {
    if (!r.series || r.series->size() <= k) throw std::runtime_error("missing series");
    return (*r.series)[k];
}

// From a temporary result: a copy, so it can feed a range-for safely.
inline Series series(IndicatorSeriesResult&& r, std::size_t k = 0) {
    return series(static_cast<const IndicatorSeriesResult&>(r), k);
}

// Equal, with NaN equal to NaN.
inline ::testing::AssertionResult same_series(const Series& a, const Series& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool both_nan = std::isnan(a[i]) && std::isnan(b[i]);
        // Comparison by value: 0.0 matches -0.0, and infinities match when their signs agree.
        if (!both_nan && a[i] != b[i])
            return ::testing::AssertionFailure() << "index " << i << ": " << a[i] << " vs " << b[i];
    }
    return ::testing::AssertionSuccess();
}

// Equal bit for bit (any NaN matches any NaN; a -0.0 for a 0.0 differs).
inline ::testing::AssertionResult identical(const Series& got, const Series& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
        if (std::bit_cast<std::uint64_t>(got[i]) != std::bit_cast<std::uint64_t>(want[i]))
            return ::testing::AssertionFailure() << "index " << i << ": " << ::testing::PrintToString(got[i]) << " vs "
                                                 << ::testing::PrintToString(want[i]);
    }
    return ::testing::AssertionSuccess();
}

// Within `rel` relative (1e-12 absolute near zero), NaN positions identical.
inline ::testing::AssertionResult close_series(const Series& got, const Series& want, double rel = 1e-9) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(got[i]) || std::isnan(want[i])) {
            if (std::isnan(got[i]) != std::isnan(want[i]))
                return ::testing::AssertionFailure() << "index " << i << ": " << got[i] << " vs " << want[i];
            continue;
        }
        // The absolute term keeps the tolerance above zero when want is 0. At the default rel, a
        // want of 100 allows a difference of about 1e-7.
        const double tol = rel * std::fabs(want[i]) + 1e-12;
        if (std::fabs(got[i] - want[i]) > tol)
            return ::testing::AssertionFailure() << "index " << i << ": " << got[i] << " vs " << want[i];
    }
    return ::testing::AssertionSuccess();
}

inline Series closes(const std::vector<Candle>& c) {
    Series out;
    for (const auto& x : c) out.push_back(x.close);
    return out;
}

}  // namespace zz::indicators::test
