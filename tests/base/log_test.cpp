#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/secret_settings.hpp"

namespace zz::base {
namespace {

TEST(Redact, HidesSecretValuesAndKeepsTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain line with no secret", "plain line with no secret"},
        {"GET /api?symbol=EURUSD&token=abc123&limit=5", "GET /api?symbol=EURUSD&token=[REDACTED]&limit=5"},
        {"https://x/cb?code=4/0AbCd&state=s1", "https://x/cb?code=[REDACTED]&state=s1"},
        {R"({"password":"hunter2","user":"bob"})", R"({"password":"[REDACTED]","user":"bob"})"},
        {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: Bearer [REDACTED]"},
        {"X-MBX-APIKEY: k3y", "X-MBX-APIKEY: [REDACTED]"},
        {"api_key=AAA secret=BBB", "api_key=[REDACTED] secret=[REDACTED]"},
        {"access_token: 'zz', refresh_token=yy", "access_token: '[REDACTED]', refresh_token=[REDACTED]"},
        {"signature=f00d&sessionId=42", "signature=[REDACTED]&sessionId=[REDACTED]"},
        {"ws://h/socket.io/?EIO=4&transport=websocket&sid=Ab-9_", "ws://h/socket.io/?EIO=4&transport=websocket&sid=[REDACTED]"},
        {R"(0{"sid":"Ab9","upgrades":[]})", R"(0{"sid":"[REDACTED]","upgrades":[]})"},
        {"side=buy", "side=buy"},
        {"error code: 401 tokens left 5", "error code: 401 tokens left 5"},
        {"format {} stays", "format {} stays"},
        {"wss://stream.example/ws?listenKey=pqR8s&x=1", "wss://stream.example/ws?listenKey=[REDACTED]&x=1"},
        {"ZZ_CTRADER_CLIENT_SECRET=abc ZZ_HISTORY_STORAGE_SEED: xyz",
         "ZZ_CTRADER_CLIENT_SECRET=[REDACTED] ZZ_HISTORY_STORAGE_SEED: [REDACTED]"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(log::redact(in), want) << in;
}

// The values the secret settings hold are hidden wherever a line shows them,
// and no child process is handed one.
TEST(SecretSettings, KeptFromLogsAndChildren) {
    ::setenv("ZZ_CTRADER_CLIENT_SECRET", "cl1ent-s3cret-value", 1);
    ::setenv("ZZ_HISTORY_STORAGE_SEED", "s33d-of-the-store", 1);
    ::setenv("ZZ_T_PLAIN_SETTING", "visible", 1);
    const std::string line = log::redact("connect with cl1ent-s3cret-value, seed \"s33d-of-the-store\"");
    const auto env = child_environment();
    ::unsetenv("ZZ_CTRADER_CLIENT_SECRET");
    ::unsetenv("ZZ_HISTORY_STORAGE_SEED");
    ::unsetenv("ZZ_T_PLAIN_SETTING");
    EXPECT_EQ(line, "connect with [REDACTED], seed \"[REDACTED]\"");
    EXPECT_NE(std::find(env.begin(), env.end(), "ZZ_T_PLAIN_SETTING=visible"), env.end());
    for (const auto& e : env)
        for (std::string_view name : kSecretSettings) EXPECT_FALSE(e.starts_with(std::string(name) + "=")) << e;
}

TEST(Log, LinesGoToTheirStreamRedacted) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log::out("📁 Creating directory: {}", "/tmp/x");
    log::err("❌ Failed: token={} {}", "t0k", 7);
    log::out("braces {} kept as text");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "📁 Creating directory: /tmp/x\nbraces {} kept as text\n");
    EXPECT_EQ(err, "❌ Failed: token=[REDACTED] 7\n");

    testing::internal::CaptureStdout();
    log::out("long {}", std::string(1 << 20, 'v'));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "long " + std::string(65536 - 5, 'v') + "… (1048581 bytes)\n");
}

// Runtime threads may still log while the process exits and its static
// objects are destroyed: the logger must outlive them.
TEST(Log, ThreadsLoggingDuringExitDoNotCrash) {
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::exit(2);
            for (int i = 0; i < 4; ++i)
                std::thread([] {
                    for (;;) log::out("token=abc123 still working");
                }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zz::base
