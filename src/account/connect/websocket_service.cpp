/*
 * Keeps a market-data socket and, for some providers, a separate trading socket open to a venue,
 * and passes their texts to the provider handler, the market manager and the trade manager.
 * start() spawns start_task, which stops the old loops, pauses and spawns new connection loops; a
 * loop runs one attempt after another, and an attempt opens a socket, reads until it ends and
 * tidies up. Once a session runs, its outgoing texts and pings pass through the queue of its
 * SocketLink, drained by one writer. Shared state lies in Impl behind m, handler_m and tm_m; where
 * these are nested, handler_m comes first, then tm_m, then m.
 */
#include "account/connect/websocket_service.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/connect/async_queue.hpp"
#include "account/connect/tcp_service.hpp"
#include "account/connect/web_request.hpp"
#include "account/connect/websocket_stream.hpp"
#include "account/manager/market_manager.hpp"
#include "account/providers/provider_handler.hpp"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime_asio.hpp"

namespace zz::connect {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace log = base::log;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// Steady-clock ticks, which do not jump when the wall clock is set. ping_monitor compares
// differences of these values with a limit in nanoseconds, so the clock's tick has to be one
// nanosecond.
std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// Milliseconds since the Unix epoch, for the timestamps the trader sees. The system clock can be
// set back, so intervals are measured with now_ns() or Clock instead.
std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

using SendResult = std::expected<void, std::string>;
using SendDone = std::function<void(SendResult)>;

// One item of the write queue. With `ping` set the writer sends a ping frame and ignores `text`.
struct Outgoing {
    bool ping = false;
    std::string text;
    // Told the result of the write, on the link's strand. It may be empty when nobody waits for
    // the result, so the writer tests it before the call.
    SendDone done;
};

// One open socket: its one write queue and the way to close it.
struct SocketLink {
    // The queue gets the same strand as the link, so the writer that pops from it runs where the
    // socket is used.
    explicit SocketLink(runtime::Strand s) : strand(s), out(std::make_shared<AsyncQueue<Outgoing>>(s)) {}
    runtime::Strand strand;
    std::shared_ptr<AsyncQueue<Outgoing>> out;
    std::function<void()> abort;  // strand only
    // The trader's stop (strand only): a Close frame, then the socket closed.
    std::function<void()> close;
    // The wait of ping_monitor, which uses it without a null test: it has to be set before the
    // monitor is spawned. The attempt cancels it when the socket ends, so the monitor wakes and
    // sees `ended` at once.
    std::shared_ptr<asio::steady_timer> monitor_timer;
    // The venue's keep-alive wait: cancelled when the socket ends, so that no
    // task outlives its socket by a keep-alive period.
    std::shared_ptr<asio::steady_timer> keepalive_timer;
    // Time of the last frame of any kind from the peer, control frames included. It starts at the
    // time of creation, so a new socket gets the full limit before it counts as silent.
    std::atomic<std::int64_t> last_rx{now_ns()};
    // Time of the oldest ping that still has no pong, not of the latest one; 0 until the first
    // ping. See ping_monitor for why it may not move while a ping is unanswered.
    std::atomic<std::int64_t> last_ping{0};
    std::atomic<std::int64_t> last_pong{0};
    // Set once this socket is about to send a login. handle_auth_response() gets it and ignores
    // login answers that come over a socket that never logged in.
    std::atomic<bool> login_sent{false};
    // Private subscriptions held until the venue accepts the login (strand only).
    std::vector<std::string> after_login;
    // Set by the attempt as soon as reading is over. From then on push() refuses items, the writer
    // fails what is left in the queue, and the monitor and keep-alive tasks end at their next
    // wake-up.
    std::atomic<bool> ended{false};
    // Set by ping_monitor before it closes the socket, so that market_session can tell the trader
    // of a timeout where the read itself only reports a closed socket.
    std::atomic<bool> lost{false};
    // The first failed write (strand only): a peer's reset often shows there
    // first, and the read that follows only sees the socket gone.
    std::string write_failure;
    std::atomic<bool> aborted{false};  // closed from here (stop, lost): no peer's fault

    // False means the item was not queued and nothing will be written for it; a caller that owes
    // someone an answer, such as forward_one() or send_text(), then gives it itself.
    bool push(Outgoing o) {
        if (ended.load()) return false;
        return out->push(std::move(o));
    }

    // Order requests of the trading socket the venue has not answered, by
    // request id: the text, and whether it went out. One that went out and
    // is still here when the socket ends may have been carried out.
    struct Awaiting {
        std::string text;
        // Turned on by went_out() after a successful write. It separates requests the venue may
        // have acted on from those that never left.
        bool written = false;
    };
    // A mutex of its own, because forward_one() adds requests from outside the strand while writes
    // and answers are handled on it.
    std::mutex awaiting_m;
    std::map<std::string, Awaiting> awaiting;
    // Has to run before the request is queued. An id used again replaces the earlier entry and
    // starts as not written.
    void await_answer(const std::string& id, std::string text) {
        std::lock_guard l(awaiting_m);
        awaiting[id] = Awaiting{std::move(text)};
    }
    // Finding no entry is normal: the venue's answer can be handled before the writer reports the
    // write, and the answer has then already removed the request.
    void went_out(const std::string& id) {
        std::lock_guard l(awaiting_m);
        if (auto it = awaiting.find(id); it != awaiting.end()) it->second.written = true;
    }
    // Ends the wait for `id`, after an answer or a failed write; an unknown id changes nothing.
    void settle(const std::string& id) {
        std::lock_guard l(awaiting_m);
        awaiting.erase(id);
    }
    // The text of the request `id` still waiting, taken off the wait.
    std::optional<std::string> take(const std::string& id) {
        // Used when the venue answered without knowing the outcome. Looking up and removing happen
        // under one lock, so the same request is not reported a second time by take_unanswered()
        // when the socket drops.
        std::lock_guard l(awaiting_m);
        auto it = awaiting.find(id);
        if (it == awaiting.end()) return std::nullopt;
        std::string text = std::move(it->second.text);
        awaiting.erase(it);
        return text;
    }
    // The ones that went out; those still queued fail with their write.
    std::vector<std::pair<std::string, std::string>> take_unanswered() {
        // Moves the written requests out and leaves the others in place, because their own write
        // callback in forward_one() reports them as failed. With requests 1 (written) and 2 (still
        // queued), the result holds 1 and the map keeps 2, so the trader hears of each once.
        std::lock_guard l(awaiting_m);
        std::vector<std::pair<std::string, std::string>> out;
        for (auto it = awaiting.begin(); it != awaiting.end();) {
            if (!it->second.written) {
                ++it;
                continue;
            }
            out.emplace_back(it->first, std::move(it->second.text));
            // erase() returns the next entry; advancing the erased iterator would be undefined.
            it = awaiting.erase(it);
        }
        return out;
    }
};

// One connection loop: its strand, its pause timer and the socket it has open.
struct LoopCtl : std::enable_shared_from_this<LoopCtl> {
    // The pause timer runs on the loop's strand, so stop() can cancel it there without a lock.
    explicit LoopCtl(runtime::Strand s) : strand(s), timer(s) {}
    runtime::Strand strand;
    asio::steady_timer timer;
    // Goes from false to true once and is not reset: a new start makes new LoopCtl objects, and a
    // stopped loop cannot come back to life.
    bool stopped = false;  // strand only
    // The socket now open, or null. The attempt that set it clears it, after checking that it is
    // still its own.
    std::shared_ptr<SocketLink> link;
    // The socket being opened (strand only): a stop ends its handshake too.
    std::shared_ptr<WsOpening> opening = std::make_shared<WsOpening>();

    // Can be called from any thread and returns before the loop has ended. The work is posted
    // because `stopped`, `link` and `opening` belong to the strand; the captured shared pointer
    // keeps the object alive until the posted handler has run.
    void stop() {
        asio::post(strand, [self = shared_from_this()] {
            self->stopped = true;
            // Ends the pause between two attempts. The loop resumes later on this same strand, so
            // it finds `stopped` already set.
            self->timer.cancel();
            self->opening->cancel();
            if (!self->link) return;
            // Prefers the Close frame. With no socket open, the flag and the cancelled opening are
            // enough to end the loop.
            if (self->link->close) self->link->close();
            else if (self->link->abort) self->link->abort();
        });
    }
};

// The coroutine owns its pointer to the stream, so the stream lives until the closing exchange is
// over, even if the session has let go of it meanwhile.
awaitable<void> close_socket(std::shared_ptr<WsStream> ws) { co_await ws->close_gracefully(); }

// Sets the link's ways to end its socket: at once (lost), or with a Close
// frame first (the trader's stop).
void set_closers(SocketLink& link, const std::shared_ptr<WsStream>& ws) {
    // The link owns these functions, so they hold it by plain pointer: a shared one would form a
    // cycle and the link would never be freed. `aborted` is set before the socket closes, so that
    // the ending read is not put down to the peer.
    link.abort = [ws, l = &link] {
        l->aborted = true;
        ws->close_now();
    };
    link.close = [ws, l = &link] {
        l->aborted = true;
        // A graceful close has to be awaited, and LoopCtl::stop() calls this from a plain handler,
        // so it is spawned as a task on the link's strand.
        runtime::spawn_on(l->strand, close_socket(ws));
    };
}

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Items are built outside the coroutines: g++ 12 mishandles temporaries
// with captures inside coroutine bodies.
bool push_item(SocketLink& link, bool ping, std::string text, SendDone done) {
    Outgoing o;
    o.ping = ping;
    o.text = std::move(text);
    o.done = std::move(done);
    return link.push(std::move(o));
}

// What enqueue() hands to the waiting coroutine. `sig` fires after `result` has been filled; with
// `queued` false it never fires, so it must not be awaited.
struct Waiting {
    std::shared_ptr<Signal> sig;
    std::shared_ptr<SendResult> result;
    bool queued = false;
};

// The signal and the result are shared between the waiter and the callback, so either side may go
// first. The channel has one slot: a write that finishes before the waiter starts to receive
// leaves its signal there, and the wait then returns at once.
Waiting enqueue(SocketLink& link, std::string text, bool ping) {
    Waiting w{std::make_shared<Signal>(link.strand, 1), std::make_shared<SendResult>()};
    SendDone done = [sig = w.sig, result = w.result](SendResult r) {
        *result = std::move(r);
        // Sent after the result is stored, because the waiter reads the result as soon as it
        // wakes.
        sig->try_send(boost::system::error_code{});
    };
    w.queued = push_item(link, ping, std::move(text), std::move(done));
    return w;
}

// Pings take the same queue as texts, so they never overlap a write in progress. Nobody waits for
// them: a failure is logged, and a peer that stops answering is found by the time checks in
// ping_monitor.
void push_ping(SocketLink& link, bool immediate) {
    SendDone done = [immediate](SendResult r) {
        if (r) return;
        if (immediate) log::out("⚠️ WebSocket: Failed to send immediate ping: {}", base::one_line(r.error()));
        else log::out("⚠️ WebSocket: Ping failed: {}", base::one_line(r.error()));
    };
    if (!push_item(link, true, {}, std::move(done)) && immediate)
        log::out("⚠️ WebSocket: Immediate ping skipped (no sender)");
}

// Puts one item on the link's queue and waits until it has been written.
awaitable<SendResult> queue_send(std::shared_ptr<SocketLink> link, std::string text) {
    // Resumes when the frame has been written, not when it has been queued, which lets
    // send_subscriptions() space its messages from one finished write to the next.
    Waiting w = enqueue(*link, std::move(text), false);
    // Without this return the wait below would not end, since a refused item has no one to signal
    // for it.
    if (!w.queued) co_return SendResult(std::unexpected(std::string("connection closed")));
    boost::system::error_code ec;
    co_await w.sig->async_receive(asio::redirect_error(kAwait, ec));
    co_return *w.result;
}

// The one task that takes items from the link's queue. It awaits each write before it pops the
// next item, so frames leave in queue order and two writes never run at once on the stream. The
// shared pointers keep stream and link alive until the queue is closed.
awaitable<void> writer(std::shared_ptr<WsStream> ws, std::shared_ptr<SocketLink> link) {
    for (;;) {
        auto item = co_await link->out->pop();
        // The queue was closed and has nothing more to give: the attempt is over.
        if (!item) co_return;
        // The socket has ended, but each remaining item still gets its answer; otherwise a
        // coroutine in queue_send() would wait for ever and an order in the queue would fail
        // unreported.
        if (link->ended.load()) {
            if (item->done) item->done(std::unexpected(std::string("WebSocket closed")));
            continue;
        }
        SendResult r;
        if (item->ping) {
            auto op = ws->ping();
            r = co_await std::move(op);
        } else {
            auto op = ws->write_text(std::move(item->text));
            r = co_await std::move(op);
        }
        // Kept from the first failure, since later ones tend to say only that the socket is gone.
        // market_session() shows it when the read ends without an error of its own.
        if (!r && link->write_failure.empty()) link->write_failure = r.error();
        if (item->done) item->done(std::move(r));
    }
}

// Waits on the given strand. The error code is taken but ignored, so an interrupted wait simply
// ends early instead of throwing.
awaitable<void> sleep_for(runtime::Strand ex, std::chrono::milliseconds d) {
    asio::steady_timer t(ex, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(kAwait, ec));
}

// plain_http_get() blocks its thread, so this must be spawned on the blocking pool and not on a
// strand. The arguments are taken by value because they have to live in the coroutine's frame for
// the whole request.
awaitable<std::expected<HttpResponse, std::string>> blocking_get(std::string url, std::chrono::milliseconds limit,
                                                                  std::shared_ptr<std::atomic<bool>> stop) {
    co_return plain_http_get(url, limit, [stop] { return stop->load(); });
}

// Leaves a text without the prefix as it is. It takes off the HTTP client's own opening words
// before the caller puts others in front, so a message does not say twice that the request failed.
std::string strip_prefix(std::string s, std::string_view prefix) {
    if (s.starts_with(prefix)) s.erase(0, prefix.size());
    return s;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement is not searched again. `from`
    // must not be empty, because an empty text is found at every position.
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// Turns a socket error into one of three phrases the caller supplies. The tests are case-sensitive
// and the first hit counts; what matches none becomes `failed`. For example, "Connection reset by
// peer" on the trading socket gives "Trading rejected", and "timed out" gives "Trading timeout".
std::string classify_read_error(const std::string& e, std::string_view rejected, std::string_view failed,
                                std::string_view timeout) {
    if (e.find("Connection reset") != std::string::npos) return std::string(rejected);
    if (e.find("protocol error") != std::string::npos) return std::string(failed);
    if (e.find("timeout") != std::string::npos || e.find("timed out") != std::string::npos)
        return std::string(timeout);
    return std::string(failed);
}

// The key that joins an order request to its answer. A number is turned into its text, so the ids
// 7 and "7" give the same key. A text that is no JSON object, or whose id is missing or of another
// type, gives none and is sent without being tracked.
std::optional<std::string> request_id_of(const std::string& text) {
    auto v = Json::parse(text, nullptr, false);
    if (!v.is_object() || !v.contains("id")) return std::nullopt;
    const auto& id = v["id"];
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_unsigned() || id.is_number_integer()) return id.dump();
    return std::nullopt;
}

// One wording for both sockets: market_attempt() tests for it before it connects,
// trading_attempt() before it writes the login.
constexpr std::string_view kCleartextRefused = "Credentials are sent only over TLS or to a loopback address";

}  // namespace

