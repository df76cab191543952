#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/log.hpp"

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
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(log::redact(in), want) << in;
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
}

}  // namespace
}  // namespace zz::base
