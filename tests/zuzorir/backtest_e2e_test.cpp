// A back-test through the whole application, driven by the runner's script
// mode over history a loopback kline server serves: a compiled strategy with
// one indicator in its configuration, configurations refused before anything
// loads, a chart prune told once, and a strategy in the language compiled by
// the application reading an empty position list.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/chart/loader.hpp"
#include "data/chart/loopback_http.hpp"
#include "data/paths/workspace.hpp"
#include "records/candle.hpp"
#include "records/indicator_requests.hpp"
#include "support/env_scope.hpp"
#include "tester/support.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/script_support.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;
using zz::testing::HttpReply;
using zz::testing::LoopbackHttp;

constexpr std::int64_t kStart0 = 1'700'000'040'000;
constexpr std::int64_t kMinute = 60'000;
constexpr const char* kLoader = "rust_lazy_loader_BTCUSDT_1m";

double mid_at(std::int64_t t) { return 100 + 2 * std::sin(static_cast<double>(t / kMinute) * 0.7); }
double close_at(std::int64_t t) { return std::round((mid_at(t) + 0.3) * 1e6) / 1e6; }

HttpReply wave_klines(const std::string& target) {
    return zz::testing::kline_page(target, [](std::int64_t t) {
        const double mid = mid_at(t);
        return fmt::format(R"("{:.6f}","{:.6f}","{:.6f}","{:.6f}","10")", mid, mid + 0.6, mid - 0.5, mid + 0.3);
    });
}

// A failed run_backtest's error value, however the reply carries it.
json error_value(const json& reply) {
    const json& e = reply["error"];
    return e.is_string() ? json::parse(e.get<std::string>(), nullptr, false) : e;
}

// Runs the script through the application, answering every back-test batch
// with request_more_ticks as the page does (a run stalls otherwise); `seen`
// gets every line the runner prints, before the batch is answered. The
// caller keeps `side` until the application has shut down.
int run_acknowledged(Application& app, const std::string& script, const std::function<void(const json&)>& seen,
                     std::unique_ptr<SideCaller>& side) {
    std::istringstream in(script);
    return tools::run_script(
        in, app.dispatcher,
        [&](const std::string& line) {
            const json j = json::parse(line);
            seen(j);
            if (j.value("event", "") == "backtest_simulation_batch")
                side->post("request_more_ticks", {{"id", j["payload"]["backtest_id"]}});
        },
        [&](const AppHandle& sink) { side = std::make_unique<SideCaller>(app.dispatcher, sink); });
}

