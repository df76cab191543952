#include "data/chart/loader.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <thread>

#include "data/chart/chart_fixture.hpp"
#include "runtime/runtime.hpp"

namespace zz::chart {
namespace {
using testing::ChartFixture;

constexpr std::int64_t k10h = 1'700'042'400'000;  // 2023-11-15 10:00:00 UTC

records::LazyLoadConfig config(std::string symbol, std::string interval) {
    records::LazyLoadConfig c;
    c.symbol = std::move(symbol);
    c.interval = std::move(interval);
    return c;
}

TEST(ChartLoader, CreateSyncCleanup) {
    ChartFixture f;
    // Unknown symbol, no sync running: refused after one check.
    f.host->check = {true, false, false, "tcp"};
    EXPECT_EQ(create_lazy_loader(f.ctx, "a", config("XYZ", "1m"), f.sink).error(),
              "Symbol XYZ not supported by current provider");
    EXPECT_EQ(f.host->checks, 1);
    EXPECT_EQ(f.host->size(), 0u);
    // Unknown while syncing: accepted after ten waits.
    f.host->check = {true, false, true, "tcp"};
    ASSERT_TRUE(create_lazy_loader(f.ctx, "a", config("XYZ", "1m"), f.sink).has_value());
    EXPECT_EQ(f.host->checks, 11);
    EXPECT_EQ(f.sink->payloads("rust_setup_network_listeners"),
              std::vector<std::string>{R"({"symbol":"XYZ","interval":"1m","action":"setup_network_listeners"})"});
    // An existing id keeps its loader whatever the new config says.
    f.host->check = {};
    ASSERT_TRUE(create_lazy_loader(f.ctx, "a", config("OTHER", "5m"), f.sink).has_value());
    auto l = f.host->find_loader("a");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->current_symbol(), "XYZ");
    EXPECT_EQ(f.sink->payloads("rust_setup_network_listeners").size(), 1u);

