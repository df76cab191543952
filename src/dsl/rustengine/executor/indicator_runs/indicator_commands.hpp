#pragma once
// The interface's indicator commands: registration on a chart, removal, one
// run with user parameters and a batch of runs on the parallel pool.
#include <memory>

#include "commands/invoke.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"

namespace zz::executor {

[[nodiscard]] bool register_indicator_commands(commands::Dispatcher& d, std::shared_ptr<IndicatorExecutor> executor);

}  // namespace zz::executor