TEST(BacktestEndToEnd, StrategyWithAnIndicatorThroughTheApplication) {
    EnvScope env;
    LoopbackHttp http;
    http.route("/klines", wave_klines);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    auto root = data::get_workspace_root();
    ASSERT_TRUE(root) << root.error();
    write_strategy_file(*root / "flip.tbc", tester::test::kFlipWat, "Flip");
    // A module that exists, beside the workspace rather than in it.
    write_strategy_file(root->parent_path() / "outside.tbc", tester::test::kFlipWat, "Outside");
    if (HasFatalFailure()) return;

    const json loader{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 200}, {"page_size", 200},
                      {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                      {"api_base_url", http.base()}};
    const std::int64_t start = kStart0 + 20 * kMinute;
    const auto run_config = [&](const char* id, const std::string& tbc, std::int64_t end) {
        auto c = tester::test::config(id, start, end);
        c.symbol = "BTCUSDT";
        c.spread_model = records::spread_model::Fixed{0.01};
        c.strategy_request = records::BatchIndicatorRequest{.tbc_path = tbc, .instance_id = "chart_1__flip"};
        c.indicators = {records::BatchIndicatorRequest{
            .tbc_path = "native::MA", .instance_id = "chart_1__ma", .parameters = {{"period", 3}}}};
        return records::to_json_value(c);
    };
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event) { return json{{"wait", event}, {"timeout_ms", 10000}}.dump(); };
    const std::vector<std::string> steps = {
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", kLoader}, {"config", loader}}),
        wait("rust_setup_network_listeners"),
        invoke("rust_chart_data_lazy_loader_execute_request",
               {{"instanceId", kLoader}, {"fromMs", kStart0}, {"toMs", kStart0 + 199 * kMinute}, {"count", 200},
                {"dataType", "initial"}}),
        wait("chart_data_updated"),
        invoke("run_backtest", {{"config", run_config("away", "../outside.tbc", start + 29 * kMinute)},
                                {"strategy_code", ""}}),
        invoke("run_backtest", {{"config", run_config("early", "flip.tbc", start - kMinute)}, {"strategy_code", ""}}),
        invoke("run_backtest", {{"config", run_config("e2e", "flip.tbc", start + 29 * kMinute)}, {"strategy_code", ""}}),
        // The test prunes the chart on the reply above.
        wait("history_pruned"),
        json{{"sleep_ms", 300}}.dump(),
    };
    std::string script;
    for (const auto& s : steps) script += s + "\n";

    std::vector<json> lines;
    std::mutex m;
    std::size_t requests_before_runs = 0, requests_after_refusals = 0;
    const auto seen = [&](const json& j) {
        bool prune = false;
        {
            std::lock_guard l(m);
            lines.push_back(j);
            const auto command = j.value("command", "");
            if (command == "rust_chart_data_lazy_loader_execute_request") requests_before_runs = http.targets().size();
            if (command == "run_backtest" && !j.value("ok", true)) requests_after_refusals = http.targets().size();
            prune = command == "run_backtest" && j.value("ok", false);
        }
        if (prune) {
            chart::LoaderPtr l;
            {
                auto g = app->state->lock();
                l = g->chart_loaders.at(kLoader);
            }
            l->prune(50);
        }
    };
    std::unique_ptr<SideCaller> side;
    ASSERT_EQ(run_acknowledged(*app, script, seen, side), 0);

    std::vector<json> replies;
    std::map<std::string, std::vector<json>> events;
    for (const auto& j : lines) {
        if (j.contains("command")) replies.push_back(j);
        if (j.contains("event")) events[j["event"].get<std::string>()].push_back(j["payload"]);
    }
    ASSERT_EQ(replies.size(), 5u);

    // Refused at once, each with its own text, before any history loads.
    EXPECT_FALSE(replies[2]["ok"].get<bool>());
    EXPECT_EQ(error_value(replies[2]),
              (json{{"InvalidConfig", "TBC path is outside the workspace: ../outside.tbc"}}));
    EXPECT_FALSE(replies[3]["ok"].get<bool>());
    EXPECT_TRUE(error_value(replies[3]).value("InvalidConfig", "").starts_with("The back-test ends before it starts"))
        << replies[3].dump();
    EXPECT_EQ(requests_after_refusals, requests_before_runs);
    ASSERT_TRUE(replies[4]["ok"].get<bool>()) << replies[4].dump();

    // The warm-up chart carries the indicator over the warm-up bars.
    ASSERT_EQ(events["backtest_initial_data"].size(), 1u);
    const json& initial = events["backtest_initial_data"][0];
    ASSERT_EQ(initial["indicators"].size(), 1u);
    EXPECT_EQ(initial["indicators"][0]["instanceId"], "chart_1__ma");
    EXPECT_EQ(initial["indicators"][0]["series"][0].size(), initial["candles"].size());
    EXPECT_EQ(initial["strategy"]["strategyName"], "Flip");

    // Every frame: the indicator, whole or its newest value, and the
    // strategy's summary with its names.
    std::vector<json> frames;
    for (const auto& batch : events["backtest_simulation_batch"])
        for (const auto& f : batch["ticks"]) frames.push_back(f);
    ASSERT_EQ(frames.size(), replies[4]["value"]["candlesProcessed"].get<std::size_t>() * 60);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const json& f = frames[i];
        ASSERT_EQ(f["indicatorResults"].size(), 1u);
        const json& ind = f["indicatorResults"][0];
        EXPECT_EQ(ind["instanceId"], "chart_1__ma");
        const std::int64_t t = f["timestamp"].get<std::int64_t>();
        const std::int64_t bar = t / kMinute * kMinute;
        const double want = (close_at(bar - 2 * kMinute) + close_at(bar - kMinute) + f["price"].get<double>()) / 3;
        // Bit for bit what a full run over these candles gives (the average
        // sums its window in this order).
        EXPECT_EQ(ind["series"][0].back().get<double>(), want) << t;
        EXPECT_EQ(ind["timestamps"].back(), bar);
        const bool full = i == 0;
        EXPECT_EQ(ind["series"][0].size() == 1, !full) << i;
        const json& summary = f["strategyResult"];
        ASSERT_TRUE(summary.is_object());
        EXPECT_EQ(summary["strategyName"], "Flip");
        EXPECT_EQ(summary["symbol"], "BTCUSDT");
        EXPECT_EQ(summary["timeframe"], "M1");
    }
    ASSERT_EQ(events["backtest_simulation_complete"].size(), 1u);

    // One history_pruned for the prune, with the chart's first candle.
    chart::LoaderPtr l;
    {
        auto g = app->state->lock();
        l = g->chart_loaders.at(kLoader);
    }
    const auto kept = l->candles();
    ASSERT_EQ(kept.size(), 50u);
    ASSERT_EQ(events["history_pruned"].size(), 1u);
    EXPECT_EQ(events["history_pruned"][0], (json{{"new_first_ts", kept.front().time}, {"symbol", "BTCUSDT"}}));
    EXPECT_TRUE(app->shutdown(std::chrono::seconds(60)));
    side.reset();
}

