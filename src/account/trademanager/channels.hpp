/*
 * Passes values between threads through mutex-guarded queues, in two forms. In the broadcast, the
 * sender copies each value into a separate bounded queue per subscriber, so a slow subscriber
 * loses its own oldest values and holds up nobody else. In the text queue, senders and one
 * receiver share a single state object that counts the senders and notes when the receiver has
 * gone. Receivers of both kinds take values out in the order they were put in. A wake callback
 * lets the text receiver react without blocking a thread.
 */
#pragma once
// The two channels of a trade manager: the broadcast of order responses
// (capacity 128 per subscriber, oldest dropped) and the unbounded text queue
// of the WebSocket trading socket (closed when its last sender is dropped).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zz::trademanager {

// Declared ahead because the sender's State holds weak pointers to receivers, while the receiver
// names the sender as a friend.
template <class T>
class BroadcastReceiver;

// Copies of a sender share one State, so they reach the same subscribers. The sender holds
// subscribers weakly: dropping the last shared_ptr to a receiver is all it takes to unsubscribe.
template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<State>()) { state_->capacity = capacity; }

    // Subscribers see only what is sent after they subscribed.
    std::shared_ptr<BroadcastReceiver<T>> subscribe() const {
        // Uses new because the receiver's constructor is private and make_shared could not reach
        // it. Capacity is read without the lock, which holds only as long as it is never changed
        // after construction.
        auto r = std::shared_ptr<BroadcastReceiver<T>>(new BroadcastReceiver<T>(state_->capacity));
        std::lock_guard lock(state_->mutex);
        state_->receivers.push_back(r);
        return r;
    }
    // Returns the number of subscribers that got it.
    std::size_t send(const T& value) const {
        std::lock_guard lock(state_->mutex);
        std::size_t n = 0;
        // Receivers that have gone are cleared out here, on the next send, and not when they are
        // dropped.
        std::erase_if(state_->receivers, [](const auto& w) { return w.expired(); });
        for (const auto& w : state_->receivers)
            if (auto r = w.lock()) {
                // The sender's mutex is held while push takes the receiver's own. Receiver code
                // must not take them in the opposite order, or the two could deadlock.
                r->push(value);
                ++n;
            }
        return n;
    }

private:
    struct State {
        std::mutex mutex;
        std::size_t capacity = 0;
        std::vector<std::weak_ptr<BroadcastReceiver<T>>> receivers;
    };
    std::shared_ptr<State> state_;
};

// One subscriber's own queue. Each value goes to one caller only, so two threads sharing a
// receiver split the values between them.
template <class T>
class BroadcastReceiver {
public:
    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate makes a value queued before the call return at once and ignores spurious
        // wake-ups. An empty result means the timeout passed with nothing queued.
        if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

private:
    template <class>
    friend class BroadcastSender;
    explicit BroadcastReceiver(std::size_t capacity) : capacity_(capacity) {}
    void push(const T& v) {
        {
            std::lock_guard lock(mutex_);
            // Makes room before adding, so the queue never grows past its capacity. With capacity
            // 128 and nothing read, the 129th value pushes out the first.
            if (queue_.size() >= capacity_) queue_.pop_front();
            queue_.push_back(v);
        }
        cv_.notify_all();
    }
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> queue_;
};

class TextQueue {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::string> items;
        std::size_t senders = 0;
        bool receiver_gone = false;
        // Told after every send and after a sender goes, so that an
        // asynchronous receiver need not poll.
        std::function<void()> wake;
    };
    // Copies the callback under the lock and calls it after release. The callback may then call
    // try_recv or closed, which lock the same non-recursive mutex and would deadlock otherwise.
    static void wake(State& s) {
        std::function<void()> w;
        {
            std::lock_guard lock(s.mutex);
            w = s.wake;
        }
        if (w) w();
    }

    // Each live Sender object counts once in the state, which is why copying is deleted. Sharing
    // the shared_ptr from create does not raise the count.
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
        ~Sender() {
            {
                // The inner scope must end before wake, which locks this mutex again. The receiver
                // is woken here so that it can notice closed() turning true.
                std::lock_guard lock(s_->mutex);
                --s_->senders;
            }
            s_->cv.notify_all();
            wake(*s_);
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        std::expected<void, std::string> send(std::string text) {
            {
                std::lock_guard lock(s_->mutex);
                // Once the receiver has gone, nothing more is queued and the caller gets an error.
                // Success means the text was queued, not that it was read.
                if (s_->receiver_gone) return std::unexpected(std::string("channel closed"));
                s_->items.push_back(std::move(text));
            }
            s_->cv.notify_one();
            wake(*s_);
            return {};
        }

    private:
        std::shared_ptr<State> s_;
    };

    // The reading end. Destroying it makes later sends fail and removes the callback, so the state
    // no longer keeps alive what the callback captured.
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        ~Receiver() {
            std::lock_guard lock(s_->mutex);
            s_->receiver_gone = true;
            s_->wake = nullptr;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        void set_wake(std::function<void()> w) {
            std::lock_guard lock(s_->mutex);
            s_->wake = std::move(w);
        }
        std::optional<std::string> try_recv() {
            std::lock_guard lock(s_->mutex);
            if (s_->items.empty()) return std::nullopt;
            std::string v = std::move(s_->items.front());
            s_->items.pop_front();
            return v;
        }
        // True when every sender is gone and nothing is left.
        bool closed() const {
            std::lock_guard lock(s_->mutex);
            // Both conditions matter: with no senders but two texts left this is false, and it
            // turns true only once both have been taken.
            return s_->senders == 0 && s_->items.empty();
        }

    private:
        std::shared_ptr<State> s_;
    };

    // The queue starts with one counted sender, so a new channel is not reported as closed.
    static std::pair<std::shared_ptr<Sender>, std::shared_ptr<Receiver>> create() {
        auto s = std::make_shared<State>();
        return {std::make_shared<Sender>(s), std::make_shared<Receiver>(s)};
    }
};

}  // namespace zz::trademanager
