#pragma once
// An event sink for tests: records events in arrival order and lets a test
// wait until an event of a name has come a number of times.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/event_sink.hpp"

namespace zz::testing {

class WaitingSink final : public EventSink {
public:
    using Event = RecordingSink::Event;

    void emit(std::string_view name, std::string payload) override {
        std::lock_guard l(m_);
        ev_.push_back({std::string(name), std::move(payload)});
        cv_.notify_all();
    }
    std::vector<Event> events() const {
        std::lock_guard l(m_);
        return ev_;
    }
    std::vector<std::string> payloads(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.name == name) out.push_back(e.payload);
        }
        return out;
    }
    bool wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(10)) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, t, [&] {
            std::size_t k = 0;
            for (const auto& e : ev_) k += e.name == name;
            return k >= n;
        });
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> ev_;
};

}  // namespace zz::testing
