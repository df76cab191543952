#pragma once
// The history front of the storage engine: saves every record of a history
// update and loads one account's closed positions or completed orders, the
// records cached by this process first, then its shard's rows newest first.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "account/trademanager/storage/storage_engine.hpp"
#include "records/history.hpp"

namespace zz::trademanager::storage {

class HistoryStorage {
public:
    explicit HistoryStorage(std::shared_ptr<StorageEngine> engine) : engine_(std::move(engine)) {}

    [[nodiscard]] std::expected<void, std::string> save_history_records(const records::HistoryUpdate& update);
    [[nodiscard]] std::expected<std::vector<records::ClosedPosition>, std::string> load_closed_positions(
        std::uint64_t account);
    [[nodiscard]] std::expected<std::vector<records::CompletedOrder>, std::string> load_completed_orders(
        std::uint64_t account);

    const std::shared_ptr<StorageEngine>& engine() const { return engine_; }

private:
    std::shared_ptr<StorageEngine> engine_;
};

}  // namespace zz::trademanager::storage
