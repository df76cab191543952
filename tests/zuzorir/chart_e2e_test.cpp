// Charts through the built application against a loopback kline server:
// every symbol's chart gets its own history, and the indicators the window
// draws run over the whole loaded history with the values of a full run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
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

}  // namespace
}  // namespace zz::app
