#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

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

// A command that answered true (not false, not an error).
bool yes(const std::expected<bool, std::string>& r) { return r && *r; }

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
    for (std::string bad : std::vector<std::string>{"/etc/passwd", "../../secret.txt", "Documents/../.bashrc",
                                                    "Documents/other.txt", "a/../../x", std::string("a\0b", 3)}) {
        auto r = resolve_file_command_path(bad);
        EXPECT_FALSE(r) << bad;
    }
    auto r = read_file_command("/etc/passwd");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("outside the Zuzorir folder"), std::string::npos) << r.error();
}

// Every command with every way out: links planted in the workspace (dangling,
// to a folder outside, relative, /proc magic), "..", absolute paths and the
// temporary name an earlier prepend used. Nothing outside changes or is read.
TEST_F(FileCommands, NoCommandReachesOutside) {
    const fs::path ws = home.workspace();
    const fs::path out = home.root() / "outside";
    fs::create_directories(ws);
    fs::create_directories(out / "sub");
    std::ofstream(out / "secret.txt") << "SECRET";
    std::ofstream(ws / "p.txt") << "kept";
    fs::create_symlink(out / "new.txt", ws / "dangling");
    fs::create_symlink(out, ws / "outdir");
    fs::create_symlink("../../../outside", ws / "reldir");
    fs::create_symlink("/proc/self/root", ws / "proc");
    fs::create_symlink(out / "secret.txt", ws / fmt::format("p.txt.tmp-{}", ::getpid()));
    const std::string secret = (out / "secret.txt").string();
    const std::vector<std::string> escapes = {
        "dangling",
        "outdir/secret.txt",
        "outdir/new.txt",
        "outdir/sub/new/x.txt",
        "reldir/secret.txt",
        "reldir/new.txt",
        "proc" + secret,
        "../../../outside/secret.txt",
        "Documents/../../outside/secret.txt",
        secret,
        "/proc/self/root" + secret,
        (ws / "proc").string() + secret,
    };
    auto listing = [&] {
        std::vector<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(out))
            all.push_back(e.path().string() + "=" + (e.is_regular_file() ? slurp(e.path()) : ""));
        std::sort(all.begin(), all.end());
        return all;
    };
    const auto before = listing();
    auto dangling = append_to_file_command("dangling", "x");
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().rfind("Failed to open file " + (ws / "dangling").string() + ": ", 0), 0u)
        << dangling.error();
    EXPECT_NE(read_file_command("outdir/secret.txt").error().find("outside the Zuzorir folder"), std::string::npos);
    for (const auto& path : escapes) {
        SCOPED_TRACE(path);
        auto read = read_file_command(path);
        EXPECT_FALSE(read) << *read;
        EXPECT_FALSE(append_to_file_command(path, "x"));
        EXPECT_FALSE(prepend_to_file_command(path, "x"));
        EXPECT_FALSE(yes(file_exists_command(path)));
        EXPECT_FALSE(yes(create_directory_command(path)));
        // Removing a planted link itself is fine; what it leads to stays.
        (void)delete_file_command(path);
    }
    // The planted temporary name is not used: the prepend lands in the file.
    EXPECT_EQ(prepend_to_file_command("p.txt", "new "), true);
    EXPECT_EQ(slurp(ws / "p.txt"), "new kept");
    EXPECT_EQ(listing(), before);
}

