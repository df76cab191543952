#pragma once
// The built-in indicators: one stateless object per id behind a three-call
// interface, held in a process-wide registry built on first use.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsl/rustengine/executor/indicators/records.hpp"
#include "records/candle.hpp"

namespace zz::indicators {

using Series = std::vector<double>;
using SeriesList = std::vector<Series>;
using Params = std::map<std::string, nlohmann::json>;
using PreviousSeries = std::shared_ptr<const SeriesList>;
using SharedTimes = std::shared_ptr<const std::vector<std::uint64_t>>;

// Series lists and candle times that the built-in indicators make are
// allocated mutable and marked by their deleter. An update handed the only
// reference to one (moved in, nobody else holding it) may then grow it in
// place instead of copying the whole history; anything else is only read.
struct OwnedDeleter {
    template <class T>
    void operator()(const T* p) const { delete p; }
};
inline PreviousSeries make_series_list(SeriesList&& s) { return PreviousSeries(new SeriesList(std::move(s)), OwnedDeleter{}); }
inline SharedTimes make_times(std::vector<std::uint64_t>&& t) {
    return SharedTimes(new std::vector<std::uint64_t>(std::move(t)), OwnedDeleter{});
}
// The object behind `p` for in-place use: only where `p` is its sole holder
// and it was made mutable above (so no reader can see it change); else null.
template <class T>
T* sole_owned(const std::shared_ptr<const T>& p) {
    if (!p || p.use_count() != 1 || !std::get_deleter<OwnedDeleter>(p)) return nullptr;
    // Whatever the last other holder read happens before what we write now.
    std::atomic_thread_fence(std::memory_order_acquire);
    return const_cast<T*>(p.get());
}
// The same for a caller that asks of one list tick after tick: the deleter,
// found by its type, is looked for once a list. `seen` holds the control
// block of the last list found made here, so no other list can come to
// stand at its address while it is remembered.
template <class T>
T* sole_owned(const std::shared_ptr<const T>& p, std::weak_ptr<const T>& seen) {
    if (!p || p.use_count() != 1) return nullptr;
    if (seen.owner_before(p) || p.owner_before(seen)) {
        if (!std::get_deleter<OwnedDeleter>(p)) return nullptr;
        seen = p;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return const_cast<T*>(p.get());
}

// The one-bar continuation of a result's series held by one caller whose
// candle history only grows at its end: each call gives the newest bar's
// values, bit for bit what an incremental compute from the bar before gives,
// without building the rest of a result again. Kept by the caller between
// calls (it may hold what the arithmetic carries from bar to bar).
class SeriesUpdater {
public:
    virtual ~SeriesUpdater() = default;
    // `series` holds the previous call's values: one per bar before the
    // newest, and the newest's too when the newest bar is the one updated
    // last time. Writes the newest bar's values in place; false, touching
    // nothing, where it cannot go on (the caller then computes).
    virtual bool update(std::span<const records::Candle> candles, SeriesList& series) = 0;
    // How far past the newest candle's time the series' last values stand
    // (a projection ahead of the bars), in milliseconds on this timeframe.
    virtual std::int64_t time_ahead(std::string_view /*timeframe*/) const { return 0; }
    // The caller wrote the series itself since the last call (a compute
    // instead of an update): the next call reads them as they are.
    virtual void series_replaced() {}
    // Every value of a full run over the candles, bit for bit, written into
    // `series` (fitted to them; its room is reused), and what the arithmetic
    // carries set so that the next update goes on from there: one pass where
    // a compute and the update after it would each read every bar. False
    // where it has no such form for these candles (the caller computes);
    // `series` is then left as it was.
    virtual bool fill(std::span<const records::Candle> /*candles*/, SeriesList& /*series*/) { return false; }
};

class NativeIndicator {
public:
    // Its one-bar continuation for these parameters; none where it has no
    // such form (the caller computes every update).
    virtual std::unique_ptr<SeriesUpdater> updater(const Params&) const { return nullptr; }
    // Where each output series' value at a bar is computed from that bar and
    // the `lookback - 1` bars before it alone (the first `lookback - 1`
    // values NaN), the lookback of each series in order; empty otherwise.
    // A window of bars that loses bars at its front then keeps every other
    // value it had (see shift_window).
    virtual std::vector<std::size_t> window_lookbacks(const Params&) const { return {}; }
    virtual ~NativeIndicator() = default;
    // The registry key.
    virtual std::string_view name() const = 0;
    // A fresh description on every call.
    virtual IndicatorMetadata metadata() const = 0;
    // Fails (error text) only where an indicator cannot run on its inputs,
    // e.g. a zero period that would divide by nothing or a malformed
    // previous run. A previous series moved in as its only reference is
    // taken over (grown in place); a copied one is left as it is.
    virtual std::expected<IndicatorSeriesResult, std::string> compute(
        const Params& params, const std::optional<nlohmann::json>& display_settings,
        std::span<const records::Candle> candles, const std::string& symbol,
        const std::string& timeframe, const std::string& instance_id, std::int32_t start_index,
        PreviousSeries previous_series) const = 0;
};

// The series of a full run over a window of bars, fitted to the window moved
// on: `dropped` bars left at its front and the first `settled` bars of the new
// window are the old window's bars from `dropped` on, unchanged. Each series
// keeps the values of those bars (the first `lookback - 1` of the new window
// NaN again) and ends there: a compute from `settled` on completes them as a
// full run over the new window would. False, touching nothing, where the
// lookbacks do not fit the series.
bool shift_window(SeriesList& series, std::span<const std::size_t> lookbacks, std::size_t dropped,
                  std::size_t settled);

// Entries in their fixed insertion order; lookups that scan use this order,
// so their outcome never depends on hashing.
class NativeIndicatorRegistry {
public:
    explicit NativeIndicatorRegistry(std::vector<std::unique_ptr<NativeIndicator>> entries);
    const std::vector<std::unique_ptr<NativeIndicator>>& entries() const { return entries_; }
    const NativeIndicator* exact(std::string_view id) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<std::unique_ptr<NativeIndicator>> entries_;
    std::map<std::string, const NativeIndicator*, std::less<>> by_id_;
};

const NativeIndicatorRegistry& native_indicator_registry();

const NativeIndicator* find_native_indicator(const NativeIndicatorRegistry& registry,
                                             std::string_view reference);

std::vector<std::pair<std::string, IndicatorMetadata>> list_native_indicators(
    const NativeIndicatorRegistry& registry);

}  // namespace zz::indicators
