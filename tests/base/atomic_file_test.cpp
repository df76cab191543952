/*
 * Tests writes that replace a file in one step, working on real files in a temporary folder.
 * Content goes to a temporary file beside the target and is then renamed over it, so the tests
 * look both at the target and at what is left in the folder. Writers of the same file share one
 * lock per path, whatever way the path is spelled. Two tests fork: one needs the id of a process
 * that has ended, the other a read-only mount that the test process itself must not see.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <algorithm>
#include <vector>

#include "base/atomic_file.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "storage/atomic_file.hpp"

namespace zz::base {
namespace {
namespace fs = std::filesystem;

// A folder of its own for each test, removed with all its content at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zz-atomic-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The order of a directory listing is unspecified, so a test that expects several names has to
// sort them first.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// Compares addresses, since two spellings are protected from each other only if they yield the
// very same mutex. The file itself is never created, so a lock must be available before the first
// write.
TEST(PathLock, OneLockPerFileWhateverTheSpelling) {
    TempDir t;
    fs::create_directories(t.path / "real");
    fs::create_directory_symlink(t.path / "real", t.path / "link");
    const fs::path file = t.path / "real" / "state.json";
    const auto cwd = fs::current_path();
    fs::current_path(t.path);
    std::mutex* const relative = &path_lock("real/state.json");
    // The working directory belongs to the whole process, so it is put back before anything is
    // asserted. The relative path is resolved while the other directory is still current.
    fs::current_path(cwd);
    for (const fs::path& same : {file, t.path / "real" / "." / "state.json", t.path / "link" / ".." / "real" / "state.json",
                                 t.path / "link" / "state.json"})
        EXPECT_EQ(&path_lock(same), &path_lock(file)) << same;
    EXPECT_EQ(relative, &path_lock(file));
    // A neighbour in the same folder has its own lock, so locking is by file and not by folder.
    EXPECT_NE(&path_lock(t.path / "real" / "other.json"), &path_lock(file));
    // The storage route and the container writer share it.
    EXPECT_EQ(&storage::path_mutex(file), &path_lock(file));
}

TEST(PathLock, TheContainerWriterWritesWholeFiles) {
    TempDir t;
    // The folder "sub" does not exist yet; this writer has to create it.
    const fs::path file = t.path / "sub" / "a.tbc";
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(rustengine::write_tbc_file(file, bytes).has_value());
    EXPECT_EQ(slurp(file), std::string("\x01\x02\x03", 3));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"a.tbc"});
}

TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNoTemporary) {
    TempDir t;
    const fs::path file = t.path / "cache.csv";
    // The first text is longer than the second, so a write over the old content without truncation
    // would leave its tail behind.
    ASSERT_TRUE(write_file_locked(file, "first version, longer").has_value());
    ASSERT_TRUE(write_file_locked(file, "second").has_value());
    EXPECT_EQ(slurp(file), "second");
    EXPECT_EQ(names_in(t.path), std::vector<std::string>{"cache.csv"});
}

// A process that has ended, for the temporaries it left.
pid_t ended_process() {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and stream flushes inherited from the test process, which
    // would otherwise run twice.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // The child has been waited for, so the id no longer names a process. Before that it would be
    // a zombie, which still counts as existing.
    return pid;
}

// The temporaries that writes killed mid-way left beside a file go; writes
// still in progress (their process runs) and other files stay.
TEST(AtomicWrite, StaleTemporariesOfKilledWritesAreRemoved) {
    TempDir t;
    const fs::path file = t.path / "app_state.json";
    const std::string dead = std::to_string(ended_process());
    const std::string alive = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    // A name qualifies when it is the target's name, ".tmp-", the id of an ended process, a dash
    // and a hexadecimal part. Rows marked false each break one piece of this: a running process,
    // another target, a suffix that is not hexadecimal or is empty, an id that is not a number.
    const Case cases[] = {
        {"app_state.json.tmp-" + dead + "-0123456789abcdef", true},
        {"app_state.json.tmp-" + dead + "-fedcba9876543210", true},
        {"app_state.json.tmp-" + alive + "-0123456789abcdef", false},
        {"app_state.json.tmp-1-0123456789abcdef", false},  // init runs
        {"marketwatch.json.tmp-" + dead + "-0123456789abcdef", false},
        {"app_state.json.tmp-" + dead + "-notes.txt", false},
        {"app_state.json.tmp-" + dead + "-", false},
        {"app_state.json.tmp-x" + dead + "-0123", false},
        {"app_state.json.bad-1700000000", false},
        {"app_state.json", false},
    };
    for (const auto& c : cases) {
        std::ofstream(t.path / c.name) << "partial";
    }
    EXPECT_EQ(remove_stale_temporaries(file), 2u);
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(t.path / c.name), c.removed) << c.name;
    // A folder that does not exist means there is nothing to remove, not an error.
    EXPECT_EQ(remove_stale_temporaries(t.path / "missing-folder" / "x.json"), 0u);
}

// A write below a folder that a read-only disk kept from being made says the
// disk is read-only, not that the folder is missing. The disk is a read-only
// mount in a mount namespace of a child process of its own.
TEST(AtomicWrite, AReadOnlyDiskIsNamedAsSuch) {
    TempDir t;
    // The child reports through a pipe, because assertions that fail in a forked process would not
    // reach the test's own result.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string said;
        // A plain mount namespace needs privileges; the second attempt adds a user namespace for
        // systems that allow that to ordinary users. The mounts are then made private so that the
        // read-only one does not spread outside.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) said = "skip: no mount namespace";
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("tmpfs", t.path.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
            said = "skip: no read-only mount";
        else {
            // On a writable disk a missing folder gives "No such file or directory", as the next
            // test shows. Here the read-only disk is the cause and must be the error named.
            auto w = write_file_atomically(t.path / "Documents/Zuzorir/state.json", "{}");
            said = w ? std::string("written") : w.error();
            auto direct = write_file_atomically(t.path / "state.json", "{}");
            said += "|" + (direct ? std::string("written") : direct.error());
        }
        (void)!::write(fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[256];
    // Reading ends when no writer is left, which is why the parent closed its own write end first;
    // otherwise this loop would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    // A system that forbids the namespace or the mount skips the test; six characters is the
    // length of the "skip: " prefix.
    if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
    EXPECT_EQ(said, "Read-only file system (os error 30)|Read-only file system (os error 30)");
}

TEST(AtomicWrite, AFailureLeavesTheTargetAsItWas) {
    TempDir t;
    const fs::path file = t.path / "keep.json";
    ASSERT_TRUE(write_file_locked(file, "kept").has_value());
    // The temporary file cannot be created in a missing folder.
    int err = 0;
    // The number is passed out through the pointer beside the text, so callers can tell causes
    // apart without parsing the message.
    auto r = write_file_atomically(t.path / "no" / "such.json", "lost", AtomicWrite{.error_number = &err});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    // Renaming onto a folder fails after the temporary was written: it is removed.
    fs::create_directory(t.path / "dir");
    auto onto_dir = write_file_atomically(t.path / "dir", "x");
    ASSERT_FALSE(onto_dir.has_value());
    EXPECT_EQ(onto_dir.error(), "Is a directory (os error 21)");
    EXPECT_EQ(slurp(file), "kept");
    auto names = names_in(t.path);
    std::sort(names.begin(), names.end());
    // Only the folder and the kept file remain, so no temporary survives either failure.
    EXPECT_EQ(names, (std::vector<std::string>{"dir", "keep.json"}));
}

// The mode given in the options must be that of the final file, although it is the temporary that
// was created.
TEST(AtomicWrite, HonoursThePermissionBits) {
    TempDir t;
    const fs::path file = t.path / "private.tbc";
    ASSERT_TRUE(write_file_atomically(file, "x", AtomicWrite{.mode = 0600}).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReadWholeFile, ReportsTheSystemError) {
    TempDir t;
    int err = 0;
    auto r = read_whole_file(t.path / "absent", &err);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(err, ENOENT);
    // On Linux a folder can be opened for reading and the read then fails, so errors after the
    // open have to be reported too. The number pointer may be left out.
    EXPECT_EQ(read_whole_file(t.path).error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace zz::base
