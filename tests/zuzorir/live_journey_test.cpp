// A trader's session through the built application and the runner's script
// mode, against a broker that answers only what it is asked and a loopback
// kline server: connect, catalogue, default watchlist, subscriptions (again
// after a forced reconnect), quotes, live candles, an order as the broker's
// frame, its answer, the position in the batches, the close and its history,
// a traded symbol taken back onto the watchlist, and a strategy's order.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/manager/market_manager.hpp"
#include "account/connect/peer_support.hpp"
#include "account/protocol/frame.hpp"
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
#include "tester/run.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;
using zz::testing::LoopbackHttp;
namespace bm = records::binary_message;
using fakebroker::FakeBroker;

// Two symbols with a fixed spread each, and answers to orders. The EURUSD spread of 0.0002 decides
// the profit the journey test expects: on 0.1 lot of 100,000 it is 2 USD. Changing the prices or
// the step here moves the expected values further down.
fakebroker::Script broker_script() {
    fakebroker::Script s;
    s.login.auth.account_name = "Demo";
    s.login.auth.account_type = "demo";
    s.login.auth.currency = "USD";
    s.login.auth.server = "Journey-Demo";
    s.login.auth.leverage = 100;
    s.catalogue = {forex_symbol("EURUSD"), forex_symbol("GBPUSD")};
    s.quotes = {{"EURUSD", {1.10000, 1.10020}}, {"GBPUSD", {1.25000, 1.25030}}};
    s.quote_every = std::chrono::milliseconds(40);
    s.quote_step = 0.00001;
    s.answer_orders = true;
    return s;
}

// Flattens the symbol lists of the Subscribe messages one connection sent, in order of arrival.
// Unsubscribe messages are not subtracted and repeats are kept, so the result tells what was ever
// asked for on that connection, not what is subscribed now. Connections count from 0; the one
// after a reconnect is 1.
std::vector<std::string> subscribed(const FakeBroker& broker, int connection) {
    std::vector<std::string> out;
    for (const auto& r : broker.received())
        if (r.connection == connection)
            if (auto* s = std::get_if<bm::Subscribe>(&r.message)) out.insert(out.end(), s->symbols.begin(), s->symbols.end());
    return out;
}

// Buys 0.1 lot on its first tick, once.
constexpr std::string_view kBuyOnceWat = R"(
(module
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (memory (export "memory") 1)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32) (param $n i32) (param $s i32) (param i32 f64 i32 i32)
    (if (f64.eq (f64.load (local.get $s)) (f64.const 0))
      (then
        (f64.store (local.get $s) (f64.const 1))
        (drop (call $buy (i32.const 0) (i32.const 0) (f64.const 0.1) (f64.const 0) (f64.const 0)
                         (i32.const 0) (i32.const 0) (f64.const 0) (f64.const 0))))))
  (func (export "exit") (param i32 i32)))
)";

// Compiles the text to WebAssembly, wraps it with strategy metadata, seals it and writes it to the
// workspace root as the name plus ".tbc", the path the registration step then gives. The ASSERT
// macros return from this function alone: on a failure the calling test is marked failed but runs
// on.
void write_strategy(const std::string& name, std::string_view wat_text) {
    auto root = data::get_workspace_root();
    ASSERT_TRUE(root) << root.error();
    auto wasm = wasm::test::wat(wat_text);
    ASSERT_TRUE(wasm) << wasm.error();
    records::TbcBytecode bc;
    bc.wasm_bytes = *wasm;
    records::StrategyMetadata meta;
    meta.name = name;
    bc.metadata = records::module_metadata::Strategy{meta};
    auto sealed = rustengine::seal_tbc_bytecode(rustengine::ContainerKeys{}, bc);
    ASSERT_TRUE(sealed) << sealed.error();
    // The root may not be there yet; an existing directory is no error.
    std::filesystem::create_directories(*root);
    ASSERT_TRUE(rustengine::write_tbc_file(*root / (name + ".tbc"), *sealed));
}

