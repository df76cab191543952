// Workspace file operations against a real file system: confinement of every
// operation (also against a link swapped in by a racing thread), the writes'
// temporary files and modes, and the real desktop trash and a recording
// opener.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "data/filesystem/workspace_files.hpp"
#include "data/paths/workspace.hpp"
#include "support/env_scope.hpp"

namespace zz::filesystem {
namespace {
namespace fs = std::filesystem;
using zz::testing::EnvScope;
using zz::testing::TempHome;

// Gives each test a fresh, initialised workspace in a temporary home, plus a folder outside it
// holding one known file. Tests try to reach that file and then check that it is unchanged.
class WorkspaceFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = data::get_workspace_root();
        ASSERT_TRUE(r) << r.error();
        root = *r;
        // A fatal check on purpose: the tests delete, trash and overwrite things, so none may run
        // unless the root lies in the temporary home. A fatal failure in SetUp keeps the test body
        // from running.
        ASSERT_EQ(root, home.workspace());
        ASSERT_TRUE(initialize_workspace(root));
        outside = home.root() / "outside";
        fs::create_directories(outside);
        EnvScope::write_file(outside / "secret.txt", "secret");
    }
    // Everything outside the workspace as it was.
    void expect_outside_untouched() {
        // A file or folder created outside shows up as an extra name, a deleted one as a missing
        // name, and an overwritten one through the content check.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
        EXPECT_EQ(EnvScope::read_file(outside / "secret.txt"), "secret");
    }
    // Declared first so that the temporary home is in place before SetUp asks for the workspace
    // root, and is destroyed last.
    TempHome home;
    fs::path root;
    fs::path outside;
};

// Sorted because directory_iterator promises no order. Dot names are included, so a hidden
// temporary file left behind would show.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

using Op = std::function<std::expected<void, std::string>(const fs::path&, const std::string&)>;

// Brings all operations to one shape, root and path in, success or error text out, so that a
// single loop can try every bad path on each of them.
std::vector<std::pair<const char*, Op>> operations() {
    // Drops the value of a successful result and keeps the error text.
    const auto v = [](auto r) -> std::expected<void, std::string> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    // Rename appears twice: once with the tested path as the source, once as the new name for the
    // existing file item.
    return {
        {"create_file", [v](const fs::path& r, const std::string& p) { return v(create_file(r, p, "x")); }},
        {"update_file", [](const fs::path& r, const std::string& p) { return update_file(r, p, "x"); }},
        {"read_workspace_file", [v](const fs::path& r, const std::string& p) { return v(read_workspace_file(r, p)); }},
        {"create_folder", [](const fs::path& r, const std::string& p) { return create_folder(r, p); }},
        {"rename from", [](const fs::path& r, const std::string& p) { return rename_item(r, p, "renamed"); }},
        {"rename to", [](const fs::path& r, const std::string& p) { return rename_item(r, "item", p); }},
        {"move_to_trash", [](const fs::path& r, const std::string& p) { return move_to_trash(r, p); }},
        {"open_in_explorer", [](const fs::path& r, const std::string& p) { return open_in_explorer(r, p); }},
    };
}

