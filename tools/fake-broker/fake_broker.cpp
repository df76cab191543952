/*
 * Plays a broker that follows a script: one io thread accepts loopback connections, decodes each
 * frame, records it with its exact bytes and answers as the current `Script` says. It can also
 * keep a small book of positions and stream quotes on a timer. Sessions and positions belong to
 * the io thread, while the script, the recorded frames and the counters are guarded by one mutex,
 * and each recorded event raises a version that wakes `wait_for`. Calls that touch sessions or the
 * acceptor are posted to the io thread and block until done, so a script callback, which runs on
 * that thread, must not make them.
 */
#include "fake_broker.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "account/protocol/frame.hpp"

namespace zz::fakebroker {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace bm = records::binary_message;

struct FakeBroker::Impl {
    struct Session : std::enable_shared_from_this<Session> {
        Session(Impl* o, tcp::socket s, int i) : owner(o), socket(std::move(s)), index(i) {}
        Impl* owner;
        tcp::socket socket;
        // The connection's place in `accepts`, counted from 0 and not reused after a close, so
        // recorded messages can be told apart by connection.
        int index;
        protocol::FrameDecoder decoder;
        // A deque because the write in progress refers to the front element's bytes, and appending
        // to a deque leaves references to its elements valid.
        std::deque<std::vector<std::uint8_t>> out;
        bool writing = false;
        bool open = true;
        std::vector<std::string> subscribed;
        // Created by the first subscription that starts the stream. That it exists also tells
        // `react` a stream is running, so a second subscription doesn't start another.
        std::unique_ptr<asio::steady_timer> quote_timer;

        void start() { read(); }

        void read() {
            auto self = shared_from_this();
            auto room = decoder.prepare(65536);
            socket.async_read_some(asio::buffer(room.data(), room.size()),
                                   [self](boost::system::error_code ec, std::size_t n) {
                                       if (ec) return self->close();
                                       self->decoder.commit(n);
                                       self->drain();
                                       if (self->open) self->read();
                                   });
        }

        void drain() {
            for (;;) {
                // The exact bytes of the next frame, kept before decoding.
                const auto before = decoder.unread();
                auto step = decoder.next();
                if (std::holds_alternative<protocol::FrameDecoder::NeedMore>(step)) return;
                if (std::holds_alternative<std::string>(step)) return close();
                auto msg = std::move(std::get<BinaryMessage>(step));
                // The frame's length is what decoding consumed: with 50 unread bytes before and 20
                // still buffered after, the first 30 are the frame.
                const auto used = before.size() - decoder.buffered();
                std::vector<std::uint8_t> frame(before.begin(), before.begin() + used);
                // Recorded before it is answered, so whoever has seen the answer finds the request
                // in `received()` already.
                owner->record(index, msg, std::move(frame));
                owner->react(*this, msg);
                if (!open) return;
            }
        }

        // Must run on the io thread. Each entry gets a write of its own, so frames passed
        // separately aren't joined into one, and they leave in the order queued.
        void send(std::vector<std::uint8_t> bytes) {
            if (!open) return;
            out.push_back(std::move(bytes));
            if (!writing) write_next();
        }

        void write_next() {
            if (out.empty() || !open) {
                writing = false;
                return;
            }
            writing = true;
            auto self = shared_from_this();
            asio::async_write(socket, asio::buffer(out.front()), [self](boost::system::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->out.pop_front();
                // Checked after the written frame is removed, so the connection closes only once
                // the last queued frame has gone out.
                if (self->closing_after_write && self->out.empty()) return self->close();
                self->write_next();
            });
        }

        bool closing_after_write = false;

        // Runs its teardown once: the aborted read and write call it again and return at the
        // `open` check. It takes `mutex` through `session_closed`, so it must not be called with
        // that mutex held.
        void close() {
            if (!open) return;
            open = false;
            if (quote_timer) quote_timer->cancel();
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
            owner->session_closed(this);
        }
    };

