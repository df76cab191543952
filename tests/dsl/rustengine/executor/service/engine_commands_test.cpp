#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>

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
    ASSERT_TRUE(runtime::drain(std::chrono::seconds(10)));
    EXPECT_TRUE(events_of("strategy-log").empty());
    start_engine_task();

    r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", request("ws__b")}});
    EXPECT_TRUE(r.ok) << r.json;
    ASSERT_TRUE(sink->wait_count("strategy-log", 1));
    EXPECT_EQ(events_of("strategy-log")[0], json({{"msg", "Strategy 'b' Executed Successfully on EURUSD M5"}, {"instance_id", "ws__b"}}));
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
    auto state = nlohmann::ordered_json::parse(r.json);
    std::vector<std::string> keys;
    for (auto& [k, v] : state.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"indicators", "strategyState", "executionTimeMs", "symbol", "timeframe",
                                              "strategyName", "instanceId"}));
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
    EXPECT_EQ(json::parse(r.json)["indicators"][0]["series"][1], json({1}));
    r = execute("EURUSD", "ws__a", {{"period", 20}});
    ASSERT_TRUE(r.ok) << r.json;
    auto changed = json::parse(r.json)["indicators"][0]["series"];
    EXPECT_EQ(changed[2].size(), 6u);
    EXPECT_EQ(changed[2][0], 20);
    EXPECT_EQ(changed[1][0], 1);

    ASSERT_TRUE(invoke("dsl_register_strategy", {{"symbol", "GBPUSD"}, {"timeframe", "M5"}, {"request", request("ws__b")}}).ok);

    // The eleventh distinct key is refused, by both commands; known keys still pass.
    for (int i = 0; handle->executor().registry().size() < 10; ++i)
        ASSERT_TRUE(invoke("dsl_register_strategy",
                           {{"symbol", "EURUSD"}, {"timeframe", "H1"}, {"request", request("fill" + std::to_string(i))}})
                        .ok);
    const std::string limit =
        "Maximum limit of 10 active strategies reached. Please delete an active strategy before adding a new one.";
    r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", request("ws__new")}});
    EXPECT_EQ(err_text(r), limit);
    const auto updates = events_of("strategy_update").size();
    r = execute("EURUSD", "ws__new", json::object());
    EXPECT_EQ(err_text(r), limit);
    EXPECT_EQ(events_of("strategy_update").size(), updates);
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
    EXPECT_EQ(handle->executor().registry().size(), 8u);
}

}  // namespace
}  // namespace zz::engine
