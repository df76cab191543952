// A live strategy reading the candles of longer timeframes of its symbol: the
// values it gets on each update are those of the minutes the engine was
// handed, across an hour that ends while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dsl/rustengine/executor/engine/engine_test_fixture.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"

namespace zz::executor::engine_test {
namespace {

// Each tick buys with the stop at the previous hour's high, the target at its
// low and the magic number at the previous quarter's close.
constexpr std::string_view kFramesWat = R"(
(module
  (import "env" "host_series_value" (func $value (param i32 i32 i32 i32 i32 i32) (result f64)))
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "H1")
  (data (i32.const 32) "M15")
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32 i32 i32 f64 i32 i32)
    (drop (call $buy (i32.const 0) (i32.const 0) (f64.const 0.1)
      (call $value (i32.const 0) (i32.const 0) (i32.const 16) (i32.const 2) (i32.const 1) (i32.const 1))
      (call $value (i32.const 0) (i32.const 0) (i32.const 16) (i32.const 2) (i32.const 2) (i32.const 1))
      (i32.const 0) (i32.const 0)
      (call $value (i32.const 0) (i32.const 0) (i32.const 32) (i32.const 3) (i32.const 0) (i32.const 1))
      (f64.const 0))))
  (func (export "exit") (param i32 i32)))
)";

// The minute `m` after kT0 as the engine is handed it; `whole` false: just opened.
Candle minute(std::int64_t m, bool whole) {
    const double open = 1.1 + 0.001 * std::sin(static_cast<double>(m) * 0.3);
    const Candle c{kT0 + m * kMin, open, open + 0.0004 + 0.00001 * static_cast<double>(m % 7),
                   open - 0.0003 - 0.00001 * static_cast<double>(m % 5), open + 0.0001, 10};
    return whole ? c : Candle{c.time, open, open, open, open, 1};
}

double five(double v) { return std::round(v * 1e5) / 1e5; }

TEST_F(EngineTest, LiveStrategyReadsTheHourAndQuarterBeforeFromItsMinutes) {
    IndicatorExecutorOptions io;
    io.post = [](std::function<void()> f) { f(); };
    IndicatorExecutor indicators(io, candles, symbols);
    EngineOptions o = loop_options();
    o.sub_indicator_bodies = [&indicators](const wasm::HostContextHandle& ctx) {
        return make_indicator_bridge_bodies(indicators, ctx, wasm::ModuleRole::Strategy);
    };
    o.bridge_bars = set_strategy_bridge_bars;
    make_engine(o);
    records::StrategyMetadata meta;
    meta.name = "Frames";
    add_module("frames.tbc", kFramesWat, meta);
    auto trade = std::make_shared<FakeTrade>();
    engine->trade_slot().set(trade);
    ASSERT_TRUE(engine->register_strategy("EURUSD", "M1", {.tbc_path = "frames.tbc", .instance_id = "ws__Frames"}));
    loop.run();

    std::vector<Candle> history;
    for (std::int64_t m = 0; m < 150; ++m) history.push_back(minute(m, true));
    engine->on_history_merged("EURUSD", history);
    loop.run();

    // The previous hour and quarter of minute `now`, from the whole minutes.
    const auto check = [&](std::int64_t now) {
        SCOPED_TRACE(now);
        ASSERT_FALSE(trade->orders.empty());
        const auto& r = trade->orders.back();
        const std::int64_t hour = now / 60 * 60, quarter = now / 15 * 15;
        double high = -1e300, low = 1e300;
        for (std::int64_t m = hour - 60; m < hour; ++m) {
            high = std::max(high, minute(m, true).high);
            low = std::min(low, minute(m, true).low);
        }
        ASSERT_TRUE(r.stop_loss && r.take_profit && r.magic);
        EXPECT_DOUBLE_EQ(*r.stop_loss, five(high));
        EXPECT_DOUBLE_EQ(*r.take_profit, five(low));
        EXPECT_DOUBLE_EQ(*r.magic, minute(quarter - 1, true).close);
    };
    check(149);
    // Live minutes: each opens, then grows to its whole value; the hour that
    // starts at minute 180 turns the one before into the live minutes' hour.
    for (std::int64_t m = 150; m < 200; ++m) {
        const auto before = trade->orders.size();
        engine->on_new_m1_candle("EURUSD", minute(m, false));
        loop.advance(milliseconds(60));
        engine->on_forming_candle("EURUSD", minute(m, true));
        loop.advance(milliseconds(60));
        ASSERT_EQ(trade->orders.size(), before + 2) << m;
        check(m);
    }
    // Its instances hold the indicator executor, which ends first.
    engine.reset();
}

}  // namespace
}  // namespace zz::executor::engine_test
