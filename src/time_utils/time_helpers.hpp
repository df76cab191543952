#pragma once
// Plain timestamp helpers shared by the market clock, the chart loader and the
// back-tester. Times are milliseconds since the Unix epoch (UTC).
#include <cstdint>
#include <optional>
#include <string>

namespace zz::time_utils {

// Earliest venue time accepted by the clock: 2020-01-01T00:00:00Z.
inline constexpr std::int64_t kMinPlausibleMs = 1'577'836'800'000;
// Latest accepted venue time, relative to the local clock.
inline constexpr std::int64_t kPlausibleAheadMs = 86'400'000;

// A venue timestamp of any unit scaled to milliseconds by its digit count
// (10 digits: seconds, 13: milliseconds, 16: microseconds, 19: nanoseconds);
// nothing for values of 0 or less.
std::optional<std::int64_t> scale_timestamp_to_ms(std::int64_t value);

// The local clock in milliseconds / whole seconds since the epoch.
std::int64_t now_ms();
std::int64_t now_seconds();

// A UTC date and time split from a millisecond timestamp (floored, also for
// negative values); nothing outside the supported years -262143..262142.
struct UtcDateTime {
    std::int64_t year;
    int month, day, hour, minute, second;
    int weekday;  // 0 = Sunday
};
std::optional<UtcDateTime> utc_date_time(std::int64_t ms);

// How far the machine's time zone is ahead of UTC at moment `ms`, in
// seconds (daylight saving included); 0 where the zone cannot tell.
std::int64_t local_offset_seconds(std::int64_t ms);

// "%Y-%m-%d %H:%M:%S UTC", e.g. "2024-03-01 14:05:09 UTC"; milliseconds are
// dropped. Out of range: "Invalid timestamp: {ms}".
std::string format_utc_timestamp(std::int64_t ms);

}  // namespace zz::time_utils
