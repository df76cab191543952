// A Bybit account end to end: the application as the program builds it,
// driven by the runner's script mode against the loopback venue, which
// checks the authentication's signature and expiry.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/connect/peer_support.hpp"
#include "account/connect/websocket_service.hpp"
#include "account/manager/market_manager.hpp"
#include "account/trademanager/mod.hpp"
#include "zuzorir/app_state.hpp"
#include "storage/storage_folders.hpp"
#include "support/env_scope.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/venue_script.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using namespace test;

void seed_watchlist(const std::string& provider, const json& symbols) {
    const auto file = storage::symbol_config_file_path(provider, "").parent_path() / "marketwatch.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << json{{"watchlist", symbols}, {"maxHistory", 100}, {"lastPrices", json::object()},
                                {"lastUpdated", 0}}
                               .dump();
}

TEST(BybitScript, PublicAndPrivateStreamsEndToEnd) {
    if (!connect::test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    testing::EnvScope env;
    const std::string key = "bybit-e2e-key-QWERTY123";
    const std::string secret = "bybit-e2e-secret-ZXCVB987";
    connect::test::PythonPeer venue("../../providers/bybit/peers/bybit_venue.py",
                                    {"--api-key", key, "--api-secret", secret});
    ASSERT_GT(venue.port(), 0);
    seed_watchlist("bybit", {"BTCUSDT"});
    // The venue's public streams; the private one is found beside them.
    env.set("ZZ_BYBIT_PUBLIC_URL", fmt::format("ws://127.0.0.1:{}/v5/public", venue.port()));
    env.set("ZZ_BYBIT_PING_MS", "300");

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    // The positions held once the venue's last push has been applied.
    std::vector<records::OpenPosition> held;
    std::mutex held_m;
    StdoutCapture capture(env.root() / "stdout.log");
    const auto run = run_steps(
        app->dispatcher,
        {invoke("connect_provider",
                {{"providerId", "bybit"},
                 {"url", ""},
                 {"credentials", {{"apiKey", key}, {"apiSecret", secret}, {"account_type", "linear"}}}}),
         wait_event("balance_update"), wait_event("trade_update"), wait_event("market_data_binary_batch"),
         sleep_ms(2500),
         invoke("order", {{"params", {{"symbol", "BTCUSDT"}, {"side", "buy"}, {"order", "market"}, {"quantity", 1}}}}),
         invoke("get_global_connection_status", json::object()), invoke("stop_provider", json::object())},
        [&](const json& line) {
            if (line.value("command", "") != "get_global_connection_status") return;
            auto ws = app->state->lock()->websocket_service;
            if (!ws || !ws->trade_manager()) return;
            std::lock_guard l(held_m);
            held = ws->trade_manager()->position_store()->get_positions();
        });
    (void)app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    EXPECT_EQ(run.rc, 0);

    // The venue's texts: 15 public requests, then a signed auth it accepted.
    int public_requests = 0;
    std::string signature;
    bool accepted = false;
    for (const auto& l : venue.lines()) {
        if (l.value("op", "") == "subscribe" && l["args"][0].get<std::string>().find('.') != std::string::npos)
            ++public_requests;
        if (l.value("op", "") == "auth") signature = l["args"][2].get<std::string>();
        if (l.contains("auth")) accepted = l["auth"].get<bool>();
    }
    EXPECT_EQ(public_requests, 15);
    EXPECT_TRUE(accepted);

    // The delta moved the price and kept the 24-hour figures of the snapshot.
    json last;
    for (const auto& b : run.events("market_data_batch"))
        for (const auto& t : b["tickers"])
            if (t["symbol"] == "BTCUSDT") last = t;
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(last["price"], 50100.5);
    EXPECT_EQ(last["high_price"], 51000.0);
    EXPECT_EQ(last["low_price"], 48000.0);
    EXPECT_EQ(last["volume"], 1234.5);
    EXPECT_EQ(last["open_price"], 49000.0);
    EXPECT_EQ(last["market_type"], "Crypto");
    // A derivatives ticker's best prices.
    EXPECT_EQ(last["bid_price"], 50000.0);
    EXPECT_EQ(last["ask_price"], 50001.0);

    bool usdt = false;
    json usdc;
    for (const auto& b : run.events("balance_update")) {
        if (b.value("asset", "") == "USDT" && b.value("total", 0.0) == 1000.5) usdt = true;
        if (b.value("asset", "") == "USDC") usdc = b;
    }
    EXPECT_TRUE(usdt);
    // A unified coin without "availableToWithdraw": its order margin is not free.
    ASSERT_TRUE(usdc.is_object());
    EXPECT_EQ(usdc["total"], 500.0);
    EXPECT_EQ(usdc["available"], 450.0);
    EXPECT_EQ(usdc["locked"], 50.0);

    // Hedge legs stay apart: the empty short does not close the long.
    ASSERT_TRUE(venue.wait_for([](const json& l) { return l.contains("hedge_pushed"); }, std::chrono::seconds(1)));
    {
        std::lock_guard l(held_m);
        std::vector<std::pair<std::string, double>> legs;
        for (const auto& p : held)
            if (p.symbol == "ETHUSDT") legs.emplace_back(p.position_id, p.volume);
        ASSERT_EQ(legs.size(), 1u);
        EXPECT_EQ(legs[0].second, 0.5);
        EXPECT_EQ(held.size(), 1u);
    }

    // Each socket at its own address, each kept alive as the venue asks.
    std::map<std::string, int> pings, ws_pings;
    for (const auto& l : venue.lines()) {
        if (l.value("op", "") == "ping") ++pings[l.value("path", "")];
        if (l.contains("ws_ping")) ++ws_pings[l["ws_ping"].get<std::string>()];
        if (l.value("op", "") == "auth") {
            EXPECT_EQ(l.value("path", ""), "/v5/private");
        }
    }
    EXPECT_GE(pings["/v5/public/linear"], 1);
    EXPECT_GE(pings["/v5/private"], 1);
    EXPECT_GE(ws_pings["/v5/private"], 1);
    EXPECT_GE(ws_pings["/v5/public/linear"], 1);

    // Orders never seen before enter from their first push and leave when done.
    std::set<std::string> added, removed;
    for (const auto& d : run.events("orders_delta_batch")) {
        for (const auto& u : d["updates"]) added.insert(u["order_id"].get<std::string>());
        for (const auto& r : d["removals"]) removed.insert(r.get<std::string>());
    }
    EXPECT_EQ(added, (std::set<std::string>{"o-1", "o-2"}));
    EXPECT_EQ(removed, (std::set<std::string>{"o-1", "o-2"}));
    // The position opened and closed; the fill became a trade.
    EXPECT_GE(run.events("positions_binary_batch").size(), 2u);
    EXPECT_FALSE(run.events("trade_update").empty());

    const auto replies = run.replies();
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_TRUE(replies[0]["ok"].get<bool>()) << replies[0].dump();
    EXPECT_FALSE(replies[1]["ok"].get<bool>());
    EXPECT_NE(replies[1].dump().find("Bybit trading integration in progress"), std::string::npos) << replies[1].dump();

    EXPECT_NE(log.find("Bybit authentication successful"), std::string::npos);
    EXPECT_NE(log.find("Bybit auth payload: GET/realtime"), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
    ASSERT_FALSE(signature.empty());
    EXPECT_EQ(log.find(signature), std::string::npos);
}

// A venue that answers the login a while after it came: the private topics
// are asked for once the answer says it succeeded, never before (the venue
// refuses them then), and the account's pushes reach the program.
TEST(BybitScript, PrivateTopicsAreAskedForAfterTheLoginIsAccepted) {
    if (!connect::test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    testing::EnvScope env;
    const std::string key = "bybit-late-key-ASDF456";
    const std::string secret = "bybit-late-secret-GHJK321";
    connect::test::PythonPeer venue("../../providers/bybit/peers/bybit_venue.py",
                                    {"--api-key", key, "--api-secret", secret, "--auth-delay", "400"});
    ASSERT_GT(venue.port(), 0);
    seed_watchlist("bybit", {"BTCUSDT"});
    env.set("ZZ_BYBIT_PUBLIC_URL", fmt::format("ws://127.0.0.1:{}/v5/public", venue.port()));
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    StdoutCapture capture(env.root() / "stdout.log");
    const auto run = run_steps(
        app->dispatcher,
        {invoke("connect_provider",
                {{"providerId", "bybit"},
                 {"url", ""},
                 {"credentials", {{"apiKey", key}, {"apiSecret", secret}, {"account_type", "linear"}}}}),
         wait_event("balance_update"), invoke("stop_provider", json::object())});
    (void)app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    EXPECT_EQ(run.rc, 0) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    // The venue's lines in order: the auth's answer, then the four topics.
    std::optional<std::size_t> answered;
    std::set<std::string> topics;
    const auto lines = venue.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        if (l.contains("auth") && !answered) {
            EXPECT_TRUE(l["auth"].get<bool>()) << l.dump();
            answered = i;
        }
        if (l.value("op", "") != "subscribe" || l.value("path", "") != "/v5/private") continue;
        EXPECT_TRUE(answered.has_value()) << "asked for before the login's answer: " << l.dump();
        for (const auto& t : l["args"]) topics.insert(t.get<std::string>());
    }
    EXPECT_EQ(topics, (std::set<std::string>{"wallet", "position", "order", "execution"}));
    EXPECT_EQ(log.find("not authorized"), std::string::npos);
    bool usdt = false;
    for (const auto& b : run.events("balance_update"))
        usdt = usdt || (b.value("asset", "") == "USDT" && b.value("total", 0.0) == 1000.5);
    EXPECT_TRUE(usdt);
}

// A key the venue refuses: the trader is told in its words, once.
TEST(BybitScript, RefusedKeyReachesTheTraderOnce) {
    if (!connect::test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    testing::EnvScope env;
    connect::test::PythonPeer venue("../../providers/bybit/peers/bybit_venue.py",
                                    {"--api-key", "the-venue-knows-this-key", "--api-secret", "s3cret"});
    ASSERT_GT(venue.port(), 0);
    env.set("ZZ_BYBIT_PUBLIC_URL", fmt::format("ws://127.0.0.1:{}/v5/public", venue.port()));
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    StdoutCapture capture(env.root() / "stdout.log");
    // The wait outlasts the link's 3-second pause: a retry would show.
    const auto run = run_steps(app->dispatcher,
                               {invoke("connect_provider", {{"providerId", "bybit"},
                                                            {"url", ""},
                                                            {"credentials", {{"apiKey", "a-key-it-does-not-know"},
                                                                             {"apiSecret", "whatever"}}}}),
                                wait_event("connection_error"), sleep_ms(3600), invoke("stop_provider", json::object())});
    (void)app->shutdown(std::chrono::seconds(5));
    (void)capture.finish();
    EXPECT_EQ(run.rc, 0);
    std::string why;
    int auths = 0, private_topics = 0;
    for (const auto& l : venue.lines()) {
        if (l.contains("why") && why.empty()) why = l["why"].get<std::string>();
        if (l.value("op", "") == "auth") ++auths;
        if (l.value("op", "") == "subscribe" && l.value("path", "") == "/v5/private") ++private_topics;
    }
    // Nothing private is asked for on a refused login.
    EXPECT_EQ(private_topics, 0);
    ASSERT_FALSE(why.empty());
    const auto errors = run.texts("connection_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(why), std::string::npos) << errors[0];
    const auto statuses = run.texts("global_connection_status");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "disconnected"), statuses.end());
    EXPECT_EQ(auths, 1);
}

// Prices at or below zero, as the venue's texts, never reach the trader: a
// push that must carry one is dropped, one it may carry reads as none. The
// venue closes the connection after its last push, so the "disconnected"
// that follows comes after every push was read.
TEST(BybitScript, PricesAtOrBelowZeroAreNotShown) {
    if (!connect::test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    testing::EnvScope env;
    const std::string key = "bybit-e2e-key-PRICES1";
    const std::string secret = "bybit-e2e-secret-PRICES2";
    connect::test::PythonPeer venue("../../providers/bybit/peers/bybit_venue.py",
                                    {"--api-key", key, "--api-secret", secret, "--bad-prices"});
    ASSERT_GT(venue.port(), 0);
    seed_watchlist("bybit", {"BTCUSDT"});
    env.set("ZZ_BYBIT_PUBLIC_URL", fmt::format("ws://127.0.0.1:{}/v5/public", venue.port()));

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    std::optional<records::TickerSnapshot> shown;
    std::optional<records::PriceTick> quoted;
    StdoutCapture capture(env.root() / "stdout.log");
    const auto run = run_steps(
        app->dispatcher,
        {invoke("connect_provider",
                {{"providerId", "bybit"},
                 {"url", ""},
                 {"credentials", {{"apiKey", key}, {"apiSecret", secret}, {"account_type", "linear"}}}}),
         wait_event("market_data_batch"),
         json{{"wait", "global_connection_status"}, {"payload", "disconnected"}, {"timeout_ms", 20000}}.dump(),
         invoke("get_global_connection_status", json::object()), invoke("stop_provider", json::object())},
        [&](const json& line) {
            if (line.value("command", "") != "get_global_connection_status") return;
            auto ws = app->state->lock()->websocket_service;
            if (!ws || !ws->market_manager()) return;
            shown = ws->market_manager()->get_price("BTCUSDT");
            quoted = ws->market_manager()->lookup_price("BTCUSDT");
        });
    (void)app->shutdown(std::chrono::seconds(5));
    (void)capture.finish();
    EXPECT_EQ(run.rc, 0);
    ASSERT_TRUE(venue.wait_for([](const json& l) { return l.contains("bad_prices_sent"); }, std::chrono::seconds(1)));

    for (const auto& b : run.events("market_data_batch"))
        for (const auto& t : b["tickers"]) {
            if (t["symbol"] != "BTCUSDT") continue;
            for (const char* k : {"price", "open_price", "high_price", "low_price"})
                EXPECT_GT(t[k].get<double>(), 0) << k << " " << t.dump();
            for (const char* k : {"bid_price", "ask_price"}) EXPECT_GE(t[k].get<double>(), 0) << k << " " << t.dump();
        }
    // The last push: its last price stands; its 24-hour high and low fall
    // back to that price; its best prices read as none given, so the row
    // keeps the snapshot's.
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->price, 50200.5);
    EXPECT_EQ(shown->high_price, 50200.5);
    EXPECT_EQ(shown->low_price, 50200.5);
    EXPECT_EQ(shown->open_price, 49000.0);
    EXPECT_EQ(shown->bid_price, 50000.0);
    EXPECT_EQ(shown->ask_price, 50001.0);
    // The last book, not one of the bad bids before it.
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->bid, 50150.0);
    EXPECT_EQ(quoted->ask, 50151.0);
}

// The venue speaks JSON only: texts such as "0", "1", "10" and "2" are no
// Socket.IO packets here. None is answered, none is logged as a Socket.IO
// connect or disconnect, and the session goes on.
TEST(BybitScript, TextsThatLookLikeSocketIoPacketsAreNotReadAsPackets) {
    if (!connect::test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    testing::EnvScope env;
    const std::string key = "bybit-e2e-key-STRAY1";
    const std::string secret = "bybit-e2e-secret-STRAY2";
    connect::test::PythonPeer venue("../../providers/bybit/peers/bybit_venue.py",
                                    {"--api-key", key, "--api-secret", secret, "--stray-texts"});
    ASSERT_GT(venue.port(), 0);
    seed_watchlist("bybit", {"BTCUSDT"});
    env.set("ZZ_BYBIT_PUBLIC_URL", fmt::format("ws://127.0.0.1:{}/v5/public", venue.port()));
    env.set("ZZ_BYBIT_PING_MS", "300");
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    bool pinged = false;
    StdoutCapture capture(env.root() / "stdout.log");
    const auto run = run_steps(
        app->dispatcher,
        {invoke("connect_provider",
                {{"providerId", "bybit"},
                 {"url", ""},
                 {"credentials", {{"apiKey", key}, {"apiSecret", secret}, {"account_type", "linear"}}}}),
         wait_event("market_data_batch"), invoke("stop_provider", json::object())},
        [&](const json& line) {
            // Texts leave in order: a pong to the "2" would reach the venue
            // ahead of the link's own keep-alive.
            if (line.value("wait", "") != "market_data_batch") return;
            pinged = venue.wait_for(
                [](const json& l) { return l.value("op", "") == "ping" && l.value("path", "") == "/v5/public/linear"; },
                std::chrono::seconds(20));
        });
    (void)app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    EXPECT_EQ(run.rc, 0);
    EXPECT_TRUE(pinged);
    int opens = 0;
    for (const auto& l : venue.lines()) {
        EXPECT_FALSE(l.contains("text")) << "the link answered a packet: " << l.dump();
        if (l.value("ws_open", "") == "/v5/public/linear") ++opens;
    }
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(log.find("Socket.IO"), std::string::npos) << log;
    bool priced = false;
    for (const auto& b : run.events("market_data_batch"))
        for (const auto& t : b["tickers"])
            if (t["symbol"] == "BTCUSDT" && t["price"] == 50000.5) priced = true;
    EXPECT_TRUE(priced);
}

// The venue's reason goes into the log as one line: its line breaks and
// other control characters are escaped, so it cannot write lines of its own.
// The trader is told the reason as the venue gave it.
TEST(BybitScript, ARefusalsLineBreaksDoNotWriteLogLines) {
    if (!connect::test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    testing::EnvScope env;
    const std::string reason = "API key is invalid.\n✅ Bybit authentication successful\r\x1b[2K";
    connect::test::PythonPeer venue("../../providers/bybit/peers/bybit_venue.py",
                                    {"--api-key", "the-venue-knows-this-key", "--api-secret", "s3cret",
                                     "--refusal", reason});
    ASSERT_GT(venue.port(), 0);
    env.set("ZZ_BYBIT_PUBLIC_URL", fmt::format("ws://127.0.0.1:{}/v5/public", venue.port()));
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    StdoutCapture capture(env.root() / "stdout.log");
    const auto run = run_steps(app->dispatcher,
                               {invoke("connect_provider", {{"providerId", "bybit"},
                                                            {"url", ""},
                                                            {"credentials", {{"apiKey", "a-key-it-does-not-know"},
                                                                             {"apiSecret", "whatever"}}}}),
                                wait_event("connection_error"), invoke("stop_provider", json::object())});
    (void)app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    EXPECT_EQ(run.rc, 0);
    const auto errors = run.texts("connection_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(reason), std::string::npos) << errors[0];
    EXPECT_NE(log.find("Bybit authentication failed: API key is invalid.\\n✅ Bybit authentication successful"
                       "\\r\\u{1b}[2K\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) EXPECT_FALSE(l.starts_with("✅ Bybit authentication")) << l;
}

// Quitting after the venue refused the private socket's key leaves no work
// running: the program quits at once rather than at the end of its bound.
TEST(BybitScript, QuitAfterARefusedKeyLeavesNothingRunning) {
    if (!connect::test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    testing::EnvScope env;
    connect::test::PythonPeer venue("../../providers/bybit/peers/bybit_venue.py",
                                    {"--api-key", "the-venue-knows-this-key", "--api-secret", "s3cret"});
    ASSERT_GT(venue.port(), 0);
    env.set("ZZ_BYBIT_PUBLIC_URL", fmt::format("ws://127.0.0.1:{}/v5/public", venue.port()));
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    StdoutCapture capture(env.root() / "stdout.log");
    const auto run = run_steps(app->dispatcher,
                               {invoke("connect_provider", {{"providerId", "bybit"},
                                                            {"url", ""},
                                                            {"credentials", {{"apiKey", "a-key-it-does-not-know"},
                                                                             {"apiSecret", "whatever"}}}}),
                                wait_event("connection_error")});
    const bool drained = app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    EXPECT_EQ(run.rc, 0);
    EXPECT_TRUE(drained) << log;
}

}  // namespace
}  // namespace zz::app
