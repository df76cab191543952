// Charts through the built application against a loopback kline server:
// every symbol's chart gets its own history, and the indicators the window
// draws run over the whole loaded history with the values of a full run.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/chart/loopback_http.hpp"
#include "support/env_scope.hpp"
#include "support/waiting_sink.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;
using zz::testing::LoopbackHttp;
using zz::testing::query_value;

constexpr std::int64_t kT0 = 1'700'000'040'000;  // a whole minute
constexpr std::int64_t kMin = 60'000;

// Each symbol's history sits at its own price level, so a candle tells the
// symbol it was fetched for.
double level_of(const std::string& target) {
    if (target.find("symbol=USDJPY") != std::string::npos) return 150.0;
    if (target.find("symbol=GBPUSD") != std::string::npos) return 1.25;
    return 1.1;
}

// Charts of several symbols: one loader each, as the window makes them, and
// a loader switched to another symbol. Every chart's candles are its own
// symbol's, fetched for it, and cached under it.
TEST(ChartScript, EverySymbolGetsItsOwnHistory) {
    EnvScope env;
    LoopbackHttp http;
    http.route("/klines", [](const std::string& target) {
        const double level = level_of(target);
        return zz::testing::kline_page(target, [level](std::int64_t) {
            return fmt::format(R"("{0}","{0}","{0}","{0}","1")", level);
        });
    });
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const auto config = [&](const char* symbol) {
        return json{{"symbol", symbol}, {"interval", "1m"}, {"initial_load_count", 50}, {"page_size", 50},
                    {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                    {"api_base_url", http.base()}};
    };
    const std::int64_t to = kT0 + 49 * kMin;
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = json{{"wait", "chart_data_updated"}, {"timeout_ms", 10000}}.dump();
    const auto initial = [&](const char* id) {
        return invoke("rust_chart_data_lazy_loader_execute_request",
                      {{"instanceId", id}, {"fromMs", kT0}, {"toMs", to}, {"count", 50}, {"dataType", "initial"}});
    };
    const std::vector<std::string> steps = {
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", "a"}, {"config", config("EURUSD")}}),
        initial("a"), wait,
        // The window's way: the next symbol gets a loader of its own, the old one is released.
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", "b"}, {"config", config("USDJPY")}}),
        invoke("rust_chart_data_lazy_loader_cleanup", {{"instanceId", "a"}}),
        initial("b"), wait,
        // A loader switched to another symbol fetches that symbol, not the one it was made for.
        invoke("rust_chart_data_lazy_loader_sync_state", {{"instanceId", "b"}, {"active", true}, {"symbol", "GBPUSD"}}),
        initial("b"), wait,
    };
    std::string script;
    for (const auto& s : steps) script += s + "\n";
    std::vector<json> lines;
    std::istringstream in(script);
    EXPECT_EQ(tools::run_script(in, app->dispatcher, [&](const std::string& line) { lines.push_back(json::parse(line)); }), 0);

    std::vector<json> updates;
    for (const auto& j : lines) {
        if (j.contains("command")) {
            EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
        }
        if (j.value("event", "") == "chart_data_updated") updates.push_back(j["payload"]);
    }
    const std::vector<std::pair<std::string, double>> expected = {{"EURUSD", 1.1}, {"USDJPY", 150.0}, {"GBPUSD", 1.25}};
    ASSERT_EQ(updates.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [symbol, level] = expected[i];
        EXPECT_EQ(updates[i]["symbol"], symbol);
        EXPECT_EQ(updates[i]["candles_added"], 50) << symbol;
        for (const auto& c : updates[i]["candles"]) EXPECT_EQ(c["close"], level) << symbol << " holds " << c.dump();
    }
    const auto targets = http.targets();
    ASSERT_EQ(targets.size(), 3u);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(targets[i].find("symbol=" + expected[i].first + "&"), std::string::npos) << targets[i];
    // Each symbol's cache holds its own candles only.
    for (const auto& [symbol, level] : expected) {
        const std::string text =
            EnvScope::read_file(env.home() / fmt::format("Documents/Zuzorir/cache/zuzorir/History/{}_M1.csv", symbol));
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 49) << symbol;  // 50 rows
        EXPECT_EQ(text.find(fmt::format(",{},", level == 1.1 ? 1.25 : 1.1)), std::string::npos) << symbol << ": " << text.substr(0, 200);
    }
    EXPECT_TRUE(app->shutdown());
}

