#include "account/manager/market_manager.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "account/manager/market_internal.hpp"
#include "account/manager/symbol_registry.hpp"
#include "records/json/json.hpp"
#include "storage/storage_folders.hpp"
#include "time_utils/market_clock.hpp"
#include "base/log.hpp"

namespace zz::market {

void say(std::string_view line) { base::log::out(line); }

std::uint32_t symbol_hash(std::string_view text) {
    std::uint32_t h = 5381;
    for (unsigned char b : text) h = h * 33u + b;
    return h;
}

std::uint64_t normalize_tick_time(std::uint64_t t) {
    if (t > 1'000'000'000'000'000ull) return t / 1'000'000;
    if (t > 100'000'000'000'000ull) return t / 1'000;
    if (t >= 10'000'000'000ull) return t;
    if (t >= 1) return t * 1'000;
    return 0;
}

std::string reduce_instance_key(std::string_view key) {
    if (key.size() >= 13 && key.starts_with("chart_tester_")) {
        auto at = key.rfind("__");
        if (at == std::string_view::npos) return std::string(key);
        return std::string(key.substr(at + 2));
    }
    if (key.size() >= 7 && key.starts_with("tester_")) {
        auto second = key.find('_', 7);
        return std::string(key.substr(7, second == std::string_view::npos ? std::string_view::npos : second - 7));
    }
    return std::string(key);
}

MarketManager::MarketManager(std::string provider_id, std::string account_id, MarketServices services)
    : services_(std::move(services)) {
    provider_id_.value = std::move(provider_id);
    account_id_.value = std::move(account_id);
    if (!services_.runtime) services_.runtime = shared_market_runtime();
    if (!services_.clock) services_.clock = std::make_shared<time_utils::MarketClock>(time_utils::new_market_clock());
    if (!services_.symbols) services_.symbols = process_symbol_registry();
    if (!services_.symbol_config_path) {
        services_.symbol_config_path = [](std::string_view p, std::string_view a) {
            return storage::symbol_config_file_path(p, a);
        };
    }
}

MarketManager::~MarketManager() = default;

std::shared_ptr<MarketManager> MarketManager::create(std::string provider_id, std::string account_id,
                                                     MarketServices services) {
    return std::shared_ptr<MarketManager>(
        new MarketManager(std::move(provider_id), std::move(account_id), std::move(services)));
}

AppHandle MarketManager::handle() const {
    std::lock_guard lock(app_handle_.mutex);
    return app_handle_.value;
}

std::shared_ptr<MarketLinks> MarketManager::links_if_handle() const {
    if (!handle()) return nullptr;
    return services_.links;
}

std::shared_ptr<TradeAccess> MarketManager::trade_manager_if_handle() const {
    auto links = links_if_handle();
    return links ? links->trade_manager() : nullptr;
}

std::filesystem::path MarketManager::config_path(std::string_view provider, std::string_view account) const {
    return services_.symbol_config_path(provider, account);
}

std::int64_t MarketManager::server_time() const { return time_utils::get_server_time_ms(*services_.clock); }

void MarketManager::emit(std::string_view name, std::string payload) const {
    if (auto app = handle()) app->emit(name, std::move(payload));
}

void MarketManager::set_app_handle(AppHandle app) {
    {
        std::lock_guard lock(app_handle_.mutex);
        app_handle_.value = app;
    }
    load_state();
    // The task holds the manager weakly: it ends when the manager is disposed
    // or dropped, whichever comes first.
    auto task = std::make_shared<BatchTask>(shared_from_this(), std::move(app));
    services_.runtime->every(std::chrono::milliseconds(16), [task] { return task->cycle(); });
}

void MarketManager::dispose() {
    say("🧹 MarketManager: Disposing background tasks and clearing state");
    active_.store(false);
    auto clear = [](auto& part) {
        std::lock_guard lock(part.mutex);
        part.value.clear();
    };
    clear(pending_prices_);
    clear(pending_ticks_);
    clear(latest_prices_);
    {
        // The entries by number point into the maps: both go at once.
        std::scoped_lock lock(latest_ticks_.mutex, tick_history_.mutex);
        latest_ticks_.value.clear();
        latest_by_id_.clear();
        tick_history_.value.clear();
        history_by_id_.clear();
    }
    clear(symbol_digits_);
}

void MarketManager::set_account_identity(std::string provider_id, std::string account_id) {
    {
        std::lock_guard lock(provider_id_.mutex);
        provider_id_.value = std::move(provider_id);
    }
    std::lock_guard lock(account_id_.mutex);
    account_id_.value = std::move(account_id);
}

std::pair<std::string, std::string> MarketManager::account_identity() const {
    std::pair<std::string, std::string> ids;
    {
        std::lock_guard lock(provider_id_.mutex);
        ids.first = provider_id_.value;
    }
    std::lock_guard lock(account_id_.mutex);
    ids.second = account_id_.value;
    return ids;
}

void MarketManager::set_session_value(std::uint32_t value) {
    std::lock_guard lock(session_value_.mutex);
    session_value_.value = value;
}

std::uint32_t MarketManager::session_value() const {
    std::lock_guard lock(session_value_.mutex);
    return session_value_.value;
}

// ------------------------------------------------------------------ intake

double MarketManager::round_price(std::optional<std::int32_t> digits, double v) const {
    if (!digits) return v;
    // 10^digits by repeated squaring, as the venue's precision table is built.
    double factor = 1, base = 10;
    std::int64_t e = *digits;
    bool negative = e < 0;
    if (negative) e = -e;
    while (e > 0) {
        if (e & 1) factor *= base;
        base *= base;
        e >>= 1;
    }
    if (negative) factor = 1 / factor;
    return std::round(v * factor) / factor;
}

namespace {

// The entry of symbol number `id` in a table by number, the table grown to hold it.
template <class T>
T*& slot_of(std::vector<T*>& table, std::uint32_t id) {
    if (id >= table.size()) table.resize(static_cast<std::size_t>(id) + 1, nullptr);
    return table[id];
}

}  // namespace

void MarketManager::update_quote(PriceTick tick) { update_quotes(std::span<PriceTick>(&tick, 1)); }

void MarketManager::update_quotes(std::span<PriceTick> ticks) {
    if (ticks.empty() || !active_.load(std::memory_order_relaxed)) return;
    // Each symbol's text is looked up once, for its number; its digits and
    // the rest of the batch's work go by that number, each lock taken once.
    std::vector<SymbolId> ids(ticks.size());
    {
        std::lock_guard lock(symbol_ids_.mutex);
        for (std::size_t i = 0; i < ticks.size(); ++i) ids[i] = symbol_id_locked(ticks[i].symbol);
    }
    {
        std::lock_guard lock(intake_digits_.mutex);
        auto& cache = intake_digits_.value;
        const auto version = services_.symbols->version();
        if (version != cache.version) {
            cache.by_id.clear();
            cache.version = version;
        }
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            const auto id = ids[i].id;
            if (id >= cache.by_id.size()) cache.by_id.resize(static_cast<std::size_t>(id) + 1);
            auto& d = cache.by_id[id];
            if (!d.looked_up) d = {true, services_.symbols->digits(ticks[i].symbol)};
            ticks[i].bid = round_price(d.digits, ticks[i].bid);
            ticks[i].ask = round_price(d.digits, ticks[i].ask);
            ticks[i].timestamp = normalize_tick_time(ticks[i].timestamp);
        }
    }

    AppHandle app = handle();
    if (app) {
        const auto& clock = *services_.clock;
        // The clock as this batch leaves it: a quote a second past it moves
        // it once, not every later quote of the batch before that has run.
        std::int64_t last = time_utils::get_last_server_time(clock);
        for (auto& tick : ticks) {
            if (tick.timestamp != 0) {
                const std::int64_t t = static_cast<std::int64_t>(tick.timestamp);
                if ((t > last ? t - last : last - t) >= 1000) {
                    last = std::max(last, t);
                    const std::uint64_t at = tick.timestamp;
                    auto clock_ref = services_.clock;
                    services_.runtime->spawn([app, clock_ref, at] {
                        time_utils::normalize_timestamp_ms(*clock_ref, static_cast<std::int64_t>(at));
                        app->emit("market_time_update", std::to_string(at));
                    });
                }
            } else {
                const std::int64_t s = time_utils::get_server_time_ms(clock);
                tick.timestamp = s > 0 ? static_cast<std::uint64_t>(s) : 0;
            }
        }
    }

    {
        std::lock_guard lock(latest_ticks_.mutex);
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            auto& tick = ticks[i];
            PriceTick*& slot = slot_of(latest_by_id_, ids[i].id);
            if (!slot) {
                auto [it, fresh] = latest_ticks_.value.try_emplace(tick.symbol, tick);
                slot = &it->second;
                if (fresh) continue;
            }
            PriceTick& stored = *slot;
            if (tick.bid > 0) stored.bid = tick.bid;
            else tick.bid = stored.bid;
            if (tick.ask > 0) stored.ask = tick.ask;
            else tick.ask = stored.ask;
            stored.timestamp = tick.timestamp;
        }
    }
    {
        std::lock_guard lock(tick_history_.mutex);
        const std::uint64_t max = max_history_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            const auto& tick = ticks[i];
            TickHistory*& slot = slot_of(history_by_id_, ids[i].id);
            if (!slot) slot = &tick_history_.value[tick.symbol];
            auto& h = *slot;
            h.bids.push_back(tick.bid);
            h.asks.push_back(tick.ask);
            if (h.bids.size() > max) h.bids.erase(h.bids.begin());
            if (h.asks.size() > max) h.asks.erase(h.asks.begin());
        }
    }
    const bool feed_charts = app && services_.links;
    {
        std::lock_guard lock(pending_ticks_.mutex);
        for (std::size_t i = 0; i < ticks.size(); ++i) pending_ticks_.value.put(ids[i], ticks[i]);
    }
    // Chart loaders are fed after every manager lock is released.
    if (feed_charts) services_.links->push_live_prices(ticks);
}

