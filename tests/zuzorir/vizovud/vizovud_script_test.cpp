// A Vizovud account end to end: the application as the program builds it,
// driven by the runner's script mode against a loopback broker that checks
// the login.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/connect/peer_support.hpp"
#include "storage/storage_folders.hpp"
#include "support/env_scope.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/venue_script.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using namespace test;

// The bytes of a positions_binary_batch event's array.
std::string batch_bytes(const json& payload) {
    std::string out;
    if (payload.is_array())
        for (const auto& b : payload) out += static_cast<char>(b.get<int>());
    return out;
}

TEST(VizovudScript, LoginPricesAccountListsAndHistoryEndToEnd) {
    if (!connect::test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    testing::EnvScope env;
    const std::string password = "vz-pass-Secret-771";
    connect::test::PythonPeer venue("../../providers/vizovud/peers/vizovud_venue.py",
                                    {"--account", "42", "--password", password});
    ASSERT_GT(venue.port(), 0);
    const auto file = storage::symbol_config_file_path("vizovud", "").parent_path() / "marketwatch.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"watchlist":["EURUSD"],"maxHistory":100,"lastPrices":{},"lastUpdated":0})";

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const std::string url = fmt::format("ws://127.0.0.1:{}/", venue.port());
    const auto connect = [&](const std::string& pw) {
        return invoke("connect_provider",
                      {{"providerId", "vizovud"}, {"url", url}, {"credentials", {{"apiKey", "+42"}, {"apiSecret", pw}}}});
    };
    StdoutCapture capture(env.root() / "stdout.log");
    const auto run = run_steps(app->dispatcher,
                               {connect(password), wait_event("balance_update"), wait_event("history_positions_update"),
                                wait_event("market_data_batch"), wait_event("market_data_binary_batch"),
                                sleep_ms(500), invoke("stop_provider", json::object()),
                                // A wrong password: refused once, and not tried again.
                                connect("not-the-password"), wait_event("connection_error"), sleep_ms(3800),
                                invoke("stop_provider", json::object())});
    (void)app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    EXPECT_EQ(run.rc, 0);
    for (const auto& r : run.replies()) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();

    int logins = 0, refused = 0;
    for (const auto& l : venue.lines())
        if (l.value("received", "") == "terminal_login") {
            ++logins;
            EXPECT_EQ(l["account"], 42);
            if (!l["password_ok"].get<bool>()) ++refused;
        }
    EXPECT_EQ(logins, 2);
    EXPECT_EQ(refused, 1);

    std::vector<std::string> statuses, errors;
    for (const auto& l : run.lines) {
        const std::string event = l.value("event", "");
        if (event == "global_connection_status") statuses.push_back(l["payload"].dump());
        if (event == "connection_error") errors.push_back(l["payload"].dump());
    }
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), R"("connected")"), statuses.end()) << json(statuses);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Invalid account or password"), std::string::npos) << errors[0];

    json eurusd;
    for (const auto& b : run.events("market_data_batch"))
        for (const auto& t : b["tickers"])
            if (t["symbol"] == "EURUSD") eurusd = t;
    ASSERT_TRUE(eurusd.is_object());
    EXPECT_EQ(eurusd["market_type"], "Mixed");

    bool usd = false;
    for (const auto& b : run.events("balance_update"))
        if (b.value("asset", "") == "USD" && b.value("total", 0.0) == 10000.5) usd = true;
    EXPECT_TRUE(usd);

    // The shorter lists removed order 101 and position 201.
    std::set<std::string> added, removed;
    for (const auto& d : run.events("orders_delta_batch")) {
        for (const auto& u : d["updates"]) added.insert(u["order_id"].get<std::string>());
        for (const auto& r : d["removals"]) removed.insert(r.get<std::string>());
    }
    EXPECT_EQ(added, (std::set<std::string>{"101", "102"}));
    EXPECT_TRUE(removed.contains("101"));
    bool position_removed = false;
    for (const auto& b : run.events("positions_binary_batch"))
        if (batch_bytes(b).find(std::string("\x03\x03" "201", 5)) != std::string::npos) position_removed = true;
    EXPECT_TRUE(position_removed);

    bool closed = false;
    for (const auto& h : run.events("history_positions_update"))
        if (h.dump().find("TakeProfit") != std::string::npos) closed = true;
    EXPECT_TRUE(closed);

    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find("not-the-password"), std::string::npos);
}

}  // namespace
}  // namespace zz::app
