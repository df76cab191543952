#pragma once
// The strategy pass of one back-test: its own one-minute candle window, the
// bars of the run's timeframe built from it, and the run's strategy over the
// newest bars through the executors, with script output collected instead of
// emitted. Every call into the executors is in strategy_pass.cpp.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/manager/symbol_registry.hpp"
#include "dsl/rustengine/executor/engine/backtest_strategy.hpp"
#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "records/candle.hpp"
#include "records/engine_results.hpp"
#include "records/indicator_requests.hpp"

namespace zz::executor {
class IndicatorExecutor;
}


namespace zz::tester {

using records::Candle;

struct PassOutput {
    std::optional<nlohmann::ordered_json> strategy;      // the run's payload, none without a strategy
    std::vector<nlohmann::json> indicators;              // results of the indicator requests (keys sorted)
    std::vector<nlohmann::ordered_json> logs;            // {"msg", "lvl", "source", "timestamp"}
};

class StrategyPass {
public:
    static constexpr std::size_t kStoreLimit = 2000;
    static constexpr std::size_t kWindowLimit = 1000;

    // Once `stop` is set, every call into the pass's modules is stopped;
    // a call that runs past `call_deadline` is stopped and fails.
    StrategyPass(std::string run_id, std::string symbol, std::string timeframe, executor::StrategyLoader loader,
                 std::shared_ptr<market::SymbolMetadataRegistry> symbols,
                 std::shared_ptr<const std::atomic<bool>> stop = nullptr,
                 std::chrono::milliseconds call_deadline = std::chrono::milliseconds(5000));
    ~StrategyPass();

    // The window's starting candles (the warm-up history), replacing any.
    void seed(std::vector<Candle> m1);
    // Where the strategy's trade calls go; none refuses them (they return 0
    // with a line in the log), as during the warm-up.
    void set_trade(std::shared_ptr<executor::StrategyTradeManager> trade);
    // Where the strategy's market reads (bid, ask, spread) come from; none: no quote.
    void set_market(std::shared_ptr<executor::StrategyMarket> market);

    // One pass: `bar` replaces the window's last candle when it has the same
    // time, else is appended. The strategy runs through the executors' run
    // path and its summary comes back as JSON.
    [[nodiscard]] std::expected<PassOutput, std::string> run(
        const std::optional<Candle>& bar, const std::optional<records::BatchIndicatorRequest>& strategy,
        const std::vector<records::BatchIndicatorRequest>& indicators, std::int64_t log_time);

    // The same pass for every playback tick: the strategy's instance is
    // resolved on the first call and the run builds no JSON; its summary and
    // output records stay in the pass until the next one.
    [[nodiscard]] std::expected<void, std::string> step(const Candle& bar,
                                                        const std::optional<records::BatchIndicatorRequest>& strategy,
                                                        std::int64_t log_time);
    // step() in parts, for a replay that makes the strategy's tick calls in
    // one entry of its module (BacktestStrategy::prepare_tick): step_start
    // does what comes before the strategy's run and answers the step's
    // outcome where it ends there (no strategy, or one that cannot run);
    // then step_run makes the run as step() does, or step_call names its
    // tick call (empty: step_run it must be) and step_called or, with the
    // call's failure, step_failed (which answers the step's) end it.
    [[nodiscard]] std::optional<std::expected<void, std::string>> step_start(
        const Candle& bar, const std::optional<records::BatchIndicatorRequest>& strategy, std::int64_t log_time);
    [[nodiscard]] std::expected<void, std::string> step_run();
    [[nodiscard]] std::expected<std::optional<executor::BacktestStrategy::TickCall>, std::string> step_call(
        std::span<std::uint8_t> memory);
    void step_called(std::span<const std::uint8_t> memory);
    [[nodiscard]] std::string step_failed(const std::string& error);
    // The instance of the strategy the steps run, once resolved; none without one.
    wasm::Instance* strategy_instance();
    // Keeps the strategy's runtime entered on this thread for the steps made
    // while the hold lives (resolving the strategy first); ends on this
    // thread, before the pass.
    [[nodiscard]] executor::BacktestStrategy::Hold hold(const std::optional<records::BatchIndicatorRequest>& strategy);
    // Resolves the strategy for the steps; its failure text when it cannot
    // be opened (a module file that is missing or unreadable).
    [[nodiscard]] std::expected<void, std::string> open(const records::BatchIndicatorRequest& strategy);
    // After a successful step: whether the strategy ran, its summary (as
    // run's PassOutput::strategy, keys sorted, reduced or full) and the
    // output records of the step.
    bool has_summary() const { return stepped_; }
    void write_summary(records::json::JsonWriter& w, bool reduced) const;
    void append_summary(std::string& out, bool reduced) const;
    // Every summary from now on is reduced (the strategy's run then reads
    // only the newest value of each of its lines); off until told.
    void summaries_reduced(bool on);
    const std::vector<nlohmann::ordered_json>& step_logs() const;

