#pragma once
// A market runtime moved by hand, for tests and benchmarks: time stands still
// until `advance`, spawned work runs at once on the caller's thread, and timed
// work runs inside `advance` when its time comes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "account/manager/market_services.hpp"

namespace zz::market {

class ManualMarketRuntime final : public MarketRuntime {
public:
    std::chrono::steady_clock::time_point now() override;
    std::uint64_t wall_ms() override;
    void spawn(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            if (hold_spawned_) {
                spawned_.push_back(std::move(work));
                return;
            }
        }
        work();
    }
    // Spawned work is kept until `run_spawned_newest_first`, which runs it
    // (and what it spawns) in the reverse of its order, as a pool of threads
    // may, until none is left.
    void hold_spawned(bool hold) {
        std::lock_guard lock(mutex_);
        hold_spawned_ = hold;
    }
    void run_spawned_newest_first() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (spawned_.empty()) return;
                work = std::move(spawned_.back());
                spawned_.pop_back();
            }
            work();
        }
    }
    void spawn_blocking(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            if (hold_blocking_) {
                held_.push_back(std::move(work));
                return;
            }
        }
        work();
    }
    // Blocking work is kept until `run_held` (for orders the blocking pool
    // may take): the first held, or all.
    void hold_blocking(bool hold) {
        std::lock_guard lock(mutex_);
        hold_blocking_ = hold;
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    void run_held(std::size_t index) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            work = std::move(held_.at(index));
            held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        work();
    }
    void after(std::chrono::milliseconds delay, std::function<void()> work) override;
    void every(std::chrono::milliseconds period, std::function<bool()> cycle) override;

    // Moves time forward, running every timed work that falls due, in time order.
    void advance(std::chrono::milliseconds by);
    void set_wall_ms(std::uint64_t ms);
    // Delays asked for with `after`, in order.
    std::vector<std::chrono::milliseconds> delays() const;

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds period{0};  // 0: once
        std::function<void()> once;
        std::function<bool()> repeat;
    };
    bool run_next_due(std::chrono::steady_clock::time_point limit);

    mutable std::mutex mutex_;
    // A clock that has just started, as on a machine just booted.
    std::chrono::steady_clock::time_point now_{std::chrono::seconds(1)};
    std::uint64_t wall_ms_ = 1'700'000'000'000;
    std::vector<Timer> timers_;
    std::vector<std::chrono::milliseconds> delays_;
    bool hold_blocking_ = false;
    std::vector<std::function<void()>> held_;
    bool hold_spawned_ = false;
    std::vector<std::function<void()>> spawned_;
};

}  // namespace zz::market
