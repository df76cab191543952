// The Vizovud handler at a fixed clock: market messages, the login, the
// balance, the order and position lists and the history, applied to a
// trade manager.
#include <gtest/gtest.h>

#include "account/providers/vizovud/vizovud.hpp"
#include "account/trademanager/mod.hpp"

namespace zz::providers::vizovud {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

VizovudHandler handler() { return VizovudHandler([] { return kNow; }); }
// Json::parse throws on bad text, so a typo in a test message ends the test and cannot pass as a
// refusal.
Json J(const std::string& text) { return Json::parse(text); }

TEST(VizovudMarket, TicksTradesAndDepth) {
    auto h = handler();
    struct ClassCase {
        const char* msg;
        bool ticker, trade, depth, trading, private_update;
    };
    // Types match by exact case. A Tick is both ticker and quote source. account_update and
    // list_status count as trading messages but not as private updates, and
    // handle_private_update() declines them too.
    const ClassCase classes[] = {
        {R"({"type":"Tick"})", true, false, true, false, false},
        {R"({"type":"Trade"})", false, true, false, false, false},
        {R"({"type":"Depth"})", false, false, true, false, false},
        {R"({"type":"order_update"})", false, false, false, true, true},
        {R"({"type":"account_update"})", false, false, false, true, false},
        {R"({"type":"list_status"})", false, false, false, true, false},
        {R"({"type":"history_snapshot"})", false, false, false, true, true},
        {R"({"type":"tick"})", false, false, false, false, false},
        {R"(["Tick"])", false, false, false, false, false},
    };
    for (const auto& c : classes) {
        const Json m = J(c.msg);
        EXPECT_EQ(h.is_ticker(m), c.ticker) << c.msg;
        EXPECT_EQ(h.is_trade(m), c.trade) << c.msg;
        EXPECT_EQ(h.is_depth(m), c.depth) << c.msg;
        EXPECT_EQ(h.is_trading_message(m), c.trading) << c.msg;
        EXPECT_EQ(h.is_private_update(m), c.private_update) << c.msg;
    }
    EXPECT_TRUE(h.build_market_subscription({"EURUSD"}).empty());

    auto t = h.parse_ticker(J(R"({"type":"Tick","symbol":"EURUSD","last":1.1,"bid":null,"ask":1.2,"volume":3,
        "timestamp":5})"));
    ASSERT_TRUE(t);
    records::TickerSnapshot want;
    want.symbol = "EURUSD";
    want.market_type = "Mixed";
    // The message has no open, high or low, so the last price stands in for the three.
    want.price = want.open_price = want.high_price = want.low_price = 1.1;
    want.ask_price = 1.2;
    want.volume = 3;
    want.timestamp = 5;
    EXPECT_EQ(*t, want);
    EXPECT_FALSE(h.parse_ticker(J(R"({"type":"Tick","symbol":"EURUSD","bid":1,"ask":1,"volume":1})")));
    // Here bid is missing altogether. The key must be there even though its value may be null, as
    // in the ticker read above.
    EXPECT_FALSE(h.parse_ticker(J(R"({"type":"Tick","symbol":"EURUSD","last":1,"ask":1,"volume":1})")));

    struct TradeCase {
        const char* msg;
        std::optional<bool> buyer_maker;
        std::int64_t ts;
    };
    // The lower-case "sell" sets the flag; "Sell" is read without it. A negative timestamp becomes
    // the clock's time. An empty buyer_maker stands for a refused trade.
    const TradeCase trades[] = {
        {R"({"type":"Trade","symbol":"A","price":1,"quantity":2,"side":"sell","timestamp":9})", true, 9},
        {R"({"type":"Trade","symbol":"A","price":1,"quantity":2,"side":"Sell","timestamp":-1})", false, kNow},
        {R"({"type":"Trade","symbol":"A","price":"1","quantity":2,"side":"buy"})", std::nullopt, 0},
        {R"({"type":"Trade","symbol":"A","price":1,"quantity":2})", std::nullopt, 0},
    };
    for (const auto& c : trades) {
        auto tr = h.read_trade(J(c.msg));
        ASSERT_EQ(tr.has_value(), c.buyer_maker.has_value()) << c.msg;
        if (!tr) continue;
        EXPECT_EQ(tr->is_buyer_maker, *c.buyer_maker) << c.msg;
        EXPECT_EQ(tr->timestamp, c.ts) << c.msg;
    }

    struct DepthCase {
        const char* msg;
        std::optional<records::PriceTick> want;
    };
    // The first level of each side is taken, and a size that is there but unreadable is 0. In a
    // Tick an unreadable ask also reads 0, but an absent ask refuses the quote; a Tick has no
    // sizes, so both are 0.
    const DepthCase depths[] = {
        {R"({"type":"Depth","symbol":"A","bids":[[1.1,5],[1.0,9]],"asks":[[1.2,"x"]],"timestamp":4})",
         records::PriceTick{"A", 1.1, 5, 1.2, 0, 4}},
        {R"({"type":"Depth","symbol":"A","bids":[[1.1]],"asks":[[1.2,1]]})", std::nullopt},
        {R"({"type":"Depth","symbol":"A","bids":[["1.1",1]],"asks":[[1.2,1]]})", std::nullopt},
        {R"({"type":"Depth","symbol":"A","bids":[],"asks":[[1.2,1]]})", std::nullopt},
        {R"({"type":"Tick","symbol":"A","bid":1.1,"ask":"x","last":1})",
         records::PriceTick{"A", 1.1, 0, 0, 0, static_cast<std::uint64_t>(kNow)}},
        {R"({"type":"Tick","symbol":"A","bid":1.1})", std::nullopt},
        {R"({"type":"Trade","symbol":"A","bid":1,"ask":1})", std::nullopt},
    };
    for (const auto& c : depths) EXPECT_EQ(h.parse_depth(J(c.msg)), c.want) << c.msg;
}

// Zero or a negative price is no price: the tick, trade or book level that
// must carry it is refused; a quote side or a ticker's bid or ask reads 0.
TEST(VizovudMarket, NotPositiveIsNoPrice) {
    auto h = handler();
    // -0.0 compares equal to 0, so it has to be refused like 0.
    for (const std::string bad : {"-1", "-0.5", "0", "-0.0"}) {
        // Good values go first, so that the refusal on the next line can be laid to last alone.
        EXPECT_TRUE(h.parse_ticker(J(R"({"type":"Tick","symbol":"A","last":2,"bid":1,"ask":3,"volume":1})")));
        EXPECT_FALSE(h.parse_ticker(J(R"({"type":"Tick","symbol":"A","bid":1,"ask":3,"volume":1,"last":)" + bad + "}")))
            << bad;
        // The ticker does not stand on bid and ask, so bad ones read 0 and it is still returned.
        auto t = h.parse_ticker(J(R"({"type":"Tick","symbol":"A","last":2,"volume":1,"bid":)" + bad + R"(,"ask":)" +
                                  bad + "}"));
        ASSERT_TRUE(t) << bad;
        EXPECT_EQ(t->bid_price, 0.0) << bad;
        EXPECT_EQ(t->ask_price, 0.0) << bad;
        EXPECT_FALSE(h.read_trade(J(R"({"type":"Trade","symbol":"A","quantity":2,"side":"buy","price":)" + bad + "}")))
            << bad;
        EXPECT_FALSE(h.parse_depth(J(R"({"type":"Depth","symbol":"A","asks":[[1.2,1]],"bids":[[)" + bad + ",1]]}")))
            << bad;
        EXPECT_FALSE(h.parse_depth(J(R"({"type":"Depth","symbol":"A","bids":[[1.2,1]],"asks":[[)" + bad + ",1]]}")))
            << bad;
        // The Tick quote is more lenient than Depth: a bad ask becomes 0 and the good bid is kept.
        EXPECT_EQ(h.parse_depth(J(R"({"type":"Tick","symbol":"A","timestamp":4,"bid":1.1,"ask":)" + bad + "}")),
                  (records::PriceTick{"A", 1.1, 0, 0, 0, 4}))
            << bad;
    }
}

TEST(VizovudLogin, AccountNumberForms) {
    auto h = handler();
    // One leading plus is accepted and dropped. The number goes out unquoted, and the quote inside
    // the password comes out escaped.
    EXPECT_EQ(h.build_auth("+42", "pw\"x"), R"({"account_number":42,"password":"pw\"x","type":"terminal_login"})");
    // This is the largest value a 64-bit unsigned integer holds; the last of the bad forms below
    // is that value plus 1.
    EXPECT_EQ(h.build_auth("18446744073709551615", "p"),
              R"({"account_number":18446744073709551615,"password":"p","type":"terminal_login"})");
    for (const char* bad : {"42a", "", "-1", "+", "-", "++1", " 1", "18446744073709551616"})
        EXPECT_EQ(h.build_auth(bad, "p"), std::unexpected(std::string("Invalid account number format"))) << bad;
}

