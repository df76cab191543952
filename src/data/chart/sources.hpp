#pragma once
// The history sources of a fetch: the public-archive step for Binance base
// URLs, and the REST source (the broker server's binary bars or JSON klines).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/chart/loader.hpp"

namespace zz::chart {

bool is_broker_server(const ChartSettings& s, const std::optional<std::string>& base);
// The page URL; symbol and interval percent-encoded. None without a base URL.
std::optional<std::string> history_url(const ChartDataLazyLoader& loader, std::int64_t start, std::int64_t end,
                                       std::uint32_t limit);

// One page's answer turned into candles.
[[nodiscard]] std::expected<std::vector<Candle>, std::string> parse_klines_json(std::string_view body);
[[nodiscard]] std::expected<std::vector<Candle>, std::string> parse_binary_bars(std::string_view body);

// Candles one history request asks a server for at most.
inline constexpr std::uint32_t kHistoryPage = 5000;
// Candles one fetch brings at most: a chart's whole history of 100,000
// one-minute candles comes as one page.
inline constexpr std::uint32_t kMaxFetchCandles = 100'000;

// The first `target` candles from `start` on, up to `end`. A range longer
// than a page is asked for in pieces side by side. `attempts` requests of a
// page at most before the fetch fails.
[[nodiscard]] std::expected<std::vector<Candle>, std::string> rest_source(ChartDataLazyLoader& loader,
                                                                          std::int64_t start, std::int64_t end,
                                                                          std::uint32_t target,
                                                                          std::string_view data_type,
                                                                          std::uint32_t attempts = 3);

// Whether the server holds any candle in [from, to]: one request for one
// candle. An error when the server cannot tell.
[[nodiscard]] std::expected<bool, std::string> rest_has_candles(ChartDataLazyLoader& loader, std::int64_t from,
                                                                std::int64_t to);

struct ArchivePlan {
    std::vector<std::pair<int, int>> months;  // (year, month)
    struct Day {
        int year, month, day;
    };
    std::vector<Day> days;
};
// Whole past months, then the days of the current month, from `from` (not
// before `first_ms`) while before `to`.
ArchivePlan plan_archive(std::int64_t from, std::int64_t to, std::int64_t now_ms, std::int64_t first_ms);

// Loads the planned archive files into the cache; a bounded number at once.
void run_archive_plan(const ChartDataLazyLoader& loader, const ArchivePlan& plan, const std::string& symbol,
                      const std::string& interval, const std::string& market);

// "futures" for base URLs of the futures services, else "spot".
std::string archive_market(const std::optional<std::string>& base);

}  // namespace zz::chart