    asio::io_context io;
    // Keeps the thread alive while nothing listens or is connected.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    // Zero until the first `listen`, which stores the port the system chose; later calls bind the
    // same one, so clients can reconnect to the address they know.
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    // Goes up with every recorded message, accepted connection and closed connection. `wait_for`
    // compares it to notice a change that came between its check and its wait.
    std::uint64_t version = 0;
    Script script;
    Account account;            // under `mutex`
    std::uint64_t quote_round = 0;  // under `mutex`
    std::vector<Received> received;
    // io thread only
    std::map<std::uint64_t, records::LivePosition> open_positions;
    // Grows for the broker's whole life and isn't split by account; a history request gets all of
    // it under the account of the latest accepted login.
    std::vector<records::TcpClosedPosition> closed_positions;
    std::uint64_t login_account = 0;
    // This and `open_count` are read from other threads too, so unlike the positions above they
    // are guarded by `mutex`.
    std::vector<Clock::time_point> accepts;
    int open_count = 0;
    std::vector<std::shared_ptr<Session>> sessions;  // io thread only

    // Call with `mutex` held, as it guards `version`.
    void changed() {
        ++version;
        cv.notify_all();
    }

    // Runs in the constructor before the thread exists and on the io thread after that. The
    // acceptor must be closed at this point, since open() fails on one that is already open.
    void listen() {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        accept();
    }

    void accept() {
        auto* self = this;
        acceptor.async_accept([self](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            s.set_option(tcp::no_delay(true), ec);
            int index;
            {
                std::lock_guard lock(self->mutex);
                // Taken before the push, so the first connection gets 0.
                index = static_cast<int>(self->accepts.size());
                self->accepts.push_back(Clock::now());
                ++self->open_count;
                // A waiter may wake before the session is in the list. A `send` it then makes
                // still finds the session, because the posted work runs only after this handler
                // has returned.
                self->changed();
            }
            auto session = std::make_shared<Session>(self, std::move(s), index);
            self->sessions.push_back(session);
            session->start();
            self->accept();
        });
    }

    void record(int index, const BinaryMessage& m, std::vector<std::uint8_t> frame) {
        std::lock_guard lock(mutex);
        received.push_back({index, m, std::move(frame)});
        changed();
    }

    void session_closed(Session* s) {
        std::lock_guard lock(mutex);
        --open_count;
        changed();
        // Changes the list, so the loops that close sessions go over a copy, which also keeps each
        // session alive through its own removal.
        std::erase_if(sessions, [s](const auto& p) { return p.get() == s; });
    }

    void react(Session& s, const BinaryMessage& m) {
        Script sc;
        {
            std::lock_guard lock(mutex);
            // Copied so that the callbacks run without the mutex: they may call `received()` or
            // `connections()`, which lock it. A script set meanwhile applies from the next
            // message.
            sc = script;
        }
        if (auto* login = std::get_if<bm::Login>(&m)) {
            LoginReply r = sc.on_login ? sc.on_login(s.index, *login) : sc.login;
            for (const auto& b : r.before) s.send(protocol::encode_binary_frame(b));
            if (r.kind == LoginReply::Kind::Accept) {
                auto auth = r.auth;
                // A zero account number in the script stands for the number the client logged in
                // with.
                if (auth.account_number == 0) auth.account_number = login->account_number;
                login_account = auth.account_number;
                s.send(protocol::encode_binary_frame(auth));
                for (const auto& a : r.after) s.send(protocol::encode_binary_frame(a));
                // A broker tells a session that signs in of the account's open positions.
                if (sc.answer_orders && !open_positions.empty()) send_positions(s);
            } else if (r.kind == LoginReply::Kind::Refuse) {
                s.send(protocol::encode_binary_frame(r.refusal));
            }
            // With a write under way, its completion handler closes the session once the queue is
            // empty; with none, nothing is left to send and it closes at once.
            if (r.close_after) {
                s.closing_after_write = true;
                if (!s.writing) s.close();
            }
        } else if (std::holds_alternative<bm::Heartbeat>(m)) {
            if (sc.answer_pings) s.send(protocol::encode_binary_frame(bm::HeartbeatAnswer{sc.pong_time}));
        } else if (std::holds_alternative<bm::SymbolConfigRequest>(m)) {
            if (!sc.catalogue.empty()) s.send(protocol::encode_binary_frame(bm::SymbolConfigs{sc.catalogue}));
        } else if (auto* sub = std::get_if<bm::Subscribe>(&m)) {
            // Keeps the names without duplicates in the order they were first subscribed, which is
            // also the order of the quotes in each round.
            for (const auto& name : sub->symbols)
                if (std::find(s.subscribed.begin(), s.subscribed.end(), name) == s.subscribed.end())
                    s.subscribed.push_back(name);
            // The first quotes come one interval later, not with the subscription. A running
            // stream keeps the interval it started with, even if a new script has another.
            if (sc.quote_every.count() > 0 && !s.quote_timer) stream_quotes(s.shared_from_this(), sc.quote_every);
        } else if (auto* unsub = std::get_if<bm::Unsubscribe>(&m)) {
            for (const auto& name : unsub->symbols) std::erase(s.subscribed, name);
        } else if (sc.answer_orders && answer_order(s, sc, m)) {
        } else if (sc.answer) {
            // Reached only by messages the branches above leave alone: a script's `answer` doesn't
            // see logins, heartbeats or subscriptions, nor, with `answer_orders` on, orders,
            // closes and history requests.
            for (const auto& a : sc.answer(s.index, m)) s.send(protocol::encode_binary_frame(a));
        }
    }