TEST(VizovudAccount, BalanceAndExecutionReports) {
    auto h = handler();
    auto tm = trademanager::TradeManager::create();
    // Unlike the accepted message below, this one has no equity and no timestamp: it is not
    // consumed and stores no balance. A malformed order_update, by contrast, is consumed.
    EXPECT_FALSE(h.handle_private_update(J(R"({"type":"balance_update","account_number":1,"balance":10,
        "margin":1,"free_margin":2})"), tm.get()));
    EXPECT_FALSE(tm->account_store().get_balance("USD"));
    // margin and free_margin are present but unreadable, which is allowed: available becomes the
    // balance of 10, not the equity of 11, and locked is 0.
    EXPECT_TRUE(h.handle_private_update(J(R"({"type":"balance_update","account_number":1,"balance":10,
        "equity":11,"margin":"x","free_margin":null,"timestamp":3})"), tm.get()));
    auto usd = tm->account_store().get_balance("USD");
    ASSERT_TRUE(usd);
    EXPECT_EQ(usd->total, 10);
    EXPECT_EQ(usd->available, 10);
    EXPECT_EQ(usd->locked, 0);
    EXPECT_EQ(usd->timestamp, 3u);
    EXPECT_FALSE(h.parse_balance(J(R"({"type":"balance_update","account_number":-1,"balance":10,"equity":1,
        "margin":1,"free_margin":1})")));

    struct Case {
        const char* msg;
        bool consumed;
    };
    const Case cases[] = {
        {R"({"type":"execution_result","success":false,"symbol":"A","volume":1,"execution_price":2})", true},
        {R"({"type":"execution_result","success":true,"symbol":"A","volume":1,"execution_price":2})", true},
        {R"({"type":"order_placed"})", true},
        {R"({"type":"account_update"})", false},
        {R"({"type":"list_status"})", false},
        {R"({"type":5})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(h.handle_private_update(J(c.msg), tm.get()), c.consumed) << c.msg;
    // The same order_placed was consumed above; without a trade manager it is not.
    EXPECT_FALSE(h.handle_private_update(J(R"({"type":"order_placed"})"), nullptr));
}

// The accepted base entry that the cases edit one field at a time. take_profit is a text, which
// reads as absent and does not cost the entry.
const char* kOrder = R"({"order_id":77,"symbol":"EURUSD","side":"Buy","order_type":"Limit","volume":2,
    "price":1.25,"stop_loss":1.2,"take_profit":"x","created_at":1700})";
// commission is null, which reads as 0; the key itself has to be there.
const char* kPosition = R"({"position_id":5,"symbol":"EURUSD","side":"Short","volume":2,"entry_price":3,
    "current_price":1.1,"unrealized_pnl":-1,"commission":null,"swap":0.5,"opened_at":9,"updated_at":10,
    "comment":"c"})";

// Parses base anew on each call, so an edit made for one case cannot reach the next.
Json with(const char* base, const std::function<void(Json&)>& edit) {
    Json j = J(base);
    edit(j);
    return j;
}

TEST(VizovudLists, PendingOrderEntries) {
    // Wraps the entries in a message that is otherwise well formed, so the outcome depends on the
    // entries alone.
    auto list = [](std::vector<Json> entries) {
        return vizovud_parse_pending_orders(
            Json{{"type", "order_update"}, {"account_number", 1234}, {"pending_orders", std::move(entries)}});
    };
    auto orders = list({J(kOrder)});
    ASSERT_TRUE(orders && orders->size() == 1);
    const auto& o = (*orders)[0];
    EXPECT_EQ(o.order_id, "77");
    EXPECT_EQ(o.client_order_id, "vizovud_77");
    EXPECT_EQ(o.side, records::TradeSide::Long);
    EXPECT_EQ(o.order_type, records::OrderKind::Limit);
    EXPECT_EQ(o.price, 1.25);
    // The one price sent fills both price and stop_price, even for a Limit order; without it both
    // stay unset, as shown further down.
    EXPECT_EQ(o.stop_price, 1.25);
    EXPECT_EQ(o.stop_loss, 1.2);
    EXPECT_FALSE(o.take_profit);
    EXPECT_EQ(o.timestamp, 1700u);
    EXPECT_EQ(o.status, records::OrderStatus::New);
    EXPECT_EQ(o.provider, "vizovud");

    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool kept;
    };
    // A Market entry is dropped while Limit and StopLimit stay. The id must be a whole number not
    // below 0. price may be missing, but volume must be a number and created_at must be present.
    const Case cases[] = {
        {"Short", [](Json& j) { j["side"] = "Short"; }, true},
        {"lower-case side", [](Json& j) { j["side"] = "buy"; }, false},
        {"Market", [](Json& j) { j["order_type"] = "Market"; }, false},
        {"StopLimit", [](Json& j) { j["order_type"] = "StopLimit"; }, true},
        {"negative id", [](Json& j) { j["order_id"] = -77; }, false},
        {"fractional id", [](Json& j) { j["order_id"] = 77.5; }, false},
        {"no price", [](Json& j) { j.erase("price"); }, true},
        {"text volume", [](Json& j) { j["volume"] = "2"; }, false},
        {"no created_at", [](Json& j) { j.erase("created_at"); }, false},
    };
    for (const auto& c : cases) {
        auto r = list({with(kOrder, c.edit)});
        // The message is accepted even when its one entry is dropped: the result is then an empty
        // list, not nullopt.
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->size(), c.kept ? 1u : 0u) << c.name;
    }
    auto no_price = list({with(kOrder, [](Json& j) { j.erase("price"); })});
    EXPECT_FALSE((*no_price)[0].price);
    EXPECT_FALSE((*no_price)[0].stop_price);

    EXPECT_FALSE(vizovud_parse_pending_orders(J(R"({"type":"order_update","account_number":"1234",
        "pending_orders":[]})")));
    EXPECT_FALSE(vizovud_parse_pending_orders(J(R"({"type":"position_update","account_number":1,
        "pending_orders":[]})")));
    // An empty list is a real answer and must not look like a refusal, because it is what clears
    // the store in the test of whole lists.
    EXPECT_EQ(vizovud_parse_pending_orders(J(R"({"type":"order_update","account_number":1,"pending_orders":[]})")),
              std::vector<records::LiveOrder>{});
}

TEST(VizovudLists, PositionEntries) {
    auto list = [](std::vector<Json> entries) {
        return vizovud_parse_positions(
            Json{{"type", "position_update"}, {"account_number", 1}, {"positions", std::move(entries)}});
    };
    auto positions = list({J(kPosition)});
    ASSERT_TRUE(positions && positions->size() == 1);
    const auto& p = (*positions)[0];
    EXPECT_EQ(p.position_id, "5");
    EXPECT_EQ(p.side, 1);
    // Volume times current price over 100: 2 * 1.1 / 100 = 0.022. The entry price of 3 would give
    // 0.06.
    EXPECT_DOUBLE_EQ(p.margin, 0.022);
    EXPECT_EQ(p.entry_price, 3.0);
    EXPECT_EQ(p.commission, 0.0);
    EXPECT_EQ(p.swap, 0.5);
    EXPECT_EQ(p.opened_at, 9u);
    EXPECT_EQ(p.comment, "c");
    EXPECT_EQ(p.provider, "vizovud");

    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool kept;
    };
    // "Buy" is refused here although pending orders take it. commission and updated_at must be
    // present, but a commission of the wrong type is tolerated. current_price has to be a number,
    // and comment may be missing.
    const Case cases[] = {
        {"Buy", [](Json& j) { j["side"] = "Buy"; }, false},
        {"no commission", [](Json& j) { j.erase("commission"); }, false},
        {"text commission", [](Json& j) { j["commission"] = "1"; }, true},
        {"no updated_at", [](Json& j) { j.erase("updated_at"); }, false},
        {"no comment", [](Json& j) { j.erase("comment"); }, true},
        {"text price", [](Json& j) { j["current_price"] = "1.1"; }, false},
    };
    for (const auto& c : cases) {
        auto r = list({with(kPosition, c.edit)});
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->size(), c.kept ? 1u : 0u) << c.name;
    }
}

