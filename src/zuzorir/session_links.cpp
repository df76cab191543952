// Every link between a session's managers and the rest of the program: the TCP
// link under the market manager and the order router, the trade manager
// under the market manager's batch and watchlist, the chart loaders under the
// quotes, and the back-tester's simulated brokers under "tester_" accounts.
#include "zuzorir/session_links.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <shared_mutex>

#include "account/connect/tcp_service.hpp"
#include "account/connect/websocket_service.hpp"
#include "account/manager/market_manager.hpp"
#include "account/manager/market_services.hpp"
#include "account/manager/symbol_registry.hpp"
#include "account/trademanager/mod.hpp"
#include "account/trademanager/queries.hpp"
#include "base/log.hpp"
#include "dsl/rustengine/executor/bridge/trade_bridge.hpp"
#include "dsl/rustengine/executor/service/engine_service.hpp"
#include "tester/run.hpp"
#include "zuzorir/chart_wiring.hpp"

namespace zz::app {
// Named, not anonymous: SessionLinks holds these.
namespace session_links_impl {

namespace bm = records::binary_message;

// The TCP link as the market manager and the order router use it. A request
// that fails at once fails its caller; a write lost later is logged by the
// link itself.
class TcpLinkOverService final : public market::TcpLink, public trademanager::TcpOrderLink {
public:
    explicit TcpLinkOverService(std::weak_ptr<connect::TcpService> service) : service_(std::move(service)) {}

    void subscribe(std::vector<std::string> symbols) override {
        auto s = service_.lock();
        if (!s) return;
        s->subscribe_symbols(std::move(symbols), [](connect::TcpResult r) {
            if (!r) base::log::err("❌ TCP: Subscription failed: {}", r.error());
        });
    }
    void unsubscribe(std::vector<std::string> symbols) override {
        auto s = service_.lock();
        if (!s || !s->is_authenticated()) return;
        s->send_message(bm::Unsubscribe{std::move(symbols)}, [](connect::TcpResult r) {
            if (!r) base::log::err("❌ TCP: Unsubscribe failed: {}", r.error());
        });
    }
    std::expected<void, std::string> request_symbol_configs() override {
        auto s = service_.lock();
        if (!s) return std::unexpected(std::string("Connection unavailable"));
        auto failure = send_now(*s, bm::SymbolConfigRequest{});
        if (!failure) return {};
        if (*failure == "Outbound channel not available") return std::unexpected(std::string("Connection unavailable"));
        return std::unexpected(*failure);
    }

    bool authenticated() const override {
        auto s = service_.lock();
        return s && s->is_authenticated();
    }
    std::expected<void, std::string> queue_order(records::BinaryMessage message) override {
        auto s = service_.lock();
        if (!s) return std::unexpected(std::string("Outbound channel not available"));
        auto failure = send_now(*s, std::move(message));
        if (!failure) return {};
        if (*failure == "Outbound channel not available") return std::unexpected(*failure);
        return std::unexpected(std::string("Order send failed: channel closed"));
    }

private:
    // Puts the message on the link's queue; the failure text when the queue
    // refused it there and then.
    static std::optional<std::string> send_now(connect::TcpService& s, records::BinaryMessage message) {
        struct Call {
            std::thread::id caller = std::this_thread::get_id();
            std::atomic<bool> queuing{true};
            std::optional<std::string> failure;  // written by the caller's thread only
        };
        auto call = std::make_shared<Call>();
        s.send_message(std::move(message), [call](connect::TcpResult r) {
            if (call->queuing.load() && std::this_thread::get_id() == call->caller) {
                if (!r) call->failure = r.error();
                return;
            }
            if (!r) base::log::err("❌ TCP: Send failed after queuing: {}", r.error());
        });
        call->queuing.store(false);
        return call->failure;
    }

