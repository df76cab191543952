/*
 * Checks where the trading workspace lies and how paths given by callers are joined to it. The
 * root is built from the documents folder, with Documents below home as the fallback, and is
 * computed anew on each request until a successful init stores it. That stored root and the
 * account lookup outlive a single test, so the fixture resets the root on both sides and the
 * lookup afterwards. The path functions take the root as an argument and do not depend on the
 * stored one.
 */
#include "data/paths/workspace.hpp"

#include <gtest/gtest.h>

#include "data/paths/user_dirs.hpp"
#include "support/env_scope.hpp"

namespace zz::data {
namespace {
namespace fs = std::filesystem;
using zz::testing::EnvScope;

using zz::testing::no_account_home;
using zz::testing::fixed_account_home;

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override { reset_workspace_root_for_tests(); }
    // Runs after a failed assertion too, so a replaced account lookup cannot reach the next test.
    void TearDown() override {
        reset_workspace_root_for_tests();
        set_account_home_lookup_for_tests(nullptr);
    }
    EnvScope env;
};

TEST_F(WorkspaceTest, RootFollowsUserDirs) {
    EXPECT_EQ(get_workspace_root(), env.home() / "Documents/Zuzorir/trading");  // no file
    env.write_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(get_workspace_root(), env.home() / "Dokumente/Zuzorir/trading");
    env.write_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    // The entry pointing at home itself means disabled, so the result is the same as with no file.
    EXPECT_EQ(get_workspace_root(), env.home() / "Documents/Zuzorir/trading");
}

TEST_F(WorkspaceTest, InitCachesAndGetAnswersTheCache) {
    env.write_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/A\"\n");
    EXPECT_EQ(get_workspace_root(), env.home() / "A/Zuzorir/trading");
    env.write_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/B\"\n");
    // The answer moves from A to B because asking for the root stores nothing.
    EXPECT_EQ(get_workspace_root(), env.home() / "B/Zuzorir/trading");  // not cached yet
    EXPECT_EQ(init_workspace_root(), env.home() / "B/Zuzorir/trading");
    env.write_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/C\"\n");
    // From here on the stored B wins over the file, which now says C, and a second init keeps it
    // as well.
    EXPECT_EQ(get_workspace_root(), env.home() / "B/Zuzorir/trading");
    EXPECT_EQ(init_workspace_root(), env.home() / "B/Zuzorir/trading");
}

TEST_F(WorkspaceTest, NoHomeFolderFails) {
    env.unset("HOME");
    set_account_home_lookup_for_tests(no_account_home);
    // The two calls fail with different texts, and both are compared in full.
    EXPECT_EQ(get_workspace_root().error(),
              "Workspace path not initialized and no desktop fallback available");
    EXPECT_EQ(init_workspace_root().error(), "Could not determine workspace directory");
    // The failure stored nothing: a later call computes again.
    set_account_home_lookup_for_tests(fixed_account_home);
    EXPECT_EQ(init_workspace_root(), fs::path("/account/home/Documents/Zuzorir/trading"));
}

TEST_F(WorkspaceTest, ResolveDocumentsPath) {
    env.write_user_dirs("XDG_DOCUMENTS_DIR=\"/real/docs\"\n");
    const fs::path root = "/r";
    struct Case {
        const char* in;
        const char* out;
    };
    // Only the exact prefix Documents/ is mapped. Another case, a backslash, or the bare word
    // without a slash is joined to the root like any other name. An absolute path passes
    // unchanged, and an empty one gives the root with a slash at its end.
    const Case cases[] = {
        {"Documents/Zuzorir/x.csv", "/real/docs/Zuzorir/x.csv"},
        {"Documents/", "/real/docs/"},
        {"Documents", "/r/Documents"},
        {"documents/x", "/r/documents/x"},
        {"Documents\\x", "/r/Documents\\x"},
        {"/tmp/a", "/tmp/a"},
        {"", "/r/"},
        {"strategies/a.zuve", "/r/strategies/a.zuve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(resolve_documents_path(root, c.in), c.out);
    }
}

TEST_F(WorkspaceTest, ResolveDocumentsPathNeedsHomeWithoutUserDirs) {
    // No user-dirs file has been written, so the mapping uses Documents below HOME.
    EXPECT_EQ(resolve_documents_path("/r", "Documents/a"), (env.home() / "Documents/a").string());
    env.unset("HOME");
    set_account_home_lookup_for_tests(fixed_account_home);
    // The root still comes from the account entry, the Documents mapping does not.
    EXPECT_EQ(get_workspace_root(), fs::path("/account/home/Documents/Zuzorir/trading"));
    // Only paths with the Documents/ prefix are affected; the next one still joins to the root.
    EXPECT_EQ(resolve_documents_path("/r", "Documents/a").error(), "Could not find Documents directory");
    EXPECT_EQ(resolve_documents_path("/r", "other/a"), "/r/other/a");
    // A HOME that is not valid UTF-8 is treated here like a missing one.
    env.set("HOME", "/h\xFF");
    EXPECT_EQ(resolve_documents_path("/r", "Documents/a").error(), "Could not find Documents directory");
}

TEST_F(WorkspaceTest, JoinWorkspacePath) {
    EXPECT_EQ(join_workspace_path("/r", "strategies/a.zuve"), "/r/strategies/a.zuve");
    // An absolute second path replaces the root, as it does when std::filesystem joins paths.
    EXPECT_EQ(join_workspace_path("/r", "/abs/b"), "/abs/b");
    // The result is text, so the invalid byte in the root comes out as the replacement character.
    EXPECT_EQ(join_workspace_path("/r/\xFF", "c"), "/r/\xEF\xBF\xBD/c");
}

}  // namespace
}  // namespace zz::data
