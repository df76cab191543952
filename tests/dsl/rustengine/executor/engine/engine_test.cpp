#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>

#include "dsl/rustengine/executor/engine/engine.hpp"
#include "runtime/runtime.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"

namespace zz::executor {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kT0 = 1'704'067'200'000;  // Monday 00:00 UTC

// Candles: slot 0 = close * 2 for every bar from the start index on, slot 1 =
// how often init ran, slot 2 = the period parameter. On its first tick with
// three bars it prints, alerts and buys with a stop below the last close.
constexpr std::string_view kStrategyWat = R"(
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
constexpr std::string_view kTraderWat = R"(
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

constexpr std::string_view kSpinWat = R"(
(module
  (memory (export "memory") 1)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32 i32 i32 f64 i32 i32) (loop $l (br $l)))
  (func (export "exit") (param i32 i32)))
)";

// Tasks run on the test thread when the test says so; time moves by hand.
struct ManualLoop {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::deque<std::function<void()>> ready;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> later;
    void run() {
        while (!ready.empty()) {
            auto f = std::move(ready.front());
            ready.pop_front();
            f();
        }
    }
    void advance(milliseconds d) {
        now += d;
        for (auto it = later.begin(); it != later.end() && it->first <= now; it = later.erase(it))
            ready.push_back(std::move(it->second));
        run();
    }
};

struct FakeTrade final : StrategyTradeManager {
    std::vector<records::OrderRequest> orders;
    void route_order(records::OrderRequest r) override { orders.push_back(std::move(r)); }
    std::vector<std::uint64_t> matching_positions(std::string_view, int dir, double magic) const override {
        // Ticket 41 is a buy of magic 7, 42 a sell of magic 7, 43 a sell of magic 9.
        std::vector<std::uint64_t> out;
        for (auto [ticket, d, m] : {std::tuple{41, 0, 7.0}, {42, 1, 7.0}, {43, 1, 9.0}})
            if ((dir == -1 || dir == d) && (magic == -1 || magic == m)) out.push_back(ticket);
        return out;
    }
    std::vector<std::uint64_t> matching_orders(std::string_view, int, int, double) const override { return {}; }
    double account_value(const AccountId&, const std::string&) const override { return 0; }
    std::string account_string(const AccountId&, const std::string&) const override { return ""; }
};

records::StrategyMetadata metadata(bool with_series) {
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
        EngineOptions o;
        o.now = [this] { return loop.now; };
        o.post = [this](std::function<void()> f) { loop.ready.push_back(std::move(f)); };
        o.post_after = [this](milliseconds d, std::function<void()> f) { loop.later.emplace(loop.now + d, std::move(f)); };
        o.call_deadline = milliseconds(300);
        engine = std::make_unique<ExecutorEngine>(o, candles, symbols);
        engine->set_app_handle(sink);
        engine->set_loader([this](std::string_view path) -> std::expected<std::shared_ptr<const LoadedStrategy>, std::string> {
            auto it = modules.find(std::string(path));
            if (it == modules.end()) return std::unexpected("Failed to read TBC: not found");
            return it->second;
        });
    }
    void add_module(const std::string& path, std::string_view wat_text, records::StrategyMetadata meta) {
        auto bytes = wasm::test::wat(wat_text);
        ASSERT_TRUE(bytes) << bytes.error();
        modules[path] = std::make_shared<LoadedStrategy>(LoadedStrategy{std::move(meta), *bytes});
    }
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
    std::unique_ptr<ExecutorEngine> engine;
};

