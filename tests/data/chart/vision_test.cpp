/*
 * Checks the path from a monthly or daily kline archive to the candle cache: building the URL,
 * reading the CSV, and the whole download. The first two tests call plain functions. The last one
 * runs the real curl client against a loopback server holding small zips, then compares both the
 * returned bars and the cache file. Its steps depend on each other, since later fetches are judged
 * against the file the earlier ones left and the size limits are tightened at the end.
 */
#include "data/chart/vision.hpp"

#include <gtest/gtest.h>

#include "data/chart/chart_fixture.hpp"
#include "data/chart/loopback_http.hpp"
#include "storage/candle_cache.hpp"

namespace zz::chart {
namespace {
using testing::ChartFixture;

TEST(KlineArchive, Urls) {
    EXPECT_EQ(vision_monthly_url("https://a", "BTCUSDT", "1m", "spot", 2024, 5),
              "https://a/data/spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2024-05.zip");
    // The symbol loses its slash and is upper-cased, the interval keeps its case, and the market
    // name matches in any case.
    EXPECT_EQ(vision_monthly_url("https://a", "btc/usdt", "1h", "Futures", 2024, 5),
              "https://a/data/futures/um/monthly/klines/BTCUSDT/1h/BTCUSDT-1h-2024-05.zip");
    // Only the word futures selects that market; "um", though part of the futures path, falls back
    // to spot.
    EXPECT_EQ(vision_monthly_url("https://a", "BTCUSDT", "1m", "um", 2024, 5).substr(0, 20), "https://a/data/spot/");
    EXPECT_EQ(vision_daily_url("https://a", "BTCUSDT", "1m", "futures", 2024, 5, 7),
              "https://a/data/futures/um/daily/klines/BTCUSDT/1m/BTCUSDT-1m-2024-05-07.zip");
    // Characters that would break the path are encoded in both the folder and the file name. A
    // slash in the interval becomes %2F, unlike one in the symbol, which is removed.
    EXPECT_EQ(vision_daily_url("https://a", "A?B", "1m/x", "spot", 2024, 5, 7),
              "https://a/data/spot/daily/klines/A%3FB/1m%2Fx/A%3FB-1m%2Fx-2024-05-07.zip");
}

TEST(KlineArchive, CsvRows) {
    // Everything after the time, so that a full row has twelve fields.
    const std::string row = ",1,2,0.5,1.5,10,1715040059999,1,2,3,4,0";
    struct Case {
        const char* what;
        std::string text;
        bool daily;
        std::vector<std::int64_t> times;
        // The start of the expected message; empty means the text must parse.
        std::string error;
    };
    // The microsecond case mixes units in one text: 1715040000000000 is cut to 1715040000000 while
    // 9999999999999 stays as it is, so the unit is judged row by row. A leading header is skipped,
    // but open_time in a later row is a bad time: an error in a daily file, time 0 in a monthly
    // one. Rows of unequal length are an error, while rows that are all too short are dropped.
    const Case cases[] = {
        {"plain rows", "1715040000000" + row + "\n1715040060000" + row, true, {1715040000000, 1715040060000}, ""},
        {"header row", "open_time,open,high,low,close,volume,close_time,qv,n,tb,tq,ignore\r\n1715040000000" + row,
         true, {1715040000000}, ""},
        {"microseconds", "1715040000000000" + row + "\n9999999999999" + row, false, {1715040000000, 9999999999999}, ""},
        {"bad time, monthly", "1715040000000" + row + "\nopen_time" + row, false, {1715040000000, 0}, ""},
        {"bad time, daily", "1715040000000" + row + "\nopen_time" + row, true, {}, "TS parse error: "},
        {"field count", "1715040000000" + row + "\n1715040060000,1,2", false, {}, "CSV parse error: "},
        {"short rows", "1,2,3\n4,5,6", false, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_archive_csv(c.text, c.daily);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        std::vector<std::int64_t> t;
        for (const auto& k : *r) t.push_back(k.time);
        EXPECT_EQ(t, c.times);
    }
    auto x = parse_archive_csv("1715040000000,x,2,0.5,1.5,10", false);
    ASSERT_TRUE(x.has_value());
    // An unreadable price becomes 0 and the row is kept, whereas parse_klines_json drops such a
    // row.
    EXPECT_EQ((*x)[0].open, 0.0);
}

TEST(KlineArchive, DownloadsIntoTheCache) {
    ChartFixture f;
    testing::LoopbackHttp http;
    f.ctx->settings.archive_base = http.base();
    const std::string row = ",1,2,0.5,1.5,10,0,1,2,3,4,0";
    http.serve_file("/data/spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2024-05.zip",
                    testing::make_zip(f.dir, {{"BTCUSDT-1m-2024-05.csv", "1714521600000" + row + "\n1714521660000" + row}}));
    // The readme comes first so that the reader has to look past it for the CSV entry.
    http.serve_file("/data/futures/um/daily/klines/BTCUSDT/1m/BTCUSDT-1m-2024-06-01.zip",
                    testing::make_zip(f.dir, {{"readme.txt", "x"}, {"BTCUSDT-1m-2024-06-01.csv",
                                                "open_time,open,high,low,close,volume,a,b,c,d,e,f\n1717200000000" + row}}));
    http.serve_file("/data/spot/daily/klines/BTCUSDT/1m/BTCUSDT-1m-2024-06-02.zip",
                    testing::make_zip(f.dir, {{"data.txt", "1717286400000" + row}}));
    http.serve_file("/data/spot/daily/klines/BTCUSDT/1m/BTCUSDT-1m-2024-06-03.zip", "not a zip");
    auto web = make_curl_client();

    auto month = fetch_vision_monthly(*f.ctx, *web, "BTCUSDT", "1m", "spot", 2024, 5);
    ASSERT_TRUE(month.has_value()) << month.error();
    EXPECT_EQ(month->size(), 2u);
    auto day = fetch_vision_daily(*f.ctx, *web, "BTCUSDT", "1m", "futures", 2024, 6, 1);
    ASSERT_TRUE(day.has_value()) << day.error();
    EXPECT_EQ(day->size(), 1u);
    const auto file = f.history() / "BTCUSDT_M1.csv";
    // Spot and futures bars land in the same file, because its name holds only symbol and
    // interval. Just the time and five values of each row are stored, with no newline at the end.
    EXPECT_EQ(testing::read_text(file),
              "1714521600000,1,2,0.5,1.5,10\n1714521660000,1,2,0.5,1.5,10\n1717200000000,1,2,0.5,1.5,10");

    // None of the next four fetches may change the cache, whether they find no CSV, no archive or
    // a broken zip.
    const std::string before = testing::read_text(file);
    auto txt_only = fetch_vision_daily(*f.ctx, *web, "BTCUSDT", "1m", "spot", 2024, 6, 2);
    ASSERT_TRUE(txt_only.has_value());
    EXPECT_TRUE(txt_only->empty());
    // No route is set for this day, so the loopback server answers 404.
    EXPECT_EQ(fetch_vision_daily(*f.ctx, *web, "BTCUSDT", "1m", "spot", 2024, 6, 4).error(),
              "Binance Vision returned status 404. Data might not be archived yet for this date.");
    EXPECT_EQ(fetch_vision_monthly(*f.ctx, *web, "BTCUSDT", "1m", "spot", 2024, 4).error(),
              "Binance Vision monthly archive not found for 2024-04.");
    EXPECT_TRUE(fetch_vision_daily(*f.ctx, *web, "BTCUSDT", "1m", "spot", 2024, 6, 3).error().starts_with(
        "Failed to open ZIP: "));
    EXPECT_EQ(testing::read_text(file), before);

    // Oversized downloads are refused before they are unpacked.
    f.ctx->settings.max_archive_bytes = 10;
    EXPECT_TRUE(fetch_vision_monthly(*f.ctx, *web, "BTCUSDT", "1m", "spot", 2024, 5).error().starts_with(
        "Failed to download "));
    // The download limit has to be raised again, or the fetch would stop there and never reach the
    // entry limit. The May CSV unpacks to 81 bytes, well over 10.
    f.ctx->settings.max_archive_bytes = 1 << 20;
    f.ctx->settings.max_archive_entry_bytes = 10;
    EXPECT_TRUE(fetch_vision_monthly(*f.ctx, *web, "BTCUSDT", "1m", "spot", 2024, 5).error().starts_with(
        "Failed to read CSV from ZIP: "));
}

}  // namespace
}  // namespace zz::chart
