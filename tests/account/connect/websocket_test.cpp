#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/connect/peer_support.hpp"
#include "account/connect/websocket_service.hpp"
#include "account/manager/market_manager.hpp"
#include "account/providers/provider_handler.hpp"
#include "account/trademanager/mod.hpp"
#include "runtime/runtime.hpp"
#include "support/env_scope.hpp"
#include "support/output_capture.hpp"

namespace zz::connect {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PythonPeer;
using test::WaitingSink;

// Tickers the test handler has parsed, shared by every handler it builds.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> tickers;
    bool wait(const std::string& symbol) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] {
            return std::find(tickers.begin(), tickers.end(), symbol) != tickers.end();
        });
    }
};

class TestHandler final : public providers::ProviderHandler {
public:
    TestHandler(std::string kind, std::shared_ptr<Seen> seen) : kind_(std::move(kind)), seen_(std::move(seen)) {}
    std::string name() const override { return kind_; }
    // A Socket.IO event comes whole: {"42": [name, payload]}.
    static const json& payload(const json& v) {
        if (v.is_object() && v.contains("42") && v["42"].is_array() && v["42"].size() > 1) return v["42"][1];
        return v;
    }
    bool is_ticker(const json& m) override {
        const json& v = payload(m);
        return v.is_object() && v.contains("ticker");
    }
    std::optional<records::TickerSnapshot> parse_ticker(const json& m) override {
        const json& v = payload(m);
        records::TickerSnapshot t;
        t.symbol = v["ticker"].get<std::string>();
        t.bid_price = v.value("bid", 0.0);
        t.ask_price = v.value("ask", 0.0);
        {
            std::lock_guard lock(seen_->m);
            seen_->tickers.push_back(t.symbol);
        }
        seen_->cv.notify_all();
        return t;
    }
    bool is_depth(const json& v) override { return v.is_object() && v.contains("depth"); }
    std::optional<records::PriceTick> parse_depth(const json& v) override {
        if (!v["depth"].is_string()) return std::nullopt;
        return records::PriceTick{v["depth"].get<std::string>(), 1.5, 1, 1.7, 1, 1'700'000'000'000};
    }
    std::vector<std::string> build_market_subscription(const std::vector<std::string>&) override {
        // On Socket.IO a subscription is an event packet.
        if (kind_ == "fxcm") return {R"(42["subscribe","GBPUSD"])"};
        return {"sub-1", "sub-2", "sub-3"};
    }
    std::expected<std::string, std::string> build_auth(const std::string& key, const std::string& secret) override {
        if (kind_ == "fxcm") return std::unexpected(std::string("FXCM uses access token authentication, not API key/secret"));
        return json{{"login", key}, {"password", secret}}.dump();
    }
    std::vector<std::string> build_private_subscriptions() override { return {"private-sub"}; }
    bool is_trading_message(const json& v) override { return v.is_object() && (v.contains("id") || v.contains("e")); }
    // An answer to a request: {"id", "status"}, 200 when it succeeded.
    bool is_control_reply(const json& v) override { return v.contains("id") && v.contains("status"); }
    std::optional<std::string> get_request_id(const json& v) override {
        if (!v["id"].is_string()) return std::nullopt;
        return v["id"].get<std::string>();
    }
    bool handle_control_reply(const json& v, const std::string& id, trademanager::TradeManager* tm) override {
        if (!tm) return false;
        tm->handle_tcp_order_response({.success = v.value("status", 0) == 200, .message = "answered", .order_id = id});
        return true;
    }
    // An unanswered order.place is asked after as {"method": "order.status", "params": {"orig": its id}}.
    std::optional<std::string> build_order_check(const std::string& check_id, const std::string& text) override {
        auto v = json::parse(text, nullptr, false);
        if (!v.is_object() || v.value("method", "") != "order.place") return std::nullopt;
        return json{{"id", check_id}, {"method", "order.status"}, {"params", {{"orig", v.value("id", "")}}}}.dump();
    }
    std::optional<providers::OrderCheck> read_order_check(const json& v, std::string_view) override {
        if (!v.contains("result")) return std::nullopt;
        const std::string status = v["result"].value("status", "");
        return providers::OrderCheck{status == "FILLED", "was checked: the venue says " + status};
    }

private:
    std::string kind_;
    std::shared_ptr<Seen> seen_;
};

class WebSocketLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
        providers::install_handler_factory(
            [seen = seen_](std::string_view kind) { return std::make_unique<TestHandler>(std::string(kind), seen); });
    }
    void TearDown() override {
        providers::install_handler_factory({});
        (void)runtime::drain(5s);
    }

    static WebSocketSettings fast() {
        WebSocketSettings s;
        s.start_pause = 10ms;
        s.retry_pause = 200ms;
        s.attempt_deadline = 5s;
        return s;
    }

    std::shared_ptr<WebSocketService> make(const std::string& provider, WebSocketSettings s = fast()) {
        auto ws = WebSocketService::create(provider, std::move(s));
        ws->set_app_handle(sink_);
        ws->set_global_connection_flag([this](bool v) { connected_ = v; });
        return ws;
    }

    static void start(WebSocketService& ws, const std::string& provider, const std::string& url) {
        std::promise<void> p;
        ws.start(provider, url, [&p] { p.set_value(); });
        p.get_future().wait();
    }

    testing::EnvScope env_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::shared_ptr<WaitingSink> sink_ = std::make_shared<WaitingSink>();
    std::atomic<bool> connected_{false};
};

TEST_F(WebSocketLink, LoginGoesFirstThenSubscriptionsSpacedAndTheReplyConnects) {
    PythonPeer peer("ws_peer.py", {"login"});
    ASSERT_GT(peer.port(), 0);
    const std::string url = fmt::format("ws://127.0.0.1:{}/stream", peer.port());
    auto ws = make("vizovud");
    ws->set_trading_config(TradingConfig{"vizovud", url, "acct-7", "pw", "", "spot"});
    start(*ws, "vizovud", url);

    ASSERT_TRUE(peer.wait_texts(4));
    ASSERT_TRUE(sink_->wait("global_connection_status", "\"connected\""));
    ASSERT_TRUE(seen_->wait("EURUSD"));
    EXPECT_TRUE(connected_.load());

    const auto texts = peer.texts();
    EXPECT_EQ(json::parse(texts[0]["text"].get<std::string>())["login"], "acct-7");
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(texts[i]["text"], fmt::format("sub-{}", i));
    // 100 ms apart as sent. The peer stamps a text when it reads it, and a
    // peer held up by a busy machine reads an earlier one late: the bounds
    // leave room for that and still tell spaced sends from a burst.
    EXPECT_GE(texts[3]["t"].get<double>() - texts[1]["t"].get<double>(), 0.1);
    // Once the last one is out (and its pause over).
    for (int i = 0; i < 100 && sink_->named("subscription_status").empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sink_->named("subscription_status").empty());

    ws->stop();
    EXPECT_FALSE(connected_.load());
    EXPECT_EQ(ws->connection_state().kind, WsStateKind::Disconnected);
}

// A plain WebSocket venue speaks JSON only: texts that would be Engine.IO or
// Socket.IO packets on a Socket.IO link go to the handler and are never
// answered as a ping.
TEST_F(WebSocketLink, APlainVenuesTextsAreNotReadAsSocketIoPackets) {
    PythonPeer peer("ws_peer.py", {"plainjson"});
    ASSERT_GT(peer.port(), 0);
    const std::string url = fmt::format("ws://127.0.0.1:{}/v5/public", peer.port());
    testing::OutputCapture capture;
    auto ws = make("bybit");
    start(*ws, "bybit", url);
    ASSERT_TRUE(seen_->wait("EURUSD"));
    // Texts leave in order: had the "2" been answered, the answer would be
    // ahead of this one.
    std::promise<std::expected<void, std::string>> sent;
    ws->send_text("after-the-ticker", [&](std::expected<void, std::string> r) { sent.set_value(std::move(r)); });
    auto r = sent.get_future().get();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(peer.wait_for([](const json& j) { return j.value("text", "") == "after-the-ticker"; }));
    ws->stop();
    const std::string log = capture.take();
    for (const auto& t : peer.texts()) EXPECT_NE(t["text"], "3");
    EXPECT_EQ(log.find("Socket.IO"), std::string::npos) << log;
}

