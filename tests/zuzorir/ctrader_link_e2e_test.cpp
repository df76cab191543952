// The cTrader sign-in and link through the application and the script
// runner, against a loopback HTTPS account service and a loopback TLS Open
// API server: OAuth exchange and account list, connect, start-up
// synchronisation, prices, an order, pings, history, a dropped link and the
// reconnection, then the stop; and the account commands' answers.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/connect/ctrader/oauth.hpp"
#include "account/connect/ctrader/service.hpp"
#include "account/connect/peer_support.hpp"
#include "support/env_scope.hpp"
#include "support/output_capture.hpp"
#include "support/waiting_sink.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using connect::test::PythonPeer;

const std::string kToken = "tok/e2e+9 z";
const std::string kSecret = "configured-secret-0123456789";

bool peers_available() {
    return std::system("command -v openssl >/dev/null 2>&1") == 0 && connect::test::python_has("ssl, asyncio");
}

std::pair<std::string, std::string> make_cert(const std::filesystem::path& dir) {
    const auto cert = (dir / "peer.pem").string();
    const auto key = (dir / "peer.key").string();
    const auto cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '{}' -out '{}' -days 1 "
        "-subj /CN=zz-test -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
        key, cert);
    if (std::system(cmd.c_str()) != 0) return {};
    return {cert, key};
}

std::unique_ptr<PythonPeer> account_peer(const zz::testing::EnvScope& env, const std::pair<std::string, std::string>& cert,
                                         const json& answers) {
    const auto file = env.root() / "answers.json";
    zz::testing::EnvScope::write_file(file, answers.dump());
    return std::make_unique<PythonPeer>("ctrader_account_peer.py",
                                        std::vector<std::string>{cert.first, cert.second, file.string()});
}

void settings(zz::testing::EnvScope& env, const std::pair<std::string, std::string>& cert, int account_port) {
    const auto base = fmt::format("https://127.0.0.1:{}", account_port);
    env.set("ZZ_CTRADER_OAUTH_BASE", base);
    env.set("ZZ_CTRADER_ACCOUNT_BASE", base);
    env.set("ZZ_CTRADER_EXTRA_CA_FILE", cert.first);
    env.set("ZZ_CTRADER_CLIENT_ID", "configured-id");
    env.set("ZZ_CTRADER_CLIENT_SECRET", kSecret);
}

// The Open API server's address and the link's short periods.
void link_settings(zz::testing::EnvScope& env, int api_port) {
    env.set("ZZ_CTRADER_DEMO_HOST", "127.0.0.1");
    env.set("ZZ_CTRADER_PORT", std::to_string(api_port));
    env.set("ZZ_CTRADER_MONITOR_PERIOD_MS", "50");
    env.set("ZZ_CTRADER_RETRY_DELAY_MS", "200");
    env.set("ZZ_CTRADER_SYNC_POLL_MS", "20");
}

// Script lines: a command with its arguments, and a wait for an event.
std::string invoke(const char* name, json args) { return json{{"invoke", name}, {"args", std::move(args)}}.dump(); }
std::string wait(const char* event) { return json{{"wait", event}, {"timeout_ms", 60000}}.dump(); }

// Runs the script lines through the script runner and answers what it
// printed; the program's output is held back unless ZZ_TEST_SHOW_LOG is set.
std::vector<json> run_lines(Application& app, const std::vector<std::string>& steps) {
    std::vector<json> lines;
    std::mutex m;
    std::istringstream in(fmt::format("{}\n", fmt::join(steps, "\n")));
    std::optional<zz::testing::OutputCapture> capture;
    if (std::getenv("ZZ_TEST_SHOW_LOG") == nullptr) capture.emplace();
    const tools::LineOut print = [&](const std::string& l) {
        std::lock_guard g(m);
        lines.push_back(json::parse(l));
    };
    const tools::KeptSink kept(print);
    EXPECT_EQ(tools::run_script(in, app.dispatcher, kept.sink(), print), 0);
    std::lock_guard g(m);
    return lines;
}

// The order responses a run printed, every wait checked to have ended well.
std::vector<json> order_responses(const std::vector<json>& lines) {
    std::vector<json> out;
    for (const auto& j : lines) {
        if (j.contains("wait")) {
            EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
        }
        if (j.value("event", "") == "tcp_order_response") out.push_back(j["payload"]);
    }
    return out;
}

json connect_demo_account() {
    return {{"providerId", "ctrader"}, {"url", ""}, {"protocol", "ctrader"},
            {"credentials", {{"access_token", kToken}, {"account_id", 42}, {"is_live", false}, {"client_id", ""}}}};
}