void MarketManager::update_ticker(TickerSnapshot row) {
    if (!active_.load(std::memory_order_relaxed)) return;
    const auto digits = services_.symbols->digits(row.symbol);
    for (double* v : {&row.price, &row.bid_price, &row.ask_price, &row.open_price, &row.high_price, &row.low_price})
        *v = round_price(digits, *v);
    row.timestamp = normalize_tick_time(row.timestamp);
    AppHandle app = handle();
    if (row.timestamp == 0 && app) {
        const std::int64_t s = server_time();
        row.timestamp = s > 0 ? static_cast<std::uint64_t>(s) : 0;
    }

    TickerSnapshot merged;
    {
        std::lock_guard lock(latest_prices_.mutex);
        auto [it, fresh] = latest_prices_.value.try_emplace(row.symbol, row);
        TickerSnapshot& s = it->second;
        if (row.price != 0 || row.bid_price != 0 || row.ask_price != 0) {
            if (row.price != 0) s.price = row.price;
            else if (row.bid_price != 0 && row.ask_price != 0) s.price = (row.bid_price + row.ask_price) * 0.5;
            if (row.bid_price != 0) s.bid_price = row.bid_price;
            if (row.ask_price != 0) s.ask_price = row.ask_price;
            s.volume = row.volume;
            if (row.high_price > 0) s.high_price = row.high_price;
            if (row.low_price > 0) s.low_price = row.low_price;
            if (row.open_price > 0) s.open_price = row.open_price;
            s.timestamp = row.timestamp;
            if (row.market_type) s.market_type = row.market_type;
        }
        if (row.price_change_percent != 0) s.price_change_percent = row.price_change_percent;
        if (row.price_change != 0) s.price_change = row.price_change;
        else if (s.price != 0 && s.price_change_percent != 0)
            s.price_change = s.price - s.price / (s.price_change_percent / 100 + 1);
        if (row.timestamp != 0) {
            s.timestamp = row.timestamp;
        } else {
            const std::int64_t now = app ? server_time() : 0;
            s.timestamp = now > 0 ? static_cast<std::uint64_t>(now) : 0;
        }
        merged = s;
    }
    if (row.timestamp != 0 && app) {
        auto clock_ref = services_.clock;
        const auto t = static_cast<std::int64_t>(row.timestamp);
        services_.runtime->spawn([clock_ref, t] { time_utils::normalize_timestamp_ms(*clock_ref, t); });
    }
    // A row of statistics only (a venue that sends its prices as quotes, or
    // one seeded after a reconnect) is shown with the symbol's latest quote;
    // with none yet it is not shown at all: it would read as a price of 0.
    if (merged.price == 0 && merged.bid_price == 0 && merged.ask_price == 0) {
        std::lock_guard lock(latest_ticks_.mutex);
        auto q = latest_ticks_.value.find(merged.symbol);
        if (q == latest_ticks_.value.end() || !(q->second.bid > 0) || !(q->second.ask > 0)) return;
        merged.bid_price = q->second.bid;
        merged.ask_price = q->second.ask;
        merged.price = (merged.bid_price + merged.ask_price) * 0.5;
    } else if (merged.bid_price == 0 || merged.ask_price == 0) {
        // A venue whose tickers carry no best prices sends them as quotes.
        std::lock_guard lock(latest_ticks_.mutex);
        auto q = latest_ticks_.value.find(merged.symbol);
        if (q != latest_ticks_.value.end() && q->second.bid > 0 && q->second.ask > 0) {
            merged.bid_price = q->second.bid;
            merged.ask_price = q->second.ask;
        }
    }
    const SymbolId id = symbol_id(merged.symbol);
    std::lock_guard lock(pending_prices_.mutex);
    pending_prices_.value.put(id, std::move(merged));
}