// Prices that move minute by minute, so every indicator has something to say.
std::string moving_fields(std::int64_t t) {
    const double m = static_cast<double>(t / kMin);
    const double close = 1.1 + 0.01 * std::sin(m / 7.0) + 0.002 * std::sin(m / 1.7);
    const double open = 1.1 + 0.01 * std::sin((m - 1) / 7.0) + 0.002 * std::sin((m - 1) / 1.7);
    return fmt::format(R"("{:.6f}","{:.6f}","{:.6f}","{:.6f}","{}")", open, std::max(open, close) + 0.0007,
                       std::min(open, close) - 0.0006, close, 10 + static_cast<int>(t / kMin) % 13);
}

json call(commands::Dispatcher& d, const std::shared_ptr<zz::testing::WaitingSink>& sink, const std::string& name,
          json args) {
    auto r = tools::call(d, name, std::move(args), sink);
    EXPECT_TRUE(r && r->ok) << name << ": " << (r ? r->json : "no reply");
    return r && r->ok ? json::parse(r->json) : json();
}

// The values of every plot, finite ones as numbers and the rest as null.
json plotted(const json& result) {
    json out = json::array();
    for (const auto& s : result["series"]) {
        json line = json::array();
        for (const auto& v : s) line.push_back(v.is_number() && std::isfinite(v.get<double>()) ? v : json());
        out.push_back(line);
    }
    return out;
}

TEST(ChartIndicators, EveryBuiltInRunsOverTheLoadedHistory) {
    EnvScope env;
    LoopbackHttp http;
    http.route("/klines", [](const std::string& target) { return zz::testing::kline_page(target, moving_fields); });
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    auto sink = std::make_shared<zz::testing::WaitingSink>();
    auto& d = app->dispatcher;
    constexpr int kCandles = 600;
    const std::int64_t to = kT0 + (kCandles - 1) * kMin;

    // An average on the 5-minute chart, registered before the history comes
    // in as the window does on a switch; the batch after the merge carries it.
    const json sma_request{{"tbcPath", "builtin::MA"}, {"instanceId", "avg"}, {"parameters", {{"period", 20}}}};
    call(d, sink, "dsl_register_indicator", {{"symbol", "EURUSD"}, {"timeframe", "5m"}, {"request", sma_request}});
    const json config{{"symbol", "EURUSD"}, {"interval", "1m"}, {"initial_load_count", 500}, {"page_size", 500},
                      {"trigger_threshold", 20}, {"max_cache_size", 100000}, {"enable_storage", false},
                      {"api_base_url", http.base()}};
    call(d, sink, "rust_chart_data_lazy_loader_create", {{"instanceId", "chart"}, {"config", config}});
    call(d, sink, "rust_chart_data_lazy_loader_execute_request",
         {{"instanceId", "chart"}, {"fromMs", kT0}, {"toMs", to}, {"count", kCandles}, {"dataType", "initial"}});
    ASSERT_TRUE(sink->wait_count("indicator-batch", 1));

    const json list = call(d, sink, "dsl_list_available_indicators", json::object());
    std::vector<json> builtins;
    for (const auto& e : list) {
        if (e.value("isBuiltin", false)) builtins.push_back(e);
    }
    EXPECT_EQ(builtins.size(), 24u);
    constexpr std::int64_t k5 = 300'000;
    const auto fives = static_cast<std::size_t>(to / k5 - kT0 / k5 + 1);
    for (const auto& [timeframe, bars] : std::vector<std::pair<std::string, std::size_t>>{{"1m", kCandles}, {"5m", fives}}) {
        for (const auto& e : builtins) {
            const std::string path = e["path"];
            // Each with the defaults of its parameter list, as the window adds it.
            json params = json::object();
            for (const auto& p : e["metadata"]["parameters"]) {
                const auto& v = p["default_value"];
                params[p["name"].get<std::string>()] = v.is_object() && v.size() == 1 ? v.begin().value() : v;
            }
            const json r = call(d, sink, "execute_indicator_with_params",
                                {{"tbcPath", path}, {"instanceId", "every"}, {"userParameters", params},
                                 {"symbol", "EURUSD"}, {"timeframe", timeframe}});
            SCOPED_TRACE(path + " at " + timeframe);
            ASSERT_TRUE(r.is_object());
            // A time for every bar of the history (a displaced plot may reach
            // past the last one), and no plot longer than the times.
            ASSERT_GE(r["timestamps"].size(), bars);
            EXPECT_EQ(r["timestamps"].front(), timeframe == "1m" ? kT0 : kT0 / k5 * k5);
            ASSERT_FALSE(r["series"].empty());
            std::size_t finite = 0;
            for (const auto& s : r["series"]) {
                EXPECT_LE(s.size(), r["timestamps"].size());
                for (const auto& v : s) finite += v.is_number() && std::isfinite(v.get<double>());
            }
            EXPECT_GT(finite, 0u);
        }
    }

    // The batch's values are those of a full run over the same candles.
    json batch;
    for (const auto& p : sink->payloads("indicator-batch")) {
        json j = json::parse(p);
        if (j["timeframe"] == "5m") batch = j;
    }
    ASSERT_TRUE(batch.is_object());
    EXPECT_EQ(batch["symbol"], "EURUSD");
    ASSERT_EQ(batch["indicators"].size(), 1u);
    const json full = call(d, sink, "execute_indicator_with_params",
                           {{"tbcPath", "builtin::MA"}, {"instanceId", "avg-full"}, {"userParameters", {{"period", 20}}},
                            {"symbol", "EURUSD"}, {"timeframe", "5m"}});
    EXPECT_EQ(batch["indicators"][0]["timestamps"], full["timestamps"]);
    EXPECT_EQ(plotted(batch["indicators"][0]), plotted(full));
    EXPECT_EQ(full["timestamps"].size(), fives);
    EXPECT_TRUE(app->shutdown());
}

