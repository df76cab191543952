// A strategy's built-in indicator with a feed: the bars handed over before a
// resumed tick bring the indicator's newest values into the module's memory,
// the same values its fetch gives; where they cannot come that way (another
// timeframe, a feed that does not fit in the memory) the feed says so and the
// fetch still answers.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "dsl/rustengine/executor/engine/engine_test_fixture.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"

namespace zz::executor::engine_test {
namespace {

// EMA (3) of the closes bound as "p" (on H1 where `tf` is 2), its feed (one
// buffer of four values) at the address `at` gives on the first tick. Every
// tick buys four times, the magic numbers: the feed's start index, its
// count, its newest value (0 without one), then the newest value of a fetch.
std::string feed_wat(std::string_view at, int tf) {
    return fmt::format(R"(
(module
  (import "env" "host_native_source" (func $source (param i32 i32)))
  (import "env" "host_native_init" (func $init (param i32 i32 i32 i32)))
  (import "env" "host_native_parameter" (func $param (param i32 i32 i32)))
  (import "env" "host_native_bind" (func $bind (param i32 i32 i32 i32)))
  (import "env" "host_native_feed" (func $feed (param i32 i32 i32 i32 i32)))
  (import "env" "host_native_fetch" (func $fetch (param i32 i32 i32 i32 i32)))
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (memory (export "memory") 1)
  (global $at (mut i32) (i32.const 0))
  (data (i32.const 16) "native::MA")
  (data (i32.const 32) "p")
  (data (i32.const 40) "3")
  (data (i32.const 44) "1")
  (data (i32.const 48) "EURUSD")
  (data (i32.const 56) "H1")
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func $order (param $magic f64)
    (drop (call $buy (i32.const 0) (i32.const 0) (f64.const 0.1) (f64.const 0) (f64.const 0)
                     (i32.const 0) (i32.const 0) (local.get $magic) (f64.const 0))))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32) (param $n i32) (param i32 i32 f64 i32 i32)
    (local $count f64)
    (if (i32.eqz (global.get $at))
      (then
        (global.set $at {0})
        (call $source (i32.const 16) (i32.const 10))
        (if (i32.const {1}) (then (call $init (i32.const 48) (i32.const 6) (i32.const 56) (i32.const {1}))))
        (call $param (i32.const 0) (i32.const 40) (i32.const 1))
        (call $param (i32.const 1) (i32.const 44) (i32.const 1))
        (call $bind (i32.const 32) (i32.const 1) (i32.const 16) (i32.const 10))
        (call $feed (i32.const 32) (i32.const 1) (global.get $at) (i32.const 1) (i32.const 4))))
    (local.set $count (f64.load offset=8 (global.get $at)))
    (call $order (f64.load (global.get $at)))
    (call $order (local.get $count))
    (call $order (if (result f64) (f64.gt (local.get $count) (f64.const 0))
      (then (f64.load offset=16 (i32.add (global.get $at)
        (i32.shl (i32.sub (i32.trunc_f64_u (local.get $count)) (i32.const 1)) (i32.const 3)))))
      (else (f64.const 0))))
    (call $fetch (i32.const 32) (i32.const 1) (i32.const 0) (i32.const 8192) (local.get $n))
    (call $order (f64.load offset=8192 (i32.shl (i32.sub (local.get $n) (i32.const 1)) (i32.const 3)))))
  (func (export "exit") (param i32 i32)))
)",
                       at, tf);
}

// The minute `m` after kT0, its close moving up and down.
Candle fed_minute(std::int64_t m, double nudge = 0) {
    const double c = 1.1 + 0.001 * std::sin(static_cast<double>(m) * 0.7) + nudge;
    return Candle{kT0 + m * kMin, c, c + 0.0005, c - 0.0005, c, 10};
}

// The newest EMA (3) of the closes: seeded with the mean of the first three.
double ema3(const std::vector<Candle>& bars) {
    double sum = -0.0;
    for (std::size_t i = 0; i < 3; ++i) sum += bars[i].close;
    double e = sum / 3.0;
    const double alpha = 2.0 / 4.0, keep = 1.0 - alpha;
    for (std::size_t i = 3; i < bars.size(); ++i) e = e * keep + bars[i].close * alpha;
    return e;
}

struct FeedCase {
    const char* name;
    const char* at;
    int tf;
    bool fed;
};

void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class NativeFeedTest : public EngineTest, public ::testing::WithParamInterface<FeedCase> {};

TEST_P(NativeFeedTest, HoldsWhatTheFetchGivesOrSaysItIsEmpty) {
    const FeedCase& c = GetParam();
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
    meta.name = "Fed";
    add_module("fed.tbc", feed_wat(c.at, c.tf), meta);
    auto trade = std::make_shared<FakeTrade>();
    engine->trade_slot().set(trade);
    ASSERT_TRUE(engine->register_strategy("EURUSD", "M1", {.tbc_path = "fed.tbc", .instance_id = "ws__Fed"}));
    loop.run();

    std::vector<Candle> bars;
    for (std::int64_t m = 0; m < 20; ++m) bars.push_back(fed_minute(m));
    engine->on_history_merged("EURUSD", bars);
    loop.run();

    // The four orders of the last tick against the bars it ran on,
    // started from `start`.
    const auto check = [&](std::size_t start, const char* step) {
        SCOPED_TRACE(step);
        ASSERT_GE(trade->orders.size(), 4u);
        const auto* r = &trade->orders[trade->orders.size() - 4];
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(r[i].magic);
        const double newest = ema3(bars);
        if (c.tf == 0) {
            EXPECT_EQ(*r[3].magic, newest) << "the fetch";
        }
        if (!c.fed || start == 0) {
            EXPECT_EQ(*r[1].magic, 0.0) << "an empty feed";
            return;
        }
        EXPECT_EQ(*r[0].magic, static_cast<double>(start));
        EXPECT_EQ(*r[1].magic, static_cast<double>(bars.size() - start));
        EXPECT_EQ(*r[2].magic, newest) << "the feed";
    };
    check(0, "the first run");
    for (std::int64_t m = 20; m < 26; ++m) {
        const std::size_t before = bars.size();
        // A new minute (the one before it and this one from the start
        // index on), then the same minute grown (itself alone).
        bars.push_back(fed_minute(m, -0.0004));
        engine->on_new_m1_candle("EURUSD", bars.back());
        loop.advance(milliseconds(60));
        check(before - 1, "a new minute");
        bars.back() = fed_minute(m);
        engine->on_forming_candle("EURUSD", bars.back());
        loop.advance(milliseconds(60));
        check(before, "the minute grown");
    }
    engine.reset();
}

// The memory's last 16 bytes hold the head, the values would not fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeFeedTest,
    ::testing::Values(FeedCase{"OwnBars", "(i32.const 1024)", 0, true},
                      FeedCase{"AnotherTimeframe", "(i32.const 1024)", 2, false},
                      FeedCase{"PastTheMemorysEnd", "(i32.sub (i32.shl (memory.size) (i32.const 16)) (i32.const 16))", 0,
                               false}),
    [](const ::testing::TestParamInfo<FeedCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zz::executor::engine_test