// The state behind the service. `m` guards the fields down to `trading_logons`; the handler and
// the trade manager have mutexes of their own, so that parsing a market message does not hold up a
// query of the connection state. None of the three is recursive: a method that locks `m` must not
// be called with `m` held.
struct WebSocketService::Impl {
    mutable std::mutex m;
    std::optional<WebSocketConfig> config;
    // What connection_state() returns; changed under `m` together with the flags it belongs to.
    WebSocketConnectionState state;
    AppHandle app;
    // Permission for another attempt, read by connection_loop() before each one. stop(), a refused
    // login and the beginning of a new start turn it off; the end of a start turns it on.
    bool reconnect = false;
    // Stays set after a refused login until a login is accepted or reset_auth_failed_flag() is
    // called. start() does not clear it, so a new connect has to reset it first, or its loops end
    // before their first attempt.
    bool auth_failed = false;
    std::function<void(bool)> global_flag;
    // When the market socket's latest ping was queued; on_pong() measures from here.
    std::optional<Clock::time_point> last_ping_sent;
    std::uint64_t ping_ms = 0;
    std::optional<TradingConfig> trading;
    // The symbols the next market socket subscribes. When it is empty, market_session() fills it
    // from the market manager.
    std::vector<std::string> pending;
    std::string market_type;
    std::shared_ptr<WebRequestService> web;
    std::shared_ptr<SocketLink> market_link;
    std::shared_ptr<SocketLink> trading_link;
    // The loops of the current start. start_task() and stop() swap them out under `m` and stop
    // them after the lock is released.
    std::vector<std::shared_ptr<LoopCtl>> loops;
    // Wakes forward_trading(), both for new texts and to let it see that it should end.
    std::shared_ptr<Signal> forward_signal;
    // Set by quit() and not cleared again; it ends the forwarding task.
    bool quitting = false;
    // Order requests a trading socket left unanswered when it ended, or the
    // venue answered without knowing their fate, to be looked up at the venue
    // (again at every logon until answered). `when` names the asking in the
    // trader's words.
    struct OrderCheck {
        // `check_id` is the id of the question, the order's id behind kOrderCheckPrefix; `what`
        // describes the order for the trader, and `query` is the text sent to the venue.
        std::string check_id, order_id, what, query;
        std::string when = "after the reconnect";
        // An order the venue answered without knowing its fate may not be
        // listed yet when first looked up: it is asked again a few times
        // before the trader is told it was not placed.
        bool fresh = false;
        // How many times the venue has said that it does not list the order; it also picks the
        // next wait from kRelookups.
        int absent_answers = 0;
    };
    // Kept here and not in the SocketLink because the questions have to outlive the socket on
    // which the order was sent.
    std::vector<OrderCheck> order_checks;
    // Logons of a trading socket since the last start: the start-up reads
    // the account after the first, the link itself after every later one.
    std::size_t trading_logons = 0;

    mutable std::mutex handler_m;
    std::unique_ptr<providers::ProviderHandler> handler;
    mutable std::mutex tm_m;
    // Made once, by the first attach(), and kept through later starts.
    std::shared_ptr<trademanager::TradeManager> tm;

    // Held by start_task() across its pause, so that two quick starts run one after the other and
    // the second finds and stops the loops of the first.
    runtime::AsyncMutex start_mutex;

    // Copies the handle under the lock and calls it after the release, so a listener that asks the
    // service for its state does not deadlock. Without a handle the event is dropped. The caller
    // must not hold `m`.
    void emit(std::string_view name, const Json& payload) {
        AppHandle a;
        {
            std::lock_guard lock(m);
            a = app;
        }
        if (a) a->emit(name, payload.dump());
    }
    // Calls the flag's setter outside the lock, for the same reason as emit().
    void set_global(bool v) {
        std::function<void(bool)> f;
        {
            std::lock_guard lock(m);
            f = global_flag;
        }
        if (f) f(v);
    }
    // The venue refused the trading socket's login: no further attempt
    // until the next connect, and the trader is told in the venue's words.
    void refuse_login(const std::string& reason) {
        log::out("🔑 ❌ Authentication failed: {}", base::one_line(reason));
        {
            std::lock_guard lock(m);
            auth_failed = true;
            reconnect = false;
            state = {WsStateKind::Error, reason};
        }
        // Comes after the lock is released, since set_global() and emit() lock `m` themselves.
        set_global(false);
        emit("global_connection_status", "disconnected");
        emit("connection_error", reason);
        log::out("🛑 Authentication failed - STOPPING all retry attempts");
    }
    // Also clears the error text, so words from an earlier failure do not stay beside a new state.
    void set_state(WsStateKind k) {
        std::lock_guard lock(m);
        state.kind = k;
        state.error.clear();
    }
    bool connected() const {
        std::lock_guard lock(m);
        return state.kind == WsStateKind::Connected;
    }
    // Called for each pong of the market socket. The time runs from the queueing of the latest
    // ping, so it includes any wait in the write queue: a ping queued at 10.000 s with its pong at
    // 10.042 s gives 42. The value is copied out so that the event goes out after the lock is
    // released.
    void on_pong() {
        std::optional<std::uint64_t> ms;
        {
            std::lock_guard lock(m);
            if (last_ping_sent) {
                ms = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *last_ping_sent).count());
                ping_ms = *ms;
            }
        }
        if (ms) emit("ping_update", *ms);
    }
    void parse_market_data_stream(const Json& v, providers::ProviderHandler& h, market::MarketManager& mm);
};

namespace {

using Weak = std::weak_ptr<WebSocketService>;
using Impl = WebSocketService::Impl;

// --- market-data connection ---------------------------------------------------

// `measure`: the market socket's round trips are the link's ping time; the
// trading socket is only watched.
awaitable<void> ping_monitor(Weak w, std::weak_ptr<SocketLink> wl, std::chrono::milliseconds interval,
                             bool measure) {
    // The timer is held directly, so that during the long waits the task keeps neither the service
    // nor the link alive.
    std::shared_ptr<asio::steady_timer> timer;
    {
        auto s = w.lock();
        auto link = wl.lock();
        // A session that ended before the monitor ran (a refused login) has
        // no socket left to ping.
        if (!s || !link || link->ended.load()) co_return;
        log::out("📡 WebSocket: Starting connection monitor (Ping/Pong)");
        timer = link->monitor_timer;
        // Starts the measurement afresh, so ping_time() does not show a value from the previous
        // socket.
        if (measure) {
            std::lock_guard lock(s->impl().m);
            s->impl().last_ping_sent = Clock::now();
            s->impl().ping_ms = 0;
        }
        log::out("📡 WebSocket: Sending IMMEDIATE Ping...");
        // Set before the ping is queued, so that a pong cannot arrive ahead of the time it is
        // compared with.
        link->last_ping = now_ns();
        push_ping(*link, true);
        log::out("💓 WebSocket Monitor: Started");
    }
    // Two intervals: with pings every 10 s the limit is 20 s, which is 20,000,000,000 ns.
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(interval * 2).count();
    for (;;) {
        timer->expires_after(interval);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(kAwait, ec));
        auto s = w.lock();
        auto link = wl.lock();
        // Looked up again after each wait, because the service or the socket may have gone
        // meanwhile. The market socket's monitor also ends when the state is no longer Connected.
        if (!s || !link || link->ended.load() || (measure && !s->impl().connected())) {
            log::out("💓 WebSocket Monitor: Stopped (Disconnected)");
            co_return;
        }
        const auto now = now_ns();
        // Nothing at all has come in for longer than the limit, neither data nor control frames.
        const bool silent = now - link->last_rx.load() > limit;
        const auto pinged = link->last_ping.load();
        // Catches what the silence test cannot: data still flows in, but our ping gets no pong, so
        // what we send may not be arriving.
        const bool unanswered = pinged != 0 && link->last_pong.load() < pinged && now - pinged > limit;
        if (silent || unanswered) {
            log::out("💔 WebSocket: no answer for {} - connection lost", compact_duration(interval * 2));
            // Marked before the abort, because the read that the abort ends looks at this flag to
            // choose its message.
            link->lost = true;
            if (link->abort) link->abort();
            co_return;
        }
        if (measure) {
            std::lock_guard lock(s->impl().m);
            s->impl().last_ping_sent = Clock::now();
        }
        // Moves on only when the previous ping was answered. Were it set for every ping, an
        // unanswered one would look at most one interval old and the limit would never be reached.
        // With 10 s pings and no pong since 0 s, the age is about 10 s at the first check and
        // passes the limit of 20 s as the later checks run.
        if (pinged == 0 || link->last_pong.load() >= pinged) link->last_ping = now;
        push_ping(*link, false);
    }
}

