/*
 * Reads, writes, renames, trashes and lists workspace items. A relative path goes through split,
 * which refuses absolute and climbing ones; the item or its folder is then opened below a
 * descriptor of the root, so that a link leading out is refused. The trash and the file manager
 * are outside programs that need a full path, which program_target works out first. list_directory
 * goes its own way and is bounded by the root's parent. Errors come back as text for the caller to
 * show.
 */
#include "data/filesystem/workspace_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/beneath.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/secret_settings.hpp"
#include "base/utf8.hpp"
#include "commands/file_commands.hpp"
#include "data/paths/user_dirs.hpp"

namespace zz::filesystem {
namespace fs = std::filesystem;
using base::UniqueFd;

namespace {

constexpr auto kTrashTimeLimit = std::chrono::seconds(60);

// A relative path split into its components; "." and empty ones add nothing.
struct Rel {
    std::string text;  // as the caller sent it, for messages
    std::vector<std::string> parts;

    std::string joined(std::size_t count) const {
        std::string out;
        for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
            if (!out.empty()) out += '/';
            out += parts[i];
        }
        return out;
    }
    std::string all() const { return joined(parts.size()); }
    std::string parent() const { return parts.empty() ? std::string() : joined(parts.size() - 1); }
    // Needs at least one part; callers turn away an empty path, which stands for the root, before
    // they ask.
    const std::string& name() const { return parts.back(); }
};

std::expected<Rel, std::string> split(std::string_view relative) {
    Rel r{std::string(relative), {}};
    // A NUL byte is refused because the system calls would end the path there and act on another
    // one than was checked.
    if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos)
        return std::unexpected(refused_path_text(relative));
    std::size_t i = 0;
    // The bound includes the end, so the last part is taken too: a//./b gives a and b, and an
    // empty text runs once and gives no parts. A .. is refused even where it would stay inside, as
    // in a/../b.
    while (i <= relative.size()) {
        const std::size_t j = std::min(relative.find('/', i), relative.size());
        const std::string_view part = relative.substr(i, j - i);
        if (part == "..") return std::unexpected(refused_path_text(relative));
        if (!part.empty() && part != ".") r.parts.emplace_back(part);
        i = j + 1;
    }
    return r;
}

