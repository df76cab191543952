#include "data/chart/candles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/chart/ctrader.hpp"

namespace zz::chart {
namespace {

TEST(ChartCandles, IntervalLengthsAndBuckets) {
    struct Case {
        const char* interval;
        std::int64_t ms;
    };
    const Case cases[] = {{"1m", 60'000},       {"M1", 60'000},        {"5m", 300'000},      {"M5", 300'000},
                          {"15m", 900'000},     {"M30", 1'800'000},    {"1h", 3'600'000},    {"H4", 14'400'000},
                          {"1d", 86'400'000},   {"W1", 604'800'000},   {"1M", 2'592'000'000}, {"MN", 2'592'000'000},
                          {"1H", 60'000},       {"m1", 60'000},        {"2h", 60'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        EXPECT_EQ(interval_ms(c.interval), c.ms);
    }
    EXPECT_EQ(bucket_start(-1, 60'000), 0);  // truncating toward zero
    // A candle of a week starts on Monday, one of a month on its first day.
    constexpr std::int64_t kDay = 86'400'000;
    const std::int64_t monday = 1'700'438'400'000;  // 2023-11-20 00:00 UTC, a Monday
    const struct {
        const char* interval;
        std::int64_t t, start;
    } starts[] = {
        {"1w", monday, monday},
        {"W1", monday - 1, monday - 7 * kDay},                           // Sunday's last moment
        {"1w", monday + 3 * kDay + 5, monday},                           // Thursday, the epoch's weekday
        {"1w", 1'704'067'200'000 + 1, 1'704'067'200'000},                // 2024-01-01, a Monday
        {"1M", 1'709'208'000'000, 1'706'745'600'000},                    // 2024-02-29 12:00 -> 02-01
        {"MN", 1'704'067'199'999, 1'701'388'800'000},                    // 2023-12-31 23:59:59.999 -> 12-01
        {"1M", 1'711'929'600'000, 1'711'929'600'000},                    // 2024-04-01 00:00
        {"1d", monday + 5, monday},
        {"1h", monday + 3'599'999, monday},
        {"1m", -1, -60'000},
    };
    for (const auto& c : starts) EXPECT_EQ(candle_start(c.t, c.interval), c.start) << c.interval << " " << c.t;
}

TEST(ChartCandles, TimestampUnits) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {1'700'000'000, 1'700'000'000'000},
        {1'700'000'000'000, 1'700'000'000'000},
        {1'700'000'000'000'000, 1'700'000'000'000},
        {1'700'000'000'000'000'000, 1'700'000'000'000},
        {0, 0},
        {100'000'000'000, 100'000'000'000'000},
        {100'000'000'001, 100'000'000'001},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_millis(in), out) << in;
}

TEST(ChartCandles, EventPayload) {
    const Candle cs[] = {{60'000, 1, 2.5, 0.5, 2, 0}, {120'000, NAN, INFINITY, 1, 1, 3}};
    EXPECT_EQ(chart_data_payload("BTC/USDT", "1m", cs, "initial"),
              R"({"symbol":"BTC/USDT","timeframe":"1m","candles":[{"timestamp":60000,"open":1.0,"high":2.5,"low":0.5,"close":2.0,"volume":0.0},)"
              R"({"timestamp":120000,"open":null,"high":null,"low":1.0,"close":1.0,"volume":3.0}],"update_type":"initial","candles_added":2})");
}

// Long pages are written in parts: every candle comes back, in order, at
// each part's seam too.
TEST(ChartCandles, LongPayloadsCarryEveryCandle) {
    for (const std::size_t n : {24'999u, 50'000u, 100'003u}) {
        SCOPED_TRACE(n);
        std::vector<Candle> cs(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double p = 1.08 + static_cast<double>(i % 977) * 0.00001;
            cs[i] = {static_cast<std::int64_t>(i + 1) * 60'000, p, p + 0.00021, p - 0.00013, p + 0.00007,
                     static_cast<double>(i % 50) / 4};
        }
        const auto doc = nlohmann::json::parse(chart_data_payload("EURUSD", "1m", cs, "historical"));
        ASSERT_EQ(doc["candles_added"], n);
        const auto& rows = doc["candles"];
        ASSERT_EQ(rows.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& r = rows[i];
            ASSERT_EQ(r["timestamp"].get<std::int64_t>(), cs[i].time) << i;
            ASSERT_EQ(r["open"].get<double>(), cs[i].open) << i;
            ASSERT_EQ(r["high"].get<double>(), cs[i].high) << i;
            ASSERT_EQ(r["low"].get<double>(), cs[i].low) << i;
            ASSERT_EQ(r["close"].get<double>(), cs[i].close) << i;
            ASSERT_EQ(r["volume"].get<double>(), cs[i].volume) << i;
        }
        EXPECT_EQ(doc["update_type"], "historical");
    }
}

TEST(ChartCandles, CTraderPeriods) {
    EXPECT_EQ(ctrader_trendbar_period("1M"), TrendbarPeriod::MN1);
    EXPECT_EQ(ctrader_trendbar_period("MN"), TrendbarPeriod::MN1);
    EXPECT_EQ(ctrader_trendbar_period("1m"), TrendbarPeriod::M1);
    EXPECT_EQ(ctrader_trendbar_period("M1"), TrendbarPeriod::M1);
    EXPECT_EQ(ctrader_trendbar_period("H4"), TrendbarPeriod::H4);
    EXPECT_EQ(ctrader_trendbar_period("7m").error(), "Unsupported cTrader kline interval: 7m");
    const std::pair<const char*, TrendbarPeriod> more[] = {
        {"1", TrendbarPeriod::M1},     {"1H", TrendbarPeriod::H1},  {"60", TrendbarPeriod::H1},
        {"m15", TrendbarPeriod::M15},  {"M15", TrendbarPeriod::M15}, {"240", TrendbarPeriod::H4},
        {"720", TrendbarPeriod::H12},  {"D", TrendbarPeriod::D1},    {"w", TrendbarPeriod::W1},
        {"mn1", TrendbarPeriod::MN1},  {"1m_", TrendbarPeriod::MN1}, {"Mn", TrendbarPeriod::MN1},
    };
    for (const auto& [text, period] : more) EXPECT_EQ(ctrader_trendbar_period(text), period) << text;
    for (const char* bad : {"2h", "", "1mn"})
        EXPECT_EQ(ctrader_trendbar_period(bad).error(), std::string("Unsupported cTrader kline interval: ") + bad);
}

TEST(ChartCandles, DropBarsAfterCutoffKeepsOrderAndTheCutoffItself) {
    std::vector<Candle> candles;
    for (std::int64_t t : {30, 10, 50, 20, 40}) candles.push_back(Candle{.time = t});
    drop_bars_after_cutoff(candles, 30);
    std::vector<std::int64_t> kept;
    for (const auto& c : candles) kept.push_back(c.time);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{30, 10, 20}));
}

}  // namespace
}  // namespace zz::chart