    // One round of quotes of the subscribed symbols every `every`.
    void stream_quotes(const std::shared_ptr<Session>& s, Millis every) {
        if (!s->open) return;
        if (!s->quote_timer) s->quote_timer = std::make_unique<asio::steady_timer>(io);
        s->quote_timer->expires_after(every);
        // The session owns the timer and the timer holds this handler, so a shared_ptr here would
        // keep the session alive for as long as the wait is pending.
        std::weak_ptr<Session> weak = s;
        s->quote_timer->async_wait([this, weak, every](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->open) return;
            std::map<std::string, std::pair<double, double>> quotes;
            double step;
            {
                std::lock_guard lock(mutex);
                // Read anew each round, so a script set during the stream changes its prices.
                quotes = script.quotes;
                // Odd rounds add the step and even ones don't: a bid of 1.1000 with a step of
                // 0.0002 goes 1.1002, 1.1000, 1.1002. The ask moves by the same amount, so the
                // spread holds. All sessions share the counter, so the strict alternation holds
                // for a client only while it is the only one streaming.
                step = ++quote_round % 2 ? script.quote_step : 0;
            }
            const auto now_ms = std::chrono::duration_cast<Millis>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            for (const auto& name : self->subscribed) {
                auto it = quotes.find(name);
                if (it == quotes.end()) continue;
                self->send(protocol::encode_binary_frame(
                    bm::Quote{name, it->second.first + step, it->second.second + step, static_cast<std::int64_t>(now_ms)}));
            }
            stream_quotes(self, every);
        });
    }

    records::LivePosition live_position(std::uint64_t id, const std::string& symbol, bool sell, double volume,
                                        double price, std::uint64_t opened) {
        records::LivePosition p;
        p.position_id = id;
        p.symbol = symbol;
        p.side = sell ? records::TradeSide::Short : records::TradeSide::Long;
        p.volume = volume;
        p.entry_price = price;
        p.current_price = price;
        p.opened_at = opened;
        return p;
    }

    // Sends the full list, also when it is empty, so the client learns that the last position has
    // gone. Only the given session gets it.
    void send_positions(Session& s) {
        std::vector<records::LivePosition> list;
        for (const auto& [id, p] : open_positions) list.push_back(p);
        records::PositionBroadcastMessage b;
        b.update_type = "position_update";
        b.positions = std::move(list);
        s.send(protocol::encode_binary_frame(bm::PositionBroadcast{std::move(b)}));
    }

