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

// Frames waiting for the interface: their JSON texts joined by commas, in
// the order they were made. The playback hands them on a batch at a time,
// written after the batch's own opening (`head` bytes of `text`, empty
// when the frames start the text), so a batch of one chunk goes out
// without being copied again.
struct FrameChunk {
    FrameChunk() = default;
    FrameChunk(std::string t, std::size_t n = 1, std::size_t h = 0) : text(std::move(t)), head(h), frames(n) {}
    FrameChunk(const char* t) : FrameChunk(std::string(t)) {}
    std::string text;
    std::size_t head = 0;
    std::size_t frames = 0;
};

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

    // Frames waiting for the interface, oldest first.
    std::mutex batch_mutex;
    std::deque<FrameChunk> batch;
    // How many frames `batch` holds (under batch_mutex).
    std::size_t queued_frames() const;

    std::atomic<bool> running{true};
    std::atomic<bool> stop_requested{false};
    // Set with a cancel: stops the strategy's or an indicator's call in
    // progress, which may hold the run's lock for as long as it runs.
    const std::shared_ptr<std::atomic<bool>> stop_calls = std::make_shared<std::atomic<bool>>(false);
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