TEST_F(WorkspaceFiles, EveryOperationStaysBelowTheRoot) {
    // The "rename to" entry needs a real source. Without it the call could fail because item is
    // missing, and not because the new name leads out.
    EnvScope::write_file(root / "item", "item");
    // Three kinds of link: to a folder outside, to a file outside, and to a target that does not
    // exist.
    fs::create_directory_symlink(outside, root / "out");
    fs::create_symlink(outside / "secret.txt", root / "leak.txt");
    fs::create_symlink(outside / "missing", root / "dangling");
    // These climb with dot-dot, start at the file system root, or pass through a link. In
    // a/../../outside/x the first part looks harmless and a does not even exist, but the second
    // dot-dot still leaves the root.
    const std::vector<std::string> escapes = {"../outside/secret.txt", "a/../../outside/x", "/etc/passwd",
                                              "out/secret.txt",        "out/new.txt",      "out/sub/new.txt",
                                              "leak.txt",              "dangling/x"};
    for (const auto& [name, op] : operations()) {
        for (const auto& path : escapes) {
            auto r = op(root, path);
            // A write replaces the link itself, never what it leads to.
            if (r && (path == "leak.txt") && (std::string_view(name) == "create_file" || std::string_view(name) == "update_file")) {
                // Success on leak.txt is allowed for these two writes only, and then a regular
                // file must have taken the link's place. The link is made again so that the
                // operations after it meet the same situation.
                EXPECT_FALSE(fs::is_symlink(root / "leak.txt"));
                fs::remove(root / "leak.txt");
                fs::create_symlink(outside / "secret.txt", root / "leak.txt");
                continue;
            }
            ASSERT_FALSE(r) << name << " " << path;
            // The text must speak of "outside", so that an unrelated failure such as a missing
            // file does not pass for confinement. Eight operations times eight paths give 64
            // pairs.
            EXPECT_NE(r.error().find("outside"), std::string::npos) << name << " " << path << ": " << r.error();
        }
    }
    expect_outside_untouched();
    // No "rename to" attempt may have moved the source away.
    EXPECT_TRUE(fs::exists(root / "item"));
}

TEST_F(WorkspaceFiles, ListingStaysInTheProductFolder) {
    EnvScope::write_file(root / "strategies/a.zuve", "a");
    EnvScope::write_file(root / "strategies/.hidden", "h");
    fs::create_directory_symlink(outside, root / "out");
    fs::create_symlink(outside / "missing", root / "dangling");
    // A list means success with exactly those names; nullopt means refused as outside. A missing
    // folder is an empty list and no error, while a dangling link is refused. The Documents prefix
    // is mapped to the user's documents folder, so the long form leads back to strategies while
    // Documents/x falls outside the root. The name .hidden is left out of the results.
    const std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> cases = {
        {"strategies", std::vector<std::string>{"a.zuve"}},
        {"Documents/Zuzorir/trading/strategies", std::vector<std::string>{"a.zuve"}},
        {(root / "strategies").string(), std::vector<std::string>{"a.zuve"}},
        {"missing", std::vector<std::string>{}},
        {"/etc", std::nullopt},
        {"Documents/x", std::nullopt},
        {"../../../outside", std::nullopt},
        {"out", std::nullopt},
        {"dangling", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        auto r = list_directory(root, path);
        if (!expected) {
            ASSERT_FALSE(r) << path;
            EXPECT_NE(r.error().find("outside"), std::string::npos) << r.error();
            continue;
        }
        ASSERT_TRUE(r) << path << ": " << r.error();
        auto got = *r;
        // The listing's own order is not part of what is checked.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, *expected) << path;
    }
    // A path inside the root that names a file is a different failure: error 20 is ENOTDIR on
    // Linux.
    auto file = list_directory(root, "strategies/a.zuve");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Failed to read directory: Not a directory (os error 20)");
}

// A thread keeps swapping a folder of the workspace for a link that leads
// out while files are written and read through it.
TEST_F(WorkspaceFiles, LinkSwappedInByARacingThreadNeverWins) {
    // This one name is in turn the link leading out, nothing, a real folder, and nothing again.
    // Checking the path first and opening it afterwards would sooner or later meet the link in
    // between.
    const fs::path flip = root / "projects/flip";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path link = root / "projects/flip-link";
        const fs::path dir = root / "projects/flip-dir";
        // The error_code forms are needed: an operation may itself create flip between two renames
        // and make the next one fail. A throwing rename would leave the thread function and end
        // the whole process.
        std::error_code ec;
        fs::create_directory_symlink(outside, link, ec);
        fs::create_directories(dir, ec);
        while (!stop) {
            fs::rename(link, flip, ec);
            std::this_thread::yield();
            fs::rename(flip, link, ec);
            fs::rename(dir, flip, ec);
            std::this_thread::yield();
            fs::rename(flip, dir, ec);
        }
    });
    // The results are ignored because success and failure are both right, depending on what flip
    // is at that moment. The names are chosen to leave traces outside: new.txt and sub would be
    // extra entries, and secret.txt would change its content.
    for (int i = 0; i < 2000; ++i) {
        (void)create_file(root, "projects/flip/new.txt", "x");
        (void)update_file(root, "projects/flip/secret.txt", "x");
        (void)read_workspace_file(root, "projects/flip/secret.txt");
        (void)create_folder(root, "projects/flip/sub");
    }
    // Must be set before the join, which would otherwise wait for ever.
    stop = true;
    swapper.join();
    expect_outside_untouched();
}