// The venue's own keep-alive text on one socket, until the socket ends.
awaitable<void> venue_keepalive(std::weak_ptr<SocketLink> wl, std::string text, std::chrono::milliseconds interval) {
    // Holds the timer and not the link, as ping_monitor() does. The first text goes out after one
    // full interval, not at once.
    std::shared_ptr<asio::steady_timer> timer;
    if (auto link = wl.lock(); link && !link->ended.load()) timer = link->keepalive_timer;
    if (!timer) co_return;
    for (;;) {
        timer->expires_after(interval);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(kAwait, ec));
        // A cancelled wait also arrives here; `ended` is set before the cancel, so the task leaves
        // without sending.
        auto link = wl.lock();
        if (!link || link->ended.load()) co_return;
        (void)push_item(*link, false, text, [](SendResult r) {
            if (!r) log::out("⚠️ WebSocket: Keep-alive failed: {}", base::one_line(r.error()));
        });
    }
}

// Needs the link's socket to be open. The text is fetched once, so the socket keeps this text even
// if the handler is replaced later.
void start_venue_keepalive(Weak w, const std::shared_ptr<SocketLink>& link, std::chrono::milliseconds interval) {
    std::optional<std::string> text;
    if (auto s = w.lock()) {
        std::lock_guard lock(s->impl().handler_m);
        text = s->impl().handler->keepalive_message();
    }
    // No task when the handler has no such text or the interval is zero or negative, which would
    // otherwise make the loop spin.
    if (!text || interval.count() <= 0) return;
    // Created before the task is spawned, because the task ends at once when it finds no timer.
    link->keepalive_timer = std::make_shared<asio::steady_timer>(link->strand);
    runtime::spawn_on(link->strand, venue_keepalive(link, std::move(*text), interval));
}

// A Socket.IO session carries events only: a venue's plain message goes as
// the standard "message" event (what a Socket.IO `send` is).
std::string socketio_framed(std::string text) {
    // Already an Engine.IO message packet, so it goes out unchanged.
    if (text.starts_with("4")) return text;
    // Parsed so that JSON travels as JSON and not as a quoted string: {"a":1} becomes
    // 42["message",{"a":1}], while the plain word hello becomes 42["message","hello"].
    auto v = Json::parse(text, nullptr, false);
    const Json payload = v.is_discarded() ? Json(std::move(text)) : std::move(v);
    return "42" + Json::array({"message", payload}).dump();
}

// One text of the market socket; false when the server ended the session.
awaitable<bool> handle_market_text(Weak w, std::shared_ptr<SocketLink> link, std::string text, bool socketio) {
    // Engine.IO and Socket.IO packets exist only on a Socket.IO link: a plain
    // WebSocket venue sends JSON, and its every text goes to the handler.
    if (socketio && text.size() == 1 && (text == "3" || text == "2")) {
        if (text == "3") {
            log::out("🔌 Socket.IO pong received");
        } else {
            // The answer to the server's heartbeat. It goes through the queue, since the writer is
            // already running on this socket, and the session goes on even if the write fails: the
            // read will show the end of the socket.
            std::string pong = "3";
            auto op = queue_send(link, std::move(pong));
            auto r = co_await std::move(op);
            if (!r) log::out("❌ Failed to send Socket.IO pong: {}", r.error());
        }
        co_return true;
    }
    if (socketio) {
        // The server closing the Engine.IO session or the namespace: this
        // session is over, and the loop opens a new one.
        if (text == "1" || text.starts_with("41")) {
            log::out("🔌 Socket.IO disconnect: {}", base::one_line(text));
            // Ends market_session() without an error; the loop then pauses and connects again.
            co_return false;
        }
        // The Engine.IO noop packet, which carries nothing.
        if (text == "6") co_return true;
        if (text.starts_with("0")) {
            log::out("🔌 Socket.IO connect: {}", base::one_line(text));
            co_return true;
        }
        if (text.starts_with("1")) {
            log::out("🔌 Socket.IO disconnect: {}", base::one_line(text));
            co_return true;
        }
        if (text.starts_with("40")) {
            log::out("🔌 Socket.IO connect: {}", base::one_line(text));
            co_return true;
        }
        if (text.starts_with("44")) {
            log::out("❌ Socket.IO namespace refused: {}", base::one_line(clip_utf8(text, 100)));
            co_return true;
        }
    }
    // Without the service or its app handle nobody could receive the data, so the text is dropped
    // and the reading goes on.
    auto s = w.lock();
    if (!s || !s->app_handle()) co_return true;
    if (socketio && text.starts_with("42")) {
        // An event packet goes to the handler whole, as {"42": [name, payload]};
        // the standard "message" event carries a venue's plain message.
        auto event = socketio_event(text);
        if (!event) {
            log::out("❌ Failed to parse JSON: {}", base::one_line(clip_utf8(text, 50)));
            co_return true;
        }
        // The payload is unwrapped, so the handler sees the same JSON as from a plain WebSocket. A
        // payload sent as a string is parsed once more, and one that is no JSON is dropped.
        if (event->size() >= 2 && (*event)[0] == "message") {
            Json payload = std::move((*event)[1]);
            if (payload.is_string()) payload = Json::parse(payload.get<std::string>(), nullptr, false);
            if (!payload.is_discarded()) s->route_market_json(payload);
            co_return true;
        }
        s->route_market_json(Json{{"42", std::move(*event)}});
        co_return true;
    }
    // Login answers are taken out first; they concern the connection and must not reach the
    // handler as market data.
    if (s->handle_auth_response(text, link->login_sent.load())) co_return true;
    auto v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) {
        log::out("❌ Failed to parse JSON: {}", base::one_line(clip_utf8(text, 50)));
        co_return true;
    }
    s->route_market_json(v);
    co_return true;
}

// The subscriptions of a (re)opened market socket, spaced; the status once all went out.
awaitable<void> send_subscriptions(Weak w, std::shared_ptr<SocketLink> link, std::vector<std::string> messages,
                                   std::size_t count, std::chrono::milliseconds spacing, bool socketio) {
    // Each message waits for its own write and then for the pause, so the venue's rate limit is
    // kept even when the queue is busy. The first failure ends the sending, and no status is
    // emitted.
    for (auto& m : messages) {
        if (socketio) m = socketio_framed(std::move(m));
        auto op = queue_send(link, std::move(m));
        auto r = co_await std::move(op);
        if (!r) {
            log::out("⚠️ Failed to send pending subscriptions: Failed to send message: {}", r.error());
            co_return;
        }
        auto pause = sleep_for(link->strand, spacing);
        co_await std::move(pause);
    }
    // The socket may have ended during the last pause; a status now would report subscriptions
    // that no longer exist.
    if (link->ended.load()) co_return;
    if (auto s = w.lock()) {
        std::string name;
        {
            std::lock_guard lock(s->impl().handler_m);
            name = s->impl().handler->name();
        }
        s->market_manager()->emit_subscription_status(count, name);
    }
}

// After the socket opened: login, subscriptions, then reading until it ends.
awaitable<SendResult> market_session(Weak w, std::shared_ptr<WsStream> ws, std::shared_ptr<SocketLink> link,
                                     std::string provider, WsTarget target, bool socketio,
                                     std::chrono::milliseconds spacing, std::function<void()> start_monitor,
                                     std::vector<std::string> backlog) {
    // Here the market socket itself carries the account's login, so this happens before the
    // subscriptions.
    if (provider == "vizovud") {
        std::optional<TradingConfig> tc;
        {
            auto s = w.lock();
            if (!s) co_return SendResult{};
            tc = s->trading_config();
        }
        // Turns off further attempts before it tells the trader; without that the loop would retry
        // every pause with the same missing credentials.
        auto stop_with = [&](std::string_view event, std::string_view why) {
            if (auto s = w.lock()) {
                {
                    std::lock_guard lock(s->impl().m);
                    s->impl().auth_failed = true;
                    s->impl().reconnect = false;
                }
                s->impl().emit("connection_error", event);
            }
            (void)why;
        };
        if (!tc) {
            log::out("⚠️ Vizovud connection but no trading credentials available");
            stop_with("Missing login credentials", "");
            log::out("🛑 Missing credentials - STOPPING all retry attempts");
            co_return std::unexpected(std::string("Missing login credentials"));
        }
        log::out("🔑 Found Vizovud credentials: account={}", tc->api_key);
        // Only a socket that is going to log in is watched (the address was
        // checked before the socket opened).
        start_monitor();
        std::expected<std::string, std::string> auth;
        {
            auto s = w.lock();
            if (!s) co_return SendResult{};
            std::lock_guard lock(s->impl().handler_m);
            auth = s->impl().handler->build_auth(tc->api_key, tc->api_secret);
        }
        if (!auth) {
            log::out("❌ Failed to create Vizovud auth message: {}", auth.error());
        } else {
            log::out("🔑 Sending Vizovud authentication...");
            // Set before the text is queued, because the answer may be read before this coroutine
            // resumes after the write. It is taken back if the write fails.
            link->login_sent = true;
            auto op = queue_send(link, std::move(*auth));
            auto r = co_await std::move(op);
            if (!r) {
                link->login_sent = false;
                log::out("❌ Failed to send Vizovud auth: {}", r.error());
            }
        }
    }

    std::vector<std::string> symbols;
    std::vector<std::string> messages;
    {
        auto s = w.lock();
        if (!s) co_return SendResult{};
        {
            std::lock_guard lock(s->impl().m);
            // The symbols set for the next connect come first.
            symbols = s->impl().pending;
        }
        // What the user watches is what a (re)connected feed subscribes.
        if (symbols.empty()) {
            // Remembered in `pending`, so the next reconnect subscribes the same symbols.
            symbols = s->market_manager()->subscription_symbols();
            std::lock_guard lock(s->impl().m);
            s->impl().pending = symbols;
        }
        std::lock_guard lock(s->impl().handler_m);
        messages = s->impl().handler->build_market_subscription(symbols);
        // A handler with a pace of its own overrides the spacing from the settings.
        spacing = s->impl().handler->subscription_interval().value_or(spacing);
    }
    // Sent beside the reading: the server's heartbeats must be answered
    // while a long list of subscriptions goes out at its pace.
    runtime::spawn_on(link->strand, send_subscriptions(w, link, std::move(messages), symbols.empty() ? 1 : symbols.size(),
                                                       spacing, socketio));
    // Texts that arrived during the namespace join are handled before any new read, which keeps
    // the server's order. One of them may already end the session.
    for (auto& early : backlog) {
        auto op = handle_market_text(w, link, std::move(early), socketio);
        if (!co_await std::move(op)) co_return SendResult{};
    }

    for (;;) {
        WsRead r = co_await ws->read();
        // Counted for frames of every kind, also those ignored below, since each one shows that
        // the peer is alive.
        link->last_rx = now_ns();
        if (r.kind == WsFrame::Text) {
            auto op = handle_market_text(w, link, std::move(r.data), socketio);
            if (co_await std::move(op)) continue;
            break;
        }
        if (r.kind == WsFrame::Binary) continue;
        // Tested before the kind of the read: the monitor closed the socket, so the read's own
        // result would hide the real cause.
        if (link->lost.load()) {
            if (auto s = w.lock()) s->impl().emit("connection_error", "Connection timeout");
            break;
        }
        // A plain end of the stream counts as an error when an earlier write had failed and the
        // close did not come from here. So a reset first seen by the writer still reaches the
        // trader, while a stop stays quiet.
        if (r.kind == WsFrame::Error || (r.kind == WsFrame::Ended && !link->write_failure.empty() && !link->aborted.load())) {
            const std::string& why = r.kind == WsFrame::Error ? r.error : link->write_failure;
            log::out("🌐 ❌ WebSocket error: {}", base::one_line(why));
            if (auto s = w.lock())
                s->impl().emit("connection_error", classify_read_error(why, "Connection rejected",
                                                                       "Connection failed", "Connection timeout"));
        }
        break;
    }
    co_return SendResult{};
}

