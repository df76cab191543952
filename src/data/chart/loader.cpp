/*
 * Holds the state of one chart and carries out the commands that create, switch and release it.
 * The symbol, interval, candle list, history end and event handle sit under separate mutexes.
 * Where locks nest, the candle list's comes before the bucket, oldest and history-end ones, and
 * the event handle's before the symbol and interval ones. A fetched block is cleaned, merged into
 * the sorted list, emitted to the chart and then handed to the executors' feed, while separate
 * functions write and read the cache files. A switch to another series empties what was held of
 * the earlier one.
 */
#include "data/chart/loader.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "records/json/core.hpp"
#include "storage/candle_cache.hpp"
#include "storage/storage_folders.hpp"

namespace zz::chart {

// Starts from the defaults in the struct and replaces a setting only where its variable holds
// text.
ChartSettings ChartSettings::from_environment() {
    ChartSettings s;
    const auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // A variable that is set but empty counts as unset, so it cannot blank out a default.
        if (v == nullptr || *v == 0) return std::nullopt;
        return std::string(v);
    };
    if (auto v = env("ZZ_BINANCE_API_DOMAIN")) s.binance_api_domain = *v;
    if (auto v = env("ZZ_CTRADER_API_DOMAIN")) s.ctrader_api_domain = *v;
    if (auto v = env("ZZ_BINANCE_ARCHIVE_BASE")) s.archive_base = *v;
    if (auto v = env("ZZ_BROKER_SERVER_DOMAINS")) {
        // The view points into `v`, which outlives the loop; the items are copied into strings of
        // their own.
        std::string_view rest = *v;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            // Empty items are passed over: "a.com,,b.com," yields a.com and b.com. Blanks are not
            // trimmed, so " b.com" keeps its leading space.
            if (!item.empty()) s.broker_server_domains.emplace_back(item);
            // Without a further comma the view is emptied, which ends the loop. A trailing comma
            // is fine too, since substr accepts a start equal to the length.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return s;
}

// The shown symbol and interval are read from `config_`, not from the parameter, which has been
// moved from by then. This relies on `config_` being declared before them in the class. `config_`
// is const and keeps the values of creation after a switch.
ChartDataLazyLoader::ChartDataLazyLoader(LazyLoadConfig config, std::shared_ptr<const ChartContext> ctx)
    : config_(std::move(config)),
      ctx_(std::move(ctx)),
      current_symbol_(config_.symbol),
      current_interval_(config_.interval) {}

// Returns a copy, as a reference would be read after the lock is released while a switch may be
// writing the string.
std::string ChartDataLazyLoader::current_symbol() const {
    std::lock_guard l(symbol_mutex_);
    return current_symbol_;
}
std::string ChartDataLazyLoader::current_interval() const {
    std::lock_guard l(interval_mutex_);
    return current_interval_;
}
void ChartDataLazyLoader::set_current_symbol(std::string s) {
    std::lock_guard l(symbol_mutex_);
    current_symbol_ = std::move(s);
}
void ChartDataLazyLoader::set_current_interval(std::string s) {
    std::lock_guard l(interval_mutex_);
    current_interval_ = std::move(s);
}
std::vector<Candle> ChartDataLazyLoader::candles() const {
    std::lock_guard l(candles_mutex_);
    return candles_;
}
// Two binary searches bound the stretch, both ends included: of candles at 60000, 120000 and
// 180000, a = 60000 and b = 120000 give the first two. With a > b the second search stops where it
// starts and the result is empty.
std::vector<Candle> ChartDataLazyLoader::candles_between(std::int64_t a, std::int64_t b) const {
    std::lock_guard l(candles_mutex_);
    // The list is kept sorted by time (every merge sorts it).
    const auto by_time = [](const Candle& c, std::int64_t t) { return c.time < t; };
    const auto first = std::lower_bound(candles_.begin(), candles_.end(), a, by_time);
    const auto last = std::upper_bound(first, candles_.end(), b, [](std::int64_t t, const Candle& c) { return t < c.time; });
    return std::vector<Candle>(first, last);
}
void ChartDataLazyLoader::set_web_request(std::shared_ptr<HttpClient> client) {
    std::lock_guard l(web_mutex_);
    web_request_ = std::move(client);
}
std::shared_ptr<HttpClient> ChartDataLazyLoader::web_request() const {
    std::lock_guard l(web_mutex_);
    return web_request_;
}
void ChartDataLazyLoader::set_app_handle(AppHandle app) {
    std::lock_guard l(app_mutex_);
    app_ = std::move(app);
}
std::int64_t ChartDataLazyLoader::history_end_ms() const {
    std::lock_guard l(end_mutex_);
    return history_end_ms_;
}
// The end only moves forward here, so an older page finishing late cannot pull it back;
// `forget_series` sets it to 0 again.
void ChartDataLazyLoader::raise_history_end(std::int64_t t) {
    std::lock_guard l(end_mutex_);
    history_end_ms_ = std::max(history_end_ms_, t);
}
std::int64_t ChartDataLazyLoader::oldest_loaded_ms() const {
    std::lock_guard l(oldest_mutex_);
    return oldest_loaded_ms_;
}
// Called on a switch, before candles of the new series are merged. The list, its last bucket and
// its oldest time are reset while the list's lock is held, so code that takes that lock first does
// not find an empty list beside the earlier series' bucket.
void ChartDataLazyLoader::forget_series() {
    {
        std::lock_guard l(candles_mutex_);
        candles_.clear();
        std::lock_guard b(bucket_mutex_);  // `candles` before `last_bucket_ms`
        last_bucket_ms_.reset();
        std::lock_guard o(oldest_mutex_);
        oldest_loaded_ms_ = 0;
    }
    {
        std::lock_guard l(end_mutex_);
        history_end_ms_ = 0;
    }
    std::lock_guard l(m1_mutex_);
    // The forming one-minute candle was built from the earlier series' prices and must not be
    // carried on.
    m1_forming_.reset();
}

void ChartDataLazyLoader::mark_request() {
    std::lock_guard l(request_mutex_);
    // The steady clock is used because idle time is measured from this point, and a change of the
    // system time must not shorten or stretch it.
    last_request_at_ = std::chrono::steady_clock::now();
}

// Without a handle the event is dropped silently. The lock is held during the send, so a caller
// must not already hold `app_mutex_`.
void ChartDataLazyLoader::emit(std::string_view name, std::string payload) {
    std::lock_guard l(app_mutex_);
    if (app_) app_->emit(name, std::move(payload));
}

void ChartDataLazyLoader::emit_chart_data_updated(std::span<const Candle> candles, std::string_view update_type) {
    if (candles.empty()) {
        base::log::out("⚠️ [LazyLoader->Frontend] Skipping emit: candles array is empty!");
        return;
    }
    // The handle is used directly below instead of through `emit`, which would lock this
    // non-recursive mutex a second time. The symbol and interval locks are taken inside it, so
    // code holding one of those must not go on to take this one.
    std::lock_guard l(app_mutex_);
    if (!app_) {
        base::log::out("⚠️ [LazyLoader->Frontend] app_handle is None! Cannot emit for {}", config_.symbol);
        return;
    }
    // The event names the series shown now, which after a switch differs from the one in
    // `config_`.
    const std::string symbol = current_symbol();
    const std::string interval = current_interval();
    app_->emit("chart_data_updated", chart_data_payload(symbol, interval, candles, update_type));
}

void ChartDataLazyLoader::emit_history_start(std::int64_t oldest) {
    records::json::JsonWriter w;
    w.begin_object();
    w.key("symbol");
    w.string_value(current_symbol());
    w.key("timeframe");
    w.string_value(current_interval());
    w.key("timestamp");
    w.i64_value(oldest);
    w.end_object();
    emit("chart_history_start", w.take());
}

// Brings the bars formed from live prices into a list of known history. "historical" lists come
// back as they are, not even sorted, because live bars belong to the newest end.
std::vector<Candle> ChartDataLazyLoader::merge_live_candles(std::string_view data_type, std::vector<Candle> known) {
    if (data_type != "initial" && data_type != "recent") return known;
    {
        std::lock_guard l(candles_mutex_);
        const std::int64_t end = history_end_ms();  // `candles` before `history_end_ms`
        for (const Candle& c : candles_) {
            // The comparison is strict: with the end at 120000, a held bar at 120000 is left to
            // the history and one at 180000 is appended.
            if (c.time > end) known.push_back(c);
        }
    }
    sort_unique(known);
    return known;
}

// Puts a block in order, replaces the stretch it covers in the list, then emits it and hands it to
// the feed. The feed comes last because it takes the block by move. When the block is empty, at
// first or after cleaning, nothing is emitted, not even `history_start`.
void ChartDataLazyLoader::merge_and_emit_candles(std::vector<Candle> block, std::string_view update_type,
                                                 std::optional<std::int64_t> history_start) {
    if (shutdown_.load() || block.empty()) return;
    const auto earlier = [](const Candle& a, const Candle& b) { return a.time < b.time; };
    const auto same_time = [](const Candle& a, const Candle& b) { return a.time == b.time; };
    // Equal neighbours count as out of order, so a block with duplicates also goes through the
    // sort and the removal below.
    const auto in_order = [](const std::vector<Candle>& v) {
        return std::adjacent_find(v.begin(), v.end(), [](const Candle& a, const Candle& b) { return a.time >= b.time; }) ==
               v.end();
    };
    // Done before the order check, because two bars may land on the same minute.
    for (Candle& c : block) c.time = bucket_start(c.time, kMinuteMs);
    // A page of history is up to 100,000 candles in order: sorted only when it is not.
    if (!in_order(block)) {
        // The sort is stable and `unique` keeps the first of a run, so of two bars with the same
        // time the one that came earlier in the block stays.
        std::stable_sort(block.begin(), block.end(), earlier);
        block.erase(std::unique(block.begin(), block.end(), same_time), block.end());
    }
    // A bar needs a positive time and a positive open or close: open 0 with close 5 stays, both 0
    // goes. Written as a negation, the test also drops a bar whose open and close are NaN.
    std::erase_if(block, [](const Candle& c) { return !(c.time > 0 && (c.open > 0 || c.close > 0)); });
    // Cleaning may have removed the last bar, and front() and back() below need one.
    if (block.empty()) return;
    {
        std::lock_guard l(candles_mutex_);
        const std::int64_t first = block.front().time, last = block.back().time;
        // The whole span is cleared, not just matching times: a held bar between the block's first
        // and last time disappears even when the block has none at that time. The block is taken
        // as the full truth for its stretch.
        std::erase_if(candles_, [&](const Candle& c) { return c.time >= first && c.time <= last; });
        // An older page goes in front and a newer one behind without a sort.
        if (candles_.empty() || candles_.back().time < first) {
            candles_.insert(candles_.end(), block.begin(), block.end());
        } else if (last < candles_.front().time) {
            candles_.insert(candles_.begin(), block.begin(), block.end());
        } else {
            // Reached when the block falls into a gap, such as minutes 2 to 4 between held minutes
            // 1 and 5.
            candles_.insert(candles_.end(), block.begin(), block.end());
            std::stable_sort(candles_.begin(), candles_.end(), earlier);
            candles_.erase(std::unique(candles_.begin(), candles_.end(), same_time), candles_.end());
        }
    }
    // The chart first: merging a long page into the executors' store takes
    // about as long as writing the event, and what they compute from it
    // follows in batches of its own.
    emit_chart_data_updated(block, update_type);
    // Where the history starts goes with its page: the chart stops asking
    // for older pages without waiting for the executors' merge.
    if (history_start) emit_history_start(*history_start);
    // The executors keep one-minute candles only: a longer chart's bars stay out.
    if (ctx_->feed && is_one_minute_interval(current_interval()))
        ctx_->feed->merge_m1_candles(current_symbol(), std::move(block));
}

// ---- cache ----

std::expected<std::filesystem::path, std::string> chart_cache_file(const ChartContext& ctx, std::string_view symbol,
                                                                   std::string_view interval) {
    const std::filesystem::path history =
        ctx.settings.history_folder ? ctx.settings.history_folder() : storage::history_folder();
    return storage::candle_cache_file(history, symbol, interval);
}

// The file is chosen by what the loader shows at this moment, so the block must belong to that
// series. An unknown type is refused before the empty check, so it fails even without candles; an
// empty block of a known type succeeds and touches no file.
std::expected<void, std::string> cache_candles(ChartDataLazyLoader& loader, std::vector<Candle> block,
                                               std::string_view data_type) {
    const std::string symbol = loader.current_symbol();
    const std::string interval = loader.current_interval();
    if (!known_data_type(data_type)) return std::unexpected(std::string("Invalid data type"));
    if (block.empty()) return {};
    auto file = chart_cache_file(loader.context(), symbol, interval);
    if (!file) return std::unexpected("Failed to write file: " + file.error());
    return storage::merge_into_candle_file(*file, std::move(block));
}

std::expected<std::vector<Candle>, std::string> load_chart_cache(const ChartContext& ctx, std::string_view symbol,
                                                                 std::string_view interval, std::int64_t from,
                                                                 std::int64_t to, std::uint64_t limit) {
    auto file = chart_cache_file(ctx, symbol, interval);
    if (!file) return std::unexpected("Failed to read file: " + file.error());
    return storage::load_candle_range(*file, from, to, limit);
}

// ---- commands ----

std::expected<bool, std::string> create_lazy_loader(const std::shared_ptr<const ChartContext>& ctx,
                                                    const std::string& instance_id, const LazyLoadConfig& config,
                                                    const AppHandle& app) {
    ChartHost& host = *ctx->host;
    // A second creation under the same id succeeds without looking at its config; the loader
    // already there keeps its own.
    if (host.has_loader(instance_id)) return true;
    // Asks at most ten times, pausing while the provider syncs: with the default pause of 500 ms
    // that is up to 5 seconds on the calling thread. If the symbol is still unknown after that,
    // creation goes on; only a provider that is not syncing rejects it.
    for (int waits = 0; waits < 10; ++waits) {
        const SymbolCheck check = host.check_symbol(config.symbol);
        // Without a manager there is nothing to check against, and the loader is created
        // unchecked.
        if (!check.have_manager || check.known) break;
        if (!check.syncing) {
            base::log::out("⚠️ ChartDataLazyLoader: Symbol {} not found in provider {}, rejecting creation",
                           config.symbol, check.provider);
            return std::unexpected(fmt::format("Symbol {} not supported by current provider", config.symbol));
        }
        base::log::out("⏳ ChartDataLazyLoader: Provider is syncing, waiting for symbol {}...", config.symbol);
        std::this_thread::sleep_for(ctx->settings.symbol_wait);
    }
    auto loader = std::make_shared<ChartDataLazyLoader>(config, ctx);
    // The lookup above is no guarantee, since another creation may have taken the id during the
    // wait. The host's answer decides.
    bool inserted = false;
    auto web = host.insert_loader(instance_id, loader, app, inserted);
    if (!web) {
        base::log::out("❌ ChartDataLazyLoader: Failed to initialize WebRequest service for instance {}", instance_id);
        return std::unexpected(std::string("Failed to initialize WebRequest service"));
    }
    // The other loader won: this one is let go without having started its tasks.
    if (!inserted) return true;
    // The web service and the event handle are set before the tasks start, so the tasks find both
    // in place.
    loader->set_web_request(std::move(web));
    loader->set_app_handle(app);
    loader->start_tasks();
    if (app) {
        // Keys in this order, as the chart reads them.
        records::json::JsonWriter w;
        w.begin_object();
        w.key("symbol");
        w.string_value(config.symbol);
        w.key("interval");
        w.string_value(config.interval);
        w.key("action");
        w.string_value("setup_network_listeners");
        w.end_object();
        app->emit("rust_setup_network_listeners", w.take());
    }
    loader->set_current_symbol(config.symbol);
    loader->set_current_interval(config.interval);
    base::log::out("🦀 ChartDataLazyLoader: Created and Initialized instance {}", instance_id);
    return true;
}

// An absent symbol or interval is left alone, and one equal to the current value does not count as
// a switch, so the candles stay.
std::expected<bool, std::string> sync_lazy_loader(ChartHost& host, const std::string& instance_id,
                                                  const std::optional<std::string>& symbol,
                                                  const std::optional<std::string>& interval) {
    auto loader = host.find_loader(instance_id);
    if (!loader) return std::unexpected(std::string("Loader instance not found"));
    // Kept from before the change, because the feed must be told the symbol that is no longer
    // shown.
    const std::string shown = loader->current_symbol();
    const bool other_symbol = symbol && *symbol != shown;
    const bool other_interval = interval && *interval != loader->current_interval();
    if (symbol) loader->set_current_symbol(*symbol);
    if (interval) loader->set_current_interval(*interval);
    // The candles held are another series': kept, the next fetch would
    // serve them (and cache them) as the new one's.
    if (other_symbol || other_interval) loader->forget_series();
    const auto& feed = loader->context().feed;
    // A change of interval alone keeps the symbol open for the feed.
    if (other_symbol && feed) feed->symbol_closed(shown);
    return true;
}

// The loader leaves the map first, so that no later lookup finds it while it stops. The local
// pointer keeps it alive until the feed has been told.
std::expected<bool, std::string> cleanup_lazy_loader(ChartHost& host, const std::string& instance_id) {
    auto loader = host.remove_loader(instance_id);
    if (!loader) return std::unexpected(std::string("Loader instance not found"));
    loader->shutdown();
    if (const auto& feed = loader->context().feed) feed->symbol_closed(loader->current_symbol());
    return true;
}

}  // namespace zz::chart
