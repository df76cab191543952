#pragma once
// The file operations on the workspace: the standard folders, text files
// written whole, folders, renames, the desktop trash and opener, and the
// one-level listing. Every relative path is reached below the root in one
// kernel step, so neither "..", an absolute path nor a symbolic link leading
// out (however it was swapped in) reaches anything outside the root.
// The operations block: callers run them on the blocking pool.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zz::filesystem {

// The standard folders, in the order they are made.
inline constexpr const char* kStandardFolders[] = {"strategies", "indicators", "templates", "presets", "projects"};

// The largest file `read_workspace_file` copies. The editor sends an open
// file's whole text back in one page message (at most 32 MiB, its escapes
// included), so a larger file could be opened but never saved; refused at
// once, it costs neither the read nor the copies of its text.
inline constexpr std::uint64_t kMaxReadBytes = 16ull << 20;

using Root = std::filesystem::path;

std::expected<void, std::string> initialize_workspace(const Root& root);
// The absolute path of the written file.
std::expected<std::string, std::string> create_file(const Root& root, std::string_view relative,
                                                    std::string_view content);
std::expected<void, std::string> update_file(const Root& root, std::string_view relative, std::string_view content);
std::expected<std::string, std::string> read_workspace_file(const Root& root, std::string_view relative);
std::expected<void, std::string> create_folder(const Root& root, std::string_view relative);
std::expected<void, std::string> rename_item(const Root& root, std::string_view relative, std::string_view new_name);
std::expected<void, std::string> move_to_trash(const Root& root, std::string_view relative);
std::expected<void, std::string> open_in_explorer(const Root& root, std::string_view relative);

// The names in one folder, kept inside the product folder (the root's
// parent): "Documents/Zuzorir/..." and absolute paths inside it are taken.
std::expected<std::vector<std::string>, std::string> list_directory(const Root& root, std::string_view path);

// The text of a refused path.
std::string refused_path_text(std::string_view relative);

}  // namespace zz::filesystem
