/*
 * Runs small WAT modules for one bar and checks what their host calls do. Tick stores call results
 * as doubles from byte 8192 of its state on, which is value 1024, and run_strategy hands them back
 * as series; orders and log events are checked after the loop has run the posted tasks. A trade
 * manager or market sits in an engine slot that outlives a single run, so each test case sets or
 * clears its slot before running. The modules, the buffer lists in the metadata and the expected
 * values must agree index by index.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>

#include "dsl/rustengine/executor/engine/engine.hpp"
#include "records/indicator_requests.hpp"
#include "runtime/runtime.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "engine_test_fixture.hpp"

namespace zz::executor::engine_test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The module buys first and then closes the sells of magic 7. The buy is refused without a
// connection or with a negative lot, and a refusal shows twice: as 0 returned to the module and as
// a log message. The refusal concerns that one call, so with a connection the close-all still goes
// out after a rejected buy.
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
        // One id per case serves as module path and instance id. The sink keeps the events of
        // earlier cases, so the log search below needs the id to tell them apart.
        const std::string id = std::string("t__") + c.name;
        add_module(id, kTraderWat, [] {
            auto m = metadata(false);
            // The module's init takes the lot as an f64, while the shared metadata declares the
            // parameter as an integer.
            m.parameters[0].param_type = records::ParameterType::Double;
            records::IndicatorMetadata out;
            records::BufferDisplaySettings b;
            // One buffer is enough: with one bar, buffer 0 is the single value 1024 that tick
            // stores the buy's result in.
            b.index = 0;
            b.name = "Ret";
            out.display_settings.buffers.push_back(b);
            m.display_settings.buffers = out.display_settings.buffers;
            m.sub_indicators.push_back({.internal_name = "x", .metadata = out});
            return m;
        }());
        // A fresh manager per case, so the orders checked below belong to this case.
        auto trade = std::make_shared<FakeTrade>();
        // The slot still holds the previous case's manager, so a case without a venue has to clear
        // it.
        if (c.connected) engine->trade_slot().set(trade);
        else engine->trade_slot().clear();
        StrategyRequest req{.tbc_path = id, .instance_id = id, .parameters = {{"period", c.lot}}};
        // One bar: the return value of the buy lands in the state's value 1024.
        auto result = engine->run_strategy("EURUSD", "M1", req, bars(0, 1));
        ASSERT_TRUE(result) << result.error();
        // Indices are sub-indicator 0, buffer 0, bar 0.
        EXPECT_EQ((*result)["indicators"][0]["series"][0][0], c.returned);
        // The engine posts work to the loop, so it is drained before events and orders are read.
        loop.run();
        bool logged = false;
        // When no refusal is expected, log is null and the needle becomes the byte 1, so `logged`
        // stays false unless a message contains that byte.
        for (auto& e : events("strategy-log"))
            if (e["instance_id"] == id && e["msg"].get<std::string>().find(c.log ? c.log : "\x01") != std::string::npos)
                logged = true;
        EXPECT_EQ(logged, c.log != nullptr);
        if (c.connected) {
            // The close-all of sells with magic 7 names only ticket 42.
            ASSERT_FALSE(trade->orders.empty());
            // The close-all is the last call in tick, so its order is at the back whether or not
            // the buy was routed: two orders for lot 0.2, one for lot -1.
            const auto& close = trade->orders.back();
            EXPECT_EQ(close.kind, records::OrderKind::Close);
            // The module passes direction 1 and magic 7. Of FakeTrade's positions, 41 fails on
            // direction and 43 on magic.
            EXPECT_EQ(close.position_ids, std::vector<std::uint64_t>{42});
        }
    }
}

// Closes and modifies by tickets that stand for venue ids beyond 2^31, and
// by one that stands for nothing.
constexpr std::string_view kBigTicketWat = R"(
(module
  (import "env" "host_trade_close" (func $close (param i32 i32 i32 f64 i32 f64 i32 i32) (result i32)))
  (import "env" "host_trade_close_partial" (func $part (param i32 f64 i32 i32 i32 i32) (result i32)))
  (import "env" "host_trade_modify" (func $modify (param i32 i32 i32 f64 f64 i32 i32) (result i32)))
  (import "env" "host_trade_modify_order" (func $reprice (param i32 i32 i32 f64 f64 f64 f64 i64 i32 i32) (result i32)))
  (import "env" "host_trade_cancel_order" (func $cancel (param i32 i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32) (param $s i32) (param i32 f64 i32 i32)
    (drop (call $close (i32.const -5) (i32.const 0) (i32.const 0) (f64.const 0) (i32.const -1) (f64.const 0) (i32.const 0) (i32.const 0)))
    (drop (call $part (i32.const -5) (f64.const 0.1) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0)))
    (drop (call $modify (i32.const -5) (i32.const 0) (i32.const 0) (f64.const 1.05) (f64.const 1.25) (i32.const 0) (i32.const 0)))
    (drop (call $reprice (i32.const -6) (i32.const 0) (i32.const 0) (f64.const 0.1) (f64.const 1.2) (f64.const 0) (f64.const 0)
                         (i64.const 0) (i32.const 0) (i32.const 0)))
    (drop (call $cancel (i32.const -6) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0)))
    (drop (call $close (i32.const -9) (i32.const 0) (i32.const 0) (f64.const 0) (i32.const -1) (f64.const 0) (i32.const 0) (i32.const 0))))
  (func (export "exit") (param i32 i32)))
)";

// The module drops the return values of its calls, so the outcome is read from the recorded orders
// and the log. FakeTrade turns ticket -5 into a position id and -6 into an order id; -9 stands for
// nothing.
TEST_F(EngineTest, TicketsOfVenueIdsBeyondTwoToThe31CloseAndModify) {
    auto meta = metadata(false);
    // This module's init takes just the state pointer and length, so no parameter may be declared
    // for it.
    meta.parameters.clear();
    add_module("big.tbc", kBigTicketWat, meta);
    auto trade = std::make_shared<FakeTrade>();
    engine->trade_slot().set(trade);
    auto r = engine->run_strategy("EURUSD", "M1", {.tbc_path = "big.tbc", .instance_id = "big"}, bars(0, 1));
    ASSERT_TRUE(r) << r.error();
    loop.run();
    using K = records::OrderKind;
    // One of the two ids is set in each row and the other must be empty in the routed order.
    struct Want {
        K kind;
        std::optional<std::uint64_t> position, order;
    };
    // Same order as the calls in tick. The modify call passes both 1.05 and 1.25, yet a single
    // ModifyStopLoss order is expected from it.
    const Want want[] = {{K::Close, 3'000'000'000u, {}}, {K::Partial, 3'000'000'000u, {}},
                         {K::ModifyStopLoss, 3'000'000'000u, {}}, {K::ModifyPrice, {}, 4'000'000'000u},
                         {K::Cancel, {}, 4'000'000'000u}};
    // Tick makes six calls, and the last, for ticket -9, must add no order. This is an ASSERT
    // because the loop below indexes orders by position in `want`.
    ASSERT_EQ(trade->orders.size(), std::size(want)) << "each call with a ticket that stands for an id is routed";
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const auto& o = trade->orders[i];
        EXPECT_EQ(o.kind, want[i].kind);
        // Comparing optionals also catches an id that was filled in where none belongs, such as a
        // position id on a cancel.
        EXPECT_EQ(o.position_id, want[i].position);
        EXPECT_EQ(o.order_id, want[i].order);
    }
    // Accounts for the sixth call: the unknown ticket must leave a message in the log.
    bool refused = false;
    for (auto& e : events("strategy-log"))
        refused = refused || e["msg"].get<std::string>().find("invalid ticket") != std::string::npos;
    EXPECT_TRUE(refused) << "a ticket that stands for nothing is refused";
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
    // Mutable because the query methods that write these notes are const.
    mutable std::vector<std::string> symbols_asked;
    mutable std::vector<AccountId> accounts;
    void route_order(records::OrderRequest) override {}
    std::vector<std::uint64_t> matching_positions(std::string_view, int, double) const override { return {}; }
    std::vector<std::uint64_t> matching_orders(std::string_view, int, int, double) const override { return {}; }
    // Answers 3 only for the instance's own symbol with both filters at -1. The module passes a
    // symbol of length 0, so the 3 shows that the engine filled in EURUSD and kept the wildcards.
    std::int32_t position_count(const AccountId& a, const std::string& sym, std::int32_t dir, double magic) const override {
        accounts.push_back(a);
        symbols_asked.push_back(sym);
        return sym == "EURUSD" && dir == -1 && magic == -1 ? 3 : 0;
    }
    // Matches the module's filter of GBPUSD, magic 123 and direction 0; a filter passed on wrongly
    // yields -1 instead of 77.
    std::int32_t position_ticket(const AccountId&, const std::string& sym, std::int32_t dir, double magic) const override {
        return sym == "GBPUSD" && dir == 0 && magic == 123 ? 77 : -1;
    }
    // Three positions; -1 counts from the end.
    std::int32_t position_get_ticket(const AccountId&, std::int32_t index) const override {
        // Indices 0 to 2 give tickets 40 to 42. The module's set-index call with 2 therefore
        // succeeds, while its last probe asks for index -1 and gets 99.
        return index == -1 ? 99 : index >= 0 && index < 3 ? 40 + index : -1;
    }
    // Ticket -1 means the record at the cursor, and `index` is that cursor. After the module sets
    // index 2, the volume is 2 * 0.25 = 0.5, which proves the cursor reached this call. The keys
    // are compared in upper case although the module writes them in lower case.
    double position_double(const AccountId&, std::int32_t ticket, const std::string& key, std::int32_t index) const override {
        if (ticket != -1) return 0;
        if (key == "VOLUME") return index * 0.25;
        if (key == "PRICE") return 1.23456;
        // As an int, 1e12 is expected to stop at 2147483647, and the price 1.23456 above to lose
        // its fraction and become 1.
        return key == "BIG" ? 1e12 : 0;
    }
    std::int32_t order_count(const AccountId&) const override { return 4; }
    std::string order_string(const AccountId&, std::int32_t, const std::string& key, std::int32_t) const override {
        // Six characters, so the probe of the length reads 6 and the probe of the first byte in
        // the module's buffer reads 'E'.
        return key == "SYMBOL" ? "EURUSD" : "";
    }
    std::int32_t deal_get_ticket(const AccountId&, std::int32_t index) const override {
        // Six deals, 0 to 5, so the module's deal index 5 is the last valid one.
        return index >= 0 && index < 6 ? 50 + index : -1;
    }
    double deal_value(const AccountId&, std::int32_t ticket, const std::string& key, std::int32_t index) const override {
        // Returns the cursor itself as the profit, so the probe reads 5 once the deal index is 5.
        return ticket == -1 && key == "PROFIT" ? index : 0;
    }
    std::vector<std::int64_t> history_deals(const AccountId&, std::int64_t from, std::int64_t to, const std::string& sym,
                                            double magic) const override {
        // The deal calls come after the position count in tick, so they leave the last entry in
        // symbols_asked.
        symbols_asked.push_back(sym);
        if (from != 0 || to != 0 || magic != -1) return {};
        // The module receives tickets as 4-byte integers. 2^32 + 6 keeps its low 32 bits and reads
        // as 6, and -7 keeps its sign.
        return {5, (std::int64_t{1} << 32) + 6, -7};
    }
    // The module asks for the balance as an int, so the half is dropped and 2500 is expected.
    double account_value(const AccountId&, const std::string& key) const override { return key == "BALANCE" ? 2500.5 : 0; }
    std::string account_string(const AccountId&, const std::string& key) const override {
        // Three characters against a module buffer of two bytes, so the call reports 2.
        return key == "CURRENCY" ? "USD" : "";
    }
};

// One tick makes all the queries in a fixed order. The order matters, since setting the position
// and deal indices moves the cursors that later probes read through ticket -1.
TEST_F(EngineTest, QueryFunctionsAnswerFromTheTradeManagerOrWithNotFoundValues) {
    auto meta = metadata(false);
    meta.parameters.clear();
    records::IndicatorMetadata probes;
    // One buffer per probe, 0 to 20, matching the 21 stores in tick. With one bar, buffer j is
    // value 1024 + j; a second bar would shift that layout.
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
        // Near the end of memory only two 4-byte tickets fit in the last 8 bytes. The call still
        // reports 3, and the word at end - 4 holds the second ticket, 6.
        std::vector<double> probes;
    } cases[] = {
        // count, exists, ticket by filter, set index, volume at cursor 2, int of 1.23456, int of 1e12,
        // order count, symbol text, its first byte, 2 bytes of "USD", deals, second and third ticket,
        // deals capped at 2, deals at the memory's end, the one that fits last, set deal index,
        // profit at deal cursor 5, balance as int, last position ticket. Without a venue no index
        // names a record.
        {"connected", true, {3, 1, 77, 1, 0.5, 1, 2147483647, 4, 6, 'E', 2, 3, 6, -7, 2, 3, 6, 1, 5, 2500, 99}},
        {"no venue", false, {0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto trade = std::make_shared<QueryTrade>();
        // Without a venue, the probes that read back memory expect 0 because no call wrote there.
        if (c.connected) engine->trade_slot().set(trade);
        else engine->trade_slot().clear();
        // Both cases load the same module but use their own instance id.
        auto r = engine->run_strategy("EURUSD", "M1", {.tbc_path = "query.tbc", .instance_id = c.name}, bars(0, 1));
        ASSERT_TRUE(r) << r.error();
        const auto& series = (*r)["indicators"][0]["series"];
        // An ASSERT, because a shorter series list would make the indexing below invalid.
        ASSERT_EQ(series.size(), c.probes.size());
        for (std::size_t j = 0; j < c.probes.size(); ++j) EXPECT_DOUBLE_EQ(series[j][0].get<double>(), c.probes[j]) << j;
        // In the other case the manager is never installed, so its lists are empty and front()
        // would be invalid.
        if (c.connected) {
            // An empty symbol is the instance's own; the live account has no id.
            EXPECT_EQ(trade->symbols_asked.front(), "EURUSD");
            EXPECT_EQ(trade->symbols_asked.back(), "EURUSD");
            EXPECT_EQ(trade->accounts.front(), std::nullopt);
        }
    }
}

// Env.IsBacktest, Env.IsTesting and Env.IsWarmup read where the market says
// the strategy runs: series j holds key j's answer.
constexpr std::string_view kEnvWat = R"(
(module
  (import "env" "host_env_int" (func $env (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 100) "isbacktest")
  (data (i32.const 112) "istesting")
  (data (i32.const 124) "iswarmup")
  (data (i32.const 136) "islive")
  (func $put (param $s i32) (param $j i32) (param $v i32)
    (f64.store (i32.add (local.get $s) (i32.add (i32.const 8192) (i32.shl (local.get $j) (i32.const 3))))
               (f64.convert_i32_s (local.get $v))))
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32) (param $s i32) (param i32 f64 i32 i32)
    (call $put (local.get $s) (i32.const 0) (call $env (i32.const 100) (i32.const 10)))
    (call $put (local.get $s) (i32.const 1) (call $env (i32.const 112) (i32.const 9)))
    (call $put (local.get $s) (i32.const 2) (call $env (i32.const 124) (i32.const 8)))
    (call $put (local.get $s) (i32.const 3) (call $env (i32.const 136) (i32.const 6))))
  (func (export "exit") (param i32 i32)))
)";

// Answers the two questions the environment keys depend on and has no quote for any symbol.
struct PlaceMarket final : StrategyMarket {
    PlaceMarket(bool b, bool w) : backtest(b), warm(w) {}
    bool backtest, warm;
    std::optional<MarketQuote> quote(std::string_view) const override { return std::nullopt; }
    bool simulated() const override { return backtest; }
    bool warming_up() const override { return warm; }
};

// isbacktest and istesting both follow simulated(), iswarmup follows warming_up(), and islive
// needs a market that is not simulated. A missing market therefore differs from a live one in the
// last key alone.
TEST_F(EngineTest, EnvironmentKeysSayWhetherTheRunIsABacktestOrItsWarmUp) {
    auto meta = metadata(false);
    meta.parameters.clear();
    records::IndicatorMetadata probes;
    // One buffer per key, in the order tick asks for them.
    for (int j = 0; j < 4; ++j) {
        records::BufferDisplaySettings b;
        b.index = j;
        b.name = std::to_string(j);
        probes.display_settings.buffers.push_back(b);
    }
    meta.display_settings.buffers = probes.display_settings.buffers;
    meta.sub_indicators.push_back({.internal_name = "e", .metadata = probes});
    add_module("env.tbc", kEnvWat, meta);
    struct Case {
        const char* name;
        // The last two flags count only when `market` is true, since otherwise no PlaceMarket is
        // made.
        bool market, backtest, warm;
        std::vector<double> probes;  // is back-test, is testing, is warm-up, is live
    } cases[] = {
        {"no market", false, false, false, {0, 0, 0, 0}},
        {"live", true, false, false, {0, 0, 0, 1}},
        {"replay", true, true, false, {1, 1, 0, 0}},
        {"warm-up", true, true, true, {1, 1, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The slot keeps the market of the previous case, so the case without one clears it
        // explicitly.
        if (c.market) engine->market_slot().set(std::make_shared<PlaceMarket>(c.backtest, c.warm));
        else engine->market_slot().clear();
        auto r = engine->run_strategy("EURUSD", "M1", {.tbc_path = "env.tbc", .instance_id = c.name}, bars(0, 1));
        ASSERT_TRUE(r) << r.error();
        const auto& series = (*r)["indicators"][0]["series"];
        // The count must match before series[j] is read for each expected key.
        ASSERT_EQ(series.size(), c.probes.size());
        for (std::size_t j = 0; j < c.probes.size(); ++j) EXPECT_EQ(series[j][0].get<double>(), c.probes[j]) << j;
    }
}

}  // namespace
}  // namespace zz::executor::engine_test
