/*
 * Keeps one process-wide event handle under a mutex. Readers get their own shared_ptr copy, which
 * keeps a replaced sink alive while they use it; before the first set the copy is null.
 */
#include <mutex>

#include "runtime/event_sink.hpp"

namespace zz {
namespace {
std::mutex g_handle_mutex;
AppHandle& handle_slot() {
    static auto* slot = new AppHandle();
    return *slot;
}
}  // namespace

void set_app_handle(AppHandle handle) {
    std::lock_guard lock(g_handle_mutex);
    handle_slot() = std::move(handle);
}

AppHandle app_handle() {
    std::lock_guard lock(g_handle_mutex);
    return handle_slot();
}

}  // namespace zz
