/*
 * Gives command tests a complete engine in a workspace of their own: modules are sealed to disk,
 * commands go in by name as JSON, and replies and events are read back as JSON. SetUp builds the
 * handle over the fixture's candle cache and symbol registry and registers the commands, so the
 * engine sees candles that a test merges later. The sink is handed over in start_engine_task, so a
 * test that expects events calls it first. TearDown drains background work before it releases the
 * handle.
 */
#pragma once
// The engine commands under test: a dispatcher with the engine's commands over
// a workspace of its own, a strategy module that writes known series, and a
// sink that waits for events.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "commands/invoke.hpp"
#include "commands/invoke_helpers.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "dsl/rustengine/executor/service/engine_commands.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "runtime/runtime.hpp"
#include "support/env_scope.hpp"
#include "support/waiting_sink.hpp"

namespace zz::engine::commands_test {

namespace fs = std::filesystem;
using nlohmann::json;
using commands::test_support::call;

inline constexpr std::int64_t kMin = 60'000;
inline constexpr std::int64_t kT0 = 1'704'067'200'000;  // Monday 00:00 UTC

// Per bar from the start index on: slot 0 = close * 2, slot 1 = how often
// init ran, slot 2 = the period parameter init received.
inline constexpr std::string_view kStrategyWat = R"(
(module
  (memory (export "memory") 1)
  (func (export "init") (param $s i32) (param $len i32) (param $period i32) (result i32)
    (f64.store (local.get $s) (f64.convert_i32_s (local.get $period)))
    (f64.store offset=8 (local.get $s) (f64.add (f64.load offset=8 (local.get $s)) (f64.const 1)))
    (i32.const 1))
  (func (export "tick") (param $c i32) (param $h i32) (param $l i32) (param $o i32) (param $v i32) (param $t i32)
        (param $n i32) (param $s i32) (param $sl i32) (param $pt f64) (param $dg i32) (param $k i32)
    (local $i i32)
    (local.set $i (local.get $k))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store (i32.add (local.get $s) (i32.shl (i32.add (i32.const 1024) (local.get $i)) (i32.const 3)))
        (f64.mul (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3)))) (f64.const 2)))
      (f64.store (i32.add (local.get $s) (i32.shl (i32.add (i32.add (i32.const 1024) (local.get $n)) (local.get $i)) (i32.const 3)))
        (f64.load offset=8 (local.get $s)))
      (f64.store (i32.add (local.get $s) (i32.shl (i32.add (i32.add (i32.const 1024) (i32.shl (local.get $n) (i32.const 1))) (local.get $i)) (i32.const 3)))
        (f64.load (local.get $s)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next))))
  (func (export "exit") (param i32 i32)))
)";

inline records::StrategyMetadata strategy_meta(std::string name) {
    records::StrategyMetadata m;
    m.name = std::move(name);
    records::ParameterDefinition period;
    period.name = "period";
    period.param_type = records::ParameterType::Int;
    period.default_value = records::parameter_value::Int{14};
    m.parameters.push_back(period);
    records::IndicatorMetadata inner;
    // The names follow the order in which kStrategyWat lays out its slots, n values apart after
    // the 1024 globals: with n = 6, Main starts at value 1024, Inits at 1030 and Period at 1036.
    // Changing one order without the other mislabels the series.
    for (auto [i, n] : {std::pair{0, "Main"}, {1, "Inits"}, {2, "Period"}}) {
        records::BufferDisplaySettings b;
        b.index = i;
        b.name = n;
        b.color = "red";
        b.width = 1;
        inner.display_settings.buffers.push_back(b);
    }
    m.display_settings.buffers = inner.display_settings.buffers;
    m.sub_indicators.push_back({.internal_name = "fast", .metadata = inner});
    return m;
}

