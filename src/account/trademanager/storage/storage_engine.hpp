#pragma once
// The encrypted trade-history store: records are sealed with AES-256-GCM
// (blob = 12-byte nonce, ciphertext, 16-byte tag, no associated data), kept
// at once in a blob cache and written later by one background writer into
// SQLite shards (shard_000.db .. shard_009.db per provider folder, account
// mod 10).
//
// Each account's records are sealed under a key derived (HKDF-SHA256, the
// account's decimal text as info) from a random master key of this
// installation, kept in a 0600 file in the user's data folder. Blobs sealed
// by older builds under the digest of the account's number, of a connection's
// key material or of the storage seed are still opened, and resealed.
//
// Each shard keeps a check value of the master key its rows are sealed under.
// A key file that exists but cannot be read, or a missing one while some shard
// holds rows under another key, leaves the history read-only for the run:
// records are sealed under a key of this run and kept in memory only, so no
// row on disk is overwritten by one that the real key cannot open.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "records/binary.hpp"

struct sqlite3;

namespace zz::trademanager::storage {

using Bytes = std::vector<std::uint8_t>;
using Key256 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kShardCount = 10;
inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// "shard_000.db" .. "shard_009.db".
std::string shard_file_name(std::size_t n);
// The account a record key carries in its second ":" piece.
std::optional<std::uint64_t> account_from_key(std::string_view key);
// The shard of a key: its account mod 10, else the zero-keyed SipHash-1-3 of
// the key's bytes and 0xFF, mod 10.
std::size_t shard_for_key(std::string_view key);
// Documents/Zuzorir/cache/{folder}/trademanager, by the documents folder,
// else the home folder's "Documents", else "../Zuzorir_data/cache/{}/trademanager".
std::filesystem::path default_shard_folder(const std::string& provider_folder);
// The installation's master key file in the user's data folder.
std::optional<std::filesystem::path> default_master_key_file();
// Reads the master key, creating it (random, mode 0600) when missing.
[[nodiscard]] std::expected<Key256, std::string> load_or_create_master_key(const std::filesystem::path& file);
// The check value a shard keeps of the key its rows are sealed under.
Bytes key_check_value(const Key256& master);
// Why a shard's write-ahead log would lose committed transactions if SQLite
// opened it (a frame that fails its checksum before a later commit, a
// damaged header); nullopt for a sound, missing or merely unfinished log.
std::optional<std::string> wal_damage(const std::filesystem::path& wal_file);
// Renames a shard file and its "-wal" and "-shm" to the name plus
// ".bad-<time>"; the new name, or nullopt when a rename failed.
std::optional<std::string> set_shard_aside(const std::filesystem::path& db_file);

// One shard database (a file, or an in-memory fallback); one connection,
// shared by the writer and the loads under its mutex.
class Shard {
public:
    ~Shard();
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
    [[nodiscard]] static std::expected<std::shared_ptr<Shard>, std::string> open(const std::string& path);
    [[nodiscard]] std::expected<void, std::string> exec(const char* sql);
    // Writes the log's transactions into the database file and empties the log.
    [[nodiscard]] std::expected<void, std::string> checkpoint();
    [[nodiscard]] std::expected<void, std::string> put(const std::string& key, const Bytes& blob, std::int64_t now_ns);
    [[nodiscard]] std::expected<std::vector<std::pair<std::string, Bytes>>, std::string> select_like(
        const std::string& pattern);
    bool in_memory() const { return in_memory_; }
    // The key check value stamped on this shard, if any.
    [[nodiscard]] std::expected<std::optional<Bytes>, std::string> key_check();
    // Stamps `value` unless the shard already holds one; returns the one it holds.
    [[nodiscard]] std::expected<Bytes, std::string> stamp_key_check(const Bytes& value);

private:
    Shard(sqlite3* db, bool in_memory) : db_(db), in_memory_(in_memory) {}
    std::mutex mutex_;
    sqlite3* db_;
    bool in_memory_;
    std::optional<Bytes> stamped_;
};
using ShardList = std::vector<std::shared_ptr<Shard>>;

struct StorageOptions {
    // The provider folder of this moment; default: the current storage account's folder.
    std::function<std::string()> provider_folder;
    // Where a provider folder's shard files lie; default: `default_shard_folder`.
    std::function<std::filesystem::path(const std::string&)> shard_folder;
    // Default: `default_master_key_file`.
    std::optional<std::filesystem::path> master_key_file;
    // The seed older builds sealed under before a connection set a key;
    // default: the ZZ_HISTORY_STORAGE_SEED setting, else the built-in text.
    std::optional<std::string> seed;
    std::chrono::milliseconds interval{100};
    std::size_t batch_size = kBatchSize;
    // False: no writer thread; the owner calls `run_cycle` itself.
    bool background = true;
};

struct PendingWrite {
    std::string key;
    Bytes blob;
    std::string provider;
};

class StorageEngine {
public:
    // Starts the background writer; it stops when the engine goes.
    static std::shared_ptr<StorageEngine> create(StorageOptions options = {});
    ~StorageEngine();
    StorageEngine(const StorageEngine&) = delete;
    StorageEngine& operator=(const StorageEngine&) = delete;