// A kline server whose history starts at kStart0: earlier ranges are empty.
// Targets asking for a bar before `failing_before` answer 503.
struct LateHistory {
    std::int64_t failing_before = 0;
    std::atomic<int> failed{0};
    HttpReply operator()(const std::string& target) {
        using zz::testing::query_value;
        const std::int64_t from = query_value(target, "startTime"), to = query_value(target, "endTime");
        if (from < failing_before) {
            ++failed;
            return {503, "{}"};
        }
        std::string body = "[";
        std::int64_t n = 0;
        const std::int64_t limit = query_value(target, "limit");
        for (std::int64_t t = std::max(kStart0, (from + 59'999) / 60'000 * 60'000); t <= to && n < limit; t += kMinute, ++n) {
            const double mid = mid_at(t);
            body += fmt::format(R"({}[{},"{:.6f}","{:.6f}","{:.6f}","{:.6f}","10"])", n ? "," : "", t, mid, mid + 0.6,
                                mid - 0.5, mid + 0.3);
        }
        return {200, body + "]"};
    }
};

// Configurations that would have run as something other than what was asked
// are refused with their reason; a cancelled run says so in its answer and
// its id can be used again at once; a module reached through an absolute
// link inside the workspace runs; a range that starts long before the
// cached days still replays them, with its deepest fall among its periods.
TEST(BacktestEndToEnd, RefusalsCancelsLinksAndLongRanges) {
    EnvScope env;
    LoopbackHttp http;
    auto late = std::make_shared<LateHistory>();
    http.route("/klines", [late](const std::string& t) { return (*late)(t); });
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    auto root = data::get_workspace_root();
    ASSERT_TRUE(root) << root.error();
    write_strategy_file(*root / "flip.tbc", tester::test::kFlipWat, "Flip");
    // Flip, printing a line at every tick: every tick then has its frame, so
    // the batch left unanswered holds the run until the cancel comes.
    std::string chatty(tester::test::kFlipWat);
    chatty.replace(chatty.find("(memory"), 0, "(import \"env\" \"host_print\" (func $print (param i32 i32)))\n  ");
    chatty.replace(chatty.find("(func (export \"init\")"), 0, "(data (i32.const 65000) \"tick\")\n  ");
    const std::string tick_params = "(param i32 f64 i32 i32)\n";
    chatty.replace(chatty.find(tick_params) + tick_params.size(), 0, "    (call $print (i32.const 65000) (i32.const 4))\n");
    write_strategy_file(*root / "chatty.tbc", chatty, "Chatty");
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(*root / "links");
    std::filesystem::create_symlink(std::filesystem::absolute(*root / "flip.tbc"), *root / "links" / "flip.tbc");
    // The same kind of link to a module beside the workspace leads out of it.
    write_strategy_file(root->parent_path() / "beside.tbc", tester::test::kFlipWat, "Beside");
    if (HasFatalFailure()) return;
    std::filesystem::create_symlink(std::filesystem::absolute(root->parent_path() / "beside.tbc"), *root / "links" / "out.tbc");

    const json loader{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 200}, {"page_size", 200},
                      {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                      {"api_base_url", http.base()}};
    const std::int64_t start = kStart0 + 20 * kMinute;
    const auto run_config = [&](const char* id, std::int64_t from, std::int64_t to, const char* timeframe,
                                const char* tbc) {
        auto c = tester::test::config(id, from, to);
        c.symbol = "BTCUSDT";
        c.timeframe = timeframe;
        c.spread_model = records::spread_model::Fixed{0.01};
        c.strategy_request = records::BatchIndicatorRequest{.tbc_path = tbc, .instance_id = "chart_1__flip"};
        return json{{"config", records::to_json_value(c)}, {"strategy_code", ""}};
    };
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event) { return json{{"wait", event}, {"timeout_ms", 10000}}.dump(); };
    struct Refusal {
        const char* name;
        json args;
        std::string text;
    };
    const std::vector<Refusal> refusals = {
        {"a timeframe nobody knows", run_config("m7", start, start + 9 * kMinute, "M7", "flip.tbc"),
         "Unknown timeframe 'M7': use one such as M1, M5, M15, M30, H1, H4, D1 or W1"},
        {"no timeframe", run_config("none", start, start + 9 * kMinute, "", "flip.tbc"),
         "Unknown timeframe '': use one such as M1, M5, M15, M30, H1, H4, D1 or W1"},
        {"an empty period", run_config("empty", start, start, "M1", "flip.tbc"),
         fmt::format("The back-test period is empty: start_time and end_time are both {} (2023-11-14 22:34:00 UTC)", start)},
        {"an absolute link leading out of the workspace", run_config("out", start, start + 9 * kMinute, "M1", "links/out.tbc"),
         "TBC path is outside the workspace: links/out.tbc"},
        {"a missing module and no warm-up to show it",
         run_config("nowarm", kStart0, kStart0 + 9 * kMinute, "M1", "missing.tbc"),
         "The strategy cannot be started: TBC file not found: missing.tbc"},
    };
    std::vector<std::string> steps = {
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", kLoader}, {"config", loader}}),
        wait("rust_setup_network_listeners"),
        invoke("rust_chart_data_lazy_loader_execute_request",
               {{"instanceId", kLoader}, {"fromMs", kStart0}, {"toMs", kStart0 + 199 * kMinute}, {"count", 200},
                {"dataType", "initial"}}),
        wait("chart_data_updated"),
    };
    for (const auto& r : refusals) steps.push_back(invoke("run_backtest", r.args));
    steps.push_back(invoke("run_backtest", run_config("linked", start, start + 9 * kMinute, "M1",
                                                      (*root / "links" / "flip.tbc").c_str())));
    steps.push_back(invoke("run_backtest", run_config("far", kStart0 - 30 * 1440 * kMinute, kStart0 + 150 * kMinute, "M1",
                                                      "flip.tbc")));
    steps.push_back(invoke("run_backtest", run_config("cut", start, start + 150 * kMinute, "M1", "chatty.tbc")));
    std::string script;
    for (const auto& s : steps) script += s + "\n";

    // The first batch of "cut" is left unanswered: the run is cancelled and
    // started again with the same id at once (by a caller of its own, which
    // waits for that run's answer).
    std::unique_ptr<SideCaller> again;
    std::atomic<int> cut_batches{0};
    std::vector<json> lines;
    std::mutex m;
    int runs_answered = 0, failed_for_link = -1;
    std::unique_ptr<SideCaller> side;
    std::istringstream in(script);
    // The restarted run is answered after the script ends.
    const tools::LineOut print = [&](const std::string& line) {
            const json j = json::parse(line);
            {
                std::lock_guard l(m);
                lines.push_back(j);
            }
            if (j.value("command", "") == "run_backtest") {
                ++runs_answered;
                if (runs_answered == static_cast<int>(refusals.size())) {
                    // The linked run's warm-up lies before the cached bars:
                    // the source fails there.
                    late->failing_before = kStart0;
                } else if (runs_answered == static_cast<int>(refusals.size()) + 1) {
                    failed_for_link = late->failed;
                    late->failing_before = 0;
                }
            }
            if (j.value("event", "") != "backtest_simulation_batch") return;
            const auto id = j["payload"]["backtest_id"].get<std::string>();
            if (id == "cut" && cut_batches++ == 0) {
                // The cancel answered, the same id at once.
                again->post("cancel_backtest", {{"backtest_id", "cut"}});
                again->post("run_backtest", run_config("cut", start, start + 9 * kMinute, "M1", "flip.tbc"));
                return;
            }
            side->post("request_more_ticks", {{"id", id}});
        };
    const tools::KeptSink kept(print);
    const int rc = tools::run_script(in, app->dispatcher, kept.sink(), print, [&](const AppHandle& sink) {
        side = std::make_unique<SideCaller>(app->dispatcher, sink);
        again = std::make_unique<SideCaller>(app->dispatcher, sink);
    });
    ASSERT_EQ(rc, 0);
    // The second "cut" answers on its own caller.
    for (int i = 0; i < 6000 && again->replies().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::vector<json> replies;
    for (const auto& j : lines)
        if (j.contains("command")) replies.push_back(j);
    ASSERT_EQ(replies.size(), 2 + refusals.size() + 3);
    for (std::size_t k = 0; k < refusals.size(); ++k) {
        SCOPED_TRACE(refusals[k].name);
        const json& r = replies[2 + k];
        EXPECT_FALSE(r["ok"].get<bool>());
        EXPECT_EQ(error_value(r), (json{{"InvalidConfig", refusals[k].text}}));
    }

    const json& linked = replies[2 + refusals.size()];
    ASSERT_TRUE(linked["ok"].get<bool>()) << linked.dump();
    EXPECT_GE(linked["value"]["totalTrades"].get<int>(), 1);
    EXPECT_FALSE(linked["value"]["cancelled"].get<bool>());
    // Its warm-up lay before the cached bars: the failing source was asked
    // for it once, and the cache served the rest.
    EXPECT_EQ(failed_for_link, 1);
    EXPECT_EQ(linked["value"]["candlesProcessed"], 10);

    const json& far = replies[3 + refusals.size()];
    ASSERT_TRUE(far["ok"].get<bool>()) << far.dump();
    EXPECT_EQ(far["value"]["candlesProcessed"], 151);
    const double deepest = far["value"]["maxDrawdown"].get<double>();
    double listed = 0;
    for (const auto& p : far["value"]["drawdownPeriods"]) listed = std::max(listed, p["drawdownPercent"].get<double>());
    EXPECT_GT(deepest, 0);
    EXPECT_EQ(listed, deepest);

    const json& cut = replies[4 + refusals.size()];
    ASSERT_TRUE(cut["ok"].get<bool>()) << cut.dump();
    EXPECT_TRUE(cut["value"]["cancelled"].get<bool>());
    EXPECT_LT(cut["value"]["tickCount"].get<std::uint64_t>(), 151u * 60);
    const auto second = again->replies();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].second, true);
    EXPECT_EQ(second[1].second.value("cancelled", true), false) << second[1].second.dump();
    EXPECT_EQ(second[1].second["tickCount"], 600);
    EXPECT_TRUE(app->shutdown(std::chrono::seconds(60)));
    side.reset();
    again.reset();
}

