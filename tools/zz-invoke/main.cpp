// zz-invoke: runs back-end commands headless, on the application the program
// builds (same start-up settings, state and command table), and waits for the
// background work they start before it exits.
//
//   zz-invoke <command> ['<json arguments>'] [--wait-ms N]
//       prints "ok <json>" or "error <json>", and every event emitted
//       meanwhile as "event <name> <payload>"
//   zz-invoke --list
//       every command of the table: its name, a tab, "bound" or "not available"
//   zz-invoke --script FILE
//       one JSON object a line: {"invoke": NAME, "args": {...}},
//       {"wait": EVENT, "timeout_ms": N} or {"sleep_ms": N}; prints every
//       reply and every event as one JSON line; exits 1 when a wait times out
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/invoke.hpp"
#include "records/json/core.hpp"
#include "runtime/event_sink.hpp"
#include "zuzorir/application.hpp"

namespace {

using zz::records::json::JsonWriter;

std::mutex g_out;

void print_line(const std::string& line) {
    std::lock_guard lock(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string json_quoted(std::string_view text) {
    std::string out;
    zz::records::json::append_escaped(out, text);
    return out;
}

// Prints every event as it arrives and lets a script wait for one by name.
class ScriptSink final : public zz::EventSink {
public:
    explicit ScriptSink(bool json_lines) : json_lines_(json_lines) {}

    void emit(std::string_view name, std::string payload) override {
        if (payload.empty()) payload = "null";
        if (json_lines_) {
            JsonWriter w;
            w.begin_object();
            w.key("event");
            w.string_value(name);
            w.key("payload");
            w.raw_value(payload);
            w.end_object();
            print_line(w.take());
        } else {
            print_line(fmt::format("event {} {}", name, payload));
        }
        std::lock_guard lock(mutex_);
        unclaimed_.emplace_back(name);
        arrived_.notify_all();
    }

    // Takes the first event of that name not yet taken by an earlier wait.
    bool wait_for(const std::string& name, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        auto claim = [&] {
            for (auto it = unclaimed_.begin(); it != unclaimed_.end(); ++it) {
                if (*it == name) {
                    unclaimed_.erase(it);
                    return true;
                }
            }
            return false;
        };
        return arrived_.wait_for(lock, timeout, claim);
    }

private:
    bool json_lines_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> unclaimed_;
};

// Runs one command and waits for its reply; nothing when the name is unknown.
std::optional<zz::commands::Reply> call(zz::commands::Dispatcher& d, const std::string& name,
                                        nlohmann::json args, const zz::AppHandle& sink) {
    auto reply = std::make_shared<std::promise<zz::commands::Reply>>();
    auto future = reply->get_future();
    zz::commands::Invocation inv;
    inv.command = name;
    inv.payload = std::move(args);
    inv.app = sink;
    inv.origin = std::string(zz::commands::kInternalOrigin);
    inv.responder = [reply](zz::commands::Reply r) { reply->set_value(std::move(r)); };
    if (!d.invoke_handler(std::move(inv))) return std::nullopt;
    return future.get();
}

std::string not_found(const std::string& name) { return fmt::format("Command {} not found", name); }

// Waits for the background work the commands started, then takes the
// application down; the exit status is `code` unless work was left running.
int finish(zz::app::Application& app, int code) {
    if (!app.shutdown()) {
        std::fprintf(stderr, "zz-invoke: background work still running after %lld ms\n",
                     static_cast<long long>(zz::app::kQuitDrainBound.count()));
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(3);
    }
    return code;
}

int run_list(zz::app::Application& app) {
    for (const auto& c : zz::commands::command_table())
        print_line(fmt::format("{}\t{}", c.name, app.dispatcher.is_bound(c.name) ? "bound" : "not available"));
    return finish(app, 0);
}

std::string reply_line(const std::string& name, const std::optional<zz::commands::Reply>& r) {
    JsonWriter w;
    w.begin_object();
    w.key("command");
    w.string_value(name);
    w.key("ok");
    w.bool_value(r && r->ok);
    w.key(r && r->ok ? "value" : "error");
    if (r) w.raw_value(r->json);
    else w.string_value(not_found(name));
    w.end_object();
    return w.take();
}

int run_script(zz::app::Application& app, const char* file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zz-invoke: cannot open script %s\n", file);
        return finish(app, 2);
    }
    auto sink = std::make_shared<ScriptSink>(true);
    int line_no = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_no;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto step = zz::records::json::json_value_from_slice(line);
        if (!step || !step->is_object()) {
            std::fprintf(stderr, "zz-invoke: script line %d is not a JSON object%s%s\n", line_no,
                         step ? "" : ": ", step ? "" : step.error().c_str());
            return finish(app, 2);
        }
        if (auto it = step->find("invoke"); it != step->end() && it->is_string()) {
            const std::string name = it->get<std::string>();
            nlohmann::json args = step->contains("args") ? (*step)["args"] : nlohmann::json::object();
            print_line(reply_line(name, call(app.dispatcher, name, std::move(args), sink)));
        } else if (auto it = step->find("wait"); it != step->end() && it->is_string()) {
            const std::string event = it->get<std::string>();
            std::int64_t ms = 5000;
            if (auto t = step->find("timeout_ms"); t != step->end() && t->is_number_integer()) ms = t->get<std::int64_t>();
            const bool seen = sink->wait_for(event, std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)));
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
            print_line(w.take());
            if (!seen) return finish(app, 1);
        } else if (auto it = step->find("sleep_ms"); it != step->end() && it->is_number_integer()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(it->get<std::int64_t>(), 0)));
        } else {
            std::fprintf(stderr, "zz-invoke: script line %d has no invoke, wait or sleep_ms step\n", line_no);
            return finish(app, 2);
        }
    }
    return finish(app, 0);
}

int run_one(zz::app::Application& app, const std::string& name, const std::string& args_text, int wait_ms) {
    auto args = zz::records::json::json_value_from_slice(args_text);
    if (!args) {
        std::fprintf(stderr, "zz-invoke: arguments are not JSON: %s\n", args.error().c_str());
        return finish(app, 2);
    }
    auto sink = std::make_shared<ScriptSink>(false);
    auto r = call(app.dispatcher, name, std::move(*args), sink);
    if (!r) {
        print_line("error " + json_quoted(not_found(name)));
        return finish(app, 1);
    }
    print_line(fmt::format("{} {}", r->ok ? "ok" : "error", r->json));
    // Events that a command starts may arrive after its reply.
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return finish(app, r->ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: zz-invoke <command> ['<json arguments>'] [--wait-ms N]\n"
                     "       zz-invoke --list\n"
                     "       zz-invoke --script FILE\n");
        return 2;
    }
    auto app = zz::app::build_application();
    if (std::strcmp(argv[1], "--list") == 0) return run_list(*app);
    if (std::strcmp(argv[1], "--script") == 0) {
        if (argc < 3) {
            std::fprintf(stderr, "zz-invoke: --script needs a file\n");
            return finish(*app, 2);
        }
        return run_script(*app, argv[2]);
    }
    std::string args_text = "{}";
    int wait_ms = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wait-ms") == 0 && i + 1 < argc) {
            wait_ms = std::atoi(argv[++i]);
        } else {
            args_text = argv[i];
        }
    }
    return run_one(*app, argv[1], args_text, wait_ms);
}
