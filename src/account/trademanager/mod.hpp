#pragma once
// The trading state of one broker or exchange connection: the live stores,
// the instrument table, the order router and the order-response channel.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/trademanager/channels.hpp"
#include "account/trademanager/execution/mod.hpp"
#include "account/trademanager/history/mod.hpp"
#include "account/trademanager/instruments/instruments.hpp"
#include "account/trademanager/live/balances.hpp"
#include "account/trademanager/live/margins.hpp"
#include "account/trademanager/live/orders.hpp"
#include "account/trademanager/live/positions.hpp"
#include "account/trademanager/live/trades.hpp"
#include "records/broker.hpp"
#include "records/order_records.hpp"

namespace zz::trademanager {

// Where the closed positions and completed orders of the connection go; the
// history and its encrypted store attach here.
class HistorySink {
public:
    virtual ~HistorySink() = default;
    virtual void clear_history() = 0;
};

class TradeManager {
public:
    static std::shared_ptr<TradeManager> create(StoreTiming timing = {}, HistoryOptions history = {});

    std::optional<std::string> provider() const;
    std::optional<std::string> server() const;
    void set_provider(const std::string& name);
    void set_app_handle(AppHandle handle);
    void set_trading_sender(std::shared_ptr<TextQueue::Sender> sender);
    void queue_trading_message(std::string text);
    void set_history(std::shared_ptr<HistorySink> history);
    std::shared_ptr<HistorySink> history() const;

    // The order path of every route: checks the request (check_order_request),
    // rounds its prices to the symbol's digits and routes it. A send reported
    // as unsuccessful is a failure.
    std::expected<records::ExecutionResult, std::string> execute_order(records::OrderRequest request);
    // A venue's answer: to the channel's subscribers and the interface.
    void handle_tcp_order_response(const records::TcpOrderResponse& response);
    std::shared_ptr<BroadcastReceiver<records::TcpOrderResponse>> subscribe_order_responses() const {
        return order_response_channel_.subscribe();
    }

    TradeStore& trade_store() { return *trade_store_; }
    const std::shared_ptr<OrderStore>& order_store() const { return order_store_; }
    const std::shared_ptr<PositionStore>& position_store() const { return position_store_; }
    AccountStore& account_store() { return *account_store_; }
    MarginMap& margin_map() { return *margin_map_; }
    InstrumentTable& instrument_table() { return *instrument_table_; }
    OrderExecutor& executor() { return *executor_; }
    const std::shared_ptr<HistoryManager>& history_manager() const { return history_manager_; }

    // Strategy account queries: live stores, or the back-test run of a
    // "tester_" account. Tickets: see history/tickets.hpp.
    using AccountId = std::optional<std::string>;
    std::int32_t order_count(const AccountId& account) const;
    double order_double(const AccountId& account, std::int32_t ticket, const std::string& key, std::int32_t index) const;
    std::int32_t order_int(const AccountId& account, std::int32_t ticket, const std::string& key, std::int32_t index) const;
    std::string order_string(const AccountId& account, std::int32_t ticket, const std::string& key,
                             std::int32_t index) const;
    std::int32_t order_get_ticket(const AccountId& account, std::int32_t index) const;
    std::int32_t position_count(const AccountId& account, const std::string& symbol, std::int32_t direction,
                                double magic) const;
    bool position_exists(const AccountId& account, const std::string& symbol, std::int32_t direction,
                         double magic) const;
    std::int32_t position_ticket(const AccountId& account, const std::string& symbol, std::int32_t direction,
                                 double magic) const;
    // The volume-weighted open price of the positions position_count counts; 0 without one.
    double position_average_price(const AccountId& account, const std::string& symbol, std::int32_t direction,
                                  double magic) const;
    double position_double(const AccountId& account, std::int32_t ticket, const std::string& key,
                           std::int32_t index) const;
    std::int32_t position_int(const AccountId& account, std::int32_t ticket, const std::string& key,
                              std::int32_t index) const;
    std::string position_string(const AccountId& account, std::int32_t ticket, const std::string& key,
                                std::int32_t index) const;
    std::int32_t position_get_ticket(const AccountId& account, std::int32_t index) const;
    double deal_value(const AccountId& account, std::int32_t ticket, const std::string& key, std::int32_t index) const;
    std::string deal_string(const AccountId& account, std::int32_t ticket, const std::string& key,
                            std::int32_t index) const;
    std::int32_t deal_get_ticket(const AccountId& account, std::int32_t index) const;
    std::vector<std::int64_t> history_deals(const AccountId& account, std::int64_t from, std::int64_t to,
                                            const std::string& symbol, double magic) const;
    std::vector<std::int64_t> history_orders(const AccountId& account, std::int64_t from, std::int64_t to,
                                             const std::string& symbol, double magic) const;
    double account_value(const AccountId& account, const std::string& key) const;
    std::string account_string(const AccountId& account, const std::string& key) const;

private:
    TradeManager(StoreTiming timing, HistoryOptions history);

    SharedAppSlot app_handle_slot_;
    BroadcastSender<records::TcpOrderResponse> order_response_channel_{128};
    std::shared_ptr<TradeStore> trade_store_;
    std::shared_ptr<OrderStore> order_store_;
    std::shared_ptr<PositionStore> position_store_;
    std::shared_ptr<AccountStore> account_store_;
    std::shared_ptr<MarginMap> margin_map_;
    std::shared_ptr<InstrumentTable> instrument_table_;
    std::shared_ptr<OrderExecutor> executor_;
    std::shared_ptr<HistoryManager> history_manager_;
    mutable std::mutex history_mutex_;
    std::shared_ptr<HistorySink> history_;
    mutable std::mutex provider_mutex_;
    std::optional<std::string> provider_;
    std::mutex sender_mutex_;
    std::shared_ptr<TextQueue::Sender> trading_sender_;
    mutable std::mutex server_mutex_;
    std::optional<std::string> server_;
};

// The broker protocol's order response as the trade manager keeps it, and back.
records::TcpOrderResponse from_wire(const records::binary_message::TcpOrderResponse& wire);
records::binary_message::TcpOrderResponse to_wire(const records::TcpOrderResponse& response);

// Why a request cannot be routed, or nothing: volumes and prices a venue can
// take, the symbol's volume minimum, maximum and step from the instrument
// table, a price for the kinds that need one. Every route meets here.
std::optional<std::string> check_order_request(const records::OrderRequest& request,
                                               const InstrumentTable& instruments);

// Rounds the six price fields of a request to the symbol's digits.
void round_request_prices(records::OrderRequest& request);

// Valuation of a position at a new bid and ask (price, unrealised profit).
class PriceLookup {
public:
    virtual ~PriceLookup() = default;
    struct Quote {
        double bid = 0;
        double ask = 0;
    };
    virtual std::optional<Quote> lookup_price(const std::string& symbol) const = 0;
};
std::pair<double, double> calculate_unrealized_pnl(const records::OpenPosition& position,
                                                   const PriceLookup& prices, const std::string& account_currency,
                                                   double bid, double ask);
double conversion_rate(const std::string& from, const std::string& to, const PriceLookup& prices);

}  // namespace zz::trademanager
