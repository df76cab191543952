#include "commands/file_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/beneath.hpp"
#include "data/paths/user_dirs.hpp"
#include "data/paths/workspace.hpp"
#include "records/binary.hpp"
#include "base/log.hpp"

namespace zz::commands {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNulByte = "file name contained an unexpected NUL byte";
constexpr std::string_view kTempMark = ".tmp-";

bool valid_utf8(std::string_view s) { return !records::binary::check_utf8(s).has_value(); }

std::string sys_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

using Fd = base::UniqueFd;
using base::open_beneath;

// A path of the interface, resolved and checked against the product folder.
struct Target {
    std::string shown;                // the resolved path, as failure texts show it
    fs::path product;                 // the folder everything stays inside
    std::vector<std::string> parts;   // components below `product`
    bool nul = false;                 // the path holds a NUL byte and names no file

    std::string rel(std::size_t count) const {
        std::string out;
        for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
            if (!out.empty()) out += '/';
            out += parts[i];
        }
        return out;
    }
    std::string rel() const { return rel(parts.size()); }
    std::string parent_rel() const { return parts.empty() ? std::string() : rel(parts.size() - 1); }
    std::string name() const { return parts.empty() ? std::string(".") : parts.back(); }
};

std::string outside_text(const Target& t) {
    return fmt::format("Path {} is outside the Zuzorir folder {}", t.shown, data::path_text(t.product));
}

std::expected<Target, std::string> resolve(std::string_view path) {
    auto init = data::init_workspace_root();
    if (!init) return std::unexpected(init.error());
    auto root = data::get_workspace_root();
    if (!root) return std::unexpected(root.error());
    Target t;
    // The product folder holds the workspace, the caches and everything the
    // interface keeps on its own.
    t.product = root->parent_path().lexically_normal();
    auto resolved = data::resolve_documents_path(*root, path);
    if (!resolved) return std::unexpected(resolved.error());
    t.shown = *resolved;
    if (t.shown.find('\0') != std::string::npos) {
        t.nul = true;
        return t;
    }
    const fs::path p(*resolved);
    for (const auto& part : p)
        if (part == "..")
            return std::unexpected(fmt::format("Path {} is outside the Zuzorir folder: \"..\" is not allowed", t.shown));
    // Lexical here; links are judged by the kernel when the path is used.
    const fs::path rel = p.lexically_normal().lexically_relative(t.product);
    if (rel.empty() || *rel.begin() == "..") return std::unexpected(outside_text(t));
    for (const auto& part : rel)
        if (!part.empty() && part != ".") t.parts.push_back(part.string());
    return t;
}

// The failure of an operation on `t`: a refused escape reads as such,
// anything else as `what` with the system's description.
std::string op_error(const Target& t, int err, std::string_view what) {
    if (err == EXDEV) return outside_text(t);
    return fmt::format("{} {}: {}", what, t.shown, sys_error(err));
}

