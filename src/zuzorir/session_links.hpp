#pragma once
// The links of one connection session: what its market manager and the order
// router of its trade manager reach through (the live link, the chart
// loaders, the running back-tests). The connection wiring builds one set per
// session and binds the session's own link to it.
#include <memory>
#include <string>

#include "runtime/event_sink.hpp"
#include "zuzorir/app_state.hpp"

namespace zz::market {
class MarketLinks;
class CTraderLink;
class MarketManager;
}  // namespace zz::market
namespace zz::trademanager {
class TradeManager;
class WebSocketOrderApi;
class CTraderOrderLink;
struct OrderLinks;
}  // namespace zz::trademanager
namespace zz::connect {
class TcpService;
}  // namespace zz::connect
namespace zz::engine {
class EngineHandle;
}  // namespace zz::engine

namespace zz::app {

class SessionLinks;

// A fresh set of links for one session; nothing is bound yet.
std::shared_ptr<SessionLinks> make_session_links(std::weak_ptr<AppState> state);
std::shared_ptr<market::MarketLinks> market_links(const std::shared_ptr<SessionLinks>& links);

// The session's own link and trade manager, once they exist (kept weakly:
// the link owns the managers that own these links).
void bind_tcp_link(SessionLinks& links, const std::shared_ptr<connect::TcpService>& service);
void bind_ctrader_link(SessionLinks& links, std::shared_ptr<market::CTraderLink> market,
                       std::shared_ptr<trademanager::CTraderOrderLink> orders);
// Also sets the router's links of `trade`: this session's TCP or cTrader
// link, `websocket` as its trading API and the back-tests' simulated brokers.
void bind_trade_manager(const std::shared_ptr<SessionLinks>& links,
                        const std::shared_ptr<trademanager::TradeManager>& trade,
                        std::shared_ptr<trademanager::WebSocketOrderApi> websocket = nullptr);

// Strategies trade through `trade` and read `market`'s latest quotes from now on.
void attach_strategies(const std::shared_ptr<engine::EngineHandle>& engine,
                       const std::shared_ptr<trademanager::TradeManager>& trade,
                       const std::shared_ptr<market::MarketManager>& market);

// The trade manager's handle: every event goes on to `app`; each
// "positions_binary_batch" also has the session's market manager refresh its
// conversion subscriptions.
AppHandle positions_listener(AppHandle app, std::weak_ptr<market::MarketManager> market);

// The process-wide look-ups the trade manager reads: the symbol metadata and
// the running back-tests' simulated accounts.
void install_process_links();

}  // namespace zz::app
