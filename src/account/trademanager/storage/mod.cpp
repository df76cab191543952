#include "account/trademanager/storage/mod.hpp"

#include <mutex>

namespace zz::trademanager::storage {
namespace {
std::mutex g_mutex;
bool g_made = false;
}  // namespace

StoragePair init_storage(StorageOptions options) {
    auto engine = StorageEngine::create(std::move(options));
    return {engine, std::make_shared<HistoryStorage>(engine)};
}

const StoragePair& global_storage() {
    // Never destroyed: a history sync still running on a detached worker at
    // exit would otherwise read a destroyed store.
    static const auto* pair = new StoragePair([] {
        std::lock_guard lock(g_mutex);
        g_made = true;
        return init_storage();
    }());
    return *pair;
}

bool drain_global_storage(std::chrono::milliseconds bound) {
    {
        std::lock_guard lock(g_mutex);
        if (!g_made) return true;
    }
    return global_storage().engine->drain(bound);
}

}  // namespace zz::trademanager::storage