// The profit of the first position record (type 32) of a batch, if any.
std::optional<double> position_profit(const json& bytes) {
    // The batch is a JSON array of byte values with records laid end to end, so the walk has to
    // start at 0 and step by whole records.
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int t = bytes[i].get<int>();
        // The profit is a double after the type byte and 4 more bytes, so 1 + 4 + 8 = 13 bytes
        // must be there. A record cut short before that falls through to the step below, which
        // runs past the end and gives no value.
        if (t == 32 && i + 13 <= bytes.size()) {
            std::uint8_t raw[8];
            // The bytes are gathered first and copied into the double with memcpy, in the byte
            // order of the machine, because the JSON elements are numbers and not adjacent raw
            // bytes.
            for (int k = 0; k < 8; ++k) raw[k] = static_cast<std::uint8_t>(bytes[i + 5 + k].get<int>());
            double v;
            std::memcpy(&v, raw, 8);
            return v;
        }
        // One type byte plus the body. With a quote first, the position starts at 0 + 1 + 28 = 29,
        // its profit at 34, and the next record at 29 + 1 + 20 = 50. Any type other than 16 and 32
        // is stepped over as 32 bytes, so a new record type needs its length here and in
        // has_record_type().
        i += 1 + (t == 16 ? 28 : t == 32 ? 20 : 32);
    }
    return std::nullopt;
}

// Walks from record to record instead of searching the bytes, since a byte inside a price or an
// amount can have the same value as a type.
bool has_record_type(const json& bytes, int type) {
    // Records after their type byte: 16 quote (28 bytes), 32 position (20), 48 account (32).
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int t = bytes[i].get<int>();
        if (t == type) return true;
        i += 1 + (t == 16 ? 28 : t == 32 ? 20 : 32);
    }
    return false;
}

