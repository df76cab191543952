#pragma once
// The chart loaders over the AppState: their commands, the live-price
// fan-out the market manager calls, and their shutdown at quit.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commands/invoke.hpp"
#include "records/price_records.hpp"
#include "zuzorir/app_state.hpp"

namespace zz::app {

[[nodiscard]] bool register_chart_loader_commands(commands::Dispatcher& d, const std::shared_ptr<AppState>& state);

// Hands a tick's bid to every loader whose symbol is `symbol`; never waits on chart work.
void push_chart_live_price(AppState& state, std::string_view symbol, std::int64_t time_ms, double bid);
// The same for the quotes of one batch, in order.
void push_chart_live_prices(AppState& state, std::span<const records::PriceTick> ticks);

// Lets go of what the executors keep of the symbol (its one-minute candles,
// what indicator and strategy runs derived from them) unless an open chart
// loader shows it or a strategy or indicator is registered on it. A chart,
// strategy or indicator that comes to it later loads its history again, as
// on a symbol never charted.
void release_unused_symbol(AppState& state, const std::string& symbol);

// Removes every loader and stops its tasks (quit, provider stop).
void shutdown_chart_loaders(AppState& state);

}  // namespace zz::app
