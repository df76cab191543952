// Orders the broker has not answered when the link drops: what the trader is
// told at the drop and, from the broker's lists, after the reconnect.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/connect/inflight_orders.hpp"

namespace zz::connect {
namespace {
namespace bm = records::binary_message;
using Report = InflightOrders::Report;

// A fixed time passed to each tracker call whose reports are collected, so the timestamp check can
// be exact without a clock.
constexpr std::uint64_t kNow = 1'767'225'600'000;

// The action follows the side: "sell" gives direct_sell and anything else direct_buy. The side is
// copied, not moved, because the action's initializer runs later and still reads it.
bm::TcpPlaceOrder market(std::string side, double volume, std::string symbol = "EURUSD") {
    return {.symbol = std::move(symbol), .side = side, .order_type = "market", .quantity = volume,
            .action = side == "sell" ? "direct_sell" : "direct_buy"};
}

// Here the action is the same for both sides, so the side is not read again and can be moved.
bm::TcpPlaceOrder limit(std::string side, double volume, double price) {
    return {.symbol = "EURUSD", .side = std::move(side), .order_type = "limit", .quantity = volume, .price = price,
            .action = "place_order"};
}

// Fills in just the values by which the rows tell positions apart: id, symbol, side and volume.
// The other fields keep their defaults.
records::LivePosition position(std::uint64_t id, records::TradeSide side, double volume, std::string symbol = "EURUSD") {
    records::LivePosition p;
    p.position_id = id;
    p.symbol = std::move(symbol);
    p.side = side;
    p.volume = volume;
    return p;
}

records::PendingOrder pending(std::uint64_t id, records::TradeSide side, double volume, double price) {
    records::PendingOrder o;
    o.order_id = id;
    o.symbol = "EURUSD";
    o.side = side;
    o.quantity = volume;
    o.price = price;
    return o;
}

// A broker reply sets no ticket, so the tracker itself has to work out which order it belongs to.
Report answer(bool ok, std::optional<std::uint64_t> position = std::nullopt) {
    Report r;
    r.success = ok;
    r.message = ok ? "Order filled" : "Not enough money";
    r.position_id = position;
    return r;
}

constexpr auto Long = records::TradeSide::Long;
constexpr auto Short = records::TradeSide::Short;

// One step on the tracker; `tickets` are the queued orders' tickets in order.
struct World {
    InflightOrders t;
    std::vector<std::uint64_t> tickets;
    // Reports from all steps of a row, in arrival order; they are compared by index, so that order
    // matters.
    std::vector<Report> told;
};
using Step = std::function<void(World&)>;

// The step runs later, so it keeps its own copy of the message. Storing the ticket lets later
// steps name the order by index, 0 being the first. A drop reports an order left in this state as
// not sent.
Step queue(records::BinaryMessage m) {
    return [m](World& w) { w.tickets.push_back(w.t.queued(m)); };
}
// The index must belong to an earlier queue or send step; at() throws otherwise.
Step hand(std::size_t i) {
    return [i](World& w) { w.t.handed(w.tickets.at(i)); };
}
// Queued and written whole.
Step send(records::BinaryMessage m) {
    return [m](World& w) {
        // Queuing comes first because handed needs the ticket it returns. From here on a drop
        // reports the order as unknown instead of not sent.
        w.tickets.push_back(w.t.queued(m));
        w.t.handed(w.tickets.back());
    };
}
// Undoes the handing over: the row with queue, hand, unsent and drop expects "was not sent", not
// the unknown text.
Step unsent(std::size_t i) {
    return [i](World& w) { w.t.unsent(w.tickets.at(i)); };
}
// Adds nothing to told, so a row with an answered order checks that the tracker makes no report of
// its own for it.
Step answered(Report r) {
    return [r](World& w) { w.t.answered(r); };
}
// With true, an unanswered order is reported as unknown and kept for the lists. With false no
// check will follow, so the trader is sent to the broker and the order is no longer counted. A
// false drop after a true one also closes the orders still unknown.
Step drop(bool coming_back = true) {
    return [coming_back](World& w) {
        for (auto& r : w.t.dropped(coming_back, kNow)) w.told.push_back(std::move(r));
    };
}
// Hands over a complete position list. Before a send it sets what was already held, so position 7
// listed then and again after the reconnect is not taken for a new one.
Step positions(std::vector<records::LivePosition> all) {
    return [all](World& w) {
        for (auto& r : w.t.positions_listed(all, kNow)) w.told.push_back(std::move(r));
    };
}
// Pending orders need this list as well: an empty position list settles a market order as not
// placed but leaves a limit order unknown.
Step orders(std::vector<records::PendingOrder> all) {
    return [all](World& w) {
        for (auto& r : w.t.orders_listed(all, kNow)) w.told.push_back(std::move(r));
    };
}
// Ends the wait for the lists. Orders still unknown are reported as not checked and then
// forgotten, so a list that comes afterwards yields no report; orders already settled yield none
// here.
Step unchecked() {
    return [](World& w) {
        for (auto& r : w.t.unchecked(kNow)) w.told.push_back(std::move(r));
    };
}
// Makes one position known without a full list; the close row uses it so that position 7 exists
// before its close is sent.
Step opened(records::LivePosition p) {
    return [p](World& w) { w.t.position_upserted(p); };
}

// One expected report. The ids are compared too, so leaving them out requires the report to carry
// none. A position id is a number, while a pending order's id is text, as in "7".
struct Told {
    bool success;
    std::string text;  // the whole message
    std::optional<std::uint64_t> position_id = std::nullopt;
    std::optional<std::string> order_id = std::nullopt;
};

// Shared by the rows that lose market("buy", 0.1) while the link is expected back; compared word
// for word, including how the volume is printed.
const std::string kUnknownBuy =
    "Buy 0.1 EURUSD at market: the connection dropped before the broker answered, so it may or may not have been "
    "carried out; it will be checked when the link is back";

// Each row plays its steps on a fresh World, then compares the collected reports and the two
// counts. Rows are independent, so a new situation needs only a new row.
TEST(InflightOrders, WhatTheTraderIsToldAtADropAndAfterTheReconnect) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Told> want;
        // Counts after the last step, zero unless a row sets them. A drop moves unanswered orders
        // from outstanding to unknown: with two sent and one still queued, the row ends at 0 and
        // 2.
        std::size_t outstanding = 0, unknown = 0;
    };
    // The rows fix how a listed entry is matched to an unknown order. For a buy of 0.1 EURUSD with
    // position 7 already held, 1001 is short and so passed over, and 1002 is taken. On a netting
    // account no new id appears: position 7 going from 0.2 to 0.3 accounts for the 0.1. Two orders
    // alike take 1000 and 1001 in sending order, one each. For a limit at 1.05, order 5 was there
    // before and 6 is at 1.06, so 7 matches.
    const Case cases[] = {
        {"answered before the drop: nothing more to say",
         {send(market("buy", 0.1)), answered(answer(true, 1000)), drop(), positions({position(1000, Long, 0.1)})},
         {}},
        {"one outstanding at the drop is unknown and waits for the lists",
         {send(market("buy", 0.1)), drop()},
         {{false, kUnknownBuy}},
         0,
         1},
        {"several outstanding: what went out is unknown, what was still queued was not sent",
         {send(market("buy", 0.1)), queue(market("sell", 0.2, "GBPUSD")), send(limit("buy", 0.3, 1.05)), drop()},
         {{false, kUnknownBuy},
          {false, "Sell 0.2 GBPUSD at market was not sent: the connection to the broker dropped before it went out"},
          {false,
           "Buy 0.3 EURUSD limit at 1.05: the connection dropped before the broker answered, so it may or may not have "
           "been carried out; it will be checked when the link is back"}},
         0,
         2},
        {"a frame the failed write did not finish was not sent",
         {queue(market("buy", 0.1)), hand(0), unsent(0), drop()},
         {{false, "Buy 0.1 EURUSD at market was not sent: the connection to the broker dropped before it went out"}}},
        {"the reconnect lists a new position of that symbol, side and volume: placed",
         {positions({position(7, Long, 0.1)}), send(market("buy", 0.1)), drop(),
          positions({position(7, Long, 0.1), position(1001, Short, 0.1), position(1002, Long, 0.1)})},
         {{false, kUnknownBuy},
          {true, "Buy 0.1 EURUSD at market was placed: after the reconnect the broker lists position 1002", 1002}}},
        {"the reconnect lists only positions held before the send: not placed",
         {positions({position(7, Long, 0.1)}), send(market("buy", 0.1)), drop(),
          positions({position(7, Long, 0.1), position(8, Long, 0.2), position(9, Long, 0.1, "GBPUSD")})},
         {{false, kUnknownBuy},
          {false, "Buy 0.1 EURUSD at market was not placed: after the reconnect the broker lists no position from it"}}},
        {"a netting account: the held position grew by the order's volume",
         {positions({position(7, Long, 0.2)}), send(market("buy", 0.1)), drop(), positions({position(7, Long, 0.3)})},
         {{false, kUnknownBuy},
          {true, "Buy 0.1 EURUSD at market was placed: after the reconnect position 7 is larger by 0.1", 7}}},
        {"a position another answered order opened is not taken for the unknown one",
         {send(market("buy", 0.1)), send(market("buy", 0.1)), answered(answer(true, 1000)), drop(),
          positions({position(1000, Long, 0.1)})},
         {{false, kUnknownBuy},
          {false, "Buy 0.1 EURUSD at market was not placed: after the reconnect the broker lists no position from it"}}},
        {"two unknown orders alike take one new position each",
         {send(market("buy", 0.1)), send(market("buy", 0.1)), drop(),
          positions({position(1000, Long, 0.1), position(1001, Long, 0.1)})},
         {{false, kUnknownBuy},
          {false, kUnknownBuy},
          {true, "Buy 0.1 EURUSD at market was placed: after the reconnect the broker lists position 1000", 1000},
          {true, "Buy 0.1 EURUSD at market was placed: after the reconnect the broker lists position 1001", 1001}}},
        {"an answer after the reconnect settles the unknown order: the broker's words are the trader's",
         {send(market("buy", 0.1)), drop(), answered(answer(false)), positions({})},
         {{false, kUnknownBuy}}},
        {"an answer after the reconnect to a new order leaves the unknown one to the lists",
         {send(market("buy", 0.1)), drop(), send(market("sell", 0.5)), answered(answer(true, 2000)),
          positions({position(2000, Short, 0.5)})},
         {{false, kUnknownBuy},
          {false, "Buy 0.1 EURUSD at market was not placed: after the reconnect the broker lists no position from it"}}},
        {"a pending order waits for the order list and is found there",
         {orders({pending(5, Long, 0.3, 1.05)}), send(limit("buy", 0.3, 1.05)), drop(), positions({}),
          orders({pending(5, Long, 0.3, 1.05), pending(6, Long, 0.3, 1.06), pending(7, Long, 0.3, 1.05)})},
         {{false,
           "Buy 0.3 EURUSD limit at 1.05: the connection dropped before the broker answered, so it may or may not have "
           "been carried out; it will be checked when the link is back"},
          {true, "Buy 0.3 EURUSD limit at 1.05 was placed: after the reconnect the broker lists pending order 7",
           std::nullopt, "7"}}},
        {"a pending order found in neither list was not placed",
         {send(limit("buy", 0.3, 1.05)), drop(), orders({}), positions({})},
         {{false,
           "Buy 0.3 EURUSD limit at 1.05: the connection dropped before the broker answered, so it may or may not have "
           "been carried out; it will be checked when the link is back"},
          {false,
           "Buy 0.3 EURUSD limit at 1.05 was not placed: after the reconnect the broker lists no position or pending "
           "order from it"}}},
        {"a close: the position is gone after the reconnect",
         {opened(position(7, Long, 0.1)), send(bm::TcpClosePosition{{7}, "close_position"}), drop(), positions({})},
         {{false,
           "Close of position 7: the connection dropped before the broker answered, so it may or may not have been "
           "carried out; it will be checked when the link is back"},
          {true, "Close of position 7 was carried out: after the reconnect the position is no longer open"}}},
        {"no lists after the reconnect: the unknown order is told unchecked",
         {send(market("buy", 0.1)), drop(), unchecked(), positions({position(1000, Long, 0.1)})},
         {{false, kUnknownBuy},
          {false,
           "Buy 0.1 EURUSD at market: not checked, after the reconnect the broker did not list the account's "
           "positions and orders; check them at the broker"}}},
        {"a pending order the position list alone cannot settle is unchecked when the wait ends",
         {send(limit("buy", 0.3, 1.05)), drop(), positions({}), unchecked()},
         {{false,
           "Buy 0.3 EURUSD limit at 1.05: the connection dropped before the broker answered, so it may or may not have "
           "been carried out; it will be checked when the link is back"},
          {false,
           "Buy 0.3 EURUSD limit at 1.05: not checked, after the reconnect the broker did not list the account's "
           "positions and orders; check them at the broker"}}},
        {"settled by the lists: the end of the wait says nothing more",
         {send(market("buy", 0.1)), drop(), positions({}), unchecked()},
         {{false, kUnknownBuy},
          {false, "Buy 0.1 EURUSD at market was not placed: after the reconnect the broker lists no position from it"}}},
        {"a drop while the link stops for good: look at the broker",
         {send(market("buy", 0.1)), drop(false)},
         {{false,
           "Buy 0.1 EURUSD at market: the connection was closed before the broker answered, so it may or may not have "
           "been carried out; check your positions and orders at the broker"}}},
        {"the link stops for good before the lists came: the unknown order is told so",
         {send(market("buy", 0.1)), drop(), drop(false)},
         {{false, kUnknownBuy},
          {false,
           "Buy 0.1 EURUSD at market: not checked, the link was closed before the broker's lists came; check your "
           "positions and orders at the broker"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        for (const auto& s : c.steps) s(w);
        // Must be an ASSERT, since the loop below indexes both lists by the expected size. A
        // mismatch ends the whole test, later rows included, and prints the messages that did
        // arrive.
        ASSERT_EQ(w.told.size(), c.want.size()) << [&] {
            std::string all;
            for (const auto& r : w.told) all += r.message + "\n";
            return all;
        }();
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(w.told[i].success, c.want[i].success) << w.told[i].message;
            EXPECT_EQ(w.told[i].message, c.want[i].text);
            EXPECT_EQ(w.told[i].position_id, c.want[i].position_id) << w.told[i].message;
            EXPECT_EQ(w.told[i].order_id, c.want[i].order_id) << w.told[i].message;
            EXPECT_EQ(w.told[i].timestamp, kNow);
        }
        EXPECT_EQ(w.t.outstanding(), c.outstanding);
        // Catches an order that was reported as settled but is still held, which the report
        // comparison alone would miss.
        EXPECT_EQ(w.t.unknown(), c.unknown);
    }
}

// Placing, closing, cancelling and modifying count as orders; a heartbeat and a subscription do
// not. Cancel and modify are covered only here, as the table above sends just market, limit and
// close requests.
TEST(InflightOrders, OnlyOrderRequestsAreTracked) {
    EXPECT_TRUE(InflightOrders::is_order(market("buy", 1)));
    EXPECT_TRUE(InflightOrders::is_order(bm::TcpClosePosition{{1}, "close_position"}));
    EXPECT_TRUE(InflightOrders::is_order(bm::TcpCancelOrder{{1}, "cancel_order"}));
    EXPECT_TRUE(InflightOrders::is_order(bm::TcpModifyOrder{.position_id = 1, .action = "modify_position_sl"}));
    EXPECT_FALSE(InflightOrders::is_order(bm::Heartbeat{1}));
    EXPECT_FALSE(InflightOrders::is_order(bm::Subscribe{{"EURUSD"}}));
}

}  // namespace
}  // namespace zz::connect
