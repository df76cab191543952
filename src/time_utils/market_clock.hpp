#pragma once
// The venue clock (newest plausible venue time, never going backwards) and the
// trading sessions of every symbol by weekday.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/symbol_config.hpp"
#include "time_utils/time_helpers.hpp"

namespace zz::time_utils {

using records::DaySessions;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Weekday key ("0" = Sunday ... "6" = Saturday) to that day's sessions; the
// same map type as an instrument specification's sessions, so it can be
// handed over whole.
using WeekdaySessions = std::map<std::string, DaySessions>;
// Symbol to its weekday table.
using TradingSessions = std::unordered_map<std::string, WeekdaySessions, TextHash, std::equal_to<>>;

struct LockedTime {
    mutable std::mutex mutex;
    std::int64_t value = 0;
};

struct LockedSessions {
    std::shared_mutex mutex;
    TradingSessions map;
};

// Each member is locked on its own so a task can keep one without the others.
// The clock's locks are innermost: nothing else is locked while one is held.
struct MarketClock {
    std::shared_ptr<LockedTime> server_time_ms;
    std::shared_ptr<LockedTime> last_server_time_ms;
    std::shared_ptr<LockedSessions> trading_sessions;
};

MarketClock new_market_clock();

std::int64_t get_server_time_ms(const MarketClock& clock);
std::int64_t get_last_server_time(const MarketClock& clock);

// Scales a venue time to milliseconds and advances both clocks when it is
// newer and plausible: from 2020-01-01 up to one day past `now` (the local clock).
void normalize_timestamp_ms(const MarketClock& clock, std::int64_t timestamp, std::int64_t now);
void normalize_timestamp_ms(const MarketClock& clock, std::int64_t timestamp);

// Whether `symbol` trades at `ms`; true whenever it cannot be decided (no
// table for the symbol or the weekday, a date out of range).
bool is_market_open(const MarketClock& clock, std::string_view symbol, std::int64_t ms);

// Whether "HH:MM" `now` lies in start..end (text order); a well-formed start
// later than its end crosses midnight: open from start to the day's end and
// from the day's start to end.
bool session_contains(std::string_view start, std::string_view end, std::string_view now);

// Replaces the whole weekday table of every symbol given; others stay.
void merge_into_locked_map(const MarketClock& clock, TradingSessions sessions);

}  // namespace zz::time_utils
