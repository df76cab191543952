#pragma once
// The round-trip commands of the links: get_tcp_ping_time,
// get_websocket_ping_time and get_ctrader_ping_time.
#include <cstdint>
#include <optional>

namespace zz::commands {
class Dispatcher;
}

namespace zz::connect {

// What the commands read; each answers nothing when its service is absent.
class PingTimeAccess {
public:
    virtual ~PingTimeAccess() = default;
    virtual std::optional<std::uint64_t> tcp_ping_time() = 0;
    virtual std::optional<std::uint64_t> websocket_ping_time() = 0;
    virtual std::optional<std::uint64_t> ctrader_ping_time() = 0;
};

// `access` must outlive the dispatcher's use of the commands.
[[nodiscard]] bool register_tcp_commands(commands::Dispatcher& d, PingTimeAccess& access);

}  // namespace zz::connect
