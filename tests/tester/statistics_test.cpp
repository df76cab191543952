// The result's tail-risk and benchmark-relative figures, its return figures,
// month returns and drawdown periods, recomputed here from their definitions
// over hand-built series.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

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

struct Tick {
    std::int64_t time;
    double equity;
    bool closes_day;
};

// The periods straight from their definition, over the whole tick list.
std::vector<records::DrawdownPeriod> periods_by_definition(double initial, const std::vector<Tick>& ticks) {
    std::vector<std::size_t> closes;
    for (std::size_t i = 0; i < ticks.size(); ++i)
        if (ticks[i].closes_day) closes.push_back(i);
    std::vector<records::DrawdownPeriod> out;
    std::size_t j = 0;
    while (j < closes.size()) {
        double peak = initial;
        for (std::size_t k = 0; k < j; ++k) peak = std::max(peak, ticks[closes[k]].equity);
        if (ticks[closes[j]].equity >= peak) {
            ++j;
            continue;
        }
        std::optional<std::size_t> from;
        for (std::size_t i = 0; i <= closes[j]; ++i)
            if (ticks[i].equity >= peak) from = i;
        const std::size_t first = from.value_or(0);
        std::size_t k = j;
        while (k < closes.size() && ticks[closes[k]].equity < peak) ++k;
        const bool recovered = k < closes.size();
        const std::size_t last = recovered ? closes[k] : closes.back();
        double trough = ticks[first].equity;
        for (std::size_t i = first; i <= last; ++i) trough = std::min(trough, ticks[i].equity);
        out.push_back({ticks[first].time, ticks[last].time, peak, trough, (peak - trough) / peak * 100,
                       recovered ? static_cast<double>(ticks[last].time - ticks[first].time) / kDay : 0.0});
        j = recovered ? k + 1 : k;
    }
    return out;
}

TEST(RunFigures, DrawdownPeriodsStartWhereTheFallBegan) {
    // Six days of 48 ticks a half-hour apart: a fall from the initial
    // balance on the first day, an intraday high above the peak the day
    // closes below, a recovery, and a fall still open at the end.
    const double day_shape[6][3] = {{-30, -50, -20}, {-10, 40, 15}, {20, 80, 50}, {-5, -40, -35},
                                    {-20, 30, 25}, {10, -70, -60}};
    std::vector<Tick> ticks;
    double level = 10'000;
    for (int d = 0; d < 6; ++d) {
        for (int i = 0; i < 48; ++i) {
            const double* s = day_shape[d];
            const double at = i < 16 ? s[0] * i / 16 : i < 32 ? s[0] + (s[1] - s[0]) * (i - 16) / 16
                                                               : s[1] + (s[2] - s[1]) * (i - 32) / 15;
            ticks.push_back({kT0 + d * kDay + i * 1'800'000, level + at + 3 * std::sin(i * 1.7), i == 47});
        }
        level = ticks.back().equity;
    }
    DrawdownTracker tracker(10'000);
    for (const auto& t : ticks) {
        tracker.tick(t.time, t.equity);
        if (t.closes_day) tracker.close_day(t.time, t.equity);
    }
    const auto got = tracker.periods();
    const auto want = periods_by_definition(10'000, ticks);
    ASSERT_GE(want.size(), 2u);
    ASSERT_EQ(got.size(), want.size());
    // The first fall starts within the first day, not at its close.
    EXPECT_LT(got.front().start_time, ticks[47].time);
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].start_time, want[i].start_time);
        EXPECT_EQ(got[i].end_time, want[i].end_time);
        EXPECT_DOUBLE_EQ(got[i].peak_equity, want[i].peak_equity);
        EXPECT_DOUBLE_EQ(got[i].trough_equity, want[i].trough_equity);
        EXPECT_NEAR(got[i].drawdown_percent, want[i].drawdown_percent, 1e-12);
        EXPECT_NEAR(got[i].recovery_time_days, want[i].recovery_time_days, 1e-12);
    }
    EXPECT_EQ(got.back().recovery_time_days, 0);  // still below its peak at the end
}

