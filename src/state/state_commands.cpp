/*
 * Binds command names to handlers that convert the call's arguments, call the panel-size helpers
 * or the shared StateManager, and answer with JSON text. Handlers that need the manager hold their
 * own shared_ptr, so it lives as long as they do. A state save changes memory first and posts the
 * file write to the runtime, so its "null" answer means the change was taken, not that it is on
 * disk.
 */
#include "state/state_commands.hpp"

#include <nlohmann/json.hpp>

#include "records/json/json.hpp"
#include "runtime/runtime.hpp"
#include "state/panel_sizes.hpp"

namespace zz::state {

bool register_state_commands(commands::Dispatcher& d, std::shared_ptr<StateManager> manager) {
    using commands::CallArgs;
    using commands::CommandResult;
    bool ok = d.bind("get_panel_sizes", [](const CallArgs&) -> CommandResult { return panel_sizes_json(get_panel_sizes()); });
    // `&=` does not short-circuit: the remaining names are still bound after one fails, and the
    // final result is false if any bind failed.
    ok &= d.bind("set_panel_sizes", [](const CallArgs& a) -> CommandResult {
        // A size the layout cannot use (beyond a float, so infinite; negative;
        // absurdly large) would be kept and handed back to the page: refused whole.
        for (const char* key : {"leftWidth", "rightWidth", "bottomHeight"})
            if (auto bad = check_panel_size(key, a.as<float>(key))) return commands::fail(*bad);
        set_panel_sizes(a.as<float>("leftWidth"), a.as<float>("rightWidth"), a.as<float>("bottomHeight"));
        return std::string("null");
    });
    ok &= d.bind("subscribe_symbol", [](const CallArgs& a) { return commands::ok_json(subscribe_symbol(a.text("symbol"))); });
    ok &= d.bind("unsubscribe_symbol",
                 [](const CallArgs& a) { return commands::ok_json(unsubscribe_symbol(a.text("symbol"))); });
    ok &= d.bind("load_window_state",
                 [manager](const CallArgs&) -> CommandResult { return load_window_state_json(*manager); });
    ok &= d.bind("save_window_state", [manager](const CallArgs& a) -> CommandResult {
        save_window_state(manager, a.as<double>("width"), a.as<double>("height"), a.as<double>("x"), a.as<double>("y"),
                          a.as<bool>("isMaximized"),
                          [](std::function<void()> task) { runtime::post_blocking(std::move(task)); });
        return std::string("null");
    });
    ok &= d.bind("load_app_state", [manager](const CallArgs&) -> CommandResult { return load_app_state_json(*manager); });
    const auto post = [](std::function<void()> task) { runtime::post_blocking(std::move(task)); };
    // One loop binds the five part saves. save_chart_state reads "key" and "state", save_ide_state
    // only "state", and save_app_setting "key" and "value".
    const std::pair<const char*, StatePart> parts[] = {{"save_chart_state", StatePart::Chart},
                                                       {"save_panel_state", StatePart::Panel},
                                                       {"save_ide_state", StatePart::Editor},
                                                       {"save_backtest_state", StatePart::Backtest},
                                                       {"save_app_setting", StatePart::Setting}};
    for (const auto& [name, part] : parts) {
        // Charts, panels and settings are stored in maps by key; the editor and back-test states
        // exist once, so no key is read for them.
        const bool keyed = part == StatePart::Chart || part == StatePart::Panel || part == StatePart::Setting;
        const char* arg = part == StatePart::Setting ? "value" : "state";
        // Everything is captured by value because the handler runs after this function's locals
        // are gone; `arg` points to a string literal, so the copied pointer stays valid. The
        // arguments are not const here, as take moves the value out of them.
        ok &= d.bind(name, [manager, part, keyed, arg, post](CallArgs& a) -> CommandResult {
            const std::string key = keyed ? a.text("key") : std::string();
            // The state is kept, not copied: it can hold a whole back-test's result.
            auto saved = save_state_part(manager, part, key, a.take<nlohmann::json>(arg), post);
            // Only a value that cannot be read as its part fails the command. A failed file write
            // happens in the posted task and goes to the log.
            if (!saved) return commands::fail(saved.error());
            return std::string("null");
        });
    }
    ok &= d.bind("get_backtest_state", [manager](const CallArgs&) -> CommandResult {
        // This is a copy made under the manager's lock, so writing the JSON does not hold up other
        // commands.
        auto kept = manager->get_backtest_state();
        return kept ? records::write_json(*kept) : std::string("null");
    });
    return ok;
}

}  // namespace zz::state
