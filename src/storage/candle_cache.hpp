#pragma once
// The candle CSV cache: one file per account, symbol and timeframe in the
// account's History folder, one "time,open,high,low,close,volume" row per
// candle in ascending time order.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/candle.hpp"
#include "storage/storage_folders.hpp"

namespace zz::storage {

using records::Candle;

// "1m" -> "M1", ..., "1M" -> "MN"; any other text upper-cased.
std::string timeframe_token(std::string_view timeframe);

// The file of a series below `history`; fails when the symbol or timeframe
// would lead out of that folder (an absolute path or a ".." component).
std::expected<std::filesystem::path, std::string> candle_cache_file(const std::filesystem::path& history,
                                                                    std::string_view symbol,
                                                                    std::string_view timeframe);

// A float as the cache writes it: plain decimal, fewest digits that read back
// the same value, no exponent; "-0", "NaN", "inf", "-inf".
void append_csv_float(std::string& out, double value);
std::string format_candle_rows(std::span<const Candle> candles);

// Every row that parses, in file order; bad rows are left out.
std::vector<Candle> parse_candle_rows(std::string_view text);
// The newest rows with from <= time <= to, walking from the end and stopping
// at the first row older than `from` or once `limit` rows are taken (at least
// one is taken even for a limit of 0); ascending order.
std::vector<Candle> parse_candle_tail(std::string_view text, std::int64_t from, std::int64_t to,
                                      std::uint64_t limit);

// Sorts by time and keeps the last candle of each time.
void normalise_candles(std::vector<Candle>& candles);
// One candle per time, sorted by time; a new candle replaces a cached one of the same time.
std::vector<Candle> merge_candles(std::vector<Candle> existing, std::vector<Candle> incoming);

// The file operations on an explicit file path. Readers and writers of one path
// take turns. A merge whose rows all come after the file's last row appends
// them (one flush) when the file is one this process wrote and nobody changed
// since, giving the bytes a rewrite would give; any other merge replaces the
// file whole (temporary file, flush, rename). Range reads read from the end.
std::expected<void, std::string> write_candle_file(const std::filesystem::path& file,
                                                   std::span<const Candle> candles);
std::expected<std::vector<Candle>, std::string> read_candle_file(const std::filesystem::path& file);
std::expected<std::vector<Candle>, std::string> load_candle_range(const std::filesystem::path& file,
                                                                  std::int64_t from, std::int64_t to,
                                                                  std::uint64_t limit);
// Read, merge and write as one step with respect to other writers of the file.
std::expected<void, std::string> merge_into_candle_file(const std::filesystem::path& file,
                                                        std::vector<Candle> incoming);

// The chart loader's handle: every operation finds its file from the storage
// values current at the call. The calls block; run them off the event threads.
class ChartDataStorage {
public:
    std::expected<std::string, std::string> candle_cache_path(std::string_view symbol,
                                                              std::string_view timeframe) const;
    std::expected<void, std::string> write_chart_cache_file(std::string_view symbol, std::string_view timeframe,
                                                            std::span<const Candle> candles) const;
    std::expected<std::vector<Candle>, std::string> read_chart_cache_file(std::string_view symbol,
                                                                          std::string_view timeframe) const;
    std::expected<std::vector<Candle>, std::string> load_chart_cache(std::string_view symbol,
                                                                     std::string_view timeframe,
                                                                     std::int64_t from, std::int64_t to,
                                                                     std::uint64_t limit) const;
    std::expected<void, std::string> chart_cache_io(std::string_view symbol, std::string_view timeframe,
                                                    std::vector<Candle> incoming) const;
    std::vector<Candle> merge_candles(std::vector<Candle> existing, std::vector<Candle> incoming) const {
        return storage::merge_candles(std::move(existing), std::move(incoming));
    }
};

}  // namespace zz::storage
