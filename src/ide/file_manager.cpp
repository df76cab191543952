// Opening, changing, activating and closing editor files.
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "data/filesystem/workspace_files.hpp"
#include "data/paths/workspace.hpp"
#include "ide/mod.hpp"

namespace zz::ide {
namespace {

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The last normal component, or "untitled" when there is none.
std::string display_name(std::string_view path) {
    std::string_view last;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") last = part;
        i = j + 1;
    }
    if (last.empty() || last == "..") return "untitled";
    return std::string(last);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string IDEError::text() const {
    if (kind == Kind::FileNotFound) return fmt::format("File not found: {}", detail);
    return fmt::format("File system error: {}", detail);
}

IDEManager& ide_manager() {
    static IDEManager manager;
    return manager;
}

std::string detect_language(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (file_name == ".." || dot == std::string_view::npos || dot == 0) return "plaintext";
    const std::string ext = lower_ascii(file_name.substr(dot + 1));
    if (ext == "zuve" || ext == "tdc" || ext == "tbc") return "tradingdsl";
    if (ext == "json") return "json";
    if (ext == "toml") return "toml";
    if (ext == "yaml" || ext == "yml") return "yaml";
    if (ext == "md") return "markdown";
    return "plaintext";
}

IDEResult<EditorFile> IDEManager::open_file(const std::string& path) {
    {
        std::shared_lock lock(open_mutex_);
        if (auto it = open_files_.find(path); it != open_files_.end()) return it->second;
    }
    auto root = data::get_workspace_root();
    if (!root) return std::unexpected(IDEError::file_system(root.error()));
    auto text = filesystem::read_workspace_file(*root, path);
    if (!text) return std::unexpected(IDEError::file_system(text.error()));
    EditorFile f;
    f.path = path;
    f.name = display_name(path);
    f.size = text->size();
    f.content = std::move(*text);
    f.language = detect_language(f.name);
    f.last_modified = now_seconds();

    // Inserted only when still absent: a second open that read the disk
    // meanwhile must not replace a record edited in between.
    std::unique_lock lock(open_mutex_);
    auto [it, inserted] = open_files_.try_emplace(path, std::move(f));
    if (!inserted) return it->second;
    open_order_.push_back(path);
    if (it->second.size > kLargeFileBytes) {
        std::unique_lock large(large_mutex_);
        large_file_contents_[path] = it->second.content;
    }
    {
        std::unique_lock active(active_mutex_);
        active_path_ = path;
    }
    return it->second;
}

bool IDEManager::close_file(const std::string& path) {
    std::unique_lock lock(open_mutex_);
    const bool was_open = open_files_.erase(path) > 0;
    std::erase(open_order_, path);
    {
        std::unique_lock large(large_mutex_);
        large_file_contents_.erase(path);
    }
    {
        std::unique_lock active(active_mutex_);
        if (active_path_ == path) {
            if (open_order_.empty()) active_path_.reset();
            else active_path_ = open_order_.front();
        }
    }
    if (was_open) base::log::out("🗑️ Closed file: {}", path);
    return was_open;
}

IDEResult<bool> IDEManager::update_content(const std::string& path, const std::string& content) {
    std::uint64_t size = 0;
    {
        std::unique_lock lock(open_mutex_);
        auto it = open_files_.find(path);
        if (it == open_files_.end()) return std::unexpected(IDEError::not_found(path));
        EditorFile& f = it->second;
        if (f.content == content) return false;
        f.content = content;
        f.is_dirty = true;
        f.last_modified = now_seconds();
        f.size = size = content.size();
        std::unique_lock large(large_mutex_);
        if (size > kLargeFileBytes) large_file_contents_[path] = content;
        else large_file_contents_.erase(path);
    }
    base::log::out("✏️ Updated content: {} ({} bytes) - Auto-save temporarily disabled", path, size);
    return true;
}

IDEResult<void> IDEManager::mark_clean(const std::string& path) {
    {
        std::unique_lock lock(open_mutex_);
        auto it = open_files_.find(path);
        if (it == open_files_.end()) return std::unexpected(IDEError::not_found(path));
        it->second.is_dirty = false;
    }
    base::log::out("✅ Marked clean: {}", path);
    return {};
}

IDEResult<void> IDEManager::mark_clean_if(const std::string& path, const std::string& written) {
    {
        std::unique_lock lock(open_mutex_);
        auto it = open_files_.find(path);
        if (it == open_files_.end()) return std::unexpected(IDEError::not_found(path));
        if (it->second.content != written) return {};
        it->second.is_dirty = false;
    }
    base::log::out("✅ Marked clean: {}", path);
    return {};
}

IDEResult<bool> IDEManager::set_active_file(const std::string& path) {
    {
        std::shared_lock lock(open_mutex_);
        if (!open_files_.contains(path)) return std::unexpected(IDEError::not_found(path));
    }
    {
        std::unique_lock active(active_mutex_);
        active_path_ = path;
    }
    base::log::out("🎯 Set active file: {}", path);
    return true;
}

std::optional<EditorFile> IDEManager::active_file() {
    std::optional<std::string> path;
    {
        std::shared_lock active(active_mutex_);
        path = active_path_;
    }
    if (!path) return std::nullopt;
    std::shared_lock lock(open_mutex_);
    auto it = open_files_.find(*path);
    if (it == open_files_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> IDEManager::get_dirty_files() {
    std::shared_lock lock(open_mutex_);
    std::vector<std::string> out;
    for (const auto& [path, f] : open_files_)
        if (f.is_dirty) out.push_back(path);
    return out;
}

}  // namespace zz::ide
