#pragma once
// The back-test engine: `run_backtest` (naming the run, the simulated broker,
// the registry entry, the symbol metadata), `run_simulation` (history
// loading, warm-up, playback, result) and the stream of acknowledged batches.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/manager/symbol_registry.hpp"
#include "account/trademanager/instruments/instruments.hpp"
#include "dsl/rustengine/executor/engine/engine.hpp"
#include "records/backtest_records.hpp"
#include "records/candle.hpp"
#include "runtime/event_sink.hpp"
#include "tester/run.hpp"

namespace zz::tester {

using records::Candle;

// One symbol's one-minute history, as its chart loader pages it.
class HistorySource {
public:
    virtual ~HistorySource() = default;
    // Candles of [from, to], at most `count`; none when the loader has been
    // shut down; a failure text when the request failed.
    virtual std::expected<std::optional<std::vector<Candle>>, std::string> fetch(std::int64_t from, std::int64_t to,
                                                                                std::uint32_t count) = 0;
};

struct TesterContext {
    // The loader registered under a key ("rust_lazy_loader_{symbol}_1m"), or null.
    std::function<std::shared_ptr<HistorySource>(const std::string& key)> history;
    // The active connection's instrument record of a symbol.
    std::function<std::optional<trademanager::InstrumentSpec>(const std::string& symbol)> instrument;
    executor::StrategyLoader strategy_loader;
    // Refuses a module path of the configuration that leaves the workspace
    // (its failure text); unset, every path passes.
    std::function<std::expected<void, std::string>(std::string_view path)> check_module_path;
    std::shared_ptr<market::SymbolMetadataRegistry> symbols;
    // Drops a live strategy instance of the same id before the run starts.
    std::function<void(const std::string& symbol, const std::string& timeframe, const std::string& instance_id)>
        unregister_instance;
    // Where events go: the process-wide application handle by default.
    std::function<AppHandle()> app = [] { return app_handle(); };
    std::chrono::milliseconds flow_pause{10};
    // How long one call of the strategy or an indicator may run: the first
    // that runs longer ends the run.
    std::chrono::milliseconds call_deadline{5000};
    std::chrono::milliseconds retry_pause{100};
};

struct BacktestError {
    enum class Kind { InvalidConfig, DataNotAvailable, InsufficientMemory, StrategyError, ExecutionError };
    Kind kind;
    std::string text;
    // {"<variant>": "<text>"}
    nlohmann::json to_json() const;
};

// The whole run; the answer is the result record's JSON text.
[[nodiscard]] std::expected<std::string, BacktestError> run_backtest(const records::BacktestConfig& config,
                                                                     const std::string& strategy_code,
                                                                     const TesterContext& ctx);

// What makes a configuration unusable, found before anything loads: an end
// before the start, a negative (or not-a-number) balance, a module path
// outside the workspace. The failure is its own text.
[[nodiscard]] std::expected<void, std::string> check_config(const records::BacktestConfig& config,
                                                            const TesterContext& ctx);

// RFC 3339 in UTC with "Z"; the fraction with 3, 6 or 9 digits, none when zero.
std::string rfc3339(std::chrono::system_clock::time_point t);

// --- Pieces, exposed for their own tests ------------------------------------

struct SyntheticTick {
    double price = 0;
    bool is_last = false;
};
// 3 * (n / 3) ticks along open -> first extreme -> second extreme -> close,
// with noise drawn from `seed` (the same seed gives the same ticks).
std::vector<SyntheticTick> generate_synthetic_ticks(const Candle& candle, std::uint32_t n, std::uint64_t& seed);
// Writes into `out` (resized to 3 * (n / 3)) without allocating once it has room.
void generate_synthetic_ticks_into(const Candle& candle, std::uint32_t n, std::uint64_t& seed,
                                   std::vector<SyntheticTick>& out);

// The statistics of the result, from the closed trades and the equity points
// (one a day); the return figures over the run's span are run_returns'.
// Returns and rates are in percent (x100), like `totalReturn`;
// the ratios and `beta` are plain numbers; `downside_deviation` is a daily
// fraction; profits and losses are money.
struct RunStatistics {
    // total_return, annualized_return and calmar_ratio of a run's answer are
    // run_returns' figures; max_drawdown is the largest fall of any tick's
    // equity below the highest equity before it, in percent of that high.
    double total_return = 0, annualized_return = 0, max_drawdown = 0, profit_factor = 0, win_rate = 0;
    double average_win = 0, average_loss = 0, largest_win = 0, largest_loss = 0;
    std::uint32_t total_trades = 0, winning_trades = 0, losing_trades = 0, consecutive_wins = 0,
                  consecutive_losses = 0;
    double average_trade_duration = 0, total_commission = 0, average_slippage = 0;
    double sharpe_ratio = 0, sortino_ratio = 0, calmar_ratio = 0, downside_deviation = 0;
    // Historical one-day figures of the daily returns, a loss as a positive
    // percentage (as `maxDrawdown` is): var95 is the loss of the 5% quantile
    // (the k-th worst day, k = ceil(5% of the days)), cvar95 the mean loss of
    // those k worst days. Negative when even those days gained.
    double var95 = 0, cvar95 = 0;
    // Against the symbol's buy-and-hold, from daily returns: beta = cov / var
    // of the benchmark; alpha = (mean - beta * benchmark mean) * 252, in
    // percent; tracking error = sample sd of the excess return * sqrt(252), in
    // percent; information ratio = mean excess / its sd * sqrt(252); capture =
    // mean return on the benchmark's up (down) days / the benchmark's mean on
    // those days, in percent. 0 where undefined: fewer than two days, a flat
    // benchmark (beta, alpha), no spread of the excess, no up (down) day.
    double alpha = 0, beta = 0, information_ratio = 0, tracking_error = 0, upside_capture = 0,
           downside_capture = 0;
};

// The return figures of the whole run, from its start (its first simulated
// tick, at the initial balance) to its end (its last tick, at the final
// equity once the positions left open are closed):
// - total = (final / initial - 1) * 100;
// - annualized = ((final / initial)^(365 / days) - 1) * 100, days being
//   (end - start) / 86,400,000 ms; 0 for a run shorter than a day, or when
//   the initial balance or the final equity is not positive;
// - calmar = annualized / max drawdown (the run's largest fall from a peak,
//   in percent); 0 without a drawdown.
struct RunReturns {
    double total = 0, annualized = 0, calmar = 0;
};
RunReturns run_returns(double initial, double final_equity, std::int64_t start, std::int64_t end,
                       double max_drawdown_percent);

// Per UTC month ("YYYY-MM") of the equity points: (equity at the month's end
// / equity at the end of the month before - 1) * 100. A month ends at its
// last point; the first month starts from the initial balance and the last
// ends at the final equity, so the months compound to the total return.
records::MonthlyReturns monthly_returns(double initial, const std::vector<records::EquityPoint>& equity,
                                        double final_equity);

// The drawdown periods of a run, fed every tick's equity and every day's
// closing equity (the day's last tick, and the run's last tick). The peak is
// the highest of the initial balance and the earlier day closes. A period
// opens at a day close below the peak; it starts where the fall began, at the
// last tick at or above the peak before that close (the run's first tick when
// there is none); it ends at the first day close back at or above the peak
// (recoveryTimeDays = end - start in days), or stays open at the run's last
// close (recoveryTimeDays 0). troughEquity is the lowest equity of its ticks;
// drawdownPercent = (peak - trough) / peak * 100.
class DrawdownTracker {
public:
    explicit DrawdownTracker(double initial) : peak_(initial) {}
    void tick(std::int64_t time, double equity);
    // After tick() of that same tick.
    void close_day(std::int64_t time, double equity);
    std::vector<records::DrawdownPeriod> periods() const;

private:
    double peak_;
    bool started_ = false;
    std::int64_t at_peak_ = 0;
    double low_ = 0;
    bool low_set_ = false;
    std::optional<records::DrawdownPeriod> open_;
    std::vector<records::DrawdownPeriod> done_;
};

// Makes sure the run's worst fall is among the periods: the day closes may
// miss one that recovered within its day. `worst` spans the last tick at the
// peak before the deepest point to the first tick back at that peak (or the
// run's last tick, with `recovered` false), with that peak and trough; periods
// it overlaps are folded into it. Nothing changes when a period already
// reaches its depth.
void include_worst_drawdown(std::vector<records::DrawdownPeriod>& periods, records::DrawdownPeriod worst,
                            bool recovered);

// The symbol's buy-and-hold: its price at the run's start and at each
// equity point (same length and order as the points).
struct Benchmark {
    double start = 0;
    std::vector<double> prices;
};

RunStatistics compute_statistics(const std::vector<records::BacktestTrade>& closed, double initial_balance,
                                 const std::vector<records::EquityPoint>& equity, double max_drawdown_percent,
                                 const Benchmark& benchmark = {});

// Frames of the batch buffer to the interface, at most one batch outstanding.
void emit_simulation_batch(BacktestRun& run, const AppHandle& app, bool force);

}  // namespace zz::tester
