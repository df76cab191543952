/*
 * Keeps each symbol's one-minute candles and folds them into longer bars. Readers copy a shared
 * pointer to the list under the shared lock and go on reading without it; writers, under the
 * exclusive lock, change a list only while the map alone holds it and otherwise put a new one in
 * its place. A list handed out by get or held therefore keeps its content for as long as it is
 * held. A merge that rewrites held history, an erase and a clear also move the revision on, which
 * is how a caller learns that results computed earlier no longer fit.
 */
#include "dsl/rustengine/executor/engine/candles.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>

#include "account/manager/symbol_registry.hpp"
#include "dsl/rustengine/executor/indicators/timeframe.hpp"
#include "base/log.hpp"

namespace zz::executor {

std::string normalize_symbol_key(std::string_view symbol) {
    return market::SymbolMetadataRegistry::normalize_key(symbol);
}

std::optional<std::uint32_t> timeframe_to_minutes(std::string_view timeframe) {
    auto [ok, minutes] = indicators::timeframe_to_minutes(timeframe);
    if (!ok) return std::nullopt;
    return minutes;
}

std::vector<Candle> aggregate_candles(std::span<const Candle> m1, std::uint32_t minutes) {
    std::vector<Candle> out;
    aggregate_candles_into(m1, minutes, out);
    return out;
}

// Only neighbours are compared, so the input must be in time order: a bucket met again later would
// open a second bar. `out` is cleared first and so must not be the storage `m1` looks into. Three
// candles of one bucket with volumes 3, 4 and 2 give one bar of volume 9, with the first one's
// open and the last one's close.
void aggregate_candles_into(std::span<const Candle> m1, std::uint32_t minutes, std::vector<Candle>& out) {
    out.clear();
    if (minutes <= 1) {
        out.assign(m1.begin(), m1.end());
        return;
    }
    std::optional<Candle> open;
    for (const Candle& c : m1) {
        const std::int64_t start = indicators::bucket_start_ms(c.time, minutes);
        if (open && open->time == start) {
            if (c.high > open->high) open->high = c.high;
            if (c.low < open->low) open->low = c.low;
            open->close = c.close;
            open->volume += c.volume;
            continue;
        }
        if (open) out.push_back(*open);
        // The bucket's first candle supplies the open price, and its time is moved back to the
        // bucket's start even when that minute itself has no candle.
        open = c;
        open->time = start;
    }
    // The last bucket is written whether or not it is complete, so the newest bar may still be
    // forming.
    if (open) out.push_back(*open);
}

// Copy on write: a use count above 1 means a reader still holds the list, so the map gets a copy
// to change. The caller must hold mutex_ exclusively, otherwise a reader could take the list
// between the count and the write.
std::vector<Candle>& M1Cache::writable(const std::string& key) {
    auto& slot = map_[key];
    if (!slot) slot = std::make_shared<std::vector<Candle>>();
    else if (slot.use_count() > 1) slot = std::make_shared<std::vector<Candle>>(*slot);
    return *slot;
}

void M1Cache::append(std::string_view symbol, const Candle& candle) {
    const auto key = normalize_symbol_key(symbol);
    std::unique_lock lock(mutex_);
    writable(key).push_back(candle);
}

void M1Cache::update_last(std::string_view symbol, const Candle& candle) {
    const auto key = normalize_symbol_key(symbol);
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    // Tested before writable() is called, so a candle that does not match neither creates an entry
    // nor causes a copy of the list.
    if (it == map_.end() || it->second->empty() || it->second->back().time != candle.time) return;
    writable(key).back() = candle;
}

bool M1Cache::merge(std::string_view symbol, std::vector<Candle> block) {
    if (block.empty()) return false;
    const auto key = normalize_symbol_key(symbol);
    const auto earlier = [](const Candle& a, const Candle& b) { return a.time < b.time; };
    const auto same_time = [](const Candle& a, const Candle& b) { return a.time == b.time; };
    // The sort is stable and unique keeps the first of equals, so of two candles with the same
    // time in the block the one given first stays.
    std::stable_sort(block.begin(), block.end(), earlier);
    block.erase(std::unique(block.begin(), block.end(), same_time), block.end());
    const std::int64_t first = block.front().time, last = block.back().time;
    std::unique_lock lock(mutex_);
    auto merged = std::make_shared<std::vector<Candle>>();
    bool replaced = false;
    if (auto it = map_.find(key); it != map_.end() && !it->second->empty()) {
        const auto& held = *it->second;
        // From the oldest held candle to the newest (that one excluded) the
        // block must say what is held: any candle it rewrites, adds or
        // leaves out there is history replaced.
        const std::int64_t lo = std::max(first, held.front().time), newest = held.back().time;
        // The newest held candle is left out because it may still be forming. With minutes 1 to 5
        // held and a block of 4 to 7, only minute 4 is compared: 5 may differ, and 6 and 7 are
        // mere growth.
        const auto in_block = [&](const Candle& c) { return c.time >= lo && c.time <= last && c.time < newest; };
        auto h = std::find_if(held.begin(), held.end(), in_block);
        auto b = std::find_if(block.begin(), block.end(), in_block);
        for (; !replaced; ++h, ++b) {
            // Both lists are walked in step; if one runs out before the other, the block has added
            // or left out a candle in the compared range.
            const bool h_end = h == held.end() || !in_block(*h);
            const bool b_end = b == block.end() || !in_block(*b);
            if (h_end || b_end) {
                replaced = h_end != b_end;
                break;
            }
            replaced = !(h->time == b->time && h->open == b->open && h->high == b->high && h->low == b->low &&
                         h->close == b->close && h->volume == b->volume);
        }
        for (const Candle& c : held)
            if (c.time < first || c.time > last) merged->push_back(c);
    }
    merged->insert(merged->end(), block.begin(), block.end());
    // Held candles from before and after the block were collected together, ahead of it, so the
    // sort is what puts the block in its place between them.
    std::stable_sort(merged->begin(), merged->end(), earlier);
    merged->erase(std::unique(merged->begin(), merged->end(), same_time), merged->end());
    map_[key] = std::move(merged);
    if (replaced) revisions_[key] = ++last_revision_;
    return replaced;
}

void M1Cache::prune(std::string_view symbol, std::size_t keep) {
    const auto key = normalize_symbol_key(symbol);
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || it->second->size() <= keep) return;
    const auto& list = *it->second;
    // The new vector is filled before the assignment lets go of the old one, which `list` refers
    // to. The revision stays as it is, since the candles that remain are unchanged.
    it->second = std::make_shared<std::vector<Candle>>(list.end() - static_cast<std::ptrdiff_t>(keep), list.end());
    base::log::out("🧹 [Executor Pruner] Pruned M1 cache for {} down to {} candles", key, keep);
}

