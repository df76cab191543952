#pragma once
#include "commands/invoke.hpp"

namespace zz::ide {

// Every `ide_*` command. False when a name is not in the table.
[[nodiscard]] bool register_ide_commands(commands::Dispatcher& d);

}  // namespace zz::ide
