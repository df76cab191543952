#include "tools/zz-invoke/script.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "records/json/core.hpp"

namespace zz::tools {
namespace {

using records::json::JsonWriter;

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

}  // namespace

void ScriptSink::emit(std::string_view name, std::string payload) {
    if (payload.empty()) payload = "null";
    if (json_lines_) {
        JsonWriter w;
        w.begin_object();
        w.key("event");
        w.string_value(name);
        w.key("payload");
        w.raw_value(payload);
        w.end_object();
        out_(w.take());
    } else {
        out_(fmt::format("event {} {}", name, payload));
    }
    std::lock_guard lock(mutex_);
    unclaimed_.emplace_back(name);
    arrived_.notify_all();
}

bool ScriptSink::wait_for(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
        auto it = std::find(unclaimed_.begin(), unclaimed_.end(), name);
        if (it == unclaimed_.end()) return false;
        unclaimed_.erase(it);
        return true;
    });
}

std::optional<commands::Reply> call(commands::Dispatcher& d, const std::string& name, nlohmann::json args,
                                    const AppHandle& sink) {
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
    if (on_sink) on_sink(sink);
    int line_no = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_no;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto step = records::json::json_value_from_slice(line);
        if (!step || !step->is_object()) {
            std::fprintf(stderr, "zz-invoke: script line %d is not a JSON object%s%s\n", line_no, step ? "" : ": ",
                         step ? "" : step.error().c_str());
            return 2;
        }
        if (auto it = step->find("invoke"); it != step->end() && it->is_string()) {
            const std::string name = it->get<std::string>();
            nlohmann::json args = step->contains("args") ? (*step)["args"] : nlohmann::json::object();
            out(reply_line(name, call(d, name, std::move(args), sink)));
        } else if (auto it = step->find("wait"); it != step->end() && it->is_string()) {
            const std::string event = it->get<std::string>();
            std::int64_t ms = 5000;
            if (auto t = step->find("timeout_ms"); t != step->end() && t->is_number_integer())
                ms = std::max<std::int64_t>(t->get<std::int64_t>(), 0);
            const bool seen = sink->wait_for(event, std::chrono::milliseconds(ms));
            out(wait_line(event, seen, ms));
            if (!seen) return 1;
        } else if (auto it = step->find("sleep_ms"); it != step->end() && it->is_number_integer()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(it->get<std::int64_t>(), 0)));
        } else {
            std::fprintf(stderr, "zz-invoke: script line %d has no invoke, wait or sleep_ms step\n", line_no);
            return 2;
        }
    }
    return 0;
}

}  // namespace zz::tools
