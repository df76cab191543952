#pragma once
// Minutes of a chart timeframe text ("M5", "H4", "D1", ...); the flag is
// false for a text outside the fixed list.
#include <cstdint>
#include <string_view>
#include <utility>

namespace zz::indicators {

std::pair<bool, std::uint32_t> timeframe_to_minutes(std::string_view timeframe);

}  // namespace zz::indicators