// A strategy in the language, compiled by the application, that reads the
// first open position while it has none: the read is "no position" and the
// run goes on to open and close positions by their own tickets.
TEST(BacktestEndToEnd, CompiledStrategyReadsAnEmptyPositionListAndTrades) {
    if (!std::filesystem::exists("/usr/bin/rustc") || !std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown"))
        GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    EnvScope env;
    LoopbackHttp http;
    http.route("/klines", wave_klines);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const std::string source = R"(state {
    int held = 0;
}
Tick() {
    auto ps = Trade.Positions();
    double first = ps[0].Profit();
    if (len(ps) == 0) {
        Trade.Buy(_Symbol, 0.1);
    } else {
        auto p = ps[0];
        held = held + 1;
        if (held >= 90) {
            Trade.Close(p.Ticket());
            held = 0;
        }
    }
}
)";
    const json loader{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 200}, {"page_size", 200},
                      {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                      {"api_base_url", http.base()}};
    const std::int64_t start = kStart0 + 20 * kMinute;
    auto c = tester::test::config("walk", start, start + 9 * kMinute);
    c.symbol = "BTCUSDT";
    c.spread_model = records::spread_model::Fixed{0.01};
    c.strategy_request = records::BatchIndicatorRequest{.tbc_path = "strategies/Walk.tbc", .instance_id = "chart_1__walk"};
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event, int ms) { return json{{"wait", event}, {"timeout_ms", ms}}.dump(); };
    const std::vector<std::string> steps = {
        invoke("dsl_compile_and_save_rust_code", {{"source", source}, {"filePath", "strategies/Walk.zv"}}),
        wait("zuve-compilation-finished", 120000),
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", kLoader}, {"config", loader}}),
        wait("rust_setup_network_listeners", 10000),
        invoke("rust_chart_data_lazy_loader_execute_request",
               {{"instanceId", kLoader}, {"fromMs", kStart0}, {"toMs", kStart0 + 199 * kMinute}, {"count", 200},
                {"dataType", "initial"}}),
        wait("chart_data_updated", 10000),
        invoke("run_backtest", {{"config", records::to_json_value(c)}, {"strategy_code", ""}}),
    };
    std::string script;
    for (const auto& s : steps) script += s + "\n";
    std::vector<json> replies;
    std::mutex m;
    const auto seen = [&](const json& j) {
        std::lock_guard l(m);
        if (j.contains("command")) replies.push_back(j);
    };
    std::unique_ptr<SideCaller> side;
    ASSERT_EQ(run_acknowledged(*app, script, seen, side), 0);
    ASSERT_EQ(replies.size(), 4u);
    ASSERT_TRUE(replies[0]["value"]["success"].get<bool>()) << replies[0].dump(2);
    ASSERT_TRUE(replies[3]["ok"].get<bool>()) << replies[3].dump();
    // 600 ticks (ten candles, the last at the end time): a position opened on
    // the first, closed by its own ticket 90 ticks later, and so on: six
    // closed, the seventh still open at the end.
    const json& result = replies[3]["value"];
    EXPECT_EQ(result["tickCount"], 600);
    const json& trades = result["trades"];
    ASSERT_EQ(trades.size(), 7u) << result.dump();
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(trades[k]["durationMs"], 90000) << k;
        EXPECT_EQ(trades[k]["timestamp"].get<std::int64_t>(), trades[0]["timestamp"].get<std::int64_t>() + 91000 * k);
    }
    EXPECT_TRUE(app->shutdown(std::chrono::seconds(60)));
    side.reset();
}


