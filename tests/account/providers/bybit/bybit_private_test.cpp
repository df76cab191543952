// The Bybit private stream at a fixed clock: the signed authentication, the
// subscriptions, pushes applied to a trade manager and the control replies.
#include <gtest/gtest.h>

#include "account/providers/bybit/bybit_fixture.hpp"
#include "account/providers/message_fields.hpp"
#include "account/trademanager/mod.hpp"

namespace zz::providers::bybit {
namespace {

using namespace test;

// The expected signature further down is computed with hmac_sha256_hex() itself, so that function
// is first held to published vectors; otherwise a wrong hash would agree with itself.
TEST(BybitAuth, SignsTheRealtimePathWithTheExpiryAsANumber) {
    // RFC 4231 cases 2 and 6 (a key longer than the block is hashed first).
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

    auto h = handler();
    const auto text = h.build_auth("my-key", "my-secret");
    ASSERT_TRUE(text);
    // The signed text is the method and path followed directly by the expiry, with no separator.
    // The same expiry must appear in args, or the signature could not be checked against it.
    const std::string sig = hmac_sha256_hex("my-secret", "GET/realtime1700000010000");
    // The expiry stands unquoted between two quoted texts; sent as "1700000010000" it would fail
    // this comparison.
    EXPECT_EQ(*text, R"({"args":["my-key",1700000010000,")" + sig + R"("],"op":"auth"})");
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(h.build_private_subscriptions(),
              (std::vector<std::string>{R"({"args":["wallet"],"op":"subscribe"})",
                                        R"({"args":["position"],"op":"subscribe"})",
                                        R"({"args":["order"],"op":"subscribe"})",
                                        R"({"args":["execution"],"op":"subscribe"})"}));
}

// A coin's amounts arrive as texts and its balance is stored under the coin's name. For USDT the
// total is 100 and available 60, so locked = 100 - 60 = 40.
TEST(BybitPushes, WalletCoinsBecomeBalances) {
    auto h = handler();
    auto tm = trademanager::TradeManager::create();
    EXPECT_TRUE(h.handle_private_update(J(R"({"topic":"wallet","creationTime":7,"data":[{"coin":[
        {"coin":"USDT","walletBalance":"100","availableToWithdraw":"60","borrowAmount":"1","accruedInterest":"0.5"},
        {"coin":"BTC","availableToWithdraw":"1"},
        {"coin":"ETH","walletBalance":"2","availableToWithdraw":"abc"}]}]})"),
                                        tm.get()));
    auto usdt = tm->account_store().get_balance("USDT");
    ASSERT_TRUE(usdt);
    EXPECT_EQ(usdt->total, 100);
    EXPECT_EQ(usdt->available, 60);
    EXPECT_EQ(usdt->locked, 40);
    EXPECT_EQ(usdt->borrowed, 1);
    EXPECT_EQ(usdt->interest, 0.5);
    EXPECT_EQ(usdt->timestamp, 7u);
    // Without a walletBalance there is no total, so the coin is skipped while the one after it is
    // still read.
    EXPECT_FALSE(tm->account_store().get_balance("BTC"));
    // "abc" is no number, so available falls back to the total of 2 and nothing counts as locked.
    auto eth = tm->account_store().get_balance("ETH");
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->available, 2);
    EXPECT_EQ(eth->locked, 0);

    // Consumed without effect, or not consumed at all.
    EXPECT_TRUE(h.handle_private_update(J(R"({"topic":"wallet","data":{"coin":[]}})"), tm.get()));
    // With no trade manager to apply it to, even a wallet push is not consumed.
    EXPECT_FALSE(h.handle_private_update(J(R"({"topic":"wallet","data":[]})"), nullptr));
    EXPECT_FALSE(h.handle_private_update(J(R"({"topic":"tickers.X","data":[]})"), tm.get()));
    EXPECT_FALSE(h.handle_private_update(J(R"({"op":"auth","success":true})"), tm.get()));
}

TEST(BybitPushes, APositionPushIsThePositionsWholeState) {
    auto h = handler();
    auto tm = trademanager::TradeManager::create();
    // Sends one position element and returns what the store then holds under symbol plus "_bybit".
    // Consumption is checked here for the whole test, so a push that stores nothing must still
    // return true.
    auto push = [&](const char* element) {
        EXPECT_TRUE(h.handle_private_update(
            J(std::string(R"({"topic":"position","creationTime":7,"data":[)") + element + "]}"), tm.get()));
        return tm->position_store()->get_position("ETHUSDT_bybit");
    };
    auto p = push(R"({"symbol":"ETHUSDT","side":"Sell","size":"2","entryPrice":"9","markPrice":"10",
        "unrealisedPnl":"-2","curRealisedPnl":"0.5","positionIM":"4"})");
    ASSERT_TRUE(p);
    // Sides are stored as numbers: Sell is 1 and Buy is 0.
    EXPECT_EQ(p->side, 1);
    EXPECT_EQ(p->volume, 2);
    EXPECT_EQ(p->entry_price, 9);
    EXPECT_EQ(p->current_price, 10);
    EXPECT_EQ(p->unrealized_pnl, -2);
    EXPECT_EQ(p->realized_pnl, 0.5);
    EXPECT_EQ(p->margin, 4);
    EXPECT_EQ(p->opened_at, 7u);
    EXPECT_EQ(p->provider, "bybit");
    // The second push replaces the first and is not netted against it: the short of 2 becomes a
    // long of 3, not of 1.
    p = push(R"({"symbol":"ETHUSDT","side":"Buy","size":"3","entryPrice":"9.5","markPrice":"11"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->side, 0);
    EXPECT_EQ(p->volume, 3);
    EXPECT_EQ(p->current_price, 11);
    // Size 0 removes the held position.
    EXPECT_FALSE(push(R"({"symbol":"ETHUSDT","side":"","size":"0"})"));
    EXPECT_FALSE(push(R"({"side":"Buy","size":"1"})"));
    // A push for a position never held, with size 0, opens nothing.
    EXPECT_FALSE(push(R"({"symbol":"ETHUSDT","side":"Buy","size":"0"})"));
}