// The venue's words go into the log as one line, its line breaks escaped: a
// reason cannot write a log line of its own.
TEST_F(WebSocketLink, ARefusalWithLineBreaksWritesOneLogLine) {
    PythonPeer peer("ws_peer.py", {"refusebreak"});
    ASSERT_GT(peer.port(), 0);
    const std::string url = fmt::format("ws://127.0.0.1:{}/stream", peer.port());
    testing::OutputCapture capture;
    auto ws = make("vizovud");
    ws->set_trading_config(TradingConfig{"vizovud", url, "acct-7", "pw", "", "spot"});
    start(*ws, "vizovud", url);
    ASSERT_TRUE(sink_->wait("connection_error", json("API key is invalid\r\nFAKE: logged in").dump()));
    ws->stop();
    const std::string log = capture.take();
    EXPECT_NE(log.find("Authentication failed: API key is invalid\\r\\nFAKE: logged in\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nFAKE"), std::string::npos) << log;
    EXPECT_EQ(log.find("\rFAKE"), std::string::npos) << log;
}

TEST_F(WebSocketLink, AVizovudPasswordGoesOnlyOverTlsOrToLoopback) {
    // A documentation address: nothing may be sent there, nor even opened.
    const std::string url = "ws://192.0.2.1:9/";
    auto ws = make("vizovud");
    ws->set_trading_config(TradingConfig{"vizovud", url, "42", "pw", "", "spot"});
    start(*ws, "vizovud", url);
    ASSERT_TRUE(sink_->wait("connection_error", "\"Credentials are sent only over TLS or to a loopback address\"", 2s));
    EXPECT_TRUE(ws->auth_failed());
    EXPECT_FALSE(ws->reconnect_enabled());
    EXPECT_FALSE(connected_.load());
    ws->stop();
}

TEST_F(WebSocketLink, AnAuthReplyOnASocketThatSentNoLoginChangesNothing) {
    PythonPeer peer("ws_peer.py", {"stray"});
    ASSERT_GT(peer.port(), 0);
    auto ws = make("binance");
    start(*ws, "binance", fmt::format("ws://127.0.0.1:{}/", peer.port()));
    // The ticker comes after the stray reply: once it is seen, the reply was handled.
    ASSERT_TRUE(seen_->wait("EURUSD"));
    EXPECT_FALSE(ws->auth_failed());
    EXPECT_TRUE(ws->reconnect_enabled());
    EXPECT_TRUE(sink_->named("connection_error").empty());
    EXPECT_TRUE(connected_.load());
    ws->stop();
}

// Over TLS the venue's certificate must chain to a trusted root: the
// configured extra file makes the test's own one trusted.
TEST_F(WebSocketLink, ATlsVenueIsReachedOnlyWithItsCertificateTrusted) {
    PythonPeer peer("ws_peer.py", {"stray", env_.root().string()});
    ASSERT_GT(peer.port(), 0);
    const std::string url = fmt::format("wss://localhost:{}/", peer.port());
    {
        auto s = fast();
        s.extra_ca_file = (env_.root() / "peer.crt").string();
        auto ws = make("binance", s);
        start(*ws, "binance", url);
        ASSERT_TRUE(seen_->wait("EURUSD"));
        ASSERT_TRUE(peer.wait_texts(3));
        EXPECT_EQ(peer.texts()[0]["text"], "sub-1");
        EXPECT_TRUE(sink_->named("connection_error").empty());
        ws->stop();
    }
    auto ws = make("binance");
    start(*ws, "binance", url);
    // Every attempt (200 ms apart) fails at the TLS handshake, before the
    // venue sees a WebSocket: the first session's opening stays the only one.
    EXPECT_FALSE(peer.wait_for([](const json& j) { return j.value("n", 0) > 1; }, 1500ms));
    EXPECT_FALSE(connected_.load());
    ws->stop();
}

