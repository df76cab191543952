#pragma once
// The public kline archive: monthly and daily zip files of CSV rows, loaded
// into the candle cache.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "data/chart/http.hpp"
#include "data/chart/loader.hpp"

namespace zz::chart {

std::string vision_monthly_url(std::string_view base, std::string_view symbol, std::string_view interval,
                               std::string_view market, int year, int month);
std::string vision_daily_url(std::string_view base, std::string_view symbol, std::string_view interval,
                             std::string_view market, int year, int month, int day);

// The rows of an archive CSV: a first row that is not numeric (the header of
// newer files) is skipped. Monthly files turn an unreadable open time into
// 0; daily ones fail with "TS parse error: {}".
[[nodiscard]] std::expected<std::vector<Candle>, std::string> parse_archive_csv(std::string_view text, bool daily);

// Download, unpack, read, and merge into the cache file of (symbol,
// interval) of `ctx`. The candles read, or the failure text.
[[nodiscard]] std::expected<std::vector<Candle>, std::string> fetch_vision_monthly(
    const ChartContext& ctx, HttpClient& http, const std::string& symbol, const std::string& interval,
    const std::string& market, int year, int month);
[[nodiscard]] std::expected<std::vector<Candle>, std::string> fetch_vision_daily(
    const ChartContext& ctx, HttpClient& http, const std::string& symbol, const std::string& interval,
    const std::string& market, int year, int month, int day);

}  // namespace zz::chart
