/*
 * Implements the trade manager's outward interfaces in memory, so that a test can set what they
 * answer and read back what they were given. The link fakes append what they receive to public
 * vectors, the WebSocket fake returns readable texts in place of real requests, and the backtest
 * fake answers by run id. ManualTime takes the place of clock and scheduler: timers wait in a list
 * until advance_to is called. Tests set the public fields directly, before the call under test.
 */
#pragma once
// Capturing stand-ins for what the root wires into the trade manager.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/trademanager/mod.hpp"

namespace zz::trademanager::test {

class FakeRegistry final : public SymbolRegistry {
public:
    std::map<std::string, SymbolInfo> symbols;
    // Returns a copy, so later changes to the map do not reach a caller that already has its
    // answer.
    std::optional<SymbolInfo> get_symbol_metadata(std::string_view s) const override {
        auto it = symbols.find(std::string(s));
        if (it == symbols.end()) return std::nullopt;
        return it->second;
    }
};

// Installs a registry for the test's lifetime.
struct RegistryScope {
    // The destructor installs nullptr, not what was there before, so scopes must not be nested:
    // the end of an inner one would leave the outer one without its registry.
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    RegistryScope() { set_symbol_registry(registry); }
    ~RegistryScope() { set_symbol_registry(nullptr); }
    // Replaces the whole entry: a second call for the same symbol resets the arguments it leaves
    // out to their defaults.
    void digits(const std::string& symbol, int d, double contract = 0, std::string base = "",
                std::string quote = "", int asset_class = 0) {
        registry->symbols[symbol] = SymbolInfo{d, contract, std::move(base), std::move(quote), asset_class};
    }
};

class CapturingTcpLink final : public TcpOrderLink {
public:
    bool is_authenticated = true;
    // While set, queue_order fails with this text, and the message is neither shown to on_send nor
    // recorded.
    std::optional<std::string> queue_failure;
    std::vector<records::BinaryMessage> sent;
    // Runs before the message is in sent, so a callback that looks there sees only the earlier
    // ones.
    std::function<void(const records::BinaryMessage&)> on_send;
    bool authenticated() const override { return is_authenticated; }
    std::expected<void, std::string> queue_order(records::BinaryMessage m) override {
        if (queue_failure) return std::unexpected(*queue_failure);
        // Called before the lock is taken: a callback that queues another order or locks the mutex
        // itself would otherwise deadlock.
        if (on_send) on_send(m);
        std::lock_guard lock(mutex);
        sent.push_back(std::move(m));
        return {};
    }
    // Guards sent while orders are queued; a test that reads sent while another thread may still
    // queue has to lock it too.
    std::mutex mutex;
};

class CapturingCTraderLink final : public CTraderOrderLink {
public:
    std::map<std::string, std::uint64_t> symbols;
    std::uint64_t account = 0;
    // Both stores stay null until a test attaches some.
    std::shared_ptr<OrderStore> orders;
    std::shared_ptr<PositionStore> positions;
    std::vector<ctrader::Frame> frames;
    std::optional<std::uint64_t> symbol_id(const std::string& s) const override {
        auto it = symbols.find(s);
        if (it == symbols.end()) return std::nullopt;
        return it->second;
    }
    std::uint64_t trading_account_id() const override { return account; }
    // 1 unit = 100,000 contract units, in hundredths.
    std::uint64_t protocol_volume(const std::string&, double v) const override {
        // Adding 0.5 rounds to the nearest whole number before the cast cuts off the fraction:
        // 0.01 gives 100000 even if the product lands just below it. The symbol plays no part.
        return static_cast<std::uint64_t>(v * 100000 * 100 + 0.5);
    }
    std::shared_ptr<OrderStore> attached_orders() const override { return orders; }
    std::shared_ptr<PositionStore> attached_positions() const override { return positions; }
    void send_frame(ctrader::Frame f) override { frames.push_back(std::move(f)); }
};

// Request texts that name what they were built from.
class FakeWsApi final : public WebSocketOrderApi {
public:
    std::string type = "spot";
    std::string market_type() const override { return type; }
    std::expected<std::string, std::string> build_main_order(const records::OrderRequest& r) const override {
        // A missing market type shows as a dash, for example place:EURUSD:-, so a test can tell it
        // from one that was filled in.
        return "place:" + r.symbol + ":" + r.market_type.value_or("-");
    }
    std::vector<std::string> build_sltp_orders(const std::string& symbol, records::OrderSide side, double q,
                                               std::optional<double> sl,
                                               std::optional<double> tp) const override {
        std::vector<std::string> out;
        // Protective orders close the position, so they take the other side: a buy gives sell
        // texts. The stop loss comes first, and a level that is not given adds nothing, so the
        // result holds zero to two texts.
        const char* opposite = side == records::OrderSide::Buy ? "sell" : "buy";
        if (sl) out.push_back(fmt::format("sl:{}:{}:{}:{}", symbol, opposite, q, *sl));
        if (tp) out.push_back(fmt::format("tp:{}:{}:{}:{}", symbol, opposite, q, *tp));
        return out;
    }
    std::expected<std::string, std::string> build_cancel_request(const std::string& symbol,
                                                                  std::optional<std::uint64_t> id,
                                                                  std::optional<std::string> client) const override {
        if (!id && !client) return std::unexpected(std::string("Either orderId or origClientOrderId must be provided"));
        // The numeric id wins when both are given.
        return fmt::format("cancel:{}:{}", symbol, id ? std::to_string(*id) : *client);
    }
    std::expected<std::string, std::string> build_amend_request(const records::OrderRequest& r) const override {
        return fmt::format("amend:{}", r.order_id.value_or(0));
    }
};

class FakeBacktest final : public BacktestOrders {
public:
    // An entry without a text is a run that succeeds.
    std::map<std::string, std::optional<std::string>> runs;  // run id -> failure text
    std::vector<std::pair<std::string, records::OrderRequest>> executed;
    // Three outcomes: nullopt for an id that is not in runs, an error for a run with a failure
    // text, and an empty success otherwise.
    std::optional<std::expected<void, std::string>> execute_simulated_order(const std::string& id,
                                                                            records::OrderRequest r) override {
        auto it = runs.find(id);
        if (it == runs.end()) return std::nullopt;
        // Recorded before the failure is looked at, so failed orders are in the list too.
        executed.emplace_back(id, std::move(r));
        if (it->second) return std::unexpected(*it->second);
        return std::expected<void, std::string>{};
    }
};

// A clock and scheduler the test moves by hand.
struct ManualTime {
    std::int64_t now = 1'000'000;
    std::vector<std::pair<std::int64_t, std::function<void()>>> timers;
    // Both functions keep this: the object must outlive every user of the returned timing and must
    // not be moved.
    StoreTiming timing() {
        return StoreTiming{.now = [this] { return now; },
                           .schedule = [this](std::chrono::milliseconds d, std::function<void()> f) {
                               // Stores the due time, not the delay: 500 ms asked for at 1,000,000
                               // falls due at 1,000,500.
                               timers.emplace_back(now + d.count(), std::move(f));
                           }};
    }
    // Advances to `t`, running the timers that fall due.
    void advance_to(std::int64_t t) {
        // The clock jumps first, so callbacks see the final time, and what they schedule counts
        // from it. A delay of zero runs within the same call; a timer that keeps scheduling itself
        // that way never lets the loop end.
        now = t;
        for (bool ran = true; ran;) {
            ran = false;
            for (std::size_t i = 0; i < timers.size(); ++i) {
                // Due timers run in the order they were added, not by due time.
                if (timers[i].first <= now) {
                    // Taken out and erased before the call, because the callback may add timers
                    // and so reallocate the vector. The scan then starts again from the front.
                    auto f = std::move(timers[i].second);
                    timers.erase(timers.begin() + static_cast<std::ptrdiff_t>(i));
                    f();
                    ran = true;
                    break;
                }
            }
        }
    }
};

// Keeps the order in which the sink lists its events.
inline std::vector<RecordingSink::Event> named(const RecordingSink& sink, std::string_view name) {
    std::vector<RecordingSink::Event> out;
    for (auto& e : sink.events())
        if (e.name == name) out.push_back(e);
    return out;
}

}  // namespace zz::trademanager::test
