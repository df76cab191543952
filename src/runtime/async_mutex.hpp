#pragma once
// A mutex for coroutines: a waiting `lock` suspends the coroutine instead of
// blocking its thread, and waiters get the lock in the order they asked.
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zz::runtime {

class AsyncMutex {
public:
    // Holds the lock until destroyed or released.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // Takes the lock only if nobody holds it or waits for it.
    bool try_lock();
    void unlock();

private:
    struct Waiter {
        boost::asio::any_io_executor executor;  // where the waiter resumes
        boost::asio::any_completion_handler<void()> handler;
    };
    boost::asio::awaitable<void> wait_turn();
    static void resume(Waiter w);

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace zz::runtime