// A strategy in the language reading built-in EMA and RSI in each form the
// language has (a proxy declared with and without Load, the catalogue call
// with a number and with a price constant), printing them on every tick and
// trading on the cross of two averages: every printed value is the one the
// back-test's own indicator runs give for that tick, and the symbol's spread
// is the run's.
TEST(BacktestEndToEnd, StrategyReadsBuiltInIndicatorsInEveryForm) {
    if (!std::filesystem::exists("/usr/bin/rustc") || !std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown"))
        GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    EnvScope env;
    LoopbackHttp http;
    http.route("/klines", wave_klines);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const std::string source = R"(Indicator fast = EMA(5);
Indicator loaded = EMA(5);
Indicator slow = EMA(12);
Indicator strength = RSI(14);
Init {
    Load(loaded, "EMA");
}
Tick() {
    double a = fast.Value;
    double b = loaded.Value;
    double c = ind.EMA(5, 0).Value;
    double d = ind.EMA(5, Price.Close).Value;
    double r = strength.Value;
    double q = ind.RSI(14, Price.Close).Value;
    Print("v " + ToString(a) + " " + ToString(b) + " " + ToString(c) + " " + ToString(d) + " " + ToString(r) + " " + ToString(q));
    Print("s " + ToString(Symbol.Spread()) + " " + ToString(Symbol.Ask() - Symbol.Bid()));
    int open = Position.Count(_Symbol);
    if (a > slow.Value && open == 0) {
        Trade.Buy(_Symbol, 0.1);
    }
    if (a < slow.Value && open > 0) {
        Trade.CloseAll(_Symbol);
    }
}
)";
    const json loader{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 200}, {"page_size", 200},
                      {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                      {"api_base_url", http.base()}};
    const std::int64_t start = kStart0 + 30 * kMinute;
    auto c = tester::test::config("forms", start, start + 19 * kMinute);
    c.symbol = "BTCUSDT";
    c.spread_model = records::spread_model::Fixed{0.01};
    c.strategy_request = records::BatchIndicatorRequest{.tbc_path = "strategies/Forms.tbc", .instance_id = "chart_1__forms"};
    c.indicators = {records::BatchIndicatorRequest{.tbc_path = "native::MA", .instance_id = "chart_1__ema",
                                                   .parameters = {{"period", 5}, {"type", "EMA"}}},
                    records::BatchIndicatorRequest{.tbc_path = "native::RSI", .instance_id = "chart_1__rsi",
                                                   .parameters = {{"period", 14}}}};
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event, int ms) { return json{{"wait", event}, {"timeout_ms", ms}}.dump(); };
    const std::vector<std::string> steps = {
        invoke("dsl_compile_and_save_rust_code", {{"source", source}, {"filePath", "strategies/Forms.zv"}}),
        wait("zuve-compilation-finished", 120000),
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", kLoader}, {"config", loader}}),
        wait("rust_setup_network_listeners", 10000),
        invoke("rust_chart_data_lazy_loader_execute_request",
               {{"instanceId", kLoader}, {"fromMs", kStart0}, {"toMs", kStart0 + 199 * kMinute}, {"count", 200},
                {"dataType", "initial"}}),
        wait("chart_data_updated", 10000),
        invoke("run_backtest", {{"config", records::to_json_value(c)}, {"strategy_code", ""}}),
    };
    std::string script;
    for (const auto& s : steps) script += s + "\n";
    std::vector<json> replies, frames;
    std::mutex m;
    const auto seen = [&](const json& j) {
        std::lock_guard l(m);
        if (j.contains("command")) replies.push_back(j);
        if (j.value("event", "") == "backtest_simulation_batch")
            for (const auto& f : j["payload"]["ticks"]) frames.push_back(f);
    };
    std::unique_ptr<SideCaller> side;
    ASSERT_EQ(run_acknowledged(*app, script, seen, side), 0);
    ASSERT_EQ(replies.size(), 4u);
    ASSERT_TRUE(replies[0]["value"]["success"].get<bool>()) << replies[0].dump(2);
    ASSERT_TRUE(replies[3]["ok"].get<bool>()) << replies[3].dump();
    ASSERT_FALSE(frames.empty());

    const auto text = [](const json& v) {
        return v.is_number() ? fmt::format("{:.5f}", v.get<double>()) : std::string("NaN");
    };
    std::size_t compared = 0, with_values = 0;
    for (const json& f : frames) {
        std::map<std::string, json> newest;
        for (const auto& ind : f["indicatorResults"]) newest[ind["instanceId"]] = ind["series"][0].back();
        std::string printed, spread;
        for (const auto& l : f["logs"]) {
            if (l["msg"].get<std::string>().starts_with("v ")) printed = l["msg"].get<std::string>();
            if (l["msg"].get<std::string>().starts_with("s ")) spread = l["msg"].get<std::string>();
        }
        ASSERT_FALSE(printed.empty()) << f.dump();
        // The run's fixed spread, as the strategy reads it.
        EXPECT_EQ(spread, "s 0.01000 0.01000") << f["timestamp"];
        const std::string ema = text(newest["chart_1__ema"]), rsi = text(newest["chart_1__rsi"]);
        EXPECT_EQ(printed, fmt::format("v {0} {0} {0} {0} {1} {1}", ema, rsi)) << f["timestamp"];
        ++compared;
        if (ema != "NaN" && rsi != "NaN") ++with_values;
    }
    EXPECT_GT(with_values, compared / 2);
    // The averages cross on the wave: positions are opened and closed.
    EXPECT_GE(replies[3]["value"]["trades"].size(), 2u) << replies[3]["value"].dump();
    EXPECT_TRUE(app->shutdown(std::chrono::seconds(60)));
    side.reset();
}

}  // namespace
}  // namespace zz::app