TEST_F(EngineTest, HistoryAndFormingCandlesOfTwoSymbolsDriveOneStrategy) {
    add_module("alpha.tbc", kStrategyWat, metadata(true));
    auto trade = std::make_shared<FakeTrade>();
    engine->trade_slot().set(trade);
    ASSERT_TRUE(engine->register_strategy("EURUSD", "M1", {.tbc_path = "alpha.tbc", .instance_id = "ws__Alpha"}));
    ASSERT_TRUE(engine->register_strategy("GBPUSD", "M5", {.tbc_path = "alpha.tbc", .instance_id = "ws__Alpha"}));
    loop.run();
    EXPECT_EQ(events("strategy-log").at(0)["msg"], "Strategy 'Alpha' Executed Successfully on EURUSD M1");

    // Merged history runs at once, a full run: init once, the declared default.
    engine->on_history_merged("EURUSD", bars(0, 5));
    engine->on_history_merged("GBPUSD", bars(0, 10));
    loop.run();
    auto eur = events("strategy_update", "EURUSD");
    ASSERT_EQ(eur.size(), 1u);
    const auto& ind = eur[0]["indicators"][0];
    EXPECT_EQ(ind["seriesNames"], json({"fast.Main", "fast.Inits", "fast.Period"}));
    EXPECT_EQ(ind["series"][0].size(), 5u);
    EXPECT_DOUBLE_EQ(ind["series"][0][4].get<double>(), 2 * 1.104);
    EXPECT_EQ(ind["series"][1], json({1, 1, 1, 1, 1}));
    EXPECT_EQ(ind["series"][2][0], 14);
    EXPECT_EQ(ind["seriesStyles"][0], "solid");
    EXPECT_EQ(ind["seriesArrowCodes"][0], 233);
    EXPECT_TRUE(eur[0].contains("executionTimeMs"));
    EXPECT_EQ(eur[0]["strategyName"], "Alpha");
    auto gbp = events("strategy_update", "GBPUSD");
    ASSERT_EQ(gbp.size(), 1u);
    EXPECT_EQ(gbp[0]["indicators"][0]["timestamps"], json({kT0, kT0 + 5 * kMin}));  // M5 bars

    // The order, with its stop rounded to the symbol's five digits.
    ASSERT_EQ(trade->orders.size(), 1u);
    const auto& order = trade->orders[0];
    EXPECT_EQ(order.symbol, "EURUSD");
    EXPECT_EQ(order.kind, records::OrderKind::Market);
    EXPECT_DOUBLE_EQ(order.quantity, 0.1);
    EXPECT_DOUBLE_EQ(*order.stop_loss, 1.10277);
    EXPECT_EQ(*order.magic, 7);
    EXPECT_EQ(order.comment, "Bot Magic: 7");
    EXPECT_EQ(events("strategy-log").back(), json({{"msg", "hello"}, {"instance_id", "ws__Alpha"}}));
    EXPECT_EQ(events("strategy-alert").at(0), json({{"msg", "alert!"}, {"instance_id", "ws__Alpha"}}));

    // A burst of notices: one run at once, one 50 ms after the last notice.
    engine->on_new_m1_candle("EURUSD", bars(5, 1)[0]);
    loop.run();
    engine->on_new_m1_candle("EURUSD", bars(6, 1)[0]);
    loop.advance(milliseconds(10));
    engine->on_new_m1_candle("EURUSD", bars(7, 1)[0]);
    auto forming = bars(7, 1)[0];
    forming.close = 1.2;
    engine->on_forming_candle("EURUSD", forming);
    loop.advance(milliseconds(10));
    EXPECT_EQ(events("strategy_update", "EURUSD").size(), 2u);
    loop.advance(milliseconds(60));
    eur = events("strategy_update", "EURUSD");
    ASSERT_EQ(eur.size(), 3u);
    // Incremental: values from the start index on, every new bar computed,
    // no init, no full-run keys.
    const auto& delta = eur[2];
    EXPECT_FALSE(delta.contains("executionTimeMs"));
    EXPECT_FALSE(delta.contains("symbol"));
    const auto& s = delta["indicators"][0]["series"];
    ASSERT_EQ(s[0].size(), 3u);  // bars 5, 6 and 7
    EXPECT_DOUBLE_EQ(s[0][0].get<double>(), 2 * 1.105);
    EXPECT_DOUBLE_EQ(s[0][1].get<double>(), 2 * 1.106);
    EXPECT_DOUBLE_EQ(s[0][2].get<double>(), 2 * 1.2);
    EXPECT_EQ(s[1], json({1, 1, 1}));
    EXPECT_EQ(delta["indicators"][0]["timestamps"].size(), 3u);

    // Pruning changes the history: the event, and a full run with init again.
    engine->on_history_pruned("EURUSD", 4);
    loop.run();
    EXPECT_EQ(events("history_pruned").at(0), json({{"symbol", "EURUSD"}, {"new_first_ts", kT0 + 4 * kMin}}));
    eur = events("strategy_update", "EURUSD");
    ASSERT_EQ(eur.size(), 4u);
    EXPECT_TRUE(eur[3].contains("executionTimeMs"));
    EXPECT_EQ(eur[3]["indicators"][0]["series"][1], json({2, 2, 2, 2}));

    // A connection change: nothing of the old connection is used again.
    engine->clear_connection_state();
    EXPECT_EQ(engine->trade_slot().get(), nullptr);
    EXPECT_EQ(candles.get("EURUSD"), nullptr);
    engine->on_new_m1_candle("EURUSD", bars(9, 1)[0]);
    loop.advance(milliseconds(100));
    EXPECT_EQ(trade->orders.size(), 1u);

    // Removal takes the id off both symbols.
    engine->unregister_strategy("ws__Alpha");
    loop.run();
    EXPECT_EQ(engine->registry().size(), 0u);
    EXPECT_EQ(events("strategy_purged").at(0), json("ws__Alpha"));
    EXPECT_EQ(events("strategy-log").back()["msg"], "Strategy 'Alpha' Removed.");
}

