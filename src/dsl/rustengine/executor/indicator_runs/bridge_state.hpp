#pragma once
// What the sub-indicator host functions keep per module instance, inside its
// HostContext (lock the context's mutex for every access).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsl/rustengine/executor/engine/candles.hpp"
#include "dsl/rustengine/executor/indicator_runs/timeframe_fold.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/executor/runtime/env_imports.hpp"
#include "records/engine_results.hpp"

namespace zz::wasm {

struct ProxyBinding {
    std::string path;
    std::string symbol;
    std::string timeframe;
    std::map<std::string, nlohmann::json> parameters;
    std::shared_ptr<const std::vector<std::vector<double>>> last_result;
    // The last list of last_result found to be one the built-in indicators
    // made (see indicators::sole_owned).
    std::weak_ptr<const std::vector<std::vector<double>>> owned_seen;
    // Looked up at the first fetch: the binding's minutes, its built-in
    // indicator and that one's one-bar continuation (none where it has no
    // such form), with which a resumed run's fetch updates the newest bar
    // of last_result in place instead of computing a result again.
    bool resolved = false, native_resolved = false;
    std::uint32_t minutes = 1;
    const indicators::NativeIndicator* native = nullptr;
    std::unique_ptr<indicators::SeriesUpdater> updater;
    // The built-in indicator's lookbacks where its values are read from
    // their own windows of bars alone (see NativeIndicator::window_lookbacks).
    std::vector<std::size_t> lookbacks;
    // The BridgeState::bars_version last_result was brought up to.
    std::uint64_t fresh_for = 0;
    // The module's feed of this binding, where the bars handed over before a
    // resumed tick also bring the newest values of its first feed_buffers
    // buffers: at feed_at (a guest address; 0: no feed) the start index and
    // the count of values, then feed_stride values per buffer.
    std::uint32_t feed_at = 0, feed_buffers = 0, feed_stride = 0;
};

struct FetchCacheEntry {
    std::int32_t stamp = 0;
    records::IndicatorSeriesResult result;
};

struct BridgeState {
    std::string native_source;
    std::map<std::string, nlohmann::json> native_parameters;
    std::map<std::string, nlohmann::json> custom_parameters;
    std::unordered_map<std::string, ProxyBinding> proxies;
    executor::CandleList candles;
    // A strategy's own copy of its bars, which `candles` points at while a
    // tick runs; grown at its end from tick to tick.
    std::shared_ptr<std::vector<executor::Candle>> strategy_bars;
    std::int32_t start_index = 0;
    std::unordered_map<std::uint32_t, executor::CandleList> timeframe_candles;
    // The other timeframes a strategy reads, by minutes: folded from every
    // window of bars it is handed from its first read on.
    std::map<std::uint32_t, executor::TimeframeFold> folds;
    std::unordered_map<std::string, FetchCacheEntry> fetch_cache;
    // Counts the changes of the bars read (each clears fetch_cache).
    std::uint64_t bars_version = 1;
    // Where the bars of version `moved_for` are those of the version before
    // moved on: `moved_dropped` bars gone from the front, then the first
    // `moved_settled` the same as the old ones from there on, of `moved_from`
    // old bars in all. A result of the old bars read from windows alone is
    // then shifted instead of computed again.
    std::uint64_t moved_for = 0;
    std::size_t moved_dropped = 0, moved_settled = 0, moved_from = 0;
    // The instance these functions serve and the run they are in.
    std::string instance_key;
    std::string run_symbol;
    unsigned depth = 0;
};

}  // namespace zz::wasm
