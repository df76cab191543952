// An order the broker takes and never answers, because the connection closes
// right after it: through the built application, the trader is told that the
// order's fate is unknown, and after the reconnect whether the broker's
// position list shows it placed or not.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_broker.hpp"
#include "demo_script.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "account/trademanager/mod.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;
namespace bm = records::binary_message;
using fakebroker::FakeBroker;

// What a broker sends a session that signs in: the account's whole lists.
std::vector<records::BinaryMessage> account_lists(std::vector<records::LivePosition> positions) {
    // An empty argument gives a position list with no entries, which is how the broker says that
    // the account holds nothing.
    records::PositionBroadcastMessage p;
    p.update_type = "position_update";
    p.positions = std::move(positions);
    records::OrderBroadcastMessage o;
    o.update_type = "order_update";
    // Makes the order list present but empty, rather than absent.
    o.orders.emplace();
    return {bm::PositionBroadcast{std::move(p)}, bm::OrderBroadcast{std::move(o)}};
}

json invoke(const char* name, json args) { return {{"invoke", name}, {"args", std::move(args)}}; }
// Steps run in sequence, so a wait holds back the steps after it, for at most 15 seconds.
json wait_for(const char* event) { return {{"wait", event}, {"timeout_ms", 15000}}; }
json wait_connected() { return {{"wait", "global_connection_status"}, {"payload", "connected"}, {"timeout_ms", 15000}}; }

