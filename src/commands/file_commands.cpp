#include "commands/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "data/paths/user_dirs.hpp"
#include "data/paths/workspace.hpp"
#include "records/binary.hpp"

namespace zz::commands {
namespace fs = std::filesystem;
namespace {

bool valid_utf8(std::string_view s) { return !records::binary::check_utf8(s).has_value(); }

std::string sys_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }


// Reads a whole file; errno-style failure text.
std::expected<std::string, std::string> slurp(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sys_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(sys_error(EISDIR));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(sys_error(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool write_all(int fd, std::string_view data, std::string& err) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = sys_error(errno);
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

std::expected<void, std::string> make_parents(const fs::path& p) {
    fs::path parent = p.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create parent directories: {}", sys_error(ec.value())));
    return {};
}

// Concurrent writes to one file through these commands are serialised.
std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::expected<fs::path, std::string> resolve_file_command_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    auto init = data::init_workspace_root();
    if (!init) return std::unexpected(init.error());
    auto root = data::get_workspace_root();
    if (!root) return std::unexpected(root.error());
    auto resolved = data::resolve_documents_path(*root, path);
    if (!resolved) return std::unexpected(resolved.error());

    fs::path p(*resolved);
    for (const auto& part : p)
        if (part == "..")
            return std::unexpected(fmt::format("Path {} is outside the Zuzorir folder: \"..\" is not allowed", *resolved));

    // The product folder holds the workspace, the caches and everything the
    // interface keeps on its own.
    const fs::path product = root->parent_path().lexically_normal();
    std::error_code ec;
    fs::path base = fs::weakly_canonical(product, ec);
    if (ec) base = product;
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec) real = p.lexically_normal();
    auto rel = real.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..")
        return std::unexpected(fmt::format("Path {} is outside the Zuzorir folder {}", *resolved,
                                           data::path_text(product)));
    return p;
}

std::expected<std::string, std::string> read_file_command(std::string_view path) {
    auto p = resolve_file_command_path(path);
    if (!p) return std::unexpected(p.error());
    auto text = slurp(*p);
    if (!text) return std::unexpected(fmt::format("Failed to read file {}: {}", data::path_text(*p), text.error()));
    if (!valid_utf8(*text))
        return std::unexpected(
            fmt::format("Failed to read file {}: stream did not contain valid UTF-8", data::path_text(*p)));
    return std::move(*text);
}

std::expected<bool, std::string> append_to_file_command(std::string_view path, std::string_view content) {
    auto p = resolve_file_command_path(path);
    if (!p) return std::unexpected(p.error());
    if (auto r = make_parents(*p); !r) return std::unexpected(r.error());
    std::lock_guard lock(write_mutex());
    int fd = ::open(p->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(fmt::format("Failed to open file {}: {}", data::path_text(*p), sys_error(errno)));
    std::string err;
    bool ok = write_all(fd, content, err);
    ::close(fd);
    if (!ok) return std::unexpected(fmt::format("Failed to write to file {}: {}", data::path_text(*p), err));
    return true;
}

std::expected<bool, std::string> prepend_to_file_command(std::string_view path, std::string_view content) {
    auto p = resolve_file_command_path(path);
    if (!p) return std::unexpected(p.error());
    if (auto r = make_parents(*p); !r) return std::unexpected(r.error());
    std::lock_guard lock(write_mutex());
    std::string current;
    std::error_code ec;
    if (fs::exists(*p, ec)) {
        auto text = slurp(*p);
        // A file that exists but cannot be read as text is never overwritten.
        if (!text)
            return std::unexpected(fmt::format("Failed to prepend to file {}: {}", data::path_text(*p), text.error()));
        if (!valid_utf8(*text))
            return std::unexpected(fmt::format("Failed to prepend to file {}: stream did not contain valid UTF-8",
                                               data::path_text(*p)));
        current = std::move(*text);
    }
    std::string next = std::string(content) + current;
    // Written beside the file and renamed over it, so a crash never leaves
    // the file half written.
    fs::path tmp = *p;
    tmp += fmt::format(".tmp-{}", ::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(fmt::format("Failed to prepend to file {}: {}", data::path_text(*p), sys_error(errno)));
    std::string err;
    bool ok = write_all(fd, next, err) && ::fsync(fd) == 0;
    if (ok && !current.empty()) {
        struct stat st {};
        if (::stat(p->c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    }
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), p->c_str()) != 0) {
        if (err.empty()) err = sys_error(errno);
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("Failed to prepend to file {}: {}", data::path_text(*p), err));
    }
    return true;
}

std::expected<bool, std::string> delete_file_command(std::string_view path) {
    auto p = resolve_file_command_path(path);
    if (!p) {
        if (path.find('\0') != std::string_view::npos) return false;
        return std::unexpected(p.error());
    }
    return ::unlink(p->c_str()) == 0;
}

std::expected<bool, std::string> create_directory_command(std::string_view path) {
    auto p = resolve_file_command_path(path);
    if (!p) {
        if (path.find('\0') != std::string_view::npos) return false;
        return std::unexpected(p.error());
    }
    std::error_code ec;
    if (fs::exists(*p, ec)) return true;
    fmt::print("📁 Creating directory: {}\n", data::path_text(*p));
    fs::create_directories(*p, ec);
    return !ec;
}

std::expected<bool, std::string> file_exists_command(std::string_view path) {
    auto p = resolve_file_command_path(path);
    if (!p) {
        if (path.find('\0') != std::string_view::npos) return false;
        return std::unexpected(p.error());
    }
    std::error_code ec;
    return fs::exists(*p, ec);
}

}  // namespace zz::commands
