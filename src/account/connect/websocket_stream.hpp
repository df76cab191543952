#pragma once
// One open WebSocket, plain or over verified TLS, behind a small interface so
// that the link's tasks need not know which. Every call runs on the strand the
// socket was opened on.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/runtime_asio.hpp"

namespace zz::connect {

enum class WsFrame { Text, Binary, Closed, Ended, Error };

struct WsRead {
    WsFrame kind = WsFrame::Ended;
    std::string data;   // text or binary payload
    std::string error;  // Error: the client's message
};

class WsStream {
public:
    virtual ~WsStream() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string text) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> ping() = 0;
    virtual boost::asio::awaitable<WsRead> read() = 0;
    // Closes the socket at once; a pending read ends.
    virtual void close_now() = 0;
    // Sends a normal close frame and waits, within the opening deadline, for
    // the peer's answer; then the socket is closed whatever happened.
    virtual boost::asio::awaitable<void> close_gracefully() = 0;
    // Called for every Pong (and any other control frame) the read sees.
    std::function<void(bool pong)> on_control;
};

struct WsTarget {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;  // path and query
};

// "ws://" and "wss://" URLs (http and https are taken as their WebSocket
// forms). The error is the parser's message.
[[nodiscard]] std::expected<WsTarget, std::string> parse_ws_url(const std::string& url);

// True for "localhost" and loopback addresses.
bool is_loopback_host(const std::string& host);

// Opens the socket within `deadline`; the error is the client's message.
boost::asio::awaitable<std::expected<std::unique_ptr<WsStream>, std::string>> open_websocket(
    runtime::Strand strand, WsTarget target, std::chrono::milliseconds deadline, std::string extra_ca_file,
    std::size_t max_message);

}  // namespace zz::connect
