// Orders as broker messages, broker records as trade-manager records, and
// the round-trip commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/connect/tcp_commands.hpp"
#include "account/connect/tcp_orders.hpp"
#include "account/connect/tcp_routing.hpp"
#include "commands/invoke.hpp"
#include "../../commands/invoke_helpers.hpp"

namespace zz::connect {
namespace {

namespace bm = records::binary_message;
using records::BinaryMessage;

// Every row goes through build_tcp_order_message with the same lookup, and the result is compared
// as a whole, so optional fields that must stay empty are checked along with those that are set.
TEST(TcpOrders, RequestsBecomeTheirMessages) {
    struct Case {
        const char* name;
        TcpOrderRequest request;
        // Holds either the message or the exact error text, so rewording an error in the builder
        // also fails a row here.
        std::expected<BinaryMessage, std::string> expected;
    };
    // The two lookups answer differently on purpose: the first knows only id "5" and gives 3, the
    // second gives 7 for any id. The row with order 5 and quantity 0 expects 3, so asking the
    // wrong lookup would show up as 7. Ids reach the lookup as text although the request holds
    // numbers.
    const TcpVolumeLookup lookup{[](const std::string& id) -> std::optional<double> {
                                     if (id == "5") return 3.0;
                                     return std::nullopt;
                                 },
                                 [](const std::string&) -> std::optional<double> { return 7.0; }};
    // Rows that pin precedence carry competing inputs. For a close, the list {7, 9} beats
    // position_id 1, and an empty list is an error even with position_id set; the id is read from
    // the comment only in the exact case "Close position 42". With no modify_target, kind 13 picks
    // order 6 over position 3, while kind 14 with only a position goes to the position. A partial
    // close sends 0.25 instead of quantity 1 and drops the stop loss. new_volume 5 wins over
    // partial_quantity 4 and quantity 1, even for kind 99.
    const Case cases[] = {
        {"market sell", {.symbol = "EURUSD", .side = 1, .kind = 0, .quantity = 0.5},
         bm::TcpPlaceOrder{"EURUSD", "sell", "market", 0.5, {}, {}, {}, "direct_sell"}},
        {"limit buy", {.symbol = "S", .kind = 1, .quantity = 1, .price = 1.5, .stop_loss = 1.0},
         bm::TcpPlaceOrder{"S", "buy", "limit", 1, 1.5, 1.0, {}, "place_order"}},
        {"stop limit", {.symbol = "S", .kind = 3, .quantity = 1},
         bm::TcpPlaceOrder{"S", "buy", "stop_limit", 1, {}, {}, {}, "place_order"}},
        {"close by list", {.kind = 11, .position_id = 1, .position_ids = std::vector<std::uint64_t>{7, 9}},
         bm::TcpClosePosition{{7, 9}, "close_position"}},
        {"close empty list", {.kind = 11, .position_id = 1, .position_ids = std::vector<std::uint64_t>{}},
         std::unexpected("Invalid close position request - missing position ID(s)")},
        {"close by comment", {.kind = 11, .comment = "Close position 42"}, bm::TcpClosePosition{{42}, "close_position"}},
        {"close lower-case comment", {.kind = 11, .comment = "close position 42"},
         std::unexpected("Invalid close position request - missing position ID(s)")},
        {"cancel", {.kind = 12, .order_id = 5}, bm::TcpCancelOrder{{5}, "cancel_order"}},
        {"cancel without id", {.kind = 12}, std::unexpected("Invalid cancel order request - missing order ID(s)")},
        {"modify position price only", {.symbol = "S", .kind = 13, .modify_target = 0, .quantity = 1, .position_id = 3, .new_price = 2},
         bm::TcpModifyOrder{{}, 3, "S", "modify_position_sl", 2, 1, {}, {}}},
        {"modify position take profit", {.symbol = "S", .kind = 13, .modify_target = 0, .quantity = 1, .position_id = 3, .new_take_profit = 4},
         bm::TcpModifyOrder{{}, 3, "S", "modify_position_comprehensive", {}, 1, {}, 4}},
        {"modify without target goes to the order", {.symbol = "S", .kind = 13, .quantity = 1, .position_id = 3, .order_id = 6},
         bm::TcpModifyOrder{6, {}, "S", "modify_order_price", {}, 1, {}, {}}},
        {"modify takes the live order's quantity", {.symbol = "S", .kind = 13, .modify_target = 1, .quantity = 0, .order_id = 5},
         bm::TcpModifyOrder{5, {}, "S", "modify_order_price", {}, 3, {}, {}}},
        {"stop loss without target, with position", {.symbol = "S", .kind = 14, .quantity = 1, .position_id = 3, .new_stop_loss = 1},
         bm::TcpModifyOrder{{}, 3, "S", "modify_position_sl", {}, 1, 1, {}}},
        {"take profit of an order", {.symbol = "S", .kind = 15, .modify_target = 1, .quantity = 1, .order_id = 6, .new_take_profit = 9},
         bm::TcpModifyOrder{6, {}, "S", "modify_order_tp", {}, 1, {}, 9}},
        {"partial close", {.symbol = "S", .kind = 16, .quantity = 1, .price = 1.25, .stop_loss = 1, .position_id = 3, .partial_quantity = 0.25},
         bm::TcpModifyOrder{{}, 3, "S", "partial_close", 1.25, 0.25, {}, {}}},
        {"partial close without position", {.kind = 16}, std::unexpected("Invalid partial close request - missing position ID")},
        {"new volume comes first", {.symbol = "S", .kind = 99, .quantity = 1, .price = 2, .order_id = 6, .new_volume = 5, .partial_quantity = 4},
         bm::TcpModifyOrder{6, {}, "S", "modify_order_comprehensive", 2, 5, {}, {}}},
    };
    for (const auto& c : cases) {
        auto got = build_tcp_order_message(c.request, lookup);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Millisecond bounds are multiplied by 1,000,000, so 1'700'000'000'000 becomes
// 1'700'000'000'000'000'000. A bound already that large is taken as nanoseconds and must pass
// unchanged, as scaling it again would overflow 64 bits. Zero stays zero.
TEST(TcpOrders, HistoryBoundsInNanoseconds) {
    EXPECT_EQ(history_bound_ns(1'700'000'000'000), 1'700'000'000'000'000'000ull);
    EXPECT_EQ(history_bound_ns(0), 0u);
    EXPECT_EQ(history_bound_ns(1'700'000'000'000'000'000ull), 1'700'000'000'000'000'000ull);
}

// Covers the conversions from broker records one after another: live position, pending order,
// completed order, closed position and balance.
TEST(TcpRouting, BrokerRecordsBecomeTradeManagerRecords) {
    records::LivePosition p;
    p.position_id = 123456;
    p.symbol = "S";
    p.side = records::TradeSide::Short;
    p.field_11 = 9;  // margin
    p.take_profit = 2;
    // wire is the broker's timestamp and ms the expected result in milliseconds.
    struct TimeCase {
        std::uint64_t wire, ms;
    };
    // The same field may arrive in microseconds, nanoseconds or milliseconds, and only its size
    // tells which. The first value is divided by 1,000 and loses its trailing 123, the second is
    // divided by 1,000,000 and keeps 123 ms, and the third is left alone.
    for (const auto t : {TimeCase{1'700'000'000'000'123, 1'700'000'000'000},
                         TimeCase{1'700'000'000'123'456'789, 1'700'000'000'123},
                         TimeCase{1'700'000'000'000, 1'700'000'000'000}}) {
        p.opened_at = t.wire;
        const auto r = position_from_wire(p, "prov");
        EXPECT_EQ(r.opened_at, t.ms);
        EXPECT_EQ(r.position_id, "123456");
        EXPECT_EQ(r.side, 1);
        EXPECT_EQ(r.margin, 9);
        EXPECT_EQ(r.take_profit, 2);
        // Neither was set on the wire record, so both must stay empty instead of turning into 0 or
        // an empty text.
        EXPECT_FALSE(r.stop_loss || r.comment);
        EXPECT_EQ(r.provider, "prov");
    }

    // Only id, status and type are set; the checks on side, client id and stop price below
    // therefore show what the defaults turn into.
    records::PendingOrder o;
    o.order_id = 7;
    o.status = records::PendingOrderStatus::Expired;
    o.order_type = records::PendingOrderType::StopLimit;
    const auto lo = order_from_wire(o, "prov");
    // These codes must agree with the ones to_live_order reads, where state 6 is Expired and
    // order_type 2 is StopLimit.
    EXPECT_EQ(lo.state, 6u);
    EXPECT_TRUE(lo.is_buy);
    EXPECT_EQ(lo.order_type, 2u);
    // No separate client id is given, so the text of order id 7 is expected in its place.
    EXPECT_EQ(lo.client_order_id, "7");
    EXPECT_FALSE(lo.stop_price);

    // History records carry kind, status, side and close reason as names, unlike live orders,
    // which carry numeric codes.
    records::TcpCompletedOrder co;
    co.order_type = records::TcpOrderType::StopLimit;
    co.status = records::TcpOrderStatus::Rejected;
    const auto hc = completed_order_from_wire(co);
    EXPECT_EQ(hc.order_type, "StopLimit");
    EXPECT_EQ(hc.status, "Rejected");
    records::TcpClosedPosition cp;
    cp.side = records::TradeSide::Short;
    cp.close_reason = records::CloseReason::Reason1;
    const auto hp = closed_position_from_wire(cp);
    EXPECT_EQ(hp.side, "Short");
    EXPECT_EQ(hp.close_reason, "StopLoss");
    const std::pair<records::CloseReason, std::string> reasons[] = {
        {records::CloseReason::Reason0, "Manual"},   {records::CloseReason::Reason2, "TakeProfit"},
        {records::CloseReason::Reason3, "StopOut"},  {records::CloseReason::Reason4, "Strategy"}};
    for (const auto& [index, text] : reasons) {
        cp.close_reason = index;
        // The enumerators are named only by index, so a failure prints that index to tell which
        // one broke.
        EXPECT_EQ(closed_position_from_wire(cp).close_reason, text) << "close reason index " << static_cast<int>(index);
    }

    // Both records are filled by position, so the amounts differ to expose a swap: 10 comes before
    // 90 on the wire but after it in the result. The time goes from microseconds to milliseconds,
    // and "t", 1 and 2 do not appear in the result.
    const auto b = balance_from_wire({"t", 1, 100, 2, 10, 90, 0, 0, "USD", 1'700'000'000'000'000, false}, "prov");
    EXPECT_EQ(b, (records::AssetBalance{"USD", 100, 90, 10, 0, 0, 1'700'000'000'000, "prov", std::nullopt}));
}

// Records each callback as one line of text, so a test can check which callback ran, how often and
// with how many entries.
struct Calls final : TcpLinkConsumer {
    std::vector<std::string> log;
    void replace_positions(std::vector<protocol::PositionRecord> p) override {
        log.push_back("replace " + std::to_string(p.size()));
    }
    void apply_position_updates(std::vector<protocol::PositionRecord> p) override {
        log.push_back("apply " + std::to_string(p.size()));
    }
    void emit_orders_batch(std::vector<LiveOrder> up, std::vector<std::string> removed) override {
        std::string r;
        // Ids are joined without a separator, which is clear only while a test removes a single
        // id; "4" and "2" would read the same as "42".
        for (auto& id : removed) r += id;
        log.push_back("orders " + std::to_string(up.size()) + " removed " + r);
    }
};

// The update type alone decides between replacing and applying. A message without a list still
// reaches the consumer, with an empty one, so a full update with no positions yields "replace 0"
// and is not skipped.
TEST(TcpRouting, FullListsReplaceOtherListsApply) {
    struct Case {
        const char* type;
        std::optional<std::vector<records::LivePosition>> positions;
        const char* call;
    };
    const Case cases[] = {
        {"position_update", std::vector<records::LivePosition>(2), "replace 2"},
        {"position_update", std::nullopt, "replace 0"},
        {"position_delta", std::vector<records::LivePosition>(1), "apply 1"},
        {"position_delta", std::nullopt, "apply 0"},
    };
    for (const auto& c : cases) {
        // A fresh recorder per row lets the whole log be compared, which also catches a second,
        // unwanted callback.
        Calls calls;
        records::PositionBroadcastMessage m;
        m.update_type = c.type;
        m.positions = c.positions;
        route_trade_message(bm::PositionBroadcast{m}, "prov", calls);
        EXPECT_EQ(calls.log, std::vector<std::string>{c.call});
    }
    Calls calls;
    // The removal of 42 arrives as an id to drop, while the change for 43 has an empty optional
    // and adds neither an order nor a removal. Both changes end in one batch call.
    route_trade_message(bm::OrderChanges{{{"", 0, records::ChangeKind::Removed, 42, std::nullopt, 0},
                                          {"", 0, records::ChangeKind::Record1, 43, std::nullopt, 0}}},
                        "prov", calls);
    EXPECT_EQ(calls.log, std::vector<std::string>{"orders 0 removed 42"});
}

// All three times start empty, which stands for a service that is not there; the test fills them
// in later.
struct Pings final : PingTimeAccess {
    std::optional<std::uint64_t> tcp, ws, ct;
    std::optional<std::uint64_t> tcp_ping_time() override { return tcp; }
    std::optional<std::uint64_t> websocket_ping_time() override { return ws; }
    std::optional<std::uint64_t> ctrader_ping_time() override { return ct; }
};

TEST(TcpCommands, PingTimes) {
    using commands::test_support::call;
    // Declared before the dispatcher so that it is destroyed after it. The commands have to read
    // this object at call time, since the values set further down must show up without registering
    // again.
    Pings pings;
    commands::Dispatcher d;
    d.manage(commands::test_support::placeholder_state());
    ASSERT_TRUE(register_tcp_commands(d, pings));
    struct Case {
        const char* command;
        // The expected text is JSON, so the quotes around the message are part of the result.
        const char* missing;
    };
    const Case cases[] = {
        {"get_tcp_ping_time", "\"TCP service not available or not connected\""},
        {"get_websocket_ping_time", "\"WebSocket service not available\""},
        {"get_ctrader_ping_time", "\"cTrader service not available or not connected\""},
    };
    for (const auto& c : cases) {
        auto r = call(d, c.command);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->json, c.missing);
    }
    // Zero is a real ping time: the command must test whether a value is present, not whether it
    // is non-zero, or this one would be reported as missing.
    pings.tcp = 0;
    pings.ws = 12;
    pings.ct = 34;
    const std::pair<const char*, const char*> values[] = {
        {"get_tcp_ping_time", "0"}, {"get_websocket_ping_time", "12"}, {"get_ctrader_ping_time", "34"}};
    for (const auto& [command, value] : values) {
        auto r = call(d, command);
        ASSERT_TRUE(r && r->ok);
        EXPECT_EQ(r->json, value);
    }
}

}  // namespace
}  // namespace zz::connect
