#include "account/connect/ctrader/link.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account/connect/ctrader/frame_reader.hpp"
#include "account/connect/ctrader/wire.hpp"
#include "account/manager/market_manager.hpp"
#include "account/trademanager/history/mod.hpp"
#include "account/trademanager/mod.hpp"
#include "account/trademanager/storage/mod.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"
#include "runtime/runtime_asio.hpp"

namespace zz::ctrader {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using Millis = std::chrono::milliseconds;
using Attempt = std::expected<void, std::string>;

constexpr auto kAwait = asio::use_awaitable;

// One attempt's TLS connection; the reader and the writer share it (one read
// and one write at a time, on the connection's strand).
struct Link {
    Link(ssl::context c, tcp::socket s) : context(std::move(c)), stream(std::move(s), context) {}
    ssl::context context;
    ssl::stream<tcp::socket> stream;
};

class SpawnedTask final : public TaskHandle {
public:
    explicit SpawnedTask(runtime::Strand strand) : strand_(std::move(strand)) {}
    void abort() override {
        asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
    }
    const std::shared_ptr<asio::cancellation_signal>& signal() const { return signal_; }

private:
    runtime::Strand strand_;
    std::shared_ptr<asio::cancellation_signal> signal_ = std::make_shared<asio::cancellation_signal>();
};

// Starts `work` on the strand; its handle aborts it. An aborted task ends at
// its next wait (the cancellation surfaces there as an exception).
std::shared_ptr<TaskHandle> start_task(const runtime::Strand& strand, awaitable<void> work) {
    auto task = std::make_shared<SpawnedTask>(strand);
    asio::co_spawn(strand, std::move(work),
                   asio::bind_cancellation_slot(task->signal()->slot(),
                                                [signal = task->signal()](std::exception_ptr) {}));
    return task;
}

void replace_task(Shared<std::shared_ptr<TaskHandle>>& slot, std::shared_ptr<TaskHandle> task) {
    // The handle it replaces is dropped; that task runs on until it ends.
    slot.set(std::move(task));
}

// `op`, or none when `limit` passes first (the operation is then cancelled).
template <class T>
awaitable<std::optional<T>> within(awaitable<T> op, Millis limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(kAwait));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}

awaitable<void> sleep_for(Millis d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(kAwait);
}

// Runs blocking work on the blocking pool; the awaiting coroutine resumes on
// its own executor. Not a coroutine itself: g++ 12 mishandles capturing
// temporaries inside a co_await expression.
struct PoolJob {
    std::function<void()> work;
    template <class Handler>
    void operator()(Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(runtime::blocking_pool(), [work = std::move(work), handler = std::move(handler), ex]() mutable {
            work();
            asio::post(ex, std::move(handler));
        });
    }
};

auto on_blocking_pool(std::function<void()> work) {
    return asio::async_initiate<decltype(kAwait), void()>(PoolJob{std::move(work)}, kAwait);
}

awaitable<error_code> tcp_connect(tcp::socket& socket, std::string host, std::string port) {
    error_code ec;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(kAwait, ec));
    if (ec) co_return ec;
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(kAwait, ec));
    co_return ec;
}

awaitable<error_code> tls_handshake(ssl::stream<tcp::socket>& stream) {
    error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(kAwait, ec));
    co_return ec;
}

std::string handshake_error_text(const error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "tls handshake eof";
    return ec.message();
}

// ---- tasks

awaitable<void> writer_task(std::shared_ptr<OutboundQueue> queue, std::shared_ptr<Link> link) {
    for (;;) {
        auto frame = co_await queue->pop();
        if (!frame) break;
        error_code ec;
        // Each frame leaves at once, whole, as its own TLS records.
        co_await asio::async_write(link->stream, asio::buffer(*frame), asio::redirect_error(kAwait, ec));
        if (ec) {
            base::log::err("❌ cTrader Writer: {}", ec.message());
            break;
        }
    }
    base::log::out("🛑 cTrader Writer: Task ended");
    queue->close();
}

// Ends once its own queue is no longer the installed one, so that a later
// attempt never gets the pings of an earlier one besides its own.
awaitable<void> heartbeat_task(std::shared_ptr<CTraderService> s, std::shared_ptr<OutboundQueue> queue, Millis period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // The first tick is the task's start itself: that ping is queued
        // before the reader (started next, on the same strand) runs.
        {
            std::lock_guard l(s->outbound_sender.mutex);
            if (s->outbound_sender.value != queue) break;
            s->ping_sent_at.set(s->now());
            if (!queue->push(build_version_req())) break;
        }
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(kAwait);
    }
}