// Reads Engine.IO/Socket.IO texts until `accept` takes one (true ends the
// wait) or the deadline passes; the server's heartbeats are answered meanwhile.
awaitable<std::expected<std::string, std::string>> socketio_await(WsStream& ws, runtime::Strand strand,
                                                                 std::chrono::milliseconds deadline,
                                                                 std::function<bool(const std::string&)> accept,
                                                                 std::string_view waiting_for,
                                                                 std::vector<std::string>* skipped = nullptr) {
    // One deadline for the whole wait; heartbeats and skipped texts do not extend it.
    asio::steady_timer guard(strand, deadline);
    // Shared with the timer's handler, which may already be queued when the
    // wait ends: once `done`, it leaves the socket alone.
    struct Flags {
        bool expired = false;
        bool done = false;
    };
    auto flags = std::make_shared<Flags>();
    // A cancelled timer reports an error code and does nothing. On expiry the handler cannot
    // return from the coroutine itself, so it closes the socket, which ends the pending read.
    guard.async_wait([&ws, flags](boost::system::error_code e) {
        if (e || flags->done) return;
        flags->expired = true;
        ws.close_now();
    });
    // The destructor sets `done` on every way out, exceptions included. The handler holds `ws` by
    // reference and must not touch it after the wait is over.
    struct Finish {
        std::shared_ptr<Flags> f;
        ~Finish() { f->done = true; }
    } finish{flags};
    for (;;) {
        WsRead r = co_await ws.read();
        if (r.kind == WsFrame::Text) {
            if (r.data == "2") {
                // Written directly to the stream, since the link and its writer do not exist yet
                // during the handshake.
                auto pong = ws.write_text(std::string("3"));
                if (auto w = co_await std::move(pong); !w) {
                    guard.cancel();
                    co_return std::unexpected(w.error());
                }
                continue;
            }
            if (accept(r.data)) {
                guard.cancel();
                co_return std::move(r.data);
            }
            // Texts the caller did not ask for are handed over if it wants them, otherwise
            // dropped.
            if (skipped) skipped->push_back(std::move(r.data));
            continue;
        }
        if (r.kind == WsFrame::Binary) continue;
        guard.cancel();
        // Tested first, because after a timeout the read reports only the close made by the timer.
        if (flags->expired) co_return std::unexpected(fmt::format("no {} in time", waiting_for));
        if (r.kind == WsFrame::Error) co_return std::unexpected(r.error);
        co_return std::unexpected(fmt::format("the server closed the session before the {}", waiting_for));
    }
}

// The Engine.IO upgrade of a polling session: probe, then upgrade. A socket
// opened as the session's first transport has nothing to upgrade.
awaitable<SendResult> socketio_upgrade(WsStream& ws, runtime::Strand strand, std::chrono::milliseconds deadline) {
    // The Engine.IO sequence: "2probe" goes out, "3probe" must come back, and "5" then moves the
    // session from polling to this socket. Sending "5" without the answer would upgrade over a
    // path the server has not confirmed.
    auto probe = ws.write_text(std::string("2probe"));
    if (auto r = co_await std::move(probe); !r) co_return r;
    auto answer = socketio_await(ws, strand, deadline, [](const std::string& t) { return t == "3probe"; },
                                 "answer to the upgrade probe");
    if (auto r = co_await std::move(answer); !r) co_return std::unexpected(r.error());
    auto upgrade = ws.write_text(std::string("5"));
    co_return co_await std::move(upgrade);
}

// Joins the default namespace and waits for the server to admit it: an
// event sent before the answer makes a stock server drop the session.
// Texts that came before the answer are kept in `early`, for the session.
awaitable<SendResult> socketio_join(WsStream& ws, runtime::Strand strand, std::chrono::milliseconds deadline,
                                    std::vector<std::string>& early) {
    // "40" asks for the default namespace. Refusals and closes end the wait as well as the
    // admission, so a server that says no is reported at once and not after the deadline.
    auto join = ws.write_text(std::string("40"));
    if (auto r = co_await std::move(join); !r) co_return r;
    auto answer = socketio_await(
        ws, strand, deadline,
        [](const std::string& t) { return t.starts_with("40") || t.starts_with("44") || t == "1" || t.starts_with("41"); },
        "answer to the namespace connect", &early);
    auto r = co_await std::move(answer);
    if (!r) co_return std::unexpected(r.error());
    if (r->starts_with("40")) {
        log::out("🔌 Socket.IO connect: {}", base::one_line(*r));
        co_return SendResult{};
    }
    if (r->starts_with("44")) {
        // 44{"message": ...}: the server's own words for the refusal.
        std::string why = "refused";
        // Skips the two characters of the packet type: 44{"message":"not authorized"} gives
        // "namespace refused: not authorized". A body without a readable message keeps the word
        // "refused".
        auto v = Json::parse(std::string_view(*r).substr(2), nullptr, false);
        if (v.is_object() && v.contains("message") && v["message"].is_string()) why = v["message"].get<std::string>();
        co_return std::unexpected(fmt::format("namespace refused: {}", clip_utf8(why, 200)));
    }
    // What is left of the accepted answers: the session closed ("1") or the namespace closed
    // ("41").
    co_return std::unexpected(std::string("the server closed the session before admitting it"));
}

// The open packet a directly opened Engine.IO WebSocket starts with.
awaitable<SendResult> socketio_open(WsStream& ws, runtime::Strand strand, std::chrono::milliseconds deadline) {
    auto open = socketio_await(ws, strand, deadline, [](const std::string& t) { return t.starts_with("0"); },
                               "open packet");
    auto r = co_await std::move(open);
    if (!r) co_return std::unexpected(r.error());
    // Skips the packet type "0" and demands a session id, so that a text which merely begins with
    // that digit does not pass as an open packet.
    auto v = Json::parse(std::string_view(*r).substr(1), nullptr, false);
    if (!v.is_object() || !v.contains("sid") || !v["sid"].is_string())
        co_return std::unexpected(std::string("Socket.IO handshake response missing session ID"));
    log::out("🔌 Socket.IO session opened on the WebSocket");
    co_return SendResult{};
}

// "transport=websocket" in the configured URL: the session starts on the
// WebSocket itself, without the polling handshake.
bool direct_websocket(const std::string& url) { return url.find("transport=websocket") != std::string::npos; }

// One life of the market socket, on the loop's strand: handshake, login or subscriptions, reading,
// tidying up. An error tells the loop why the attempt failed. An empty success covers a stop, a
// service that is gone and a session that ran and ended; in each case the loop checks its flags
// before it tries again.
awaitable<SendResult> market_attempt(Weak w, std::shared_ptr<LoopCtl> ctl, WebSocketSettings st) {
    WebSocketConfig cfg;
    {
        auto s = w.lock();
        if (!s) co_return SendResult{};
        {
            std::lock_guard lock(s->impl().m);
            if (!s->impl().config) co_return std::unexpected(std::string("No configuration"));
            // Copied, so that a start with another address cannot change the configuration in the
            // middle of this attempt.
            cfg = *s->impl().config;
        }
        s->impl().set_state(WsStateKind::Connecting);
        s->impl().emit("global_connection_status", "connecting");
    }
    const bool sio = uses_socketio(cfg.provider, cfg.url);
    std::string ws_url = cfg.url;
    const bool direct = sio && direct_websocket(cfg.url);
    if (direct) {
        log::out("🔌 Opening Socket.IO session on the WebSocket: {}", cfg.url);
        // The Engine.IO protocol number is added only when the URL does not name one: a URL ending
        // in ?transport=websocket gains &EIO=4.
        if (cfg.url.find("EIO=") == std::string::npos) ws_url = append_query(cfg.url, "EIO=4");
    } else if (sio) {
        log::out("🔌 Initiating Socket.IO connection to: {}", cfg.url);
        // The polling handshake is an ordinary HTTP request to the same address, so the scheme is
        // changed: wss becomes https and ws becomes http.
        const std::string base = replace_all(replace_all(cfg.url, "wss://", "https://"), "ws://", "http://");
        const std::string hs = append_query(base, "EIO=4&transport=polling");
        log::out("🔌 Socket.IO handshake URL: {}", hs);
        // The request runs on the blocking pool; a stop (quit) raises the
        // flag it polls instead of waiting out a server that never answers.
        auto stop = std::make_shared<std::atomic<bool>>(ctl->stopped);
        // Connects LoopCtl::stop() with the running request: cancelling the opening raises the
        // flag, which the blocked thread polls.
        ctl->opening->on_cancel([stop] { stop->store(true); });
        auto get = blocking_get(hs, st.attempt_deadline, stop);
        auto op = asio::co_spawn(runtime::blocking_pool(), std::move(get), kAwait);
        // The request runs on the pool, but this coroutine resumes on its own strand, so `ctl` can
        // be read again without a lock.
        auto resp = co_await std::move(op);
        // The hook belongs to this request alone and is removed before the opening is used for the
        // next step.
        ctl->opening->on_cancel(nullptr);
        // A stop is not a failure, so the aborted request's error is not reported.
        if (ctl->stopped) co_return SendResult{};
        if (!resp) {
            if (resp.error().starts_with("Failed to read response body: "))
                co_return std::unexpected(fmt::format("Failed to read Socket.IO handshake response: {}",
                                                      strip_prefix(resp.error(), "Failed to read response body: ")));
            co_return std::unexpected(fmt::format("Socket.IO handshake request failed: {}",
                                                  strip_prefix(resp.error(), "HTTP request failed: ")));
        }
        if (resp->status < 200 || resp->status > 299)
            co_return std::unexpected(fmt::format("Socket.IO handshake failed with status: {} {}", resp->status,
                                                  reason_phrase(resp->status)));
        log::out("🔌 Socket.IO handshake response: {}", base::one_line(resp->body));
        // A polling answer starts with an Engine.IO packet type, and "0" is the open packet: from
        // 0{"sid":"abc"} the text after the first character is parsed and gives the session id
        // abc.
        if (resp->body.empty() || resp->body[0] != '0')
            co_return std::unexpected(fmt::format("Invalid Socket.IO handshake response format: {}", resp->body));
        std::string sid;
        // This parse throws on bad JSON, unlike the others here, so that the parser's own message
        // can go into the error.
        try {
            auto open = Json::parse(resp->body.substr(1));
            if (!open.is_object() || !open.contains("sid") || !open["sid"].is_string())
                co_return std::unexpected(std::string("Socket.IO handshake response missing session ID"));
            sid = open["sid"].get<std::string>();
        } catch (const std::exception& e) {
            co_return std::unexpected(fmt::format("Failed to parse Socket.IO handshake JSON: {}", e.what()));
        }
        log::out("🔌 Socket.IO session ID obtained: sid={}", base::one_line(sid));
        // The session id ties the WebSocket to the session that the polling request opened.
        ws_url = append_query(cfg.url, "EIO=4&transport=websocket&sid=" + sid);
        log::out("🔌 Upgrading to WebSocket: {}", ws_url);
    }
    auto target = parse_ws_url(ws_url);
    if (!target)
        co_return std::unexpected((sio ? "Invalid Socket.IO WebSocket URL: " : "Invalid URL: ") + target.error());
    // The Vizovud login carries the password: refused before any byte goes
    // to a host it could be read on the way to.
    if (cfg.provider == "vizovud" && !target->tls && !is_loopback_host(target->host)) {
        auto s = w.lock();
        if (!s) co_return SendResult{};
        // Applies only when there is a password to protect; without credentials market_session()
        // ends the attempt by itself.
        if (s->trading_config()) {
            log::out("🛑 {} - not logging in to {}", kCleartextRefused, target->host);
            {
                std::lock_guard lock(s->impl().m);
                s->impl().auth_failed = true;
                s->impl().reconnect = false;
            }
            // Outside the block above, because set_state() locks `m` itself.
            s->impl().set_state(WsStateKind::Disconnected);
            s->impl().emit("global_connection_status", "disconnected");
            s->impl().emit("connection_error", kCleartextRefused);
            co_return std::unexpected(std::string(kCleartextRefused));
        }
    }
    // The opening is passed along so that a stop can end a connect that hangs.
    auto open_op = open_websocket(ctl->strand, *target, st.attempt_deadline, st.extra_ca_file, st.max_message,
                                  ctl->opening);
    auto opened = co_await std::move(open_op);
    if (!opened)
        co_return std::unexpected((sio ? "Socket.IO WebSocket upgrade failed: " : "Connection failed: ") +
                                  opened.error());
    std::shared_ptr<WsStream> ws = std::move(*opened);
    // A stop can run between the end of the opening and this line. It found no link to close, so
    // the new socket is closed here.
    if (ctl->stopped) {
        ws->close_now();
        co_return SendResult{};
    }
    std::vector<std::string> early;
    if (sio) {
        // While ctl->link is not set, a stop can reach this socket only through the opening, so
        // its cancel closes the stream for this step.
        ctl->opening->on_cancel([ws] { ws->close_now(); });
        auto up = direct ? socketio_open(*ws, ctl->strand, st.attempt_deadline)
                         : socketio_upgrade(*ws, ctl->strand, st.attempt_deadline);
        auto upgraded = co_await std::move(up);
        ctl->opening->on_cancel(nullptr);
        if (ctl->stopped) {
            ws->close_now();
            co_return SendResult{};
        }
        if (auto& r = upgraded; !r) {
            ws->close_now();
            co_return std::unexpected(fmt::format("Socket.IO WebSocket upgrade failed: {}", r.error()));
        }
        auto join = socketio_join(*ws, ctl->strand, st.attempt_deadline, early);
        if (auto r = co_await std::move(join); !r) {
            ws->close_now();
            // Only a refusal by the server is shown to the trader in its own words; other failures
            // of the join go to the log through the loop.
            if (auto s = w.lock(); s && r.error().starts_with("namespace refused: "))
                s->impl().emit("connection_error",
                               fmt::format("The server refused the session: {}",
                                           strip_prefix(r.error(), "namespace refused: ")));
            co_return std::unexpected(fmt::format("Socket.IO session not admitted: {}", r.error()));
        }
    }

    auto link = std::make_shared<SocketLink>(ctl->strand);
    set_closers(*link, ws);
    link->monitor_timer = std::make_shared<asio::steady_timer>(ctl->strand);
    // From here on LoopCtl::stop() can reach the socket by its closers.
    ctl->link = link;
    std::weak_ptr<SocketLink> wl = link;
    // Holds the link weakly: the link's closers own the stream, and a strong pointer back from the
    // stream would keep both alive for ever. A ping from the peer counts as a sign of life, but
    // only a pong gives a round-trip time.
    ws->on_control = [w, wl](bool pong) {
        auto l = wl.lock();
        if (!l) return;
        l->last_rx = now_ns();
        if (!pong) return;
        l->last_pong = now_ns();
        if (auto s = w.lock()) s->impl().on_pong();
    };
    {
        auto s = w.lock();
        if (!s) {
            ws->close_now();
            co_return SendResult{};
        }
        // The account's login was refused on the trading socket while this one
        // opened: the connection has failed, whatever the market stream says.
        if (s->auth_failed()) {
            ws->close_now();
            co_return std::unexpected(std::string("the account's login was refused"));
        }
        s->impl().set_state(WsStateKind::Connected);
        if (cfg.provider != "vizovud") {
            // For most providers an open socket is a working connection. A Vizovud socket is
            // reported as connected only when handle_auth_response() sees the login accepted.
            s->impl().set_global(true);
            s->impl().emit("global_connection_status", "connected");
        } else {
            log::out("🔑 Vizovud connection established - waiting for authentication...");
        }
        std::lock_guard lock(s->impl().m);
        // Published for send_text(), which finds the socket here.
        s->impl().market_link = link;
    }
    // Spawned after the handshake, which wrote to the stream directly; from now on the queue is
    // the way out.
    runtime::spawn_on(ctl->strand, writer(ws, link));
    // Handed to market_session() as a function, since a Vizovud session decides itself whether it
    // has credentials and should be watched.
    std::function<void()> start_monitor = [w, wl, strand = ctl->strand, interval = st.ping_interval] {
        runtime::spawn_on(strand, ping_monitor(w, wl, interval, true));
    };
    start_venue_keepalive(w, link, st.venue_keepalive);
    // A Vizovud socket is watched once its login can go out (see market_session).
    if (cfg.provider != "vizovud") start_monitor();

    auto session = market_session(w, ws, link, cfg.provider, *target, sio, st.subscription_spacing, start_monitor,
                                  std::move(early));
    auto result = co_await std::move(session);

    // Set before anything is closed or cancelled, because the tasks woken by the next lines look
    // at this flag to learn that they should end.
    link->ended = true;
    ws->close_now();
    // Lets the writer leave its wait for the next item; without it the task, and the stream it
    // owns, would stay.
    link->out->close();
    link->monitor_timer->cancel();
    if (link->keepalive_timer) link->keepalive_timer->cancel();
    if (ctl->link == link) ctl->link.reset();
    // After a stop the shared state belongs to whoever stopped the loop, perhaps already to a new
    // connection. Writing Disconnected now would overwrite the state of that new socket.
    if (!ctl->stopped) {
        if (auto s = w.lock()) {
            {
                std::lock_guard lock(s->impl().m);
                // Cleared only if it is still this attempt's link and not one published by a later
                // start.
                if (s->impl().market_link == link) s->impl().market_link.reset();
            }
            s->impl().set_state(WsStateKind::Disconnected);
            s->impl().set_global(false);
            log::out("🌐 ❌ Global connection status updated to DISCONNECTED");
            s->impl().emit("global_connection_status", "disconnected");
        }
    }
    co_return result;
}

