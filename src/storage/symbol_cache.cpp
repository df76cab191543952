#include "storage/symbol_cache.hpp"

#include <mutex>

#include "records/json/json.hpp"
#include "storage/atomic_file.hpp"
#include "storage/storage_folders.hpp"

namespace zz::storage {
namespace fs = std::filesystem;

std::expected<SymbolCache, std::string> read_symbol_cache_arg(const nlohmann::json& value) {
    return records::from_json_value<SymbolCache>(value);
}

std::expected<void, std::string> save_symbol_cache(const SymbolCache& cache) {
    const fs::path file = symbol_cache_file_path();
    if (file.has_parent_path()) {
        // A folder that cannot be created shows up as the write's failure.
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
    }
    const std::string text = records::write_json_pretty(cache);
    std::lock_guard lock(path_mutex(file));
    auto written = write_file_atomically(file, text);
    if (!written) return std::unexpected("Failed to write symbol cache: " + written.error());
    return {};
}

SymbolCache load_symbol_cache() {
    const fs::path file = symbol_cache_file_path();
    // What the saves of a killed run left beside the file.
    (void)base::remove_stale_temporaries(file);
    auto text = read_whole_file(file);
    if (!text || !is_valid_utf8(*text)) return {};
    auto cache = records::read_json<SymbolCache>(*text);
    if (!cache) return {};
    return std::move(*cache);
}

std::string load_symbol_cache_json() { return records::write_json(load_symbol_cache()); }

}  // namespace zz::storage
