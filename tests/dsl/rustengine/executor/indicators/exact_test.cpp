// The averages bit for bit against direct loops in the documented order of
// operations: each window summed from -0.0 left to right and divided by n,
// the exponential recurrence one bar at a time.
#include <bit>

#include <fmt/format.h>

#include "dsl/rustengine/executor/indicators/fixture.hpp"

namespace zz::indicators::test {
namespace {

Series direct_sma(const Series& v, std::size_t n) {
    Series out(v.size(), kNaN);
    if (n == 0 || n > v.size()) return out;
    for (std::size_t i = n - 1; i < v.size(); ++i) {
        double s = -0.0;
        for (std::size_t j = i + 1 - n; j <= i; ++j) s += v[j];
        out[i] = s / static_cast<double>(n);
    }
    return out;
}

Series direct_ema(const Series& v, std::size_t n) {
    Series out(v.size(), kNaN);
    std::size_t f = 0;
    while (f < v.size() && std::isnan(v[f])) ++f;
    if (n == 0 || f >= v.size() || v.size() - f < n) return out;
    double seed = -0.0;
    for (std::size_t j = f; j < f + n; ++j) seed += v[j];
    out[f + n - 1] = seed / static_cast<double>(n);
    const double alpha = 2.0 / (static_cast<double>(n) + 1.0);
    for (std::size_t i = f + n; i < v.size(); ++i) out[i] = out[i - 1] * (1.0 - alpha) + v[i] * alpha;
    return out;
}

// Random walks with gaps, infinities and signed zeros, of lengths around the
// widths the averages work in.
std::vector<Series> inputs() {
    std::vector<Series> out;
    for (std::size_t len : {1u, 5u, 31u, 32u, 33u, 100u, 517u, 3000u}) {
        Series v = closes(random_candles(len, static_cast<std::uint32_t>(len)));
        out.push_back(v);
        if (len > 40) {
            v[len / 3] = kNaN;
            v[len / 2] = std::numeric_limits<double>::infinity();
            v[len / 2 + 7] = -std::numeric_limits<double>::infinity();
            v[len - 2] = -0.0;
            out.push_back(v);
            Series lead(len, kNaN);
            std::copy(v.begin() + 10, v.end(), lead.begin() + 10);
            out.push_back(lead);
        }
    }
    Series tenths;
    for (int k = 1; k <= 8; ++k) tenths.push_back(k / 10.0);
    out.push_back(tenths);
    return out;
}

TEST(Exact, AveragesMatchTheDirectLoops) {
    for (const Series& v : inputs()) {
        for (std::size_t n : {1u, 2u, 3u, 7u, 13u, 14u, 33u, 200u}) {
            SCOPED_TRACE(fmt::format("length {} period {}", v.size(), n));
            EXPECT_TRUE(identical(simple_moving_average(v, n), direct_sma(v, n)));
            EXPECT_TRUE(identical(exponential_moving_average(v, n), direct_ema(v, n)));
            if (v.empty() || n == 0) continue;
            const Series e1 = direct_ema(v, n), e2 = direct_ema(e1, n), e3 = direct_ema(e2, n);
            Series dema(v.size()), tema(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                dema[i] = 2.0 * e1[i] - e2[i];
                tema[i] = 3.0 * e1[i] - 3.0 * e2[i] + e3[i];
            }
            EXPECT_TRUE(identical(moving_average(v, n, "dema"), dema));
            EXPECT_TRUE(identical(moving_average(v, n, "tema"), tema));
            const std::size_t m = n / 2 + 1;
            EXPECT_TRUE(identical(moving_average(v, n, "tma"), direct_sma(direct_sma(v, m), m)));
        }
    }
}

// What a trader checks by hand: equal prices give equal averages and zero power.
TEST(Exact, ValuesATraderChecksByHand) {
    const Series tenths = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
    EXPECT_EQ(simple_moving_average(tenths, 3)[3], 0.3);
    const auto flat = from_closes(Series(20, 100.0));
    for (const Series& s : {exponential_moving_average(closes(flat), 13), simple_moving_average(closes(flat), 13)})
        for (std::size_t i = 12; i < s.size(); ++i) EXPECT_EQ(s[i], 100.0) << i;
    for (const char* id : {"BullsPower", "BearsPower"}) {
        const Series p = series(run(id, {}, flat));
        for (std::size_t i = 13; i < p.size(); ++i) EXPECT_EQ(p[i], 0.0) << id << " " << i;
    }
    const auto cross = run("MACross", {{"fast_type", "SMA"}, {"fast_period", 5}, {"slow_period", 10}}, flat);
    for (std::size_t i = 9; i < flat.size(); ++i) EXPECT_EQ(series(cross, 0)[i], series(cross, 1)[i]) << i;
}

TEST(Exact, IndicatorsUseTheSameAverages) {
    const auto c = random_candles(700, 5);
    const Series x = closes(c);
    Series bulls(c.size()), bears(c.size());
    const Series e13 = direct_ema(x, 13);
    for (std::size_t i = 0; i < c.size(); ++i) {
        // The bar where the average starts is left empty.
        bulls[i] = i < 13 ? kNaN : c[i].high - e13[i];
        bears[i] = i < 13 ? kNaN : c[i].low - e13[i];
    }
    EXPECT_TRUE(identical(series(run("BullsPower", {}, c)), bulls));
    EXPECT_TRUE(identical(series(run("BearsPower", {}, c)), bears));
    EXPECT_TRUE(identical(series(run("MA", {{"period", 20}, {"type", 0}}, c)), direct_sma(x, 20)));
    EXPECT_TRUE(identical(series(run("MA", {{"period", 20}, {"type", 1}}, c)), direct_ema(x, 20)));
    const auto cross = run("MACross", {}, c);
    EXPECT_TRUE(identical(series(cross, 0), direct_ema(x, 9)));
    EXPECT_TRUE(identical(series(cross, 1), direct_ema(x, 21)));
}

// The one-pass runs straight from the candles give what the price series and
// the averages over it give, for every price source, with prices missing at
// the start and in the middle.
TEST(Exact, OnePassRunsEqualTheSeriesHelpers) {
    auto c = random_candles(300, 9);
    for (std::size_t i = 0; i < 4; ++i) c[i].close = c[i].open = c[i].high = c[i].low = kNaN;
    c[150].close = kNaN;
    for (int source = 0; source <= 6; ++source) {
        SCOPED_TRACE(source);
        const Series x = price_source_series(c, source);
        const auto ema = run("MA", {{"period", 10}, {"type", "EMA"}, {"source", source}}, c);
        EXPECT_TRUE(same_series(series(ema), exponential_moving_average(x, 10)));
        Series mom(x.size(), kNaN), roc(x.size(), kNaN);
        for (std::size_t i = 7; i < x.size(); ++i) {
            mom[i] = x[i] - x[i - 7];
            roc[i] = x[i - 7] != 0.0 ? ((x[i] - x[i - 7]) / x[i - 7]) * 100.0 : 0.0;
        }
        EXPECT_TRUE(same_series(series(run("Momentum", {{"period", 7}, {"source", source}}, c)), mom));
        EXPECT_TRUE(same_series(series(run("ROC", {{"period", 7}, {"source", source}}, c)), roc));
        for (const char* id : {"MA", "Momentum", "ATR"}) {
            const auto r = run(id, {{"type", "EMA"}, {"source", source}}, c);
            ASSERT_EQ(r.timestamps->size(), c.size()) << id;
            for (std::size_t i = 0; i < c.size(); ++i) ASSERT_EQ((*r.timestamps)[i], std::uint64_t(c[i].time)) << id;
        }
    }
    // Too few numbers for the first average: nothing but NaN.
    EXPECT_TRUE(same_series(series(run("MA", {{"period", 297}, {"type", "ema"}}, c)), Series(c.size(), kNaN)));
}

// ZigZag joins vertices a < b with Z[a] + ((k - a) * (Z[b] - Z[a])) / (b - a).
TEST(Exact, ZigZagJoins) {
    const auto c = from_hlc({10, 15, 14, 16, 10}, {9, 14, 13, 15, 5}, {9.5, 14.5, 13.5, 15.5, 6});
    const Series z = series(run("ZigZag", {{"deviation", 1}, {"depth", 1}, {"backstep", 2}}, c));
    ASSERT_EQ(z[0], 9.5);
    ASSERT_EQ(z[3], 16.0);
    EXPECT_EQ(z[1], 9.5 + (1.0 * (16.0 - 9.5)) / 3.0);
    EXPECT_EQ(z[2], 9.5 + (2.0 * (16.0 - 9.5)) / 3.0);
}

}  // namespace
}  // namespace zz::indicators::test
