// The dealing desk against quotes the test puts in place: fills, refusals,
// pending orders touched, stop loss and take profit, partial closes, cancels,
// the account's figures and the history it answers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desk.hpp"

namespace zz::demobroker {
namespace {

constexpr std::int64_t kDeskStart = 1'780'000'000'000;  // a Thursday in 2026
constexpr std::uint64_t kAccount = 5001;

// Gives each test a fresh market, desk and clock. Time moves only when a test moves it: quote and
// place step now by one millisecond, and tests that call the desk directly pass ++now or set it by
// hand.
class DeskTest : public ::testing::Test {
protected:
    // Must stay above desk: members are built in the order they are declared, and desk is built
    // from market.
    Market market{instruments(), 7, kDeskStart};
    Desk desk{market};
    std::int64_t now = kDeskStart + 1000;

    // The tests' levels are chosen around this quote: a buy opens at 1.10010 and is valued at
    // 1.10000.
    void SetUp() override { quote("EURUSD", 1.10000, 1.10010); }

    void quote(const std::string& symbol, double bid, double ask) {
        ASSERT_TRUE(market.set(symbol, bid, ask, ++now));
    }

    // Moves the market and lets the desk react; what it sent the account.
    std::vector<BinaryMessage> tick(const std::string& symbol, double bid, double ask) {
        quote(symbol, bid, ask);
        auto out = desk.on_quotes(now);
        // The desk groups what it sends by account. No entry for this account means it had nothing
        // to say, which tests check as an empty list.
        return out.contains(kAccount) ? out[kAccount] : std::vector<BinaryMessage>{};
    }

    // Unwraps the single reply a request must get. An empty reply fails the check and yields a
    // default response, so the vector is not read out of bounds; a reply of another message type
    // makes std::get throw.
    static bm::TcpOrderResponse answer(const Desk::Outcome& o) {
        EXPECT_EQ(o.reply.size(), 1u);
        return o.reply.empty() ? bm::TcpOrderResponse{} : std::get<bm::TcpOrderResponse>(o.reply[0]);
    }

    // Sends an order through the same desk call a client request would take and returns the desk's
    // answer. Omitted price and levels stay unset, which is different from sending 0.
    bm::TcpOrderResponse place(std::string side, std::string type, double volume, std::optional<double> price = {},
                               std::optional<double> sl = {}, std::optional<double> tp = {},
                               std::string symbol = "EURUSD") {
        return answer(desk.place(kAccount, {symbol, side, type, volume, price, sl, tp, "place_order"}, ++now));
    }

