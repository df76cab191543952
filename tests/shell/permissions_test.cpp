/*
 * Checks which page commands the shell's permission set admits, and what the narrower rules for
 * opening addresses then allow. A command goes through admit first, and the Admission it returns
 * carries the grants that check_open_url is given along with the address. Refusals are compared
 * word for word.
 */
#include <gtest/gtest.h>

#include "shell/permissions.hpp"

using namespace zz::shell;

namespace {

// A remote page differs here only in the `local` flag; the address stays the same, so the flag
// alone decides those refusals.
Admission ask(std::string_view cmd, bool local = true) {
    return admit(permission_set(), PermissionRequest{cmd, "main", "main", local, "zuzorir-app://localhost/"});
}

TEST(Permissions, GrantedAndRefusedFacilityCommands) {
    // Pins the size of the set, so a grant added or dropped has to be acknowledged here.
    EXPECT_EQ(permission_set().granted.size(), 120u);
    for (auto cmd : {"plugin:window|set_size", "plugin:window|close", "plugin:window|minimize",
                     "plugin:window|start_dragging", "plugin:deep-link|get_current", "plugin:shell|execute",
                     "plugin:shell|spawn", "plugin:opener|open_path", "plugin:webview|print"}) {
        auto a = ask(cmd);
        EXPECT_FALSE(a.admitted) << cmd;
        EXPECT_EQ(a.error, std::string("Command ") + cmd + " not allowed by ACL");
    }
    for (auto cmd : {"plugin:window|outer_size", "plugin:window|is_maximized", "plugin:event|listen",
                     "plugin:opener|reveal_item_in_dir", "plugin:updater|check", "plugin:shell|open"})
        EXPECT_TRUE(ask(cmd).admitted) << cmd;
    // Own commands from our pages need no grant; nothing is granted to remote pages.
    EXPECT_TRUE(ask("get_panel_sizes").admitted);
    EXPECT_FALSE(ask("get_panel_sizes", false).admitted);
    EXPECT_FALSE(ask("plugin:window|outer_size", false).admitted);
    // Any window label matches "*".
    EXPECT_TRUE(admit(permission_set(), {"plugin:window|title", "popup-7", "", true, ""}).admitted);
}

TEST(Permissions, OpenUrlScopes) {
    auto adm = ask("plugin:opener|open_url");
    ASSERT_TRUE(adm.admitted);
    EXPECT_EQ(adm.grants.size(), 2u);
    for (auto ok : {"https://example.org/a?b", "http://x", "mailto:a@b.c", "tel:+123"})
        EXPECT_EQ(check_open_url(permission_set(), adm, ok, std::nullopt), std::nullopt) << ok;
    // The result is the refusal text, or nullopt when the address may be opened.
    EXPECT_EQ(*check_open_url(permission_set(), adm, "file:///etc/passwd", std::nullopt),
              "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(*check_open_url(permission_set(), adm, "ftp://host/x", std::nullopt), "Not allowed to open url ftp://host/x");
    // Matching is case-sensitive: the scheme passes in lower case.
    EXPECT_EQ(*check_open_url(permission_set(), adm, "HTTPS://EXAMPLE.ORG", std::nullopt),
              "Not allowed to open url HTTPS://EXAMPLE.ORG");
    // Naming a program is refused even for an address of an allowed kind.
    EXPECT_EQ(*check_open_url(permission_set(), adm, "https://example.org", "firefox"),
              "Not allowed to open url https://example.org with firefox");
}

TEST(Permissions, ShellOpenRule) {
    EXPECT_EQ(check_shell_open("https://ab"), std::nullopt);
    EXPECT_EQ(check_shell_open("mailto:xy"), std::nullopt);
    const std::string refused =
        "Scoped command argument at position 0 was found, but failed regex validation "
        "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";
    for (auto bad : {"https://a", "file:///x", "/usr/bin/xterm", "mailto:-x"}) EXPECT_EQ(*check_shell_open(bad), refused) << bad;
}

TEST(Permissions, GlobPatterns) {
    // A star also matches nothing, and the pattern must cover the whole text.
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("http://**", "http://a/b/c"));
    EXPECT_TRUE(glob_match("tel:*", "tel:"));
    EXPECT_FALSE(glob_match("tel:*", "TEL:1"));
    EXPECT_FALSE(glob_match("a*c", "abd"));
}

}  // namespace
