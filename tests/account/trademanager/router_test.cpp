/*
 * Sends order requests through a real TradeManager whose outgoing links are fakes, then compares
 * what each route put out. The provider name and the account id of the request decide the route:
 * TCP records, cTrader frames, texts on the trading queue or a run in the fake backtest. Each test
 * builds a fresh Router, may fill the manager's position and order stores, calls execute_order and
 * then looks at the fakes. Stores and link state must be set before that call, because volumes,
 * sides and working orders are looked up while it runs. Refused requests are checked twice, by
 * their exact error text and by the absence of output.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "fakes.hpp"

namespace zz::trademanager {
namespace {

namespace bm = records::binary_message;
using records::ModifyTarget;
using records::OrderKind;
using records::OrderRequest;
using records::OrderSide;

// A manager wired to fakes, with the fakes kept at hand for inspection. The link getters capture
// this, so the object has to stay at the address where it was built for as long as the manager may
// call them.
struct Router {
    std::shared_ptr<test::CapturingTcpLink> tcp = std::make_shared<test::CapturingTcpLink>();
    std::shared_ptr<test::CapturingCTraderLink> ctrader = std::make_shared<test::CapturingCTraderLink>();
    std::shared_ptr<test::FakeWsApi> ws = std::make_shared<test::FakeWsApi>();
    std::shared_ptr<test::FakeBacktest> backtest = std::make_shared<test::FakeBacktest>();
    std::shared_ptr<TradeManager> manager = TradeManager::create();
    std::shared_ptr<TextQueue::Receiver> trading;
    // Read anew on each call of the TCP getter, so a test can switch it after construction. False
    // makes the getter return null, which is a different state from a link that is present but not
    // authenticated; the two give different errors.
    bool tcp_registered = true;

    // Without a provider set_provider is not called at all, and the routing table below shows that
    // such a manager sends by TCP.
    explicit Router(std::optional<std::string> provider = std::nullopt) {
        if (provider) manager->set_provider(*provider);
        manager->executor().set_links(OrderLinks{
            .tcp = [this]() -> std::shared_ptr<TcpOrderLink> { return tcp_registered ? tcp : nullptr; },
            .ctrader = [this]() -> std::shared_ptr<CTraderOrderLink> { return ctrader; },
            .websocket = ws,
            .backtest = backtest});
        // Texts for the trading queue end up in this receiver; the manager gets the sending half.
        auto [s, r] = TextQueue::create();
        manager->set_trading_sender(s);
        trading = r;
    }
    // Empties the queue in the order of sending. A second call returns just what arrived since the
    // first, so a test that needs the texts twice must keep the vector.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        while (auto t = trading->try_recv()) out.push_back(*t);
        return out;
    }
};

// The side stays at its default, which the expected records show as "buy". The quantity 0.1 turns
// up in many expected values; tests pass 0 where the volume has to come from somewhere else or
// must not be known.
OrderRequest req(OrderKind kind, double quantity = 0.1) {
    return OrderRequest{.kind = kind, .symbol = "EURUSD", .quantity = quantity};
}

// Pins the exact record for each order kind, including the action text that tells the receiver
// what to do. Comparing whole records also catches a field that is filled although it should stay
// empty.
TEST(TcpExecution, FramesPerKind) {
    struct Case {
        std::string name;
        OrderRequest request;
        records::BinaryMessage expected;
    };
    OrderRequest limit = req(OrderKind::Limit);
    limit.price = 1.2345;
    limit.stop_loss = 1.2;
    // The time in force and the comment are set here, yet the expected record lists neither of
    // them.
    limit.time_in_force = "IOC";
    limit.comment = "mine";
    OrderRequest stop_limit = req(OrderKind::StopLimit);
    stop_limit.side = OrderSide::Sell;
    stop_limit.price = 2.0;
    OrderRequest market = req(OrderKind::Market);
    // The side of a market order also decides its action: "direct_sell" here, while the pending
    // kinds use "place_order" and carry the side just as a field.
    market.side = OrderSide::Sell;
    market.take_profit = 1.1;
    OrderRequest close = req(OrderKind::Close);
    // No position id is set, so the id has to be read from the end of this comment: the expected
    // record closes position 77.
    close.comment = "Close position 77";
    OrderRequest cancel = req(OrderKind::Cancel);
    cancel.order_ids = std::vector<std::uint64_t>{4, 5};
    // The single id repeats one from the list. The record must still hold {4, 5}, not 4 twice.
    cancel.order_id = 4;
    OrderRequest price_only = req(OrderKind::ModifyPrice);
    price_only.order_id = 42;
    // With a new price and nothing else the action is "modify_order_price", and the volume field
    // falls back to the quantity, 0.1.
    price_only.new_price = 1.1;
    OrderRequest full = req(OrderKind::ModifyPrice);
    full.order_id = 42;
    full.take_profit = 1.3;
    // A take profit and a new volume without a new price lead to "modify_order_comprehensive". The
    // new volume 2 takes the place of the quantity 0.1, and the price stays empty.
    full.new_volume = 2;
    // Quantity 0 and an empty position store leave no volume to find, so the record carries 0.0.
    // The next test runs the same kind of change with the position known.
    OrderRequest sl_position = req(OrderKind::ModifyStopLoss, 0);
    sl_position.modify_target = ModifyTarget::Position;
    sl_position.position_id = 9;
    sl_position.stop_loss = 1.0;
    OrderRequest partial = req(OrderKind::Partial);
    partial.position_id = 5;
    // The amount to close is this 0.5; the request's ordinary quantity of 0.1 must not reach the
    // record.
    partial.partial_quantity = 0.5;
    const std::vector<Case> cases = {
        {"limit", limit, bm::TcpPlaceOrder{"EURUSD", "buy", "limit", 0.1, 1.2345, 1.2, std::nullopt, "place_order"}},
        {"stop limit", stop_limit, bm::TcpPlaceOrder{"EURUSD", "sell", "stop_limit", 0.1, 2.0, {}, {}, "place_order"}},
        {"market", market, bm::TcpPlaceOrder{"EURUSD", "sell", "market", 0.1, {}, {}, 1.1, "direct_sell"}},
        {"close by comment", close, bm::TcpClosePosition{{77}, "close_position"}},
        {"cancel list", cancel, bm::TcpCancelOrder{{4, 5}, "cancel_order"}},
        {"price only", price_only, bm::TcpModifyOrder{42, {}, "EURUSD", "modify_order_price", 1.1, 0.1, {}, {}}},
        {"full", full, bm::TcpModifyOrder{42, {}, "EURUSD", "modify_order_comprehensive", {}, 2.0, {}, 1.3}},
        {"position sl", sl_position, bm::TcpModifyOrder{{}, 9, "EURUSD", "modify_position_sl", {}, 0.0, 1.0, {}}},
        {"partial", partial, bm::TcpModifyOrder{{}, 5, "EURUSD", "partial_close", {}, 0.5, {}, {}}},
    };
    for (const auto& c : cases) {
        // A new Router per case keeps the count of sent records at exactly one, whatever the cases
        // before it did.
        Router r;
        auto result = r.manager->execute_order(c.request);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        // The same fixed text comes back for each kind, so on this route the result's order id
        // cannot be used to find the order at the broker.
        EXPECT_EQ(result->order_id, "Order sent at light speed") << c.name;
        ASSERT_EQ(r.tcp->sent.size(), 1u) << c.name;
        EXPECT_EQ(r.tcp->sent[0], c.expected) << c.name;
    }
}

// A change to a position is sent with the volume of the stored position: the request says 0, the
// store says 3 for id 9, and 3 goes out.
TEST(TcpExecution, ModifyVolumeComesFromTheLivePosition) {
    Router r;
    r.manager->position_store()->apply_position_updates(
        {records::OpenPosition{.position_id = "9", .symbol = "EURUSD", .volume = 3}});
    OrderRequest m = req(OrderKind::ModifyTakeProfit, 0);
    m.modify_target = ModifyTarget::Position;
    m.position_id = 9;
    m.take_profit = 1.4;
    ASSERT_TRUE(r.manager->execute_order(m));
    // at(0) throws when nothing was sent and std::get throws when another kind of record was sent,
    // so either mistake fails the test.
    auto& sent = std::get<bm::TcpModifyOrder>(r.tcp->sent.at(0));
    EXPECT_EQ(sent.action, "modify_position_tp");
    EXPECT_EQ(sent.field_6, 3.0);
}

// Covers requests refused for their content and requests stopped by the state of the link. The
// error texts differ by kind: a market order reports the link error bare, while a close or cancel
// puts it behind "Failed to send ... via TCP".
TEST(TcpExecution, RefusalsAndSendFailuresAreFailures) {
    struct Case {
        std::string name;
        OrderRequest request;
        std::string error;
        // Most rows leave both flags out and so run with a working link, which means their error
        // can come just from the request.
        bool registered = true;
        bool authenticated = true;
    };
    OrderRequest limit = req(OrderKind::Limit);
    OrderRequest stop = req(OrderKind::Stop);
    OrderRequest modify = req(OrderKind::ModifyPrice);
    OrderRequest modify_no_price = req(OrderKind::ModifyPrice);
    // With the id present the check moves on to the price, so this case reaches a different
    // message than the one without an id.
    modify_no_price.order_id = 1;
    OrderRequest sl = req(OrderKind::ModifyStopLoss);
    // Both ids are given but no modify_target. The request must be refused rather than one of the
    // two targets being picked.
    sl.order_id = 1;
    sl.position_id = 2;
    OrderRequest partial = req(OrderKind::Partial);
    OrderRequest partial_zero = req(OrderKind::Partial);
    partial_zero.position_id = 5;
    partial_zero.partial_quantity = 0;
    OrderRequest partial_nan = partial_zero;
    // NaN compares false with everything, so a test such as "quantity <= 0" would let it pass. It
    // needs a case of its own beside zero.
    partial_nan.partial_quantity = NAN;
    OrderRequest close = req(OrderKind::Close);
    OrderRequest cancel = req(OrderKind::Cancel);
    cancel.order_id = 3;
    // The text names the service twice because one message is wrapped in another; the match is
    // exact, so both halves count.
    const std::string no_service = "TCP service not available: TCP service not available - not connected";
    const std::vector<Case> cases = {
        {"trailing", req(OrderKind::TrailingStop), "Unsupported order type: TrailingStop"},
        {"twap", req(OrderKind::TWAP), "Unsupported order type: TWAP"},
        {"limit no price", limit, "Limit orders require a price"},
        {"stop no price", stop, "Stop orders require a stop price"},
        {"modify no id", modify, "ModifyPrice requires order_id"},
        {"modify no price", modify_no_price, "ModifyPrice requires new_price"},
        {"sl no target", sl, "ModifyStopLoss requires modify_target (position or pending_order)"},
        {"partial no id", partial, "Partial close requires position_id"},
        {"partial zero", partial_zero, "Invalid partial quantity: 0"},
        {"partial nan", partial_nan, "Invalid partial quantity: nan"},
        {"new order nan", req(OrderKind::Market, NAN), "Invalid quantity: nan"},
        {"new order zero", req(OrderKind::Market, 0), "Invalid quantity: 0"},
        {"close without id", close, "Failed to send close order via TCP: Invalid close position request - missing position ID(s)"},
        {"market no link", req(OrderKind::Market), "TCP connection not available - client requires TCP connection", false},
        {"close no link", cancel, no_service, false},
        {"market not authenticated", req(OrderKind::Market), "TCP connection not authenticated", true, false},
        {"cancel not authenticated", cancel, "Failed to send cancel order via TCP: TCP connection not authenticated", true, false},
    };
    for (const auto& c : cases) {
        Router r;
        // The getter reads the flag during execute_order, so setting it after the Router was built
        // still takes effect.
        r.tcp_registered = c.registered;
        r.tcp->is_authenticated = c.authenticated;
        auto result = r.manager->execute_order(c.request);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_TRUE(r.tcp->sent.empty()) << c.name;
    }
}

// The provider name is matched with its case: "Binance" goes to TCP, "binance" to the queue. An
// account beginning with "tester_" goes to the simulation before the provider is looked at, so
// even "bybit" accepts it. The run id is the part up to the next underscore: "tester_42_7" gives
// "42" and "tester_" gives an empty id. "tester" without the underscore and "Tester_1" are
// ordinary accounts.
TEST(Routing, ProviderAndTesterAccounts) {
    struct Case {
        std::optional<std::string> provider;
        std::optional<std::string> account;
        std::string expect;  // "tcp", "sim:<id>", "ctrader", "binance" or an error
    };
    const std::vector<Case> cases = {
        {"bybit", {}, "Bybit trading integration in progress"},
        {"bybit", "tester_42_7", "sim:42"},
        {{}, "tester_", "sim:"},
        {{}, "tester", "tcp"},
        {{}, "Tester_1", "tcp"},
        {"Binance", {}, "tcp"},
        {"ctrader", {}, "ctrader"},
        {"binance", {}, "binance"},
        {{}, "tester_9", "Simulation state not found"},
    };
    for (const auto& c : cases) {
        Router r(c.provider);
        // An entry without a value is a run that accepts the order; a text would be its error. Run
        // "9" has no entry, which gives "Simulation state not found".
        r.backtest->runs[""] = std::nullopt;
        r.backtest->runs["42"] = std::nullopt;
        // The cTrader route refuses an order before any frame when the account is 0 or the symbol
        // has no id, so both are filled for each case.
        r.ctrader->account = 1;
        r.ctrader->symbols["EURUSD"] = 10;
        OrderRequest o = req(OrderKind::Market);
        o.account_id = c.account;
        auto result = r.manager->execute_order(o);
        // An error is looked at first. texts() empties the queue and therefore stands last, where
        // nothing reads the queue after it.
        std::string got = !result                      ? result.error()
                          : !r.backtest->executed.empty() ? "sim:" + r.backtest->executed[0].first
                          : !r.tcp->sent.empty()          ? "tcp"
                          : !r.ctrader->frames.empty()    ? "ctrader"
                          : !r.texts().empty()            ? "binance"
                                                          : "nothing";
        EXPECT_EQ(got, c.expect) << c.provider.value_or("-") << " " << c.account.value_or("-");
    }
}

// An order that a simulation refuses is also reported as a strategy log event, addressed to the
// run id "42" cut out of "tester_42_1".
TEST(Routing, FailedSimulationLogsToTheStrategy) {
    auto sink = std::make_shared<RecordingSink>();
    set_app_handle(sink);
    Router r;
    r.backtest->runs["42"] = "OrderType StopLimit not supported in simulation yet";
    OrderRequest o = req(OrderKind::StopLimit);
    o.account_id = "tester_42_1";
    auto result = r.manager->execute_order(o);
    // Taken away before the assertions, since a failing ASSERT returns at once and would leave
    // this sink installed for later tests.
    set_app_handle(nullptr);
    ASSERT_FALSE(result);
    auto logs = test::named(*sink, "strategy-log");
    ASSERT_EQ(logs.size(), 1u);
    // Compared as text and not as parsed JSON, so the order of the keys is part of what is
    // checked.
    EXPECT_EQ(logs[0].payload,
              R"({"msg":"Order Execution Failed: OrderType StopLimit not supported in simulation yet","lvl":"err","source":"Tester","instance_id":"42"})");
}

// On this route an order becomes one or more texts on the trading queue, and their order matters:
// the main action comes before the protective orders, and an old stop is cancelled before its
// successor is placed.
TEST(Binance, TextsPerKind) {
    struct Case {
        std::string name;
        OrderRequest request;
        std::vector<std::string> texts;
        std::string market = "spot";
    };
    OrderRequest market = req(OrderKind::Market);
    market.stop_loss = 1.0;
    // Both levels become orders of their own after the entry. They close a buy, so they are on the
    // sell side with the same quantity, 0.1.
    market.take_profit = 2.0;
    OrderRequest futures = req(OrderKind::Market);
    OrderRequest cancel = req(OrderKind::Cancel);
    cancel.order_id = 5;
    // A stop loss on a cancel request must not become an order; the cancel text is the only
    // output.
    cancel.stop_loss = 1.0;
    OrderRequest amend = req(OrderKind::ModifyPrice);
    amend.order_id = 6;
    // The amend text goes first, then the new level is sent as a separate take-profit order.
    amend.new_take_profit = 3.0;
    OrderRequest position_nothing = req(OrderKind::ModifyStopLoss, 0);
    // A position change without any level is a success that sends nothing, not an error.
    position_nothing.position_id = 1;
    OrderRequest position_sl = req(OrderKind::ModifyStopLoss, 0);
    position_sl.position_id = 1;
    position_sl.new_stop_loss = 0.9;
    const std::vector<Case> cases = {
        {"market with levels", market, {"place:EURUSD:spot", "sl:EURUSD:sell:0.1:1", "tp:EURUSD:sell:0.1:2"}},
        {"futures account", futures, {"place:EURUSD:futures"}, "futures"},
        {"cancel never places", cancel, {"cancel:EURUSD:5"}},
        {"amend then protective", amend, {"amend:6", "tp:EURUSD:sell:0.1:3"}},
        {"position without levels", position_nothing, {}},
        // The working reduce-only stop of the symbol is replaced; the position
        // is short, so the new stop buys its whole volume.
        {"position stop replaced", position_sl, {"cancel:EURUSD:11", "sl:EURUSD:buy:3:0.9"}},
    };
    for (const auto& c : cases) {
        Router r("binance");
        // The account type of the fake API shows up as the last part of the place text, "spot" or
        // "futures".
        r.ws->type = c.market;
        // Side 1 is a short position, so its protective stop has to buy; the volume 3 is what ends
        // up in "sl:EURUSD:buy:3:0.9".
        r.manager->position_store()->apply_position_updates(
            {records::OpenPosition{.position_id = "1", .symbol = "EURUSD", .side = 1, .volume = 3}});
        // Just order 11 is both a stop and reduce-only. Order 12 is a limit and 13 is not
        // reduce-only, so both must survive when the stop is replaced.
        r.manager->order_store()->apply_order_updates(
            {records::LiveOrder{.order_id = "11", .symbol = "EURUSD", .order_type = OrderKind::Stop, .reduce_only = true},
             records::LiveOrder{.order_id = "12", .symbol = "EURUSD", .order_type = OrderKind::Limit, .reduce_only = true},
             records::LiveOrder{.order_id = "13", .symbol = "EURUSD", .order_type = OrderKind::Stop}});
        auto result = r.manager->execute_order(c.request);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_TRUE(result->success);
        EXPECT_EQ(r.texts(), c.texts) << c.name;
    }
    Router r("binance");
    // Neither a single id nor a list is given, so the request fails and the queue stays empty.
    OrderRequest bad = req(OrderKind::Cancel);
    EXPECT_EQ(r.manager->execute_order(bad).error(), "Either orderId or origClientOrderId must be provided");
    EXPECT_TRUE(r.texts().empty());
}

// The order of the checks is fixed here too. The first row has an unknown symbol and a link that
// is down, and the symbol is the error reported.
TEST(CTrader, RefusalsComeBeforeAnyFrame) {
    struct Case {
        std::string name;
        OrderRequest request;
        std::string error;
        // Zero stands for a link without an account, which is reported as a connection that is
        // down.
        std::uint64_t account = 7;
    };
    OrderRequest unknown = req(OrderKind::Market);
    unknown.symbol = "XAUUSD";
    OrderRequest close_empty = req(OrderKind::Close);
    close_empty.position_ids = std::vector<std::uint64_t>{};
    // An empty list counts as given: the request is refused instead of falling back to position 3.
    close_empty.position_id = 3;
    OrderRequest close_unknown_volume = req(OrderKind::Close, 0);
    // Position 1 is in the store with volume 2, position 99 is not. One unknown volume stops the
    // whole close, so no frame goes out for position 1 either.
    close_unknown_volume.position_ids = std::vector<std::uint64_t>{1, 99};
    OrderRequest modify = req(OrderKind::ModifyPrice);
    OrderRequest stop_limit = req(OrderKind::StopLimit);
    // The price is present so that the refusal can only be about the order kind.
    stop_limit.price = 1.0;
    const std::vector<Case> cases = {
        {"unknown symbol first", unknown, "Symbol XAUUSD not found", 0},
        {"link down", req(OrderKind::Market), "The connection to cTrader is down: nothing was sent", 0},
        {"empty list", close_empty, "Position ID or Position IDs required for close"},
        {"unknown volume", close_unknown_volume, "Volume of position 99 unknown: close not sent"},
        {"cancel without id", req(OrderKind::Cancel), "Order ID or Order IDs required for cancel"},
        {"modify without ids", modify, "Modification requires either order_id or position_id"},
        {"twap", req(OrderKind::TWAP), "Unsupported cTrader order type: TWAP"},
        {"stop limit", stop_limit, "Stop-limit orders are not supported on cTrader"},
    };
    for (const auto& c : cases) {
        Router r("ctrader");
        r.ctrader->account = c.account;
        r.ctrader->symbols["EURUSD"] = 10;
        // Gives the fake link the manager's own store, so that the volume of position 1 can be
        // found.
        r.ctrader->positions = r.manager->position_store();
        r.manager->position_store()->apply_position_updates(
            {records::OpenPosition{.position_id = "1", .symbol = "EURUSD", .volume = 2}});
        auto result = r.manager->execute_order(c.request);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_TRUE(r.ctrader->frames.empty()) << c.name;
    }
    Router none("ctrader");
    // Replaces the getters set by the constructor with empty ones. An absent getter has to give an
    // error, as calling an empty std::function would throw.
    none.manager->executor().set_links({});
    EXPECT_EQ(none.manager->execute_order(req(OrderKind::Market)).error(), "cTrader service not active");
}

// Fifty orders in a tight loop are likely to share a millisecond, so a time stamp alone would
// repeat. The set rejects a second copy of an id.
TEST(CTrader, ClientIdsStayUniqueWithinAMillisecond) {
    Router r("ctrader");
    r.ctrader->account = 7;
    r.ctrader->symbols["EURUSD"] = 10;
    std::set<std::string> ids;
    OrderRequest close = req(OrderKind::Close);
    // No position store is filled here; the request's quantity of 0.1 is enough for the close to
    // be sent.
    close.position_ids = std::vector<std::uint64_t>{1, 2, 3};
    for (int i = 0; i < 50; ++i) {
        auto a = r.manager->execute_order(req(OrderKind::Market));
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->order_id->starts_with("req_"));
        EXPECT_TRUE(ids.insert(*a->order_id).second) << *a->order_id;
    }
    auto c = r.manager->execute_order(close);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->order_id->starts_with("req_close_3_")) << *c->order_id;
    // One close of three positions has one client id with the count in it but sends a frame for
    // each position: 50 + 3 = 53.
    EXPECT_EQ(r.ctrader->frames.size(), 53u);
}

TEST(Numbers, PlainDecimalTexts) {
    // 1e-7 and 1e16 are values that shortest formatting would write with an exponent; the texts
    // must be plain digits without trailing zeros.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1"}, {0.25, "0.25"}, {0.01, "0.01"}, {1e-7, "0.0000001"}, {1e16, "10000000000000000"}, {-2.5, "-2.5"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(plain_number(v), text);
}

}  // namespace
}  // namespace zz::trademanager
