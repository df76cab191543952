/*
 * Checks two sides of a market clock: which venue timestamps it accepts, and whether it calls a
 * symbol open at a given moment. Raw times go in through normalize_timestamp_ms and come back
 * through the two server time getters, which are expected to agree. Session tables go in through
 * merge_into_locked_map and come back through is_market_open, or straight from the stored map.
 * Each test builds its own clocks, so no test depends on another.
 */
#include "time_utils/market_clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zz::time_utils {
namespace {

using records::DaySessions;
using records::SessionInterval;

// Passed in as the local time, so the upper bound of the accepted window does not depend on the
// day the tests run.
constexpr std::int64_t kNow = 1'750'000'000'000;  // 2025-06-15

TEST(MarketClock, NormalizeTable) {
    struct Case {
        std::int64_t in;
        // 0 can stand for "unchanged" because a clock that has taken no time yet reads 0.
        std::int64_t stored;  // 0: left unchanged
    };
    const Case cases[] = {
        {1'700'000'000, 1'700'000'000'000},
        {1'700'000'000'123'456, 1'700'000'000'123},
        {1'700'000'000'123'456'789, 1'700'000'000'123},
        {123'456'789, 0},
        {0, 0},
        {-1'700'000'000'000, 0},
        {1'577'836'799'999, 0},
        {1'577'836'800'000, 1'577'836'800'000},          // lower bound included
        {kNow + kPlausibleAheadMs, kNow + kPlausibleAheadMs},  // upper bound included
        {kNow + kPlausibleAheadMs + 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Each row needs a new clock because the stored time never goes back: after
        // 1'700'000'000'123 the lower bound row, 1'577'836'800'000, would be ignored and fail.
        auto clock = new_market_clock();
        normalize_timestamp_ms(clock, c.in, kNow);
        EXPECT_EQ(get_server_time_ms(clock), c.stored);
        EXPECT_EQ(get_last_server_time(clock), c.stored);
    }
}

TEST(MarketClock, WindowFollowsTheLocalClock) {
    // A venue time after 2031 is still taken once the local clock has got there.
    auto clock = new_market_clock();
    const std::int64_t y2032 = 1'956'528'000'000;
    // The local time is one second behind the venue time, well inside the allowed lead.
    normalize_timestamp_ms(clock, y2032, y2032 - 1000);
    EXPECT_EQ(get_server_time_ms(clock), y2032);
    // And by default the window ends one day after the real clock.
    auto fresh = new_market_clock();
    // Two windows ahead, so the few milliseconds that pass between the two clock reads cannot
    // bring the value into range.
    normalize_timestamp_ms(fresh, now_ms() + 2 * kPlausibleAheadMs);
    EXPECT_EQ(get_server_time_ms(fresh), 0);
    normalize_timestamp_ms(fresh, now_ms());
    EXPECT_GT(get_server_time_ms(fresh), 0);
}

TEST(MarketClock, OnlyAdvances) {
    auto clock = new_market_clock();
    EXPECT_EQ(get_server_time_ms(clock), 0);
    EXPECT_EQ(get_last_server_time(clock), 0);
    normalize_timestamp_ms(clock, 1'700'000'005'000, kNow);
    // Five seconds earlier than the stored time, so both getters must keep the first value.
    normalize_timestamp_ms(clock, 1'700'000'000'000, kNow);
    EXPECT_EQ(get_server_time_ms(clock), 1'700'000'005'000);
    EXPECT_EQ(get_last_server_time(clock), 1'700'000'005'000);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t writes the thousand values from 10'000 + t * 1000 upwards. The highest is
            // 10'000 + 3 * 1000 + 999 = 13'999, and it must win however the threads interleave.
            for (int i = 0; i < 1000; ++i) normalize_timestamp_ms(clock, 1'700'000'010'000 + t * 1000 + i, kNow);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(get_server_time_ms(clock), 1'700'000'013'999);
    EXPECT_EQ(get_last_server_time(clock), 1'700'000'013'999);
}

DaySessions day(std::vector<SessionInterval> quote, std::vector<SessionInterval> trade = {}) {
    return DaySessions{std::move(quote), std::move(trade)};
}

// 2024-01-01 was a Monday (weekday "1").
std::int64_t monday(int h, int m, int s = 0) { return 1'704'067'200'000 + ((h * 60 + m) * 60 + s) * 1000LL; }

TEST(MarketClock, SessionTable) {
    auto clock = new_market_clock();
    EXPECT_TRUE(is_market_open(clock, "EURUSD", monday(3, 0)));  // empty table
    TradingSessions sessions;
    // The trade list covers all of Monday, so the refusal at 08:59:59 below can only come from the
    // quote list.
    sessions["EURUSD"]["1"] = day({{"09:00", "17:00"}}, {{"00:00", "24:00"}});
    sessions["EURUSD"]["2"] = day({}, {{"10:00", "11:00"}});
    sessions["EURUSD"]["3"] = day({}, {});
    sessions["NIGHT"]["1"] = day({{"22:00", "02:00"}});
    sessions["PAD"]["1"] = day({{"9:00", "17:00"}});
    sessions["EMPTY"] = {};
    merge_into_locked_map(clock, std::move(sessions));

    // Adding whole days to a Monday time reaches the other table keys: one day gives "2", two give
    // "3", and three give "4", which has no entry.
    const std::int64_t kDay = 86'400'000;
    struct Case {
        const char* symbol;
        std::int64_t ms;
        bool open;
    };
    const Case cases[] = {
        {"EURUSD", monday(9, 0), true},
        {"EURUSD", monday(8, 59, 59), false},       // trade list ignored while quote is set
        {"EURUSD", monday(17, 0, 59), true},        // 17:00 text still inside
        {"EURUSD", monday(17, 1), false},
        {"EURUSD", monday(10, 30) + kDay, true},    // Tuesday: trade list used
        {"EURUSD", monday(12, 0) + kDay, false},
        {"EURUSD", monday(12, 0) + 2 * kDay, false},  // both lists empty: closed all day
        {"EURUSD", monday(12, 0) + 3 * kDay, true},   // weekday not in the table
        {"eurusd", monday(12, 0) + kDay, true},       // exact text: unknown symbol
        {"NIGHT", monday(23, 0), true},             // across midnight: open late...
        {"NIGHT", monday(1, 59), true},             // ...and early
        {"NIGHT", monday(2, 0, 30), true},
        {"NIGHT", monday(2, 1), false},
        {"NIGHT", monday(21, 59), false},
        {"PAD", monday(12, 0), false},              // "9:00" compares as text
        {"EMPTY", monday(12, 0), true},
        {"EURUSD", INT64_MAX, true},                // date out of range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + " " + format_utc_timestamp(c.ms));
        EXPECT_EQ(is_market_open(clock, c.symbol, c.ms), c.open);
    }
}

TEST(MarketClock, MergeReplacesWholeSymbolTables) {
    auto clock = new_market_clock();
    TradingSessions first;
    first["A"]["1"] = day({{"09:00", "10:00"}});
    first["A"]["2"] = day({{"09:00", "10:00"}});
    first["B"]["1"] = day({{"09:00", "10:00"}});
    merge_into_locked_map(clock, std::move(first));
    // The second table names only "A", so "B" must survive with its old hours.
    TradingSessions second;
    second["A"]["1"] = day({{"12:00", "13:00"}});
    merge_into_locked_map(clock, std::move(second));

    const auto& map = clock.trading_sessions->map;
    ASSERT_EQ(map.at("A").size(), 1u);  // day "2" is gone: not merged day by day
    EXPECT_EQ(map.at("A").at("1").quote[0].start, "12:00");
    EXPECT_EQ(map.at("B").at("1").quote[0].start, "09:00");
}

}  // namespace
}  // namespace zz::time_utils
