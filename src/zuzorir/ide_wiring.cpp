// The workspace and the editor: their commands, and what a change the
// workspace watcher sees sets off in the other areas.
#include "zuzorir/application.hpp"

#include "data/filesystem/fs_commands.hpp"
#include "data/filesystem/watcher.hpp"
#include "ide/commands.hpp"

namespace zz::app {

bool register_workspace_area(commands::Dispatcher& d, const std::shared_ptr<AppState>& state) {
    filesystem::WatchHooks hooks;
    {
        auto g = state->lock();
        // A compiled module rewritten or removed outside is loaded anew.
        hooks.invalidate_module_caches = module_cache_invalidator(g->engine, g->indicators);
        hooks.sync_folders_task = community_sync_hook(g->community_manager);
    }
    filesystem::set_watch_hooks(std::move(hooks));
    const bool fs_ok = filesystem::register_filesystem_commands(d);
    const bool ide_ok = ide::register_ide_commands(d);
    return fs_ok && ide_ok;
}

void stop_workspace_watcher() { filesystem::stop_workspace_watcher(); }

}  // namespace zz::app
