// An FXCM price feed end to end: the application as the program builds it,
// driven by the runner's script mode against a loopback Socket.IO server
// that admits the access token of the URL.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zz::app
