// The link against a loopback TLS server speaking the Open API framing:
// sign-in, start-up requests, pings, subscriptions after a reconnect, and the
// failures that end an attempt or the loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "../peer_support.hpp"
#include "account/connect/ctrader/link.hpp"
#include "account/manager/market_manager.hpp"
#include "account/trademanager/mod.hpp"
#include "support/env_scope.hpp"
#include "support/output_capture.hpp"
#include "support/waiting_sink.hpp"

namespace zz::ctrader {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken = "tok-3f9a1c";

// A self-signed certificate for `san` (the test's trust anchor).
std::pair<std::string, std::string> make_cert(const std::filesystem::path& dir, const std::string& name,
                                              const std::string& san) {
    const auto cert = (dir / (name + ".pem")).string();
    const auto key = (dir / (name + ".key")).string();
    const auto cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '{}' -out '{}' -days 1 "
        "-subj /CN=zz-test -addext subjectAltName={} >/dev/null 2>&1",
        key, cert, san);
    if (std::system(cmd.c_str()) != 0) return {};
    return {cert, key};
}

struct LinkRig {
    zz::testing::EnvScope env;
    std::shared_ptr<zz::testing::WaitingSink> sink = std::make_shared<zz::testing::WaitingSink>();
    std::shared_ptr<trademanager::TradeManager> trade = trademanager::TradeManager::create();
    std::shared_ptr<CTraderService> service;
    std::unique_ptr<connect::test::PythonPeer> peer;
    LinkSettings settings;
    std::pair<std::string, std::string> cert;

    explicit LinkRig(std::vector<std::string> args, std::string san = "IP:127.0.0.1") {
        cert = make_cert(env.root(), "server", san);
        const auto anchor = san == "IP:127.0.0.1" ? cert.first : make_cert(env.root(), "anchor", "IP:127.0.0.1").first;
        args.insert(args.end(), {"--cert", cert.first, "--key", cert.second});
        peer = std::make_unique<connect::test::PythonPeer>("ctrader_peer.py", args);
        trade->set_provider("ctrader");
        service = CTraderService::create(trade, nullptr, {}, Endpoints{"127.0.0.1", "127.0.0.1"});
        ctrader_set_app_handle(*service, sink);
        service->credentials.set(records::CTraderCredentials{.access_token = kToken, .account_id = 42});
        settings.port = static_cast<std::uint16_t>(peer->port());
        settings.extra_ca_file = anchor;
        settings.default_client_id = "configured-client-id";
        settings.default_client_secret = "configured-client-secret";
        settings.connect_limit = 400ms;
        settings.auth_wait = 2s;
        settings.read_limit = 2s;
        settings.silence_limit = 5s;
        settings.ping_period = 150ms;
        settings.monitor_period = 50ms;
        settings.retry_delay = 100ms;
        settings.sync_poll = 10ms;
        settings.sync_polls = 30;
    }
    ~LinkRig() { stop(); }

    void start() { ctrader_start_connection(service, settings); }
    // Stops the loop and its tasks; true when nothing holds the service any more.
    bool stop() {
        if (!service) return true;
        service->reconnect_enabled.set(false);
        ctrader_abort_tasks(*service);
        {
            std::lock_guard l(service->outbound_sender.mutex);
            if (service->outbound_sender.value) service->outbound_sender.value->close();
            service->outbound_sender.value.reset();
        }
        std::weak_ptr<CTraderService> weak = service;
        service->market_manager.get()->dispose();
        service.reset();
        trade.reset();
        for (int i = 0; i < 300 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
        return weak.expired();
    }

    // Payload types the peer saw on connection `conn`, pings and heartbeats aside.
    std::vector<int> types(int conn) const {
        std::vector<int> out;
        for (const auto& l : peer->lines())
            if (l.value("conn", 0) == conn && l.contains("type") && l["type"] != 2104 && l["type"] != 51)
                out.push_back(l["type"]);
        return out;
    }
    std::vector<json> frames(int conn, int type) const {
        std::vector<json> out;
        for (const auto& l : peer->lines())
            if (l.value("conn", 0) == conn && l.value("type", 0) == type) out.push_back(l);
        return out;
    }
    bool wait_frame(int conn, int type, std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
        return poll([&] { return frames(conn, type).size() >= n; }, limit);
    }
    static bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& p : sink->payloads("global_connection_status")) out.push_back(json::parse(p));
        return out;
    }
};

