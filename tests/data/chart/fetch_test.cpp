// The history fetch against a loopback server speaking the broker server's
// binary bars, JSON klines and the archive's zip files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "data/chart/chart_fixture.hpp"
#include "data/chart/loader.hpp"
#include "data/chart/loopback_http.hpp"
#include "storage/candle_cache.hpp"

namespace zz::chart {
namespace {
using testing::ChartFixture;
using testing::HttpReply;
using testing::LoopbackHttp;
using testing::query_value;

constexpr std::int64_t kT0 = 1'700'000'040'000;  // a whole minute

// Answers klines pages of one-minute bars over [startTime, endTime], `limit` at most.
HttpReply json_klines(const std::string& target) {
    return testing::kline_page(target, [](std::int64_t) { return std::string(R"("1.5","2","1","1.75","10",0)"); });
}

std::vector<std::string> paths(const LoopbackHttp& http) { return http.targets(); }

TEST(ChartFetch, InitialThenOlderPagesThroughJsonKlines) {
    ChartFixture f;
    LoopbackHttp http;
    http.route("/klines", json_klines);
    auto l = f.loader("BTCUSDT", "1m", http.base());
    // A cached range the first "initial" must not use.
    auto file = chart_cache_file(*f.ctx, "BTCUSDT", "1m");
    ASSERT_TRUE(file.has_value());
    std::filesystem::create_directories(f.history());
    ASSERT_TRUE(storage::write_candle_file(*file, std::vector<Candle>{{kT0 - 60'000, 9, 9, 9, 9, 9}}).has_value());

    const std::int64_t to = kT0 + 99 * 60'000;
    auto r = fetch_chart_history("initial", l, kT0, to, 100, false);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(paths(http).size(), 1u);
    EXPECT_EQ(paths(http)[0], fmt::format("/klines?symbol=BTCUSDT&interval=1m&startTime={}&endTime={}&limit=100", kT0, to));
    auto updates = f.sink->payloads("chart_data_updated");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_NE(updates[0].find(R"("update_type":"initial","candles_added":100})"), std::string::npos);
    EXPECT_EQ(l->history_end_ms(), to);
    // Fetched rows went to the cache beside the old one.
    auto cached = storage::read_candle_file(*file);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->size(), 101u);

    // An older page: the window ends a minute before the oldest known candle.
    // Beside it one candle is asked for from before it, which the server has.
    http.clear_targets();
    const std::int64_t older = kT0 - 200 * 60'000;
    ASSERT_TRUE(fetch_chart_history("historical", l, older, kT0, 100, false).has_value());
    auto asked = paths(http);
    ASSERT_EQ(asked.size(), 2u);
    std::sort(asked.begin(), asked.end(), [](const auto& a, const auto& b) { return query_value(a, "limit") > query_value(b, "limit"); });
    EXPECT_EQ(query_value(asked[0], "endTime"), kT0 - 120'000);
    EXPECT_EQ(query_value(asked[1], "endTime"), older - 1);
    EXPECT_EQ(query_value(asked[1], "limit"), 1);
    EXPECT_EQ(l->candles().front().time, older);
    EXPECT_TRUE(f.sink->payloads("chart_history_start").empty());

    // The page of 100 candles left the rest of its window out: asked over
    // it again, only that stretch is requested (no look before it).
    http.clear_targets();
    ASSERT_TRUE(fetch_chart_history("historical", l, older + 60'000, kT0, 200, false).has_value());
    ASSERT_EQ(paths(http).size(), 1u);
    EXPECT_EQ(query_value(paths(http)[0], "startTime"), older + 100 * 60'000);
    EXPECT_EQ(query_value(paths(http)[0], "endTime"), kT0 - 120'000);

    // Now covered and fresh: served from what is known, no request.
    http.clear_targets();
    ASSERT_TRUE(fetch_chart_history("historical", l, older + 60'000, kT0, 50, false).has_value());
    EXPECT_TRUE(paths(http).empty());
    auto back = fetch_chart_history("recent", l, to - 600'000, to + 200'000, 10, true);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(paths(http).empty());
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->back().time, to);

    // Stopped loader: nothing read, nothing asked.
    l->shutdown();
    auto stopped = fetch_chart_history("initial", l, kT0, to, 10, true);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->has_value());
    EXPECT_TRUE(paths(http).empty());
}

// The chart gets its candles when the cache cannot keep them, and the log
// says why the cache did not.
TEST(ChartFetch, CacheWriteFailuresAreReported) {
    struct Case {
        const char* name;
        std::function<void(const ChartFixture&, const std::filesystem::path&)> block;
        const char* why;
    };
    const Case cases[] = {
        {"the History folder is a file",
         [](const ChartFixture& f, const auto&) { std::ofstream(f.history()) << "x"; },
         "Failed to create directory: Not a directory (os error 20)"},
        {"the cache file is a folder",
         [](const ChartFixture&, const auto& file) { std::filesystem::create_directories(file / "inside"); },
         "Failed to write file: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChartFixture f;
        LoopbackHttp http;
        http.route("/klines", json_klines);
        auto l = f.loader("BTCUSDT", "1m", http.base());
        auto file = chart_cache_file(*f.ctx, "BTCUSDT", "1m");
        ASSERT_TRUE(file.has_value());
        c.block(f, *file);
        ::testing::internal::CaptureStderr();
        auto r = fetch_chart_history("initial", l, kT0, kT0 + 9 * 60'000, 10, false);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(l->candles().size(), 10u);
        EXPECT_NE(err.find(std::string("Candles of BTCUSDT 1m not cached: ") + c.why), std::string::npos) << err;
    }
}

TEST(ChartFetch, BrokerBinaryPagesAndRetries) {
    ChartFixture f;
    LoopbackHttp http;
    std::vector<std::int64_t> limits;
    std::mutex m;
    // Binary bars, full pages, one bar per minute.
    http.route("/api/v1/klines/EURUSD", [&](const std::string& target) {
        const std::int64_t start = query_value(target, "startTime"), limit = query_value(target, "limit");
        {
            std::lock_guard g(m);
            limits.push_back(limit);
        }
        std::string body(static_cast<std::size_t>(limit) * 48, '\0');
        for (std::int64_t i = 0; i < limit; ++i) {
            const Candle c{start + i * 60'000, 1, 2, 0.5, 1.5, 1};
            std::memcpy(body.data() + i * 48, &c, 48);
        }
        return HttpReply{200, body};
    });
    auto l = f.loader("EURUSD", "1m", "http://127.0.0.1:3030" + http.base().substr(http.base().rfind(':')), false);
    // The base must name the broker server and reach the loopback port.
    auto broker = f.loader("EURUSD", "1m", http.base(), false);
    f.ctx->settings.broker_server_domains = {"127.0.0.1"};
    auto r = fetch_chart_history("historical", broker, kT0, kT0 + 20'000 * 60'000ll, 12'000, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->size(), 12'000u);
    // Pages of a long range are asked for side by side, in any order.
    std::sort(limits.begin(), limits.end());
    EXPECT_EQ(limits, (std::vector<std::int64_t>{2000, 5000, 5000}));
    EXPECT_EQ(broker->history_end_ms(), 0);  // candles handed back: the chart is not moved
    EXPECT_TRUE(f.sink->payloads("chart_data_updated").empty());

    // Failing pages: three failures end the call; cached candles are still shown.
    int calls = 0;
    http.route("/api/v1/klines/EURUSD", [&](const std::string& target) {
        // The one-candle look before the page is not one of its tries.
        if (query_value(target, "limit") != 1) ++calls;
        return HttpReply{500, "down"};
    });
    auto failing = f.loader("EURUSD", "1m", http.base(), false);
    failing->merge_and_emit_candles({{kT0, 1, 1, 1, 1, 1}}, "historical");
    auto fail = fetch_chart_history("historical", failing, kT0 - 10 * 60'000, kT0 + 60'000, 100, false);
    ASSERT_FALSE(fail.has_value());
    EXPECT_EQ(fail.error(), "Max retries reached: API error 500: Binary request failed");
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(f.sink->payloads("chart_data_updated").size(), 3u);  // the list, the early update, the fallback

    // A body that is not whole records is a page failure.
    http.route("/api/v1/klines/EURUSD", [&](const std::string&) { return HttpReply{200, std::string(95, 'x')}; });
    auto corrupt = fetch_chart_history("historical", f.loader("EURUSD", "1m", http.base(), false), kT0, kT0 + 60'000,
                                       10, true);
    ASSERT_TRUE(corrupt.has_value());  // nothing known: an empty list for the caller
    EXPECT_TRUE((*corrupt)->empty());

    // No base URL at all.
    EXPECT_EQ(fetch_chart_history("recent", f.loader("EURUSD", "1m"), kT0, kT0 + 60'000, 10, false).error(),
              "No API base URL");
    // cTrader named but no connection.
    EXPECT_EQ(fetch_chart_history("recent", f.loader("EURUSD", "1m", std::string("https://live.ctrader.com")), kT0,
                                  kT0 + 60'000, 10, false)
                  .error(),
              "cTrader service not active or not initialized");
    (void)l;
}

// Only the three kinds of request are served: another (a letter case apart
// included) is refused before any candle is asked for or reaches the chart.
TEST(ChartFetch, AnUnknownDataTypeIsRefusedBeforeAnythingIsFetched) {
    ChartFixture f;
    LoopbackHttp http;
    http.route("/klines", json_klines);
    auto l = f.loader("BTCUSDT", "1m", http.base());
    const std::int64_t to = kT0 + 9 * 60'000;
    for (const char* type : {"Initial", "INITIAL", "Recent", "initial ", "", "live"}) {
        auto r = fetch_chart_history(type, l, kT0, to, 10, false);
        ASSERT_FALSE(r.has_value()) << '"' << type << "\" was served";
        EXPECT_EQ(r.error(), "Invalid data type") << '"' << type << '"';
    }
    EXPECT_TRUE(paths(http).empty());
    EXPECT_TRUE(f.sink->payloads("chart_data_updated").empty());
    EXPECT_TRUE(l->candles().empty());
    for (const char* type : {"initial", "recent", "historical"})
        EXPECT_TRUE(fetch_chart_history(type, l, kT0, to, 10, false).has_value()) << type;
    EXPECT_FALSE(f.sink->payloads("chart_data_updated").empty());
}

// A history that starts at kT0: older pages that reach its start say so
// with `chart_history_start`, those that do not leave it unsaid.
TEST(ChartFetch, AnOlderPageThatReachesTheHistoryStartSaysSo) {
    constexpr std::int64_t kMin = 60'000;
    struct Case {
        const char* what;
        std::int64_t from, to;
        std::uint32_t count;
        bool start;
    };
    const Case cases[] = {
        {"asked from before the start", kT0 - 100 * kMin, kT0 + 50 * kMin, 150, true},
        {"asked from the start itself", kT0, kT0 + 50 * kMin, 51, true},
        {"a page inside the history", kT0 + 10 * kMin, kT0 + 60 * kMin, 51, false},
        {"nothing in the page", kT0 - 300 * kMin, kT0 - 200 * kMin, 101, false},
    };
    // What the chart was told by the time the executors get the page: the
    // start comes with the page, not after the executors' merge of it.
    struct SeeingFeed final : CandleFeed {
        std::shared_ptr<zz::testing::WaitingSink> sink;
        std::vector<std::size_t> starts_at_merge;
        void on_new_m1_candle(std::string_view, const Candle&) override {}
        void on_forming_candle(std::string_view, const Candle&) override {}
        void merge_m1_candles(std::string_view, std::vector<Candle>) override {
            starts_at_merge.push_back(sink->payloads("chart_history_start").size());
        }
        void prune_m1_cache(std::string_view, std::size_t) override {}
    };
    for (const Case& c : cases) {
        ChartFixture f;
        auto feed = std::make_shared<SeeingFeed>();
        feed->sink = f.sink;
        f.ctx->feed = feed;
        LoopbackHttp http;
        http.route("/klines", [](const std::string& target) {
            auto page = target;
            if (query_value(target, "endTime") < kT0) return HttpReply{200, "[]"};
            if (const auto at = page.find("startTime=") + 10; query_value(target, "startTime") < kT0)
                page.replace(at, page.find('&', at) - at, std::to_string(kT0));
            return json_klines(page);
        });
        auto l = f.loader("BTCUSDT", "1m", http.base(), false);
        ASSERT_TRUE(fetch_chart_history("historical", l, c.from, c.to, c.count, false).has_value()) << c.what;
        const auto starts = f.sink->payloads("chart_history_start");
        if (!c.start) {
            EXPECT_TRUE(starts.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(starts.size(), 1u) << c.what;
        EXPECT_EQ(starts[0], fmt::format(R"({{"symbol":"BTCUSDT","timeframe":"1m","timestamp":{}}})", kT0)) << c.what;
        ASSERT_FALSE(feed->starts_at_merge.empty()) << c.what;
        EXPECT_EQ(feed->starts_at_merge.back(), 1u) << c.what;
        // The page it came with starts at that candle.
        const auto updates = f.sink->payloads("chart_data_updated");
        ASSERT_FALSE(updates.empty()) << c.what;
        EXPECT_NE(updates.back().find(fmt::format(R"("candles":[{{"timestamp":{},)", kT0)), std::string::npos) << c.what;
    }
}

TEST(ChartFetch, BinanceHistoryComesFromTheArchiveFirst) {
    ChartFixture f;
    LoopbackHttp http;
    f.ctx->settings.archive_base = http.base();
    f.ctx->settings.binance_api_domain = "127.0.0.1";
    // May 2024 as a monthly file with the header row newer files carry.
    std::string csv = "open_time,open,high,low,close,volume,close_time,quote_volume,count,tbbv,tbqv,ignore";
    const std::int64_t may = 1'714'521'600'000;
    for (int i = 0; i < 3000; ++i) csv += fmt::format("\n{},1,2,0.5,1.5,3,0,0,0,0,0,0", may + i * 60'000ll);
    http.serve_file("/data/spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2024-05.zip",
                    testing::make_zip(f.dir, {{"BTCUSDT-1m-2024-05.csv", csv}}));
    http.route("/klines", json_klines);
    auto l = f.loader("BTCUSDT", "1m", http.base());
    const std::int64_t from = may + 1000 * 60'000ll, to = may + 1999 * 60'000ll;
    auto r = fetch_chart_history("historical", l, from, to, 1000, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->has_value());
    // The archive month first, then the REST page over the window (the
    // window is planned from what was known before the archive step).
    const auto targets = http.targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], "/data/spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2024-05.zip");
    EXPECT_TRUE(targets[1].starts_with("/klines?symbol=BTCUSDT&interval=1m&startTime=")) << targets[1];
    EXPECT_EQ((*r)->size(), 1002u);  // the range and its one-minute margins
    EXPECT_TRUE(std::filesystem::exists(f.history() / "BTCUSDT_M1.csv"));
}

}  // namespace
}  // namespace zz::chart
