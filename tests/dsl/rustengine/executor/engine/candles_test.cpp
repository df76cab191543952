/*
 * Checks the steps from one-minute candles to a strategy's bars: a timeframe text becomes minutes,
 * the minutes choose the bucket a time falls in, and neighbours in one bucket fold into one
 * candle. The candle store builds on these steps, with one list per symbol key and a revision that
 * tells a replaced history from a grown one. The later tests cover the symbol key shared with the
 * metadata registry, the registry of active strategies with its limit, and the rounding of order
 * prices. Times are milliseconds since the epoch in UTC.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "dsl/rustengine/executor/engine/candles.hpp"
#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/executor/indicators/timeframe.hpp"

namespace zz::executor {
namespace {

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kDay = 86'400'000;
// Monday 2024-01-01 00:00 UTC.
constexpr std::int64_t kMonday = 1'704'067'200'000;

// The volume defaults to 1, so the volume of a folded candle tells how many bars went into it.
Candle bar(std::int64_t t, double o, double h, double l, double c, double v = 1) { return {t, o, h, l, c, v}; }

// 00:00 UTC of a calendar day.
std::int64_t utc_day(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(sys_days(year{y} / month{m} / day{d}).time_since_epoch()).count();
}

TEST(Timeframes, TextsAndMinutes) {
    // Case is ignored, as "dAy" shows, except between "1m", a minute, and "1M", a month. The text
    // has to match as a whole: "D " with its trailing space gives nothing, and neither do "2H",
    // "1MN" or an empty text.
    struct Case {
        const char* text;
        std::optional<std::uint32_t> minutes;
    } cases[] = {{"M1", 1},      {"1m", 1},      {"5min", 5},  {"h1", 60},   {"4H", 240},
                 {"dAy", 1440},  {"D", 1440},    {"W1", 10080}, {"week", 10080}, {"D ", std::nullopt},
                 {"", std::nullopt}, {"2H", std::nullopt},
                 // The month as the chart and the back-tester read it; "1m" above stays a minute.
                 {"1M", indicators::kMonthMinutes}, {"MN", indicators::kMonthMinutes},
                 {"mn1", indicators::kMonthMinutes}, {"1MN", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(timeframe_to_minutes(c.text), c.minutes) << c.text;
}

TEST(Aggregation, BucketsStartOnTheirBoundaryAndWeeksOnMonday) {
    // The epoch fell on a Thursday, so plain division by the length of a week would start weeks on
    // Thursday; the weekly rows require Monday. Times before the epoch round down: -1 belongs to
    // the five minutes starting at -300,000, where a division that cuts towards zero would give 0.
    struct Case {
        std::int64_t time;
        std::uint32_t minutes;
        std::int64_t start;
    } cases[] = {
        {kMonday + 37 * kMin, 60, kMonday},
        {kMonday + 13 * 3600'000, 1440, kMonday},
        {kMonday + 3 * kDay + 5 * kMin, 10080, kMonday},     // Thursday stays in Monday's week
        {kMonday - 1, 10080, kMonday - 7 * kDay},              // Sunday 23:59 belongs to the week before
        {kMonday + 7 * kDay, 10080, kMonday + 7 * kDay},
        {-1, 5, -5 * kMin},
    };
    for (const auto& c : cases) EXPECT_EQ(indicators::bucket_start_ms(c.time, c.minutes), c.start) << c.time;
}

// A month's candle starts on its first day and ends where the next month
// begins, whatever the month's length.
TEST(Aggregation, MonthsStartOnTheirFirstDay) {
    // This value is passed like a count of minutes but selects calendar months: from 1 February
    // the next start is 29 days on in 2024 and 28 in 2023.
    constexpr auto kMonth = indicators::kMonthMinutes;
    struct Case {
        std::int64_t time;
        std::int64_t start, next;
    } cases[] = {
        {utc_day(2024, 2, 29) + kDay - 1, utc_day(2024, 2, 1), utc_day(2024, 3, 1)},  // a leap February's last instant
        {utc_day(2024, 3, 1), utc_day(2024, 3, 1), utc_day(2024, 4, 1)},
        {utc_day(2023, 12, 31) + 13 * 3600'000, utc_day(2023, 12, 1), utc_day(2024, 1, 1)},
        {utc_day(2023, 2, 14), utc_day(2023, 2, 1), utc_day(2023, 3, 1)},
        {-kMin, utc_day(1969, 12, 1), utc_day(1970, 1, 1)},  // before the epoch
    };
    for (const auto& c : cases) {
        const auto start = indicators::bucket_start_ms(c.time, kMonth);
        EXPECT_EQ(start, c.start) << c.time;
        // The next start is asked for from the bucket's start, not from the time inside it.
        EXPECT_EQ(indicators::next_bucket_start_ms(start, kMonth), c.next) << c.time;
    }
    // Other timeframes go on by their own length.
    EXPECT_EQ(indicators::next_bucket_start_ms(kMonday, 10080), kMonday + 7 * kDay);

    // The one-minute store folds minutes on either side of a month's end into
    // one candle per month, under the timeframe text the chart uses.
    M1Cache cache;
    // Two minutes lie before this instant and two from it on, so the instant itself must open
    // February and not close January.
    const std::int64_t end_of_january = utc_day(2024, 2, 1);
    cache.merge("XAUUSD", {bar(end_of_january - 2 * kMin, 10, 12, 9, 11), bar(end_of_january - kMin, 11, 13, 10, 12),
                           bar(end_of_january, 12, 12.5, 8, 9), bar(end_of_january + kMin, 9, 10, 7, 8)});
    for (const char* text : {"1M", "MN"}) {
        SCOPED_TRACE(text);
        const auto months = cache.aggregate_for_timeframe("XAUUSD", text);
        ASSERT_TRUE(months) << months.error();
        ASSERT_EQ(months->size(), 2u);
        // January takes its open of 10 from the first minute, its high of 13 and close of 12 from
        // the second and its low of 9 from the first. It is stamped 1 January although its first
        // held minute is 23:58 on the 31st.
        EXPECT_EQ((*months)[0], bar(utc_day(2024, 1, 1), 10, 13, 9, 12, 2));
        EXPECT_EQ((*months)[1], bar(end_of_january, 12, 12.5, 7, 8, 2));
    }
    // "1m" is still the minute: the candles as stored.
    EXPECT_EQ(cache.aggregate_for_timeframe("XAUUSD", "1m")->size(), 4u);
}

TEST(Aggregation, FoldsRunsOfOneBucket) {
    const std::int64_t t0 = kMonday + 10 * 60 * kMin;
    std::vector<Candle> m1 = {bar(t0, 1, 2, 0.5, 1.5), bar(t0 + kMin, 1.5, 3, 1, 2), bar(t0 + 2 * kMin, 2, 2.5, 0.2, 1.8),
                              bar(t0 + 3 * kMin, 1.8, 1.9, 1.7, 1.75), bar(t0 + 4 * kMin, 1.75, 2, 1.6, 1.9),
                              bar(t0 + 5 * kMin, 1.9, 2, 1.8, 1.95)};
    auto out = aggregate_candles(m1, 5);
    ASSERT_EQ(out.size(), 2u);
    // The five minutes from 10:00 to 10:04 fold together: open 1 from the first, high 3 from the
    // second, low 0.2 from the third, close 1.9 from the fifth.
    EXPECT_EQ(out[0], bar(t0, 1, 3, 0.2, 1.9, 5));
    // The minute at 10:05 opens the next bucket, and a bucket with one of its five minutes is
    // still returned.
    EXPECT_EQ(out[1], bar(t0 + 5 * kMin, 1.9, 2, 1.8, 1.95, 1));
    EXPECT_EQ(aggregate_candles(m1, 1), m1);
    EXPECT_TRUE(aggregate_candles({}, 60).empty());
    // A week of daily bars from Monday on is one weekly bar stamped Monday.
    std::vector<Candle> days;
    // The input need not be minutes: daily bars fold by the same rule, and the volume of 7 shows
    // that Sunday still belongs to the week.
    for (int d = 0; d < 7; ++d) days.push_back(bar(kMonday + d * kDay, d, d + 1, d - 1, d));
    auto weeks = aggregate_candles(days, 10080);
    ASSERT_EQ(weeks.size(), 1u);
    EXPECT_EQ(weeks[0].time, kMonday);
    EXPECT_EQ(weeks[0].volume, 7);
}

TEST(M1CacheTest, AppendFormingMergePruneAndCopyOnWrite) {
    M1Cache cache;
    // A forming candle for a symbol without a list starts none, so the lookup below stays null
    // until the first append.
    cache.update_last("EUR/USD", bar(0, 1, 1, 1, 1));
    EXPECT_EQ(cache.get("EURUSD"), nullptr);
    cache.append("EUR/USD", bar(kMin, 1, 1, 1, 1));
    cache.append("EUR_USD", bar(2 * kMin, 2, 2, 2, 2));
    // Kept across the update on purpose: while a reader holds this list, update_last has to put
    // its change into another one.
    auto held = cache.get("EURUSD");
    cache.update_last("EUR-USD", bar(2 * kMin, 2, 3, 2, 3));
    cache.update_last("EURUSD", bar(9 * kMin, 9, 9, 9, 9));  // another minute: nothing
    ASSERT_EQ(held->size(), 2u);
    EXPECT_EQ(held->back().close, 2);  // the reader's list is untouched
    EXPECT_EQ(cache.get("EURUSD")->back().close, 3);

    // The block wins inside its range, both ends included; sorted, each time once.
    cache.append("EURUSD", bar(5 * kMin, 5, 5, 5, 5));
    // Minutes 1, 2 and 5 are held and the block spans 2 to 3, so 1 and 5 stay and 2 is replaced.
    // Of the block's two candles for minute 3 the first one wins, which makes the close 8 and not
    // 0.
    cache.merge("EURUSD", {bar(2 * kMin, 7, 7, 7, 7), bar(3 * kMin, 8, 8, 8, 8), bar(3 * kMin, 0, 0, 0, 0)});
    auto merged = cache.snapshot("EURUSD");
    std::vector<std::int64_t> times;
    for (auto& c : merged) times.push_back(c.time / kMin);
    EXPECT_EQ(times, (std::vector<std::int64_t>{1, 2, 3, 5}));
    EXPECT_EQ(merged[2].close, 8);
    // An empty block creates no list for a symbol that has none.
    cache.merge("GBPUSD", {});
    EXPECT_EQ(cache.get("GBPUSD"), nullptr);

    // The count is the number of newest candles to keep: of minutes 1, 2, 3 and 5 it leaves 3 and
    // 5.
    cache.prune("EURUSD", 2);
    EXPECT_EQ(cache.snapshot("EURUSD").front().time, 3 * kMin);
    // Keeping 0 leaves nothing to aggregate, and the error repeats the symbol as the caller
    // spelled it, not as its key.
    cache.prune("EURUSD", 0);
    EXPECT_EQ(cache.aggregate_for_timeframe("EUR/USD", "H1").error(),
              "No M1 data cached for 'EUR/USD'. LazyLoader not initialized yet.");
    cache.append("EURUSD", bar(kMin, 1, 1, 1, 1));
    EXPECT_EQ(cache.aggregate_for_timeframe("EURUSD", "H2").error(), "Unknown timeframe: 'H2'");
    // Minute 1 lies in the hour that starts at 0, so the candle takes that stamp and not the
    // minute's own.
    EXPECT_EQ(cache.aggregate_for_timeframe("EURUSD", "H1")->front().time, 0);
}


// The history's revision moves when candles held before the newest one are
// replaced, and only then: a result resumed at the last bar stays right
// while the list only grew, its forming candle changed or it was pruned.
TEST(M1CacheTest, ARevisionMarksEveryReplacedHistory) {
    const auto minutes = [](std::initializer_list<std::pair<int, double>> closes) {
        std::vector<Candle> out;
        for (auto [m, c] : closes) out.push_back(bar(m * kMin, c, c, c, c));
        return out;
    };
    // A block replaces everything held inside its range. So {1, 3} drops minute 2, and {3, 4, 5}
    // puts a 4 between held candles: both change the history. Minute 7 is the newest held, so
    // correcting it to 7.5 does not count, and neither do minutes -2 and 0, which come before
    // everything held.
    struct Case {
        const char* what;
        std::vector<Candle> block;
        bool replaced;
    } cases[] = {
        {"the same candles again", minutes({{1, 1}, {2, 2}, {3, 3}}), false},
        {"newer candles after the newest", minutes({{8, 8}, {9, 9}}), false},
        {"the same candles on to newer ones", minutes({{5, 5}, {7, 7}, {8, 8}}), false},
        {"the newest candle corrected, a newer one after it", minutes({{7, 7.5}, {8, 8}}), false},
        {"older candles before the oldest", minutes({{-2, 0}, {0, 0.5}}), false},
        {"the same times, other prices", minutes({{1, 1.5}, {2, 2.5}, {3, 3}}), true},
        {"one older candle rewritten", minutes({{2, 9}}), true},
        {"a missing minute filled in", minutes({{3, 3}, {4, 4}, {5, 5}}), true},
        {"a held minute left out", minutes({{1, 1}, {3, 3}}), true},
        {"a volume changed", {bar(kMin, 1, 1, 1, 1, 2)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        M1Cache cache;
        // Minutes 1, 2, 3 and 5, 7: 4 and 6 missing.
        cache.merge("EURUSD", minutes({{1, 1}, {2, 2}, {3, 3}}));
        cache.merge("EURUSD", minutes({{5, 5}, {7, 7}}));
        const auto before = cache.held("EURUSD");
        ASSERT_EQ(before.candles->size(), 5u);
        // The value merge returns and the move of the revision have to agree in each case.
        EXPECT_EQ(cache.merge("EURUSD", c.block), c.replaced);
        const auto after = cache.held("EURUSD");
        EXPECT_EQ(after.revision != before.revision, c.replaced);
        EXPECT_EQ(cache.revision("EUR/USD"), after.revision);
    }

    M1Cache cache;
    cache.merge("EURUSD", minutes({{1, 1}, {2, 2}}));
    const auto first = cache.revision("EURUSD");
    // The list grows to minutes 1 to 3, its last candle changes and minute 1 is pruned away; none
    // of this may move the revision.
    cache.append("EURUSD", bar(3 * kMin, 3, 3, 3, 3));
    cache.update_last("EURUSD", bar(3 * kMin, 3, 4, 3, 4));
    cache.prune("EURUSD", 2);
    EXPECT_EQ(cache.revision("EURUSD"), first);
    // Let go and loaded again, the list is a new history whatever it holds.
    cache.erase("EURUSD");
    cache.merge("EURUSD", minutes({{1, 1}, {2, 2}}));
    const auto again = cache.revision("EURUSD");
    EXPECT_NE(again, first);
    cache.clear();
    cache.merge("EURUSD", minutes({{1, 1}, {2, 2}}));
    EXPECT_NE(cache.revision("EURUSD"), again);
    // Numbers must not be used again after a clear, or a result kept from the first list would
    // seem to fit this one.
    EXPECT_NE(cache.revision("EURUSD"), first);
}
TEST(SymbolKey, OneKeyForBothStores) {
    // Slashes, dashes, underscores and backslashes are dropped, but a dot stays. Trimming covers
    // Unicode spaces such as the no-break space, and upper-casing may lengthen the text, as the
    // sharp s becomes SS. A text of separators and spaces alone gives an empty key.
    struct Case {
        const char* text;
        const char* key;
    } cases[] = {{"eur/usd", "EURUSD"},      {"EUR-USD", "EURUSD"},     {"EUR_USD", "EURUSD"},
                 {"  eurusd\t", "EURUSD"},   {"BTC\\USDT", "BTCUSDT"},  {"BTC.USDT", "BTC.USDT"},
                 {"\u00a0de40\u3000", "DE40"}, {"stra\u00dfe", "STRASSE"}, {" _ ", ""},
                 {"EURUSD", "EURUSD"}};
    for (const auto& c : cases) EXPECT_EQ(normalize_symbol_key(c.text), c.key) << c.text;

    market::SymbolMetadataRegistry symbols;
    records::SymbolMetadata first, later;
    first.symbol = "btc/usdt";
    first.digits = 2;
    later.symbol = " BTC-USDT ";
    later.digits = 3;
    symbols.put_list({first, later});
    M1Cache candles;
    // The candle goes in under one spelling and is read back under several. If the two stores made
    // their keys differently, one of the lookups in the loop would miss.
    candles.append("btc-usdt", bar(kMonday, 1, 1, 1, 1));
    for (const char* text : {"btc-usdt", "BTC/USDT", "btc_usdt", "BTC\\USDT", " btcusdt "}) {
        SCOPED_TRACE(text);
        auto m = symbols.get(text);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->symbol, "BTCUSDT");  // the stored record holds the key
        EXPECT_EQ(m->digits, 3);          // the later record of one key wins
        EXPECT_EQ(symbols.digits(text), 3);
        EXPECT_EQ(candles.snapshot(text).size(), 1u);
    }
    // The dot is part of the key, so this is another symbol in both stores.
    EXPECT_FALSE(symbols.contains("BTC.USDT"));
    EXPECT_TRUE(candles.snapshot("BTC.USDT").empty());
}

TEST(Registry, KeyedBySymbolTimeframeAndIdWithALimit) {
    StrategyRegistry reg;
    // The result is true for a new entry, false for a replaced one and an error at the limit.
    // These ten fill the registry.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(*reg.add("EURUSD", "M1", {.instance_id = "s" + std::to_string(i)}));
    EXPECT_FALSE(*reg.add("EURUSD", "M1", {.tbc_path = "new.tbc", .instance_id = "s3"}));  // replaced, not new
    // The same id on another timeframe is an entry of its own, here the eleventh, so it is
    // refused.
    EXPECT_EQ(reg.add("EURUSD", "M5", {.instance_id = "s3"}).error(),
              "Maximum limit of 10 active strategies reached. Please delete an active strategy before adding a new one.");
    EXPECT_EQ(reg.remove_id("s3"), 1u);
    // Removing s3 made room for one more, and s4 now stands under two symbols.
    ASSERT_TRUE(*reg.add("GBPUSD", "M5", {.instance_id = "s4"}));
    EXPECT_EQ(reg.for_symbol("GBPUSD").size(), 1u);
    EXPECT_EQ(reg.remove_id("s4"), 2u);  // one id on two symbols: both go
    // The name shown is what follows the last double underscore; an id without one is shown whole.
    EXPECT_EQ(display_name("a__b__Alpha"), "Alpha");
    EXPECT_EQ(display_name("plain"), "plain");
}

TEST(OrderRounding, HalvesAwayFromZero) {
    // 0.125 and 2.5 are exact in binary, so they are true halves: rounding to even would give 0.12
    // and 2 where 0.13 and 3 are expected.
    struct Case {
        int digits;
        double in, out;
    } cases[] = {{5, 1.234567, 1.23457}, {2, 0.125, 0.13}, {2, -0.125, -0.13}, {0, 2.5, 3}};
    for (const auto& c : cases) {
        records::OrderRequest r;
        r.take_profit = c.in;
        round_prices(r, c.digits);
        EXPECT_DOUBLE_EQ(*r.take_profit, c.out) << c.in;
        // A price that was not set stays unset and does not become 0.
        EXPECT_FALSE(r.price);
    }
}

}  // namespace
}  // namespace zz::executor
