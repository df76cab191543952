/*
 * Binds the market commands to the dispatcher and turns each call into work on the active market
 * manager. Handlers go through one helper, which finds the manager, holds its command lock while
 * the operation runs and reports a failure if there is no manager. Queries copy their data out
 * under that lock and render JSON afterwards, while changes answer with a JSON null.
 */
#include "account/manager/market_commands.hpp"

#include <mutex>

#include "account/manager/market_manager.hpp"
#include "records/json/json.hpp"

namespace zz::market {
namespace {

using commands::CallArgs;
using commands::CommandResult;

const CommandResult kNull = std::string("null");

// Runs `op` on the active manager under its command lock. `op` fills what
// the answer needs; the answer is rendered after the lock is released.
template <class Op>
std::optional<CommandResult> with_manager(MarketAccess& access, Op&& op) {
    auto manager = access.active_market_manager();
    if (!manager) return commands::fail(std::move(manager.error()));
    // A lookup can succeed and still give no manager; that case gets its own fixed error text.
    if (!*manager) return commands::fail(std::string(kNoMarketConnection));
    MarketManager& m = **manager;
    std::lock_guard lock(m.command_mutex());
    op(m);
    // An empty result means that `op` ran; a value is the failure the handler has to return.
    return std::nullopt;
}

// An empty list gives "[]", and commas go only between items.
std::string strings_json(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        records::json::append_escaped(out, list[i]);
    }
    out += ']';
    return out;
}

}  // namespace

bool register_market_commands(commands::Dispatcher& d, std::shared_ptr<MarketAccess> access) {
    if (!access) return false;
    bool ok = true;
    // `&=` does not short-circuit, so the remaining commands are still bound after one bind fails,
    // and the final result is false.
    ok &= d.bind("get_market_state", [access](const CallArgs&) -> CommandResult {
        MarketState view;
        if (auto failed = with_manager(*access, [&](MarketManager& m) { view = m.market_state_view(); }))
            return *failed;
        return records::json::write_json(view);
    });
    ok &= d.bind("add_to_watchlist", [access](const CallArgs& a) -> CommandResult {
        if (auto failed = with_manager(*access, [&](MarketManager& m) { m.add_to_watchlist(a.text("symbol")); }))
            return *failed;
        return kNull;
    });
    ok &= d.bind("remove_from_watchlist", [access](const CallArgs& a) -> CommandResult {
        if (auto failed = with_manager(*access, [&](MarketManager& m) { m.remove_from_watchlist(a.text("symbol")); }))
            return *failed;
        return kNull;
    });
    ok &= d.bind("update_market_watch_state", [access](const CallArgs& a) -> CommandResult {
        auto op = [&](MarketManager& m) {
            // Both fields are optional, and an absent one leaves its setting alone. They are
            // applied under a single hold of the command lock.
            if (a.has("watchlist")) m.set_watchlist(a.as<std::vector<std::string>>("watchlist"));
            if (a.has("maxHistory")) m.set_max_history(a.as<std::uint64_t>("maxHistory"));
        };
        if (auto failed = with_manager(*access, op)) return *failed;
        return kNull;
    });
    ok &= d.bind("get_watchlist", [access](const CallArgs&) -> CommandResult {
        std::vector<std::string> list;
        if (auto failed = with_manager(*access, [&](MarketManager& m) { list = m.get_watchlist(); })) return *failed;
        return strings_json(list);
    });
    ok &= d.bind("set_watchlist_order", [access](const CallArgs& a) -> CommandResult {
        // Reordering has no path of its own: the symbols go to the same set_watchlist that
        // update_market_watch_state uses.
        auto op = [&](MarketManager& m) { m.set_watchlist(a.as<std::vector<std::string>>("symbols")); };
        if (auto failed = with_manager(*access, op)) return *failed;
        return kNull;
    });
    return ok;
}

}  // namespace zz::market
