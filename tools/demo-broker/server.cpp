/*
 * Runs a simulated broker on two loopback listeners. One thread runs the io context that owns the
 * market, the desk and the sessions, while a second context with its own threads answers history
 * requests over HTTP. Frames read by a session are decoded and passed to `handle`, whose answers
 * leave through that session's queue; timers move the market, publish the quotes to subscribers
 * and then let the desk react. Sessions and desk carry no locks, so the public calls that read or
 * change quotes and accounts post their work to the io thread and wait for the result.
 */
#include "server.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "account/protocol/frame.hpp"
#include "history_http.hpp"

namespace zz::demobroker {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Read from the system clock, which can be set back, so the difference of two readings may be
// negative; `busy_step` clamps its elapsed time at zero.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Port 0 lets the system choose a port, which `address` and `history_base` later read back from
// the acceptor. The calls here take no error_code and so throw, which ends the construction of
// `Impl` before any thread has started.
tcp::acceptor listen_on(asio::io_context& io, std::uint16_t port) {
    tcp::acceptor a(io);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    a.open(ep.protocol());
    // Has to come between open and bind. It lets a fixed port be bound again while connections of
    // an earlier run still linger in TIME_WAIT.
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(ep);
    a.listen();
    return a;
}

// Requests larger than this are not history requests.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Passed to the candle history as the limit for one chart answer: with one-minute bars, 5000 of
// them span 83 hours and 20 minutes.
constexpr std::size_t kMaxChartBars = 5000;

}  // namespace

struct DemoBroker::Impl {
    // Kept alive by the `sessions` list and by the `self` each pending handler captures, so a
    // session removed from the list lasts until its last handler has returned.
    struct Session : std::enable_shared_from_this<Session> {
        Session(Impl* o, tcp::socket s) : owner(o), socket(std::move(s)) {}
        Impl* owner;
        tcp::socket socket;
        protocol::FrameDecoder decoder;
        // Frames queued while a write is under way go out together in the
        // next one, as a server writes a busy feed: one segment for many
        // quotes rather than a write of its own for each.
        std::vector<std::uint8_t> queued, sending;
        // True from the start of a write until the queue is found empty. Only one async_write may
        // run on a socket at a time, or the bytes of two frames could mix.
        bool writing = false;
        bool open = true;
        std::optional<std::uint64_t> account;  // once logged in
        std::set<std::string, std::less<>> subscribed;

        // Reads straight into the decoder's buffer, so the next read starts only after the frames
        // this one completed are handled. One read may complete several frames or none, hence the
        // inner loop.
        void read() {
            auto self = shared_from_this();
            auto room = decoder.prepare(65536);
            socket.async_read_some(asio::buffer(room.data(), room.size()),
                                   [self](boost::system::error_code ec, std::size_t n) {
                                       if (ec) return self->close();
                                       self->decoder.commit(n);
                                       for (;;) {
                                           auto step = self->decoder.next();
                                           if (std::holds_alternative<protocol::FrameDecoder::NeedMore>(step)) break;
                                           // A frame that does not decode ends the connection: the stream
                                           // cannot be resynchronised.
                                           if (std::holds_alternative<std::string>(step)) return self->close();
                                           self->owner->handle(*self, std::get<BinaryMessage>(step));
                                           if (!self->open) return;
                                       }
                                       self->read();
                                   });
        }

        // Starts a write only when none is running. When one handler sends ten quotes to an idle
        // session, the first goes out by itself and the other nine collect in `queued`, because
        // the write can't report completion before that handler returns; they then leave together.
        void send(const BinaryMessage& m) {
            if (!open) return;
            const auto frame = protocol::encode_binary_frame(m);
            queued.insert(queued.end(), frame.begin(), frame.end());
            if (!writing) write_next();
        }

        void write_next() {
            if (queued.empty() || !open) {
                writing = false;
                return;
            }
            writing = true;
            // asio::buffer only refers to `sending`, so it must stay untouched until the write
            // completes; new frames go to `queued` meanwhile. Clearing before the swap hands
            // `queued` an empty buffer that keeps its capacity.
            sending.clear();
            sending.swap(queued);
            auto self = shared_from_this();
            asio::async_write(socket, asio::buffer(sending), [self](boost::system::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->write_next();
            });
        }

