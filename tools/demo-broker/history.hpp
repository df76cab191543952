#pragma once
// The candle history of every instrument: a past generated from the seed,
// joined to the minutes the live quotes have made since the broker started.
//
// The past is a random walk of the log price that ends, at the start minute,
// at the instrument's first bid. Levels at each hour boundary are drawn
// backwards from there; the minutes inside an hour are a bridge between its
// two boundary levels; each minute's candle opens at the previous close and
// adds wicks. Every draw is a hash of (seed, symbol, minute), so any page of
// any interval is the same whenever it is asked, and a candle of a longer
// interval is exactly the aggregate of its minutes. Buckets are aligned to
// the epoch, but for weeks (from Monday 00:00 UTC) and months (from the
// first day 00:00 UTC), as a broker's.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instruments.hpp"
#include "records/candle.hpp"

namespace zz::demobroker {

using records::Candle;

inline constexpr std::int64_t kMinuteMs = 60'000;
// How far back the generated past reaches.
inline constexpr std::int64_t kHistoryDays = 730;

// Length of an interval text ("1m", "5m", "15m", "30m", "1h", "4h", "1d",
// "1w", "1M", or "M1", "H1", "D1", ...) in ms; nothing for other texts.
// A month's is a nominal 30 days: that length stands for the calendar month.
std::optional<std::int64_t> interval_length(std::string_view interval);
inline constexpr std::int64_t kWeekMs = 7 * 86'400'000LL;
inline constexpr std::int64_t kMonthMs = 30 * 86'400'000LL;

// Start of the bucket of `length` holding `time_ms`, and the start of the
// bucket after the one starting at `start_ms`.
std::int64_t bucket_floor(std::int64_t time_ms, std::int64_t length);
std::int64_t bucket_after(std::int64_t start_ms, std::int64_t length);

// A reproducible standard normal draw for (key, index, stream).
double normal_draw(std::uint64_t key, std::int64_t index, std::uint64_t stream);
std::uint64_t symbol_key(std::uint64_t seed, std::string_view symbol);

class CandleHistory {
public:
    // `start_ms`: the broker's start; live minutes begin with its minute.
    CandleHistory(const std::vector<Instrument>& instruments, std::uint64_t seed, std::int64_t start_ms);
    ~CandleHistory();
    CandleHistory(const CandleHistory&) = delete;
    CandleHistory& operator=(const CandleHistory&) = delete;

    // A live bid at `time_ms` (not before the last one recorded).
    void record(std::string_view symbol, std::int64_t time_ms, double bid);

    // Candles of `length` ms whose bucket starts in [from_ms, to_ms], oldest
    // first, at most `limit`. Buckets reaching before the generated past or
    // after the newest quote are left out, except the bucket still forming,
    // which ends at the latest bid. Unknown symbol: empty.
    std::vector<Candle> candles(std::string_view symbol, std::int64_t length, std::int64_t from_ms,
                                std::int64_t to_ms, std::size_t limit) const;

    // The bucket of `length` holding `time_ms`, as far as it has formed.
    std::optional<Candle> candle_at(std::string_view symbol, std::int64_t length, std::int64_t time_ms) const;

    // The instrument of `symbol` (null when unknown).
    const Instrument* instrument(std::string_view symbol) const;

    // The first minute the generated past holds.
    std::int64_t earliest_ms() const;
    std::int64_t start_ms() const { return start_minute_ * kMinuteMs; }

private:
    struct Path;
    const Path* path(std::string_view symbol) const;

    std::int64_t start_minute_;
    std::map<std::string, std::unique_ptr<Path>, std::less<>> paths_;
};

}  // namespace zz::demobroker
