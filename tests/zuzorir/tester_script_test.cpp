// A back-test headless, through the runner's script mode: a compiled sample
// strategy over one-minute history the chart loader has cached from a
// loopback kline server; batches acknowledged as they come; a second run
// looked at and cancelled mid-way.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/chart/loopback_http.hpp"
#include "data/paths/workspace.hpp"
#include "dsl/rustengine/container_keys.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "records/indicator_requests.hpp"
#include "support/env_scope.hpp"
#include "tester/support.hpp"
#include "zuzorir/script_support.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;
using zz::testing::HttpReply;
using zz::testing::LoopbackHttp;

constexpr std::int64_t kT0 = 1'700'000'040'000;
constexpr std::int64_t kMin = 60'000;

// A gentle wave, so the strategy's trades both win and lose.
HttpReply klines(const std::string& target) {
    return zz::testing::kline_page(target, [](std::int64_t t) {
        const double mid = 100 + 2 * std::sin(static_cast<double>(t / kMin) * 0.7);
        return fmt::format(R"("{}","{}","{}","{}","10")", mid, mid + 0.6, mid - 0.5, mid + 0.3);
    });
}

TEST(TesterScript, CompiledStrategyOverCachedHistory) {
    EnvScope env;
    LoopbackHttp http;
    http.route("/klines", klines);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());

    auto root = data::get_workspace_root();
    ASSERT_TRUE(root) << root.error();
    write_strategy_file(*root / "flip.tbc", tester::test::kFlipWat, "Flip");

    const json loader{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 200}, {"page_size", 200},
                      {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                      {"api_base_url", http.base()}};
    const auto run_config = [](const char* id, std::int64_t start, std::int64_t end) {
        auto c = tester::test::config(id, start, end);
        c.symbol = "BTCUSDT";
        c.spread_model = records::spread_model::Fixed{0.01};
        c.strategy_request = records::BatchIndicatorRequest{.tbc_path = "flip.tbc", .instance_id = "chart_1__flip"};
        return records::to_json_value(c);
    };
    const std::int64_t start = kT0 + 20 * kMin;
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event) { return json{{"wait", event}, {"timeout_ms", 10000}}.dump(); };
    const std::vector<std::string> steps = {
        invoke("rust_chart_data_lazy_loader_create",
               {{"instanceId", "rust_lazy_loader_BTCUSDT_1m"}, {"config", loader}}),
        wait("rust_setup_network_listeners"),
        invoke("rust_chart_data_lazy_loader_execute_request",
               {{"instanceId", "rust_lazy_loader_BTCUSDT_1m"}, {"fromMs", kT0}, {"toMs", kT0 + 199 * kMin},
                {"count", 200}, {"dataType", "initial"}}),
        wait("chart_data_updated"),
        invoke("run_backtest", {{"config", run_config("demo", start, start + 29 * kMin)}, {"strategy_code", ""}}),
        invoke("get_active_backtest", json::object()),
        invoke("run_backtest", {{"config", run_config("cut", start, start + 150 * kMin)}, {"strategy_code", ""}}),
        invoke("get_active_backtest", json::object()),
    };
    std::string script;
    for (const auto& s : steps) script += s + "\n";

    std::vector<json> lines;
    std::mutex m;
    std::unique_ptr<SideCaller> side;
    std::size_t requests_before_run = 0;
    bool cut_seen = false;
    std::promise<void> held_batch;
    const auto out = [&](const std::string& line) {
        json j = json::parse(line);
        {
            std::lock_guard l(m);
            lines.push_back(j);
            if (j.value("command", "") == "rust_chart_data_lazy_loader_execute_request")
                requests_before_run = http.targets().size();
        }
        if (j.value("event", "") != "backtest_simulation_batch") return;
        const auto id = j["payload"]["backtest_id"].get<std::string>();
        if (id == "held") {
            held_batch.set_value();
        } else if (id == "demo") {
            side->post("request_more_ticks", {{"id", id}});
        } else if (!std::exchange(cut_seen, true)) {
            side->post("get_active_backtest", json::object());
            side->post("cancel_backtest", {{"backtest_id", id}});
            // The run hands its first batch over on its own thread: held
            // here until both are answered, it cannot finish before the
            // cancel however busy the machine (the commands take no lock the
            // run holds).
            for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 side->replies().size() < 4 && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::istringstream in(script);
    // The held run's batch is seen after the script's last step.
    const tools::KeptSink kept(out);
    EXPECT_EQ(tools::run_script(in, app->dispatcher, kept.sink(), out,
                                [&](const AppHandle& sink) { side = std::make_unique<SideCaller>(app->dispatcher, sink); }),
              0);

    std::vector<json> replies;
    std::map<std::string, std::vector<json>> events;
    for (const auto& j : lines) {
        if (j.contains("command")) replies.push_back(j);
        if (j.contains("event") && j["payload"].is_object() && j["payload"].contains("backtest_id"))
            events[j["event"].get<std::string>() + "/" + j["payload"]["backtest_id"].get<std::string>()].push_back(
                j["payload"]);
    }
    ASSERT_EQ(replies.size(), steps.size() - 2);
    for (const auto& r : replies) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();

    // The history came from the cache the chart filled: the run asked the
    // server only for the warm-up bars before it, if anything.
    EXPECT_LE(http.targets().size(), requests_before_run + 1);
    ASSERT_FALSE(events["backtest_loading_progress/demo"].empty());
    EXPECT_EQ(events["backtest_loading_progress/demo"].back()["progress"], 100.0);
    ASSERT_EQ(events["backtest_initial_data/demo"].size(), 1u);
    ASSERT_EQ(events["backtest_simulation_batch/demo"].size(), 2u);  // under 2,000 ticks
    ASSERT_EQ(events["backtest_simulation_complete/demo"].size(), 1u);

    // The statistics again, from the trade list alone.
    const json& result = replies[2]["value"];
    const json& trades = result["trades"];
    ASSERT_GE(trades.size(), 3u);
    double net = 0, best = 0, worst = 0;
    std::uint32_t won = 0, lost = 0;
    for (const auto& t : trades) {
        EXPECT_GE(t["timestamp"].get<std::int64_t>(), start);
        const double pnl = t["pnl"].get<double>();
        net += pnl;
        if (pnl > 0) ++won, best = std::max(best, pnl);
        if (pnl < 0) ++lost, worst = std::min(worst, pnl);
    }
    EXPECT_EQ(result["totalTrades"], trades.size());
    EXPECT_EQ(result["winningTrades"], won);
    EXPECT_EQ(result["losingTrades"], lost);
    EXPECT_NEAR(result["winRate"].get<double>(), 100.0 * won / trades.size(), 1e-9);
    EXPECT_NEAR(result["largestWin"].get<double>(), best, 1e-9);
    EXPECT_NEAR(result["largestLoss"].get<double>(), worst, 1e-9);
    // A position still open at the last tick is in the list, closed at that
    // tick's bid, so the list alone gives the return the last frame shows.
    const json& last = events["backtest_simulation_batch/demo"].back()["ticks"].back();
    for (const auto& open : last["openPositions"]) {
        auto it = std::find_if(trades.begin(), trades.end(), [&](const json& t) { return t["tradeId"] == open["tradeId"]; });
        ASSERT_NE(it, trades.end());
        EXPECT_EQ((*it)["exitPrice"], last["price"]);
        EXPECT_NEAR((*it)["pnl"].get<double>(), open["pnl"].get<double>(), 1e-9);
    }
    EXPECT_NEAR(result["totalReturn"].get<double>(), net / 10'000 * 100, 1e-9);
    EXPECT_NEAR(result["totalReturn"].get<double>(), (last["account"]["equity"].get<double>() / 10'000 - 1) * 100, 1e-9);
    EXPECT_EQ(result["tickCount"], result["candlesProcessed"].get<std::uint64_t>() * 60);
    EXPECT_EQ(result["dataCompleteness"], 100.0);
    EXPECT_TRUE(replies[3]["value"].is_null());

    // The second run: seen active mid-way, then cancelled with no further
    // acknowledgement, and nothing left active.
    const auto side_replies = side->replies();
    ASSERT_EQ(side_replies.size(), 4u);  // the demo's two acknowledgements, then the two calls
    EXPECT_EQ(side_replies[0].second, true);
    EXPECT_EQ(side_replies[2].second["backtest_id"], "cut");
    EXPECT_EQ(side_replies[3].second, true);
    EXPECT_EQ(events["backtest_simulation_batch/cut"].size(), 1u);
    EXPECT_EQ(events["backtest_simulation_complete/cut"].size(), 1u);
    EXPECT_LT(replies[4]["value"]["tickCount"].get<std::uint64_t>(), 151u * 60);
    EXPECT_TRUE(replies[5]["value"].is_null());

    // Quitting stops a run that waits for an acknowledgement: the drain
    // does not sit out its bound.
    side->post("run_backtest", {{"config", run_config("held", start, start + 150 * kMin)}, {"strategy_code", ""}});
    held_batch.get_future().wait();
    EXPECT_TRUE(app->shutdown(std::chrono::seconds(60)));
    side.reset();
}

}  // namespace
}  // namespace zz::app