    // Market orders open a position, closes close one; other orders are refused.
    bool answer_order(Session& s, const Script& sc, const BinaryMessage& m) {
        std::uint64_t time;
        {
            std::lock_guard lock(mutex);
            const auto wall = static_cast<std::uint64_t>(
                std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count());
            // Strictly rising, even for two messages in one millisecond or after the clock is set
            // back: with 1000 stored and a wall time of 1000 the result is 1001. It advances for
            // messages this method then leaves unanswered too.
            time = account.time = std::max(wall, account.time + 1);
        }
        bm::TcpOrderResponse r;
        r.timestamp = time;
        if (auto* o = std::get_if<bm::TcpPlaceOrder>(&m)) {
            // Any other side text counts as a buy.
            const bool sell = o->side == "sell";
            auto q = sc.quotes.find(o->symbol);
            // When the symbol isn't quoted and the order isn't a market order either, the message
            // names the symbol. A refusal still returns true, so the script's `answer` isn't
            // asked.
            if (o->order_type != "market" || q == sc.quotes.end()) {
                r.success = false;
                r.error_code = 10013;
                r.message = q == sc.quotes.end()
                                ? "Symbol " + o->symbol + " is not quoted on this server"
                                : "This server executes market orders only: " + o->order_type + " orders are refused";
                s.send(protocol::encode_binary_frame(r));
                return true;
            }
            // A sell opens at the bid and a buy at the ask: with 1.1000 and 1.1002 in the script,
            // a buy gets 1.1002. The step that streamed quotes add in odd rounds isn't included.
            const double price = sell ? q->second.first : q->second.second;
            std::uint64_t id;
            {
                std::lock_guard lock(mutex);
                id = account.next_ticket++;
            }
            auto p = live_position(id, o->symbol, sell, o->quantity, price, time);
            p.stop_loss = o->stop_loss;
            p.take_profit = o->take_profit;
            open_positions[id] = p;
            r.success = true;
            r.message = "Order executed";
            r.order_id = std::to_string(id);
            r.position_id = id;
            // The order of the frames matters to a client that follows them: first the answer to
            // its order, then the single change, then the full list.
            s.send(protocol::encode_binary_frame(r));
            s.send(protocol::encode_binary_frame(bm::PositionChanges{
                {records::PositionChange{"position_opened", 0, records::ChangeKind::Record0, id, p, 0}}}));
            send_positions(s);
            return true;
        }
        if (auto* c = std::get_if<bm::TcpClosePosition>(&m)) {
            records::HistoryBatchMessage h;
            std::vector<records::PositionChange> changes;
            for (auto id : c->position_ids) {
                // Unknown ids are skipped. An id given twice closes once, since its position is
                // erased on the first pass.
                auto it = open_positions.find(id);
                if (it == open_positions.end()) continue;
                const auto& p = it->second;
                auto q = sc.quotes.find(p.symbol);
                const bool sell = p.side == records::TradeSide::Short;
                // Closing takes the opposite side of the quote: a short leaves at the ask, a long
                // at the bid. If the script no longer quotes the symbol, the exit equals the entry
                // and the result is zero.
                const double exit = q == sc.quotes.end() ? p.entry_price : sell ? q->second.second : q->second.first;
                records::TcpClosedPosition closed;
                closed.position_id = id;
                closed.deal_id = id + 500000;
                closed.account_number = login_account;
                closed.symbol = p.symbol;
                closed.side = p.side;
                closed.volume = p.volume;
                closed.entry_price = p.entry_price;
                closed.exit_price = exit;
                // A short of 0.1 from 1.1000 to 1.0990 gives 0.0010 * 0.1 * 100000 = 10. The
                // factor is the same for every symbol and nothing is converted between currencies.
                closed.realized_pnl = (sell ? p.entry_price - exit : exit - p.entry_price) * p.volume * 100000;
                closed.opened_at = p.opened_at;
                closed.closed_at = time;
                h.closed_positions.push_back(closed);
                closed_positions.push_back(closed);
                changes.push_back({"position_closed", 0, records::ChangeKind::Removed, id, std::nullopt, 0});
                // Must stay last in the loop, because `p` refers into the erased entry.
                open_positions.erase(it);
            }
            // One closed position is enough for success, even when other ids weren't found; the
            // changes and the history below then list only those that closed.
            r.success = !changes.empty();
            r.message = r.success ? "Position closed" : "Position not found";
            // The answer names the position it is about, as brokers answer a close.
            if (!c->position_ids.empty()) r.position_id = c->position_ids.front();
            if (!r.success) r.error_code = 10036;
            s.send(protocol::encode_binary_frame(r));
            // A failed close gets the answer alone, as neither the positions nor the history have
            // changed.
            if (!r.success) return true;
            s.send(protocol::encode_binary_frame(bm::PositionChanges{std::move(changes)}));
            send_positions(s);
            h.account_number = login_account;
            h.total_count = h.closed_positions.size();
            h.timestamp = time;
            s.send(protocol::encode_binary_frame(bm::HistoryBatch{std::move(h)}));
            return true;
        }
        if (std::holds_alternative<bm::RequestHistory>(m)) {
            // Everything closed on this broker; the client merges what it has.
            records::HistoryBatchMessage h;
            h.account_number = login_account;
            h.closed_positions = closed_positions;
            h.total_count = closed_positions.size();
            h.timestamp = time;
            s.send(protocol::encode_binary_frame(bm::HistoryBatch{std::move(h)}));
            return true;
        }
        // Leaves the message to the script's `answer`, if it has one.
        return false;
    }

