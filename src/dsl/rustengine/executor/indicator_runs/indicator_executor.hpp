#pragma once
// The indicator executor: runs built-in and compiled indicators over candle
// series, keeps the live module instances and the caches that make repeated
// runs cheap, the registered indicator instances of every chart, the batch
// run of a symbol with its indicator-batch events, and the upkeep of all of
// it after a history prune or a connection change.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/manager/symbol_registry.hpp"
#include "dsl/rustengine/executor/engine/candles.hpp"
#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/executor/indicator_runs/module_refs.hpp"
#include "records/engine_results.hpp"
#include "records/indicator_requests.hpp"
#include "runtime/event_sink.hpp"

namespace zz::executor {

using records::IndicatorSeriesResult;
using SeriesValues = std::vector<double>;
using SeriesSet = std::vector<SeriesValues>;
using SharedValues = std::shared_ptr<const SeriesValues>;
using SharedSeriesSet = std::shared_ptr<const SeriesSet>;
using SharedNames = std::shared_ptr<const std::vector<std::string>>;

// The last outputs of one instance, kept so the next run over the same
// candles plus a few new ones resumes at the last known candle.
struct RunResultEntry {
    SharedValues primary;
    SharedSeriesSet all;
    SharedNames names;
    bool multi = false;
    std::int64_t last_time = 0;
    std::uint64_t count = 0;
    std::int64_t first_time = 0;
    // The revision of the history the candles came from (M1Cache::Held).
    std::uint64_t revision = 0;
};

struct IndicatorRunInput {
    std::string reference;
    std::string instance_id;
    UserParams parameters;
    std::optional<nlohmann::json> display;
    std::string symbol;
    std::string timeframe;
    CandleList candles;
    // The revision of the history `candles` were taken from: an incremental
    // run resumes only from a result of the same revision.
    std::uint64_t history_revision = 0;
    bool incremental = false;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> backtest_id;
    // How deep inside other indicators' sub-indicator calls this run is.
    unsigned depth = 0;
};

// What a compiled indicator's output buffer holds.
struct DecodedOutput {
    SeriesValues values;
    std::optional<SeriesSet> series;
    std::optional<std::vector<std::string>> series_names;
    bool multi_series = false;
};
DecodedOutput decode_output_buffers(std::span<const double> buffer, std::size_t n,
                                    const std::vector<std::string>* declared_names);

// The display name of an instance: its id after the last "__", without the
// built-in prefixes and ".tbc".
std::string indicator_display_name(std::string_view instance_id);

struct IndicatorExecutorOptions {
    WorkspaceRootFn workspace_root;  // empty: the application's workspace root
    // Started at the end of every batch (the strategies of the symbol).
    std::function<void(const std::string& symbol)> spawn_strategy_updates;
    // Runs event tasks (the shared runtime by default).
    std::function<void(std::function<void()>)> post;
    // Also emptied by clear_executor_caches (the update throttle).
    std::function<void()> on_clear;
    std::chrono::milliseconds call_deadline{5000};
    // Once set, every call of the executor's modules is stopped (none: never).
    std::shared_ptr<const std::atomic<bool>> stop;
    // Custom sub-indicators inside sub-indicators stop at this depth.
    unsigned max_sub_depth = 4;
    // Worker threads of the batch pool; 0 takes the machine's.
    int pool_threads = 0;
};

class IndicatorExecutor;

// The ten sub-indicator functions of one instance of a module of this role
// (an indicator's or a strategy's).
// Gives a strategy instance's bridge the bars of its next tick: the bars
// before `start_index` are the ones it was given last time, so only the rest
// are copied, and results cached for earlier bars are let go. Given the
// instance's memory, the built-in indicators with a feed there are brought
// up to these bars and their newest values written into it. `settled`: the
// caller vouches that a bar, once it is no longer the newest, keeps its
// values while it stays in the window (which only loses bars at its front
// and gains them at its end); a start over on bars that moved on is then
// known by the bars' times, without comparing the bars themselves.
void set_strategy_bridge_bars(const wasm::HostContextHandle& ctx, std::span<const Candle> candles,
                              std::int32_t start_index, const std::string& symbol,
                              std::span<std::uint8_t> memory = {}, bool settled = false);

wasm::HostBodyFactory make_indicator_bridge_bodies(IndicatorExecutor& executor, const wasm::HostContextHandle& ctx,
                                                   wasm::ModuleRole role);

class IndicatorExecutor {
public:
    IndicatorExecutor(IndicatorExecutorOptions options, M1Cache& candles, market::SymbolMetadataRegistry& symbols);
    ~IndicatorExecutor();
    IndicatorExecutor(const IndicatorExecutor&) = delete;
    IndicatorExecutor& operator=(const IndicatorExecutor&) = delete;

