#include <gtest/gtest.h>

#include <fmt/format.h>
#include <future>
#include <set>
#include <thread>

#include "commands/invoke_helpers.hpp"
#include "records/indicator_requests.hpp"
#include "tester/commands.hpp"
#include "tester/reference_statistics.hpp"
#include "tester/support.hpp"
#include "run_fixture.hpp"

namespace zz::tester {
namespace {

using nlohmann::json;
using namespace test;
using run_test::RunTest;

TEST_F(RunTest, FailuresAnswerTheirErrorValue) {
    struct Case {
        const char* name;
        std::function<void(records::BacktestConfig&, World&)> setup;
        json error;
    };
    const Case cases[] = {
        {"no loader for the symbol", [](auto& c, auto&) { c.symbol = "GBPUSD"; },
         {{"DataNotAvailable", "LazyLoader instance 'rust_lazy_loader_GBPUSD_1m' not found."}}},
        {"no history in range", [](auto& c, auto&) { c.start_time = kT0 - 1000 * 24 * 60 * kMin; c.end_time = c.start_time + 10 * kMin; },
         {{"DataNotAvailable", "No data found for the requested range."}}},
        {"strategy file missing",
         [](auto& c, auto&) { c.strategy_request = records::BatchIndicatorRequest{.tbc_path = "gone.tbc", .instance_id = "x"}; },
         {{"StrategyError", "Failed to prepare simulation: Strategy Error: TBC file not found: gone.tbc"}}},
        {"id that routing would split", [](auto& c, auto&) { c.backtest_id = "a_b"; },
         {{"InvalidConfig", "backtest_id 'a_b' must not contain '_'"}}},
        {"empty id", [](auto& c, auto&) { c.backtest_id = ""; }, {{"InvalidConfig", "backtest_id must not be empty"}}},
        {"end before start", [](auto& c, auto&) { c.end_time = c.start_time - kMin; },
         {{"InvalidConfig",
           "The back-test ends before it starts: end_time 1704103140000 (2024-01-01 09:59:00 UTC) is before start_time "
           "1704103200000 (2024-01-01 10:00:00 UTC)"}}},
        {"negative balance", [](auto& c, auto&) { c.initial_balance = -0.5; },
         {{"InvalidConfig", "The initial balance must be zero or more: -0.5"}}},
        {"balance not a number", [](auto& c, auto&) { c.initial_balance = std::nan(""); },
         {{"InvalidConfig", "The initial balance must be zero or more: nan"}}},
        {"indicator file outside the workspace",
         [](auto& c, auto& w) {
             w.check_path = [](std::string_view p) -> std::expected<void, std::string> {
                 if (p.starts_with("..")) return std::unexpected(fmt::format("TBC path is outside the workspace: {}", p));
                 return {};
             };
             c.strategy_request = records::BatchIndicatorRequest{.tbc_path = "flip.tbc", .instance_id = "x"};
             c.indicators = {{.tbc_path = "native::MA", .instance_id = "a"}, {.tbc_path = "../x.tbc", .instance_id = "b"}};
         },
         {{"InvalidConfig", "TBC path is outside the workspace: ../x.tbc"}}},
        {"built-in indicator nobody has",
         [](auto& c, auto&) { c.indicators = {{.tbc_path = "native::MA", .instance_id = "a"}, {.tbc_path = "native::NOPE", .instance_id = "b"}}; },
         {{"InvalidConfig",
           "There is no built-in indicator named 'NOPE' (indicator b): choose one from the list of built-in indicators"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config("fail1", start, start + 10 * kMin);
        world.check_path = nullptr;
        c.setup(cfg, world);
        const int requests = world.history->requests;
        auto r = run_backtest(cfg, "", world.context());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_json(), c.error);
        EXPECT_EQ(backtest_registry().find("fail1"), nullptr);
        // A configuration that cannot run is refused before any history loads.
        if (c.error.contains("InvalidConfig")) {
            EXPECT_EQ(world.history->requests, requests);
        }
    }
}

TEST_F(RunTest, AFailingHistoryChunkIsRetriedAndThenReported) {
    // Two chunks: the first from the warm-up start, the second 10,000 minutes on.
    const std::int64_t warm_start = start - 30'000'000;
    const std::int64_t second = warm_start + 600'000'000;
    auto candles = wave(start - 3 * kMin, 3);
    for (auto c : wave(second + kMin, 5)) candles.push_back(c);
    struct Case {
        int failures;  // of the first chunk; -1 always
        double completeness;
    } cases[] = {{2, 100.0}, {-1, 50.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        world.history = std::make_shared<MemoryHistory>(candles);
        world.history->fail(warm_start, c.failures);
        auto r = run_backtest(config("chunks", start, second + 10 * kMin), "", world.context());
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(json::parse(*r)["dataCompleteness"], c.completeness);
        bool reported = false;
        for (const auto& l : world.sink->of("strategy-log"))
            reported |= l["msg"].get<std::string>().find("could not be loaded: HTTP request failed: 503") != std::string::npos;
        EXPECT_EQ(reported, c.failures < 0);
    }
}

TEST_F(RunTest, StopOutEndsTheReplayWithinTenTicks) {
    // A market falling 5 pips a minute.
    std::vector<Candle> falling;
    for (int i = 0; i < 33; ++i) {
        const double o = 1.1 - 0.0005 * i;
        falling.push_back({start + (i - 3) * kMin, o, o + 0.0001, o - 0.0006, o - 0.0005, 1});
    }
    world.history = std::make_shared<MemoryHistory>(falling);
    auto cfg = strategy_config("stopout");
    // 0.1 lot at 1:1000 needs 10 of margin: a loss of 9 stops the account out.
    cfg.initial_balance = 11;
    cfg.leverage = 1000;
    auto r = run_backtest(cfg, "", world.context());
    ASSERT_TRUE(r);
    std::vector<json> frames;
    for (auto& b : world.sink->of("backtest_simulation_batch"))
        for (auto& f : b["ticks"]) frames.push_back(f);
    auto it = std::find_if(frames.begin(), frames.end(), [](const json& f) { return f["stopSimulation"].get<bool>(); });
    ASSERT_NE(it, frames.end());
    EXPECT_LT(frames.end() - it, 11);
    // The answer counts the candles the replay reached before it halted.
    std::set<std::int64_t> minutes;
    for (const auto& f : frames) minutes.insert(f["timestamp"].get<std::int64_t>() / kMin);
    EXPECT_LT(minutes.size(), 30u);
    EXPECT_EQ(json::parse(*r)["candlesProcessed"], minutes.size());
    bool logged = false;
    for (const auto& l : world.sink->of("strategy-log"))
        logged |= l["instance_id"] == "chart_tester_0__stopout" && l["msg"].get<std::string>().starts_with("🛑 STOP OUT");
    EXPECT_TRUE(logged);
}

// A strategy that fails on every tick it is given in the replay (it traps
// once it reads a price, which the warm-up has none of): the run fails with
// the reason, and the log tells the failure once, not once a tick.
TEST_F(RunTest, AStrategyFailingOnEveryTickFailsTheRun) {
    world.add_module("broken.tbc", R"(
(module
  (import "env" "host_get_market_double" (func $market (param i32 i32 i32 i32) (result f64)))
  (memory (export "memory") 1)
  (data (i32.const 0) "bid")
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32 i32 i32 f64 i32 i32)
    (if (f64.gt (call $market (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 3)) (f64.const 0))
      (then unreachable)))
  (func (export "exit") (param i32 i32)))
)");
    auto cfg = strategy_config("broken");
    cfg.strategy_request->tbc_path = "broken.tbc";
    auto r = run_backtest(cfg, "", world.context());
    ASSERT_FALSE(r);
    const json error = r.error().to_json();
    const std::string text = error.value("StrategyError", "");
    EXPECT_TRUE(text.starts_with("The strategy failed on every one of the 1800 ticks replayed; the first failure: "))
        << error.dump();
    EXPECT_NE(text.find("unreachable"), std::string::npos) << text;
    int told = 0;
    for (const auto& l : world.sink->of("strategy-log"))
        told += l["msg"].get<std::string>().starts_with("The strategy failed on this tick: ");
    EXPECT_EQ(told, 1);
}

// A period with no candle at all (a weekend) completes, replays nothing and
// says why.
TEST_F(RunTest, APeriodWithoutCandlesSaysSoAndCompletes) {
    auto cfg = strategy_config("weekend");
    cfg.start_time = start + 100 * kMin;
    cfg.end_time = start + 200 * kMin;
    auto r = run_backtest(cfg, "", world.context());
    ASSERT_TRUE(r) << r.error().text;
    const json result = json::parse(*r);
    EXPECT_EQ(result["candlesProcessed"], 0);
    EXPECT_EQ(result["tickCount"], 0);
    bool said = false;
    for (const auto& l : world.sink->of("strategy-log"))
        said |= l["msg"].get<std::string>().find("holds no candles") != std::string::npos;
    EXPECT_TRUE(said);
    ASSERT_EQ(world.sink->of("backtest_simulation_complete").size(), 1u);
    EXPECT_EQ(world.sink->of("backtest_simulation_complete")[0], (json{{"backtest_id", "weekend"}}));
}

// The commands over a run that waits for the interface.
TEST_F(RunTest, CommandsSteerARunningBacktest) {
    commands::Dispatcher d;
    d.manage(commands::test_support::placeholder_state());
    auto ctx = std::make_shared<TesterContext>(world.context());
    ASSERT_TRUE(register_tester_commands(d, ctx));
    world.sink->acknowledge = false;
    auto call = [&](std::string name, json payload) {
        auto promise = std::make_shared<std::promise<commands::Reply>>();
        auto future = promise->get_future();
        commands::Invocation inv;
        inv.command = std::move(name);
        inv.payload = std::move(payload);
        inv.origin = std::string(commands::kInternalOrigin);
        inv.app = world.sink;
        inv.responder = [promise](commands::Reply r) { promise->set_value(std::move(r)); };
        EXPECT_TRUE(d.invoke_handler(std::move(inv)));
        return future;
    };
    json cfg = records::to_json_value(strategy_config("steer"));

    auto missing = cfg;
    missing.erase("indicators");
    auto refused = call("run_backtest", {{"config", missing}, {"strategy_code", ""}}).get();
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("missing field `indicators`"), std::string::npos) << refused.json;

    auto running = call("run_backtest", {{"config", cfg}, {"strategy_code", ""}});
    world.sink->wait_for("backtest_simulation_batch");
    auto active = json::parse(call("get_active_backtest", json::object()).get().json);
    EXPECT_EQ(active["backtest_id"], "steer");
    EXPECT_EQ(active["config"]["symbol"], "EURUSD");
    EXPECT_TRUE(active["start_time"].get<std::string>().ends_with("Z"));

    auto twin = call("run_backtest", {{"config", cfg}, {"strategy_code", ""}}).get();
    EXPECT_EQ(json::parse(twin.json), (json{{"InvalidConfig", "Back-test 'steer' is already running"}}));

    // Each acknowledgement lets exactly one more batch go; a cancel while
    // the last one is outstanding ends the run without waiting for it.
    EXPECT_EQ(call("request_more_ticks", {{"id", "steer"}}).get().json, "true");
    EXPECT_EQ(call("request_more_ticks", {{"id", "nobody"}}).get().json, "false");
    world.sink->wait_for("backtest_simulation_batch", 2);
    EXPECT_EQ(call("cancel_backtest", {{"backtest_id", "steer"}}).get().json, "true");
    auto done = running.get();
    ASSERT_TRUE(done.ok) << done.json;
    // The answer counts the candles the replay reached, not the period's.
    const json result = json::parse(done.json);
    const auto ticks = result["tickCount"].get<std::uint64_t>();
    EXPECT_EQ(result["candlesProcessed"], (ticks + 59) / 60);
    EXPECT_EQ(world.sink->of("backtest_simulation_batch").size(), 2u);
    EXPECT_EQ(world.sink->names().back(), "backtest_simulation_complete");
    EXPECT_EQ(call("get_active_backtest", json::object()).get().json, "null");
}

// A strategy that reads the price on every tick and, from its `from`-th
// replayed tick on (the warm-up has no price), never returns.
std::string spinning_module(int from) {
    return fmt::format(R"(
(module
  (import "env" "host_get_market_double" (func $market (param i32 i32 i32 i32) (result f64)))
  (memory (export "memory") 1)
  (data (i32.const 0) "bid")
  (global $priced (mut i32) (i32.const 0))
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32 i32 i32 f64 i32 i32)
    (if (f64.gt (call $market (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 3)) (f64.const 0))
      (then
        (global.set $priced (i32.add (global.get $priced) (i32.const 1)))
        (if (i32.ge_u (global.get $priced) (i32.const {}))
          (then (loop $spin (br $spin)))))))
  (func (export "exit") (param i32 i32)))
)",
                       from);
}

