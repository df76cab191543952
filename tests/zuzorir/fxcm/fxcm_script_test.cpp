// An FXCM price feed end to end: the application as the program builds it,
// driven by the runner's script mode against a loopback Socket.IO server
// that admits the access token of the URL.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/connect/peer_support.hpp"
#include "account/providers/provider_handler.hpp"
#include "storage/storage_folders.hpp"
#include "support/env_scope.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/venue_script.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using namespace test;

TEST(FxcmScript, WatchedPairsAreSubscribedAndPricedEndToEnd) {
    if (!connect::test::python_has("socketio, engineio, aiohttp"))
        GTEST_SKIP() << "python3-socketio, python3-engineio or python3-aiohttp is not installed";
    testing::EnvScope env;
    const std::string token = "fxcm-token-9f8e7d6c";
    connect::test::PythonPeer venue("../../providers/fxcm/peers/fxcm_venue.py", {"--token", token});
    ASSERT_GT(venue.port(), 0);
    const auto file = storage::symbol_config_file_path("fxcm", "").parent_path() / "marketwatch.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"watchlist":["EURUSD"],"maxHistory":100,"lastPrices":{},"lastUpdated":0})";

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    // The program's factory: provider names are exact.
    for (const auto& [name, kind] : std::vector<std::pair<std::string, std::string>>{
             {"fxcm", "fxcm"}, {"FXCM", "binance"}, {"bybit", "bybit"}, {"vizovud", "vizovud"}, {"", "binance"}})
        EXPECT_EQ(providers::create_provider_handler(name)->name(), kind) << name;

    StdoutCapture capture(env.root() / "stdout.log");
    const auto url = fmt::format("ws://127.0.0.1:{}/socket.io/?access_token={}", venue.port(), token);
    const auto run = run_steps(app->dispatcher,
                               {invoke("connect_provider", {{"providerId", "fxcm"}, {"url", url}}),
                                wait_event("market_data_binary_batch"), wait_event("market_data_batch"),
                                invoke("stop_provider", json::object())});
    (void)app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    EXPECT_EQ(run.rc, 0);
    for (const auto& r : run.replies()) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();

    json subscribed;
    bool admitted = false;
    for (const auto& l : venue.lines()) {
        if (l.contains("subscribe")) subscribed = l["subscribe"];
        if (l.contains("connect")) admitted = l["connect"].get<bool>();
    }
    EXPECT_TRUE(admitted);
    EXPECT_EQ(subscribed, json::parse(R"({"pairs":["EUR/USD"],"types":["price","tick"]})"));

    json eurusd;
    for (const auto& b : run.events("market_data_batch"))
        for (const auto& t : b["tickers"])
            if (t["symbol"] == "EURUSD") eurusd = t;
    ASSERT_TRUE(eurusd.is_object());
    EXPECT_EQ(eurusd["market_type"], "Forex");
    EXPECT_GT(eurusd["price"].get<double>(), eurusd["bid_price"].get<double>());
    EXPECT_LT(eurusd["price"].get<double>(), eurusd["ask_price"].get<double>());
    EXPECT_EQ(eurusd["high_price"], 1.09);

    EXPECT_EQ(log.find(token), std::string::npos);
}

// Nothing watched: the feed is asked for nothing, not for an empty list of
// pairs, and the session still says it is subscribed.
TEST(FxcmScript, AnEmptyWatchListSubscribesNothing) {
    if (!connect::test::python_has("socketio, engineio, aiohttp"))
        GTEST_SKIP() << "python3-socketio, python3-engineio or python3-aiohttp is not installed";
    testing::EnvScope env;
    const std::string token = "fxcm-token-empty-1a2b";
    connect::test::PythonPeer venue("../../providers/fxcm/peers/fxcm_venue.py", {"--token", token});
    ASSERT_GT(venue.port(), 0);
    const auto file = storage::symbol_config_file_path("fxcm", "").parent_path() / "marketwatch.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"watchlist":[],"maxHistory":100,"lastPrices":{},"lastUpdated":0})";
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    StdoutCapture capture(env.root() / "stdout.log");
    const auto url = fmt::format("ws://127.0.0.1:{}/socket.io/?access_token={}", venue.port(), token);
    const auto run = run_steps(app->dispatcher, {invoke("connect_provider", {{"providerId", "fxcm"}, {"url", url}}),
                                                 wait_event("subscription_status"),
                                                 invoke("stop_provider", json::object())});
    (void)app->shutdown(std::chrono::seconds(5));
    (void)capture.finish();
    EXPECT_EQ(run.rc, 0);
    bool admitted = false;
    for (const auto& l : venue.lines()) {
        EXPECT_FALSE(l.contains("subscribe")) << l.dump();
        if (l.contains("connect")) admitted = l["connect"].get<bool>();
    }
    EXPECT_TRUE(admitted);
}