TEST(VizovudLists, EachListIsTheAccountsWholeState) {
    auto h = handler();
    auto tm = trademanager::TradeManager::create();
    auto orders = [&](std::vector<Json> entries) {
        EXPECT_TRUE(h.handle_private_update(
            Json{{"type", "order_update"}, {"account_number", 1}, {"pending_orders", std::move(entries)}}, tm.get()));
    };
    auto positions = [&](std::vector<Json> entries) {
        EXPECT_TRUE(h.handle_private_update(
            Json{{"type", "position_update"}, {"account_number", 1}, {"positions", std::move(entries)}}, tm.get()));
    };
    const auto order = [](int id) { return with(kOrder, [id](Json& j) { j["order_id"] = id; }); };
    const auto position = [](int id) { return with(kPosition, [id](Json& j) { j["position_id"] = id; }); };
    const auto& os = tm->order_store();
    const auto& ps = tm->position_store();

    // The steps build on each other: what one list leaves in the stores is what the next is
    // measured against.
    orders({order(1), order(2)});
    positions({position(1), position(2)});
    EXPECT_TRUE(os->get_order("1") && os->get_order("2"));
    // A shorter list removes what it no longer names.
    orders({order(2)});
    positions({position(2)});
    EXPECT_FALSE(os->get_order("1"));
    EXPECT_TRUE(os->get_order("2"));
    EXPECT_FALSE(ps->get_position("1"));
    EXPECT_TRUE(ps->get_position("2"));
    // A list with an unreadable entry is not whole: it only adds.
    orders({order(3), with(kOrder, [](Json& j) { j["side"] = "up"; })});
    // The entry without swap cannot be read, and position 2 is not named. Dropping 2 on the word
    // of a partly read list could lose a live position, so it stays beside the new 3.
    positions({position(3), with(kPosition, [](Json& j) { j.erase("swap"); })});
    EXPECT_TRUE(os->get_order("2") && os->get_order("3"));
    EXPECT_TRUE(ps->get_position("2") && ps->get_position("3"));
    // An empty list has no unreadable entry, so it is whole and removes everything.
    orders({});
    positions({});
    EXPECT_TRUE(os->get_orders().empty());
    EXPECT_TRUE(ps->get_positions().empty());
    // A malformed message changes nothing but is still consumed.
    EXPECT_TRUE(h.handle_private_update(J(R"({"type":"order_update","account_number":1})"), tm.get()));
}

