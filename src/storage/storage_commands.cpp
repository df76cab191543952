/*
 * Binds two command names to the symbol cache; a save passes through parsing, then writing, and
 * stops at the first step that fails.
 */
#include "storage/storage_commands.hpp"

#include "storage/symbol_cache.hpp"

namespace zz::storage {

bool register_storage_commands(commands::Dispatcher& d) {
    using commands::CallArgs;
    using commands::CommandResult;
    bool ok = d.bind("load_symbol_cache", [](const CallArgs&) -> CommandResult { return load_symbol_cache_json(); });
    // &= does not short-circuit, so this name is bound even when the first bind failed.
    ok &= d.bind("save_symbol_cache", [](const CallArgs& a) -> CommandResult {
        auto cache = read_symbol_cache_arg(a.as<nlohmann::json>("cache"));
        if (!cache) return commands::fail(cache.error());
        auto saved = save_symbol_cache(*cache);
        if (!saved) return commands::fail(saved.error());
        return std::string("null");
    });
    return ok;
}

}  // namespace zz::storage
