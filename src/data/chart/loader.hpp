#pragma once
// One chart's lazy loader: its configuration, the in-memory candle list, the
// current symbol and interval, the live-price channel the market manager
// feeds and the handle its events leave through. Shared by the commands, its
// own background tasks and the fetches in flight (a std::shared_ptr).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/chart/candles.hpp"
#include "data/chart/http.hpp"
#include "records/chart_records.hpp"
#include "runtime/event_sink.hpp"
#include "time_utils/market_clock.hpp"

namespace zz::chart {

using records::LazyLoadConfig;

// Deployment settings the loaders read.
struct ChartSettings {
    // How a base URL is recognised as the Binance / cTrader service or the broker server.
    std::string binance_api_domain = "binance.com";
    std::string ctrader_api_domain = "ctrader.com";
    std::vector<std::string> broker_server_domains;
    // Scheme and host of the public kline archive, and its first published month.
    std::string archive_base = "https://data.binance.vision";
    std::int64_t archive_first_ms = 1'501'545'600'000;  // 2017-08-01 00:00 UTC
    std::size_t archive_concurrency = 4;
    // History pages of one fetch asked for at once.
    std::size_t history_concurrency = 4;
    std::size_t max_page_bytes = 64u << 20;
    std::size_t max_archive_bytes = 128u << 20;
    std::size_t max_archive_entry_bytes = 512u << 20;
    std::chrono::milliseconds retry_pause{3000};
    std::chrono::milliseconds symbol_wait{500};
    // The History folder of the candle cache; none: that of the connected account.
    std::function<std::filesystem::path()> history_folder;

    // From the environment: ZZ_BINANCE_API_DOMAIN, ZZ_CTRADER_API_DOMAIN,
    // ZZ_BROKER_SERVER_DOMAINS (comma separated), ZZ_BINANCE_ARCHIVE_BASE.
    static ChartSettings from_environment();
};

// The executors' one-minute candle store and their updates.
class CandleFeed {
public:
    virtual ~CandleFeed() = default;
    virtual void on_new_m1_candle(std::string_view symbol, const Candle& candle) = 0;
    virtual void on_forming_candle(std::string_view symbol, const Candle& candle) = 0;
    virtual void merge_m1_candles(std::string_view symbol, std::vector<Candle> block) = 0;
    virtual void prune_m1_cache(std::string_view symbol, std::size_t keep) = 0;
    // A loader no longer shows the symbol (released, or switched to another).
    virtual void symbol_closed(std::string_view /*symbol*/) {}
};

// cTrader trend bars of the connected account.
class TrendBarSource {
public:
    virtual ~TrendBarSource() = default;
    [[nodiscard]] virtual std::expected<std::vector<Candle>, std::string> trend_bars(const std::string& symbol,
                                                                                   const std::string& interval,
                                                                                   std::int64_t from,
                                                                                   std::int64_t to) = 0;
};

// The active market manager's view of a symbol at creation.
struct SymbolCheck {
    bool have_manager = false;  // false: no check is made
    bool known = false;
    bool syncing = false;
    std::string provider;
};

class ChartDataLazyLoader;
struct LoaderTasks;
using LoaderPtr = std::shared_ptr<ChartDataLazyLoader>;

// What the application supplies: the loader map, the active connection's
// market manager, the web-request service and the cTrader connection.
class ChartHost {
public:
    virtual ~ChartHost() = default;
    virtual SymbolCheck check_symbol(const std::string& symbol) = 0;
    virtual bool has_loader(const std::string& id) = 0;
    // Registers the loader unless the id is taken; the web-request service
    // (created on first use) is handed back, or none when it cannot be made
    // (then nothing is registered). `inserted` false: an earlier one won.
    virtual std::shared_ptr<HttpClient> insert_loader(const std::string& id, const LoaderPtr& loader,
                                                      const AppHandle& app, bool& inserted) = 0;
    virtual LoaderPtr find_loader(const std::string& id) = 0;
    virtual LoaderPtr remove_loader(const std::string& id) = 0;
    // None: no cTrader connection is registered.
    virtual std::shared_ptr<TrendBarSource> ctrader() = 0;
};

// What every loader of the application shares.
struct ChartContext {
    ChartSettings settings;
    std::shared_ptr<ChartHost> host;
    std::shared_ptr<CandleFeed> feed;  // none: nothing is handed on
    std::shared_ptr<time_utils::MarketClock> clock;
    // The application's connection flag (established and authenticated).
    std::function<bool()> is_active;
};

inline constexpr std::chrono::seconds kChartPruneIdle{600};
inline constexpr std::size_t kChartRetentionCandles = 15'000;

class ChartDataLazyLoader : public std::enable_shared_from_this<ChartDataLazyLoader> {
public:
    ChartDataLazyLoader(LazyLoadConfig config, std::shared_ptr<const ChartContext> ctx);
    ~ChartDataLazyLoader();
    ChartDataLazyLoader(const ChartDataLazyLoader&) = delete;
    ChartDataLazyLoader& operator=(const ChartDataLazyLoader&) = delete;

