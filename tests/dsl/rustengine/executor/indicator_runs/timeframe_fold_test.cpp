/*
 * Compares the longer candles that a TimeframeFold builds from bars arriving tick by tick with the
 * same candles computed in one go from the finished bars. bar_at derives a bar from its time
 * alone, feed hands the bars over in overlapping windows while the newest one still grows, and
 * buckets groups the finished bars as the reference. Other tests cover a history that begins
 * before the one already fed, the limit on kept candles, and which pairs of timeframes fold at
 * all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "dsl/rustengine/executor/indicator_runs/timeframe_fold.hpp"

namespace zz::executor {
namespace {

// Candle times are in milliseconds.
constexpr std::int64_t kMinute = 60'000;
// 2023-11-14 22:00 UTC: an hour's start.
constexpr std::int64_t kHour0 = 1'700'000'000'000 / 3'600'000 * 3'600'000;

// The high is at least 0.5 above mid and the low at least 0.4 below it, so the open and the close
// (mid + 0.2) lie inside the range.
Candle bar_at(std::int64_t t) {
    const double k = static_cast<double>(t / kMinute);
    const double mid = 100 + 3 * std::sin(k * 0.37);
    return Candle{t, mid, mid + 0.5 + std::fmod(k, 7) * 0.1, mid - 0.4 - std::fmod(k, 5) * 0.1, mid + 0.2, 1 + std::fmod(k, 3)};
}

// The buckets of `minutes` the bars make, each from the bars inside it; the
// first dropped when the bars begin inside it.
std::vector<Candle> buckets(const std::vector<Candle>& bars, std::int64_t minutes) {
    // The ordered map yields the buckets by ascending start; the integer division rounds each time
    // down to its bucket.
    std::map<std::int64_t, std::vector<Candle>> by;
    for (const Candle& c : bars) by[c.time / (minutes * kMinute) * (minutes * kMinute)].push_back(c);
    std::vector<Candle> out;
    for (const auto& [start, in] : by) {
        Candle b{start, in.front().open, in.front().high, in.front().low, in.back().close, 0};
        for (const Candle& c : in) {
            b.high = std::max(b.high, c.high);
            b.low = std::min(b.low, c.low);
            b.volume += c.volume;
        }
        out.push_back(b);
    }
    // Bars from 22:17 cannot give the true open of the 22:00 hour, so that hour is left out.
    if (!bars.empty() && bars.front().time % (minutes * kMinute) != 0) out.erase(out.begin());
    return out;
}

// Feeds the bars as a strategy is handed them: a window of the newest `window`
// bars per tick, the newest bar growing over three ticks to its final value.
void feed(TimeframeFold& fold, const std::vector<Candle>& bars, std::size_t window) {
    std::vector<Candle> seen;
    for (const Candle& b : bars) {
        for (int step = 1; step <= 3; ++step) {
            Candle part = b;
            if (step < 3) {
                part.high = b.open + (b.high - b.open) * step / 3;
                part.low = b.open - (b.open - b.low) * step / 3;
                part.close = b.open;
                part.volume = b.volume * step / 3;
            }
            // A growing bar replaces its earlier state, so each time occurs once in the window.
            if (!seen.empty() && seen.back().time == b.time) seen.back() = part;
            else seen.push_back(part);
            // The fold sees most bars again on each tick, and the newest in three states; adding
            // up volumes blindly would count them many times.
            const std::size_t from = seen.size() > window ? seen.size() - window : 0;
            fold.add(std::span<const Candle>(seen).subspan(from));
        }
    }
}

// The 40-bar window is shorter than an hour, so the fold has to remember minutes that have left
// it. Begun at minute 17, 300 minutes touch six hours and give five candles.
TEST(TimeframeFold, LongerCandlesFromTheBarsAsTheyArrive) {
    struct Case {
        const char* what;
        std::int64_t first;  // the first bar's time
        std::size_t count, window;
        std::uint32_t minutes;
    } cases[] = {
        {"hours from minutes begun mid-hour, a short window", kHour0 + 17 * kMinute, 300, 40, 60},
        {"hours from minutes begun on the hour", kHour0, 250, 1000, 60},
        {"quarters from minutes", kHour0 + 4 * kMinute, 200, 7, 15},
        {"the same timeframe", kHour0 + 3 * kMinute, 120, 30, 1},
    };
    for (const auto& c : cases) {
        std::vector<Candle> bars;
        for (std::size_t k = 0; k < c.count; ++k) bars.push_back(bar_at(c.first + static_cast<std::int64_t>(k) * kMinute));
        TimeframeFold fold(c.minutes);
        feed(fold, bars, c.window);
        const auto want = buckets(bars, c.minutes);
        const auto got = fold.candles();
        ASSERT_EQ(got.size(), want.size()) << c.what;
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(got[k].time, want[k].time) << c.what << " #" << k;
            EXPECT_DOUBLE_EQ(got[k].open, want[k].open) << c.what << " #" << k;
            EXPECT_DOUBLE_EQ(got[k].high, want[k].high) << c.what << " #" << k;
            EXPECT_DOUBLE_EQ(got[k].low, want[k].low) << c.what << " #" << k;
            EXPECT_DOUBLE_EQ(got[k].close, want[k].close) << c.what << " #" << k;
            // Volume is a sum whose order of additions may differ, hence the tolerance.
            EXPECT_NEAR(got[k].volume, want[k].volume, 1e-9) << c.what << " #" << k;
        }
    }
}

TEST(TimeframeFold, AnEarlierHistoryStartsOverAndTheOldestAreLetGo) {
    std::vector<Candle> late, early;
    for (int k = 0; k < 90; ++k) late.push_back(bar_at(kHour0 + (600 + k) * kMinute));
    for (int k = 0; k < 90; ++k) early.push_back(bar_at(kHour0 + k * kMinute));
    TimeframeFold fold(60);
    // These bars start ten hours after the early ones; adding the early ones next must leave
    // nothing of them.
    fold.add(late);
    fold.add(early);
    const auto want = buckets(early, 60);
    ASSERT_EQ(fold.candles().size(), want.size());
    EXPECT_EQ(fold.candles().front().time, kHour0);
    EXPECT_DOUBLE_EQ(fold.candles().back().close, early.back().close);

    // With a limit of 10, up to 13 candles may remain: the oldest need not go at once, but the
    // newest must stay.
    TimeframeFold kept(1, 10);
    std::vector<Candle> many;
    for (int k = 0; k < 100; ++k) many.push_back(bar_at(kHour0 + k * kMinute));
    kept.add(many);
    ASSERT_GE(kept.candles().size(), 10u);
    EXPECT_LE(kept.candles().size(), 13u);
    EXPECT_EQ(kept.candles().back().time, many.back().time);
}

// A target folds when it is a whole multiple of a base above zero: 15 goes into 43200 exactly, but
// a week goes into it 4.29 times and 15 into 20 not evenly.
TEST(TimeframeFold, WhichTimeframesFoldFromWhichBars) {
    constexpr std::uint32_t month = 43'200, week = 10'080;
    const struct {
        std::uint32_t base, target;
        bool folds;
    } cases[] = {
        {1, 1, true},       {1, 60, true},     {1, 1440, true},  {60, 1440, true}, {240, 1440, true},
        {5, 15, true},      {1440, week, true}, {60, week, true}, {1440, month, true}, {15, month, true},
        {60, 1, false},     {60, 30, false},   {15, 20, false},  {week, month, false}, {month, week, false},
        {0, 60, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timeframe_folds_from(c.base, c.target), c.folds) << c.base << " -> " << c.target;
}

}  // namespace
}  // namespace zz::executor