TEST_F(WorkspaceFiles, WritesAndReads) {
    // Folders made on the way; the absolute path answered.
    auto made = create_file(root, "strategies/new/a.txt", "one");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, (root / "strategies/new/a.txt").string());
    // Creating a file that is already there succeeds and replaces its content.
    EXPECT_TRUE(create_file(root, "strategies/new/a.txt", "two"));
    // Dot parts and doubled slashes name the same file.
    EXPECT_EQ(*read_workspace_file(root, "./strategies//new/./a.txt"), "two");

    // An update keeps the mode and leaves no temporary behind.
    ::chmod((root / "strategies/new/a.txt").c_str(), 0640);
    ASSERT_TRUE(update_file(root, "strategies/new/a.txt", "three"));
    EXPECT_EQ(EnvScope::read_file(root / "strategies/new/a.txt"), "three");
    // This is 0640 as set above: read and write for the owner, read for the group. A rewritten
    // file that kept the mode of a newly made temporary would be likely to differ.
    EXPECT_EQ(fs::status(root / "strategies/new/a.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(listing(root / "strategies/new"), std::vector<std::string>{"a.txt"});

    // An update makes no folders.
    auto missing = update_file(root, "other/b.txt", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to update file: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(root / "other"));

    // The byte 0xFF cannot occur in valid UTF-8, so this file has to be refused and not returned
    // altered.
    EnvScope::write_file(root / "projects/bad.txt", "ok\xff");
    ::mkfifo((root / "projects/pipe").c_str(), 0600);
    // The pipe has no writer, so a plain blocking open for reading would hang the test; it must be
    // turned down instead. The numbers are Linux error codes, 21 for a directory and 2 for a
    // missing entry.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"projects/bad.txt", "Failed to read file: stream did not contain valid UTF-8"},
        {"projects", "Failed to read file: Is a directory (os error 21)"},
        {"projects/pipe", "Failed to read file: not a regular file"},
        {"projects/none", "Failed to read file: No such file or directory (os error 2)"},
    };
    for (const auto& [path, text] : refused) {
        auto r = read_workspace_file(root, path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), text);
    }
}

TEST_F(WorkspaceFiles, FoldersAndRenames) {
    // A complete workspace is left as it is; a missing one is made whole.
    EnvScope::write_file(root / "strategies/keep.zuve", "k");
    ASSERT_TRUE(initialize_workspace(root));
    EXPECT_TRUE(fs::exists(root / "strategies/keep.zuve"));
    // With the whole root gone, initialising must bring back exactly the five folders listed
    // below.
    fs::remove_all(root);
    ASSERT_TRUE(initialize_workspace(root));
    EXPECT_EQ(listing(root), (std::vector<std::string>{"indicators", "presets", "projects", "strategies", "templates"}));

    ASSERT_TRUE(create_folder(root, "projects/a/b"));
    // Creating a folder that is already there is a success.
    ASSERT_TRUE(create_folder(root, "projects/a/b"));
    EXPECT_TRUE(fs::is_directory(root / "projects/a/b"));

    // Different contents, so that a replaced two.txt would be noticed.
    EnvScope::write_file(root / "projects/one.txt", "1");
    EnvScope::write_file(root / "projects/two.txt", "2");
    // A rename never replaces what is there.
    auto taken = rename_item(root, "projects/one.txt", "two.txt");
    ASSERT_FALSE(taken);
    // A plain POSIX rename silently replaces an existing file, so the operation has to ask for the
    // refusal that gives error 17.
    EXPECT_EQ(taken.error(), "Failed to rename: File exists (os error 17)");
    EXPECT_EQ(EnvScope::read_file(root / "projects/two.txt"), "2");
    // The second argument is a bare name taken beside the source: projects/one.txt becomes
    // projects/three.txt.
    ASSERT_TRUE(rename_item(root, "projects/one.txt", "three.txt"));
    EXPECT_TRUE(fs::exists(root / "projects/three.txt"));
    auto gone = rename_item(root, "projects/none.txt", "x.txt");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Failed to rename: No such file or directory (os error 2)");
    // An empty path and a dot both mean the root itself, which may not be renamed. Dot-dot and an
    // empty string are no usable new names.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"", "x"}, {".", "x"}, {"projects", ".."}, {"projects", ""}})
        EXPECT_FALSE(rename_item(root, from, to)) << from << " -> " << to;
    EXPECT_TRUE(fs::is_directory(root / "projects"));
}

