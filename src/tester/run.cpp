#include "tester/run.hpp"

#include <fmt/format.h>

namespace zz::tester {

double spread_of(const records::SpreadModel& model) {
    if (const auto* f = std::get_if<records::spread_model::Fixed>(&model)) return f->value;
    return 0.0001;
}

BacktestRun::BacktestRun(records::BacktestConfig c, std::string run_id, std::shared_ptr<LocalBroker> b)
    : config(std::move(c)),
      id(std::move(run_id)),
      broker(std::move(b)),
      spread(spread_of(config.spread_model)),
      started(std::chrono::system_clock::now()),
      playback_speed(config.playback_speed.value_or(10)),
      current_time(config.start_time) {}

std::size_t BacktestRun::queued_frames() const {
    std::size_t n = 0;
    for (const auto& c : batch) n += c.frames;
    return n;
}

bool BacktestRegistry::insert(const std::shared_ptr<BacktestRun>& run) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = runs_.try_emplace(run->id, run);
    if (fresh) return true;
    // A run that was cancelled, or has ended and is only finishing its
    // answer, makes way for the new one at once; it is told to stop, as
    // the page's acknowledgements now reach the new run.
    auto& old = it->second;
    if (old->running.load() && !old->stop_requested.load()) return false;
    old->stop_requested.store(true);
    old = run;
    return true;
}

std::shared_ptr<BacktestRun> BacktestRegistry::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(std::string(id));
    return it == runs_.end() ? nullptr : it->second;
}

void BacktestRegistry::remove(const std::shared_ptr<BacktestRun>& run) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(run->id);
    if (it != runs_.end() && it->second == run) runs_.erase(it);
}

std::shared_ptr<BacktestRun> BacktestRegistry::first_running() const {
    std::lock_guard lock(mutex_);
    // Only the flag is read: the run's own lock may be held by a strategy
    // call for as long as that call runs.
    for (const auto& [id, run] : runs_)
        if (run->running.load()) return run;
    return nullptr;
}

void BacktestRegistry::stop_all() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, run] : runs_) {
        run->stop_requested.store(true);
        run->stop_calls->store(true);
    }
}

BacktestRegistry& backtest_registry() {
    static auto* registry = new BacktestRegistry();
    return *registry;
}

std::expected<void, std::string> check_run_id(std::string_view id) {
    if (id.empty()) return std::unexpected(std::string("backtest_id must not be empty"));
    if (id.find('_') != std::string_view::npos)
        return std::unexpected(fmt::format("backtest_id '{}' must not contain '_'", id));
    return {};
}

}  // namespace zz::tester