    // The indicator requests over the run's own bars (the warm-up's and every
    // one replayed since, the newest as it stands at this step), one result
    // per request that succeeded, in request order. The first step computes
    // every bar; each later one updates the newest bar of the previous result
    // (the executors' incremental path). Their script output joins the
    // step's logs.
    void step_indicators(const std::vector<records::BatchIndicatorRequest>& indicators);
    // Why requests of the last step_indicators gave no result, one text each.
    const std::vector<std::string>& indicator_failures() const { return indicator_failures_; }
    // The results of the last step_indicators as one JSON array, keys sorted;
    // `reduced` keeps each series' last value and the last timestamp, the
    // other members as the last full result of that request had them.
    void append_indicators(std::string& out, bool reduced) const;

    // Bars the strategy sees now, oldest first.
    std::span<const Candle> bars() const;
    // The run's own bars the indicators of the steps read, oldest first.
    const std::vector<Candle>& series() const { return *series_; }
    // Whether the steps keep those bars (they do unless told otherwise): a
    // run without indicator requests reads none of them, and they would grow
    // by a bar for every bar of its period. Told before the first step.
    void keep_series(bool keep) { keep_series_ = keep; }
    std::size_t stored() const { return store_.size() - store_from_; }

private:
    std::span<const Candle> store() const { return std::span<const Candle>(store_).subspan(store_from_); }
    void update_window(const Candle& bar);
    void resolve(const records::BatchIndicatorRequest& strategy);
    std::string failed(const std::string& error);
    void rebuild_bars();
    void refresh_last_bar();
    void sync_window();
    std::vector<std::expected<records::IndicatorSeriesResult, std::string>> run_indicators(
        const std::vector<records::BatchIndicatorRequest>& indicators, bool incremental,
        const std::shared_ptr<std::vector<Candle>>& candles);

