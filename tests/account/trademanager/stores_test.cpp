/*
 * Changes the stores behind the trade manager and checks both their getters and the JSON events
 * they emit. A store reaches the interface through a shared slot that holds the app handle; here a
 * recording sink sits in that slot and keeps the events by name. The later tests go through the
 * manager, which fans order responses out to subscribers, gives its one handle to all its stores
 * and owns the sending side of the trading queue. The last test checks currency conversion and
 * unrealized profit against a fixed table of quotes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes.hpp"

namespace zz::trademanager {
namespace {

using nlohmann::json;
using records::LiveOrder;
using records::OrderStatus;
using test::named;

// The default price 1.005 is chosen for the rounding check at two digits below.
LiveOrder order(std::string id, OrderStatus status = OrderStatus::New, double price = 1.005) {
    return LiveOrder{.order_id = std::move(id), .symbol = "EURUSD", .price = price, .status = status, .provider = "p"};
}

// The handle is put in place by the constructor, so a store built on the slot can emit from its
// first call.
struct Slot {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SharedAppSlot slot = std::make_shared<AppHandleSlot>();
    Slot() { slot->handle = sink; }
    // Gives the payload of the newest event with that name. At least one such event must exist,
    // because back() on an empty list is undefined.
    json last(std::string_view name) const { return json::parse(named(*sink, name).back().payload); }
};

// Follows a few orders through updates, removals and the period in which a removed id is not
// accepted again.
TEST(OrderStore, DeltaRemovesFinalOrdersAndBlocksTheirIds) {
    test::RegistryScope registry;
    // Prices in events are rounded to the digits of the symbol, so the symbol needs its entry
    // before the first update.
    registry.digits("EURUSD", 2);
    Slot s;
    // The clock is captured by reference, so adding to this variable moves the store's time
    // without waiting.
    std::int64_t now = 1'000'000;
    OrderStore store(s.slot, [&] { return now; });

    // New is kept and reported, Pending is reported but does not count as working, and Filled is
    // final, so its id goes to the removals.
    store.apply_order_updates({order("1"), order("2", OrderStatus::Pending, 2.675), order("3", OrderStatus::Filled)});
    json p = s.last("orders_delta_batch");
    ASSERT_EQ(p["updates"].size(), 2u);
    EXPECT_EQ(p["updates"][0]["price"], 1.0);  // 1.005 * 100 lies just below 100.5
    // 2.675 * 100 comes out as exactly 267.5 in a double and rounds up to 268, unlike the price
    // above.
    EXPECT_EQ(p["updates"][1]["price"], 2.68);
    EXPECT_EQ(p["updates"][0]["time_in_force"], "GTC");
    EXPECT_EQ(p["removals"], json::array({"3"}));
    EXPECT_EQ(p["timestamp"], now);
    EXPECT_EQ(store.get_orders().size(), 1u);  // Pending is not a working order

    // Removals come before updates of the same call.
    store.emit_orders_delta_batch({order("1")}, {"1"});
    EXPECT_EQ(s.last("orders_delta_batch")["removals"], json::array({"1"}));
    EXPECT_TRUE(s.last("orders_delta_batch")["updates"].empty());
    // Id "1" was removed at 1,000,000. At 4999 later it is still blocked and the update is
    // dropped; at 5000 it is accepted again.
    now += 4999;
    store.apply_order_updates({order("1")});
    EXPECT_FALSE(store.get_order("1"));
    now += 1;
    store.apply_order_updates({order("1")});
    EXPECT_TRUE(store.get_order("1"));

    // A partial update is enough to end an order: the final status turns it into a removal.
    store.update_order({.order_id = "1", .status = OrderStatus::Canceled});
    EXPECT_EQ(s.last("orders_delta_batch")["removals"], json::array({"1"}));
    // An empty delta and an update for an unknown id change nothing, so neither may emit an event;
    // the count before and after has to match.
    const auto count = named(*s.sink, "orders_delta_batch").size();
    store.emit_orders_delta_batch({}, {});
    store.update_order({.order_id = "unknown"});
    EXPECT_EQ(named(*s.sink, "orders_delta_batch").size(), count);

    // Replacing with an empty list removes what is still held. That is the pending order "2",
    // which get_orders left out but the store kept; "1" and "3" are gone already.
    store.replace_orders({});
    EXPECT_EQ(s.last("orders_delta_batch")["removals"], json::array({"2"}));
    store.clear_orders();
    EXPECT_EQ(named(*s.sink, "orders_cleared").at(0).payload, "null");
}

// Runs one account from before its login to after its clearing. Account events depend on a login,
// balance events do not.
TEST(AccountStore, LoginBalancesMarginsAndClear) {
    Slot s;
    AccountStore store(s.slot);
    // Before a login there is no account to report, so just the balance event goes out, with a
    // null account id.
    store.update_balances({.asset = "USD", .provider = "p", .total = 10});
    EXPECT_TRUE(named(*s.sink, "account_update").empty());
    EXPECT_EQ(s.last("balance_update")["account_id"], nullptr);

    store.update_account_auth_metadata("42", "Ann", "LIVE", "USD", "srv", 500, "p");
    EXPECT_EQ(named(*s.sink, "account_auth_metadata").back().payload,
              R"({"account_id":"42","account_name":"Ann","account_type":"LIVE","currency":"USD","leverage":500,"provider_id":"p","server":"srv"})");
    auto account = store.get_account();
    EXPECT_EQ(account->account_type, records::AccountType::Live);
    // The percentage is 100 divided by the leverage: 100 / 500 = 0.2.
    EXPECT_DOUBLE_EQ(account->margin_requirement_percent, 0.2);
    // The text "paper" leaves the earlier type Live in place, and leverage 0 gives a requirement
    // of 0 instead of a division by zero.
    store.update_account_auth_metadata("42", "Ann", "paper", "USD", "srv", 0, "p");
    EXPECT_EQ(store.get_account()->account_type, records::AccountType::Live);
    EXPECT_EQ(store.get_account()->margin_requirement_percent, 0.0);

    // The same asset and provider replace the earlier entry, so there is still one balance, now
    // 20. JSON has no NaN, so the available amount is written as null.
    store.update_balances({.asset = "USD", .provider = "p", .total = 20, .available = NAN});
    json update = s.last("account_update");
    EXPECT_EQ(update["balances"].size(), 1u);
    EXPECT_EQ(update["balances"][0]["total"], 20.0);
    EXPECT_EQ(update["balances"][0]["available"], nullptr);
    EXPECT_EQ(s.last("balance_update")["account_id"], "42");

    store.update_account_margins({.equity = 99, .timestamp = 7});
    EXPECT_EQ(s.last("account_update")["equity"], 99.0);
    EXPECT_EQ(store.get_equity(), 99.0);

    // Clearing the balances drops the account as well, and the equity reads 0 afterwards.
    store.clear_balances();
    EXPECT_FALSE(store.get_account());
    EXPECT_FALSE(store.get_balance("USD"));
    EXPECT_EQ(store.get_equity(), 0.0);
    EXPECT_EQ(named(*s.sink, "balances_cleared").at(0).payload, "null");
    const auto count = named(*s.sink, "account_update").size();
    // Margins that arrive without an account must not bring one back or emit an account event.
    store.update_account_margins({.equity = 1});
    EXPECT_EQ(named(*s.sink, "account_update").size(), count);
}

// A trade id reported twice is stored once, but each report has its own event, so the interface
// sees the second one too.
TEST(TradeStore, OneEntryPerTradeIdAndAnEventPerReport) {
    Slot s;
    TradeStore store(s.slot);
    records::TradeExecution e{.trade_id = "t", .symbol = "BTCUSDT", .price = 1, .side = records::TradeSide::Short,
                              .execution_type = records::ExecutionType::StopLoss};
    store.on_trade_execution(e);
    // JSON has no infinity either; the second event must carry null as its price.
    e.price = INFINITY;
    store.on_trade_execution(e);
    EXPECT_EQ(store.size(), 1u);
    json p = s.last("trade_update");
    EXPECT_EQ(p["price"], nullptr);
    EXPECT_EQ(p["side"], "Short");
    EXPECT_EQ(p["execution_type"], "StopLoss");
    store.clear_trades();
    EXPECT_EQ(named(*s.sink, "trades_cleared").size(), 1u);
}

// Checks what is derived from a symbol's path and that each new list takes the place of the one
// before it.
TEST(InstrumentTable, BuiltFromTheLatestList) {
    auto config = [](std::string symbol, std::string path) {
        records::SymbolConfig c;
        c.symbol = std::move(symbol);
        c.path = std::move(path);
        c.margin_initial = 0.5;
        c.calc_mode = records::CalcMode::ExchStocks;
        return c;
    };
    InstrumentTable table;
    struct Case {
        std::string path;
        InstrumentClass cls;
        std::string exchange;
    };
    // The class ignores case, while the exchange keeps the spelling of the path. The exchange is
    // the part before the first slash; a backslash does not split, so "Stocks\\US" stays whole
    // although its class is still found. "Crypto/Index" is crypto by its first part.
    const std::vector<Case> cases = {{"Forex/Majors", InstrumentClass::Forex, "Forex"},
                                     {"CRYPTO", InstrumentClass::Crypto, "CRYPTO"},
                                     {"Crypto/Index", InstrumentClass::Crypto, "Crypto"},
                                     {"Indices/US", InstrumentClass::Other, "Indices"},
                                     {"Stocks\\US", InstrumentClass::Stock, "Stocks\\US"},
                                     {"", InstrumentClass::Other, ""}};
    for (const auto& c : cases) {
        // The symbol appears twice in one list and the later entry wins; the path "ignored" must
        // not show.
        table.set_instruments({config("X", "ignored"), config("X", c.path)});
        auto spec = table.get_instrument("X");
        ASSERT_TRUE(spec) << c.path;
        EXPECT_EQ(spec->instrument_class, c.cls) << c.path;
        EXPECT_EQ(spec->exchange, c.exchange) << c.path;
        EXPECT_EQ(spec->margin_requirement, 0.5);
        EXPECT_EQ(spec->calc_mode, 32);
        // All seven days are set whatever the class, stocks included.
        EXPECT_EQ(spec->trading_days, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    }
    // Lookups respect case, so "x" does not find "X".
    EXPECT_FALSE(table.get_instrument("x"));
    // An empty list empties the table, as lists are not merged.
    table.set_instruments({});
    EXPECT_FALSE(table.get_instrument("X"));
}

// Responses go to subscribers with or without an app handle. Each subscriber has its own queue
// that starts at the moment of subscribing.
TEST(TradeManager, ResponsesReachEverySubscriberAndTheInterface) {
    auto manager = TradeManager::create();
    auto early = manager->subscribe_order_responses();
    records::TcpOrderResponse r{.success = false, .message = "no", .timestamp = 5};
    manager->handle_tcp_order_response(r);  // no handle yet: subscribers still get it
    auto late = manager->subscribe_order_responses();
    auto sink = std::make_shared<RecordingSink>();
    manager->set_app_handle(sink);
    manager->handle_tcp_order_response(r);
    // The early subscriber gets both responses, the late one just the second.
    EXPECT_EQ(early->try_recv(), r);
    EXPECT_EQ(early->try_recv(), r);
    EXPECT_EQ(late->try_recv(), r);
    EXPECT_FALSE(late->try_recv());
    // Values that are not set are written as null, not left out, and the keys have a fixed order.
    EXPECT_EQ(named(*sink, "tcp_order_response").at(0).payload,
              R"({"success":false,"error_code":null,"message":"no","order_id":null,"position_id":null,"timestamp":5,"response_data":null})");

    // The broker sends the code as i32; the record keeps the same bits unsigned.
    records::binary_message::TcpOrderResponse wire{.success = false, .error_code = -2, .message = "x"};
    // -2 as unsigned 32 bits is 4294967296 - 2 = 4294967294. Converting back must give the
    // original record.
    EXPECT_EQ(from_wire(wire).error_code, 4294967294u);
    EXPECT_EQ(to_wire(from_wire(wire)), wire);
}

// The stores look at the manager's handle when they emit, so setting it once, after they exist,
// reaches all four.
TEST(TradeManager, OneHandleServesEveryStore) {
    auto manager = TradeManager::create();
    manager->order_store()->clear_orders();  // no handle yet: nothing to see
    auto sink = std::make_shared<RecordingSink>();
    manager->set_app_handle(sink);
    manager->order_store()->clear_orders();
    manager->position_store()->clear_positions();
    manager->account_store().clear_balances();
    manager->trade_store().clear_trades();
    std::vector<std::string> names;
    for (const auto& e : sink->events()) names.push_back(e.name);
    // Four names and not five: the event from before the handle was set is not replayed.
    EXPECT_EQ(names, (std::vector<std::string>{"orders_cleared", "positions_cleared", "balances_cleared",
                                               "trades_cleared"}));
}

TEST(TradeManager, TradingQueueAndProvider) {
    auto manager = TradeManager::create();
    EXPECT_FALSE(manager->provider());
    EXPECT_FALSE(manager->server());
    // Without a sender the message is lost, not kept for later; the first text received below is
    // "a".
    manager->queue_trading_message("dropped");
    auto [sender, receiver] = TextQueue::create();
    manager->set_trading_sender(sender);
    // Gives up the test's own copy, so the manager holds the last sender. Only then can closed()
    // below show that the manager let go of it.
    sender.reset();
    manager->queue_trading_message("a");
    EXPECT_EQ(receiver->try_recv(), "a");
    auto [sender2, receiver2] = TextQueue::create();
    manager->set_trading_sender(sender2);
    EXPECT_TRUE(receiver->closed());  // replaced: its last sender is gone
    manager->set_provider("binance");
    manager->set_provider("ctrader");
    EXPECT_EQ(manager->provider(), "ctrader");
    EXPECT_EQ(manager->executor().provider(), "ctrader");
}

// Finds exact names only. Quotes under a suffixed name such as "GBPUSD.r" must be searched for by
// the code under test.
struct Prices final : PriceLookup {
    std::map<std::string, Quote> quotes;
    std::optional<Quote> lookup_price(const std::string& s) const override {
        auto it = quotes.find(s);
        if (it == quotes.end()) return std::nullopt;
        return it->second;
    }
};

TEST(Valuation, ConversionRatesAndProfit) {
    Prices prices;
    // AUDUSD has a quote of zeros, which must be passed over in favour of "AUDUSD.m".
    prices.quotes = {{"USDJPY", {150, 160}}, {"USDCHF", {0.8, 0.9}}, {"EURUSD", {1.1, 1.25}}, {"GBPUSD.r", {1.3, 1.4}},
                     {"AUDUSD", {0, 0}}, {"AUDUSD.m", {0.6, 0.7}}};
    struct Case {
        std::string from, to;
        double rate;
    };
    // A direct pair uses the first price, an inverted one divides by the second: JPY to USD is 1 /
    // 160. CHF to EUR goes through USD, (1 / 0.9) * (1 / 1.25). Equal currencies need no quote,
    // and a currency without any quote gives 0.
    const std::vector<Case> cases = {{"usd", "usd", 1.0},
                                     {"JPY", "USD", 1.0 / 160},     {"GBP", "USD", 1.3},
                                     {"AUD", "USD", 0.6},           {"CHF", "EUR", (1.0 / 0.9) * (1.0 / 1.25)},
                                     {"XAU", "USD", 0.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(conversion_rate(c.from, c.to, prices), c.rate) << c.from << c.to;

    test::RegistryScope registry;
    registry.digits("X", 2, 100, "EUR", "USD", 0);
    registry.digits("IDX", 2, 1, "EUR", "USD", 2);
    records::OpenPosition p{.symbol = "X", .provider = "p", .volume = 2, .entry_price = 1.5, .swap = 1, .commission = -2};
    // A long position is valued at the first price: (1.75 - 1.5) * 2 * 100 = 50, then swap 1 and
    // commission -2 are added.
    EXPECT_DOUBLE_EQ(calculate_unrealized_pnl(p, prices, "USD", 1.75, 1.8).second, 50 + 1 - 2);
    p.provider = "ctrader";
    // For this provider the commission counts twice, so 4 is taken off instead of 2.
    EXPECT_DOUBLE_EQ(calculate_unrealized_pnl(p, prices, "USD", 1.75, 1.8).second, 50 + 1 - 4);
    p.side = 1;
    // A short position is valued at the second price.
    EXPECT_EQ(calculate_unrealized_pnl(p, prices, "USD", 1.0, 1.25).first, 1.25);
    p.side = 0;
    p.current_price = 9;
    p.unrealized_pnl = 3;
    // The price this long position needs is 0, so the stored price 9 and profit 3 are returned
    // unchanged.
    EXPECT_EQ(calculate_unrealized_pnl(p, prices, "USD", 0, 1), std::make_pair(9.0, 3.0));
    p.symbol = "IDX";  // indices count in their base asset
    p.provider = "p";
    // (2.5 - 1.5) * 2 with contract size 1 is 2 EUR, which becomes 2.2 USD at 1.1; swap and
    // commission bring it to 1.2.
    EXPECT_DOUBLE_EQ(calculate_unrealized_pnl(p, prices, "USD", 2.5, 2.6).second, 1.0 * 2 * 1.1 + 1 - 2);
}

}  // namespace
}  // namespace zz::trademanager