    void set_app_handle(AppHandle handle);
    // Stores the handle when none is stored yet (the first caller's).
    void offer_app_handle(const AppHandle& handle);
    M1Cache& m1() { return candles_; }
    market::SymbolMetadataRegistry& symbols() { return symbols_; }
    const WorkspaceRootFn& workspace_root() const { return options_.workspace_root; }
    unsigned max_sub_depth() const { return options_.max_sub_depth; }

    // One run; synchronous.
    [[nodiscard]] std::expected<IndicatorSeriesResult, std::string> run_indicator(const IndicatorRunInput& input);
    // Runs on the parallel pool; outcomes in input order.
    std::vector<std::expected<IndicatorSeriesResult, std::string>> run_parallel(
        const std::vector<IndicatorRunInput>& inputs);

    // Registered instances per chart "{symbol}::{timeframe}".
    void register_indicator_instance(const std::string& symbol, const std::string& timeframe,
                                     StrategyRequest request);
    void unregister_indicator_instance(const std::string& symbol, const std::string& timeframe,
                                       const std::string& instance_id);
    std::vector<StrategyRequest> registered(const std::string& symbol, const std::string& timeframe) const;
    // Whether an instance is registered on the symbol at any timeframe, its
    // key compared as the candle store compares it.
    bool uses_symbol(const std::string& symbol) const;
    // Told of the symbol an instance was unregistered from, once it is, so
    // what was kept for it can be let go (replaces the one told before).
    void set_symbol_left(std::function<void(const std::string& symbol)> left);
    // Lets go of what is kept for the symbol's live runs: their last
    // results, folded candles and candle times (a back-test's stay).
    void forget_symbol(const std::string& symbol);

    // Every registered indicator of the symbol, one indicator-batch per timeframe.
    void emit_indicator_batch(const std::string& symbol);
    struct WorkItem {
        std::string timeframe;
        StrategyRequest request;
        CandleList candles;
        std::uint64_t revision = 0;
    };
    std::vector<std::pair<std::string, IndicatorSeriesResult>> batch_indicator_work(
        const std::vector<WorkItem>& items, const std::string& symbol);
    // What runs at the end of every batch, for the strategy engine built
    // after this executor (replaces the option of the same name).
    void set_strategy_updates(std::function<void(const std::string& symbol)> spawn);
    // The market, symbol and environment functions of every indicator
    // instance built from now on (the strategy engine's); none: placeholders.
    void set_market_bodies(std::function<wasm::HostBodyFactory(const wasm::HostContextHandle&)> bodies);

    // The timeframe's candles folded from these minutes through the one
    // folded-candle store that indicator runs and strategy runs share; a
    // one-minute or unknown timeframe is the minutes themselves. `revision`:
    // that of the minutes' history; on another one the fold starts over.
    std::vector<Candle> aggregated_candles(const std::string& symbol, const std::string& timeframe,
                                           const CandleList& m1, std::uint64_t revision = 0);

    // After the chart loader pruned a symbol's history.
    void sync_indicator_cache(const std::string& symbol, std::uint64_t kept, std::int64_t new_first_ts);
    void trim_aggregated_candle_cache(const std::string& symbol, std::uint64_t kept);
    void emit_history_pruned(const std::string& symbol, std::int64_t new_first_ts);
    // The active connection stopped: everything derived from its data goes.
    void clear_executor_caches();
    // A .tbc file was rebuilt or changed.
    void invalidate_module_caches(std::string_view reference);

    // Inspection.
    std::optional<RunResultEntry> run_result(const std::string& key) const;
    std::optional<std::vector<Candle>> aggregated(const std::string& symbol, const std::string& timeframe) const;
    bool has_instance(const std::string& key) const;
    std::size_t instance_count() const;

    struct Impl;

private:
    IndicatorExecutorOptions options_;
    M1Cache& candles_;
    market::SymbolMetadataRegistry& symbols_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zz::executor
