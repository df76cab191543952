#pragma once
// The byte stream under a WebSocket: a TCP connection, plain or over verified
// TLS, behind one interface. The WebSocket protocol code is then compiled once,
// over `WsLayer`, instead of once for every kind of socket.
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/runtime_asio.hpp"

namespace zz::connect {

struct WsTarget;
class WsOpening;

class WsTransport {
public:
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    // A write takes at most this many buffers of a sequence; the rest go in
    // the next write.
    static constexpr std::size_t kMaxWriteBuffers = 8;
    using WriteBuffers = std::array<boost::asio::const_buffer, kMaxWriteBuffers>;

    virtual ~WsTransport() = default;
    virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(const WriteBuffers& buffers, IoHandler handler) = 0;
    // The end of the connection once the WebSocket is closed (TLS: close_notify).
    virtual void teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
    virtual void async_teardown(boost::beast::role_type role, DoneHandler handler) = 0;
    // Closes the socket at once; pending operations end.
    virtual void close_now() = 0;
};

// Resolves, connects and (for TLS) verifies the peer and completes the TLS
// handshake. The name lookup has `deadline`, and connecting with the TLS
// handshake has it again. The error is the client's message ("Connection
// timeout" when the name lookup takes too long).
// `opening`, when given, can end it sooner.
boost::asio::awaitable<std::expected<std::unique_ptr<WsTransport>, std::string>> open_transport(
    runtime::Strand strand, WsTarget target, std::chrono::milliseconds deadline, std::string extra_ca_file,
    std::shared_ptr<WsOpening> opening = nullptr);

// The stream type the WebSocket is layered over (an Asio AsyncStream).
class WsLayer {
public:
    using executor_type = runtime::Strand;

    WsLayer(runtime::Strand strand, std::unique_ptr<WsTransport> transport)
        : strand_(std::move(strand)), transport_(std::move(transport)) {}

    executor_type get_executor() const noexcept { return strand_; }
    WsTransport& transport() { return *transport_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // Reading into the first non-empty buffer is a valid partial read.
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() != 0) {
                first = b;
                break;
            }
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) {
                transport_->read_some(b, WsTransport::IoHandler(std::move(handler)));
            },
            token, first);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        WsTransport::WriteBuffers out{};
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n < out.size(); ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() != 0) out[n++] = b;
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const WsTransport::WriteBuffers& b) {
                transport_->write_some(b, WsTransport::IoHandler(std::move(handler)));
            },
            token, out);
    }

private:
    runtime::Strand strand_;
    std::unique_ptr<WsTransport> transport_;
};

// The hooks the WebSocket code finds by argument-dependent lookup.
inline void beast_close_socket(WsLayer& s) { s.transport().close_now(); }
inline void teardown(boost::beast::role_type role, WsLayer& s, boost::system::error_code& ec) {
    s.transport().teardown(role, ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, WsLayer& s, Handler&& handler) {
    s.transport().async_teardown(role, WsTransport::DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace zz::connect