// A symbol's update starts with the step before the strategies (the indicator
// batch), which hands on to them; strategies fold their bars through the
// shared store when one is given.
TEST_F(EngineTest, TheSymbolStepRunsFirstAndStartsTheStrategies) {
    std::vector<std::string> steps;
    std::vector<std::string> folds;
    EngineOptions o;
    o.now = [this] { return loop.now; };
    o.post = [this](std::function<void()> f) { loop.ready.push_back(std::move(f)); };
    o.post_after = [this](milliseconds d, std::function<void()> f) { loop.later.emplace(loop.now + d, std::move(f)); };
    o.symbol_update = [&](const std::string& symbol) {
        steps.push_back(symbol);
        engine->spawn_strategy_updates(symbol);
    };
    o.fold = [&](const std::string& symbol, const std::string& timeframe, const CandleList& m1) {
        folds.push_back(symbol + " " + timeframe);
        return aggregate_candles(*m1, *timeframe_to_minutes(timeframe));
    };
    engine = std::make_unique<ExecutorEngine>(o, candles, symbols);
    engine->set_app_handle(sink);
    engine->set_loader([this](std::string_view path) -> std::expected<std::shared_ptr<const LoadedStrategy>, std::string> {
        auto it = modules.find(std::string(path));
        if (it == modules.end()) return std::unexpected("Failed to read TBC: not found");
        return it->second;
    });
    add_module("alpha.tbc", kStrategyWat, metadata(true));
    ASSERT_TRUE(engine->register_strategy("GBPUSD", "M5", {.tbc_path = "alpha.tbc", .instance_id = "ws__Alpha"}));
    loop.run();
    folds.clear();

    engine->on_history_merged("GBPUSD", bars(0, 10));
    engine->on_new_m1_candle("EURUSD", bars(0, 1)[0]);  // nothing registered: the step still runs
    loop.run();
    EXPECT_EQ(steps, (std::vector<std::string>{"GBPUSD", "EURUSD"}));
    EXPECT_EQ(folds, (std::vector<std::string>{"GBPUSD M5"}));
    auto gbp = events("strategy_update", "GBPUSD");
    ASSERT_EQ(gbp.size(), 1u);
    EXPECT_EQ(gbp[0]["indicators"][0]["timestamps"], json({kT0, kT0 + 5 * kMin}));
}

