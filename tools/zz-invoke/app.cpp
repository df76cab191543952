#include "tools/zz-invoke/app.hpp"

namespace zz::tools {

void prepare_app(commands::Dispatcher& d) { commands::bind_builtin_commands(d); }

}  // namespace zz::tools
