#pragma once
// cTrader trend-bar history: the periods of the chart intervals and the
// keyed request/answer exchange over one connection.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "data/chart/loader.hpp"

namespace zz::chart {

// The protocol's trend-bar period numbers.
enum class TrendbarPeriod : std::int32_t {
    M1 = 1, M2 = 2, M3 = 3, M4 = 4, M5 = 5, M10 = 6, M15 = 7, M30 = 8,
    H1 = 9, H4 = 10, H12 = 11, D1 = 12, W1 = 13, MN1 = 14,
};

// "1M", "MN" and "MN1" are the monthly period, never one minute; the other
// keys ("1", "m15", "1H", "240", "d", "w1", "mn1", "1m_"...) in any case;
// other texts fail with "Unsupported cTrader kline interval: {}".
[[nodiscard]] std::expected<TrendbarPeriod, std::string> ctrader_trendbar_period(std::string_view interval);

// Removes, in place, the candles later than `cutoff` (ms); the rest keep their order.
std::vector<Candle>& drop_bars_after_cutoff(std::vector<Candle>& candles, std::int64_t cutoff);



// What the history exchange needs of one cTrader connection; the connector
// implements it over its own cells and message codec.
class CTraderHistoryPort {
public:
    virtual ~CTraderHistoryPort() = default;
    virtual bool ready() = 0;
    virtual std::optional<std::int64_t> symbol_id(const std::string& name) = 0;
    // None: no credentials.
    virtual std::optional<std::int64_t> account_id() = 0;
    // Add to the subscription sets; true when the id was not there yet.
    virtual bool add_spot_subscription(std::int64_t symbol_id) = 0;
    virtual bool add_live_trendbar_subscription(std::int64_t symbol_id) = 0;
    // Whether the outbound channel has a sender; sends fail with the channel's text.
    virtual bool writer_active() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> send_subscribe_spots(std::int64_t account,
                                                                               std::int64_t symbol_id) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> send_subscribe_live_trendbar(std::int64_t account,
                                                                                       std::int64_t symbol_id) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> send_get_trendbars(std::int64_t account, std::int64_t from,
                                                                             std::int64_t to, TrendbarPeriod period,
                                                                             std::int64_t symbol_id,
                                                                             const std::string& key) = 0;
};

// Trend-bar history of one connection: one request outstanding at a time,
// each answer matched to its request by the client message id.
class TrendBarExchange final : public TrendBarSource {
public:
    struct Timing {
        std::chrono::milliseconds gate_pause{200};
        std::chrono::milliseconds ready_poll{100};
        int ready_polls = 50;
        std::chrono::milliseconds subscribe_pause{50};
        std::chrono::milliseconds answer_limit{15000};
    };
    explicit TrendBarExchange(std::shared_ptr<CTraderHistoryPort> port) : TrendBarExchange(std::move(port), Timing{}) {}
    TrendBarExchange(std::shared_ptr<CTraderHistoryPort> port, Timing timing)
        : port_(std::move(port)), timing_(timing) {}

    std::expected<std::vector<Candle>, std::string> trend_bars(const std::string& symbol, const std::string& interval,
                                                               std::int64_t from, std::int64_t to) override;

    // The connection's dispatcher hands an answer over; false when no
    // request waits under that key (timed out, or never sent).
    bool deliver(const std::string& key, std::vector<Candle> bars);
    // The connection went away before answering.
    void drop(const std::string& key);
    std::size_t pending() const;

private:
    struct Slot {
        bool done = false;
        bool dropped = false;
        std::vector<Candle> bars;
    };
    std::shared_ptr<CTraderHistoryPort> port_;
    Timing timing_;
    std::mutex gate_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace zz::chart
