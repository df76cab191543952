/*
 * Drives the simulated broker by order requests and price steps, then compares account snapshots,
 * tickets, error texts and closed trades with sums worked out by hand. Requests go in through
 * execute_simulated_order with a bid and a spread, process_bar moves the price on, and account()
 * is read again after a change because it is taken as a snapshot here. Tickets count up from 1 in
 * each new broker, and the tests rely on that when they name positions. One EURUSD lot is 100,000
 * units, so a move of 0.0010 is worth 100 and margin at 1:100 is 1,000.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tester/localbroker/local_broker.hpp"

namespace zz::tester {
namespace {

using records::OrderKind;
using records::OrderRequest;
using records::OrderSide;

// Fills in just the four fields given; price, levels, ticket and modify target stay at their
// defaults, so a test sets those it needs and can also leave one out to provoke the refusal.
OrderRequest order(OrderKind kind, OrderSide side, std::string symbol = "EURUSD", double qty = 1) {
    OrderRequest r;
    r.kind = kind;
    r.side = side;
    r.symbol = std::move(symbol);
    r.quantity = qty;
    return r;
}

// GoogleTest builds a new fixture for each test, so metadata put into the registry by one test is
// not seen by another. Brokers made within the same test share it.
struct BrokerTest : ::testing::Test {
    std::shared_ptr<market::SymbolMetadataRegistry> symbols = std::make_shared<market::SymbolMetadataRegistry>();
    // The argument order differs from the constructor's, which takes the position limit first. The
    // defaults give 10,000 of balance at 1:100, room for ten EURUSD lots.
    LocalBroker make(double balance = 10'000, double leverage = 100, std::uint32_t max = 10'000) {
        return LocalBroker(max, balance, leverage, symbols);
    }
};

TEST_F(BrokerTest, OrderEntryChecksAndTheirTexts) {
    struct Case {
        const char* name;
        OrderRequest request;
        double price;
        std::string error;  // empty: accepted
    };
    // Takes the request by value, lets the row's lambda edit that copy and hands it back, so a
    // table row can state its whole request in one expression.
    auto with = [](OrderRequest r, auto f) {
        f(r);
        return r;
    };
    // With a price of 1.1 and a spread of 0.0001 a long enters at 1.10010 and a short at 1.10000,
    // the figures the texts quote. The limit row is measured against its own price instead: its
    // stop of 1.0960 lies under the market at 1.2 but over the order's 1.0950, so it is refused.
    const Case cases[] = {
        {"long limit with its stop above the order price",
         with(order(OrderKind::Limit, OrderSide::Buy), [](auto& r) { r.price = 1.0950; r.stop_loss = 1.0960; }), 1.2,
         "Stop loss 1.09600 must be below entry price 1.09500 for long trade"},
        {"short with take profit 0 counts as none",
         with(order(OrderKind::Market, OrderSide::Sell), [](auto& r) { r.take_profit = 0.0; }), 1.1, ""},
        {"short stop below entry", with(order(OrderKind::Market, OrderSide::Sell), [](auto& r) { r.stop_loss = 1.0; }),
         1.1, "Stop loss 1.00000 must be above entry price 1.10000 for short trade"},
        {"long take profit below entry",
         with(order(OrderKind::Market, OrderSide::Buy), [](auto& r) { r.take_profit = 1.05; }), 1.1,
         "Take profit 1.05000 must be above entry price 1.10010 for long trade"},
        {"pending without price", order(OrderKind::Stop, OrderSide::Buy), 1.1, "Pending order requires a price"},
        {"unsupported kind", order(OrderKind::StopLimit, OrderSide::Buy), 1.1,
         "OrderType StopLimit not supported in simulation yet"},
        {"modify without target", order(OrderKind::ModifyPrice, OrderSide::Buy), 1.1, "Modify requires a modify_target"},
        {"partial without ticket", order(OrderKind::Partial, OrderSide::Buy), 1.1, "Partial close requires a position_id"},
        {"close of an unknown ticket", with(order(OrderKind::Close, OrderSide::Buy), [](auto& r) { r.position_id = 77; }),
         1.1, "Position 77 not found"},
        {"cancel all of a symbol without orders", order(OrderKind::Cancel, OrderSide::Buy), 1.1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new broker for each row, so that a position or order accepted by one row cannot change
        // the outcome of the next.
        auto b = make();
        auto r = b.execute_simulated_order(c.request, 1000, c.price, 0.0001);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Follows one account through several orders, so the steps depend on each other: the ticket
// numbers and the free margin expected later come from the orders before them.
TEST_F(BrokerTest, FillPricesMarginAndTickets) {
    auto b = make(10'000, 100);
    auto t1 = b.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy), 1, 1.1000, 0.0001);
    auto t2 = b.execute_simulated_order(order(OrderKind::Market, OrderSide::Sell), 1, 1.1000, 0.0001);
    ASSERT_TRUE(t1 && t2);
    EXPECT_EQ(*t1, 1u);
    EXPECT_EQ(*t2, 2u);
    auto acc = b.account();
    // The buy pays the spread, 1.1000 + 0.0001, while the sell fills at the bid. The opposite
    // positions do not offset each other: both count towards the margin, 1,000 + 1,000.
    EXPECT_DOUBLE_EQ(acc.positions[0].entry_price, 1.1001);
    EXPECT_DOUBLE_EQ(acc.positions[1].entry_price, 1.1000);
    EXPECT_DOUBLE_EQ(acc.margin, 2000);  // EURUSD: 100,000 a lot at 1:100

    // Margin comes from what is free: 10,000 equity with 2,000 in use has
    // room for 8 more lots, not 10.
    auto big = b.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy, "EURUSD", 8.5), 1, 1.1, 0.0001);
    // 8.5 lots need 8,500, which the balance alone would cover; it is the 2,000 already in use
    // that leaves too little.
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "Insufficient margin: Need 8500.00, Have 8000.00");
    // The refused market order used ticket 3.
    auto t4 = b.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy, "USDJPY"), 1, 150, 0.01);
    ASSERT_TRUE(t4);
    EXPECT_EQ(*t4, 4u);
    EXPECT_NEAR(b.account().margin, 2000 + 1000.0 / 150.01, 1e-9);

    auto zero = make(10'000, 0);
    ASSERT_TRUE(zero.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy), 1, 1.1, 0));
    EXPECT_DOUBLE_EQ(zero.account().margin, 1000);  // leverage 0 counts as 100

    // A balance of 1e9 rules out margin as the reason, so the second order can only fail on the
    // limit of one position.
    auto limited = make(1e9, 100, 1);
    ASSERT_TRUE(limited.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy), 1, 1.1, 0));
    auto over = limited.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy), 1, 1.1, 0);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Max positions (1) reached");

    records::SymbolMetadata m;
    m.symbol = "GBPUSD";
    m.volume_min = 0.1;
    m.volume_max = 5;
    // The broker b was made before this call and still has to apply the new limits, so it must
    // look the metadata up in the shared registry when the order arrives.
    symbols->put_list({m});
    auto small = b.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy, "GBPUSD", 0.05), 1, 1.3, 0);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "Volume 0.050 below minimum 0.100");
}

TEST_F(BrokerTest, ContractSizes) {
    auto b = make();
    // The lower-case xauusd shows that the lookup ignores case. NZDUSD gets the same 100 as US30
    // as long as no instrument spec has been set for it.
    const std::pair<const char*, double> cases[] = {{"xauusd", 100}, {"XAGUSD", 5000}, {"WTIUSD", 1000},
                                                    {"BTCUSDT", 1},  {"EURUSD", 100000}, {"NZDUSD", 100},
                                                    {"US30", 100}};
    for (auto [symbol, size] : cases) EXPECT_EQ(b.contract_size(symbol), size) << symbol;
    trademanager::InstrumentSpec ins;
    ins.symbol = "NZDUSD";
    ins.contract_size = 10'000;
    // A spec set for the symbol takes precedence over the built-in size, here 10,000 in place of
    // 100.
    b.set_symbol_info(ins);
    EXPECT_EQ(b.contract_size("NZDUSD"), 10'000);
}

TEST_F(BrokerTest, ProtectiveLevelsExitAtTheLevel) {
    struct Case {
        const char* name;
        OrderSide side;
        std::optional<double> sl, tp;
        // Order entry refuses a long whose stop is above its entry, so levels that are both met at
        // one price can only be set by modifying the open position.
        bool modify_both;  // set sl above and tp below the price afterwards
        double bid;
        std::optional<double> exit;  // none: stays open
        double pnl;
    };
    // Exits are expected at the level, not at the price that reached it: a bid of 1.0940 still
    // closes at the stop of 1.0950, a loss of 510. The open short is valued at the ask, 1.0990 +
    // 0.0002 = 1.0992, which leaves 80.
    const Case cases[] = {
        {"long stop loss", OrderSide::Buy, 1.0950, 1.1050, false, 1.0940, 1.0950, (1.0950 - 1.1001) * 100000},
        {"both levels met: take profit wins", OrderSide::Buy, std::nullopt, std::nullopt, true, 1.1500, 1.1000,
         (1.1000 - 1.1001) * 100000},
        {"short take profit 0 never closes", OrderSide::Sell, std::nullopt, 0.0, false, 0.5, std::nullopt,
         (1.1 - 0.5002) * 100000},
        {"short open profit at the ask", OrderSide::Sell, std::nullopt, std::nullopt, false, 1.0990, std::nullopt, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = make(1e6);
        auto r = order(OrderKind::Market, c.side);
        r.stop_loss = c.sl;
        r.take_profit = c.tp;
        // The spread is charged on buys alone, so longs enter at 1.1001 and shorts at 1.1000, the
        // entries the expected profits are reckoned from.
        ASSERT_TRUE(b.execute_simulated_order(r, 0, 1.1, c.side == OrderSide::Buy ? 0.0001 : 0));
        if (c.modify_both) {
            // One request carries both levels, and both are applied although its kind names the
            // stop loss. At a bid of 1.15 the stop at 1.2 and the take profit at 1.1 are then met
            // together.
            auto m = order(OrderKind::ModifyStopLoss, c.side);
            m.modify_target = records::ModifyTarget::Position;
            m.position_id = 1;
            m.new_stop_loss = 1.2;
            m.new_take_profit = 1.1;
            ASSERT_TRUE(b.execute_simulated_order(m, 0, 1.1, 0));
        }
        // False means that no stop-out took place; a position closed at its own level does not
        // turn the result true.
        EXPECT_FALSE(b.process_bar("EURUSD", 60'000, c.bid, 0.0002));
        auto acc = b.account();
        if (c.exit) {
            ASSERT_EQ(acc.history.size(), 1u);
            EXPECT_DOUBLE_EQ(*acc.history[0].exit_price, *c.exit);
            EXPECT_NEAR(acc.history[0].pnl, c.pnl, 1e-6);
            EXPECT_EQ(acc.history[0].duration_ms, 60'000u);
            EXPECT_NEAR(acc.balance, 1e6 + c.pnl, 1e-6);
        } else {
            ASSERT_EQ(acc.positions.size(), 1u);
            EXPECT_NEAR(acc.positions[0].pnl, c.pnl, 1e-6);
        }
    }
}

TEST_F(BrokerTest, ModifyingOneLevelKeepsTheOther) {
    auto b = make();
    auto r = order(OrderKind::Market, OrderSide::Buy);
    r.stop_loss = 1.09;
    r.take_profit = 1.12;
    ASSERT_TRUE(b.execute_simulated_order(r, 0, 1.1, 0));
    auto m = order(OrderKind::ModifyStopLoss, OrderSide::Buy);
    m.modify_target = records::ModifyTarget::Position;
    m.position_id = 1;
    // The take profit is left unset in this request, which means "leave it as it is". Unset and 0
    // are different instructions.
    m.new_stop_loss = 1.095;
    ASSERT_TRUE(b.execute_simulated_order(m, 0, 1.1, 0));
    EXPECT_EQ(b.account().positions[0].stop_loss, 1.095);
    EXPECT_EQ(b.account().positions[0].take_profit, 1.12);
    m.kind = OrderKind::ModifyTakeProfit;
    // The request is used again, so the earlier stop has to be cleared; otherwise it would be sent
    // along with the take profit and the test would not show that an unset stop is kept.
    m.new_stop_loss.reset();
    m.new_take_profit = 0.0;  // a level given as 0 is removed
    ASSERT_TRUE(b.execute_simulated_order(m, 0, 1.1, 0));
    EXPECT_EQ(b.account().positions[0].stop_loss, 1.095);
    EXPECT_EQ(b.account().positions[0].take_profit, std::nullopt);
    // Ticket 1 is open, but for EURUSD. The symbol has to match as well as the ticket, and the
    // text names both.
    m.symbol = "GBPUSD";
    auto wrong = b.execute_simulated_order(m, 0, 1.1, 0);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Position 1 for GBPUSD not found");
}

TEST_F(BrokerTest, ClosesFillOnTheClosingSide) {
    // A close from a strategy carries side Buy whatever the position: a long
    // still sells at the bid and a short buys at the ask.
    auto b = make(1e6);
    ASSERT_TRUE(b.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy), 0, 1.1000, 0.0002));
    ASSERT_TRUE(b.execute_simulated_order(order(OrderKind::Market, OrderSide::Sell), 0, 1.1000, 0.0002));
    // Ticket 1 is the long, entered at 1.1002, and ticket 2 the short, entered at 1.1000. Closing
    // at a bid of 1.1010 gives the long 80 and costs the short 120, as it pays 1.1012.
    for (std::uint64_t ticket : {1u, 2u}) {
        auto c = order(OrderKind::Close, OrderSide::Buy);
        c.position_id = ticket;
        ASSERT_TRUE(b.execute_simulated_order(c, 1000, 1.1010, 0.0002));
    }
    auto acc = b.account();
    ASSERT_EQ(acc.history.size(), 2u);
    EXPECT_DOUBLE_EQ(*acc.history[0].exit_price, 1.1010);
    EXPECT_NEAR(acc.history[0].pnl, (1.1010 - 1.1002) * 100000, 1e-6);
    EXPECT_DOUBLE_EQ(*acc.history[1].exit_price, 1.1012);
    EXPECT_NEAR(acc.history[1].pnl, (1.1000 - 1.1012) * 100000, 1e-6);
    EXPECT_DOUBLE_EQ(acc.equity, acc.balance);
    EXPECT_DOUBLE_EQ(acc.margin, 0);
}

TEST_F(BrokerTest, PartialCloseAndCloseByTicketRevalueAtEntry) {
    auto b = make(1e6);
    ASSERT_TRUE(b.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy), 0, 1.1, 0));
    ASSERT_TRUE(b.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy), 0, 1.1, 0));
    (void)b.process_bar("EURUSD", 1, 1.2, 0);  // both well in profit
    auto p = order(OrderKind::Partial, OrderSide::Buy);
    p.position_id = 1;
    p.partial_quantity = 0.4;
    ASSERT_TRUE(b.execute_simulated_order(p, 2, 1.2, 0));
    auto acc = b.account();
    // Closing 0.4 of a lot books 0.1 * 0.4 * 100,000 = 4,000 into the balance at once, yet adds
    // nothing to the history while 0.6 stays open.
    EXPECT_NEAR(acc.positions[0].size, 0.6, 1e-12);
    EXPECT_TRUE(acc.history.empty());
    EXPECT_NEAR(acc.balance, 1e6 + 0.1 * 0.4 * 100000, 1e-6);
    // Until the next price step, equity is the balance (positions at entry).
    EXPECT_DOUBLE_EQ(acc.equity, acc.balance);
    // More than the 0.6 left: the request is not refused but closes the remainder, and only now
    // does the trade enter the history.
    p.partial_quantity = 1.5;
    ASSERT_TRUE(b.execute_simulated_order(p, 3, 1.2, 0));
    EXPECT_EQ(b.account().history.size(), 1u);
}

TEST_F(BrokerTest, PendingTriggersAndRejectedFillsAreReported) {
    auto b = make(1'000, 100);
    // Places a limit order with the market at 1.1. The broker is captured by reference, so
    // successive calls add to the same account and take tickets 1, 2 and 3.
    auto limit = [&](OrderSide side, double price, double qty) {
        auto r = order(OrderKind::Limit, side, "EURUSD", qty);
        r.price = price;
        return b.execute_simulated_order(r, 0, 1.1, 0.0005);
    };
    ASSERT_TRUE(limit(OrderSide::Buy, 1.0950, 0.5));
    ASSERT_TRUE(limit(OrderSide::Sell, 1.0950, 0.5));
    // Accepted with 1,000 in the account, since margin is checked when a pending order fills and
    // not when it is placed.
    ASSERT_TRUE(limit(OrderSide::Buy, 1.0950, 5));  // needs 5,000 of margin
    // Both buys at 1.0950 are reached, while the sell needs a bid of at least 1.0950 and waits.
    // The later buy is tried first: it takes ticket 4 and is refused with the full 1,000 still
    // free, before the smaller one uses 500.
    EXPECT_FALSE(b.process_bar("EURUSD", 10, 1.0940, 0.0005));
    auto acc = b.account();
    ASSERT_EQ(acc.positions.size(), 1u);
    EXPECT_DOUBLE_EQ(acc.positions[0].entry_price, 1.0940);
    EXPECT_EQ(acc.positions[0].trade_id, 5u);  // tickets 1..3 were the orders; 4 went to the refused fill
    // The refused order is gone from the pending list too, so it is not tried again at the next
    // price.
    const auto orders = b.pending_orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].side, TradeSide::Short);
    auto rejected = b.take_rejected_fills();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].order_ticket, 3u);
    EXPECT_EQ(rejected[0].reason, "Insufficient margin: Need 5000.00, Have 1000.00");
    // Taking the refused fills empties the list, so each is reported once.
    EXPECT_TRUE(b.take_rejected_fills().empty());
}

TEST_F(BrokerTest, StopOutLiquidatesEverything) {
    auto b = make(1'000, 100);
    // Needs exactly the 1,000 that is free, and that is enough.
    ASSERT_TRUE(b.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy), 0, 1.1, 0));
    EXPECT_FALSE(b.process_bar("EURUSD", 1, 1.0930, 0));  // equity 300: above 20% of 1,000
    EXPECT_TRUE(b.process_bar("EURUSD", 2, 1.0919, 0));   // equity 190
    auto acc = b.account();
    EXPECT_TRUE(acc.positions.empty());
    ASSERT_EQ(acc.history.size(), 1u);
    EXPECT_DOUBLE_EQ(*acc.history[0].exit_price, 1.0919);
    EXPECT_DOUBLE_EQ(acc.margin, 0);
    EXPECT_DOUBLE_EQ(acc.equity, acc.balance);
    // The loss is taken at the bid that caused the stop-out: 0.0081 * 100,000 = 810, leaving 190.
    EXPECT_NEAR(acc.balance, 1'000 - 0.0081 * 100000, 1e-6);
}

TEST_F(BrokerTest, ExitsOfOneStepLeaveInReverseOrder) {
    auto b = make(1e6);
    for (int i = 0; i < 2; ++i) {
        auto r = order(OrderKind::Market, OrderSide::Buy);
        r.stop_loss = 1.09;
        ASSERT_TRUE(b.execute_simulated_order(r, 0, 1.1, 0));
    }
    (void)b.process_bar("EURUSD", 5, 1.08, 0);
    auto acc = b.account();
    ASSERT_EQ(acc.history.size(), 2u);
    // Positions that exit in the same step reach the history last opened first, so a trade has to
    // be found by its trade_id and not by its place in the list.
    EXPECT_EQ(acc.history[0].trade_id, 2u);
    EXPECT_EQ(acc.history[1].trade_id, 1u);
}

TEST_F(BrokerTest, ExcursionsTrackTheWorstAndBestOpenProfit) {
    auto market = [](LocalBroker& b, OrderSide side, double price, double spread, std::optional<double> sl = {},
                     std::optional<double> tp = {}) {
        auto r = order(OrderKind::Market, side);
        r.stop_loss = sl;
        r.take_profit = tp;
        // ASSERT_TRUE needs a function returning void, and a failure leaves only this lambda; the
        // calling row carries on.
        ASSERT_TRUE(b.execute_simulated_order(r, 0, price, spread));
    };
    struct Case {
        const char* name;
        double balance;
        // The rows' lambdas use the market helper by reference, which holds because they run
        // before this test returns.
        std::function<void(LocalBroker&)> drive;
        // Money for a single position, not a total: adverse is zero or below, favorable zero or
        // above, and both stay 0 when nothing was open.
        double adverse, favorable;
    };
    const Case cases[] = {
        {"a long valued at the bid, closed at the end", 1e6,
         [&](LocalBroker& b) {
             market(b, OrderSide::Buy, 1.1000, 0);
             // Valued in turn at -100, 300 and 100, so the extremes are already past when the
             // position closes.
             for (double bid : {1.0990, 1.1030, 1.1010}) (void)b.process_bar("EURUSD", 1, bid, 0);
             EXPECT_EQ(b.close_all_positions("EURUSD", 2, 1.1010, 0), 1u);
         },
         -100, 300},
        {"a take-profit exit counts at its level, not at the tick beyond it", 1e6,
         [&](LocalBroker& b) {
             market(b, OrderSide::Buy, 1.1000, 0, std::nullopt, 1.1020);
             // The second bid would be worth 400, but the position leaves at 1.1020 and so counts
             // 200.
             for (double bid : {1.0995, 1.1040}) (void)b.process_bar("EURUSD", 1, bid, 0);
             EXPECT_TRUE(b.account().positions.empty());
         },
         -50, 200},
        {"a short valued at the ask, leaving at its stop", 1e6,
         [&](LocalBroker& b) {
             market(b, OrderSide::Sell, 1.1000, 0.0002, 1.1005);
             // The asks are 1.0992 and 1.1012: first a profit of 80, then an exit at the stop of
             // 1.1005 for -50 rather than the -120 at the ask.
             for (double bid : {1.0990, 1.1010}) (void)b.process_bar("EURUSD", 1, bid, 0.0002);
             EXPECT_TRUE(b.account().positions.empty());
         },
         -50, 80},
        {"a stop-out's liquidation loss", 1'000,
         [&](LocalBroker& b) {
             market(b, OrderSide::Buy, 1.1, 0);
             (void)b.process_bar("EURUSD", 1, 1.0930, 0);
             EXPECT_TRUE(b.process_bar("EURUSD", 2, 1.0919, 0));
         },
         -810, 0},
        {"the extremes over positions closed by ticket and still open", 1e6,
         [&](LocalBroker& b) {
             // Two equal longs each reach 500, and the expected best is 500, not their sum of
             // 1,000. The one left open then sets the worst at -200.
             market(b, OrderSide::Buy, 1.1000, 0);
             market(b, OrderSide::Buy, 1.1000, 0);
             (void)b.process_bar("EURUSD", 1, 1.1050, 0);
             auto c = order(OrderKind::Close, OrderSide::Buy);
             c.position_id = 1;
             ASSERT_TRUE(b.execute_simulated_order(c, 2, 1.1050, 0));
             (void)b.process_bar("EURUSD", 3, 1.0980, 0);
         },
         -200, 500},
        {"no position at all", 1e6, [](LocalBroker& b) { (void)b.process_bar("EURUSD", 1, 1.1, 0); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = make(c.balance);
        c.drive(b);
        const auto e = b.excursion();
        EXPECT_NEAR(e.adverse, c.adverse, 1e-6);
        EXPECT_NEAR(e.favorable, c.favorable, 1e-6);
        // A closed trade's result must lie within the extremes, which fails if an exit is booked
        // without being counted in them.
        for (const auto& t : b.account().history) {
            EXPECT_LE(e.adverse, t.pnl);
            EXPECT_GE(e.favorable, t.pnl);
        }
    }
}

TEST_F(BrokerTest, ClosingEverythingAtTheEndUsesTheClosingSide) {
    auto b = make(1e6);
    ASSERT_TRUE(b.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy), 0, 1.1000, 0.0002));
    ASSERT_TRUE(b.execute_simulated_order(order(OrderKind::Market, OrderSide::Sell), 0, 1.1000, 0.0002));
    // A symbol the run never priced: all it knows is the entry.
    ASSERT_TRUE(b.execute_simulated_order(order(OrderKind::Market, OrderSide::Buy, "GBPUSD"), 0, 1.3, 0));
    (void)b.process_bar("EURUSD", 500, 1.1010, 0.0002);
    // Read before closing: 1,000,000 + 80 - 120 = 999,960, with GBPUSD at its entry adding
    // nothing. Closing at the same price must not change this figure.
    const double equity = b.account().equity;
    // The symbol tells which positions the given price applies to, not which ones to close: the
    // GBPUSD position is closed and counted too.
    EXPECT_EQ(b.close_all_positions("EURUSD", 1000, 1.1010, 0.0002), 3u);
    auto acc = b.account();
    EXPECT_TRUE(acc.positions.empty());
    ASSERT_EQ(acc.history.size(), 3u);
    // Here the history follows the order of opening, unlike exits at a level within one price
    // step.
    EXPECT_DOUBLE_EQ(*acc.history[0].exit_price, 1.1010);
    EXPECT_NEAR(acc.history[0].pnl, (1.1010 - 1.1002) * 100000, 1e-6);
    EXPECT_DOUBLE_EQ(*acc.history[1].exit_price, 1.1012);
    EXPECT_NEAR(acc.history[1].pnl, (1.1000 - 1.1012) * 100000, 1e-6);
    EXPECT_DOUBLE_EQ(*acc.history[2].exit_price, 1.3);
    EXPECT_EQ(acc.history[2].pnl, 0);
    for (const auto& t : acc.history) EXPECT_EQ(t.duration_ms, 1000u);
    // The last valuation becomes the balance; nothing is left in use.
    EXPECT_NEAR(acc.balance, equity, 1e-6);
    EXPECT_DOUBLE_EQ(acc.equity, acc.balance);
    EXPECT_DOUBLE_EQ(acc.margin, 0);
    // With nothing open the call is harmless and reports 0.
    EXPECT_EQ(b.close_all_positions("EURUSD", 2000, 1.1, 0), 0u);
}

}  // namespace
}  // namespace zz::tester