// The server's price at a minute: each candle tells the minute it is for.
std::string price_text(std::int64_t t) { return fmt::format("{:.5f}", 1.1 + static_cast<double>(t / kMin % 10'000) * 1e-5); }

// A cache left from an earlier session holds old candles and lacks some of
// the newest. The chart's first load and a page before it give every
// candle the server has from the page's start to the newest one, none
// missing, and the cache keeps what it held beside what was fetched.
TEST(ChartHistory, ACacheWithAHoleNeverStandsInForTheMissingCandles) {
    // Minutes from kT0: the page asked for spans [0, 300], the first load [300, 500].
    constexpr std::int64_t kPage = 300, kNewest = 500;
    struct Case {
        const char* shape;
        std::vector<std::pair<std::int64_t, std::int64_t>> cached;  // stretches of minutes held
    };
    const Case cases[] = {
        {"old candles, the newest missing", {{-2000, 150}}},
        {"a hole in the middle", {{-2000, 100}, {200, kNewest}}},
        {"only candles older than the range", {{-12'000, -9000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        EnvScope env;
        LoopbackHttp http;
        http.route("/klines", [](const std::string& target) {
            return zz::testing::kline_page(target, [](std::int64_t t) {
                return fmt::format(R"("{0}","{0}","{0}","{0}","1")", price_text(t));
            });
        });
        // The cache file as an earlier session left it: a row per candle, oldest first.
        const auto file = env.home() / "Documents/Zuzorir/cache/zuzorir/History/EURUSD_M1.csv";
        std::filesystem::create_directories(file.parent_path());
        std::map<std::int64_t, double> held;
        {
            std::ofstream out(file);
            bool first = true;
            for (const auto& [a, b] : c.cached) {
                for (std::int64_t m = a; m <= b; ++m) {
                    const std::int64_t t = kT0 + m * kMin;
                    held[t] = std::stod(price_text(t));
                    out << (first ? "" : "\n") << fmt::format("{0},{1},{1},{1},{1},1", t, price_text(t));
                    first = false;
                }
            }
        }
        auto app = build_application({env.cwd(), env.root() / "app_state.json"});
        ASSERT_TRUE(app->failed_registrations.empty());
        auto sink = std::make_shared<zz::testing::WaitingSink>();
        auto& d = app->dispatcher;
        const json config{{"symbol", "EURUSD"}, {"interval", "1m"}, {"initial_load_count", 200}, {"page_size", 300},
                          {"trigger_threshold", 5}, {"max_cache_size", 100000}, {"enable_storage", true},
                          {"api_base_url", http.base()}};
        call(d, sink, "rust_chart_data_lazy_loader_create", {{"instanceId", "chart"}, {"config", config}});
        call(d, sink, "rust_chart_data_lazy_loader_execute_request",
             {{"instanceId", "chart"}, {"fromMs", kT0 + kPage * kMin}, {"toMs", kT0 + kNewest * kMin},
              {"count", kNewest - kPage + 1}, {"dataType", "initial"}});
        call(d, sink, "rust_chart_data_lazy_loader_execute_request",
             {{"instanceId", "chart"}, {"fromMs", kT0}, {"toMs", kT0 + kPage * kMin}, {"count", kPage + 1},
              {"dataType", "historical"}});

        // The chart's series: every update merged in, a later candle of a time replacing an earlier.
        std::map<std::int64_t, double> shown;
        for (const auto& p : sink->payloads("chart_data_updated")) {
            const json update = json::parse(p);
            for (const auto& candle : update["candles"])
                shown[candle["timestamp"].get<std::int64_t>()] = candle["close"].get<double>();
        }
        std::vector<std::int64_t> missing, wrong;
        for (std::int64_t m = 0; m <= kNewest; ++m) {
            const std::int64_t t = kT0 + m * kMin;
            const auto it = shown.find(t);
            if (it == shown.end()) missing.push_back(m);
            else if (it->second != std::stod(price_text(t))) wrong.push_back(m);
        }
        EXPECT_TRUE(missing.empty()) << missing.size() << " minutes of [0, " << kNewest << "] not shown, the first "
                                     << missing.front() << ", the last " << missing.back();
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " minutes shown with another price, the first " << wrong.front();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.rbegin()->first, kT0 + kNewest * kMin);

        // The cache: what it held is still there, and the fetched range beside it, in order.
        EXPECT_TRUE(app->shutdown());
        std::map<std::int64_t, double> rows;
        std::istringstream text(EnvScope::read_file(file));
        std::int64_t last = std::numeric_limits<std::int64_t>::min();
        bool ordered = true;
        for (std::string line; std::getline(text, line);) {
            const std::int64_t t = std::stoll(line.substr(0, line.find(',')));
            ordered = ordered && t > last;
            last = t;
            rows[t] = std::stod(line.substr(line.find(',') + 1));  // the open
        }
        EXPECT_TRUE(ordered) << "the cache's rows are not in ascending time order";
        std::vector<std::int64_t> dropped, uncached;
        for (const auto& [t, price] : held) {
            const auto it = rows.find(t);
            if (it == rows.end() || it->second != price) dropped.push_back((t - kT0) / kMin);
        }
        for (std::int64_t m = 0; m <= kNewest; ++m) {
            if (!rows.contains(kT0 + m * kMin)) uncached.push_back(m);
        }
        EXPECT_TRUE(dropped.empty()) << dropped.size() << " cached candles dropped or changed, the first at minute "
                                     << dropped.front();
        EXPECT_TRUE(uncached.empty()) << uncached.size() << " minutes of [0, " << kNewest
                                      << "] not cached, the first " << uncached.front();
    }
}

// A kline row as the history server writes it: open time, open, high, low,
// close, volume, close time, quote volume, trades, taker base, taker quote,
// ignore. Every field of a minute its own, so a swapped or shifted field shows.
struct ServedMinute {
    double open, high, low, close, volume;
};
ServedMinute served_minute(std::int64_t t) {
    const auto m = static_cast<double>(t / kMin % 100'000);
    const double open = 1.1 + m * 1e-6;
    return {open, open + 0.00031, open - 0.00017, open + 0.00009, static_cast<double>(t / kMin % 97 + 1)};
}
std::string served_row_fields(std::int64_t t) {
    const ServedMinute c = served_minute(t);
    return fmt::format(R"("{:.6f}","{:.6f}","{:.6f}","{:.6f}","{}",{},"{:.2f}",{},"{:.1f}","{:.2f}","0")", c.open,
                       c.high, c.low, c.close, c.volume, t + kMin - 1, c.volume * c.close,
                       static_cast<int>(c.volume) * 3, c.volume / 2, c.volume * c.close / 2);
}

// The chart's first load, then the older 100,000 candles at once, as the
// window asks for them, from a history server that answers requests side
// by side and 5,000 rows a request at most. One page is held back until the
// newest page has been asked for, so the pages are answered out of order;
// or one page keeps failing. A whole history reaches the chart in order,
// every minute once with the candle served for it; a page that fails fails
// the request with the server's answer and hands the chart no history with
// a hole in it.
TEST(ChartHistory, ALongHistoryArrivesWholeAndInOrderWhilePagesAreAnsweredSideBySide) {
    constexpr std::int64_t kMost = 5000, kOlder = 100'000, kFirst = 500;
    const std::int64_t newest = kT0 + (kOlder + kFirst) * kMin;
    struct Case {
        const char* shape;
        bool hold_oldest_page;   // answered only once the newest page was asked for
        bool fail_middle_page;   // the page holding the middle minute answers 503 every time
    };
    const Case cases[] = {
        {"the oldest page answered last", true, false},
        {"one page failing", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        EnvScope env;
        LoopbackHttp http(true);
        // Known once the first load is shown: its oldest candle, and the start of the older request.
        std::atomic<std::int64_t> oldest_shown{std::numeric_limits<std::int64_t>::min()};
        std::atomic<std::int64_t> from{std::numeric_limits<std::int64_t>::min()};
        std::mutex m;
        std::condition_variable asked;
        bool newest_page_asked = false, held_until_then = false;
        http.route("/klines", [&](const std::string& target) {
            const std::int64_t start = query_value(target, "startTime"), end = query_value(target, "endTime");
            const std::int64_t limit = query_value(target, "limit");
            if (limit > kMost) return zz::testing::HttpReply{400, R"({"code":-1130,"msg":"limit over 5000"})"};
            // The one-candle look before the older range is no page of it.
            const bool page = limit > 1 && start >= from.load() && start < oldest_shown.load();
            const std::int64_t middle = from.load() + kOlder / 2 * kMin;
            if (c.fail_middle_page && page && start <= middle && middle <= end)
                return zz::testing::HttpReply{503, R"({"code":-1003,"msg":"busy"})"};
            if (c.hold_oldest_page && page) {
                std::unique_lock l(m);
                if (end >= oldest_shown.load() - kMost * kMin) {
                    newest_page_asked = true;
                    asked.notify_all();
                } else if (start == from.load()) {
                    // A guard, not a pause: the page is sent at the latest after a minute.
                    held_until_then = asked.wait_for(l, std::chrono::minutes(1), [&] { return newest_page_asked; });
                }
            }
            return zz::testing::kline_page(target, [&](std::int64_t t) { return served_row_fields(t); });
        });
        auto app = build_application({env.cwd(), env.root() / "app_state.json"});
        ASSERT_TRUE(app->failed_registrations.empty());
        auto sink = std::make_shared<zz::testing::WaitingSink>();
        auto& d = app->dispatcher;
        const json config{{"symbol", "EURUSD"}, {"interval", "1m"}, {"initial_load_count", kFirst},
                          {"page_size", kFirst}, {"trigger_threshold", 20}, {"max_cache_size", 100000},
                          {"enable_storage", true}, {"api_base_url", http.base()}};
        call(d, sink, "rust_chart_data_lazy_loader_create", {{"instanceId", "chart"}, {"config", config}});
        call(d, sink, "rust_chart_data_lazy_loader_execute_request",
             {{"instanceId", "chart"}, {"fromMs", newest - kFirst * kMin}, {"toMs", newest}, {"count", kFirst},
              {"dataType", "initial"}});
        // The older request starts where the first load's candles do, as the window's does.
        std::int64_t first_shown = std::numeric_limits<std::int64_t>::max(), last_shown = 0;
        for (const auto& p : sink->payloads("chart_data_updated")) {
            const json update = json::parse(p);
            for (const auto& candle : update["candles"]) {
                first_shown = std::min(first_shown, candle["timestamp"].get<std::int64_t>());
                last_shown = std::max(last_shown, candle["timestamp"].get<std::int64_t>());
            }
        }
        ASSERT_GT(last_shown, first_shown) << "the first load showed nothing";
        from = first_shown - kOlder * kMin;
        oldest_shown = first_shown;
        auto older = tools::call(d, "rust_chart_data_lazy_loader_execute_request",
                                 {{"instanceId", "chart"}, {"fromMs", from.load()}, {"toMs", first_shown},
                                  {"count", kOlder}, {"dataType", "historical"}},
                                 sink);
        ASSERT_TRUE(older.has_value());

        // Every update's candles in time order, none twice; the chart's series their merge.
        std::map<std::int64_t, json> shown;
        std::vector<std::int64_t> disordered;
        const auto updates = sink->payloads("chart_data_updated");
        for (std::size_t u = 0; u < updates.size(); ++u) {
            std::int64_t last = std::numeric_limits<std::int64_t>::min();
            const json update = json::parse(updates[u]);
            for (const auto& candle : update["candles"]) {
                const std::int64_t t = candle["timestamp"].get<std::int64_t>();
                if (t <= last) disordered.push_back(t);
                last = t;
                shown[t] = candle;
            }
        }
        EXPECT_TRUE(disordered.empty()) << disordered.size()
                                        << " candles out of order or repeated in an update, the first at minute "
                                        << (disordered.front() - from) / kMin;
        ASSERT_FALSE(shown.empty());

        if (c.fail_middle_page) {
            ASSERT_FALSE(older->ok) << older->json;
            EXPECT_EQ(json::parse(older->json), R"(Max retries reached: API error 503: {"code":-1003,"msg":"busy"})")
                << older->json;
            // The chart holds what it had: no older candle reached it, so no hole either.
            EXPECT_EQ(shown.begin()->first, first_shown)
                << "the chart was handed candles from minute " << (shown.begin()->first - from) / kMin
                << " of the older range";
            EXPECT_TRUE(app->shutdown());
            continue;
        }
        ASSERT_TRUE(older->ok) << older->json;
        {
            std::lock_guard l(m);
            EXPECT_TRUE(held_until_then) << "the oldest page was answered before the newest was asked for";
        }
        std::vector<std::int64_t> missing, wrong;
        for (std::int64_t t = from; t <= last_shown; t += kMin) {
            const auto it = shown.find(t);
            if (it == shown.end()) {
                missing.push_back(t);
                continue;
            }
            const ServedMinute want = served_minute(t);
            const json& got = it->second;
            // Prices as the server wrote them, at six digits.
            const auto same = [](const json& v, double w) { return std::abs(v.get<double>() - w) < 5e-7; };
            if (!same(got["open"], want.open) || !same(got["high"], want.high) || !same(got["low"], want.low) ||
                !same(got["close"], want.close) || got["volume"].get<double>() != want.volume)
                wrong.push_back(t);
        }
        EXPECT_TRUE(missing.empty()) << missing.size() << " minutes of the history not shown, the first at minute "
                                     << (missing.front() - from) / kMin;
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " minutes shown with another candle, the first at minute "
                                   << (wrong.front() - from) / kMin;
        // Nothing the server was not asked for, nothing beyond it.
        EXPECT_EQ(shown.begin()->first, from.load());
        EXPECT_EQ(shown.rbegin()->first, last_shown);
        EXPECT_EQ(shown.size(), static_cast<std::size_t>((last_shown - from) / kMin + 1));
        EXPECT_TRUE(app->shutdown());
    }
}

}  // namespace
}  // namespace zz::app
