// The indicator executor of the application: the process's one-minute candle
// store and symbol metadata, events through the application handle (the
// shell's, else the first caller's), and the indicator commands.
#include "zuzorir/application.hpp"

#include "dsl/rustengine/executor/indicator_runs/indicator_commands.hpp"

namespace zz::app {
namespace {

market::SymbolMetadataRegistry& executor_symbols() {
    static market::SymbolMetadataRegistry registry;
    return registry;
}

}  // namespace

bool register_indicator_commands(commands::Dispatcher& d) {
    auto executor = std::make_shared<executor::IndicatorExecutor>(executor::IndicatorExecutorOptions{},
                                                                 executor::process_m1_cache(), executor_symbols());
    if (auto h = app_handle()) executor->set_app_handle(std::move(h));
    return executor::register_indicator_commands(d, std::move(executor));
}

}  // namespace zz::app