    // Dereferences the desk's result without a check, so the desk must already hold a book for the
    // account.
    const AccountBook& book() { return *desk.book(kAccount); }
};

// Picks the messages of one type and keeps their order, so a test can count them without depending
// on what else was sent in between.
template <class T>
std::vector<T> of_kind(const std::vector<BinaryMessage>& msgs) {
    std::vector<T> out;
    for (const auto& m : msgs)
        if (auto* x = std::get_if<T>(&m)) out.push_back(*x);
    return out;
}

TEST_F(DeskTest, MarketOrdersFillAtTheQuoteAndMoveTheAccount) {
    const auto buy = place("buy", "market", 0.10, {}, 1.09500, 1.11000);
    ASSERT_TRUE(buy.success) << buy.message;
    ASSERT_TRUE(buy.position_id);
    const auto& p = book().positions.at(*buy.position_id);
    EXPECT_EQ(p.side, records::TradeSide::Long);
    EXPECT_DOUBLE_EQ(p.entry_price, 1.10010);  // bought at the ask
    EXPECT_EQ(p.stop_loss, 1.09500);
    EXPECT_EQ(p.take_profit, 1.11000);
    // The tolerance of 5 also fixes the unit: a time in seconds would be smaller by a factor of a
    // thousand.
    EXPECT_NEAR(static_cast<double>(p.opened_at), static_cast<double>(now), 5.0);  // milliseconds

    tick("EURUSD", 1.10110, 1.10120);
    const Valuation v = desk.value(kAccount);
    // An open profit shows in the equity only; the balance waits for the close.
    EXPECT_DOUBLE_EQ(v.balance, 10'000.0);
    EXPECT_NEAR(v.equity, 10'000.0 + 0.1 * 100000 * (1.10110 - 1.10010), 1e-6);  // +10 USD
    // 10,000 EUR at 1.10110 with a hundredth held is 110.11 USD. The entry price would give
    // 110.01, outside the tolerance, so the margin has to follow the current quote.
    EXPECT_NEAR(v.margin, 0.1 * 100000 * 1.10110 / 100, 0.01);
    EXPECT_NEAR(v.free_margin, v.equity - v.margin, 1e-9);
    EXPECT_NEAR(v.margin_level, v.equity / v.margin * 100, 1e-9);

    const auto sell = place("sell", "market", 0.2);
    ASSERT_TRUE(sell.success);
    EXPECT_DOUBLE_EQ(book().positions.at(*sell.position_id).entry_price, 1.10110);  // sold at the bid
}

TEST_F(DeskTest, ProfitOfAYenPairIsConvertedToTheAccountCurrency) {
    quote("USDJPY", 150.000, 150.010);
    const auto buy = place("buy", "market", 1.0, {}, {}, {}, "USDJPY");
    ASSERT_TRUE(buy.success);
    // Bought at the ask of 150.010 and valued at the bid of 151.010, a gain of exactly one yen.
    // Divided by 151.015, the middle of the new quote, that is about 662.19 USD; dividing by the
    // bid would miss the tolerance.
    tick("USDJPY", 151.010, 151.020);
    // 1 lot, 1 yen up: 100,000 JPY at 151.015 yen a dollar.
    EXPECT_NEAR(desk.value(kAccount).equity - 10'000.0, 100000.0 / 151.015, 0.01);
}

TEST_F(DeskTest, RefusesWhatABrokerRefuses) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fields left out of a row's braces keep their defaults, so price and levels are unset. The
    // row of 100 lots needs about 110,000 USD of margin against a balance of 10,000, while 101
    // lots must fail earlier, on the volume. NaN compares false with everything, so the volume
    // check has to catch it explicitly or be written so that a false comparison refuses.
    struct Case {
        const char* name;
        bm::TcpPlaceOrder order;
        Refusal want;
    } cases[] = {
        {"zero volume", {"EURUSD", "buy", "market", 0}, kInvalidVolume},
        {"negative volume", {"EURUSD", "buy", "market", -1}, kInvalidVolume},
        {"not a number", {"EURUSD", "buy", "market", nan}, kInvalidVolume},
        {"below the minimum", {"EURUSD", "buy", "market", 0.001}, kInvalidVolume},
        {"off the step", {"EURUSD", "buy", "market", 0.015}, kInvalidVolume},
        {"above the maximum", {"EURUSD", "buy", "market", 101}, kInvalidVolume},
        {"index off its step", {"US500", "buy", "market", 0.15}, kInvalidVolume},
        {"more than the margin", {"EURUSD", "buy", "market", 100}, kNoMoney},
        {"unknown symbol", {"NOSUCH", "buy", "market", 0.1}, kUnknownSymbol},
        {"unknown side", {"EURUSD", "hold", "market", 0.1}, kInvalidRequest},
        {"unknown type", {"EURUSD", "buy", "iceberg", 0.1}, kInvalidRequest},
        {"limit without a price", {"EURUSD", "buy", "limit", 0.1}, kInvalidPrice},
        {"buy limit above the ask", {"EURUSD", "buy", "limit", 0.1, 1.10100}, kInvalidPrice},
        {"sell limit below the bid", {"EURUSD", "sell", "limit", 0.1, 1.09900}, kInvalidPrice},
        {"buy stop below the ask", {"EURUSD", "buy", "stop", 0.1, 1.09900}, kInvalidPrice},
        {"sell stop above the bid", {"EURUSD", "sell", "stop", 0.1, 1.10100}, kInvalidPrice},
        {"buy stop-limit below the ask", {"EURUSD", "buy", "stop_limit", 0.1, 1.09900}, kInvalidPrice},
        {"stop loss above a buy", {"EURUSD", "buy", "market", 0.1, {}, 1.10500}, kInvalidStops},
        {"take profit below a buy", {"EURUSD", "buy", "market", 0.1, {}, {}, 1.09000}, kInvalidStops},
        {"stop loss below a sell", {"EURUSD", "sell", "market", 0.1, {}, 1.09000}, kInvalidStops},
        {"negative stop loss", {"EURUSD", "buy", "market", 0.1, {}, -1.0}, kInvalidStops},
        {"stop loss above a buy limit", {"EURUSD", "buy", "limit", 0.1, 1.09000, 1.09500}, kInvalidStops},
    };
    for (const auto& c : cases) {
        // All rows share one desk, so an order taken by mistake would still be in the book when it
        // is checked after the loop.
        const auto r = answer(desk.place(kAccount, c.order, ++now));
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_EQ(r.error_code, c.want.code) << c.name;
        // A refusal of the levels goes on to say what was wrong with them.
        if (c.want.code == kInvalidStops.code) EXPECT_TRUE(r.message.starts_with(std::string(c.want.text) + ": ")) << c.name << ": " << r.message;
        else EXPECT_EQ(r.message, c.want.text) << c.name;
    }
    // A refusal must leave no trace: no position, no resting order and no change to the balance.
    EXPECT_TRUE(book().positions.empty());
    EXPECT_TRUE(book().orders.empty());
    EXPECT_DOUBLE_EQ(book().balance, 10'000.0);
}

TEST_F(DeskTest, ARefusalOfTheLevelsSaysTheLevelAndThePriceItWasCheckedAgainst) {
    // EURUSD bid 1.10000 / ask 1.10010 (5 digits); USDJPY 150.000 / 150.010 (3 digits).
    quote("USDJPY", 150.000, 150.010);
    // Levels of a market order are checked against the price the position would close at, the bid
    // for a buy and the ask for a sell. Those of a pending order are checked against its own
    // price. A level equal to that price is refused too, with "at" in place of "above" or "below".
    struct Case {
        const char* name;
        bm::TcpPlaceOrder order;
        const char* says;
    } cases[] = {
        {"buy, stop loss above the bid", {"EURUSD", "buy", "market", 0.1, {}, 1.10500},
         "stop loss 1.10500 is above the bid 1.10000 for a buy"},
        {"buy, stop loss at the bid", {"EURUSD", "buy", "market", 0.1, {}, 1.10000},
         "stop loss 1.10000 is at the bid 1.10000 for a buy"},
        {"buy, take profit below the bid", {"EURUSD", "buy", "market", 0.1, {}, {}, 1.09000},
         "take profit 1.09000 is below the bid 1.10000 for a buy"},
        {"sell, stop loss below the ask", {"EURUSD", "sell", "market", 0.1, {}, 1.09000},
         "stop loss 1.09000 is below the ask 1.10010 for a sell"},
        {"sell, take profit above the ask", {"EURUSD", "sell", "market", 0.1, {}, {}, 1.10500},
         "take profit 1.10500 is above the ask 1.10010 for a sell"},
        {"buy limit, stop loss above its price", {"EURUSD", "buy", "limit", 0.1, 1.09000, 1.09500},
         "stop loss 1.09500 is above the order price 1.09000 for a buy"},
        {"sell limit, take profit above its price", {"EURUSD", "sell", "limit", 0.1, 1.10500, {}, 1.11000},
         "take profit 1.11000 is above the order price 1.10500 for a sell"},
        {"sell stop, stop loss below its price", {"EURUSD", "sell", "stop", 0.1, 1.09500, 1.09000},
         "stop loss 1.09000 is below the order price 1.09500 for a sell"},
        {"at the symbol's own digits", {"USDJPY", "buy", "market", 0.1, {}, 151.0},
         "stop loss 151.000 is above the bid 150.000 for a buy"},
        {"a level that is no price", {"EURUSD", "buy", "market", 0.1, {}, {}, -1.5}, "take profit -1.5 is not a price"},
    };
    for (const auto& c : cases) {
        const auto r = answer(desk.place(kAccount, c.order, ++now));
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_EQ(r.error_code, kInvalidStops.code) << c.name;
        // The whole text is compared, so the number of decimals counts: 151.0 must come back as
        // 151.000 for USDJPY, while -1.5, which is no price at all, is not padded.
        EXPECT_EQ(r.message, std::string("Invalid stops: ") + c.says) << c.name;
    }
    EXPECT_TRUE(book().positions.empty());
    EXPECT_TRUE(book().orders.empty());
}

TEST_F(DeskTest, VolumesOnTheCatalogueStepsAreTaken) {
    // Most of these have no exact binary form, and 0.07 / 0.01 comes out slightly above 7, so the
    // step check must allow for rounding. Together they are 1.43 lots, about 1,573 USD of margin,
    // so money is not what decides here.
    for (double v : {0.01, 0.02, 0.07, 1.23, 100.0 / 1000})
        EXPECT_TRUE(place("buy", "market", v).success) << v;
    EXPECT_TRUE(place("buy", "market", 0.3, {}, {}, {}, "US500").success);
}

TEST_F(DeskTest, PendingOrdersFillWhenThePriceTouchesThem) {
    // Quote before: bid 1.10000 / ask 1.10010.
    struct Case {
        const char* name;
        const char* side;
        const char* type;
        double price;
        // Buy orders watch the ask and sell orders the bid. In the buy stop row the bid of 1.10095
        // is still under 1.10100 and only the ask of 1.10105 is past it.
        std::pair<double, double> near, touch;  // (bid, ask) not reaching it, then reaching it
        // The fill is the quote at that moment, not the order's price: the sell limit at 1.10100
        // gets 1.10105, and the sell stop at 1.09900 gets 1.09890.
        double fill;
    } cases[] = {
        {"buy limit", "buy", "limit", 1.09900, {1.09920, 1.09930}, {1.09890, 1.09900}, 1.09900},
        {"sell limit", "sell", "limit", 1.10100, {1.10080, 1.10090}, {1.10105, 1.10115}, 1.10105},
        {"buy stop", "buy", "stop", 1.10100, {1.10080, 1.10090}, {1.10095, 1.10105}, 1.10105},
        {"sell stop", "sell", "stop", 1.09900, {1.09920, 1.09930}, {1.09890, 1.09900}, 1.09890},
    };
    for (const auto& c : cases) {
        // Puts the market back between the orders' prices, since the last row moved it and a price
        // on the wrong side would be refused on placing.
        quote("EURUSD", 1.10000, 1.10010);
        const auto placed = place(c.side, c.type, 0.1, c.price);
        ASSERT_TRUE(placed.success) << c.name << ": " << placed.message;
        // The reply carries the id as text while the book is keyed by number. The position opened
        // by the fill takes over the same id.
        const auto id = std::stoull(*placed.order_id);
        ASSERT_TRUE(book().orders.contains(id)) << c.name;

        // Positions from earlier rows are still open here, so this also shows that a change in
        // open profit alone sends no message.
        EXPECT_TRUE(tick("EURUSD", c.near.first, c.near.second).empty()) << c.name;
        EXPECT_TRUE(book().orders.contains(id)) << c.name;

        const auto msgs = tick("EURUSD", c.touch.first, c.touch.second);
        EXPECT_FALSE(book().orders.contains(id)) << c.name;
        ASSERT_TRUE(book().positions.contains(id)) << c.name;
        EXPECT_DOUBLE_EQ(book().positions.at(id).entry_price, c.fill) << c.name;
        // The client hears the order go, the position come and the fill in the history.
        auto orders = of_kind<bm::OrderChanges>(msgs);
        ASSERT_EQ(orders.size(), 1u) << c.name;
        EXPECT_EQ(orders[0].changes[0].kind, records::ChangeKind::Removed);
        auto positions = of_kind<bm::PositionChanges>(msgs);
        ASSERT_EQ(positions.size(), 1u) << c.name;
        EXPECT_EQ(positions[0].changes[0].position_id, id);
        auto history = of_kind<bm::HistoryBatch>(msgs);
        ASSERT_EQ(history.size(), 1u) << c.name;
        EXPECT_EQ(history[0].message.completed_orders.at(0).status, records::TcpOrderStatus::Filled);
        EXPECT_EQ(of_kind<bm::AccountBalanceBroadcast>(msgs).size(), 1u) << c.name;
    }
}

TEST_F(DeskTest, AStopLimitRestsAsALimitOnceItsStopIsReached) {
    // The one price serves as both stop and limit. The ask of 1.10160 reaches the stop but is too
    // dear for the limit, 1.10130 is still too dear, and 1.10095 is at or under 1.10100 and fills.
    const auto placed = place("buy", "stop_limit", 0.1, 1.10100);
    ASSERT_TRUE(placed.success) << placed.message;
    const auto id = std::stoull(*placed.order_id);
    // Through the stop: the order now waits for the ask to come back to its price.
    tick("EURUSD", 1.10150, 1.10160);
    ASSERT_TRUE(book().orders.contains(id));
    EXPECT_TRUE(book().orders.at(id).triggered);
    tick("EURUSD", 1.10120, 1.10130);
    EXPECT_TRUE(book().orders.contains(id));
    tick("EURUSD", 1.10085, 1.10095);
    ASSERT_TRUE(book().positions.contains(id));
    EXPECT_DOUBLE_EQ(book().positions.at(id).entry_price, 1.10095);
}

TEST_F(DeskTest, StopLossAndTakeProfitCloseThePosition) {
    struct Case {
        const char* name;
        const char* side;
        std::optional<double> sl, tp;
        // A long closes at the bid and a short at the ask. The exit is the quote and not the
        // level, so the long with its stop at 1.09800 leaves at 1.09790.
        std::pair<double, double> hit;
        CloseCause cause;
        double exit;
    } cases[] = {
        {"long stop loss", "buy", 1.09800, 1.10500, {1.09790, 1.09800}, CloseCause::StopLoss, 1.09790},
        {"long take profit", "buy", 1.09800, 1.10500, {1.10500, 1.10510}, CloseCause::TakeProfit, 1.10500},
        {"short stop loss", "sell", 1.10200, 1.09500, {1.10195, 1.10205}, CloseCause::StopLoss, 1.10205},
        {"short take profit", "sell", 1.10200, 1.09500, {1.09480, 1.09490}, CloseCause::TakeProfit, 1.09490},
    };
    for (const auto& c : cases) {
        quote("EURUSD", 1.10000, 1.10010);
        // The balance carries over from row to row, so only the difference made by this row is
        // compared.
        const double before = desk.value(kAccount).balance;
        const auto r = place(c.side, "market", 0.5, {}, c.sl, c.tp);
        ASSERT_TRUE(r.success) << c.name << ": " << r.message;
        const auto id = *r.position_id;
        const double entry = book().positions.at(id).entry_price;
        // A quote between the two levels must neither close the position nor send anything.
        EXPECT_TRUE(tick("EURUSD", 1.10001, 1.10011).empty()) << c.name;

        const auto msgs = tick("EURUSD", c.hit.first, c.hit.second);
        EXPECT_FALSE(book().positions.contains(id)) << c.name;
        const auto& closed = book().closed.back();
        EXPECT_EQ(closed.position_id, id) << c.name;
        // The cast works only while CloseCause and records::CloseReason give the same numbers to
        // the same causes.
        EXPECT_EQ(closed.close_reason, static_cast<records::CloseReason>(c.cause)) << c.name;
        EXPECT_DOUBLE_EQ(closed.exit_price, c.exit) << c.name;
        const double sign = std::string(c.side) == "buy" ? 1 : -1;
        // For the long stop loss this is (1.09790 - 1.10010) * 0.5 * 100000 = -110 USD. The sign
        // turns the difference round for a sell.
        EXPECT_NEAR(closed.realized_pnl, sign * (c.exit - entry) * 0.5 * 100000, 0.01) << c.name;
        EXPECT_NEAR(book().balance - before, closed.realized_pnl, 1e-9) << c.name;
        EXPECT_GE(closed.closed_at, closed.opened_at) << c.name;
        auto removed = of_kind<bm::PositionChanges>(msgs);
        ASSERT_EQ(removed.size(), 1u) << c.name;
        EXPECT_EQ(removed[0].changes[0].kind, records::ChangeKind::Removed) << c.name;
        ASSERT_EQ(of_kind<bm::HistoryBatch>(msgs).size(), 1u) << c.name;
    }
}

TEST_F(DeskTest, PartialClosesLeaveTheRestOpen) {
    const auto r = place("buy", "market", 0.10);
    const auto id = *r.position_id;
    quote("EURUSD", 1.10110, 1.10120);
    bm::TcpModifyOrder part;
    part.position_id = id;
    part.symbol = "EURUSD";
    part.action = "partial_close";
    // In a partial close field_6 is the volume to close, not the volume to keep.
    part.field_6 = 0.04;
    auto first = answer(desk.modify(kAccount, part, ++now));
    ASSERT_TRUE(first.success) << first.message;
    EXPECT_EQ(first.message, "Position partially closed");
    EXPECT_NEAR(book().positions.at(id).volume, 0.06, 1e-12);
    EXPECT_NEAR(book().closed.back().volume, 0.04, 1e-12);
    EXPECT_NEAR(book().closed.back().realized_pnl, 0.04 * 100000 * 0.001, 0.01);  // 4 USD
    EXPECT_NEAR(book().balance, 10'004.0, 0.01);

    // In turn: more than the 0.06 lots left, off the step of 0.01, nothing at all, and a negative
    // amount.
    struct Refused {
        double volume;
    } refused[] = {{0.07}, {0.055}, {0}, {-0.01}};
    for (auto c : refused) {
        part.field_6 = c.volume;
        const auto a = answer(desk.modify(kAccount, part, ++now));
        EXPECT_FALSE(a.success) << c.volume;
        EXPECT_EQ(a.message, "Invalid volume") << c.volume;
    }
    EXPECT_NEAR(book().positions.at(id).volume, 0.06, 1e-12);

    // 0.10 - 0.04 need not equal 0.06 exactly in a double. The desk has to treat the request as
    // the whole rest, or a sliver of the position would stay open.
    part.field_6 = 0.06;
    const auto rest = answer(desk.modify(kAccount, part, ++now));
    ASSERT_TRUE(rest.success);
    EXPECT_FALSE(book().positions.contains(id));
    // 4 USD from the first part and 6 from the second. Each part leaves its own closed record,
    // hence two.
    EXPECT_NEAR(book().balance, 10'010.0, 0.01);
    EXPECT_EQ(book().closed.size(), 2u);
}

TEST_F(DeskTest, ClosesAndCancelsAnswerForWhatExists) {
    const auto pos = *place("sell", "market", 0.10).position_id;
    const auto order = std::stoull(*place("buy", "limit", 0.10, 1.09000).order_id);

    auto refused = answer(desk.close(kAccount, {{pos + 999}, "close_position"}, ++now));
    EXPECT_EQ(refused.message, "Position not found");
    refused = answer(desk.cancel(kAccount, {{order + 999}, "cancel_order"}, ++now));
    EXPECT_EQ(refused.message, "Order not found");

    auto closed = desk.close(kAccount, {{pos}, "close_position"}, ++now);
    EXPECT_TRUE(answer(closed).success);
    EXPECT_TRUE(book().positions.empty());
    auto cancelled = desk.cancel(kAccount, {{order}, "cancel_order"}, ++now);
    EXPECT_TRUE(answer(cancelled).success);
    EXPECT_TRUE(book().orders.empty());
    // A cancelled order does not vanish: it moves from the open orders to the completed ones with
    // its own status.
    EXPECT_EQ(book().completed.back().status, records::TcpOrderStatus::Canceled);
    EXPECT_EQ(book().completed.back().order_id, order);
}

TEST_F(DeskTest, ModifiesLevelsAndPrices) {
    const auto pos = *place("buy", "market", 0.10).position_id;
    bm::TcpModifyOrder m;
    m.position_id = pos;
    m.symbol = "EURUSD";
    m.action = "modify_position_comprehensive";
    m.stop_loss = 1.09000;
    m.take_profit = 1.12000;
    ASSERT_TRUE(answer(desk.modify(kAccount, m, ++now)).success);
    EXPECT_EQ(book().positions.at(pos).stop_loss, 1.09000);
    EXPECT_EQ(book().positions.at(pos).take_profit, 1.12000);
    // A level not sent stays; 0 removes it.
    m.action = "modify_position_sl";
    m.stop_loss = 1.09500;
    m.take_profit.reset();
    ASSERT_TRUE(answer(desk.modify(kAccount, m, ++now)).success);
    EXPECT_EQ(book().positions.at(pos).stop_loss, 1.09500);
    EXPECT_EQ(book().positions.at(pos).take_profit, 1.12000);
    m.action = "modify_position_tp";
    m.stop_loss.reset();
    // 0 means "remove the level", while an unset field means "leave it", so the two must not be
    // treated alike.
    m.take_profit = 0.0;
    ASSERT_TRUE(answer(desk.modify(kAccount, m, ++now)).success);
    EXPECT_FALSE(book().positions.at(pos).take_profit);
    // The action still names the take profit, yet the stop loss sent along is checked as well. The
    // refusal must leave the earlier 1.09500 in place.
    m.stop_loss = 1.10500;  // above the bid of a buy
    EXPECT_EQ(answer(desk.modify(kAccount, m, ++now)).message,
              "Invalid stops: stop loss 1.10500 is above the bid 1.10000 for a buy");
    EXPECT_EQ(book().positions.at(pos).stop_loss, 1.09500);

    const auto order = std::stoull(*place("buy", "limit", 0.10, 1.09000).order_id);
    bm::TcpModifyOrder o;
    o.order_id = order;
    o.symbol = "EURUSD";
    o.action = "modify_order_price";
    o.price = 1.09200;
    // For a pending order field_6 is its volume; the same value as before leaves the size alone.
    o.field_6 = 0.10;
    ASSERT_TRUE(answer(desk.modify(kAccount, o, ++now)).success);
    EXPECT_EQ(book().orders.at(order).order.price, 1.09200);
    o.stop_loss = 1.09500;  // above the price of a buy limit
    EXPECT_EQ(answer(desk.modify(kAccount, o, ++now)).message,
              "Invalid stops: stop loss 1.09500 is above the order price 1.09200 for a buy");
    // Cleared so that the next request can fail on its price alone.
    o.stop_loss.reset();
    o.price = 1.10500;  // a buy limit above the market
    EXPECT_EQ(answer(desk.modify(kAccount, o, ++now)).message, "Invalid price");
    // With no price sent, the order keeps 1.09200 and only the volume is judged.
    o.price.reset();
    o.field_6 = 0.013;
    EXPECT_EQ(answer(desk.modify(kAccount, o, ++now)).message, "Invalid volume");
    o.field_6 = 0.2;
    ASSERT_TRUE(answer(desk.modify(kAccount, o, ++now)).success);
    EXPECT_DOUBLE_EQ(book().orders.at(order).order.quantity, 0.2);
}

TEST_F(DeskTest, HistoryAnswersThePeriodAskedInAnyTimeUnit) {
    const std::int64_t t0 = now;
    const auto a = *place("buy", "market", 0.10).position_id;
    // The assignment inside the call moves the fixture's clock and passes the same time to the
    // desk, so the first close is at t0 + 10 s.
    ASSERT_TRUE(answer(desk.close(kAccount, {{a}, "close_position"}, now = t0 + 10'000)).success);
    // Moves past the 15 s border used below. Otherwise the second opening order would complete
    // just after 10 s and be counted in the first period.
    now = t0 + 16'000;
    const auto b = *place("buy", "market", 0.10).position_id;
    ASSERT_TRUE(answer(desk.close(kAccount, {{b}, "close_position"}, now = t0 + 20'000)).success);

    // 0 leaves that end of the period open. The same instants are sent in milliseconds, in
    // nanoseconds (times 1'000'000) and in microseconds (times 1'000), and must select the same
    // closes.
    struct Case {
        std::uint64_t from, to;
        std::size_t closed;
    } cases[] = {
        {0, 0, 2},
        {static_cast<std::uint64_t>(t0), static_cast<std::uint64_t>(t0 + 15'000), 1},
        {static_cast<std::uint64_t>(t0 + 15'000) * 1'000'000, static_cast<std::uint64_t>(t0 + 30'000) * 1'000'000, 1},
        {static_cast<std::uint64_t>(t0 + 15'000) * 1'000, 0, 1},
        {static_cast<std::uint64_t>(t0 + 30'000), 0, 0},
    };
    for (const auto& c : cases) {
        const auto msgs = desk.history(kAccount, {c.from, c.to}, now + 1);
        ASSERT_EQ(msgs.size(), 1u);
        const auto& h = std::get<bm::HistoryBatch>(msgs[0]).message;
        EXPECT_EQ(h.account_number, kAccount);
        EXPECT_EQ(h.closed_positions.size(), c.closed) << c.from << ".." << c.to;
        // Each close also completes its closing order; each open its opening one.
        EXPECT_EQ(h.completed_orders.size(), c.closed * 2) << c.from << ".." << c.to;
        for (const auto& p : h.closed_positions) {
            EXPECT_GE(p.closed_at, static_cast<std::uint64_t>(t0));  // milliseconds, not seconds
            EXPECT_LE(p.closed_at, static_cast<std::uint64_t>(now));
        }
    }
    // An account with no trades still gets a batch, only an empty one.
    EXPECT_TRUE(std::get<bm::HistoryBatch>(desk.history(9999, {0, 0}, now)[0]).message.closed_positions.empty());
}

TEST_F(DeskTest, LoginSendsTheBookAndEachAccountHasItsOwn) {
    const auto pos = *place("buy", "market", 0.10).position_id;
    const auto order = std::stoull(*place("sell", "limit", 0.10, 1.11000).order_id);
    const auto msgs = desk.login(kAccount, ++now);
    // The first two messages are read by position because their order is fixed: the login result,
    // then the symbols. The rest are found by type.
    ASSERT_GE(msgs.size(), 5u);
    EXPECT_EQ(std::get<bm::AuthSuccess>(msgs[0]).account_number, kAccount);
    EXPECT_GE(std::get<bm::SymbolConfigs>(msgs[1]).configs.size(), 10u);
    const auto positions = of_kind<bm::PositionBroadcast>(msgs);
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].message.update_type, "position_update");
    ASSERT_EQ(positions[0].message.positions->size(), 1u);
    EXPECT_EQ(positions[0].message.positions->at(0).position_id, pos);
    const auto orders = of_kind<bm::OrderBroadcast>(msgs);
    ASSERT_EQ(orders.size(), 1u);
    ASSERT_EQ(orders[0].message.orders->size(), 1u);
    EXPECT_EQ(orders[0].message.orders->at(0).order_id, order);
    const auto balance = of_kind<bm::AccountBalanceBroadcast>(msgs);
    ASSERT_EQ(balance.size(), 1u);
    EXPECT_EQ(balance[0].message.asset, "USD");
    // The open position ties up margin, so part of the money must show as locked.
    EXPECT_GT(balance[0].message.locked, 0);

    // The second account still gets its position and order messages, with empty lists, and its own
    // starting balance.
    const auto other = desk.login(kAccount + 1, ++now);
    EXPECT_TRUE(of_kind<bm::PositionBroadcast>(other).at(0).message.positions->empty());
    EXPECT_TRUE(of_kind<bm::OrderBroadcast>(other).at(0).message.orders->empty());
    EXPECT_DOUBLE_EQ(of_kind<bm::AccountBalanceBroadcast>(other).at(0).message.total, 10'000.0);
}

TEST_F(DeskTest, AFillWithoutTheMarginIsRejected) {
    // Alone, this order's margin fits into 10,000 USD, so it is accepted when placed.
    const auto order = std::stoull(*place("buy", "limit", 5.0, 1.09000).order_id);  // ~5,450 USD of margin
    ASSERT_TRUE(place("buy", "market", 4.0).success);                                 // ~4,400 USD
    // The ask meets the limit, but by now the 4 lots have lost 0.0112 * 400,000 = 4,480 USD.
    // Equity is about 5,520 and some 4,360 of it is held as margin, so the 5,450 needed is not
    // there.
    const auto msgs = tick("EURUSD", 1.08990, 1.09000);
    EXPECT_FALSE(book().orders.contains(order));
    EXPECT_FALSE(book().positions.contains(order));
    EXPECT_EQ(book().completed.back().status, records::TcpOrderStatus::Rejected);
    EXPECT_EQ(book().completed.back().comment, "Not enough money");
    // The client must still hear that the order is gone, although no position came of it.
    EXPECT_EQ(of_kind<bm::OrderChanges>(msgs).size(), 1u);
}

}  // namespace
}  // namespace zz::demobroker
