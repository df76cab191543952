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
#include "dsl/rustengine/executor/runtime/env_imports.hpp"
#include "records/engine_results.hpp"

namespace zz::wasm {

struct ProxyBinding {
    std::string path;
    std::string symbol;
    std::string timeframe;
    std::map<std::string, nlohmann::json> parameters;
    std::shared_ptr<const std::vector<std::vector<double>>> last_result;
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
    std::unordered_map<std::string, FetchCacheEntry> fetch_cache;
    // The instance these functions serve and the run they are in.
    std::string instance_key;
    std::string run_symbol;
    unsigned depth = 0;
};

}  // namespace zz::wasm