        // Closing the socket makes the pending read and write finish with an error, and their
        // handlers call this again, so the `open` check lets the teardown run once. Frames still
        // queued are dropped.
        void close() {
            if (!open) return;
            open = false;
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
            // Drops the list's reference to this session. The caller must hold one of its own,
            // either a handler's `self` or a copy of the list.
            owner->closed(this);
        }
    };

    explicit Impl(Options o)
        : options(std::move(o)),
          market(demobroker::instruments_with(options.generated_symbols, options.seed), options.seed, wall_ms()),
          desk(market, options.desk),
          acceptor(listen_on(io, options.port)),
          http_acceptor(listen_on(http_io, options.history_port)),
          step_timer(io),
          refresh_timer(io) {}

    // Members are built in the order declared here: the market reads `options`, the desk takes the
    // market, and the acceptors and timers need their contexts. Moving one above what it depends
    // on would use an unbuilt object.
    Options options;
    Market market;  // io thread; its history is read by the HTTP thread too
    Desk desk;      // io thread
    asio::io_context io;
    asio::io_context http_io;
    // Keeps run() from returning when no operation is pending; otherwise a later `on_io` would
    // wait for a task that no thread picks up.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor;
    tcp::acceptor http_acceptor;
    asio::steady_timer step_timer;
    asio::steady_timer refresh_timer;
    std::vector<std::shared_ptr<Session>> sessions;  // io thread
    // The busy feed's schedule (io thread): quotes due and not yet sent, the
    // last symbol that ticked, when the schedule and the others' walk last ran.
    double due = 0;
    // Held as a name and not as an iterator, because the set of subscribed symbols is built anew
    // on each pass.
    std::string last_ticked;
    std::int64_t last_busy = 0, last_walk = 0;
    std::thread thread;
    // History requests are answered side by side, as a history server does:
    // a chart asks for the pages of a long history at once.
    static constexpr std::size_t kHttpThreads = 4;
    std::vector<std::thread> http_threads;

    // Runs `f` on the io thread and blocks the caller until it is done; an exception from `f`
    // comes back through the future. Calling it on the io thread itself would wait forever, since
    // that thread would have to run the task it is waiting for.
    template <class F>
    auto on_io(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        asio::post(io, [&task] { task(); });
        return done.get();
    }

    // ---- the broker protocol -------------------------------------------------

