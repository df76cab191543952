#pragma once
// The indicator executor's own state, shared by its sources: the caches and
// stores, what a live module instance keeps, and what the built-in and the
// compiled run paths both use.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/indicator_runs/lru.hpp"
#include "dsl/rustengine/executor/runtime/module_abi.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"
#include "records/indicator_requests.hpp"
#include "records/tbc.hpp"

namespace zz::executor {

namespace indicator_store {

// Globals and the init flag of a generated indicator sit in the first cells of
// its state; its per-candle series grid follows them.
// its state; its per-candle series grid follows them.
inline constexpr std::uint64_t kStateGlobals = wasm::abi::kGlobalStateValues;
inline constexpr std::uint64_t kResumeWindow = 50;

struct TbcEntry {
    records::TbcBytecode bytecode;
    std::string digest;
};

struct BacktestEntry {
    SharedValues first;
    SharedSeriesSet all;
    SharedNames names;
    bool multi = false;
};

struct AggEntry {
    std::vector<Candle> candles;
    std::uint64_t m1_count = 0;
    // The first one-minute candle the list was built from.
    std::int64_t first_m1 = 0;
    // The revision of the minutes' history it was built from.
    std::uint64_t revision = 0;
};

struct IndicatorLive {
    std::mutex mutex;
    wasm::Store store;
    wasm::Instance instance;
    wasm::HostContextHandle context;
    std::uint64_t grid_size = 0;
    std::uint64_t bar_count = 0;
    std::int64_t first_bar_time = 0;
    bool initialized = false;
    // Candle times of the previous call: a moved window's shift is read off them.
    std::shared_ptr<const std::vector<double>> times;
};

struct CallResult {
    SeriesValues values;
    std::optional<SeriesSet> series;
    std::optional<std::vector<std::string>> names;
    std::vector<std::int64_t> times;
    double module_ms = 0;
    bool multi = false;
    double calc_ms = 0;
};

template <class T>
std::vector<T> drop_front(const std::vector<T>& v, std::size_t d) {
    if (v.size() <= d) return v;
    return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(d), v.end());
}

inline SeriesSet drop_front_each(const SeriesSet& all, std::size_t d) {
    SeriesSet out;
    out.reserve(all.size());
    for (const auto& s : all) out.push_back(drop_front(s, d));
    return out;
}

}  // namespace indicator_store

// The worker threads of batch runs; only the executor's own source needs its
// (large) definition.
struct PoolArena;

struct IndicatorExecutor::Impl {
    IndicatorExecutor& owner;
    explicit Impl(IndicatorExecutor& o);
    ~Impl();

    using TbcEntry = indicator_store::TbcEntry;
    using BacktestEntry = indicator_store::BacktestEntry;
    using AggEntry = indicator_store::AggEntry;
    using IndicatorLive = indicator_store::IndicatorLive;
    using CallResult = indicator_store::CallResult;

    std::shared_mutex tbc_mutex;
    LruMap<std::shared_ptr<const TbcEntry>> tbc{200};
    std::shared_mutex module_mutex;
    LruMap<wasm::Module> modules{100};
    std::shared_mutex extraction_mutex;
    LruMap<std::shared_ptr<const wasm::abi::CandleColumns>> extraction{32};
    mutable std::shared_mutex results_mutex;
    std::unordered_map<std::string, RunResultEntry> results;
    std::shared_mutex backtest_mutex;
    std::unordered_map<std::string, BacktestEntry> backtests;
    mutable std::shared_mutex instances_mutex;
    std::unordered_map<std::string, std::shared_ptr<IndicatorLive>> instances;
    mutable std::shared_mutex registry_mutex;
    std::map<std::string, std::vector<StrategyRequest>> registry;
    mutable std::shared_mutex agg_mutex;
    std::mutex spawn_mutex;
    std::function<void(const std::string&)> spawn;
    std::function<void(const std::string&)> symbol_left;
    std::function<wasm::HostBodyFactory(const wasm::HostContextHandle&)> market_bodies;
    std::unordered_map<std::string, AggEntry> agg;
    ConnectionSlot<EventSink> app;
    std::unique_ptr<PoolArena> arena;  // the batch runs' worker threads

    void emit(std::string_view name, std::string payload) {
        if (auto sink = app.get()) sink->emit(name, std::move(payload));
    }
    void emit_log(std::string event, std::string key, std::string text, std::string instance) {
        nlohmann::ordered_json p;
        p[key] = std::move(text);
        p["instance_id"] = std::move(instance);
        owner.options_.post([this, event = std::move(event), body = p.dump()]() mutable { emit(event, std::move(body)); });
    }

    std::expected<std::shared_ptr<const TbcEntry>, std::string> load_tbc(const std::string& resolved);
    std::expected<CallResult, std::string> call_module(const TbcEntry& entry, const IndicatorRunInput& in,
                                                       const ParameterList& params, std::int32_t start_index,
                                                       const std::string& identity, std::uint64_t state_width);
    std::shared_ptr<IndicatorLive> create_instance(const std::string& key, const wasm::Module& module,
                                                   const wasm::HostContextHandle& ctx, std::uint64_t width,
                                                   std::string& error);
    std::expected<IndicatorSeriesResult, std::string> run_compiled(const IndicatorRunInput& in, const std::string& resolved);
    std::expected<IndicatorSeriesResult, std::string> run_native(const IndicatorRunInput& in, const std::string& resolved);
    std::vector<Candle> candles_for(const std::string& symbol, const std::string& timeframe, const CandleList& m1,
                                    std::uint32_t minutes, std::uint64_t revision);
    void exit_live(IndicatorLive& live);
};

}  // namespace zz::executor
