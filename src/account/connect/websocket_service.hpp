#pragma once
// The WebSocket link of a venue: a market-data socket (plain WebSocket or
// Socket.IO over Engine.IO 4), and for Binance or Bybit with a trading
// configuration a second, private trading socket. A connection loop per socket reconnects
// after every loss with a pause; a ping monitor watches the market socket.
//
// The link's tasks hold the service only weakly: dropping the last reference
// stops them (no event is emitted then); `stop` is the orderly end. Writes to
// one socket go through that socket's one queue. Credentials go only over TLS
// or to a loopback address, and every logged URL and message is redacted.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "account/manager/market_services.hpp"
#include "runtime/event_sink.hpp"

namespace zz::market {
class MarketManager;
}
namespace zz::trademanager {
class TradeManager;
}
namespace zz::providers {
class ProviderHandler;
}

namespace zz::connect {

class WebRequestService;
class WebSocketService;

enum class WsStateKind { Disconnected, Connecting, Connected, Error };

struct WebSocketConnectionState {
    WsStateKind kind = WsStateKind::Disconnected;
    std::string error;  // Error only
    bool operator==(const WebSocketConnectionState&) const = default;
};

struct WebSocketConfig {
    std::string provider;
    std::string url;
};

struct TradingConfig {
    std::string provider;
    std::string url;
    std::string api_key;
    std::string api_secret;
    std::string api_base;
    std::string market_type;
};

class WebSocketService;

struct WebSocketSettings {
    std::chrono::milliseconds start_pause{100};
    std::chrono::milliseconds retry_pause{3000};
    std::chrono::milliseconds ping_interval{5000};
    // For opening a socket, the Socket.IO handshake and its upgrade.
    std::chrono::milliseconds attempt_deadline{15000};
    std::chrono::milliseconds subscription_spacing{100};
    // A venue's own keep-alive text (Bybit's ping) goes out this often on each socket.
    std::chrono::milliseconds venue_keepalive{20000};
    std::size_t max_message = 16u << 20;
    std::string extra_ca_file;
    market::MarketServices market_services;
    // Runs once the connection's trade manager exists (its order links, the
    // strategies' slots), outside the service's locks.
    std::function<void(WebSocketService&, const std::shared_ptr<trademanager::TradeManager>&)> on_trade_manager;
};

class WebSocketService : public std::enable_shared_from_this<WebSocketService> {
public:
    // The provider name selects the first handler and names the market manager.
    static std::shared_ptr<WebSocketService> create(const std::string& provider_name, WebSocketSettings settings = {});
    ~WebSocketService();
    WebSocketService(const WebSocketService&) = delete;
    WebSocketService& operator=(const WebSocketService&) = delete;

    void set_app_handle(AppHandle handle);
    AppHandle app_handle() const;
    // Told true while connected (after the login where one is needed), false on a loss or stop.
    void set_global_connection_flag(std::function<void(bool)> set_connected);
    void set_web_request_service(std::shared_ptr<WebRequestService> service);
    std::shared_ptr<WebRequestService> web_request_service() const;
    void reset_auth_failed_flag();
    bool auth_failed() const;
    bool reconnect_enabled() const;

    void set_trading_config(std::optional<TradingConfig> config);
    std::optional<TradingConfig> trading_config() const;
    void set_pending_subscriptions(std::vector<std::string> symbols);
    // The account's market ("spot", "futures", "linear"), for the venue's handler.
    void set_market_type(std::string type);

    // Creates the connection's trade manager once.
    void attach(const std::string& provider_name);
    // Replaces the handler, stops the running loops and starts new ones;
    // `started` runs once the new loops are running. Starts are serialised.
    void start(std::string provider_name, std::string url, std::function<void()> started);
    // Stops the loops and closes the sockets: state Disconnected, the
    // connection flag false and "disconnected" emitted.
    void stop();
    // `stop`, and the forwarding of trading messages ends as well: the
    // program is quitting and nothing starts the service again.
    void quit();

    bool is_connected() const;
    WebSocketConnectionState connection_state() const;
    std::uint64_t ping_time() const;
    std::shared_ptr<market::MarketManager> market_manager() const { return market_manager_; }
    std::shared_ptr<trademanager::TradeManager> trade_manager() const;
    std::string handler_name() const;

    // One text on the market socket.
    void send_text(std::string text, std::function<void(std::expected<void, std::string>)> done);

    // Market-data routing of one parsed message (arrays and "data" arrays element by element).
    void route_market_json(const nlohmann::json& value);
    // An "auth_success" / "auth_failed" reply; counted only when the socket
    // it came on sent a login. True when the text was such a reply.
    bool handle_auth_response(const std::string& text, bool login_sent);

    struct Impl;
    // The link's shared state, for its own tasks.
    Impl& impl() { return *impl_; }

private:
    WebSocketService(const std::string& provider_name, WebSocketSettings settings);
    std::shared_ptr<trademanager::TradeManager> attach_locked(const std::string& provider_name);
    friend struct Impl;

    WebSocketSettings settings_;
    std::shared_ptr<market::MarketManager> market_manager_;
    std::unique_ptr<Impl> impl_;
};

// The market-data transport: Socket.IO when the URL contains "socketio" or
// the provider is exactly "fxcm".
bool uses_socketio(const std::string& provider, const std::string& url);
// "{url}?{query}", or "{url}&{query}" when the URL has a query already.
std::string append_query(const std::string& url, const std::string& query);
// The array of a Socket.IO event packet: "42", an optional namespace
// ("/name,") and ack id (digits), then the JSON array; nothing otherwise.
std::optional<nlohmann::json> socketio_event(std::string_view text);
// At most `max` bytes of `text`, cut at a character boundary.
std::string_view clip_utf8(std::string_view text, std::size_t max);

}  // namespace zz::connect