TEST_F(EngineTest, TradeCallsAreRefusedBeforeRoutingAndFiltersPickTickets) {
    struct Case {
        const char* name;
        bool connected;
        double lot;
        double returned;
        const char* log;  // part of the refusal, or null
    } cases[] = {{"routed", true, 0.2, 1, nullptr},
                 {"no venue", false, 0.2, 0, "no trading connection"},
                 {"no volume", true, -1, 0, "invalid volume"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("t__") + c.name;
        add_module(id, kTraderWat, [] {
            auto m = metadata(false);
            m.parameters[0].param_type = records::ParameterType::Double;
            records::IndicatorMetadata out;
            records::BufferDisplaySettings b;
            b.index = 0;
            b.name = "Ret";
            out.display_settings.buffers.push_back(b);
            m.display_settings.buffers = out.display_settings.buffers;
            m.sub_indicators.push_back({.internal_name = "x", .metadata = out});
            return m;
        }());
        auto trade = std::make_shared<FakeTrade>();
        if (c.connected) engine->trade_slot().set(trade);
        else engine->trade_slot().clear();
        StrategyRequest req{.tbc_path = id, .instance_id = id, .parameters = {{"period", c.lot}}};
        // One bar: the return value of the buy lands in the state's value 1024.
        auto result = engine->run_strategy("EURUSD", "M1", req, bars(0, 1));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ((*result)["indicators"][0]["series"][0][0], c.returned);
        loop.run();
        bool logged = false;
        for (auto& e : events("strategy-log"))
            if (e["instance_id"] == id && e["msg"].get<std::string>().find(c.log ? c.log : "\x01") != std::string::npos)
                logged = true;
        EXPECT_EQ(logged, c.log != nullptr);
        if (c.connected) {
            // The close-all of sells with magic 7 names only ticket 42.
            ASSERT_FALSE(trade->orders.empty());
            const auto& close = trade->orders.back();
            EXPECT_EQ(close.kind, records::OrderKind::Close);
            EXPECT_EQ(close.position_ids, std::vector<std::uint64_t>{42});
        }
    }
}

// Probe j of the query functions lands in series j (state value 1024 + j).
constexpr std::string_view kQueryWat = R"(
(module
  (import "env" "host_position_count" (func $pcount (param i32 i32 f64 i32) (result i32)))
  (import "env" "host_position_exists" (func $pexists (param i32 i32 f64 i32) (result i32)))
  (import "env" "host_position_ticket" (func $pticket (param i32 i32 f64 i32) (result i32)))
  (import "env" "host_position_set_index" (func $pindex (param i32) (result i32)))
  (import "env" "host_position_double" (func $pdouble (param i32 i32 i32) (result f64)))
  (import "env" "host_position_int" (func $pint (param i32 i32 i32) (result i32)))
  (import "env" "host_position_get_ticket" (func $pat (param i32) (result i32)))
  (import "env" "host_order_count" (func $ocount (result i32)))
  (import "env" "host_order_string" (func $ostring (param i32 i32 i32 i32 i32) (result i32)))
  (import "env" "host_account_string" (func $astring (param i32 i32 i32 i32) (result i32)))
  (import "env" "host_account_int" (func $aint (param i32 i32) (result i32)))
  (import "env" "host_history_deals" (func $deals (param i64 i64 f64 i32 i32 i32 i32) (result i32)))
  (import "env" "host_deal_set_index" (func $dindex (param i32) (result i32)))
  (import "env" "host_deal_double" (func $ddouble (param i32 i32 i32) (result f64)))
  (memory (export "memory") 1)
  (global $s (mut i32) (i32.const 0))
  (data (i32.const 100) "GBPUSD")
  (data (i32.const 112) "volume")
  (data (i32.const 120) "price")
  (data (i32.const 128) "symbol")
  (data (i32.const 136) "CURRENCY")
  (data (i32.const 150) "profit")
  (data (i32.const 160) "balance")
  (data (i32.const 170) "big")
  (func $put (param $j i32) (param $v f64)
    (f64.store (i32.add (global.get $s) (i32.add (i32.const 8192) (i32.shl (local.get $j) (i32.const 3)))) (local.get $v)))
  (func $puti (param $j i32) (param $v i32) (call $put (local.get $j) (f64.convert_i32_s (local.get $v))))
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32) (param $s i32) (param i32 f64 i32 i32)
    (local $end i32)
    (global.set $s (local.get $s))
    (local.set $end (i32.mul (memory.size) (i32.const 65536)))
    (call $puti (i32.const 0) (call $pcount (i32.const 0) (i32.const 0) (f64.const -1) (i32.const -1)))
    (call $puti (i32.const 1) (call $pexists (i32.const 0) (i32.const 0) (f64.const -1) (i32.const -1)))
    (call $puti (i32.const 2) (call $pticket (i32.const 100) (i32.const 6) (f64.const 123) (i32.const 0)))
    (call $puti (i32.const 3) (call $pindex (i32.const 2)))
    (call $put (i32.const 4) (call $pdouble (i32.const -1) (i32.const 112) (i32.const 6)))
    (call $puti (i32.const 5) (call $pint (i32.const -1) (i32.const 120) (i32.const 5)))
    (call $puti (i32.const 6) (call $pint (i32.const -1) (i32.const 170) (i32.const 3)))
    (call $puti (i32.const 7) (call $ocount))
    (call $puti (i32.const 8) (call $ostring (i32.const -1) (i32.const 128) (i32.const 6) (i32.const 4096) (i32.const 128)))
    (call $puti (i32.const 9) (i32.load8_u (i32.const 4096)))
    (call $puti (i32.const 10) (call $astring (i32.const 136) (i32.const 8) (i32.const 4200) (i32.const 2)))
    (call $puti (i32.const 11) (call $deals (i64.const 0) (i64.const 0) (f64.const -1) (i32.const 0) (i32.const 0) (i32.const 5000) (i32.const 1024)))
    (call $puti (i32.const 12) (i32.load (i32.const 5004)))
    (call $puti (i32.const 13) (i32.load (i32.const 5008)))
    (call $puti (i32.const 14) (call $deals (i64.const 0) (i64.const 0) (f64.const -1) (i32.const 0) (i32.const 0) (i32.const 5100) (i32.const 2)))
    (call $puti (i32.const 15) (call $deals (i64.const 0) (i64.const 0) (f64.const -1) (i32.const 0) (i32.const 0)
                                          (i32.sub (local.get $end) (i32.const 8)) (i32.const 1024)))
    (call $puti (i32.const 16) (i32.load (i32.sub (local.get $end) (i32.const 4))))
    (call $puti (i32.const 17) (call $dindex (i32.const 5)))
    (call $put (i32.const 18) (call $ddouble (i32.const -1) (i32.const 150) (i32.const 6)))
    (call $puti (i32.const 19) (call $aint (i32.const 160) (i32.const 7)))
    (call $puti (i32.const 20) (call $pat (i32.const -1))))
  (func (export "exit") (param i32 i32)))
)";

