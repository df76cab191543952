// Orders through the built application, against a broker that answers only
// what it is asked: the interface's `order` command and a running strategy
// are checked once, at the order router, against the symbol's catalogue
// limits and the price rules; a refused order never reaches the broker; the
// broker's own refusal reaches the interface in its words; the times of the
// position and of its history are the moments they happened; and a new
// session of the account shows its open position again.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/trademanager/mod.hpp"
#include "account/trademanager/storage/mod.hpp"
#include "data/chart/loopback_http.hpp"
#include "data/paths/workspace.hpp"
#include "dsl/rustengine/container_keys.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "fake_broker.hpp"
#include "demo_script.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/script_support.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;
using zz::testing::LoopbackHttp;
namespace bm = records::binary_message;
using fakebroker::FakeBroker;

// Both tests script a built Application as a list of JSON steps. Recorder sends the steps through
// tools::run_script and gathers each output line, and the test then sorts those lines into command
// replies and events. These are compared with the messages FakeBroker received and with the
// positions in the trade manager's store. A session has to connect before it orders, and an order
// meant to reach the broker is followed by a wait for its tcp_order_response, which keeps replies
// and position ids in a known order.
fakebroker::Script broker_script() {
    fakebroker::Script s = demo_script("Routes-Demo", "EURUSD", 1.10000, 1.10020);
    s.quote_step = 0.00001;
    s.answer_orders = true;
    return s;
}

// Buys `volume` on its first tick, once.
std::string buy_once_wat(double volume) {
    // The strategy's state at $s starts with an f64 flag: 0 means it has not bought yet. The flag
    // is set before the call and the call's result is dropped, so a refused order is not tried
    // again on the next tick. The volume is the only placeholder; 1e308 is written as 1e+308, a
    // valid f64 literal.
    return fmt::format(R"(
(module
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (memory (export "memory") 1)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32) (param $n i32) (param $s i32) (param i32 f64 i32 i32)
    (if (f64.eq (f64.load (local.get $s)) (f64.const 0))
      (then
        (f64.store (local.get $s) (f64.const 1))
        (drop (call $buy (i32.const 0) (i32.const 0) (f64.const {}) (f64.const 0) (f64.const 0)
                         (i32.const 0) (i32.const 0) (f64.const 0) (f64.const 0))))))
  (func (export "exit") (param i32 i32)))
)",
                       volume);
}

// The name gives the file its stem, so "buyhuge" is registered later as tbcPath "buyhuge.tbc". A
// failed ASSERT leaves only this helper, not the calling test.
void write_strategy(const std::string& name, const std::string& wat_text) {
    auto root = data::get_workspace_root();
    ASSERT_TRUE(root) << root.error();
    write_strategy_file(*root / (name + ".tbc"), wat_text, name);
}

// Milliseconds since the epoch from the system clock, the scale on which opened_at and closed_at
// are compared; a steady clock has no such origin.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The lock and the lines are held by shared pointers, so a callback that still holds its copies
// stays valid after the Recorder is gone.
struct Recorder {
    std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<json>> lines = std::make_shared<std::vector<json>>();
    // Writes one JSON step per line, the form run_script reads. It returns void because ASSERT_EQ
    // needs that; a failed script ends only this method and the test goes on to its own checks.
    void script(Application& app, const std::vector<json>& steps) {
        std::string text;
        for (const auto& s : steps) text += s.dump() + "\n";
        std::istringstream in(text);
        auto m_ = m;
        auto lines_ = lines;
        ASSERT_EQ(tools::run_script(in, app.dispatcher,
                                    [m_, lines_](const std::string& l) {
                                        // Parsing happens before the lock is taken, so the lock
                                        // covers only the append.
                                        auto j = json::parse(l);
                                        std::lock_guard lock(*m_);
                                        lines_->push_back(std::move(j));
                                    }),
                  0)
            << [this] {
                   // Runs only when the script fails. Events shrink to their names and other lines
                   // are printed whole, which shows how far the script got. copy() takes the lock
                   // itself, so it must not be held here.
                   std::string all;
                   for (const auto& j : copy())
                       all += j.contains("event") ? j["event"].get<std::string>() + " " : j.dump() + "\n";
                   return all;
               }();
    }
    // Returns a snapshot, so callers can loop over it without holding the lock.
    std::vector<json> copy() const {
        std::lock_guard lock(*m);
        return *lines;
    }
};

json invoke(const char* name, json args) { return {{"invoke", name}, {"args", std::move(args)}}; }
json wait_for(const char* event) { return {{"wait", event}, {"timeout_ms", 15000}}; }
// Orders are taken once the session says it is connected, as the window waits for it.
json wait_connected() { return {{"wait", "global_connection_status"}, {"payload", "connected"}, {"timeout_ms", 15000}}; }

