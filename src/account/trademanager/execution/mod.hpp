#pragma once
// The order router of one connection and the links it hands orders to. The
// links live above this layer (connection services, the back-tester, the
// exchange providers): they implement these interfaces and the application
// root registers them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/protocol/ctrader_orders/ctrader_order_frames.hpp"
#include "account/trademanager/live/orders.hpp"
#include "account/trademanager/live/positions.hpp"
#include "records/broker.hpp"
#include "records/order_records.hpp"

namespace zz::trademanager {

using Result = std::expected<records::ExecutionResult, std::string>;

// Milliseconds since `start`: an execution result's latency.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The TCP broker link.
class TcpOrderLink {
public:
    virtual ~TcpOrderLink() = default;
    // True once the broker server has accepted the login.
    virtual bool authenticated() const = 0;
    // Queues one order frame; fails with "Outbound channel not available" or
    // "Order send failed: channel closed".
    virtual std::expected<void, std::string> queue_order(records::BinaryMessage message) = 0;
};

// The cTrader Open API link.
class CTraderOrderLink {
public:
    virtual ~CTraderOrderLink() = default;
    virtual std::optional<std::uint64_t> symbol_id(const std::string& symbol) const = 0;
    // The authenticated trading account, 0 before account authentication.
    virtual std::uint64_t trading_account_id() const = 0;
    // Open API volume of `volume` units of the symbol.
    virtual std::uint64_t protocol_volume(const std::string& symbol, double volume) const = 0;
    // Stores of the trade manager attached to the link, or null.
    virtual std::shared_ptr<OrderStore> attached_orders() const = 0;
    virtual std::shared_ptr<PositionStore> attached_positions() const = 0;
    // Queues one frame; a frame for a link whose writer is gone is dropped.
    virtual void send_frame(ctrader::Frame frame) = 0;
};

// The texts of a WebSocket trading API (Binance) for one connection.
class WebSocketOrderApi {
public:
    virtual ~WebSocketOrderApi() = default;
    // "futures" for a futures account, "spot" otherwise.
    virtual std::string market_type() const = 0;
    virtual std::expected<std::string, std::string> build_main_order(
        const records::OrderRequest& request) const = 0;
    virtual std::vector<std::string> build_sltp_orders(const std::string& symbol, records::OrderSide side,
                                                       double quantity, std::optional<double> stop_loss,
                                                       std::optional<double> take_profit) const = 0;
    virtual std::expected<std::string, std::string> build_cancel_request(
        const std::string& symbol, std::optional<std::uint64_t> order_id,
        std::optional<std::string> client_order_id) const = 0;
    virtual std::expected<std::string, std::string> build_amend_request(
        const records::OrderRequest& request) const = 0;
};

// The simulated brokers of running back-tests.
class BacktestOrders {
public:
    virtual ~BacktestOrders() = default;
    // Carries the request out on the run's simulated broker under the run's
    // lock; nothing when no run is registered under the id.
    virtual std::optional<std::expected<void, std::string>> execute_simulated_order(
        const std::string& run_id, records::OrderRequest request) = 0;
};

struct OrderLinks {
    std::function<std::shared_ptr<TcpOrderLink>()> tcp;          // the registered TCP link
    std::function<std::shared_ptr<CTraderOrderLink>()> ctrader;  // the registered cTrader link
    std::shared_ptr<WebSocketOrderApi> websocket;                // this connection's trading API
    std::shared_ptr<BacktestOrders> backtest;
};

// Links given to every executor created afterwards (the root sets them once).
void set_default_order_links(OrderLinks links);
OrderLinks default_order_links();

// What the router uses of its trade manager.
struct RouteContext {
    std::function<void(std::string)> queue_trading_message;
    std::shared_ptr<OrderStore> orders;
    std::shared_ptr<PositionStore> positions;
};

class OrderExecutor {
public:
    OrderExecutor();
    void set_provider(std::string name);
    std::optional<std::string> provider() const;
    void set_links(OrderLinks links);
    OrderLinks links() const;

    Result route_order(records::OrderRequest request, const RouteContext& ctx) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> provider_;
    OrderLinks links_;
};

// The TCP executor (every provider but the ones with their own branch).
Result execute_tcp_order(records::OrderRequest request, const OrderLinks& links,
                         const RouteContext& ctx);
// The TCP link's order frame of one request.
std::expected<records::BinaryMessage, std::string> build_tcp_order_message(
    const records::OrderRequest& request, const RouteContext& ctx);
// Hands one request to the TCP link: "Order sent at light speed" or a failure.
std::expected<std::string, std::string> tcp_send_order(TcpOrderLink& link,
                                                        const records::OrderRequest& request,
                                                        const RouteContext& ctx);

Result execute_binance_order(const records::OrderRequest& request, const WebSocketOrderApi* api,
                             const RouteContext& ctx);
Result execute_ctrader_order(const records::OrderRequest& request, const OrderLinks& links);

// Venue confirmation of a market execution: one log line.
void report_market_execution(const std::string& symbol, double volume, double price);

// Shortest decimal text that reads back as `v`, never in exponent form.
std::string plain_number(double v);

}  // namespace zz::trademanager
