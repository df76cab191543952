// Binance account events, bare and as the WebSocket API wraps them, read and
// applied to a trade manager.
#include <gtest/gtest.h>

#include "account/providers/binance/binance.hpp"
#include "account/trademanager/mod.hpp"

namespace zz::providers::binance {
namespace {

Json J(const std::string& text) { return Json::parse(text); }
// Puts the event under "event", the form in which the readers must look one level down before they
// find "e".
Json wrapped(const Json& e) { return Json{{"subscriptionId", 0}, {"event", e}}; }

// The last fill price "L" is 100.1 while "Z" / "z" is 50.25 / 0.5 = 100.5. The two differ on
// purpose, so the average price check shows which one was used.
const char* kReport = R"({"e":"executionReport","E":1000,"s":"BTCUSDT","c":"zz_abc","S":"BUY","o":"LIMIT",
  "q":"1.0","p":"100","X":"PARTIALLY_FILLED","x":"TRADE","r":"NONE","i":42,"t":7,"z":"0.5","L":"100.1",
  "n":"0.01","N":"BNB","Z":"50.25"})";

struct OrderCase {
    const char* name;
    // Changes a freshly parsed copy of the report, so one case's edit cannot reach the next.
    std::function<void(Json&)> edit;
    bool read;
};

TEST(OrderEvents, SpotReportTable) {
    BinanceProvider p;
    // Prices and quantities come as texts, "i" and "t" as numbers, and the wrong kind refuses the
    // report. Only an unparsable "p" is tolerated and read as 0, whereas an unparsable "q" is not.
    const std::vector<OrderCase> cases = {
        {"as sent", [](Json&) {}, true},
        {"no r", [](Json& j) { j.erase("r"); }, false},
        {"q unparsable", [](Json& j) { j["q"] = "x"; }, false},
        {"p unparsable reads 0", [](Json& j) { j["p"] = "x"; }, true},
        {"i as text", [](Json& j) { j["i"] = "42"; }, false},
        {"no t", [](Json& j) { j.erase("t"); }, false},
        {"no N", [](Json& j) { j.erase("N"); }, false},
        {"q as number", [](Json& j) { j["q"] = 1.0; }, false},
    };
    for (const auto& c : cases) {
        Json m = J(kReport);
        c.edit(m);
        auto bare = p.parse_order(m);
        auto wrap = p.parse_order(wrapped(m));
        EXPECT_EQ(bare.has_value(), c.read) << c.name;
        EXPECT_EQ(wrap.has_value(), c.read) << c.name << " (wrapped)";
    }
    auto u = p.parse_order(J(kReport));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->order_id, "42");
    EXPECT_EQ(*u->execution_number, 7);
    EXPECT_DOUBLE_EQ(u->executed_quantity, 0.5);
    EXPECT_DOUBLE_EQ(u->average_price, 100.5);  // "Z" / "z", not the last fill
    EXPECT_EQ(u->timestamp, 1000);
}

TEST(OrderEvents, FuturesReportReadsInsideO) {
    BinanceProvider p;
    // The order's fields sit inside "o", but the event time is the outer "E". The inner 77 is
    // there to catch a reader that takes the time from the wrong level.
    Json m = J(R"({"e":"ORDER_TRADE_UPDATE","E":5,"o":{"s":"BTCUSDT","c":"zz_x","S":"SELL","o":"MARKET",
        "q":"2","p":"0","ap":"101.5","X":"NEW","x":"NEW","i":9,"t":0,"z":"0","L":"0","E":77}})");
    auto u = p.parse_order(m);
    ASSERT_TRUE(u);  // no "N" and "n": a report without commission
    EXPECT_EQ(u->timestamp, 5);
    // A futures report without "r" reads as "NONE", while the spot table above refuses a report
    // that lacks it.
    EXPECT_EQ(u->reject_reason, "NONE");
    // A "t" of 0 still gives a set execution number, so zero must not be taken for absent.
    EXPECT_EQ(*u->execution_number, 0);
    EXPECT_FALSE(u->executed_fee);
    // Comes from "ap". With "z" at 0 there is no quotient to take an average from.
    EXPECT_DOUBLE_EQ(u->average_price, 101.5);
    m["o"] = "x";
    EXPECT_FALSE(p.parse_order(m));
}

