#pragma once
// The cTrader connector over the AppState: the connector the connection
// manager starts and stops, and the trend-bar source of the chart loaders.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "zuzorir/app_state.hpp"

namespace zz::connect {
class CTraderConnector;
}
namespace zz::commands {
class Dispatcher;
}
namespace zz::chart {
class TrendBarSource;
}

namespace zz::app {

std::shared_ptr<connect::CTraderConnector> make_ctrader_connector(std::weak_ptr<AppState> state);

// Binds the account sign-in commands (OAuth, profile, account list, the
// sign-in through the browser); the signed-in trader's tokens are kept,
// sealed, in `state_folder`.
[[nodiscard]] bool register_ctrader_commands(commands::Dispatcher& d, const std::filesystem::path& state_folder);

// The trend bars of the registered cTrader service, or null.
std::shared_ptr<chart::TrendBarSource> ctrader_trend_bars();

// The ping time of the registered cTrader service, or none.
std::optional<std::uint64_t> ctrader_service_ping_time();

// Stands in for the connection loop of a started service (tests of the
// session alone); empty: the real loop over TLS.
using CTraderLoop = std::function<void(std::shared_ptr<ctrader::CTraderService>)>;
void set_ctrader_loop(CTraderLoop loop);

}  // namespace zz::app
