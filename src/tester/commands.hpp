#pragma once
#include <memory>

#include "commands/invoke.hpp"
#include "tester/engine.hpp"

namespace zz::tester {

// `run_backtest`, `cancel_backtest`, `request_more_ticks`, `get_active_backtest`.
[[nodiscard]] bool register_tester_commands(commands::Dispatcher& d, std::shared_ptr<const TesterContext> ctx);

}  // namespace zz::tester
