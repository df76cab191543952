/*
 * Drives the engine's commands end to end: registration, execution and removal go in as JSON and
 * are checked through the reply, the events in the sink and the size of the registry. One part
 * covers refused paths and the life of ordinary instances. The other uses a strategy whose second
 * tick loops forever, to see it ended by a removal or by its deadline. Work posted in the
 * background finishes in its own time, so checks on events first wait for a count or drain the
 * runtime.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>

#include "commands/invoke.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "dsl/rustengine/executor/service/engine_commands.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "records/metadata_json.hpp"
#include "runtime/runtime.hpp"
#include "commands/invoke_helpers.hpp"
#include "engine_commands_fixture.hpp"
#include "service_test_files.hpp"
#include "support/env_scope.hpp"

namespace zz::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using commands::test_support::err_text;
using commands_test::bars;
using commands_test::EngineCommands;
using commands_test::strategy_meta;
using commands_test::write_module;
using service_test::write_text;

TEST_F(EngineCommands, RegistrationRefusesAModuleItCannotRun) {
    // The link lies inside the workspace but its target does not, so a check on the name alone
    // would let it through. Its error quotes the full path with the .tbc suffix, while the other
    // three quote the request's text.
    fs::create_symlink("/etc/passwd", root / "Linked.tbc");
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"Missing", "TBC file not found: Missing"},
        {"../../../outside", "Path is outside the workspace: ../../../outside"},
        {"/etc/passwd", "Path is outside the workspace: /etc/passwd"},
        {"Linked", "Path is outside the workspace: " + (root / "Linked.tbc").string()},
    };
    for (const auto& c : cases) {
        auto r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"},
                                                  {"timeframe", "M5"},
                                                  {"request", {{"tbcPath", c.path}, {"instanceId", "x"}, {"parameters", json::object()}}}});
        EXPECT_EQ(err_text(r), c.error) << c.path;
    }
    EXPECT_EQ(handle->executor().registry().size(), 0u);
}

TEST_F(EngineCommands, RegistrationRunsAndRemoval) {
    write_module(root / "Alpha.tbc", records::module_metadata::Strategy{strategy_meta("Alpha")}, strategy_wasm);
    // Before the engine task has run the executors are silent.
    auto r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", request("ws__a")}});
    EXPECT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
    // Drained before looking, since an absent event proves nothing while tasks are still pending.
    ASSERT_TRUE(runtime::drain(std::chrono::seconds(10)));
    EXPECT_TRUE(events_of("strategy-log").empty());
    start_engine_task();

    r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", request("ws__b")}});
    EXPECT_TRUE(r.ok) << r.json;
    ASSERT_TRUE(sink->wait_count("strategy-log", 1));
    EXPECT_EQ(events_of("strategy-log")[0], json({{"msg", "Strategy 'b' Executed Successfully on EURUSD M5"}, {"instance_id", "ws__b"}}));
    // This refused request adds no instance: the count of 3 further down is made up of ws__a,
    // ws__b and ws__g.
    r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", {{"tbcPath", "Alpha"}, {"instanceId", "x"}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(err_text(r).find("missing field `parameters`"), std::string::npos) << r.json;

    // No candles for the symbol: the executor's text, and the instance stays
    // registered, without a log that says it was executed.
    r = execute("GBPUSD", "ws__g", json::object());
    EXPECT_EQ(err_text(r), "No M1 data cached for 'GBPUSD'. LazyLoader not initialized yet.");
    EXPECT_EQ(handle->executor().registry().size(), 3u);
    ASSERT_TRUE(runtime::drain(std::chrono::seconds(10)));
    for (const auto& log : events_of("strategy-log"))
        EXPECT_EQ(log["msg"].get<std::string>().find("on GBPUSD"), std::string::npos) << log.dump();

    candles.merge("EURUSD", bars(30));
    r = execute("EURUSD", "ws__a", {{"period", 10}});
    ASSERT_TRUE(r.ok) << r.json;
    // ordered_json keeps the keys as they stand in the text, so the comparison below also fixes
    // their order; plain json would sort them.
    auto state = nlohmann::ordered_json::parse(r.json);
    std::vector<std::string> keys;
    for (auto& [k, v] : state.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"indicators", "strategyState", "executionTimeMs", "symbol", "timeframe",
                                              "strategyName", "instanceId"}));
    // Series follow the buffer order, so 1 is Inits and 2 is Period. An init count of 1 in all six
    // bars means init ran once before the tick.
    const auto& ind = state["indicators"][0];
    EXPECT_EQ(ind["timestamps"].size(), 6u);  // thirty minutes in M5 bars
    EXPECT_EQ(ind["series"][1], json({1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(ind["series"][2][0], 10);
    ASSERT_TRUE(sink->wait_count("strategy_update", 1));
    EXPECT_EQ(events_of("strategy_update")[0]["indicators"], json(state["indicators"]));

    // The same parameters: the instance resumes at its last bar without
    // init; a changed value starts a new instance whose init sees it.
    r = execute("EURUSD", "ws__a", {{"period", 10}});
    ASSERT_TRUE(r.ok) << r.json;
    // Starting at bar 5 leaves one value in the reply instead of six; its count of 1 still comes
    // from the first run's init.
    EXPECT_EQ(json::parse(r.json)["indicators"][0]["series"][1], json({1}));
    r = execute("EURUSD", "ws__a", {{"period", 20}});
    ASSERT_TRUE(r.ok) << r.json;
    auto changed = json::parse(r.json)["indicators"][0]["series"];
    EXPECT_EQ(changed[2].size(), 6u);
    EXPECT_EQ(changed[2][0], 20);
    // A new instance begins with zeroed memory, so its count is 1; running init again in the old
    // instance would have given 2.
    EXPECT_EQ(changed[1][0], 1);

    // The same id on a second symbol is an entry of its own, making four. It gives the removal
    // further down two entries to take.
    ASSERT_TRUE(invoke("dsl_register_strategy", {{"symbol", "GBPUSD"}, {"timeframe", "M5"}, {"request", request("ws__b")}}).ok);

    // The eleventh distinct key is refused, by both commands; known keys still pass.
    for (int i = 0; handle->executor().registry().size() < 10; ++i)
        ASSERT_TRUE(invoke("dsl_register_strategy",
                           {{"symbol", "EURUSD"}, {"timeframe", "H1"}, {"request", request("fill" + std::to_string(i))}})
                        .ok);
    // Six fill registrations on H1, fill0 to fill5, have brought the registry from four to ten.
    const std::string limit =
        "Maximum limit of 10 active strategies reached. Please delete an active strategy before adding a new one.";
    r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", request("ws__new")}});
    EXPECT_EQ(err_text(r), limit);
    const auto updates = events_of("strategy_update").size();
    r = execute("EURUSD", "ws__new", json::object());
    EXPECT_EQ(err_text(r), limit);
    EXPECT_EQ(events_of("strategy_update").size(), updates);
    // ws__a on EURUSD M5 is already one of the ten, so registering it again adds nothing and
    // passes at the limit.
    EXPECT_TRUE(invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", request("ws__a")}}).ok);

    // Removal goes by id on every symbol; an unknown id still answers and tells.
    for (const char* id : {"ws__b", "never"}) {
        r = invoke("dsl_unregister_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"instanceId", id}});
        EXPECT_EQ(r.json, "null");
    }
    // Each removal runs as its own task: the two may finish in either order.
    ASSERT_TRUE(sink->wait_count("strategy_purged", 2));
    auto purged = events_of("strategy_purged");
    std::sort(purged.begin(), purged.end());
    EXPECT_EQ(purged, (std::vector<json>{"never", "ws__b"}));
    auto logs = events_of("strategy-log");
    for (const char* msg : {"Strategy 'b' Removed.", "Strategy 'never' Removed."})
        EXPECT_TRUE(std::ranges::any_of(logs, [&](const json& j) { return j["msg"] == msg; })) << msg;
    // Ten less the EURUSD and GBPUSD entries of ws__b; the unknown id took none.
    EXPECT_EQ(handle->executor().registry().size(), 8u);
}


// --- A live strategy that never returns -------------------------------------------

// Prints "spinning" at its second tick and then never returns.
constexpr std::string_view kSpinWat = R"(
(module
  (import "env" "host_print" (func $print (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 1024) "spinning")
  (global $ticks (mut i32) (i32.const 0))
  (func (export "init") (param i32 i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32 i32 i32 f64 i32 i32)
    (global.set $ticks (i32.add (global.get $ticks) (i32.const 1)))
    (if (i32.ge_s (global.get $ticks) (i32.const 2))
      (then (call $print (i32.const 1024) (i32.const 8)) (loop $spin (br $spin)))))
  (func (export "exit") (param i32 i32)))
)";

// TEST_F builds its fixture without arguments, so the deadline is passed as a template argument.
// SetUp leaves a live instance that has used up its one returning tick: the next tick of that same
// instance prints and then loops.
template <int DeadlineMs>
class SpinningStrategy : public EngineCommands {
protected:
    SpinningStrategy() { call_deadline = std::chrono::milliseconds(DeadlineMs); }
    void SetUp() override {
        EngineCommands::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only; this keeps the setup
        // from going on without an engine.
        if (HasFatalFailure()) return;
        auto wasm = wasm::test::wat(kSpinWat);
        ASSERT_TRUE(wasm) << wasm.error();
        write_module(root / "Spin.tbc", records::module_metadata::Strategy{strategy_meta("Spin")}, *wasm);
        candles.merge("EURUSD", bars(30));
        start_engine_task();
        // The first tick returns: the instance is live and registered.
        auto first = execute("EURUSD", "ws__spin", json::object(), "Spin");
        ASSERT_TRUE(first.ok) << first.json;
    }
    // Waits for the strategy's own line: its call is then in its loop.
    bool wait_spinning() {
        // Looks at event n - 1 once n have arrived, so the lines are checked in turn and none is
        // skipped. It gives up when no further line comes within 60 seconds.
        for (std::size_t n = 1; sink->wait_count("strategy-log", n, std::chrono::seconds(60)); ++n)
            if (events_of("strategy-log")[n - 1]["msg"] == "spinning") return true;
        return false;
    }
    bool told(std::string_view words) const {
        for (const auto& p : sink->payloads("strategy-log"))
            if (p.find(words) != std::string::npos) return true;
        return false;
    }
    // Log lines and the removal's events are posted apart: either may come first.
    bool wait_told(std::string_view words) {
        // A new arrival triggers a search over all lines so far, so words that came before this
        // call are found as well.
        for (std::size_t n = 1; sink->wait_count("strategy-log", n, std::chrono::seconds(60)); ++n)
            if (told(words)) return true;
        return false;
    }
};

// A deadline far beyond the test's waits: only a stop that does not wait for
// it can end the call in time.
using RemovedSpinningStrategy = SpinningStrategy<120'000>;
using OverrunningStrategy = SpinningStrategy<1'500>;

TEST_F(RemovedSpinningStrategy, RemovalStopsTheCallInProgressAtOnce) {
    // The call blocks, so it runs on its own thread. A future from std::async waits for its task
    // when destroyed, so a failed ASSERT below still holds the test until the call has ended, and
    // the captured fixture stays valid.
    auto spinning = std::async(std::launch::async, [&] { return execute("EURUSD", "ws__spin", json::object(), "Spin"); });
    ASSERT_TRUE(wait_spinning()) << "the second tick never started";
    auto removal = std::async(std::launch::async, [&] {
        return invoke("dsl_unregister_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"instanceId", "ws__spin"}});
    });
    // Sixty seconds is half of this fixture's 120-second deadline, so a removal that waited for
    // the deadline would miss it.
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the removal waited for the call in progress";
    EXPECT_EQ(removal.get().json, "null");
    ASSERT_EQ(spinning.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the call was not stopped";
    const auto r = spinning.get();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(err_text(r).find("was stopped"), std::string::npos) << r.json;
    ASSERT_TRUE(sink->wait_count("strategy_purged", 1));
    EXPECT_EQ(events_of("strategy_purged")[0], "ws__spin");
    EXPECT_EQ(handle->executor().registry().size(), 0u);
    // The call has to end by being stopped; a mention of the deadline would mean that its time had
    // run out instead.
    EXPECT_FALSE(told("deadline"));
}

TEST_F(OverrunningStrategy, ACallPastItsDeadlineEndsTheStrategyInWords) {
    // The next candle runs it on the candle path, where nobody waits for it.
    const double c = 1.2;
    // The loaded bars cover minutes 0 to 29, so minute 30 opens a new M5 bar and brings the second
    // tick, the one that loops.
    handle->executor().on_new_m1_candle("EURUSD", {commands_test::kT0 + 30 * commands_test::kMin, c, c, c, c, 1});
    ASSERT_TRUE(wait_spinning());
    // No command asked for this removal, so the purge has to come from the overrun itself.
    ASSERT_TRUE(sink->wait_count("strategy_purged", 1, std::chrono::seconds(60))) << "the strategy was left registered";
    EXPECT_TRUE(wait_told("Strategy 'spin' stopped: ")) << "no word of why it ended";
    EXPECT_TRUE(told("exceeded its deadline of 1500 ms"));
    EXPECT_EQ(handle->executor().registry().size(), 0u);
    // Ended: later candles no longer call it.
    handle->executor().on_new_m1_candle("EURUSD", {commands_test::kT0 + 31 * commands_test::kMin, c, c, c, c, 1});
    // Work posted for the second candle has to finish before the lines are counted, or a further
    // "spinning" could arrive too late to be seen.
    ASSERT_TRUE(runtime::drain(std::chrono::seconds(30)));
    std::size_t spins = 0;
    for (const auto& log : events_of("strategy-log")) spins += log["msg"] == "spinning";
    EXPECT_EQ(spins, 1u);
}

}  // namespace
}  // namespace zz::engine