bool has_peer() {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) return false;
    return connect::test::python_has("ssl, asyncio");
}

TEST(CTraderLink, SignsInSynchronisesAndResubscribesAfterADrop) {
    if (!has_peer()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    zz::testing::OutputCapture capture;
    LinkRig rig({"--drop-after", "2133", "--ping-delay", "40"});
    rig.service->market_manager.get()->set_watchlist({"EURUSD"});
    rig.start();
    ASSERT_TRUE(rig.sink->wait_count("global_connection_status", 3));
    ASSERT_TRUE(rig.wait_frame(1, 2135));

    const std::vector<int> startup{2100, 2102, 2121, 2114, 2112, 2160, 2153, 2124, 2127, 2135};
    EXPECT_EQ(rig.types(1), startup);
    // The first ping leaves as soon as the heartbeat starts, right behind the start-up requests.
    std::vector<int> with_pings;
    for (const auto& l : rig.peer->lines())
        if (l.value("conn", 0) == 1 && l.contains("type") && l["type"] != 51) with_pings.push_back(l["type"]);
    ASSERT_GE(with_pings.size(), 9u);
    EXPECT_EQ(with_pings[8], 2104);
    const auto app = rig.frames(1, 2100).at(0)["fields"];
    EXPECT_EQ(app["2"][0], "configured-client-id");
    EXPECT_EQ(app["3"][0], "configured-client-secret");
    const auto account = rig.frames(1, 2102).at(0)["fields"];
    EXPECT_EQ(account["2"][0], 42);
    EXPECT_EQ(account["3"][0], kToken);
    EXPECT_EQ(rig.frames(1, 2127).at(0)["fields"]["3"], json::array({1}));
    EXPECT_EQ(rig.frames(1, 2135).at(0)["fields"]["3"], json::array({12}));
    EXPECT_EQ(rig.frames(1, 2135).at(0)["fields"]["4"], json::array({1}));
    // The server's heartbeat after the sign-in is answered; pings are measured.
    EXPECT_TRUE(rig.wait_frame(1, 51));
    EXPECT_TRUE(rig.wait_frame(1, 2104, 2));
    for (int i = 0; i < 200 && ctrader_ping_time(*rig.service) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(ctrader_ping_time(*rig.service), 40u);
    ASSERT_TRUE(rig.sink->wait_count("account_auth_success", 1));
    EXPECT_EQ(rig.sink->payloads("account_auth_success")[0], "42");
    const std::vector<std::string> first{"Authenticating...", "Fetching Symbol Configs...", "connected"};
    const auto seen = rig.statuses();
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3), first);
    // The spot of the subscribed symbol reached the market manager.
    for (int i = 0; i < 200 && !rig.service->market_manager.get()->lookup_price("EURUSD"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(rig.service->market_manager.get()->lookup_price("EURUSD"));

    // The same name again, and twice in one list: nothing new is subscribed.
    ctrader_subscribe_symbols(*rig.service, {"EURUSD", "EURUSD"});
    // History: the stored account, orders before deals; the peer then drops the link.
    ctrader_history_sync_task(*rig.service, 999, 1000, 0);
    ASSERT_TRUE(rig.wait_frame(1, 2133));
    const auto order_list = rig.frames(1, 2175).at(0)["fields"];
    EXPECT_EQ(order_list["2"][0], 42);
    EXPECT_EQ(order_list["3"][0], 1000);
    EXPECT_GT(order_list["4"][0].get<std::uint64_t>(), 1'700'000'000'000u);
    const std::vector<int> after{2100, 2102, 2121, 2114, 2112, 2160, 2153, 2124, 2127, 2135, 2175, 2133};
    EXPECT_EQ(rig.types(1), after);

    // A new attempt after the drop subscribes again, trend bars included.
    ASSERT_TRUE(rig.wait_frame(2, 2135));
    EXPECT_EQ(rig.frames(2, 2127).size(), 1u);
    ASSERT_TRUE(rig.sink->wait_count("global_connection_status", 7));
    const auto statuses = rig.statuses();
    EXPECT_EQ(statuses[4], "disconnected");
    EXPECT_TRUE(rig.stop());
    const auto out = capture.take();
    EXPECT_EQ(out.find(kToken), std::string::npos);
    EXPECT_EQ(out.find("configured-client-secret"), std::string::npos);
}

// The server takes an order and closes the connection before any answer,
// having carried it out or not: the trader is told the order may or may not
// have been carried out, and after the reconnect what the order list says of
// it; a position it opened comes with the positions.
TEST(CTraderLink, AnOrderUnansweredWhenTheLinkDropsIsCheckedAfterTheReconnect) {
    if (!has_peer()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    struct Case {
        std::vector<std::string> peer;
        std::string outcome;
        bool placed;
    };
    const std::vector<Case> cases = {
        {{"--drop-on", "2106"}, "Order request req_drop_1 was not placed: after the reconnect cTrader has no order of it",
         false},
        {{"--fill-then-drop"},
         "Order request req_drop_1 was placed and filled: after the reconnect cTrader lists order 501 as filled", true},
    };
    for (const auto& c : cases) {
        LinkRig rig(c.peer);
        rig.start();
        ASSERT_TRUE(rig.sink->wait_count("global_connection_status", 3));
        ASSERT_EQ(rig.statuses().back(), "connected");
        auto responses = rig.trade->subscribe_order_responses();
        rig.service->send_frame(build_new_order_req(42, 1, 1, 1, 100000, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt, "req_drop_1"));
        auto r = responses->recv_for(10s);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->success);
        EXPECT_EQ(r->order_id, "req_drop_1");
        EXPECT_EQ(r->message,
                  "Order request req_drop_1: the connection to cTrader dropped before it answered, so it may or may "
                  "not have been carried out; it will be checked when the connection is back");
        r = responses->recv_for(10s);
        ASSERT_TRUE(r.has_value()) << c.outcome;
        EXPECT_EQ(r->order_id, "req_drop_1");
        EXPECT_EQ(r->message, c.outcome);
        EXPECT_EQ(r->success, c.placed);
        // Asked once, on the new connection, under the checks' own id.
        ASSERT_TRUE(rig.wait_frame(2, 2175));
        const auto asked = rig.frames(2, 2175);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]["id"], "order_check");
        EXPECT_EQ(rig.frames(1, 2106)[0]["fields"]["18"][0], "req_drop_1");
        if (c.placed) {
            EXPECT_TRUE(LinkRig::poll([&] { return rig.trade->position_store()->get_position("901").has_value(); }));
        }
        // Told once: the stop says nothing more of it.
        EXPECT_TRUE(rig.stop());
        EXPECT_FALSE(responses->try_recv().has_value());
    }
}

