/*
 * Works on files through folder descriptors already held, and reads, writes or replaces them
 * there. make_folders_beneath uses open_beneath to walk and create a chain of folders;
 * replace_beneath takes a folder descriptor and a temporary name, which unique_temp_name can
 * supply, and sends the content through write_fd. Error numbers are taken from errno before
 * closing or unlinking can change them.
 */
#include "base/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace zz::base {

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

UniqueFd open_beneath(int dir, const std::string& rel, std::uint64_t flags, std::uint64_t mode) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    // openat2 refuses a non-zero mode with EINVAL when nothing is to be created, so a mode passed
    // without O_CREAT is dropped.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dir, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        // The kernel asks for a retry when a rename raced the walk.
        if (errno != EAGAIN && errno != EINTR) return UniqueFd();
    }
}

std::expected<UniqueFd, int> make_folders_beneath(int root, std::span<const std::string> parts, std::size_t count) {
    UniqueFd dir = open_beneath(root, ".", O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(errno);
    std::string prefix;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (!prefix.empty()) prefix += '/';
        prefix += parts[i];
        // Opened from root by the growing prefix ("a", then "a/b"), so the kernel's limit is root
        // and not the last folder held: a link may climb out of its own folder while it stays
        // below root.
        UniqueFd next = open_beneath(root, prefix, O_PATH | O_DIRECTORY);
        if (!next && errno == ENOENT) {
            // EEXIST means that another process made the folder meanwhile or that the name is a
            // dangling link; the second open tells them apart, failing with ENOENT for the link.
            if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
            next = open_beneath(root, prefix, O_PATH | O_DIRECTORY);
        }
        if (!next) return std::unexpected(errno);
        dir = std::move(next);
    }
    return dir;
}

std::expected<std::string, int> read_fd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_fd(int fd, std::string_view data, std::string& err) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = os_error_text(errno);
            return false;
        }
        if (n == 0) {
            err = "failed to write whole buffer";
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string unique_temp_name(const std::string& name) {
    unsigned char rnd[8] = {};
    std::size_t got = 0;
    while (got < sizeof rnd) {
        ssize_t n = ::getrandom(rnd + got, sizeof rnd - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) break;
    }
    std::string out = fmt::format("{}.tmp-{}-", name, ::getpid());
    for (unsigned char c : rnd) out += fmt::format("{:02x}", c);
    return out;
}

std::expected<void, std::string> replace_beneath(int dir, const std::string& name, std::string_view content,
                                                 const std::string& temp, unsigned mode) {
    const bool fresh = mode == kNewFileMode;
    // An explicit mode is left to fchmod, which the umask does not cut; until then 0600 keeps
    // other users from reading the content.
    UniqueFd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fresh ? 0666 : 0600));
    // Nothing is unlinked here, since on EEXIST the temporary belongs to another writer.
    if (!out) return std::unexpected(os_error_text(errno));
    std::string err;
    bool ok = write_fd(out.get(), content, err);
    // The mode is set before fsync so that the flush covers it too, and both come before the
    // rename makes the file visible under its final name.
    if (ok && ((!fresh && ::fchmod(out.get(), mode & 07777) != 0) || ::fsync(out.get()) != 0)) {
        err = os_error_text(errno);
        ok = false;
    }
    out.reset();
    if (ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        err = os_error_text(errno);
        ok = false;
    }
    if (!ok) {
        ::unlinkat(dir, temp.c_str(), 0);
        return std::unexpected(std::move(err));
    }
    return {};
}

std::expected<std::string, int> fd_real_path(int fd) {
    char buf[PATH_MAX];
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0) return std::unexpected(errno);
    // readlink cuts a long result silently, so a completely filled buffer may hold a shortened
    // path and is refused.
    if (static_cast<std::size_t>(n) >= sizeof buf) return std::unexpected(ENAMETOOLONG);
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace zz::base
