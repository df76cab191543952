// The connection layer over the AppState: the connection manager with its
// commands, the web-request commands, the ping commands, and the consumer
// through which the TCP link feeds the session's market and trade managers.
#include <chrono>
#include <cstdlib>
#include <future>

#include "zuzorir/connection_wiring.hpp"
#include "base/secret_settings.hpp"

#include "account/connect/connection_manager.hpp"
#include "account/connect/demo_broker.hpp"
#include "account/connect/tcp_commands.hpp"
#include "account/connect/tcp_routing.hpp"
#include "account/connect/tcp_service.hpp"
#include "account/connect/web_request.hpp"
#include "account/connect/websocket_service.hpp"
#include "account/manager/market_manager.hpp"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"
#include "data/chart/loader.hpp"
#include "dsl/rustengine/executor/bridge/trade_bridge.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/service/engine_service.hpp"
#include "runtime/runtime.hpp"
#include "storage/storage_folders.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/provider_wiring.hpp"
#include "zuzorir/ctrader_wiring.hpp"
#include "zuzorir/ctrader_wiring.hpp"
#include "zuzorir/session_links.hpp"

namespace zz::app {
namespace {

// Milliseconds since the Unix epoch by the system clock, which can be set back, so the value suits
// a time stamp and not the measuring of a duration.
std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The TCP link's reads applied to the session's managers.
class SessionConsumer final : public connect::TcpLinkConsumer {
public:
    // Both managers are used without a null check in the methods below, so neither may be null.
    // The consumer shares their ownership: they live at least as long as whoever holds the
    // consumer.
    SessionConsumer(std::string provider, std::shared_ptr<market::MarketManager> market,
                    std::shared_ptr<trademanager::TradeManager> trade)
        : provider_(std::move(provider)), market_(std::move(market)), trade_(std::move(trade)) {}

    void update_quote(const connect::PriceTick& t) override { market_->update_quote(t); }
    void update_quotes(std::span<connect::PriceTick> ticks) override { market_->update_quotes(ticks); }
    void update_ticker(const connect::TickerSnapshot& t) override { market_->update_ticker(t); }
    void apply_symbol_configs(const connect::SymbolConfigList& list) override {
        // The list is a pointer that may be null; then the symbol count and the catalogue stay as
        // they were.
        if (!list) return;
        // The manager learns how many symbols to expect before it gets them: for a list of 300,
        // first the count 300, then the snapshot with its 300 entries.
        market_->set_target_symbol_count(list->size());
        auto snapshot = std::make_shared<records::SymbolConfigSnapshot>();
        // A copy, since the list belongs to the link and the snapshot is handed over to the
        // manager.
        snapshot->symbols = *list;
        snapshot->timestamp = wall_ms();
        market_->apply_symbol_config_snapshot(std::move(snapshot), true);
    }
    bool is_catalogue_complete() override { return market_->is_catalogue_complete(); }
    void ensure_symbols_loaded(bool reconnect) override { market_->ensure_symbols_loaded(reconnect); }
    void set_symbol_request_flag(bool v) override { market_->set_symbols_loading(v); }
    std::vector<std::string> subscription_symbols() override { return market_->subscription_symbols(); }
    std::string provider_id() override { return provider_; }
    void set_account_identity(const std::string& provider, const std::string& server) override {
        market_->set_account_identity(provider, server);
        // `load_state` is told no account, so the identity has to be set first; the other way
        // round it would run under the previous identity.
        market_->load_state();
    }
    // The cast keeps the bits: a negative value wraps, so -1 arrives as 4294967295.
    void set_session_value(std::int32_t v) override { market_->set_session_value(static_cast<std::uint32_t>(v)); }
    // This goes to the storage layer's own setting, not to this session's managers.
    void set_storage_account_id(const std::string& server) override { storage::set_storage_account_id(server); }

