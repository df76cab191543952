/*
 * Supplies the helpers the live stores build on: symbol lookup through a replaceable registry,
 * price rounding, the default clock and timer, and event emission through a slot the caller has
 * locked.
 */
#include "account/trademanager/live/common.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cmath>

#include "runtime/runtime_asio.hpp"

namespace zz::trademanager {
namespace {
std::mutex g_registry_mutex;
std::shared_ptr<const SymbolRegistry>& registry_slot() {
    // Allocated once and not deleted, so the pointer stays usable while other static objects are
    // destroyed at exit.
    static auto* slot = new std::shared_ptr<const SymbolRegistry>();
    return *slot;
}
}  // namespace

void set_symbol_registry(std::shared_ptr<const SymbolRegistry> registry) {
    std::lock_guard lock(g_registry_mutex);
    registry_slot() = std::move(registry);
}

std::optional<SymbolInfo> get_symbol_metadata(std::string_view symbol) {
    std::shared_ptr<const SymbolRegistry> registry;
    {
        std::lock_guard lock(g_registry_mutex);
        // The copy keeps the registry alive during the lookup, which then runs without the lock
        // even if another thread replaces it.
        registry = registry_slot();
    }
    if (!registry) return std::nullopt;
    return registry->get_symbol_metadata(symbol);
}

// With 4 digits 1.23456 becomes 12345.6, then 12346, then 1.2346. Negative digits round left of
// the point: -2 turns 1234 into 1200.
double round_to_digits(double x, std::int32_t digits) {
    double f = 1.0;
    for (std::int32_t i = 0; i < (digits < 0 ? -digits : digits); ++i) f *= 10.0;
    if (digits < 0) f = 1.0 / f;
    return std::round(x * f) / f;
}

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Scheduler runtime_scheduler() {
    return [](std::chrono::milliseconds delay, std::function<void()> fn) {
        auto timer = std::make_shared<boost::asio::steady_timer>(runtime::io(), delay);
        // The handler captures the timer to keep it alive; destroying it earlier would cancel the
        // wait.
        timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
            if (!ec) fn();
        });
    };
}

// The caller must hold slot.mutex. A throwing emit still returns true, because the result only
// tells whether a handle was set.
bool emit_locked(AppHandleSlot& slot, std::string_view name, std::string payload) {
    if (!slot.handle) return false;
    try {
        slot.handle->emit(name, std::move(payload));
    } catch (...) {
        // A failed emission changes nothing in the store.
    }
    return true;
}

}  // namespace zz::trademanager