    const LazyLoadConfig& config() const { return config_; }
    const ChartContext& context() const { return *ctx_; }

    std::string current_symbol() const;
    std::string current_interval() const;
    void set_current_symbol(std::string s);
    void set_current_interval(std::string s);

    // Hands a live price (its symbol, ms or 0 for the server clock) to the
    // live-candle task; never waits. Dropped after shutdown and when the
    // loader no longer shows that symbol.
    void push_live_price(std::string_view symbol, std::int64_t timestamp, double price);
    // Stops the tasks and drops the live-price sender; may run more than once.
    void shutdown();
    bool is_shut_down() const { return shutdown_.load(); }

    // Starts the live-candle and prune tasks (once).
    void start_tasks(std::chrono::seconds prune_idle = kChartPruneIdle,
                     std::size_t retention = kChartRetentionCandles);

    // ---- cells, each under its own lock ----
    std::vector<Candle> candles() const;
    // The candles with a <= time <= b (a copy of that stretch only).
    std::vector<Candle> candles_between(std::int64_t a, std::int64_t b) const;
    void set_web_request(std::shared_ptr<HttpClient> client);
    std::shared_ptr<HttpClient> web_request() const;
    void set_app_handle(AppHandle app);
    std::int64_t history_end_ms() const;
    std::int64_t oldest_loaded_ms() const;
    void mark_request();
    // Drops what is held of the series shown before a symbol or interval switch.
    void forget_series();

    // One live price (the live-candle task's step); failure texts
    // "Market closed (authorized break)" and "No candles available".
    std::expected<void, std::string> apply_live_price(double price, std::int64_t timestamp);
    // The prune step of the prune task, once the loader was idle long enough.
    void prune(std::size_t retention);
    // Prune when the last fetch is older than `idle`; true when pruned.
    bool prune_if_idle(std::chrono::steady_clock::duration idle, std::size_t retention);

    // Merges a fetched block into the list, emits it (`chart_data_updated`),
    // then `history_start` where given, and hands it to the executors; does
    // not fail.
    void merge_and_emit_candles(std::vector<Candle> block, std::string_view update_type,
                                std::optional<std::int64_t> history_start = std::nullopt);
    void emit_chart_data_updated(std::span<const Candle> candles, std::string_view update_type);
    // `chart_history_start`: the history holds nothing older than `oldest`
    // (symbol, timeframe, timestamp).
    void emit_history_start(std::int64_t oldest);
    // "initial" and "recent": the list's candles after `history_end_ms` appended, normalised.
    std::vector<Candle> merge_live_candles(std::string_view data_type, std::vector<Candle> known);
    void raise_history_end(std::int64_t t);

private:
    friend struct LoaderTasks;
    std::pair<bool, std::int64_t> check_candle_boundary(std::int64_t t);
    std::expected<Candle, std::string> emit_new_candle(std::int64_t bucket, double price);
    void feed_one_minute(std::int64_t t, double price);
    void emit(std::string_view name, std::string payload);

