#include "account/connect/websocket_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/tls.hpp"

namespace zz::connect {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::use_awaitable;

template <class Ws>
class WsImpl final : public WsStream {
public:
    template <class... A>
    explicit WsImpl(A&&... a) : ws_(std::forward<A>(a)...) {}

    Ws& ws() { return ws_; }

    void install_control() {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (on_control) on_control(kind == websocket::frame_type::pong);
        });
    }

    awaitable<std::expected<void, std::string>> write_text(std::string text) override {
        boost::system::error_code ec;
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text), asio::redirect_error(kAwait, ec));
        if (ec) co_return std::unexpected(ec.message());
        co_return std::expected<void, std::string>{};
    }

    awaitable<std::expected<void, std::string>> ping() override {
        boost::system::error_code ec;
        co_await ws_.async_ping({}, asio::redirect_error(kAwait, ec));
        if (ec) co_return std::unexpected(ec.message());
        co_return std::expected<void, std::string>{};
    }

    awaitable<WsRead> read() override {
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

    void close_now() override {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    Ws ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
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
                                                                              std::size_t max_message) {
    using Result = std::expected<std::unique_ptr<WsStream>, std::string>;
    boost::system::error_code ec;
    tcp::resolver resolver(strand);
    // The resolver has no deadline of its own: a timer cancels it.
    asio::steady_timer guard(strand);
    guard.expires_after(deadline);
    guard.async_wait([&resolver](boost::system::error_code e) {
        if (!e) resolver.cancel();
    });
    auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(kAwait, ec));
    guard.cancel();
    if (ec) co_return Result(std::unexpected(ec == asio::error::operation_aborted ? std::string("Connection timeout")
                                                                                 : ec.message()));
    const std::string host_header = fmt::format("{}:{}", target.host, target.port);

    if (!target.tls) {
        auto s = std::make_unique<WsImpl<PlainWs>>(strand);
        auto& lowest = beast::get_lowest_layer(s->ws());
        lowest.expires_after(deadline);
        co_await lowest.async_connect(endpoints, asio::redirect_error(kAwait, ec));
        if (ec) co_return Result(std::unexpected(ec.message()));
        lowest.expires_never();
        configure(s->ws(), deadline, max_message);
        co_await s->ws().async_handshake(host_header, target.target, asio::redirect_error(kAwait, ec));
        if (ec) co_return Result(std::unexpected(ec.message()));
        s->install_control();
        co_return Result(std::move(s));
    }

    base::tls::ClientOptions options;
    options.extra_ca_file = std::move(extra_ca_file);
    auto native = base::tls::make_client_context(options);
    if (!native) co_return Result(std::unexpected(native.error()));
    // The stream keeps a reference to the context: it lives in the stream's holder.
    struct TlsHolder {
        asio::ssl::context ctx;
    };
    auto holder = std::make_shared<TlsHolder>(TlsHolder{asio::ssl::context(native->release())});
    class TlsImpl final : public WsStream {
    public:
        TlsImpl(std::shared_ptr<TlsHolder> h, runtime::Strand ex) : holder_(std::move(h)), impl_(ex, holder_->ctx) {}
        WsImpl<TlsWs>& impl() { return impl_; }
        awaitable<std::expected<void, std::string>> write_text(std::string t) override {
            return impl_.write_text(std::move(t));
        }
        awaitable<std::expected<void, std::string>> ping() override { return impl_.ping(); }
        awaitable<WsRead> read() override { return impl_.read(); }
        void close_now() override { impl_.close_now(); }

    private:
        std::shared_ptr<TlsHolder> holder_;
        WsImpl<TlsWs> impl_;
    };
    auto s = std::make_unique<TlsImpl>(holder, strand);
    auto& ws = s->impl().ws();
    if (auto p = base::tls::prepare_client(ws.next_layer().native_handle(), target.host); !p)
        co_return Result(std::unexpected(p.error()));
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(deadline);
    co_await lowest.async_connect(endpoints, asio::redirect_error(kAwait, ec));
    if (ec) co_return Result(std::unexpected(ec.message()));
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(kAwait, ec));
    if (ec) co_return Result(std::unexpected(ec.message()));
    lowest.expires_never();
    configure(ws, deadline, max_message);
    co_await ws.async_handshake(host_header, target.target, asio::redirect_error(kAwait, ec));
    if (ec) co_return Result(std::unexpected(ec.message()));
    // Control frames reach the outer object's callback.
    WsStream* outer = s.get();
    s->impl().on_control = [outer](bool pong) {
        if (outer->on_control) outer->on_control(pong);
    };
    s->impl().install_control();
    co_return Result(std::move(s));
}

}  // namespace zz::connect