TEST_F(WebSocketLink, SocketIoServerDeliversAnEventThroughTheHandshake) {
    if (!test::python_has("socketio, engineio, aiohttp"))
        GTEST_SKIP() << "python3-socketio, python3-engineio or python3-aiohttp is not installed";
    PythonPeer peer("sio_peer.py");
    ASSERT_GT(peer.port(), 0);
    auto ws = make("fxcm");
    // A query of its own: the handshake's parameters follow with "&".
    start(*ws, "fxcm", fmt::format("ws://127.0.0.1:{}/socketio/?room=a", peer.port()));
    ASSERT_TRUE(seen_->wait("GBPUSD"));
    ASSERT_TRUE(peer.wait_for([](const json& j) { return j.value("event", "") == "connect"; }));
    for (const auto& l : peer.lines())
        if (l.value("event", "") == "connect") {
            const auto q = l["query"].get<std::string>();
            EXPECT_NE(q.find("room=a"), std::string::npos) << q;
            EXPECT_NE(q.find("EIO=4"), std::string::npos) << q;
            EXPECT_EQ(q.find('?'), std::string::npos) << q;
        }
    EXPECT_TRUE(peer.wait_for([](const json& j) { return j.value("event", "") == "subscribe"; }));
    ws->stop();
}

// The trading socket's login is refused while the market socket is still
// opening: the market socket that opens afterwards does not report the
// connection up.
TEST_F(WebSocketLink, AMarketSocketOpeningAfterARefusedLoginLeavesTheConnectionDown) {
    PythonPeer market("ws_peer.py", {"slowopen"});
    PythonPeer trading("ws_peer.py", {"refuse"});
    ASSERT_GT(market.port(), 0);
    ASSERT_GT(trading.port(), 0);
    auto ws = make("binance");
    ws->set_trading_config(
        TradingConfig{"binance", fmt::format("ws://127.0.0.1:{}/ws-api", trading.port()), "key", "secret", "", "spot"});
    start(*ws, "binance", fmt::format("ws://127.0.0.1:{}/ws", market.port()));
    ASSERT_TRUE(sink_->wait("connection_error", "\"API key is invalid\""));
    ASSERT_TRUE(market.wait_for([](const json& j) { return j.value("event", "") == "open"; }, 3s));
    std::this_thread::sleep_for(300ms);
    const auto statuses = sink_->named("global_connection_status");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "\"connected\""), 0);
    EXPECT_FALSE(connected_.load());
    EXPECT_NE(ws->connection_state().kind, WsStateKind::Connected);
    ws->stop();
}

// The stock Socket.IO 4 server (npm `socket.io`), as scripts/install-deps installs it.
PythonPeer stock_socketio(std::vector<std::string> args) {
    return PythonPeer({"/usr/bin/env", "node", test::socketio_server_script()}, std::move(args));
}

std::string lines_of(const PythonPeer& peer) {
    std::string out;
    for (const auto& l : peer.lines()) out += l.dump() + "\n";
    return out;
}

bool session_ended(const PythonPeer& peer) {
    for (const auto& l : peer.lines())
        if (l.contains("ended")) return true;
    return false;
}

// A venue whose plain messages travel over a Socket.IO session (its URL
// says socketio): they go as the standard "message" event both ways, and
// the server keeps the session.
TEST_F(WebSocketLink, PlainVenueMessagesTravelAsSocketIoMessageEvents) {
    if (!test::socketio_server_ready()) GTEST_SKIP() << "the npm socket.io server is not installed";
    PythonPeer peer = stock_socketio({"--path", "/socketio/", "--admit-ms", "30", "--ping-ms", "150", "--echo"});
    ASSERT_GT(peer.port(), 0);
    auto ws = make("binance");
    start(*ws, "binance", fmt::format("ws://127.0.0.1:{}/socketio/", peer.port()));
    ASSERT_TRUE(seen_->wait("sub-3"));
    // The echo can arrive before the server's own line about it is read.
    ASSERT_TRUE(peer.wait_for([](const json& j) { return j.value("event", "") == "message" && j["data"] == "sub-3"; }, 3s));
    std::vector<json> messages;
    for (const auto& l : peer.lines())
        if (l.value("event", "") == "message") messages.push_back(l["data"]);
    EXPECT_EQ(messages, (std::vector<json>{"sub-1", "sub-2", "sub-3"}));
    // Several heartbeats later the session is still the first one.
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(session_ended(peer)) << lines_of(peer);
    EXPECT_TRUE(connected_.load());
    ws->stop();
}

