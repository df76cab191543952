#include "account/connect/websocket_stream.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "account/connect/websocket_transport.hpp"

namespace zz::connect {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// No permessage-deflate: it is never offered, so its code is left out.
using Ws = websocket::stream<WsLayer, false>;

// The open WebSocket over its transport.
class WsSession final : public WsStream {
public:
    WsSession(runtime::Strand strand, std::unique_ptr<WsTransport> transport);
    ~WsSession() override;

    Ws& ws() { return ws_; }
    // Passes Pongs and other control frames to `on_control`.
    void install_control();

    [[nodiscard]] asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override;
    [[nodiscard]] asio::awaitable<std::expected<void, std::string>> ping() override;
    asio::awaitable<WsRead> read() override;
    void close_now() override;
    asio::awaitable<void> close_gracefully() override;

private:
    Ws ws_;
};

WsSession::WsSession(runtime::Strand strand, std::unique_ptr<WsTransport> transport)
    : ws_(std::move(strand), std::move(transport)) {}

WsSession::~WsSession() = default;

void WsSession::install_control() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (on_control) on_control(kind == websocket::frame_type::pong);
    });
}

awaitable<std::expected<void, std::string>> WsSession::write_text(std::string text) {
    boost::system::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(kAwait, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
}

awaitable<std::expected<void, std::string>> WsSession::ping() {
    boost::system::error_code ec;
    co_await ws_.async_ping({}, asio::redirect_error(kAwait, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
}

awaitable<WsRead> WsSession::read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(kAwait, ec));
    WsRead r;
    if (ec == websocket::error::closed) {
        r.kind = WsFrame::Closed;
    } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
               ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        r.kind = WsFrame::Ended;
    } else if (ec) {
        r.kind = WsFrame::Error;
        r.error = ec.message();
    } else {
        r.kind = ws_.got_text() ? WsFrame::Text : WsFrame::Binary;
        r.data = beast::buffers_to_string(buffer.data());
    }
    co_return r;
}

void WsSession::close_now() { ws_.next_layer().transport().close_now(); }

asio::awaitable<void> WsSession::close_gracefully() {
    if (ws_.is_open()) {
        boost::system::error_code ec;
        co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(kAwait, ec));
    }
    close_now();
}

void configure(Ws& ws, std::chrono::milliseconds deadline, std::size_t max_message) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = deadline;
    t.idle_timeout = websocket::stream_base::none();  // the ping monitor watches for silence
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.read_message_max(max_message);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Zuzorir"); }));
}

}  // namespace

std::expected<WsTarget, std::string> parse_ws_url(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return std::unexpected(u.error().message());
    WsTarget t;
    const std::string scheme = std::string(u->scheme());
    if (scheme == "wss" || scheme == "https") t.tls = true;
    else if (scheme != "ws" && scheme != "http") return std::unexpected(fmt::format("unsupported URL scheme {}", scheme));
    t.host = std::string(u->host_address());
    if (t.host.empty()) return std::unexpected(std::string("URL has no host"));
    t.port = u->has_port() ? std::string(u->port()) : std::string(t.tls ? "443" : "80");
    t.target = std::string(u->encoded_path());
    if (t.target.empty()) t.target = "/";
    if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
    return t;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    const auto a = asio::ip::make_address(h, ec);
    return !ec && a.is_loopback();
}

awaitable<std::expected<std::unique_ptr<WsStream>, std::string>> open_websocket(runtime::Strand strand,
                                                                              WsTarget target,
                                                                              std::chrono::milliseconds deadline,
                                                                              std::string extra_ca_file,
                                                                              std::size_t max_message,
                                                                              std::shared_ptr<WsOpening> opening) {
    using Result = std::expected<std::unique_ptr<WsStream>, std::string>;
    auto transport = co_await open_transport(strand, target, deadline, std::move(extra_ca_file), opening);
    if (!transport) co_return Result(std::unexpected(std::move(transport.error())));
    if (opening && opening->cancelled()) co_return Result(std::unexpected(std::string(kOpeningCancelled)));
    auto s = std::make_unique<WsSession>(strand, std::move(*transport));
    configure(s->ws(), deadline, max_message);
    // A handshake the peer never answers ends when the owner cancels.
    struct Clear {
        std::shared_ptr<WsOpening> opening;
        ~Clear() {
            if (opening) opening->on_cancel(nullptr);
        }
    } clear{opening};
    if (opening) opening->on_cancel([session = s.get()] { session->close_now(); });
    boost::system::error_code ec;
    co_await s->ws().async_handshake(fmt::format("{}:{}", target.host, target.port), target.target,
                                     asio::redirect_error(kAwait, ec));
    if (opening && opening->cancelled()) co_return Result(std::unexpected(std::string(kOpeningCancelled)));
    if (ec) co_return Result(std::unexpected(ec.message()));
    s->install_control();
    co_return Result(std::move(s));
}

}  // namespace zz::connect
