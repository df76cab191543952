// The playback's lean strategy step against the executors' run path: fed the
// same ticks, a strategy that reads every value of its window must trade the
// same way and answer the same summaries.
#include <gtest/gtest.h>

#include "records/indicator_requests.hpp"
#include "records/json/core.hpp"
#include "support.hpp"
#include "tester/frames.hpp"

namespace zz::tester {
namespace {

using namespace test;

// Series 0 of the state grid: a running sum of every column from the start
// index on. The trades depend on a checksum of the whole window as the module
// holds it, so a stale or missing value changes them.
constexpr std::string_view kProbeWat = R"(
(module
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (import "env" "host_trade_close_all" (func $close_all (param i32 i32 i32 f64 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func $at (param $col i32) (param $i i32) (result f64)
    (f64.load (i32.add (local.get $col) (i32.shl (local.get $i) (i32.const 3)))))
  (func $bar (param $i i32) (result f64)
    (f64.add
      (f64.add (f64.add (call $at (i32.const 104857600) (local.get $i)) (call $at (i32.const 157286400) (local.get $i)))
               (f64.add (call $at (i32.const 209715200) (local.get $i)) (call $at (i32.const 262144000) (local.get $i))))
      (f64.add (call $at (i32.const 314572800) (local.get $i))
               (f64.mul (call $at (i32.const 367001600) (local.get $i)) (f64.const 1e-9)))))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32) (param $n i32) (param $s i32) (param i32 f64 i32) (param $k i32)
    (local $i i32) (local $acc f64) (local $all f64) (local $code i64) (local $grid i32)
    (local.set $grid (i32.add (local.get $s) (i32.const 8192)))
    (if (i32.gt_s (local.get $k) (i32.const 0))
      (then (local.set $acc (call $at (local.get $grid) (i32.sub (local.get $k) (i32.const 1))))))
    (local.set $i (local.get $k))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (local.set $acc (f64.add (local.get $acc) (call $bar (local.get $i))))
      (f64.store (i32.add (local.get $grid) (i32.shl (local.get $i) (i32.const 3))) (local.get $acc))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (local.set $i (i32.const 0))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (local.set $all (f64.add (local.get $all) (call $bar (local.get $i))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (local.set $code (i64.rem_u (i64.trunc_f64_u (f64.mul (local.get $all) (f64.const 1e6))) (i64.const 7)))
    (if (i32.and (i64.eq (local.get $code) (i64.const 0)) (f64.eq (f64.load offset=8 (local.get $s)) (f64.const 0)))
      (then
        (drop (call $buy (i32.const 0) (i32.const 0) (f64.const 0.1) (f64.const 0) (f64.const 0)
                         (i32.const 0) (i32.const 0) (f64.const 0) (f64.const 0)))
        (f64.store offset=8 (local.get $s) (f64.const 1))))
    (if (i32.and (i64.eq (local.get $code) (i64.const 3)) (f64.eq (f64.load offset=8 (local.get $s)) (f64.const 1)))
      (then
        (drop (call $close_all (i32.const 0) (i32.const 0) (i32.const -1) (f64.const -1) (i32.const 0) (i32.const 0)))
        (f64.store offset=8 (local.get $s) (f64.const 0)))))
  (func (export "exit") (param i32 i32)))
)";

// Records the orders a strategy routes.
class Orders final : public executor::StrategyTradeManager {
public:
    void route_order(records::OrderRequest r) override {
        log.push_back(fmt::format("{} {} {} {}", records::order_kind_name(r.kind), static_cast<int>(r.side), r.symbol,
                                  r.quantity));
    }
    std::vector<std::uint64_t> matching_positions(std::string_view, int, double) const override { return {}; }
    std::vector<std::uint64_t> matching_orders(std::string_view, int, int, double) const override { return {}; }
    double account_value(const AccountId&, const std::string&) const override { return 0; }
    std::string account_string(const AccountId&, const std::string&) const override { return {}; }
    std::vector<std::string> log;
};

std::shared_ptr<const executor::LoadedStrategy> probe_module() {
    auto bytes = wasm::test::wat(kProbeWat);
    EXPECT_TRUE(bytes) << bytes.error();
    if (!bytes) return nullptr;
    auto m = std::make_shared<executor::LoadedStrategy>();
    m->metadata.name = "Probe";
    m->metadata.display_settings.levels = {30, 70};
    m->metadata.display_settings.fills = {records::BufferFill{0, 0, "red", std::string("green"), std::nullopt}};
    records::IndicatorMetadata sub;
    sub.name = "sum";
    records::BufferDisplaySettings b;
    b.index = 0;
    b.name = "total";
    b.color = "teal";
    b.width = 2;
    sub.display_settings.buffers = {b};
    m->metadata.sub_indicators = {records::SubIndicatorEntry{.internal_name = "probe", .metadata = sub}};
    m->wasm = std::move(*bytes);
    return m;
}

// The summary without its timing, which differs from run to run, and
// without the names a resumed run of the run path leaves out.
nlohmann::json untimed(std::string text) {
    auto j = nlohmann::json::parse(text);
    for (const char* k : {"executionTimeMs", "strategyName", "symbol", "timeframe"}) j.erase(k);
    return j;
}

TEST(LeanStep, TradesAndAnswersAsTheRunPathDoes) {
    auto module = probe_module();
    ASSERT_TRUE(module);
    const auto symbols = eurusd_symbols();
    const auto loader = loader_of(module);
    const records::BatchIndicatorRequest request{.tbc_path = "probe.tbc", .instance_id = "chart_1__probe"};

    // One minute below the bar limit, so the window starts to slide; five
    // minutes with the one-minute store at its limit, so the oldest bar
    // changes while the newest forms. A sliding window restarts the module
    // over bars the lean step keeps a copy of: slid past a whole window (the
    // copy's front is dropped and compacted), switched to another history in
    // the middle (the copy must not be taken for it), with minutes missing
    // between bars, and with a bar older than the newest appended.
    enum class Twist { None, Reseed, Gaps, Older };
    struct Case {
        const char* name;
        const char* timeframe;
        int seeded;
        int candles;
        std::uint32_t ticks = 60;
        Twist twist = Twist::None;
    } cases[] = {{"sliding", "M1", 995, 12},
                 {"five minutes", "M5", 1995, 12},
                 {"past a whole window", "M1", 1000, 1100, 3},
                 {"another history", "M1", 998, 10, 6, Twist::Reseed},
                 {"missing minutes", "M1", 998, 10, 6, Twist::Gaps},
                 {"an older bar", "M1", 998, 10, 6, Twist::Older}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StrategyPass live("lv", "EURUSD", c.timeframe, loader, symbols);
        StrategyPass lean("ln", "EURUSD", c.timeframe, loader, symbols);
        // Told that only reduced summaries follow: it reads the newest values alone.
        StrategyPass newest("nw", "EURUSD", c.timeframe, loader, symbols);
        newest.summaries_reduced(true);
        auto history = wave(kT0, c.seeded + c.candles);
        const std::vector<Candle> warm(history.begin(), history.begin() + c.seeded);
        live.seed(warm);
        lean.seed(warm);
        newest.seed(warm);
        auto live_orders = std::make_shared<Orders>();
        auto lean_orders = std::make_shared<Orders>();
        auto newest_orders = std::make_shared<Orders>();
        live.set_trade(live_orders);
        lean.set_trade(lean_orders);
        newest.set_trade(newest_orders);
        const auto held = lean.hold(request);
        const auto newest_held = newest.hold(request);

        if (c.twist == Twist::Gaps)
            for (std::size_t i = static_cast<std::size_t>(c.seeded); i < history.size(); ++i)
                history[i].time += static_cast<std::int64_t>(i - static_cast<std::size_t>(c.seeded) + 1) * 3 * kMin;
        if (c.twist == Twist::Older) history[static_cast<std::size_t>(c.seeded) + 4].time = history.front().time + 7;

        std::uint64_t seed = 11;
        std::vector<SyntheticTick> ticks;
        std::size_t with_series = 0;
        for (int ci = c.seeded; ci < c.seeded + c.candles; ++ci) {
            if (c.twist == Twist::Reseed && ci == c.seeded + 5) {
                // The same times, other prices.
                auto other = wave(kT0, ci);
                for (auto& b : other) {
                    b.open += 0.01;
                    b.high += 0.01;
                    b.low += 0.01;
                    b.close += 0.01;
                }
                live.seed(other);
                lean.seed(other);
                newest.seed(other);
            }
            const Candle& candle = history[static_cast<std::size_t>(ci)];
            generate_synthetic_ticks_into(candle, c.ticks, seed, ticks);
            double hi = candle.open, lo = candle.open;
            for (std::size_t i = 0; i < ticks.size(); ++i) {
                hi = std::max(hi, ticks[i].price);
                lo = std::min(lo, ticks[i].price);
                const Candle formed{candle.time, candle.open, hi, lo, ticks[i].price, 0};
                const std::int64_t t = candle.time + static_cast<std::int64_t>(i) * 1000;
                auto expected = live.run(formed, request, {}, t);
                ASSERT_TRUE(expected) << expected.error();
                ASSERT_TRUE(expected->strategy);
                ASSERT_TRUE(lean.step(formed, request, t));
                ASSERT_TRUE(lean.has_summary());
                for (bool reduced : {false, true}) {
                    records::json::JsonWriter a, b;
                    frames::write_sorted(a, *expected->strategy, reduced);
                    lean.write_summary(b, reduced);
                    const auto lean_summary = nlohmann::json::parse(b.buffer());
                    EXPECT_EQ(lean_summary.value("strategyName", ""), "Probe");
                    EXPECT_EQ(lean_summary.value("symbol", ""), "EURUSD");
                    EXPECT_EQ(lean_summary.value("timeframe", ""), c.timeframe);
                    ASSERT_EQ(untimed(a.take()), untimed(b.take())) << "candle " << ci << " tick " << i;
                }
                ASSERT_TRUE(newest.step(formed, request, t));
                {
                    records::json::JsonWriter a, b;
                    frames::write_sorted(a, *expected->strategy, true);
                    newest.write_summary(b, true);
                    ASSERT_EQ(untimed(a.take()), untimed(b.take())) << "newest values only, candle " << ci << " tick " << i;
                }
                with_series += !(*expected->strategy)["indicators"].empty();
                ASSERT_EQ(lean.step_logs().size(), expected->logs.size());
            }
        }
        EXPECT_GT(with_series, 0u);
        EXPECT_FALSE(live_orders->log.empty());
        EXPECT_EQ(lean_orders->log, live_orders->log);
        EXPECT_EQ(newest_orders->log, live_orders->log);
    }
}

// A module that cannot be resolved fails every step with the run path's text.
TEST(LeanStep, FailsWithTheRunPathsText) {
    executor::StrategyLoader loader = [](std::string_view path) -> std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string> {
        return std::unexpected(fmt::format("TBC file not found: {}", path));
    };
    StrategyPass pass("lf", "EURUSD", "M1", loader, std::make_shared<market::SymbolMetadataRegistry>());
    pass.seed(wave(kT0, 5));
    const records::BatchIndicatorRequest request{.tbc_path = "gone.tbc", .instance_id = "chart_1__gone"};
    for (int i = 0; i < 2; ++i) {
        auto r = pass.step(Candle{kT0 + 5 * kMin, 1, 1, 1, 1, 0}, request, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Strategy Error: TBC file not found: gone.tbc");
        EXPECT_FALSE(pass.has_summary());
    }
}

}  // namespace
}  // namespace zz::tester
