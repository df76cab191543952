/*
 * Builds a strategy engine whose clock, immediate tasks and delayed tasks come from one
 * ManualLoop, so work the engine posts waits until a test calls run or advance. WAT text goes
 * through add_module into the modules map, where the engine's loader finds it by path, and emitted
 * events gather in a RecordingSink that events() reads back as JSON. SetUp fills the symbol
 * registry and then makes a default engine; calling make_engine again replaces that engine but
 * keeps the stores, modules and sink. A module must be added before a run names its path.
 */
#pragma once
// The strategy engine under test: its tasks on a loop the test turns by hand,
// modules from text, a trade manager that records orders, and the strategy
// module and metadata most cases run.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"

namespace zz::executor::engine_test {

using nlohmann::json;
using std::chrono::milliseconds;
inline constexpr std::int64_t kMin = 60'000;
// Milliseconds since the epoch, so minute 2 of bars() lies at kT0 + 2 * 60'000 =
// 1'704'067'320'000.
inline constexpr std::int64_t kT0 = 1'704'067'200'000;  // Monday 00:00 UTC

// Candles: slot 0 = close * 2 for every bar from the start index on, slot 1 =
// how often init ran, slot 2 = the period parameter. On its first tick with
// three bars it prints, alerts and buys with a stop below the last close.
inline constexpr std::string_view kStrategyWat = R"(
(module
  (import "env" "host_print" (func $print (param i32 i32)))
  (import "env" "host_alert" (func $alert (param i32 i32)))
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "hello")
  (data (i32.const 32) "alert!")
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
      (br $next)))
    (if (i32.and (i32.ge_s (local.get $n) (i32.const 3)) (f64.eq (f64.load offset=24 (local.get $s)) (f64.const 0)))
      (then
        (f64.store offset=24 (local.get $s) (f64.const 1))
        (call $print (i32.const 16) (i32.const 5))
        (call $alert (i32.const 32) (i32.const 6))
        (drop (call $buy (i32.const 0) (i32.const 0) (f64.const 0.1)
          (f64.sub (f64.load (i32.add (local.get $c) (i32.shl (i32.sub (local.get $n) (i32.const 1)) (i32.const 3)))) (f64.const 0.0012345))
          (f64.const 0) (i32.const 0) (i32.const 0) (f64.const 7) (f64.const 0))))))
  (func (export "exit") (param i32 i32)))
)";

// Slot 0 = what a buy of `lot` (state value 0) returned; then a close-all of
// sells with magic 7.
inline constexpr std::string_view kTraderWat = R"(
(module
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (import "env" "host_trade_close_all" (func $close_all (param i32 i32 i32 f64 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "init") (param $s i32) (param $len i32) (param $lot f64) (result i32)
    (f64.store (local.get $s) (local.get $lot)) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32) (param $n i32) (param $s i32) (param i32 f64 i32 i32)
    (f64.store offset=8192 (local.get $s) (f64.convert_i32_s
      (call $buy (i32.const 0) (i32.const 0) (f64.load (local.get $s)) (f64.const 0) (f64.const 0)
                 (i32.const 0) (i32.const 0) (f64.const 0) (f64.const 0))))
    (drop (call $close_all (i32.const 0) (i32.const 0) (i32.const 1) (f64.const 7) (i32.const 0) (i32.const 0))))
  (func (export "exit") (param i32 i32)))
)";

// Init succeeds, then tick branches back to its own loop head without end, so a tick call ends
// only when the host cuts it off.
inline constexpr std::string_view kSpinWat = R"(
(module
  (memory (export "memory") 1)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32 i32 i32 f64 i32 i32) (loop $l (br $l)))
  (func (export "exit") (param i32 i32)))
)";

// Tasks run on the test thread when the test says so; time moves by hand.
struct ManualLoop {
    // Starts an hour past the clock's epoch, so a default-constructed time_point lies in the past.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::deque<std::function<void()>> ready;
    // Keyed by due time; tasks due at the same instant keep the order they were posted in.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> later;
    // Also runs tasks that running tasks append, so it returns once the queue is truly empty.
    void run() {
        while (!ready.empty()) {
            // The task leaves the queue before it runs, so a nested run() from inside it cannot
            // start it a second time.
            auto f = std::move(ready.front());
            ready.pop_front();
            f();
        }
    }
    // The clock jumps the whole way before anything runs. After advance(100 ms) a task due at 50
    // ms sees 100 ms, and if it posts itself 50 ms ahead it is due at 150 ms, so it waits for a
    // further advance.
    void advance(milliseconds d) {
        now += d;
        // Due tasks, including those due exactly now, are moved to ready first and run afterwards,
        // so a task that adds to `later` cannot disturb this walk.
        for (auto it = later.begin(); it != later.end() && it->first <= now; it = later.erase(it))
            ready.push_back(std::move(it->second));
        run();
    }
};