// Answers the queries of kQueryWat and notes what it was asked.
struct QueryTrade final : StrategyTradeManager {
    mutable std::vector<std::string> symbols_asked;
    mutable std::vector<AccountId> accounts;
    void route_order(records::OrderRequest) override {}
    std::vector<std::uint64_t> matching_positions(std::string_view, int, double) const override { return {}; }
    std::vector<std::uint64_t> matching_orders(std::string_view, int, int, double) const override { return {}; }
    std::int32_t position_count(const AccountId& a, const std::string& sym, std::int32_t dir, double magic) const override {
        accounts.push_back(a);
        symbols_asked.push_back(sym);
        return sym == "EURUSD" && dir == -1 && magic == -1 ? 3 : 0;
    }
    std::int32_t position_ticket(const AccountId&, const std::string& sym, std::int32_t dir, double magic) const override {
        return sym == "GBPUSD" && dir == 0 && magic == 123 ? 77 : -1;
    }
    std::int32_t position_get_ticket(const AccountId&, std::int32_t index) const override { return index == -1 ? 99 : -1; }
    double position_double(const AccountId&, std::int32_t ticket, const std::string& key, std::int32_t index) const override {
        if (ticket != -1) return 0;
        if (key == "VOLUME") return index * 0.25;
        if (key == "PRICE") return 1.23456;
        return key == "BIG" ? 1e12 : 0;
    }
    std::int32_t order_count(const AccountId&) const override { return 4; }
    std::string order_string(const AccountId&, std::int32_t, const std::string& key, std::int32_t) const override {
        return key == "SYMBOL" ? "EURUSD" : "";
    }
    double deal_value(const AccountId&, std::int32_t ticket, const std::string& key, std::int32_t index) const override {
        return ticket == -1 && key == "PROFIT" ? index : 0;
    }
    std::vector<std::int64_t> history_deals(const AccountId&, std::int64_t from, std::int64_t to, const std::string& sym,
                                            double magic) const override {
        symbols_asked.push_back(sym);
        if (from != 0 || to != 0 || magic != -1) return {};
        return {5, (std::int64_t{1} << 32) + 6, -7};
    }
    double account_value(const AccountId&, const std::string& key) const override { return key == "BALANCE" ? 2500.5 : 0; }
    std::string account_string(const AccountId&, const std::string& key) const override {
        return key == "CURRENCY" ? "USD" : "";
    }
};

