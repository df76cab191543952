// The result's tail-risk and benchmark-relative figures, recomputed here from
// their definitions over hand-built daily series.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tester/engine.hpp"
#include "tester/reference_statistics.hpp"

namespace zz::tester {
namespace {

using test::Figures;
using test::reference_figures;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kT0 = 1'704'067'200'000;

std::vector<records::EquityPoint> points(const std::vector<double>& equity) {
    std::vector<records::EquityPoint> out;
    for (std::size_t i = 0; i < equity.size(); ++i) {
        records::EquityPoint p;
        p.timestamp = kT0 + static_cast<std::int64_t>(i) * kDay;
        p.equity = equity[i];
        out.push_back(p);
    }
    return out;
}

// A level path from a start and daily returns.
std::vector<double> path(double start, const std::vector<double>& returns) {
    std::vector<double> out;
    for (double r : returns) out.push_back(start *= 1 + r);
    return out;
}

void expect_figures(const RunStatistics& got, const Figures& want) {
    const std::pair<const char*, std::pair<double, double>> fields[] = {
        {"var95", {got.var95, want.var95}},
        {"cvar95", {got.cvar95, want.cvar95}},
        {"alpha", {got.alpha, want.alpha}},
        {"beta", {got.beta, want.beta}},
        {"informationRatio", {got.information_ratio, want.information_ratio}},
        {"trackingError", {got.tracking_error, want.tracking_error}},
        {"upsideCapture", {got.upside_capture, want.upside_capture}},
        {"downsideCapture", {got.downside_capture, want.downside_capture}},
    };
    for (const auto& [name, v] : fields) {
        EXPECT_TRUE(std::isfinite(v.first)) << name;
        EXPECT_NEAR(v.first, v.second, 1e-7 * std::max(1.0, std::fabs(v.second))) << name;
    }
}

TEST(RelativeStatistics, AgreeWithTheirDefinitions) {
    // A benchmark that moves both ways, 30 days.
    std::vector<double> bench;
    for (int i = 0; i < 30; ++i) bench.push_back(0.01 * std::sin(i * 1.3) + 0.002 * std::cos(i * 0.4));
    auto scaled = [&](double k, double extra) {
        std::vector<double> out;
        for (std::size_t i = 0; i < bench.size(); ++i) out.push_back(k * bench[i] + extra * std::cos(i * 2.1) + 0.0004);
        return out;
    };
    struct Case {
        const char* name;
        std::vector<double> strategy, benchmark;
    };
    const std::vector<double> flat(30, 0.0);
    const Case cases[] = {
        {"a strategy that follows the market loosely", scaled(0.7, 0.004), bench},
        {"twice the market", scaled(2.0, 0.0), bench},
        {"against the market", scaled(-1.0, 0.001), bench},
        {"cash against a moving market", flat, bench},
        {"a flat benchmark", scaled(0, 0.005), flat},
        {"two days", {0.01, -0.02}, {0.005, 0.01}},
        {"a benchmark only rising", {0.01, -0.02, 0.03}, {0.01, 0.02, 0.03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double initial = 10'000, start = 1.25;
        const auto equity = points(path(initial, c.strategy));
        const Benchmark b{start, path(start, c.benchmark)};
        const auto got = compute_statistics({}, initial, equity, 0, b);
        // The returns as the run sees them: recomputed from the levels.
        std::vector<double> s, m;
        double ps = initial, pb = start;
        for (std::size_t i = 0; i < equity.size(); ++i) {
            s.push_back(equity[i].equity / ps - 1), ps = equity[i].equity;
            m.push_back(b.prices[i] / pb - 1), pb = b.prices[i];
        }
        expect_figures(got, reference_figures(s, m));
    }
}

TEST(RelativeStatistics, ConventionsOnAHandWorkedSeries) {
    // Returns +25%, -20%, +50% for both: the strategy is the market.
    const auto equity = points({125, 100, 150});
    const auto s = compute_statistics({}, 100, equity, 0, Benchmark{8, {10, 8, 12}});
    EXPECT_NEAR(s.var95, 20, 1e-9);  // a loss as a positive percentage
    EXPECT_NEAR(s.cvar95, 20, 1e-9);
    EXPECT_NEAR(s.beta, 1, 1e-12);
    EXPECT_NEAR(s.alpha, 0, 1e-9);
    EXPECT_NEAR(s.tracking_error, 0, 1e-9);
    EXPECT_EQ(s.information_ratio, 0);
    EXPECT_NEAR(s.upside_capture, 100, 1e-9);
    EXPECT_NEAR(s.downside_capture, 100, 1e-9);

    // 40 days: the tail is the two worst, -9% and -7%.
    std::vector<double> r(40, 0.01);
    r[3] = -0.07, r[17] = -0.09, r[30] = -0.05;
    const auto t = compute_statistics({}, 1000, points(path(1000, r)), 0);
    EXPECT_NEAR(t.var95, 7, 1e-9);
    EXPECT_NEAR(t.cvar95, 8, 1e-9);
    // Without a benchmark the relative figures stay 0.
    EXPECT_EQ(t.beta, 0);
    EXPECT_EQ(t.upside_capture, 0);
}

TEST(RelativeStatistics, DegenerateSeriesGiveZeroNeverNaN) {
    struct Case {
        const char* name;
        double initial;
        std::vector<double> equity;
        Benchmark benchmark;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"no day", 1000, {}, {1, {}}},
        {"one day", 1000, {1010}, {1, {1.01}}},
        {"nothing moves", 1000, {1000, 1000, 1000}, {1, {1, 1, 1}}},
        {"a benchmark with no price", 1000, {1010, 990, 1020}, {0, {0, 0, 0}}},
        {"prices not matching the days", 1000, {1010, 990, 1020}, {1, {1.01}}},
        {"an initial balance of 0", 0, {0, 0, 0}, {1, {1.01, 0.99, 1.02}}},
        {"a day with no number", 1000, {1010, nan, 1020}, {1, {1.01, nan, 1.02}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = compute_statistics({}, c.initial, points(c.equity), 0, c.benchmark);
        for (double v : {s.var95, s.cvar95, s.alpha, s.beta, s.information_ratio, s.tracking_error, s.upside_capture,
                         s.downside_capture}) {
            EXPECT_TRUE(std::isfinite(v));
            EXPECT_FALSE(std::signbit(v) && v == 0);  // no "-0.0" in the answer
        }
    }
    // Nothing moves at all: every figure 0.
    const auto still = compute_statistics({}, 1000, points({1000, 1000, 1000}), 0, Benchmark{1, {1, 1, 1}});
    for (double v : {still.var95, still.cvar95, still.alpha, still.beta, still.information_ratio, still.tracking_error,
                     still.upside_capture, still.downside_capture})
        EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace zz::tester
