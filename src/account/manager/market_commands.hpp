#pragma once
// The six market-watch commands of the interface.
#include <expected>
#include <memory>
#include <string>

#include "commands/invoke.hpp"

namespace zz::market {

class MarketManager;

// How the commands find the manager of the active connection; implemented by
// the application root (TCP service, else WebSocket, else cTrader). Fails with
// "Failed to lock AppState" or kNoMarketConnection.
class MarketAccess {
public:
    virtual ~MarketAccess() = default;
    virtual std::expected<std::shared_ptr<MarketManager>, std::string> active_market_manager() = 0;
};

// get_market_state, add_to_watchlist, remove_from_watchlist,
// update_market_watch_state, get_watchlist, set_watchlist_order.
[[nodiscard]] bool register_market_commands(commands::Dispatcher& dispatcher, std::shared_ptr<MarketAccess> access);

}  // namespace zz::market
