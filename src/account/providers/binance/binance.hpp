#pragma once
// The Binance venue (spot and futures): its market streams, its WebSocket API
// session and account events, its order requests, and the REST start-up
// (account state, symbol catalogue, 24-hour tickers). The handler keeps no
// state: everything it learns goes to the market and trade managers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/providers/message_fields.hpp"
#include "account/providers/provider_handler.hpp"
#include "account/providers/provider_records.hpp"
#include "records/market_records.hpp"
#include "records/order_records.hpp"
#include "records/price_records.hpp"

namespace zz::market {
class MarketManager;
}
namespace zz::trademanager {
class TradeManager;
}
namespace zz::connect {
class WebRequestService;
}

namespace zz::providers::binance {

using Json = nlohmann::json;

// The venue's records, shared with the other handlers.
using providers::AccountPosition;
using providers::AccountSummary;
using providers::OrderUpdate;
using providers::PositionUpdate;
using providers::TradeTick;

// ---- sources of time and randomness (fixed in tests)

struct Sources {
    std::function<std::int64_t()> now_ms;
    std::function<std::uint32_t()> draw32;
};
const Sources& default_sources();
using providers::wall_ms;

// ---- number reading and writing

using providers::decimal_field;
using providers::decimal_text;
// Shortest plain decimal that reads back as `v` (0.0000001, 100, 0.5).
std::string format_number(double v);

// ---- the handler

class BinanceProvider final : public ProviderHandler {
public:
    struct Options {
        std::chrono::milliseconds ticker_period{std::chrono::seconds(300)};
        std::chrono::milliseconds stage_pause{50};
    };
    BinanceProvider() = default;
    explicit BinanceProvider(Options options) : options_(options) {}

    void initialize(BootstrapContext context, std::function<void(std::expected<void, std::string>)> done) override;

    // Market streams.
    std::optional<records::TickerSnapshot> parse_ticker(const Json& msg) override;
    bool parse_trade(const Json& msg) override { return read_trade(msg).has_value(); }
    std::optional<records::PriceTick> parse_depth(const Json& msg) override;
    std::vector<std::string> build_market_subscription(const std::vector<std::string>& symbols) override;
    std::string name() const override { return "binance"; }
    bool is_ticker(const Json& msg) override;
    bool is_trade(const Json& msg) override;
    bool is_depth(const Json& msg) override;
    std::optional<TradeTick> read_trade(const Json& msg) const;

    // WebSocket API session.
    std::expected<std::string, std::string> build_auth(const std::string& key, const std::string& secret) override;
    std::vector<std::string> build_private_subscriptions() override;
    std::optional<std::string> build_account_request() const;
    bool is_trading_message(const Json& msg) override;
    bool is_control_reply(const Json& msg) override;
    bool is_private_update(const Json& msg) override;
    std::optional<std::string> get_event_type(const Json& msg) const;
    std::optional<std::string> get_request_id(const Json& msg) override;
    bool handle_control_reply(const Json& msg, const std::string& request_id,
                              trademanager::TradeManager* tm) override;
    // An unanswered order.place is looked up by its client order id (order.status).
    std::optional<std::string> build_order_check(const std::string& check_id, const std::string& request_text) override;
    std::optional<OrderCheck> read_order_check(const Json& reply,
                                               std::string_view when = "after the reconnect") override;
    bool outcome_unknown(const Json& reply) override;
    // After a re-logon: the account and its open orders (and positions on
    // futures) as the REST start-up reads them, on the blocking pool.
    void reread_account(AccountReread read) override;

    // Account and order events.
    std::optional<records::BalanceUpdate> parse_balance(const Json& msg) const;
    std::optional<PositionUpdate> parse_position(const Json& msg) const;
    std::optional<OrderUpdate> parse_order(const Json& msg) const;
    std::optional<AccountSummary> parse_account_summary(const Json& msg) const;
    bool is_balance(const Json& msg) const;
    bool is_position(const Json& msg) const;
    bool is_order(const Json& msg) const;
    bool is_account(const Json& msg) const;
    bool is_list_status(const Json& msg) const;
    bool handle_private_update(const Json& msg, trademanager::TradeManager* tm) override;

    void set_sources(Sources s) { sources_ = std::move(s); }

