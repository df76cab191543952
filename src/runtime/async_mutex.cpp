/*
 * Implements the lock as a flag and a queue of suspended coroutines, both guarded by a std::mutex
 * that is held only briefly and never across a suspension. A coroutine in lock() resumes from
 * wait_turn() already owning the lock, granted either at once or by a later unlock().
 */
#include "runtime/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::runtime {
void AsyncMutex::resume(Waiter w) {
    // Posting keeps the waiter's code off the stack of whoever calls unlock().
    boost::asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
}

boost::asio::awaitable<void> AsyncMutex::wait_turn() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
            boost::asio::any_io_executor ex =
                boost::asio::get_associated_executor(handler, boost::asio::system_executor());
            Waiter w{std::move(ex), std::move(handler)};
            std::unique_lock lock(mutex_);
            if (!locked_) {
                locked_ = true;
                lock.unlock();
                resume(std::move(w));
                return;
            }
            // The handler stays parked here, and its coroutine suspended, until an unlock()
            // reaches it.
            waiters_.push_back(std::move(w));
        },
        boost::asio::use_awaitable);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await wait_turn();
    // Ownership was settled before resumption, so the guard only adopts it.
    co_return Guard(this);
}

// Returns no Guard: after true, the caller must see that unlock() is called.
bool AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // The lock passes straight to the first waiter; it stays taken.
    Waiter next = std::move(waiters_.front());
    // With B and C waiting, this unlock wakes B only; C needs B's unlock.
    waiters_.pop_front();
    lock.unlock();
    resume(std::move(next));
}

}  // namespace zz::runtime
