#pragma once
// An unbounded queue between producers on any thread and coroutines that
// wait for its items: `push` never blocks, `pop` suspends the coroutine until
// an item or the close arrives. Items come out in the order they went in;
// waiting coroutines are served in the order they started to wait.
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::runtime {

template <class T>
class AsyncQueue {
public:
    AsyncQueue() = default;
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // False once the queue is closed (the item is dropped).
    bool push(T item) {
        std::unique_lock lock(mutex_);
        if (closed_) return false;
        if (!waiters_.empty()) {
            auto waiter = std::move(waiters_.front());
            waiters_.pop_front();
            lock.unlock();
            complete(std::move(waiter), std::optional<T>(std::move(item)));
            return true;
        }
        items_.push_back(std::move(item));
        return true;
    }

    // Refuses later pushes; waiting and later pops get nothing once the items
    // already queued are taken.
    void close() {
        std::deque<Waiter> waiters;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) complete(std::move(w), std::nullopt);
    }

    // The next item, or nothing when the queue is closed and empty.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto pop(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(std::optional<T>)>(
            [this](auto handler) {
                boost::asio::any_io_executor ex =
                    boost::asio::get_associated_executor(handler, boost::asio::system_executor());
                Waiter w{std::move(ex), std::move(handler)};
                std::unique_lock lock(mutex_);
                if (!items_.empty()) {
                    std::optional<T> item(std::move(items_.front()));
                    items_.pop_front();
                    lock.unlock();
                    complete(std::move(w), std::move(item));
                } else if (closed_) {
                    lock.unlock();
                    complete(std::move(w), std::nullopt);
                } else {
                    waiters_.push_back(std::move(w));
                }
            },
            token);
    }

    // The next queued item without waiting.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    struct Waiter {
        boost::asio::any_io_executor executor;  // where the waiter resumes
        boost::asio::any_completion_handler<void(std::optional<T>)> handler;
    };

    // Never inside the caller's stack: the waiter resumes on its own executor.
    static void complete(Waiter w, std::optional<T> value) {
        boost::asio::post(w.executor, [h = std::move(w.handler), value = std::move(value)]() mutable {
            std::move(h)(std::move(value));
        });
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::deque<Waiter> waiters_;
    bool closed_ = false;
};

}  // namespace zz::runtime