TEST(AccountEvents, ClassifiersAndParsers) {
    BinanceProvider p;
    const Json bal = J(R"({"e":"balanceUpdate","E":3,"a":"USDT","d":"-0.5"})");
    for (const Json& m : {bal, wrapped(bal)}) {
        EXPECT_TRUE(p.is_balance(m));
        auto b = p.parse_balance(m);
        ASSERT_TRUE(b);
        // The event carries a change, not a balance, so a negative number is valid and appears in
        // both total and available.
        EXPECT_DOUBLE_EQ(b->total, -0.5);
        EXPECT_DOUBLE_EQ(b->available, -0.5);
        EXPECT_DOUBLE_EQ(b->locked, 0);
    }
    const Json pos = J(R"({"e":"outboundAccountPosition","E":4,"B":[{"a":"BTC","f":"1","l":"0.5"},{"a":"ETH","f":"2","l":"0"}]})");
    auto pu = p.parse_position(pos);
    ASSERT_TRUE(pu);
    EXPECT_EQ(pu->symbol, "BTC");
    // The parsed position describes the first entry of "B" only: 0.5 is the "l" of BTC, where ETH
    // has 0.
    EXPECT_DOUBLE_EQ(pu->amounts[4], 0.5);
    Json no_time = pos;
    no_time.erase("E");
    EXPECT_FALSE(p.parse_position(no_time));

    EXPECT_TRUE(p.is_list_status(J(R"({"e":"listStatus"})")));
    // An "e" that is not text must give a plain no instead of failing on the type.
    EXPECT_FALSE(p.is_order(J(R"({"e":5})")));
    EXPECT_TRUE(p.is_order(wrapped(J(R"({"e":"executionReport"})"))));
    EXPECT_EQ(p.get_event_type(wrapped(J(R"({"e":"ACCOUNT_UPDATE"})"))), "ACCOUNT_UPDATE");

    // Three positions for three outcomes: one open, one with amount 0, and one whose amount cannot
    // be read.
    const Json acc = J(R"({"e":"ACCOUNT_UPDATE","E":8,"a":{"B":[{"a":"USDT","wb":"100","cw":"80"},{"a":"BNB","wb":"1","cw":"1"}],
        "P":[{"s":"BTCUSDT","pa":"-2","ep":"50000","up":"3","ps":"BOTH"},{"s":"ETHUSDT","pa":"0","ps":"LONG"},{"s":"X","pa":"bad"}]}})");
    auto s = p.parse_account_summary(acc);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->balances.size(), 2u);
    // Locked is derived as "wb" minus "cw", 100 - 80 = 20.
    EXPECT_DOUBLE_EQ(s->balances[0].locked, 20);
    // The "wb" values are added across assets without conversion, 100 USDT + 1 BNB = 101.
    EXPECT_DOUBLE_EQ(s->total_wallet_balance, 101);
    // Only the non-zero amount makes a position. ETHUSDT goes to flat_ids, and the unreadable X
    // goes to neither list and does not refuse the summary.
    ASSERT_EQ(s->positions.size(), 1u);
    EXPECT_EQ(s->positions[0].position_id, "BTCUSDT_BOTH");
    // The size drops the sign of "-2"; the direction has to be kept elsewhere.
    EXPECT_DOUBLE_EQ(s->positions[0].size, 2);
    EXPECT_EQ(s->flat_ids, std::vector<std::string>{"ETHUSDT_LONG"});
    Json bad = acc;
    // One balance entry without "cw" refuses the whole summary, in contrast to the unreadable
    // position that is merely left out.
    bad["a"]["B"][1].erase("cw");
    EXPECT_FALSE(p.parse_account_summary(bad));
}

// Each test gets its own provider and manager, so stores start fresh. Within a test the events
// build on one another and their order matters.
class Applied : public ::testing::Test {
protected:
    BinanceProvider p;
    std::shared_ptr<trademanager::TradeManager> tm = trademanager::TradeManager::create();
};

TEST_F(Applied, MarketEventsAndMissingManagerAreDeclined) {
    // The result says whether the event was taken, not whether it changed a store. A list status
    // is recognised by its classifier and yet declined here.
    EXPECT_FALSE(p.handle_private_update(J(R"({"e":"24hrTicker","s":"X"})"), tm.get()));
    EXPECT_FALSE(p.handle_private_update(J(R"({"e":"listStatus"})"), tm.get()));
    EXPECT_FALSE(p.handle_private_update(J(R"({"e":"balanceUpdate","a":"X","d":"1"})"), nullptr));
    EXPECT_FALSE(p.handle_private_update(J(R"({"e":5})"), tm.get()));
    // Unreadable events of an applied type are still taken.
    EXPECT_TRUE(p.handle_private_update(J(R"({"e":"executionReport"})"), tm.get()));
}