    // A connection's key material: remembered only to open blobs that older
    // builds sealed under its digest.
    void set_encryption_key(std::span<const std::uint8_t> material);

    // Sealed under the key of the account the record key carries.
    [[nodiscard]] std::expected<Bytes, std::string> encrypt_blob(std::string_view record_key,
                                                               std::span<const std::uint8_t> plain) const;
    struct Opened {
        Bytes plain;
        bool legacy = false;  // opened under an older key: reseal it
    };
    [[nodiscard]] std::expected<Opened, std::string> decrypt_blob(std::string_view record_key,
                                                                std::span<const std::uint8_t> blob) const;

    template <class T>
    [[nodiscard]] std::expected<void, std::string> store_encrypted(const std::string& key, const T& record) {
        Bytes plain;
        try {
            plain = records::encode_record(record);
        } catch (const std::exception& e) {
            return std::unexpected(std::string("Serialization error: ") + e.what());
        }
        return store_plain(key, plain);
    }
    [[nodiscard]] std::expected<void, std::string> store_plain(const std::string& key,
                                                             std::span<const std::uint8_t> plain);
    void store_blob(const std::string& key, Bytes blob);
    void enqueue_write(std::string key, Bytes blob);

    [[nodiscard]] std::expected<ShardList, std::string> open_shards(const std::string& provider_folder);
    [[nodiscard]] static std::expected<std::vector<std::pair<std::string, Bytes>>, std::string> query_storage_prefix(
        Shard& shard, std::string_view prefix, std::uint64_t account);

    std::string provider_folder() const;
    // The cached blobs whose key begins with `prefix`, in key order.
    std::vector<std::pair<std::string, Bytes>> cached_with_prefix(const std::string& prefix) const;
    bool cached(const std::string& key) const;

    // Why the history is read-only this run (empty when it is not).
    std::string key_problem() const;
    bool read_only() const;

    // Writes still queued.
    std::size_t pending_writes() const;
    // Waits until the writer has taken and written everything queued so far,
    // or `bound` has passed; true when the queue is empty.
    [[nodiscard]] bool drain(std::chrono::milliseconds bound);
    // Takes up to one batch from the queue and writes it (what the writer
    // does once per interval).
    void run_cycle();

private:
    explicit StorageEngine(StorageOptions options);
    void writer_loop();
    Key256 account_key(std::optional<std::uint64_t> account) const;
    std::vector<Key256> legacy_keys(std::optional<std::uint64_t> account) const;
    void settle_master_key();
    void make_read_only(std::string why);
    bool writable(Shard& shard);

    StorageOptions options_;
    Key256 master_{};
    Key256 seed_key_{};
    Bytes key_check_;
    mutable std::mutex problem_mutex_;
    std::string key_problem_;
    std::atomic<bool> read_only_{false};

    mutable std::mutex cache_mutex_;
    std::map<std::string, Bytes> blob_cache_;
    std::mutex shards_mutex_;
    std::unordered_map<std::string, ShardList> shards_;
    mutable std::mutex key_mutex_;
    std::vector<Key256> connection_keys_;
    mutable std::mutex derived_mutex_;
    mutable std::unordered_map<std::uint64_t, Key256> derived_;

    mutable std::mutex queue_mutex_;
    std::condition_variable queue_cv_;  // wakes drain() and the writer's stop
    std::deque<PendingWrite> queue_;
    std::size_t in_flight_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace zz::trademanager::storage