    const LazyLoadConfig config_;
    const std::shared_ptr<const ChartContext> ctx_;

    mutable std::mutex web_mutex_;
    std::shared_ptr<HttpClient> web_request_;
    mutable std::mutex oldest_mutex_;
    std::int64_t oldest_loaded_ms_ = 0;
    mutable std::mutex symbol_mutex_;
    std::string current_symbol_;
    mutable std::mutex interval_mutex_;
    std::string current_interval_;
    std::atomic<bool> shutdown_{false};
    mutable std::mutex candles_mutex_;
    std::vector<Candle> candles_;
    mutable std::mutex app_mutex_;
    AppHandle app_;
    mutable std::mutex request_mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_request_at_;
    mutable std::mutex bucket_mutex_;
    std::optional<std::int64_t> last_bucket_ms_;
    mutable std::mutex end_mutex_;
    std::int64_t history_end_ms_ = 0;
    // The one-minute candle formed from the live prices for the executors
    // when the chart's own candles are longer.
    std::mutex m1_mutex_;
    std::optional<Candle> m1_forming_;
    std::string m1_symbol_;

    // The live-price channel and the two tasks (live.cpp).
    std::shared_ptr<LoaderTasks> tasks_;
};

// The commands' bodies.
[[nodiscard]] std::expected<bool, std::string> create_lazy_loader(const std::shared_ptr<const ChartContext>& ctx,
                                                                  const std::string& instance_id,
                                                                  const LazyLoadConfig& config, const AppHandle& app);
[[nodiscard]] std::expected<bool, std::string> sync_lazy_loader(ChartHost& host, const std::string& instance_id,
                                                                const std::optional<std::string>& symbol,
                                                                const std::optional<std::string>& interval);
[[nodiscard]] std::expected<bool, std::string> cleanup_lazy_loader(ChartHost& host, const std::string& instance_id);

// The candle cache file of a series of this loader's context.
std::expected<std::filesystem::path, std::string> chart_cache_file(const ChartContext& ctx, std::string_view symbol,
                                                                   std::string_view interval);
// Persists a fetched block ("initial", "recent" or "historical" only, else
// "Invalid data type").
[[nodiscard]] std::expected<void, std::string> cache_candles(ChartDataLazyLoader& loader,
                                                             std::vector<Candle> block, std::string_view data_type);
// The newest cached rows within [from, to], at most `limit`.
[[nodiscard]] std::expected<std::vector<Candle>, std::string> load_chart_cache(const ChartContext& ctx,
                                                                               std::string_view symbol,
                                                                               std::string_view interval,
                                                                               std::int64_t from, std::int64_t to,
                                                                               std::uint64_t limit);

// Result of a fetch: a list only when the caller asked for the candles back.
using ChartHistoryResult = std::expected<std::optional<std::vector<Candle>>, std::string>;

// The kinds of history request, exactly so written: "initial", "recent"
// and "historical".
inline bool known_data_type(std::string_view t) { return t == "initial" || t == "recent" || t == "historical"; }

// Fills the loader with history for [from, to]. Blocks (network, files):
// run it on the blocking pool. `attempts`: requests of one page before the
// source counts as failed (a caller serving its cache meanwhile asks once).
// Another `data_type` than the known ones fails with "Invalid data type",
// before anything is read or asked.
ChartHistoryResult fetch_chart_history(std::string_view data_type, const LoaderPtr& loader, std::int64_t from,
                                       std::int64_t to, std::uint32_t count, bool return_candles,
                                       std::uint32_t attempts = 3);

}  // namespace zz::chart