    std::weak_ptr<connect::TcpService> service_;
};

// The market manager's quotes as the trade manager values positions with them.
class PricesOf final : public trademanager::PriceLookup {
public:
    explicit PricesOf(const market::MarketManager& market) : market_(market) {}
    // The latest quote, else the ticker row (venues that send only tickers).
    std::optional<Quote> lookup_price(const std::string& symbol) const override {
        if (auto tick = market_.lookup_price(symbol); tick && tick->bid > 0 && tick->ask > 0)
            return Quote{tick->bid, tick->ask};
        auto row = market_.get_price(symbol);
        if (!row || row->bid_price <= 0 || row->ask_price <= 0) return std::nullopt;
        return Quote{row->bid_price, row->ask_price};
    }

private:
    const market::MarketManager& market_;
};

// The session's trade manager as the market manager's batch and watchlist read it.
class TradeOf final : public market::TradeAccess {
public:
    explicit TradeOf(std::shared_ptr<trademanager::TradeManager> trade) : trade_(std::move(trade)) {}
    std::vector<market::PositionView> positions() override {
        std::vector<market::PositionView> out;
        for (auto& p : trade_->position_store()->get_positions())
            out.push_back({p.position_id, std::move(p.symbol), p.margin});
        return out;
    }
    std::vector<std::string> order_symbols() override {
        std::vector<std::string> out;
        for (auto& o : trade_->order_store()->get_orders()) out.push_back(std::move(o.symbol));
        return out;
    }
    std::optional<market::AccountView> account() override {
        auto a = trade_->account_store().get_account();
        if (!a) return std::nullopt;
        market::AccountView v;
        v.base_currency = a->base_currency;
        v.balance = a->balances.empty() ? a->equity : a->balances.front().total;
        v.equity = a->equity;
        v.free_margin = a->free_margin;
        v.margin_used = a->margin_used;
        // No margin report ever came: the balance's locked part is the margin
        // held, else what the positions say they hold.
        if (a->timestamp == 0 && !a->balances.empty()) {
            v.from_balance = true;
            v.margin_used = a->balances.front().locked;
            if (!(v.margin_used > 0)) {
                v.margin_used = 0;
                for (const auto& p : trade_->position_store()->get_positions()) v.margin_used += p.margin;
            }
        }
        return v;
    }
    double unrealized_profit(const market::PositionView& view, const market::MarketManager& market,
                             std::string_view account_currency, double bid, double ask) override {
        auto p = trade_->position_store()->get_position(view.id);
        if (!p) return 0;
        return trademanager::calculate_unrealized_pnl(*p, PricesOf(market), std::string(account_currency), bid, ask)
            .second;
    }
    void set_instruments(const std::vector<records::SymbolConfig>& symbols) override {
        trade_->instrument_table().set_instruments(symbols);
    }

private:
    std::shared_ptr<trademanager::TradeManager> trade_;
};

// The simulated brokers of the registered back-tests, each under its run's lock.
class RegisteredBacktests final : public trademanager::BacktestOrders, public trademanager::BacktestRuns {
public:
    std::optional<std::expected<void, std::string>> execute_simulated_order(const std::string& run_id,
                                                                           records::OrderRequest request) override {
        auto run = tester::backtest_registry().find(run_id);
        if (!run) return std::nullopt;
        std::unique_lock lock(run->mutex);
        auto r = run->broker->execute_simulated_order(request, run->current_time + 5, run->current_price, run->spread);
        if (!r) return std::unexpected(r.error());
        return std::expected<void, std::string>{};
    }

    bool read_run(std::string_view run_id,
                  const std::function<void(const trademanager::SimulatedRun&)>& read) const override {
        auto run = tester::backtest_registry().find(run_id);
        if (!run) return false;
        trademanager::SimulatedRun view;
        {
            std::shared_lock lock(run->mutex);
            const auto account = run->broker->account();
            const auto position = [](const records::BacktestTrade& t) {
                trademanager::SimulatedPosition p;
                p.stop_loss = t.stop_loss;
                p.take_profit = t.take_profit;
                p.magic = t.magic;
                p.symbol = t.symbol;
                p.comment = t.comment;
                p.ticket = static_cast<std::int64_t>(t.trade_id);
                p.time = t.timestamp;
                p.volume = t.size;
                p.open_price = t.entry_price;
                p.commission = t.commission;
                p.profit = t.pnl;
                p.duration = t.duration_ms;
                p.side = t.side == records::TradeSide::Long ? 0 : 1;
                return p;
            };
            for (const auto& t : account.positions) view.open_positions.push_back(position(t));
            for (const auto& t : account.history) view.closed_positions.push_back(position(t));
            for (const auto& o : run->broker->pending_orders())
                view.pending_orders.push_back({o.stop_loss, o.take_profit, o.magic, o.symbol, o.comment,
                                               static_cast<std::int64_t>(o.ticket), o.volume, o.price, o.timestamp,
                                               static_cast<std::uint8_t>(o.side == records::TradeSide::Short),
                                               o.is_stop});
            view.balance = account.balance;
            view.equity = account.equity;
            view.margin = account.margin;
            view.leverage = account.leverage;
            view.last_price = run->current_price;
        }
        read(view);
        return true;
    }

