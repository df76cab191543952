#pragma once
#include "commands/invoke.hpp"

namespace zz::commands {

// The generic file commands, the encryption commands and the workspace path
// commands. False when a name is not in the table.
[[nodiscard]] bool register_file_commands(Dispatcher& d);

}  // namespace zz::commands