struct FakeTrade final : StrategyTradeManager {
    std::vector<records::OrderRequest> orders;
    void route_order(records::OrderRequest r) override { orders.push_back(std::move(r)); }
    // The symbol is ignored and -1 is the wildcard for both direction and magic: (1, 7) gives
    // {42}, (-1, 7) gives {41, 42}.
    std::vector<std::uint64_t> matching_positions(std::string_view, int dir, double magic) const override {
        // Ticket 41 is a buy of magic 7, 42 a sell of magic 7, 43 a sell of magic 9.
        std::vector<std::uint64_t> out;
        // The first element fixes the tuple type; the bare brace lists after it convert to that
        // type.
        for (auto [ticket, d, m] : {std::tuple{41, 0, 7.0}, {42, 1, 7.0}, {43, 1, 9.0}})
            if ((dir == -1 || dir == d) && (magic == -1 || magic == m)) out.push_back(ticket);
        return out;
    }
    std::vector<std::uint64_t> matching_orders(std::string_view, int, int, double) const override { return {}; }
    // Ticket -5 stands for position 3,000,000,000 and -6 for order 4,000,000,000.
    std::optional<std::uint64_t> id_of_ticket(bool order, std::int32_t ticket) const override {
        // The kind must fit the ticket too: -5 asked for as an order is unknown. Both ids exceed
        // the 2,147,483,647 an i32 can hold, which is why a module has to name them by a
        // substitute ticket.
        if (ticket == (order ? -6 : -5)) return order ? 4'000'000'000u : 3'000'000'000u;
        return std::nullopt;
    }
    double account_value(const AccountId&, const std::string&) const override { return 0; }
    std::string account_string(const AccountId&, const std::string&) const override { return ""; }
};

// Without series the result has just the integer parameter `period`, default 14, and callers add
// their own buffers. With series, buffers 0 to 2 match the three slots kStrategyWat writes.
inline records::StrategyMetadata metadata(bool with_series) {
    records::StrategyMetadata m;
    m.name = "Alpha";
    records::ParameterDefinition period;
    period.name = "period";
    period.param_type = records::ParameterType::Int;
    period.default_value = records::parameter_value::Int{14};
    m.parameters.push_back(period);
    if (!with_series) return m;
    records::IndicatorMetadata fast;
    for (auto [i, name] : {std::pair{0, "Main"}, {1, "Inits"}, {2, "Period"}}) {
        records::BufferDisplaySettings b;
        b.index = i;
        b.name = name;
        b.color = "red";
        b.width = 1;
        fast.display_settings.buffers.push_back(b);
    }
    // The same buffers are listed on the strategy and on its sub-indicator "fast".
    m.display_settings.buffers = fast.display_settings.buffers;
    m.sub_indicators.push_back({.internal_name = "fast", .metadata = fast});
    return m;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto sym : {"EURUSD", "GBPUSD"}) {
            records::SymbolMetadata s;
            s.symbol = sym;
            s.digits = 5;
            s.point = 0.00001;
            symbols.put_list({s});
        }
        // loop_options() sets no call deadline, so a test that builds its own options has to
        // choose one if the default does not suit it.
        EngineOptions o = loop_options();
        o.call_deadline = milliseconds(300);
        make_engine(o);
    }
    // Options whose clock and tasks are the fixture's loop.
    EngineOptions loop_options() {
        EngineOptions o;
        o.now = [this] { return loop.now; };
        o.post = [this](std::function<void()> f) { loop.ready.push_back(std::move(f)); };
        // The due time is fixed from the loop's clock at the moment of posting.
        o.post_after = [this](milliseconds d, std::function<void()> f) { loop.later.emplace(loop.now + d, std::move(f)); };
        return o;
    }
    // An engine over the fixture's stores whose modules come from `modules`
    // and whose events reach `sink`.
    void make_engine(const EngineOptions& o) {
        engine = std::make_unique<ExecutorEngine>(o, candles, symbols);
        engine->set_app_handle(sink);
        // The map is searched at load time, so modules added after make_engine are found as well.
        // The return type is spelled out because the error and the module are returned as
        // different types.
        engine->set_loader([this](std::string_view path) -> std::expected<std::shared_ptr<const LoadedStrategy>, std::string> {
            auto it = modules.find(std::string(path));
            if (it == modules.end()) return std::unexpected("Failed to read TBC: not found");
            return it->second;
        });
    }
    // Adding under a path already present replaces the module. A failed ASSERT leaves this helper
    // but not the calling test, which then runs into the loader's not-found error.
    void add_module(const std::string& path, std::string_view wat_text, records::StrategyMetadata meta) {
        auto bytes = wasm::test::wat(wat_text);
        ASSERT_TRUE(bytes) << bytes.error();
        modules[path] = std::make_shared<LoadedStrategy>(LoadedStrategy{std::move(meta), *bytes});
    }
    // Keeps the order in which events were recorded. With a symbol given, an event counts only if
    // its first indicator carries that symbol, so payloads without indicators drop out.
    std::vector<json> events(std::string_view name, std::string_view symbol = "") {
        std::vector<json> out;
        for (auto& e : sink->events())
            if (e.name == name) {
                auto j = json::parse(e.payload);
                if (symbol.empty() || (j.contains("indicators") && !j["indicators"].empty() &&
                                       j["indicators"][0]["symbol"] == symbol))
                    out.push_back(j);
            }
        return out;
    }
    // Prices depend on the absolute minute: minute 0 closes at 1.1 and minute 5 at 1.105. So
    // bars(0, 3) followed by bars(3, 1) continues both time and price without a gap.
    static std::vector<Candle> bars(std::int64_t from_min, int count) {
        std::vector<Candle> out;
        for (int i = 0; i < count; ++i) {
            const double c = 1.1 + 0.001 * (from_min + i);
            out.push_back({kT0 + (from_min + i) * kMin, c, c + 0.0005, c - 0.0005, c, 10});
        }
        return out;
    }

    ManualLoop loop;
    M1Cache candles;
    market::SymbolMetadataRegistry symbols;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::map<std::string, std::shared_ptr<const LoadedStrategy>> modules;
    // Declared last so it is destroyed first: its options and loader hold lambdas that reach loop
    // and modules through `this`.
    std::unique_ptr<ExecutorEngine> engine;
};

}  // namespace zz::executor::engine_test