TEST(VizovudHistory, ClosedPositionsReachTheHistory) {
    auto h = handler();
    auto tm = trademanager::TradeManager::create();
    const char* closed = R"({"position_id":8,"account_number":3,"symbol":"EURUSD","side":"Buy","volume":1,
        "entry_price":1.1,"exit_price":1.2,"realized_pnl":10,"commission":"x","swap":0,"opened_at":1,"closed_at":2,
        "close_reason":"TP","comment":"","stop_loss":1.0,"take_profit":null})";
    Json msg{{"type", "history_snapshot"}, {"account_number", 3}, {"total_count", 3}, {"timestamp", 5}};
    // Two readable entries and one without a comment. A closed position must have that key,
    // whereas an open position may do without it.
    msg["closed_positions"] = {J(closed), with(closed, [](Json& j) { j["position_id"] = 9; }),
                               with(closed, [](Json& j) { j.erase("comment"); })};
    EXPECT_TRUE(h.handle_private_update(msg, tm.get()));
    const auto kept = tm->history_manager()->closed_positions(3);
    // The third entry is dropped although total_count says 3. A mismatch is fatal, since kept[0]
    // is read next.
    ASSERT_EQ(kept.size(), 2u);
    // The entry has no deal_id of its own, so the position's id serves for it.
    EXPECT_EQ(kept[0].deal_id, kept[0].position_id);
    EXPECT_EQ(kept[0].stop_loss, 1.0);
    EXPECT_FALSE(kept[0].take_profit);
    EXPECT_EQ(kept[0].close_reason, "TP");

    // The message is reused for account 4 as a history_update without total_count. It is still
    // consumed, and that account has no closed positions afterwards.
    msg.erase("total_count");
    msg["type"] = "history_update";
    msg["account_number"] = 4;
    EXPECT_TRUE(h.handle_private_update(msg, tm.get()));
    EXPECT_TRUE(tm->history_manager()->closed_positions(4).empty());
}

}  // namespace
}  // namespace zz::providers::vizovud