    static std::optional<market::BacktestQuote> quote(std::string_view run_id) {
        auto run = tester::backtest_registry().find(run_id);
        if (!run) return std::nullopt;
        market::BacktestQuote q;
        {
            std::shared_lock lock(run->mutex);
            q.price = run->current_price;
            q.time_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(run->current_time, 0));
        }
        if (const auto* fixed = std::get_if<records::spread_model::Fixed>(&run->config.spread_model))
            q.fixed_spread = fixed->value;
        return q;
    }
};

// The session's history as the trade manager's sink: clearing it clears both kinds.
class HistoryOf final : public trademanager::HistorySink {
public:
    explicit HistoryOf(std::weak_ptr<trademanager::HistoryManager> history) : history_(std::move(history)) {}
    void clear_history() override {
        auto h = history_.lock();
        if (!h) return;
        h->clear_position_history();
        h->clear_order_history();
    }

private:
    std::weak_ptr<trademanager::HistoryManager> history_;
};

std::shared_ptr<RegisteredBacktests> registered_backtests() {
    static auto* shared = new std::shared_ptr<RegisteredBacktests>(std::make_shared<RegisteredBacktests>());
    return *shared;
}

// The trade manager's events on to the interface; a positions batch also
// refreshes the market manager's conversion subscriptions.
class PositionsListener final : public EventSink {
public:
    PositionsListener(AppHandle app, std::weak_ptr<market::MarketManager> market)
        : app_(std::move(app)), market_(std::move(market)) {}
    void emit(std::string_view name, std::string payload) override {
        app_->emit(name, std::move(payload));
        if (name != "positions_binary_batch") return;
        if (auto m = market_.lock()) m->on_positions_batch();
    }

private:
    AppHandle app_;
    std::weak_ptr<market::MarketManager> market_;
};

// The latest quotes of one session's market manager, as strategies read them.
class SessionQuotes final : public executor::StrategyMarket {
public:
    explicit SessionQuotes(std::weak_ptr<market::MarketManager> market) : market_(std::move(market)) {}
    std::optional<executor::MarketQuote> quote(std::string_view symbol) const override {
        auto market = market_.lock();
        if (!market) return std::nullopt;
        auto row = market->get_price(symbol);
        auto tick = market->lookup_price(symbol);
        // A row without a price yet takes the latest quote's; none at all is no quote.
        if (row && row->price == 0 && row->bid_price == 0 && row->ask_price == 0) {
            if (!tick) return std::nullopt;
            row->bid_price = tick->bid;
            row->ask_price = tick->ask;
            row->price = (tick->bid + tick->ask) * 0.5;
        }
        if (!row) {
            if (!tick) return std::nullopt;
            return executor::MarketQuote{(tick->bid + tick->ask) * 0.5, tick->bid, tick->ask, 0, 0, 0, 0};
        }
        return executor::MarketQuote{row->price,      row->bid_price, row->ask_price, row->open_price,
                                     row->high_price, row->low_price, row->volume};
    }
    // The venue's clock as the session keeps it; none before its first time.
    std::optional<std::int64_t> now_ms() const override {
        auto market = market_.lock();
        if (!market) return std::nullopt;
        const std::int64_t t = market->server_time();
        return t > 0 ? std::optional<std::int64_t>(t) : std::nullopt;
    }

private:
    std::weak_ptr<market::MarketManager> market_;
};

// The process registry as the trade manager reads it.
class ProcessSymbols final : public trademanager::SymbolRegistry {
public:
    std::optional<trademanager::SymbolInfo> get_symbol_metadata(std::string_view symbol) const override {
        auto m = market::process_symbol_registry()->get(symbol);
        if (!m) return std::nullopt;
        return trademanager::SymbolInfo{m->digits, m->contract_size, m->base_asset, m->quote_asset, m->asset_class};
    }
};

}  // namespace session_links_impl

using namespace session_links_impl;