TEST_F(WorkspaceFiles, TrashIsTheDesktopsOwn) {
    EnvScope::write_file(root / "projects/old.txt", "old");
    ASSERT_TRUE(move_to_trash(root, "projects/old.txt"));
    EXPECT_FALSE(fs::exists(root / "projects/old.txt"));
    // The desktop trash lies below the user's data folder, here inside the temporary home, and
    // keeps the file's base name.
    EXPECT_EQ(EnvScope::read_file(home.root() / ".local/share/Trash/files/old.txt"), "old");

    auto missing = move_to_trash(root, "projects/none.txt");
    ASSERT_FALSE(missing);
    // Only the two ends of the message are compared; the part between them is left open. The line
    // break at the end comes through unchanged.
    EXPECT_TRUE(missing.error().starts_with("Failed to move to trash: gio: ")) << missing.error();
    EXPECT_TRUE(missing.error().ends_with("No such file or directory\n")) << missing.error();

    // Neither the root nor the root under another spelling goes.
    for (const char* path : {"", ".", "./"}) EXPECT_FALSE(move_to_trash(root, path)) << path;
    EXPECT_TRUE(fs::is_directory(root / "projects"));
}

TEST_F(WorkspaceFiles, OpenerIsStartedWithTheRealPath) {
    // A recording stand-in for the desktop opener, first on PATH.
    const fs::path bin = home.root() / "bin";
    const fs::path record = home.root() / "opened";
    fs::create_directories(bin);
    // The script appends one line per call, so the second call does not wipe out the first.
    EnvScope::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    // Without the execute bit the lookup along PATH would pass over the script.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    const std::string saved_path = getenv("PATH");
    // Restores PATH in its destructor, so a failed ASSERT that returns early also leaves it right
    // for later tests.
    struct Restore {
        std::string path;
        ~Restore() { setenv("PATH", path.c_str(), 1); }
    } restore{saved_path};
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    ASSERT_TRUE(open_in_explorer(root, "strategies"));
    // The target does not exist, yet the opener must still be started with its path.
    ASSERT_TRUE(open_in_explorer(root, "strategies/not-yet/x.zuve"));
    std::string got;
    // The call returns before the opener has written its line, so the record is polled until it
    // holds two lines, for at most 200 times 20 ms, or four seconds.
    for (int i = 0; i < 200 && std::count(got.begin(), got.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got = EnvScope::read_file(record);
    }
    // The opener is given the path with links resolved, which can differ from root when the
    // temporary folder itself lies behind a link.
    const std::string real = fs::canonical(root).string();
    // Each opener is a process of its own: they may record in either order.
    std::vector<std::string> lines;
    // The stream holds its own copy of the text, so got can be reused for the single lines.
    for (std::istringstream in(got); std::getline(in, got);) lines.push_back(got);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{real + "/strategies", real + "/strategies/not-yet/x.zuve"}));

    // PATH now names only a folder that was never made, so no opener can be found. The call must
    // report this itself, although a started opener runs on its own.
    setenv("PATH", (home.root() / "empty").c_str(), 1);
    auto none = open_in_explorer(root, "strategies");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("Failed to open file manager: ")) << none.error();
}

}  // namespace
}  // namespace zz::filesystem