// A folder and a link to a folder outside swap places as fast as they can
// while the commands run through the folder's name.
TEST_F(FileCommands, SwappingAFolderForALinkNeverLeadsOutside) {
    const fs::path ws = home.workspace();
    const fs::path out = home.root() / "outside";
    fs::create_directories(ws / "dir");
    fs::create_directories(out);
    std::ofstream(out / "f.txt") << "SECRET";
    constexpr int kRounds = 300;
    for (int i = 0; i < kRounds; ++i) std::ofstream(out / fmt::format("victim-{}", i)) << "v";
    fs::create_symlink(out, ws / "swap");

    std::atomic<bool> done{false};
    std::latch start(2);
    std::atomic<long> swaps{0};
    std::atomic<int> round{0};
    std::thread swapper([&] {
        start.arrive_and_wait();
        const std::string a = (ws / "dir").string(), b = (ws / "swap").string();
        while (!done.load()) {
            ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << errno;
            // After every second swap the real folder is back in place: let a
            // whole round of commands run there, so that on a loaded machine
            // the commands still meet both states and not only a walk in flux.
            if (++swaps % 2 == 0)
                for (const int seen = round.load(); round.load() - seen < 2 && !done.load();)
                    std::this_thread::yield();
        }
    });
    start.arrive_and_wait();
    int appended = 0, prepended = 0;
    for (int i = 0; i < kRounds; ++i) {
        if (append_to_file_command("dir/f.txt", "x").value_or(false)) ++appended;
        if (prepend_to_file_command("dir/g.txt", "y").value_or(false)) ++prepended;
        auto read = read_file_command("dir/f.txt");
        if (read) {
            EXPECT_NE(*read, "SECRET");
        }
        EXPECT_FALSE(yes(delete_file_command(fmt::format("dir/victim-{}", i))));
        ++round;
    }
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(appended, 0);
    EXPECT_EQ(slurp(out / "f.txt"), "SECRET");
    std::size_t outside = 0;
    for (const auto& e : fs::directory_iterator(out)) {
        ++outside;
        EXPECT_TRUE(e.path().filename() == "f.txt" || e.path().filename().string().starts_with("victim-"))
            << e.path();
    }
    EXPECT_EQ(outside, static_cast<std::size_t>(kRounds) + 1);
    // What was appended is all in the folder, wherever its name is now.
    const fs::path real = fs::is_symlink(ws / "dir") ? ws / "swap" : ws / "dir";
    EXPECT_EQ(slurp(real / "f.txt"), std::string(static_cast<std::size_t>(appended), 'x'));
    EXPECT_EQ(slurp(real / "g.txt"), std::string(static_cast<std::size_t>(prepended), 'y'));
}

TEST_F(FileCommands, PrependsFromTwoProcessesKeepEveryLine) {
    constexpr int kLines = 50;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)::read(gate[0], &c, 1);  // returns when the parent closes the gate
            int failed = 0;
            for (int i = 0; i < kLines; ++i)
                if (!prepend_to_file_command("p.txt", fmt::format("{}-{}\n", w, i)).value_or(false)) ++failed;
            ::_exit(failed == 0 ? 0 : 1);
        }
        writers.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::istringstream text(slurp(home.workspace() / "p.txt"));
    std::set<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.insert(line);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(2 * kLines));
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < kLines; ++i) EXPECT_TRUE(lines.count(fmt::format("{}-{}", w, i))) << w << "-" << i;
}

TEST_F(FileCommands, TemporaryFilesOfEndedWritersAreRemovedOnTheNextWrite) {
    pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const fs::path ws = home.workspace();
    fs::create_directories(ws);
    const std::vector<std::string> gone = {fmt::format("p.txt.tmp-{}-00ff", ended), fmt::format("p.txt.tmp-{}", ended)};
    const std::vector<std::string> kept = {fmt::format("p.txt.tmp-{}-00ff", ::getpid()),
                                           fmt::format("q.txt.tmp-{}-00ff", ended), "p.txt.tmp-x", "p.txt.tmp-"};
    for (const auto& n : gone) std::ofstream(ws / n) << "half";
    for (const auto& n : kept) std::ofstream(ws / n) << "other";
    EXPECT_EQ(prepend_to_file_command("p.txt", "a"), true);
    for (const auto& n : gone) EXPECT_FALSE(fs::exists(ws / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(ws / n)) << n;
    std::size_t temps = 0;
    for (const auto& e : fs::directory_iterator(ws)) temps += e.path().filename().string().starts_with("p.txt.tmp-");
    EXPECT_EQ(temps, 3u);  // only the planted ones still there
}

TEST_F(FileCommands, NulBytesNameNoFile) {
    const std::string path("a\0b", 3);
    const std::string shown = (home.workspace() / "a").string() + std::string(1, '\0') + "b";
    const std::string cause = ": file name contained an unexpected NUL byte";
    EXPECT_EQ(read_file_command(path).error(), "Failed to read file " + shown + cause);
    EXPECT_EQ(append_to_file_command(path, "x").error(), "Failed to open file " + shown + cause);
    EXPECT_EQ(prepend_to_file_command(path, "x").error(), "Failed to prepend to file " + shown + cause);
    EXPECT_EQ(delete_file_command(path), false);
    EXPECT_EQ(file_exists_command(path), false);
    EXPECT_EQ(create_directory_command(path), false);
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
