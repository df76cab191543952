// The dispatcher's own messages: catalogue lists, the trader record, pings,
// error replies, order error events, held frames and malformed frames.
#include "fixture.hpp"

namespace zz::ctrader::test {
namespace {

TEST(CTraderDispatch, CatalogueListsFillTheMapsAndTheMarketManager) {
    Fixture f;
    f.feed(envelope(2113, Msg{}.m(3, Msg{}.v(1, 1).s(2, "EUR")).m(3, Msg{}.v(1, 2).s(2, "")).m(3, Msg{}.v(1, 0).s(2, "X"))));
    f.feed(envelope(2154, Msg{}.m(3, Msg{}.v(1, 9).s(2, "Forex"))));
    f.feed(envelope(2161, Msg{}.m(3, Msg{}.v(1, 4).v(2, 9)).m(3, Msg{}.v(1, 5))));
    Msg list;
    list.m(3, Msg{}.v(1, 1).s(2, "EURUSD").v(4, 1).v(5, 3).v(6, 4));
    list.m(3, Msg{}.v(1, 2).s(2, "usdjpy"));
    list.m(3, Msg{}.v(1, 0).s(2, "ZERO"));
    list.m(3, Msg{}.v(1, 3));
    list.m(3, Msg{}.v(1, 7).s(2, "EURUSD"));  // a later entry of the same name wins
    f.feed(envelope(2115, list));
    EXPECT_EQ(f.service->asset_map.get(), (std::unordered_map<std::uint64_t, std::string>{{1, "EUR"}}));
    EXPECT_EQ(f.service->asset_class_map.get().at(9), "Forex");
    EXPECT_EQ(f.service->category_class_map.get(), (std::unordered_map<std::uint64_t, std::uint64_t>{{4, 9}}));
    EXPECT_EQ(f.service->symbol_name_map.get().at("EURUSD"), 7u);
    EXPECT_EQ(f.service->symbol_id_map.get().at(2).digits, 3u);
    EXPECT_EQ(f.service->symbol_id_map.get().at(1).digits, 5u);
    EXPECT_FALSE(f.service->symbol_id_map.get().contains(3));
    EXPECT_EQ(f.service->symbol_assets_map.get().at(1), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
    EXPECT_EQ(f.service->symbol_category_map.get().at(1), 4u);
    EXPECT_TRUE(f.service->symbols_received.load());
    EXPECT_FALSE(f.market->symbols_loading());
    EXPECT_EQ(f.service->symbol_ids(), (std::vector<std::int64_t>{1, 2, 7}));
}

TEST(CTraderDispatch, TraderRecordSetsAccountAndBalance) {
    struct Case {
        const char* name;
        Msg trader;
        std::optional<std::string> credential_currency;
        bool live;
        double balance;
        std::string currency;
        std::uint32_t leverage;
    };
    const std::vector<Case> cases = {
        {"raw balance without digits", Msg{}.v(1, 42).i(2, 1234567), std::nullopt, false, 1234567, "USD", 100},
        {"digits 2, leverage 50000", Msg{}.v(1, 42).i(2, 1234567).v(10, 50000).v(20, 2), std::nullopt, true, 12345.67,
         "USD", 500},
        {"negative balance", Msg{}.v(1, 42).i(2, -250).v(20, 2), std::nullopt, false, -2.5, "USD", 100},
        {"deposit asset table", Msg{}.v(1, 42).v(8, 3), std::nullopt, false, 0, "GBP", 100},
        {"unknown deposit asset", Msg{}.v(1, 42).v(8, 6), std::nullopt, false, 0, "USD", 100},
        {"credentials' currency first", Msg{}.v(1, 42).v(8, 3), std::string("CHF"), false, 0, "CHF", 100},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.service->credentials.set(records::CTraderCredentials{
            .access_token = "t", .account_id = 42, .is_live = c.live, .currency = c.credential_currency});
        // An asset list that names none of the deposit assets: the table decides.
        f.feed(envelope(2113, Msg{}));
        f.feed(envelope(2122, Msg{}.m(3, c.trader)));
        auto account = f.trade->account_store().get_account();
        ASSERT_TRUE(account) << c.name;
        EXPECT_EQ(account->account_id, "42") << c.name;
        EXPECT_EQ(account->base_currency, c.currency) << c.name;
        EXPECT_EQ(account->max_leverage, c.leverage) << c.name;
        EXPECT_EQ(account->account_name, c.live ? "cTrader LIVE 42" : "cTrader DEMO 42") << c.name;
        auto balance = f.trade->account_store().get_balance(c.currency);
        ASSERT_TRUE(balance) << c.name;
        EXPECT_DOUBLE_EQ(balance->total, c.balance) << c.name;
    }
}

// The trader record is answered before the asset list that names its deposit
// asset: the account gets one balance, in the listed currency, never a guess first.
TEST(CTraderDispatch, DepositAssetNamedByAnAssetListThatArrivesLater) {
    Fixture f;
    f.feed(envelope(2122, Msg{}.m(3, Msg{}.v(1, 42).v(8, 2).i(2, 1'234'567).v(20, 2))));
    EXPECT_FALSE(f.trade->account_store().get_account());
    EXPECT_TRUE(f.trade->account_store().get_balances().empty());
    f.feed(envelope(2113, Msg{}.m(3, Msg{}.v(1, 1).s(2, "EUR")).m(3, Msg{}.v(1, 2).s(2, "USD"))));
    ASSERT_TRUE(f.trade->account_store().get_account());
    EXPECT_EQ(f.trade->account_store().get_account()->base_currency, "USD");
    const auto balances = f.trade->account_store().get_balances();
    ASSERT_EQ(balances.size(), 1u);
    EXPECT_EQ(balances[0].asset, "USD");
    EXPECT_DOUBLE_EQ(balances[0].total, 12345.67);
    for (const auto& e : f.events("balance_update")) EXPECT_EQ(e["asset"], "USD");

    // A later update event finds the name at once.
    f.feed(envelope(2123, Msg{}.m(3, Msg{}.v(1, 42).v(8, 2).i(2, 500))));
    ASSERT_EQ(f.trade->account_store().get_balances().size(), 1u);
    EXPECT_EQ(f.trade->account_store().get_balance("USD")->total, 500);
    // Nothing is left to apply at the end of the synchronisation.
    ctrader_apply_held_trader(*f.service);
    EXPECT_EQ(f.trade->account_store().get_balances().size(), 1u);

    // No asset list at all: the end of the synchronisation applies the table.
    Fixture g;
    g.feed(envelope(2122, Msg{}.m(3, Msg{}.v(1, 42).v(8, 3).i(2, 700))));
    EXPECT_FALSE(g.trade->account_store().get_account());
    ctrader_apply_held_trader(*g.service);
    ASSERT_TRUE(g.trade->account_store().get_account());
    EXPECT_EQ(g.trade->account_store().get_account()->base_currency, "GBP");
    EXPECT_EQ(g.trade->account_store().get_balance("GBP")->total, 700);
}

TEST(CTraderDispatch, HeartbeatIsAnsweredAndPingMeasured) {
    Fixture f;
    f.trade->set_app_handle(nullptr);
    ctrader_set_app_handle(*f.service, f.sink);
    f.feed(envelope(51, std::nullopt));
    auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], build_heartbeat_event());
    f.feed(envelope(2105, Msg{}));  // no ping pending
    EXPECT_TRUE(f.events("ping_update").empty());
    f.service->ping_sent_at.set(f.mono);
    f.mono += 37ms;
    f.feed(envelope(2105, Msg{}));
    EXPECT_EQ(ctrader_ping_time(*f.service), 37u);
    EXPECT_EQ(f.events("ping_update"), std::vector<nlohmann::json>{37});
    f.feed(envelope(2105, Msg{}));
    EXPECT_EQ(f.events("ping_update").size(), 1u);
}

TEST(CTraderDispatch, ErrorRepliesAndOrderErrorsAnswerOnlyOrderRequests) {
    struct Case {
        std::uint32_t type;
        Msg payload;
        std::optional<std::string> id;
        std::optional<std::uint32_t> code;  // none: no order response
        std::string message;
        bool ctrader_error;
    };
    const std::vector<Case> cases = {
        {2142, Msg{}.s(3, "NO_MONEY").s(4, "short"), "req_1", 4001, "NO_MONEY: short", true},
        {2142, Msg{}.s(3, "TRADING_BAD_STOPS").s(4, "x"), "req_2", 3008, "TRADING_BAD_STOPS: x", true},
        {2142, Msg{}.s(3, "WHATEVER"), "req_3", 3000, "WHATEVER: ", true},
        {2142, Msg{}.s(3, "NO_MONEY"), std::nullopt, std::nullopt, "", true},
        {2142, Msg{}.s(3, "CH_CLIENT_AUTH_FAILURE"), "sym_list", std::nullopt, "", true},
        // The service's own error names.
        {2142, Msg{}.s(3, "NOT_ENOUGH_MONEY").s(4, "Not enough money"), "req_7", 4001,
         "NOT_ENOUGH_MONEY: Not enough money", true},
        {2142, Msg{}.s(3, "SYMBOL_NOT_FOUND").s(4, "no"), "req_8", 3002, "SYMBOL_NOT_FOUND: no", true},
        {2142, Msg{}.s(3, "UNKNOWN_SYMBOL").s(4, "no"), "req_9", 3002, "UNKNOWN_SYMBOL: no", true},
        {2142, Msg{}.s(3, "POSITION_NOT_FOUND"), "req_close_1_2", 3021, "POSITION_NOT_FOUND: ", true},
        {2132, Msg{}.s(2, "MARKET_CLOSED").s(7, "closed"), "req_4", 3001, "MARKET_CLOSED: closed", false},
        {2132, Msg{}.s(2, "NOT_ENOUGH_MONEY").s(7, "margin"), "req_10", 4001, "NOT_ENOUGH_MONEY: margin", false},
        // The proxy's common error: errorCode field 2, description field 3.
        {50, Msg{}.s(2, "NOT_ENOUGH_MONEY").s(3, "proxy says"), "req_11", 4001, "NOT_ENOUGH_MONEY: proxy says", true},
        {50, Msg{}.s(2, "SERVER_IS_UNDER_MAINTENANCE").s(3, "back soon").v(4, 1'700'000'000'000), std::nullopt,
         std::nullopt, "", true},
        {2132, Msg{}.s(2, "E"), "req_5", 3000, "E: Order execution failed", false},
        {2132, Msg{}.s(2, "E"), std::nullopt, std::nullopt, "", false},
        // The description of an order error is field 7, not 4.
        {2132, Msg{}.s(2, "E").s(4, "wrong field"), "req_6", 3000, "E: Order execution failed", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        ctrader_set_app_handle(*f.service, f.sink);
        f.feed(envelope(c.type, c.payload, c.id));
        auto responses = f.events("tcp_order_response");
        if (!c.code) {
            EXPECT_TRUE(responses.empty()) << c.message;
        } else {
            ASSERT_EQ(responses.size(), 1u) << c.message;
            EXPECT_EQ(responses[0]["success"], false);
            EXPECT_EQ(responses[0]["error_code"], *c.code) << c.message;
            EXPECT_EQ(responses[0]["message"], c.message);
            EXPECT_EQ(responses[0]["order_id"], *c.id);
        }
        EXPECT_EQ(f.events("ctrader_error").size(), c.ctrader_error ? 1u : 0u) << c.message;
    }
}

// The server invalidated the account's token: the link is dropped, so that
// the connection loop signs in again and refreshes the token.
TEST(CTraderDispatch, InvalidatedTokenDropsTheLink) {
    Fixture f;
    f.service->authenticated = true;
    f.feed(envelope(2147, Msg{}.v(2, 42).s(3, "Access token expired")));
    EXPECT_FALSE(f.service->authenticated.load());
}

TEST(CTraderDispatch, FramesWaitForTheSynchronisationAndMalformedOnesAreDropped) {
    Fixture f;
    f.symbols({{1, "EURUSD"}});
    f.service->sync_complete = false;
    const auto spot = envelope(2131, Msg{}.v(3, 1).v(4, 112345).v(5, 112350));
    f.feed(spot);
    f.feed(envelope(2164, Msg{}));
    EXPECT_FALSE(f.market->lookup_price("EURUSD"));
    EXPECT_EQ(f.service->held_frames.get().size(), 2u);
    f.service->sync_complete = true;
    for (auto& held : std::exchange(f.service->held_frames.value, {})) f.feed(held);
    EXPECT_DOUBLE_EQ(f.market->lookup_price("EURUSD")->bid, 1.12345);

    // A truncated payload is dropped whole; the next frame is handled.
    f.service->authenticated = true;
    Frame broken = envelope(2131, Msg{}.v(3, 1).v(4, 120000).raw("\x2a\x05\x01"));
    f.feed(broken);
    f.feed(Frame{0x08});  // not even a payload type
    EXPECT_DOUBLE_EQ(f.market->lookup_price("EURUSD")->bid, 1.12345);
    f.feed(envelope(2131, Msg{}.v(3, 1).v(4, 120000).v(5, 120010)));
    EXPECT_DOUBLE_EQ(f.market->lookup_price("EURUSD")->bid, 1.2);
    // The account was signed out by the server: sign in again.
    f.feed(envelope(2164, Msg{}));
    EXPECT_FALSE(f.service->authenticated.load());
}

TEST(CTraderDispatch, LazyTrendBarsAreDeliveredSortedOrDroppedOnError) {
    Fixture f;
    f.symbols({{1, "EURUSD"}});
    f.service->set_trendbar_timing(
        chart::TrendBarExchange::Timing{.gate_pause = 0ms, .ready_poll = 1ms, .subscribe_pause = 0ms, .answer_limit = 5s});
    auto exchange = f.service->pending_trendbar_requests;
    std::expected<std::vector<records::Candle>, std::string> got;
    std::thread chart([&] { got = exchange->trend_bars("EURUSD", "1h", 1000, 2000); });
    std::optional<Sent> request;
    for (int i = 0; i < 500 && !request; ++i) {
        for (auto& fr : f.sent())
            if (auto s = read_sent(fr); s && s->type == 2137) request = s;
        if (!request) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(request);
    ASSERT_TRUE(request->id && request->id->starts_with("lazy_trendbars:"));
    EXPECT_EQ(field(request->body, 5)->value, 9u);  // one hour
    Msg bars;
    bars.v(6, 1);
    bars.m(5, Msg{}.v(5, 100000).v(6, 500).v(8, 2000).v(9, 20).v(3, 7));
    bars.m(5, Msg{}.v(5, 110000).v(6, 1).v(7, 2).v(8, 3).v(9, 10));
    f.feed(envelope(2138, bars, request->id));
    chart.join();
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].time, 600000);
    EXPECT_DOUBLE_EQ((*got)[0].close, 1.10002);
    EXPECT_EQ((*got)[1], (records::Candle{1200000, 1.005, 1.02, 1.0, 1.0, 7}));

    std::thread again([&] { got = exchange->trend_bars("EURUSD", "1h", 1000, 2000); });
    request.reset();
    for (int i = 0; i < 500 && !request; ++i) {
        for (auto& fr : f.sent())
            if (auto s = read_sent(fr); s && s->type == 2137) request = s;
        if (!request) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(request);
    f.feed(envelope(2142, Msg{}.s(3, "INVALID_REQUEST"), request->id));
    again.join();
    EXPECT_FALSE(got);
    EXPECT_TRUE(f.events("ctrader_error").empty());
}

TEST(CTraderService, RegistrationSlotAndLinks) {
    clear_global_ctrader_service();
    EXPECT_FALSE(global_ctrader_service());
    Fixture a, b;
    set_global_ctrader_service(a.service);
    set_global_ctrader_service(b.service);
    EXPECT_EQ(global_ctrader_service(), b.service);
    clear_global_ctrader_service();
    EXPECT_FALSE(global_ctrader_service());

    ctrader_set_connected_flag(*a.service, true);  // no flag: nothing happens
    bool flag = false;
    a.service->connected_flag.set([&](bool v) { flag = v; });
    ctrader_set_connected_flag(*a.service, true);
    EXPECT_TRUE(flag);
    EXPECT_EQ(ctrader_ping_time(*a.service), 0u);

    // Orders wait for the account's sign-in; the symbol list names the ids.
    a.symbols({{3, "EURUSD"}});
    const trademanager::CTraderOrderLink& link = *a.service;
    EXPECT_EQ(link.trading_account_id(), 0u);
    a.service->authenticated = true;
    EXPECT_EQ(link.trading_account_id(), 42u);
    EXPECT_EQ(link.symbol_id("EURUSD"), 3u);
    EXPECT_EQ(link.protocol_volume("EURUSD", 0.01), 100000u);
    // After the writer's queue is gone, frames are dropped without a failure.
    a.service->send_frame(build_heartbeat_event());
    EXPECT_EQ(a.sent().size(), 1u);
    a.outbound->close();
    a.service->send_frame(build_heartbeat_event());
    EXPECT_FALSE(a.service->writer_active());
    EXPECT_FALSE(a.service->send_subscribe_spots(42, 3));
}

TEST(CTraderDispatch, ReaderDepartures) {
    Fixture f;
    f.symbols({{1, "EURUSD"}});
    // A group is skipped; a scalar sent twice gives its last value.
    Msg spot;
    spot.v(3, 1).tag(9, 3).v(1, 5).tag(9, 4).v(4, 100000).v(4, 120000).v(5, 120010);
    f.feed(envelope(2131, spot));
    ASSERT_TRUE(f.market->lookup_price("EURUSD"));
    EXPECT_DOUBLE_EQ(f.market->lookup_price("EURUSD")->bid, 1.2);
    // A name that is not UTF-8 is no name.
    f.feed(envelope(2113, Msg{}.m(3, Msg{}.v(1, 1).s(2, "\xff\xfe"))));
    EXPECT_TRUE(f.service->asset_map.get().empty());
}

TEST(CTraderDispatch, LazyReplyWithoutBarsStillEndsTheWait) {
    Fixture f;
    f.symbols({{1, "EURUSD"}});
    f.service->set_trendbar_timing(
        chart::TrendBarExchange::Timing{.gate_pause = 0ms, .ready_poll = 1ms, .subscribe_pause = 0ms, .answer_limit = 5s});
    auto exchange = f.service->pending_trendbar_requests;
    std::expected<std::vector<records::Candle>, std::string> got;
    std::thread chart([&] { got = exchange->trend_bars("EURUSD", "1d", 1000, 2000); });
    std::optional<std::string> id;
    for (int i = 0; i < 500 && !id; ++i) {
        for (auto& fr : f.sent())
            if (auto s = read_sent(fr); s && s->type == 2137) id = s->id;
        if (!id) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(id);
    f.feed(envelope(2138, std::nullopt, id));
    chart.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace zz::ctrader::test