    void accept() {
        // Accepts one connection and arms itself again. An error ends the loop, which is how
        // closing the acceptor in the destructor stops it.
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            boost::system::error_code ignored;
            s.set_option(tcp::no_delay(true), ignored);
            auto session = std::make_shared<Session>(this, std::move(s));
            sessions.push_back(session);
            session->read();
            accept();
        });
    }

    void closed(Session* s) {
        std::erase_if(sessions, [s](const auto& p) { return p.get() == s; });
    }

    // Reaches every session logged in to the account, so two clients of one account see the same
    // changes. The loop runs over a copy of the list because closing a session erases it from
    // `sessions`.
    void to_account(std::uint64_t account, const std::vector<BinaryMessage>& msgs) {
        for (auto& s : std::vector(sessions))
            if (s->account == account)
                for (const auto& m : msgs) s->send(m);
    }

    // The reply goes only to the session that asked, and goes first, so that client has its answer
    // before the account messages that follow; those go to it as well.
    void deliver(Session& s, std::uint64_t account, const Desk::Outcome& o) {
        for (const auto& m : o.reply) s.send(m);
        to_account(account, o.account);
    }

    void handle(Session& s, const BinaryMessage& m) {
        const std::int64_t now = wall_ms();
        if (auto* login = std::get_if<bm::Login>(&m)) {
            // Bound before the desk answers. A second login on the same connection moves it to the
            // new account and leaves its subscriptions as they were.
            s.account = login->account_number;
            for (const auto& a : desk.login(login->account_number, now)) s.send(a);
            return;
        }
        if (std::holds_alternative<bm::Heartbeat>(m)) {
            s.send(bm::HeartbeatAnswer{static_cast<std::uint64_t>(now)});
            return;
        }
        // Logins and heartbeats were answered above; from here on an account is required. A
        // refused session stays open and may still log in.
        if (!s.account) {
            s.send(bm::Error{403, "Not logged in", 0});
            return;
        }
        const std::uint64_t account = *s.account;
        if (std::holds_alternative<bm::SymbolConfigRequest>(m)) {
            std::vector<records::SymbolConfig> list;
            for (const auto& i : market.instruments()) list.push_back(i.config);
            s.send(bm::SymbolConfigs{std::move(list)});
        } else if (auto* sub = std::get_if<bm::Subscribe>(&m)) {
            subscribe(s, sub->symbols, now);
        } else if (auto* unsub = std::get_if<bm::Unsubscribe>(&m)) {
            for (const auto& name : unsub->symbols) s.subscribed.erase(name);
        } else if (auto* o = std::get_if<bm::TcpPlaceOrder>(&m)) {
            deliver(s, account, desk.place(account, *o, now));
        } else if (auto* c = std::get_if<bm::TcpModifyOrder>(&m)) {
            deliver(s, account, desk.modify(account, *c, now));
        } else if (auto* c = std::get_if<bm::TcpClosePosition>(&m)) {
            deliver(s, account, desk.close(account, *c, now));
        } else if (auto* c = std::get_if<bm::TcpCancelOrder>(&m)) {
            deliver(s, account, desk.cancel(account, *c, now));
        } else if (auto* h = std::get_if<bm::RequestHistory>(&m)) {
            for (const auto& a : desk.history(account, *h, now)) s.send(a);
        } else if (auto* r = std::get_if<bm::RequestChartHistory>(&m)) {
            bm::ChartHistory answer{r->field_1, r->field_2, r->field_3, {}};
            // An interval that `interval_length` doesn't know is served with the default length,
            // while the answer still repeats `field_3` as it was asked.
            const auto length = interval_length(r->field_3).value_or(kMinuteMs);
            // A zero `field_5` ends the range at the present moment; `field_4` has no such special
            // value and is converted as it is.
            for (const auto& c : market.history().candles(
                     r->field_2, length, static_cast<std::int64_t>(protocol::broker_time_to_ms(r->field_4)),
                     r->field_5 == 0 ? now : static_cast<std::int64_t>(protocol::broker_time_to_ms(r->field_5)),
                     kMaxChartBars))
                answer.bars.push_back({c.time, c.open, c.high, c.low, c.close, c.volume});
            s.send(answer);
        }
        // Other messages carry nothing a broker answers.
    }

    // A symbol subscribed again gets no second quote, only its daily figures. An unknown one gets
    // an error and the rest of the list goes on. The daily figures follow in a single batch after
    // the quotes.
    void subscribe(Session& s, const std::vector<std::string>& symbols, std::int64_t now) {
        std::vector<records::TickerBatchEntry> tickers;
        for (const auto& name : symbols) {
            auto q = market.quote(name);
            if (!q) {
                s.send(bm::Error{404, "Unknown symbol " + name, 0});
                continue;
            }
            // The current price at once, as a broker does.
            if (s.subscribed.insert(name).second) s.send(bm::Quote{q->symbol, q->bid, q->ask, q->time});
            if (auto d = market.day(name, now)) tickers.push_back({name, d->change_percent, d->high, d->low});
        }
        if (!tickers.empty()) s.send(bm::TickerBatch{std::move(tickers)});
    }

    // Subscribers get the price before the account messages it leads to. The desk is asked even
    // when `quotes` is empty or nobody subscribes to them.
    void publish(const std::vector<Quote>& quotes, std::int64_t now) {
        for (auto& s : std::vector(sessions))
            for (const auto& q : quotes)
                if (s->subscribed.contains(q.symbol)) s->send(bm::Quote{q.symbol, q.bid, q.ask, q.time});
        for (const auto& [account, msgs] : desk.on_quotes(now)) to_account(account, msgs);
    }

    // The busy feed: every few milliseconds the quotes due since the last
    // time go to the subscribed symbols in turn (at most a second's worth
    // after a stall); the rest of the market walks as usual.
    static constexpr std::chrono::milliseconds kBusyStep{10};

    void busy_step() {
        step_timer.expires_after(kBusyStep);
        step_timer.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            const std::int64_t now = wall_ms();
            // The union over all sessions, so a symbol that two clients watch takes one turn and
            // not two.
            std::set<std::string, std::less<>> subscribed;
            for (const auto& s : sessions) subscribed.insert(s->subscribed.begin(), s->subscribed.end());
            // Walks only the symbols nobody subscribes to, at the slower pace of `options.step`;
            // the subscribed ones tick below.
            if (now - last_walk >= options.step.count()) {
                publish(market.step(now, &subscribed), now);
                last_walk = now;
            }
            const double rate = *options.quote_rate;
            if (subscribed.empty()) {
                // No credit builds up while nobody listens, so the first subscriber isn't met by a
                // burst.
                due = 0;
            } else {
                // At 250 quotes a second, 10 ms add 2.5: two go out and 0.5 is carried, so the
                // next pass has 3.0 and sends three. A stall of 5 s would add 1250 but is cut to
                // 250. For rates below one the cap is 1.0, since `due` could otherwise never reach
                // a whole quote.
                due = std::min(due + rate * static_cast<double>(std::max<std::int64_t>(now - last_busy, 0)) / 1000.0,
                               std::max(rate, 1.0));
                std::vector<Quote> quotes;
                for (; due >= 1.0; due -= 1.0) {
                    // Takes the first name after the last one ticked and wraps at the end: with A,
                    // B and C subscribed and B last, C comes next, then A. This works even if B
                    // has been unsubscribed since.
                    auto next = subscribed.upper_bound(last_ticked);
                    if (next == subscribed.end()) next = subscribed.begin();
                    last_ticked = *next;
                    if (auto q = market.tick(*next, now)) quotes.push_back(*q);
                }
                if (!quotes.empty()) publish(quotes, now);
            }
            last_busy = now;
            busy_step();
        });
    }

    // The plain feed, run instead of `busy_step`: both use `step_timer`, and setting its expiry
    // cancels a wait already pending, so only one of them may be started.
    void step() {
        step_timer.expires_after(options.step);
        step_timer.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            const std::int64_t now = wall_ms();
            publish(market.step(now), now);
            step();
        });
    }

    void refresh() {
        refresh_timer.expires_after(options.refresh);
        refresh_timer.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            const std::int64_t now = wall_ms();
            // A set, so an account with several sessions is valued once per round and its clients
            // don't get the messages twice.
            std::set<std::uint64_t> accounts;
            for (const auto& s : sessions)
                if (s->account) accounts.insert(*s->account);
            for (auto a : accounts) to_account(a, desk.mark_to_market(a, now));
            for (auto& s : std::vector(sessions)) {
                std::vector<records::TickerBatchEntry> tickers;
                for (const auto& name : s->subscribed)
                    if (auto d = market.day(name, now)) tickers.push_back({name, d->change_percent, d->high, d->low});
                if (!tickers.empty()) s->send(bm::TickerBatch{std::move(tickers)});
            }
            refresh();
        });
    }

    // ---- the history over HTTP ----------------------------------------------

    void http_accept() {
        // Each connection on a strand of its own: its steps one after
        // another, the connections on any of the threads.
        http_acceptor.async_accept(asio::make_strand(http_io), [this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            // The accepted socket carries the strand it was accepted on; spawning there keeps the
            // coroutine's steps in sequence.
            auto ex = s.get_executor();
            asio::co_spawn(ex, serve_http(std::move(s)), asio::detached);
            http_accept();
        });
    }

    // Serves requests on one connection until the client leaves, an error occurs or keep-alive
    // ends. The coroutine owns the socket, which closes when its frame is destroyed.
    asio::awaitable<void> serve_http(tcp::socket socket) {
        boost::beast::flat_buffer buffer(kMaxRequestBytes);
        for (;;) {
            // A parser handles one message, so each request gets a new one. The buffer stays
            // outside the loop because a read may already have taken in the start of the next
            // request.
            http::request_parser<http::empty_body> parser;
            parser.header_limit(kMaxRequestBytes);
            boost::system::error_code ec;
            co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            const auto& req = parser.get();
            HttpAnswer a;
            if (req.method() != http::verb::get) a = {405, "application/json", R"({"code":-1,"msg":"Only GET."})"};
            else a = answer_history_request(market.history(), std::string_view(req.target().data(), req.target().size()));
            http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
            res.set(http::field::content_type, a.content_type);
            res.set(http::field::server, "demo-broker");
            res.keep_alive(req.keep_alive());
            res.body() = std::move(a.body);
            // Sets Content-Length from the body, so it must come after the body is assigned; on a
            // kept-alive connection the client needs it to find the end of the answer.
            res.prepare_payload();
            co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !res.keep_alive()) break;
        }
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
};

