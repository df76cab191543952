#pragma once
// An unbounded first-in-first-out queue with one asynchronous receiver and
// any number of senders on any thread. Pushing never waits; closing lets the
// receiver drain what is left and then see the end.
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::connect {

template <class T>
class AsyncQueue {
public:
    explicit AsyncQueue(boost::asio::any_io_executor ex) : signal_(std::move(ex), 1) {}

    // False when the queue is closed; the value is then not taken.
    bool push(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(value));
        }
        signal_.try_send(boost::system::error_code{});
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        signal_.try_send(boost::system::error_code{});
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }

    // The next value, or nothing once the queue is closed and empty.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    T v = std::move(items_.front());
                    items_.pop_front();
                    co_return std::optional<T>(std::move(v));
                }
                if (closed_) co_return std::nullopt;
            }
            boost::system::error_code ec;
            co_await signal_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

}  // namespace zz::connect
