#pragma once
// The assistant's commands of the interface.
#include "inspector/state.hpp"

namespace zz::commands {
class Dispatcher;
}

namespace zz::inspector {

// Binds every `ai_*` command but `ai_get_chart_data` (the application's
// chart-loader map answers that one). False when a name is not in the table.
[[nodiscard]] bool register_inspector_commands(commands::Dispatcher& d, HostHandle host);

}  // namespace zz::inspector
