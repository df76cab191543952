#pragma once
#include "commands/invoke.hpp"

namespace zz::filesystem {

// The workspace commands (`fs_*` but the two path commands of the generic
// file area). False when a name is not in the table.
[[nodiscard]] bool register_filesystem_commands(commands::Dispatcher& d);

}  // namespace zz::filesystem
