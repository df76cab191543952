#pragma once
// The FXCM price feed: Socket.IO events, subscribed by pair and read into
// tickers, quotes and trades. Market data only; the access token signs in.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/providers/provider_handler.hpp"
#include "account/providers/provider_records.hpp"
#include "records/price_records.hpp"

namespace zz::providers::fxcm {

using Json = nlohmann::json;

class FxcmHandler final : public ProviderHandler {
public:
    FxcmHandler() = default;
    explicit FxcmHandler(std::function<std::int64_t()> now_ms) : now_ms_(std::move(now_ms)) {}

    std::optional<records::TickerSnapshot> parse_ticker(const Json& msg) override;
    bool parse_trade(const Json& msg) override { return read_trade(msg).has_value(); }
    std::optional<TradeTick> read_trade(const Json& msg) const;
    std::optional<records::PriceTick> parse_depth(const Json& msg) override;
    std::vector<std::string> build_market_subscription(const std::vector<std::string>& symbols) override;
    std::string name() const override { return "fxcm"; }
    bool is_ticker(const Json& msg) override;
    bool is_trade(const Json& msg) override;
    bool is_depth(const Json& msg) override;
    std::expected<std::string, std::string> build_auth(const std::string& key, const std::string& secret) override;

private:
    std::int64_t now() const;
    std::function<std::int64_t()> now_ms_;
};

// EURUSD as EUR/USD, DOGEUSD as DOGE/USD; other names unchanged.
std::string fxcm_pair(std::string_view symbol);
// Milliseconds since the epoch of an RFC 3339 date-time, or nothing.
std::optional<std::int64_t> rfc3339_ms(std::string_view text);

}  // namespace zz::providers::fxcm
