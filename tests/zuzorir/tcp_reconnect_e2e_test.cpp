// A broker session through the built application across server-side closes:
// after every reconnect the page gets prices, never rows of zeros, and is told
// of a position that closed while the link was down.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "fake_broker.hpp"
#include "demo_script.hpp"
#include "support/env_scope.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/venue_script.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using namespace test;

// Prices themselves drive the closes: the line callback counts binary batches and cuts the link at
// set counts, while the step list keeps the run alive long enough for each reconnect. Only after
// the run are the recorded events checked, so a zero row from any session, including the last one,
// is caught.
TEST(TcpReconnect, EveryReconnectBringsPricesAndNoRowOfZeros) {
    testing::EnvScope env;
    fakebroker::Script script;
    script.login.auth.account_name = "Demo";
    script.login.auth.account_type = "demo";
    script.login.auth.currency = "USD";
    script.login.auth.server = "Reconnect-Demo";
    script.login.auth.leverage = 100;
    script.catalogue = {forex_symbol("EURUSD"), forex_symbol("GBPUSD")};
    script.quotes = {{"EURUSD", {1.10000, 1.10020}}, {"GBPUSD", {1.25000, 1.25030}}};
    script.quote_every = std::chrono::milliseconds(50);
    script.quote_step = 0.00001;
    fakebroker::FakeBroker broker(script);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());

    // Each time prices flow on a connection, the server closes it; the link
    // logs in again and prices flow again.
    constexpr int kCloses = 3;
    // Guards the two counters, batches and closes, which the line callback changes.
    std::mutex m;
    int closes = 0;
    std::vector<std::string> steps{invoke("connect_provider", {{"providerId", "reconnectbroker"},
                                                               {"url", broker.address()},
                                                               {"protocol", "tcp"},
                                                               {"credentials", {{"account_number", "5001"},
                                                                                {"password", "pw"}}}})};
    // Four rounds for three closes: one for the first session and one for the session after each
    // close.
    for (int i = 0; i <= kCloses; ++i) {
        steps.push_back(wait_event("market_data_binary_batch", 20000));
        // The pause lets batches gather before the next wait: at a quote interval of 50 ms, 1500
        // ms has room for about 30 quotes, and ten batches are enough to trigger a close.
        steps.push_back(sleep_ms(1500));
    }
    steps.push_back(invoke("stop_provider", json::object()));
    int batches = 0;
    const auto run = run_steps(app->dispatcher, steps, [&](const json& line) {
        if (line.value("event", "") != "market_data_binary_batch") return;
        std::lock_guard l(m);
        // The count runs on across sessions, so the closes fall on batches 10, 20 and 30. At batch
        // 40 closes is already 3 and the link is left alone, which leaves the last session up
        // until stop_provider. The increment stands first in the condition, so batches are still
        // counted once the closes are used up.
        if (++batches % 10 == 0 && closes < kCloses) {
            ++closes;
            broker.close_connections();
        }
    });
    (void)app->shutdown(std::chrono::seconds(5));
    EXPECT_EQ(run.rc, 0);
    // A lower bound, not an exact number: the first connection and one for each close make 4, and
    // an extra connection attempt does not fail the test.
    EXPECT_GE(broker.connections(), kCloses + 1);

    // The third close happens on batch 30, so a smaller total means that not every planned close
    // took place.
    EXPECT_GE(run.events("market_data_binary_batch").size(), 30u);
    // The zero check reads the JSON batches, an event apart from the binary one that the waits and
    // the counter use, because its payload can be walked ticker by ticker.
    for (const auto& b : run.events("market_data_batch"))
        for (const auto& t : b["tickers"]) {
            EXPECT_GT(t["price"].get<double>(), 0) << t.dump();
            EXPECT_GT(t["bid_price"].get<double>(), 0) << t.dump();
            EXPECT_GT(t["ask_price"].get<double>(), 0) << t.dump();
        }
}