    // Spot and futures differ in their instruments' class and in the
    // stream limits of a connection.
    void set_market_type(const std::string& type) override { futures_ = type == "futures"; }
    bool futures() const { return futures_; }
    std::optional<std::chrono::milliseconds> subscription_interval() const override;
    std::optional<LoginOutcome> login_outcome(const Json& msg) override;

private:
    const Sources& sources() const { return sources_.now_ms ? sources_ : default_sources(); }
    Options options_;
    Sources sources_;
    bool futures_ = false;
};

// The streams one connection may listen to: 1,024 on the spot venue, 200 on futures.
std::size_t binance_stream_cap(bool futures);

// An event of the WebSocket API's user-data stream comes wrapped:
// {"subscriptionId":n,"event":{...}}; this gives the event itself.
const Json& unwrap_event(const Json& msg);

// ---- signing

// The Ed25519 seed of an unencrypted PKCS#8 PEM key, or one of the texts
// "Invalid PEM format: No private key content found",
// "Failed to decode base64: {}", "Invalid private key length: {} bytes".
std::expected<std::string, std::string> read_ed25519_seed(std::string_view pem);
// Ed25519 signature of `message`, 64 bytes.
std::expected<std::string, std::string> ed25519_sign(std::string_view seed, std::string_view message);
// Lower-case hex HMAC-SHA-256.
std::string binance_hmac_signature(std::string_view secret, std::string_view message);
bool is_pem_secret(std::string_view secret);
// The REST signature of `query`: Ed25519 (Base64, percent-encoded) for a PEM
// secret, HMAC hex for any other.
std::expected<std::string, std::string> sign_query(std::string_view secret, std::string_view query);

// ---- order requests (texts of the WebSocket API)

struct OrderContext {
    std::string market_type = "spot";  // "futures" for a futures account
    // The held position of a symbol (side, volume) for Close/Partial.
    std::function<std::optional<std::pair<records::OrderSide, double>>(const std::string&)> held;
    // Quantity left on a working order, for an amend that gives none.
    std::function<std::optional<double>(std::uint64_t)> open_quantity;
};

std::string binance_client_order_id(const Sources& s = default_sources());
std::expected<std::string, std::string> binance_build_order_request(const records::OrderRequest& r,
                                                                    const OrderContext& ctx,
                                                                    const Sources& s = default_sources());
std::expected<std::string, std::string> binance_build_cancel_request(const std::string& symbol,
                                                                     std::optional<std::uint64_t> order_id,
                                                                     std::optional<std::string> client_order_id,
                                                                     const Sources& s = default_sources());
std::expected<std::string, std::string> binance_build_amend_request(const records::OrderRequest& r,
                                                                    const OrderContext& ctx,
                                                                    const Sources& s = default_sources());
std::vector<std::string> binance_build_protective_orders(const std::string& symbol, records::OrderSide side,
                                                         double quantity, std::optional<double> stop_loss,
                                                         std::optional<double> take_profit,
                                                         const std::string& market_type,
                                                         const Sources& s = default_sources());

// ---- REST start-up

// One signed GET: URL "{base}{path}?{query}&signature={sig}" with X-MBX-APIKEY.
struct SignedGet {
    std::string url;
    std::string key;
};
std::expected<SignedGet, std::string> signed_url(const std::string& base, const std::string& path,
                                                 const std::string& key, const std::string& secret,
                                                 std::int64_t now_ms);

std::optional<records::LiveOrder> binance_parse_spot_open_order(const Json& e);
std::optional<records::LiveOrder> binance_parse_futures_open_order(const Json& e);
std::optional<records::OpenPosition> binance_parse_position_risk(const Json& e, std::int64_t now_ms);

std::expected<void, std::string> binance_bootstrap_account(const std::string& key, const std::string& secret,
                                                           const std::string& base, const std::string& market_type,
                                                           connect::WebRequestService& web,
                                                           trademanager::TradeManager& tm);

records::SymbolConfigSnapshot binance_parse_exchange_info(const Json& info, const std::string& market_type,
                                                          std::int64_t now_ms = wall_ms());

// Stage 1: the catalogue from the cache or the venue, delivered to both managers.
struct CatalogueInputs {
    std::string base;
    std::vector<std::string> fallbacks;
    std::string market_type;
    std::shared_ptr<connect::WebRequestService> web;
    std::function<std::shared_ptr<trademanager::TradeManager>()> trade_manager;
    std::shared_ptr<market::MarketManager> market;
};
std::expected<std::shared_ptr<const records::SymbolConfigSnapshot>, std::string> binance_symbol_stage(
    const CatalogueInputs& in);

std::vector<records::TickerSnapshot> binance_parse_tickers(const Json& reply, const std::string& market_type,
                                                           std::int64_t now_ms = wall_ms());
std::expected<std::vector<records::TickerSnapshot>, std::string> binance_fetch_tickers(
    const std::string& base, const std::string& market_type, connect::WebRequestService& web,
    const std::vector<std::string>& fallbacks);

struct TickerTaskInputs {
    std::string base;
    std::string market_type;
    std::vector<std::string> fallbacks;
    std::shared_ptr<market::MarketManager> market;
    std::shared_ptr<connect::WebRequestService> web;
    std::unordered_set<std::string> symbols;
    std::function<bool()> connected;
};
// Starts the background ticker fetch: now, then every `period` while
// `connected` says true. `ended` (optional) runs when it stops.
void binance_market_snapshot(TickerTaskInputs in, std::chrono::milliseconds period,
                             std::function<void()> ended = {});

// The whole start-up of a connection (what `initialize` runs, blocking).
std::expected<void, std::string> binance_initialize(const BootstrapContext& ctx,
                                                    const BinanceProvider::Options& options);

}  // namespace zz::providers::binance
