#pragma once
// The venue side of a WebSocket connection: what a provider handler tells the
// link about the venue's messages and what it builds for it to send. The
// link owns one handler per connection and calls it under its own lock, one
// call at a time.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

namespace zz::providers {

// What the background bootstrap hands to `initialize`.
struct BootstrapContext {
    std::string api_base;
    std::shared_ptr<connect::WebRequestService> web_request;
    std::string market_type;
    std::shared_ptr<market::MarketManager> market_manager;
    // The connection's trade manager once it exists.
    std::function<std::shared_ptr<trademanager::TradeManager>()> trade_manager;
    std::optional<nlohmann::json> credentials;
    std::function<bool()> connected;
};

// What a handler reads the account again with, over the venue's REST interface.
struct AccountReread {
    std::string api_base;
    std::string market_type;
    std::string api_key;
    std::string api_secret;
    std::shared_ptr<connect::WebRequestService> web_request;
    std::shared_ptr<trademanager::TradeManager> trade_manager;
};

// The venue's answer to the trading socket's login.
struct LoginOutcome {
    bool accepted = false;
    std::string reason;  // the venue's words when refused
};

// What became of an order request the venue did not answer before its
// socket ended, in the venue's own reading of it after the reconnect.
struct OrderCheck {
    bool placed = false;
    // Follows the order's description: "was placed and filled: ...".
    std::string words;
    // The venue lists no such order (it may not have yet).
    bool absent = false;
};

class ProviderHandler {
public:
    virtual ~ProviderHandler() = default;

    // The account's market ("spot", "futures", "linear"), set before any message.
    virtual void set_market_type(const std::string&) {}
    // The pause between subscription requests the venue allows; none: the link's own.
    virtual std::optional<std::chrono::milliseconds> subscription_interval() const { return std::nullopt; }
    // A text the venue wants at intervals to keep a socket open, beside WebSocket pings.
    virtual std::optional<std::string> keepalive_message() const { return std::nullopt; }
    // Whether a trading-socket message answers the login, and how.
    virtual std::optional<LoginOutcome> login_outcome(const nlohmann::json&) { return std::nullopt; }

    // Runs the venue's start-up work; `done` gets its outcome, from any thread.
    virtual void initialize(BootstrapContext context, std::function<void(std::expected<void, std::string>)> done) {
        done({});
    }
    virtual std::optional<records::TickerSnapshot> parse_ticker(const nlohmann::json&) { return std::nullopt; }
    // True when the message was read as a trade; the trade itself is not kept.
    virtual bool parse_trade(const nlohmann::json&) { return false; }
    virtual std::optional<records::PriceTick> parse_depth(const nlohmann::json&) { return std::nullopt; }
    // The texts sent, in order, right after every connect.
    virtual std::vector<std::string> build_market_subscription(const std::vector<std::string>& symbols) { return {}; }
    virtual std::string name() const = 0;
    virtual bool is_ticker(const nlohmann::json&) { return false; }
    virtual bool is_trade(const nlohmann::json&) { return false; }
    virtual bool is_depth(const nlohmann::json&) { return false; }
    // The login text, or why there is none (a text containing "doesn't
    // require authentication" means none is needed).
    virtual std::expected<std::string, std::string> build_auth(const std::string& key, const std::string& secret) = 0;
    virtual std::vector<std::string> build_private_subscriptions() { return {}; }
    virtual bool is_trading_message(const nlohmann::json&) { return false; }
    virtual bool is_control_reply(const nlohmann::json&) { return false; }
    virtual bool is_private_update(const nlohmann::json&) { return false; }
    virtual std::optional<std::string> get_request_id(const nlohmann::json&) { return std::nullopt; }
    // Both run while the link holds its handler, market and trade locks.
    virtual bool handle_private_update(const nlohmann::json&, trademanager::TradeManager*) { return false; }
    virtual bool handle_control_reply(const nlohmann::json&, const std::string& request_id,
                                      trademanager::TradeManager*) {
        return false;
    }
    // A query under `check_id` of what became of an order request (its text
    // as sent) the venue did not answer before its socket ended, sent once a
    // trading socket is logged on again; none: such a request is not checked.
    virtual std::optional<std::string> build_order_check(const std::string& /*check_id*/,
                                                         const std::string& /*request_text*/) {
        return std::nullopt;
    }
    // The venue's answer to that query; `when` names the asking in the
    // words ("after the reconnect").
    virtual std::optional<OrderCheck> read_order_check(const nlohmann::json&, std::string_view /*when*/) {
        return std::nullopt;
    }
    // Whether the venue's answer to a request says it cannot tell whether
    // the request was carried out: the request is then checked as one a drop
    // left unanswered.
    virtual bool outcome_unknown(const nlohmann::json&) { return false; }
    // The trading socket logged on again after a loss: what the venue's
    // stream does not replay of the gap (balances, open orders, positions)
    // is read again into the trade manager. Returns at once; the reads run
    // elsewhere. None: the venue's stream alone keeps the account.
    virtual void reread_account(AccountReread) {}
};

// The venue a provider name selects, compared exactly: "vizovud", "bybit",
// "fxcm", and "binance" for every other name.
std::string_view provider_kind(std::string_view provider_name);

// Builds the handler of a venue kind. Until one is installed, a handler that
// recognises no message and sends nothing stands in for every venue.
using HandlerFactory = std::function<std::unique_ptr<ProviderHandler>(std::string_view kind)>;
void install_handler_factory(HandlerFactory factory);

std::unique_ptr<ProviderHandler> create_provider_handler(std::string_view provider_name);

}  // namespace zz::providers
