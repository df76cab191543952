/*
 * Turns a folder on disk into a sorted tree of entries with type, size and time. scan_workspace
 * makes sure the root exists, walk_directory opens the starting folder and works out its path
 * below the root, and walk_fd then descends from one open folder to the next. Only creating a
 * missing root can fail the scan: a folder that cannot be read is logged and gives an empty list,
 * and an entry that cannot be examined is left out.
 */
#include "data/filesystem/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/beneath.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "data/filesystem/workspace_files.hpp"
#include "data/paths/user_dirs.hpp"

namespace zz::filesystem {
namespace fs = std::filesystem;
using records::FileItemType;
using records::FileTreeNode;

namespace {

// Folders below level 11 are listed without their entries.
constexpr std::size_t kMaxDepth = 9;

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Lists the folder open in `dirfd`; `folder` and `rel` name it for messages
// and paths. Every descent opens the entry below the held folder without
// following a link, so a link swapped in for a folder is never walked.
std::vector<FileTreeNode> walk_fd(base::UniqueFd dirfd, const fs::path& folder, const std::string& rel,
                                  std::size_t depth) {
    std::vector<FileTreeNode> out;
    DIR* d = ::fdopendir(dirfd.get());
    if (d == nullptr) {
        base::log::out("⚠️ Failed to read directory {}: {}", data::path_text(folder), base::os_error_text(errno));
        return out;
    }
    // From here the stream owns the descriptor and closedir closes it; on the early return above
    // the UniqueFd still does. The number stays usable for fstatat and openat while the stream is
    // open.
    const int fd = dirfd.release();
    while (dirent* e = ::readdir(d)) {
        const std::string raw(e->d_name);
        if (raw == "." || raw == "..") continue;
        // The shown name must be valid UTF-8, but the system calls below keep using raw, which
        // alone matches the bytes on disk.
        const std::string name = base::utf8::valid(raw) ? raw : std::string("Unknown");
        if (name.starts_with('.') || name.starts_with('$')) continue;
        const std::string child_rel = rel.empty() ? name : rel + "/" + base::utf8::lossy(raw);
        struct stat st {};
        // Examines the entry itself and not a link's target, so a link to a folder is listed as a
        // file and not entered. An entry removed since readdir fails here and is skipped.
        if (::fstatat(fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        FileTreeNode node;
        node.name = name;
        node.path = child_rel;
        if (st.st_mtim.tv_sec >= 0) node.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        if (S_ISDIR(st.st_mode)) {
            node.item_type = FileItemType::Folder;
            // Set even when the folder is not read, so that a folder has a list, if an empty one,
            // at the depth limit or after a failed open.
            node.children.emplace();
            // With the root at depth 0, a walk at depth 9 still opens its subfolders, and folders
            // found at depth 10 keep an empty list.
            if (depth <= kMaxDepth) {
                base::UniqueFd sub(::openat(fd, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub) *node.children = walk_fd(std::move(sub), folder / raw, child_rel, depth + 1);
                else base::log::out("⚠️ Failed to read directory {}: {}", data::path_text(folder / raw),
                                    base::os_error_text(errno));
            }
        } else {
            node.item_type = item_type_of(name);
            node.size = static_cast<std::uint64_t>(st.st_size);
        }
        out.push_back(std::move(node));
    }
    ::closedir(d);
    // Folders come first, then names in byte order: folder b, file B, file a. Equal names, such as
    // two shown as Unknown, keep the order in which they were read.
    std::stable_sort(out.begin(), out.end(), [](const FileTreeNode& a, const FileTreeNode& b) {
        const bool fa = a.item_type == FileItemType::Folder, fb = b.item_type == FileItemType::Folder;
        if (fa != fb) return fa;
        return a.name < b.name;
    });
    return out;
}

}  // namespace

FileItemType item_type_of(std::string_view name) {
    const auto dot = name.rfind('.');
    // A leading dot starts no extension, so .json is a plain File, while a.b.JSON counts by its
    // last part and is Config.
    if (dot == std::string_view::npos || dot == 0) return FileItemType::File;
    const std::string ext = lower_ascii(std::string(name.substr(dot + 1)));
    if (ext == "tbc") return FileItemType::TradingBytecode;
    if (ext == "json" || ext == "toml" || ext == "yaml" || ext == "yml" || ext == "ini") return FileItemType::Config;
    return FileItemType::File;
}

std::vector<FileTreeNode> walk_directory(const fs::path& folder, std::size_t depth, const fs::path& root,
                                         bool top_level) {
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        base::log::out("⚠️ Failed to read directory {}: {}", data::path_text(folder), base::os_error_text(errno));
        return {};
    }
    std::string rel;
    // Folder /w/a/b under root /w gives the prefix a/b. A folder outside the root keeps its full
    // path as the prefix.
    if (!top_level) {
        const fs::path r = folder.lexically_relative(root);
        rel = (r.empty() || *r.begin() == "..") ? data::path_text(folder) : base::utf8::lossy(r.generic_string());
    }
    return walk_fd(std::move(fd), folder, rel, depth);
}

std::expected<std::vector<FileTreeNode>, std::string> scan_workspace(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        if (auto made = initialize_workspace(root); !made) return std::unexpected(made.error());
    }
    return walk_directory(root, 0, root, true);
}

}  // namespace zz::filesystem