// `queue` names the reader's attempt: a reader outliving its attempt (the
// loop does not stop it) leaves a later attempt's sign-in state alone.
awaitable<void> reader_task(std::shared_ptr<CTraderService> s, std::shared_ptr<Link> link,
                            std::shared_ptr<OutboundQueue> queue, LinkSettings cfg) {
    for (;;) {
        const auto since = s->now() - s->last_message_time.get();
        if (since > cfg.silence_limit) {
            base::log::err("❌ cTrader: Connection timeout - no messages for {}",
                           ctrader_duration_text(cfg.silence_limit));
            break;
        }
        if (!s->reconnect_enabled.get()) break;
        auto r = co_await within(ctrader_read_frame(link->stream), cfg.read_limit);
        if (!r) {
            base::log::err("❌ cTrader Reader: Read timeout ({})", ctrader_duration_text(cfg.read_limit));
            break;
        }
        if (!*r) {
            base::log::err("❌ cTrader Reader: {}", base::one_line(r->error()));
            break;
        }
        s->last_message_time.set(s->now());
        ctrader_handle_message(*s, **r);
    }
    {
        std::lock_guard l(s->outbound_sender.mutex);
        const auto& current = s->outbound_sender.value;
        if (!current || current == queue) s->authenticated = false;
    }
    base::log::out("🛑 cTrader: Message loop ended");
}

// ---- one attempt

struct Refusal {
    std::string code = "Unknown Error Code";
    std::string description = "Unknown error description";
    std::optional<std::uint64_t> maintenance_end;  // ms
};

struct Answer {
    bool error = false;  // an error answer of the API or of its proxy
    Refusal details;
};

// The answer `expected` (or an error answer) read off the stream within
// `limit`; other frames are discarded. None at the limit.
awaitable<std::expected<std::optional<Answer>, std::string>> wait_answer(Link& link, std::uint32_t expected,
                                                                         Millis limit) {
    using Result = std::expected<std::optional<Answer>, std::string>;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left <= Millis::zero()) co_return Result(std::nullopt);
        auto r = co_await within(ctrader_read_frame(link.stream), left);
        if (!r) co_return Result(std::nullopt);
        if (!*r) co_return Result(std::unexpected(r->error()));
        auto e = wire::read_envelope(**r);
        if (!e) continue;
        if (e->type == expected) co_return Result(Answer{});
        if (e->type != wire::kApiError && e->type != wire::kProxyError) continue;
        Answer a{.error = true};
        if (auto m = wire::error_answer(*e)) {
            if (m->code) a.details.code = *m->code;
            if (m->description) a.details.description = *m->description;
            a.details.maintenance_end = m->maintenance_end;
        }
        co_return Result(std::move(a));
    }
}

// Texts of the attempt's failures that the loop acts on.
constexpr std::string_view kTokenRefused = "ACCESS_TOKEN_INVALID";
constexpr std::string_view kMaintenance = "cTrader: Server under maintenance";

// A refusal for maintenance: when the server says it ends (ms), if it does.
struct Maintenance {
    std::optional<std::uint64_t> until;
};

std::string maintenance_text(const Refusal& d) { return fmt::format("{} ({})", kMaintenance, d.description); }

// The trader's words for a server under maintenance, the link trying again
// every `retry` meanwhile.
std::string maintenance_words(const Maintenance& m, Millis retry) {
    std::string until;
    if (m.until) {
        const auto t = static_cast<std::time_t>(*m.until / 1000);
        until = fmt::format(" until {:%Y-%m-%d %H:%M} UTC", fmt::gmtime(t));
    }
    return fmt::format("cTrader is under maintenance{}: the connection is tried again every {}", until,
                       ctrader_duration_text(retry));
}

