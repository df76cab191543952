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
// (one a day). Returns and rates are in percent (x100), like `totalReturn`;
// the ratios and `beta` are plain numbers; `downside_deviation` is a daily
// fraction; profits and losses are money.
struct RunStatistics {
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
