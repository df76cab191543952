// The chart loaders headless, through the runner's script mode, against a
// loopback kline server: create, initial and older pages, the cache, live
// ticks with the connection up, a symbol switch and cleanup.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/chart/loopback_http.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/chart_wiring.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;
using zz::testing::HttpReply;
using zz::testing::LoopbackHttp;

// A whole number of minutes (28,333,334 times 60,000 ms), so a candle's open time can be written
// as kT0 plus a multiple of kMin with no rounding.
constexpr std::int64_t kT0 = 1'700'000'040'000;
constexpr std::int64_t kMin = 60'000;

// The row lambda ignores its argument, so each candle of each page has the same numbers. The live
// prices pushed later (1.9, 7.0 and 3.5) are not among them, which lets the checks tell a live
// candle from a served one.
HttpReply klines(const std::string& target) {
    return zz::testing::kline_page(target, [](std::int64_t) { return std::string(R"("1.5","2","1","1.75","10")"); });
}

TEST(ChartScript, LoadersEndToEnd) {
    // The environment and the server are declared before the application, so they are destroyed
    // after it and stay usable while it runs and shuts down.
    EnvScope env;
    LoopbackHttp http;
    http.route("/klines", klines);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());

    const json config{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 100}, {"page_size", 100},
                      {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                      {"api_base_url", http.base()}};
    // Both ends count: minutes 0 to 99 after kT0 make the 100 candles that the first request asks
    // for and that `candles_added` must report.
    const std::int64_t to = kT0 + 99 * kMin;
    // dump() without an indent gives JSON with no line breaks, which the script needs because it
    // holds one step per line.
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event) { return json{{"wait", event}, {"timeout_ms", 10000}}.dump(); };
    const auto request = [&](const char* id, const char* type, std::int64_t from, std::int64_t until, int count) {
        return invoke("rust_chart_data_lazy_loader_execute_request",
                      {{"instanceId", id}, {"fromMs", from}, {"toMs", until}, {"count", count}, {"dataType", type}});
    };
    // The order of the steps fixes the indexes checked below. The eleven invokes become replies[0]
    // to replies[10], and the eight waits for `chart_data_updated` match the eight entries of
    // `updates`. Adding, moving or dropping a step shifts those indexes.
    std::vector<std::string> steps = {
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", "BTCUSDT_1m"}, {"config", config}}),
        wait("rust_setup_network_listeners"),
        request("BTCUSDT_1m", "initial", kT0, to, 100),
        wait("chart_data_updated"),
        request("BTCUSDT_1m", "historical", kT0 - 200 * kMin, kT0, 100),
        wait("chart_data_updated"),
        wait("chart_data_updated"),
        invoke("ai_get_chart_data", {{"symbol", "BTCUSDT"}, {"timeframe", "1m"}}),
        // Covered and fresh: answered from the list and the cache.
        request("BTCUSDT_1m", "recent", to - 30 * kMin, to + kMin, 30),
        wait("chart_data_updated"),
        // The test brings the connection up and sends ticks on the reply above.
        wait("chart_data_updated"),
        // A second chart on the same series: its first "initial" ignores the cache.
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", "second"}, {"config", config}}),
        request("second", "initial", kT0, to, 100),
        wait("chart_data_updated"),
        invoke("rust_chart_data_lazy_loader_sync_state",
               {{"instanceId", "BTCUSDT_1m"}, {"active", true}, {"symbol", "ETHUSDT"}}),
        wait("chart_data_updated"),
        wait("chart_data_updated"),
        invoke("rust_chart_data_lazy_loader_cleanup", {{"instanceId", "BTCUSDT_1m"}}),
        invoke("rust_chart_data_lazy_loader_cleanup", {{"instanceId", "BTCUSDT_1m"}}),
        invoke("rust_chart_data_lazy_loader_execute_request",
               {{"instanceId", "BTCUSDT_1m"}, {"fromMs", 0}, {"toMs", 1}, {"count", 1}, {"dataType", "recent"}}),
    };
    std::string script;
    for (const auto& s : steps) script += s + "\n";

    std::vector<json> lines;
    std::mutex m;
    std::size_t requests_before_live = 0;
    // Besides recording output, this callback plays the live feed: it acts on particular replies
    // while the script is still running, so the waits that follow those replies have something to
    // receive.
    const auto out = [&](const std::string& line) {
        json j = json::parse(line);
        {
            std::lock_guard l(m);
            lines.push_back(j);
        }
        // True just once, on the third execute_request reply, which is the "recent" one after
        // "initial" and "historical". By then the first three loads have been answered, and the
        // script goes on to wait for the live tick.
        if (j.value("command", "") == "rust_chart_data_lazy_loader_execute_request" && lines.size() > 1 &&
            requests_before_live == 0 && std::count_if(lines.begin(), lines.end(), [](const json& x) {
                return x.value("command", "") == "rust_chart_data_lazy_loader_execute_request";
            }) == 3) {
            // Taken before the first tick, so the count covers just the requests made by the three
            // loads.
            requests_before_live = http.targets().size();
            // The temporary that lock() returns ends with this statement, before the push below is
            // handed the same state.
            app->state->lock()->is_connected->set(true);
            // The tick falls 500 ms into the minute after the last loaded candle. The candle it
            // opens must be stamped to + kMin, not with the tick's own time.
            push_chart_live_price(*app->state, "BTCUSDT", to + kMin + 500, 1.9);
        }
        if (j.value("command", "") == "rust_chart_data_lazy_loader_sync_state") {
            // The old symbol's price must not reach the switched chart; the new one's does.
            push_chart_live_price(*app->state, "BTCUSDT", to + 2 * kMin, 7.0);
            // Ten milliseconds after the BTCUSDT tick and in the same minute, so symbol and price
            // are what tell the two resulting candles apart.
            push_chart_live_price(*app->state, "ETHUSDT", to + 2 * kMin + 10, 3.5);
        }
    };
    std::istringstream in(script);
    // The script runs to its end before this returns, and `lines` is examined after that.
    EXPECT_EQ(tools::run_script(in, app->dispatcher, out), 0);

    std::vector<json> replies, updates;
    for (const auto& j : lines) {
        if (j.contains("command")) replies.push_back(j);
        if (j.value("event", "") == "chart_data_updated") updates.push_back(j["payload"]);
        // Each wait reports its own `ok`, so one that did not succeed is named here with its full
        // line, before the index checks below become hard to read.
        if (j.contains("wait")) {
            EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
        }
    }
    // An assertion rather than an expectation, because the lines below index up to replies[10].
    ASSERT_EQ(replies.size(), 11u);
    // Replies 0 to 8 run from the first create to the first cleanup. The second cleanup (9) and
    // the request after it (10) must fail, since the instance is already gone.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_TRUE(replies[i]["ok"].get<bool>()) << replies[i].dump();
    EXPECT_EQ(replies[9]["error"], "Loader instance not found");
    EXPECT_EQ(replies[10]["error"], "Loader instance not found");
    EXPECT_EQ(replies[3]["value"]["loader_available"], true);

    // By step: one for the initial page, two around the older page, one for "recent", one for the
    // live tick, one for the second chart and two after the switch.
    ASSERT_EQ(updates.size(), 8u);
    EXPECT_EQ(updates[0]["update_type"], "initial");
    EXPECT_EQ(updates[0]["candles_added"], 100);
    EXPECT_EQ(updates[2]["update_type"], "historical");
    EXPECT_EQ(updates[2]["candles"][0]["timestamp"], kT0 - 200 * kMin);
    EXPECT_EQ(updates[3]["update_type"], "recent");
    EXPECT_EQ(updates[4]["update_type"], "new_candle");
    // A candle opened by a single tick is flat: its four prices are all 1.9 and its volume is
    // zero.
    EXPECT_EQ(updates[4]["candles"][0], (json{{"timestamp", to + kMin}, {"open", 1.9}, {"high", 1.9}, {"low", 1.9},
                                              {"close", 1.9}, {"volume", 0.0}}));
    EXPECT_EQ(updates[5]["update_type"], "initial");  // the second chart, from the server
    // After the switch: the ETHUSDT price opens the switched chart's candle;
    // the BTCUSDT price reaches only the chart still showing BTCUSDT.
    bool eth = false;
    // The last two updates belong to different charts, and the test does not rely on which comes
    // first. It picks the expected open by symbol.
    for (std::size_t i = 6; i < updates.size(); ++i) {
        const auto& u = updates[i];
        if (u["symbol"] == "ETHUSDT") {
            eth = true;
            EXPECT_EQ(u["candles"][0]["open"], 3.5);
        } else {
            EXPECT_EQ(u["candles"][0]["open"], 7.0);
        }
    }
    // Without this flag the loop would also pass if both updates were for BTCUSDT.
    EXPECT_TRUE(eth);

    // The "recent" request asked nothing; the second chart's "initial" did.
    // The older page asked one candle more, from before it.
    const auto targets = http.targets();
    // The initial page, the older page and the single extra candle make three. A fourth here would
    // mean that "recent" went to the server.
    EXPECT_EQ(requests_before_live, 3u);
    // The one request added after the live feed began is the second chart's. The ticks and the
    // switch to ETHUSDT are expected to ask nothing.
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(std::count_if(targets.begin(), targets.end(), [](const std::string& t) { return t.ends_with("&limit=1"); }), 1);
    EXPECT_EQ(targets[3], fmt::format("/klines?symbol=BTCUSDT&interval=1m&startTime={}&endTime={}&limit=100", kT0, to));
    const auto cache = env.home() / "Documents/Zuzorir/cache/zuzorir/History/BTCUSDT_M1.csv";
    const std::string text = EnvScope::read_file(cache);
    // Newlines only separate the rows, so 200 rows hold 199 of them. The second chart loaded
    // minutes that were already stored, and these must not be appended again.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 199);  // 200 rows, none twice
    EXPECT_TRUE(app->shutdown());
}