    const std::string run_id_;
    const std::string symbol_;
    const std::string timeframe_;
    const std::uint32_t minutes_;
    std::shared_ptr<market::SymbolMetadataRegistry> symbols_;
    struct Capture;
    std::shared_ptr<Capture> capture_;
    executor::M1Cache unused_cache_;
    std::unique_ptr<executor::ExecutorEngine> engine_;
    std::unique_ptr<executor::IndicatorExecutor> indicators_;
    // The window is store_ from store_from_ on: the dropped candles leave in
    // blocks, not one at a time.
    std::vector<Candle> store_;
    std::size_t store_from_ = 0;
    // Bars of a timeframe above one minute; the one-minute bars are the
    // window's tail itself.
    std::vector<Candle> bars_;
    std::vector<Candle> folded_;  // scratch of the folds
    // The lean run of the strategy and the request it was resolved for.
    std::unique_ptr<executor::BacktestStrategy> lean_;
    bool summaries_reduced_ = false;
    std::optional<records::BatchIndicatorRequest> lean_for_;
    // The step in parts: whether its bars are settled (see step).
    bool step_settled_ = false;
    std::string lean_error_;
    bool stepped_ = false;
    // Since the last seed the strategy has been given bars (`settled_`), and
    // the window's times have only grown (`ordered_`).
    bool settled_ = false;
    bool ordered_ = true;
    // The bars as the indicator runs read them; only the newest bar is
    // rewritten while the rest of the window stays as it was.
    std::shared_ptr<std::vector<Candle>> window_ = std::make_shared<std::vector<Candle>>();
    bool window_dirty_ = true;
    // Per indicator request: the last step's result, and the text of its
    // last full result around its series and timestamps.
    struct IndicatorSlot {
        std::optional<records::IndicatorSeriesResult> result;
        std::string head, middle, tail;  // before "series", between, after "timestamps"
        bool has_look = false;
        // A built-in indicator, resolved once and updated here directly: its
        // own one-bar continuation of the previous result's series.
        bool resolved = false;
        const indicators::NativeIndicator* native = nullptr;
        // Its one-bar continuation, where it has one; `updated`: the last
        // step went through it (the result's timestamps then end a bar
        // early: the newest bar's time is the series' own).
        std::unique_ptr<indicators::SeriesUpdater> updater;
        bool updated = false;
        // How far past the newest bar's time the updated series end.
        std::int64_t ahead = 0;
        // The result's series as the last update wrote them, while the
        // result holds them alone (none once the result is replaced).
        indicators::SeriesList* own = nullptr;
        std::map<std::string, nlohmann::json> params;
        // What opens the reduced form, up to its first series, with room
        // behind it for copies in whole steps.
        std::string lead;
        std::size_t lead_len = 0;
    };
    void step_native(IndicatorSlot& slot, const records::BatchIndicatorRequest& req, bool full);
    std::vector<IndicatorSlot> indicator_slots_;
    std::vector<std::string> indicator_failures_;
    bool all_native_ = false;  // every request of the last step a built-in indicator
    // The end of an updated result's reduced form for the newest bar's time
    // (padded for copies in whole steps).
    mutable std::int64_t newest_time_ = std::numeric_limits<std::int64_t>::min();
    mutable std::array<char, 64> newest_{};
    mutable std::size_t newest_len_ = 0;
    // While every step goes through the updaters alone, the reduced form of
    // all results is the same text around each series' newest value: those
    // pieces are put together once a bar (and when the slots change), each
    // padded behind for copies in whole steps; a frame copies them and
    // writes the values between.
    struct JoinedPiece {
        std::size_t at = 0, len = 0;    // in joined_
        const indicators::Series* list = nullptr;  // whose newest value follows; none after the last
    };
    bool fast_step_ = false;           // the last step went through the updaters alone
    mutable bool joined_valid_ = false;  // the pieces are those of the slots as they are
    mutable std::int64_t joined_time_ = 0;
    mutable std::string joined_;
    mutable std::vector<JoinedPiece> pieces_;
    mutable std::size_t joined_room_ = 0;
    // Where the newest bar's time is in joined_, and that text's length.
    mutable std::vector<std::size_t> stamps_;
    mutable std::size_t stamp_len_ = 0;
    bool build_joined() const;
    bool joined_ready() const;
    // The run's own bars for the indicators of the steps: they only grow, so
    // each step is a one-bar update. The bucket's completed minutes are
    // folded once; the forming minute is folded onto them at each step.
    void advance_series(const Candle& m1);
    std::shared_ptr<std::vector<Candle>> series_ = std::make_shared<std::vector<Candle>>();
    std::optional<Candle> bucket_done_;
    std::int64_t minute_ = std::numeric_limits<std::int64_t>::min();
    Candle minute_bar_{};
    bool indicators_started_ = false;
    bool keep_series_ = true;
};

// What the executors hold for back-test runs, by run id.
class StrategyPassStore {
public:
    std::shared_ptr<StrategyPass> get(std::string_view run_id) const;
    void put(const std::string& run_id, std::shared_ptr<StrategyPass> pass);
    // Drops exactly the entry of this id.
    void purge(std::string_view run_id);
    // The same, only while the entry is still `pass` (a run started again
    // with the same id has its own).
    void purge(std::string_view run_id, const StrategyPass* pass);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<StrategyPass>> map_;
};

StrategyPassStore& strategy_pass_store();

// Drops what the executors hold for the run (candle window, module
// instances, cached results). Refused, touching nothing, for an id that is
// not a valid run id.
[[nodiscard]] std::expected<void, std::string> purge_backtest_state(std::string_view run_id);

}  // namespace zz::tester