TEST(OrderRoutes, TheCommandAndAStrategyAreCheckedAtTheRouterAgainstTheCatalogue) {
    EnvScope env;
    LoopbackHttp http;
    // Every candle gets the same prices and volume whatever its time; the test needs candles to
    // start the strategy, not particular values.
    http.route("/klines", [](const std::string& target) {
        return zz::testing::kline_page(target,
                                       [](std::int64_t) { return std::string(R"("1.1","1.1003","1.0999","1.1001","10")"); });
    });
    FakeBroker broker(broker_script());
    // Declared after env, http and broker, so an early return from a failed ASSERT destroys the
    // application before the servers it talks to.
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    // The same volume as the first refused command below, so both routes must give the same
    // "Invalid quantity: 1e+308".
    write_strategy("buyhuge", buy_once_wat(1e308));
    const std::int64_t now = wall_ms();
    const json chart{{"symbol", "EURUSD"},     {"interval", "1m"},      {"initial_load_count", 50},
                     {"page_size", 50},        {"trigger_threshold", 5}, {"max_cache_size", 1000},
                     {"enable_storage", false}, {"api_base_url", http.base()}};
    // Lays the extra fields over a valid market buy of 0.1, so a case differs from a good order
    // only in what it names: {"quantity", 150} replaces 0.1, while {"order", "limit"} leaves the
    // price missing.
    const auto order = [](json extra) {
        json p{{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", 0.1}};
        for (auto& [k, v] : extra.items()) p[k] = v;
        return invoke("order", {{"params", p}});
    };
    struct Refused {
        json extra;
        std::string error;
    };
    // The quantities cover both limits and the step: 1e-320 is above zero yet below 0.01, 150
    // exceeds 100, and 0.015 is one and a half steps of 0.01. 1e308 and 2e12 are refused without
    // naming a limit.
    const std::vector<Refused> refused = {
        {{{"quantity", 1e308}}, "Invalid quantity: 1e+308"},
        {{{"quantity", 2e12}}, "Invalid quantity: 2000000000000"},
        {{{"quantity", 1e-320}}, "Invalid quantity: 1e-320 is below the smallest volume of EURUSD, 0.01"},
        {{{"quantity", 150}}, "Invalid quantity: 150 is above the largest volume of EURUSD, 100"},
        {{{"quantity", 0.015}}, "Invalid quantity: 0.015 is not a whole number of EURUSD steps of 0.01"},
        {{{"stop_loss", -1.05}}, "Invalid stop loss: -1.05"},
        {{{"order", "limit"}}, "Limit orders require a price"},
        {{{"order", "limit"}, {"price", -1}}, "Invalid price: -1"},
    };
    std::vector<json> steps = {
        invoke("connect_provider", {{"providerId", "routesbroker"},
                                    {"url", broker.address()},
                                    {"protocol", "tcp"},
                                    {"credentials", {{"account_number", "5003"}, {"password", "pw"}}}}),
        wait_for("watchlist_updated"),
        wait_connected(),
    };
    // No wait follows these, since an order refused at the router gets no answer from the broker.
    // They go in before the valid orders so that reply i belongs to refused[i].
    for (const auto& r : refused) steps.push_back(order(r.extra));
    // With nothing laid over it, this is the plain market buy of 0.1.
    steps.push_back(order(json::object()));
    steps.push_back(wait_for("tcp_order_response"));
    // Carries a positive price, so it passes the router and the refusal has to come from the
    // broker.
    steps.push_back(order({{"order", "limit"}, {"price", 1.05}}));
    steps.push_back(wait_for("tcp_order_response"));
    steps.push_back(invoke("rust_chart_data_lazy_loader_create", {{"instanceId", "EURUSD_1m"}, {"config", chart}}));
    // The window runs from 55 to 5 minutes ago, 50 minutes in all, which matches the count of 50
    // one-minute candles.
    steps.push_back(invoke("rust_chart_data_lazy_loader_execute_request", {{"instanceId", "EURUSD_1m"},
                                                                           {"fromMs", now - 55 * 60'000},
                                                                           {"toMs", now - 5 * 60'000},
                                                                           {"count", 50},
                                                                           {"dataType", "initial"}}));
    steps.push_back(wait_for("chart_data_updated"));
    steps.push_back(wait_for("chart_data_updated"));
    // Registered after the chart has loaded. The refusal of its order is read from the log, not
    // from an event, so a fixed pause follows instead of a wait.
    steps.push_back(invoke("dsl_register_strategy",
                           {{"symbol", "EURUSD"},
                            {"timeframe", "M1"},
                            {"request", {{"tbcPath", "buyhuge.tbc"}, {"instanceId", "ws__buyhuge"}, {"parameters", json::object()}}}}));
    // The strategy trades on its first candle, right away.
    steps.push_back(json{{"sleep_ms", 1500}});
    Recorder run;
    ::testing::internal::CaptureStderr();
    run.script(*app, steps);
    // Ends the capture begun before the script, so the text spans the whole run, including the
    // strategy's tick.
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const auto lines = run.copy();

    std::vector<json> order_replies, responses;
    for (const auto& j : lines) {
        if (j.value("command", "") == "order") order_replies.push_back(j);
        if (j.value("event", "") == "tcp_order_response") responses.push_back(j["payload"]);
    }
    // The two extra replies are those of the valid orders. This must stop the test on a mismatch,
    // because the checks below index into the list.
    ASSERT_EQ(order_replies.size(), refused.size() + 2);
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_FALSE(order_replies[i]["ok"].get<bool>()) << order_replies[i].dump();
        EXPECT_EQ(order_replies[i].value("error", ""), refused[i].error) << order_replies[i].dump();
    }
    // "Order submitted" says only that the order left: the limit order gets it too, and its
    // refusal arrives later as a tcp_order_response.
    EXPECT_EQ(order_replies[refused.size()]["value"], "Order submitted");
    EXPECT_EQ(order_replies[refused.size() + 1]["value"], "Order submitted");
    // The broker's refusal of the limit order, in its own words.
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0]["success"], true);
    EXPECT_EQ(responses[1]["success"], false);
    EXPECT_EQ(responses[1]["message"], "This server executes market orders only: limit orders are refused");
    // The strategy's order was refused before it left, and the log says why.
    EXPECT_NE(errors.find("Strategy order refused: Invalid quantity: 1e+308"), std::string::npos) << errors;

    // What reached the broker: the valid market order and the limit order, nothing else.
    std::vector<bm::TcpPlaceOrder> placed;
    // The broker also records messages of other kinds, for which get_if gives null.
    for (const auto& r : broker.received())
        if (auto* o = std::get_if<bm::TcpPlaceOrder>(&r.message)) placed.push_back(*o);
    // A strategy order that slipped through would appear here as a third entry.
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].quantity, 0.1);
    EXPECT_EQ(placed[1].order_type, "limit");

    // The position opened at the moment of the order.
    auto trade = active_trade_manager(*app->state);
    ASSERT_TRUE(trade);
    auto open = trade->position_store()->get_positions();
    ASSERT_EQ(open.size(), 1u);
    // The cast keeps the subtraction signed, so a stamp slightly before now gives a small negative
    // difference. One minute of slack covers the run, while a stamp in seconds would miss by far.
    EXPECT_LT(std::abs(static_cast<std::int64_t>(open[0].opened_at) - now), 60000) << open[0].opened_at;
    EXPECT_TRUE(app->shutdown());
}

