/*
 * Runs delayed, repeated and background work for the market manager, either on the program's
 * shared event loop or under a clock moved by hand. The shared form arms steady timers that keep
 * themselves alive through their own handlers. The manual form keeps timers in a list, and advance
 * fires them in due order on the calling thread, with the mutex released during each callback.
 */
#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "account/manager/manual_runtime.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_asio.hpp"

namespace zz::market {
namespace {

class SharedRuntime final : public MarketRuntime {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::uint64_t wall_ms() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }
    void spawn(std::function<void()> work) override { runtime::post_task(std::move(work)); }
    void spawn_blocking(std::function<void()> work) override { runtime::post_blocking(std::move(work)); }
    void after(std::chrono::milliseconds delay, std::function<void()> work) override {
        auto timer = std::make_shared<boost::asio::steady_timer>(runtime::io(), delay);
        // The handler owns the timer; without that reference it would be destroyed on return,
        // which cancels the wait, and the work would never run.
        timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& ec) {
            if (!ec) work();
        });
    }
    void every(std::chrono::milliseconds period, std::function<bool()> cycle) override {
        // Owned only by its pending handler once started: when the cycle answers false no new wait
        // is armed and the object goes away.
        struct Periodic : std::enable_shared_from_this<Periodic> {
            boost::asio::steady_timer timer{runtime::io()};
            std::chrono::milliseconds period{};
            std::function<bool()> cycle;
            std::chrono::steady_clock::time_point next;
            void run() {
                if (!cycle()) return;
                // Late cycles are due at once, one after another, until caught up.
                next += period;
                // Due times count from the previous due time, so they do not drift. With a 100 ms
                // period and a first cycle lasting 250 ms, the cycles due at 100 and 200 run
                // straight after it, and the next waits for 300.
                timer.expires_at(next);
                timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
                    if (!ec) self->run();
                });
            }
        };
        auto p = std::make_shared<Periodic>();
        p->period = period;
        p->cycle = std::move(cycle);
        p->next = std::chrono::steady_clock::now();
        // Posted, so the first cycle does not run inside the caller's own call.
        boost::asio::post(runtime::io(), [p] { p->run(); });
    }
};

}  // namespace

std::shared_ptr<MarketRuntime> shared_market_runtime() {
    // Never deleted, so work still running while the process exits can use it.
    static auto* rt = new std::shared_ptr<MarketRuntime>(std::make_shared<SharedRuntime>());
    return *rt;
}

std::chrono::steady_clock::time_point ManualMarketRuntime::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

std::uint64_t ManualMarketRuntime::wall_ms() {
    std::lock_guard lock(mutex_);
    return wall_ms_;
}

void ManualMarketRuntime::set_wall_ms(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    wall_ms_ = ms;
}

void ManualMarketRuntime::after(std::chrono::milliseconds delay, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    delays_.push_back(delay);
    timers_.push_back(Timer{now_ + delay, std::chrono::milliseconds(0), std::move(work), {}});
}

void ManualMarketRuntime::every(std::chrono::milliseconds period, std::function<bool()> cycle) {
    // The first cycle runs at once, as on the shared runtime.
    if (!cycle()) return;
    // Locked only after the first cycle, which may itself call now() or after() and so take this
    // mutex.
    std::lock_guard lock(mutex_);
    timers_.push_back(Timer{now_ + period, period, {}, std::move(cycle)});
}

std::vector<std::chrono::milliseconds> ManualMarketRuntime::delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
}

bool ManualMarketRuntime::run_next_due(std::chrono::steady_clock::time_point limit) {
    Timer timer;
    {
        std::lock_guard lock(mutex_);
        // Among equal due times the earliest in the list wins; a repeating timer rejoins at the
        // back after its cycle.
        auto it = std::min_element(timers_.begin(), timers_.end(),
                                   [](const Timer& a, const Timer& b) { return a.due < b.due; });
        if (it == timers_.end() || it->due > limit) return false;
        timer = std::move(*it);
        timers_.erase(it);
        // The clock steps to the due time before the callback reads it, and never backwards for an
        // overdue timer.
        now_ = std::max(now_, timer.due);
    }
    if (timer.once) {
        timer.once();
        return true;
    }
    if (timer.repeat()) {
        std::lock_guard lock(mutex_);
        timer.due += timer.period;
        timers_.push_back(std::move(timer));
    }
    return true;
}

void ManualMarketRuntime::advance(std::chrono::milliseconds by) {
    std::chrono::steady_clock::time_point limit;
    {
        std::lock_guard lock(mutex_);
        limit = now_ + by;
    }
    // Timers added by callbacks also fire when due within the limit: a 100 ms cycle advanced by
    // 350 runs at 100, 200 and 300. A repeating timer needs a positive period, or this loop does
    // not end.
    while (run_next_due(limit)) {
    }
    std::lock_guard lock(mutex_);
    now_ = limit;
    wall_ms_ += static_cast<std::uint64_t>(by.count());
}

}  // namespace zz::market