// The stock Socket.IO 4 server (npm `socket.io`): its namespace admits a
// client a little after the connect packet, pings every 200 ms and ends the
// first three sessions its own ways. Each session must live until the
// server ends it, and each new one subscribes again and brings prices.
TEST(FxcmScript, SessionsWithAStockSocketIoServerLiveAndComeBack) {
    if (!connect::test::socketio_server_ready())
        GTEST_SKIP() << "the npm socket.io server is not installed (scripts/install-deps)";
    testing::EnvScope env;
    const std::string token = "fxcm-token-1a2b3c4d";
    connect::test::PythonPeer venue({"/usr/bin/env", "node", connect::test::socketio_server_script()},
                                    {"--token", token, "--admit-ms", "40", "--ping-ms", "200", "--after-ms", "900",
                                     "--script", "disconnect,close,reset"});
    ASSERT_GT(venue.port(), 0);
    const auto file = storage::symbol_config_file_path("fxcm", "").parent_path() / "marketwatch.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"watchlist":["EURUSD"],"maxHistory":100,"lastPrices":{},"lastUpdated":0})";

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    StdoutCapture capture(env.root() / "stdout.log");
    // As the connection form sends it: the address, and the token beside it.
    const auto url = fmt::format("ws://127.0.0.1:{}/socket.io/", venue.port());
    std::vector<std::string> steps{invoke("connect_provider", {{"providerId", "fxcm"},
                                                               {"url", url},
                                                               {"credentials", {{"access_token", token}}}})};
    for (int i = 0; i < 4; ++i) steps.push_back(wait_event("subscription_status", 15000));
    // Tickers reach the page once a second.
    steps.push_back(sleep_ms(1500));
    steps.push_back(invoke("stop_provider", json::object()));
    const auto run = run_steps(app->dispatcher, steps);
    (void)app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    EXPECT_EQ(run.rc, 0) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);

    std::map<int, json> subscribed;
    std::map<int, std::string> ended;
    int pongs = 0;
    for (const auto& l : venue.lines()) {
        if (l.value("event", "") == "subscribe") subscribed[l["connection"].get<int>()] = l["data"];
        if (l.contains("ended")) ended[l["ended"].get<int>()] = l["reason"].get<std::string>();
        if (l.contains("pong")) ++pongs;
    }
    ASSERT_EQ(subscribed.size(), 4u) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    for (const auto& [n, data] : subscribed)
        EXPECT_EQ(data, json::parse(R"({"pairs":["EUR/USD"],"types":["price","tick"]})")) << n;
    // Ended by the server's script, never by a broken handshake or an unanswered ping.
    EXPECT_EQ(ended[1], "server namespace disconnect");
    // The server's own close frame and reset: its socket reports a close, or
    // an error when a price it was still sending met the closed socket.
    for (int n : {2, 3}) EXPECT_TRUE(ended[n] == "transport close" || ended[n] == "transport error") << ended[n];
    for (const auto& [n, why] : ended) EXPECT_NE(why, "ping timeout") << n;
    EXPECT_GE(pongs, 4 * 3);

    // Prices of every session: each session's own price level (the server
    // adds 0.01 per connection) reaches the program.
    std::set<int> sessions_priced;
    for (const auto& b : run.events("market_data_batch"))
        for (const auto& t : b["tickers"])
            if (t["symbol"] == "EURUSD") {
                const double bid = t["bid_price"].get<double>();
                sessions_priced.insert(static_cast<int>(std::lround((bid - 1.085) / 0.01)));
            }
    for (int n = 1; n <= 4; ++n) EXPECT_TRUE(sessions_priced.count(n)) << n;
    EXPECT_EQ(log.find(token), std::string::npos);
}

// The trader's stop ends the socket with a normal WebSocket Close frame, as
// the stock server's socket reports it (1000; 1006 had it just been dropped).
TEST(FxcmScript, StopClosesTheSocketWithACloseFrame) {
    if (!connect::test::socketio_server_ready())
        GTEST_SKIP() << "the npm socket.io server is not installed (scripts/install-deps)";
    testing::EnvScope env;
    const std::string token = "fxcm-token-close-5e6f";
    connect::test::PythonPeer venue({"/usr/bin/env", "node", connect::test::socketio_server_script()},
                                    {"--token", token});
    ASSERT_GT(venue.port(), 0);
    const auto file = storage::symbol_config_file_path("fxcm", "").parent_path() / "marketwatch.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"watchlist":["EURUSD"],"maxHistory":100,"lastPrices":{},"lastUpdated":0})";
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    StdoutCapture capture(env.root() / "stdout.log");
    const auto url = fmt::format("ws://127.0.0.1:{}/socket.io/?access_token={}", venue.port(), token);
    const auto run = run_steps(app->dispatcher, {invoke("connect_provider", {{"providerId", "fxcm"}, {"url", url}}),
                                                 wait_event("subscription_status"),
                                                 invoke("stop_provider", json::object())});
    EXPECT_EQ(run.rc, 0);
    // The server's lines are read beside the run: waited for.
    std::optional<int> code;
    for (int i = 0; i < 1000 && !code; ++i) {
        for (const auto& l : venue.lines())
            if (l.contains("closed") && l["closed"] == 1) code = l["code"].get<int>();
        if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    ASSERT_TRUE(code.has_value()) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    EXPECT_EQ(*code, 1000);
}

}  // namespace
}  // namespace zz::app
