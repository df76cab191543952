#include "account/connect/connection_manager.hpp"

#include <algorithm>
#include <charconv>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <unicode/unistr.h>

#include "account/connect/tcp_service.hpp"
#include "account/connect/web_request.hpp"
#include "account/connect/websocket_stream.hpp"
#include "account/manager/market_manager.hpp"
#include "account/providers/provider_handler.hpp"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"
#include "commands/invoke.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_asio.hpp"

namespace zz::connect {

namespace asio = boost::asio;
using asio::awaitable;
using Json = nlohmann::json;
namespace log = base::log;

namespace {

constexpr auto kAwait = asio::use_awaitable;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits for a callback-style operation.
template <class T>
std::function<void(T)> filler(std::shared_ptr<Signal> ch, std::shared_ptr<std::optional<T>> slot) {
    return [ch, slot](T v) {
        *slot = std::move(v);
        ch->try_send(boost::system::error_code{});
    };
}

// `start` is a named function of the caller (g++ 12 mishandles temporaries in coroutines).
template <class T>
awaitable<T> await_result(const std::function<void(std::function<void(T)>)>& start) {
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<Signal>(ex, 1);
    auto slot = std::make_shared<std::optional<T>>();
    auto fill = filler<T>(ch, slot);
    start(std::move(fill));
    boost::system::error_code ec;
    co_await ch->async_receive(asio::redirect_error(kAwait, ec));
    co_return std::move(**slot);
}

std::string unicode_lower(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
    return out;
}

std::string json_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string trim(const std::string& s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large to fit in target type"));
    if (ec != std::errc{} || p != digits.data() + digits.size())
        return std::unexpected(std::string("invalid digit found in string"));
    return v;
}

void clear_stores(trademanager::TradeManager& tm) {
    tm.order_store()->clear_orders();
    tm.position_store()->clear_positions();
    tm.account_store().clear_balances();
    tm.history_manager()->clear_position_history();
    tm.history_manager()->clear_order_history();
    tm.trade_store().clear_trades();
}

// The TCP link as the history source of its account.
class TcpHistoryProvider final : public trademanager::HistoryProvider {
public:
    explicit TcpHistoryProvider(std::weak_ptr<TcpService> s) : s_(std::move(s)) {}
    std::expected<void, std::string> request_history(std::uint64_t, std::uint64_t from, std::uint64_t to) override {
        auto s = s_.lock();
        if (!s) return std::unexpected(std::string("TCP service not available"));
        auto p = std::make_shared<std::promise<TcpResult>>();
        auto f = p->get_future();
        s->request_history(from, to, [p](TcpResult r) { p->set_value(std::move(r)); });
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return std::unexpected(std::string("History request timed out"));
        auto r = f.get();
        if (!r) return std::unexpected(r.error());
        return {};
    }

private:
    std::weak_ptr<TcpService> s_;
};

}  // namespace

struct ConnectionManager::State : std::enable_shared_from_this<State> {
    std::shared_ptr<ConnectionHost> host;
    ConnectionSettings settings;
    std::mutex m;
    AppHandle app;
    std::shared_ptr<CTraderConnector> ctrader;
    std::optional<TcpSession> tcp;
    runtime::AsyncMutex serial;

    AppHandle app_handle() {
        std::lock_guard lock(m);
        return app;
    }