// Queues the first accepts and timers before any thread runs, so nothing here needs posting.
// `quote_rate` counts only when `moving` is on; the refresh runs in either case.
DemoBroker::DemoBroker(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->accept();
    if (impl_->options.moving && impl_->options.quote_rate) {
        // Left at zero, the first pass would take all the time since 1970 as elapsed.
        impl_->last_busy = impl_->last_walk = wall_ms();
        impl_->busy_step();
    } else if (impl_->options.moving) {
        impl_->step();
    }
    impl_->refresh();
    impl_->http_accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
    for (std::size_t i = 0; i < Impl::kHttpThreads; ++i)
        impl_->http_threads.emplace_back([impl = impl_.get()] { impl->http_io.run(); });
}

// The sessions are closed on the thread that owns them, which must still be running for `on_io` to
// return, so this comes before the stop. Both contexts' threads are joined before the members they
// use are destroyed.
DemoBroker::~DemoBroker() {
    impl_->on_io([impl = impl_.get()] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        impl->step_timer.cancel();
        impl->refresh_timer.cancel();
        for (auto& s : std::vector(impl->sessions)) s->close();
        return 0;
    });
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
    impl_->http_io.stop();
    for (auto& t : impl_->http_threads) t.join();
}

std::string DemoBroker::address() const {
    return "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::string DemoBroker::history_base() const {
    return "http://127.0.0.1:" + std::to_string(impl_->http_acceptor.local_endpoint().port());
}

