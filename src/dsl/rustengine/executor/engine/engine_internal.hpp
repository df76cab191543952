#pragma once
// What the strategy executor's sources share: a live module instance and the
// pieces of a run's summary that both run paths build the same way.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"

namespace zz::executor {

struct ExecutorEngine::Live {
    std::mutex mutex;
    // The thread of a back-test's hold, which keeps `mutex` for its whole
    // replay (its runs then take it no more); none otherwise.
    std::atomic<std::thread::id> held_by{};
    // The instance's lock for this thread: already its own under a hold.
    std::unique_lock<std::mutex> lock() {
        std::unique_lock<std::mutex> l(mutex, std::defer_lock);
        if (held_by.load(std::memory_order_relaxed) != std::this_thread::get_id()) l.lock();
        return l;
    }
    // Set while the instance is being ended: a call of it in progress (a
    // runaway loop) is stopped at once instead of at its deadline.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Under `mutex`: the instance was ended (exit called); no run may use it.
    bool ended = false;
    std::string instance_id;
    std::string symbol;
    std::string timeframe;
    std::shared_ptr<const LoadedStrategy> loaded;
    wasm::Store store;
    wasm::Instance instance;
    wasm::HostContextHandle context;
    std::uint64_t grid_size = 0;
    std::uint64_t bar_count = 0;
    std::int64_t first_bar_time = 0;
    // The revision of the history the last run was on.
    std::uint64_t history_revision = 0;
    bool initialized = false;
    // The module's calls that failed since the last one that did not.
    std::uint64_t failed_in_row = 0;
    // The engine's bridge_bars, for the runs that reach the instance only.
    std::function<void(const wasm::HostContextHandle&, std::span<const Candle>, std::int32_t, const std::string&,
                       std::span<std::uint8_t>, bool)>
        bridge_bars;
};

namespace detail {

// A run resumes near the last bar while the bars grew by at most this many.
inline constexpr std::uint64_t kResumeWindow = 50;

// How one plotted series is shown.
struct SeriesLook {
    std::string name;
    std::string color;
    double width = 0;
    std::optional<std::string> style;
    int type = 0;
    std::optional<std::int32_t> arrow;
};

nlohmann::json default_json(const records::ParameterValue& v);
const char* display_type_text(int t);
void apply_proxy(SeriesLook& look, const std::vector<records::ProxyBufferMapping>& mappings,
                 const std::string& internal_name, const records::BufferDisplaySettings& b);
void apply_overrides(SeriesLook& look, const nlohmann::json& settings, const std::string& buffer_name);

// The default of EngineOptions::post_after: `task` runs on the shared runtime
// once `delay` has passed.
void post_after_on_timer(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace detail
}  // namespace zz::executor