// The first session lists a position, the one after the close lists none:
// the position leaves the list and the page is told which one went.
TEST(TcpReconnect, APositionGoneAtTheReconnectIsNamed) {
    testing::EnvScope env;
    fakebroker::Script script = demo_script("Vanish-Demo", "EURUSD", 1.10000, 1.10020);
    // Each reply starts as a copy of script.login, read through a reference to the local script.
    // The script therefore has to outlive the broker; declared before it, it is destroyed after
    // it.
    script.on_login = [&script](int connection, const records::binary_message::Login&) {
        fakebroker::LoginReply r = script.login;
        records::PositionBroadcastMessage list;
        list.update_type = "position_update";
        // Makes the list present though empty. After the reconnect the broker thus states that
        // there are no positions, which differs from sending a message with no list in it.
        list.positions.emplace();
        // Connections count from 0, so only the first session gets the position and any later one
        // gets the empty list.
        if (connection == 0) {
            records::LivePosition p;
            p.position_id = 4242;
            p.symbol = "EURUSD";
            p.side = records::TradeSide::Short;
            p.volume = 0.3;
            p.entry_price = 1.10000;
            p.current_price = 1.10020;
            p.opened_at = 1'767'225'600'000;
            list.positions->push_back(p);
        }
        r.after = {records::binary_message::PositionBroadcast{std::move(list)}};
        return r;
    };
    fakebroker::FakeBroker broker(script);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    // More than one positions batch can arrive, the one after the reconnect among them. Without
    // the flag each would cut the link again, and the session that shows the position gone might
    // not last.
    std::once_flag closed;
    const auto run = run_steps(app->dispatcher,
                               {invoke("connect_provider", {{"providerId", "vanishbroker"},
                                                            {"url", broker.address()},
                                                            {"protocol", "tcp"},
                                                            {"credentials", {{"account_number", "5002"},
                                                                             {"password", "pw"}}}}),
                                wait_event("positions_binary_batch", 20000), wait_event("positions_vanished", 30000),
                                invoke("stop_provider", json::object())},
                               [&](const json& line) {
                                   if (line.value("event", "") == "positions_binary_batch")
                                       std::call_once(closed, [&] { broker.close_connections(); });
                               });
    (void)app->shutdown(std::chrono::seconds(5));
    // The event names in order of arrival, or the whole line where it has no event name, so that a
    // failed assertion shows how far the session got.
    std::string seen;
    for (const auto& l : run.lines) seen += l.value("event", l.dump()) + " ";
    ASSERT_EQ(run.rc, 0) << seen;
    const auto vanished = run.events("positions_vanished");
    // The sizes are asserted, not just expected, because the lines below index the first event and
    // its first row.
    ASSERT_EQ(vanished.size(), 1u) << seen;
    ASSERT_EQ(vanished[0].size(), 1u) << vanished[0].dump();
    // The id set as the number 4242 reaches the page as text.
    EXPECT_EQ(vanished[0][0]["position_id"], "4242");
    EXPECT_EQ(vanished[0][0]["symbol"], "EURUSD");
    EXPECT_EQ(vanished[0][0]["side"], 1) << "a short position";
    EXPECT_DOUBLE_EQ(vanished[0][0]["volume"].get<double>(), 0.3);
}