// --- trading connection -----------------------------------------------------

void report_unanswered(Weak w, SocketLink& link);

// Marks the ids of order checks: the check for order 42 has the id check-42, so its answer cannot
// be mistaken for the answer to the order.
constexpr std::string_view kOrderCheckPrefix = "check-";

// The venue's answer to the order check `id`: what the trader is told, if
// anything (nothing when it was answered already or told unchecked at a
// disconnect; a check answered in no form the handler reads stays, to be
// asked again at the next logon).
// The waits before an order answered without its fate, and not listed at
// the first look, is looked up again.
constexpr std::array<std::chrono::milliseconds, 3> kRelookups{std::chrono::seconds(1), std::chrono::seconds(2),
                                                              std::chrono::seconds(4)};

// The caller holds handler_m, which keeps `h` in place; `m` is taken here in two short stretches.
// A returned response is for the caller to pass to the trade manager.
std::optional<records::TcpOrderResponse> answer_order_check(WebSocketService::Impl& impl, providers::ProviderHandler& h,
                                                            const std::shared_ptr<SocketLink>& link,
                                                            const std::string& id, const Json& v) {
    std::string when;
    {
        std::lock_guard lock(impl.m);
        auto it = std::find_if(impl.order_checks.begin(), impl.order_checks.end(),
                               [&](const auto& c) { return c.check_id == id; });
        if (it == impl.order_checks.end()) return std::nullopt;
        when = it->when;
    }
    // Read without `m`, so the handler's work does not block the rest of the service.
    const auto outcome = h.read_order_check(v, when);
    WebSocketService::Impl::OrderCheck entry;
    {
        std::lock_guard lock(impl.m);
        // Searched again because the lock was released: stop() may have taken the whole list
        // meanwhile, and the earlier iterator would be invalid.
        auto it = std::find_if(impl.order_checks.begin(), impl.order_checks.end(),
                               [&](const auto& c) { return c.check_id == id; });
        if (it == impl.order_checks.end()) return std::nullopt;
        if (!outcome) {
            log::out("⚠️ Order request {}: the venue's answer to its check was not understood", it->order_id);
            return std::nullopt;
        }
        // For a fresh order the first three "not listed" answers start new looks after 1, 2 and 4
        // s; the fourth finds absent_answers at 3 and falls through to "not placed". A check after
        // a reconnect is not fresh, so its first answer is final.
        if (outcome->absent && it->fresh && it->absent_answers < static_cast<int>(kRelookups.size())) {
            const auto wait = kRelookups[static_cast<std::size_t>(it->absent_answers++)];
            log::out("💼 Order request {} is not listed at the venue yet; looked up again in {} s", it->order_id,
                     wait.count() / 1000.0);
            // The timer is captured by its own handler, which keeps it alive until it fires.
            auto timer = std::make_shared<asio::steady_timer>(link->strand, wait);
            timer->async_wait([timer, link, query = it->query](const boost::system::error_code& ec) {
                // A link that ended asks again at its next logon.
                if (!ec) (void)link->push(Outgoing{false, query, {}});
            });
            return std::nullopt;
        }
        // Taken out under the lock, so a repeated answer to the same check finds nothing and the
        // trader is told once.
        entry = std::move(*it);
        impl.order_checks.erase(it);
    }
    log::out("💼 Order request {} checked after the reconnect: {}", entry.order_id, outcome->placed ? "placed" : "not placed");
    records::TcpOrderResponse r;
    r.success = outcome->placed;
    r.message = fmt::format("{} {}", entry.what, outcome->words);
    r.order_id = entry.order_id;
    r.timestamp = wall_ms();
    return r;
}

// Logged on again: what a dropped socket left unanswered is looked up now,
// each check on every logon until it is answered.
void send_order_checks(WebSocketService::Impl& impl, SocketLink& link) {
    // The texts are copied, not moved: an entry stays listed until answered and has to be sent
    // again if this socket drops too.
    std::vector<std::string> queries;
    {
        std::lock_guard lock(impl.m);
        for (const auto& c : impl.order_checks) queries.push_back(c.query);
    }
    for (auto& q : queries) (void)link.push(Outgoing{false, std::move(q), {}});
}

std::string describe_request(const std::string& id, const std::string& text);

// The venue answered the order request `id` (its text as sent) without
// knowing whether it was carried out: the trader is told so, and the order
// is looked up now, as one a drop left unanswered is after the reconnect.
std::optional<records::TcpOrderResponse> check_unknown_outcome(WebSocketService::Impl& impl,
                                                               providers::ProviderHandler& h, SocketLink& link,
                                                               const std::string& id, const std::string& request,
                                                               const Json& answer) {
    // Used when the answer carries no readable error.msg text.
    std::string words = "no answer";
    if (auto e = answer.find("error"); e != answer.end() && e->is_object())
        if (auto m = e->find("msg"); m != e->end() && m->is_string()) words = m->get<std::string>();
    const std::string what = describe_request(id, request);
    const std::string check_id = std::string(kOrderCheckPrefix) + id;
    // Empty when the handler cannot ask the venue about this request; the trader is then told to
    // look for himself.
    auto query = h.build_order_check(check_id, request);
    log::out("⚠️ Trading request {}: the venue could not tell whether it was carried out: {}", id,
             base::one_line(clip_utf8(words, 200)));
    records::TcpOrderResponse r;
    // Not a statement that the order failed: the response knows only yes or no, and the message
    // explains that the outcome is open.
    r.success = false;
    r.order_id = id;
    r.timestamp = wall_ms();
    r.message = fmt::format("{}: the venue answered \"{}\", so it may or may not have been carried out; {}", what, words,
                            query ? "it is being checked" : "check your open orders and positions at the venue");
    if (!query) return r;
    {
        // Listed before the query is pushed, so that its answer finds the entry. If the push is
        // refused, the entry remains and is asked at the next logon. The last value marks the
        // order as fresh, which allows the repeated looks.
        std::lock_guard lock(impl.m);
        impl.order_checks.push_back({check_id, id, what, *query, "when asked again", true});
    }
    (void)link.push(Outgoing{false, std::move(*query), {}});
    return r;
}

// A trading socket logged on. After a loss the venue's stream does not
// replay the gap: from the second logon on, the handler reads the account
// and its open orders again.
void reread_after_logon(WebSocketService::Impl& impl) {
    providers::AccountReread read;
    {
        std::lock_guard lock(impl.m);
        // The counter goes up on each call, also when the function returns here. After a start the
        // first logon finds 0 and returns; the second finds 1 and goes on to the reread.
        // start_task() sets it back to 0.
        if (impl.trading_logons++ == 0 || !impl.trading) return;
        read.api_base = impl.trading->api_base;
        read.market_type = impl.trading->market_type;
        read.api_key = impl.trading->api_key;
        read.api_secret = impl.trading->api_secret;
        read.web_request = impl.web;
    }
    {
        // The pieces are gathered under one lock after another, each released before the next, so
        // only handler_m is held while the handler is called.
        std::lock_guard tl(impl.tm_m);
        read.trade_manager = impl.tm;
    }
    std::lock_guard hl(impl.handler_m);
    if (impl.handler) impl.handler->reread_account(std::move(read));
}