std::vector<Candle> M1Cache::snapshot(std::string_view symbol) const {
    auto list = get(symbol);
    return list ? *list : std::vector<Candle>{};
}

// A symbol without a revision of its own reports the one of the last clear. If clear moves the
// counter from 7 to 8, a symbol that stood at 5 now reports 8. The caller holds mutex_.
std::uint64_t M1Cache::revision_locked(const std::string& key) const {
    auto it = revisions_.find(key);
    return it == revisions_.end() ? cleared_at_ : it->second;
}

M1Cache::Held M1Cache::held(std::string_view symbol) const {
    const auto key = normalize_symbol_key(symbol);
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    return {it == map_.end() ? nullptr : it->second, revision_locked(key)};
}

std::uint64_t M1Cache::revision(std::string_view symbol) const {
    const auto key = normalize_symbol_key(symbol);
    std::shared_lock lock(mutex_);
    return revision_locked(key);
}

CandleList M1Cache::get(std::string_view symbol) const {
    const auto key = normalize_symbol_key(symbol);
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    return it->second;
}

std::expected<std::vector<Candle>, std::string> M1Cache::aggregate_for_timeframe(
    std::string_view symbol, std::string_view timeframe) const {
    // Folding works on the shared list after the lock is released, so a long fold holds up no
    // writer.
    auto list = get(symbol);
    if (!list || list->empty())
        return std::unexpected(fmt::format("No M1 data cached for '{}'. LazyLoader not initialized yet.", symbol));
    auto minutes = timeframe_to_minutes(timeframe);
    if (!minutes) return std::unexpected(fmt::format("Unknown timeframe: '{}'", timeframe));
    auto out = aggregate_candles(*list, *minutes);
    if (out.empty())
        return std::unexpected(
            fmt::format("Aggregation produced 0 candles for {} {} (M1 count: {})", symbol, timeframe, list->size()));
    return out;
}

void M1Cache::erase(std::string_view symbol) {
    const auto key = normalize_symbol_key(symbol);
    CandleList gone;  // freed outside the lock
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return;
    gone = std::move(it->second);
    map_.erase(it);
    // The entry stays in revisions_ although the list is gone, so a list stored later under this
    // key does not come back with the old revision.
    revisions_[key] = ++last_revision_;
}

void M1Cache::clear() {
    std::unique_lock lock(mutex_);
    map_.clear();
    revisions_.clear();
    cleared_at_ = ++last_revision_;
}

M1Cache& process_m1_cache() {
    static M1Cache cache;
    return cache;
}

}  // namespace zz::executor