// The product folder, created when `create` and missing.
std::expected<Fd, int> open_product(const Target& t, bool create) {
    Fd fd(::open(t.product.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd || errno != ENOENT || !create) {
        if (!fd) return std::unexpected(errno);
        return fd;
    }
    std::error_code ec;
    fs::create_directories(t.product, ec);
    if (ec) return std::unexpected(ec.value());
    fd = Fd(::open(t.product.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

// Makes the first `count` components of `t` exist as folders below `root`
// and returns the last of them (the root itself for 0).
std::expected<Fd, int> make_folders(int root, const Target& t, std::size_t count) {
    return base::make_folders_beneath(root, t.parts, count);
}

// Opens `name` inside `dir` (never through a link) and takes an exclusive
// advisory lock on it, shared with other processes. A prepend renames a new
// file over the name, so the lock counts only if the name still leads to the
// locked file; otherwise the open starts again.
std::expected<Fd, int> open_locked(int dir, const std::string& name, int flags) {
    for (;;) {
        Fd fd(::openat(dir, name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (!fd) return std::unexpected(errno);
        // Non-blocking only for the open (a FIFO must not hang the task).
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        while (::flock(fd.get(), LOCK_EX) != 0)
            if (errno != EINTR) return std::unexpected(errno);
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) != 0) return std::unexpected(errno);
        if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
    }
}

// The writer process of a temporary name "<name>.tmp-<pid>[-<random>]".
std::optional<pid_t> temp_owner(std::string_view entry, std::string_view name) {
    if (!entry.starts_with(name) || entry.substr(name.size()).substr(0, kTempMark.size()) != kTempMark)
        return std::nullopt;
    std::string_view rest = entry.substr(name.size() + kTempMark.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (!rest.empty() && rest[0] != '-') return std::nullopt;
    return pid;
}

// Removes temporary files of `name` whose writer process has ended; a writer
// killed between writing and renaming leaves one behind.
void remove_stale_temps(int dir, const std::string& name) {
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);  // owns `listing` from here on
    if (d == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        auto owner = temp_owner(e->d_name, name);
        if (owner && *owner != ::getpid() && ::kill(*owner, 0) != 0 && errno == ESRCH) stale.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& s : stale) ::unlinkat(dir, s.c_str(), 0);
}

}  // namespace

std::expected<fs::path, std::string> resolve_file_command_path(std::string_view path) {
    auto t = resolve(path);
    if (!t) return std::unexpected(t.error());
    if (t->nul) return std::unexpected(std::string(kNulByte));
    return fs::path(t->shown);
}

std::expected<std::string, std::string> read_file_command(std::string_view path) {
    auto t = resolve(path);
    if (!t) return std::unexpected(t.error());
    const std::string_view what = "Failed to read file";
    if (t->nul) return std::unexpected(fmt::format("{} {}: {}", what, t->shown, kNulByte));
    auto root = open_product(*t, false);
    if (!root) return std::unexpected(op_error(*t, root.error(), what));
    Fd fd = open_beneath(root->get(), t->rel(), O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(op_error(*t, errno, what));
    auto text = base::read_fd(fd.get());
    if (!text) return std::unexpected(op_error(*t, text.error(), what));
    if (!valid_utf8(*text))
        return std::unexpected(fmt::format("{} {}: stream did not contain valid UTF-8", what, t->shown));
    return std::move(*text);
}

namespace {

// The folder that holds the target, with its missing ancestors made.
std::expected<Fd, std::string> parent_folder(const Target& t) {
    auto root = open_product(t, true);
    std::expected<Fd, int> dir = root ? make_folders(root->get(), t, t.parts.empty() ? 0 : t.parts.size() - 1)
                                      : std::expected<Fd, int>(std::unexpected(root.error()));
    if (!dir) {
        if (dir.error() == EXDEV) return std::unexpected(outside_text(t));
        return std::unexpected(fmt::format("Failed to create parent directories: {}", sys_error(dir.error())));
    }
    return std::move(*dir);
}

}  // namespace

std::expected<bool, std::string> append_to_file_command(std::string_view path, std::string_view content) {
    auto t = resolve(path);
    if (!t) return std::unexpected(t.error());
    if (t->nul) return std::unexpected(fmt::format("Failed to open file {}: {}", t->shown, kNulByte));
    auto dir = parent_folder(*t);
    if (!dir) return std::unexpected(dir.error());
    auto fd = open_locked(dir->get(), t->name(), O_WRONLY | O_APPEND);
    if (!fd) return std::unexpected(op_error(*t, fd.error(), "Failed to open file"));
    remove_stale_temps(dir->get(), t->name());
    std::string err;
    if (!base::write_fd(fd->get(), content, err))
        return std::unexpected(fmt::format("Failed to write to file {}: {}", t->shown, err));
    return true;
}

std::expected<bool, std::string> prepend_to_file_command(std::string_view path, std::string_view content) {
    auto t = resolve(path);
    if (!t) return std::unexpected(t.error());
    const std::string_view what = "Failed to prepend to file";
    if (t->nul) return std::unexpected(fmt::format("{} {}: {}", what, t->shown, kNulByte));
    auto dir = parent_folder(*t);
    if (!dir) return std::unexpected(dir.error());
    const std::string name = t->name();
    // The lock on the target is held from the read to the rename, so a
    // prepend in another process waits and then reads the new file.
    auto fd = open_locked(dir->get(), name, O_RDONLY);
    if (!fd) return std::unexpected(op_error(*t, fd.error(), what));
    remove_stale_temps(dir->get(), name);
    auto current = base::read_fd(fd->get());
    // A file that exists but cannot be read as text is never overwritten.
    if (!current) return std::unexpected(op_error(*t, current.error(), what));
    if (!valid_utf8(*current))
        return std::unexpected(fmt::format("{} {}: stream did not contain valid UTF-8", what, t->shown));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(op_error(*t, errno, what));

    std::string next;
    next.reserve(content.size() + current->size());
    next.append(content).append(*current);
    // Written beside the file under a name nobody can guess and renamed over
    // it, so a crash never leaves the file half written.
    const std::string tmp = base::unique_temp_name(name);
    if (auto r = base::replace_beneath(dir->get(), name, next, tmp, st.st_mode & 07777); !r)
        return std::unexpected(fmt::format("{} {}: {}", what, t->shown, r.error()));
    return true;
}

std::expected<bool, std::string> delete_file_command(std::string_view path) {
    auto t = resolve(path);
    if (!t) return std::unexpected(t.error());
    if (t->nul || t->parts.empty()) return false;
    auto root = open_product(*t, false);
    if (!root) return false;
    Fd dir = open_beneath(root->get(), t->parent_rel(), O_PATH | O_DIRECTORY);
    if (!dir) {
        if (errno == EXDEV) return std::unexpected(outside_text(*t));
        return false;
    }
    // Removes the entry itself: a link goes, never what it leads to.
    return ::unlinkat(dir.get(), t->name().c_str(), 0) == 0;
}

std::expected<bool, std::string> create_directory_command(std::string_view path) {
    auto t = resolve(path);
    if (!t) return std::unexpected(t.error());
    if (t->nul) return false;
    if (auto root = open_product(*t, false)) {
        if (open_beneath(root->get(), t->rel(), O_PATH)) return true;
        if (errno == EXDEV) return std::unexpected(outside_text(*t));
    }
    base::log::out("📁 Creating directory: {}", t->shown);
    auto root = open_product(*t, true);
    if (!root) return false;
    auto made = make_folders(root->get(), *t, t->parts.size());
    if (!made && made.error() == EXDEV) return std::unexpected(outside_text(*t));
    return made.has_value();
}

std::expected<bool, std::string> file_exists_command(std::string_view path) {
    auto t = resolve(path);
    if (!t) return std::unexpected(t.error());
    if (t->nul) return false;
    auto root = open_product(*t, false);
    if (!root) return false;
    if (open_beneath(root->get(), t->rel(), O_PATH)) return true;
    if (errno == EXDEV) return std::unexpected(outside_text(*t));
    return false;
}

}  // namespace zz::commands