// The first call past the time limit ends the run with the reason: the
// ticks after it are not called (each would only reach the limit again).
TEST_F(RunTest, TheFirstCallPastItsTimeLimitEndsTheRun) {
    world.add_module("spin.tbc", spinning_module(5));
    auto cfg = strategy_config("overrun");
    cfg.strategy_request->tbc_path = "spin.tbc";
    auto ctx = world.context();
    ctx.call_deadline = std::chrono::milliseconds(1000);
    auto r = run_backtest(cfg, "", ctx);
    ASSERT_FALSE(r) << "the run succeeded: " << *r;
    const std::string why = r.error().to_json().value("StrategyError", "");
    EXPECT_TRUE(why.starts_with("The strategy was stopped: one call took longer than its time limit")) << why;
    EXPECT_NE(why.find("1000 ms"), std::string::npos) << why;
    // Four ticks that returned and the one that overran, each with its frame.
    std::vector<json> frames;
    for (auto& b : world.sink->of("backtest_simulation_batch"))
        for (auto& f : b["ticks"]) frames.push_back(f);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames.back()["timestamp"], start + 4 * 1000);
}

// While the strategy's call is stuck (its replay holds the run's lock and
// never lets it go until the call ends), the commands answer at once: the
// active run is named and a cancel ends the run, not the call's time limit.
TEST_F(RunTest, CommandsAnswerWhileAStrategyCallIsStuck) {
    world.add_module("stuck.tbc", spinning_module(1));
    commands::Dispatcher d;
    d.manage(commands::test_support::placeholder_state());
    auto ctx = std::make_shared<TesterContext>(world.context());
    // Far past the test: only the cancel can end the call.
    ctx->call_deadline = std::chrono::minutes(10);
    ASSERT_TRUE(register_tester_commands(d, ctx));
    auto call = [&](std::string name, json payload) {
        auto promise = std::make_shared<std::promise<commands::Reply>>();
        auto future = promise->get_future();
        commands::Invocation inv;
        inv.command = std::move(name);
        inv.payload = std::move(payload);
        inv.origin = std::string(commands::kInternalOrigin);
        inv.app = world.sink;
        inv.responder = [promise](commands::Reply r) { promise->set_value(std::move(r)); };
        EXPECT_TRUE(d.invoke_handler(std::move(inv)));
        return future;
    };
    auto cfg = strategy_config("stuck");
    cfg.strategy_request->tbc_path = "stuck.tbc";
    auto running = call("run_backtest", {{"config", records::to_json_value(cfg)}, {"strategy_code", ""}});
    world.sink->wait_for("backtest_initial_data");
    auto run = backtest_registry().find("stuck");
    ASSERT_NE(run, nullptr);
    // The replay takes the run's lock before its first tick, whose call
    // never returns: from then on the lock stays held.
    while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready && run->mutex.try_lock_shared()) {
        run->mutex.unlock_shared();
        std::this_thread::yield();
    }
    ASSERT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the run ended before its call got stuck: " << running.get().json;
    // A limit on a fault, not a wait: a command that waits on the call
    // would answer only after ten minutes.
    constexpr auto kLimit = std::chrono::seconds(60);
    auto active = call("get_active_backtest", json::object());
    const bool answered = active.wait_for(kLimit) == std::future_status::ready;
    EXPECT_TRUE(answered) << "get_active_backtest waited on the strategy's call";
    if (answered) {
        EXPECT_EQ(json::parse(active.get().json).value("backtest_id", ""), "stuck");
    }
    auto cancel = call("cancel_backtest", {{"backtest_id", "stuck"}});
    const bool cancelled = cancel.wait_for(kLimit) == std::future_status::ready;
    EXPECT_TRUE(cancelled) << "cancel_backtest waited on the strategy's call";
    // A failed check must not leave the call running past the test.
    if (!answered || !cancelled) run->stop_calls->store(true);
    if (cancelled) {
        EXPECT_EQ(cancel.get().json, "true");
    }
    auto done = running.get();
    ASSERT_TRUE(done.ok) << done.json;
    const json result = json::parse(done.json);
    EXPECT_TRUE(result["cancelled"].get<bool>()) << done.json;
    // The stuck tick, and at most those up to the replay's next stop check.
    EXPECT_GE(result["tickCount"].get<int>(), 1) << done.json;
    EXPECT_LE(result["tickCount"].get<int>(), 10) << done.json;
}

}  // namespace
}  // namespace zz::tester
