// zz-invoke: runs one back-end command headless and prints its reply and every
// event emitted meanwhile, one line each ("event <name> <payload>").
//
//   zz-invoke <command> ['<json arguments>'] [--wait-ms N]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/invoke.hpp"
#include "tools/zz-invoke/app.hpp"

namespace {

class PrintingSink final : public zz::EventSink {
public:
    void emit(std::string_view name, std::string payload) override {
        std::fputs(fmt::format("event {} {}\n", name, payload).c_str(), stdout);
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zz-invoke <command> ['<json arguments>'] [--wait-ms N]\n");
        return 2;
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
    nlohmann::json args;
    try {
        args = nlohmann::json::parse(args_text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zz-invoke: arguments are not JSON: %s\n", e.what());
        return 2;
    }

    zz::commands::Dispatcher dispatcher;
    zz::tools::prepare_app(dispatcher);

    std::promise<zz::commands::Reply> reply;
    auto future = reply.get_future();
    zz::commands::Invocation inv;
    inv.command = argv[1];
    inv.payload = std::move(args);
    inv.app = std::make_shared<PrintingSink>();
    inv.origin = std::string(zz::commands::kInternalOrigin);
    inv.responder = [&reply](zz::commands::Reply r) { reply.set_value(std::move(r)); };
    if (!dispatcher.invoke_handler(std::move(inv))) {
        std::printf("error \"Command %s not found\"\n", argv[1]);
        return 1;
    }
    auto r = future.get();
    std::printf("%s %s\n", r.ok ? "ok" : "error", r.json.c_str());
    std::fflush(stdout);
    // Events that a command starts may arrive after its reply.
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    std::fflush(stdout);
    std::_Exit(r.ok ? 0 : 1);
}
