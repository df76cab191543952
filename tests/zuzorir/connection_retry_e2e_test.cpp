// A broker link lost and not let in again, through the built application:
// the page is told why, then when the next attempt comes, and the link is
// back once the broker lets it in.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fake_broker.hpp"
#include "demo_script.hpp"
#include "support/env_scope.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/venue_script.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using namespace test;

// A status event's text, however the line carries it.
std::string status_of(const json& line) {
    const auto& p = line["payload"];
    if (!p.is_string()) return p.dump();
    auto v = json::parse(p.get<std::string>(), nullptr, false);
    return v.is_string() ? v.get<std::string>() : p.get<std::string>();
}

std::string wait_status(const char* text, int timeout_ms) {
    return json{{"wait", "global_connection_status"}, {"payload", text}, {"timeout_ms", timeout_ms}}.dump();
}

TEST(ConnectionRetry, ALostLinkSaysWhenItTriesAgain) {
    testing::EnvScope env;
    fakebroker::FakeBroker broker(demo_script("Retry-Demo", "EURUSD", 1.10000, 1.10020));
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());

    // Once up, the broker drops the session and refuses new ones until the
    // page has been told of the next attempt.
    std::mutex m;
    bool dropped = false, resumed = false;
    const std::vector<std::string> steps{
        invoke("connect_provider", {{"providerId", "retrybroker"},
                                    {"url", broker.address()},
                                    {"protocol", "tcp"},
                                    {"credentials", {{"account_number", "5001"}, {"password", "pw"}}}}),
        wait_status("connected", 15000),
        wait_status("Retrying in 3s...", 20000),
        wait_status("connected", 20000),
        invoke("stop_provider", json::object()),
    };
    const auto run = run_steps(app->dispatcher, steps, [&](const json& line) {
        if (line.value("event", "") != "global_connection_status") return;
        const auto text = status_of(line);
        std::lock_guard l(m);
        if (text == "connected" && !dropped) {
            dropped = true;
            broker.stop_listening();
            broker.close_connections();
        } else if (text == "Retrying in 3s..." && !resumed) {
            resumed = true;
            broker.resume_listening();
        }
    });
    (void)app->shutdown(std::chrono::seconds(5));
    std::string seen;
    for (const auto& l : run.lines)
        if (l.contains("event") && l["event"] != "market_data_binary_batch" && l["event"] != "market_data_batch")
            seen += l["event"].get<std::string>() + " " + l["payload"].dump() + "\n";
    ASSERT_EQ(run.rc, 0) << seen;

    // In order: up, the refusal said in words, the next attempt's time, up again.
    std::vector<std::string> told;
    for (const auto& l : run.lines) {
        const auto event = l.value("event", "");
        if (event == "connection_error") told.push_back("error");
        if (event != "global_connection_status") continue;
        const auto text = status_of(l);
        if (text == "connected" || text.starts_with("Retrying")) told.push_back(text);
    }
    const auto retry = std::find(told.begin(), told.end(), "Retrying in 3s...");
    ASSERT_NE(retry, told.end()) << seen;
    EXPECT_EQ(told.front(), "connected") << seen;
    EXPECT_NE(std::find(told.begin(), retry, "error"), retry) << "no reason before the retry\n" << seen;
    EXPECT_NE(std::find(retry, told.end(), "connected"), told.end()) << seen;
    EXPECT_EQ(broker.connections(), 2) << seen;
}

}  // namespace
}  // namespace zz::app
