#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zz {

// Where events leave the back end. The window shell delivers them to the web
// view; tests and the headless runner record them.
class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload` is JSON text.
    virtual void emit(std::string_view name, std::string payload) = 0;
};

// The application handle every emitting subsystem holds.
using AppHandle = std::shared_ptr<EventSink>;

// Keeps every event in arrival order.
class RecordingSink final : public EventSink {
public:
    struct Event {
        std::string name;
        std::string payload;
    };
    void emit(std::string_view name, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), std::move(payload)});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace zz

namespace zz {

// The process-wide application handle, set once by the shell's setup step;
// the back-tester and the order router emit through it.
void set_app_handle(AppHandle handle);
AppHandle app_handle();

}  // namespace zz
