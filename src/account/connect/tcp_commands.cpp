#include "account/connect/tcp_commands.hpp"

#include "commands/invoke.hpp"

namespace zz::connect {

bool register_tcp_commands(commands::Dispatcher& d, PingTimeAccess& access) {
    using commands::CallArgs;
    auto reply = [](std::optional<std::uint64_t> v, const char* missing) {
        return v ? commands::ok_json(*v) : commands::fail(missing);
    };
    bool ok = d.bind("get_tcp_ping_time", [&access, reply](const CallArgs&) {
        return reply(access.tcp_ping_time(), "TCP service not available or not connected");
    });
    ok = d.bind("get_websocket_ping_time", [&access, reply](const CallArgs&) {
        return reply(access.websocket_ping_time(), "WebSocket service not available");
    }) && ok;
    ok = d.bind("get_ctrader_ping_time", [&access, reply](const CallArgs&) {
        return reply(access.ctrader_ping_time(), "cTrader service not available or not connected");
    }) && ok;
    return ok;
}

}  // namespace zz::connect