// "transport=websocket": the session opens on the WebSocket itself, with
// nothing to probe or upgrade, and its events flow once the namespace admits it.
TEST_F(WebSocketLink, ASocketIoSessionOpenedOnTheWebSocketItself) {
    if (!test::socketio_server_ready()) GTEST_SKIP() << "the npm socket.io server is not installed";
    PythonPeer peer = stock_socketio({"--admit-ms", "30", "--ping-ms", "150"});
    ASSERT_GT(peer.port(), 0);
    auto ws = make("fxcm");
    start(*ws, "fxcm", fmt::format("ws://127.0.0.1:{}/socket.io/?transport=websocket", peer.port()));
    ASSERT_TRUE(peer.wait_for([](const json& j) { return j.value("event", "") == "subscribe"; }));
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(session_ended(peer)) << lines_of(peer);
    int pongs = 0;
    for (const auto& l : peer.lines()) {
        if (l.contains("query")) {
            EXPECT_EQ(l["transport"], "websocket") << l.dump();
            EXPECT_EQ(l["query"]["transport"], "websocket") << l.dump();
        }
        if (l.contains("pong")) ++pongs;
    }
    EXPECT_GE(pongs, 3);
    ws->stop();
}

// A namespace that refuses the client: the server's words reach the trader,
// and no event is sent on the refused session.
TEST_F(WebSocketLink, ARefusedSocketIoSessionSaysWhy) {
    if (!test::socketio_server_ready()) GTEST_SKIP() << "the npm socket.io server is not installed";
    PythonPeer peer = stock_socketio({"--token", "right-token"});
    ASSERT_GT(peer.port(), 0);
    auto ws = make("fxcm");
    start(*ws, "fxcm", fmt::format("ws://127.0.0.1:{}/socket.io/?access_token=wrong", peer.port()));
    ASSERT_TRUE(sink_->wait("connection_error", "\"The server refused the session: Invalid access token\""));
    EXPECT_TRUE(sink_->named("subscription_status").empty());
    for (const auto& l : peer.lines()) EXPECT_FALSE(l.contains("event")) << l.dump();
    ws->stop();
}

TEST_F(WebSocketLink, ASilentSocketCountsAsALossWithinTwoPingIntervals) {
    PythonPeer peer("ws_peer.py", {"silent"});
    ASSERT_GT(peer.port(), 0);
    auto s = fast();
    s.ping_interval = 100ms;
    s.retry_pause = 5s;
    auto ws = make("binance", s);
    start(*ws, "binance", fmt::format("ws://127.0.0.1:{}/", peer.port()));
    ASSERT_TRUE(sink_->wait("global_connection_status", "\"connected\""));
    ASSERT_TRUE(sink_->wait("connection_error", "\"Connection timeout\"", 5s));
    ASSERT_TRUE(sink_->wait("global_connection_status", "\"disconnected\""));
    EXPECT_FALSE(connected_.load());
    ws->stop();
}