TEST(OrderDrop, AnOrderLeftUnansweredByADropIsCheckedAfterTheReconnect) {
    const std::string symbol = "EURUSD";
    const double volume = 0.1;
    // The same number has to come back in the trader's position list, in the response's
    // position_id and in its message text.
    const std::uint64_t opened_id = 5001;
    struct Case {
        const char* name;
        bool broker_opened_it;
    };
    // Environment, broker and application are built anew for each case, so the first run's
    // position cannot show up in the second.
    for (const Case c : {Case{"the broker lists the position", true}, Case{"the broker lists nothing", false}}) {
        SCOPED_TRACE(c.name);
        EnvScope env;
        fakebroker::Script script = demo_script("Drop-Demo", symbol, 1.10000, 1.10020);
        // Orders are recorded and never answered; every login gets the lists,
        // the second one with the order's position when the broker opened it.
        script.answer_orders = false;
        // The script is captured by reference and is declared before the broker, so it outlives
        // the broker that calls this. The other values are copied.
        script.on_login = [&script, c, symbol, volume, opened_id](int connection, const bm::Login&) {
            fakebroker::LoginReply r = script.login;
            std::vector<records::LivePosition> held;
            // Connections count from 0, so the first login always gets an empty list and the
            // position can appear only after the drop. When the broker opened nothing, both logins
            // get empty lists.
            if (connection > 0 && c.broker_opened_it) {
                records::LivePosition p;
                p.position_id = opened_id;
                // Symbol, side and volume repeat those of the order sent below, so the listed
                // position can be taken for its result.
                p.symbol = symbol;
                p.side = records::TradeSide::Long;
                p.volume = volume;
                p.entry_price = 1.10020;
                p.current_price = 1.10000;
                p.opened_at = 1'767'225'600'000;
                held.push_back(p);
            }
            r.after = account_lists(std::move(held));
            return r;
        };
        FakeBroker broker(script);
        auto app = build_application({env.cwd(), env.root() / "app_state.json"});
        ASSERT_TRUE(app->failed_registrations.empty());

        // The broker takes the order's bytes and the connection closes before any answer.
        std::thread dropper([&broker] {
            // The message kind is identified by its index in the variant. If no order arrives
            // within 20 seconds the thread ends without closing anything, so the join below cannot
            // hang.
            if (broker.wait_message(records::BinaryMessage(bm::TcpPlaceOrder{}).index(), std::chrono::milliseconds(20000)))
                broker.close_connections();
        });

        // The order goes out only once the link is reported connected. Two responses are then
        // awaited: the first tells of the drop, the second of the check after the reconnect.
        const std::vector<json> steps = {
            invoke("connect_provider", {{"providerId", "dropbroker"},
                                        {"url", broker.address()},
                                        {"protocol", "tcp"},
                                        {"credentials", {{"account_number", "5004"}, {"password", "pw"}}}}),
            wait_for("watchlist_updated"),
            wait_connected(),
            invoke("order", {{"params", {{"symbol", symbol}, {"side", "buy"}, {"order", "market"}, {"quantity", volume}}}}),
            wait_for("tcp_order_response"),
            wait_for("tcp_order_response"),
        };
        std::mutex m;
        std::vector<json> lines;
        // Writes one JSON step per line and appends each output line to the shared list under the
        // mutex. It is used twice, for the main steps and for the stop at the end.
        auto run = [&](const std::vector<json>& part) {
            std::string text;
            for (const auto& s : part) text += s.dump() + "\n";
            std::istringstream in(text);
            return tools::run_script(in, app->dispatcher, [&](const std::string& l) {
                std::lock_guard lock(m);
                lines.push_back(json::parse(l));
            });
        };
        const int rc = run(steps);
        // Joined before any assertion that can leave the test, since destroying a thread that is
        // still joinable terminates the process. For the same reason the result in rc is checked
        // only further down.
        dropper.join();
        // What the trader's position list holds once the order's fate is told.
        std::vector<std::string> held;
        // Read before the provider is stopped, while the session is still up. Without an active
        // trade manager the list stays empty.
        if (auto trade = active_trade_manager(*app->state))
            for (const auto& p : trade->position_store()->get_positions()) held.push_back(p.position_id);
        EXPECT_EQ(run({invoke("stop_provider", json::object())}), 0);
        (void)app->shutdown(std::chrono::seconds(5));
        std::vector<json> responses, replies;
        std::string seen;
        {
            std::lock_guard lock(m);
            for (const auto& j : lines) {
                // Event names and whole replies, in order of arrival, go into the text shown when
                // an assertion fails.
                seen += j.contains("event") ? j["event"].get<std::string>() + " " : j.dump() + "\n";
                if (j.value("event", "") == "tcp_order_response") responses.push_back(j["payload"]);
                if (j.value("command", "") == "order") replies.push_back(j);
            }
        }
        ASSERT_EQ(rc, 0) << seen;
        // The first connection plus exactly one reconnect.
        ASSERT_EQ(broker.connections(), 2) << seen;
        ASSERT_EQ(replies.size(), 1u) << seen;
        // Asserted because both elements are indexed below.
        ASSERT_EQ(responses.size(), 2u) << seen;

        // Gives "Buy 0.1 EURUSD at market", the opening of both expected messages.
        const std::string order = fmt::format("Buy {} {} at market", volume, symbol);
        EXPECT_EQ(responses[0]["success"], false);
        EXPECT_EQ(responses[0]["message"],
                  order + ": the connection dropped before the broker answered, so it may or may not have been "
                          "carried out; it will be checked when the link is back");
        if (c.broker_opened_it) {
            // The position store keeps ids as text, while the response carries the number itself.
            EXPECT_EQ(held, std::vector<std::string>{std::to_string(opened_id)});
            EXPECT_EQ(responses[1]["success"], true);
            EXPECT_EQ(responses[1]["message"],
                      fmt::format("{} was placed: after the reconnect the broker lists position {}", order, opened_id));
            EXPECT_EQ(responses[1]["position_id"], opened_id);
        } else {
            EXPECT_EQ(responses[1]["success"], false);
            EXPECT_EQ(responses[1]["message"],
                      order + " was not placed: after the reconnect the broker lists no position from it");
            // A response without this key passes as well, since indexing a mutable JSON object
            // adds a missing key as null.
            EXPECT_TRUE(responses[1]["position_id"].is_null());
            EXPECT_TRUE(held.empty());
        }
        // Sent once: nothing was sent again on the new connection.
        std::size_t placed = 0;
        for (const auto& r : broker.received())
            if (std::holds_alternative<bm::TcpPlaceOrder>(r.message)) ++placed;
        // A resend after the reconnect would make this 2, and where the broker had already opened
        // the position it could double the trader's 0.1 to 0.2.
        EXPECT_EQ(placed, 1u);
    }
}

}  // namespace
}  // namespace zz::app
