// The tab order (the open-file table's own order) and the editor queries.
#include <algorithm>
#include <mutex>

#include "ide/mod.hpp"

namespace zz::ide {

std::vector<std::string> IDEManager::tab_list() {
    std::shared_lock lock(open_mutex_);
    return open_order_;
}

std::vector<EditorFile> IDEManager::open_files_in_order() {
    std::shared_lock lock(open_mutex_);
    std::vector<EditorFile> out;
    out.reserve(open_order_.size());
    for (const auto& path : open_order_) out.push_back(open_files_.at(path));
    return out;
}

std::size_t IDEManager::open_count() {
    std::shared_lock lock(open_mutex_);
    return open_files_.size();
}

std::optional<std::string> IDEManager::file_content(const std::string& path) {
    {
        std::shared_lock large(large_mutex_);
        if (auto it = large_file_contents_.find(path); it != large_file_contents_.end()) return it->second;
    }
    std::shared_lock lock(open_mutex_);
    if (auto it = open_files_.find(path); it != open_files_.end()) return it->second.content;
    return std::nullopt;
}

bool IDEManager::keeps_large_copy(const std::string& path) {
    std::shared_lock large(large_mutex_);
    return large_file_contents_.contains(path);
}

bool IDEManager::is_dirty(const std::string& path) {
    std::shared_lock lock(open_mutex_);
    auto it = open_files_.find(path);
    return it != open_files_.end() && it->second.is_dirty;
}

std::optional<std::string> IDEManager::neighbour_tab(bool next) {
    std::shared_lock lock(open_mutex_);
    std::shared_lock active(active_mutex_);
    if (!active_path_) return std::nullopt;
    const auto& tabs = open_order_;
    auto it = std::find(tabs.begin(), tabs.end(), *active_path_);
    if (it == tabs.end()) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(it - tabs.begin());
    const std::size_t n = tabs.size();
    return tabs[next ? (i + 1) % n : (i + n - 1) % n];
}

}  // namespace zz::ide
