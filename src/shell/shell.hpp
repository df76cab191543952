#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/event_sink.hpp"

namespace zz::commands {
class Dispatcher;
}
namespace zz::state {
class StateManager;
}

// The desktop shell: the `main` window with the web view that shows the packed
// interface, the bridge between its pages and the command handler, single
// instance and deep links. Only the program links it.
namespace zz::shell {

inline constexpr const char* kAppId = "com.veradezaruzizovi.app";
inline constexpr const char* kPageScheme = "zuzorir-app";
inline constexpr const char* kPageOrigin = "zuzorir-app://localhost";
// The shell's own event that carries deep links (a URL or a list of URLs).
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";
// The argument with which a WebDriver starts the program: the main window's
// view is then controlled by the driver's automation session.
inline constexpr const char* kAutomationArgument = "--automation";

struct ShellHooks {
    commands::Dispatcher* dispatcher = nullptr;
    // Where the window's geometry is kept and saved from.
    std::shared_ptr<state::StateManager> state_manager;
    // Runs once on the main thread after the `main` window exists.
    std::function<void(const AppHandle&)> setup;
    // Runs on the main thread once a page started again after its process
    // ended is ready: sends it what it shows from lists rather than from
    // state events (the open positions, the working orders).
    std::function<void(const AppHandle&)> page_restarted;
    // Called in the running instance with the arguments of a later launch.
    std::function<void(const AppHandle&, const std::vector<std::string>&)> second_instance;
    // Answers the page's `plugin:updater|{command}` (JSON text or the error
    // text), from any thread, once.
    std::function<void(const std::string& command, const AppHandle&, std::function<void(bool ok, std::string json)>)>
        updater;
};

// Runs the GUI event loop until the application ends (window closed, SIGTERM
// or SIGINT: each records the window's last geometry and starts its save
// first); the exit code of the loop (0 for a later launch that handed its
// arguments over).
int run_shell(int argc, char** argv, ShellHooks hooks);

// Quits the event loop as SIGTERM does; callable from any thread.
void request_quit();

}  // namespace zz::shell