// No connection: the order request is told as not sent, at once.
TEST(CTraderLink, AnOrderWithoutAConnectionIsNotSent) {
    auto trade = trademanager::TradeManager::create();
    auto service = CTraderService::create(trade, nullptr, {}, Endpoints{"127.0.0.1", "127.0.0.1"});
    auto responses = trade->subscribe_order_responses();
    service->send_frame(build_new_order_req(42, 1, 1, 1, 100000, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt, "req_down_1"));
    auto r = responses->try_recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->order_id, "req_down_1");
    EXPECT_EQ(r->message, "Order request req_down_1 was not sent: the connection to cTrader is down");
    // Nothing is left waiting for an answer.
    ctrader_report_unanswered_orders(*service);
    EXPECT_FALSE(responses->try_recv().has_value());
    service->market_manager.get()->dispose();
}

TEST(CTraderLink, HistoryUpToDateOrWithoutAccountSendsNothing) {
    if (!has_peer()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    LinkRig rig({});
    auto queue = ctrader_install_outbound(*rig.service);
    struct Case {
        std::uint64_t from, to;
        bool sent;
    } cases[] = {{5000, 5000, false}, {5000 - 999, 5000, false}, {5000 - 1001, 5000, true}, {0, 999, false}};
    for (const auto& c : cases) {
        ctrader_history_sync_task(*rig.service, 1, c.from, c.to);
        std::size_t queued = 0;
        while (queue->try_pop()) ++queued;
        EXPECT_EQ(queued, c.sent ? 2u : 0u) << c.from;
    }
    rig.service->credentials.set(std::nullopt);
    ctrader_history_sync_task(*rig.service, 1, 0, 100'000);
    EXPECT_FALSE(queue->try_pop());
}

// Failures of an attempt and the loop's answer to each.
TEST(CTraderLink, FailedAttemptsAreRetriedOrEndTheLoop) {
    if (!has_peer()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    struct Case {
        std::vector<std::string> args;
        std::string san;
        std::string log;
        bool terminal;
    } cases[] = {
        {{"--refuse-token", "CH_ACCESS_TOKEN_INVALID"}, "IP:127.0.0.1",
         "ACCESS_TOKEN_INVALID: CH_ACCESS_TOKEN_INVALID (token refused)", true},
        {{"--refuse-token", "CH_CLIENT_AUTH_FAILURE"}, "IP:127.0.0.1", "auth_failed: CH_CLIENT_AUTH_FAILURE (token refused)",
         true},
        // An expired token with no refresh token to trade ends the loop as a refused one.
        {{"--expire-token", kToken}, "IP:127.0.0.1", "ACCESS_TOKEN_INVALID: OA_AUTH_TOKEN_EXPIRED (Access token expired)",
         true},
        // The application's refusal is logged in words, never as its payload's bytes.
        {{"--refuse-app", "CH_CLIENT_AUTH_FAILURE"}, "IP:127.0.0.1",
         "❌ cTrader: Application auth failed with Error Code: 'CH_CLIENT_AUTH_FAILURE', Message: 'client refused'", true},
        // A server under maintenance (the proxy's common error) is tried again.
        {{"--maintenance-first", "1"}, "IP:127.0.0.1",
         "Connection attempt failed: cTrader: Server under maintenance (Server is under maintenance)", false},
        {{"--no-handshake"}, "IP:127.0.0.1", "TLS handshake failed: handshake timed out", false},
        {{}, "DNS:other.example", "TLS handshake failed: ", false},
        {{"--silent-after-auth"}, "IP:127.0.0.1", "❌ cTrader Reader: Read timeout (0.3s)", false},
        {{"--zero-length-after-auth"}, "IP:127.0.0.1", "❌ cTrader Reader: Invalid cTrader frame length: 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        std::string early;
        zz::testing::OutputCapture capture(zz::testing::OutputCapture::Streams::error_only);
        LinkRig rig(c.args, c.san);
        rig.settings.read_limit = 300ms;
        rig.start();
        if (c.terminal) {
            ASSERT_TRUE(rig.sink->wait_count("connection_error", 1));
            EXPECT_EQ(json::parse(rig.sink->payloads("connection_error")[0]), "cTrader authentication failed. Please re-connect.");
            EXPECT_EQ(rig.statuses().back(), "disconnected");
            EXPECT_TRUE(rig.service->terminal_auth_failure.get());
            std::this_thread::sleep_for(rig.settings.retry_delay * 4);
            EXPECT_TRUE(rig.frames(2, 2100).empty()) << "no new attempt";
            EXPECT_FALSE(rig.service->outbound_sender.get());
        } else if (c.args.empty()) {
            // The handshake never completes; the server closes its side. Wait
            // (on a slow machine too) until the attempt has said why it failed.
            LinkRig::poll([&] {
                early += capture.take_so_far();
                return early.find(c.log) != std::string::npos;
            });
            EXPECT_TRUE(rig.frames(1, 2100).empty());
        } else if (c.args[0] == "--no-handshake") {
            EXPECT_TRUE(LinkRig::poll([&] {
                int n = 0;
                for (const auto& l : rig.peer->lines()) n += l.contains("tcp");
                return n >= 2;
            }));
        } else {
            EXPECT_TRUE(rig.wait_frame(2, 2100));
            if (c.args[0] == "--silent-after-auth") {
                EXPECT_TRUE(rig.wait_frame(1, 2104, 2));
            }
        }
        if (!c.args.empty() && c.args[0] == "--maintenance-first") {
            ASSERT_TRUE(rig.sink->wait_count("account_auth_success", 1));
            // Told once, as a maintenance, not as a failed sign-in.
            ASSERT_EQ(rig.sink->payloads("connection_error").size(), 1u);
            EXPECT_NE(json::parse(rig.sink->payloads("connection_error")[0]).get<std::string>().find("under maintenance"),
                      std::string::npos);
            EXPECT_EQ(rig.types(2).at(1), 2102) << "signed in on the second attempt";
        }
        EXPECT_TRUE(rig.stop());
        const auto err = capture.take_all();
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
        EXPECT_EQ(err.find("raw payload"), std::string::npos) << err;
        EXPECT_EQ(err.find('\0'), std::string::npos) << "no raw bytes in the log";
    }
}

// A refused access token is traded for a new one with the held refresh
// token, and the account is signed in with it; the new pair replaces the old.
TEST(CTraderLink, ExpiredTokenIsRefreshedOnce) {
    if (!has_peer()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    LinkRig rig({"--expire-token", kToken});
    rig.service->credentials.set(
        records::CTraderCredentials{.access_token = kToken, .refresh_token = "refresh-1", .account_id = 42});
    std::vector<std::string> asked;
    std::mutex m;
    rig.settings.refresh_tokens = [&](const std::string& refresh) -> std::expected<RefreshedTokens, std::string> {
        std::lock_guard l(m);
        asked.push_back(refresh);
        return RefreshedTokens{.access_token = "fresh-token", .refresh_token = "refresh-2"};
    };
    rig.start();
    ASSERT_TRUE(rig.sink->wait_count("account_auth_success", 1));
    EXPECT_TRUE(rig.sink->payloads("connection_error").empty());
    // The peer writes down what it read on its own time: waited for.
    ASSERT_TRUE(rig.wait_frame(1, 2102)) << "the peer never logged the first sign-in";
    ASSERT_TRUE(rig.wait_frame(2, 2102)) << "the peer never logged the sign-in with the refreshed token";
    EXPECT_EQ(rig.frames(1, 2102).at(0)["fields"]["3"][0], kToken);
    EXPECT_EQ(rig.frames(2, 2102).at(0)["fields"]["3"][0], "fresh-token");
    {
        std::lock_guard l(m);
        EXPECT_EQ(asked, std::vector<std::string>{"refresh-1"});
    }
    const auto creds = rig.service->credentials.get();
    EXPECT_EQ(creds->access_token, "fresh-token");
    EXPECT_EQ(creds->refresh_token, "refresh-2");
    EXPECT_TRUE(rig.stop());

    // A refreshed token that is refused too ends the loop: no refresh after refresh.
    LinkRig again({"--refuse-token", "CH_ACCESS_TOKEN_INVALID"});
    again.service->credentials.set(
        records::CTraderCredentials{.access_token = kToken, .refresh_token = "refresh-1", .account_id = 42});
    int refreshes = 0;
    again.settings.refresh_tokens = [&](const std::string&) -> std::expected<RefreshedTokens, std::string> {
        ++refreshes;
        return RefreshedTokens{.access_token = "also-refused"};
    };
    again.start();
    ASSERT_TRUE(again.sink->wait_count("connection_error", 1));
    EXPECT_EQ(refreshes, 1);
    ASSERT_TRUE(again.wait_frame(2, 2102)) << "the peer never logged the sign-in with the refreshed token";
    EXPECT_EQ(again.frames(2, 2102).at(0)["fields"]["3"][0], "also-refused");
    EXPECT_TRUE(again.frames(3, 2100).empty());
    EXPECT_TRUE(again.stop());
}

TEST(CTraderLink, DurationsAsTheLogWritesThem) {
    EXPECT_EQ(ctrader_duration_text(std::chrono::seconds(60)), "60s");
    EXPECT_EQ(ctrader_duration_text(std::chrono::milliseconds(5000)), "5s");
    EXPECT_EQ(ctrader_duration_text(std::chrono::duration<double>(61.0042)), "61.0042s");
}

}  // namespace
}  // namespace zz::ctrader
