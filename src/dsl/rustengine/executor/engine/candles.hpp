#pragma once
// The one-minute candle store every strategy run reads, and the folding of
// one-minute candles into longer timeframes.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/candle.hpp"

namespace zz::executor {

using records::Candle;
using CandleList = std::shared_ptr<const std::vector<Candle>>;

// The key both the candle store and the symbol registry use.
std::string normalize_symbol_key(std::string_view symbol);

// Minutes of a timeframe text; "1M" (as the chart writes it), "MN" and "MN1"
// are the calendar month, indicators::kMonthMinutes, folded from each month's
// first day.
std::optional<std::uint32_t> timeframe_to_minutes(std::string_view timeframe);

// Folds consecutive one-minute candles of one bucket into one candle stamped
// with the bucket's start. N = 1 copies the input.
std::vector<Candle> aggregate_candles(std::span<const Candle> m1, std::uint32_t minutes);
// The same into `out` (replacing its content, keeping its capacity).
void aggregate_candles_into(std::span<const Candle> m1, std::uint32_t minutes, std::vector<Candle>& out);

class M1Cache {
public:
    // A symbol's list with the revision of its history. The revision changes
    // whenever candles already held are replaced (a merge that rewrites or
    // inserts candles before the newest held one, the list let go), never
    // when the list only grows at its end, its forming candle changes or its
    // oldest candles are pruned: a run that resumes from what it computed
    // last may do so only while the revision is the one it computed at.
    struct Held {
        CandleList candles;
        std::uint64_t revision = 0;
    };

    void append(std::string_view symbol, const Candle& candle);
    // Replaces the last candle when it has the same time; otherwise nothing.
    void update_last(std::string_view symbol, const Candle& candle);
    // Inside the block's time range the block wins; the result is sorted and
    // holds each time once. True when it replaced history (a new revision).
    bool merge(std::string_view symbol, std::vector<Candle> block);
    void prune(std::string_view symbol, std::size_t keep);
    std::vector<Candle> snapshot(std::string_view symbol) const;
    // The shared list itself: later writers copy instead of changing it.
    CandleList get(std::string_view symbol) const;
    // The list and its revision, read together.
    Held held(std::string_view symbol) const;
    std::uint64_t revision(std::string_view symbol) const;
    [[nodiscard]] std::expected<std::vector<Candle>, std::string> aggregate_for_timeframe(
        std::string_view symbol, std::string_view timeframe) const;
    // Lets go of the symbol's candles (a run holding the list keeps its copy).
    void erase(std::string_view symbol);
    void clear();

private:
    std::vector<Candle>& writable(const std::string& key);
    std::uint64_t revision_locked(const std::string& key) const;

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<std::vector<Candle>>> map_;
    // Revisions only ever grow, across erase and clear too: a result kept
    // from a list let go never matches the one that follows it.
    std::unordered_map<std::string, std::uint64_t> revisions_;
    std::uint64_t last_revision_ = 0;
    std::uint64_t cleared_at_ = 0;
};

M1Cache& process_m1_cache();

}  // namespace zz::executor
