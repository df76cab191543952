#include "account/connect/tcp_service.hpp"

#include "records/json/core.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "account/connect/async_queue.hpp"
#include "account/connect/inflight_orders.hpp"
#include "account/connect/tcp_orders.hpp"
#include "account/connect/tcp_routing.hpp"
#include "account/protocol/frame.hpp"
#include "runtime/runtime_asio.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace zz::connect {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace bm = records::binary_message;

std::string compact_duration(Millis d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

namespace {

// Callers end their text with its newline.
void log_line(const std::string& text) {
    std::string_view line(text);
    if (line.ends_with('\n')) line.remove_suffix(1);
    base::log::out(line);
}

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A refused login: the server's reason decides the text shown to the user.
std::optional<std::string> terminal_auth_reason(const bm::Error& e) {
    if (e.code == 401 || lower(e.message).find("invalid credentials") != std::string::npos)
        return std::string("Invalid credentials");
    if (e.message == "Authentication failed") return std::string("Authentication failed");
    return std::nullopt;
}

// The subscribed symbols an error text names, each once, in list order. A
// name counts where no letter or digit touches it and it is not part of a
// longer symbol named at the same place ("EURUSD" inside "EURUSD.m").
std::vector<std::string> symbols_named_in(std::string_view text, const std::vector<std::string>& symbols) {
    const auto word = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    struct Hit {
        std::size_t from, to;
        const std::string* symbol;
    };
    std::vector<Hit> hits;
    for (const auto& s : symbols) {
        if (s.empty()) continue;
        for (auto at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) {
            const std::size_t end = at + s.size();
            if ((at > 0 && word(text[at - 1])) || (end < text.size() && word(text[end]))) continue;
            hits.push_back({at, end, &s});
        }
    }
    std::vector<std::string> named;
    for (const auto& h : hits) {
        const bool inside_longer = std::any_of(hits.begin(), hits.end(), [&](const Hit& o) {
            return o.symbol->size() > h.symbol->size() && o.from <= h.from && h.to <= o.to;
        });
        if (!inside_longer && std::find(named.begin(), named.end(), *h.symbol) == named.end())
            named.push_back(*h.symbol);
    }
    return named;
}

struct Outbound {
    records::BinaryMessage message;
    std::function<void(bool, const std::string&)> written;  // may be empty
    std::uint64_t ticket = 0;                                // an order's in the in-flight table, else 0
};

using OutQueue = AsyncQueue<Outbound>;
// Market messages the reader does not apply itself (a batch with the
// catalogue, or any batch while an earlier one is still queued) go over in
// the batches it decoded together, each read of the socket.
using MarketQueue = AsyncQueue<std::vector<records::BinaryMessage>>;
using TradeJob = std::function<void(TcpLinkConsumer&)>;
using TradeQueue = AsyncQueue<TradeJob>;

// One opened socket with its queues; replaced on every attempt.
struct Connection {
    explicit Connection(asio::any_io_executor ex, asio::any_io_executor market_ex, asio::any_io_executor trade_ex)
        : socket(ex),
          outbound(std::make_shared<OutQueue>(ex)),
          market(std::make_shared<MarketQueue>(market_ex)),
          trade(std::make_shared<TradeQueue>(trade_ex)) {}
    tcp::socket socket;
    std::shared_ptr<OutQueue> outbound;
    std::shared_ptr<MarketQueue> market;
    std::shared_ptr<TradeQueue> trade;
    std::vector<records::BinaryMessage> market_batch;  // strand only: market messages not handed over yet
    // Batches pushed on `market` and not yet applied: the reader applies a
    // batch itself only when none is, so the market calls keep their order.
    std::shared_ptr<std::atomic<std::size_t>> market_queued = std::make_shared<std::atomic<std::size_t>>(0);
    bool closed = false;  // by us
    bool lost = false;    // the reader or the writer ended
};

// Fails what is still queued when a connection goes away.
void fail_queued(OutQueue& q, const std::string& why) {
    while (auto item = q.try_pop())
        if (item->written) item->written(false, why);
}

// The links' sockets, reads and timers run on one thread of their own: a
// read wakes that thread alone, which decodes the frames and hands the
// quotes to the market manager without waking another. Never destroyed, as
// the shared runtime: handlers may still run while the process exits.
asio::io_context& link_io() {
    struct LinkThread {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
        LinkThread() { std::thread([this] { io.run(); }).detach(); }
    };
    static auto* t = new LinkThread();
    return t->io;
}

enum class AttemptFault { Retry, Refused };

struct AttemptError {
    std::string text;
    AttemptFault fault = AttemptFault::Retry;
};

class TcpServiceImpl final : public TcpService, public std::enable_shared_from_this<TcpServiceImpl> {
public:
    TcpServiceImpl(std::string provider_id, std::shared_ptr<TcpLinkConsumer> consumer, TcpLinkSettings settings)
        : provider_id_(std::move(provider_id)),
          consumer_(consumer ? std::move(consumer) : std::make_shared<TcpLinkConsumer>()),
          settings_(settings),
          strand_(asio::make_strand(link_io())),
          market_strand_(asio::make_strand(runtime::io())),
          trade_strand_(asio::make_strand(runtime::io())),
          last_message_at_(Clock::now().time_since_epoch().count()),
          wake_timer_(strand_) {}

    // ---- set-up --------------------------------------------------------------

    void set_app_handle(AppHandle handle) override {
        std::lock_guard lock(mutex_);
        app_ = std::move(handle);
    }

    void set_global_status(std::function<void(bool)> set_connected) override {
        {
            std::lock_guard lock(mutex_);
            global_ = std::move(set_connected);
        }
        log_line("🌐 TCP: Global connection status reference set\n");
    }

    void clear_auth_failed() override { auth_failed_ = false; }

    void start(TcpConnectionConfig config) override {
        {
            std::lock_guard lock(mutex_);
            config_ = std::move(config);
        }
        should_reconnect_ = true;
        auth_failed_ = false;
        authenticated_ = false;
        was_connected_ = false;
        auto self = shared_from_this();
        asio::post(strand_, [self] {
            if (self->stopping_ || self->supervisor_running_) return;
            self->supervisor_running_ = true;
            self->error_shown_.clear();
            self->spawn(self->strand_, self->supervisor());
        });
    }

    void stop(std::function<void()> stopped) override {
        auto self = shared_from_this();
        // Both flags change on the strand, so the monitor never sees a stop
        // half made and reports it a second time.
        asio::post(strand_, [self, stopped = std::move(stopped)]() mutable {
            self->should_reconnect_ = false;
            if (stopped) self->stopped_callbacks_.push_back(std::move(stopped));
            if (!self->stopping_) {
                self->stopping_ = true;
                self->disconnect(true);
                self->wake();
            }
            self->check_stopped();
        });
    }

    // ---- requests --------------------------------------------------------------

    void send_order(TcpOrderRequest request, TcpVolumeLookup lookup, TcpDone done) override {
        if (!authenticated_) return done(std::unexpected("TCP connection not authenticated"));
        auto msg = build_tcp_order_message(request, lookup);
        if (!msg) return done(std::unexpected(msg.error()));
        queue_written(std::move(*msg), "Order send failed: {}", "Order sent at light speed", std::move(done));
    }

    void subscribe_symbols(std::vector<std::string> symbols, TcpDone done) override {
        {
            std::lock_guard lock(mutex_);
            subscribed_ = symbols;
        }
        if (!authenticated_) return done(std::string("Subscribed"));
        if (!sync_complete_) {
            std::string list;
            for (std::size_t i = 0; i < symbols.size(); ++i)
                list += fmt::format("{}\"{}\"", i ? ", " : "", symbols[i]);
            log_line(fmt::format(
                "📥 TCP: Subscriptions buffered (count: {}, symbols: [{}]) - waiting for symbol sync\n",
                symbols.size(), list));
            return done(std::string("Subscribed"));
        }
        queue_accepted(bm::Subscribe{std::move(symbols)}, "Subscription send failed: {}", "Subscribed",
                       std::move(done));
    }

    void request_history(std::uint64_t from, std::uint64_t to, TcpDone done) override {
        queue_accepted(bm::RequestHistory{history_bound_ns(from), history_bound_ns(to)},
                       "Failed to send RequestHistory: {}", "History requested", std::move(done));
    }

    void request_chart_history(std::string symbol, std::string timeframe, std::uint64_t from_ms,
                               std::uint64_t to_ms,
                               std::function<void(std::expected<std::vector<records::ChartBar>, std::string>)> done)
        override {
        static std::atomic<std::uint64_t> counter{0};
        std::string id = fmt::format("chart_history:{}", counter.fetch_add(1));
        {
            std::lock_guard lock(mutex_);
            chart_requests_[id] = done;
        }
        auto self = shared_from_this();
        queue_accepted(bm::RequestChartHistory{id, std::move(symbol), std::move(timeframe), from_ms, to_ms},
                       "Failed to send RequestChartHistory: {}", "sent",
                       [self, id, done](TcpResult r) {
                           if (r) return;
                           {
                               std::lock_guard lock(self->mutex_);
                               self->chart_requests_.erase(id);
                           }
                           done(std::unexpected(r.error()));
                       });
    }

    void send_message(records::BinaryMessage message, TcpDone done) override {
        queue_written(std::move(message), "Send failed: {}", "Sent", std::move(done));
    }

    std::uint64_t ping_time() const override { return ping_time_; }
    bool is_authenticated() const override { return authenticated_; }
    std::uint64_t account_number() const override { return account_number_; }
    std::vector<std::string> subscribed_symbols() const override {
        std::lock_guard lock(mutex_);
        return subscribed_;
    }

private:
    // ---- plumbing --------------------------------------------------------------

    template <class Exec>
    void spawn(Exec& ex, awaitable<void> body) {
        ++tasks_;
        auto self = shared_from_this();
        asio::co_spawn(ex, std::move(body), [self](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    log_line(fmt::format("❌ TCP: task failed: {}\n", x.what()));
                }
            }
            asio::post(self->strand_, [self] {
                --self->tasks_;
                self->check_stopped();
            });
        });
    }

    // Strand only.
    void check_stopped() {
        if (!stopping_ || tasks_ != 0 || stopped_callbacks_.empty()) return;
        auto callbacks = std::move(stopped_callbacks_);
        stopped_callbacks_.clear();
        for (auto& cb : callbacks) cb();
    }

    void emit(std::string_view name, std::string payload) {
        AppHandle app;
        {
            std::lock_guard lock(mutex_);
            app = app_;
        }
        if (app) app->emit(name, std::move(payload));
    }
    void emit_status(std::string_view status) { emit("global_connection_status", fmt::format("\"{}\"", status)); }

    void set_global(bool v) {
        std::function<void(bool)> g;
        {
            std::lock_guard lock(mutex_);
            g = global_;
        }
        if (g) g(v);
    }

    std::shared_ptr<OutQueue> outbound() {
        std::lock_guard lock(mutex_);
        return outbound_;
    }

    // Queues a message and reports once it has been written (or lost).
    void queue_written(records::BinaryMessage msg, const char* fail_form, const char* ok_text, TcpDone done) {
        auto q = outbound();
        if (q && InflightOrders::is_order(msg)) {
            // Registered under the lock the writer takes, so it is tracked
            // before the writer can pick it up.
            std::unique_lock lock(inflight_mutex_);
            const auto ticket = inflight_.queued(msg);
            std::string form = fail_form, ok = ok_text;
            Outbound item{std::move(msg),
                          [done, form, ok](bool written, const std::string& why) {
                              if (written) done(ok);
                              else done(std::unexpected(fmt::format(fmt::runtime(form), why)));
                          },
                          ticket};
            if (q->push(std::move(item))) return;
            inflight_.forget(ticket);
            lock.unlock();
            return done(std::unexpected(fmt::format(fmt::runtime(fail_form), "channel closed")));
        }
        if (!q) return done(std::unexpected("Outbound channel not available"));
        std::string form = fail_form, ok = ok_text;
        Outbound item{std::move(msg), [done, form, ok](bool written, const std::string& why) {
                          if (written) done(ok);
                          else done(std::unexpected(fmt::format(fmt::runtime(form), why)));
                      }};
        if (!q->push(std::move(item))) done(std::unexpected(fmt::format(fmt::runtime(fail_form), "channel closed")));
    }

    // Queues a message and reports at once.
    void queue_accepted(records::BinaryMessage msg, const char* fail_form, const char* ok_text, TcpDone done) {
        auto q = outbound();
        if (!q) return done(std::unexpected("Outbound channel not available"));
        if (!q->push(Outbound{std::move(msg), {}}))
            return done(std::unexpected(fmt::format(fmt::runtime(fail_form), "channel closed")));
        done(std::string(ok_text));
    }

    // Strand only: ends the current wait of the supervisor early.
    void wake() {
        wake_pending_ = true;
        wake_timer_.cancel();
    }

    // Strand only: pauses up to `d`, less when woken.
    awaitable<void> pause(Clock::duration d) {
        if (wake_pending_) {
            wake_pending_ = false;
            co_return;
        }
        wake_timer_.expires_after(d);
        boost::system::error_code ec;
        co_await wake_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        wake_pending_ = false;
    }

    Clock::time_point last_message_at() const {
        return Clock::time_point(Clock::duration(last_message_at_.load()));
    }

    // ---- stop and clean-up (strand) ---------------------------------------------

    void close_connection(const std::shared_ptr<Connection>& c) {
        if (!c || c->closed) return;
        c->closed = true;
        boost::system::error_code ec;
        c->socket.shutdown(tcp::socket::shutdown_both, ec);
        c->socket.close(ec);
        c->outbound->close();
        fail_queued(*c->outbound, "connection closed");
        c->market->close();
        c->trade->close();
    }

    void disconnect(bool stop_retry) {
        report_dropped_orders(!stop_retry && should_reconnect_ && !auth_failed_);
        close_connection(conn_);
        conn_.reset();
        set_global(false);
        emit_status("disconnected");
        authenticated_ = false;
        account_number_ = 0;
        if (stop_retry) {
            log_line("🛑 TCP: Aborting retry task loop (intentional stop)\n");
            log_line("🛑 TCP: Clearing outbound and market data channels\n");
            std::lock_guard lock(mutex_);
            outbound_.reset();
        }
        log_line(fmt::format("⚡ RURAV UVI: Connection cleaned up (should_stop_retry: {})\n", stop_retry));
    }

    // Strand only: every order of the connection the broker has not answered
    // is told to the trader as not sent or unknown. Queued ones are not sent
    // whatever the writer still does: the queue is closed right after.
    void report_dropped_orders(bool coming_back) {
        std::vector<InflightOrders::Report> reports;
        {
            std::lock_guard lock(inflight_mutex_);
            // No order joins the connection after its report.
            if (conn_) conn_->outbound->close();
            reports = inflight_.dropped(coming_back, wall_ms());
        }
        if (reports.empty()) return;
        log_line(fmt::format("⚠️ TCP: {} order(s) without the broker's answer when the connection ended\n", reports.size()));
        asio::post(trade_strand_, [consumer = consumer_, reports = std::move(reports)] {
            for (const auto& r : reports) consumer->handle_order_response(r);
        });
    }

    // Strand only: the lists did not come in time after the reconnect.
    void report_unchecked_orders(Connection& conn) {
        std::vector<InflightOrders::Report> reports;
        {
            std::lock_guard lock(inflight_mutex_);
            reports = inflight_.unchecked(wall_ms());
        }
        if (reports.empty()) return;
        log_line(fmt::format("⚠️ TCP: no position and order lists within {} of the reconnect; {} order(s) unchecked\n",
                             compact_duration(settings_.list_wait), reports.size()));
        conn.trade->push([reports = std::move(reports)](TcpLinkConsumer& c) {
            for (const auto& r : reports) c.handle_order_response(r);
        });
    }

    // Strand only: what the broker says of the account, for the orders a drop
    // left unknown; their reports follow the list that settled them.
    void observe_account(const records::BinaryMessage& msg, Connection& conn) {
        std::vector<InflightOrders::Report> reports;
        {
            std::lock_guard lock(inflight_mutex_);
            if (auto* pb = std::get_if<bm::PositionBroadcast>(&msg)) {
                static const std::vector<records::LivePosition> kNone;
                const auto& list = pb->message.positions ? *pb->message.positions : kNone;
                if (pb->message.update_type == "position_update") reports = inflight_.positions_listed(list, wall_ms());
                else
                    for (const auto& p : list) inflight_.position_upserted(p);
            } else if (auto* ob = std::get_if<bm::OrderBroadcast>(&msg)) {
                static const std::vector<records::PendingOrder> kNone;
                const auto& list = ob->message.orders ? *ob->message.orders : kNone;
                if (ob->message.update_type == "order_update") reports = inflight_.orders_listed(list, wall_ms());
                else
                    for (const auto& o : list) inflight_.order_upserted(o);
            } else if (auto* pc = std::get_if<bm::PositionChanges>(&msg)) {
                for (const auto& u : pc->changes) {
                    if (u.kind == records::ChangeKind::Removed) inflight_.position_removed(u.position_id);
                    else if (u.position) inflight_.position_upserted(*u.position);
                }
            } else if (auto* oc = std::get_if<bm::OrderChanges>(&msg)) {
                for (const auto& u : oc->changes) {
                    if (u.kind == records::ChangeKind::Removed) inflight_.order_removed(u.order_id);
                    else if (u.order) inflight_.order_upserted(*u.order);
                }
            } else if (auto* r = std::get_if<bm::TcpOrderResponse>(&msg)) {
                inflight_.answered(*r);
            }
        }
        if (reports.empty()) return;
        conn.trade->push([reports = std::move(reports)](TcpLinkConsumer& c) {
            for (const auto& r : reports) c.handle_order_response(r);
        });
    }

    // ---- supervisor (strand) ------------------------------------------------------

    awaitable<void> supervisor() {
        auto self = shared_from_this();
        Millis delay = settings_.retry_delay;
        for (;;) {
            if (stopping_) break;
            if (!should_reconnect_) {
                log_line("🛑 TCP: Stopping connection attempts - reconnect disabled\n");
                break;
            }
            if (auth_failed_) {
                log_line("🔒 TCP: Stopping connection attempts - authentication failed\n");
                break;
            }
            std::optional<TcpConnectionConfig> config;
            {
                std::lock_guard lock(mutex_);
                config = config_;
            }
            if (!config) {
                log_line("❌ TCP: No connection config available\n");
                break;
            }
            auto result = co_await connect_and_authenticate(*config);
            if (stopping_) break;
            if (result) {
                log_line(fmt::format("✅ TCP: Connected successfully to {}\n", config->address));
                was_connected_ = true;
                error_shown_.clear();
                delay = settings_.retry_delay;
                co_await connected_phase();
                if (stopping_) break;
                const bool stop = !should_reconnect_ || auth_failed_;
                disconnect(stop);
                if (!stop) log_line("⚡ TCP: Notifying retry loop of connection loss (monitor)\n");
                log_line("⚠️ TCP: Connection lost, retrying...\n");
                set_global(false);
                emit_status("disconnected");
                if (stop) break;
                // A real loss: try again at once.
                continue;
            }
            const AttemptError& e = result.error();
            log_line(fmt::format("❌ TCP: Connection failed: {}\n", base::one_line(e.text)));
            if (e.fault == AttemptFault::Refused || auth_failed_) {
                log_line("🔒 TCP: Authentication failed, stopping retry attempts\n");
                auth_failed_ = true;
                set_global(false);
                emit("connection_error", fmt::format("\"{}\"", refusal_reason_.empty() ? "Invalid credentials"
                                                                                       : refusal_reason_));
                emit_status("disconnected");
                break;
            }
            // The user sees why the link is not up, once for each new reason;
            // the same failure again is a quiet retry.
            if (e.text != error_shown_) {
                error_shown_ = e.text;
                records::json::JsonWriter w;
                w.string_value(e.text);
                emit("connection_error", w.take());
            }
            log_line(fmt::format("⚠️ TCP: Connection error, will retry... ({})\n", base::one_line(e.text)));
            log_line(fmt::format("⏰ TCP: Waiting {} before next connection attempt\n", compact_duration(delay)));
            // The trader sees when the next attempt comes.
            emit_status(fmt::format("Retrying in {}s...", (delay.count() + 999) / 1000));
            for (auto until = Clock::now() + delay; !stopping_ && Clock::now() < until;)
                co_await pause(until - Clock::now());
            delay = std::min(delay * 2, settings_.max_retry_delay);
        }
        log_line("🛑 TCP: Retry loop ended\n");
        supervisor_running_ = false;
    }

    awaitable<std::expected<void, AttemptError>> connect_and_authenticate(TcpConnectionConfig config) {
        auto self = shared_from_this();
        disconnect(false);
        consumer_->set_symbol_request_flag(true);
        const auto deadline = Clock::now() + settings_.attempt_deadline;
        const std::uint64_t attempt = ++attempt_;

        auto timed_out = [&] { return Clock::now() >= deadline; };
        auto timeout_error = [&] {
            return AttemptError{fmt::format("Connection attempt timed out after {}",
                                            compact_duration(settings_.attempt_deadline))};
        };

        // Resolve and connect, under the attempt deadline.
        const auto colon = config.address.rfind(':');
        if (colon == std::string::npos)
            co_return std::unexpected(AttemptError{"Failed to connect: invalid socket address"});
        auto conn = std::make_shared<Connection>(strand_, market_strand_, trade_strand_);
        auto resolver = std::make_shared<tcp::resolver>(strand_);
        auto settled = std::make_shared<bool>(false);
        asio::steady_timer guard(strand_);
        guard.expires_at(deadline);
        guard.async_wait([resolver, conn, settled](boost::system::error_code ec) {
            if (ec || *settled) return;
            resolver->cancel();
            boost::system::error_code ignored;
            conn->socket.close(ignored);
        });
        boost::system::error_code ec;
        const std::string host = config.address.substr(0, colon), port = config.address.substr(colon + 1);
        auto endpoints = co_await resolver->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && endpoints.empty()) {
            *settled = true;
            co_return std::unexpected(AttemptError{"Failed to connect: could not resolve to any address"});
        }
        if (!ec) co_await asio::async_connect(conn->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
        *settled = true;
        guard.cancel();
        if (stopping_) co_return std::unexpected(AttemptError{"stopped"});
        if (ec) {
            if (timed_out()) co_return std::unexpected(timeout_error());
            co_return std::unexpected(AttemptError{fmt::format("Failed to connect: {}", ec.message())});
        }
        conn->socket.set_option(tcp::no_delay(true), ec);
        if (ec) log_line(fmt::format("⚠️ Failed to set TCP_NODELAY: {}\n", ec.message()));

        conn_ = conn;
        {
            std::lock_guard lock(mutex_);
            outbound_ = conn->outbound;
        }
        spawn(strand_, writer(conn));
        spawn(market_strand_, market_task(conn->market, conn->market_queued));
        spawn(trade_strand_, trade_task(conn->trade));
        spawn(strand_, reader(conn));

        emit_status("Authenticating...");
        consumer_->set_encryption_key(std::to_string(config.account_number));
        if (!conn->outbound->push(Outbound{bm::Login{config.account_number, config.password, config.provider_id}, {}}))
            co_return std::unexpected(AttemptError{"Auth send failed: channel closed"});

        // Authentication: the reader wakes us on its answer.
        const auto auth_deadline = Clock::now() + settings_.auth_wait;
        for (;;) {
            if (stopping_ || attempt != attempt_) co_return std::unexpected(AttemptError{"stopped"});
            if (authenticated_) {
                account_number_ = config.account_number;
                break;
            }
            if (auth_failed_)
                co_return std::unexpected(
                    AttemptError{"Authentication failed - invalid credentials", AttemptFault::Refused});
            if (conn->lost) co_return std::unexpected(AttemptError{"Connection closed during login"});
            if (timed_out()) co_return std::unexpected(timeout_error());
            const auto now = Clock::now();
            if (now >= auth_deadline)
                co_return std::unexpected(AttemptError{"Authentication timeout - no response from broker"});
            co_await pause(std::min<Clock::duration>(settings_.poll, auth_deadline - now));
        }

        consumer_->ensure_symbols_loaded(was_connected_);
        const auto sync_deadline = Clock::now() + settings_.catalogue_wait;
        sync_abandoned_ = false;
        bool complete = false;
        for (;;) {
            if (stopping_ || attempt != attempt_) co_return std::unexpected(AttemptError{"stopped"});
            if (sync_complete_ || consumer_->is_catalogue_complete()) {
                complete = true;
                break;
            }
            const auto now = Clock::now();
            if (now >= sync_deadline || conn->lost) break;
            co_await pause(std::min<Clock::duration>(settings_.poll, sync_deadline - now));
        }
        if (complete) complete_sync(conn);
        else sync_abandoned_ = true;  // released when the catalogue arrives

        set_global(true);
        emit_status("connected");
        log_line("⚡ RURAV UVI: Connected and authenticated successfully!\n");
        co_return std::expected<void, AttemptError>{};
    }

    // Releases the messages held back until the catalogue was complete and
    // subscribes the market manager's symbols again. Strand only.
    void complete_sync(const std::shared_ptr<Connection>& conn) {
        sync_abandoned_ = false;
        if (sync_complete_) return;
        log_line("✅ RURAV UVI: Symbol config sync complete!\n");
        std::vector<records::BinaryMessage> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(pending_);
            pending_quotes_.clear();
        }
        log_line(fmt::format("📥 TCP: Flushing {} queued messages after sync...\n", held.size()));
        sync_complete_ = true;
        for (auto& m : held) dispatch(std::move(m), *conn);
        hand_over_market(*conn);
        auto symbols = consumer_->subscription_symbols();
        if (!symbols.empty()) {
            {
                std::lock_guard lock(mutex_);
                subscribed_ = symbols;
            }
            conn->outbound->push(Outbound{bm::Subscribe{std::move(symbols)}, {}});
        }
    }

    awaitable<void> connected_phase() {
        auto conn = conn_;
        auto next_ping = Clock::now();
        auto lists_due = Clock::now() + settings_.list_wait;
        bool lists_waited = false;
        for (;;) {
            if (stopping_ || !conn || conn->lost) co_return;
            if (!should_reconnect_ || auth_failed_) {
                consumer_->set_symbol_request_flag(false);
                log_line("🛑 TCP: Monitor stopping - intentional disconnect or auth failed\n");
                co_return;
            }
            const auto now = Clock::now();
            if (now - last_message_at() > settings_.silence) {
                log_line(fmt::format("❌ TCP: Connection timeout detected - no messages received for {}\n",
                                     compact_duration(settings_.silence)));
                co_return;
            }
            if (!lists_waited && now >= lists_due) {
                lists_waited = true;
                report_unchecked_orders(*conn);
            }
            if (now >= next_ping) {
                ping_sent_at_ = now.time_since_epoch().count();
                if (!conn->outbound->push(Outbound{bm::Heartbeat{wall_ms()}, {}})) {
                    log_line("❌ TCP: Failed to send heartbeat - connection lost\n");
                    co_return;
                }
                next_ping = now + settings_.heartbeat;
            }
            auto wait = std::min<Clock::duration>(settings_.monitor, next_ping - now);
            if (!lists_waited) wait = std::min<Clock::duration>(wait, lists_due - now);
            co_await pause(wait);
        }
    }

    // Strand only: the reader or the writer of `conn` has ended.
    void connection_ended(const std::shared_ptr<Connection>& conn) {
        if (conn->lost) return;
        conn->lost = true;
        if (conn == conn_) wake();
    }

    // ---- writer (strand) ----------------------------------------------------------

    awaitable<void> writer(std::shared_ptr<Connection> conn) {
        auto self = shared_from_this();
        std::vector<std::uint8_t> batch;
        batch.reserve(65536);
        std::vector<std::function<void(bool, const std::string&)>> written;
        std::vector<std::pair<std::uint64_t, std::size_t>> orders;  // ticket, end of its frame in the batch
        for (;;) {
            // Idle here until something is queued or the queue closes.
            auto first = co_await conn->outbound->pop();
            if (!first) break;
            batch.clear();
            written.clear();
            orders.clear();
            std::size_t frames = 0;
            auto add = [&](Outbound& item) {
                protocol::append_binary_frame(item.message, batch);
                if (item.written) written.push_back(std::move(item.written));
                if (item.ticket) orders.emplace_back(item.ticket, batch.size());
                ++frames;
            };
            add(*first);
            while (frames < settings_.max_batch_frames) {
                auto more = conn->outbound->try_pop();
                if (!more) break;
                add(*more);
            }
            if (!orders.empty()) {
                std::lock_guard lock(inflight_mutex_);
                for (const auto& [ticket, end] : orders) inflight_.handed(ticket);
            }
            boost::system::error_code ec;
            const std::size_t sent = co_await asio::async_write(conn->socket, asio::buffer(batch),
                                                                asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // A frame that did not go out whole never reaches the broker.
                if (!orders.empty()) {
                    std::lock_guard lock(inflight_mutex_);
                    for (const auto& [ticket, end] : orders)
                        if (end > sent) inflight_.unsent(ticket);
                }
                if (!conn->closed) log_line(fmt::format("❌ RURAV UVI Writer error: {}\n", ec.message()));
                for (auto& w : written) w(false, ec.message());
                conn->outbound->close();
                fail_queued(*conn->outbound, ec.message());
                break;
            }
            for (auto& w : written) w(true, {});
        }
        log_line("🛑 RURAV UVI Writer: Task ended\n");
        connection_ended(conn);
    }

    // ---- reader (strand) ----------------------------------------------------------

    awaitable<void> reader(std::shared_ptr<Connection> conn) {
        auto self = shared_from_this();
        protocol::FrameDecoder decoder;
        std::optional<std::string> error;
        for (;;) {
            bool failed = false;
            for (;;) {
                auto step = decoder.next();
                if (std::holds_alternative<protocol::FrameDecoder::NeedMore>(step)) break;
                if (auto* e = std::get_if<std::string>(&step)) {
                    error = std::move(*e);
                    failed = true;
                    break;
                }
                if (conn->closed) break;
                handle_message(std::move(std::get<records::BinaryMessage>(step)), *conn);
            }
            hand_over_market(*conn);
            if (failed || conn->closed) break;
            boost::system::error_code ec;
            const auto room = decoder.prepare(65536);
            const std::size_t n = co_await conn->socket.async_read_some(
                asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::eof) {
                error = decoder.end_of_stream();
                if (!error) log_line("❌ RURAV UVI Reader: Connection closed by server\n");
                break;
            }
            if (ec) {
                if (!conn->closed)
                    error = decoder.buffered() < protocol::kFrameHeaderSize
                                ? fmt::format("Failed to read frame length: {}", ec.message())
                                : fmt::format("Failed to read frame data: {}", ec.message());
                break;
            }
            decoder.commit(n);
        }
        if (error && !conn->closed) {
            log_line(fmt::format("❌ RURAV UVI Reader error: {}\n", *error));
            should_reconnect_ = true;
        }
        log_line("🛑 RURAV UVI Reader: Task ended\n");
        connection_ended(conn);
    }

    void handle_message(records::BinaryMessage msg, Connection& conn) {
        last_message_at_ = Clock::now().time_since_epoch().count();
        if (auto* a = std::get_if<bm::AuthSuccess>(&msg)) confirm_login(*a, conn);
        else if (auto* e = std::get_if<bm::Error>(&msg)) check_terminal(*e);
        dispatch(std::move(msg), conn);
    }

    void confirm_login(const bm::AuthSuccess& a, Connection& conn) {
        authenticated_ = true;
        log_line(fmt::format("✅ RURAV UVI: Authentication confirmed for account {} at {} (TZ: {})\n",
                             a.account_number, a.server_time, a.timezone));
        account_number_ = a.account_number;
        emit("account_auth_success", std::to_string(a.account_number));
        const std::string provider = consumer_->provider_id();
        consumer_->set_account_identity(provider, a.server);
        consumer_->set_session_value(a.timezone);
        consumer_->set_storage_account_id(a.server);
        session_value_ = a.timezone;
        consumer_->record_server_time(a.server_time);
        TcpLogin login{a.account_number, a.account_name, a.account_type, a.currency, a.server,
                       static_cast<std::uint32_t>(a.leverage), a.server_time, a.timezone};
        conn.trade->push([login, provider](TcpLinkConsumer& c) {
            c.update_account_auth_metadata(login, provider);
            c.load_history_session(login.account_number);
        });
        wake();
    }

    void check_terminal(const bm::Error& e) {
        log_line(fmt::format("❌ RURAV UVI Error: Code {}, Message: {}\n", e.code, e.message));
        if (auto reason = terminal_auth_reason(e)) {
            log_line("🔒 RURAV UVI: Terminal authentication failure detected, stopping retry attempts\n");
            refusal_reason_ = *reason;
            auth_failed_ = true;
            should_reconnect_ = false;
            wake();
        }
    }

    // Strand only: the market messages dispatched since the last call. Quotes,
    // depth and ticker rows are applied here at once while no earlier batch
    // waits on the market task (only this strand adds to it); anything else,
    // or a batch behind a queued one, goes over to the task in one item.
    void hand_over_market(Connection& conn) {
        if (conn.market_batch.empty()) return;
        const bool catalogue = std::any_of(conn.market_batch.begin(), conn.market_batch.end(),
                                           [](const records::BinaryMessage& m) {
                                               return std::holds_alternative<bm::SymbolConfigs>(m);
                                           });
        if (!catalogue && conn.market_queued->load(std::memory_order_acquire) == 0 && !conn.market->closed()) {
            apply_market_updates(conn.market_batch, *consumer_, wall_ms());
            conn.market_batch.clear();
            return;
        }
        std::vector<records::BinaryMessage> batch;
        batch.swap(conn.market_batch);
        conn.market_queued->fetch_add(1, std::memory_order_relaxed);
        if (!conn.market->push(std::move(batch))) conn.market_queued->fetch_sub(1, std::memory_order_relaxed);
    }

    // Strand only. Never waits. Market messages wait in the connection's
    // batch for hand_over_market.
    void dispatch(records::BinaryMessage msg, Connection& conn) {
        const std::size_t index = msg.index();
        if (!sync_complete_) {
            switch (index) {
                case 7: case 8: case 9: case 10: case 11: case 13: case 15: case 16:
                    defer(std::move(msg));
                    return;
                default: break;
            }
        }
        switch (index) {
            case 6: on_pong(std::get<bm::HeartbeatAnswer>(msg).field_1); break;
            case 7: case 8: case 9: case 10: conn.market_batch.push_back(std::move(msg)); break;
            case 18:
                // The trade manager's table first, here: the market side announces the
                // symbols (the watchlist) from this same message, and an order sent on
                // that is checked against the table.
                consumer_->set_instruments(std::make_shared<const std::vector<records::SymbolConfig>>(
                    std::get<bm::SymbolConfigs>(msg).configs));
                conn.market_batch.push_back(std::move(msg));
                break;
            case 11: case 12: case 13: case 14: case 15: case 16: case 24: {
                auto provider = consumer_->provider_id();
                auto m = std::make_shared<const records::BinaryMessage>(std::move(msg));
                conn.trade->push([m, provider = std::move(provider)](TcpLinkConsumer& c) {
                    route_trade_message(*m, provider, c);
                });
                observe_account(*m, conn);
                break;
            }
            case 17: {
                const auto& e = std::get<bm::Error>(msg);
                log_line(fmt::format("❌ RURAV UVI Error: Code {}, Message: {}\n", e.code, e.message));
                if (e.code == 401 || e.message.find("Authentication") != std::string::npos ||
                    e.message.find("Invalid credentials") != std::string::npos)
                    log_line("🔒 RURAV UVI: Authentication failed, setting auth_failed flag\n");
                else if (!terminal_auth_reason(e))
                    report_refused_subscription(e);
                break;
            }
            case 27: {
                auto& h = std::get<bm::ChartHistory>(msg);
                std::function<void(std::expected<std::vector<records::ChartBar>, std::string>)> reply;
                {
                    std::lock_guard lock(mutex_);
                    auto it = chart_requests_.find(h.field_1);
                    if (it != chart_requests_.end()) {
                        reply = std::move(it->second);
                        chart_requests_.erase(it);
                    }
                }
                if (reply) reply(std::move(h.bars));
                break;
            }
            default: break;
        }
    }

    // The broker answers a subscription it will not serve with an error that
    // names the symbol and nothing else to tie it to the request: an error
    // naming symbols this link subscribes is their refusal, which the page
    // shows on their rows. Strand only.
    void report_refused_subscription(const bm::Error& e) {
        std::vector<std::string> asked;
        std::string provider;
        {
            std::lock_guard lock(mutex_);
            asked = subscribed_;
            provider = config_ ? config_->provider_id : provider_id_;
        }
        for (auto& s : consumer_->subscription_symbols()) asked.push_back(std::move(s));
        // A refusal is a line of words: a longer text is read no further, so
        // a large error cannot hold up the reader.
        constexpr std::size_t kLongestRefusal = 1024;
        const auto refused = symbols_named_in(std::string_view(e.message).substr(0, kLongestRefusal), asked);
        if (refused.empty()) return;
        std::string payload = "{\"provider\":";
        records::json::append_escaped(payload, provider);
        payload += ",\"status\":\"refused\",\"symbols\":[";
        for (std::size_t i = 0; i < refused.size(); ++i) {
            if (i) payload += ',';
            records::json::append_escaped(payload, refused[i]);
        }
        payload += "],\"message\":";
        records::json::append_escaped(payload, e.message);
        payload += '}';
        emit("subscription_status", std::move(payload));
    }

    // Held back until the catalogue is complete. Quotes and depth of one
    // symbol, and daily statistics, keep only their latest value, which bounds
    // the buffer by the number of symbols; position and order lists are all kept.
    void defer(records::BinaryMessage msg) {
        std::lock_guard lock(mutex_);
        std::string key;
        if (auto* q = std::get_if<bm::Quote>(&msg)) key = "q:" + q->symbol;
        else if (auto* d = std::get_if<bm::Depth>(&msg)) key = "d:" + d->symbol;
        else if (auto* n = std::get_if<bm::Message8>(&msg)) key = "n:" + n->field_1;
        else if (std::holds_alternative<bm::TickerBatch>(msg)) key = "t:";
        if (!key.empty()) {
            auto [it, fresh] = pending_quotes_.try_emplace(std::move(key), pending_.size());
            if (!fresh) {
                pending_[it->second] = std::move(msg);
                return;
            }
        }
        pending_.push_back(std::move(msg));
    }

    void on_pong(std::uint64_t server_time) {
        const auto sent = ping_sent_at_.load();
        if (sent == 0) return;
        const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now() - Clock::time_point(Clock::duration(sent)));
        ping_time_ = static_cast<std::uint64_t>(rtt.count());
        AppHandle app;
        {
            std::lock_guard lock(mutex_);
            app = app_;
        }
        if (app) {
            app->emit("ping_update", std::to_string(ping_time_.load()));
            consumer_->record_server_time(server_time);
        }
    }

    // ---- market and trade tasks ---------------------------------------------------

    awaitable<void> market_task(std::shared_ptr<MarketQueue> q, std::shared_ptr<std::atomic<std::size_t>> queued) {
        auto self = shared_from_this();
        while (auto batch = co_await q->pop()) {
            const bool catalogue = std::any_of(batch->begin(), batch->end(), [](const records::BinaryMessage& m) {
                return std::holds_alternative<bm::SymbolConfigs>(m);
            });
            apply_market_updates(*batch, *consumer_, wall_ms());
            queued->fetch_sub(1, std::memory_order_release);
            if (catalogue) {
                // A catalogue that comes after the connect step stopped waiting
                // still releases what was held back.
                asio::post(strand_, [self] {
                    if (self->sync_abandoned_ && self->conn_ && !self->sync_complete_ &&
                        self->consumer_->is_catalogue_complete())
                        self->complete_sync(self->conn_);
                    self->wake();
                });
            }
        }
    }

    awaitable<void> trade_task(std::shared_ptr<TradeQueue> q) {
        auto self = shared_from_this();
        while (auto job = co_await q->pop()) (*job)(*consumer_);
    }

    // ---- state --------------------------------------------------------------------

    const std::string provider_id_;
    const std::shared_ptr<TcpLinkConsumer> consumer_;
    const TcpLinkSettings settings_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::strand<asio::io_context::executor_type> market_strand_;
    asio::strand<asio::io_context::executor_type> trade_strand_;

    mutable std::mutex mutex_;  // guards the members below it up to the atomics
    AppHandle app_;
    std::function<void(bool)> global_;
    std::optional<TcpConnectionConfig> config_;
    std::shared_ptr<OutQueue> outbound_;
    std::vector<std::string> subscribed_;
    std::vector<records::BinaryMessage> pending_;
    std::unordered_map<std::string, std::size_t> pending_quotes_;
    std::map<std::string, std::function<void(std::expected<std::vector<records::ChartBar>, std::string>)>>
        chart_requests_;

    std::mutex inflight_mutex_;
    InflightOrders inflight_;  // under inflight_mutex_

    std::atomic<bool> authenticated_{false};
    std::atomic<bool> auth_failed_{false};
    std::atomic<bool> should_reconnect_{true};
    std::atomic<bool> was_connected_{false};
    std::atomic<bool> sync_complete_{false};
    std::atomic<std::uint64_t> account_number_{0};
    std::atomic<std::uint64_t> ping_time_{0};
    std::atomic<Clock::rep> ping_sent_at_{0};
    std::atomic<Clock::rep> last_message_at_;
    std::atomic<std::int32_t> session_value_{0};

    // Strand only.
    asio::steady_timer wake_timer_;
    bool wake_pending_ = false;
    bool stopping_ = false;
    bool supervisor_running_ = false;
    bool sync_abandoned_ = false;
    int tasks_ = 0;
    std::uint64_t attempt_ = 0;
    std::string refusal_reason_;
    // The failure last shown to the trader while the link keeps trying (strand).
    std::string error_shown_;
    std::shared_ptr<Connection> conn_;
    std::vector<std::function<void()>> stopped_callbacks_;
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<TcpService>& registry_slot() {
    static std::shared_ptr<TcpService> slot;
    return slot;
}

}  // namespace

std::shared_ptr<TcpService> TcpService::create(std::string provider_id, std::shared_ptr<TcpLinkConsumer> consumer,
                                               TcpLinkSettings settings) {
    return std::make_shared<TcpServiceImpl>(std::move(provider_id), std::move(consumer), settings);
}

void register_tcp_service_globally(std::shared_ptr<TcpService> service) {
    std::shared_ptr<TcpService> old;
    {
        std::lock_guard lock(registry_mutex());
        old = std::exchange(registry_slot(), std::move(service));
    }
    log_line("🌐 TCP service registered globally for TradeManager access\n");
}

void unregister_tcp_service_globally() {
    std::shared_ptr<TcpService> old;
    {
        std::lock_guard lock(registry_mutex());
        old = std::exchange(registry_slot(), nullptr);
    }
    log_line("🌐 TCP service unregistered globally\n");
}

std::shared_ptr<TcpService> global_tcp_service() {
    std::lock_guard lock(registry_mutex());
    return registry_slot();
}

}  // namespace zz::connect