TEST_F(EngineTest, QueryFunctionsAnswerFromTheTradeManagerOrWithNotFoundValues) {
    auto meta = metadata(false);
    meta.parameters.clear();
    records::IndicatorMetadata probes;
    for (int j = 0; j < 21; ++j) {
        records::BufferDisplaySettings b;
        b.index = j;
        b.name = std::to_string(j);
        probes.display_settings.buffers.push_back(b);
    }
    meta.display_settings.buffers = probes.display_settings.buffers;
    meta.sub_indicators.push_back({.internal_name = "q", .metadata = probes});
    add_module("query.tbc", kQueryWat, meta);
    struct Case {
        const char* name;
        bool connected;
        std::vector<double> probes;
    } cases[] = {
        // count, exists, ticket by filter, set index, volume at cursor 2, int of 1.23456, int of 1e12,
        // order count, symbol text, its first byte, 2 bytes of "USD", deals, second and third ticket,
        // deals capped at 2, deals at the memory's end, the one that fits last, set deal index,
        // profit at deal cursor 5, balance as int, last position ticket.
        {"connected", true, {3, 1, 77, 1, 0.5, 1, 2147483647, 4, 6, 'E', 2, 3, 6, -7, 2, 3, 6, 1, 5, 2500, 99}},
        {"no venue", false, {0, 0, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto trade = std::make_shared<QueryTrade>();
        if (c.connected) engine->trade_slot().set(trade);
        else engine->trade_slot().clear();
        auto r = engine->run_strategy("EURUSD", "M1", {.tbc_path = "query.tbc", .instance_id = c.name}, bars(0, 1));
        ASSERT_TRUE(r) << r.error();
        const auto& series = (*r)["indicators"][0]["series"];
        ASSERT_EQ(series.size(), c.probes.size());
        for (std::size_t j = 0; j < c.probes.size(); ++j) EXPECT_DOUBLE_EQ(series[j][0].get<double>(), c.probes[j]) << j;
        if (c.connected) {
            // An empty symbol is the instance's own; the live account has no id.
            EXPECT_EQ(trade->symbols_asked.front(), "EURUSD");
            EXPECT_EQ(trade->symbols_asked.back(), "EURUSD");
            EXPECT_EQ(trade->accounts.front(), std::nullopt);
        }
    }
}

TEST_F(EngineTest, ATickPastItsDeadlineIsStoppedAndReported) {
    add_module("spin.tbc", kSpinWat, [] {
        records::StrategyMetadata m;
        m.name = "Spin";
        return m;
    }());
    ASSERT_TRUE(engine->register_strategy("EURUSD", "M1", {.tbc_path = "spin.tbc", .instance_id = "x__Spin"}));
    engine->on_history_merged("EURUSD", bars(0, 3));
    loop.run();
    EXPECT_TRUE(events("strategy_update").empty());
    bool reported = false;
    for (auto& e : events("strategy-log"))
        if (e["msg"].get<std::string>().starts_with("Strategy 'Spin' stopped")) reported = true;
    EXPECT_TRUE(reported);
    // The engine stays usable: the next run is stopped the same way.
    EXPECT_FALSE(engine->run_strategy("EURUSD", "M1", {.tbc_path = "spin.tbc", .instance_id = "x__Spin"}, bars(0, 3)));
}

TEST_F(EngineTest, ProxyMappingsAndRequestSettingsShapeTheSeries) {
    auto meta = metadata(true);
    meta.sub_indicators[0].metadata->display_settings.buffers[1].source_key = "fast.signal";
    records::ProxyBufferMapping proxy;
    proxy.proxy_name = "fast";
    proxy.buffer_index = -1;
    proxy.settings.source_key = "other.signal";
    proxy.settings.name = "Signal";
    proxy.settings.color = "green";
    proxy.settings.width = 2;
    meta.display_settings.proxy_mappings.push_back(proxy);
    meta.display_settings.levels = {30, std::numeric_limits<double>::infinity()};
    add_module("look.tbc", kStrategyWat, meta);
    StrategyRequest req{.tbc_path = "look.tbc", .instance_id = "look"};
    req.display_settings = json::parse(R"({"buffers": [
        {"name": "fast.Main", "lineWidth": 3, "displayType": "histogram", "arrowCode": 159},
        {"name": "Signal", "width": "wide", "lineWidth": 5, "color": 7}]})");
    auto r = engine->run_strategy("EURUSD", "M1", req, bars(0, 2));
    ASSERT_TRUE(r) << r.error();
    const auto& ind = (*r)["indicators"][0];
    EXPECT_EQ(ind["seriesNames"], json({"fast.Main", "Signal", "fast.Period"}));
    EXPECT_EQ(ind["seriesWidths"], json({3.0, 2.0, 1.0}));  // "width" is present but not a number
    EXPECT_EQ(ind["seriesColors"], json({"red", "green", "red"}));
    EXPECT_EQ(ind["seriesDisplayTypes"], json({"histogram", "line", "line"}));
    EXPECT_EQ(ind["seriesArrowCodes"], json({159, 233, 233}));
    EXPECT_EQ(ind["levels"], json({30.0, nullptr}));
    // The payload ends with the full-run keys in their order.
    std::vector<std::string> keys;
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"indicators", "strategyState", "executionTimeMs", "symbol", "timeframe",
                                              "strategyName", "instanceId"}));

    // The same bars again resume at the last one; after removal the instance
    // is gone and the run starts over.
    EXPECT_EQ((*engine->run_strategy("EURUSD", "M1", req, bars(0, 2)))["indicators"][0]["series"][1].size(), 1u);
    engine->unregister_strategy("look");
    EXPECT_EQ((*engine->run_strategy("EURUSD", "M1", req, bars(0, 2)))["indicators"][0]["series"][1], json({1, 1}));
}