    void update_account_auth_metadata(const connect::TcpLogin& l, const std::string& provider) override {
        // The account store takes the account number as text, so 12345 becomes "12345". The
        // provider is the one the link passes in, not `provider_`.
        trade_->account_store().update_account_auth_metadata(std::to_string(l.account_number), l.account_name,
                                                             l.account_type, l.currency, l.server, l.leverage,
                                                             provider);
    }
    void load_history_session(std::uint64_t account) override {
        // Storage reads: not on the link's task.
        runtime::post_blocking([h = trade_->history_manager(), account] {
            // A broker's ids are its own session's: a restarted one hands them out again.
            h->watch_broker_sessions(account);
            // In the same job as the watch above, so the history is never loaded before the watch
            // is set up.
            h->load_history_session(account);
        });
    }
    // The broker sends the whole list when a session logs in: after a
    // reconnect, what it no longer lists closed while the link was down.
    void replace_positions(std::vector<protocol::PositionRecord> list) override {
        trade_->position_store()->replace_positions(protocol::to_open_positions(std::move(list)), true);
    }
    // On each path to the position store the link's records are first turned into the store's own
    // form; the lists are moved through, not copied.
    void apply_position_updates(std::vector<protocol::PositionRecord> list) override {
        trade_->position_store()->apply_position_updates(protocol::to_open_positions(std::move(list)));
    }
    void emit_positions_batch(std::vector<protocol::PositionRecord> upserts, std::vector<std::string> removed) override {
        trade_->position_store()->emit_positions_binary_batch(protocol::to_open_positions(std::move(upserts)),
                                                              std::move(removed));
    }
    // The same for the pending orders.
    void replace_orders(std::vector<connect::LiveOrder> list) override {
        trade_->order_store()->replace_orders(connect::to_live_orders(std::move(list)), true);
    }
    void apply_order_updates(std::vector<connect::LiveOrder> list) override {
        trade_->order_store()->apply_order_updates(connect::to_live_orders(std::move(list)));
    }
    void emit_orders_batch(std::vector<connect::LiveOrder> upserts, std::vector<std::string> removed) override {
        trade_->order_store()->emit_orders_delta_batch(connect::to_live_orders(std::move(upserts)),
                                                       std::move(removed));
    }
    void update_balances(const records::AssetBalance& b) override {
        // Copied field by field: a field added to both records does not get across until it is
        // named here. Designated initialisers must follow the order in which `BalanceUpdate`
        // declares its fields.
        trade_->account_store().update_balances(records::BalanceUpdate{.asset = b.asset,
                                                                       .provider = b.provider,
                                                                       .total = b.total,
                                                                       .available = b.available,
                                                                       .locked = b.locked,
                                                                       .borrowed = b.borrowed,
                                                                       .interest = b.interest,
                                                                       .timestamp = b.timestamp});
    }
    void apply_history_update(const records::HistoryUpdate& u) override {
        trade_->history_manager()->apply_history_update(u);
    }
    void set_instruments(const connect::SymbolConfigList& list) override {
        // A null list leaves the instrument table as it is.
        if (list) trade_->instrument_table().set_instruments(*list);
    }
    void handle_order_response(const records::binary_message::TcpOrderResponse& r) override {
        trade_->handle_tcp_order_response(trademanager::from_wire(r));
    }

private:
    // Fixed for the consumer's life and read only by `provider_id()`.
    std::string provider_;
    std::shared_ptr<market::MarketManager> market_;
    std::shared_ptr<trademanager::TradeManager> trade_;
};

// One object serves both the connection manager and the web-request commands. It holds the
// AppState weakly: the state owns the connection manager, which is given this host, so a strong
// reference back could form a ring that is never freed. When the state is gone, the methods that
// need it answer empty, null or false, or go on without it.
class AppConnectionHost final : public connect::ConnectionHost, public connect::WebRequestAccess {
public:
    explicit AppConnectionHost(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

    std::string current_provider() override {
        auto st = state_.lock();
        if (!st) return {};
        // The provider sits in a locked box of its own. Its pointer is copied under the AppState
        // lock, which ends with this statement, and the value is read after that.
        auto p = st->lock()->current_provider;
        return p->get();
    }
    void set_current_provider(const std::string& provider) override {
        auto st = state_.lock();
        if (!st) return;
        // Both settings change under one hold of the lock, so two provider changes at once cannot
        // leave the state on one provider and the storage on the other.
        auto g = st->lock();
        g->current_provider->set(provider);
        storage::set_storage_broker(provider);
    }
    void set_storage_account_id(const std::string& account) override { storage::set_storage_account_id(account); }
    // Empties the map and hands back one function per entry, for the caller to run: with three
    // open charts it returns three functions, and `has_loader` says no for all three from then on.
    std::vector<std::function<void()>> take_chart_loaders() override {
        auto st = state_.lock();
        if (!st) return {};
        std::vector<std::function<void()>> out;
        auto g = st->lock();
        // Each loader's tasks end with its shutdown, outside the AppState lock.
        for (auto& [key, loader] : g->chart_loaders)
            out.emplace_back([l = std::move(loader)]() mutable {
                if (l) l->shutdown();
                // Drops this function's reference as soon as the loader has stopped, even if the
                // caller keeps the list of functions; that is why the lambda is `mutable`.
                l.reset();
            });
        // The loop only moved the pointers out, so the keys are still there with null loaders.
        // Left in, they would count as existing loaders and block new ones with the same id.
        g->chart_loaders.clear();
        return out;
    }
    bool global_connected() override {
        auto st = state_.lock();
        return st && global_connection_status(*st);
    }
    std::function<void(bool)> global_flag() override {
        auto st = state_.lock();
        if (!st) return {};
        // The setter refers to the flag alone and weakly: using it takes no AppState lock, and a
        // late call after the flag is gone does nothing.
        std::weak_ptr<Locked<bool>> flag = st->lock()->is_connected;
        return [flag](bool v) {
            if (auto f = flag.lock()) f->set(v);
        };
    }
    std::shared_ptr<connect::WebSocketService> websocket_service() override {
        auto st = state_.lock();
        return st ? st->lock()->websocket_service : nullptr;
    }
    std::shared_ptr<connect::WebSocketService> websocket_service_or(
        const std::function<std::shared_ptr<connect::WebSocketService>()>& make) override {
        auto st = state_.lock();
        // With no state to keep it in, the new service belongs to the caller alone, and a second
        // call makes another.
        if (!st) return make();
        auto g = st->lock();
        // `make` runs under the AppState lock, so two callers at once end up with the same
        // service. It must therefore not wait for anything that needs that lock.
        if (!g->websocket_service) g->websocket_service = make();
        return g->websocket_service;
    }
    void clear_websocket_service() override {
        std::shared_ptr<connect::WebSocketService> old;
        // `old` is declared outside the `if`, so if this was the last reference the service is
        // destroyed at the end of the function, after the lock is released.
        if (auto st = state_.lock()) old = std::exchange(st->lock()->websocket_service, nullptr);
    }
    std::shared_ptr<connect::WebRequestService> web_request_service() override {
        auto st = state_.lock();
        return st ? st->lock()->webrequest_service : nullptr;
    }
    void set_tcp_service(std::shared_ptr<connect::TcpService> service) override {
        std::shared_ptr<connect::TcpService> old;
        // The replaced service is likewise let go outside the lock. A null `service` just clears
        // the entry; without an AppState the new one is not kept here.
        if (auto st = state_.lock()) old = std::exchange(st->lock()->tcp_service, std::move(service));
    }
    // A provider change: the strategy engine forgets the old connection's
    // candles, instances and trade/market links, the indicator executor its
    // caches and instances.
    void clear_executor_caches() override {
        // Both pointers are copied under the lock and the clearing runs after it, so the AppState
        // is not held up meanwhile. Either may be null.
        std::shared_ptr<engine::EngineHandle> engine;
        std::shared_ptr<executor::IndicatorExecutor> indicators;
        if (auto st = state_.lock()) {
            auto g = st->lock();
            engine = g->engine;
            indicators = g->indicators;
        }
        if (engine) engine->executor().clear_connection_state();
        if (indicators) indicators->clear_executor_caches();
    }
    // Builds everything of a TCP session except the link itself. The links object comes first
    // because the market manager is created with it; the trade manager is bound to it next, and
    // the link follows through `bind_link` once the caller has made it.
    connect::TcpSession make_tcp_session(const std::string& provider, const std::string& server,
                                         std::shared_ptr<trademanager::TradeManager> trade,
                                         const AppHandle& app) override {
        market::MarketServices services;
        if (auto st = state_.lock()) services.clock = st->lock()->market_clock;
        // The session's links: its own TCP link once made, its trade manager,
        // the chart loaders and the back-tests.
        auto links = make_session_links(state_);
        services.links = market_links(links);
        bind_trade_manager(links, trade);
        auto market = market::MarketManager::create(provider, server, services);
        // An empty handle is skipped: the managers are still made and joined up, but get no handle
        // here to send events through.
        if (app) {
            trade->set_app_handle(positions_listener(app, market));
            market->set_app_handle(app);
        }
        // A provider the trade manager already has is kept; only a missing one is filled in.
        if (!trade->provider()) trade->set_provider(provider);
        auto consumer = make_session_consumer(provider, market, trade);
        // Strategies trade and read prices through this session from now on.
        std::shared_ptr<engine::EngineHandle> engine;
        if (auto st = state_.lock()) engine = st->lock()->engine;
        attach_strategies(engine, trade, market);
        connect::TcpSession session{consumer, trade, market};
        // The function holds the links object itself, so the object is still there when the link
        // is bound later.
        session.bind_link = [links](const std::shared_ptr<connect::TcpService>& service) {
            bind_tcp_link(*links, service);
        };
        return session;
    }
    // Only fills in the settings, because the WebSocket service makes its own managers later. What
    // `make_tcp_session` does at once for the trade manager waits here in `on_trade_manager`.
    void prepare_websocket_session(connect::WebSocketSettings& settings, const std::string&) override {
        auto links = make_session_links(state_);
        settings.market_services.links = market_links(links);
        // Weak, so settings kept by a service do not keep the engine alive. If it is gone when the
        // hook runs, `attach_strategies` is handed null.
        std::weak_ptr<engine::EngineHandle> engine;
        if (auto st = state_.lock()) {
            auto g = st->lock();
            // A clock the caller has already chosen is kept; otherwise the session shares the one
            // in the AppState.
            if (!settings.market_services.clock) settings.market_services.clock = g->market_clock;
            engine = g->engine;
        }
        // Called by the service once the trade manager exists, outside its locks.
        settings.on_trade_manager = [links, engine](connect::WebSocketService& service,
                                                    const std::shared_ptr<trademanager::TradeManager>& trade) {
            // Unlike a TCP session, this one also passes an order interface made from the service,
            // as there is no TCP link to bind later.
            bind_trade_manager(links, trade, websocket_order_api(service, trade));
            if (auto app = service.app_handle()) trade->set_app_handle(positions_listener(app, service.market_manager()));
            attach_strategies(engine.lock(), trade, service.market_manager());
        };
    }

    // Web requests.
    std::shared_ptr<connect::WebRequestService> service() override { return web_request_service(); }
    std::shared_ptr<connect::WebRequestService> ensure_service(const AppHandle& app) override {
        auto st = state_.lock();
        if (!st) return nullptr;
        auto g = st->lock();
        // Looked up and created under one hold of the lock, so there is one service for all
        // callers. The handle is set before the service is stored and only on creation: a later
        // call with another `app` gets the existing service unchanged.
        if (!g->webrequest_service) {
            auto s = std::make_shared<connect::WebRequestService>();
            s->set_app_handle(app);
            g->webrequest_service = std::move(s);
        }
        return g->webrequest_service;
    }

private:
    std::weak_ptr<AppState> state_;
};

// Answers the ping commands from three places: the process-wide TCP service, the WebSocket service
// in the AppState and the cTrader wiring. With no TCP or WebSocket service, that link's answer is
// no value rather than zero.
class AppPingAccess final : public connect::PingTimeAccess {
public:
    explicit AppPingAccess(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
    std::optional<std::uint64_t> tcp_ping_time() override {
        auto s = connect::global_tcp_service();
        if (!s) return std::nullopt;
        return s->ping_time();
    }
    std::optional<std::uint64_t> websocket_ping_time() override {
        auto st = state_.lock();
        if (!st) return std::nullopt;
        // Copied out first, so `ping_time()` is called without the AppState lock.
        auto ws = st->lock()->websocket_service;
        if (!ws) return std::nullopt;
        return ws->ping_time();
    }
    std::optional<std::uint64_t> ctrader_ping_time() override { return ctrader_service_ping_time(); }

private:
    std::weak_ptr<AppState> state_;
};

// Turns a setting that is not there into an empty string, so the callers below need not tell unset
// from empty.
std::string setting(const char* name) {
    return base::setting(name).value_or(std::string());
}

}  // namespace

// Lets code outside this file make the consumer while its class stays private here;
// `make_tcp_session` above uses it too.
std::shared_ptr<connect::TcpLinkConsumer> make_session_consumer(
    std::string provider, std::shared_ptr<market::MarketManager> market,
    std::shared_ptr<trademanager::TradeManager> trade) {
    return std::make_shared<SessionConsumer>(std::move(provider), std::move(market), std::move(trade));
}

bool register_connection_wiring(Application& app) {
    install_process_links();
    // The same host goes to the connection manager, the connection commands and the web-request
    // commands, so they all work on one AppState.
    auto host = std::make_shared<AppConnectionHost>(app.state);
    connect::ConnectionSettings settings;
    settings.ctrader_client_id = setting("ZZ_CTRADER_CLIENT_ID");
    settings.ctrader_client_secret = setting("ZZ_CTRADER_CLIENT_SECRET");
    auto& v = settings.venues;
    v.binance_stream = setting("ZZ_BINANCE_STREAM_URL");
    v.binance_ws_api = setting("ZZ_BINANCE_WS_API_URL");
    v.binance_rest = setting("ZZ_BINANCE_API_BASE");
    v.binance_futures_stream = setting("ZZ_BINANCE_FUTURES_STREAM_URL");
    v.binance_futures_ws_api = setting("ZZ_BINANCE_FUTURES_WS_API_URL");
    v.binance_futures_rest = setting("ZZ_BINANCE_FUTURES_API_BASE");
    v.bybit_public = setting("ZZ_BYBIT_PUBLIC_URL");
    v.bybit_private = setting("ZZ_BYBIT_PRIVATE_URL");
    if (auto ms = setting("ZZ_BYBIT_PING_MS"); !ms.empty()) {
        char* end = nullptr;
        const long n = std::strtol(ms.c_str(), &end, 10);
        // The number is taken only if the whole text is a positive decimal: "1500" gives 1500 ms,
        // while "15s" stops at the "s" and, like "0" or "-5", leaves the keepalive at its default.
        if (end && *end == '\0' && n > 0) settings.websocket.venue_keepalive = std::chrono::milliseconds(n);
    }
    install_provider_handlers();
    auto manager = connect::ConnectionManager::create(host, std::move(settings));
    // When no connector is made, the manager goes on without one.
    if (auto ctrader = make_ctrader_connector(app.state)) manager->set_ctrader_connector(std::move(ctrader));
    // From here on `active_trade_manager`, `active_market_manager` and `stop_connections` find the
    // manager; before this they see null and do nothing.
    app.state->lock()->connection_manager = manager;
    auto ping = std::make_shared<AppPingAccess>(app.state);
    // The TCP commands get the object by reference below, so the application has to keep it alive
    // for them.
    app.keep_alive.push_back(ping);
    bool ok = connect::register_connection_commands(app.dispatcher, manager, host);
    // The call stands before `&& ok` on purpose: written the other way round, one failed area
    // would keep the later ones from being registered at all.
    ok = connect::register_webrequest_commands(app.dispatcher, host) && ok;
    ok = connect::register_tcp_commands(app.dispatcher, *ping) && ok;
    // The cTrader commands get the folder that holds the state file, or an empty path when there
    // is no state manager.
    ok = register_ctrader_commands(app.dispatcher, app.state_manager ? app.state_manager->state_file().parent_path()
                                                                   : std::filesystem::path()) &&
         ok;
    ok = connect::register_demo_broker_command(app.dispatcher) && ok;
    return ok;
}

void stop_connections(AppState& state, std::chrono::milliseconds bound) {
    auto manager = state.lock()->connection_manager;
    if (!manager) return;
    // Shared with the callback, because on a timeout this function returns while the disconnect
    // may still be running; a promise on the stack would be gone when the callback sets it. The
    // callback may run only once, as a second `set_value` throws.
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    manager->disconnect(false, [stopped] { stopped->set_value(); });
    // With a bound of 5000 ms the wait ends as soon as the link reports back, or after five
    // seconds with a log line. A timeout is not passed on, so quitting continues either way.
    if (done.wait_for(bound) != std::future_status::ready)
        base::log::err("⚠️ Quit: the connection did not stop within {} ms", bound.count());
}

// The lock covers only the copy of the manager's pointer, and the manager is asked after it. Null
// means there is no manager yet or no active trade manager.
std::shared_ptr<trademanager::TradeManager> active_trade_manager(AppState& state) {
    auto manager = state.lock()->connection_manager;
    return manager ? manager->active_trade_manager() : nullptr;
}

void send_trading_lists_again(AppState& state) {
    auto trade = active_trade_manager(state);
    if (!trade) return;
    trade->position_store()->send_all();
    // Orders go out as a change that adds or updates each one and removes none: four working
    // orders make four upserts and an empty removed list.
    trade->order_store()->emit_orders_delta_batch(trade->order_store()->get_orders(), {});
}

std::shared_ptr<market::MarketManager> active_market_manager(AppState& state) {
    auto manager = state.lock()->connection_manager;
    return manager ? manager->active_market_manager() : nullptr;
}

void stop_connection_retries(AppState& state) {
    // The pointer is copied under the lock and `quit()` is called after it. The service stays in
    // the AppState; without one there is nothing to stop.
    std::shared_ptr<connect::WebSocketService> ws = state.lock()->websocket_service;
    if (ws) ws->quit();
}

}  // namespace zz::app
