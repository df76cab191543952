#include "zuzorir/ctrader_wiring.hpp"

#include "account/connect/connection_manager.hpp"
#include "data/chart/loader.hpp"

namespace zz::app {

// The connector builds its sessions' links with `bind_ctrader_link` and
// `bind_trade_manager` (session_links.hpp), and its history port goes into a
// `chart::TrendBarExchange` here.
std::shared_ptr<connect::CTraderConnector> make_ctrader_connector(std::weak_ptr<AppState>) { return nullptr; }

std::shared_ptr<chart::TrendBarSource> ctrader_trend_bars(AppState&) { return nullptr; }

}  // namespace zz::app
