/*
 * Stores the current account's symbol table as pretty-printed JSON and reads it back. Both
 * directions ask for the file path at the call, so they follow an account change. Saving reports
 * its failures to the caller, while loading logs them and falls back to an empty table.
 */
#include "storage/symbol_cache.hpp"

#include <cerrno>
#include <mutex>

#include "base/log.hpp"
#include "data/paths/user_dirs.hpp"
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
    // Taken after the text is built, so other users of this path's mutex wait only for the write.
    std::lock_guard lock(path_mutex(file));
    auto written = write_file_atomically(file, text);
    if (!written) return std::unexpected("Failed to write symbol cache: " + written.error());
    return {};
}

SymbolCache load_symbol_cache() {
    const fs::path file = symbol_cache_file_path();
    // What the saves of a killed run left beside the file.
    (void)base::remove_stale_temporaries(file);
    int err = 0;
    auto text = read_whole_file(file, &err);
    if (!text) {
        // A file that does not exist yet is the normal first start and stays silent; other read
        // errors are logged.
        if (err != ENOENT) base::log::err("⚠️ Symbol cache {} cannot be read: {}", data::path_text(file), text.error());
        return {};
    }
    // Starts out as the UTF-8 error, so text that fails the check skips the parser and shares the
    // handling of a failed parse below.
    std::expected<SymbolCache, std::string> cache = std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (is_valid_utf8(*text)) cache = records::read_json<SymbolCache>(*text);
    if (!cache) {
        // Kept for the trader rather than replaced by the next save.
        std::lock_guard lock(path_mutex(file));
        if (auto kept = base::keep_aside(file))
            base::log::err("⚠️ Symbol cache {} cannot be read ({}); kept as {}", data::path_text(file), cache.error(),
                           data::path_text(*kept));
        else
            base::log::err("⚠️ Symbol cache {} cannot be read ({}) and could not be moved aside: {}",
                           data::path_text(file), cache.error(), kept.error());
        return {};
    }
    return std::move(*cache);
}

std::string load_symbol_cache_json() { return records::write_json(load_symbol_cache()); }

}  // namespace zz::storage
