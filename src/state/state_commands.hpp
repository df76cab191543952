#pragma once
#include <memory>

#include "commands/invoke.hpp"
#include "state/state_manager.hpp"

namespace zz::state {

// The panel-size, subscription and window-state commands. The window-state
// bodies use `manager`, and its saves run on the runtime's blocking pool.
// False when a name is not in the command table.
[[nodiscard]] bool register_state_commands(commands::Dispatcher& d, std::shared_ptr<StateManager> manager);

}  // namespace zz::state