std::expected<UniqueFd, int> open_root(const Root& root) {
    // The root itself may be a link, which is followed. O_PATH is enough, since the descriptor
    // only serves as the starting point for what lies below.
    UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

// The cause of a failure below the root: a refused escape names the path.
std::string cause(const Rel& r, int err) {
    if (err == EXDEV || err == ELOOP) return refused_path_text(r.text);
    return base::os_error_text(err);
}

std::string full_text(const Root& root, const Rel& r) {
    fs::path p = root;
    for (const auto& part : r.parts) p /= part;
    return data::path_text(p);
}

// Writes the file whole through a hidden temporary beside it (the watcher and
// the scan skip names with a leading "."), keeping an existing file's mode.
// Writers of one path in this process take turns.
std::expected<void, std::string> write_whole(int dir, const Root& root, const Rel& r, std::string_view content) {
    // The lock path is built from the split parts, so a//b and a/b take the same lock. It covers
    // the look at the old mode as well as the replacement.
    std::lock_guard lock(base::path_lock(root / r.all()));
    unsigned mode = base::kNewFileMode;
    struct stat st {};
    // Does not follow a link, so a link under this name does not lend the new file its target's
    // mode. Where nothing regular is found, the mode for new files stays.
    if (::fstatat(dir, r.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return std::unexpected(base::os_error_text(EISDIR));
        if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }
    return base::replace_beneath(dir, r.name(), content, base::unique_temp_name("." + r.name()), mode);
}

// The path a desktop program is handed: the real path of the deepest folder
// that exists below the root, plus the names that do not exist yet. A link
// that leads out is refused.
std::expected<std::string, std::string> program_target(const Root& root, const Rel& r) {
    auto rootfd = open_root(root);
    if (!rootfd) return std::unexpected(base::os_error_text(rootfd.error()));
    // The item itself may be a link: it must not lead out either.
    if (!base::open_beneath(rootfd->get(), r.all(), O_PATH) && (errno == EXDEV || errno == ELOOP))
        return std::unexpected(refused_path_text(r.text));
    // Starts at the parent, so the last name is added back as text and a link is handed over as
    // the link itself. For a/b/c.txt with only a present, a/b fails, a opens with held at 1, and
    // b/c.txt is put behind its real path.
    std::size_t held = r.parts.empty() ? 0 : r.parts.size() - 1;
    UniqueFd dir;
    for (;;) {
        dir = base::open_beneath(rootfd->get(), r.joined(held), O_PATH | O_DIRECTORY);
        if (dir) break;
        if (errno == EXDEV || errno == ELOOP) return std::unexpected(refused_path_text(r.text));
        if (held == 0) return std::unexpected(base::os_error_text(errno));
        --held;
    }
    auto real = base::fd_real_path(dir.get());
    if (!real) return std::unexpected(base::os_error_text(real.error()));
    fs::path p = *real;
    for (std::size_t i = held; i < r.parts.size(); ++i) p /= r.parts[i];
    return data::path_text(p);
}

// The pointers reach into items, which must stay alive and unchanged until the spawn call has
// returned. The null at the end marks the end of the list.
std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string refused_path_text(std::string_view relative) {
    return fmt::format("Path {} is outside the workspace", relative);
}

// Can be repeated, since existing folders are no error. Only a root that cannot be made fails the
// call; a standard folder that cannot is logged and the others are still tried.
std::expected<void, std::string> initialize_workspace(const Root& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create workspace: {}", base::os_error_text(ec.value())));
    auto rootfd = open_root(root);
    for (const char* name : kStandardFolders) {
        int err = rootfd ? 0 : rootfd.error();
        if (rootfd && ::mkdirat(rootfd->get(), name, 0777) != 0 && errno != EEXIST) err = errno;
        if (err != 0) base::log::out("⚠️ Failed to create folder {}: {}", name, base::os_error_text(err));
    }
    return {};
}

std::expected<std::string, std::string> create_file(const Root& root, std::string_view relative,
                                                    std::string_view content) {
    auto r = split(relative);
    if (!r) return std::unexpected(r.error());
    if (r->parts.empty()) return std::unexpected(fmt::format("Failed to write file: {}", base::os_error_text(EISDIR)));
    auto rootfd = open_root(root);
    if (!rootfd) {
        // A missing root is made and opened once more. The code from create_directories is not
        // looked at, since the second open gives the error to report.
        std::error_code ec;
        fs::create_directories(root, ec);
        rootfd = open_root(root);
    }
    if (!rootfd) return std::unexpected(fmt::format("Failed to create directories: {}", cause(*r, rootfd.error())));
    // Makes the parents only: for a/b/c.txt the count is 2, so a and b. The descriptor that comes
    // back is the folder the file is written in.
    auto dir = base::make_folders_beneath(rootfd->get(), r->parts, r->parts.size() - 1);
    if (!dir) return std::unexpected(fmt::format("Failed to create directories: {}", cause(*r, dir.error())));
    if (auto w = write_whole(dir->get(), root, *r, content); !w)
        return std::unexpected(fmt::format("Failed to write file: {}", w.error()));
    return full_text(root, *r);
}

std::expected<void, std::string> update_file(const Root& root, std::string_view relative, std::string_view content) {
    auto r = split(relative);
    if (!r) return std::unexpected(r.error());
    const auto failed = [](std::string text) { return std::unexpected(fmt::format("Failed to update file: {}", text)); };
    if (r->parts.empty()) return failed(base::os_error_text(EISDIR));
    auto rootfd = open_root(root);
    if (!rootfd) return failed(base::os_error_text(rootfd.error()));
    // Nothing on the way is made: a missing parent fails here, unlike in create_file.
    UniqueFd dir = base::open_beneath(rootfd->get(), r->parent(), O_PATH | O_DIRECTORY);
    if (!dir) return failed(cause(*r, errno));
    if (auto w = write_whole(dir.get(), root, *r, content); !w) return failed(w.error());
    return {};
}

std::expected<std::string, std::string> read_workspace_file(const Root& root, std::string_view relative) {
    auto r = split(relative);
    if (!r) return std::unexpected(r.error());
    const auto failed = [](std::string text) { return std::unexpected(fmt::format("Failed to read file: {}", text)); };
    auto rootfd = open_root(root);
    if (!rootfd) return failed(base::os_error_text(rootfd.error()));
    // Non-blocking for the open alone: a FIFO must not hang the worker.
    UniqueFd fd = base::open_beneath(rootfd->get(), r->all(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return failed(cause(*r, errno));
    struct stat st {};
    // Asked of the open descriptor, so type and size belong to the very file that is read. An
    // empty path has opened the root and ends at the folder test.
    if (::fstat(fd.get(), &st) != 0) return failed(base::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return failed(base::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes)
        return failed(fmt::format("file is larger than {} bytes", kMaxReadBytes));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    auto text = base::read_fd(fd.get());
    if (!text) return failed(base::os_error_text(text.error()));
    // The text goes to the caller as JSON, which must be UTF-8, so other bytes are an error and
    // are not replaced.
    if (!base::utf8::valid(*text)) return failed("stream did not contain valid UTF-8");
    return std::move(*text);
}

std::expected<void, std::string> create_folder(const Root& root, std::string_view relative) {
    auto r = split(relative);
    if (!r) return std::unexpected(r.error());
    std::error_code ec;
    if (!fs::exists(root, ec)) fs::create_directories(root, ec);
    auto rootfd = open_root(root);
    if (!rootfd) return std::unexpected(fmt::format("Failed to create folder: {}", base::os_error_text(rootfd.error())));
    // Makes every part, where create_file stops before the last.
    auto made = base::make_folders_beneath(rootfd->get(), r->parts, r->parts.size());
    if (!made) return std::unexpected(fmt::format("Failed to create folder: {}", cause(*r, made.error())));
    return {};
}

std::expected<void, std::string> rename_item(const Root& root, std::string_view relative, std::string_view new_name) {
    auto from = split(relative);
    if (!from) return std::unexpected(from.error());
    // The root has no folder inside the workspace to be renamed in.
    if (from->parts.empty()) return std::unexpected(refused_path_text(relative));
    auto tail = split(new_name);
    if (!tail) return std::unexpected(tail.error());
    // The new name is read from the item's own folder: a/b.txt renamed to c/d.txt becomes
    // a/c/d.txt, and a/c must already exist.
    Rel to{std::string(new_name), {from->parts.begin(), from->parts.end() - 1}};
    to.parts.insert(to.parts.end(), tail->parts.begin(), tail->parts.end());
    // A new name such as . adds no part: from a/b.txt only a remains, 1 against 1, and is refused.
    // Past this point both ends have a last name.
    if (to.parts.size() <= from->parts.size() - 1) return std::unexpected(refused_path_text(new_name));
    const auto failed = [](std::string text) { return std::unexpected(fmt::format("Failed to rename: {}", text)); };
    auto rootfd = open_root(root);
    if (!rootfd) return failed(base::os_error_text(rootfd.error()));
    // Both parents are held open, so the final rename acts in these folders even if their paths
    // change meanwhile.
    UniqueFd a = base::open_beneath(rootfd->get(), from->parent(), O_PATH | O_DIRECTORY);
    if (!a) return failed(cause(*from, errno));
    UniqueFd b = base::open_beneath(rootfd->get(), to.parent(), O_PATH | O_DIRECTORY);
    if (!b) return failed(cause(to, errno));
    // A link at either end that leads out is refused, though only the link
    // itself would move.
    for (const Rel* end : {&*from, &to})
        if (!base::open_beneath(rootfd->get(), end->all(), O_PATH) && (errno == EXDEV || errno == ELOOP))
            return std::unexpected(refused_path_text(end->text));
    // Never replaces what is already there under the new name.
    if (::renameat2(a.get(), from->name().c_str(), b.get(), to.name().c_str(), RENAME_NOREPLACE) != 0)
        return failed(base::os_error_text(errno));
    return {};
}

std::expected<void, std::string> move_to_trash(const Root& root, std::string_view relative) {
    auto r = split(relative);
    if (!r) return std::unexpected(r.error());
    if (r->parts.empty()) return std::unexpected(std::string("Refusing to move the workspace root to the trash"));
    auto target = program_target(root, *r);
    if (!target) return std::unexpected(target.error());

    // Carries the program's error output back for the message. Both ends close on exec, while the
    // copy made on descriptor 2 stays open in the child.
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("Failed to execute trash command"));
    UniqueFd read_end(err_pipe[0]);
    UniqueFd write_end(err_pipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, led by the child, lets the kill on timeout reach the child's own
    // children through -pid.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> argv_s = {"gio", "trash", *target};
    std::vector<std::string> env_s = base::child_environment();
    auto argv = pointers(argv_s);
    auto envp = pointers(env_s);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "gio", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's copy must go: while it is open, the read below never sees the end of the output
    // and would wait out the time limit.
    write_end.reset();
    if (rc != 0) return std::unexpected(std::string("Failed to execute trash command"));

    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + kTrashTimeLimit;
    bool timed_out = false;
    for (;;) {
        // Worked out anew on each round, so interrupted waits and steady output do not stretch the
        // limit. Less than one millisecond is cut to 0 and counts as run out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd p{read_end.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[4096];
        const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // The text stops growing once it holds 65536 bytes, but reading goes on, so that a
        // talkative child does not block on a full pipe.
        if (err.size() < (1u << 16)) err.append(buf, static_cast<std::size_t>(got));
    }
    int status = 0;
    // The child is collected on the timeout path too, or it would stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return std::unexpected(std::string("Failed to execute trash command"));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected(fmt::format("Failed to move to trash: {}", base::utf8::lossy(err)));
}

std::expected<void, std::string> open_in_explorer(const Root& root, std::string_view relative) {
    auto r = split(relative);
    if (!r) return std::unexpected(r.error());
    // An empty path is allowed here and gives the root itself.
    auto target = program_target(root, *r);
    if (!target) return std::unexpected(target.error());
    std::vector<std::string> argv_s = {"xdg-open", *target};
    std::vector<std::string> env_s = base::child_environment();
    auto argv = pointers(argv_s);
    auto envp = pointers(env_s);
    pid_t pid = 0;
    // posix_spawnp returns the error number and need not set errno, so rc goes into the message.
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(fmt::format("Failed to open file manager: {}", base::os_error_text(rc)));
    // Not waited for; its exit is collected so no zombie stays behind.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::expected<std::vector<std::string>, std::string> list_directory(const Root& root, std::string_view path) {
    auto resolved = commands::resolve_file_command_path(path);
    if (!resolved) return std::unexpected(resolved.error());
    // The bound is the root's parent, so folders beside the workspace can be listed too. With root
    // /d/ws, the path /d/ws/a becomes ws/a.
    const fs::path product = root.parent_path().lexically_normal();
    const fs::path rel = resolved->lexically_normal().lexically_relative(product);
    std::string rel_text;
    for (const auto& part : rel) {
        // A .. is kept here, unlike in split, and left for open_beneath to refuse.
        if (part.empty() || part == ".") continue;
        if (!rel_text.empty()) rel_text += '/';
        rel_text += part.string();
    }
    UniqueFd base_fd(::open(product.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base_fd) return std::vector<std::string>{};
    // Looks first whether the path can be reached at all: a missing one gives an empty list, while
    // a plain file gets past this point and fails the open as a folder below.
    if (!base::open_beneath(base_fd.get(), rel_text, O_PATH)) {
        if (errno == EXDEV || errno == ELOOP)
            return std::unexpected(fmt::format("Path {} is outside the Zuzorir folder {}", data::path_text(*resolved),
                                               data::path_text(product)));
        return std::vector<std::string>{};
    }
    UniqueFd dirfd = base::open_beneath(base_fd.get(), rel_text, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!dirfd) return std::unexpected(fmt::format("Failed to read directory: {}", base::os_error_text(errno)));
    DIR* d = ::fdopendir(dirfd.get());
    if (d == nullptr) return std::unexpected(fmt::format("Failed to read directory: {}", base::os_error_text(errno)));
    (void)dirfd.release();  // the stream owns it now
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        // Names are returned in the order readdir gives them, files and folders alike. One that is
        // not UTF-8 is left out, where the scan shows it as Unknown.
        if (name.starts_with('.') || !base::utf8::valid(name)) continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

}  // namespace zz::filesystem
