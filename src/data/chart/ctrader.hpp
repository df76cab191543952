#pragma once
// cTrader trend-bar periods of the chart intervals.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zz::chart {

// The protocol's trend-bar period numbers.
enum class TrendbarPeriod : std::int32_t {
    M1 = 1, M2 = 2, M3 = 3, M4 = 4, M5 = 5, M10 = 6, M15 = 7, M30 = 8,
    H1 = 9, H4 = 10, H12 = 11, D1 = 12, W1 = 13, MN1 = 14,
};

// "1M" and "MN" are the monthly period, never one minute; other texts fail
// with "Unsupported cTrader kline interval: {}".
[[nodiscard]] std::expected<TrendbarPeriod, std::string> ctrader_trendbar_period(std::string_view interval);

}  // namespace zz::chart
