#pragma once
// The runner's pieces that need no process of their own: the event sink that
// prints and lets a script wait, one call with its reply, and the script mode.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/invoke.hpp"
#include "runtime/event_sink.hpp"

namespace zz::tools {

// Writes whole lines, one writer at a time.
using LineOut = std::function<void(const std::string&)>;

// Prints every event as it arrives ("event <name> <payload>", or one JSON
// object a line) and lets a script wait for one by name.
//
// What a wait can claim is held for it: the newest `held_per_name` events of
// each name not claimed yet, and of those no more than `held_bytes_per_name`
// bytes (the newest one always; older ones are let go), so that a long run
// that prints many events of a name (quotes, back-test batches of a megabyte
// each) stays the same size. The script's
// lines are read as it runs, so the sink cannot know which waits will come.
class ScriptSink final : public EventSink {
public:
    static constexpr std::size_t kHeldPerName = 1000;
    static constexpr std::size_t kHeldBytesPerName = std::size_t{64} << 20;
    ScriptSink(LineOut out, bool json_lines, std::size_t held_per_name = kHeldPerName,
               std::size_t held_bytes_per_name = kHeldBytesPerName)
        : out_(std::move(out)), json_lines_(json_lines), held_per_name_(held_per_name),
          held_bytes_per_name_(held_bytes_per_name) {}
    void emit(std::string_view name, std::string payload) override;
    // Claims the first unclaimed event held of that name (and, when given,
    // that payload, compared as JSON).
    bool wait_for(const std::string& name, std::chrono::milliseconds timeout,
                  const std::optional<nlohmann::json>& payload = std::nullopt);
    // How many events it holds for waits, and their payloads' bytes.
    std::size_t held() const;
    std::size_t held_bytes() const;
    // Told every event after it is printed (from the emitting thread).
    using Listener = std::function<void(std::string_view name, const std::string& payload)>;
    void set_listener(Listener listener);
    // Stops printing: the program may keep the sink and emit after the
    // script's output has gone. Waits for a line being printed.
    void detach();

private:
    std::mutex out_mutex_;
    LineOut out_;
    bool json_lines_;
    std::size_t held_per_name_;
    std::size_t held_bytes_per_name_;
    std::mutex listener_mutex_;
    Listener listener_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    // Unclaimed payloads by event name, oldest first, and their bytes.
    struct Held {
        std::deque<std::string> payloads;
        std::size_t bytes = 0;
    };
    std::map<std::string, Held, std::less<>> unclaimed_;
};

// A script sink that goes on printing after its run, for a caller that reads
// a run's later events; it stops printing when it goes out of scope, so the
// caller declares it after the printer and what the printer captures.
class KeptSink {
public:
    explicit KeptSink(LineOut out) : sink_(std::make_shared<ScriptSink>(std::move(out), true)) {}
    ~KeptSink() { sink_->detach(); }
    KeptSink(const KeptSink&) = delete;
    KeptSink& operator=(const KeptSink&) = delete;
    const std::shared_ptr<ScriptSink>& sink() const { return sink_; }

private:
    std::shared_ptr<ScriptSink> sink_;
};

// Runs one command and waits for its reply; nothing when the name is unknown.
std::optional<commands::Reply> call(commands::Dispatcher& d, const std::string& name, nlohmann::json args,
                                    const AppHandle& sink);

// "Command {} not found".
std::string not_found_text(const std::string& name);

// Runs the steps of `in` (one JSON object a line), printing every reply and
// event as one JSON line. Steps:
//   {"invoke": name, "args": {...}}                 call and wait for the reply
//   {"invoke": name, "args": {...}, "async": true}  call beside the next steps
//   {"on": event, "invoke": name, "args": {...}}    from now on, call on every
//       such event; an argument "$payload.KEY" takes that key of the event
//   {"wait": event, "timeout_ms": N, "payload": JSON (optional)}, {"sleep_ms": N}
// At the end the script waits for its asynchronous calls. 0 when every step
// ran, 1 when a wait timed out, 2 for a line that is not a step.
// `on_sink` (when set) gets the script's event sink before the first step.
// The sink stops printing when the run ends: the program may keep it and emit
// later, after the caller's printer has gone.
int run_script(std::istream& in, commands::Dispatcher& d, const LineOut& out,
               const std::function<void(const AppHandle&)>& on_sink = {});

// The same with a sink the caller made (printing as JSON lines) and keeps
// printing after the run: the caller detaches it before its printer goes.
int run_script(std::istream& in, commands::Dispatcher& d, const std::shared_ptr<ScriptSink>& sink,
               const LineOut& out, const std::function<void(const AppHandle&)>& on_sink = {});

}  // namespace zz::tools