std::vector<std::string> with_value(std::vector<std::string> args, const std::string& value) {
    if (!value.empty()) args.push_back(value);
    return args;
}

// The account service and the Open API server on loopback (the server with
// `option`, how it drops the first link), the application set to them.
struct DropRig {
    zz::testing::EnvScope env;
    std::pair<std::string, std::string> cert = make_cert(env.root());
    std::unique_ptr<PythonPeer> accounts = account_peer(env, cert, json::array());
    PythonPeer api;
    std::unique_ptr<Application> app;

    explicit DropRig(const std::string& option, const std::string& value = "")
        : DropRig(with_value({option}, value)) {}
    explicit DropRig(const std::vector<std::string>& options) : api("ctrader_peer.py", peer_args(options)) {
        settings(env, cert, accounts->port());
        link_settings(env, api.port());
        app = build_application({env.cwd(), env.root() / "app_state.json"});
    }
    std::vector<std::string> peer_args(const std::vector<std::string>& options) const {
        std::vector<std::string> args{"--cert", cert.first, "--key", cert.second};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
    ~DropRig() {
        auto stopped = tools::call(app->dispatcher, "stop_provider", json::object(), nullptr);
        EXPECT_TRUE(stopped && stopped->ok);
        (void)app->shutdown();
    }
};

// Signed in with prices flowing, then a market buy of `lots` EURUSD.
std::vector<std::string> connect_and_buy(double lots = 0.01) {
    return {invoke("connect_provider", connect_demo_account()), wait("account_auth_success"), wait("market_data_batch"),
            invoke("order", {{"params", {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", lots}}}})};
}

std::vector<json> requests(const PythonPeer& peer) {
    std::vector<json> out;
    for (const auto& l : peer.lines())
        if (l.contains("method")) out.push_back(l);
    return out;
}

TEST(CTraderLinkEndToEnd, SignInConnectTradeHistoryReconnectAndStop) {
    if (!peers_available()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    zz::testing::EnvScope env;
    const auto cert = make_cert(env.root());
    ASSERT_FALSE(cert.first.empty());
    auto accounts = account_peer(env, cert, json::array({json::array({200, R"({"accessToken":"tok/e2e+9 z","tokenType":"bearer"})", false}),
                                                         json::array({200, R"({"data":[{"ctidTraderAccountId":42,"isLive":false}]})", false})}));
    PythonPeer api("ctrader_peer.py", {"--cert", cert.first, "--key", cert.second, "--drop-after", "2133",
                                       "--drop-nth", "2", "--ping-delay", "60"});
    settings(env, cert, accounts->port());
    link_settings(env, api.port());
    env.set("ZZ_CTRADER_PING_PERIOD_MS", "150");

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const std::string script = fmt::format(
        "{}\n", fmt::join(std::vector<std::string>{
                               invoke("ctrader_oauth_exchange", {{"code", "c0de/+&x"}, {"clientId", ""}, {"clientSecret", ""},
                                                                 {"redirectUri", "zuzorir://oauth?a=1"}}),
                               invoke("ctrader_get_accounts", {{"accessToken", kToken}}),
                               invoke("connect_provider",
                                      {{"providerId", "ctrader"}, {"url", ""}, {"protocol", "ctrader"},
                                       {"credentials", {{"access_token", kToken}, {"account_id", 42}, {"is_live", false},
                                                        {"client_id", ""}}}}),
                               wait("account_auth_success"),
                               // The new account's default list first, as the trader sees it.
                               wait("watchlist_updated"),
                               // Its prices flowing: the list's own subscription is made.
                               wait("market_data_batch"),
                               invoke("remove_from_watchlist", {{"symbol", "GBPUSD"}}),
                               invoke("add_to_watchlist", {{"symbol", "GBPUSD"}}),
                               wait("market_data_batch"),
                               invoke("order", {{"params", {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"},
                                                            {"quantity", 0.01}}}}),
                               wait("tcp_order_response"),
                               json{{"sleep_ms", 500}}.dump(),
                               invoke("get_ctrader_ping_time", json::object()),
                               invoke("trigger_history_sync", {{"accountNumber", 42}, {"fromTs", 1000}}),
                               wait("history_positions_update"),
                           },
                           "\n"));
    std::vector<json> lines;
    std::mutex m;
    std::istringstream in(script);
    std::string logged;
    // The log is read back for secrets; ZZ_TEST_SHOW_LOG shows it instead.
    std::optional<zz::testing::OutputCapture> capture;
    if (std::getenv("ZZ_TEST_SHOW_LOG") == nullptr) capture.emplace();
    // The drop and the new attempt are read after the script's last step.
    const tools::LineOut print = [&](const std::string& l) {
        std::lock_guard g(m);
        lines.push_back(json::parse(l));
    };
    const tools::KeptSink kept(print);
    EXPECT_EQ(tools::run_script(in, app->dispatcher, kept.sink(), print), 0);
    std::weak_ptr<ctrader::CTraderService> weak = app->state->lock()->ctrader_service;

    std::vector<json> replies, statuses;
    bool prices = false;
    {
        std::lock_guard g(m);
        for (const auto& j : lines) {
            if (j.contains("command")) replies.push_back(j);
            if (j.contains("wait")) {
                EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
            }
            if (j.value("event", "") == "global_connection_status") statuses.push_back(j["payload"]);
            prices = prices || j.value("event", "") == "market_data_batch";
        }
    }
    // The peer dropped the link after the deal list: a new attempt subscribes again.
    const auto frames = [&](int conn, int type) {
        std::vector<json> out;
        for (const auto& l : api.lines())
            if (l.value("conn", 0) == conn && l.value("type", 0) == type) out.push_back(l);
        return out;
    };
    for (int i = 0; i < 6000 && frames(2, 2135).empty(); ++i) std::this_thread::sleep_for(10ms);
    if (frames(2, 2135).empty())
        for (const auto& l : api.lines()) ADD_FAILURE() << l.dump();
    ASSERT_FALSE(frames(2, 2135).empty());
    ASSERT_FALSE(frames(2, 2127).empty());

    EXPECT_TRUE(prices);
    ASSERT_EQ(replies.size(), 8u);
    for (const auto& r : replies) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(replies[0]["value"]["accessToken"], kToken);
    EXPECT_EQ(replies[1]["value"]["data"][0]["ctidTraderAccountId"], 42);
    EXPECT_GE(replies[6]["value"].get<std::uint64_t>(), 60u);

    // The account service saw the form in order, encoded, with the configured pair, and the token in the query.
    const auto http = requests(*accounts);
    ASSERT_EQ(http.size(), 2u);
    EXPECT_EQ(http[0]["method"], "POST");
    EXPECT_EQ(http[0]["path"], "/apps/token");
    EXPECT_EQ(http[0]["content_type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(http[0]["body"], "grant_type=authorization_code&code=c0de%2F%2B%26x&redirect_uri=zuzorir%3A%2F%2Foauth%3Fa%3D1"
                               "&client_id=configured-id&client_secret=" + kSecret);
    EXPECT_EQ(http[1]["path"], "/connect/tradingaccounts");
    EXPECT_EQ(http[1]["query"], "access_token=tok%2Fe2e%2B9%20z");

    // The server saw the start-up requests in order (pings and heartbeats aside).
    std::vector<int> first;
    for (const auto& l : api.lines())
        if (l.value("conn", 0) == 1 && l.contains("type") && l["type"] != 2104 && l["type"] != 51)
            first.push_back(l["type"]);
    ASSERT_GE(first.size(), 10u);
    EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 8),
              (std::vector<int>{2100, 2102, 2121, 2114, 2112, 2160, 2153, 2124}));
    EXPECT_EQ(frames(1, 2100).at(0)["fields"]["2"][0], "configured-id");
    EXPECT_EQ(frames(1, 2102).at(0)["fields"]["3"][0], kToken);
    for (const auto& f : frames(1, 2116)) EXPECT_LE(f["fields"]["3"].size(), 150u);
    EXPECT_FALSE(frames(1, 51).empty()) << "the server's heartbeat is answered";
    // The removal unsubscribed the symbol; adding it again subscribed it alone.
    EXPECT_FALSE(frames(1, 2129).empty());
    bool gbp_alone = false;
    std::string subscribed;
    for (const auto& f : frames(1, 2127)) {
        gbp_alone = gbp_alone || f["fields"]["3"] == json::array({2});
        subscribed += f["fields"]["3"].dump() + " ";
    }
    EXPECT_TRUE(gbp_alone) << "spot subscriptions on the first link: " << subscribed;
    const auto order_at = std::find(first.begin(), first.end(), 2106);
    EXPECT_NE(order_at, first.end());
    // The trigger's requests come after the order; the session's own first sync came before.
    const auto orders = std::find(order_at, first.end(), 2175);
    ASSERT_NE(orders, first.end());
    ASSERT_NE(orders + 1, first.end());
    EXPECT_EQ(*(orders + 1), 2133);
    // The statuses of the drop and the new attempt came after the script's last step.
    for (int i = 0; i < 3000 && statuses.size() < 5; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard g(m);
        statuses.clear();
        for (const auto& j : lines)
            if (j.value("event", "") == "global_connection_status") statuses.push_back(j["payload"]);
    }
    ASSERT_GE(statuses.size(), 5u);
    EXPECT_EQ(statuses[0], "Authenticating...");
    EXPECT_EQ(statuses[1], "Fetching Symbol Configs...");
    EXPECT_EQ(statuses[2], "connected");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "disconnected"), statuses.end());

    // The stop leaves no attempt, task or service behind.
    auto stopped = tools::call(app->dispatcher, "stop_provider", json::object(), nullptr);
    ASSERT_TRUE(stopped && stopped->ok);
    for (int i = 0; i < 3000 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
    const auto seen = api.lines().size();
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(frames(3, 2100).empty());
    (void)seen;
    (void)app->shutdown();
    if (capture) logged = capture->take();
    EXPECT_EQ(logged.find(kToken), std::string::npos);
    EXPECT_EQ(logged.find(kSecret), std::string::npos);
}

// An order the server carries out and then drops the link before answering:
// the trader is told it may or may not have been carried out and will be
// checked, and after the reconnect that it was placed and filled, as the
// server's order list names it by the request's client order id.
TEST(CTraderLinkEndToEnd, AnOrderLeftUnansweredByADropIsCheckedAfterTheReconnect) {
    if (!peers_available()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    DropRig rig("--fill-then-drop");
    ASSERT_FALSE(rig.cert.first.empty());
    ASSERT_TRUE(rig.app->failed_registrations.empty());
    auto steps = connect_and_buy();
    steps.insert(steps.end(), {wait("tcp_order_response"), wait("tcp_order_response")});
    const auto responses = order_responses(run_lines(*rig.app, steps));
    const auto& api = rig.api;
    ASSERT_GE(responses.size(), 2u);
    const std::string id = responses[0].value("order_id", "");
    EXPECT_TRUE(id.starts_with("req_")) << responses[0].dump();
    EXPECT_EQ(responses[0]["message"],
              fmt::format("Order request {}: the connection to cTrader dropped before it answered, so it may or may not "
                          "have been carried out; it will be checked when the connection is back",
                          id));
    EXPECT_FALSE(responses[0]["success"].get<bool>());
    EXPECT_EQ(responses[1].value("order_id", ""), id);
    EXPECT_EQ(responses[1]["message"],
              fmt::format("Order request {} was placed and filled: after the reconnect cTrader lists order 501 as filled",
                          id));
    EXPECT_TRUE(responses[1]["success"].get<bool>());
    // The order went once, under its id as the client order id; the check went on the new link
    // (the peer's lines are read beside its answers: waited for).
    const auto checks_seen = [&] {
        std::size_t n = 0;
        for (const auto& l : api.lines()) n += l.value("type", 0) == 2175 && l.value("id", "") == "order_check";
        return n;
    };
    for (int i = 0; i < 3000 && checks_seen() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::size_t sent = 0, asked = 0;
    for (const auto& l : api.lines()) {
        if (l.value("type", 0) == 2106) {
            ++sent;
            EXPECT_EQ(l["fields"]["18"][0], id);
        }
        if (l.value("type", 0) == 2175 && l.value("id", "") == "order_check") {
            ++asked;
            EXPECT_EQ(l["conn"], 2);
        }
    }
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(asked, 1u);
}

// The same order when the server's order list comes in chunks of two, the
// order in the third: the list is asked again from the latest order of each
// chunk until it holds the order, which is then told as placed and filled.
TEST(CTraderLinkEndToEnd, AnOrderListCutShortIsAskedForTheRestUntilItHoldsTheOrder) {
    if (!peers_available()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    DropRig rig({"--fill-then-drop", "--order-list-chunk", "2"});
    ASSERT_FALSE(rig.cert.first.empty());
    ASSERT_TRUE(rig.app->failed_registrations.empty());
    auto steps = connect_and_buy();
    steps.insert(steps.end(), {wait("tcp_order_response"), wait("tcp_order_response")});
    const auto responses = order_responses(run_lines(*rig.app, steps));
    ASSERT_GE(responses.size(), 2u);
    const std::string id = responses[0].value("order_id", "");
    EXPECT_EQ(responses[1].value("order_id", ""), id);
    EXPECT_EQ(responses[1]["message"],
              fmt::format("Order request {} was placed and filled: after the reconnect cTrader lists order 501 as filled",
                          id));
    EXPECT_TRUE(responses[1]["success"].get<bool>());
    // Three asks over one range, each from where the one before ended: the
    // peer's chunks end at its first other order, then a second later.
    // (the peer's lines are read beside its answers: waited for).
    std::vector<json> asks;
    for (int i = 0; i < 3000 && asks.size() < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(10ms);
        asks.clear();
        for (const auto& l : rig.api.lines())
            if (l.value("type", 0) == 2175 && l.value("id", "") == "order_check") asks.push_back(l["fields"]);
    }
    ASSERT_EQ(asks.size(), 3u) << json(asks).dump();
    const auto from = [&](std::size_t i) { return asks[i]["3"][0].get<std::uint64_t>(); };
    EXPECT_LT(from(0), from(1));
    EXPECT_EQ(from(2), from(1) + 1000);
    for (const auto& a : asks) EXPECT_EQ(a["4"][0], asks[0]["4"][0]);
}

// A server under maintenance for the first two connections: the trader is
// told once that cTrader is in maintenance, until when (the time the server
// gave, in UTC) and that it is tried again, and the third connection signs in.
TEST(CTraderLinkEndToEnd, AServerUnderMaintenanceIsToldAsSuchAndTriedAgain) {
    if (!peers_available()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    DropRig rig("--maintenance-first", "2");
    ASSERT_FALSE(rig.cert.first.empty());
    const auto lines = run_lines(*rig.app, {invoke("connect_provider", connect_demo_account()),
                                            wait("connection_error"), wait("account_auth_success")});
    std::vector<std::string> told, statuses;
    for (const auto& j : lines) {
        if (j.contains("wait")) {
            EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
        }
        if (j.value("event", "") == "connection_error") told.push_back(j["payload"].get<std::string>());
        if (j.value("event", "") == "global_connection_status") statuses.push_back(j["payload"].get<std::string>());
    }
    // The peer's maintenanceEndTimestamp, 1700000000000 ms.
    const std::time_t end = 1'700'000'000;
    std::tm utc{};
    gmtime_r(&end, &utc);
    char until[32];
    std::strftime(until, sizeof until, "%Y-%m-%d %H:%M", &utc);
    ASSERT_EQ(told.size(), 1u) << json(lines).dump();
    EXPECT_EQ(told[0], fmt::format("cTrader is under maintenance until {} UTC: the connection is tried again every 0.2s",
                                   until));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Retrying in 1s..."), 2) << json(statuses).dump();
    std::size_t attempts = 0;
    for (const auto& l : rig.api.lines()) attempts += l.value("type", 0) == 2100;
    EXPECT_EQ(attempts, 3u);
}

// A change of a position's levels the server carries out and then drops the
// link before answering: told as possibly carried out and to be checked, then,
// after the reconnect, carried out as the reconcile lists the position with
// the stop loss asked and no take profit.
TEST(CTraderLinkEndToEnd, AChangeOfLevelsLeftUnansweredByADropIsSettledAfterTheReconnect) {
    if (!peers_available()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    DropRig rig("--amend-then-drop");
    ASSERT_FALSE(rig.cert.first.empty());
    ASSERT_TRUE(rig.app->failed_registrations.empty());
    auto steps = connect_and_buy();
    steps.insert(steps.end(),
                 {wait("tcp_order_response"), wait("positions_binary_batch"),
                  invoke("order", {{"params", {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "modify_sl"},
                                               {"modify_target", "position"}, {"position_id", 901},
                                               {"new_stop_loss", 1.05}, {"quantity", 0.01}}}}),
                  wait("tcp_order_response"), wait("tcp_order_response")});
    const auto responses = order_responses(run_lines(*rig.app, steps));
    ASSERT_GE(responses.size(), 3u);
    const std::string id = responses[1].value("order_id", "");
    EXPECT_TRUE(id.starts_with("req_")) << responses[1].dump();
    EXPECT_EQ(responses[1]["message"],
              fmt::format("Order request {}: the connection to cTrader dropped before it answered, so it may or may not "
                          "have been carried out; it will be checked when the connection is back",
                          id));
    EXPECT_EQ(responses[2].value("order_id", ""), id);
    EXPECT_EQ(responses[2]["message"],
              fmt::format("Order request {} was carried out: after the reconnect cTrader lists position 901 with stop "
                          "loss 1.05 and take profit none",
                          id));
    EXPECT_TRUE(responses[2]["success"].get<bool>());
    // The change went once, on the first link, with the stop loss and no take profit.
    std::size_t sent = 0;
    for (const auto& l : rig.api.lines())
        if (l.value("type", 0) == 2110) {
            ++sent;
            EXPECT_EQ(l["conn"], 1);
            EXPECT_EQ(l["fields"]["4"][0], 1.05);
            EXPECT_FALSE(l["fields"].contains("5"));
        }
    EXPECT_EQ(sent, 1u);
}

// Orders the server carries out in part and then drops the link before
// answering: a buy of which half filled before it expired, one of which half
// filled before it was cancelled, and a close of a whole position of which
// half was closed. After the reconnect each is told as partly carried out,
// with what of it was done, in lots.
TEST(CTraderLinkEndToEnd, OrdersPartlyCarriedOutBeforeADropAreToldWithWhatWasDone) {
    if (!peers_available()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    const double lots = 0.02;  // two of the symbol's volume steps: half of it can fill
    const auto amount = [](double v) { return fmt::format("{}", v); };
    struct Case {
        const char* name;
        const char* option;
        bool close;  // the drop comes at a close of the position the buy opened
        std::string words;
    };
    const std::vector<Case> cases = {
        {"filled in part, then expired", "--part-fill-then-drop=4", false,
         fmt::format("was partly carried out: after the reconnect cTrader lists order 501 with {} of {} filled at 1.1, "
                     "the rest expired",
                     amount(lots / 2), amount(lots))},
        {"filled in part, then cancelled", "--part-fill-then-drop=5", false,
         fmt::format("was partly carried out: after the reconnect cTrader lists order 501 with {} of {} filled at 1.1, "
                     "the rest cancelled",
                     amount(lots / 2), amount(lots))},
        {"a close carried out for half", "--half-close-then-drop", true,
         fmt::format("was partly carried out: after the reconnect cTrader lists position 901 with {} of {} closed, the "
                     "rest {} still open",
                     amount(lots / 2), amount(lots), amount(lots / 2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string option = c.option;
        const auto eq = option.find('=');
        DropRig rig(option.substr(0, eq), eq == std::string::npos ? "" : option.substr(eq + 1));
        ASSERT_FALSE(rig.cert.first.empty());
        ASSERT_TRUE(rig.app->failed_registrations.empty());
        auto steps = connect_and_buy(lots);
        if (c.close)
            steps.insert(steps.end(),
                         {wait("tcp_order_response"), wait("positions_binary_batch"),
                          invoke("order", {{"params", {{"symbol", "EURUSD"}, {"side", "sell"}, {"order", "close"},
                                                       {"position_id", 901}, {"quantity", lots}}}})});
        steps.insert(steps.end(), {wait("tcp_order_response"), wait("tcp_order_response")});
        const auto responses = order_responses(run_lines(*rig.app, steps));
        const std::size_t first = c.close ? 1 : 0;
        ASSERT_GE(responses.size(), first + 2) << json(responses).dump();
        const std::string id = responses[first].value("order_id", "");
        EXPECT_TRUE(id.starts_with("req_")) << responses[first].dump();
        EXPECT_EQ(responses[first]["message"],
                  fmt::format("Order request {}: the connection to cTrader dropped before it answered, so it may or may "
                              "not have been carried out; it will be checked when the connection is back",
                              id));
        EXPECT_EQ(responses[first + 1].value("order_id", ""), id);
        EXPECT_EQ(responses[first + 1]["message"], fmt::format("Order request {} {}", id, c.words));
        EXPECT_TRUE(responses[first + 1]["success"].get<bool>());
    }
}

// The sign-in through the browser: the authorization address with a fresh
// state, the program's link coming back (checked, used once), the code traded
// for tokens kept sealed, the accounts to choose from; then the chosen
// account connected with those tokens, and its expired token refreshed.
TEST(CTraderLinkEndToEnd, BrowserSignInAccountChoiceAndTokenRefresh) {
    if (!peers_available()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    zz::testing::EnvScope env;
    const auto cert = make_cert(env.root());
    ASSERT_FALSE(cert.first.empty());
    // The OAuth and account service as its public guide describes its answers.
    const std::string exchanged =
        R"({"accessToken":"acc-old-71","tokenType":"bearer","expiresIn":2628000,"refreshToken":"ref-1-71","errorCode":null,"description":null})";
    const std::string accounts_answer =
        R"({"data":[{"accountId":42,"accountNumber":3000001,"live":false,"brokerName":"demo","brokerTitle":"Demo Broker","depositCurrency":"USD","traderAccountType":"HEDGED","leverageInCents":10000,"balance":1000000,"deleted":false,"accountStatus":"ACTIVE"},)"
        R"({"accountId":43,"accountNumber":3000002,"live":true,"brokerName":"demo","depositCurrency":"EUR","deleted":true}]})";
    const std::string refreshed =
        R"({"accessToken":"acc-new-72","tokenType":"bearer","expiresIn":2628000,"refreshToken":"ref-2-72","errorCode":null,"description":null})";
    auto accounts = account_peer(env, cert, json::array({json::array({200, exchanged, false}),
                                                         json::array({200, accounts_answer, false}),
                                                         json::array({200, refreshed, false})}));
    PythonPeer api("ctrader_peer.py", {"--cert", cert.first, "--key", cert.second, "--expire-token", "acc-old-71"});
    settings(env, cert, accounts->port());
    env.set("ZZ_CTRADER_AUTHORIZE_URL", fmt::format("https://127.0.0.1:{}/auth", accounts->port()));
    env.set("ZZ_CTRADER_DEMO_HOST", "127.0.0.1");
    env.set("ZZ_CTRADER_PORT", std::to_string(api.port()));
    env.set("ZZ_CTRADER_RETRY_DELAY_MS", "200");
    env.set("ZZ_CTRADER_SYNC_POLL_MS", "20");
    std::optional<zz::testing::OutputCapture> capture;
    if (std::getenv("ZZ_TEST_SHOW_LOG") == nullptr) capture.emplace();
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    auto sink = std::make_shared<zz::testing::WaitingSink>();

    auto started = tools::call(app->dispatcher, "ctrader_sign_in_start", json::object(), nullptr);
    ASSERT_TRUE(started && started->ok) << (started ? started->json : "no reply");
    const std::string url = json::parse(started->json)["url"];
    const std::string prefix = fmt::format("https://127.0.0.1:{}/auth?client_id=configured-id&redirect_uri=zuzorir%3A%2F%2Fctrader%2Foauth"
                                           "&scope=trading&product=web&state=", accounts->port());
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const std::string state = url.substr(prefix.size());
    EXPECT_EQ(state.size(), 64u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto again = tools::call(app->dispatcher, "ctrader_sign_in_start", json::object(), nullptr);
    ASSERT_TRUE(again && again->ok);
    EXPECT_EQ(json::parse(again->json)["url"].get<std::string>().find(state), std::string::npos) << "a fresh state each time";

    const auto complete = [&](const std::string& link) {
        return tools::call(app->dispatcher, "ctrader_sign_in_complete", {{"link", link}}, nullptr);
    };
    // A link whose state the program did not make is refused before anything is sent.
    auto forged = complete("zuzorir://ctrader/oauth?code=stolen&state=" + std::string(64, 'a'));
    ASSERT_TRUE(forged);
    EXPECT_FALSE(forged->ok);
    EXPECT_EQ(json::parse(forged->json), "The cTrader sign-in could not be checked: sign in again from the program");
    EXPECT_TRUE(requests(*accounts).empty());

    const std::string link = "zuzorir://ctrader/oauth?code=c0de-9&state=" + state;
    auto chosen = complete(link);
    ASSERT_TRUE(chosen && chosen->ok) << (chosen ? chosen->json : "no reply");
    const auto list = json::parse(chosen->json);
    ASSERT_EQ(list.size(), 1u) << list.dump();  // the deleted account is not offered
    EXPECT_EQ(list[0]["accountId"], 42);
    EXPECT_EQ(list[0]["live"], false);
    EXPECT_EQ(chosen->json.find("acc-old-71"), std::string::npos) << "no token reaches the page";
    // The same link a second time is refused: each state comes back once.
    auto replayed = complete(link);
    ASSERT_TRUE(replayed);
    EXPECT_FALSE(replayed->ok);

    auto http = requests(*accounts);
    ASSERT_EQ(http.size(), 2u);
    EXPECT_EQ(http[0]["path"], "/apps/token");
    EXPECT_EQ(http[0]["body"], "grant_type=authorization_code&code=c0de-9&redirect_uri=zuzorir%3A%2F%2Fctrader%2Foauth"
                               "&client_id=configured-id&client_secret=" + kSecret);
    EXPECT_EQ(http[1]["path"], "/connect/tradingaccounts");
    EXPECT_EQ(http[1]["query"], "access_token=acc-old-71");
    // Kept sealed beside the interface state.
    const auto kept = env.root() / "ctrader_session.sealed";
    ASSERT_TRUE(std::filesystem::exists(kept));
    std::ifstream in(kept);
    const std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sealed.find("acc-old-71"), std::string::npos);
    EXPECT_EQ(sealed.find("ref-1-71"), std::string::npos);

    // The chosen account, with the kept tokens: the expired one is refreshed.
    auto connected = tools::call(app->dispatcher, "connect_provider",
                                 {{"providerId", "ctrader"}, {"url", ""}, {"protocol", "ctrader"},
                                  {"credentials", {{"access_token", ""}, {"account_id", 42}, {"is_live", false}}}},
                                 sink);
    ASSERT_TRUE(connected && connected->ok) << (connected ? connected->json : "no reply");
    ASSERT_TRUE(sink->wait_count("account_auth_success", 1, 20s));
    EXPECT_TRUE(sink->payloads("connection_error").empty());
    std::vector<std::string> tokens;
    for (const auto& l : api.lines())
        if (l.value("type", 0) == 2102) tokens.push_back(l["fields"]["3"][0]);
    EXPECT_EQ(tokens, (std::vector<std::string>{"acc-old-71", "acc-new-72"}));
    http = requests(*accounts);
    ASSERT_EQ(http.size(), 3u);
    EXPECT_EQ(http[2]["body"], "grant_type=refresh_token&refresh_token=ref-1-71&client_id=configured-id&client_secret=" + kSecret);
    const auto now_kept = ctrader::load_signed_in_tokens(kept);
    ASSERT_TRUE(now_kept);
    EXPECT_EQ(now_kept->access_token, "acc-new-72");
    EXPECT_EQ(now_kept->refresh_token, "ref-2-72");

    auto stopped = tools::call(app->dispatcher, "stop_provider", json::object(), nullptr);
    ASSERT_TRUE(stopped && stopped->ok);
    (void)app->shutdown();
    if (capture) {
        const std::string logged = capture->take();
        for (const char* secret : {"acc-old-71", "ref-1-71", "acc-new-72", "ref-2-72", "c0de-9", kSecret.c_str()})
            EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
}

// Each command's answer to what the service returned.
TEST(CTraderLinkEndToEnd, AccountCommandsAnswerWithTheServiceOrItsFailure) {
    if (!peers_available()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    const std::string page(250, 'x');
    const std::string long_json = R"({"error":")" + std::string(240, 'e') + R"("})";
    struct Case {
        const char* command;
        int status;
        std::string body;
        bool cut;
        std::string value;  // the reply's JSON text when it succeeds
        std::string error;  // else its error
    } cases[] = {
        {"ctrader_refresh_token", 200, R"({"b":1,"a":[2]})", false, R"({"b":1,"a":[2]})", ""},
        {"ctrader_oauth_exchange", 200, "not json", false, "", "Failed to parse token response: "},
        {"ctrader_oauth_exchange", 502, "<!DOCTYPE html><p>bad</p>", false, "",
         "Token exchange failed (502 Bad Gateway): Server returned an error page (502 Bad Gateway). Check your internet or try again later."},
        {"ctrader_oauth_exchange", 400, long_json, false, "",
         "Token exchange failed (400 Bad Request): Server returned an error page (400 Bad Request). Check your internet or try again later."},
        {"ctrader_oauth_exchange", 400, R"({"error":"invalid_grant"})", false, "",
         R"(Token exchange failed (400 Bad Request): {"error":"invalid_grant"})"},
        {"ctrader_refresh_token", 400, "<!DOCTYPE html>" + page, false, "",
         "Token refresh failed (400 Bad Request): <!DOCTYPE html>" + page},
        {"ctrader_get_accounts", 500, "partial", true, "", "Get accounts failed (500 Internal Server Error): "},
        {"ctrader_get_profile", 299, R"([1,2])", false, "[1,2]", ""},
        {"ctrader_get_profile", 499, "x", false, "", "Get profile failed (499 <unknown status code>): x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.status));
        zz::testing::EnvScope env;
        const auto cert = make_cert(env.root());
        auto peer = account_peer(env, cert, json::array({json::array({c.status, c.body, c.cut})}));
        settings(env, cert, peer->port());
        auto app = build_application({env.cwd(), env.root() / "app_state.json"});
        json args = {{"code", "k"}, {"clientId", ""}, {"clientSecret", ""}, {"redirectUri", "r"},
                     {"refreshToken", "rt"}, {"accessToken", "at"}};
        auto r = tools::call(app->dispatcher, c.command, args, nullptr);
        ASSERT_TRUE(r);
        if (!c.value.empty()) {
            EXPECT_TRUE(r->ok) << r->json;
            EXPECT_EQ(r->json, c.value);
        } else {
            EXPECT_FALSE(r->ok);
            const std::string text = json::parse(r->json).get<std::string>();
            if (c.error.ends_with(": ") && c.status == 200) {
                EXPECT_TRUE(text.starts_with(c.error)) << text;
            } else {
                EXPECT_EQ(text, c.error);
            }
        }
        (void)app->shutdown();
    }
    // A plain-http service address is refused before anything is sent.
    zz::testing::EnvScope env;
    env.set("ZZ_CTRADER_ACCOUNT_BASE", "http://127.0.0.1:9");
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    auto r = tools::call(app->dispatcher, "ctrader_get_profile", {{"accessToken", "at"}}, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->json), "Get profile request failed: the service address must use https");
    (void)app->shutdown();
}

}  // namespace
}  // namespace zz::app