class SessionLinks final : public market::MarketLinks {
public:
    explicit SessionLinks(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

    std::shared_ptr<market::TcpLink> tcp() override {
        std::lock_guard lock(mutex_);
        return tcp_;
    }
    std::shared_ptr<TcpLinkOverService> tcp_orders() {
        std::lock_guard lock(mutex_);
        return tcp_;
    }
    std::shared_ptr<market::CTraderLink> ctrader() override {
        std::lock_guard lock(mutex_);
        return ctrader_.lock();
    }
    std::shared_ptr<trademanager::CTraderOrderLink> ctrader_orders() {
        std::lock_guard lock(mutex_);
        return ctrader_orders_.lock();
    }
    std::shared_ptr<market::TradeAccess> trade_manager() override {
        std::lock_guard lock(mutex_);
        auto tm = trade_.lock();
        return tm ? std::make_shared<TradeOf>(std::move(tm)) : nullptr;
    }
    void push_live_price(std::string_view symbol, std::uint64_t time_ms, double bid) override {
        if (auto st = state_.lock()) push_chart_live_price(*st, symbol, static_cast<std::int64_t>(time_ms), bid);
    }
    void push_live_prices(std::span<const records::PriceTick> ticks) override {
        if (auto st = state_.lock()) push_chart_live_prices(*st, ticks);
    }
    std::optional<market::BacktestQuote> backtest_quote(std::string_view backtest_id) override {
        return RegisteredBacktests::quote(backtest_id);
    }

    void set_tcp(const std::shared_ptr<connect::TcpService>& service) {
        std::lock_guard lock(mutex_);
        tcp_ = service ? std::make_shared<TcpLinkOverService>(service) : nullptr;
    }
    void set_ctrader(const std::shared_ptr<market::CTraderLink>& market,
                     const std::shared_ptr<trademanager::CTraderOrderLink>& orders) {
        std::lock_guard lock(mutex_);
        ctrader_ = market;
        ctrader_orders_ = orders;
    }
    void set_trade(const std::shared_ptr<trademanager::TradeManager>& trade) {
        std::lock_guard lock(mutex_);
        trade_ = trade;
    }

private:
    std::weak_ptr<AppState> state_;
    std::mutex mutex_;
    std::shared_ptr<TcpLinkOverService> tcp_;
    // Weak: the cTrader service owns the managers that own these links.
    std::weak_ptr<market::CTraderLink> ctrader_;
    std::weak_ptr<trademanager::CTraderOrderLink> ctrader_orders_;
    std::weak_ptr<trademanager::TradeManager> trade_;
};

std::shared_ptr<SessionLinks> make_session_links(std::weak_ptr<AppState> state) {
    return std::make_shared<SessionLinks>(std::move(state));
}

std::shared_ptr<market::MarketLinks> market_links(const std::shared_ptr<SessionLinks>& links) { return links; }

void bind_tcp_link(SessionLinks& links, const std::shared_ptr<connect::TcpService>& service) { links.set_tcp(service); }

void bind_ctrader_link(SessionLinks& links, std::shared_ptr<market::CTraderLink> market,
                       std::shared_ptr<trademanager::CTraderOrderLink> orders) {
    links.set_ctrader(market, orders);
}

void bind_trade_manager(const std::shared_ptr<SessionLinks>& links,
                        const std::shared_ptr<trademanager::TradeManager>& trade,
                        std::shared_ptr<trademanager::WebSocketOrderApi> websocket) {
    links->set_trade(trade);
    trade->set_history(std::make_shared<HistoryOf>(trade->history_manager()));
    std::weak_ptr<SessionLinks> weak = links;
    trademanager::OrderLinks order_links;
    order_links.tcp = [weak]() -> std::shared_ptr<trademanager::TcpOrderLink> {
        auto l = weak.lock();
        return l ? l->tcp_orders() : nullptr;
    };
    order_links.ctrader = [weak]() -> std::shared_ptr<trademanager::CTraderOrderLink> {
        auto l = weak.lock();
        return l ? l->ctrader_orders() : nullptr;
    };
    order_links.websocket = std::move(websocket);
    order_links.backtest = registered_backtests();
    trade->executor().set_links(std::move(order_links));
}

void attach_strategies(const std::shared_ptr<engine::EngineHandle>& engine,
                       const std::shared_ptr<trademanager::TradeManager>& trade,
                       const std::shared_ptr<market::MarketManager>& market) {
    if (!engine) return;
    engine->executor().trade_slot().set(std::make_shared<executor::TradeManagerBridge>(trade));
    engine->executor().market_slot().set(std::make_shared<SessionQuotes>(market));
}

AppHandle positions_listener(AppHandle app, std::weak_ptr<market::MarketManager> market) {
    if (!app) return app;
    return std::make_shared<PositionsListener>(std::move(app), std::move(market));
}

void install_process_links() {
    trademanager::set_symbol_registry(std::make_shared<ProcessSymbols>());
    trademanager::set_backtest_runs(registered_backtests());
}

}  // namespace zz::app
