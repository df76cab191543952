#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/startup.hpp"

using namespace zz::shell;
namespace fs = std::filesystem;

namespace {

TEST(DotEnv, ParsingStopsAtTheFirstBadLine) {
    auto kv = parse_dotenv("# comment\nA=1\nexport B = \"two words\"\nC='x#y' # note\nbad line\nD=4\n");
    ASSERT_EQ(kv.size(), 3u);
    EXPECT_EQ(kv[0], (std::pair<std::string, std::string>{"A", "1"}));
    EXPECT_EQ(kv[1].second, "two words");
    EXPECT_EQ(kv[2].second, "x#y");
}

TEST(DotEnv, AFileOverTheCapIsNotApplied) {
    char tmpl[] = "/tmp/zz-env-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    std::string text = "ZZ_T_BIG=1\n#";
    text.resize(kMaxDotenvBytes + 1, 'x');
    std::ofstream(root / ".env") << text;
    ::unsetenv("ZZ_T_BIG");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_dotenv(root));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("is larger than 1048576 bytes"), std::string::npos);
    EXPECT_EQ(std::getenv("ZZ_T_BIG"), nullptr);
    text.resize(kMaxDotenvBytes);
    std::ofstream(root / ".env") << text;
    EXPECT_TRUE(load_dotenv(root));
    EXPECT_STREQ(std::getenv("ZZ_T_BIG"), "1");
    ::unsetenv("ZZ_T_BIG");
    fs::remove_all(root);
}

TEST(DotEnv, NearestFileWinsAndTheEnvironmentIsKept) {
    char tmpl[] = "/tmp/zz-env-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    fs::create_directories(root / "a/b");
    std::ofstream(root / ".env") << "ZZ_T_PARENT=parent\nZZ_T_BOTH=parent\n";
    ::setenv("ZZ_T_KEEP", "mine", 1);
    auto used = load_dotenv(root / "a/b");  // only the parent has one
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, root / ".env");
    EXPECT_STREQ(std::getenv("ZZ_T_PARENT"), "parent");

    std::ofstream(root / "a/b/.env") << "ZZ_T_BOTH=child\nZZ_T_KEEP=file\n";
    ::unsetenv("ZZ_T_BOTH");
    EXPECT_EQ(*load_dotenv(root / "a/b"), root / "a/b/.env");
    EXPECT_STREQ(std::getenv("ZZ_T_BOTH"), "child");
    EXPECT_STREQ(std::getenv("ZZ_T_KEEP"), "mine");
    fs::remove_all(root);
}

// The page engine's heap sizing: ours where the environment has none, the
// trader's own value otherwise.
TEST(PageEngine, HeapSizingIsSetUnlessTheTraderSetIt) {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& s : zz::shell::kPageEngineSettings) {
        const char* v = std::getenv(s.name);
        saved.emplace_back(s.name, v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(s.name);
    }
    const auto& mine = zz::shell::kPageEngineSettings[1];
    ::setenv(mine.name, "1.25", 1);
    zz::shell::prepare_page_engine_environment();
    for (const auto& s : zz::shell::kPageEngineSettings) {
        const char* v = std::getenv(s.name);
        ASSERT_NE(v, nullptr) << s.name;
        EXPECT_STREQ(v, &s == &mine ? "1.25" : s.value) << s.name;
    }
    for (const auto& [name, value] : saved)
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
}