    awaitable<void> disconnect(bool provider_changed);
    awaitable<std::expected<bool, std::string>> connect(AppHandle app, std::string provider_id, std::string url,
                                                        std::optional<std::string> protocol,
                                                        std::optional<Json> credentials);
    awaitable<std::expected<bool, std::string>> connect_tcp(AppHandle app, std::string provider_id, std::string url,
                                                            std::optional<Json> credentials);
    awaitable<std::expected<bool, std::string>> connect_ctrader(AppHandle app, std::optional<Json> credentials);
    awaitable<std::expected<bool, std::string>> connect_websocket(AppHandle app, std::string provider_id,
                                                                  std::string url, std::optional<Json> credentials);
    awaitable<std::expected<bool, std::string>> connect_mt5(AppHandle app, std::string provider_id, std::string url,
                                                            std::optional<Json> credentials);
    void keep_tcp(const std::shared_ptr<TcpService>& service, std::uint64_t account, TcpSession session);
};

awaitable<void> ConnectionManager::State::disconnect(bool provider_changed) {
    if (provider_changed) {
        auto loaders = host->take_chart_loaders();
        log::out("🧹 ConnectionManager: DEEP DISPOSAL - Cleared {} ChartDataLazyLoader instances from AppState",
                 loaders.size());
        if (auto a = app_handle()) a->emit("chart_caches_cleared", "null");
        for (auto& shutdown : loaders)
            if (shutdown) shutdown();
    }
    std::shared_ptr<CTraderConnector> ct;
    {
        std::lock_guard lock(m);
        ct = ctrader;
    }
    auto ws = host->websocket_service();
    auto tcp_service = global_tcp_service();
    const bool ct_active = ct && ct->active();
    if (host->global_connected() || ws || tcp_service || ct_active) {
        if (ws) {
            if (auto tm = ws->trade_manager()) clear_stores(*tm);
            ws->market_manager()->dispose();
            log::out("🛑 ConnectionManager: Disconnecting WebSocket service");
            ws->stop();
            host->clear_websocket_service();
        }
        if (tcp_service) {
            std::optional<TcpSession> session;
            {
                std::lock_guard lock(m);
                session = std::exchange(tcp, std::nullopt);
            }
            if (session) {
                if (session->trade_manager) clear_stores(*session->trade_manager);
                if (session->market_manager) session->market_manager->dispose();
            }
            log::out("🛑 ConnectionManager: Disconnecting TCP service");
            std::function<void(std::function<void(bool)>)> stop = [tcp_service](std::function<void(bool)> d) {
                tcp_service->stop([d] { d(true); });
            };
            (void)co_await await_result<bool>(stop);
            unregister_tcp_service_globally();
            host->set_tcp_service(nullptr);
        }
        if (ct_active) {
            if (auto tm = ct->trade_manager()) clear_stores(*tm);
            if (auto mm = ct->market_manager()) mm->dispose();
            log::out("🛑 ConnectionManager: Disconnecting cTrader service");
            host->set_storage_account_id("");
            ct->stop();
            log::out("🛑 cTrader: Disconnected");
        }
        if (!provider_changed) co_return;
    } else {
        co_return;
    }
    log::out("🧹 ConnectionManager: Performing final executor cache clearing");
    host->clear_executor_caches();
}

awaitable<std::expected<bool, std::string>> ConnectionManager::State::connect(AppHandle app, std::string provider_id,
                                                                             std::string url,
                                                                             std::optional<std::string> protocol,
                                                                             std::optional<Json> credentials) {
    const std::string current = host->current_provider();
    const bool different = current != provider_id;
    log::out("🌐 ConnectionManager: Provider match check - {} -> {} (Different: {})", current, provider_id,
             different);
    co_await disconnect(different);
    host->set_current_provider(provider_id);
    const std::string kind = unicode_lower(protocol.value_or("websocket"));
    // Each branch's awaitable is named: g++ 12 mishandles temporaries in co_await.
    if (kind == "tcp" && is_metatrader_provider(provider_id)) {
        auto op = connect_mt5(std::move(app), std::move(provider_id), std::move(url), std::move(credentials));
        co_return co_await std::move(op);
    }
    if (kind == "tcp") {
        auto op = connect_tcp(std::move(app), std::move(provider_id), std::move(url), std::move(credentials));
        co_return co_await std::move(op);
    }
    if (kind == "ctrader") {
        auto op = connect_ctrader(std::move(app), std::move(credentials));
        co_return co_await std::move(op);
    }
    auto op = connect_websocket(std::move(app), std::move(provider_id), std::move(url), std::move(credentials));
    co_return co_await std::move(op);
}

void ConnectionManager::State::keep_tcp(const std::shared_ptr<TcpService>& service, std::uint64_t account,
                                        TcpSession session) {
    register_tcp_service_globally(service);
    if (session.trade_manager)
        session.trade_manager->history_manager()->register_history_provider(
            account, std::make_shared<TcpHistoryProvider>(service));
    {
        std::lock_guard lock(m);
        tcp = std::move(session);
    }
    host->set_tcp_service(service);
}

awaitable<std::expected<bool, std::string>> ConnectionManager::State::connect_tcp(AppHandle app,
                                                                                 std::string provider_id,
                                                                                 std::string url,
                                                                                 std::optional<Json> credentials) {
    log::out("🔌 ConnectionManager: Initiating TCP connection to {}", url);
    auto tm = trademanager::TradeManager::create();
    auto session = host->make_tcp_session(provider_id, "", tm, app);
    auto service = TcpService::create(provider_id, session.consumer, settings.tcp);
    service->set_app_handle(app);
    service->set_global_status(host->global_flag());
    service->clear_auth_failed();
    auto creds = read_tcp_credentials(credentials);
    if (!creds) co_return std::unexpected(creds.error());
    TcpConnectionConfig config;
    config.address = url;
    config.password = creds->second;
    config.account_number = creds->first;
    config.provider_id = provider_id;
    if (session.bind_link) session.bind_link(service);
    service->start(std::move(config));
    keep_tcp(service, creds->first, std::move(session));
    co_return true;
}

awaitable<std::expected<bool, std::string>> ConnectionManager::State::connect_ctrader(
    AppHandle app, std::optional<Json> credentials) {
    log::out("🔌 ConnectionManager: Initiating cTrader connection");
    if (!credentials || credentials->is_null()) co_return std::unexpected(std::string("cTrader credentials required"));
    auto c = records::json::from_json_value<records::CTraderCredentials>(*credentials);
    if (!c) co_return std::unexpected(fmt::format("Invalid cTrader credentials format: {}", c.error()));
    c->client_id = settings.ctrader_client_id;
    c->client_secret = settings.ctrader_client_secret;
    host->set_storage_account_id(c->broker_name.value_or(""));
    std::shared_ptr<CTraderConnector> ct;
    {
        std::lock_guard lock(m);
        ct = ctrader;
    }
    if (!ct) co_return std::unexpected(std::string("cTrader connector not available"));
    if (auto r = ct->start(std::move(*c), std::move(app), host->global_flag()); !r) co_return std::unexpected(r.error());
    co_return true;
}

awaitable<std::expected<bool, std::string>> ConnectionManager::State::connect_mt5(AppHandle app,
                                                                                 std::string provider_id,
                                                                                 std::string url,
                                                                                 std::optional<Json> credentials) {
    // The branch stops the previous link itself and builds the session it confirmed.
    class Host final : public Mt5Host {
    public:
        Host(std::shared_ptr<State> s, AppHandle app) : s_(std::move(s)), app_(std::move(app)) {}
        void disconnect_previous(bool changed, std::function<void()> done) override {
            // Runs inside the connect, which holds the serialising lock already.
            runtime::spawn(run(s_, changed, std::move(done)));
        }
        std::string current_provider() override { return s_->host->current_provider(); }
        void set_current_provider(const std::string& key) override { s_->host->set_current_provider(key); }
        void set_storage_account_id(const std::string& server) override { s_->host->set_storage_account_id(server); }
        std::shared_ptr<TcpLinkConsumer> make_consumer(const std::string& key, const std::string& server) override {
            auto tm = trademanager::TradeManager::create();
            tm->set_provider(key);
            session_ = s_->host->make_tcp_session(key, server, tm, app_);
            return session_.consumer;
        }
        AppHandle app() override { return app_; }
        std::function<void(bool)> global_status() override { return s_->host->global_flag(); }
        void store_service(std::shared_ptr<TcpService> service, std::uint64_t account) override {
            // connect_metatrader registered the service globally already.
            if (session_.bind_link) session_.bind_link(service);
            s_->keep_tcp(service, account, session_);
        }

    private:
        static awaitable<void> run(std::shared_ptr<State> s, bool changed, std::function<void()> done) {
            co_await s->disconnect(changed);
            done();
        }
        std::shared_ptr<State> s_;
        AppHandle app_;
        TcpSession session_;
    };
    auto host_impl = std::make_shared<Host>(shared_from_this(), app);
    std::function<void(std::function<void(std::expected<bool, std::string>)>)> start =
        [&](std::function<void(std::expected<bool, std::string>)> d) {
            connect_metatrader(provider_id, url, credentials, host_impl, settings.mt5, settings.tcp, std::move(d));
        };
    co_return co_await await_result<std::expected<bool, std::string>>(start);
}

awaitable<std::expected<bool, std::string>> ConnectionManager::State::connect_websocket(
    AppHandle app, std::string provider_id, std::string url, std::optional<Json> credentials) {
    // Binance and Bybit: the market stream, the trading socket and the REST
    // base follow from the venue and the account type.
    const auto venue = resolve_venue_endpoints(provider_id, url, credentials, settings.venues);
    if (venue) url = venue->market_url;
    // FXCM admits a Socket.IO session by the access token in its query; the
    // form gives the token beside the address.
    if (provider_id == "fxcm" && credentials && credentials->is_object()) {
        auto it = credentials->find("access_token");
        if (it != credentials->end() && it->is_string() && !trim(it->get<std::string>()).empty() &&
            url.find("access_token=") == std::string::npos) {
            auto target = parse_ws_url(url);
            if (target && !target->tls && !is_loopback_host(target->host))
                co_return std::unexpected(std::string("Credentials are sent only over TLS or to a loopback address"));
            const std::string token = trim(it->get<std::string>());
            url = append_query(url, "access_token=" + boost::urls::encode(token, boost::urls::unreserved_chars));
        }
    }
    log::out("🌐 ConnectionManager: Initiating WebSocket connection to {}", url);
    auto web = host->web_request_service();
    // Made under the host's lock: it must not call back into the host.
    const std::string named = host->current_provider();
    WebSocketSettings session_settings = settings.websocket;
    host->prepare_websocket_session(session_settings, named);
    const std::function<std::shared_ptr<WebSocketService>()> make = [&] {
        return WebSocketService::create(named, session_settings);
    };
    auto ws = host->websocket_service_or(make);
    ws->set_app_handle(app);
    ws->set_global_connection_flag(host->global_flag());
    if (web) ws->set_web_request_service(web);
    ws->reset_auth_failed_flag();
    if (venue) ws->set_market_type(venue->market_type);

    const bool object = credentials && credentials->is_object();
    auto first_text = [&](std::initializer_list<const char*> keys, std::string fallback) {
        if (!object) return fallback;
        for (const char* k : keys) {
            auto it = credentials->find(k);
            if (it == credentials->end()) continue;
            return it->is_string() ? it->get<std::string>() : fallback;
        }
        return fallback;
    };
    // The start-up reads the account into the trade manager: it must exist first.
    if (object) ws->attach(provider_id);
    if (auto service_web = ws->web_request_service()) {
        providers::BootstrapContext ctx;
        ctx.market_type = venue ? venue->market_type : first_text({"account_type", "accountType", "marketType"}, "spot");
        ctx.api_base = venue ? venue->rest_base : first_text({"api_base", "apiBase"}, "");
        ctx.web_request = service_web;
        ctx.market_manager = ws->market_manager();
        std::weak_ptr<WebSocketService> weak = ws;
        ctx.trade_manager = [weak] {
            auto s = weak.lock();
            return s ? s->trade_manager() : nullptr;
        };
        ctx.credentials = credentials;
        ctx.connected = [weak] {
            auto s = weak.lock();
            return s && s->is_connected();
        };
        std::shared_ptr<providers::ProviderHandler> handler = providers::create_provider_handler(provider_id);
        log::out("🚀 ConnectionManager: Starting BACKGROUND bootstrap for {}", provider_id);
        runtime::post_task([handler, ctx = std::move(ctx), provider_id]() mutable {
            handler->initialize(std::move(ctx), [handler, provider_id](std::expected<void, std::string>) {
                log::out("✅ ConnectionManager: BACKGROUND bootstrap completed for {}", provider_id);
            });
        });
    }

    const bool trading = object && (credentials->contains("apiKey") || credentials->contains("api_key") ||
                                    credentials->contains("apiSecret") || credentials->contains("api_secret"));
    if (trading) {
        log::out("🔑 Connecting with credentials to: {}", url);
        ws->attach(provider_id);
        auto key = credentials->find("apiKey");
        if (key == credentials->end() || !key->is_string())
            co_return std::unexpected(std::string("Missing apiKey in credentials"));
        auto secret = credentials->find("apiSecret");
        if (secret == credentials->end() || !secret->is_string())
            co_return std::unexpected(std::string("Missing apiSecret in credentials"));
        TradingConfig tc;
        tc.provider = provider_id;
        tc.url = venue ? venue->trading_url : url;
        tc.api_key = trim(key->get<std::string>());
        tc.api_secret = trim(secret->get<std::string>());
        tc.api_base = venue ? venue->rest_base : first_text({"apiBase", "api_base"}, "");
        tc.market_type = venue ? venue->market_type : first_text({"account_type", "accountType", "marketType"}, "spot");
        ws->set_trading_config(std::move(tc));
        log::out("🔑 Credentials configured for single API connection");
    }
    std::function<void(std::function<void(bool)>)> start = [&](std::function<void(bool)> d) {
        ws->start(provider_id, url, [d] { d(true); });
    };
    (void)co_await await_result<bool>(start);
    log::out("🌐 ✅ ConnectionManager: WebSocket connection initiated");
    co_return true;
}

ConnectionManager::ConnectionManager(std::shared_ptr<ConnectionHost> host, ConnectionSettings settings)
    : s_(std::make_shared<State>()) {
    s_->host = std::move(host);
    s_->settings = std::move(settings);
}

std::shared_ptr<ConnectionManager> ConnectionManager::create(std::shared_ptr<ConnectionHost> host,
                                                             ConnectionSettings settings) {
    return std::shared_ptr<ConnectionManager>(new ConnectionManager(std::move(host), std::move(settings)));
}

void ConnectionManager::set_connection_app_handle(AppHandle handle) {
    std::lock_guard lock(s_->m);
    s_->app = std::move(handle);
}

void ConnectionManager::set_ctrader_connector(std::shared_ptr<CTraderConnector> connector) {
    std::lock_guard lock(s_->m);
    s_->ctrader = std::move(connector);
}

namespace {

awaitable<void> serial_connect(std::shared_ptr<ConnectionManager::State> s, AppHandle app, std::string provider_id,
                               std::string url, std::optional<std::string> protocol, std::optional<Json> credentials,
                               ConnectionManager::Done done) {
    std::expected<bool, std::string> r;
    {
        auto guard = co_await s->serial.lock();
        {
            std::lock_guard lock(s->m);
            if (!s->app) s->app = app;
        }
        auto op = s->connect(std::move(app), std::move(provider_id), std::move(url), std::move(protocol),
                             std::move(credentials));
        r = co_await std::move(op);
    }
    done(std::move(r));
}

awaitable<void> serial_disconnect(std::shared_ptr<ConnectionManager::State> s, bool changed,
                                  std::function<void()> done) {
    {
        auto guard = co_await s->serial.lock();
        co_await s->disconnect(changed);
    }
    if (done) done();
}

}  // namespace

void ConnectionManager::connect(AppHandle app, std::string provider_id, std::string url,
                                std::optional<std::string> protocol, std::optional<nlohmann::json> credentials,
                                Done done) {
    runtime::spawn(serial_connect(s_, std::move(app), std::move(provider_id), std::move(url), std::move(protocol),
                                  std::move(credentials), std::move(done)));
}

void ConnectionManager::disconnect(bool provider_changed, std::function<void()> done) {
    runtime::spawn(serial_disconnect(s_, provider_changed, std::move(done)));
}

std::shared_ptr<trademanager::TradeManager> ConnectionManager::active_trade_manager() {
    std::shared_ptr<CTraderConnector> ct;
    {
        std::lock_guard lock(s_->m);
        if (s_->tcp && global_tcp_service()) return s_->tcp->trade_manager;
        ct = s_->ctrader;
    }
    if (auto ws = s_->host->websocket_service()) return ws->trade_manager();
    if (ct && ct->active()) return ct->trade_manager();
    return nullptr;
}

std::shared_ptr<market::MarketManager> ConnectionManager::active_market_manager() {
    std::shared_ptr<CTraderConnector> ct;
    {
        std::lock_guard lock(s_->m);
        if (s_->tcp && global_tcp_service()) return s_->tcp->market_manager;
        ct = s_->ctrader;
    }
    if (auto ws = s_->host->websocket_service()) return ws->market_manager();
    if (ct && ct->active()) return ct->market_manager();
    return nullptr;
}

std::shared_ptr<trademanager::TradeManager> ConnectionManager::trade_manager_of(Service service) {
    switch (service) {
        case Service::Tcp: {
            std::lock_guard lock(s_->m);
            return s_->tcp && global_tcp_service() ? s_->tcp->trade_manager : nullptr;
        }
        case Service::WebSocket: {
            auto ws = s_->host->websocket_service();
            return ws ? ws->trade_manager() : nullptr;
        }
        case Service::CTrader: {
            std::shared_ptr<CTraderConnector> ct;
            {
                std::lock_guard lock(s_->m);
                ct = s_->ctrader;
            }
            return ct && ct->active() ? ct->trade_manager() : nullptr;
        }
    }
    return nullptr;
}

std::expected<std::pair<std::uint64_t, std::string>, std::string> read_tcp_credentials(
    const std::optional<nlohmann::json>& credentials) {
    if (!credentials || credentials->is_null()) return std::unexpected(std::string("TCP credentials required"));
    const auto& c = *credentials;
    if (!c.is_object() || !c.contains("account_number") || !c.contains("password"))
        return std::unexpected(std::string("Missing account_number or password in credentials"));
    const std::string account = json_text(c["account_number"]);
    auto n = parse_u64(account);
    if (!n) return std::unexpected(fmt::format("Invalid account number '{}': {}", account, n.error()));
    return std::pair{*n, json_text(c["password"])};
}

bool register_connection_commands(commands::Dispatcher& d, std::shared_ptr<ConnectionManager> manager,
                                  std::shared_ptr<ConnectionHost> host) {
    using commands::CallArgs;
    using commands::CommandResult;
    bool ok = d.bind_async("connect_provider", [manager](CallArgs a, std::function<void(CommandResult)> done) {
        std::optional<Json> credentials;
        if (a.has("credentials")) credentials = a.as<Json>("credentials");
        manager->connect(a.app(), a.text("providerId"), a.text("url"), a.opt_text("protocol"), std::move(credentials),
                         [done](std::expected<bool, std::string> r) {
                             if (!r) return done(commands::fail(r.error()));
                             done(commands::ok_json(true));
                         });
    });
    ok = d.bind_async("stop_provider",
                      [manager](CallArgs, std::function<void(CommandResult)> done) {
                          manager->disconnect(true, [done] { done(commands::ok_json(nullptr)); });
                      }) &&
         ok;
    ok = d.bind("get_global_connection_status",
                [host](const CallArgs&) -> CommandResult { return commands::ok_json(host->global_connected()); }) &&
         ok;
    return ok;
}

}  // namespace zz::connect