TEST_F(WebSocketLink, BinanceWithTradingConfigurationRunsAnAuthenticatedTradingSocket) {
    PythonPeer peer("ws_peer.py", {"login"});
    ASSERT_GT(peer.port(), 0);
    const std::string url = fmt::format("ws://127.0.0.1:{}/", peer.port());
    auto ws = make("binance");
    ws->set_trading_config(TradingConfig{"binance", url, "key", "secret", "", "spot"});
    start(*ws, "binance", url);
    auto has_text = [&](const std::string& t) {
        return peer.wait_for([t](const json& j) { return j.value("text", "") == t; });
    };
    ASSERT_TRUE(has_text("private-sub"));
    EXPECT_TRUE(has_text(R"({"login":"key","password":"secret"})"));
    // The login's answer arrives on the trading socket, which sent the login:
    // its "connected" comes beside the market socket's, and by then the
    // trading socket forwards orders.
    ASSERT_TRUE(sink_->wait_times("global_connection_status", "\"connected\"", 2));
    ws->trade_manager()->queue_trading_message(R"({"id":"o-1","method":"order.place"})");
    EXPECT_TRUE(has_text(R"({"id":"o-1","method":"order.place"})"));
    ws->stop();
}

// The trading socket closes after taking an order and before answering it:
// the trader is told it may or may not have been carried out and that it
// will be checked; once logged on again the venue is asked, and its answer
// reaches the trader. An order answered before the close is not mentioned
// again, nor a check once answered; an answer to a check in no form the
// venue's reader knows is not taken for an order's answer, and the check
// still unanswered when the link is stopped is said to be unchecked.
TEST_F(WebSocketLink, AnOrderUnansweredWhenTheTradingSocketDropsIsCheckedAfterTheReconnect) {
    PythonPeer peer("ws_peer.py", {"drop"});
    ASSERT_GT(peer.port(), 0);
    const std::string url = fmt::format("ws://127.0.0.1:{}/", peer.port());
    auto ws = make("binance");
    ws->set_trading_config(TradingConfig{"binance", url, "key", "secret", "", "spot"});
    start(*ws, "binance", url);
    ASSERT_TRUE(sink_->wait_times("global_connection_status", "\"connected\"", 2));
    auto responses = ws->trade_manager()->subscribe_order_responses();
    ws->trade_manager()->queue_trading_message(
        R"({"id":"o-1-answered","method":"order.place","params":{"symbol":"BTCUSDT","side":"BUY","type":"MARKET","quantity":"0.001"}})");
    auto answered = responses->recv_for(10s);
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->success) << answered->message;
    EXPECT_EQ(answered->order_id, "o-1-answered");

    ws->trade_manager()->queue_trading_message(
        R"({"id":"o-2-placed","method":"order.place","params":{"symbol":"BTCUSDT","side":"SELL","type":"LIMIT","quantity":"0.002"}})");
    auto dropped = responses->recv_for(10s);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_FALSE(dropped->success);
    EXPECT_EQ(dropped->order_id, "o-2-placed");
    EXPECT_EQ(dropped->message,
              "Sell 0.002 BTCUSDT (LIMIT): the trading connection dropped before the venue answered, so it may or may "
              "not have been carried out; it will be checked when the connection is back");
    auto checked = responses->recv_for(20s);
    ASSERT_TRUE(checked.has_value()) << "no word after the reconnect";
    EXPECT_TRUE(checked->success) << checked->message;
    EXPECT_EQ(checked->order_id, "o-2-placed");
    EXPECT_EQ(checked->message, "Sell 0.002 BTCUSDT (LIMIT) was checked: the venue says FILLED");

    // A second drop: only its own order is checked at the next logon.
    ws->trade_manager()->queue_trading_message(
        R"({"id":"o-3","method":"order.place","params":{"symbol":"BTCUSDT","side":"BUY","type":"MARKET","quantity":"0.003"}})");
    auto second = responses->recv_for(10s);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->order_id, "o-3");
    EXPECT_FALSE(second->success);
    auto asks_for = [](const json& line, const std::string& id) {
        auto v = json::parse(line.value("text", ""), nullptr, false);
        return v.is_object() && v.value("method", "") == "order.status" && v["params"].value("orig", "") == id;
    };
    ASSERT_TRUE(peer.wait_for([&](const json& l) { return asks_for(l, "o-3"); })) << "o-3 was not asked after";
    // Checks go out in the order they were kept: a repeat of o-2-placed's would be seen by now.
    const auto lines = peer.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const json& l) { return asks_for(l, "o-2-placed"); }), 1);
    // The peer answers o-3's check with no result, then o-4 on the same socket:
    // o-4's answer is the next word the trader gets.
    ws->trade_manager()->queue_trading_message(
        R"({"id":"o-4-answered","method":"order.place","params":{"symbol":"BTCUSDT","side":"BUY","type":"MARKET","quantity":"0.004"}})");
    auto fourth = responses->recv_for(10s);
    ASSERT_TRUE(fourth.has_value());
    EXPECT_EQ(fourth->order_id, "o-4-answered") << fourth->message;

    ws->stop();
    auto unchecked = responses->recv_for(5s);
    ASSERT_TRUE(unchecked.has_value());
    EXPECT_FALSE(unchecked->success);
    EXPECT_EQ(unchecked->order_id, "o-3");
    EXPECT_EQ(unchecked->message,
              "Buy 0.003 BTCUSDT (MARKET): not checked, the connection was closed before the venue could be asked; "
              "check your open orders and positions at the venue");
}

