#pragma once
// The Vizovud broker: one JSON WebSocket for prices and the account's
// private updates, signed in with the account number and password. The
// handler reads ticks, trades and depth, builds the login and applies the
// account's balance, pending orders, positions and history.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/providers/provider_handler.hpp"
#include "account/providers/provider_records.hpp"
#include "records/order_records.hpp"
#include "records/price_records.hpp"

namespace zz::providers::vizovud {

using Json = nlohmann::json;

class VizovudHandler final : public ProviderHandler {
public:
    VizovudHandler() = default;
    explicit VizovudHandler(std::function<std::int64_t()> now_ms) : now_ms_(std::move(now_ms)) {}

    std::optional<records::TickerSnapshot> parse_ticker(const Json& msg) override;
    bool parse_trade(const Json& msg) override { return read_trade(msg).has_value(); }
    std::optional<TradeTick> read_trade(const Json& msg) const;
    std::optional<records::PriceTick> parse_depth(const Json& msg) override;
    std::string name() const override { return "vizovud"; }
    bool is_ticker(const Json& msg) override;
    bool is_trade(const Json& msg) override;
    bool is_depth(const Json& msg) override;
    // The login message from the account number and the password.
    std::expected<std::string, std::string> build_auth(const std::string& account,
                                                       const std::string& password) override;
    bool is_trading_message(const Json& msg) override;
    bool is_private_update(const Json& msg) override;
    bool is_balance(const Json& msg) const;
    std::optional<records::BalanceUpdate> parse_balance(const Json& msg) const;
    bool handle_private_update(const Json& msg, trademanager::TradeManager* tm) override;

private:
    std::int64_t now() const;
    std::int64_t time_of(const Json& msg) const;
    std::function<std::int64_t()> now_ms_;
};

// The entries of an account list that could be read, and how many could not.
template <class T>
struct AccountList {
    std::vector<T> entries;
    std::size_t skipped = 0;
};

// "order_update": the account's pending orders; nothing when the message
// itself is malformed.
std::optional<AccountList<records::LiveOrder>> vizovud_read_pending_orders(const Json& msg);
std::optional<std::vector<records::LiveOrder>> vizovud_parse_pending_orders(const Json& msg);
// "position_update": the account's open positions.
std::optional<AccountList<records::OpenPosition>> vizovud_read_positions(const Json& msg);
std::optional<std::vector<records::OpenPosition>> vizovud_parse_positions(const Json& msg);

}  // namespace zz::providers::vizovud
