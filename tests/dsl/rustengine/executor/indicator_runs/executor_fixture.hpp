/*
 * Gives each test a fresh indicator executor together with the means to drive it: repeatable
 * candles, four small WebAssembly modules in text form, and helpers that turn both into runs.
 * write_indicator seals a module into the temporary workspace and returns a relative path, which
 * input() takes as the reference of a run over the candles passed with it. A module that returns
 * several series writes their count into element 0 of its result and the series one after another
 * from element 1, n values each. Posted work runs inline, and events and strategy updates are
 * recorded, so a test can check them as soon as a call returns.
 */
#pragma once
// The indicator executor under test: a workspace of its own with a symbol's
// metadata, candles from a formula, and the modules most cases run.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>

#include <fmt/format.h>

#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "dsl/rustengine/tbc_container.hpp"

namespace zz::executor::executor_test {

using nlohmann::json;
inline constexpr std::int64_t kMin = 60'000;
// The start lies on a full hour, so minutes group into H1 candles without a partial first one: 180
// minutes from here give exactly three.
inline constexpr std::int64_t kT0 = 1'704'067'200'000;  // Monday 00:00 UTC

// Two series: the closes, and the closes times the period parameter.
inline constexpr std::string_view kTwoSeriesWat = R"(
(module
  (memory (export "memory") 1)
  (func (export "calculate") (param $c i32) (param i32 i32 i32 i32) (param $n i32) (param $r i32) (param i32 i32 i32)
        (param f64 i32 i32 i32) (param $period i32)
    (local $i i32) (local $x f64)
    (f64.store (local.get $r) (f64.const 2))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (local.set $x (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3)))))
      (f64.store offset=8 (i32.add (local.get $r) (i32.shl (local.get $i) (i32.const 3))) (local.get $x))
      (f64.store offset=8 (i32.add (local.get $r) (i32.shl (i32.add (local.get $n) (local.get $i)) (i32.const 3)))
        (f64.mul (local.get $x) (f64.convert_i32_s (local.get $period))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next))))
  (func (export "exit") (param i32 i32)))
)";

// One series: the closes plus whatever its own sub-indicator "p" (this very
// file) returns, so every level of nesting adds one close.
inline constexpr std::string_view kSelfFetchWat = R"(
(module
  (import "env" "host_custom_source" (func $source (param i32 i32)))
  (import "env" "host_custom_bind" (func $bind (param i32 i32 i32 i32)))
  (import "env" "host_custom_fetch" (func $fetch (param i32 i32 i32 i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "p")
  (data (i32.const 32) "indicators/selfie.tbc")
  (func (export "calculate") (param $c i32) (param i32 i32 i32 i32) (param $n i32) (param $r i32) (param i32 i32 i32)
        (param f64 i32 i32 i32)
    (local $i i32)
    (call $source (i32.const 32) (i32.const 21))
    (call $bind (i32.const 16) (i32.const 1) (i32.const 32) (i32.const 21))
    (call $fetch (i32.const 16) (i32.const 1) (i32.const 0) (i32.const 4096) (local.get $n))
    (f64.store (local.get $r) (f64.const 1))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store offset=8 (i32.add (local.get $r) (i32.shl (local.get $i) (i32.const 3)))
        (f64.add (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3))))
                 (f64.load offset=4096 (i32.shl (local.get $i) (i32.const 3)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))))
)";