// The login was accepted: the private subscriptions held for it go out.
void send_after_login(SocketLink& link) {
    // Empties the list as it takes it, so a second acceptance on the same socket does not
    // subscribe twice.
    auto held = std::exchange(link.after_login, {});
    if (held.empty()) return;
    for (auto& text : held) (void)link.push(Outgoing{false, std::move(text), {}});
    log::out("📡 ✅ Private subscriptions sent after the login was accepted");
}

// Handles one text of the trading socket, in an order that matters: the generic login answer, then
// the venue's own login answer, then replies to requests, then account updates. It runs on the
// strand and does not wait; whatever it sends goes into the link's queue.
void dispatch_trading_text(Weak w, const std::shared_ptr<SocketLink>& link, const std::string& text) {
    auto s = w.lock();
    if (!s) return;
    if (s->handle_auth_response(text, link->login_sent.load())) {
        // handle_auth_response() also returns true for refused and ignored answers, so acceptance
        // is tested separately before anything private is sent.
        if (link->login_sent.load() && !s->auth_failed()) {
            send_after_login(*link);
            send_order_checks(s->impl(), *link);
            reread_after_logon(s->impl());
        }
        return;
    }
    auto tm = s->trade_manager();
    if (!tm) {
        log::out("⚠️ Trading message received but TradeManager not enabled");
        return;
    }
    log::out("💼 Trading message received: {}", base::one_line(clip_utf8(text, 100)));
    auto v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) {
        log::out("❌ Failed to parse trading message JSON: {}", base::one_line(clip_utf8(text, 50)));
        return;
    }
    auto& impl = s->impl();
    std::optional<providers::LoginOutcome> login;
    {
        // Released before the result is used, because reread_after_logon() locks handler_m again.
        std::lock_guard hl(impl.handler_m);
        login = impl.handler->login_outcome(v);
    }
    // Counts only as an answer to a login sent on this socket, and only the first refusal is
    // reported.
    if (login && !login->accepted && link->login_sent.load() && !s->auth_failed()) impl.refuse_login(login->reason);
    if (login && login->accepted) {
        {
            std::lock_guard lock(impl.m);
            impl.auth_failed = false;
        }
        send_after_login(*link);
        send_order_checks(impl, *link);
        reread_after_logon(impl);
    }
    // The same order as in route_market_json(), which locks handler_m and then tm_m while parsing;
    // the opposite order here could deadlock the two sockets. The plain pointers below are good
    // while both locks are held.
    std::lock_guard hl(impl.handler_m);
    std::lock_guard tl(impl.tm_m);
    auto* h = impl.handler.get();
    auto* t = impl.tm.get();
    if (!h->is_trading_message(v)) {
        log::out("⚠️ Trading message not recognized by provider: {}", base::one_line(clip_utf8(text, 50)));
        return;
    }
    if (h->is_control_reply(v)) {
        if (auto id = h->get_request_id(v)) {
            // A check's answer is never taken for an order's.
            if (id->starts_with(kOrderCheckPrefix)) {
                if (auto told = answer_order_check(impl, *h, link, *id, v); told && t) t->handle_tcp_order_response(*told);
                return;
            }
            if (h->outcome_unknown(v))
                if (auto request = link->take(*id)) {
                    if (auto told = check_unknown_outcome(impl, *h, *link, *id, *request, v); told && t)
                        t->handle_tcp_order_response(*told);
                    return;
                }
            // Settled first, so that a drop right after this answer does not report the request as
            // unanswered.
            link->settle(*id);
            (void)h->handle_control_reply(v, *id, t);
        }
    } else if (h->is_private_update(v)) {
        (void)h->handle_private_update(v, t);
    }
}

// One life of the trading socket, on its loop's strand: connect, log in, then read until it ends.
// Unlike market_attempt() it leaves the global connection state alone, apart from a refused login.
awaitable<SendResult> trading_attempt(Weak w, std::shared_ptr<LoopCtl> ctl, WebSocketSettings st) {
    std::optional<TradingConfig> tc;
    {
        auto s = w.lock();
        if (!s) co_return SendResult{};
        tc = s->trading_config();
    }
    if (!tc) co_return std::unexpected(std::string("No trading configuration"));
    log::out("💼 Attempting trading connection to: {}", tc->url);
    auto target = parse_ws_url(tc->url);
    if (!target) co_return std::unexpected(fmt::format("Invalid trading URL: {}", target.error()));
    auto open_op = open_websocket(ctl->strand, *target, st.attempt_deadline, st.extra_ca_file, st.max_message,
                                  ctl->opening);
    auto opened = co_await std::move(open_op);
    if (!opened) co_return std::unexpected(fmt::format("Trading connection failed: {}", opened.error()));
    std::shared_ptr<WsStream> ws = std::move(*opened);
    if (ctl->stopped) {
        ws->close_now();
        co_return SendResult{};
    }
    log::out("💼 ✅ Trading WebSocket API connected");
    auto link = std::make_shared<SocketLink>(ctl->strand);
    set_closers(*link, ws);
    ctl->link = link;
    // The way out of the setup steps: closes the socket, takes it away from the loop and passes
    // the reason on.
    auto fail = [&](std::string why) -> SendResult {
        ws->close_now();
        if (ctl->link == link) ctl->link.reset();
        return std::unexpected(std::move(why));
    };

    std::expected<std::string, std::string> auth;
    std::vector<std::string> subscriptions;
    {
        auto s = w.lock();
        if (!s) co_return fail("service stopped");
        // Read again because the opening took time, during which the credentials may have been
        // changed or removed.
        auto again = s->trading_config();
        if (!again) co_return fail("No trading configuration available for authentication");
        std::lock_guard lock(s->impl().handler_m);
        auth = s->impl().handler->build_auth(again->api_key, again->api_secret);
        subscriptions = s->impl().handler->build_private_subscriptions();
    }
    if (auth) {
        // Tested before the login is written, so the credentials do not leave the machine over an
        // unencrypted connection.
        if (!target->tls && !is_loopback_host(target->host)) co_return fail(std::string(kCleartextRefused));
        link->login_sent = true;
        // Written directly, which is allowed because the writer has not been spawned yet. It also
        // puts the login ahead of everything in the queue.
        auto op = ws->write_text(std::move(*auth));
        if (auto r = co_await std::move(op); !r)
            co_return fail(fmt::format("Failed to send auth: {}", r.error()));
        log::out("🔑 ✅ Authentication request sent via provider");
    } else if (auth.error().find("doesn't require authentication") != std::string::npos) {
        // This case is known only by the wording of the handler's error; changing those words in a
        // handler would turn it into a refused login.
        log::out("🔑 ℹ️ Provider doesn't require authentication - skipping auth step");
    } else {
        // An unusable credential stays unusable: no further attempt.
        const std::string why = fmt::format("Authentication failed: {}", auth.error());
        if (auto s = w.lock()) s->impl().refuse_login(why);
        co_return fail(why);
    }
    // Private topics need the login: after a login they wait for its answer.
    if (link->login_sent.load()) {
        // Sent by send_after_login() once the venue has accepted the login.
        link->after_login = std::move(subscriptions);
    } else {
        for (auto& text : subscriptions) {
            auto op = ws->write_text(std::move(text));
            if (auto r = co_await std::move(op); !r)
                co_return fail(fmt::format("Failed to send subscription: {}", r.error()));
        }
        if (!subscriptions.empty()) log::out("📡 ✅ Private subscriptions sent via provider");
    }

    // Comes after the last direct write, so two writes cannot overlap on the stream.
    runtime::spawn_on(ctl->strand, writer(ws, link));
    {
        auto s = w.lock();
        if (!s) co_return fail("service stopped");
        std::lock_guard lock(s->impl().m);
        // From here forward_one() can queue orders on this socket; they follow the login, which
        // has already been written.
        s->impl().trading_link = link;
    }
    // The trading socket is kept alive and watched as the market socket is.
    link->monitor_timer = std::make_shared<asio::steady_timer>(ctl->strand);
    {
        std::weak_ptr<SocketLink> wl = link;
        ws->on_control = [wl](bool pong) {
            auto l = wl.lock();
            if (!l) return;
            l->last_rx = now_ns();
            if (pong) l->last_pong = now_ns();
        };
        // Not measured: ping_time() describes the market socket.
        runtime::spawn_on(ctl->strand, ping_monitor(w, wl, st.ping_interval, false));
    }
    start_venue_keepalive(w, link, st.venue_keepalive);
    for (;;) {
        WsRead r = co_await ws->read();
        link->last_rx = now_ns();
        if (r.kind == WsFrame::Text) {
            // A plain call, so texts are handled strictly one after another before the next read.
            dispatch_trading_text(w, link, r.data);
            continue;
        }
        if (r.kind == WsFrame::Binary) continue;
        if (r.kind == WsFrame::Closed) log::out("💼 Trading WebSocket closed");
        if (r.kind == WsFrame::Error) {
            log::out("💼 ❌ Trading WebSocket error: {}", base::one_line(r.error));
            if (auto s = w.lock())
                s->impl().emit("connection_error",
                               classify_read_error(r.error, "Trading rejected", "Trading failed", "Trading timeout"));
        }
        break;
    }
    link->ended = true;
    ws->close_now();
    link->out->close();
    if (link->monitor_timer) link->monitor_timer->cancel();
    if (link->keepalive_timer) link->keepalive_timer->cancel();
    if (ctl->link == link) ctl->link.reset();
    if (auto s = w.lock()) {
        std::lock_guard lock(s->impl().m);
        if (s->impl().trading_link == link) s->impl().trading_link.reset();
    }
    // Comes after the link has been withdrawn, so that no new order is sent to the dead socket
    // while the old ones are being reported.
    report_unanswered(w, *link);
    log::out("💼 Trading connection ended");
    co_return SendResult{};
}

// --- loop ------------------------------------------------------------------------

awaitable<void> connection_loop(Weak w, std::shared_ptr<LoopCtl> ctl, std::string kind, WebSocketSettings st) {
    // One loop function serves both sockets; `kind` picks the attempt and the words in the log.
    const std::string emoji = kind == "trading" ? "💼" : "🌐";
    for (;;) {
        if (ctl->stopped) co_return;
        {
            // Held only in this block. A strong pointer kept through the attempt would stop the
            // service from being destroyed while a socket is open.
            auto s = w.lock();
            if (!s) co_return;
            bool reconnect = false;
            bool failed = false;
            {
                std::lock_guard lock(s->impl().m);
                reconnect = s->impl().reconnect;
                failed = s->impl().auth_failed;
            }
            if (failed) {
                log::out("🛑 Stopping connection attempts - authentication failed");
                co_return;
            }
            if (!reconnect) {
                log::out("🛑 Stopping connection attempts - reconnect disabled");
                co_return;
            }
        }
        SendResult r;
        if (kind == "market") {
            auto op = market_attempt(w, ctl, st);
            // The stop, not the result, decides whether the loop goes on: a session that ended
            // normally is followed by a pause and a new attempt just as a failed one is.
            r = co_await std::move(op);
        } else if (kind == "trading") {
            auto op = trading_attempt(w, ctl, st);
            r = co_await std::move(op);
        } else {
            r = std::unexpected(std::string("Invalid connection type"));
        }
        // Stopped during the attempt: no failure is logged and no retry is announced.
        if (ctl->stopped) co_return;
        if (!r) log::out("{} ❌ {} connection failed: {}", emoji, kind, base::one_line(r.error()));
        // The event for the trader rounds the pause up to whole seconds, so 1500 ms shows as
        // "Retrying in 2s...".
        log::out("{} Waiting {} before next {} connection attempt", emoji, compact_duration(st.retry_pause), kind);
        // The trader sees when the price link's next attempt comes.
        if (kind == "market")
            if (auto s = w.lock())
                s->impl().emit("global_connection_status",
                               fmt::format("Retrying in {}s...",
                                           std::chrono::ceil<std::chrono::seconds>(st.retry_pause).count()));
        ctl->timer.expires_after(st.retry_pause);
        boost::system::error_code ec;
        // A stop cancels this wait; the error code is ignored, because the top of the loop tests
        // `stopped`.
        co_await ctl->timer.async_wait(asio::redirect_error(kAwait, ec));
    }
}

// --- forwarding -----------------------------------------------------------------

