// The indicator executor of the application: the process's one-minute candle
// store and symbol metadata, events through the application handle (the
// shell's, else the first caller's), and the indicator commands.
#include "zuzorir/application.hpp"
#include "zuzorir/chart_wiring.hpp"

#include "account/manager/symbol_registry.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_commands.hpp"

namespace zz::app {

bool register_indicator_commands(commands::Dispatcher& d, const std::shared_ptr<AppState>& state) {
    // The registry lives for the process; the executor keeps a reference.
    static const auto symbols = market::process_symbol_registry();
    auto executor = std::make_shared<executor::IndicatorExecutor>(executor::IndicatorExecutorOptions{},
                                                                 executor::process_m1_cache(), *symbols);
    if (auto h = app_handle()) executor->set_app_handle(std::move(h));
    // An indicator removed from a symbol no chart shows lets its candles go.
    executor->set_symbol_left([weak = std::weak_ptr<AppState>(state)](const std::string& symbol) {
        if (auto st = weak.lock()) release_unused_symbol(*st, symbol);
    });
    state->lock()->indicators = executor;
    return executor::register_indicator_commands(d, std::move(executor));
}

}  // namespace zz::app
