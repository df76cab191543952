#pragma once
// Where the cTrader link joins the program: its connector (the connection
// manager starts it for a "ctrader" connect) and the trend-bar history the
// chart loaders page through it. Until the link is built both are absent: a
// cTrader connect answers "cTrader connector not available" and a cTrader
// chart fails as with no connection.
#include <memory>

#include "zuzorir/app_state.hpp"

namespace zz::connect {
class CTraderConnector;
}
namespace zz::chart {
class TrendBarSource;
}

namespace zz::app {

std::shared_ptr<connect::CTraderConnector> make_ctrader_connector(std::weak_ptr<AppState> state);

// The trend bars of the connected cTrader account, or none.
std::shared_ptr<chart::TrendBarSource> ctrader_trend_bars(AppState& state);

}  // namespace zz::app
