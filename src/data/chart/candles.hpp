#pragma once
// Candle helpers shared by the loader's paths: interval lengths and buckets,
// timestamps in any unit, list normalisation and the chart event's payload.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/candle.hpp"

namespace zz::chart {

using records::Candle;

inline constexpr std::int64_t kMinuteMs = 60'000;

// Length of an interval text in ms; unknown texts count as one minute.
std::int64_t interval_ms(std::string_view interval);
// Whether the text names a one-minute series ("1m", "M1").
bool is_one_minute_interval(std::string_view interval);
// Start of the epoch-aligned bucket of `t` (division truncating toward zero).
std::int64_t bucket_start(std::int64_t t, std::int64_t length);
// Start of the candle of `interval` holding `t`, as a broker cuts them: a
// week from Monday 00:00 UTC, a month ("1M", "MN") from its first day 00:00
// UTC, any other interval at a multiple of its length since the epoch.
std::int64_t candle_start(std::int64_t t, std::string_view interval);

// A time in s, ms, us or ns brought to ms by its size; 0 stays 0.
std::int64_t to_millis(std::int64_t t);

// Sorted by time (unstable), then one candle per time (the first of a run).
void sort_unique(std::vector<Candle>& v);
// Keeps a <= time <= b.
void keep_range(std::vector<Candle>& v, std::int64_t a, std::int64_t b);

// The `chart_data_updated` payload: symbol, timeframe, candles, update_type,
// candles_added, in this order; non-finite numbers as null.
std::string chart_data_payload(std::string_view symbol, std::string_view timeframe, std::span<const Candle> candles,
                               std::string_view update_type);

// Saturating arithmetic for the fetch's time margins.
std::int64_t sat_add(std::int64_t a, std::int64_t b);
std::int64_t sat_sub(std::int64_t a, std::int64_t b);
std::int64_t sat_mul(std::int64_t a, std::int64_t b);

}  // namespace zz::chart
