/*
 * Exposes a history sync as the async command "trigger_history_sync": it reads the account and an
 * optional time range, fetches the current manager and runs the sync on a blocking thread, which
 * then answers the caller.
 */
#include <nlohmann/json.hpp>

#include "account/trademanager/history/mod.hpp"
#include "commands/invoke.hpp"
#include "runtime/runtime.hpp"

namespace zz::trademanager {

bool register_history_commands(commands::Dispatcher& d, std::shared_ptr<HistoryAccess> access) {
    return d.bind_async("trigger_history_sync", [access](commands::CallArgs a,
                                                         std::function<void(commands::CommandResult)> done) {
        const std::uint64_t account = a.as<std::uint64_t>("accountNumber");
        std::optional<std::uint64_t> from, to;
        if (a.has("fromTs")) from = a.as<std::uint64_t>("fromTs");
        if (a.has("toTs")) to = a.as<std::uint64_t>("toTs");
        // Looked up on each call, so a changed provider is picked up. The shared_ptr captured
        // below keeps this manager alive until the task ends.
        std::shared_ptr<HistoryManager> history = access ? access->current_history() : nullptr;
        if (!history) return done(commands::fail("TradeManager not available for current provider"));
        // Storage reads and the venue request block: off the command runtime.
        runtime::post_blocking([history, account, from, to, done = std::move(done)] {
            auto r = history->sync_history(account, from, to);
            // Success means the sync call returned without an error; the records themselves are
            // not part of this answer.
            done(r ? commands::ok_json(nullptr) : commands::fail(r.error()));
        });
    });
}

}  // namespace zz::trademanager