// Counts strategy updates and lets a test wait for them.
struct WaitingSink final : EventSink {
    std::mutex mutex;
    std::condition_variable changed;
    int updates = 0;
    void emit(std::string_view name, std::string) override {
        if (name != "strategy_update") return;
        std::lock_guard lock(mutex);
        ++updates;
        changed.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return updates >= n; });
    }
};

TEST_F(EngineTest, OnTheSharedRuntimeABurstEndsWithATrailingUpdate) {
    add_module("alpha.tbc", kStrategyWat, metadata(true));
    auto waiting = std::make_shared<WaitingSink>();
    {
        ExecutorEngine live({}, candles, symbols);
        live.set_app_handle(waiting);
        live.set_loader([this](std::string_view) -> std::expected<std::shared_ptr<const LoadedStrategy>, std::string> {
            return modules["alpha.tbc"];
        });
        ASSERT_TRUE(live.register_strategy("EURUSD", "M1", {.tbc_path = "alpha.tbc", .instance_id = "rt"}));
        candles.merge("EURUSD", bars(0, 3));
        live.on_new_m1_candle("EURUSD", bars(3, 1)[0]);
        live.on_forming_candle("EURUSD", bars(3, 1)[0]);
        EXPECT_TRUE(waiting->wait_for(2));
        ASSERT_TRUE(runtime::drain(std::chrono::seconds(20)));
    }
}

TEST_F(EngineTest, MissingSymbolMetadataAndWrongModuleKindFail) {
    add_module("alpha.tbc", kStrategyWat, metadata(true));
    auto r = engine->run_strategy("XAUUSD", "M1", {.tbc_path = "alpha.tbc", .instance_id = "a"}, bars(0, 2));
    EXPECT_EQ(r.error(), "⚠️ CRITICAL: Missing symbol metadata for 'XAUUSD'.");
    auto indicator = std::make_shared<LoadedStrategy>(*modules["alpha.tbc"]);
    indicator->is_strategy = false;
    modules["ind.tbc"] = indicator;
    EXPECT_EQ(engine->run_strategy("EURUSD", "M1", {.tbc_path = "ind.tbc", .instance_id = "a"}, bars(0, 2)).error(),
              "Expected strategy module but found indicator");
}

}  // namespace
}  // namespace zz::executor
