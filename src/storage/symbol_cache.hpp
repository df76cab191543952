#pragma once
// The interface's symbol table, stored as it is received in
// `symbol_cache.json` of the current account folder.
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "records/market_records.hpp"

namespace zz::storage {

using SymbolCache = records::SymbolCache;

// Reads the `cache` argument of `save_symbol_cache` (the JSON reader's text on failure).
std::expected<SymbolCache, std::string> read_symbol_cache_arg(const nlohmann::json& value);

// Body of `save_symbol_cache`: replaces the file whole (temporary file, flush,
// rename; saves of one file take turns).
std::expected<void, std::string> save_symbol_cache(const SymbolCache& cache);

// Body of `load_symbol_cache`: the stored table, or the empty one when the file
// is missing or any part of it cannot be read.
SymbolCache load_symbol_cache();
// The answer of `load_symbol_cache` as compact JSON text.
std::string load_symbol_cache_json();

}  // namespace zz::storage
