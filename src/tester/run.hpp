#pragma once
// One running back-test and the process-wide registry of runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/backtest_records.hpp"
#include "tester/localbroker/local_broker.hpp"

namespace zz::tester {

// Spread the simulated broker adds to buy prices: a Fixed model's value,
// 0.0001 for every other model.
double spread_of(const records::SpreadModel& model);

struct BacktestRun {
    BacktestRun(records::BacktestConfig c, std::string run_id, std::shared_ptr<LocalBroker> b);

    const records::BacktestConfig config;
    const std::string id;
    const std::shared_ptr<LocalBroker> broker;
    const double spread;
    const std::chrono::system_clock::time_point started;
    const std::uint32_t playback_speed;

    // The run's lock: written for each price step and each order, read by
    // the control commands.
    mutable std::shared_mutex mutex;
    std::int64_t current_time = 0;  // under `mutex`
    double current_price = 0;       // under `mutex`

    // Frames waiting for the interface, each one JSON text, oldest first.
    std::mutex batch_mutex;
    std::deque<std::string> batch;

    std::atomic<bool> running{true};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> waiting_for_batch{false};
};

class BacktestRegistry {
public:
    // Refused when a run with the same id is still running; one that was
    // cancelled or has ended is replaced (and told to stop).
    [[nodiscard]] bool insert(const std::shared_ptr<BacktestRun>& run);
    std::shared_ptr<BacktestRun> find(std::string_view id) const;
    // Removes the entry only when it is still this run.
    void remove(const std::shared_ptr<BacktestRun>& run);
    // The first run whose `running` flag is set.
    std::shared_ptr<BacktestRun> first_running() const;
    // Asks every registered run to stop (quit): a run waiting for the
    // interface's acknowledgement would otherwise hold the drain.
    void stop_all();

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<BacktestRun>> runs_;
};

BacktestRegistry& backtest_registry();

// A run id the order routing and the purge can use: not empty and free of
// "_" (the routing splits "tester_{id}_..." on it).
[[nodiscard]] std::expected<void, std::string> check_run_id(std::string_view id);

}  // namespace zz::tester
