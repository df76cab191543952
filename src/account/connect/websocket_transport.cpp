#include "account/connect/websocket_transport.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "account/connect/websocket_stream.hpp"
#include "base/tls.hpp"

namespace zz::connect {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The teardown operations post their completion to the handler's executor,
// which a type-erased handler cannot offer them: the handler goes through a
// plain one bound to the socket's executor.
auto on_strand(const asio::any_io_executor& ex, WsTransport::DoneHandler handler) {
    return asio::bind_executor(ex, [h = std::move(handler)](error_code ec) mutable { std::move(h)(ec); });
}

class PlainTransport final : public WsTransport {
public:
    explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}

    void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
        socket_.async_read_some(buffer, std::move(handler));
    }
    void write_some(const WriteBuffers& buffers, IoHandler handler) override {
        socket_.async_write_some(buffers, std::move(handler));
    }
    void teardown(boost::beast::role_type role, error_code& ec) override {
        boost::beast::websocket::teardown(role, socket_, ec);
    }
    void async_teardown(boost::beast::role_type role, DoneHandler handler) override {
        boost::beast::websocket::async_teardown(role, socket_, on_strand(socket_.get_executor(), std::move(handler)));
    }
    void close_now() override {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    tcp::socket socket_;
};

class TlsTransport final : public WsTransport {
public:
    TlsTransport(ssl::context context, tcp::socket socket)
        : context_(std::move(context)), stream_(std::move(socket), context_) {}

    ssl::stream<tcp::socket>& stream() { return stream_; }

    void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
        stream_.async_read_some(buffer, std::move(handler));
    }
    void write_some(const WriteBuffers& buffers, IoHandler handler) override {
        // TLS writes one buffer a record: a frame's header and payload go
        // together when they fit one record.
        std::size_t total = 0, parts = 0;
        for (const auto& b : buffers) {
            total += b.size();
            if (b.size() != 0) ++parts;
        }
        if (parts > 1 && total <= kCoalesceLimit) {
            joined_.resize(total);
            asio::buffer_copy(asio::buffer(joined_), buffers);
            stream_.async_write_some(asio::buffer(joined_), std::move(handler));
            return;
        }
        stream_.async_write_some(buffers, std::move(handler));
    }
    void teardown(boost::beast::role_type role, error_code& ec) override { boost::beast::teardown(role, stream_, ec); }
    void async_teardown(boost::beast::role_type role, DoneHandler handler) override {
        boost::beast::async_teardown(role, stream_, on_strand(stream_.get_executor(), std::move(handler)));
    }
    void close_now() override {
        error_code ec;
        stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        stream_.lowest_layer().close(ec);
    }

private:
    static constexpr std::size_t kCoalesceLimit = 16 * 1024;
    ssl::context context_;  // the stream refers to it
    ssl::stream<tcp::socket> stream_;
    std::string joined_;  // one write is in flight at a time
};

constexpr auto kAwait = asio::use_awaitable;

}  // namespace

awaitable<std::expected<std::unique_ptr<WsTransport>, std::string>> open_transport(runtime::Strand strand,
                                                                                 WsTarget target,
                                                                                 std::chrono::milliseconds deadline,
                                                                                 std::string extra_ca_file,
                                                                                 std::shared_ptr<WsOpening> opening) {
    using Result = std::expected<std::unique_ptr<WsTransport>, std::string>;
    // The name lookup gets the deadline, then the connection and the TLS
    // handshake together get it again. The resolver has no deadline of its
    // own and a socket none for connecting or the handshake: the timer
    // cancels the lookup, or closes the socket so that the pending step ends.
    // Its handler can run after the step or this coroutine has ended, so what
    // it reaches is shared, and a handler of an earlier arming does nothing.
    // The owner's cancel ends the step under way the same way.
    struct Watch {
        tcp::resolver* resolver = nullptr;
        tcp::socket* socket = nullptr;
        unsigned armed = 0;
        bool fired = false;
        void end_step() {
            error_code ignored;
            if (resolver) resolver->cancel();
            if (socket) socket->close(ignored);
        }
    };
    if (opening && opening->cancelled()) co_return Result(std::unexpected(std::string(kOpeningCancelled)));
    auto watch = std::make_shared<Watch>();
    asio::steady_timer guard(strand);
    struct Disarm {
        std::shared_ptr<Watch> watch;
        asio::steady_timer& timer;
        std::shared_ptr<WsOpening> opening;
        ~Disarm() {
            ++watch->armed;
            watch->resolver = nullptr;
            watch->socket = nullptr;
            timer.cancel();
            if (opening) opening->on_cancel(nullptr);
        }
    } disarm{watch, guard, opening};
    if (opening) opening->on_cancel([watch] { watch->end_step(); });
    const auto cancelled = [&] { return opening && opening->cancelled(); };
    const auto arm = [&] {
        const unsigned round = ++watch->armed;
        // A step that completed as its deadline ran out is not a timeout of the next one.
        watch->fired = false;
        guard.expires_after(deadline);
        guard.async_wait([watch, round](error_code e) {
            if (e || watch->armed != round) return;
            watch->fired = true;
            watch->end_step();
        });
    };
    const auto timeout_text = [] { return boost::beast::error_code(boost::beast::error::timeout).message(); };

    error_code ec;
    tcp::resolver resolver(strand);
    watch->resolver = &resolver;
    arm();
    auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(kAwait, ec));
    watch->resolver = nullptr;
    if (cancelled()) co_return Result(std::unexpected(std::string(kOpeningCancelled)));
    if (ec) co_return Result(std::unexpected(ec == asio::error::operation_aborted ? std::string("Connection timeout")
                                                                                 : ec.message()));

    tcp::socket socket(strand);
    watch->socket = &socket;
    arm();
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(kAwait, ec));
    if (cancelled()) co_return Result(std::unexpected(std::string(kOpeningCancelled)));
    if (watch->fired) co_return Result(std::unexpected(timeout_text()));
    if (ec) co_return Result(std::unexpected(ec.message()));
    watch->socket = nullptr;
    if (!target.tls) co_return Result(std::make_unique<PlainTransport>(std::move(socket)));

    base::tls::ClientOptions options;
    options.extra_ca_file = std::move(extra_ca_file);
    auto native = base::tls::make_client_context(options);
    if (!native) co_return Result(std::unexpected(native.error()));
    auto tls = std::make_unique<TlsTransport>(ssl::context(native->release()), std::move(socket));
    if (auto p = base::tls::prepare_client(tls->stream().native_handle(), target.host); !p)
        co_return Result(std::unexpected(p.error()));
    // The socket moved into the stream; the deadline still runs.
    watch->socket = &tls->stream().next_layer();
    co_await tls->stream().async_handshake(ssl::stream_base::client, asio::redirect_error(kAwait, ec));
    if (cancelled()) co_return Result(std::unexpected(std::string(kOpeningCancelled)));
    if (watch->fired) co_return Result(std::unexpected(timeout_text()));
    if (ec) co_return Result(std::unexpected(ec.message()));
    co_return Result(std::move(tls));
}

}  // namespace zz::connect