inline void write_module(const fs::path& path, records::ModuleMetadata meta, std::vector<std::uint8_t> wasm) {
    records::TbcBytecode bc;
    bc.wasm_bytes = std::move(wasm);
    bc.metadata = std::move(meta);
    auto sealed = rustengine::seal_tbc_bytecode(rustengine::ContainerKeys{}, bc);
    // A failed ASSERT returns from this helper only; the calling test runs on without the file.
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(rustengine::write_tbc_file(path, *sealed));
}

inline std::vector<records::Candle> bars(int count) {
    std::vector<records::Candle> out;
    for (int i = 0; i < count; ++i) {
        const double c = 1.1 + 0.001 * i;
        // Bar 29 starts at kT0 + 1,740,000 and closes at 1.129. As kT0 is midnight, thirty bars
        // fill exactly six M5 bars, with no partial one at either end.
        out.push_back({kT0 + i * kMin, c, c + 0.0005, c - 0.0005, c, 10});
    }
    return out;
}

// --- Commands ---------------------------------------------------------------------

class EngineCommands : public ::testing::Test {
protected:
    void SetUp() override {
        root = env.home() / "Documents" / "Zuzorir" / "trading";
        fs::create_directories(root);
        records::SymbolMetadata s;
        s.symbol = "EURUSD";
        s.digits = 5;
        s.point = 0.00001;
        symbols.put_list({s});
        EngineServiceOptions o;
        // The lambda keeps a copy of the path, so the engine's options do not point into the
        // fixture.
        o.workspace_root = [r = root]() -> std::expected<fs::path, std::string> { return r; };
        // Read once here: a derived fixture that wants another deadline has to set it in its
        // constructor, before gtest calls SetUp.
        o.engine.call_deadline = call_deadline;
        handle = std::make_shared<EngineHandle>(std::move(o), candles, symbols);
        d.manage(commands::test_support::placeholder_state());
        ASSERT_TRUE(register_engine_commands(d, handle));
        auto wasm = wasm::test::wat(kStrategyWat);
        ASSERT_TRUE(wasm) << wasm.error();
        strategy_wasm = *wasm;
    }
    void TearDown() override {
        // Posted log tasks use the engine: let them finish first.
        ASSERT_TRUE(runtime::drain(std::chrono::seconds(10)));
        handle.reset();
    }
    // Left out of SetUp so that a test can run commands while the engine still has no sink.
    void start_engine_task() {
        engine_background_task(handle, sink);
        // Drained so that a test's next command meets an engine whose start task has finished.
        ASSERT_TRUE(runtime::drain(std::chrono::seconds(10)));
    }
    // An absent reply throws from value() and so fails the test; a command's own error comes back
    // inside the Reply for the test to inspect.
    commands::Reply invoke(const std::string& name, json args) { return call(d, name, std::move(args)).value(); }
    commands::Reply execute(const std::string& symbol, const std::string& id, json params, std::string path = "Alpha") {
        return invoke("execute_strategy_with_params", {{"tbcPath", path},
                                                       {"instanceId", id},
                                                       {"userParameters", std::move(params)},
                                                       {"symbol", symbol},
                                                       {"timeframe", "M5"}});
    }
    // The payloads of the events of `name` so far, parsed.
    std::vector<json> events_of(std::string_view name) const {
        std::vector<json> out;
        for (const auto& p : sink->payloads(name)) out.push_back(json::parse(p));
        return out;
    }
    // The empty parameters object has to be there: registration refuses a request without that
    // field.
    json request(const std::string& id) {
        return {{"tbcPath", "Alpha"}, {"instanceId", id}, {"parameters", json::object()}};
    }

    std::chrono::milliseconds call_deadline{5000};
    testing::EnvScope env;
    fs::path root;
    // The cache and the registry are declared before handle, so they are destroyed after it even
    // if TearDown stops early at its ASSERT.
    executor::M1Cache candles;
    market::SymbolMetadataRegistry symbols;
    std::shared_ptr<testing::WaitingSink> sink = std::make_shared<testing::WaitingSink>();
    std::shared_ptr<EngineHandle> handle;
    commands::Dispatcher d;
    std::vector<std::uint8_t> strategy_wasm;
};

}  // namespace zz::engine::commands_test