TEST(BybitPushes, OrdersEnterFromTheirFirstPushAndLeaveWhenDone) {
    struct StateCase {
        const char* status;
        records::OrderStatus state;
    };
    // The two trigger states and an unknown text read as New, so such an order is kept as working.
    // Deactivated reads as Canceled, which is why a2 leaves the store below.
    const StateCase states[] = {
        {"New", records::OrderStatus::New},
        {"PartiallyFilled", records::OrderStatus::PartiallyFilled},
        {"Filled", records::OrderStatus::Filled},
        {"Cancelled", records::OrderStatus::Canceled},
        {"Rejected", records::OrderStatus::Rejected},
        {"PartiallyFilledCanceled", records::OrderStatus::Canceled},
        {"Deactivated", records::OrderStatus::Canceled},
        {"Untriggered", records::OrderStatus::New},
        {"Triggered", records::OrderStatus::New},
        {"UNKNOWN", records::OrderStatus::New},
    };
    for (const auto& c : states) EXPECT_EQ(bybit_order_state(c.status), c.state) << c.status;

    auto h = handler();
    auto tm = trademanager::TradeManager::create();
    const auto& store = tm->order_store();
    // The middle element has no orderId; the one after it must still be stored.
    ASSERT_TRUE(h.handle_private_update(J(R"({"topic":"order","creationTime":9,"data":[
        {"orderId":"a1","orderLinkId":"mine","symbol":"BTCUSDT","side":"Sell","orderType":"Limit","qty":"0.5",
         "price":"100","orderStatus":"New","timeInForce":"IOC"},
        {"symbol":"BTCUSDT","orderStatus":"New"},
        {"orderId":"a2","symbol":"ETHUSDT","side":"Buy","orderType":"Market","qty":"1","triggerPrice":"90",
         "orderStatus":"Untriggered"}]})"),
                                        tm.get()));
    auto a1 = store->get_order("a1");
    ASSERT_TRUE(a1);
    EXPECT_EQ(a1->client_order_id, "mine");
    EXPECT_EQ(a1->side, records::TradeSide::Short);
    EXPECT_EQ(a1->order_type, records::OrderKind::Limit);
    EXPECT_EQ(a1->price, 100);
    EXPECT_EQ(a1->quantity, 0.5);
    EXPECT_EQ(a1->timestamp, 9u);
    EXPECT_TRUE(std::holds_alternative<records::time_in_force::IOC>(a1->time_in_force));
    auto a2 = store->get_order("a2");
    ASSERT_TRUE(a2);
    // A trigger price turns the Market order into a Stop with stop_price 90. No price was sent, so
    // price stays unset instead of 0.
    EXPECT_EQ(a2->order_type, records::OrderKind::Stop);
    EXPECT_EQ(a2->stop_price, 90);
    EXPECT_FALSE(a2->price);

    ASSERT_TRUE(h.handle_private_update(J(R"({"topic":"order","data":[
        {"orderId":"a1","symbol":"BTCUSDT","orderStatus":"PartiallyFilled","cumExecQty":"0.2","avgPrice":"100",
         "cumExecFee":"0.01"},
        {"orderId":"a2","symbol":"ETHUSDT","orderStatus":"Deactivated"}]})"),
                                        tm.get()));
    // A partial fill leaves the order in the store with its fill so far; Filled, further down,
    // removes it.
    a1 = store->get_order("a1");
    ASSERT_TRUE(a1);
    EXPECT_EQ(a1->status, records::OrderStatus::PartiallyFilled);
    EXPECT_EQ(a1->filled_quantity, 0.2);
    EXPECT_EQ(a1->commission, 0.01);
    // This push names no creationTime, so the timestamp moves from 9 to the clock's time.
    EXPECT_EQ(a1->timestamp, static_cast<std::uint64_t>(kNow));
    EXPECT_FALSE(store->get_order("a2"));
    // The element has no symbol: the orderId alone finds the stored order.
    ASSERT_TRUE(h.handle_private_update(
        J(R"({"topic":"order","data":[{"orderId":"a1","orderStatus":"Filled","cumExecQty":"0.5"}]})"), tm.get()));
    EXPECT_FALSE(store->get_order("a1"));
}