SymbolId MarketManager::symbol_id(std::string_view symbol) {
    std::lock_guard lock(symbol_ids_.mutex);
    return symbol_id_locked(symbol);
}

SymbolId MarketManager::symbol_id_locked(std::string_view symbol) {
    auto it = symbol_ids_.ids.find(symbol);
    if (it != symbol_ids_.ids.end()) return it->second;
    const SymbolId id{static_cast<std::uint32_t>(symbol_ids_.ids.size()), symbol_hash(symbol)};
    symbol_ids_.ids.emplace(std::string(symbol), id);
    return id;
}

// ------------------------------------------------------------------ look-ups

bool MarketManager::has_symbol(std::string_view symbol) const {
    {
        std::lock_guard lock(symbol_digits_.mutex);
        if (symbol_digits_.value.find(symbol) != symbol_digits_.value.end()) return true;
    }
    std::lock_guard lock(latest_prices_.mutex);
    return latest_prices_.value.find(symbol) != latest_prices_.value.end();
}

namespace {

std::optional<BacktestQuote> backtest_for(const std::shared_ptr<MarketLinks>& links,
                                          std::optional<std::string_view> key) {
    if (!key || !links) return std::nullopt;
    return links->backtest_quote(reduce_instance_key(*key));
}

double spread_of(const BacktestQuote& q) { return q.fixed_spread ? *q.fixed_spread : 0.0001; }

}  // namespace