// `maintenance` is set when the server refuses the sign-in for maintenance.
awaitable<Attempt> connect_and_authenticate(std::shared_ptr<CTraderService> s, LinkSettings cfg,
                                            runtime::Strand strand, Maintenance* maintenance) {
    if (auto mm = s->market_manager.get()) mm->set_symbols_loading(true);
    s->symbols_received = false;
    auto creds = s->credentials.get();
    if (!creds) co_return std::unexpected(std::string("No credentials"));
    const std::uint64_t account = creds->account_id;
    {
        const std::string key = std::to_string(account);
        if (const auto& engine = trademanager::storage::global_storage().engine)
            engine->set_encryption_key(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    }
    const std::string host = creds->is_live ? s->endpoints().live : s->endpoints().demo;
    base::log::out("🔌 cTrader: Connecting to {}:{}", host, cfg.port);

    base::tls::ClientOptions options;
    options.extra_ca_file = cfg.extra_ca_file;
    auto native = base::tls::make_client_context(options);
    if (!native) co_return std::unexpected(fmt::format("TLS handshake failed: {}", native.error()));

    tcp::socket socket(strand);
    auto connected = co_await within(tcp_connect(socket, host, std::to_string(cfg.port)), cfg.connect_limit);
    if (!connected) co_return std::unexpected(std::string("TCP connect failed: connection timed out"));
    if (*connected) co_return std::unexpected(fmt::format("TCP connect failed: {}", connected->message()));
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    auto link = std::make_shared<Link>(ssl::context(native->release()), std::move(socket));
    if (auto p = base::tls::prepare_client(link->stream.native_handle(), host); !p)
        co_return std::unexpected(fmt::format("Invalid server name: {}", host));
    auto shaken = co_await within(tls_handshake(link->stream), cfg.connect_limit);
    if (!shaken) co_return std::unexpected(std::string("TLS handshake failed: handshake timed out"));
    if (*shaken) co_return std::unexpected(fmt::format("TLS handshake failed: {}", handshake_error_text(*shaken)));
    base::log::out("🔒 cTrader: TLS handshake successful");

    auto queue = ctrader_install_outbound(*s);
    replace_task(s->writer_task, start_task(strand, writer_task(queue, link)));

    // Application sign-in; the pair never reaches a log.
    {
        const std::string& id = creds->client_id.empty() ? cfg.default_client_id : creds->client_id;
        const std::string& secret = creds->client_secret.empty() ? cfg.default_client_secret : creds->client_secret;
        ctrader_send_frame(*s, build_app_auth_req(id, secret));
    }
    auto app = co_await wait_answer(*link, 2101, cfg.auth_wait);
    if (!app) co_return std::unexpected(app.error());
    if (!*app) co_return std::unexpected(std::string("cTrader: App auth timeout"));
    if ((*app)->error) {
        const auto& d = (*app)->details;
        // The refusal's words only: its payload's bytes are no reading for a log.
        base::log::err("❌ cTrader: Application auth failed with Error Code: '{}', Message: '{}'",
                       base::one_line(d.code), base::one_line(d.description));
        if (wire::under_maintenance(d.code)) {
            maintenance->until = d.maintenance_end;
            co_return std::unexpected(maintenance_text(d));
        }
        co_return std::unexpected(fmt::format("auth_failed: {} ({})", d.code, d.description));
    }
    s->app_authenticated = true;

    ctrader_send_frame(*s, build_account_auth_req(account, creds->access_token));
    emit_global_connection_status(*s, "Authenticating...");
    auto acct = co_await wait_answer(*link, 2103, cfg.auth_wait);
    if (!acct) co_return std::unexpected(acct.error());
    if (!*acct) co_return std::unexpected(std::string("cTrader: Account auth timeout"));
    if ((*acct)->error) {
        const auto& d = (*acct)->details;
        base::log::err("❌ cTrader: Account auth failed with Error Code: '{}', Message: '{}'", base::one_line(d.code),
                       base::one_line(d.description));
        if (wire::under_maintenance(d.code)) {
            maintenance->until = d.maintenance_end;
            co_return std::unexpected(maintenance_text(d));
        }
        // An expired token is a refused token: a refresh can mend both.
        const bool token = d.code.find("ACCESS_TOKEN") != std::string::npos ||
                           d.code.find("INVALID") != std::string::npos || d.code == "OA_AUTH_TOKEN_EXPIRED";
        co_return std::unexpected(
            fmt::format("{}: {} ({})", token ? kTokenRefused : "auth_failed", d.code, d.description));
    }
    emit_global_connection_status(*s, "Fetching Symbol Configs...");

    for (auto f : {build_trader_req(account), build_symbols_list_req(account), build_asset_list_req(account),
                   build_symbol_category_req(account), build_asset_class_list_req(account),
                   build_reconcile_req(account)})
        ctrader_send_frame(*s, std::move(f));

    replace_task(s->heartbeat_task, start_task(strand, heartbeat_task(s, queue, cfg.ping_period)));
    // A new link starts its silence count now, not at the last frame of the one before.
    s->last_message_time.set(s->now());
    replace_task(s->reader_task, start_task(strand, reader_task(s, link, queue, cfg)));

    unsigned waits = 0;
    for (;;) {
        if (s->symbols_received.load()) {
            auto mm = s->market_manager.get();
            if (mm && mm->is_catalogue_complete()) break;
        }
        if (waits >= cfg.sync_polls) break;
        co_await sleep_for(cfg.sync_poll);
        ++waits;
    }
    if (waits >= cfg.sync_polls) base::log::out("⚠️ cTrader: Symbol sync timed out, proceeding with caution.");
    else base::log::out("✅ cTrader: Symbol sync complete after {}ms", waits * cfg.sync_poll.count());
    // An asset list that never came leaves the deposit asset to the table.
    ctrader_apply_held_trader(*s);

    // Held frames go through one at a time, oldest first; frames of those
    // types that arrive meanwhile queue behind them until none is left.
    for (;;) {
        Frame frame;
        {
            std::lock_guard l(s->held_frames.mutex);
            if (s->held_frames.value.empty()) {
                s->sync_complete = true;
                break;
            }
            frame = std::move(s->held_frames.value.front());
            s->held_frames.value.erase(s->held_frames.value.begin());
        }
        ctrader_replay_message(*s, frame);
    }

    const auto wanted = s->resubscribe_symbols.get();
    if (!ctrader_subscribe_resolved(*s, wanted)) {
        std::vector<std::string> sample;
        for (const auto& [name, id] : s->symbol_name_map.get()) {
            if (sample.size() >= 15) break;
            sample.push_back(fmt::format("\"{}\"", name));
        }
        base::log::out("⚠️ cTrader: No symbol IDs resolved for subscription in task. Sample keys: [{}]",
                       fmt::join(sample, ", "));
    }
    s->authenticated = true;

    if (const std::uint64_t id = s->stored_account_id(); id != 0) {
        if (auto tm = s->trade_manager.get()) {
            std::function<void()> load = [tm, id] { tm->history_manager()->load_history_session(id); };
            co_await on_blocking_pool(std::move(load));
        }
        std::lock_guard l(s->app_handle.mutex);
        if (s->app_handle.value) s->app_handle.value->emit("account_auth_success", std::to_string(id));
    }
    ctrader_send_order_checks(*s);
    emit_global_connection_status(*s, "connected");
    co_return Attempt{};
}

// ---- the loop

bool terminal(const std::string& error) {
    for (std::string_view word : {"invalid_token", "auth_failed", "ACCESS_TOKEN_INVALID"})
        if (error.find(word) != std::string::npos) return true;
    return false;
}

// Takes the sender out; the queue closes and the writer ends after what it holds.
void take_sender(CTraderService& s) {
    std::shared_ptr<OutboundQueue> queue;
    {
        std::lock_guard l(s.outbound_sender.mutex);
        queue = std::exchange(s.outbound_sender.value, nullptr);
    }
    if (queue) queue->close();
}

void reset(CTraderService& s) {
    ctrader_report_unanswered_orders(s);
    s.authenticated = false;
    s.app_authenticated = false;
    s.symbols_received = false;
    if (auto mm = s.market_manager.get()) mm->set_symbols_loading(false);
    s.subscribed_spot_ids.set({});
    // A new connection has no subscriptions of any kind.
    s.subscribed_trendbar_ids.set({});
    s.sync_complete = false;
    take_sender(s);
}

// The refresh token held with the credentials traded for new tokens, which
// then replace the refused ones. False when there is nothing to refresh with.
awaitable<bool> refresh_access_token(CTraderService& s, const LinkSettings& cfg) {
    auto creds = s.credentials.get();
    if (!cfg.refresh_tokens || !creds || !creds->refresh_token || creds->refresh_token->empty()) co_return false;
    auto fresh = std::make_shared<std::expected<RefreshedTokens, std::string>>(std::unexpected(std::string()));
    std::function<void()> work = [fresh, refresh = cfg.refresh_tokens, token = *creds->refresh_token] {
        *fresh = refresh(token);
    };
    co_await on_blocking_pool(std::move(work));
    if (!*fresh || fresh->value().access_token.empty()) {
        base::log::err("❌ cTrader: The access token could not be refreshed: {}",
                       *fresh ? std::string("no access token in the answer") : fresh->error());
        co_return false;
    }
    {
        std::lock_guard l(s.credentials.mutex);
        if (!s.credentials.value) co_return false;
        s.credentials.value->access_token = std::move(fresh->value().access_token);
        if (fresh->value().refresh_token && !fresh->value().refresh_token->empty())
            s.credentials.value->refresh_token = std::move(fresh->value().refresh_token);
    }
    base::log::out("🔑 cTrader: Access token refreshed, signing in again");
    co_return true;
}

awaitable<void> connection_loop(std::shared_ptr<CTraderService> s, LinkSettings cfg, runtime::Strand strand) {
    // One refresh per refusal: a refreshed token that is refused too ends the loop.
    bool refreshed = false;
    // The trader is told of a maintenance once, when it is first met.
    bool told_maintenance = false;
    for (;;) {
        if (!s->reconnect_enabled.get()) {
            base::log::out("🛑 cTrader: Retry loop stopped (reconnect disabled)");
            co_return;
        }
        if (s->terminal_auth_failure.get()) {
            base::log::out("🔒 cTrader: Retry loop stopped (auth failed)");
            co_return;
        }
        base::log::out("🔌 cTrader: Attempting connection...");
        Maintenance maintenance;
        auto r = co_await connect_and_authenticate(s, cfg, strand, &maintenance);
        const bool under_maintenance = !r && r.error().starts_with(kMaintenance);
        if (!under_maintenance) told_maintenance = false;
        if (r) {
            refreshed = false;
            base::log::out("✅ cTrader: Connected and authenticated");
            ctrader_set_connected_flag(*s, true);
            emit_global_connection_status(*s, "connected");
            for (;;) {
                co_await sleep_for(cfg.monitor_period);
                if (!s->reconnect_enabled.get()) break;
                if (!s->authenticated.load()) {
                    base::log::err("❌ cTrader Monitor: Authenticated state is false, dropping");
                    break;
                }
                const std::chrono::duration<double> silent = s->now() - s->last_message_time.get();
                if (silent > cfg.silence_limit) {
                    base::log::err("❌ cTrader Monitor: No messages for {}, dropping", ctrader_duration_text(silent));
                    break;
                }
            }
            s->reconnecting = true;
            ctrader_set_connected_flag(*s, false);
            emit_global_connection_status(*s, "disconnected");
            base::log::out("⚠️ cTrader: Connection lost, will retry in {}", ctrader_duration_text(cfg.retry_delay));
        } else {
            base::log::err("❌ cTrader: Connection attempt failed: {}", base::one_line(r.error()));
            if (under_maintenance && !told_maintenance) {
                told_maintenance = true;
                const std::string words = maintenance_words(maintenance, cfg.retry_delay);
                base::log::out("🛠️ {}", words);
                ctrader_emit_text_event(*s, "connection_error", words);
            }
            if (r.error().starts_with(kTokenRefused) && !refreshed) {
                if (co_await refresh_access_token(*s, cfg)) {
                    refreshed = true;
                    reset(*s);
                    continue;
                }
            }
            if (terminal(r.error())) {
                base::log::err("🔒 cTrader: Terminal auth failure, stopping retries");
                s->terminal_auth_failure.set(true);
                emit_global_connection_status(*s, "disconnected");
                ctrader_emit_text_event(*s, "connection_error", "cTrader authentication failed. Please re-connect.");
                // The refused session's writer ends and its socket closes.
                take_sender(*s);
                co_return;
            }
        }
        reset(*s);
        // The trader sees when the next attempt comes.
        emit_global_connection_status(
            *s, fmt::format("Retrying in {}s...",
                            std::chrono::ceil<std::chrono::seconds>(cfg.retry_delay).count()));
        co_await sleep_for(cfg.retry_delay);
    }
}

}  // namespace

std::string ctrader_duration_text(std::chrono::duration<double> d) { return fmt::format("{}s", d.count()); }

void ctrader_start_connection(const std::shared_ptr<CTraderService>& s, LinkSettings settings) {
    auto strand = runtime::make_strand();
    replace_task(s->connection_task, start_task(strand, connection_loop(s, std::move(settings), strand)));
}

void ctrader_abort_tasks(CTraderService& s) {
    for (auto* slot : {&s.reader_task, &s.writer_task, &s.heartbeat_task, &s.connection_task}) {
        std::shared_ptr<TaskHandle> task;
        {
            std::lock_guard l(slot->mutex);
            task = std::exchange(slot->value, nullptr);
        }
        if (task) task->abort();
    }
    // Stopped while connected: the loop's own clean-up does not run.
    ctrader_report_unanswered_orders(s, true);
}

}  // namespace zz::ctrader
