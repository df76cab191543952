#pragma once
// Keeps exactly one broker or exchange link active: the TCP broker link, the
// MetaTrader 5 bridge, the cTrader connector or the WebSocket link of a
// venue. Every connect first stops what runs; connects and stops are
// serialised. The application root supplies the state it keeps through
// `ConnectionHost`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/connect/metatrader.hpp"
#include "account/connect/tcp_types.hpp"
#include "account/connect/venue_endpoints.hpp"
#include "account/connect/websocket_service.hpp"
#include "records/command_records.hpp"
#include "runtime/event_sink.hpp"

namespace zz::commands {
class Dispatcher;
}
namespace zz::market {
class MarketManager;
}
namespace zz::trademanager {
class TradeManager;
}

namespace zz::connect {

class TcpService;
class WebRequestService;

// The parts of one broker session the root builds around a trade manager:
// its market manager and the consumer the TCP link feeds.
struct TcpSession {
    std::shared_ptr<TcpLinkConsumer> consumer;
    std::shared_ptr<trademanager::TradeManager> trade_manager;
    std::shared_ptr<market::MarketManager> market_manager;
    // Binds the session's links to its TCP link; called before the link starts.
    std::function<void(const std::shared_ptr<TcpService>&)> bind_link;
};

class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;
    virtual std::string current_provider() = 0;
    // Also selects the storage broker folder.
    virtual void set_current_provider(const std::string& provider) = 0;
    virtual void set_storage_account_id(const std::string& account) = 0;
    // Empties the chart loaders; each returned call shuts one down.
    virtual std::vector<std::function<void()>> take_chart_loaders() = 0;
    virtual bool global_connected() = 0;
    virtual std::function<void(bool)> global_flag() = 0;
    virtual std::shared_ptr<WebSocketService> websocket_service() = 0;
    // The stored service, or `make()` stored first when there is none
    // (`make` may be called under the host's lock).
    virtual std::shared_ptr<WebSocketService> websocket_service_or(
        const std::function<std::shared_ptr<WebSocketService>()>& make) = 0;
    virtual void clear_websocket_service() = 0;
    virtual std::shared_ptr<WebRequestService> web_request_service() = 0;
    virtual void set_tcp_service(std::shared_ptr<TcpService> service) = 0;
    virtual void clear_executor_caches() = 0;
    // A session around `trade_manager`; `server` empty until the login tells it.
    virtual TcpSession make_tcp_session(const std::string& provider, const std::string& server,
                                        std::shared_ptr<trademanager::TradeManager> trade_manager,
                                        const AppHandle& app) = 0;
    // Adds the session's links to the settings of a WebSocket service about to be made.
    virtual void prepare_websocket_session(WebSocketSettings& /*settings*/, const std::string& /*provider*/) {}
};

// The cTrader connection, supplied by its own connector.
class CTraderConnector {
public:
    virtual ~CTraderConnector() = default;
    // Starts the connection loop; returns once it runs.
    [[nodiscard]] virtual std::expected<void, std::string> start(records::CTraderCredentials credentials,
                                                                 AppHandle app,
                                                                 std::function<void(bool)> global_flag) = 0;
    virtual bool active() = 0;
    virtual std::shared_ptr<trademanager::TradeManager> trade_manager() = 0;
    virtual std::shared_ptr<market::MarketManager> market_manager() = 0;
    virtual void stop() = 0;
};

struct ConnectionSettings {
    WebSocketSettings websocket;
    VenueOverrides venues;
    TcpLinkSettings tcp;
    Mt5Settings mt5;
    // The application's own cTrader client; kept out of logs.
    std::string ctrader_client_id;
    std::string ctrader_client_secret;
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
public:
    static std::shared_ptr<ConnectionManager> create(std::shared_ptr<ConnectionHost> host,
                                                     ConnectionSettings settings = {});

    // The handle of `chart_caches_cleared`; the first connect sets it when
    // nothing has.
    void set_connection_app_handle(AppHandle handle);
    void set_ctrader_connector(std::shared_ptr<CTraderConnector> connector);

    using Done = std::function<void(std::expected<bool, std::string>)>;
    void connect(AppHandle app, std::string provider_id, std::string url, std::optional<std::string> protocol,
                 std::optional<nlohmann::json> credentials, Done done);
    void disconnect(bool provider_changed, std::function<void()> done);

    // The trade and market managers of the active link, or null: the first
    // service present in the order TCP, WebSocket, cTrader; a present service
    // without a manager ends the search.
    std::shared_ptr<trademanager::TradeManager> active_trade_manager();
    std::shared_ptr<market::MarketManager> active_market_manager();
    // The trade manager of one service, or null when it is absent or has none.
    enum class Service { Tcp, WebSocket, CTrader };
    std::shared_ptr<trademanager::TradeManager> trade_manager_of(Service service);

    struct State;

private:
    ConnectionManager(std::shared_ptr<ConnectionHost> host, ConnectionSettings settings);
    std::shared_ptr<State> s_;
};

[[nodiscard]] bool register_connection_commands(commands::Dispatcher& d, std::shared_ptr<ConnectionManager> manager,
                                                std::shared_ptr<ConnectionHost> host);

// The broker credentials: account number (a number or a decimal text) and password.
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::string>, std::string> read_tcp_credentials(
    const std::optional<nlohmann::json>& credentials);

}  // namespace zz::connect