std::optional<TickerSnapshot> MarketManager::get_price(std::string_view symbol,
                                                       std::optional<std::string_view> instance_key) const {
    if (auto q = backtest_for(services_.links, instance_key)) {
        TickerSnapshot row;
        row.symbol = std::string(symbol);
        row.price = q->price;
        row.bid_price = q->price;
        row.ask_price = q->price + spread_of(*q);
        row.timestamp = q->time_ms;
        return row;
    }
    std::lock_guard lock(latest_prices_.mutex);
    auto it = latest_prices_.value.find(symbol);
    if (it == latest_prices_.value.end()) return std::nullopt;
    return it->second;
}

std::optional<PriceTick> MarketManager::lookup_price(std::string_view symbol,
                                                     std::optional<std::string_view> instance_key) const {
    if (auto q = backtest_for(services_.links, instance_key)) {
        return PriceTick{std::string(symbol), q->price, 1.0, q->price + spread_of(*q), 1.0, q->time_ms};
    }
    std::lock_guard lock(latest_ticks_.mutex);
    auto it = latest_ticks_.value.find(symbol);
    if (it == latest_ticks_.value.end()) return std::nullopt;
    return it->second;
}

std::optional<SymbolConfig> MarketManager::symbol_config(std::string_view symbol) const {
    std::lock_guard lock(symbol_catalogue_.mutex);
    auto it = symbol_catalogue_.value.find(symbol);
    if (it == symbol_catalogue_.value.end()) return std::nullopt;
    return it->second;
}

std::size_t MarketManager::catalogue_size() const {
    std::lock_guard lock(symbol_catalogue_.mutex);
    return symbol_catalogue_.value.size();
}

std::vector<std::string> MarketManager::extra_subscriptions() const {
    std::lock_guard lock(extra_subscriptions_.mutex);
    return {extra_subscriptions_.value.begin(), extra_subscriptions_.value.end()};
}

// ------------------------------------------------------------------ status events

void MarketManager::emit_connection_status(std::string_view text) const {
    std::string payload;
    records::json::append_escaped(payload, text);
    emit("connection_status", std::move(payload));
}

void MarketManager::emit_subscription_status(std::uint64_t symbols_count, std::string_view provider) const {
    std::string payload = fmt::format("{{\"symbols_count\":{},\"provider\":", symbols_count);
    records::json::append_escaped(payload, provider);
    payload += ",\"status\":\"subscribed\"}";
    emit("subscription_status", std::move(payload));
}

}  // namespace zz::market
