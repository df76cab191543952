/*
 * Fetches history bars by sending a request through a port and blocking until another thread
 * brings the answer. trend_bars files a slot under a fresh key in `slots_`, sends the key along
 * and waits; deliver or drop finds the slot by that key, marks it and wakes the waiter. `gate_`
 * lets one request of an exchange run at a time, while `mutex_` guards the slots and is released
 * during the wait, so answers can get in.
 */
#include "data/chart/ctrader.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

namespace zz::chart {

// Past the month check, case is ignored: "M15" and "15M" both give M15, and "Mn" gives MN1. A text
// outside the table, such as "3h" or an empty one, is an error that quotes the original spelling.
std::expected<TrendbarPeriod, std::string> ctrader_trendbar_period(std::string_view interval) {
    // The chart's own month spellings come first: "1M" is a month there, not a minute.
    if (interval == "1M" || interval == "MN" || interval == "MN1") return TrendbarPeriod::MN1;
    struct Entry {
        std::string_view a, b, c;
        TrendbarPeriod p;
    };
    static constexpr Entry kTable[] = {
        {"1", "1m", "m1", TrendbarPeriod::M1},       {"2", "2m", "m2", TrendbarPeriod::M2},
        {"3", "3m", "m3", TrendbarPeriod::M3},       {"4", "4m", "m4", TrendbarPeriod::M4},
        {"5", "5m", "m5", TrendbarPeriod::M5},       {"10", "10m", "m10", TrendbarPeriod::M10},
        {"15", "15m", "m15", TrendbarPeriod::M15},   {"30", "30m", "m30", TrendbarPeriod::M30},
        {"60", "1h", "h1", TrendbarPeriod::H1},      {"240", "4h", "h4", TrendbarPeriod::H4},
        {"720", "12h", "h12", TrendbarPeriod::H12},  {"d", "1d", "d1", TrendbarPeriod::D1},
        {"w", "1w", "w1", TrendbarPeriod::W1},       {"mn", "mn1", "1m_", TrendbarPeriod::MN1},
    };
    // Every key is ASCII and no other character lower-cases onto one, so
    // ASCII lower-casing matches as full case mapping would.
    std::string lower(interval);
    for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (const auto& e : kTable)
        if (lower == e.a || lower == e.b || lower == e.c) return e.p;
    return std::unexpected("Unsupported cTrader kline interval: " + std::string(interval));
}

// A bar exactly at the cutoff stays. The list is changed in place and returned by reference so
// that calls can be chained.
std::vector<Candle>& drop_bars_after_cutoff(std::vector<Candle>& candles, std::int64_t cutoff) {
    std::erase_if(candles, [cutoff](const Candle& c) { return c.time > cutoff; });
    return candles;
}

}  // namespace zz::chart

namespace zz::chart {
namespace {
// Shared by all exchanges in the process, so no two of them produce the same request key.
std::atomic<std::uint64_t> g_trendbar_requests{0};
}

std::expected<std::vector<Candle>, std::string> TrendBarExchange::trend_bars(const std::string& symbol,
                                                                             const std::string& interval,
                                                                             std::int64_t from, std::int64_t to) {
    std::lock_guard gate(gate_);  // held whatever the outcome
    // Slept with the gate held, so it also spaces out requests that were queued behind one
    // another.
    std::this_thread::sleep_for(timing_.gate_pause);
    int polls = 0;
    // Running out of polls is not an error in itself: the symbol lookup below still gets its try,
    // and its message reports the poll count.
    while (!port_->ready() && polls < timing_.ready_polls) {
        std::this_thread::sleep_for(timing_.ready_poll);
        ++polls;
    }
    const auto id = port_->symbol_id(symbol);
    if (!id)
        return std::unexpected(fmt::format("cTrader Symbol {} not found in map (Ready: {}, Retries: {})", symbol,
                                           port_->ready(), polls));
    const auto account = port_->account_id();
    if (!account) return std::unexpected(std::string("cTrader not authenticated"));
    auto period = ctrader_trendbar_period(interval);
    if (!period) return std::unexpected(period.error());
    // Send results are ignored here, so a failed subscription does not stop the history request.
    if (port_->add_spot_subscription(*id) && port_->writer_active()) {
        (void)port_->send_subscribe_spots(*account, *id);
        if (port_->add_live_trendbar_subscription(*id)) (void)port_->send_subscribe_live_trendbar(*account, *id);
    }
    std::this_thread::sleep_for(timing_.subscribe_pause);
    const std::string key = fmt::format("lazy_trendbars:{}", g_trendbar_requests.fetch_add(1));
    // Shared ownership matters: deliver and drop erase the map entry before the waiter wakes, and
    // this pointer keeps the slot alive for reading.
    auto slot = std::make_shared<Slot>();
    {
        // The slot must be in the map before the request goes out, or a quick answer would find no
        // key and be refused.
        std::lock_guard l(mutex_);
        slots_[key] = slot;
    }
    // Takes `mutex_` itself, so it serves only the exits before the wait; the timeout path already
    // holds the lock and erases directly.
    const auto forget = [&] {
        std::lock_guard l(mutex_);
        slots_.erase(key);
    };
    if (!port_->writer_active()) {
        forget();
        return std::unexpected(std::string("cTrader connection writer not active"));
    }
    if (auto sent = port_->send_get_trendbars(*account, from, to, *period, *id, key); !sent) {
        forget();
        return std::unexpected("Failed to send get_trendbars request: " + sent.error());
    }
    std::unique_lock l(mutex_);
    // The predicate is tested before sleeping and after each wake-up, which covers an answer that
    // came before the wait and wake-ups meant for another slot. On timeout the key is removed, so
    // a late answer is turned away.
    if (!answered_.wait_for(l, timing_.answer_limit, [&] { return slot->done || slot->dropped; })) {
        slots_.erase(key);
        return std::unexpected(std::string("cTrader trendbars request timed out"));
    }
    if (!slot->done) return std::unexpected(std::string("cTrader oneshot sender dropped before response"));
    return std::move(slot->bars);
}

// Returns false when no request waits under the key, for instance after a timeout or an earlier
// answer; the bars are then discarded. Bars and flag are set under one lock, so the waiter cannot
// see `done` without its data.
bool TrendBarExchange::deliver(const std::string& key, std::vector<Candle> bars) {
    std::lock_guard l(mutex_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return false;
    it->second->bars = std::move(bars);
    it->second->done = true;
    slots_.erase(it);
    answered_.notify_all();
    return true;
}

// Ends the wait early with an error instead of letting it run to the time limit; an unknown key is
// ignored.
void TrendBarExchange::drop(const std::string& key) {
    std::lock_guard l(mutex_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    it->second->dropped = true;
    slots_.erase(it);
    answered_.notify_all();
}

// Counts requests still awaiting an outcome; an entry goes on answer, drop, timeout or failed
// send.
std::size_t TrendBarExchange::pending() const {
    std::lock_guard l(mutex_);
    return slots_.size();
}

}  // namespace zz::chart
