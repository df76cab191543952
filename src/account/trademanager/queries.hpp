#pragma once
// What a running back-test shows the strategy queries of its "tester_"
// accounts. The back-tester implements it and registers it here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::trademanager {

struct SimulatedPosition {
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<double> magic;
    std::string symbol;
    std::optional<std::string> comment;
    std::int64_t ticket = 0;
    std::int64_t time = 0;
    double volume = 0;
    double open_price = 0;
    double commission = 0;
    double profit = 0;
    std::uint64_t duration = 0;
    std::uint8_t side = 0;  // 0 buy, 1 sell
};

struct SimulatedOrder {
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<double> magic;
    std::string symbol;
    std::optional<std::string> comment;
    std::int64_t ticket = 0;
    double volume = 0;
    double price = 0;
    std::int64_t time = 0;
    std::uint8_t side = 0;  // 0 buy, 1 sell
    bool is_stop = false;   // a stop order, else a limit order
};

struct SimulatedRun {
    std::vector<SimulatedPosition> open_positions;
    std::vector<SimulatedPosition> closed_positions;
    std::vector<SimulatedOrder> pending_orders;
    double balance = 0;
    double equity = 0;
    double margin = 0;
    double leverage = 0;
    double last_price = 0;
};

class BacktestRuns {
public:
    virtual ~BacktestRuns() = default;
    // Calls `read` with the run while its state is read-locked; false when no
    // run has that id.
    virtual bool read_run(std::string_view run_id, const std::function<void(const SimulatedRun&)>& read) const = 0;
};

void set_backtest_runs(std::shared_ptr<const BacktestRuns> runs);

// The run id of a "tester_" account, or nothing for a live account.
std::optional<std::string> tester_run_id(const std::optional<std::string>& account_id);
// Saturating conversion toward zero; NaN gives 0.
std::int32_t saturate_i32(double v);

}  // namespace zz::trademanager