// The whole session is written down as script lines first, run in one go while a recorder keeps
// what comes out, and judged afterwards from three sides: the messages the broker received, the
// recorded replies and events, and the account's history. The reconnect comes last because it is
// checked on a second connection.
TEST(LiveJourney, ConnectQuoteCandleOrderCloseAndReconnect) {
    EnvScope env;
    // The two servers are declared before the application, so they are destroyed after it and its
    // links never outlive their peers within this scope.
    LoopbackHttp http;
    // Each candle of the history has the same values, whatever its time, at the level of the
    // broker's EURUSD quotes.
    http.route("/klines", [](const std::string& target) {
        return zz::testing::kline_page(target,
                                       [](std::int64_t) { return std::string(R"("1.1","1.1003","1.0999","1.1001","10")"); });
    });
    FakeBroker broker(broker_script());
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    write_strategy("buyonce", kBuyOnceWat);

    // Each step is one JSON object on one line, the form the script runner reads. A wait gives its
    // event up to 15 seconds.
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event) { return json{{"wait", event}, {"timeout_ms", 15000}}.dump(); };
    // The chart request below is placed relative to this moment: from 55 to 5 minutes ago is 50
    // minutes, which at an interval of 1m makes the 50 candles of its count.
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The candles come from the loopback server, and storage is off so that the request has no
    // stored candles to draw on.
    const json chart{{"symbol", "EURUSD"},     {"interval", "1m"},      {"initial_load_count", 50},
                     {"page_size", 50},        {"trigger_threshold", 5}, {"max_cache_size", 1000},
                     {"enable_storage", false}, {"api_base_url", http.base()}};
    const json order{{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", 0.1}};
    // A close goes through the same order command as a purchase. Its position id is written in
    // advance because a script line cannot use an earlier answer; it relies on the broker
    // numbering its first position 1000.
    const json close{{"symbol", "EURUSD"}, {"side", "sell"}, {"order", "close"}, {"quantity", 0.1},
                     {"position_id", 1000}};
    // The order of the steps carries the checks. GBPUSD is removed from the watchlist before it is
    // sold, so that a Subscribe seen after its Unsubscribe shows the position bringing it back.
    // The EURUSD position is closed only after the attempt to remove its symbol.
    std::vector<std::string> steps = {
        invoke("connect_provider", {{"providerId", "journeybroker"},
                                    {"url", broker.address()},
                                    {"protocol", "tcp"},
                                    {"credentials", {{"account_number", "5001"}, {"password", "pw"}}}}),
        wait("watchlist_updated"),
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", "EURUSD_1m"}, {"config", chart}}),
        wait("rust_setup_network_listeners"),
        invoke("rust_chart_data_lazy_loader_execute_request", {{"instanceId", "EURUSD_1m"},
                                                               {"fromMs", now_ms - 55 * 60'000},
                                                               // Minutes behind: the first quote opens a candle.
                                                               {"toMs", now_ms - 5 * 60'000},
                                                               {"count", 50},
                                                               {"dataType", "initial"}}),
        wait("chart_data_updated"),
        wait("chart_data_updated"),  // a live candle from the streamed quotes
        wait("market_data_binary_batch"),
        invoke("add_to_watchlist", {{"symbol", "GBPUSD"}}),
        invoke("order", {{"params", order}}),
        wait("tcp_order_response"),
        wait("positions_binary_batch"),
        json{{"sleep_ms", 300}}.dump(),
        // A symbol with an open position stays on the watchlist.
        invoke("remove_from_watchlist", {{"symbol", "EURUSD"}}),
        invoke("get_watchlist", json::object()),
        invoke("order", {{"params", close}}),
        wait("tcp_order_response"),
        wait("history_update"),
        invoke("remove_from_watchlist", {{"symbol", "GBPUSD"}}),
        json{{"sleep_ms", 200}}.dump(),
        // A position on a symbol off the watchlist brings it back within a second.
        invoke("order", {{"params", json{{"symbol", "GBPUSD"}, {"side", "sell"}, {"order", "market"}, {"quantity", 0.2}}}}),
        wait("tcp_order_response"),
        json{{"sleep_ms", 1500}}.dump(),
        // A compiled strategy on the symbol trades on the live candles.
        invoke("dsl_register_strategy",
               {{"symbol", "EURUSD"}, {"timeframe", "M1"}, {"request", {{"tbcPath", "buyonce.tbc"}, {"instanceId", "ws__buyonce"}, {"parameters", json::object()}}}}),
        wait("tcp_order_response"),
        json{{"sleep_ms", 300}}.dump(),
    };
    std::string script;
    for (const auto& s : steps) script += s + "\n";

    // Shared with the sink: the link's tasks may still emit after the test ends.
    struct Recorder {
        // Guards the lines, which the sink appends to while the test may be reading them.
        std::mutex m;
        std::vector<json> lines;
    };
    auto recorder = std::make_shared<Recorder>();
    // References into the recorder for the checks below; the local pointer keeps them valid to the
    // end of the test, and the sink holds its own share.
    std::mutex& m = recorder->m;
    std::vector<json>& lines = recorder->lines;
    const auto out = [recorder](const std::string& line) {
        // Parsed before the lock is taken, so the lock covers no more than the append.
        auto j = json::parse(line);
        std::lock_guard l(recorder->m);
        recorder->lines.push_back(std::move(j));
    };
    std::istringstream in(script);
    // The text after the comparison is built only when the script fails: event names run on in one
    // line, while replies and other lines are printed whole. It takes the lock because events may
    // still be arriving.
    ASSERT_EQ(tools::run_script(in, app->dispatcher, out), 0) << [&] {
        std::lock_guard l(m);
        std::string all;
        for (const auto& j : lines)
            all += j.contains("event") ? j["event"].get<std::string>() + " " : j.dump() + "\n";
        return all;
    }();

    // The catalogue was asked for exactly once: the broker pushes none unasked.
    const auto received = broker.received();
    int catalogue_requests = 0;
    // A match adds 1 and any other message adds 0.
    for (const auto& r : received) catalogue_requests += std::holds_alternative<bm::SymbolConfigRequest>(r.message);
    EXPECT_EQ(catalogue_requests, 1);
    auto first = subscribed(broker, 0);
    EXPECT_NE(std::find(first.begin(), first.end(), "EURUSD"), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), "GBPUSD"), first.end());

    // The order reached the broker as its exact frame.
    auto placed = broker.wait_message(records::BinaryMessage(bm::TcpPlaceOrder{}).index());
    ASSERT_TRUE(placed);
    // The empty fields are values the order step left out. The last text is not in the step
    // either: the application adds it.
    const records::BinaryMessage expected = bm::TcpPlaceOrder{"EURUSD", "buy", "market", 0.1, {}, {}, {}, "direct_buy"};
    EXPECT_EQ(placed->message, expected);
    // Compared as bytes besides the decoded message, so an encoding that differs but decodes to
    // the same fields is noticed too.
    EXPECT_EQ(placed->frame, protocol::encode_binary_frame(expected));
    // The strategy's order: a second EURUSD buy of 0.1 after the manual one.
    int eurusd_buys = 0;
    // Asks the broker again rather than using the earlier copy, so an order that came in since is
    // counted. The comparison with 0.1 is exact: the quantity must pass unrounded from the JSON
    // step and from the strategy's constant.
    for (const auto& r : broker.received())
        if (auto* o = std::get_if<bm::TcpPlaceOrder>(&r.message))
            eurusd_buys += o->symbol == "EURUSD" && o->side == "buy" && o->quantity == 0.1;
    EXPECT_GE(eurusd_buys, 2);
    // A default message put into the variant yields the index of its type, so no number has to be
    // kept in step with the variant's order.
    auto closed = broker.wait_message(records::BinaryMessage(bm::TcpClosePosition{}).index());
    ASSERT_TRUE(closed);
    EXPECT_EQ(std::get<bm::TcpClosePosition>(closed->message).position_ids, std::vector<std::uint64_t>{1000});
    // GBPUSD: unsubscribed when removed, subscribed again once a position holds it.
    bool unsubscribed = false, taken_up = false;
    // Relies on the order of arrival. For Subscribe, Unsubscribe, Subscribe of GBPUSD only the
    // last one sets taken_up, as earlier subscriptions are passed over until the Unsubscribe is
    // seen.
    for (const auto& r : received) {
        if (auto* u = std::get_if<bm::Unsubscribe>(&r.message)) unsubscribed |= u->symbols == std::vector<std::string>{"GBPUSD"};
        if (auto* s = std::get_if<bm::Subscribe>(&r.message); s && unsubscribed)
            taken_up |= std::find(s->symbols.begin(), s->symbols.end(), "GBPUSD") != s->symbols.end();
    }
    EXPECT_TRUE(unsubscribed);
    EXPECT_TRUE(taken_up);

    std::vector<json> responses, live, batches_after_order;
    bool history = false, order_seen = false;
    {
        std::lock_guard l(m);
        for (const auto& j : lines) {
            if (j.value("command", "") == "order") {
                // Holds for purchase, sale and close alike: the command reports the submission,
                // and the broker's verdict follows as a tcp_order_response.
                EXPECT_EQ(j["value"], "Order submitted") << j.dump();
                order_seen = true;
            }
            if (j.value("command", "") == "get_watchlist") {
                const auto& list = j["value"];
                EXPECT_NE(std::find(list.begin(), list.end(), "EURUSD"), list.end()) << j.dump();
            }
            const std::string event = j.value("event", "");
            if (event == "tcp_order_response") responses.push_back(j["payload"]);
            // The answer to the history request is marked initial; other updates count as live.
            if (event == "chart_data_updated" && j["payload"]["update_type"] != "initial") live.push_back(j["payload"]);
            // Batches are kept from the first order reply on, as the ones before it cannot hold
            // the position.
            if (event == "market_data_binary_batch" && order_seen) batches_after_order.push_back(j["payload"]);
            if (event == "history_update") history = true;
        }
    }
    // One answer each for the manual purchase, the close, the GBPUSD sale and the strategy's
    // purchase: 4.
    ASSERT_GE(responses.size(), 4u);
    for (const auto& r : responses) EXPECT_EQ(r["success"], true) << r.dump();
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.front()["symbol"], "EURUSD");
    EXPECT_NEAR(live.front()["candles"][0]["close"].get<double>(), 1.1, 0.0001);
    EXPECT_TRUE(history);
    EXPECT_TRUE(std::any_of(batches_after_order.begin(), batches_after_order.end(),
                            [](const json& b) { return has_record_type(b, 32); }));
    // Bought 0.1 lot at the ask 1.10020 (or 1.10021), valued at a bid of 1.10000 or 1.10001.
    std::optional<double> profit;
    // The first batch with a position decides. Later ones may hold the GBPUSD position instead,
    // whose profit is a different sum.
    for (const auto& b : batches_after_order)
        if (!profit) profit = position_profit(b);
    ASSERT_TRUE(profit);
    // (1.10000 - 1.10020) x 100,000 x 0.1 = -2.0 USD. One quote step of 0.00001 is worth 0.1 USD,
    // so the neighbouring prices give -1.9 to -2.1, within the tolerance.
    EXPECT_NEAR(*profit, -2.0, 0.25);
    EXPECT_TRUE(std::any_of(batches_after_order.begin(), batches_after_order.end(),
                            [](const json& b) { return has_record_type(b, 48); }));

    // The closed position is in the account's history and its storage.
    auto trade = active_trade_manager(*app->state);
    ASSERT_TRUE(trade);
    std::vector<records::ClosedPosition> kept;
    // The history can fill after the script has ended, so it is polled for up to 5 seconds. 5001
    // is the account number given at the connection.
    ASSERT_TRUE(broker.wait_for(
        [&] {
            kept = trade->history_manager()->closed_positions(5001);
            return !kept.empty();
        },
        std::chrono::milliseconds(5000)));
    EXPECT_EQ(kept.front().position_id, 1000u);
    // Lets pending writes finish before the load below; without it the closed position might not
    // be in the storage yet.
    EXPECT_TRUE(trademanager::storage::drain_global_storage(std::chrono::milliseconds(5000)));
    auto stored = trademanager::storage::global_storage().history->load_closed_positions(5001);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(std::any_of(stored->begin(), stored->end(), [](const auto& p) { return p.position_id == 1000u; }));

    // A lost connection: the next one asks for no catalogue (it is cached)
    // and subscribes the watchlist again.
    broker.close_connections();
    // The link reconnects on its own; the second connection counts as up once it has subscribed at
    // least one symbol.
    ASSERT_TRUE(broker.wait_for([&] { return subscribed(broker, 1).size() >= 1; }, std::chrono::milliseconds(15000)));
    auto again = subscribed(broker, 1);
    EXPECT_NE(std::find(again.begin(), again.end(), "EURUSD"), again.end());
    EXPECT_NE(std::find(again.begin(), again.end(), "GBPUSD"), again.end());  // held by a position
    EXPECT_TRUE(app->shutdown());
}