// The quote pace: a whole number of milliseconds up to a second, or the
// fallback.
TEST(QuotePace, WholeMillisecondsUpToASecondElseTheFallback) {
    using std::chrono::milliseconds;
    const milliseconds fallback{100};
    const std::pair<const char*, milliseconds> cases[] = {
        {"16", milliseconds{16}}, {"0", milliseconds{0}},   {"1000", milliseconds{1000}}, {"0100", milliseconds{100}},
        {nullptr, fallback},      {"", fallback},           {"1001", fallback},           {"-1", fallback},
        {"+16", fallback},        {" 16", fallback},        {"16 ", fallback},            {"16ms", fallback},
        {"1.5", fallback},        {"99999999999", fallback},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(quotes_every_setting(text, fallback).count(), want.count()) << (text ? text : "(unset)");
}

TEST(DeepLinks, ArgumentsAndEventPayloads) {
    EXPECT_EQ(format_arg_list({"zuzorir", "a\"b", "c\\d"}), R"(["zuzorir", "a\"b", "c\\d"])");
    EXPECT_EQ(deep_links_in_args({"/usr/bin/zuzorir", "zuzorir://callback?x=1", "ZUZORIR://x", "zuzorir:/x",
                                  "zuzorir://"}),
              (std::vector<std::string>{"zuzorir://callback?x=1", "zuzorir://"}));
    EXPECT_EQ(deep_links_in_event_payload("\"zuzorir://a\""), (std::vector<std::string>{"zuzorir://a"}));
    EXPECT_EQ(deep_links_in_event_payload(R"(["zuzorir://a", 3, "zuzorir://b"])"),
              (std::vector<std::string>{"zuzorir://a", "zuzorir://b"}));
    for (auto none : {"{}", "3", "", "not json", "\"a\" x"}) EXPECT_TRUE(deep_links_in_event_payload(none).empty()) << none;
}

// A later launch's argument list reaches the log redacted; the deep links of
// a first or later launch reach the page whole.
TEST(DeepLinks, LaunchArgumentsAreHandedOverAndLoggedRedacted) {
    const std::vector<std::string> args = {"/usr/bin/zuzorir", "password=hunter2", "--token=abc123",
                                           "zuzorir://callback?code=XYZ789"};
    for (bool later : {true, false}) {
        zz::RecordingSink sink;
        ::testing::internal::CaptureStdout();
        hand_over_launch_arguments(sink, args, later);
        const std::string out = ::testing::internal::GetCapturedStdout();
        for (const char* secret : {"hunter2", "abc123", "XYZ789"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
        EXPECT_EQ(out.find("Single instance triggered") != std::string::npos, later) << out;
        EXPECT_NE(out.find(later ? "🔗 Deep link received in single-instance: zuzorir://callback/…"
                                 : "🔗 Deep link received: zuzorir://callback/…"),
                  std::string::npos)
            << out;
        const auto events = sink.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "ctrader_deep_link");
        EXPECT_EQ(events[0].payload, "\"zuzorir://callback?code=XYZ789\"");
    }
}

// Secrets given as the value after their option are hidden as well; other
// options and their values stay readable.
TEST(DeepLinks, SecretOptionValuesGivenApartAreLoggedRedacted) {
    const std::vector<std::string> args = {
        "/usr/bin/zuzorir", "--password", "PW3secret", "-p", "PW4secret", "--api-key", "AK5secret", "--API_SECRET",
        "AS6secret", "--pw", "PW7secret", "--auth", "AU8secret", "--pin", "4711", "--mnemonic", "abandon ability able",
        "--password", "-PW9secret", "--pin=0815", "--auth=AU10secret", "--mnemonic=zoo zone", "--login-pin", "2468",
        "--symbol", "EURUSD", "--author", "Ann", "--verbose"};
    zz::RecordingSink sink;
    ::testing::internal::CaptureStdout();
    hand_over_launch_arguments(sink, args, true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (const char* secret : {"PW3secret", "PW4secret", "AK5secret", "AS6secret", "PW7secret", "AU8secret", "4711",
                               "abandon", "PW9secret", "0815", "AU10secret", "zoo", "2468"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
    EXPECT_NE(out.find("\"--pin=[REDACTED]\", \"--auth=[REDACTED]\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"--symbol\", \"EURUSD\", \"--author\", \"Ann\", \"--verbose\""), std::string::npos) << out;
}

TEST(DeepLinks, LogShowsSchemeAndHostOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"zuzorir://callback", "zuzorir://callback"},
        {"zuzorir://callback/", "zuzorir://callback"},
        {"zuzorir://callback?code=SECRET", "zuzorir://callback/…"},
        {"zuzorir://user:secret@host/oauth/TOKEN", "zuzorir://host/…"},
        {"zuzorir://host:8443/x", "zuzorir://host/…"},
        {"zuzorir://host#access_token=SECRET", "zuzorir://host/…"},
        {"zuzorir://ho st/SECRET", "zuzorir://…"},
        {"zuzorir://", "zuzorir://"},
        {"/usr/bin/zuzorir", "/usr/bin/zuzorir"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(redact_deep_link(url), shown) << url;
}

}  // namespace

namespace {

TEST(DeepLinks, SchemeRegistrationKeepsOtherHandlers) {
    char tmpl[] = "/tmp/zz-xdg-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fs::create_directories(root / "config");
    std::ofstream(root / "config/mimeapps.list")
        << "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\nx-scheme-handler/zuzorir=old.desktop\n"
           "text/html=browser.desktop\n";
    ASSERT_EQ(register_deep_link_scheme("/opt/Zuzorir/zuzorir"), std::nullopt);
    // Idempotent, and files that already say it are not written again (each
    // write replaces the file: a new inode).
    const auto inode = [&](const char* name) {
        struct stat st {};
        return ::stat((root / name).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto list_inode = inode("config/mimeapps.list"), entry_inode = inode("data/applications/zuzorir.desktop");
    ASSERT_EQ(register_deep_link_scheme("/opt/Zuzorir/zuzorir"), std::nullopt);
    EXPECT_EQ(inode("config/mimeapps.list"), list_inode);
    EXPECT_EQ(inode("data/applications/zuzorir.desktop"), entry_inode);
    std::ifstream list(root / "config/mimeapps.list");
    std::string text((std::istreambuf_iterator<char>(list)), {});
    EXPECT_EQ(text,
              "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
              "x-scheme-handler/zuzorir=zuzorir.desktop\ntext/html=browser.desktop\n");
    std::ifstream entry(root / "data/applications/zuzorir.desktop");
    std::string desktop((std::istreambuf_iterator<char>(entry)), {});
    EXPECT_NE(desktop.find("Exec=\"/opt/Zuzorir/zuzorir\" %u\n"), std::string::npos);
    EXPECT_NE(desktop.find("MimeType=x-scheme-handler/zuzorir;\n"), std::string::npos);
    fs::remove_all(root);
}

}  // namespace
