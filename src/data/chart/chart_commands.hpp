#pragma once
#include <memory>

#include "commands/invoke.hpp"
#include "data/chart/loader.hpp"

namespace zz::chart {

// rust_chart_data_lazy_loader_create / _execute_request / _sync_state /
// _cleanup over the loaders of `ctx`. False when a name is not in the table.
[[nodiscard]] bool register_chart_commands(commands::Dispatcher& d, std::shared_ptr<const ChartContext> ctx);

}  // namespace zz::chart