TEST_F(Applied, OrdersAreInsertedThenUpdated) {
    Json m = J(kReport);
    m["X"] = "NEW";
    m["z"] = "0";
    // The first report comes wrapped and the later ones bare, so both forms must reach the same
    // stored order "42".
    EXPECT_TRUE(p.handle_private_update(wrapped(m), tm.get()));
    auto o = tm->order_store()->get_order("42");
    ASSERT_TRUE(o);  // unknown to the store: inserted from the report
    EXPECT_EQ(o->symbol, "BTCUSDT");
    EXPECT_EQ(o->side, records::TradeSide::Long);
    EXPECT_EQ(o->order_type, records::OrderKind::Limit);

    m["X"] = "PARTIALLY_FILLED";
    m["z"] = "0.5";
    EXPECT_TRUE(p.handle_private_update(m, tm.get()));
    o = tm->order_store()->get_order("42");
    ASSERT_TRUE(o);
    // A partial fill leaves the status at New; the progress shows only in the filled quantity and
    // average price.
    EXPECT_EQ(o->status, records::OrderStatus::New);
    EXPECT_DOUBLE_EQ(o->filled_quantity, 0.5);
    EXPECT_DOUBLE_EQ(o->average_fill_price, 100.5);

    // "z" is still 0.5 of 1.0, so it is the status and not the quantity that takes the order out
    // of the store.
    m["X"] = "FILLED";
    EXPECT_TRUE(p.handle_private_update(m, tm.get()));
    EXPECT_FALSE(tm->order_store()->get_order("42"));
}

TEST_F(Applied, BalancesMoveByDeltasAndEveryAsset) {
    auto& acc = tm->account_store();
    // This event sets balances outright and must store both assets, although parse_position reads
    // only the first. BTC gets a total of 1 + 0.5.
    EXPECT_TRUE(p.handle_private_update(
        J(R"({"e":"outboundAccountPosition","E":4,"B":[{"a":"BTC","f":"1","l":"0.5"},{"a":"USDT","f":"10","l":"0"}]})"),
        tm.get()));
    ASSERT_TRUE(acc.get_balance("USDT"));
    EXPECT_DOUBLE_EQ(acc.get_balance("BTC")->total, 1.5);
    EXPECT_DOUBLE_EQ(acc.get_balance("BTC")->available, 1);
    EXPECT_TRUE(p.handle_private_update(wrapped(J(R"({"e":"balanceUpdate","E":5,"a":"USDT","d":"-2.5"})")), tm.get()));
    // The change is applied to the stored 10, giving 7.5, so this step depends on the event before
    // it.
    EXPECT_DOUBLE_EQ(acc.get_balance("USDT")->total, 7.5);
    EXPECT_DOUBLE_EQ(acc.get_balance("USDT")->available, 7.5);
}

TEST_F(Applied, FuturesPositionsOpenAndGoFlat) {
    // Builds the same account event with a chosen position amount; everything else stays fixed,
    // including the id BTCUSDT_BOTH.
    auto upd = [](const char* pa) {
        return J(std::string(R"({"e":"ACCOUNT_UPDATE","E":8,"a":{"B":[{"a":"USDT","wb":"100","cw":"80"}],"P":[{"s":"BTCUSDT","pa":")") +
                 pa + R"(","ep":"50000","up":"3","ps":"BOTH"}]}})");
    };
    EXPECT_TRUE(p.handle_private_update(upd("-2"), tm.get()));
    auto pos = tm->position_store()->get_position("BTCUSDT_BOTH");
    ASSERT_TRUE(pos);
    // The negative amount becomes side 1 with a positive volume of 2.
    EXPECT_EQ(pos->side, 1);
    EXPECT_DOUBLE_EQ(pos->volume, 2);
    EXPECT_DOUBLE_EQ(tm->account_store().get_balance("USDT")->locked, 20);
    // Amount 0 removes the position. It has to be open first, or the missing entry below would
    // prove nothing.
    EXPECT_TRUE(p.handle_private_update(upd("0"), tm.get()));
    EXPECT_FALSE(tm->position_store()->get_position("BTCUSDT_BOTH"));
}

}  // namespace
}  // namespace zz::providers::binance