TEST_F(WebSocketLink, AnOrderThatCannotBeForwardedIsReportedRejectedToItsSender) {
    auto ws = make("binance");
    ws->attach("binance");
    auto tm = ws->trade_manager();
    ASSERT_TRUE(tm);
    auto responses = tm->subscribe_order_responses();
    tm->queue_trading_message(R"({"id":"o-9","method":"order.place"})");
    auto r = responses->recv_for(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->message, "Trading WebSocket not connected");
    EXPECT_EQ(r->order_id, "o-9");
}

TEST_F(WebSocketLink, DroppingTheServiceEndsItsTasks) {
    PythonPeer peer("ws_peer.py", {"login"});
    ASSERT_GT(peer.port(), 0);
    std::weak_ptr<WebSocketService> weak;
    {
        auto ws = make("binance");
        weak = ws;
        start(*ws, "binance", fmt::format("ws://127.0.0.1:{}/", peer.port()));
        ASSERT_TRUE(sink_->wait("global_connection_status", "\"connected\""));
    }
    EXPECT_TRUE(runtime::drain(5s));
    EXPECT_TRUE(weak.expired());
}

TEST_F(WebSocketLink, MarketMessagesAreRoutedElementByElement) {
    auto ws = make("binance");
    struct Case {
        const char* message;
        std::vector<std::string> tickers;
    };
    const Case cases[] = {
        {R"([{"ticker":"A"},{"ticker":"B"},{"ticker":"C"}])", {"A", "B", "C"}},
        {R"({"stream":"x","data":[{"ticker":"D"},{"ticker":"E"}],"ticker":"IGNORED"})", {"D", "E"}},
        {R"({"stream":"x","data":{"ticker":"F"},"ticker":"G"})", {"G"}},
        {R"({"depth":1})", {}},
        // A ticker that is a quote as well moves the live price too.
        {R"({"ticker":"H","depth":"H"})", {"H"}},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(seen_->m);
            seen_->tickers.clear();
        }
        ws->route_market_json(json::parse(c.message));
        std::lock_guard lock(seen_->m);
        EXPECT_EQ(seen_->tickers, c.tickers) << c.message;
    }
    EXPECT_TRUE(ws->market_manager()->get_price("A").has_value());
    EXPECT_FALSE(ws->market_manager()->get_price("IGNORED").has_value());
    auto quote = ws->market_manager()->lookup_price("H");
    ASSERT_TRUE(quote.has_value());
    EXPECT_EQ(quote->ask, 1.7);
}

