/*
 * Reads script steps one line at a time and turns replies, waits and events into printed JSON
 * lines. run_script works on the caller's thread, while async calls get threads of their own and
 * the Answerer's worker runs the calls that events trigger. An event enters through
 * ScriptSink::emit, which prints it, passes it to the listener that queues answers, and then holds
 * it for a later wait. The shutdown order matters: async calls are joined, the listener is
 * removed, queued answers are drained, and only then does the printer let go of the caller's
 * output.
 */
#include "tools/zz-invoke/script.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <stop_token>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "records/json/core.hpp"

namespace zz::tools {
namespace {

using records::json::JsonWriter;

// An empty optional means the command name was unknown and gives the not-found text. A failed
// reply keeps its own JSON, inserted unchanged under "error".
std::string reply_line(const std::string& name, const std::optional<commands::Reply>& r) {
    JsonWriter w;
    w.begin_object();
    w.key("command");
    w.string_value(name);
    w.key("ok");
    w.bool_value(r && r->ok);
    w.key(r && r->ok ? "value" : "error");
    if (r) w.raw_value(r->json);
    else w.string_value(not_found_text(name));
    w.end_object();
    return w.take();
}

std::string wait_line(const std::string& event, bool seen, std::int64_t ms) {
    JsonWriter w;
    w.begin_object();
    w.key("wait");
    w.string_value(event);
    w.key("ok");
    w.bool_value(seen);
    if (!seen) {
        w.key("error");
        w.string_value(fmt::format("no {} event within {} ms", event, ms));
    }
    w.end_object();
    return w.take();
}

// "$payload.KEY" arguments replaced by the event's values (null when absent).
nlohmann::json fill_args(const nlohmann::json& args, const std::string& payload) {
    // Only the top-level values of an object are looked at; a placeholder nested in an inner
    // object or array stays as text.
    if (!args.is_object()) return args;
    nlohmann::json out = args;
    std::optional<nlohmann::json> event;
    for (auto& [key, value] : out.items()) {
        if (!value.is_string()) continue;
        const std::string text = value.get<std::string>();
        if (!text.starts_with("$payload")) continue;
        // The payload is parsed at most once, and only when a placeholder needs it. If it doesn't
        // parse, the event counts as JSON null, so each placeholder becomes null.
        if (!event) {
            auto parsed = records::json::json_value_from_slice(payload);
            event = parsed ? *parsed : nlohmann::json();
        }
        if (text == "$payload") {
            value = *event;
        } else if (text.starts_with("$payload.")) {
            // 9 is the length of "$payload.", so "$payload.id" looks up "id". The rest is one key,
            // not a path: "$payload.a.b" looks for a key "a.b". Text like "$payloads" matches
            // neither branch and is kept.
            const std::string field = text.substr(9);
            value = event->is_object() && event->contains(field) ? (*event)[field] : nlohmann::json();
        }
    }
    return out;
}

// The caller's printer, as long as the run lasts: whatever still runs when
// the run has ended (an event thread, an answer) prints nothing through it.
class Printer {
public:
    explicit Printer(const LineOut& out) : out_(out) {}
    void print(const std::string& line) {
        // The lock is held during the output call, which keeps lines whole and makes detach wait.
        // The output function must therefore not print through this object again.
        std::lock_guard lock(m_);
        if (out_) out_(line);
    }
    // Waits for a line being printed.
    void detach() {
        std::lock_guard lock(m_);
        out_ = nullptr;
    }

private:
    std::mutex m_;
    LineOut out_;
};

// The answers' calls, one at a time on a thread of their own, so an event
// thread never waits for a command.
class Answerer {
public:
    Answerer(commands::Dispatcher& d, AppHandle sink, std::shared_ptr<Printer> out)
        : d_(d), sink_(std::move(sink)), out_(std::move(out)) {
        worker_ = std::jthread([this](std::stop_token stop) {
            for (;;) {
                std::pair<std::string, nlohmann::json> job;
                {
                    std::unique_lock l(m_);
                    cv_.wait(l, stop, [&] { return !jobs_.empty(); });
                    // The wait also ends on a stop request. An empty queue then means there is
                    // nothing left to do; jobs still queued are run first.
                    if (jobs_.empty()) return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                    // Set under the same lock that takes the job out, so close never sees an empty
                    // queue and an idle worker while a job is in hand.
                    busy_ = true;
                }
                // Runs without the lock, because the command may emit events that come back into
                // on_event, which takes it.
                out_->print(reply_line(job.first, call(d_, job.first, std::move(job.second), sink_)));
                {
                    std::lock_guard l(m_);
                    busy_ = false;
                }
                cv_.notify_all();
            }
        });
    }
    void add(std::string event, std::string command, nlohmann::json args) {
        std::lock_guard l(m_);
        answers_.push_back({std::move(event), std::move(command), std::move(args)});
    }
    // Arguments are filled in here, from this event's payload, and each matching rule queues its
    // own job in the order the rules were added.
    void on_event(std::string_view name, const std::string& payload) {
        std::lock_guard l(m_);
        if (closed_) return;
        for (const auto& a : answers_)
            if (a.event == name) jobs_.emplace_back(a.command, fill_args(a.args, payload));
        cv_.notify_all();
    }
    // Stops taking events; the calls already queued, and the one running,
    // still run and print before it returns.
    void close() {
        std::unique_lock l(m_);
        // Closing before the wait means the queue can only shrink. Otherwise an answer whose
        // command emits the event it answers could keep it from ever emptying.
        closed_ = true;
        cv_.wait(l, [&] { return jobs_.empty() && !busy_; });
        l.unlock();
        worker_.request_stop();
    }

private:
    struct Answer {
        std::string event, command;
        nlohmann::json args;
    };
    commands::Dispatcher& d_;
    AppHandle sink_;
    std::shared_ptr<Printer> out_;
    std::mutex m_;
    std::condition_variable_any cv_;
    std::vector<Answer> answers_;
    std::deque<std::pair<std::string, nlohmann::json>> jobs_;
    bool closed_ = false;
    bool busy_ = false;
    // Declared last so that it is destroyed first: its destructor stops and joins the thread while
    // the mutex, queue and condition it uses still exist.
    std::jthread worker_;
};

}  // namespace

// Only printing ends here. Later events still reach the listener and are still held for waits.
void ScriptSink::detach() {
    std::lock_guard lock(out_mutex_);
    out_ = nullptr;
}

void ScriptSink::emit(std::string_view name, std::string payload) {
    // An empty payload would leave a hole in the printed JSON object, and a wait could not parse
    // it.
    if (payload.empty()) payload = "null";
    const auto print = [this](const std::string& line) {
        std::lock_guard lock(out_mutex_);
        if (out_) out_(line);
    };
    if (json_lines_) {
        JsonWriter w;
        w.begin_object();
        w.key("event");
        w.string_value(name);
        w.key("payload");
        w.raw_value(payload);
        w.end_object();
        print(w.take());
    } else {
        print(fmt::format("event {} {}", name, payload));
    }
    // The listener is copied and then called without the lock, so it may emit or replace the
    // listener itself. A call already under way can thus outlast set_listener.
    Listener listener;
    {
        std::lock_guard lock(listener_mutex_);
        listener = listener_;
    }
    if (listener) listener(name, payload);
    // Held only after the listener has run, so the answers to an event are queued before a wait
    // can claim it. A script ending in that wait still gets them.
    std::lock_guard lock(mutex_);
    auto it = unclaimed_.find(name);
    if (it == unclaimed_.end()) it = unclaimed_.emplace(std::string(name), Held{}).first;
    auto& held = it->second;
    held.bytes += payload.size();
    held.payloads.push_back(std::move(payload));
    // With the default limit of 64 MiB, three payloads of 30 MiB make 90, so the oldest goes and
    // 60 remain. A single payload of 70 MiB stays, because the byte limit spares the last one.
    while (held.payloads.size() > held_per_name_ ||
           (held.payloads.size() > 1 && held.bytes > held_bytes_per_name_)) {
        held.bytes -= held.payloads.front().size();
        held.payloads.pop_front();
    }
    arrived_.notify_all();
}

std::size_t ScriptSink::held() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, held] : unclaimed_) n += held.payloads.size();
    return n;
}

