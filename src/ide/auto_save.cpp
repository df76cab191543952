// Saving editor files into the workspace.
#include <mutex>

#include "base/log.hpp"
#include "data/filesystem/workspace_files.hpp"
#include "data/paths/workspace.hpp"
#include "ide/mod.hpp"

namespace zz::ide {

// The lock covers only the lookup and the copy of the content, so the disk write does not hold up
// other users of the map. False means the file was already clean and nothing was written; a path
// that is not open is an error.
IDEResult<bool> IDEManager::save_file(const std::string& path) {
    std::string text;
    {
        std::shared_lock lock(open_mutex_);
        auto it = open_files_.find(path);
        if (it == open_files_.end()) return std::unexpected(IDEError::not_found(path));
        if (!it->second.is_dirty) return false;
        text = it->second.content;
    }
    auto root = data::get_workspace_root();
    if (!root) return std::unexpected(IDEError::file_system(root.error()));
    if (auto w = filesystem::update_file(*root, path, text); !w) return std::unexpected(IDEError::file_system(w.error()));
    // The buffer may have changed while the lock was free, so mark_clean_if gets the exact text
    // written along with the path.
    if (auto c = mark_clean_if(path, text); !c) return std::unexpected(c.error());
    return true;
}

IDEResult<std::vector<std::string>> IDEManager::save_all() {
    const auto dirty = get_dirty_files();
    auto root = data::get_workspace_root();
    if (!root) return std::unexpected(IDEError::file_system(root.error()));
    std::vector<std::string> saved;
    for (const auto& path : dirty) {
        std::string text;
        {
            std::shared_lock lock(open_mutex_);
            auto it = open_files_.find(path);
            // The dirty list was taken earlier; a file closed since then is skipped.
            if (it == open_files_.end()) continue;
            text = it->second.content;
        }
        // A failed write is logged and left out of the result, and the loop goes on.
        if (auto w = filesystem::update_file(*root, path, text); !w) {
            base::log::err("❌ Failed to save {}: {}", path, w.error());
            continue;
        }
        if (auto c = mark_clean_if(path, text); !c) return std::unexpected(c.error());
        saved.push_back(path);
    }
    return saved;
}

}  // namespace zz::ide
