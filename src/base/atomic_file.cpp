#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <map>
#include <memory>

#include "base/os_error.hpp"

namespace zz::base {
namespace fs = std::filesystem;

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A name beside `target` that no other writer (another thread, another
// process, or someone planting a link in the folder) can predict:
// "<name>.tmp-<pid>-<random>", the writer's pid telling a stale one apart.
fs::path private_temp_name(const fs::path& target) {
    static std::atomic<unsigned long> counter{0};
    unsigned char noise[8] = {};
    if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
        for (auto& b : noise) b = static_cast<unsigned char>(counter.fetch_add(1) * 131);
    std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-";
    for (unsigned char b : noise) {
        suffix += "0123456789abcdef"[b >> 4];
        suffix += "0123456789abcdef"[b & 15];
    }
    fs::path tmp = target;
    tmp += suffix;
    return tmp;
}

// The name under which a path's lock is kept: the folder resolved through
// links (the file itself may not exist yet), the name appended.
std::string lock_key(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    abs = abs.lexically_normal();
    if (abs.has_filename()) {
        fs::path dir = fs::weakly_canonical(abs.parent_path(), ec);
        if (!ec) {
            // A link at the last component names the file it points to.
            fs::path full = dir / abs.filename();
            std::error_code lec;
            if (fs::is_symlink(full, lec)) {
                fs::path target = fs::weakly_canonical(full, lec);
                if (!lec) return target.string();
            }
            return full.string();
        }
    }
    return abs.string();
}

// A folder that is missing because it could not be made (a read-only disk)
// is reported as that, not as the missing folder the write then meets.
int missing_folder_cause(const fs::path& target, int err) {
    if (err != ENOENT) return err;
    std::error_code ec;
    fs::path dir = fs::absolute(target, ec).parent_path();
    while (!dir.empty() && !fs::exists(dir, ec)) {
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    struct statvfs vfs {};
    if (!dir.empty() && ::statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) return EROFS;
    return err;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& target) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string prefix = target.filename().string() + ".tmp-";
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest.size() == dash + 1) continue;
        long pid = 0;
        bool digits = true;
        for (char c : rest.substr(0, dash)) {
            if (c < '0' || c > '9') digits = false;
            else pid = pid * 10 + (c - '0');
        }
        bool hex = true;
        for (char c : rest.substr(dash + 1)) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!digits || !hex || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

std::expected<fs::path, std::string> keep_aside(const fs::path& file) {
    const std::string stamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    fs::path bad = file;
    bad += ".bad-" + stamp;
    std::error_code ec;
    for (int n = 1; fs::exists(fs::symlink_status(bad, ec)); ++n) {
        bad = file;
        bad += ".bad-" + stamp + "-" + std::to_string(n);
    }
    if (::rename(file.c_str(), bad.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return bad;
}

std::mutex& path_lock(const fs::path& path) {
    // One entry per distinct file the process writes; never freed, not even
    // at exit, so a reference stays valid for a save still running then.
    static auto* registry_mutex = new std::mutex;
    static auto* registry = new std::map<std::string, std::unique_ptr<std::mutex>>;
    const std::string key = lock_key(path);
    std::lock_guard lock(*registry_mutex);
    auto& slot = (*registry)[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view content,
                                                       const AtomicWrite& how) {
    const auto fill = [content](int fd) { return write_all(fd, content) ? 0 : (errno != 0 ? errno : EIO); };
    return write_file_atomically(target, fill, how);
}

std::expected<void, std::string> write_file_atomically(const fs::path& target, const std::function<int(int fd)>& fill,
                                                       const AtomicWrite& how) {
    fs::path tmp;
    const auto fail = [&](int err, bool created) -> std::expected<void, std::string> {
        if (created) ::unlink(tmp.c_str());
        if (how.error_number != nullptr) *how.error_number = err;
        return std::unexpected(os_error_text(err));
    };
    {
        Fd f;
        // Created new, never through a link: nothing planted under the name
        // can be written through, and concurrent writers never share one.
        for (int attempt = 0; f.fd < 0 && attempt < 8; ++attempt) {
            tmp = private_temp_name(target);
            f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(how.mode));
            if (f.fd < 0 && errno != EEXIST) break;
        }
        if (f.fd < 0) return fail(missing_folder_cause(target, errno), false);
        if (const int err = fill(f.fd); err != 0) return fail(err, true);
        if (::fsync(f.fd) != 0) return fail(errno, true);
        const int fd = f.fd;
        f.fd = -1;
        if (::close(fd) != 0) return fail(errno, true);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno, true);
    // Make the rename itself durable; a failure here leaves a whole file either way.
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) ::fsync(d.fd);
    return {};
}

std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view content) {
    return write_file_atomically(target, content, AtomicWrite{});
}

std::expected<void, std::string> write_file_locked(const fs::path& target, std::string_view content) {
    std::lock_guard lock(path_lock(target));
    return write_file_atomically(target, content);
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path, int* error_number) {
    const auto fail = [&](int err) -> std::expected<std::string, std::string> {
        if (error_number != nullptr) *error_number = err;
        return std::unexpected(os_error_text(err));
    };
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace zz::base