// A built-in sub-indicator: MA with its first parameter 2 on the chart's
// symbol at H1, buffer 0 fetched into 8192 and a buffer that does not exist
// (5) into 16384; both are returned as the module's two series.
inline constexpr std::string_view kNativeFetchWat = R"(
(module
  (import "env" "host_native_source" (func $source (param i32 i32)))
  (import "env" "host_native_init" (func $init (param i32 i32 i32 i32)))
  (import "env" "host_native_parameter" (func $param (param i32 i32 i32)))
  (import "env" "host_native_bind" (func $bind (param i32 i32 i32 i32)))
  (import "env" "host_native_fetch" (func $fetch (param i32 i32 i32 i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "native::MA")
  (data (i32.const 32) "p")
  (data (i32.const 40) "EURUSD")
  (data (i32.const 48) "H1")
  (data (i32.const 56) "2")
  (func (export "calculate") (param i32 i32 i32 i32 i32) (param $n i32) (param $r i32) (param i32 i32 i32)
        (param f64 i32 i32 i32)
    (local $i i32)
    (call $source (i32.const 16) (i32.const 10))
    (call $init (i32.const 40) (i32.const 6) (i32.const 48) (i32.const 2))
    (call $param (i32.const 0) (i32.const 56) (i32.const 1))
    (call $bind (i32.const 32) (i32.const 1) (i32.const 16) (i32.const 10))
    (call $fetch (i32.const 32) (i32.const 1) (i32.const 5) (i32.const 16384) (local.get $n))
    (call $fetch (i32.const 32) (i32.const 1) (i32.const 0) (i32.const 8192) (local.get $n))
    (f64.store (local.get $r) (f64.const 2))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store offset=8 (i32.add (local.get $r) (i32.shl (local.get $i) (i32.const 3)))
        (f64.load offset=8192 (i32.shl (local.get $i) (i32.const 3))))
      (f64.store offset=8 (i32.add (local.get $r) (i32.shl (i32.add (local.get $n) (local.get $i)) (i32.const 3)))
        (f64.load offset=16384 (i32.shl (local.get $i) (i32.const 3))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))))
)";