// The account's open position and its closed ones come back with a new
// session of the program: the position from the broker as the session signs
// in, the history from the store, each stamped with the moment it happened.
TEST(OrderRoutes, ANewSessionShowsTheOpenPositionAndTheHistoryAgain) {
    EnvScope env;
    FakeBroker broker(broker_script());
    const std::int64_t now = wall_ms();
    const auto connect = invoke("connect_provider", {{"providerId", "routesbroker"},
                                                     {"url", broker.address()},
                                                     {"protocol", "tcp"},
                                                     {"credentials", {{"account_number", "5004"}, {"password", "pw"}}}});
    const auto market = [](double q) {
        return invoke("order", {{"params", {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", q}}}});
    };
    {
        // The inner scope ends the first application before the second is built on the same state
        // file, workspace and broker.
        auto app = build_application({env.cwd(), env.root() / "app_state.json"});
        Recorder run;
        // The waits make the ids predictable: the buy of 0.1 becomes position 1000 and the buy of
        // 0.2 becomes 1001. The close sells the full 0.1 of position 1000, leaving 1001 open.
        run.script(*app, {connect, wait_for("watchlist_updated"), wait_connected(), market(0.1), wait_for("tcp_order_response"), market(0.2),
                          wait_for("tcp_order_response"),
                          invoke("order", {{"params", {{"symbol", "EURUSD"}, {"side", "sell"}, {"order", "close"},
                                                       {"quantity", 0.1}, {"position_id", 1000}}}}),
                          wait_for("history_update")});
        // The closed position must be in the store before this session ends, since the next one
        // reads its history from there.
        ASSERT_TRUE(trademanager::storage::drain_global_storage(std::chrono::milliseconds(5000)));
        EXPECT_TRUE(app->shutdown());
    }
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    Recorder run;
    // Sends no orders, so the position and the history can only come from the earlier session.
    run.script(*app, {connect, wait_for("watchlist_updated"), wait_for("positions_binary_batch"),
                      wait_for("history_update")});
    auto trade = active_trade_manager(*app->state);
    ASSERT_TRUE(trade);
    auto open = trade->position_store()->get_positions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].position_id, "1001");
    EXPECT_LT(std::abs(static_cast<std::int64_t>(open[0].opened_at) - now), 60000);
    bool history_shown = false;
    // Looks through all the history updates, as position 1000 may be in any of them. The event
    // carries the id as a number, while the position store gives it as text.
    for (const auto& j : run.copy())
        if (j.value("event", "") == "history_update")
            for (const auto& p : j["payload"]["closed_positions"]) {
                history_shown |= p["position_id"] == 1000;
                EXPECT_LT(std::abs(p["closed_at"].get<std::int64_t>() - now), 60000) << p.dump();
            }
    EXPECT_TRUE(history_shown);
    EXPECT_TRUE(app->shutdown());
}

}  // namespace
}  // namespace zz::app
