// Installing a verified update in place of the running program and starting
// it again. The new file is written beside the program, made to answer
// `--version` before anything is swapped, and renamed over the program in
// one step, so the launcher and the link handler keep naming a program that
// works; the previous one stays as "{X}.old" until the new one runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/secret_settings.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "runtime/runtime.hpp"
#include "updater/updater.hpp"

extern char** environ;

namespace zz::updater {
namespace {

constexpr std::uint64_t kMaxFile = 1ull << 30;
constexpr std::size_t kMaxSignature = 16 * 1024;

std::string os_error() { return base::os_error_text(errno); }

// The whole of a regular file, read through no link.
std::expected<std::string, std::string> read_no_follow(const std::filesystem::path& p, std::uint64_t cap) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file of an acceptable size"));
    }
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
    auto s = p;
    s += suffix;
    return s;
}

bool entry_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

void fsync_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

InstallLock::InstallLock(const std::filesystem::path& folder) {
    fd_ = ::open((folder / ".install.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> probe_program(const std::filesystem::path& program, const std::string& version,
                                               std::chrono::milliseconds limit) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string path = program.string();
    char arg1[] = "--version";
    char* argv[] = {const_cast<char*>(path.c_str()), arg1, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::unexpected(base::os_error_text(rc));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    bool timed_out = false;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            timed_out = n == 0;
            break;
        }
        char buf[512];
        const ssize_t r = ::read(out[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (text.size() < 4096) text.append(buf, static_cast<std::size_t>(r));
    }
    ::close(out[0]);
    int status = 0;
    while (!timed_out) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(fmt::format("the new program did not answer within {} ms", limit.count()));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(std::string("the new program did not start cleanly"));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const bool same = version.empty() ? text.starts_with("Zuzorir ") : text == "Zuzorir " + version;
    if (!same) return std::unexpected(std::string("the new program does not name the expected version"));
    return {};
}

std::string exec_installed_program(const std::filesystem::path& program) {
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // The new instance starts with the settings this one was given, the
    // secret ones kept out of the environment included.
    std::vector<std::string> env = base::own_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(path.c_str(), argv, envp.data());
    const std::string why = os_error();
    // The new program cannot start: the previous one comes back.
    if (const auto old = with_suffix(program, ".old"); entry_exists(old)) (void)::rename(old.c_str(), path.c_str());
    return fmt::format("Failed to restart: {}", why);
}

std::expected<std::optional<VerifiedFile>, std::string> Updater::reverify_update_file(const std::filesystem::path& d) const {
    auto bytes = read_no_follow(d, kMaxFile);
    if (!bytes) return std::unexpected(fmt::format("Failed to read update file: {}", bytes.error()));
    auto f = feed();
    if (!f) return std::unexpected(fmt::format("Failed to get updater: {}", f.error()));
    auto offer = (*f)->check();
    if (!offer) return std::unexpected(fmt::format("Update check failed: {}", offer.error()));
    if (!*offer || (*offer)->current) return std::unexpected(std::string("No update available for verification"));
    bool good = bytes->size() > kMinUpdateSize && entry_exists(d);
    if (good) {
        auto sig = read_no_follow(with_suffix(d, ".minisig"), kMaxSignature);
        good = sig && (*f)->verify(*sig, *bytes).has_value();
    }
    if (!good) {
        base::log::out("❌ Update file re-verification failed");
        return std::optional<VerifiedFile>{};
    }
    return std::optional<VerifiedFile>(VerifiedFile{d, std::move(*bytes)});
}

std::expected<void, std::string> Updater::install(const VerifiedFile& file, const std::string& version,
                                                  bool backup) const {
    const auto& x = s_.executable;
    const auto e = x.parent_path();
    struct stat xs {};
    const bool have_x = ::stat(x.c_str(), &xs) == 0;
    const mode_t mode = have_x ? (xs.st_mode & 07777) : 0755;

    std::string tmpl = (e / ("." + x.filename().string() + ".new-XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::unexpected(fmt::format("Failed to copy new exe: {}", os_error()));
    const std::filesystem::path staged(tmpl);
    const auto fail = [&](std::string text) {
        (void)::unlink(staged.c_str());
        return std::unexpected(std::move(text));
    };
    std::size_t put = 0;
    while (put < file.bytes.size()) {
        const ssize_t n = ::write(fd, file.bytes.data() + put, file.bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += static_cast<std::size_t>(n);
    }
    const bool written = put == file.bytes.size() && ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
    const std::string write_error = written ? std::string() : os_error();
    ::close(fd);
    if (!written) return fail(fmt::format("Failed to copy new exe: {}", write_error));

    if (auto probe = probe_program(staged, version, s_.probe_limit); !probe)
        return fail(fmt::format("Failed to launch new exe: {}", probe.error()));

    if (backup && have_x) {
        int err = 0;
        auto old = base::read_whole_file(x, &err);
        base::AtomicWrite how;
        how.mode = mode;
        how.error_number = &err;
        if (!old || !base::write_file_atomically(with_suffix(x, ".backup"), *old, how))
            return fail(fmt::format("Failed to create backup: {}", base::os_error_text(err)));
        (void)::chmod(with_suffix(x, ".backup").c_str(), mode);
    }
    const auto old = with_suffix(x, ".old");
    if (have_x) {
        (void)::unlink(old.c_str());
        if (::link(x.c_str(), old.c_str()) != 0) return fail(fmt::format("Failed to rename current exe: {}", os_error()));
    }
    if (::rename(staged.c_str(), x.c_str()) != 0) {
        const std::string why = os_error();
        (void)::unlink(old.c_str());
        return fail(fmt::format("Failed to copy new exe: {}", why));
    }
    // With a backup beside it the previous program is no longer needed; an
    // installation at start-up keeps it until the new program has started
    // (its first check removes it).
    if (backup && have_x && ::unlink(old.c_str()) != 0 && errno != ENOENT)
        base::log::out("⚠️ Warning: Could not delete .old file: {}", os_error());
    fsync_dir(e);
    return {};
}

void Updater::remove_staged_leftovers() const {
    if (s_.executable.empty() || !s_.executable.has_parent_path()) return;
    // An installation in progress in another process holds the lock while
    // its staged copy exists.
    auto dir = updates_dir();
    if (!dir) return;
    InstallLock lock(*dir);
    const std::string prefix = "." + s_.executable.filename().string() + ".new-";
    std::error_code ec;
    std::filesystem::directory_iterator it(s_.executable.parent_path(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            (void)::unlink(it->path().c_str());
    }
}

std::expected<std::string, std::string> Updater::apply_locked(const std::optional<VerifiedFile>& checked) {
    if (s_.executable.empty()) return std::unexpected(fmt::format("Failed to get current exe: {}", s_.executable_error));
    if (!s_.executable.has_parent_path()) return std::unexpected(std::string("Failed to get exe directory"));
    std::optional<VerifiedFile> file = checked;
    if (!file) {
        auto d = find_downloaded_update();
        if (!d) return std::unexpected(d.error());
        auto r = reverify_update_file(*d);
        if (!r || !*r) {
            (void)delete_update_files(*d);
            if (auto c = record_.set_update_pending(false, ""); !c) return std::unexpected(c.error());
            if (!r) return std::unexpected(fmt::format("Update verification error: {} - update cancelled", r.error()));
            return std::unexpected(
                std::string("Update file failed verification before applying - update cancelled for security"));
        }
        file = std::move(**r);
    }
    if (file->bytes.size() < kMinUpdateSize)
        return std::unexpected(fmt::format("Update file too small ({}bytes)", file->bytes.size()));
    const std::string v = record_.stored_update_version().value_or("");
    if (auto i = install(*file, v, true); !i) return std::unexpected(i.error());
    if (auto r = delete_update_files(file->path); !r) return std::unexpected(r.error());
    installed_ = true;
    if (auto r = record_.set_update_pending(false, ""); !r) return std::unexpected(r.error());
    if (!v.empty()) {
        if (auto r = record_.mark_version_applied(v); !r) return std::unexpected(r.error());
    }
    return std::string("Update applied successfully. Restart to use new version.");
}

std::expected<std::string, std::string> Updater::apply_update() {
    if (!record_.has_pending_update()) return std::unexpected(std::string("No pending update to apply"));
    auto dir = updates_dir();
    if (!dir) return std::unexpected(std::string("No downloaded update file found"));
    InstallLock lock(*dir);
    // Another installation may have finished while this one waited.
    if (!record_.has_pending_update()) return std::unexpected(std::string("No pending update to apply"));
    return apply_locked(std::nullopt);
}

std::expected<void, std::string> Updater::restart_with_update() {
    // Installed already (the trader pressed Install first): only the restart is left.
    if (installed_ && !record_.has_pending_update()) {
        if (s_.executable.empty())
            return std::unexpected(fmt::format("Failed to get current exe: {}", s_.executable_error));
        if (!s_.relaunch)
            return std::unexpected(std::string("Failed to restart: this build cannot start the program again"));
        exit_after_delay(std::chrono::milliseconds(500));
        return {};
    }
    if (!record_.has_pending_update()) return std::unexpected(std::string("No pending update to apply"));
    auto dir = updates_dir();
    if (!dir) return std::unexpected(std::string("No downloaded update file found"));
    {
        InstallLock lock(*dir);
        if (!record_.has_pending_update()) return std::unexpected(std::string("No pending update to apply"));
        auto d = find_downloaded_update();
        if (!d) return std::unexpected(d.error());
        auto r = reverify_update_file(*d);
        if (!r || !*r) {
            (void)delete_update_files(*d);
            if (auto c = record_.set_update_pending(false, ""); !c) return std::unexpected(c.error());
            if (!r) return std::unexpected(fmt::format("Update verification failed: {}", r.error()));
            return std::unexpected(std::string("Update file failed final verification"));
        }
        // The bytes just verified are the ones installed.
        if (auto a = apply_locked(*r); !a) return std::unexpected(a.error());
    }
    if (s_.executable.empty()) return std::unexpected(fmt::format("Failed to get current exe: {}", s_.executable_error));
    if (!s_.relaunch) return std::unexpected(std::string("Failed to restart: this build cannot start the program again"));
    exit_after_delay(std::chrono::milliseconds(500));
    return {};
}

void Updater::remove_old_exe() const {
    if (s_.executable.empty() || !s_.executable.has_parent_path()) return;
    const auto old = with_suffix(s_.executable, ".old");
    if (entry_exists(old)) (void)::unlink(old.c_str());
}

void Updater::exit_after_delay(std::chrono::milliseconds delay) const {
    auto relaunch = s_.relaunch;
    auto program = s_.executable;
    runtime::post_blocking([delay, relaunch, program] {
        std::this_thread::sleep_for(delay);
        if (relaunch) relaunch(program);
        else base::log::out("⚠️ Update installed; start the program again to use it");
    });
}

}  // namespace zz::updater
