#pragma once
// The `order` command: reads and checks an `OrderParams`, answers
// "Order submitted" once the request is valid and handed to a task, and
// reports a later routing failure as an unsuccessful "tcp_order_response".

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "account/trademanager/mod.hpp"
#include "commands/invoke.hpp"

namespace zz::trademanager {

enum class TradeService { WebSocket, Tcp, CTrader };

// What the command needs of the application state; the root implements it.
class TradeAccess {
public:
    virtual ~TradeAccess() = default;
    virtual bool connected() const = 0;
    virtual std::string current_provider() const = 0;
    // The trade manager in the named service's slot; null when the service
    // or its manager is absent.
    virtual std::shared_ptr<TradeManager> trade_manager(TradeService service) const = 0;
};

// The service whose trade manager serves a provider.
TradeService service_for_provider(std::string_view provider);
std::shared_ptr<TradeManager> find_trade_manager(const TradeAccess& access);

// Checks the parameters and builds the request, or the refusal text.
std::expected<records::OrderRequest, std::string> build_order_request(const records::OrderParams& params);

// The history of the current provider's trade manager, for
// `register_history_commands`.
std::shared_ptr<HistoryAccess> history_access(std::shared_ptr<TradeAccess> access);

[[nodiscard]] bool register_trade_commands(commands::Dispatcher& dispatcher, std::shared_ptr<TradeAccess> access);

}  // namespace zz::trademanager
