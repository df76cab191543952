// The community client in the application: its manager in the AppState, the
// eight commands, the start-up step, the watcher's manifest refresh and the
// stop at quit.
#include <nlohmann/json.hpp>

#include "community/community.hpp"
#include "data/paths/user_dirs.hpp"
#include "records/json/core.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {

using commands::CallArgs;
using commands::CommandResult;
using community::CommunityManager;

// The manager's pointer is copied out under the AppState lock, which is let go on return, so a
// handler never holds the state while it talks to the network. The copy also keeps the manager
// alive in a pooled body. Handlers use it without a null check, which rests on the manager being
// stored before the commands are bound.
std::shared_ptr<CommunityManager> manager_of(const CallArgs& a) {
    auto st = a.state_as<AppState>();
    auto g = st->lock();
    return g->community_manager;
}

CommandResult json_result(const std::expected<nlohmann::json, std::string>& r) {
    if (!r) return commands::fail(r.error());
    return commands::ok_json(*r);
}

// Requests wait for the network: the blocking pool runs them.
void on_pool(std::function<void(CommandResult)> done, std::function<CommandResult()> body) {
    // `done` is called on the pool thread, after `body` has returned. Both are moved into the task
    // because the handler that queued them has returned by then.
    runtime::post_blocking([done = std::move(done), body = std::move(body)] { done(body()); });
}

}  // namespace

bool register_community_wiring(Application& app) {
    auto settings = community::settings_from_environment();
    // Without a data folder the setting keeps what the environment gave it.
    if (auto data = data::data_dir()) settings.app_data_folder = *data / shell::kAppId;
    auto manager = std::make_shared<CommunityManager>(std::move(settings));
    // Stored ahead of the binds, so no command can run before there is a manager to find.
    app.state->lock()->community_manager = manager;

    commands::Dispatcher& d = app.dispatcher;
    bool ok = true;
    // `&=` runs each bind whatever the ones before gave, so one unknown name makes the result
    // false but leaves the other commands bound.
    ok &= d.bind("community_get_status", [](const CallArgs& a) -> CommandResult {
        auto m = manager_of(a);
        return std::string(community::session_json(m->snapshot()));
    });
    ok &= d.bind("community_logout", [](const CallArgs& a) -> CommandResult {
        auto st = a.state_as<AppState>();
        auto g = st->lock();  // held for the whole sign-out, which does not wait
        if (g->community_manager) community::local_logout(*g->community_manager, a.app());
        return std::string("null");
    });
    ok &= d.bind_async("community_login", [](CallArgs a, std::function<void(CommandResult)> done) {
        auto m = manager_of(a);
        // The texts are copied into the body here: `a` belongs to the handler and is gone when the
        // pool gets to it.
        on_pool(std::move(done), [m, id = a.text("identifier"), pw = a.text("password")] {
            auto r = community::community_login(m, id, pw);
            if (!r) return commands::fail(r.error());
            // The lambda declares no return type, so both returns must have the same one; hence
            // the explicit `CommandResult`.
            return CommandResult(std::move(*r));
        });
    });
    ok &= d.bind_async("community_init", [](CallArgs a, std::function<void(CommandResult)> done) {
        auto m = manager_of(a);
        on_pool(std::move(done), [m, app = a.app()]() -> CommandResult {
            // A start that did not succeed is answered as the value `false`, not as a failed
            // command.
            return std::string(community::community_init(m, app) ? "true" : "false");
        });
    });
    ok &= d.bind_async("community_get_online_devices", [](CallArgs a, std::function<void(CommandResult)> done) {
        auto m = manager_of(a);
        on_pool(std::move(done), [m] { return json_result(community::community_get_online_devices(*m)); });
    });
    ok &= d.bind_async("community_create_trading_account", [](CallArgs a, std::function<void(CommandResult)> done) {
        auto m = manager_of(a);
        community::AccountRequest r;
        r.email = a.text("email");
        r.password = a.text("password");
        r.account_name = a.text("accountName");
        // The numbers are converted here, before anything is queued; the body gets a finished copy
        // of the request.
        r.starting_balance = a.as<double>("startingBalance");
        r.leverage = a.as<std::uint32_t>("leverage");
        // `isInApp` and `userId` are accepted and go nowhere.
        on_pool(std::move(done), [m, r] { return json_result(community::community_create_trading_account(*m, r)); });
    });
    ok &= d.bind("community_set_sync_active", [](const CallArgs& a) -> CommandResult {
        community::community_set_sync_active(manager_of(a), a.as<bool>("active"), a.app());
        return std::string("null");
    });
    ok &= d.bind_async("community_broadcast_manifest", [](CallArgs a, std::function<void(CommandResult)> done) {
        auto m = manager_of(a);
        on_pool(std::move(done), [m, app = a.app()]() -> CommandResult {
            // Only the failure's text is passed on; on success the page gets `null`.
            if (auto r = community::send_manifest(*m, app); !r) return commands::fail(r.error());
            return std::string("null");
        });
    });
    return ok;
}

// Works on the members it is handed and takes no lock, since the caller holds it already. Without
// a manager there is nothing to start.
void start_community_tasks(const AppStateMembers& members, const AppHandle& app) {
    if (members.community_manager) community::start_community(members.community_manager, app);
}

// The pointer is copied under the lock and the stop runs after it is released, so work that is
// ending can still reach the AppState.
void stop_community_client(AppState& state) {
    std::shared_ptr<CommunityManager> m;
    {
        auto g = state.lock();
        m = g->community_manager;
    }
    if (m) community::stop_community(*m);
}

std::function<void(const AppHandle&)> community_sync_hook(const std::shared_ptr<CommunityManager>& manager) {
    // Held weakly, so the watcher's hook does not prolong the manager's life; once the manager is
    // gone the hook does nothing.
    std::weak_ptr<CommunityManager> weak = manager;
    return [weak](const AppHandle&) {
        if (auto m = weak.lock()) community::sync_folders_task(m);
    };
}

}  // namespace zz::app
