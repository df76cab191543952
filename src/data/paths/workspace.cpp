#include "data/paths/workspace.hpp"

#include "base/utf8.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "data/paths/user_dirs.hpp"

namespace zz::data {
namespace fs = std::filesystem;

namespace {

struct RootCache {
    std::mutex mutex;
    std::optional<fs::path> root;
};

RootCache& root_cache() {
    static RootCache cache;
    return cache;
}

std::optional<fs::path> compute_root() {
    if (auto docs = documents_dir()) return *docs / "Zuzorir" / "trading";
    if (auto home = home_dir()) return *home / "Documents" / "Zuzorir" / "trading";
    return std::nullopt;
}

std::optional<fs::path> cached_root() {
    auto& cache = root_cache();
    std::lock_guard lock(cache.mutex);
    return cache.root;
}

bool valid_utf8(std::string_view s) { return base::utf8::valid(s); }

}  // namespace

std::expected<fs::path, std::string> init_workspace_root() {
    if (auto root = cached_root()) return *root;
    // The user-dirs file is read without holding the lock.
    auto root = compute_root();
    if (!root) return std::unexpected(std::string("Could not determine workspace directory"));
    auto& cache = root_cache();
    std::lock_guard lock(cache.mutex);
    cache.root = *root;
    return *root;
}

std::expected<fs::path, std::string> get_workspace_root() {
    if (auto root = cached_root()) return *root;
    auto root = compute_root();
    if (!root) {
        return std::unexpected(
            std::string("Workspace path not initialized and no desktop fallback available"));
    }
    return *root;
}

std::string join_workspace_path(const fs::path& root, std::string_view relative) {
    return path_text(root / fs::path(relative));
}

std::expected<std::string, std::string> resolve_documents_path(const fs::path& root,
                                                               std::string_view path) {
    constexpr std::string_view kDocuments = "Documents/";
    if (path.starts_with(kDocuments)) {
        std::optional<fs::path> docs = documents_dir();
        if (!docs) {
            // Unlike the root, this needs HOME itself: no account-entry fallback.
            const char* home = std::getenv("HOME");
            if (home == nullptr || !valid_utf8(home)) {
                return std::unexpected(std::string("Could not find Documents directory"));
            }
            docs = fs::path(home) / "Documents";
        }
        return path_text(*docs / fs::path(path.substr(kDocuments.size())));
    }
    if (path.starts_with('/')) return std::string(path);
    return path_text(root / fs::path(path));
}

void reset_workspace_root_for_tests() {
    auto& cache = root_cache();
    std::lock_guard lock(cache.mutex);
    cache.root.reset();
}

}  // namespace zz::data
