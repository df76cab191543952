/*
 * Tests the encrypted trade history from the record key down to the files on disk. HistoryStorage
 * turns an update into keyed records, StorageEngine seals and queues them, and run_cycle writes
 * them to the shard that the account selects. Tests that need a restart destroy one engine and
 * create another over the same folder, so that its answers come from disk and not from the first
 * one's cache. Several tests reach below the engine with plain SQLite, OpenSSL or file access, to
 * prepare old or damaged states and to check what was really stored.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "history_fixture.hpp"

namespace zz::trademanager::test {
namespace {

using storage::Bytes;
using storage::HistoryStorage;
using storage::StorageEngine;

// Saving this makes five rows: three positions, one order and one for the update itself. The
// symbol and comment are distinctive texts that can be searched for in the raw files, and the
// position ids 1 to 3 give each record's index plus one.
records::HistoryUpdate secret_update() {
    records::HistoryUpdate u;
    u.account_number = 50123;
    u.timestamp = 1700000000000;
    for (std::uint64_t i = 1; i <= 3; ++i) u.closed_positions.push_back(closed(i, 1700000000000 + i, "XAUSECRET", "my private note"));
    u.completed_orders.push_back(completed(7, 1700000000100, "XAUSECRET", "my private note"));
    return u;
}

// Seals the way older builds did: AES-256-GCM under SHA-256 of a text.
Bytes legacy_seal(std::string_view material, const Bytes& plain) {
    std::array<std::uint8_t, 32> key{};
    SHA256(reinterpret_cast<const std::uint8_t*>(material.data()), material.size(), key.data());
    // Layout: 12 bytes of nonce, the ciphertext, 16 bytes of tag, so 100 plain bytes become 128.
    // The fill value stays in place as the nonce, which makes the result the same on every run.
    Bytes out(12 + plain.size() + 16, 0x5A);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data());
    EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size()));
    // GCM adds no bytes here, but the tag can be fetched only after this call.
    EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Returns the first column of the first row, or -1 when there is no row. Opening read-only means
// that a wrong path fails instead of creating an empty database.
std::int64_t count_rows(const std::filesystem::path& db_file, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

TEST(HistoryStorageKeys, RecordKeysPickTheirShard) {
    struct Case {
        std::string key;
        std::optional<std::uint64_t> account;
        std::size_t shard;
    };
    // Keys without an account fall back to the zero-keyed SipHash-1-3 of the
    // key's bytes and 0xFF.
    const Case cases[] = {
        {"history:12345678:1", 12345678, 8},
        {"history:0:5", 0, 0},
        {"order_history:+12:3", 12, 2},
        {"history_update:18446744073709551615:1", 18446744073709551615ull, 5},
        {"nocolon", std::nullopt, 0},
        {"history:abc:1", std::nullopt, 3},
        {"history:+:1", std::nullopt, 5},
        {"history::1", std::nullopt, 8},
        {"history:18446744073709551616:1", std::nullopt, 4},
    };
    // Where the account parses, the shard is its last decimal digit: 12345678 goes to 8 and 12 to
    // 2. Account 0 is a real account and not the same as none. A leading plus is accepted but
    // needs digits behind it, and 18446744073709551615 is the largest 64-bit value, so one more
    // counts as no account.
    for (const auto& c : cases) {
        EXPECT_EQ(storage::account_from_key(c.key), c.account) << c.key;
        EXPECT_EQ(storage::shard_for_key(c.key), c.shard) << c.key;
    }
    EXPECT_EQ(storage::shard_file_name(0), "shard_000.db");
    EXPECT_EQ(storage::shard_file_name(9), "shard_009.db");
}

TEST(HistoryStorageCipher, BlobIsNonceCiphertextTagAndRefusesDamage) {
    TempDir dir;
    auto engine = StorageEngine::create(options_in(dir.path));
    const Bytes plain(100, 0x42);
    auto a = engine->encrypt_blob("history:7:1", plain);
    auto b = engine->encrypt_blob("history:7:1", plain);
    ASSERT_TRUE(a && b);
    // The extra 28 bytes are the 12-byte nonce and the 16-byte tag.
    EXPECT_EQ(a->size(), plain.size() + 28);
    EXPECT_NE(*a, *b) << "every blob has a fresh nonce";
    EXPECT_EQ(engine->decrypt_blob("history:7:1", *a)->plain, plain);
    EXPECT_EQ(engine->decrypt_blob("history:7:1", *b)->plain, plain);

    Bytes altered = *a;
    // Byte 20 lies behind the nonce, in the ciphertext, so a single flipped bit there must make
    // the tag check fail.
    altered[20] ^= 1;
    struct Case {
        std::string key;
        Bytes blob;
        std::string error_prefix;
    };
    // Eleven bytes cannot even hold the nonce and get their own error. Twelve and 27 bytes are
    // long enough for it but not for nonce and tag together (28), and fail as a decryption.
    const Case cases[] = {
        {"history:7:1", Bytes(11, 0), "Invalid ciphertext length"},
        {"history:7:1", Bytes(12, 0), "Decryption failure: "},
        {"history:7:1", Bytes(27, 0), "Decryption failure: "},
        {"history:7:1", altered, "Decryption failure: "},
        // Another account's key does not open it.
        {"history:8:1", *a, "Decryption failure: "},
    };
    // The key is an input to decryption as well: the last case passes an undamaged blob and
    // changes only the account in the key.
    for (const auto& c : cases) {
        auto r = engine->decrypt_blob(c.key, c.blob);
        ASSERT_FALSE(r) << c.blob.size();
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
}

TEST(HistoryStorageShards, RestartReadsTheShardsAndTheFilesHoldNoPlainText) {
    TempDir dir;
    const auto update = secret_update();
    {
        auto engine = StorageEngine::create(options_in(dir.path));
        HistoryStorage history(engine);
        ASSERT_TRUE(history.save_history_records(update));
        ASSERT_TRUE(history.save_history_records(update));  // saved twice: one row per key
        // The queue counts writes, not keys: two saves of five records each.
        EXPECT_EQ(engine->pending_writes(), 10u);
        // Readable before the writer ran, from the blob cache.
        EXPECT_EQ(history.load_closed_positions(50123)->size(), 3u);
        // Ten writes fit into one cycle, so a single call empties the queue.
        engine->run_cycle();
        EXPECT_EQ(engine->pending_writes(), 0u);
        // Cached and stored: each record once.
        EXPECT_EQ(history.load_closed_positions(50123)->size(), 3u);
    }
    const auto folder = dir.path / "Documents/Zuzorir/cache/mt5/50123/trademanager";
    for (std::size_t n = 0; n < storage::kShardCount; ++n)
        EXPECT_TRUE(std::filesystem::exists(folder / storage::shard_file_name(n))) << n;
    // Account 50123 ends in 3, which puts all five rows into this shard.
    const auto shard = folder / "shard_003.db";
    EXPECT_EQ(count_rows(shard, "SELECT COUNT(*) FROM storage"), 5);
    EXPECT_EQ(count_rows(shard, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_storage_updated_at'"), 1);
    // The bound is the update's own timestamp times a million, so row times are on a finer scale
    // than record times. Equal times also show that saving twice before the cycle did not leave a
    // later update time.
    EXPECT_EQ(count_rows(shard, "SELECT COUNT(*) FROM storage WHERE created_at = updated_at AND created_at > 1700000000000000000"), 5);
    EXPECT_EQ(count_rows(shard, "SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
    // Goes through everything in the folder, so logs beside the shards are searched too, if there
    // are any.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string bytes = file_bytes(entry.path());
        EXPECT_EQ(bytes.find("XAUSECRET"), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("private note"), std::string::npos) << entry.path();
    }

    // The first engine and its cache are gone, so these records can only come from the files.
    auto engine = StorageEngine::create(options_in(dir.path));
    HistoryStorage history(engine);
    auto positions = history.load_closed_positions(50123);
    auto orders = history.load_completed_orders(50123);
    ASSERT_TRUE(positions && orders);
    ASSERT_EQ(positions->size(), 3u);
    EXPECT_EQ(orders->size(), 1u);
    // Looks the original up by id, so the test does not depend on the order in which records are
    // loaded.
    for (const auto& p : *positions)
        EXPECT_EQ(p, update.closed_positions[p.position_id - 1]);
    EXPECT_TRUE(history.load_closed_positions(50124)->empty()) << "no records is an empty list";
}

// The shard files alone hold the history once it is written: a trader who
// copies the files (and not the logs beside them) while the program still
// runs, or after it quit without closing them, keeps every row.
TEST(HistoryStorageShards, ShardFilesHoldTheHistoryWithoutTheirLogs) {
    TempDir dir;
    auto engine = StorageEngine::create(options_in(dir.path));
    HistoryStorage history(engine);
    ASSERT_TRUE(history.save_history_records(secret_update()));
    engine->run_cycle();
    const auto shard = dir.path / "Documents/Zuzorir/cache/mt5/50123/trademanager/shard_003.db";
    const auto copy = dir.path / "backup.db";
    // Copied while the engine is still open, and without the log: rows that were only in the log
    // would be missing from the copy.
    std::filesystem::copy_file(shard, copy);
    const auto rows = count_rows(shard, "SELECT COUNT(*) FROM storage");
    // Without this, two empty databases would pass the comparison below.
    EXPECT_GT(rows, 0);
    EXPECT_EQ(count_rows(copy, "SELECT COUNT(*) FROM storage"), rows);
    std::error_code ec;
    // For a missing file file_size returns the largest value, not 0, so this also requires that
    // the log exists.
    EXPECT_EQ(std::filesystem::file_size(shard.string() + "-wal", ec), 0u) << "the log is emptied into the file";
}

// A shard database in WAL mode whose rows (one transaction each) stay in its
// log: the file a program leaves when it is stopped before a checkpoint.
std::filesystem::path logged_shard(const std::filesystem::path& file, int rows) {
    std::filesystem::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Normally the last connection to close moves the log into the database and deletes it. This
    // switch and wal_autocheckpoint=0 below are both needed to keep the rows in the log.
    EXPECT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE storage (key TEXT PRIMARY KEY, data BLOB NOT NULL, created_at INTEGER NOT "
                           "NULL, updated_at INTEGER NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Each statement commits on its own. Two blobs of 3000 bytes do not fit into one page of 4096,
    // so the rows spread over separate pages and the log grows with each insert.
    for (int i = 0; i < rows; ++i) {
        const std::string sql = fmt::format("INSERT INTO storage VALUES ('row:{}', zeroblob(3000), {}, {})", i, i, i);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    // Returns the path of the log, not of the database.
    return file.string() + "-wal";
}

// Flips bits of one byte and leaves the file's length as it is. XOR with a value other than zero
// ensures that the byte really changes, whatever it was.
void damage_at(const std::filesystem::path& file, std::uintmax_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get() ^ 0x5A);
    // Reading moved the shared file position on by one, so it has to be set back; a file stream
    // also needs a seek between reading and writing.
    f.seekp(static_cast<std::streamoff>(at));
    f.put(c);
}

// Which damage to a shard's log would lose committed rows when SQLite opens
// it, and which is only what a stopped writer leaves.
TEST(HistoryStorageShards, DamagedLogsAreToldFromUnfinishedOnes) {
    // A log starts with a 32-byte header, followed by frames of a 24-byte header and one page.
    // Offset 32 + 24 + 200 is thus byte 200 of the first frame's page, and 32 + 4 * kFrame + 24 +
    // 9 is byte 9 of the fifth frame's page.
    constexpr std::uintmax_t kFrame = 24 + 4096;
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        bool damaged;
    };
    const Case cases[] = {
        {"sound", [](const auto&) {}, false},
        {"a page of the first transaction", [](const auto& w) { damage_at(w, 32 + 24 + 200); }, true},
        {"a page of the middle transaction", [](const auto& w) { damage_at(w, 32 + 4 * kFrame + 24 + 9); }, true},
        {"the last commit's page", [](const auto& w) { damage_at(w, std::filesystem::file_size(w) - 100); }, true},
        {"the last commit's frame header", [](const auto& w) { damage_at(w, std::filesystem::file_size(w) - kFrame + 2); }, true},
        {"the header's magic", [](const auto& w) { damage_at(w, 1); }, true},
        {"the header's salt", [](const auto& w) { damage_at(w, 17); }, true},
        {"cut inside its last frame (a writer stopped between a frame's header and its page)",
         [](const auto& w) { std::filesystem::resize_file(w, std::filesystem::file_size(w) - 4096); }, false},
        {"cut inside its header", [](const auto& w) { std::filesystem::resize_file(w, 20); }, false},
        {"emptied by a checkpoint", [](const auto& w) { std::filesystem::resize_file(w, 0); }, false},
    };
    for (const auto& c : cases) {
        // A new folder and log for each case, since the change alters the file.
        TempDir dir;
        const auto wal = logged_shard(dir.path / "shard_000.db", 6);
        // Guards the set-up: had the rows been moved into the database, the offsets used by the
        // cases would miss their targets.
        ASSERT_GT(std::filesystem::file_size(wal), 6 * kFrame) << "the rows did not stay in the log";
        c.change(wal);
        EXPECT_EQ(storage::wal_damage(wal).has_value(), c.damaged) << c.name << ": " << storage::wal_damage(wal).value_or("sound");
    }
}

// A shard whose log is damaged is never opened as an older history: its
// files are kept aside, the fault is reported and the shard starts empty.
TEST(HistoryStorageShards, ShardWithADamagedLogIsReportedAndSetAside) {
    TempDir dir;
    const auto folder = dir.path / "Documents/Zuzorir/cache/mt5/50123/trademanager";
    // The damaged shard has to be in place before the engine is created. It is number 3 because
    // that is a shard the engine opens under this folder.
    const auto wal = logged_shard(folder / "shard_003.db", 6);
    damage_at(wal, 32 + 24 + 200);
    const auto wal_size = std::filesystem::file_size(wal);
    // Covers both creating the engine and opening the shards, so the report is caught whichever of
    // the two prints it.
    testing::internal::CaptureStderr();
    auto engine = StorageEngine::create(options_in(dir.path));
    auto shards = engine->open_shards("mt5/50123");
    const std::string err = testing::internal::GetCapturedStderr();
    // One damaged log does not make opening the whole set fail.
    ASSERT_TRUE(shards) << shards.error();
    EXPECT_NE(err.find("The log of history shard " + (folder / "shard_003.db").string() + " is damaged"), std::string::npos)
        << err;
    std::optional<std::filesystem::path> kept_file, kept_log;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // The end of the name varies, so the files are found by prefix and told apart by suffix; a
        // kept -shm file is passed over.
        if (!name.starts_with("shard_003.db.bad-")) continue;
        if (name.ends_with("-wal")) kept_log = e.path();
        else if (!name.ends_with("-shm")) kept_file = e.path();
    }
    ASSERT_TRUE(kept_file && kept_log) << err;
    // SQLite finds a log by the database's name plus -wal, so the two must be renamed alike to
    // remain a pair.
    EXPECT_EQ(kept_log->string(), kept_file->string() + "-wal");
    EXPECT_EQ(std::filesystem::file_size(*kept_log), wal_size) << "the damaged log is kept as it was";
    // A count of 0, unlike an error, shows that a new file with the table took the old one's
    // place.
    EXPECT_EQ(count_rows(folder / "shard_003.db", "SELECT COUNT(*) FROM storage"), 0);
    EXPECT_EQ(storage::wal_damage(folder / "shard_003.db-wal"), std::nullopt);
}

TEST(HistoryStorageShards, WrongMasterKeyLogsEachRecordAndSkipsIt) {
    TempDir dir;
    {
        auto engine = StorageEngine::create(options_in(dir.path));
        ASSERT_TRUE(HistoryStorage(engine).save_history_records(secret_update()));
        engine->run_cycle();
    }
    // Same shards, different key file.
    auto engine = StorageEngine::create(options_in(dir.path, "mt5/50123", "another.key"));
    HistoryStorage history(engine);
    StdoutCapture out;
    auto positions = history.load_closed_positions(50123);
    // Taken before the assertions, so that their messages go to the normal output.
    const std::string log = out.take();
    ASSERT_TRUE(positions) << "the load itself succeeds";
    EXPECT_TRUE(positions->empty());
    for (int id = 1; id <= 3; ++id)
        EXPECT_NE(log.find(fmt::format("⚠️ Failed to decrypt history:50123:{}", id)), std::string::npos) << log;
}

TEST(HistoryStorageShards, RowsSealedUnderTheOlderKeysAreReadAndResealed) {
    TempDir dir;
    auto engine = StorageEngine::create(options_in(dir.path));
    // The shards are opened by hand to put rows in directly, past the engine's own sealing and its
    // write queue.
    auto shards = engine->open_shards("mt5/50123");
    ASSERT_TRUE(shards);
    const auto by_account = closed(1, 100), by_seed = closed(2, 200), by_material = closed(3, 300);
    struct Row {
        std::string key;
        std::string material;
        records::ClosedPosition record;
    };
    // One row for each older kind of key text: the account number, the seed from options_in, and a
    // text set through set_encryption_key.
    const Row rows[] = {{"history:50123:1", "50123", by_account},
                        {"history:50123:2", "a test seed", by_seed},
                        {"history:50123:3", "4711", by_material}};
    const std::string material = "4711";
    // Must be the same text as in the third row, and must be set before loading. The span covers
    // the characters without a terminating zero.
    engine->set_encryption_key(std::span(reinterpret_cast<const std::uint8_t*>(material.data()), material.size()));
    for (const auto& r : rows)
        ASSERT_TRUE((*shards)[3]->put(r.key, legacy_seal(r.material, records::encode_record(r.record)), 1));

    HistoryStorage history(engine);
    // Loading is what starts the resealing: it opens the rows with the older keys, and the cycle
    // below writes them back.
    auto loaded = history.load_closed_positions(50123);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), 3u);
    engine->run_cycle();
    for (const auto& r : rows) {
        // The full key has no wildcard in it, so the pattern matches just this row.
        auto stored = (*shards)[3]->select_like(r.key);
        ASSERT_TRUE(stored && stored->size() == 1u);
        // The blob is read back from the shard, so the legacy flag speaks for what is stored and
        // not for a cached copy.
        auto opened = engine->decrypt_blob(r.key, stored->front().second);
        ASSERT_TRUE(opened) << r.key;
        EXPECT_FALSE(opened->legacy) << r.key << " is resealed under the account's key";
    }
}

// A key file that is damaged or gone while the shards hold rows: nothing on
// disk is resealed under a key of the run, and the original key, put back,
// opens every row.
TEST(HistoryStorageMasterKey, LostKeyLeavesTheRowsForTheRestoredKey) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        bool kept_aside;
    };
    const Case cases[] = {
        {"truncated", [](const auto& f) { std::filesystem::resize_file(f, 16); }, true},
        {"empty", [](const auto& f) { std::filesystem::resize_file(f, 0); }, true},
        {"deleted", [](const auto& f) { std::filesystem::remove(f); }, false},
    };
    // Every case goes through three engines: one writes rows under the good key, one starts
    // without it, and one starts after the key is put back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto key_file = dir.path / "data/master.key";
        const auto update = secret_update();
        {
            auto engine = StorageEngine::create(options_in(dir.path));
            ASSERT_TRUE(HistoryStorage(engine).save_history_records(update));
            engine->run_cycle();
            EXPECT_FALSE(engine->read_only());
        }
        // Read before the damage, as this copy is what gets restored at the end.
        const std::string original = file_bytes(key_file);
        ASSERT_EQ(original.size(), 32u);
        c.damage(key_file);
        {
            testing::internal::CaptureStderr();
            auto engine = StorageEngine::create(options_in(dir.path));
            const std::string told = testing::internal::GetCapturedStderr();
            // Known as soon as the engine is created, before any load or save.
            EXPECT_TRUE(engine->read_only());
            EXPECT_NE(told.find("Trade history is read-only"), std::string::npos) << told;
            EXPECT_NE(told.find(key_file.string()), std::string::npos) << told;
            HistoryStorage history(engine);
            // The old rows are still there but cannot be opened, so the list is empty and the load
            // is no error.
            EXPECT_TRUE(history.load_closed_positions(50123)->empty());
            // Rewritten in this run: readable now, never written over the old rows.
            ASSERT_TRUE(history.save_history_records(update));
            EXPECT_EQ(history.load_closed_positions(50123)->size(), 3u);
            // Nothing is queued, so the cycle that follows has nothing to write over the old rows.
            EXPECT_EQ(engine->pending_writes(), 0u);
            engine->run_cycle();
        }
        std::vector<std::filesystem::path> aside;
        for (const auto& e : std::filesystem::directory_iterator(dir.path / "data"))
            if (e.path().filename().string().starts_with("master.key.bad-")) aside.push_back(e.path());
        // Only a file that still exists can be moved aside; the deleted one leaves no trace.
        EXPECT_EQ(aside.size(), c.kept_aside ? 1u : 0u);
        EXPECT_FALSE(std::filesystem::exists(key_file)) << "no new key while rows are sealed under the old one";

        // The temporary stream is closed at the end of this statement, so the key is complete on
        // disk before the engine reads it.
        std::ofstream(key_file, std::ios::binary) << original;
        auto engine = StorageEngine::create(options_in(dir.path));
        EXPECT_FALSE(engine->read_only()) << engine->key_problem();
        HistoryStorage history(engine);
        // The records were saved again in the run without the key, so a full load here shows that
        // the old rows were left as they were.
        EXPECT_EQ(history.load_closed_positions(50123)->size(), 3u);
        EXPECT_EQ(history.load_completed_orders(50123)->size(), 1u);
    }
}

TEST(HistoryStorageMasterKey, NewKeyOnlyWhereNoShardHoldsRowsUnderAnother) {
    TempDir dir;
    {
        // Rows of older builds carry no key check: they are no obstacle.
        auto engine = StorageEngine::create(options_in(dir.path));
        auto shards = engine->open_shards("mt5/50123");
        ASSERT_TRUE(shards);
        // Put in directly, so the shard has a row but no key stamp.
        ASSERT_TRUE((*shards)[3]->put("history:50123:1", legacy_seal("50123", records::encode_record(closed(1, 100))), 1));
    }
    // With rows present, a missing key leads to a new one only because the shard is not stamped;
    // in the test above the engine became read-only instead.
    std::filesystem::remove(dir.path / "data/master.key");
    {
        auto engine = StorageEngine::create(options_in(dir.path));
        EXPECT_FALSE(engine->read_only()) << engine->key_problem();
        EXPECT_TRUE(std::filesystem::exists(dir.path / "data/master.key"));
        // Stamps the shard with this key.
        ASSERT_TRUE(engine->store_plain("history:50123:5", Bytes{1}));
        engine->run_cycle();
    }
    // A shard stamped under another key: the engine that holds a different
    // key writes nothing into it.
    auto options = options_in(dir.path, "mt5/50123", "another.key");
    std::filesystem::create_directories(dir.path / "data");
    std::ofstream(dir.path / "data/another.key", std::ios::binary) << std::string(32, 'k');
    auto engine = StorageEngine::create(options);
    // The key file itself is in order, so the conflict does not show yet; it comes up when the
    // cycle reaches the stamped shard.
    EXPECT_FALSE(engine->read_only());
    // Queueing succeeds; the refusal comes only with the write.
    ASSERT_TRUE(engine->store_plain("history:50123:2", Bytes{2}));
    testing::internal::CaptureStderr();
    engine->run_cycle();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("another master key"), std::string::npos);
    EXPECT_TRUE(engine->read_only());
    // The two rows are the legacy one, id 1, and id 5, which stamped the shard. Id 2 was refused.
    EXPECT_EQ(count_rows(dir.path / "Documents/Zuzorir/cache/mt5/50123/trademanager/shard_003.db",
                         "SELECT COUNT(*) FROM storage"),
              2);
}

TEST(HistoryStorageWriter, PacesWritesInBatchesOfFifty) {
    TempDir dir;
    auto engine = StorageEngine::create(options_in(dir.path));
    // The keys differ, so no two writes can be merged and the counts stay exact.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(engine->store_plain(fmt::format("history:1:{}", i), Bytes{1, 2, 3}));
    // 120 less 50 is 70, then 20; the last cycle takes the remaining 20 and does not go below
    // zero.
    const std::size_t expected[] = {70, 20, 0};
    for (std::size_t left : expected) {
        engine->run_cycle();
        EXPECT_EQ(engine->pending_writes(), left);
    }
}

TEST(HistoryStorageWriter, ProviderFolderIsTakenWhenTheWriteIsQueued) {
    TempDir dir;
    std::string folder = "mt5/1";
    auto options = options_in(dir.path);
    // Captured by reference, so the assignment further down changes what the engine gets if it
    // asks again.
    options.provider_folder = [&folder] { return folder; };
    auto engine = StorageEngine::create(options);
    ASSERT_TRUE(engine->store_plain("history:1:1", Bytes{1}));
    folder = "ctrader/2";
    // The folder has changed between queueing and writing. If it were looked up only now, the row
    // would land under ctrader/2, in the books of another account.
    engine->run_cycle();
    const auto root = dir.path / "Documents/Zuzorir/cache";
    EXPECT_EQ(count_rows(root / "mt5/1/trademanager/shard_001.db", "SELECT COUNT(*) FROM storage"), 1);
    // Account 1 belongs in shard 1, so this is the file a late lookup would have created.
    EXPECT_FALSE(std::filesystem::exists(root / "ctrader/2/trademanager/shard_001.db"));
}

TEST(HistoryStorageWriter, UnusableFolderFallsBackToMemory) {
    TempDir dir;
    std::ofstream(dir.path / "blocker") << "a file where the folder should be";
    auto options = options_in(dir.path);
    // A folder cannot be created below a regular file, so this fails whatever rights the user has.
    options.shard_folder = [&](const std::string&) { return dir.path / "blocker" / "trademanager"; };
    auto engine = StorageEngine::create(options);
    HistoryStorage history(engine);
    StdoutCapture out;
    ASSERT_TRUE(history.save_history_records(secret_update()));
    engine->run_cycle();
    const std::string log = out.take();
    EXPECT_NE(log.find("⚠️ Failed to create storage directory"), std::string::npos) << log;
    auto shards = engine->open_shards("mt5/50123");
    ASSERT_TRUE(shards);
    // The shards still open and take writes, but this one has no file behind it.
    EXPECT_TRUE((*shards)[3]->in_memory());
    // The pattern is anchored at the start, so it finds the three positions and not the order or
    // the update, whose keys begin differently.
    EXPECT_EQ((*shards)[3]->select_like("history:50123:%")->size(), 3u);
}

TEST(HistoryStorageFolders, ShardsUnderDocumentsAndTheMasterKeyPrivateOutsideIt) {
    TempDir dir;
    std::filesystem::create_directories(dir.path / ".config");
    std::ofstream(dir.path / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    ::setenv("HOME", dir.path.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    // HOME now points into the temporary folder, so $HOME/Docs from the user-dirs file resolves
    // there.
    EXPECT_EQ(storage::default_shard_folder("ctrader/4711"), dir.path / "Docs/Zuzorir/cache/ctrader/4711/trademanager");
    std::filesystem::remove(dir.path / ".config/user-dirs.dirs");
    // Without the file the folder falls back to Documents. The answer changes within one process,
    // so it must be worked out anew on each call.
    EXPECT_EQ(storage::default_shard_folder("mt5/1"), dir.path / "Documents/Zuzorir/cache/mt5/1/trademanager");

    const auto key_file = storage::default_master_key_file();
    ASSERT_TRUE(key_file);
    EXPECT_EQ(*key_file, dir.path / ".local/share/Zuzorir/history_master.key");
    auto first = storage::load_or_create_master_key(*key_file);
    // The first call creates the key and the second must read it back; a key generated again would
    // not be equal.
    auto again = storage::load_or_create_master_key(*key_file);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    struct stat st{};
    ASSERT_EQ(::stat(key_file->c_str(), &st), 0);
    // The mask drops the file type bits. What remains allows reading and writing for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
}

}  // namespace
}  // namespace zz::trademanager::test