// A fall that recovered within its day is missed by the day closes; the
// run's deepest fall is added, folding in the periods it overlaps.
TEST(RunFigures, TheDeepestFallIsAlwaysAPeriod) {
    using P = records::DrawdownPeriod;
    const P worst{kT0 + 10, kT0 + 20, 10'000, 9'000, 0, 0};  // 10%
    struct Case {
        const char* name;
        std::vector<P> periods;
        bool recovered;
        std::vector<P> want;
    } cases[] = {
        {"none listed, recovered", {}, true, {{kT0 + 10, kT0 + 20, 10'000, 9'000, 10, 10.0 / kDay}}},
        {"none listed, still open", {}, false, {{kT0 + 10, kT0 + 20, 10'000, 9'000, 10, 0}}},
        {"a shallower one overlapping is folded in",
         {{kT0, kT0 + 5, 10'000, 9'900, 1, 5.0 / kDay}, {kT0 + 15, kT0 + kDay, 9'800, 9'500, 3.0612244897959182, 0}},
         true,
         {{kT0, kT0 + 5, 10'000, 9'900, 1, 5.0 / kDay}, {kT0 + 10, kT0 + kDay, 10'000, 9'000, 10, 0}}},
        {"others before and after stay", {{kT0, kT0 + 5, 10'000, 9'900, 1, 5.0 / kDay}, {kT0 + 30, kT0 + 40, 10'000, 9'950, 0.5, 0}},
         true,
         {{kT0, kT0 + 5, 10'000, 9'900, 1, 5.0 / kDay}, {kT0 + 10, kT0 + 20, 10'000, 9'000, 10, 10.0 / kDay},
          {kT0 + 30, kT0 + 40, 10'000, 9'950, 0.5, 0}}},
        {"one as deep is already there", {{kT0, kT0 + kDay, 10'000, 9'000, 10, 1}}, true,
         {{kT0, kT0 + kDay, 10'000, 9'000, 10, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto periods = c.periods;
        include_worst_drawdown(periods, worst, c.recovered);
        ASSERT_EQ(periods.size(), c.want.size());
        for (std::size_t i = 0; i < periods.size(); ++i) {
            EXPECT_EQ(periods[i].start_time, c.want[i].start_time) << i;
            EXPECT_EQ(periods[i].end_time, c.want[i].end_time) << i;
            EXPECT_EQ(periods[i].peak_equity, c.want[i].peak_equity) << i;
            EXPECT_EQ(periods[i].trough_equity, c.want[i].trough_equity) << i;
            EXPECT_DOUBLE_EQ(periods[i].drawdown_percent, c.want[i].drawdown_percent) << i;
            EXPECT_DOUBLE_EQ(periods[i].recovery_time_days, c.want[i].recovery_time_days) << i;
        }
    }
    // No fall at all adds nothing.
    std::vector<P> none;
    include_worst_drawdown(none, P{kT0, kT0, 10'000, 10'000, 0, 0}, true);
    EXPECT_TRUE(none.empty());
}

TEST(RunFigures, ReturnsCountTheSpanFromTheRunsStart) {
    struct Case {
        const char* name;
        double initial, final_equity;
        std::int64_t span;
        double max_drawdown;
    };
    const Case cases[] = {
        {"a gain over 40 days", 10'000, 11'000, 40 * kDay, 4},
        {"a loss over a year and a half", 5'000, 4'000, 548 * kDay + kDay / 2, 25},
        {"no drawdown", 1'000, 1'200, 90 * kDay, 0},
        {"shorter than a day", 1'000, 1'100, kDay - 1, 3},
        {"everything lost", 1'000, 0, 30 * kDay, 100},
        {"no balance", 0, 0, 30 * kDay, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_returns(c.initial, c.final_equity, kT0, kT0 + c.span, c.max_drawdown);
        const double total = c.initial > 0 ? (c.final_equity / c.initial - 1) * 100 : 0;
        const double days = static_cast<double>(c.span) / kDay;
        const double annual =
            days >= 1 && c.initial > 0 && c.final_equity > 0 ? (std::pow(1 + total / 100, 365 / days) - 1) * 100 : 0;
        EXPECT_NEAR(r.total, total, 1e-9);
        EXPECT_NEAR(r.annualized, annual, 1e-9 * std::max(1.0, std::fabs(annual)));
        EXPECT_NEAR(r.calmar, c.max_drawdown > 0 ? annual / c.max_drawdown : 0, 1e-9);
        for (double v : {r.total, r.annualized, r.calmar}) EXPECT_FALSE(std::signbit(v) && v == 0);
    }
}

TEST(RunFigures, MonthsCompoundToTheTotalReturn) {
    // Daily points from 30 January to 3 March, and a final equity that the
    // closing of the last positions moved off the last point.
    std::vector<records::EquityPoint> equity;
    const std::int64_t jan30 = kT0 + 29 * kDay;
    for (int d = 0; d < 34; ++d) {
        records::EquityPoint p;
        p.timestamp = jan30 + d * kDay + 86'399'000;
        p.equity = 10'000 + 40 * d + 90 * std::sin(d * 0.9);
        equity.push_back(p);
    }
    const double final_equity = equity.back().equity - 7.5;
    const auto months = monthly_returns(10'000, equity, final_equity);
    ASSERT_EQ(months.size(), 3u);
    const double jan_end = equity[1].equity, feb_end = equity[30].equity;
    EXPECT_NEAR(months.at("2024-01"), (jan_end / 10'000 - 1) * 100, 1e-9);
    EXPECT_NEAR(months.at("2024-02"), (feb_end / jan_end - 1) * 100, 1e-9);
    EXPECT_NEAR(months.at("2024-03"), (final_equity / feb_end - 1) * 100, 1e-9);
    double compounded = 1;
    for (const auto& [m, r] : months) compounded *= 1 + r / 100;
    EXPECT_NEAR((compounded - 1) * 100, run_returns(10'000, final_equity, 0, 0, 0).total, 1e-9);

    // One month: its return is the total return.
    const std::vector<records::EquityPoint> feb(equity.begin() + 2, equity.begin() + 31);
    const auto one = monthly_returns(10'000, feb, feb.back().equity + 3);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_DOUBLE_EQ(one.at("2024-02"), run_returns(10'000, feb.back().equity + 3, 0, 0, 0).total);
}

}  // namespace
}  // namespace zz::tester