    ASSERT_TRUE(sync_lazy_loader(*f.host, "a", std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(l->current_symbol(), "XYZ");
    ASSERT_TRUE(sync_lazy_loader(*f.host, "a", "eth/usdt", "H4").has_value());
    EXPECT_EQ(l->current_symbol(), "eth/usdt");
    EXPECT_EQ(l->current_interval(), "H4");
    EXPECT_EQ(sync_lazy_loader(*f.host, "A", "x", std::nullopt).error(), "Loader instance not found");

    f.host->web_ok = false;
    EXPECT_EQ(create_lazy_loader(f.ctx, "b", config("XYZ", "1m"), f.sink).error(),
              "Failed to initialize WebRequest service");
    EXPECT_EQ(f.host->size(), 1u);

    ASSERT_TRUE(cleanup_lazy_loader(*f.host, "a").has_value());
    EXPECT_TRUE(l->is_shut_down());
    EXPECT_EQ(cleanup_lazy_loader(*f.host, "a").error(), "Loader instance not found");
    // The tasks end once the loader is shut down.
    EXPECT_TRUE(runtime::drain(std::chrono::seconds(5)));
}

// Prices applied by hand, as the live task applies them.
TEST(ChartLoader, LiveCandles) {
    ChartFixture f;
    auto l = f.loader("EURUSD", "5m");
    l->merge_and_emit_candles({{k10h, 1, 1, 1, 1, 5}}, "initial");
    // No history yet on another loader: the price is only remembered.
    auto empty = f.loader("EURUSD", "5m");
    f.active->store(false);
    EXPECT_EQ(empty->apply_live_price(1.0, k10h).error(), "No candles available");
    f.active->store(true);

    ASSERT_TRUE(l->apply_live_price(1.2, k10h + 299'900).has_value());
    EXPECT_EQ(l->candles().back(), (Candle{k10h, 1, 1.2, 1, 1.2, 5}));
    ASSERT_TRUE(l->apply_live_price(1.1, k10h + 300'000).has_value());
    EXPECT_EQ(l->candles().back(), (Candle{k10h + 300'000, 1.1, 1.1, 1.1, 1.1, 0}));
    auto updates = f.sink->payloads("chart_data_updated");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1],
              R"({"symbol":"EURUSD","timeframe":"5m","candles":[{"timestamp":1700042700000,"open":1.1,"high":1.1,"low":1.1,"close":1.1,"volume":0.0}],"update_type":"new_candle","candles_added":1})");
    // The same price again: nothing changes, nothing goes on.
    const auto fed = f.feed->events().size();
    ASSERT_TRUE(l->apply_live_price(1.1, k10h + 300'010).has_value());
    EXPECT_EQ(f.feed->events().size(), fed);

    // The server clock opens the next candle when no tick comes (timestamp 0).
    f.set_server_time((k10h + 600'000) / 1000);  // in seconds: scaled to ms
    ASSERT_TRUE(l->apply_live_price(1.3, 0).has_value());
    EXPECT_EQ(l->candles().back().time, k10h + 600'000);

    // Without the connection flag prices move the last candle but open none.
    f.active->store(false);
    ASSERT_TRUE(l->apply_live_price(1.4, k10h + 900'000).has_value());
    EXPECT_EQ(l->candles().back().time, k10h + 600'000);
    EXPECT_EQ(l->candles().back().close, 1.4);
    f.active->store(true);
    ASSERT_TRUE(l->apply_live_price(1.5, k10h + 900'001).has_value());
    EXPECT_EQ(l->candles().back().time, k10h + 900'000);

    // The five-minute chart fed the executors one-minute candles only.
    for (const auto& e : f.feed->events()) {
        ASSERT_EQ(e.symbol, "EURUSD");
        for (const auto& c : e.candles) EXPECT_EQ(c.time % 60'000, 0);
        if (e.kind == "new") { EXPECT_EQ(e.candles[0].volume, 0); }
        EXPECT_NE(e.kind, "merge");  // fetched five-minute bars stay out of the store
    }
    std::vector<std::int64_t> new_minutes;
    for (const auto& e : f.feed->events()) {
        if (e.kind == "new") new_minutes.push_back(e.candles[0].time);
    }
    EXPECT_EQ(new_minutes, (std::vector<std::int64_t>{k10h + 240'000, k10h + 300'000, k10h + 600'000, k10h + 900'000}));
}

// 00:00 UTC of a calendar day (a day past the month's end carries into the next).
std::int64_t utc_day(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

// Live prices across month and year ends fold into weeks from Monday and
// calendar months, each candle the first, highest, lowest and last price of
// its days; the shorter intervals keep their buckets.
TEST(ChartLoader, WeeksAndMonthsAreCalendarCandles) {
    const struct {
        const char* interval;
        std::int64_t from, to;  // days of prices: [from, to)
    } cases[] = {
        {"1M", utc_day(2023, 1, 20), utc_day(2023, 3, 10)},   // February of 28 days
        {"MN", utc_day(2023, 11, 25), utc_day(2024, 5, 3)},   // 31, 30, a year end, a leap February
        {"1w", utc_day(2023, 12, 20), utc_day(2024, 3, 12)},  // weeks across month ends, the year end, Feb 29
        {"W1", utc_day(2023, 1, 26), utc_day(2023, 3, 7)},
        {"1d", utc_day(2024, 2, 27), utc_day(2024, 3, 3)},
        {"4h", utc_day(2024, 2, 28), utc_day(2024, 3, 1)},
    };
    constexpr std::int64_t kDay = 86'400'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        const std::string interval = c.interval;
        const bool week = interval == "1w" || interval == "W1", month = interval == "1M" || interval == "MN";
        // The expected candle start of a moment, from its calendar date.
        const auto start_of = [&](std::int64_t t) -> std::int64_t {
            const std::time_t s = t / 1000;
            std::tm d{};
            gmtime_r(&s, &d);
            const std::int64_t day = utc_day(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
            if (week) return day - ((d.tm_wday + 6) % 7) * kDay;
            if (month) return utc_day(d.tm_year + 1900, d.tm_mon + 1, 1);
            const std::int64_t length = interval == "1d" ? kDay : 4 * 3'600'000;
            return t / length * length;
        };
        // Prices through each day, the last a moment before midnight.
        std::vector<std::pair<std::int64_t, double>> prices;
        int k = 0;
        for (std::int64_t day = c.from; day < c.to; day += kDay)
            for (const std::int64_t at : {std::int64_t{0}, std::int64_t{21'600'000}, std::int64_t{43'200'000},
                                          std::int64_t{64'800'000}, kDay - 1})
                prices.emplace_back(day + at, 1.0 + 0.001 * ((++k * 37) % 101));
        std::vector<Candle> want;
        for (const auto& [t, p] : prices) {
            const std::int64_t s = start_of(t);
            if (want.empty() || want.back().time != s) {
                want.push_back({s, p, p, p, p, 0});
                continue;
            }
            Candle& w = want.back();
            w.high = std::max(w.high, p);
            w.low = std::min(w.low, p);
            w.close = p;
        }
        ChartFixture f;
        auto l = f.loader("BTCUSDT", interval);
        l->merge_and_emit_candles({want.front()}, "initial");
        for (const auto& [t, p] : prices) ASSERT_TRUE(l->apply_live_price(p, t).has_value()) << t;
        const auto got = l->candles();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "candle " << i;
        if (week) {
            EXPECT_EQ(want.size(), static_cast<std::size_t>((c.to - start_of(c.from)) / kDay + 6) / 7);
        }
    }
}

TEST(ChartLoader, SessionBreakOpensNoCandle) {
    ChartFixture f;
    // Open from 09:30 on Wednesdays (2023-11-15).
    time_utils::TradingSessions s;
    s["EURUSD"]["3"].quote.push_back({"09:30", "23:59"});
    time_utils::merge_into_locked_map(*f.clock, s);
    auto l = f.loader("EURUSD", "1h");
    l->merge_and_emit_candles({{k10h - 7'200'000, 1, 1, 1, 1, 1}}, "initial");
    const std::int64_t t931 = k10h - 3'600'000 + 31 * 60'000;
    EXPECT_EQ(l->apply_live_price(1.1, t931).error(), "Market closed (authorized break)");
    ASSERT_TRUE(l->apply_live_price(1.2, t931 + 60'000).has_value());
    EXPECT_EQ(l->candles().size(), 1u);
    EXPECT_EQ(l->candles().back().close, 1.2);
    ASSERT_TRUE(l->apply_live_price(1.3, k10h).has_value());
    EXPECT_EQ(l->candles().back().time, k10h);
}

TEST(ChartLoader, MergeEmitAndPrune) {
    ChartFixture f;
    auto l = f.loader("BTCUSDT", "1m");
    l->merge_and_emit_candles({{90'500, 1, 1, 1, 1, 1}, {120'000, 0, 1, 1, 0, 1}, {180'000, 0, 1, 1, 1, 1},
                               {180'001, 9, 9, 9, 9, 9}, {0, 1, 1, 1, 1, 1}},
                              "historical");
    EXPECT_EQ(l->candles(), (std::vector<Candle>{{60'000, 1, 1, 1, 1, 1}, {180'000, 0, 1, 1, 1, 1}}));
    // A block replaces every list candle in its range.
    l->merge_and_emit_candles({{0, 1, 1, 1, 1, 1}, {60'000, 2, 2, 2, 2, 2}, {240'000, 3, 3, 3, 3, 3}}, "recent");
    EXPECT_EQ(l->candles(), (std::vector<Candle>{{60'000, 2, 2, 2, 2, 2}, {240'000, 3, 3, 3, 3, 3}}));
    auto fed = f.feed->events();
    ASSERT_EQ(fed.size(), 2u);
    EXPECT_EQ(fed[0].kind, "merge");

    std::vector<Candle> many;
    for (int i = 1; i <= 16'000; ++i) many.push_back({i * 60'000ll, 1, 1, 1, 1, 1});
    l->merge_and_emit_candles(many, "historical");
    EXPECT_FALSE(l->prune_if_idle(std::chrono::seconds(0), 15'000));  // never fetched
    l->mark_request();
    EXPECT_FALSE(l->prune_if_idle(std::chrono::seconds(600), 15'000));
    EXPECT_TRUE(l->prune_if_idle(std::chrono::seconds(0), 15'000));
    EXPECT_EQ(l->candles().size(), 15'000u);
    EXPECT_EQ(l->oldest_loaded_ms(), 1'001 * 60'000ll);
    EXPECT_EQ(f.sink->payloads("history_pruned"),
              std::vector<std::string>{R"({"new_first_ts":60060000,"symbol":"BTCUSDT"})"});
    EXPECT_FALSE(l->prune_if_idle(std::chrono::seconds(0), 15'000));  // idle again until the next fetch

    l->shutdown();
    l->merge_and_emit_candles({{20'000 * 60'000ll, 1, 1, 1, 1, 1}}, "recent");
    EXPECT_EQ(l->candles().size(), 15'000u);
}

// The live task: prices through the channel, the symbol switch, shutdown.
TEST(ChartLoader, LiveTaskFollowsTheCurrentSymbol) {
    ChartFixture f;
    auto l = f.loader("EURUSD", "1m");
    l->merge_and_emit_candles({{k10h, 1, 1, 1, 1, 1}}, "initial");
    l->start_tasks();
    l->push_live_price("EURUSD", k10h + 60'000, 1.5);
    ASSERT_TRUE(f.sink->wait_count("chart_data_updated", 2));
    ASSERT_TRUE(sync_lazy_loader(*f.host, "none", "x", std::nullopt).error() == "Loader instance not found");
    l->set_current_symbol("GBPUSD");
    // Prices of the old symbol no longer move the chart, nor does its last price.
    l->push_live_price("EURUSD", k10h + 120'000, 1.7);
    l->push_live_price("GBPUSD", k10h + 120'500, 2.5);
    ASSERT_TRUE(f.sink->wait_count("chart_data_updated", 3));
    const auto updates = f.sink->payloads("chart_data_updated");
    EXPECT_NE(updates[2].find(R"("symbol":"GBPUSD")"), std::string::npos);
    EXPECT_NE(updates[2].find(R"("open":2.5)"), std::string::npos);
    for (const auto& c : l->candles()) EXPECT_NE(c.close, 1.7);
    l->shutdown();
    l->push_live_price("GBPUSD", k10h + 180'000, 3.0);
    EXPECT_TRUE(runtime::drain(std::chrono::seconds(5)));
    EXPECT_EQ(l->candles().back().time, k10h + 120'000);
}

}  // namespace
}  // namespace zz::chart
