#pragma once
// One open WebSocket, plain or over verified TLS, behind a small interface so
// that the link's tasks need not know which. Every call runs on the strand the
// socket was opened on.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// An opening in progress that its owner can end at once (quit need not wait
// for a peer that never answers the handshake): the step under way is closed
// and the opening fails. Used on the socket's strand only; once cancelled it
// stays so, and a later opening with it fails at once.
class WsOpening {
public:
    void cancel() {
        cancelled_ = true;
        if (close_) close_();
    }
    bool cancelled() const { return cancelled_; }
    // What ends the step under way; the opening steps set and clear it.
    void on_cancel(std::function<void()> close) { close_ = std::move(close); }

private:
    bool cancelled_ = false;
    std::function<void()> close_;
};

// The error of an opening ended by `WsOpening::cancel`.
inline constexpr std::string_view kOpeningCancelled = "Connection cancelled";

// "ws://" and "wss://" URLs (http and https are taken as their WebSocket
// forms). The error is the parser's message.
[[nodiscard]] std::expected<WsTarget, std::string> parse_ws_url(const std::string& url);

// True for "localhost" and loopback addresses.
bool is_loopback_host(const std::string& host);

// Opens the socket within `deadline`; the error is the client's message.
// `opening`, when given, can end it sooner (`kOpeningCancelled`).
boost::asio::awaitable<std::expected<std::unique_ptr<WsStream>, std::string>> open_websocket(
    runtime::Strand strand, WsTarget target, std::chrono::milliseconds deadline, std::string extra_ca_file,
    std::size_t max_message, std::shared_ptr<WsOpening> opening = nullptr);

}  // namespace zz::connect