namespace zz::app {
namespace {

using records::Candle;

// The served candle of the minute that starts at `t`, as the loader parses it.
Candle served_at(std::int64_t t) {
    const double mid = mid_at(t);
    const auto six = [](double v) { return std::stod(fmt::format("{:.6f}", v)); };
    return Candle{t, six(mid), six(mid + 0.6), six(mid - 0.5), six(mid + 0.3), 10};
}

// The candle of [from, to) made of the served minutes inside it.
Candle served_span(std::int64_t from, std::int64_t to) {
    Candle c = served_at(from);
    c.volume = 0;
    for (std::int64_t t = from; t < to; t += kMinute) {
        const Candle m = served_at(t);
        c.high = std::max(c.high, m.high);
        c.low = std::min(c.low, m.low);
        c.close = m.close;
        c.volume += m.volume;
    }
    return c;
}

// A strategy on one-minute bars reading the hour before, the quarters and the
// minute before in each form the language offers: every printed value is the
// one the test computes from the minutes it serves, across an hour that ends
// during the run; the day the history began inside has no whole candle.
TEST(BacktestEndToEnd, StrategyReadsTheCandlesOfLongerTimeframes) {
    if (!std::filesystem::exists("/usr/bin/rustc") || !std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown"))
        GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    EnvScope env;
    LoopbackHttp http;
    http.route("/klines", wave_klines);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const std::string source = R"(Tick() {
    double h = High(_Symbol, H1, 1);
    double l = Low(_Symbol, H1, 1);
    double o = Open(_Symbol, H1, 1);
    double c = Close(_Symbol, H1, 1);
    double v = Volume(_Symbol, H1, 1);
    auto quarters = Closes(_Symbol, M15);
    auto hours = Highs(_Symbol, H1);
    double q = quarters[len(quarters) - 2];
    double m = Close(_Symbol, M1, 1);
    double d = High(_Symbol, D1, 1);
    Print("hour " + ToString(h) + " " + ToString(l) + " " + ToString(o) + " " + ToString(c) + " " + ToString(v));
    Print("rest " + ToString(q) + " " + ToString(hours[len(hours) - 1]) + " " + ToString(m) + " " + ToString(d));
}
)";
    const json loader{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 200}, {"page_size", 200},
                      {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                      {"api_base_url", http.base()}};
    constexpr std::int64_t kHour = 60 * kMinute;
    // The run starts 40 minutes into an hour and goes 20 minutes into the next.
    const std::int64_t hour = (kStart0 + 100 * kMinute) / kHour * kHour;
    const std::int64_t start = hour + 40 * kMinute;
    auto c = tester::test::config("frames", start, start + 39 * kMinute);
    c.symbol = "BTCUSDT";
    c.spread_model = records::spread_model::Fixed{0.01};
    c.strategy_request = records::BatchIndicatorRequest{.tbc_path = "strategies/Frames.tbc", .instance_id = "chart_1__frames"};
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event, int ms) { return json{{"wait", event}, {"timeout_ms", ms}}.dump(); };
    const std::vector<std::string> steps = {
        invoke("dsl_compile_and_save_rust_code", {{"source", source}, {"filePath", "strategies/Frames.zv"}}),
        wait("zuve-compilation-finished", 120000),
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", kLoader}, {"config", loader}}),
        wait("rust_setup_network_listeners", 10000),
        invoke("rust_chart_data_lazy_loader_execute_request",
               {{"instanceId", kLoader}, {"fromMs", kStart0}, {"toMs", kStart0 + 199 * kMinute}, {"count", 200},
                {"dataType", "initial"}}),
        wait("chart_data_updated", 10000),
        invoke("run_backtest", {{"config", records::to_json_value(c)}, {"strategy_code", ""}}),
    };
    std::string script;
    for (const auto& s : steps) script += s + "\n";
    std::vector<json> replies, frames;
    std::mutex m;
    const auto seen = [&](const json& j) {
        std::lock_guard l(m);
        if (j.contains("command")) replies.push_back(j);
        if (j.value("event", "") == "backtest_simulation_batch")
            for (const auto& f : j["payload"]["ticks"]) frames.push_back(f);
    };
    std::unique_ptr<SideCaller> side;
    ASSERT_EQ(run_acknowledged(*app, script, seen, side), 0);
    ASSERT_EQ(replies.size(), 4u);
    ASSERT_TRUE(replies[0]["value"]["success"].get<bool>()) << replies[0].dump(2);
    ASSERT_TRUE(replies[3]["ok"].get<bool>()) << replies[3].dump();
    ASSERT_FALSE(frames.empty());

