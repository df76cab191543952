#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "account/trademanager/history/tickets.hpp"
#include "account/trademanager/mod.hpp"
#include "account/trademanager/queries.hpp"
#include "history_fixture.hpp"

namespace zz::trademanager::test {
namespace {

class FakeRuns final : public BacktestRuns {
public:
    std::map<std::string, SimulatedRun> runs;
    bool read_run(std::string_view id, const std::function<void(const SimulatedRun&)>& read) const override {
        auto it = runs.find(std::string(id));
        if (it == runs.end()) return false;
        read(it->second);
        return true;
    }
};

records::OpenPosition position(std::string id, std::uint8_t side, std::uint64_t opened_at, std::string comment) {
    records::OpenPosition p;
    p.position_id = std::move(id);
    p.symbol = "EURUSD";
    p.provider = "mt5";
    p.side = side;
    p.volume = 0.5;
    p.entry_price = 1.1;
    p.current_price = 1.2;
    p.unrealized_pnl = 12.5;
    p.opened_at = opened_at;
    p.stop_loss = 1.0;
    p.comment = std::move(comment);
    return p;
}

// A live account in euros with positions and a deal whose ids pass 2^31.
struct LiveFixture {
    TempDir dir;
    std::shared_ptr<storage::HistoryStorage> storage =
        std::make_shared<storage::HistoryStorage>(storage::StorageEngine::create(options_in(dir.path)));
    std::shared_ptr<TradeManager> tm = TradeManager::create({}, HistoryOptions{.storage = [this] { return storage; }});
    LiveFixture() {
        tm->account_store().update_account_auth_metadata("50123", "Main", "live", "EUR", "Srv-1", 100, "mt5");
        tm->account_store().update_account_margins(records::AccountMarginUpdate{
            .account_id = "50123", .equity = 1200, .margin_used = 300, .margin_level = 400, .free_margin = 900});
        tm->account_store().update_balances(records::BalanceUpdate{.asset = "EUR", .total = 1000});
        tm->account_store().update_balances(records::BalanceUpdate{.asset = "USD", .total = 5});
        tm->position_store()->replace_positions({position("42", 0, 100, "Bot Magic: 77 grid"),
                                                 position("3000000000", 1, 200, "Bot Magic: 7"),
                                                 position("abc", 1, 300, "")});
        records::LiveOrder order;
        order.order_id = "4000000000";
        order.symbol = "GBPUSD";
        order.quantity = 2;
        order.price = 1.3;
        order.magic = 7;
        order.timestamp = 10;
        order.expiry = 1'800'000'000'000;
        tm->order_store()->replace_orders({order});
        auto deal = closed(5'000'000'000, 1'700'000'000'000, "EURUSD", "Bot Magic: 7");
        deal.realized_pnl = 42;
        tm->history_manager()->apply_history_update(
            records::HistoryUpdate{.account_number = 50123, .closed_positions = {deal}, .timestamp = 1});
    }
};

const TradeManager::AccountId kLive = std::nullopt;

TEST(StrategyQueriesLive, AccountKeysComeFromTheAccountsOwnCurrencyAndMargins) {
    LiveFixture f;
    struct Case {
        std::string key;
        double value;
    };
    const Case cases[] = {{"BALANCE", 1000}, {"balance", 1000},     {"EQUITY", 1200}, {"MARGIN", 300},
                          {"MARGIN_FREE", 900}, {"MARGIN_LEVEL", 400}, {"PROFIT", 0},    {"NONSENSE", 0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(f.tm->account_value(kLive, c.key), c.value) << c.key;
    EXPECT_EQ(f.tm->account_string(kLive, "currency"), "EUR");
    EXPECT_EQ(f.tm->account_string(kLive, "NAME"), "Account");
    EXPECT_EQ(f.tm->account_string(kLive, "company"), "Universal");
    f.tm->set_provider("ctrader");
    EXPECT_EQ(f.tm->account_string(kLive, "company"), "ctrader");
    // "tester_" text queries still answer from the live side.
    EXPECT_EQ(f.tm->account_string(std::string("tester_1_x"), "CURRENCY"), "EUR");

    auto fresh = TradeManager::create();
    EXPECT_EQ(fresh->account_string(kLive, "CURRENCY"), "USD") << "until the venue names one";
    EXPECT_DOUBLE_EQ(fresh->account_value(kLive, "BALANCE"), 0);
}

TEST(StrategyQueriesLive, EveryRecordHasAnAddressableTicket) {
    LiveFixture f;
    const std::int32_t big = f.tm->position_get_ticket(kLive, 1);
    const std::int32_t odd = f.tm->position_get_ticket(kLive, -1);
    EXPECT_EQ(f.tm->position_get_ticket(kLive, 0), 42);
    EXPECT_LT(big, -1);
    EXPECT_LT(odd, -1);
    EXPECT_NE(big, odd);
    EXPECT_EQ(f.tm->position_get_ticket(kLive, 3), -1);
    EXPECT_EQ(f.tm->position_get_ticket(kLive, -9), 42) << "before the start gives the first";
    EXPECT_EQ(ticket_for(TicketKind::Position, "3000000000"), big) << "stable for the run";

    EXPECT_DOUBLE_EQ(f.tm->position_double(kLive, big, "side", 0), 1.0);
    EXPECT_DOUBLE_EQ(f.tm->position_double(kLive, big, "ID", 0), 3e9);
    EXPECT_DOUBLE_EQ(f.tm->position_double(kLive, big, "TICKET", 0), big);
    EXPECT_DOUBLE_EQ(f.tm->position_double(kLive, 42, "MAGIC", 0), 77);
    EXPECT_DOUBLE_EQ(f.tm->position_double(kLive, -1, "PRICE", 0), 1.1) << "by index";
    EXPECT_EQ(f.tm->position_string(kLive, odd, "comment", 0), "");
    EXPECT_EQ(f.tm->position_string(kLive, 42, "PROVIDER", 0), "mt5");
    EXPECT_DOUBLE_EQ(f.tm->position_double(kLive, 43, "PRICE", 0), 0.0) << "no such position";

    const std::int32_t order = f.tm->order_get_ticket(kLive, 0);
    EXPECT_LT(order, -1);
    EXPECT_DOUBLE_EQ(f.tm->order_double(kLive, order, "PRICE", 0), 1.3);
    EXPECT_DOUBLE_EQ(f.tm->order_double(kLive, order, "EXPIRY", 0), 1.8e12) << "the venue's own expiry";
    EXPECT_DOUBLE_EQ(f.tm->order_double(kLive, order, "expiration", 0), 1.8e12);
    EXPECT_EQ(f.tm->order_string(kLive, order, "symbol", 0), "GBPUSD");
    EXPECT_EQ(f.tm->order_count(kLive), 1);

    auto deals = f.tm->history_deals(kLive, 0, 0, "", -1);
    ASSERT_EQ(deals.size(), 1u);
    EXPECT_LT(deals[0], -1);
    EXPECT_EQ(f.tm->deal_get_ticket(kLive, 0), deals[0]);
    EXPECT_DOUBLE_EQ(f.tm->deal_value(kLive, static_cast<std::int32_t>(deals[0]), "PROFIT", 0), 42);
    EXPECT_EQ(f.tm->deal_string(kLive, static_cast<std::int32_t>(deals[0]), "SYMBOL", 0), "EURUSD");
    EXPECT_EQ(f.tm->deal_get_ticket(kLive, -1), -1);
}

TEST(StrategyQueriesLive, PositionFiltersMatchMagicExactly) {
    LiveFixture f;
    struct Case {
        std::string symbol;
        std::int32_t direction;
        double magic;
        std::int32_t count;
    };
    const Case cases[] = {
        {"", -1, -1, 3}, {"", -1, 7, 1},  {"", -1, 77, 1},       {"", 0, -1, 1}, {"", 1, -1, 2},
        {"", 2, -1, 0},  {"GBPUSD", -1, -1, 0}, {"Symbol", -1, -1, 0}, {"EURUSD", 1, 7, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.tm->position_count(kLive, c.symbol, c.direction, c.magic), c.count)
            << c.symbol << " " << c.direction << " " << c.magic;
    EXPECT_EQ(f.tm->position_ticket(kLive, "", -1, 77), 42);
    EXPECT_FALSE(f.tm->position_exists(kLive, "", -1, 8));
    EXPECT_EQ(f.tm->history_deals(kLive, 0, 0, "", 77).size(), 0u);
    EXPECT_EQ(f.tm->history_deals(kLive, 1'700'000'000'001, 0, "", -1).size(), 0u);
}

// The average open price of the positions a filter matches, each weighted by
// its volume, live and in a back-test run's account.
TEST(StrategyQueriesLive, AverageOpenPriceWeighsEachPositionByItsVolume) {
    struct Open {
        std::string id;
        std::string symbol;
        std::uint8_t side;
        double volume, price;
        std::string comment;
    };
    const std::vector<Open> book = {{"1", "EURUSD", 0, 0.1, 1.1000, "Bot Magic: 5"},
                                    {"2", "EURUSD", 0, 0.3, 1.1040, "Bot Magic: 5"},
                                    {"3", "EURUSD", 1, 0.5, 1.0900, "Bot Magic: 6"},
                                    {"4", "GBPUSD", 0, 1.0, 1.3000, ""}};
    struct Case {
        const char* name;
        std::string symbol;
        std::int32_t direction;
        double magic;
        std::vector<std::string> matched;  // ids of the positions it averages
    };
    const Case cases[] = {
        {"the symbol's buys", "EURUSD", 0, -1, {"1", "2"}},
        {"both sides of the symbol", "EURUSD", -1, -1, {"1", "2", "3"}},
        {"by magic", "", -1, 6, {"3"}},
        {"one position", "GBPUSD", -1, -1, {"4"}},
        {"none", "USDJPY", -1, -1, {}},
    };
    const auto expected = [&](const Case& c) {
        double volume = 0, weighted = 0;
        for (const auto& o : book)
            if (std::find(c.matched.begin(), c.matched.end(), o.id) != c.matched.end()) {
                volume += o.volume;
                weighted += o.volume * o.price;
            }
        return volume > 0 ? weighted / volume : 0.0;
    };

    LiveFixture f;
    std::vector<records::OpenPosition> live;
    auto runs = std::make_shared<FakeRuns>();
    SimulatedRun run;
    for (const auto& o : book) {
        auto p = position(o.id, o.side, 100, o.comment);
        p.symbol = o.symbol;
        p.volume = o.volume;
        p.entry_price = o.price;
        live.push_back(p);
        std::optional<double> magic;
        if (!o.comment.empty()) magic = std::stod(o.comment.substr(11));
        run.open_positions.push_back(SimulatedPosition{.magic = magic, .symbol = o.symbol,
                                                       .ticket = std::stoll(o.id), .volume = o.volume,
                                                       .open_price = o.price, .side = o.side});
    }
    f.tm->position_store()->replace_positions(live);
    runs->runs["3"] = run;
    set_backtest_runs(runs);
    struct Reset {
        ~Reset() { set_backtest_runs(nullptr); }
    } reset;
    const TradeManager::AccountId tester = std::string("tester_3_strategy");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(f.tm->position_average_price(kLive, c.symbol, c.direction, c.magic), expected(c));
        EXPECT_DOUBLE_EQ(f.tm->position_average_price(tester, c.symbol, c.direction, c.magic), expected(c));
    }
}

// A pending order's type is the language's OrderType value of its kind and
// side, and its side is 0 for a buy and 1 for a sell, live and in a run.
TEST(StrategyQueriesLive, PendingOrdersAnswerTheirTypeAndSide) {
    using records::OrderKind;
    using records::TradeSide;
    struct Case {
        const char* name;
        OrderKind kind;
        TradeSide side;
        double type, direction;  // OrderType.BuyLimit 2, SellLimit 3, BuyStop 4, SellStop 5
    };
    const Case cases[] = {
        {"buy limit", OrderKind::Limit, TradeSide::Long, 2, 0},
        {"sell limit", OrderKind::Limit, TradeSide::Short, 3, 1},
        {"buy stop", OrderKind::Stop, TradeSide::Long, 4, 0},
        {"sell stop", OrderKind::Stop, TradeSide::Short, 5, 1},
    };
    LiveFixture f;
    std::vector<records::LiveOrder> live;
    auto runs = std::make_shared<FakeRuns>();
    SimulatedRun run;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        records::LiveOrder o;
        o.order_id = std::to_string(100 + i);
        o.symbol = "EURUSD";
        o.side = cases[i].side;
        o.order_type = cases[i].kind;
        o.timestamp = 10 + i;
        live.push_back(o);
        run.pending_orders.push_back(SimulatedOrder{.symbol = "EURUSD", .ticket = static_cast<std::int64_t>(100 + i),
                                                    .side = static_cast<std::uint8_t>(cases[i].side == TradeSide::Short),
                                                    .is_stop = cases[i].kind == OrderKind::Stop});
    }
    f.tm->order_store()->replace_orders(live);
    runs->runs["4"] = run;
    set_backtest_runs(runs);
    struct Reset {
        ~Reset() { set_backtest_runs(nullptr); }
    } reset;
    const TradeManager::AccountId tester = std::string("tester_4_strategy");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto index = static_cast<std::int32_t>(i);
        EXPECT_EQ(f.tm->order_int(kLive, -1, "TYPE", index), c.type);
        EXPECT_EQ(f.tm->order_int(kLive, -1, "DIRECTION", index), c.direction);
        EXPECT_EQ(f.tm->order_int(tester, -1, "TYPE", index), c.type);
        EXPECT_EQ(f.tm->order_int(tester, -1, "SIDE", index), c.direction);
    }
}

TEST(StrategyQueriesTester, AnswersComeFromTheRunOfTheAccount) {
    auto runs = std::make_shared<FakeRuns>();
    SimulatedRun run;
    run.balance = 10000;
    run.equity = 10250;
    run.margin = 500;
    run.leverage = 30;
    run.last_price = 1.25;
    run.open_positions.push_back(SimulatedPosition{.magic = 7, .symbol = "EURUSD", .ticket = 11, .time = 5,
                                                   .volume = 1, .open_price = 1.2, .profit = 50, .duration = 3000,
                                                   .side = 1});
    run.closed_positions.push_back(SimulatedPosition{.symbol = "EURUSD", .ticket = 9, .time = 2, .profit = -5});
    run.pending_orders.push_back(SimulatedOrder{.symbol = "GBPUSD", .comment = "grid", .ticket = 12, .price = 1.3});
    runs->runs["7"] = run;
    set_backtest_runs(runs);
    struct Reset {
        ~Reset() { set_backtest_runs(nullptr); }
    } reset;

    LiveFixture f;  // a live account in euros beside it
    const TradeManager::AccountId tester = std::string("tester_7_strategy");
    struct Case {
        std::string key;
        double value;
    };
    const Case account_cases[] = {{"BALANCE", 10000},    {"EQUITY", 10250},       {"MARGIN", 500},
                                  {"MARGIN_FREE", 9750}, {"MARGIN_LEVEL", 2050}, {"PROFIT", 250},
                                  {"leverage", 30}};
    for (const auto& c : account_cases) EXPECT_DOUBLE_EQ(f.tm->account_value(tester, c.key), c.value) << c.key;
    const Case position_cases[] = {{"BID", 1.25}, {"DURATION", 3}, {"MAGIC", 7}, {"SIDE", 1}, {"SWAP", 0},
                                   {"PROFIT", 50}};
    for (const auto& c : position_cases)
        EXPECT_DOUBLE_EQ(f.tm->position_double(tester, 11, c.key, 0), c.value) << c.key;
    EXPECT_DOUBLE_EQ(f.tm->position_double(tester, -1, "PRICE", 5), -1.0) << "index out of range";
    EXPECT_EQ(f.tm->position_count(tester, "Symbol", 2, -1), 1);
    EXPECT_EQ(f.tm->order_count(tester), 1);
    EXPECT_EQ(f.tm->order_string(tester, 12, "COMMENT", 0), "grid");
    EXPECT_EQ(f.tm->deal_get_ticket(tester, -1), 9);
    EXPECT_EQ(f.tm->history_deals(tester, 0, 0, "", -1), (std::vector<std::int64_t>{9}));
    EXPECT_DOUBLE_EQ(f.tm->account_value(kLive, "BALANCE"), 1000) << "the live side is untouched";

    const TradeManager::AccountId missing = std::string("tester_8_other");
    EXPECT_DOUBLE_EQ(f.tm->position_double(missing, 11, "PRICE", 0), -1.0);
    EXPECT_EQ(f.tm->position_int(missing, 11, "PRICE", 0), -1);
    EXPECT_DOUBLE_EQ(f.tm->account_value(missing, "BALANCE"), 0.0);
    EXPECT_EQ(f.tm->order_count(missing), 0);
    EXPECT_FALSE(f.tm->position_exists(missing, "", -1, -1));
}

TEST(StrategyQueriesRouting, RunIdsAndIntegerForms) {
    struct Case {
        std::optional<std::string> account;
        std::optional<std::string> run;
    };
    const Case cases[] = {{std::nullopt, std::nullopt},          {std::string("tester"), std::nullopt},
                          {std::string("Tester_1"), std::nullopt}, {std::string("tester_"), std::string("")},
                          {std::string("tester_42"), std::string("42")},
                          {std::string("tester_42_x_y"), std::string("42")}};
    for (const auto& c : cases) EXPECT_EQ(tester_run_id(c.account), c.run) << c.account.value_or("(none)");
    EXPECT_EQ(saturate_i32(3e9), INT32_MAX);
    EXPECT_EQ(saturate_i32(-3e9), INT32_MIN);
    EXPECT_EQ(saturate_i32(std::nan("")), 0);
    EXPECT_EQ(saturate_i32(-2.7), -2);
}

}  // namespace
}  // namespace zz::trademanager::test
