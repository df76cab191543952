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
//       {"wait": EVENT, "timeout_ms": N, "payload": JSON} or {"sleep_ms": N}; prints every
//       reply and every event as one JSON line; exits 1 when a wait times out
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "records/json/core.hpp"
#include <unistd.h>

#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace {

std::mutex g_out;
// Where the runner's own lines go: standard output, or in script mode the
// original standard output while everything else printed goes to stderr.
FILE* g_lines = nullptr;

void print_line(const std::string& line) {
    std::lock_guard lock(g_out);
    FILE* to = g_lines ? g_lines : stdout;
    std::fwrite(line.data(), 1, line.size(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

// Script mode: only JSON lines on standard output.
void keep_stdout_for_lines() {
    std::fflush(stdout);
    const int lines = ::dup(STDOUT_FILENO);
    if (lines < 0) return;
    g_lines = ::fdopen(lines, "w");
    if (!g_lines) return;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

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

// What the window's setup step does for the engine: its events reach the
// runner's output from here on.
void start_engine(zz::app::Application& app, const zz::AppHandle& sink) {
    auto guard = app.state->lock();
    zz::app::start_engine_task(*guard, sink);
    zz::app::start_community_tasks(*guard, sink);
}

int run_list(zz::app::Application& app) {
    for (const auto& c : zz::commands::command_table())
        print_line(fmt::format("{}\t{}", c.name, app.dispatcher.is_bound(c.name) ? "bound" : "not available"));
    return finish(app, 0);
}

int run_one(zz::app::Application& app, const std::string& name, const std::string& args_text, int wait_ms) {
    auto args = zz::records::json::json_value_from_slice(args_text);
    if (!args) {
        std::fprintf(stderr, "zz-invoke: arguments are not JSON: %s\n", args.error().c_str());
        return finish(app, 2);
    }
    auto sink = std::make_shared<zz::tools::ScriptSink>(print_line, false);
    start_engine(app, sink);
    auto r = zz::tools::call(app.dispatcher, name, std::move(*args), sink);
    if (!r) {
        std::string line = "error ";
        zz::records::json::append_escaped(line, zz::tools::not_found_text(name));
        print_line(line);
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
    if (std::strcmp(argv[1], "--script") == 0) keep_stdout_for_lines();
    auto app = zz::app::build_application();
    if (std::strcmp(argv[1], "--list") == 0) return run_list(*app);
    if (std::strcmp(argv[1], "--script") == 0) {
        std::ifstream in(argc > 2 ? argv[2] : "", std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "zz-invoke: --script needs a readable file\n");
            return finish(*app, 2);
        }
        return finish(*app, zz::tools::run_script(in, app->dispatcher, print_line,
                                                  [&](const zz::AppHandle& sink) { start_engine(*app, sink); }));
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
