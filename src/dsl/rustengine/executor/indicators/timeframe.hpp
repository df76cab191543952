#pragma once
// Minutes of a chart timeframe text ("M5", "H4", "D1", ...); the flag is
// false for a text outside the fixed list.
#include <cstdint>
#include <string_view>
#include <utility>

namespace zz::indicators {

// The calendar month ("1M" as the chart writes it, "MN", "MN1"): its candles
// start on the first day 00:00 UTC. Where a bar length in minutes is wanted
// it counts as 30 days.
inline constexpr std::uint32_t kMonthMinutes = 43'200;

// "1m" is one minute and "1M" a month, as on the chart; any other text is
// matched whatever its case.
std::pair<bool, std::uint32_t> timeframe_to_minutes(std::string_view timeframe);

}  // namespace zz::indicators

namespace zz::indicators {

// Start of the bucket of `minutes` that holds `time_ms`. Every place that cuts
// candles into buckets uses this one function, so charts, executors and
// back-tests agree; weeks start on Monday 00:00 UTC, months on their first day.
std::int64_t bucket_start_ms(std::int64_t time_ms, std::uint32_t minutes);
// Start of the bucket after the one that starts at `start`.
std::int64_t next_bucket_start_ms(std::int64_t start, std::uint32_t minutes);

}  // namespace zz::indicators