// A request whose `dataType` is not one the command names ("initial",
// "recent", "historical", as written) is refused: nothing is asked of the
// server and no candle reaches the chart.
TEST(ChartScript, ARequestOfAnUnknownDataTypeIsRefused) {
    EnvScope env;
    LoopbackHttp http;
    http.route("/klines", klines);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const json config{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 100}, {"page_size", 100},
                      {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                      {"api_base_url", http.base()}};
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto request = [&](const char* type) {
        return invoke("rust_chart_data_lazy_loader_execute_request", {{"instanceId", "BTCUSDT_1m"}, {"fromMs", kT0},
                                                                      {"toMs", kT0 + 99 * kMin}, {"count", 100},
                                                                      {"dataType", type}});
    };
    // Two refused requests come before a valid one on the same instance, so the test also shows
    // that a refusal leaves the loader usable. "Initial" differs from the accepted word only in
    // its capital letter.
    const std::string script = invoke("rust_chart_data_lazy_loader_create", {{"instanceId", "BTCUSDT_1m"}, {"config", config}}) +
                               "\n" + request("Initial") + "\n" + request("live") + "\n" + request("initial") + "\n" +
                               json{{"wait", "chart_data_updated"}, {"timeout_ms", 10000}}.dump() + "\n";
    std::vector<json> lines;
    std::istringstream in(script);
    EXPECT_EQ(tools::run_script(in, app->dispatcher, [&](const std::string& line) { lines.push_back(json::parse(line)); }), 0);
    std::vector<json> replies;
    std::vector<std::string> updates;
    for (const auto& j : lines) {
        if (j.contains("command")) replies.push_back(j);
        if (j.value("event", "") == "chart_data_updated") updates.push_back(j["payload"].value("update_type", ""));
    }
    // Create and three requests; the wait's line has no `command` and is not counted.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_TRUE(replies[0]["ok"].get<bool>()) << replies[0].dump();
    EXPECT_EQ(replies[1]["error"], "Invalid data type") << replies[1].dump();
    EXPECT_EQ(replies[2]["error"], "Invalid data type") << replies[2].dump();
    EXPECT_TRUE(replies[3]["ok"].get<bool>()) << replies[3].dump();
    // Only the "initial" request's candles came, and only it asked the server.
    EXPECT_EQ(updates, std::vector<std::string>{"initial"});
    // Creating the loader asks nothing by itself, so the single request belongs to the valid
    // "initial". A refused type must be caught before anything is sent.
    EXPECT_EQ(http.targets().size(), 1u);
    EXPECT_TRUE(app->shutdown());
}

}  // namespace
}  // namespace zz::app
