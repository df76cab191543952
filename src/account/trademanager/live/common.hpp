#pragma once
// What every live store of one trade manager shares: the application-handle
// slot through which events leave, the symbol registry that gives prices
// their digits, and the clocks (injectable so that windows can be tested).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/event_sink.hpp"

namespace zz::trademanager {

// One guarded optional application handle; every store of a manager holds
// the same slot. A null handle means "not set".
struct AppHandleSlot {
    std::mutex mutex;
    AppHandle handle;
};
using SharedAppSlot = std::shared_ptr<AppHandleSlot>;

// What the trade manager reads of a symbol's metadata record.
struct SymbolInfo {
    std::int32_t digits = 0;
    double contract_size = 0;
    std::string base_asset;
    std::string quote_asset;
    int asset_class = 0;  // 0 forex, 1 crypto, 2 indices, 3 commodities, 4 stocks, 5 futures
};

// The process-wide symbol metadata registry, implemented above this layer.
// The implementation normalises the symbol text ("EUR/USD" finds "EURUSD").
class SymbolRegistry {
public:
    virtual ~SymbolRegistry() = default;
    virtual std::optional<SymbolInfo> get_symbol_metadata(std::string_view symbol) const = 0;
};

void set_symbol_registry(std::shared_ptr<const SymbolRegistry> registry);
std::optional<SymbolInfo> get_symbol_metadata(std::string_view symbol);

// How long a removed order or closed position is kept from coming back
// through a late update.
inline constexpr std::int64_t kBlockMs = 5000;

// round(x * 10^digits) / 10^digits, halves away from zero.
double round_to_digits(double x, std::int32_t digits);
inline void round_opt(std::optional<double>& v, std::int32_t digits) {
    if (v) *v = round_to_digits(*v, digits);
}

// Milliseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;
std::int64_t wall_clock_ms();

// Runs a callback once after a delay (on the shared runtime by default).
using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
Scheduler runtime_scheduler();

struct StoreTiming {
    Clock now = wall_clock_ms;
    Scheduler schedule;  // empty: the shared runtime's timer
};

// Emits through the slot while holding it; nothing without a handle.
// Returns false when no handle was set.
bool emit_locked(AppHandleSlot& slot, std::string_view name, std::string payload);

}  // namespace zz::trademanager
