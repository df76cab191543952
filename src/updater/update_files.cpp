// The downloaded files. They are looked for, and removed, only in the
// updater's private folder P: the shared temporary folder is never searched,
// installed from or cleaned (anyone can put a file there). Links are never
// followed and searches go at most two folders deep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "data/paths/user_dirs.hpp"
#include "updater/updater.hpp"

namespace zz::updater {
namespace {

constexpr int kMaxDepth = 2;

std::string lower_name(const std::filesystem::path& p) {
    std::string name = data::path_text(p.filename());
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

bool is_plain_dir(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::filesystem::path signature_of(const std::filesystem::path& p) {
    auto s = p;
    s += ".minisig";
    return s;
}

}  // namespace

std::expected<std::filesystem::path, std::string> Updater::updates_dir() const {
    const auto& p = s_.updates_folder;
    if (p.empty()) return std::unexpected(std::string("No folder for updates is known"));
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("Failed to create the updates folder: {}", base::os_error_text(errno)));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(fmt::format("The updates folder {} is not a folder of this user", p.string()));
    if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("The updates folder {} is not private", p.string()));
    return p;
}

bool Updater::inside_updates(const std::filesystem::path& p) const {
    if (s_.updates_folder.empty() || !p.is_absolute()) return false;
    const auto rel = p.lexically_normal().lexically_relative(s_.updates_folder.lexically_normal());
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

bool Updater::is_update_file(const std::filesystem::path& path) {
    const std::string name = lower_name(path);
    if (!name.ends_with(".exe")) return false;
    if (name.find("zuzorir") == std::string::npos && name.find("installer") == std::string::npos &&
        name.find("update") == std::string::npos && !name.starts_with("app"))
        return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMinUpdateSize;
}

namespace {

std::optional<std::filesystem::path> search(const std::filesystem::path& folder, int depth) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto p = it->path();
        if (is_plain_file(p) && Updater::is_update_file(p)) return p;
        if (depth < kMaxDepth && is_plain_dir(p)) {
            if (auto found = search(p, depth + 1)) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> Updater::find_update_file_in(const std::filesystem::path& folder) const {
    if (!is_plain_dir(folder)) return std::unexpected(fmt::format("Directory does not exist: {}", folder.string()));
    const bool ours = inside_updates(folder) || folder.lexically_normal() == s_.updates_folder.lexically_normal();
    if (ours) {
        // Depth counts from P.
        const auto rel = folder.lexically_normal().lexically_relative(s_.updates_folder.lexically_normal());
        int depth = 0;
        for (const auto& c : rel)
            if (c != ".") ++depth;
        if (depth <= kMaxDepth) {
            if (auto found = search(folder, depth)) return *found;
        }
    }
    return std::unexpected(fmt::format("No update file found in: {}", folder.string()));
}

std::expected<std::filesystem::path, std::string> Updater::find_downloaded_update() const {
    if (auto stored = record_.stored_download_path(); stored && inside_updates(*stored) && is_plain_file(*stored))
        return *stored;
    if (auto dir = updates_dir()) {
        if (auto found = find_update_file_in(*dir)) return *found;
    }
    return std::unexpected(std::string("No downloaded update file found"));
}

std::optional<std::filesystem::path> Updater::find_updater_cache_file(const std::string& version) const {
    auto dir = updates_dir();
    if (!dir || version.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::directory_iterator it(*dir, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto p = it->path();
        const std::string name = data::path_text(p.filename());
        if (!is_plain_dir(p) || name.find("updater") == std::string::npos || name.find(version) == std::string::npos)
            continue;
        if (auto found = find_update_file_in(p)) return *found;
    }
    return std::nullopt;
}

std::expected<void, std::string> Updater::delete_update_files(const std::filesystem::path& path) const {
    // A path outside P is never ours to remove.
    if (!inside_updates(path)) return {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0)
        return std::unexpected(
            fmt::format("Failed to delete update file {}: {}", path.string(), base::os_error_text(errno)));
    (void)::unlink(signature_of(path).c_str());
    const auto parent = path.parent_path();
    if (inside_updates(parent) && is_plain_dir(parent)) {
        const std::string name = lower_name(parent);
        if (name.find("zuzorir") != std::string::npos || name.find("update") != std::string::npos ||
            name.find("temp") != std::string::npos)
            (void)::rmdir(parent.c_str());  // only succeeds when empty
    }
    return {};
}

void Updater::cleanup_downloaded_updates() const {
    auto dir = updates_dir();
    if (!dir) return;
    const auto clean = [](const std::filesystem::path& folder) {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec), end;
        std::vector<std::filesystem::path> doomed;
        for (; !ec && it != end; it.increment(ec))
            if (is_plain_file(it->path()) && is_update_file(it->path())) doomed.push_back(it->path());
        for (const auto& p : doomed) {
            (void)::unlink(p.c_str());
            (void)::unlink(signature_of(p).c_str());
        }
    };
    clean(*dir);
    // The per-version folders of earlier downloads.
    std::error_code ec;
    std::filesystem::directory_iterator it(*dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto p = it->path();
        if (is_plain_dir(p) && data::path_text(p.filename()).find("updater") != std::string::npos) clean(p);
    }
}

std::expected<std::filesystem::path, std::string> Updater::installer_path(const std::string& version) const {
    auto dir = updates_dir();
    if (!dir) return std::unexpected(dir.error());
    // The version's own folder, where the checks find a finished download
    // (`find_updater_cache_file`); emptied, it goes with the file.
    const auto folder = *dir / fmt::format("zuzorir-updater-{}", version);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("Failed to create the update's folder: {}", base::os_error_text(errno)));
    if (!is_plain_dir(folder))
        return std::unexpected(fmt::format("The update's folder {} is not a folder", folder.string()));
    return folder / fmt::format("Zuzorir-{}-update.exe", version);
}

}  // namespace zz::updater