    const auto five = [](double v) { return fmt::format("{:.5f}", v); };
    std::size_t before = 0, after = 0;
    for (const json& f : frames) {
        const std::int64_t now = f["timestamp"].get<std::int64_t>();
        const std::int64_t minute = now / kMinute * kMinute, this_hour = now / kHour * kHour;
        const std::int64_t quarter = now / (15 * kMinute) * (15 * kMinute);
        std::string hour_line, rest_line;
        for (const auto& l : f["logs"]) {
            const auto msg = l["msg"].get<std::string>();
            if (msg.starts_with("hour ")) hour_line = msg;
            if (msg.starts_with("rest ")) rest_line = msg;
        }
        ASSERT_FALSE(hour_line.empty()) << f.dump();
        // The hour before: its minutes replayed or not, each with its whole volume.
        const Candle h = served_span(this_hour - kHour, this_hour);
        EXPECT_EQ(hour_line, fmt::format("hour {} {} {} {} {}", five(h.high), five(h.low), five(h.open), five(h.close),
                                         five(h.volume)))
            << now;
        // The forming hour's high so far: the minutes before this one, and
        // this one's high once the replay has reached it.
        const double so_far = served_span(this_hour, minute + kMinute).high;
        const double earlier = minute > this_hour ? served_span(this_hour, minute).high : served_at(minute).open;
        const std::string rest_head = fmt::format("rest {} ", five(served_at(quarter - kMinute).close));
        ASSERT_TRUE(rest_line.starts_with(rest_head)) << rest_line << " at " << now;
        const double forming = std::stod(
            rest_line.substr(rest_head.size(), rest_line.find(' ', rest_head.size()) - rest_head.size()));
        EXPECT_LE(forming, so_far + 1e-5) << rest_line << " at " << now;
        EXPECT_GE(forming, earlier - 1e-5) << rest_line << " at " << now;
        EXPECT_TRUE(rest_line.ends_with(fmt::format(" {} NaN", five(served_at(minute - kMinute).close))))
            << rest_line << " at " << now;
        ++(this_hour == hour ? before : after);
    }
    // Both sides of the hour that ended during the run.
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, 0u);
    EXPECT_TRUE(app->shutdown(std::chrono::seconds(60)));
    side.reset();
}

