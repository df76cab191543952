/*
 * Runs the connection to a MetaTrader 5 advisor as coroutines, each on a strand of the shared io
 * context, and hands the result to a callback. The full path reads the credentials, waits for the
 * previous link to stop, logs in once on a short-lived socket and then starts a TcpService under
 * the account number and server that this login returned. Errors travel as text in std::expected,
 * and an exception that escapes a coroutine becomes an error text as well. The order matters: the
 * session key, the consumer and the service all depend on the confirmed login.
 */
#include "account/connect/metatrader.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/protocol/frame.hpp"
#include "runtime/runtime_asio.hpp"
#include "base/log.hpp"

namespace zz::connect {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
namespace bm = records::binary_message;

namespace {

// Callers end their text with its newline.
void log_line(const std::string& text) {
    // The trailing newline is cut before the text goes to the log; at most one is removed.
    std::string_view line(text);
    if (line.ends_with('\n')) line.remove_suffix(1);
    base::log::out(line);
}

using Strand = asio::strand<asio::io_context::executor_type>;

// The error goes into a local variable and is dropped, so a cancelled wait merely ends early and
// does not throw.
awaitable<void> sleep_for(Strand ex, Millis d) {
    asio::steady_timer t(ex, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Accepts plain decimal digits only. "12x" stops before the end and "-5" does not start, so both
// give the invalid digit text; 18446744073709551616 is one above the largest value and gives the
// too large text.
std::expected<std::uint64_t, std::string> parse_u64(const std::string& text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
    if (ec != std::errc{} || p != text.data() + text.size()) return std::unexpected("invalid digit found in string");
    return v;
}

// Opens a socket, sends the login and reads until the advisor accepts, refuses or a deadline
// passes. The parameters are taken by value because the coroutine outlives the call that starts
// it. Each way out through co_return calls finish() first, which stops the timer and closes the
// socket.
awaitable<std::expected<Mt5Confirmed, std::string>> handshake(Strand ex, std::string url, std::uint64_t account,
                                                              std::string password, std::string provider_id,
                                                              Mt5Settings settings) {
    // Shared, since the timer's handler holds them too and can still run after this coroutine has
    // ended.
    auto socket = std::make_shared<tcp::socket>(ex);
    auto resolver = std::make_shared<tcp::resolver>(ex);
    // Set only by the deadline. The closed socket or cancelled lookup reports some general error,
    // and this flag lets the code below name it a timeout.
    auto expired = std::make_shared<bool>(false);
    auto settled = std::make_shared<bool>(false);
    // One deadline for the connection, then one for the answer: a silent
    // or unreachable advisor never holds the branch forever.
    asio::steady_timer guard(ex, settings.connect_wait);
    auto arm = [&] {
        guard.async_wait([socket, resolver, expired, settled](boost::system::error_code ec) {
            // A cancelled timer arrives here with an error and does nothing. A handler that was
            // already due when cancel() came has no error, and then the settled flag stops it.
            if (ec || *settled) return;
            *expired = true;
            // Cancelling the lookup and closing the socket makes whichever operation is pending
            // complete with an error, which wakes the coroutine.
            resolver->cancel();
            boost::system::error_code ignored;
            socket->close(ignored);
        });
    };
    arm();
    auto finish = [&] {
        *settled = true;
        guard.cancel();
        boost::system::error_code ignored;
        socket->close(ignored);
    };

    boost::system::error_code ec;
    // Splits at the last colon, so "host:5555" gives "host" and "5555", and earlier colons stay in
    // the host part.
    const auto colon = url.rfind(':');
    if (colon == std::string::npos) {
        finish();
        co_return std::unexpected("Failed to connect to MT5 EA: invalid socket address");
    }
    const std::string host_part = url.substr(0, colon), port_part = url.substr(colon + 1);
    auto endpoints = co_await resolver->async_resolve(host_part, port_part,
                                                      asio::redirect_error(asio::use_awaitable, ec));
    // Turns an empty lookup result into an error, so that the check below handles it like a failed
    // lookup.
    if (!ec && endpoints.empty()) ec = asio::error::host_not_found;
    if (!ec) co_await asio::async_connect(*socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        const bool late = *expired;
        finish();
        co_return std::unexpected(
            fmt::format("Failed to connect to MT5 EA: {}", late ? std::string("connection timed out") : ec.message()));
    }
    // A failure here is not checked: the option only avoids delay for small frames, and the write
    // below sets the error variable anew.
    socket->set_option(tcp::no_delay(true), ec);

    // Named, because the buffer only refers to these bytes and they must live until the write has
    // completed.
    const auto frame = protocol::encode_binary_frame(bm::Login{account, password, provider_id});
    co_await asio::async_write(*socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        finish();
        co_return std::unexpected(fmt::format("Failed to send login message: {}", ec.message()));
    }

    // The first deadline ends with an error in its handler and has no effect. The same timer then
    // starts again with the full answer time, so a slow connection does not shorten the wait for
    // the answer.
    guard.cancel();
    guard.expires_after(settings.answer_wait);
    arm();
    protocol::FrameDecoder decoder;
    for (;;) {
        // Takes every whole frame out of the decoder before reading again, since one read may
        // bring several frames or only part of one. Messages other than a login success or an
        // error are skipped, and the deadline keeps running meanwhile.
        for (;;) {
            auto step = decoder.next();
            if (std::holds_alternative<protocol::FrameDecoder::NeedMore>(step)) break;
            if (auto* e = std::get_if<std::string>(&step)) {
                finish();
                co_return std::unexpected(fmt::format("Handshake failed: {}", *e));
            }
            auto& m = std::get<records::BinaryMessage>(step);
            if (auto* a = std::get_if<bm::AuthSuccess>(&m)) {
                log_line(fmt::format("✅ MetaTrader Handshake: Authenticated successfully! Account: {}, Server: {}\n",
                                     a->account_number, a->server));
                Mt5Confirmed ok{a->account_number, a->server};
                *settled = true;
                guard.cancel();
                // Ends the sending side first, then finish() closes the socket. The error is
                // ignored, as the login is already confirmed.
                socket->shutdown(tcp::socket::shutdown_send, ec);
                finish();
                co_return ok;
            }
            if (auto* e = std::get_if<bm::Error>(&m)) {
                finish();
                co_return std::unexpected(fmt::format("Handshake failed: Auth failed ({}): {}", e->code, e->message));
            }
        }
        const auto room = decoder.prepare(8192);
        const std::size_t n = co_await socket->async_read_some(asio::buffer(room.data(), room.size()),
                                                               asio::redirect_error(asio::use_awaitable, ec));
        // The end of the stream before an answer also lands here, as eof. The timeout is looked at
        // first, because the deadline itself closes the socket and causes an error.
        if (ec) {
            const bool late = *expired;
            finish();
            if (late) co_return std::unexpected("Handshake timeout - no response from EA");
            co_return std::unexpected(
                fmt::format("Handshake failed: {}", ec == asio::error::eof ? std::string("unexpected end of file")
                                                                            : ec.message()));
        }
        decoder.commit(n);
    }
}

// Waits for a callback-style operation.
awaitable<void> await_done(Strand ex, const std::function<void(std::function<void()>)>& start) {
    // Room for one message lets the callback fire before the receive below begins, even inside
    // start itself, without the signal being lost. The channel type also allows the callback to
    // come from another thread.
    auto ch = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
    start([ch] { ch->try_send(boost::system::error_code{}); });
    boost::system::error_code ec;
    co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

// Goes through the whole connect sequence and leaves at the first error. Bad credentials are found
// before the previous link is touched; a failed login comes after that link was asked to stop, and
// then no new one is started.
awaitable<std::expected<bool, std::string>> branch(Strand ex, std::string provider_id, std::string url,
                                                   std::optional<nlohmann::json> credentials,
                                                   std::shared_ptr<Mt5Host> host, Mt5Settings settings,
                                                   TcpLinkSettings link_settings) {
    auto creds = read_mt5_credentials(credentials);
    if (!creds) co_return std::unexpected(creds.error());
    const auto [account, password] = *creds;

    // Compared before the stop, with the account number from the credentials, as the confirmed one
    // is not known yet.
    const bool changed = host->current_provider() != mt5_session_key(provider_id, account);
    // Named, not a temporary of the co_await expression: g++ 12 destroys such
    // temporaries twice.
    std::function<void(std::function<void()>)> stop_previous = [host, changed](std::function<void()> d) {
        host->disconnect_previous(changed, std::move(d));
    };
    // Continues only when the host calls the callback; there is no deadline on this wait.
    co_await await_done(ex, stop_previous);
    co_await sleep_for(ex, settings.pause);

    auto confirmed = co_await handshake(ex, url, account, password, provider_id, settings);
    if (!confirmed) co_return std::unexpected(confirmed.error());
    co_await sleep_for(ex, settings.pause);

    // Built from the account number the advisor confirmed, not the one asked for, so that the
    // session carries the account that is really logged in.
    const std::string key = mt5_session_key(provider_id, confirmed->account_number);
    if (host->current_provider() != key) host->set_current_provider(key);

    auto consumer = host->make_consumer(key, confirmed->server);
    auto service = TcpService::create(key, consumer, link_settings);
    // The application handle, the status callback and the storage account are set before start(),
    // so that the link has them from its first step.
    service->set_app_handle(host->app());
    service->set_global_status(host->global_status());
    host->set_storage_account_id(confirmed->server);
    service->clear_auth_failed();
    service->start(TcpConnectionConfig{url, password, confirmed->account_number, provider_id});
    register_tcp_service_globally(service);
    host->store_service(service, confirmed->account_number);
    // Means that the link was started. Nothing here waits for it to connect.
    co_return true;
}

}  // namespace

// Provider "mt5-demo" with account 123 gives "mt5/mt5-demo-123". Both the comparison with the
// current provider and the new session name use this form, so a change here affects both.
std::string mt5_session_key(const std::string& provider_id, std::uint64_t account_number) {
    return fmt::format("mt5/{}-{}", provider_id, account_number);
}

bool is_metatrader_provider(const std::string& provider_id) {
    std::string l = provider_id;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can have.
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l.starts_with("mt5") || l.starts_with("metatrader");
}

// Checks step by step and returns the first problem as text. A null account number counts as
// missing, while an empty password passes, since only its type is checked.
std::expected<std::pair<std::uint64_t, std::string>, std::string> read_mt5_credentials(
    const std::optional<nlohmann::json>& credentials) {
    if (!credentials || credentials->is_null()) return std::unexpected("MT5 credentials required");
    const auto& c = *credentials;
    if (!c.is_object() || !c.contains("account_number") || c["account_number"].is_null())
        return std::unexpected("Missing account_number");
    if (!c.contains("password") || !c["password"].is_string()) return std::unexpected("Missing password");
    const auto& a = c["account_number"];
    // The account number may be a JSON string or a number: "123" and 123 both give the text 123. A
    // value such as 12.5 becomes "12.5" and is then refused by the parser.
    std::string text = a.is_string() ? a.get<std::string>() : a.dump();
    auto n = parse_u64(text);
    if (!n) return std::unexpected(fmt::format("Invalid account number '{}': {}", text, n.error()));
    return std::pair{*n, c["password"].get<std::string>()};
}

void mt5_handshake(std::string url, std::uint64_t account_number, std::string password, std::string provider_id,
                   Mt5Settings settings, std::function<void(std::expected<Mt5Confirmed, std::string>)> done) {
    // The strand keeps the timer's handler and the coroutine from running at the same time, so the
    // flags they share need no lock.
    auto ex = asio::make_strand(runtime::io());
    asio::co_spawn(ex, handshake(ex, std::move(url), account_number, std::move(password), std::move(provider_id), settings),
                   [done = std::move(done)](std::exception_ptr e, std::expected<Mt5Confirmed, std::string> r) {
                       // An exception leaves no usable result, so a fixed text takes its place and
                       // the callback still runs.
                       if (e) return done(std::unexpected("Handshake failed: internal error"));
                       done(std::move(r));
                   });
}

// Returns at once; the work runs in branch() on its own strand, and the callback gets its result
// or a general error text if an exception escaped.
void connect_metatrader(std::string provider_id, std::string url, std::optional<nlohmann::json> credentials,
                        std::shared_ptr<Mt5Host> host, Mt5Settings settings, TcpLinkSettings link_settings,
                        std::function<void(std::expected<bool, std::string>)> done) {
    auto ex = asio::make_strand(runtime::io());
    asio::co_spawn(ex,
                   branch(ex, std::move(provider_id), std::move(url), std::move(credentials), std::move(host),
                          settings, link_settings),
                   [done = std::move(done)](std::exception_ptr e, std::expected<bool, std::string> r) {
                       if (e) return done(std::unexpected("MetaTrader connect failed: internal error"));
                       done(std::move(r));
                   });
}

}  // namespace zz::connect
