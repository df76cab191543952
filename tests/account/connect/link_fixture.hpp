#pragma once
// A recording consumer and event sink for the link tests; both let a test
// wait for what it expects without sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "account/connect/tcp_service.hpp"
#include "runtime/event_sink.hpp"

namespace zz::connect::test {

using Clock = std::chrono::steady_clock;

// Waits on a condition over guarded state.
class Waitable {
public:
    bool wait(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, cond);
    }

protected:
    template <class F>
    void change(F f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
};

class WaitingSink final : public EventSink, public Waitable {
public:
    void emit(std::string_view name, std::string payload) override {
        change([&] { events.push_back({std::string(name), std::move(payload)}); });
    }
    std::vector<RecordingSink::Event> snapshot() {
        std::lock_guard lock(mutex_);
        return events;
    }
    // The payloads of one event, in order.
    std::vector<std::string> of(const std::string& name) {
        std::lock_guard lock(mutex_);
        return payloads_locked(name);
    }
    bool wait_count(const std::string& name, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait([&] { return payloads_locked(name).size() >= n; }, timeout);
    }
    bool wait_count_of(const std::string& name, const std::string& payload, std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait(
            [&] {
                std::size_t k = 0;
                for (auto& e : events)
                    if (e.name == name && e.payload == payload) ++k;
                return k >= n;
            },
            timeout);
    }
    std::vector<RecordingSink::Event> events;

private:
    std::vector<std::string> payloads_locked(const std::string& name) {
        std::vector<std::string> out;
        for (auto& e : events)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
};

// Records every call of the link; the catalogue counts as complete once one
// has been applied.
class RecordingConsumer final : public TcpLinkConsumer, public Waitable {
public:
    std::vector<std::string> log;  // call names in order, with a detail
    std::vector<PriceTick> quotes;
    std::vector<Clock::time_point> attempts;  // symbol-request flag raised
    std::vector<std::string> symbols{"EURUSD"};
    std::vector<std::vector<protocol::PositionRecord>> replaced_positions;
    bool catalogue = false;
    std::string identity, storage_id;

    void update_quote(const PriceTick& t) override {
        change([&] {
            quotes.push_back(t);
            log.push_back("quote " + t.symbol);
        });
    }
    void update_ticker(const TickerSnapshot& t) override { change([&] { log.push_back("ticker " + t.symbol); }); }
    void apply_symbol_configs(const SymbolConfigList& l) override {
        change([&] {
            catalogue = !l->empty();
            log.push_back("catalogue");
        });
    }
    bool is_catalogue_complete() override {
        std::lock_guard lock(mutex_);
        return catalogue;
    }
    void set_symbol_request_flag(bool on) override {
        change([&] {
            if (on) attempts.push_back(Clock::now());
        });
    }
    std::vector<std::string> subscription_symbols() override {
        std::lock_guard lock(mutex_);
        return symbols;
    }
    std::string provider_id() override { return "prov"; }
    void set_account_identity(const std::string& provider, const std::string& server) override {
        change([&] { identity = provider + "|" + server; });
    }
    void set_storage_account_id(const std::string& server) override { change([&] { storage_id = server; }); }
    void update_account_auth_metadata(const TcpLogin& l, const std::string& provider) override {
        change([&] { log.push_back("auth " + std::to_string(l.account_number) + " " + provider); });
    }
    void replace_positions(std::vector<protocol::PositionRecord> p) override {
        change([&] {
            log.push_back("positions " + std::to_string(p.size()));
            replaced_positions.push_back(std::move(p));
        });
    }
    void handle_order_response(const records::binary_message::TcpOrderResponse& r) override {
        change([&] { log.push_back("order response " + r.message); });
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return log;
    }
    std::size_t count(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        return count_locked(prefix);
    }
    std::size_t count_locked(const std::string& prefix) {
        std::size_t n = 0;
        for (auto& l : log)
            if (l.starts_with(prefix)) ++n;
        return n;
    }
};

inline TcpLinkSettings fast_settings() {
    using namespace std::chrono_literals;
    TcpLinkSettings s;
    s.retry_delay = 100ms;
    s.max_retry_delay = 400ms;
    s.attempt_deadline = 5s;
    s.auth_wait = 2s;
    s.catalogue_wait = 2s;
    s.poll = 20ms;
    s.heartbeat = 200ms;
    s.silence = 5s;
    s.monitor = 50ms;
    return s;
}

// Stops a link and waits until all its tasks have ended.
inline void stop_and_wait(TcpService& s) {
    std::latch done(1);
    s.stop([&] { done.count_down(); });
    done.wait();
}

}  // namespace zz::connect::test
