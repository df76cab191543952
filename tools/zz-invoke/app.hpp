#pragma once
#include "commands/invoke.hpp"

namespace zz::tools {

// Builds the application state the way the program does and binds every
// command body of this build.
void prepare_app(commands::Dispatcher& d);

}  // namespace zz::tools
