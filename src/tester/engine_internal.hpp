#pragma once
// What the engine's sources share: the playback and the run's trade link.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tester/engine.hpp"
#include "tester/strategy_pass.hpp"

namespace zz::tester {

// The run's lock held exclusively by its playback across many price steps
// (one thread owns the run; others wait at most until the next release).
// While held, the strategy's trade calls on this thread use it as theirs.
class RunLock {
public:
    explicit RunLock(BacktestRun& run);
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    void acquire();
    // Lets the control commands, the interface's orders and the stream in.
    void release();
    bool held() const { return held_; }

private:
    BacktestRun& run_;
    bool held_ = false;
};

// The run's price as a strategy reads it: bid the current price, ask that
// price plus the run's spread (the prices its orders fill at).
class RunMarket final : public executor::StrategyMarket {
public:
    explicit RunMarket(std::shared_ptr<BacktestRun> run) : run_(std::move(run)) {}
    std::optional<executor::MarketQuote> quote(std::string_view symbol) const override;
    // The moment of the tick being replayed.
    std::optional<std::int64_t> now_ms() const override;
    bool simulated() const override { return true; }
    bool replayed() const override { return true; }

private:
    std::weak_ptr<BacktestRun> run_;
};

// The market of the warm-up run: its clock stands at the last warm-up
// candle, it has no quote yet, and the strategy can tell the run from the
// replay (Env.IsWarmup).
class WarmUpMarket final : public executor::StrategyMarket {
public:
    explicit WarmUpMarket(std::int64_t at) : at_(at) {}
    std::optional<executor::MarketQuote> quote(std::string_view) const override { return std::nullopt; }
    std::optional<std::int64_t> now_ms() const override { return at_; }
    bool simulated() const override { return true; }
    bool warming_up() const override { return true; }

private:
    std::int64_t at_;
};

// The strategy's trade calls, carried out on the run's simulated broker at
// the run's current moment (+5 ms) and price, under the run's lock.
class RunTrade final : public executor::StrategyTradeManager {
public:
    RunTrade(std::shared_ptr<BacktestRun> run, std::string account_id);
    void route_order(records::OrderRequest request) override;
    bool keeps_magic_field() const override { return true; }
    std::vector<std::uint64_t> matching_positions(std::string_view symbol, int dir, double magic) const override;
    std::vector<std::uint64_t> matching_orders(std::string_view symbol, int dir, int type, double magic) const override;
    // The strategy queries, answered from the run's simulated broker,
    // whichever account id the instance carries.
    std::int32_t position_count(const AccountId&, const std::string& symbol, std::int32_t dir,
                                double magic) const override;
    std::int32_t position_ticket(const AccountId&, const std::string& symbol, std::int32_t dir,
                                 double magic) const override;
    std::int32_t position_get_ticket(const AccountId&, std::int32_t index) const override;
    double position_average_price(const AccountId&, const std::string& symbol, std::int32_t dir,
                                  double magic) const override;
    double position_double(const AccountId&, std::int32_t ticket, const std::string& key,
                           std::int32_t index) const override;
    std::string position_string(const AccountId&, std::int32_t ticket, const std::string& key,
                                std::int32_t index) const override;
    std::int32_t order_count(const AccountId&) const override;
    std::int32_t order_get_ticket(const AccountId&, std::int32_t index) const override;
    double order_double(const AccountId&, std::int32_t ticket, const std::string& key,
                        std::int32_t index) const override;
    std::string order_string(const AccountId&, std::int32_t ticket, const std::string& key,
                             std::int32_t index) const override;
    std::int32_t deal_get_ticket(const AccountId&, std::int32_t index) const override;
    double deal_value(const AccountId&, std::int32_t ticket, const std::string& key,
                      std::int32_t index) const override;
    std::string deal_string(const AccountId&, std::int32_t ticket, const std::string& key,
                            std::int32_t index) const override;
    std::vector<std::int64_t> history_deals(const AccountId&, std::int64_t from, std::int64_t to,
                                            const std::string& symbol, double magic) const override;
    std::vector<std::int64_t> history_orders(const AccountId&, std::int64_t from, std::int64_t to,
                                             const std::string& symbol, double magic) const override;
    // The run's own account, whichever id the instance carries.
    double account_value(const AccountId& account, const std::string& key) const override;
    std::string account_string(const AccountId& account, const std::string& key) const override;
    // Refusals since the last call, oldest first.
    std::vector<std::string> take_failures();

private:
    std::weak_ptr<BacktestRun> run_;
    std::string account_id_;
    std::mutex mutex_;
    std::vector<std::string> failures_;
    std::atomic<bool> has_failures_{false};
};

struct PlaybackOutcome {
    std::uint64_t ticks = 0;
    std::int64_t first_tick = 0;               // time of the first processed tick
    std::vector<records::EquityPoint> equity;  // one a simulated UTC day, and the last
    double max_drawdown = 0;                   // percent of the peak equity
    std::vector<records::DrawdownPeriod> drawdowns;
    // Strategy steps that ran and that failed; the first failure's text, the
    // last one told, and why the strategy ended the run (empty: it did not).
    std::uint64_t strategy_steps = 0;
    std::uint64_t failed_steps = 0;
    std::uint64_t failed_in_row = 0;  // failed steps since the last that ran
    std::string first_failure;
    std::string last_failure;
    std::string halted;
    // Indicator steps where every request gave a result and where some did
    // not, likewise.
    std::uint64_t indicator_steps = 0;
    std::uint64_t indicator_failed_steps = 0;
    std::uint64_t indicator_failed_in_row = 0;
    std::string first_indicator_failure;
    std::string last_indicator_failure;
};

PlaybackOutcome playback(const std::vector<Candle>& candles, const std::shared_ptr<BacktestRun>& run,
                         std::uint32_t minutes, StrategyPass* pass, RunTrade* trade, const AppHandle& app,
                         const TesterContext& ctx, std::uint64_t seed);

// Emits a strategy-log of the run; a failing sink is ignored.
void emit_run_log(const AppHandle& app, const std::string& run_id, std::string_view msg, std::string_view lvl);
// Emits one event; false when the sink failed.
bool emit_safely(const AppHandle& app, std::string_view name, std::string payload);

}  // namespace zz::tester