// A strategy in a back-test trades on the run's simulated broker through the
// live session's router, and reads the run's market through its prices.
void expect_tester_route(AppState& state) {
    records::BacktestConfig config;
    config.symbol = "EURUSD";
    // Added to the run's price to make the ask: 1.2345 + 0.0002 = 1.2347, checked at the end.
    config.spread_model = records::spread_model::Fixed{0.0002};
    auto run = std::make_shared<tester::BacktestRun>(config, "run7",
                                                    std::make_shared<tester::LocalBroker>(5, 10000, 100));
    {
        // Price and time are set under the run's mutex, and the block releases it before the run
        // is registered and traded on.
        std::unique_lock lock(run->mutex);
        run->current_price = 1.2345;
        run->current_time = 1'700'000'000'000;
    }
    ASSERT_TRUE(tester::backtest_registry().insert(run));
    // Takes the run out of the registry on every way out, also when an ASSERT returns early. Both
    // callers use the id run7, and the insert above must succeed for each.
    struct Unregister {
        std::shared_ptr<tester::BacktestRun> run;
        ~Unregister() { tester::backtest_registry().remove(run); }
    } unregister{run};

    auto trade = active_trade_manager(state);
    auto market = active_market_manager(state);
    ASSERT_TRUE(trade && market);
    records::OrderRequest order;
    order.symbol = "EURUSD";
    order.side = records::OrderSide::Buy;
    order.kind = records::OrderKind::Market;
    order.quantity = 0.1;
    // The account id carries the run's id between its prefix and the strategy's part, which leads
    // the order to run7 instead of the broker session.
    order.account_id = "tester_run7_strategy";
    auto result = trade->execute_order(order);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->success);
    // The position is there as soon as the call returns; the count below must then find the same
    // one through the session's trade manager.
    ASSERT_EQ(run->broker->account().positions.size(), 1u);
    EXPECT_EQ(run->broker->account().positions[0].symbol, "EURUSD");
    EXPECT_EQ(trade->position_count(std::string("tester_run7_strategy"), "EURUSD", -1, -1), 1);

    // A run that is gone: the router's own refusal.
    order.account_id = "tester_gone_strategy";
    auto refused = trade->execute_order(order);
    // Accepts either form of refusal: an error, or a result without success.
    EXPECT_FALSE(refused && refused->success);

    auto quote = market->get_price("EURUSD", std::string_view("tester_run7_strategy"));
    ASSERT_TRUE(quote);
    EXPECT_DOUBLE_EQ(quote->bid_price, 1.2345);
    EXPECT_DOUBLE_EQ(quote->ask_price, 1.2347);
    EXPECT_EQ(quote->timestamp, 1'700'000'000'000u);
}

