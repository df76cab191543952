#pragma once
// The live market: each instrument's bid follows its own random walk (its
// volatility scaled by the session's activity), its ask stays a spread above
// it, and every quote is recorded into the candle history.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "history.hpp"
#include "instruments.hpp"
#include "records/broker.hpp"

namespace zz::demobroker {

struct Quote {
    std::string symbol;
    double bid = 0;
    double ask = 0;
    std::int64_t time = 0;  // ms
};

class Market {
public:
    Market(const std::vector<Instrument>& instruments, std::uint64_t seed, std::int64_t start_ms);
    Market(const Market&) = delete;
    Market& operator=(const Market&) = delete;

    // Moves the market to `now_ms`: the symbols that ticked, with their new
    // quotes. The symbols in `except` are left where they are.
    std::vector<Quote> step(std::int64_t now_ms, const std::set<std::string, std::less<>>* except = nullptr);
    // One tick of `symbol` at `now_ms`, whatever the session's chance (a
    // symbol may tick more than once in a millisecond).
    std::optional<Quote> tick(std::string_view symbol, std::int64_t now_ms);
    // Puts a quote in place as if it had ticked (the spread is kept when `ask` is not given).
    std::optional<Quote> set(std::string_view symbol, double bid, std::optional<double> ask, std::int64_t now_ms);

    std::optional<Quote> quote(std::string_view symbol) const;
    const std::vector<Instrument>& instruments() const { return instruments_; }
    const Instrument* instrument(std::string_view symbol) const;
    const CandleHistory& history() const { return history_; }

    // The day's open, high and low (UTC day) and the change since the open in percent.
    struct Day {
        double open = 0, high = 0, low = 0, change_percent = 0;
    };
    std::optional<Day> day(std::string_view symbol, std::int64_t now_ms) const;

    // US dollars per unit of `currency`, from the current quotes (0 when unknown).
    double usd_rate(std::string_view currency) const;

private:
    struct Live {
        const Instrument* instrument = nullptr;
        double mid_log = 0;  // unrounded walk of the log bid
        std::int64_t last = 0;
        Quote quote;
    };
    Quote make_quote(const Instrument& i, Live& l, std::int64_t now_ms);
    // The walk's next step over the time since the last quote; the new quote, recorded.
    std::optional<Quote> move(const Instrument& i, Live& l, std::int64_t now_ms, double activity);

    std::vector<Instrument> instruments_;
    CandleHistory history_;
    std::mt19937_64 rng_;
    std::map<std::string, Live, std::less<>> live_;
};

}  // namespace zz::demobroker
