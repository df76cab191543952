#pragma once
#include <memory>

namespace zz::commands {
class Dispatcher;
}

namespace zz::updater {

class Updater;

// Binds the updater's eight commands. False when a name is not in the table.
[[nodiscard]] bool register_updater_commands(commands::Dispatcher& d, const std::shared_ptr<Updater>& updater);

}  // namespace zz::updater
