#include "zuzorir/application.hpp"
#include "base/secret_settings.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "account/trademanager/storage/mod.hpp"
#include "base/memory.hpp"
#include "commands/file_registration.hpp"
#include "runtime/runtime.hpp"
#include "shell/startup.hpp"
#include "state/state_commands.hpp"
#include "storage/storage_commands.hpp"
#include "zuzorir/chart_wiring.hpp"
#include "base/log.hpp"

namespace zz::app {

Application::~Application() {
    if (!shut_down_) (void)shutdown();
}

bool Application::shutdown(std::chrono::milliseconds bound) {
    shut_down_ = true;
    dispatcher.close();
    // The watcher's thread calls into the engine and the event sink.
    stop_workspace_watcher();
    // The loaders' tasks run until told to stop.
    if (state) shutdown_chart_loaders(*state);
    if (state) stop_connections(*state, bound);
    stop_backtests();
    if (state) stop_connection_retries(*state);
    if (state) stop_community_client(*state);
    stop_assistant_requests();
    bool drained = runtime::drain(bound);
    // The trade history queued by that work goes into its shard files.
    drained = trademanager::storage::drain_global_storage(bound) && drained;
    // Tasks still running hold their own references to what they use.
    state_manager.reset();
    state.reset();
    return drained;
}

std::unique_ptr<Application> build_application(const BuildOptions& options) {
    std::error_code ec;
    const std::filesystem::path settings =
        options.settings_folder ? *options.settings_folder : std::filesystem::current_path(ec);
    if (!settings.empty()) shell::load_dotenv(settings);
    if (options.withdraw_secret_settings) base::withdraw_secret_settings();

    auto app = std::make_unique<Application>();
    app->state = new_app_state();
    app->state_manager = std::make_shared<state::StateManager>(
        state::load_app_state_file(options.state_file ? *options.state_file : state::state_file_path()));
    app->dispatcher.manage(app->state);
    // What busy threads free goes back to the system every few seconds, so
    // the process keeps the size of what it holds over a day, and what a
    // passing load (a long history, a back-test) freed does not stay for
    // long.
    app->keep_alive.push_back(std::make_shared<base::FreeMemoryKeeper>(std::chrono::seconds(5)));

    commands::Dispatcher& d = app->dispatcher;
    const auto check = [&](const char* area, bool ok) {
        if (!ok) app->failed_registrations.emplace_back(area);
    };
    check("state", state::register_state_commands(d, app->state_manager));
    check("storage", storage::register_storage_commands(d));
    check("commands", commands::register_file_commands(d));
    check("zuzorir", register_app_state_commands(d));
    check("account", register_account_commands(d, app->state));
    check("connection", register_connection_wiring(*app));
    check("chart", register_chart_loader_commands(d, app->state));
    // Indicators before the engine: a compilation invalidates both executors' module caches.
    check("indicators", register_indicator_commands(d, app->state));
    check("engine", register_engine_area(d, app->state));
    check("tester", register_tester_wiring(d, app->state));
    check("community", register_community_wiring(*app));
    check("workspace", register_workspace_area(d, app->state));
    check("updater", register_updater_wiring(*app, options));
    check("inspector", register_inspector_wiring(*app));
    for (const auto& area : app->failed_registrations)
        base::log::err("❌ Commands of {} name an entry the command table does not have", area);
    return app;
}

bool register_app_state_commands(commands::Dispatcher& d) {
    using commands::CallArgs;
    using commands::CommandResult;
    return d.bind("ai_get_chart_data", [](const CallArgs& a) -> CommandResult {
        const auto st = a.state_as<AppState>();
        const std::string& symbol = a.text("symbol");
        const std::string& timeframe = a.text("timeframe");
        auto guard = st->lock();  // held for the whole lookup
        if (!guard->chart_loaders.contains(fmt::format("{}_{}", symbol, timeframe))) {
            base::log::out("⚠️ AI: No chart data loader found for {}/{}", symbol, timeframe);
            return commands::fail(fmt::format("No chart data loader found for {}/{}", symbol, timeframe));
        }
        base::log::out("📊 AI: Chart data loader found for {}/{}", symbol, timeframe);
        // Keys in alphabetical order, as the writer puts them.
        return commands::ok_json(nlohmann::json{
            {"data_type", "real_chart_data_available"},
            {"loader_available", true},
            {"message", "Chart data loader found - use ai_get_chart_data_async for full data"},
            {"symbol", symbol},
            {"timeframe", timeframe},
        });
    });
}

}  // namespace zz::app