// Keeps each close from the start index on in its series grid (slot 0, after
// the 1024 global cells) and returns the oldest kept value at every candle.
inline constexpr std::string_view kStateSlotWat = R"(
(module
  (memory (export "memory") 1)
  (func (export "calculate") (param $c i32) (param i32 i32 i32 i32) (param $n i32) (param $r i32) (param i32)
        (param $k i32) (param i32) (param f64 i32) (param $s i32) (param i32)
    (local $i i32)
    (local.set $i (local.get $k))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store offset=8192 (i32.add (local.get $s) (i32.shl (local.get $i) (i32.const 3)))
        (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (local.set $i (i32.const 0))
    (block $done2 (loop $next2
      (br_if $done2 (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store (i32.add (local.get $r) (i32.shl (local.get $i) (i32.const 3))) (f64.load offset=8192 (local.get $s)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next2)))))
)";

// A candle depends on its index, never on n, so a longer list begins with the shorter one:
// minutes(301) is minutes(300) plus one candle. Another start moves the times and leaves the
// prices as they were. At index 0 with the default base the close is 100, the open 99.5, the high
// 101 and the low 99.
inline std::vector<Candle> minutes(std::size_t n, std::int64_t start = kT0, double base = 100) {
    std::vector<Candle> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = base + std::sin(static_cast<double>(i) * 0.3) * 5 + static_cast<double>(i) * 0.01;
        out.push_back(Candle{start + static_cast<std::int64_t>(i) * kMin, c - 0.5, c + 1, c - 1, c, 10.0 + static_cast<double>(i % 7)});
    }
    return out;
}

// Equal values, NaN matching NaN.
inline bool same(const std::vector<double>& a, const std::vector<double>& b) {
    // The form with both end iterators makes lists of different length unequal instead of reading
    // past the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); });
}

// The vector is moved into an immutable list of its own, so a test may go on changing its own copy
// of the candles without touching a window it has already handed out.
inline CandleList shared(std::vector<Candle> v) { return std::make_shared<const std::vector<Candle>>(std::move(v)); }

// Owns all that the executor works on. The options capture this and the executor works with the
// fixture's store and registry, so it must not outlive them.
class ExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/zz-ind-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root / "indicators");
        records::SymbolMetadata s;
        s.symbol = "EURUSD";
        s.point = 0.00001;
        s.digits = 5;
        // EURUSD is the one symbol with metadata; a compiled module run for another symbol is
        // refused, which a test relies on with GBPUSD.
        symbols.put_list({s});
        IndicatorExecutorOptions o;
        o.workspace_root = [this]() -> std::expected<std::filesystem::path, std::string> { return root; };
        // Calling the function at once, not queueing it, means an event posted during a call is in
        // the sink by the time that call returns.
        o.post = [](std::function<void()> f) { f(); };
        // No strategy is run here; the symbol is noted so that a test can count the updates and
        // see their order.
        o.spawn_strategy_updates = [this](const std::string& s) { strategy_updates.push_back(s); };
        // Four threads are fewer than the eight runs the nesting test starts together, so runs
        // have to share them.
        o.pool_threads = 4;
        ex = std::make_unique<IndicatorExecutor>(std::move(o), m1, symbols);
        ex->set_app_handle(sink);
    }
    void TearDown() override {
        // The executor goes first, while the directory, store and registry it uses still exist;
        // only then is the workspace removed.
        ex.reset();
        std::filesystem::remove_all(root);
    }

    // Writes a compiled indicator file; returns its workspace path.
    std::string write_indicator(const std::string& name, std::string_view wat, records::IndicatorMetadata meta) {
        auto bytes = wasm::test::wat(wat);
        EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
        records::TbcBytecode bc;
        bc.wasm_bytes = *bytes;
        bc.metadata = records::ModuleMetadata{records::module_metadata::Indicator{std::move(meta)}};
        auto sealed = rustengine::seal_tbc_bytecode(rustengine::ContainerKeys{}, bc);
        EXPECT_TRUE(sealed);
        // The self-fetching module carries the path indicators/selfie.tbc, 21 bytes long, in its
        // own memory, so it finds itself only when written under the name "selfie".
        const std::string rel = "indicators/" + name + ".tbc";
        EXPECT_TRUE(rustengine::write_tbc_file(root / rel, *sealed));
        return rel;
    }

    // Declares one buffer for a module that returns two series. The second series therefore has to
    // get its name, colour and width from defaults, while the first shows what the file declares.
    static records::IndicatorMetadata two_series_meta() {
        records::IndicatorMetadata m;
        m.name = "Twice";
        records::ParameterDefinition p;
        p.name = "period";
        // The type decides which values a run accepts: an Int parameter takes 3 but refuses 14.0.
        p.param_type = records::ParameterType::Int;
        p.default_value = records::parameter_value::Int{2};
        m.parameters.push_back(p);
        records::BufferDisplaySettings a;
        a.name = "Close";
        a.color = "#111111";
        a.width = 2;
        m.display_settings.buffers.push_back(a);
        // These two levels apply when a run brings no display settings; an empty list from the
        // user replaces them.
        m.display_settings.levels = {30, 70};
        return m;
    }

    // A run over EURUSD at M1, full unless incremental is set. An incremental run may resume from
    // what the same instance id left behind and then returns only the tail, so tests pick ids to
    // share or to separate that state.
    IndicatorRunInput input(std::string ref, std::string id, CandleList candles, bool incremental = false) {
        IndicatorRunInput in;
        in.reference = std::move(ref);
        in.instance_id = std::move(id);
        in.symbol = "EURUSD";
        in.timeframe = "M1";
        in.candles = std::move(candles);
        in.incremental = incremental;
        return in;
    }

    // Returns the parsed payloads in the order they were emitted, counted from the start of the
    // test and not from the last call. Parsing loses the key order of the text, so a check on that
    // order must read the sink's raw payload.
    std::vector<json> events(std::string_view name) const {
        std::vector<json> out;
        for (const auto& e : sink->events())
            if (e.name == name) out.push_back(json::parse(e.payload));
        return out;
    }

    std::filesystem::path root;
    // Batches take their candles from this store, while a direct run takes those in its input; it
    // stays empty until a test fills it.
    M1Cache m1;
    market::SymbolMetadataRegistry symbols;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<std::string> strategy_updates;
    // Declared last, so it would also be destroyed before the members above it if TearDown had not
    // already reset it.
    std::unique_ptr<IndicatorExecutor> ex;
};

}  // namespace zz::executor::executor_test