TEST(LiveJourney, TesterAccountsReachTheRunningBacktestFromABrokerSession) {
    EnvScope env;
    auto script = broker_script();
    // The prices checked here are the run's own, so nothing in this test waits for a quote from
    // the broker.
    script.quote_every = std::chrono::milliseconds(0);
    FakeBroker broker(script);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    auto reply = tools::call(app->dispatcher, "connect_provider",
                             {{"providerId", "journeybroker"},
                              {"url", broker.address()},
                              {"protocol", "tcp"},
                              {"credentials", {{"account_number", "5002"}, {"password", "pw"}}}},
                             std::make_shared<tools::ScriptSink>([](const std::string&) {}, true));
    ASSERT_TRUE(reply && reply->ok);
    // Waits for a message of the running session, so the helper does not meet a link that is still
    // connecting.
    ASSERT_TRUE(broker.wait_message(records::BinaryMessage(bm::SymbolConfigRequest{}).index()));
    // A failed ASSERT in the helper ends the helper alone; the checks below still run.
    expect_tester_route(*app->state);
    // Neither the order for the run nor the one for the missing run may reach the real session's
    // broker.
    for (const auto& r : broker.received()) EXPECT_FALSE(std::holds_alternative<bm::TcpPlaceOrder>(r.message));
    EXPECT_TRUE(app->shutdown());
}

// A WebSocket venue's session gets the same links.
TEST(LiveJourney, TesterAccountsReachTheRunningBacktestFromAWebSocketSession) {
    if (!connect::test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    EnvScope env;
    connect::test::PythonPeer peer("ws_peer.py", {"login"});
    ASSERT_GT(peer.port(), 0);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    auto reply = tools::call(app->dispatcher, "connect_provider",
                             {{"providerId", "alpha"},
                              {"url", fmt::format("ws://127.0.0.1:{}/", peer.port())},
                              {"protocol", "websocket"}},
                             std::make_shared<tools::ScriptSink>([](const std::string&) {}, true));
    // The message tests the reply first, since an empty one has no text to show.
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->json : "");
    // The trade manager comes with the service's start.
    for (int i = 0; i < 200 && !active_trade_manager(*app->state); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    expect_tester_route(*app->state);
    EXPECT_TRUE(app->shutdown());
}

}  // namespace
}  // namespace zz::app