std::size_t ScriptSink::held_bytes() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, held] : unclaimed_) n += held.bytes;
    return n;
}

void ScriptSink::set_listener(Listener listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

// The condition is checked before sleeping, so an event that came earlier is claimed at once, even
// with a zero timeout. Claiming removes it: two waits for one name need two events.
bool ScriptSink::wait_for(const std::string& name, std::chrono::milliseconds timeout,
                          const std::optional<nlohmann::json>& payload) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
        auto named = unclaimed_.find(name);
        if (named == unclaimed_.end()) return false;
        auto& held = named->second;
        auto it = std::find_if(held.payloads.begin(), held.payloads.end(), [&](const std::string& e) {
            // Compared as values, so key order and spacing don't matter. Parsing is set not to
            // throw, and a payload that isn't valid JSON doesn't match.
            return !payload || nlohmann::json::parse(e, nullptr, false) == *payload;
        });
        if (it == held.payloads.end()) return false;
        held.bytes -= it->size();
        held.payloads.erase(it);
        return true;
    });
}

std::optional<commands::Reply> call(commands::Dispatcher& d, const std::string& name, nlohmann::json args,
                                    const AppHandle& sink) {
    // Shared with the responder, which may answer from another thread. It must answer once: a
    // second set_value throws, and the wait below has no time limit.
    auto reply = std::make_shared<std::promise<commands::Reply>>();
    auto future = reply->get_future();
    commands::Invocation inv;
    inv.command = name;
    inv.payload = std::move(args);
    inv.app = sink;
    inv.origin = std::string(commands::kInternalOrigin);
    inv.responder = [reply](commands::Reply r) { reply->set_value(std::move(r)); };
    if (!d.invoke_handler(std::move(inv))) return std::nullopt;
    return future.get();
}

