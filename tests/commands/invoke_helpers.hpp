#pragma once
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "commands/invoke.hpp"

namespace zz::commands::test_support {

// Calls one command and waits for its reply; nothing when the name is unknown.
inline std::optional<Reply> call(Dispatcher& d, std::string name, Payload payload = nlohmann::json::object(),
                                 std::string origin = std::string(kInternalOrigin)) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv;
    inv.command = std::move(name);
    inv.payload = std::move(payload);
    inv.origin = std::move(origin);
    inv.responder = [promise](Reply r) { promise->set_value(std::move(r)); };
    if (!d.invoke_handler(std::move(inv))) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Reply{false, "\"timeout\""};
    return future.get();
}

// Commands that only need the state to be registered get a handle that is
// never dereferenced.
inline std::shared_ptr<void> placeholder_state() {
    static char token;
    return std::shared_ptr<void>(&token, [](void*) {});
}

inline std::string err_text(const Reply& r) { return nlohmann::json::parse(r.json).get<std::string>(); }

}  // namespace zz::commands::test_support