// The broker lists a position and a pending limit order on the first
// session and neither once it is back: the page is told of both.
TEST(TcpReconnect, APendingOrderGoneAtTheReconnectIsNamedBesideThePosition) {
    testing::EnvScope env;
    fakebroker::Script script = demo_script("Vanish-Orders-Demo", "EURUSD", 1.10000, 1.10020);
    script.on_login = [&script](int connection, const records::binary_message::Login&) {
        fakebroker::LoginReply r = script.login;
        records::PositionBroadcastMessage positions;
        positions.update_type = "position_update";
        // As in the test above, both lists are present even when empty, so the second session
        // reports no positions and no orders explicitly.
        positions.positions.emplace();
        records::OrderBroadcastMessage orders;
        orders.update_type = "order_update";
        orders.orders.emplace();
        if (connection == 0) {
            records::LivePosition p;
            p.position_id = 4343;
            p.symbol = "EURUSD";
            p.side = records::TradeSide::Long;
            p.volume = 0.2;
            p.entry_price = 1.10020;
            p.current_price = 1.10000;
            p.opened_at = 1'767'225'600'000;
            positions.positions->push_back(p);
            records::PendingOrder o;
            o.order_id = 777;
            o.symbol = "EURUSD";
            o.order_type = records::PendingOrderType::Limit;
            o.side = records::TradeSide::Short;
            o.quantity = 0.4;
            // A sell limit waits above the market: 1.10500 is over both scripted prices, 1.10000
            // and 1.10020, which fits an order that is still pending.
            o.price = 1.10500;
            o.timestamp = 1'767'225'600'000;
            orders.orders->push_back(o);
        }
        r.after = {records::binary_message::PositionBroadcast{std::move(positions)},
                   records::binary_message::OrderBroadcast{std::move(orders)}};
        return r;
    };
    fakebroker::FakeBroker broker(script);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    std::once_flag closed;
    // Stays true once order 777 has been seen, and is read and written under the mutex.
    bool listed = false;
    std::mutex m;
    const auto run = run_steps(app->dispatcher,
                               {invoke("connect_provider", {{"providerId", "vanishordersbroker"},
                                                            {"url", broker.address()},
                                                            {"protocol", "tcp"},
                                                            {"credentials", {{"account_number", "5003"},
                                                                             {"password", "pw"}}}}),
                                wait_event("orders_delta_batch", 20000), wait_event("orders_vanished", 30000),
                                wait_event("positions_vanished", 30000), invoke("stop_provider", json::object())},
                               [&](const json& line) {
                                   if (line.value("event", "") != "orders_delta_batch") return;
                                   const auto d = payload_of(line);
                                   std::lock_guard l(m);
                                   // A batch without order 777 must not cut the link: the order
                                   // would not yet be known to the application, and so could not
                                   // be reported as gone. The ids are compared as text here too.
                                   for (const auto& u : d["updates"])
                                       if (u["order_id"] == "777") listed = true;
                                   // The order is held: the broker may go now.
                                   if (listed) std::call_once(closed, [&] { broker.close_connections(); });
                               });
    (void)app->shutdown(std::chrono::seconds(5));
    std::string seen;
    for (const auto& l : run.lines) seen += l.value("event", l.dump()) + " ";
    ASSERT_EQ(run.rc, 0) << seen;
    const auto orders = run.events("orders_vanished");
    ASSERT_EQ(orders.size(), 1u) << seen;
    ASSERT_EQ(orders[0].size(), 1u) << orders[0].dump();
    EXPECT_EQ(orders[0][0]["order_id"], "777");
    EXPECT_EQ(orders[0][0]["symbol"], "EURUSD");
    // Orders name their side and type in words, while the position rows in the test above carry
    // the side as a number.
    EXPECT_EQ(orders[0][0]["side"], "Short");
    EXPECT_EQ(orders[0][0]["order_type"], "Limit");
    EXPECT_DOUBLE_EQ(orders[0][0]["quantity"].get<double>(), 0.4);
    EXPECT_DOUBLE_EQ(orders[0][0]["price"].get<double>(), 1.10500);
    const auto positions = run.events("positions_vanished");
    ASSERT_EQ(positions.size(), 1u) << seen;
    ASSERT_EQ(positions[0].size(), 1u) << positions[0].dump();
    // The id is enough here, since the test above checks the other fields of a vanished position.
    EXPECT_EQ(positions[0][0]["position_id"], "4343");
}

}  // namespace
}  // namespace zz::app