// The reads a strategy's bars cannot answer fail the tick in words, which the
// run's answer gives: another symbol, and a timeframe shorter than the run's.
TEST(BacktestEndToEnd, ReadsOfOtherCandlesTheBarsCannotAnswerAreToldInWords) {
    if (!std::filesystem::exists("/usr/bin/rustc") || !std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown"))
        GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    EnvScope env;
    LoopbackHttp http;
    http.route("/klines", wave_klines);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const struct {
        const char* name;
        const char* read;
        const char* timeframe;
        const char* words;
    } cases[] = {
        {"Other", "High(\"ETHUSDT\", H1, 1)", "M1",
         "the candles of ETHUSDT cannot be read in a strategy on BTCUSDT: a strategy reads its own symbol's candles"},
        {"Shorter", "Close(_Symbol, M1, 1)", "M5",
         "the M1 candles cannot be read in a strategy on M5: it reads its own timeframe and longer ones made of whole "
         "M5 bars"},
    };
    const json loader{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 200}, {"page_size", 200},
                      {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                      {"api_base_url", http.base()}};
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event, int ms) { return json{{"wait", event}, {"timeout_ms", ms}}.dump(); };
    std::vector<std::string> steps = {
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", kLoader}, {"config", loader}}),
        wait("rust_setup_network_listeners", 10000),
        invoke("rust_chart_data_lazy_loader_execute_request",
               {{"instanceId", kLoader}, {"fromMs", kStart0}, {"toMs", kStart0 + 199 * kMinute}, {"count", 200},
                {"dataType", "initial"}}),
        wait("chart_data_updated", 10000),
    };
    const std::int64_t start = kStart0 + 100 * kMinute;
    for (const auto& c : cases) {
        const std::string source = fmt::format("Tick() {{\n    double v = {};\n    Print(ToString(v));\n}}\n", c.read);
        steps.push_back(invoke("dsl_compile_and_save_rust_code",
                               {{"source", source}, {"filePath", fmt::format("strategies/{}.zv", c.name)}}));
        steps.push_back(wait("zuve-compilation-finished", 120000));
        auto config = tester::test::config(c.name, start, start + 4 * kMinute);
        config.symbol = "BTCUSDT";
        config.timeframe = c.timeframe;
        config.spread_model = records::spread_model::Fixed{0.01};
        config.strategy_request = records::BatchIndicatorRequest{
            .tbc_path = fmt::format("strategies/{}.tbc", c.name), .instance_id = fmt::format("chart_1__{}", c.name)};
        steps.push_back(invoke("run_backtest", {{"config", records::to_json_value(config)}, {"strategy_code", ""}}));
    }
    std::string script;
    for (const auto& s : steps) script += s + "\n";
    std::vector<json> replies;
    std::string said;
    std::mutex m;
    const auto seen = [&](const json& j) {
        std::lock_guard l(m);
        if (j.contains("command")) replies.push_back(j);
        // The runs' answers and what they told, not the candles.
        if (!j.contains("event") || j.value("event", "").find("chart") == std::string::npos) said += j.dump() + "\n";
    };
    std::unique_ptr<SideCaller> side;
    ASSERT_EQ(run_acknowledged(*app, script, seen, side), 0);
    ASSERT_EQ(replies.size(), 2u + 2 * std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        ASSERT_TRUE(replies[2 + 2 * k]["value"]["success"].get<bool>()) << replies[2 + 2 * k].dump(2);
        // The warm-up's tick reads it already: the run is refused with the reason.
        const json& run = replies[3 + 2 * k];
        EXPECT_FALSE(run["ok"].get<bool>()) << said;
        EXPECT_NE(run.dump().find(cases[k].words), std::string::npos) << said;
    }
    EXPECT_TRUE(app->shutdown(std::chrono::seconds(60)));
    side.reset();
}

}  // namespace
}  // namespace zz::app
