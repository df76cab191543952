/*
 * Saves a history update as separately keyed encrypted records and reads them back per account by
 * key prefix. Saving writes one key per closed position, one per completed order and one for the
 * whole update. Loading merges two sources, the engine's cached blobs and then the account's
 * shard, and decrypts and decodes each blob by itself, so an unreadable one is logged and left out
 * while the rest still load.
 */
#include "account/trademanager/storage/history_storage.hpp"

#include <fmt/format.h>
#include "base/log.hpp"

namespace zz::trademanager::storage {
namespace {

template <class T>
std::expected<std::vector<T>, std::string> load_kind(StorageEngine& engine, std::string_view prefix,
                                                     std::uint64_t account) {
    std::vector<T> out;
    // A blob opened under an older key is resealed under the account's key.
    auto take = [&](const std::string& key, const Bytes& blob, std::string_view where) {
        auto opened = engine.decrypt_blob(key, blob);
        if (!opened) {
            base::log::out("⚠️ Failed to decrypt {}{}: {}", key, where, opened.error());
            return;
        }
        auto record = records::decode_record<T>(opened->plain);
        if (!record) {
            base::log::out("⚠️ Failed to deserialize {}{}: {}", key, where, record.error().message);
            return;
        }
        if (opened->legacy)
            if (auto r = engine.store_plain(key, opened->plain); !r)
                base::log::out("⚠️ Failed to reseal {}: {}", key, r.error());
        out.push_back(std::move(*record));
    };
    // The engine hands out a copy of the matching entries, so `take` may reseal into the cache
    // while this loop runs.
    for (const auto& [key, blob] : engine.cached_with_prefix(fmt::format("{}:{}:", prefix, account)))
        take(key, blob, "");
    const std::string folder = engine.provider_folder();
    auto shards = engine.open_shards(folder);
    if (!shards) return std::unexpected(shards.error());
    // The same modulus as in shard_for_key: reading looks in the shard the writer chose for this
    // account.
    auto rows = StorageEngine::query_storage_prefix(*(*shards)[account % kShardCount], prefix, account);
    if (!rows) {
        base::log::out("⚠️ Failed to query SQLite shard for account {} in provider {}: {}", account, folder,
                   rows.error());
        return out;
    }
    for (const auto& [key, blob] : *rows) {
        // LIKE treats "_" as a wildcard: keep only keys of exactly this prefix.
        if (!key.starts_with(fmt::format("{}:{}:", prefix, account))) continue;
        // Already handled in the first loop; taking the row too would return the record twice.
        if (engine.cached(key)) continue;
        take(key, blob, " from SQLite");
    }
    return out;
}

}  // namespace

std::expected<void, std::string> HistoryStorage::save_history_records(const records::HistoryUpdate& u) {
    for (const auto& p : u.closed_positions)
        if (auto r = engine_->store_encrypted(fmt::format("history:{}:{}", u.account_number, p.position_id), p); !r)
            return r;
    for (const auto& o : u.completed_orders)
        if (auto r = engine_->store_encrypted(fmt::format("order_history:{}:{}", u.account_number, o.order_id), o);
            !r)
            return r;
    // Stored last, and the first failure above returns at once: after an error the earlier records
    // stay stored and this one is absent.
    return engine_->store_encrypted(fmt::format("history_update:{}:{}", u.account_number, u.timestamp), u);
}

std::expected<std::vector<records::ClosedPosition>, std::string> HistoryStorage::load_closed_positions(
    std::uint64_t account) {
    return load_kind<records::ClosedPosition>(*engine_, "history", account);
}

std::expected<std::vector<records::CompletedOrder>, std::string> HistoryStorage::load_completed_orders(
    std::uint64_t account) {
    return load_kind<records::CompletedOrder>(*engine_, "order_history", account);
}

}  // namespace zz::trademanager::storage
