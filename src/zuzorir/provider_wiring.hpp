#pragma once
// The venue handlers of the WebSocket link and the venue's order texts each
// WebSocket session's order router sends.
#include <memory>

namespace zz::connect {
class WebSocketService;
}
namespace zz::trademanager {
class TradeManager;
class WebSocketOrderApi;
}  // namespace zz::trademanager

namespace zz::app {

// Installs the handler factory of the WebSocket link.
void install_provider_handlers();

// The trading API of the session's orders.
std::shared_ptr<trademanager::WebSocketOrderApi> websocket_order_api(
    connect::WebSocketService& ws, const std::shared_ptr<trademanager::TradeManager>& trade);

}  // namespace zz::app
