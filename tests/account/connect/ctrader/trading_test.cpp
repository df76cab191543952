// Execution events, reconcile replies, closing deals and order lists on a
// real trade manager.
#include <thread>

#include <fmt/format.h>

#include "fixture.hpp"

namespace zz::ctrader::test {
namespace {

Msg trade_data(std::uint64_t symbol, std::uint64_t volume, std::uint64_t side, std::uint64_t open) {
    return Msg{}.v(1, symbol).v(2, volume).v(3, side).v(4, open);
}
Msg order_msg(std::uint64_t id, std::uint64_t type, double limit = 1.1) {
    return Msg{}.v(1, id).m(2, trade_data(1, 100000, 1, 1'700'000'000)).v(3, type).d(13, limit);
}

TEST(CTraderExecution, ResponsesByTypeOrderAndMemory) {
    struct Case {
        const char* name;
        std::uint32_t exec;
        std::uint64_t order_type;
        bool with_id;
        std::uint32_t remembered;  // 0: nothing remembered
        std::chrono::seconds age;  // of the remembered entry
        std::optional<std::string> answer;
        bool order_live;
        std::optional<bool> success = true;
    };
    const std::vector<Case> cases = {
        {"limit accepted", 2, 2, true, 0, 0s, "ORDER_ACCEPTED", true},
        {"market accepted: the fill answers", 2, 1, true, 0, 0s, std::nullopt, true},
        {"accepted twice", 2, 2, true, 2, 1s, std::nullopt, true},
        {"filled after accepted", 3, 1, true, 2, 1s, "ORDER_FILLED", false},
        {"filled twice within 10 s", 3, 1, true, 3, 9s, std::nullopt, false},
        {"filled again after 10 s", 3, 1, true, 3, 10s, "ORDER_FILLED", false},
        {"partial fill", 11, 2, true, 0, 0s, "ORDER_PARTIALLY_FILLED", true},
        {"partial fill repeated", 11, 2, true, 11, 2s, std::nullopt, true},
        {"filled after a partial fill", 3, 2, true, 11, 2s, std::nullopt, false},
        {"modified", 4, 2, true, 0, 0s, "ORDER_MODIFIED", true},
        {"cancelled", 5, 2, true, 0, 0s, "ORDER_CANCELLED", false},
        {"expired", 6, 2, true, 0, 0s, "ORDER_EXPIRED", false},
        {"rejected is a failure", 7, 2, true, 0, 0s, "NO_MONEY", false, false},
        {"cancel rejected is a failure", 8, 2, true, 0, 0s, "NO_MONEY", true, false},
        {"other type", 9, 2, true, 0, 0s, "ORDER_EXECUTION_REPORT", true},
        {"no client id: no answer", 3, 1, false, 0, 0s, std::nullopt, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.symbols({{1, "EURUSD"}});
        f.trade->order_store()->apply_order_updates({records::LiveOrder{.order_id = "77", .symbol = "EURUSD"}});
        if (c.remembered) f.service->reported_executions.value["req_1"] = {c.remembered, f.mono - c.age};
        Msg event;
        event.v(2, 42).v(3, c.exec).m(5, order_msg(77, c.order_type)).s(9, "NO_MONEY");
        f.feed(envelope(2126, event, c.with_id ? std::optional<std::string>("req_1") : std::nullopt));
        auto responses = f.events("tcp_order_response");
        if (c.answer) {
            ASSERT_EQ(responses.size(), 1u) << c.name;
            EXPECT_EQ(responses[0]["message"], *c.answer) << c.name;
            EXPECT_EQ(responses[0]["success"], *c.success) << c.name;
            EXPECT_EQ(responses[0]["order_id"], "77") << c.name;
            EXPECT_EQ(responses[0]["response_data"], "req_1") << c.name;
            if (!*c.success) {
                EXPECT_EQ(responses[0]["error_code"], 4001) << c.name;
            }
            EXPECT_EQ(f.service->reported_executions.get().at("req_1").first, c.exec) << c.name;
        } else {
            EXPECT_TRUE(responses.empty()) << c.name;
        }
        EXPECT_EQ(f.trade->order_store()->get_order("77").has_value(), c.order_live) << c.name;
        if (!c.with_id) {
            EXPECT_TRUE(f.service->reported_executions.get().empty());
        }
    }
}

TEST(CTraderExecution, OrderAndPositionRecords) {
    Fixture f;
    f.symbols({{1, "EURUSD"}});
    Msg order = Msg{}.v(1, 5).m(2, trade_data(1, 300000, 2, 1'700'000'000)).v(3, 3).v(6, 1'800'000'000'000)
                    .d(14, 1.2).d(15, 1.25).d(16, 1.1);
    Msg position = Msg{}.v(1, 9).m(2, trade_data(99, 10'000'000, 1, 0)).v(3, 1).i(4, -150).d(5, 1.0851)
                       .v(8, 1'700'000'123).i(9, -70).v(13, 33000).v(15, 3);
    f.feed(envelope(2126, Msg{}.v(2, 42).v(3, 2).m(4, position).m(5, order), "x"));
    auto o = f.trade->order_store()->get_order("5");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->client_order_id, "x");
    EXPECT_EQ(o->side, records::TradeSide::Short);
    EXPECT_EQ(o->order_type, records::OrderKind::Stop);
    EXPECT_EQ(o->price, 1.2);
    EXPECT_EQ(o->stop_loss, 1.25);
    EXPECT_EQ(o->take_profit, 1.1);
    EXPECT_DOUBLE_EQ(o->quantity, 0.03);
    EXPECT_EQ(o->timestamp, 1'700'000'000'000u);
    EXPECT_EQ(o->expiry, 1'800'000'000'000u);
    EXPECT_EQ(o->provider, "ctrader");
    auto p = f.trade->position_store()->get_position("9");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->symbol, "ID:99");
    EXPECT_EQ(p->side, 0);
    EXPECT_DOUBLE_EQ(p->volume, 1.0);
    EXPECT_DOUBLE_EQ(p->swap, -0.15);
    EXPECT_DOUBLE_EQ(p->commission, -0.07);
    EXPECT_DOUBLE_EQ(p->margin, 33.0);
    EXPECT_EQ(p->unrealized_pnl, 0.0);
    EXPECT_EQ(p->opened_at, 1'700'000'123'000u);
    // A protective order makes no record; a closed position is removed.
    f.feed(envelope(2126, Msg{}.v(3, 2).m(5, order_msg(6, 4)).m(4, Msg{}.v(1, 9).v(3, 2)), "y"));
    EXPECT_FALSE(f.trade->order_store()->get_order("6"));
    EXPECT_FALSE(f.trade->position_store()->get_position("9"));
    EXPECT_FALSE(f.events("tcp_order_response").back().contains("order_id") &&
                 !f.events("tcp_order_response").back()["order_id"].is_null());
}

TEST(CTraderExecution, ClosingDealRecordsHistoryBalanceAndMargins) {
    struct Case {
        const char* name;
        bool with_position;
        bool with_balance;
    };
    for (const auto& c : std::vector<Case>{{"position and balance", true, true}, {"deal alone", false, true},
                                           {"no balance field", true, false}}) {
        Fixture f;
        f.symbols({{1, "EURUSD"}});
        f.trade->account_store().update_account_auth_metadata("42", "n", "demo", "EUR", "s", 100, "ctrader");
        f.trade->account_store().update_balances(records::BalanceUpdate{.asset = "EUR", .total = 900, .available = 900});
        // Another open position holds margin.
        f.trade->position_store()->apply_position_updates(
            {records::OpenPosition{.position_id = "3", .symbol = "EURUSD", .volume = 1, .margin = 200, .opened_at = 5}});
        f.trade->position_store()->apply_position_updates(
            {records::OpenPosition{.position_id = "8", .symbol = "EURUSD", .volume = 1, .opened_at = 1'600'000'000'000}});
        Msg detail = Msg{}.d(1, 1.1).i(2, 12345).i(3, -20).i(4, -300).v(7, 10'000'000);
        if (c.with_balance) detail.i(5, 100000);
        Msg deal = Msg{}.v(1, 55).v(3, 8).v(6, 1).v(7, 1'700'000'000).v(8, 1'700'000'100).d(10, 1.2).m(16, detail);
        Msg event = Msg{}.v(2, 42).v(3, 3).m(6, deal);
        if (c.with_position)
            event.m(4, Msg{}.v(1, 8).m(2, trade_data(1, 10'000'000, 2, 1'690'000'000)).v(3, 2).d(6, 1.3).d(7, 1.0));
        f.feed(envelope(2126, event));
        auto closed = f.trade->history_manager()->closed_positions(42);
        ASSERT_EQ(closed.size(), 1u) << c.name;
        const auto& r = closed[0];
        EXPECT_EQ(r.deal_id, 55u);
        EXPECT_EQ(r.position_id, 8u);
        EXPECT_EQ(r.symbol, c.with_position ? "EURUSD" : "Unknown") << c.name;
        EXPECT_EQ(r.side, c.with_position ? "Short" : "Long") << c.name;
        EXPECT_DOUBLE_EQ(r.volume, 1.0);
        EXPECT_DOUBLE_EQ(r.realized_pnl, 123.45);
        EXPECT_DOUBLE_EQ(r.swap, -0.2);
        EXPECT_DOUBLE_EQ(r.commission, -3.0);
        EXPECT_EQ(r.exit_price, 1.2);
        EXPECT_EQ(r.closed_at, 1'700'000'100'000u);
        EXPECT_EQ(r.opened_at, c.with_position ? 1'690'000'000'000u : 1'600'000'000'000u) << c.name;
        EXPECT_EQ(r.stop_loss, c.with_position ? std::optional(1.3) : std::nullopt) << c.name;
        auto account = f.trade->account_store().get_account();
        EXPECT_EQ(f.trade->account_store().get_balance("EUR")->total, c.with_balance ? 1000.0 : 900.0) << c.name;
        if (c.with_balance) {
            // The open positions' margin stays in use.
            const double used = c.with_position ? 200.0 : 200.0;
            EXPECT_DOUBLE_EQ(account->margin_used, used) << c.name;
            EXPECT_DOUBLE_EQ(account->free_margin, 1000.0 - used) << c.name;
            EXPECT_DOUBLE_EQ(account->margin_level, 500.0) << c.name;
        }
    }
}

TEST(CTraderReconcile, ReplacesStoresAndRecomputesMargins) {
    Fixture f;
    f.symbols({{1, "EURUSD"}});
    f.trade->account_store().update_account_auth_metadata("42", "n", "demo", "USD", "s", 100, "ctrader");
    f.trade->account_store().update_balances(records::BalanceUpdate{.asset = "USD", .total = 1000, .available = 1000});
    f.trade->order_store()->apply_order_updates({records::LiveOrder{.order_id = "old", .symbol = "EURUSD"}});
    Msg reply;
    reply.m(3, Msg{}.v(1, 1).m(2, trade_data(1, 100000, 1, 0)).v(13, 25000));
    reply.m(3, Msg{}.v(1, 2).m(2, trade_data(1, 10'000'000, 2, 0)).v(13, 2500).v(15, 1));
    reply.m(4, order_msg(10, 2, 1.05));
    reply.m(4, order_msg(11, 4));
    f.feed(envelope(2125, reply));
    auto positions = f.trade->position_store()->get_positions();
    EXPECT_EQ(positions.size(), 2u);
    auto orders = f.trade->order_store()->get_orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].order_id, "10");
    EXPECT_EQ(orders[0].client_order_id, "10");
    EXPECT_EQ(orders[0].price, 1.05);
    auto account = f.trade->account_store().get_account();
    EXPECT_DOUBLE_EQ(account->margin_used, 500.0);
    EXPECT_DOUBLE_EQ(account->free_margin, 500.0);
    EXPECT_DOUBLE_EQ(account->margin_level, 200.0);
    f.feed(envelope(2125, Msg{}));
    EXPECT_TRUE(f.trade->position_store()->get_positions().empty());
    EXPECT_TRUE(f.trade->order_store()->get_orders().empty());
}

TEST(CTraderDeals, ResolvedAreRecordedNewestFirstUnresolvedAreQueried) {
    Fixture f;
    f.symbols({{1, "EURUSD"}});
    f.service->position_details.set({{1, PositionDetails{.stop_loss = 1.0, .opened_at = 500}},
                                     {2, PositionDetails{.opened_at = 600}},
                                     {3, PositionDetails{.opened_at = 700}},
                                     {4, PositionDetails{.opened_at = 0}}});
    Msg list;
    const auto deal = [](std::uint64_t position, std::uint64_t time, std::optional<std::uint64_t> side, Msg detail) {
        Msg d = Msg{}.v(1, position * 10).v(3, position).v(6, 1).v(8, time).d(10, 1.2);
        if (side) d.v(11, *side);
        return d.m(16, detail);
    };
    list.m(3, deal(1, 1000, 2, Msg{}.i(2, 12345).v(7, 100000)));
    list.m(3, deal(2, 3000, 1, Msg{}.i(2, 100).v(9, 8)));
    list.m(3, deal(3, 1'700'000'000, std::nullopt, Msg{}));
    list.m(3, Msg{}.v(1, 99).v(3, 3));  // no close detail
    for (std::uint64_t p = 100; p < 112; ++p) list.m(3, deal(p, 5, 1, Msg{}));
    list.m(3, deal(4, 9, 1, Msg{}.i(2, 1)));
    list.m(3, deal(4, 9, 1, Msg{}.i(2, 2)));  // the later deal is parked
    f.feed(envelope(2134, list));
    auto closed = f.trade->history_manager()->closed_positions(42);
    ASSERT_EQ(closed.size(), 3u);
    EXPECT_EQ(closed[0].closed_at, 1'700'000'000'000u);
    EXPECT_EQ(closed[1].closed_at, 3'000'000u);  // seconds
    EXPECT_EQ(closed[2].closed_at, 1'000'000u);
    EXPECT_EQ(closed[2].side, "Long");
    EXPECT_EQ(closed[1].side, "Short");
    EXPECT_EQ(closed[0].side, "Short");
    EXPECT_DOUBLE_EQ(closed[2].realized_pnl, 123.45);
    EXPECT_DOUBLE_EQ(closed[1].realized_pnl, 100e-8);
    EXPECT_DOUBLE_EQ(closed[2].volume, 0.01);
    EXPECT_EQ(closed[2].stop_loss, 1.0);
    EXPECT_EQ(closed[2].opened_at, 500u);
    EXPECT_DOUBLE_EQ(f.service->pending_position_lookups.get().at(4).realized_pnl, 0.02);
    EXPECT_EQ(f.service->pending_position_lookups.get().size(), 13u);
    std::vector<std::uint64_t> queried;
    for (int i = 0; i < 200 && queried.size() < 13; ++i) {
        for (auto& fr : f.sent()) {
            auto s = read_sent(fr);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->type, 2183u);
            EXPECT_EQ(field(s->body, 2)->value, 42u);
            queried.push_back(field(s->body, 3)->value);
        }
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::uint64_t> expected{4};
    for (std::uint64_t p = 100; p < 112; ++p) expected.push_back(p);
    EXPECT_EQ(queried, expected);
}

TEST(CTraderOrderLists, CompletedOrdersDetailsAndParkedPositions) {
    Fixture f;
    f.symbols({{1, "EURUSD"}});
    const auto order = [](std::uint64_t id, std::uint64_t type, std::uint64_t status, std::uint64_t position,
                          std::uint64_t open) {
        return Msg{}.v(1, id).m(2, trade_data(1, 100000, 1, open)).v(3, type).v(4, status).d(13, 1.1).v(19, position);
    };
    Msg list;
    list.m(3, order(1, 1, 2, 7, 1000));
    list.m(3, order(2, 4, 2, 7, 0).d(15, 1.05));  // protective: details only
    list.m(3, order(3, 3, 5, 0, 3000));           // stop without stop price
    list.m(3, order(4, 2, 1, 8, 2000).d(16, 1.3)); // still open
    list.m(3, order(5, 2, 3, 0, 3000));
    f.feed(envelope(2176, list));
    auto done = f.trade->history_manager()->completed_orders(42);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].order_id, 3u);
    EXPECT_EQ(done[0].status, "Canceled");
    EXPECT_EQ(done[0].order_type, "Stop");
    EXPECT_EQ(done[0].price, 0.0);
    EXPECT_EQ(done[1].order_id, 5u);
    EXPECT_EQ(done[1].status, "Rejected");
    EXPECT_EQ(done[2].status, "Filled");
    auto details = f.service->position_details.get();
    EXPECT_EQ(details.at(7).opened_at, 1'000'000u);
    EXPECT_EQ(details.at(7).stop_loss, 1.05);
    EXPECT_EQ(details.at(8).take_profit, 1.3);
    EXPECT_EQ(details.at(8).opened_at, 0u);

    // A parked closed position is completed by the orders of its position.
    f.service->pending_position_lookups.value[9] =
        records::ClosedPosition{.position_id = 9, .account_number = 42, .stop_loss = 0.9, .closed_at = 5};
    f.feed(envelope(2184, Msg{}.m(3, order(20, 1, 2, 9, 1'700'000'000).d(16, 1.4))));
    auto closed = f.trade->history_manager()->closed_positions(42);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].opened_at, 1'700'000'000'000u);
    EXPECT_EQ(closed[0].stop_loss, 0.9);
    EXPECT_EQ(closed[0].take_profit, 1.4);
    EXPECT_TRUE(f.service->pending_position_lookups.get().empty());
    // A second list corrects the stored record.
    f.feed(envelope(2184, Msg{}.m(3, order(21, 1, 2, 9, 0).d(15, 0.95))));
    closed = f.trade->history_manager()->closed_positions(42);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].stop_loss, 0.95);
    EXPECT_EQ(closed[0].opened_at, 1'700'000'000'000u);
}

// New orders a dropped connection left unanswered: told so at the drop, the
// order list asked for them at the next sign-in (under its own id, around
// the time they were sent), and each told as the venue lists it; a request
// of a kind that cannot be checked keeps the old words.
TEST(CTraderOrderChecks, UnansweredNewOrdersAreLookedUpByTheirClientOrderId) {
    const std::string prefix = "Order request req_1";
    const std::string drop =
        ": the connection to cTrader dropped before it answered, so it may or may not have been carried out; ";
    // An order of 0.02 lots, half of it executed where the venue says so.
    Fixture probe;
    probe.symbols({{1, "EURUSD"}});
    const double lots = 0.02;
    const std::uint64_t volume = probe.service->protocol_volume("EURUSD", lots);
    ASSERT_GT(volume, 0u);
    const auto listed = [&](std::string client_id, std::uint64_t status, std::uint64_t executed = 0) {
        Msg o = Msg{}.v(1, 501).m(2, trade_data(1, volume, 1, 1'700'000'000)).v(3, 1).v(4, status).s(17, client_id);
        if (executed) o.d(7, 1.1).v(8, executed);
        return o;
    };
    const std::string half = fmt::format("{} of {} filled at 1.1", lots / 2, lots);
    // Within the range the checks ask for (the fixture's clock, 10 minutes each side).
    constexpr std::uint64_t kLatest = 1'750'000'002'000;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> answer;
        std::optional<std::string> words;  // none: still waiting
        bool placed;
    };
    const std::vector<Case> cases = {
        {"filled", envelope(2176, Msg{}.m(3, listed("req_9", 2)).m(3, listed("req_1", 2)), "order_check"),
         " was placed and filled: after the reconnect cTrader lists order 501 as filled", true},
        {"accepted", envelope(2176, Msg{}.m(3, listed("req_1", 1)), "order_check"),
         " was placed: after the reconnect cTrader lists order 501 as open", true},
        {"partly filled", envelope(2176, Msg{}.m(3, listed("req_1", 1, volume / 2)), "order_check"),
         " was placed: after the reconnect cTrader lists order 501 as open with " + half, true},
        {"partly filled, then expired", envelope(2176, Msg{}.m(3, listed("req_1", 4, volume / 2)), "order_check"),
         " was partly carried out: after the reconnect cTrader lists order 501 with " + half + ", the rest expired",
         true},
        {"partly filled, then cancelled", envelope(2176, Msg{}.m(3, listed("req_1", 5, volume / 2)), "order_check"),
         " was partly carried out: after the reconnect cTrader lists order 501 with " + half + ", the rest cancelled",
         true},
        {"rejected", envelope(2176, Msg{}.m(3, listed("req_1", 3)), "order_check"),
         " was not carried out: after the reconnect cTrader lists order 501 as rejected", false},
        {"cancelled", envelope(2176, Msg{}.m(3, listed("req_1", 5)), "order_check"),
         " was not carried out: after the reconnect cTrader lists order 501 as cancelled", false},
        {"not listed", envelope(2176, Msg{}.m(3, listed("req_9", 2)), "order_check"),
         " was not placed: after the reconnect cTrader has no order of it", false},
        // The order after the latest one listed: the rest is asked for from there.
        {"not listed in a list cut short",
         envelope(2176, Msg{}.m(3, listed("req_9", 2).v(9, kLatest)).v(4, 1), "order_check"), std::nullopt, true},
        // Nothing listed within the range asked: the list can go no further.
        {"not listed in a list cut short at its start", envelope(2176, Msg{}.m(3, listed("req_9", 2)).v(4, 1), "order_check"),
         " was not checked: cTrader's order list was cut short before it; check your positions and orders", false},
        {"the check refused", envelope(2142, Msg{}.s(3, "INCORRECT_BOUNDARIES").s(4, "bad range"), "order_check"),
         " was not checked: cTrader answered the check with \"INCORRECT_BOUNDARIES: bad range\"; check your "
         "positions and orders",
         false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.symbols({{1, "EURUSD"}});
        auto responses = f.trade->subscribe_order_responses();
        f.service->send_frame(build_new_order_req(42, 1, 1, 1, 100000, {}, {}, {}, {}, std::nullopt, "req_1"));
        f.service->send_frame(build_order_list_req(42, 0, 1, "req_other"));
        (void)f.sent();
        f.wall += 5000;
        ctrader_report_unanswered_orders(*f.service);
        auto r = responses->try_recv();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->order_id, "req_1");
        EXPECT_EQ(r->message, prefix + drop + "it will be checked when the connection is back");
        r = responses->try_recv();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->message, "Order request req_other" + drop + "check your positions and orders");

        ctrader_send_order_checks(*f.service);
        auto sent = f.sent();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        auto q = read_sent(sent[0]);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->type, 2175u);
        EXPECT_EQ(q->id, "order_check");
        EXPECT_EQ(field(q->body, 2)->value, 42u);
        EXPECT_EQ(field(q->body, 3)->value, f.wall - 5000 - 600'000);
        EXPECT_EQ(field(q->body, 4)->value, f.wall + 600'000);

        f.feed(c.answer);
        r = responses->try_recv();
        if (!c.words) {
            EXPECT_FALSE(r) << c.name;
            // The rest of the range is asked for at once, from the latest order listed.
            auto more = f.sent();
            ASSERT_EQ(more.size(), 1u) << c.name;
            auto next = read_sent(more[0]);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->type, 2175u);
            EXPECT_EQ(next->id, "order_check");
            EXPECT_EQ(field(next->body, 3)->value, kLatest);
            EXPECT_EQ(field(next->body, 4)->value, f.wall + 600'000);
            // The next chunk lists it.
            f.feed(envelope(2176, Msg{}.m(3, listed("req_1", 2).v(9, kLatest + 1000)), "order_check"));
            r = responses->try_recv();
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->message, prefix + " was placed and filled: after the reconnect cTrader lists order 501 as filled");
            EXPECT_TRUE(r->success);
            EXPECT_TRUE(f.sent().empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->order_id, "req_1") << c.name;
        EXPECT_EQ(r->message, prefix + *c.words) << c.name;
        EXPECT_EQ(r->success, c.placed) << c.name;
        // Told once: nothing is asked or told after it.
        ctrader_send_order_checks(*f.service);
        EXPECT_TRUE(f.sent().empty()) << c.name;
        ctrader_report_unanswered_orders(*f.service, true);
        EXPECT_FALSE(responses->try_recv()) << c.name;
    }
}

// A close, a cancel or a change of levels a drop left unanswered is settled
// by the positions and pending orders the reconcile lists after the
// reconnect; the order list is not asked for them.
TEST(CTraderOrderChecks, UnansweredClosesCancelsAndChangesAreSettledByTheReconcile) {
    const auto position = [](std::uint64_t id, std::uint64_t volume) {
        return Msg{}.v(1, id).m(2, trade_data(1, volume, 1, 1'700'000'000)).v(3, 1).d(5, 1.1);
    };
    enum class Sent { Close, HalfClose, Cancel, PositionLevels, OrderChange };
    struct Case {
        const char* name;
        Sent sent;
        Msg reconcile;
        std::string words;
        bool done;
    };
    Fixture probe;
    const std::uint64_t whole = probe.service->protocol_volume("EURUSD", 0.02);
    ASSERT_GT(whole, 0u);
    const std::vector<Case> cases = {
        {"closed", Sent::Close, Msg{}.m(3, position(8, whole)),
         "req_x is settled: after the reconnect cTrader no longer lists position 7", true},
        {"half closed", Sent::HalfClose, Msg{}.m(3, position(7, whole / 2)),
         "req_x was carried out: after the reconnect cTrader lists position 7 with the closed volume taken off", true},
        {"a whole close carried out for half", Sent::Close, Msg{}.m(3, position(7, whole / 2)),
         fmt::format("req_x was partly carried out: after the reconnect cTrader lists position 7 with {} of {} closed, "
                     "the rest {} still open",
                     0.02 / 2, 0.02, 0.02 / 2),
         true},
        {"not closed", Sent::HalfClose, Msg{}.m(3, position(7, whole)),
         "req_x was not carried out: after the reconnect cTrader still lists position 7", false},
        {"cancelled", Sent::Cancel, Msg{}.m(4, order_msg(10, 2)),
         "req_x is settled: after the reconnect cTrader no longer lists order 9 as pending", true},
        {"not cancelled", Sent::Cancel, Msg{}.m(4, order_msg(9, 2)),
         "req_x was not carried out: after the reconnect cTrader still lists order 9 as pending", false},
        // Stop loss 1.05 asked, the take profit removed.
        {"levels set", Sent::PositionLevels, Msg{}.m(3, position(7, whole).d(6, 1.05)),
         "req_x was carried out: after the reconnect cTrader lists position 7 with stop loss 1.05 and take profit none",
         true},
        {"levels as before", Sent::PositionLevels, Msg{}.m(3, position(7, whole).d(6, 1.04).d(7, 1.2)),
         "req_x was not carried out: after the reconnect cTrader lists position 7 with stop loss 1.04 and take profit "
         "1.2",
         false},
        {"levels of a position gone", Sent::PositionLevels, Msg{}.m(3, position(8, whole)),
         "req_x was not checked: after the reconnect cTrader no longer lists position 7; check your positions and "
         "orders",
         false},
        // Limit 1.12 and take profit 1.3 asked; its stop loss left as it is.
        {"order changed", Sent::OrderChange, Msg{}.m(4, order_msg(9, 2, 1.12).d(15, 1.0).d(16, 1.3)),
         "req_x was carried out: after the reconnect cTrader lists order 9 as changed", true},
        {"order not changed", Sent::OrderChange, Msg{}.m(4, order_msg(9, 2, 1.1).d(16, 1.3)),
         "req_x was not carried out: after the reconnect cTrader lists order 9 with limit price 1.1 (asked 1.12)",
         false},
        {"order gone", Sent::OrderChange, Msg{}.m(4, order_msg(10, 2, 1.12)),
         "req_x was not checked: after the reconnect cTrader no longer lists order 9 as pending; check your "
         "positions and orders",
         false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.symbols({{1, "EURUSD"}});
        f.trade->position_store()->apply_position_updates(
            {records::OpenPosition{.position_id = "7", .symbol = "EURUSD", .volume = 0.02}});
        auto responses = f.trade->subscribe_order_responses();
        switch (c.sent) {
            case Sent::Close: f.service->send_frame(build_close_position_req(42, 7, whole, "req_x")); break;
            case Sent::HalfClose: f.service->send_frame(build_close_position_req(42, 7, whole / 2, "req_x")); break;
            case Sent::Cancel: f.service->send_frame(build_cancel_order_req(42, 9, "req_x")); break;
            case Sent::PositionLevels:
                f.service->send_frame(build_amend_position_sltp_req(42, 7, 1.05, std::nullopt, "req_x"));
                break;
            case Sent::OrderChange:
                f.service->send_frame(
                    build_amend_order_req(42, 9, std::nullopt, 1.12, std::nullopt, std::nullopt, 1.3, "req_x"));
                break;
        }
        (void)f.sent();
        ctrader_report_unanswered_orders(*f.service);
        auto r = responses->try_recv();
        ASSERT_TRUE(r) << c.name;
        EXPECT_TRUE(r->message.ends_with("it will be checked when the connection is back")) << r->message;
        ctrader_send_order_checks(*f.service);
        EXPECT_TRUE(f.sent().empty()) << c.name;
        f.feed(envelope(2125, c.reconcile));
        r = responses->try_recv();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->message, "Order request " + c.words) << c.name;
        EXPECT_EQ(r->success, c.done) << c.name;
        f.feed(envelope(2125, c.reconcile));
        EXPECT_FALSE(responses->try_recv()) << c.name;
    }
}

}  // namespace
}  // namespace zz::ctrader::test
