#pragma once
// Minutes of a chart timeframe text ("M5", "H4", "D1", ...); the flag is
// false for a text outside the fixed list.
#include <cstdint>
#include <string_view>
#include <utility>

namespace zz::indicators {

std::pair<bool, std::uint32_t> timeframe_to_minutes(std::string_view timeframe);

}  // namespace zz::indicators

namespace zz::indicators {

// Start of the bucket of `minutes` that holds `time_ms`. Every place that cuts
// candles into buckets uses this one function, so charts, executors and
// back-tests agree; weeks start on Monday 00:00 UTC.
std::int64_t bucket_start_ms(std::int64_t time_ms, std::uint32_t minutes);

}  // namespace zz::indicators
