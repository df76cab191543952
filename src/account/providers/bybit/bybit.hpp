#pragma once
// The Bybit venue (version 5 WebSockets): public tickers, trades and best
// prices, and the private stream (authentication, wallet, positions, orders,
// executions). Orders are not placed through this handler.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/providers/provider_handler.hpp"
#include "account/providers/provider_records.hpp"
#include "records/order_records.hpp"
#include "records/price_records.hpp"

namespace zz::providers::bybit {

using Json = nlohmann::json;

// The symbols every public connection subscribes, in subscription order.
const std::vector<std::string>& bybit_symbols();

class BybitHandler final : public ProviderHandler {
public:
    struct Options {
        std::function<std::int64_t()> now_ms;  // the wall clock when empty
        // Named in the hint after a refused API key.
        std::string testnet_site = "https://testnet.bybit.com";
    };
    BybitHandler() = default;
    explicit BybitHandler(Options options) : options_(std::move(options)) {}

    // Public streams.
    std::optional<records::TickerSnapshot> parse_ticker(const Json& msg) override;
    bool parse_trade(const Json& msg) override { return read_trade(msg).has_value(); }
    std::optional<TradeTick> read_trade(const Json& msg) const;
    std::optional<records::PriceTick> parse_depth(const Json& msg) override;
    std::vector<std::string> build_market_subscription(const std::vector<std::string>& symbols) override;
    std::string name() const override { return "bybit"; }
    bool is_ticker(const Json& msg) override;
    bool is_trade(const Json& msg) override;
    bool is_depth(const Json& msg) override;
    std::optional<std::string> get_event_type(const Json& msg) const;
    std::optional<std::string> get_request_id(const Json& msg) override;

    // Private stream.
    std::expected<std::string, std::string> build_auth(const std::string& key, const std::string& secret) override;
    std::vector<std::string> build_private_subscriptions() override;
    bool is_trading_message(const Json& msg) override;
    bool is_control_reply(const Json& msg) override;
    bool is_private_update(const Json& msg) override;
    bool is_balance(const Json& msg) const;
    bool is_position(const Json& msg) const;
    bool is_order(const Json& msg) const;
    bool is_account(const Json& msg) const;
    bool handle_private_update(const Json& msg, trademanager::TradeManager* tm) override;
    bool handle_control_reply(const Json& msg, const std::string& request_id,
                              trademanager::TradeManager* tm) override;
    std::optional<LoginOutcome> login_outcome(const Json& msg) override;
    // The venue drops a socket that sends nothing for a while.
    std::optional<std::string> keepalive_message() const override { return std::string(R"({"op":"ping"})"); }

    // Single-record readers of a private push (its first element).
    std::optional<records::BalanceUpdate> parse_balance(const Json& msg) const;
    std::optional<PositionUpdate> parse_position(const Json& msg) const;
    std::optional<OrderUpdate> parse_order(const Json& msg) const;
    std::optional<AccountSummary> parse_account_summary(const Json& msg) const;

private:
    std::int64_t now() const;

    Options options_;
    // A ticker delta carries only what changed: the last full view of each
    // symbol's ticker, which every delta is merged into.
    std::mutex tickers_m_;
    std::unordered_map<std::string, Json> tickers_;
};

// The trade manager's state of a Bybit "orderStatus".
records::OrderStatus bybit_order_state(const std::string& status);

}  // namespace zz::providers::bybit
