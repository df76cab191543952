/*
 * Checks how the user's folders are worked out from files, environment variables and the account
 * entry. The parser is tried on plain text first; the home, config, data and documents lookups
 * then run in an EnvScope whose variables are changed between calls. The lookup of the account's
 * home is a replaceable hook that outlives a single test, so the test that replaces it has to put
 * it back. The last test covers turning path bytes into valid UTF-8.
 */
#include "data/paths/user_dirs.hpp"

#include <gtest/gtest.h>

#include "support/env_scope.hpp"

namespace zz::data {
namespace {
namespace fs = std::filesystem;
using zz::testing::EnvScope;

using zz::testing::no_account_home;
using zz::testing::fixed_account_home;

// One input text and the path expected for the home /home/u; nullopt means that the text holds no
// usable entry.
struct ParseCase {
    const char* text;
    std::optional<const char*> expected;
};

TEST(UserDirsParse, DocumentsEntryForms) {
    // Blanks around the key and the value and a carriage return are tolerated, and a backslash
    // before a quote is removed: $HOME/with\"quote becomes /home/u/with"quote.
    const ParseCase cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/home/u/Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/srv/docs"},
        {"  XDG_DOCUMENTS_DIR = \"$HOME/a b\"  \r\n", "/home/u/a b"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/with\\\"quote\"", "/home/u/with\"quote"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"", std::nullopt},          // disabled: points at home
        {"XDG_DOCUMENTS_DIR=$HOME/Docs", std::nullopt},          // unquoted
        {"XDG_DOCUMENTS_DIR=\"relative/Docs\"", std::nullopt},   // neither $HOME/ nor absolute
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"~/Docs\"", std::nullopt},
        {"# XDG_DOCUMENTS_DIR=\"/commented\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", std::nullopt},  // other entry only
        {"", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/D1\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/D2\"\n",
         "/home/u/D2"},                                          // later line wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The key is given by its middle part alone: DOCUMENTS selects the XDG_DOCUMENTS_DIR
        // lines.
        auto got = parse_user_dirs(c.text, "DOCUMENTS", "/home/u");
        if (c.expected) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->string(), *c.expected);
        } else {
            EXPECT_FALSE(got.has_value()) << got->string();
        }
    }
}

TEST(UserFolders, HomeFallbacks) {
    EnvScope env;
    EXPECT_EQ(home_dir(), env.home());
    set_account_home_lookup_for_tests(fixed_account_home);
    // An empty HOME counts as unset, so the account's home is used in both cases.
    env.set("HOME", "");
    EXPECT_EQ(home_dir(), fs::path("/account/home"));
    env.unset("HOME");
    EXPECT_EQ(home_dir(), fs::path("/account/home"));
    // With both sources gone, the folders that depend on home must be absent too, and not turn
    // into relative paths.
    set_account_home_lookup_for_tests(no_account_home);
    EXPECT_EQ(home_dir(), std::nullopt);
    EXPECT_EQ(config_dir(), std::nullopt);
    EXPECT_EQ(data_dir(), std::nullopt);
    EXPECT_EQ(documents_dir(), std::nullopt);
    // Puts the normal lookup back, as the hook would otherwise stay in force for later tests.
    set_account_home_lookup_for_tests(nullptr);
}

TEST(UserFolders, ConfigAndDataFallbacks) {
    EnvScope env;
    struct Case {
        const char* var;
        std::optional<std::string> value;
        // A function and not a fixed path, because the temporary home is known only at run time.
        // The lambdas capture nothing and so convert to this pointer type.
        fs::path (*expected)(const EnvScope&);
        std::optional<fs::path> (*lookup)();
    };
    // Unset, empty and relative values all lead to the default below home; only an absolute value
    // is taken as it is.
    const Case cases[] = {
        {"XDG_CONFIG_HOME", std::nullopt, [](const EnvScope& e) { return e.home() / ".config"; }, config_dir},
        {"XDG_CONFIG_HOME", "", [](const EnvScope& e) { return e.home() / ".config"; }, config_dir},
        {"XDG_CONFIG_HOME", "rel/cfg", [](const EnvScope& e) { return e.home() / ".config"; }, config_dir},
        {"XDG_CONFIG_HOME", "/abs/cfg", [](const EnvScope&) { return fs::path("/abs/cfg"); }, config_dir},
        {"XDG_DATA_HOME", std::nullopt, [](const EnvScope& e) { return e.home() / ".local/share"; }, data_dir},
        {"XDG_DATA_HOME", "rel/data", [](const EnvScope& e) { return e.home() / ".local/share"; }, data_dir},
        {"XDG_DATA_HOME", "/abs/data", [](const EnvScope&) { return fs::path("/abs/data"); }, data_dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value.value_or("<unset>"));
        if (c.value) env.set(c.var, *c.value);
        else env.unset(c.var);
        EXPECT_EQ(c.lookup(), c.expected(env));
        // Cleared so that one row's value cannot reach the next.
        env.unset(c.var);
    }
}

TEST(UserFolders, DocumentsFromConfigFolder) {
    EnvScope env;
    // Without the file there is no answer here, not even a guess such as Documents below home.
    EXPECT_EQ(documents_dir(), std::nullopt);  // no file
    env.write_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(documents_dir(), env.home() / "Dokumente");
    // A relative XDG_CONFIG_HOME is ignored; an absolute one is where the file is looked for.
    env.set("XDG_CONFIG_HOME", "elsewhere");
    EXPECT_EQ(documents_dir(), env.home() / "Dokumente");
    env.set("XDG_CONFIG_HOME", (env.root() / "cfg").string());
    // The new config folder has no file yet, and the one still present in the old place must not
    // be used instead.
    EXPECT_EQ(documents_dir(), std::nullopt);
    EnvScope::write_file(env.root() / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/x/docs\"\n");
    EXPECT_EQ(documents_dir(), fs::path("/x/docs"));
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(lossy_utf8("plain/é/€"), "plain/é/€");
    // The literal is split because a hex escape takes all hex digits that follow, and b is one.
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");     // truncated sequence: one replacement
    // These three bytes would encode U+D800, which UTF-8 forbids. The first byte cannot be
    // followed by 0xA0, so each byte is replaced separately.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(path_text(fs::path("/r/\xC0x")), "/r/\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace zz::data