std::string not_found_text(const std::string& name) { return fmt::format("Command {} not found", name); }

int run_script(std::istream& in, commands::Dispatcher& d, const LineOut& out,
               const std::function<void(const AppHandle&)>& on_sink) {
    auto sink = std::make_shared<ScriptSink>(out, true);
    const int code = run_script(in, d, sink, out, on_sink);
    sink->detach();
    return code;
}

int run_script(std::istream& in, commands::Dispatcher& d, const std::shared_ptr<ScriptSink>& sink,
               const LineOut& out, const std::function<void(const AppHandle&)>& on_sink) {
    // Everything the run starts prints through this, which it lets go of
    // before it returns: the caller's printer may go with it.
    auto printer = std::make_shared<Printer>(out);
    auto answers = std::make_shared<Answerer>(d, sink, printer);
    // The sink may outlive the run, so the listener holds only a weak pointer and does nothing
    // once the Answerer is gone.
    sink->set_listener([weak = std::weak_ptr<Answerer>(answers)](std::string_view name, const std::string& payload) {
        if (auto a = weak.lock()) a->on_event(name, payload);
    });
    if (on_sink) on_sink(sink);
    std::vector<std::jthread> beside;
    // Each return goes through here. Async calls are joined while the listener is still set, so
    // their events still get answers, and the printer is detached last because draining answers
    // print too.
    const auto finish = [&](int code) {
        for (auto& t : beside) t.join();
        sink->set_listener({});
        answers->close();
        printer->detach();
        return code;
    };
    int line_no = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_no;
        // Blank lines are skipped but still counted, so reported numbers match the script. "\r"
        // covers files with Windows line endings.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto step = records::json::json_value_from_slice(line);
        if (!step || !step->is_object()) {
            std::fprintf(stderr, "zz-invoke: script line %d is not a JSON object%s%s\n", line_no, step ? "" : ": ",
                         step ? "" : step.error().c_str());
            return finish(2);
        }
        auto invoke = step->find("invoke");
        const bool names_invoke = invoke != step->end() && invoke->is_string();
        // Tested before a plain invoke, since an "on" step carries an "invoke" too and would
        // otherwise run at once.
        if (auto on = step->find("on"); on != step->end()) {
            if (!on->is_string() || !names_invoke) {
                std::fprintf(stderr, "zz-invoke: script line %d: \"on\" needs an event name and an invoke\n", line_no);
                return finish(2);
            }
            answers->add(on->get<std::string>(), invoke->get<std::string>(),
                         step->contains("args") ? (*step)["args"] : nlohmann::json::object());
        } else if (names_invoke) {
            const std::string name = invoke->get<std::string>();
            nlohmann::json args = step->contains("args") ? (*step)["args"] : nlohmann::json::object();
            auto async = step->find("async");
            // Only a JSON true makes the call asynchronous; a string or number there leaves it a
            // waiting call.
            if (async != step->end() && async->is_boolean() && async->get<bool>()) {
                beside.emplace_back([&d, printer, sink, name, args = std::move(args)]() mutable {
                    printer->print(reply_line(name, call(d, name, std::move(args), sink)));
                });
            } else {
                printer->print(reply_line(name, call(d, name, std::move(args), sink)));
            }
        } else if (auto it = step->find("wait"); it != step->end() && it->is_string()) {
            const std::string event = it->get<std::string>();
            // The default also stands when timeout_ms isn't an integer, such as 2.5. A negative
            // value becomes 0, which checks only what is already held.
            std::int64_t ms = 5000;
            if (auto t = step->find("timeout_ms"); t != step->end() && t->is_number_integer())
                ms = std::max<std::int64_t>(t->get<std::int64_t>(), 0);
            std::optional<nlohmann::json> payload;
            // A payload of null in the step is a value to match, unlike a missing key, which
            // accepts any payload.
            if (auto p = step->find("payload"); p != step->end()) payload = *p;
            const bool seen = sink->wait_for(event, std::chrono::milliseconds(ms), payload);
            printer->print(wait_line(event, seen, ms));
            if (!seen) return finish(1);
        } else if (auto it = step->find("sleep_ms"); it != step->end() && it->is_number_integer()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(it->get<std::int64_t>(), 0)));
        } else {
            std::fprintf(stderr, "zz-invoke: script line %d has no invoke, on, wait or sleep_ms step\n", line_no);
            return finish(2);
        }
    }
    return finish(0);
}

}  // namespace zz::tools
