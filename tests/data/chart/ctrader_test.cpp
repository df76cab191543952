/*
 * Runs TrendBarExchange against a scripted port that logs each message sent. A call to trend_bars
 * looks up the symbol, subscribes on first use, sends a request under a fresh key and waits until
 * deliver or drop is called with that key, or the time limit passes. The cases share one exchange
 * and one port, so their order matters: later ones build on the subscriptions and switched-off
 * fields left by earlier ones.
 */
#include "data/chart/ctrader.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

namespace zz::chart {
namespace {

class FakePort final : public CTraderHistoryPort {
public:
    std::mutex m;
    bool is_ready = true, writer = true;
    std::map<std::string, std::int64_t> symbols{{"EURUSD", 1}, {"GBPUSD", 2}};
    std::optional<std::int64_t> account = 42;
    std::set<std::int64_t> spots, live;
    std::vector<std::string> sent;
    std::function<void(const std::string& key)> on_request;

    bool ready() override { return is_ready; }
    std::optional<std::int64_t> symbol_id(const std::string& n) override {
        auto it = symbols.find(n);
        return it == symbols.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
    }
    std::optional<std::int64_t> account_id() override { return account; }
    // True only for the first insert of an id, which is how a repeated symbol is told from a new
    // one.
    bool add_spot_subscription(std::int64_t id) override { return spots.insert(id).second; }
    bool add_live_trendbar_subscription(std::int64_t id) override { return live.insert(id).second; }
    bool writer_active() override { return writer; }
    std::expected<void, std::string> send_subscribe_spots(std::int64_t, std::int64_t id) override {
        sent.push_back("spots " + std::to_string(id));
        return {};
    }
    std::expected<void, std::string> send_subscribe_live_trendbar(std::int64_t, std::int64_t id) override {
        sent.push_back("live " + std::to_string(id));
        return {};
    }
    std::expected<void, std::string> send_get_trendbars(std::int64_t account_id, std::int64_t, std::int64_t,
                                                        TrendbarPeriod p, std::int64_t id,
                                                        const std::string& key) override {
        // Logged as symbol id, period number, account id: EURUSD at "1M" for account 42 gives
        // "bars 1 14 42".
        sent.push_back("bars " + std::to_string(id) + " " + std::to_string(static_cast<int>(p)) + " " +
                       std::to_string(account_id));
        // Runs inside the send, before trend_bars can wait, so the key's slot must already exist
        // for a drop made here to count.
        if (on_request) on_request(key);
        return {};
    }
};

TrendBarExchange::Timing fast() {
    TrendBarExchange::Timing t;
    t.gate_pause = t.ready_poll = t.subscribe_pause = std::chrono::milliseconds(1);
    // Long enough for the answering thread to start, short enough that the timeout case ends
    // quickly.
    t.answer_limit = std::chrono::milliseconds(50);
    return t;
}

TEST(TrendBars, RequestAnswerAndFailures) {
    auto port = std::make_shared<FakePort>();
    TrendBarExchange ex(port, fast());
    // The answer arrives from the connection's own thread under the request's key.
    std::vector<std::thread> answers;
    std::vector<std::string> keys;
    port->on_request = [&](const std::string& key) {
        keys.push_back(key);
        // The key is copied into the thread, since the reference may be gone once the callback
        // returns.
        answers.emplace_back([&ex, key] { EXPECT_TRUE(ex.deliver(key, {{60'000, 1, 2, 0.5, 1.5, 3}})); });
    };
    auto r = ex.trend_bars("EURUSD", "1M", 0, 1);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->size(), 1u);
    // A known symbol: no second subscription.
    ASSERT_TRUE(ex.trend_bars("EURUSD", "H1", 0, 1).has_value());
    // Both deliver checks have run once the threads are joined.
    for (auto& t : answers) t.join();
    EXPECT_EQ(port->sent, (std::vector<std::string>{"spots 1", "live 1", "bars 1 14 42", "bars 1 9 42"}));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].starts_with("lazy_trendbars:"));
    EXPECT_NE(keys[0], keys[1]);

    port->on_request = nullptr;
    EXPECT_EQ(ex.trend_bars("EURUSD", "1m", 0, 1).error(), "cTrader trendbars request timed out");
    // The timed-out request took its slot with it; otherwise unanswered requests would pile up.
    EXPECT_EQ(ex.pending(), 0u);
    EXPECT_FALSE(ex.deliver("lazy_trendbars:999", {}));  // a late answer finds no slot

    port->on_request = [&](const std::string& key) { ex.drop(key); };
    EXPECT_EQ(ex.trend_bars("EURUSD", "1m", 0, 1).error(), "cTrader oneshot sender dropped before response");

    EXPECT_EQ(ex.trend_bars("EURUSD", "7m", 0, 1).error(), "Unsupported cTrader kline interval: 7m");
    port->writer = false;
    EXPECT_EQ(ex.trend_bars("GBPUSD", "1m", 0, 1).error(), "cTrader connection writer not active");
    EXPECT_EQ(ex.pending(), 0u);
    port->account.reset();
    // The writer is still off, yet the account error is the one returned: the account is checked
    // first.
    EXPECT_EQ(ex.trend_bars("EURUSD", "1m", 0, 1).error(), "cTrader not authenticated");
    // The account is still missing too, but the symbol lookup fails before it matters.
    port->is_ready = false;
    EXPECT_EQ(ex.trend_bars("XAUUSD", "1m", 0, 1).error(),
              "cTrader Symbol XAUUSD not found in map (Ready: false, Retries: 50)");
}

}  // namespace
}  // namespace zz::chart