// Closed at once for missing credentials: no monitor starts and nothing is
// written to the closed socket.
TEST_F(WebSocketLink, ALoginRefusedBeforeItStartsLeavesNoMonitor) {
    PythonPeer peer("ws_peer.py", {"login"});
    ASSERT_GT(peer.port(), 0);
    const std::string url = fmt::format("ws://127.0.0.1:{}/stream", peer.port());
    auto ws = make("vizovud");
    ::testing::internal::CaptureStdout();
    start(*ws, "vizovud", url);
    const bool refused = sink_->wait("connection_error", "\"Missing login credentials\"");
    ws->stop();
    (void)runtime::drain(5s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(refused) << out;
    EXPECT_EQ(out.find("Starting connection monitor"), std::string::npos) << out;
    EXPECT_EQ(out.find("Bad file descriptor"), std::string::npos) << out;
}

// A peer that resets the connection, plain or over TLS, is a connection
// error the page hears of.
TEST_F(WebSocketLink, APeersResetIsAConnectionError) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        std::vector<std::string> args{"reset"};
        if (tls) args.push_back(env_.root().string());
        PythonPeer peer("ws_peer.py", args);
        ASSERT_GT(peer.port(), 0);
        auto s = fast();
        if (tls) s.extra_ca_file = (env_.root() / "peer.crt").string();
        auto ws = make("binance", s);
        const std::size_t before = sink_->named("connection_error").size();
        start(*ws, "binance", fmt::format("{}://localhost:{}/", tls ? "wss" : "ws", peer.port()));
        EXPECT_TRUE(peer.wait_for([](const json& j) { return j.value("event", "") == "open"; }, 5000ms));
        std::this_thread::sleep_for(800ms);
        ws->stop();
        EXPECT_GT(sink_->named("connection_error").size(), before) << "no connection_error after the reset";
    }
}

TEST_F(WebSocketLink, AuthRepliesOnTheLoginSocket) {
    auto ws = make("vizovud");
    EXPECT_FALSE(ws->handle_auth_response(R"({"type":5})", true));
    EXPECT_FALSE(ws->handle_auth_response("not json", true));
    EXPECT_FALSE(ws->handle_auth_response(R"({"type":"other"})", true));
    EXPECT_TRUE(ws->handle_auth_response(R"({"type":"auth_failed"})", true));
    EXPECT_TRUE(ws->auth_failed());
    EXPECT_FALSE(ws->reconnect_enabled());
    EXPECT_EQ(sink_->named("connection_error"), std::vector<std::string>{"\"Authentication failed\""});
    EXPECT_TRUE(ws->handle_auth_response(R"({"type":"auth_success"})", true));
    EXPECT_FALSE(ws->auth_failed());
    EXPECT_TRUE(connected_.load());
}

TEST(WebSocketText, SocketIoEventPackets) {
    const struct {
        const char* text;
        std::optional<json> array;
    } cases[] = {
        {R"(42["price",{"a":1}])", json::parse(R"(["price",{"a":1}])")},
        {R"(42/prices,["price",1])", json::parse(R"(["price",1])")},
        {R"(42/prices,17["price",1])", json::parse(R"(["price",1])")},
        {R"(4217["tick"])", json::parse(R"(["tick"])")},
        {R"(42/prices["price"])", std::nullopt},
        {R"(42{"a":1})", std::nullopt},
        {"42", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(socketio_event(c.text), c.array) << c.text;
}

TEST(WebSocketText, TransportQueryAndClipping) {
    EXPECT_TRUE(uses_socketio("binance", "wss://h/socketio/x"));
    EXPECT_TRUE(uses_socketio("fxcm", "wss://h/x"));
    EXPECT_FALSE(uses_socketio("FXCM", "wss://h/x"));
    EXPECT_FALSE(uses_socketio("binance", "wss://h/socket.io/"));
    EXPECT_EQ(append_query("ws://h/p", "EIO=4"), "ws://h/p?EIO=4");
    EXPECT_EQ(append_query("ws://h/p?access_token=t", "EIO=4"), "ws://h/p?access_token=t&EIO=4");
    EXPECT_EQ(clip_utf8(std::string(100, 'a'), 100).size(), 100u);
    const std::string crossing = std::string(99, 'a') + "\xC3\xA9" + "zz";  // é straddles bytes 100 and 101
    EXPECT_EQ(clip_utf8(crossing, 100), std::string(99, 'a'));
    EXPECT_EQ(providers::provider_kind("Vizovud"), "binance");
    EXPECT_EQ(providers::provider_kind("vizovud "), "binance");
    EXPECT_EQ(providers::provider_kind("bybit"), "bybit");
}

}  // namespace
}  // namespace zz::connect
