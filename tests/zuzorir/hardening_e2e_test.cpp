// The program as built by build_application(): quitting, strategy
// registration and order checks against local peers.
#include "zuzorir/application.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "commands/invoke_helpers.hpp"
#include "support/env_scope.hpp"

namespace zz::app {
namespace {
namespace fs = std::filesystem;
using commands::test_support::call;
using commands::test_support::err_text;
using nlohmann::json;
using zz::testing::EnvScope;

// A port on 127.0.0.1 that nothing listens on: connections are refused.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// A WebSocket link that keeps being refused waits between attempts; quitting
// ends that wait rather than the drain running out beside it.
TEST(HardeningE2E, QuitDuringWebSocketRetriesDrainsWithinTheRetryPause) {
    EnvScope env;
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    const int port = closed_port();
    ASSERT_GT(port, 0);
    auto r = call(app->dispatcher, "connect_provider",
                  json{{"providerId", "binance"}, {"url", "ws://127.0.0.1:" + std::to_string(port) + "/"}});
    ASSERT_TRUE(r);
    // Into the pause after the first refused attempt (3 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(app->shutdown(std::chrono::milliseconds(2000))) << "work still running after quit";
}

// Registration answers for the module it names: a missing file or one outside
// the workspace is refused instead of answering success.
TEST(HardeningE2E, StrategyRegistrationRefusesMissingAndOutsideModules) {
    EnvScope env;
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    const std::pair<std::string, std::string> cases[] = {
        {"NoSuchStrategy", "TBC file not found: NoSuchStrategy"},
        {"../../../../etc/passwd", "Path is outside the workspace: ../../../../etc/passwd"},
    };
    for (const auto& [path, error] : cases) {
        auto r = call(app->dispatcher, "dsl_register_strategy",
                      json{{"symbol", "EURUSD"},
                           {"timeframe", "M5"},
                           {"request", {{"tbcPath", path}, {"instanceId", "x"}, {"parameters", json::object()}}}});
        ASSERT_TRUE(r);
        EXPECT_EQ(err_text(*r), error);
    }
    EXPECT_TRUE(app->shutdown());
}

}  // namespace
}  // namespace zz::app
