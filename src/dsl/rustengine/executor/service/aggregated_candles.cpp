/*
 * Folds one-minute candles into longer timeframes and remembers the result per symbol and
 * timeframe. An update compares the new minutes with the stored entry, then either folds the last
 * bucket again or rebuilds the whole list. One mutex guards the map and is held through the fold.
 */
#include "dsl/rustengine/executor/service/aggregated_candles.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dsl/rustengine/executor/engine/candles.hpp"

namespace zz::engine {
namespace {

// The bucket starting at `start` folded from the minutes at the end of `m1`
// that fall in it.
records::Candle fold_last_bucket(std::span<const records::Candle> m1, std::int64_t start, std::int64_t period) {
    // Walks back from the newest minute and stops at the first one outside the bucket. At least
    // one minute must fall inside, because the result starts as a copy of the first.
    auto first = m1.end();
    while (first != m1.begin() && (first - 1)->time >= start && (first - 1)->time < start + period) --first;
    records::Candle out = *first;
    out.time = start;
    // The loop visits the first minute too, so its copied volume would otherwise count twice.
    out.volume = 0;
    for (auto it = first; it != m1.end(); ++it) {
        out.high = std::max(out.high, it->high);
        out.low = std::min(out.low, it->low);
        out.close = it->close;
        out.volume += it->volume;
    }
    return out;
}

}  // namespace

std::vector<records::Candle> AggregatedCandleCache::update(std::string_view symbol, std::string_view timeframe,
                                                           std::span<const records::Candle> m1) {
    const auto minutes = executor::timeframe_to_minutes(timeframe);
    if (!minutes || *minutes <= 1) return {m1.begin(), m1.end()};
    const std::int64_t period = static_cast<std::int64_t>(*minutes) * 60'000;
    std::lock_guard lock(mutex_);
    auto& entry = map_[fmt::format("{}::{}", symbol, timeframe)];
    const std::uint64_t n = m1.size();
    const std::int64_t first_m1 = m1.empty() ? 0 : m1.front().time;
    const std::int64_t first_agg = entry.candles.empty() ? 0 : entry.candles.front().time;
    bool incremental = entry.count > 0 && first_m1 == first_agg && n <= entry.count + 1 && !m1.empty();
    if (incremental) {
        const records::Candle& last = m1.back();
        // Rounds down to the bucket start: with a five-minute period of 300000, a last minute at
        // 720000 gives 2 * 300000 = 600000.
        const std::int64_t bucket = last.time >= 0 ? last.time / period * period : 0;
        if (entry.candles.empty() || entry.candles.back().time < bucket)
            entry.candles.push_back(fold_last_bucket(m1, bucket, period));
        else if (entry.candles.back().time == bucket)
            entry.candles.back() = fold_last_bucket(m1, bucket, period);
        else
            incremental = false;  // the last minute lies before the last bucket
    }
    if (!incremental) entry.candles = executor::aggregate_candles(m1, *minutes);
    entry.count = n;
    // The returned copy is made while the lock is still held.
    return entry.candles;
}

bool AggregatedCandleCache::contains(std::string_view symbol, std::string_view timeframe) const {
    std::lock_guard lock(mutex_);
    return map_.contains(fmt::format("{}::{}", symbol, timeframe));
}

void AggregatedCandleCache::clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
}

}  // namespace zz::engine
