/*
 * Fills the stores of a real trade manager by hand and checks what the bridge over it answers:
 * ticket lists filtered by symbol, direction, type and magic, then counts, single fields and
 * account values. Bridge and test share one manager, and the last test changes the account after
 * building the bridge, so answers must come from the stores at the time of the call. The function
 * handed to each bridge runs its task at once on the calling thread, so no loop has to be driven.
 */
#include <gtest/gtest.h>

#include "dsl/rustengine/executor/bridge/trade_bridge.hpp"

namespace zz::executor {
namespace {

// A position gets its magic through the comment text, "Bot Magic: 7", while the order helper below
// sets a field.
records::OpenPosition position(std::string id, std::string symbol, std::uint8_t side, std::string comment) {
    records::OpenPosition p;
    p.position_id = std::move(id);
    p.symbol = std::move(symbol);
    p.side = side;
    p.volume = 1;
    p.comment = std::move(comment);
    return p;
}

records::LiveOrder order(std::string id, records::TradeSide side, records::OrderKind kind, std::optional<double> magic) {
    records::LiveOrder o;
    o.order_id = std::move(id);
    o.symbol = "EURUSD";
    o.side = side;
    o.order_type = kind;
    o.magic = magic;
    o.status = records::OrderStatus::New;
    return o;
}

TEST(TradeManagerBridgeTest, FiltersSelectTicketsByDirectionTypeAndMagic) {
    auto tm = trademanager::TradeManager::create();
    // Position 1 is spelled with a slash and still has to be found under "EURUSD". The 71 of
    // position 3 begins with 7, so a search for the bare text would wrongly return it for magic 7.
    tm->position_store()->replace_positions({position("1", "EUR/USD", 0, "Bot Magic: 7"),
                                             position("2", "EURUSD", 1, "Bot Magic: 7"),
                                             position("3", "EURUSD", 1, "Bot Magic: 71"),
                                             position("4", "GBPUSD", 1, "Bot Magic: 7")});
    using K = records::OrderKind;
    using S = records::TradeSide;
    tm->order_store()->replace_orders({order("10", S::Long, K::Stop, 7), order("11", S::Short, K::Limit, 7),
                                       order("12", S::Short, K::Stop, 9)});
    TradeManagerBridge bridge(tm, [](std::function<void()> f) { f(); });
    // A direction or magic of -1 filters nothing. The last row is empty because the one position
    // with magic 71 has side 1, not 0.
    struct Case {
        int dir;
        double magic;
        std::vector<std::uint64_t> tickets;
    } positions[] = {{-1, -1, {1, 2, 3}}, {1, -1, {2, 3}}, {-1, 7, {1, 2}}, {1, 7, {2}}, {0, 71, {}}};
    for (const auto& c : positions) {
        auto got = bridge.matching_positions("EURUSD", c.dir, c.magic);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.tickets) << c.dir << " " << c.magic;
    }
    // Type 2 selects the two Stop orders, 10 and 12. Direction 0 with type 1 finds nothing, as the
    // one Limit order is Short.
    struct OrderCase {
        int dir, type;
        double magic;
        std::vector<std::uint64_t> tickets;
    } orders[] = {{-1, 2, -1, {10, 12}}, {1, -1, -1, {11, 12}}, {-1, -1, 7, {10, 11}}, {1, 2, 9, {12}}, {0, 1, -1, {}}};
    for (const auto& c : orders) {
        auto got = bridge.matching_orders("EURUSD", c.dir, c.type, c.magic);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.tickets) << c.dir << " " << c.type << " " << c.magic;
    }
}

TEST(TradeManagerBridgeTest, QueriesAreTheTradeManagersOwn) {
    auto tm = trademanager::TradeManager::create();
    auto p1 = position("1", "EURUSD", 0, "Bot Magic: 7");
    // Opening times 20, 10 and 30 put the positions in the order 2, 1, 3, so index 0 is ticket 2.
    p1.opened_at = 20;
    auto p2 = position("2", "EURUSD", 1, "");
    p2.opened_at = 10;
    p2.volume = 0.3;
    auto p3 = position("3", "EUR/USD", 1, "");
    p3.opened_at = 30;
    tm->position_store()->replace_positions({p1, p2, p3});
    TradeManagerBridge bridge(tm, [](std::function<void()> f) { f(); });
    // Symbols match by their bytes; the list by index is in open-time order.
    EXPECT_EQ(bridge.position_count(std::nullopt, "EURUSD", -1, -1), 2);
    EXPECT_EQ(bridge.position_count(std::nullopt, "EURUSD", -1, 7), 1);
    EXPECT_EQ(bridge.position_get_ticket(std::nullopt, 0), 2);
    EXPECT_DOUBLE_EQ(bridge.position_double(std::nullopt, -1, "VOLUME", 0), 0.3);
    // Ticket 1 wins over the index 0 beside it, which would give position 2 and its empty comment.
    // The volume above is asked with ticket -1, so there the index decides.
    EXPECT_EQ(bridge.position_string(std::nullopt, 1, "COMMENT", 0), "Bot Magic: 7");
    EXPECT_EQ(bridge.order_count(std::nullopt), 0);
    EXPECT_TRUE(bridge.history_deals(std::nullopt, 0, 0, "EURUSD", -1).empty());
}

TEST(TradeManagerBridgeTest, BalanceAndCurrencyAreTheAccountsOwn) {
    auto tm = trademanager::TradeManager::create();
    TradeManagerBridge bridge(tm, [](std::function<void()> f) { f(); });
    EXPECT_EQ(bridge.account_string(std::nullopt, "CURRENCY"), "USD");
    EXPECT_EQ(bridge.account_string(std::nullopt, "SERVER"), "Live");
    tm->account_store().update_account_auth_metadata("42", "Main", "demo", "EUR", "Srv", 30, "p");
    // Both assets hold a balance, and BALANCE has to be the one in the account's currency: 2500,
    // not 10 or the sum.
    tm->account_store().update_balances({.asset = "USD", .total = 10});
    tm->account_store().update_balances({.asset = "EUR", .total = 2500});
    EXPECT_EQ(bridge.account_string(std::nullopt, "CURRENCY"), "EUR");
    EXPECT_DOUBLE_EQ(bridge.account_value(std::nullopt, "BALANCE"), 2500);
}

}  // namespace
}  // namespace zz::executor
