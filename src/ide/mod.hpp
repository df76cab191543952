#pragma once
// The editor's state: the open files with their current (possibly unsaved)
// text, dirty flag and language, and the active file. One instance serves the
// whole process; files reach the disk only through the workspace operations.
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zz::ide {

struct EditorFile {
    std::string path;
    std::string name;
    std::string content;
    bool is_dirty = false;
    std::string language;
    std::int64_t last_modified = 0;
    std::uint64_t size = 0;
    bool operator==(const EditorFile&) const = default;
};

struct IDEError {
    enum class Kind { FileNotFound, FileSystem } kind = Kind::FileNotFound;
    std::string detail;  // the path, or the file system's text
    static IDEError not_found(std::string path) { return {Kind::FileNotFound, std::move(path)}; }
    static IDEError file_system(std::string text) { return {Kind::FileSystem, std::move(text)}; }
    std::string text() const;
    bool operator==(const IDEError&) const = default;
};

template <class T>
using IDEResult = std::expected<T, IDEError>;

// Texts above this length keep a second copy for content queries.
inline constexpr std::uint64_t kLargeFileBytes = 1'048'576;

class IDEManager {
public:
    IDEResult<EditorFile> open_file(const std::string& path);
    bool close_file(const std::string& path);
    IDEResult<bool> update_content(const std::string& path, const std::string& content);
    IDEResult<void> mark_clean(const std::string& path);
    IDEResult<bool> set_active_file(const std::string& path);
    std::optional<EditorFile> active_file();
    std::vector<std::string> get_dirty_files();
    IDEResult<bool> save_file(const std::string& path);
    IDEResult<std::vector<std::string>> save_all();

    // Queries of the tab and content commands.
    std::vector<std::string> tab_list();
    std::vector<EditorFile> open_files_in_order();
    std::size_t open_count();
    std::optional<std::string> file_content(const std::string& path);
    bool is_dirty(const std::string& path);
    // The neighbour of the active tab (wrapping), or nothing when no open
    // file is active.
    std::optional<std::string> neighbour_tab(bool next);
    // Whether a second copy of the path's text is kept.
    bool keeps_large_copy(const std::string& path);

private:
    // Clears the dirty flag only if the stored text is still `written`: an
    // edit made during the save keeps the file dirty.
    IDEResult<void> mark_clean_if(const std::string& path, const std::string& written);

    // Lock order: open_files, then large_file_contents, then active_path.
    std::shared_mutex open_mutex_;
    std::unordered_map<std::string, EditorFile> open_files_;
    // The open paths in the order they were opened: the tabs' order.
    std::vector<std::string> open_order_;
    std::shared_mutex large_mutex_;
    std::unordered_map<std::string, std::string> large_file_contents_;
    std::shared_mutex active_mutex_;
    std::optional<std::string> active_path_;
};

// The process-wide editor state, made on first use.
IDEManager& ide_manager();

// The editor language of a file name ("tradingdsl", "json", ...).
std::string detect_language(std::string_view file_name);

}  // namespace zz::ide