// Gives nullopt and publishes nothing when the market doesn't set the quote. On return the frames
// are queued or being written, not necessarily received by the clients.
std::optional<Quote> DemoBroker::set_quote(const std::string& symbol, double bid, std::optional<double> ask) {
    return impl_->on_io([&]() -> std::optional<Quote> {
        const std::int64_t now = wall_ms();
        auto q = impl_->market.set(symbol, bid, ask, now);
        if (q) impl_->publish({*q}, now);
        return q;
    });
}

std::optional<Quote> DemoBroker::quote(const std::string& symbol) const {
    return impl_->on_io([&] { return impl_->market.quote(symbol); });
}

Valuation DemoBroker::value(std::uint64_t account) const {
    return impl_->on_io([&] { return impl_->desk.value(account); });
}

// Copies the positions while on the io thread, so the caller's list doesn't change with the book.
// An account without a book gives an empty list.
std::vector<records::LivePosition> DemoBroker::positions(std::uint64_t account) const {
    return impl_->on_io([&] {
        std::vector<records::LivePosition> out;
        if (const AccountBook* b = impl_->desk.book(account))
            for (const auto& [id, p] : b->positions) out.push_back(p);
        return out;
    });
}

std::int64_t DemoBroker::start_ms() const { return impl_->market.history().start_ms(); }

}  // namespace zz::demobroker
