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
        open = c;
        open->time = start;
    }
    if (open) out.push_back(*open);
}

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
    if (it == map_.end() || it->second->empty() || it->second->back().time != candle.time) return;
    writable(key).back() = candle;
}

void M1Cache::merge(std::string_view symbol, std::vector<Candle> block) {
    if (block.empty()) return;
    const auto key = normalize_symbol_key(symbol);
    const std::int64_t first = block.front().time, last = block.back().time;
    std::unique_lock lock(mutex_);
    auto merged = std::make_shared<std::vector<Candle>>();
    if (auto it = map_.find(key); it != map_.end())
        for (const Candle& c : *it->second)
            if (c.time < first || c.time > last) merged->push_back(c);
    merged->insert(merged->end(), block.begin(), block.end());
    std::stable_sort(merged->begin(), merged->end(),
                     [](const Candle& a, const Candle& b) { return a.time < b.time; });
    merged->erase(std::unique(merged->begin(), merged->end(),
                              [](const Candle& a, const Candle& b) { return a.time == b.time; }),
                  merged->end());
    map_[key] = std::move(merged);
}

void M1Cache::prune(std::string_view symbol, std::size_t keep) {
    const auto key = normalize_symbol_key(symbol);
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || it->second->size() <= keep) return;
    const auto& list = *it->second;
    it->second = std::make_shared<std::vector<Candle>>(list.end() - static_cast<std::ptrdiff_t>(keep), list.end());
    base::log::out("🧹 [Executor Pruner] Pruned M1 cache for {} down to {} candles", key, keep);
}

std::vector<Candle> M1Cache::snapshot(std::string_view symbol) const {
    auto list = get(symbol);
    return list ? *list : std::vector<Candle>{};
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
}

void M1Cache::clear() {
    std::unique_lock lock(mutex_);
    map_.clear();
}

M1Cache& process_m1_cache() {
    static M1Cache cache;
    return cache;
}

}  // namespace zz::executor
