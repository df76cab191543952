/*
 * Checks how chart history is requested and read: the URL to ask for, the JSON and binary forms of
 * a reply, and the archives that cover a time range. The tests share no state, and only the URL
 * test needs a ChartFixture, to build loaders. Failures come back inside the result as texts
 * compared here, so rewording one means changing its test. The JSON reader is tested twice, on
 * hand-picked odd rows and then on random pages against a second reading by nlohmann::json.
 */
#include "data/chart/sources.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/chart/chart_fixture.hpp"

namespace zz::chart {
namespace {
using testing::ChartFixture;

TEST(ChartSources, HistoryUrls) {
    ChartFixture f;
    f.ctx->settings.broker_server_domains = {"bars.example.test"};
    struct Case {
        std::optional<std::string> base;
        const char* symbol;
        const char* interval;
        // Unset when there is nothing to ask, as for a loader without a base.
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {std::nullopt, "EURUSD", "1m", std::nullopt},
        {"http://h:3030", "EURUSD", "1m", "http://h:3030/api/v1/klines/EURUSD?startTime=1&endTime=2&limit=3"},
        {"https://bars.example.test", "EUR/USD", "1m",
         "https://bars.example.test/api/v1/klines/EUR%2FUSD?startTime=1&endTime=2&limit=3"},
        {"https://api.binance.com/api/v3", "BTCUSDT", "1m",
         "https://api.binance.com/api/v3/klines?symbol=BTCUSDT&interval=1m&startTime=1&endTime=2&limit=3"},
        // Texts that would change the query are encoded.
        {"https://x", "A&limit=9#", "1m x", "https://x/klines?symbol=A%26limit%3D9%23&interval=1m%20x&startTime=1&endTime=2&limit=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.value_or("(none)"));
        auto l = f.loader(c.symbol, c.interval, c.base);
        EXPECT_EQ(history_url(*l, 1, 2, 3), c.url);
    }
    // Both futures hosts map to one market name, and having no base counts as spot.
    EXPECT_EQ(archive_market(std::string("https://fapi.binance.com")), "futures");
    EXPECT_EQ(archive_market(std::string("https://dapi.binance.com")), "futures");
    EXPECT_EQ(archive_market(std::string("https://api.binance.com")), "spot");
    EXPECT_EQ(archive_market(std::nullopt), "spot");
}

TEST(ChartSources, KlineJsonRows) {
    // Three of the seven entries survive. A quoted time, a row of five fields, a price that is not
    // a number and a bare string each drop only their own row, while 1.7000002409e12 is accepted
    // as a time.
    auto rows = parse_klines_json(R"([
        [1700000000000, "1.5", "2", "1", "1.75", "10", 0, "x"],
        ["1700000060000", 1, 2, 3, 4, 5],
        [1700000120000, 1, 2, 3, 4],
        [1700000180000, 1, "x", 3, 4, 5],
        [1.7000002409e12, 1, 2, 3, 4, 5],
        [18446744073709551615, 1, 2, 3, 4, 5],
        "not a row"
    ])");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0], (Candle{1'700'000'000'000, 1.5, 2, 1, 1.75, 10}));
    EXPECT_EQ((*rows)[1].time, 1'700'000'240'900);
    // The largest unsigned 64-bit value is held at the signed maximum instead of wrapping to -1.
    EXPECT_EQ((*rows)[2].time, INT64_MAX);
    EXPECT_TRUE(parse_klines_json("{").error().starts_with("Failed to parse kline JSON: "));
    // Balanced brackets are valid JSON, yet nesting a hundred deep must give a parse error, not an
    // empty page.
    EXPECT_TRUE(parse_klines_json(std::string(100, '[') + std::string(100, ']')).error().starts_with(
        "Failed to parse kline JSON: "));
}

// Pages in the usual form are read straight from the text, anything else
// by the full reader: both must give what a plain reading of the rows does.
TEST(ChartSources, KlinePagesReadAsTheirRowsSay) {
    // What each row means, read with a JSON library.
    const auto expected = [](const std::string& text) {
        // Nothing here skips a bad row, so this works only for pages whose rows all have a numeric
        // time and five readable prices, as the loop below builds them.
        std::vector<Candle> out;
        for (const auto& row : nlohmann::json::parse(text)) {
            const auto price = [](const nlohmann::json& v) {
                if (v.is_number()) return v.get<double>();
                double d = 0;
                const auto& s = v.get_ref<const std::string&>();
                std::from_chars(s.data(), s.data() + s.size(), d);
                return d;
            };
            out.push_back(Candle{row[0].get<std::int64_t>(), price(row[1]), price(row[2]), price(row[3]), price(row[4]),
                                 price(row[5])});
        }
        return out;
    };
    // The fixed seed makes a failing page come up again on the next run.
    std::mt19937_64 rng(11);
    const auto price = [&](bool quoted) {
        // The last form has more digits than a double holds and must round to exactly 0.1, which
        // catches a fast path that gathers digits inexactly.
        const std::string forms[] = {fmt::format("{:.5f}", 1 + (rng() % 100000) / 1e5), std::to_string(rng() % 1000),
                                     "0", "-0.5", "1e-7", "2.5E+3", "0.1000000000000000055511151231257827"};
        const std::string v = forms[rng() % std::size(forms)];
        return quoted ? "\"" + v + "\"" : v;
    };
    const std::string spaces[] = {"", " ", "\n  ", "\r\n\t"};
    for (int page = 0; page < 200; ++page) {
        std::string text = spaces[rng() % 4] + "[";
        // Zero rows is possible, so an empty page must read as success with no bars.
        const int rows = static_cast<int>(rng() % 40);
        for (int r = 0; r < rows; ++r) {
            if (r) text += "," + spaces[rng() % 4];
            text += "[" + std::to_string(1'700'000'000'000 + r * 60'000);
            for (int f = 0; f < 5; ++f) text += "," + spaces[rng() % 4] + price(rng() % 2);
            // The fields after the prices, as the exchange sends them.
            const int more = static_cast<int>(rng() % 7);
            // Even positions are bare numbers and odd ones quoted: with more = 3 the row ends like
            // ,12,"7",40.
            for (int f = 0; f < more; ++f) text += f % 2 ? ",\"" + std::to_string(rng() % 99) + "\"" : "," + std::to_string(rng() % 99);
            text += spaces[rng() % 4] + "]";
        }
        text += "]" + spaces[rng() % 4];
        auto got = parse_klines_json(text);
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, expected(text)) << text;
    }
    // Not JSON though close to the usual form: refused as before.
    for (const char* bad : {"[[1,.5,1,1,1,1]]", "[[01,1,1,1,1,1]]", "[[1,1,1,1,1,1.2.3]]", "[[1,1,1,1,1,1]] x",
                            "[[1,1,1,1,1,1],]", "[[1,\"1\",1,1,1,1,\"\x01\"]]"})
        EXPECT_FALSE(parse_klines_json(bad).has_value()) << bad;
}

TEST(ChartSources, BinaryBars) {
    const Candle a{1'700'000'000'000, 1, 2, 0.5, 1.5, 7}, b{1'700'000'060'000, 2, 3, 1, 2.5, 8};
    std::string body(96, '\0');
    // A bar is 48 bytes, an 8-byte time and five 8-byte doubles, in the memory layout of Candle.
    std::memcpy(body.data(), &a, 48);
    std::memcpy(body.data() + 48, &b, 48);
    EXPECT_EQ(parse_binary_bars(body), (std::vector<Candle>{a, b}));
    // One missing byte refuses the whole body, including the first bar, which is complete.
    EXPECT_EQ(parse_binary_bars(body.substr(0, 95)).error(),
              "Binary response size 95 is not a multiple of 48 (Corrupt data)");
    EXPECT_EQ(parse_binary_bars(""), std::vector<Candle>{});
}

TEST(ChartSources, ArchivePlan) {
    const std::int64_t now = 1'717'200'000'000;  // 2024-06-01 00:00 UTC
    const std::int64_t now_mid = now + 4 * 86'400'000 + 3'600'000;  // 2024-06-05 01:00
    // From the 15th of March to two days into the current month.
    auto plan = plan_archive(1'710'460'800'000, now + 2 * 86'400'000, now_mid, 0);
    // March is fetched as a whole month although the range starts on the 15th; the unfinished
    // month of June is left to daily archives.
    EXPECT_EQ(plan.months, (std::vector<std::pair<int, int>>{{2024, 3}, {2024, 4}, {2024, 5}}));
    // The range ends at 2024-06-03 00:00, and a day that would only be touched at its first
    // instant is not planned, which leaves the 1st and 2nd.
    ASSERT_EQ(plan.days.size(), 2u);
    EXPECT_EQ(plan.days[0].day, 1);
    EXPECT_EQ(plan.days[1].day, 2);
    // Over a year end, and clamped to the archive's first month and to today.
    auto wide = plan_archive(1, now_mid + 30 * 86'400'000ll, now_mid, 1'701'388'800'000 /* 2023-12-01 */);
    EXPECT_EQ(wide.months.front(), (std::pair<int, int>{2023, 12}));
    EXPECT_EQ(wide.months[1], (std::pair<int, int>{2024, 1}));
    // December 2023 and January to May 2024.
    EXPECT_EQ(wide.months.size(), 6u);
    EXPECT_EQ(wide.days.size(), 5u);  // June 1st to the 5th, today included
}

}  // namespace
}  // namespace zz::chart
