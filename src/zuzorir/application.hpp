#pragma once
// The library root: builds the whole application (start-up settings, shared
// state, services, the command table with every area's bodies) for the
// program and for the headless command runner alike, and takes it down in
// order at quit.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/invoke.hpp"
#include "state/state_manager.hpp"
#include "zuzorir/app_state.hpp"

namespace zz::trademanager {
class TradeManager;
}
namespace zz::market {
class MarketManager;
}
namespace zz::records {
struct BacktestConfig;
}
namespace zz::updater {
class Updater;
}
namespace zz::community {
class CommunityManager;
}

namespace zz::app {

struct BuildOptions {
    // Where ".env" is looked for (then in the parents): the working folder
    // when not given.
    std::optional<std::filesystem::path> settings_folder;
    // The persisted interface state: `state::state_file_path()` when not given.
    std::optional<std::filesystem::path> state_file;
    // The updater: the feed address and its public key (the build's
    // configured values when not given), a CA file trusted beside the
    // system's for the feed, the program's own path (read once from the
    // system when not given), and how this instance quits and starts the
    // installed program.
    std::optional<std::string> update_feed_url;
    std::optional<std::string> update_public_key;
    std::string update_ca_file;
    std::optional<std::filesystem::path> executable_path;
    // The program's own version (the build's when not given).
    std::optional<std::string> own_version;
    std::function<void(const std::filesystem::path& program)> relaunch;
    // The program itself: the secret settings leave the process's environment
    // once ".env" is applied (libraries that start children from the whole
    // environment pass none of them on).
    bool withdraw_secret_settings = false;
};

// How long quitting waits for the work in flight.
inline constexpr std::chrono::milliseconds kQuitDrainBound{5000};

class Application {
public:
    Application() = default;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    ~Application();

    std::shared_ptr<AppState> state;
    std::shared_ptr<state::StateManager> state_manager;
    commands::Dispatcher dispatcher;
    // The areas whose command registration failed (a name the table does not
    // have); empty in a sound build.
    std::vector<std::string> failed_registrations;
    // The updater (its start-up check runs from the setup step).
    std::shared_ptr<updater::Updater> updater;
    // Objects the bound command bodies refer to.
    std::vector<std::shared_ptr<void>> keep_alive;

    // Quit: stops taking commands, waits up to `bound` for the background work
    // in flight (state saves, file writes), then releases the services. False
    // when work was still running at the bound; the services it uses stay
    // alive with it.
    [[nodiscard]] bool shutdown(std::chrono::milliseconds bound = kQuitDrainBound);

private:
    bool shut_down_ = false;
};

// Applies the start-up settings (".env"), loads the state file, creates the
// state and services and registers every area's commands.
std::unique_ptr<Application> build_application(const BuildOptions& options = {});

// The bodies that need the AppState (`ai_get_chart_data`). False when a name
// is not in the command table.
[[nodiscard]] bool register_app_state_commands(commands::Dispatcher& d);

// The indicator commands over the application's indicator executor.
[[nodiscard]] bool register_indicator_commands(commands::Dispatcher& d, const std::shared_ptr<AppState>& state);

// The market commands, `order` and `trigger_history_sync`, over the connection the AppState holds.
[[nodiscard]] bool register_account_commands(commands::Dispatcher& d, const std::shared_ptr<AppState>& state);

// The strategy engine (in the AppState), the compile command and the engine
// commands over it.
[[nodiscard]] bool register_engine_area(commands::Dispatcher& d, const std::shared_ptr<AppState>& state);

// The setup step's engine task: the executors emit through `app` from then on.
// Called with the AppState lock held (the members are read, nothing waits).
void start_engine_task(const AppStateMembers& members, const AppHandle& app);

// The back-test commands over the AppState's chart loaders.
[[nodiscard]] bool register_tester_wiring(commands::Dispatcher& d, const std::shared_ptr<AppState>& state);
// Stops the running back-tests before the drain.
void stop_backtests();
// One back-test run as the `run_backtest` command runs it, on the calling
// thread, followed by no page; the result's JSON text or the failure's text.
std::expected<std::string, std::string> run_backtest_for(const std::shared_ptr<AppState>& state,
                                                         const records::BacktestConfig& config);
// Stops the WebSocket link's connection loops (a retry pause included) before the drain.
void stop_connection_retries(AppState& state);

// The managers of the active link, or null.
std::shared_ptr<trademanager::TradeManager> active_trade_manager(AppState& state);
std::shared_ptr<market::MarketManager> active_market_manager(AppState& state);
// The open positions and working orders sent whole, for a page that saw
// none of their changes (one started again after its process ended).
void send_trading_lists_again(AppState& state);

// The connection manager, its commands, the web-request and ping commands.
[[nodiscard]] bool register_connection_wiring(Application& app);
// Stops the active link at quit, waiting at most `bound`: a link left running
// would keep feeding managers whose application is gone.
void stop_connections(AppState& state, std::chrono::milliseconds bound);

// Drops the engine's and the indicator executor's cached copies of one
// compiled module (a path as the workspace names it).
std::function<void(const std::string&)> module_cache_invalidator(std::weak_ptr<engine::EngineHandle> engine,
                                                                 std::weak_ptr<executor::IndicatorExecutor> indicators);

// The workspace file and editor commands, and the workspace watcher's hooks
// (after the engine area, whose module caches a change drops).
[[nodiscard]] bool register_workspace_area(commands::Dispatcher& d, const std::shared_ptr<AppState>& state);
// Stops the workspace watcher and joins its thread.
void stop_workspace_watcher();
// The updater over the build options, and its eight commands.
[[nodiscard]] bool register_updater_wiring(Application& app, const BuildOptions& options);
// The assistant's commands over the active link's managers.
[[nodiscard]] bool register_inspector_wiring(Application& app);
// Ends the assistant's model requests in flight at quit.
void stop_assistant_requests();
// The setup step's start-up update check, in the background.
void start_update_check_task(const std::shared_ptr<updater::Updater>& updater, const AppHandle& app);
// The shell's updater commands of the page, answered by the updater off the
// caller's thread.
void run_updater_facility(const std::shared_ptr<updater::Updater>& updater, const std::string& command,
                          const AppHandle& app, std::function<void(bool ok, std::string json)> reply);

// The community client's manager in the AppState and its eight commands.
[[nodiscard]] bool register_community_wiring(Application& app);
// The setup step's community start: the stored session (then the pulse), one
// manifest build. Called with the AppState lock held; nothing waits.
void start_community_tasks(const AppStateMembers& members, const AppHandle& app);
// Stops the pulse and the link before the drain.
void stop_community_client(AppState& state);
// The workspace watcher's manifest refresh.
std::function<void(const AppHandle&)> community_sync_hook(const std::shared_ptr<community::CommunityManager>& manager);

}  // namespace zz::app
