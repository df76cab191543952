// The chart loaders live in the AppState's map; the active connection answers
// the symbol check, the registered cTrader service the cTrader trend bars.
#include "zuzorir/chart_wiring.hpp"

#include <vector>

#include "account/manager/market_manager.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/ctrader_wiring.hpp"
#include "base/log.hpp"
#include "data/chart/chart_commands.hpp"
#include "data/chart/loader.hpp"
#include "dsl/rustengine/executor/engine/candles.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/service/engine_service.hpp"

namespace zz::app {
namespace {

class AppChartHost final : public chart::ChartHost {
public:
    explicit AppChartHost(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

    chart::SymbolCheck check_symbol(const std::string& symbol) override {
        chart::SymbolCheck check;
        auto st = state_.lock();
        if (!st) return check;
        auto provider = st->lock()->current_provider;
        check.provider = provider->get();
        // The active connection's catalogue, asked outside the AppState lock.
        if (auto market = active_market_manager(*st)) {
            check.have_manager = true;
            check.known = market->has_symbol(symbol);
            check.syncing = market->symbols_loading();
        }
        return check;
    }
    bool has_loader(const std::string& id) override {
        auto st = state_.lock();
        return st && st->lock()->chart_loaders.contains(id);
    }
    std::shared_ptr<chart::HttpClient> insert_loader(const std::string& id, const chart::LoaderPtr& loader,
                                                     const AppHandle&, bool& inserted) override {
        auto st = state_.lock();
        if (!st) return nullptr;
        auto g = st->lock();
        {
            std::lock_guard l(web_mutex_);
            if (!web_) {
                web_ = chart::make_curl_client();
                base::log::out("🔧 Initialized universal WebRequest service for chart data loading");
            }
        }
        inserted = g->chart_loaders.emplace(id, loader).second;
        std::lock_guard l(web_mutex_);
        return web_;
    }
    chart::LoaderPtr find_loader(const std::string& id) override {
        auto st = state_.lock();
        if (!st) return nullptr;
        auto g = st->lock();
        auto it = g->chart_loaders.find(id);
        return it == g->chart_loaders.end() ? nullptr : it->second;
    }
    chart::LoaderPtr remove_loader(const std::string& id) override {
        auto st = state_.lock();
        if (!st) return nullptr;
        auto g = st->lock();
        auto it = g->chart_loaders.find(id);
        if (it == g->chart_loaders.end()) return nullptr;
        auto loader = std::move(it->second);
        g->chart_loaders.erase(it);
        return loader;
    }
    std::shared_ptr<chart::TrendBarSource> ctrader() override { return ctrader_trend_bars(); }

private:
    std::weak_ptr<AppState> state_;
    std::mutex web_mutex_;
    std::shared_ptr<chart::HttpClient> web_;
};

// The executors' process-wide one-minute store, changed through the strategy
// engine so that every new or forming minute, merge and prune runs the
// symbol's update (indicator batch, then strategies); the store alone while
// the engine is not built.
class M1StoreFeed final : public chart::CandleFeed {
public:
    explicit M1StoreFeed(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

    void on_new_m1_candle(std::string_view symbol, const chart::Candle& c) override {
        if (auto e = engine()) e->executor().on_new_m1_candle(symbol, c);
        else executor::process_m1_cache().append(symbol, c);
    }
    void on_forming_candle(std::string_view symbol, const chart::Candle& c) override {
        if (auto e = engine()) e->executor().on_forming_candle(symbol, c);
        else executor::process_m1_cache().update_last(symbol, c);
    }
    void merge_m1_candles(std::string_view symbol, std::vector<chart::Candle> block) override {
        if (auto e = engine()) e->executor().on_history_merged(symbol, std::move(block));
        else executor::process_m1_cache().merge(symbol, std::move(block));
    }
    void prune_m1_cache(std::string_view symbol, std::size_t keep) override {
        auto& store = executor::process_m1_cache();
        store.prune(symbol, keep);
        auto list = store.get(symbol);
        const std::uint64_t kept = list ? list->size() : 0;
        const std::int64_t first = list && !list->empty() ? list->front().time : 0;
        const std::string name(symbol);
        // The derived caches follow the store before the update that reads them.
        auto indicators = members().indicators;
        if (indicators) {
            indicators->sync_indicator_cache(name, kept, first);
            indicators->trim_aggregated_candle_cache(name, kept);
        }
        // The loader tells history_pruned, once, with its own first candle.
        if (auto e = engine()) e->executor().prune_history(symbol, keep);
    }
    void symbol_closed(std::string_view symbol) override {
        if (auto st = state_.lock()) release_unused_symbol(*st, std::string(symbol));
    }

private:
    struct Members {
        std::shared_ptr<engine::EngineHandle> engine;
        std::shared_ptr<executor::IndicatorExecutor> indicators;
    };
    Members members() const {
        auto st = state_.lock();
        if (!st) return {};
        auto g = st->lock();
        return {g->engine, g->indicators};
    }
    std::shared_ptr<engine::EngineHandle> engine() const { return members().engine; }

    std::weak_ptr<AppState> state_;
};

}  // namespace

bool register_chart_loader_commands(commands::Dispatcher& d, const std::shared_ptr<AppState>& state) {
    auto ctx = std::make_shared<chart::ChartContext>();
    ctx->settings = chart::ChartSettings::from_environment();
    ctx->host = std::make_shared<AppChartHost>(state);
    ctx->feed = std::make_shared<M1StoreFeed>(state);
    std::shared_ptr<Locked<bool>> flag;
    {
        auto g = state->lock();
        ctx->clock = g->market_clock;
        flag = g->is_connected;
    }
    ctx->is_active = [flag] { return flag->get(); };
    return chart::register_chart_commands(d, std::move(ctx));
}

void push_chart_live_price(AppState& state, std::string_view symbol, std::int64_t time_ms, double bid) {
    std::vector<chart::LoaderPtr> loaders;
    {
        auto g = state.lock();
        for (const auto& [id, loader] : g->chart_loaders) {
            if (loader && loader->current_symbol() == symbol) loaders.push_back(loader);
        }
    }
    for (const auto& l : loaders) l->push_live_price(symbol, time_ms, bid);
}

void push_chart_live_prices(AppState& state, std::span<const records::PriceTick> ticks) {
    if (ticks.empty()) return;
    // The loaders and their symbols once for the batch: the state's lock is
    // taken once, not once a quote.
    std::vector<std::pair<std::string, chart::LoaderPtr>> loaders;
    {
        auto g = state.lock();
        for (const auto& [id, loader] : g->chart_loaders)
            if (loader) loaders.emplace_back(loader->current_symbol(), loader);
    }
    if (loaders.empty()) return;
    for (const auto& t : ticks)
        for (const auto& [symbol, loader] : loaders)
            if (symbol == t.symbol) loader->push_live_price(t.symbol, static_cast<std::int64_t>(t.timestamp), t.bid);
}

void release_unused_symbol(AppState& state, const std::string& symbol) {
    if (symbol.empty()) return;
    const std::string key = executor::normalize_symbol_key(symbol);
    std::shared_ptr<engine::EngineHandle> engine;
    std::shared_ptr<executor::IndicatorExecutor> indicators;
    {
        // Under the state's lock, which a new loader is registered under: a
        // loader of the symbol made meanwhile is either seen here or
        // registered after the candles went, and then fetches its own.
        auto g = state.lock();
        for (const auto& [id, loader] : g->chart_loaders)
            if (loader && !loader->is_shut_down() && executor::normalize_symbol_key(loader->current_symbol()) == key)
                return;
        engine = g->engine;
        indicators = g->indicators;
        if (engine && engine->executor().registry().uses_symbol(symbol)) return;
        if (indicators && indicators->uses_symbol(symbol)) return;
        executor::process_m1_cache().erase(symbol);
    }
    // What was derived from the candles is only kept to make the next run
    // cheaper: a run that rebuilt some of it meanwhile builds it again.
    if (indicators) indicators->forget_symbol(symbol);
    if (engine) engine->executor().forget_symbol(symbol);
}

void shutdown_chart_loaders(AppState& state) {
    std::unordered_map<std::string, std::shared_ptr<chart::ChartDataLazyLoader>> removed;
    {
        auto g = state.lock();
        removed.swap(g->chart_loaders);
    }
    for (auto& [id, loader] : removed) {
        if (loader) loader->shutdown();
    }
}

}  // namespace zz::app