    // Blocks until `f` has run on the io thread. It must not be called from that thread, which
    // would then wait for itself, nor with `mutex` held, since `f` may close sessions and that
    // locks it.
    template <class F>
    void run_on_io(F f) {
        std::mutex m;
        std::condition_variable done_cv;
        bool done = false;
        asio::post(io, [&] {
            f();
            // Notifying under the lock keeps the waiter from returning, and so from destroying
            // `done_cv`, while notify_all is still using it.
            std::lock_guard lock(m);
            done = true;
            done_cv.notify_all();
        });
        std::unique_lock lock(m);
        done_cv.wait(lock, [&] { return done; });
    }
};

// Listens on the caller's thread before the io thread starts, so the port is known and connections
// are possible as soon as the constructor returns.
FakeBroker::FakeBroker(Script script) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    impl_->listen();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Closing comes first because `run_on_io` needs the loop still running. The thread is joined
// before the session list is cleared, so no handler can be using it by then.
FakeBroker::~FakeBroker() {
    impl_->run_on_io([impl = impl_.get()] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        auto sessions = impl->sessions;
        for (auto& s : sessions) s->close();
    });
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
    impl_->sessions.clear();
}

std::uint16_t FakeBroker::port() const { return impl_->port; }
std::string FakeBroker::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void FakeBroker::set_script(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

void FakeBroker::send(const BinaryMessage& message) { send_raw(protocol::encode_binary_frame(message)); }

// Goes to the most recently accepted session that is still open, and is dropped when there is
// none. The bytes aren't checked, so a broken or partial frame can be sent too. It returns once
// they are queued, not once they are written.
void FakeBroker::send_raw(std::vector<std::uint8_t> bytes) {
    impl_->run_on_io([impl = impl_.get(), b = std::move(bytes)]() mutable {
        if (!impl->sessions.empty()) impl->sessions.back()->send(std::move(b));
    });
}

// Encodes on the caller's thread and queues all frames in one posted step, so no answer to a
// client can slip in between them. `frames` can be captured by reference because the call blocks.
void FakeBroker::send_each(const std::vector<BinaryMessage>& messages) {
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve(messages.size());
    for (const auto& m : messages) frames.push_back(protocol::encode_binary_frame(m));
    impl_->run_on_io([impl = impl_.get(), &frames] {
        if (impl->sessions.empty()) return;
        for (auto& f : frames) impl->sessions.back()->send(std::move(f));
    });
}

// Leaves the acceptor open, so clients can connect again at once.
void FakeBroker::close_connections() {
    impl_->run_on_io([impl = impl_.get()] {
        auto sessions = impl->sessions;
        for (auto& s : sessions) s->close();
    });
}

// Connections already accepted carry on; only new ones are turned away.
void FakeBroker::stop_listening() {
    impl_->run_on_io([impl = impl_.get()] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
}

// Binds the port used before. Call it only after `stop_listening`.
void FakeBroker::resume_listening() {
    impl_->run_on_io([impl = impl_.get()] { impl->listen(); });
}

std::vector<Received> FakeBroker::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<Clock::time_point> FakeBroker::accept_times() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepts;
}

// Counts every connection accepted so far, closed ones included; `open_connections` counts those
// still open.
int FakeBroker::connections() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->accepts.size());
}

int FakeBroker::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open_count;
}

// Runs `condition` without the mutex, so it may call `received()` and the other getters that lock
// it. The version is read before the check, so a change that arrives just after a failed check
// ends the wait at once instead of being missed. A condition on anything else is looked at again
// only at the next recorded event or at the timeout.
bool FakeBroker::wait_for(const std::function<bool()>& condition, Millis timeout) const {
    const auto end = Clock::now() + timeout;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(impl_->mutex);
            seen = impl_->version;
        }
        if (condition()) return true;
        std::unique_lock lock(impl_->mutex);
        if (!impl_->cv.wait_until(lock, end, [&] { return impl_->version != seen; })) {
            // Released before the last check, because the condition may lock the same mutex.
            lock.unlock();
            return condition();
        }
    }
}

// `index` is the position of the message type in the variant and `nth` counts from 0, so 1 waits
// for the second such message. Messages of all connections since the start count, and one already
// received returns at once.
std::optional<Received> FakeBroker::wait_message(std::size_t index, Millis timeout, std::size_t nth) const {
    std::optional<Received> found;
    wait_for(
        [&] {
            // Starts at zero on each check because the whole list is scanned again.
            std::size_t seen = 0;
            for (auto& r : received())
                if (r.message.index() == index && seen++ == nth) {
                    found = r;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

}  // namespace zz::fakebroker
