#pragma once
#include "commands/invoke.hpp"

namespace zz::storage {

// `load_symbol_cache` and `save_symbol_cache`. False when a name is not in the
// command table.
[[nodiscard]] bool register_storage_commands(commands::Dispatcher& d);

}  // namespace zz::storage