void report_forward_failure(Weak w, const std::string& text, const std::string& why) {
    // Answers a request that was never written as a failed order under its own id, so the trader
    // does not wait for a venue that knows nothing of it. Without a trade manager the log line is
    // all there is.
    log::out("❌ WebSocket: Failed to forward trading message: {}", base::one_line(why));
    auto s = w.lock();
    if (!s) return;
    if (auto tm = s->trade_manager()) {
        records::TcpOrderResponse r;
        r.success = false;
        r.message = why;
        r.order_id = request_id_of(text);
        r.timestamp = wall_ms();
        tm->handle_tcp_order_response(r);
    }
}

// "Buy 0.1 BTCUSDT (MARKET)" from an order request's parameters, else its id.
std::string describe_request(const std::string& id, const std::string& text) {
    // Takes a value whether the venue wants it as a string or as a number; other types count as
    // missing.
    auto field = [](const Json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end()) return std::nullopt;
        if (it->is_string()) return it->get<std::string>();
        if (it->is_number()) return it->dump();
        return std::nullopt;
    };
    auto v = Json::parse(text, nullptr, false);
    if (!v.is_object()) return fmt::format("Request {}", id);
    if (auto p = v.find("params"); p != v.end() && p->is_object()) {
        auto symbol = field(*p, "symbol"), side = field(*p, "side");
        auto type = field(*p, "type"), quantity = field(*p, "quantity");
        if (symbol && side) {
            // An unknown side is shown as it stands. Quantity and type are left out when missing,
            // so the shortest form is "Buy BTCUSDT".
            const std::string who = *side == "BUY" ? "Buy" : *side == "SELL" ? "Sell" : *side;
            return fmt::format("{}{} {}{}", who, quantity ? " " + *quantity : "", *symbol,
                               type ? " (" + *type + ")" : "");
        }
    }
    // For requests without symbol and side: the id 7 with the method order.status gives "Request 7
    // (order.status)".
    if (auto method = field(v, "method")) return fmt::format("Request {} ({})", id, *method);
    return fmt::format("Request {}", id);
}

// Order requests that went out on a socket that ended before the venue's
// answer: the trader is told each may or may not have been carried out.
void report_unanswered(Weak w, SocketLink& link) {
    // Taking them out of the link makes sure that each is reported once.
    auto unanswered = link.take_unanswered();
    if (unanswered.empty()) return;
    auto s = w.lock();
    auto tm = s ? s->trade_manager() : nullptr;
    // A check is promised only if the loop will really connect again; after a stop, a quit or a
    // refused login the trader is told to look for himself.
    bool coming_back = false;
    if (s) {
        std::lock_guard lock(s->impl().m);
        coming_back = s->impl().reconnect && !s->impl().auth_failed && !s->impl().quitting;
    }
    for (const auto& [id, text] : unanswered) {
        log::out("⚠️ Trading request {} had no answer when the connection ended", id);
        const std::string what = describe_request(id, text);
        const std::string check_id = std::string(kOrderCheckPrefix) + id;
        std::optional<std::string> query;
        if (coming_back) {
            // Held for this one statement and released before `m` is taken below.
            std::lock_guard hl(s->impl().handler_m);
            if (s->impl().handler) query = s->impl().handler->build_order_check(check_id, text);
        }
        const bool checked = query.has_value();
        if (checked) {
            std::lock_guard lock(s->impl().m);
            // `fresh` and `when` keep their defaults: by the time the connection is back, the
            // venue is expected to know the order, so one "not listed" is enough.
            s->impl().order_checks.push_back({check_id, id, what, std::move(*query)});
        }
        // The check stays listed even when there is no trade manager to tell now.
        if (!tm) continue;
        records::TcpOrderResponse r;
        r.success = false;
        r.message = fmt::format("{}: the trading connection dropped before the venue answered, so it may or may not have "
                                "been carried out; {}",
                                what, checked ? "it will be checked when the connection is back"
                                              : "check your open orders and positions at the venue");
        r.order_id = id;
        r.timestamp = wall_ms();
        tm->handle_tcp_order_response(r);
    }
}

// Sends one order text to the trading socket and makes sure a failure is reported: no link, a
// queue that refuses it and a failed write all end in report_forward_failure().
void forward_one(Weak w, std::string text) {
    std::shared_ptr<SocketLink> link;
    {
        auto s = w.lock();
        if (!s) return;
        std::lock_guard lock(s->impl().m);
        link = s->impl().trading_link;
    }
    if (!link) return report_forward_failure(w, text, "Trading WebSocket not connected");
    log::out("💼 Sending trading message to WebSocket...");
    // The text itself moves into the queue, and the failure report still needs its id.
    auto copy = text;
    // Tracked before it is queued: the answer may come as soon as it is out.
    const auto id = request_id_of(text);
    if (id) link->await_answer(*id, text);
    // Weak, since the callback sits in the link's own queue and a strong pointer would keep the
    // link alive through itself.
    std::weak_ptr<SocketLink> wl = link;
    if (!link->push(Outgoing{false, std::move(text), [w, wl, copy, id](SendResult r) {
            auto l = wl.lock();
            if (!r) {
                // Taken off the wait, so that report_unanswered() does not report the same request
                // again as perhaps carried out.
                if (l && id) l->settle(*id);
                return report_forward_failure(w, copy, fmt::format("Failed to send trading message: {}", r.error()));
            }
            if (l && id) l->went_out(*id);
        }})) {
        if (id) link->settle(*id);
        report_forward_failure(w, copy, "Trading WebSocket not connected");
    }
}

// Drains the trade manager's queue and then sleeps until the signal. It ends when the queue is
// closed, the service is gone or quit() was called, and it outlives single sockets: orders given
// while none is open are answered as failed.
awaitable<void> forward_trading(Weak w, std::shared_ptr<trademanager::TextQueue::Receiver> rx,
                                std::shared_ptr<Signal> sig) {
    for (;;) {
        while (auto t = rx->try_recv()) forward_one(w, std::move(*t));
        if (rx->closed() || w.expired()) co_return;
        if (auto s = w.lock()) {
            std::lock_guard lock(s->impl().m);
            if (s->impl().quitting) co_return;
        }
        boost::system::error_code ec;
        // The channel keeps one signal, so a text that arrives between the last try_recv() and
        // this wait still wakes the task. Several signals may merge into one, which is why the
        // queue is drained completely each time.
        co_await sig->async_receive(asio::redirect_error(kAwait, ec));
    }
}

awaitable<void> start_task(std::shared_ptr<WebSocketService> self, std::string provider, std::string url,
                           std::function<void()> started, WebSocketSettings st,
                           std::function<void(std::shared_ptr<WebSocketService>, std::string, std::string)> body);

}  // namespace

// --- service ---------------------------------------------------------------------

WebSocketService::WebSocketService(const std::string& provider_name, WebSocketSettings settings)
    : settings_(std::move(settings)),
      market_manager_(market::MarketManager::create(provider_name, "", settings_.market_services)),
      impl_(std::make_unique<Impl>()) {
    // A handler exists from the beginning because most users of the pointer do not test it;
    // start_task() replaces it but never leaves it empty.
    impl_->handler = providers::create_provider_handler(provider_name);
}

std::shared_ptr<WebSocketService> WebSocketService::create(const std::string& provider_name,
                                                           WebSocketSettings settings) {
    // The object has to be owned by a shared pointer, as start() and attach_locked() hand out
    // pointers to itself.
    return std::shared_ptr<WebSocketService>(new WebSocketService(provider_name, std::move(settings)));
}

WebSocketService::~WebSocketService() {
    // The loops hold the service weakly and would notice its end only after their socket ended, so
    // they are stopped here.
    for (auto& l : impl_->loops) l->stop();
    // Wakes the forwarding task, which then finds the service gone and ends.
    if (impl_->forward_signal) impl_->forward_signal->try_send(boost::system::error_code{});
}

void WebSocketService::set_app_handle(AppHandle handle) {
    std::lock_guard lock(impl_->m);
    impl_->app = handle;
    market_manager_->set_app_handle(std::move(handle));
}

AppHandle WebSocketService::app_handle() const {
    std::lock_guard lock(impl_->m);
    return impl_->app;
}

void WebSocketService::set_global_connection_flag(std::function<void(bool)> set_connected) {
    std::lock_guard lock(impl_->m);
    impl_->global_flag = std::move(set_connected);
}

void WebSocketService::set_web_request_service(std::shared_ptr<WebRequestService> service) {
    {
        std::lock_guard lock(impl_->m);
        impl_->web = std::move(service);
    }
    log::out("🌐 ✅ WebRequest service set");
}

std::shared_ptr<WebRequestService> WebSocketService::web_request_service() const {
    std::lock_guard lock(impl_->m);
    return impl_->web;
}

void WebSocketService::reset_auth_failed_flag() {
    {
        std::lock_guard lock(impl_->m);
        // Needed before a new connect after a refused login; connection_loop() gives up while the
        // flag is set.
        impl_->auth_failed = false;
    }
    log::out("🔄 Auth failed flag reset for new user connection attempt");
}

bool WebSocketService::auth_failed() const {
    std::lock_guard lock(impl_->m);
    return impl_->auth_failed;
}

bool WebSocketService::reconnect_enabled() const {
    std::lock_guard lock(impl_->m);
    return impl_->reconnect;
}

// Read again at each attempt, so new credentials count from the next connection on. Whether there
// is a trading loop at all is decided in start(), from the value at that time.
void WebSocketService::set_trading_config(std::optional<TradingConfig> config) {
    std::lock_guard lock(impl_->m);
    impl_->trading = std::move(config);
}

std::optional<TradingConfig> WebSocketService::trading_config() const {
    std::lock_guard lock(impl_->m);
    return impl_->trading;
}

void WebSocketService::set_market_type(std::string type) {
    {
        std::lock_guard lock(impl_->m);
        // Kept as well as passed on, because start_task() builds a new handler and has to give it
        // the type again.
        impl_->market_type = type;
    }
    std::lock_guard lock(impl_->handler_m);
    impl_->handler->set_market_type(type);
}

void WebSocketService::set_pending_subscriptions(std::vector<std::string> symbols) {
    // Takes effect when the next market socket opens; an open one is not changed. An empty list
    // means the symbols the market manager knows.
    std::lock_guard lock(impl_->m);
    impl_->pending = std::move(symbols);
}

// Makes the trade manager on the first call and does nothing on later ones, so order state
// survives a reconnect or a change of provider. The callback runs after tm_m is released and may
// therefore call trade_manager().
void WebSocketService::attach(const std::string& provider_name) {
    std::shared_ptr<trademanager::TradeManager> made;
    {
        std::lock_guard lock(impl_->tm_m);
        if (impl_->tm) return;
        made = attach_locked(provider_name);
    }
    if (settings_.on_trade_manager) settings_.on_trade_manager(*this, made);
}

// The caller holds tm_m. Connects the trade manager's outgoing queue with a forwarding task that
// belongs to the service and not to one socket.
std::shared_ptr<trademanager::TradeManager> WebSocketService::attach_locked(const std::string& provider_name) {
    auto tm = trademanager::TradeManager::create();
    tm->set_provider(provider_name);
    if (auto app = app_handle()) tm->set_app_handle(app);
    auto [tx, rx] = trademanager::TextQueue::create();
    auto sig = std::make_shared<Signal>(runtime::io().get_executor(), 1);
    // The wake function only signals, so a sender on any thread returns at once and the forwarding
    // runs in its own task.
    rx->set_wake([sig] { sig->try_send(boost::system::error_code{}); });
    tm->set_trading_sender(tx);
    {
        std::lock_guard l(impl_->m);
        impl_->forward_signal = sig;
    }
    runtime::spawn(forward_trading(weak_from_this(), rx, sig));
    impl_->tm = tm;
    return tm;
}

std::shared_ptr<trademanager::TradeManager> WebSocketService::trade_manager() const {
    std::lock_guard lock(impl_->tm_m);
    return impl_->tm;
}

std::string WebSocketService::handler_name() const {
    std::lock_guard lock(impl_->handler_m);
    return impl_->handler->name();
}