TEST(BybitPushes, ExecutionsAreRecordedWithTheirTextTime) {
    auto h = handler();
    auto tm = trademanager::TradeManager::create();
    ASSERT_TRUE(h.handle_private_update(J(R"({"topic":"execution","data":[
        {"execId":"e1","orderId":"a1","symbol":"BTCUSDT","side":"Sell","execQty":"0.1","execPrice":"100",
         "execFee":"0.02","execTime":"+1700","execType":"Trade"},
        {"execId":"e2","execTime":1700,"execType":"AdlTrade"},
        {"orderId":"no-id"}]})"),
                                        tm.get()));
    // Two of the three count: e2 gets by with a bare number as its time and no symbol or price,
    // while the element without an execId is left out.
    EXPECT_EQ(tm->trade_store().size(), 2u);
}

TEST(BybitReplies, ControlRepliesAreRecognisedByTheirOp) {
    auto h = handler();
    struct Case {
        const char* msg;
        bool recognised;
    };
    // Recognition hangs on op being a text, not on success or on a known op. A bare pong is taken
    // here although is_control_reply() says no to it.
    const Case cases[] = {
        {R"({"op":"auth","success":false})", true},
        {R"({"op":"auth","success":false,"ret_msg":"API key is invalid."})", true},
        {R"({"op":"subscribe","success":false,"ret_msg":"not authorized"})", true},
        {R"({"op":"subscribe","success":true})", true},
        {R"({"op":"pong"})", true},
        {R"({"op":"other","success":true})", true},
        {R"({"op":5,"success":true})", false},
        {R"({"success":true})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(h.handle_control_reply(J(c.msg), "", nullptr), c.recognised) << c.msg;
}

TEST(BybitRecords, SingleRecordReadersTakeTheFirstElement) {
    auto h = handler();
    auto b = h.parse_balance(J(R"({"topic":"wallet","creationTime":3,"data":[{"coin":[
        {"coin":"USDT","walletBalance":"10","availableToWithdraw":"x"}]}]})"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->available, 10);
    EXPECT_EQ(b->timestamp, 3u);
    EXPECT_FALSE(h.parse_balance(J(R"({"topic":"wallet","data":[{"coin":[{"coin":"USDT","walletBalance":"10",
        "availableToWithdraw":"1"}]}]})")));  // no creationTime

    // A creationTime that is present but unreadable becomes the clock's time; the balance above
    // with none at all is refused.
    auto p = h.parse_position(J(R"({"topic":"position","creationTime":"x","data":[{"symbol":"ETHUSDT","size":"y"}]})"));
    ASSERT_TRUE(p);
    // The id here is the bare symbol, without the "_bybit" of the store's key. An absent side
    // reads as "BOTH" and the unreadable size as 0.
    EXPECT_EQ(p->position_id, "ETHUSDT");
    EXPECT_EQ(p->side, "BOTH");
    EXPECT_EQ(p->amounts[0], 0);
    EXPECT_EQ(p->timestamp, kNow);

    const std::string order = R"({"topic":"order","creationTime":4,"data":[{"orderId":"1","symbol":"A",
        "side":"Buy","orderType":"Limit","orderStatus":"New","qty":"2","price":"3","cumExecQty":"0","avgPrice":"",
        "cumExecFee":"0","execId":"+12"}]})";
    auto o = h.parse_order(J(order));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->execution_number, 12);
    EXPECT_EQ(o->quantity, 2);
    EXPECT_EQ(o->average_price, 0);
    // The copy differs from the accepted order by one key, so its refusal is due to cumExecFee.
    // handle_private_update() is less strict: the first order push in the test above had no fee
    // and was stored.
    Json no_fee = J(order);
    no_fee["data"][0].erase("cumExecFee");
    EXPECT_FALSE(h.parse_order(no_fee));

    auto s = h.parse_account_summary(J(R"({"topic":"wallet","creationTime":5,"data":[{"totalPerpUPL":"1.5",
        "coin":[{"coin":"USDT","walletBalance":"10","availableToWithdraw":"4"},
                {"coin":"BTC","walletBalance":"2","availableToWithdraw":"2"}]}]})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->account_type, "UNIFIED");
    EXPECT_EQ(s->balances.size(), 2u);
    // Coin amounts are added as they stand, 10 + 2 = 12, with no conversion between coins. The 1.5
    // of unrealised profit is not added to the margin balance.
    EXPECT_EQ(s->total_wallet_balance, 12);
    EXPECT_EQ(s->margin_balance, 12);
    EXPECT_EQ(s->unrealised_profit, 1.5);
    // One coin without availableToWithdraw refuses the whole summary.
    EXPECT_FALSE(h.parse_account_summary(J(R"({"topic":"wallet","creationTime":5,"data":[{"coin":[
        {"coin":"USDT","walletBalance":"10"}]}]})")));
}

}  // namespace
}  // namespace zz::providers::bybit
