#pragma once
// The process-wide history storage, created on first use.

#include <chrono>
#include <memory>

#include "account/trademanager/storage/history_storage.hpp"
#include "account/trademanager/storage/storage_engine.hpp"

namespace zz::trademanager::storage {

struct StoragePair {
    std::shared_ptr<StorageEngine> engine;
    std::shared_ptr<HistoryStorage> history;
};

StoragePair init_storage(StorageOptions options = {});
// The process-wide pair.
const StoragePair& global_storage();
// Writes what is still queued, within `bound` (for an orderly quit).
[[nodiscard]] bool drain_global_storage(std::chrono::milliseconds bound);

}  // namespace zz::trademanager::storage
