#include <gtest/gtest.h>

#include <fstream>

#include "commands/file_commands.hpp"
#include "commands/file_registration.hpp"
#include "invoke_helpers.hpp"
#include "support/env_scope.hpp"

using namespace zz::commands;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class FileCommands : public ::testing::Test {
protected:
    zz::testing::TempHome home;
};

TEST_F(FileCommands, PathsResolveAgainstWorkspaceAndDocuments) {
    auto ws = resolve_file_command_path("notes/a.txt");
    ASSERT_TRUE(ws) << ws.error();
    EXPECT_EQ(*ws, home.workspace() / "notes/a.txt");
    auto docs = resolve_file_command_path("Documents/Zuzorir/cache/x.json");
    ASSERT_TRUE(docs) << docs.error();
    EXPECT_EQ(*docs, home.documents() / "Zuzorir/cache/x.json");
    // "Documents" without a slash is an ordinary relative path.
    EXPECT_EQ(*resolve_file_command_path("Documents"), home.workspace() / "Documents");
    auto abs = resolve_file_command_path((home.product() / "trading/s.zuve").string());
    ASSERT_TRUE(abs) << abs.error();
    EXPECT_TRUE(resolve_file_command_path(""));
}

TEST_F(FileCommands, PathsLeavingTheProductFolderAreRefused) {
    fs::create_directories(home.workspace());
    fs::create_symlink("/etc", home.workspace() / "out");
    for (std::string bad : std::vector<std::string>{"/etc/passwd", "../../secret.txt", "Documents/../.bashrc", "Documents/other.txt",
                            "out/passwd", "a/../../x", std::string("a\0b", 3)}) {
        auto r = resolve_file_command_path(bad);
        EXPECT_FALSE(r) << bad;
    }
    auto r = read_file_command("/etc/passwd");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("outside the Zuzorir folder"), std::string::npos) << r.error();
}

TEST_F(FileCommands, AppendPrependReadDeleteExists) {
    EXPECT_EQ(append_to_file_command("logs/day/a.txt", ""), true);  // creates file and parents
    EXPECT_TRUE(fs::exists(home.workspace() / "logs/day/a.txt"));
    EXPECT_EQ(append_to_file_command("logs/day/a.txt", "one"), true);
    EXPECT_EQ(append_to_file_command("logs/day/a.txt", "two"), true);
    EXPECT_EQ(prepend_to_file_command("logs/day/a.txt", "zero"), true);
    EXPECT_EQ(*read_file_command("logs/day/a.txt"), "zeroonetwo");
    EXPECT_EQ(prepend_to_file_command("logs/day/a.txt", ""), true);
    EXPECT_EQ(*read_file_command("logs/day/a.txt"), "zeroonetwo");
    EXPECT_EQ(prepend_to_file_command("new/b.txt", "hello"), true);
    EXPECT_EQ(slurp(home.workspace() / "new/b.txt"), "hello");

    EXPECT_EQ(file_exists_command("logs"), true);
    EXPECT_EQ(file_exists_command("nothing"), false);
    EXPECT_EQ(delete_file_command("logs"), false);  // a folder is never removed
    EXPECT_EQ(delete_file_command("nothing"), false);
    EXPECT_EQ(delete_file_command("new/b.txt"), true);
    EXPECT_EQ(file_exists_command("new/b.txt"), false);
    EXPECT_EQ(file_exists_command(std::string("a\0b", 3)), false);
}

TEST_F(FileCommands, ReadFailuresAndDirectories) {
    auto r = read_file_command("missing.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to read file " + (home.workspace() / "missing.txt").string() + ": ", 0), 0u)
        << r.error();
    fs::create_directories(home.workspace());
    std::ofstream(home.workspace() / "bin.dat") << "\xff\xfe";
    EXPECT_FALSE(read_file_command("bin.dat"));
    EXPECT_FALSE(read_file_command(""));  // the workspace folder itself
    // A file that exists but is not text is never overwritten by prepend.
    EXPECT_FALSE(prepend_to_file_command("bin.dat", "x"));
    EXPECT_EQ(slurp(home.workspace() / "bin.dat"), "\xff\xfe");

    EXPECT_EQ(create_directory_command("bin.dat"), true);  // exists: left alone
    EXPECT_EQ(create_directory_command("deep/er/dir"), true);
    EXPECT_TRUE(fs::is_directory(home.workspace() / "deep/er/dir"));
}

TEST_F(FileCommands, ThroughTheHandler) {
    Dispatcher d;
    ASSERT_TRUE(register_file_commands(d));
    auto r = test_support::call(d, "append_to_file", nlohmann::json{{"path", "x.txt"}, {"content", "abc"}});
    ASSERT_TRUE(r && r->ok) << r->json;
    EXPECT_EQ(r->json, "true");
    r = test_support::call(d, "read_file", nlohmann::json{{"path", "x.txt"}});
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->json, "\"abc\"");
    r = test_support::call(d, "fs_get_absolute_path", nlohmann::json{{"relativePath", "../up"}});
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(nlohmann::json::parse(r->json), (home.workspace() / "../up").string());
}

}  // namespace
