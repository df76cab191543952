/*
 * Exercises log redaction, the handling of secret settings in the process environment, and the
 * logger's two output streams. The settings cases share one pattern: put values into the real
 * environment, collect every result that depends on them, take the test variables out again, and
 * only then assert. That order matters because the environment belongs to the whole process, so a
 * variable left behind would reach later cases. The logging cases capture the real stdout and
 * stderr, or run in a child process when the process has to exit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/secret_settings.hpp"

namespace zz::base {
namespace {

TEST(Redact, HidesSecretValuesAndKeepsTheRest) {
    // Each pair is an input and the exact line expected, so separators and quotes around a hidden
    // value must survive: in "token=abc123&limit=5" the value ends at the "&". Near misses are
    // listed too: "sid" is hidden but "side=buy" is not, and "?code=4/0AbCd" is hidden while
    // "error code: 401" stays.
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
    // The first value has no "name=" in front of it, so it can only be recognised by its content.
    // The call must therefore come while the variables are still set.
    const std::string line = log::redact("connect with cl1ent-s3cret-value, seed \"s33d-of-the-store\"");
    const auto env = child_environment();
    ::unsetenv("ZZ_CTRADER_CLIENT_SECRET");
    ::unsetenv("ZZ_HISTORY_STORAGE_SEED");
    ::unsetenv("ZZ_T_PLAIN_SETTING");
    EXPECT_EQ(line, "connect with [REDACTED], seed \"[REDACTED]\"");
    EXPECT_NE(std::find(env.begin(), env.end(), "ZZ_T_PLAIN_SETTING=visible"), env.end());
    // The "=" is part of the prefix, so a longer variable name that merely begins like a listed
    // one is not taken for it. Each listed name is checked, not just the two set above.
    for (const auto& e : env)
        for (std::string_view name : kSecretSettings) EXPECT_FALSE(e.starts_with(std::string(name) + "=")) << e;
}

// Every setting the program reads whose name says it holds a key, a secret, a
// password, a token, a seed or a salt is on the secret list: a new one that is
// read but not listed would reach child processes and the log.
TEST(SecretSettings, EverySecretSettingReadIsListed) {
    // The pattern takes a whole quoted literal whose name ends in one of the words:
    // "ZZ_UPDATE_PUBLIC_KEY" matches, "ZZ_KEY_PATH" would not. The raw string needs its own
    // delimiter because the pattern itself contains a parenthesis followed by a quote.
    const std::regex setting(R"re("((?:ZZ|ZUZORIR|MISTRAL)_[A-Z0-9_]*(?:KEY|SECRET|PASSWORD|TOKEN|SEED|SALT|IDENTITY))")re");
    std::set<std::string> read;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(ZZ_SOURCE_DIR) / "src")) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        std::ifstream in(entry.path());
        // The match iterators below point into this string, so it has to be a named object that
        // outlives the loop.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Group 1 is the name without its quotes, and the default-constructed iterator marks the
        // end of the matches. The set folds repeated reads of one setting into one entry.
        for (std::sregex_iterator m(text.begin(), text.end(), setting), end; m != end; ++m) read.insert((*m)[1]);
    }
    // Without this check a wrong source path or a broken pattern would leave the set empty, and
    // the loop below would pass without testing anything.
    EXPECT_TRUE(read.contains("ZZ_COMMUNITY_LOGIN_KEY")) << "the source scan found nothing it should";
    for (const auto& name : read)
        EXPECT_NE(std::find(kSecretSettings.begin(), kSecretSettings.end(), name), kSecretSettings.end())
            << name << " is read by the program but is not a secret setting";
}

// A launcher that starts from the whole environment unsets each secret present,
// the listed ones and the program's own ZUZORIR_* settings alike.
TEST(SecretSettings, NamesToUnsetForALauncher) {
    ::setenv("ZZ_BROKER_APP_KEY", "br0ker-app-key-value", 1);
    ::setenv("ZUZORIR_MISTRAL_FALLBACK_KEY", "fallb4ck-model-key", 1);
    ::setenv("ZZ_T_PLAIN_SETTING", "visible", 1);
    // These are bare names, not "NAME=value" entries, which is why the checks below compare
    // against the name alone.
    const auto names = secret_names_in_environment();
    const std::string line = log::redact("keys br0ker-app-key-value fallb4ck-model-key");
    ::unsetenv("ZZ_BROKER_APP_KEY");
    ::unsetenv("ZUZORIR_MISTRAL_FALLBACK_KEY");
    ::unsetenv("ZZ_T_PLAIN_SETTING");
    const auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has("ZZ_BROKER_APP_KEY"));
    EXPECT_TRUE(has("ZUZORIR_MISTRAL_FALLBACK_KEY"));
    EXPECT_FALSE(has("ZZ_T_PLAIN_SETTING"));
    EXPECT_EQ(line, "keys [REDACTED] [REDACTED]");
}

// Withdrawn at start, the secret settings leave the environment (libraries
// that start children from it pass none on) yet still read, redact and go
// to a new instance of the program.
TEST(SecretSettings, WithdrawnFromTheEnvironmentStillRead) {
    ::setenv("ZZ_UPDATE_PUBLIC_KEY", "upd4te-public-key", 1);
    ::setenv("ZUZORIR_KEY_SALT", "s4lt-of-the-text-key", 1);
    ::setenv("ZZ_T_PLAIN_SETTING", "visible", 1);
    // This must follow the setenv calls, since it takes out what the environment holds at that
    // moment. Nothing here undoes it: the salt is still readable in the assertions further down.
    withdraw_secret_settings();
    const char* left_key = std::getenv("ZZ_UPDATE_PUBLIC_KEY");
    const char* left_salt = std::getenv("ZUZORIR_KEY_SALT");
    const auto key = setting("ZZ_UPDATE_PUBLIC_KEY");
    const auto plain = setting("ZZ_T_PLAIN_SETTING");
    // Unlike the environment, this list still carries the withdrawn settings, as "NAME=value"
    // strings.
    const auto own = own_environment();
    const std::string line = log::redact("key upd4te-public-key salt s4lt-of-the-text-key");
    ::unsetenv("ZZ_T_PLAIN_SETTING");
    EXPECT_EQ(left_key, nullptr);
    EXPECT_EQ(left_salt, nullptr);
    EXPECT_EQ(key, "upd4te-public-key");
    EXPECT_EQ(setting("ZUZORIR_KEY_SALT"), "s4lt-of-the-text-key");
    EXPECT_EQ(plain, "visible");
    // A setting that was never set reads as no value, which is distinct from one set to an empty
    // string.
    EXPECT_EQ(setting("ZZ_T_NEVER_SET"), std::nullopt);
    EXPECT_EQ(line, "key [REDACTED] salt [REDACTED]");
    const auto has = [&](std::string_view e) { return std::find(own.begin(), own.end(), e) != own.end(); };
    EXPECT_TRUE(has("ZZ_UPDATE_PUBLIC_KEY=upd4te-public-key"));
    EXPECT_TRUE(has("ZUZORIR_KEY_SALT=s4lt-of-the-text-key"));
    EXPECT_TRUE(has("ZZ_T_PLAIN_SETTING=visible"));
}

TEST(Log, LinesGoToTheirStreamRedacted) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log::out("📁 Creating directory: {}", "/tmp/x");
    // The word "token=" is in the format and the secret is an argument, so redaction has to work
    // on the finished line.
    log::err("❌ Failed: token={} {}", "t0k", 7);
    // With no arguments the text is printed as it stands, and the braces are not a placeholder.
    log::out("braces {} kept as text");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "📁 Creating directory: /tmp/x\nbraces {} kept as text\n");
    EXPECT_EQ(err, "❌ Failed: token=[REDACTED] 7\n");

    testing::internal::CaptureStdout();
    // "long " is 5 bytes and 1 << 20 is 1048576, which gives the 1048581 in the marker. The first
    // 65536 bytes are kept, 5 of them the prefix, hence 65536 - 5 letters.
    log::out("long {}", std::string(1 << 20, 'v'));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "long " + std::string(65536 - 5, 'v') + "… (1048581 bytes)\n");
}

// Runtime threads may still log while the process exits and its static
// objects are destroyed: the logger must outlive them.
TEST(Log, ThreadsLoggingDuringExitDoNotCrash) {
    // The block runs in a child process, so redirecting stdout and exiting leave the test runner
    // alone. A failed redirect exits with 2, which does not match the expected 0.
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::exit(2);
            for (int i = 0; i < 4; ++i)
                std::thread([] {
                    // The threads are detached and never stop, so they are still logging while
                    // std::exit runs the static destructors.
                    for (;;) log::out("token=abc123 still working");
                }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zz::base
