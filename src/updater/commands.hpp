#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/event_sink.hpp"

namespace zz::commands {
class Dispatcher;
}

namespace zz::updater {

class Updater;

// Binds the updater's eight commands. False when a name is not in the table.
[[nodiscard]] bool register_updater_commands(commands::Dispatcher& d, const std::shared_ptr<Updater>& updater);

// The shell's own updater commands that the page may call ("check",
// "download", "download_and_install", "install"), answered by this updater:
// the JSON text of the answer or the error text. Waits for the network.
std::expected<std::string, std::string> run_updater_facility(Updater& u, std::string_view command, const AppHandle& app);

}  // namespace zz::updater
