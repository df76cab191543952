#pragma once
// The consumer through which the TCP link feeds a session's market and trade
// managers.
#include <memory>
#include <string>

#include "account/connect/tcp_types.hpp"

namespace zz::market {
class MarketManager;
}
namespace zz::trademanager {
class TradeManager;
}
namespace zz::executor {
class StrategyMarket;
}

namespace zz::app {

std::shared_ptr<connect::TcpLinkConsumer> make_session_consumer(
    std::string provider, std::shared_ptr<market::MarketManager> market,
    std::shared_ptr<trademanager::TradeManager> trade);

}  // namespace zz::app