// Returns at once; the work runs in start_task(). `started` is called when the new loops have been
// spawned, which does not mean that a socket is connected.
void WebSocketService::start(std::string provider_name, std::string url, std::function<void()> started) {
    auto body = [](std::shared_ptr<WebSocketService> self, std::string provider, std::string u) {
        {
            std::lock_guard lock(self->impl().m);
            self->impl().config = WebSocketConfig{std::move(provider), std::move(u)};
            // Allowed again only here, after the old loops were told to stop and the pause has
            // passed.
            self->impl().reconnect = true;
            self->impl().state = {WsStateKind::Connecting, {}};
        }
        std::vector<std::shared_ptr<LoopCtl>> loops;
        auto market = std::make_shared<LoopCtl>(runtime::make_strand());
        // The loop gets a weak pointer and its own copy of the settings, so it neither keeps the
        // service alive nor reads its members without a lock.
        runtime::spawn_on(market->strand, connection_loop(self->weak_from_this(), market, "market", self->settings_));
        loops.push_back(market);
        // Orders of the WebSocket API travel on their own authenticated socket.
        // Bybit's private stream is a socket of its own as well.
        const auto kind = self->handler_name();
        // Needs credentials as well as one of these two providers; otherwise only the market loop
        // runs. The name comes from the handler that start_task() has just installed.
        if (self->trading_config() && (kind == "binance" || kind == "bybit")) {
            auto trading = std::make_shared<LoopCtl>(runtime::make_strand());
            runtime::spawn_on(trading->strand,
                              connection_loop(self->weak_from_this(), trading, "trading", self->settings_));
            loops.push_back(trading);
        }
        std::lock_guard lock(self->impl().m);
        // Stored so that the next start or a stop can end them.
        self->impl().loops = std::move(loops);
    };
    runtime::spawn(start_task(shared_from_this(), std::move(provider_name), std::move(url), std::move(started),
                              settings_, body));
}

namespace {

// Replaces the running connection. The order matters: the trade manager and the new handler come
// first, then the old loops are stopped, and only after the pause are new ones spawned by `body`.
// It holds the service strongly, so the service lives until the start is finished.
awaitable<void> start_task(std::shared_ptr<WebSocketService> self, std::string provider, std::string url,
                           std::function<void()> started, WebSocketSettings st,
                           std::function<void(std::shared_ptr<WebSocketService>, std::string, std::string)> body) {
    auto guard = co_await self->impl().start_mutex.lock();
    self->attach(provider);
    {
        std::string type;
        {
            std::lock_guard lock(self->impl().m);
            type = self->impl().market_type;
        }
        std::lock_guard lock(self->impl().handler_m);
        self->impl().handler = providers::create_provider_handler(provider);
        // A new handler knows nothing of the type set earlier.
        if (!type.empty()) self->impl().handler->set_market_type(type);
    }
    log::out("🔄 Switched to {} provider parser", provider);
    std::vector<std::shared_ptr<LoopCtl>> old;
    {
        std::lock_guard lock(self->impl().m);
        old.swap(self->impl().loops);
        // Ends an old loop that is between two attempts, even before its posted stop has run.
        self->impl().reconnect = false;
        // The next trading logon counts as the first of this start again.
        self->impl().trading_logons = 0;
    }
    for (auto& l : old) l->stop();
    // Gives the old sockets time to close, since stopping the loops does not wait for them.
    asio::steady_timer t(runtime::io(), st.start_pause);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(kAwait, ec));
    body(self, std::move(provider), std::move(url));
    // Released before the callback, so that a slow one does not delay the next start.
    guard.release();
    if (started) started();
}

}  // namespace

void WebSocketService::stop() {
    std::vector<std::shared_ptr<LoopCtl>> loops;
    std::vector<Impl::OrderCheck> unchecked;
    {
        std::lock_guard lock(impl_->m);
        // Swapped out, so the trader is told of each open check once and no later logon asks for
        // it again.
        unchecked.swap(impl_->order_checks);
        loops.swap(impl_->loops);
        impl_->reconnect = false;
        impl_->state = {WsStateKind::Disconnected, {}};
        // Withdrawn here and not left to the loops, so that send_text() and forward_one() stop
        // using the old sockets at once.
        impl_->market_link.reset();
        impl_->trading_link.reset();
    }
    for (auto& l : loops) l->stop();
    // No check will come for what is still waiting for one.
    if (auto tm = unchecked.empty() ? nullptr : trade_manager())
        for (const auto& c : unchecked) {
            // Reported as not successful, though the order's fate is open; the message tells the
            // trader where to look.
            records::TcpOrderResponse r;
            r.success = false;
            r.message = fmt::format("{}: not checked, the connection was closed before the venue could be asked; "
                                    "check your open orders and positions at the venue",
                                    c.what);
            r.order_id = c.order_id;
            r.timestamp = wall_ms();
            tm->handle_tcp_order_response(r);
        }
    // Reported here because a stopped loop skips its own status messages.
    impl_->set_global(false);
    impl_->emit("global_connection_status", "disconnected");
}

// For the end of the service, where stop() only ends a connection: the forwarding task ends too,
// and attach() does not make a second one for an existing trade manager.
void WebSocketService::quit() {
    stop();
    std::shared_ptr<Signal> sig;
    {
        std::lock_guard lock(impl_->m);
        impl_->quitting = true;
        sig = impl_->forward_signal;
    }
    // The task sleeps on this signal and would not see the flag without it.
    if (sig) sig->try_send(boost::system::error_code{});
}

bool WebSocketService::is_connected() const { return impl_->connected(); }

WebSocketConnectionState WebSocketService::connection_state() const {
    std::lock_guard lock(impl_->m);
    return impl_->state;
}

// In milliseconds; 0 until the first pong of a market socket. The last value stays after a
// disconnect, until the next monitor starts.
std::uint64_t WebSocketService::ping_time() const {
    std::lock_guard lock(impl_->m);
    return impl_->ping_ms;
}

// Sends on the market socket. `done` must hold a function, since it is called without a test: at
// once on the calling thread when there is no socket or the queue refuses the text, otherwise on
// the link's strand after the write.
void WebSocketService::send_text(std::string text, std::function<void(std::expected<void, std::string>)> done) {
    std::shared_ptr<SocketLink> link;
    {
        std::lock_guard lock(impl_->m);
        link = impl_->market_link;
    }
    auto not_connected = [] { return std::unexpected(std::string("Market data WebSocket not connected")); };
    if (!link) return done(not_connected());
    // Shared, because the callback given to the queue and the refusal path below both need it, and
    // only one of them will call it.
    auto d = std::make_shared<std::function<void(SendResult)>>(std::move(done));
    if (!link->push(Outgoing{false, std::move(text), [d](SendResult r) {
            if (!r) return (*d)(std::unexpected(fmt::format("Failed to send message: {}", r.error())));
            (*d)({});
        }}))
        (*d)(not_connected());
}

// Sorts one message; the caller holds handler_m. The tests run from private updates over tickers
// and trades to quotes, and the first that claims the message ends the search, so their order
// decides what a message of two kinds becomes.
void WebSocketService::Impl::parse_market_data_stream(const Json& v, providers::ProviderHandler& h,
                                                      market::MarketManager& mm) {
    if (h.is_trading_message(v)) {
        std::lock_guard lock(tm_m);
        // Falls through when the handler does not take it as an account update, so it can still
        // count as market data.
        if (h.handle_private_update(v, tm.get())) return;
    }
    if (h.is_ticker(v)) {
        // A ticker that cannot be read is skipped without a log line; its quote part is still
        // tried.
        if (auto t = h.parse_ticker(v)) mm.update_ticker(*t);
        // A ticker that is also a quote moves the live prices (charts, the
        // binary batches) as well, which only quotes feed.
        if (h.is_depth(v))
            if (auto q = h.parse_depth(v)) mm.update_quote(*q);
        return;
    }
    if (h.is_trade(v)) {
        (void)h.parse_trade(v);
        return;
    }
    if (h.is_depth(v)) {
        if (auto t = h.parse_depth(v)) mm.update_quote(*t);
        else log::out("❌ BookTicker parsing FAILED");
        return;
    }
    if (v.is_object()) {
        auto it = v.find("stream");
        // Only messages that name their stream are logged; others that no test claims are dropped
        // quietly.
        if (it != v.end() && it->is_string()) log::out("⚠️ Unhandled Market Data Stream: {}", base::one_line(it->get<std::string>()));
    }
}

// Splits batches before the sorting: [a, b] and {"data":[a, b]} both give one call for a and one
// for b. An object whose "data" is not an array goes through whole, with its envelope. handler_m
// is held throughout, so the handler cannot be replaced within a batch.
void WebSocketService::route_market_json(const Json& value) {
    std::lock_guard hl(impl_->handler_m);
    auto& h = *impl_->handler;
    auto& mm = *market_manager_;
    if (value.is_array()) {
        for (const auto& e : value) impl_->parse_market_data_stream(e, h, mm);
        return;
    }
    if (value.is_object()) {
        auto it = value.find("data");
        if (it != value.end() && it->is_array()) {
            for (const auto& e : *it) impl_->parse_market_data_stream(e, h, mm);
            return;
        }
    }
    impl_->parse_market_data_stream(value, h, mm);
}

// True means that the text was a login answer and is used up, whatever its outcome; the caller
// asks auth_failed() for the result. Texts of any other type give false and go on to the handler.
bool WebSocketService::handle_auth_response(const std::string& text, bool login_sent) {
    auto v = Json::parse(text, nullptr, false);
    if (!v.is_object()) return false;
    auto it = v.find("type");
    if (it == v.end() || !it->is_string()) return false;
    const auto type = it->get<std::string>();
    if (type != "auth_success" && type != "auth_failed") return false;
    if (!login_sent) {
        // Only the socket that logged in may change the login state.
        log::out("⚠️ Ignoring {} on a connection that sent no login", base::one_line(type));
        return true;
    }
    if (type == "auth_success") {
        log::out("🔑 ✅ Authentication successful!");
        {
            std::lock_guard lock(impl_->m);
            impl_->auth_failed = false;
        }
        // After the lock, because set_global() and emit() take it themselves.
        impl_->set_global(true);
        impl_->emit("global_connection_status", "connected");
        return true;
    }
    std::string reason = "Authentication failed";
    // The venue's own words when it gives any, otherwise the general phrase above.
    if (auto e = v.find("error"); e != v.end() && e->is_string()) reason = e->get<std::string>();
    log::out("🔑 ❌ Authentication failed: {}", base::one_line(reason));
    {
        std::lock_guard lock(impl_->m);
        impl_->auth_failed = true;
        // With both flags changed under one lock, a loop that checks them sees either the old pair
        // or the new one.
        impl_->reconnect = false;
    }
    impl_->set_global(false);
    impl_->emit("global_connection_status", "disconnected");
    impl_->emit("connection_error", reason);
    log::out("🛑 Authentication failed - STOPPING all retry attempts");
    return true;
}

// Looks for "socketio", written without a dot, anywhere in the URL; the named provider uses the
// protocol whatever its URL says.
bool uses_socketio(const std::string& provider, const std::string& url) {
    return url.find("socketio") != std::string::npos || provider == "fxcm";
}

// The first parameter is joined with "?", later ones with "&": a path without a query gets ?a=1,
// one that ends in ?x=2 gets &a=1. The query is added as it is, so it must already be encoded.
std::string append_query(const std::string& url, const std::string& query) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// Cuts to at most `max` bytes without splitting a character. For the bytes 61 C3 A9 and a maximum
// of 2, the byte at index 2 is a continuation, so the cut moves back to 1 and leaves the first
// letter. The result points into `text` and must not outlive it.
std::string_view clip_utf8(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// The text must begin with "42", which is skipped unread. After it may come a namespace up to a
// comma and an acknowledgement number: in 42/feed,7["tick",1] both are passed over and ["tick",1]
// is returned. A namespace without a comma, bad JSON or anything but an array gives no event.
std::optional<Json> socketio_event(std::string_view text) {
    std::size_t i = 2;
    if (i < text.size() && text[i] == '/') {
        const auto comma = text.find(',', i);
        if (comma == std::string_view::npos) return std::nullopt;
        i = comma + 1;
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    auto v = Json::parse(text.substr(i), nullptr, false);
    if (v.is_discarded() || !v.is_array()) return std::nullopt;
    return v;
}

}  // namespace zz::connect
