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

// A port on 127.0.0.1 that takes connections and never says a word: the
// system completes them from the backlog; nothing reads or answers.
struct SilentPeer {
    int fd = -1;
    int port = 0;
    SilentPeer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentPeer() { ::close(fd); }
    std::string address(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }
};

// Quit does not wait out a peer that never answers: the WebSocket handshake
// in progress and the assistant's request to a silent model both end at once.
TEST(HardeningE2E, QuitEndsHandshakesAndModelRequestsThatNeverAnswer) {
    SilentPeer peer;
    ASSERT_GT(peer.port, 0);
    struct Case {
        const char* what;
        const char* command;
        json args;
    };
    const Case cases[] = {
        {"WebSocket handshake", "connect_provider", json{{"providerId", "binance"}, {"url", peer.address("ws") + "/ws"}}},
        // A Socket.IO session opens with a plain HTTP request before any WebSocket.
        {"Socket.IO opening request", "connect_provider",
         json{{"providerId", "binance"}, {"url", peer.address("ws") + "/socketio/"}}},
        {"assistant stream", "ai_chat_stream", json{{"message", "hello"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvScope env;
        env.set("MISTRAL_API_KEY", "quit-key");
        env.set("ZUZORIR_MISTRAL_BASE_URL", peer.address("http"));
        auto app = build_application({env.cwd(), env.root() / "app_state.json"});
        auto r = call(app->dispatcher, c.command, c.args);
        ASSERT_TRUE(r);
        // Well into the wait for the peer's first answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_TRUE(app->shutdown(std::chrono::milliseconds(3000))) << "work still running after quit";
    }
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
