/*
 * Keeps encrypted records in a process-wide cache and in SQLite shard files, one set of shards per
 * provider folder. A record is sealed with AES-256-GCM under a key derived from the master key and
 * the account in its record key, then cached and queued; run_cycle later takes a batch, opens the
 * shards, compares their key stamp, writes the rows and checkpoints the logs. The master key is
 * settled in the constructor, before the writer thread starts. If it cannot be matched to the rows
 * on disk, make_read_only stops disk writes for the rest of the run while the cache keeps working.
 */
#include "account/trademanager/storage/storage_engine.hpp"
#include "base/secret_settings.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <system_error>

#include "data/paths/user_dirs.hpp"
#include "storage/storage_folders.hpp"
#include "base/log.hpp"

namespace zz::trademanager::storage {
namespace {

// The seed older builds sealed under before any connection set a key: 59
// letters and one four-byte character (63 bytes).
constexpr std::string_view kBuiltInSeed =
    "ZuzorirTradeHistoryStorageSeedKeepsTheLocalShardsReadableAb\xF0\x9F\x94\x92";
// Goes into every key that hkdf derives: with another salt the rows and key stamps already on disk
// would no longer match.
constexpr std::string_view kHkdfSalt = "zuzorir trade history v1";

const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS storage ("
    "key TEXT PRIMARY KEY, "
    "data BLOB NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL)";
// Serves the newest-first order of select_like.
const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS idx_storage_updated_at ON storage(updated_at DESC)";
// The CHECK on id limits the table to one row, so a shard carries one stamp, and a second insert
// collides with the first instead of adding to it.
const char* kCreateKeyCheck =
    "CREATE TABLE IF NOT EXISTS key_check (id INTEGER PRIMARY KEY CHECK (id = 1), value BLOB NOT NULL)";
// Half of the 32 derived bytes. Stamps are compared whole, so another length would make every
// existing stamp a mismatch and turn the run read-only.
constexpr std::size_t kKeyCheckBytes = 16;

// Takes the oldest queued OpenSSL error and clears the queue, so that a later failure does not
// report a stale one. The fallback text is for failures that queued nothing.
std::string openssl_error(std::string_view fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

Key256 sha256(std::span<const std::uint8_t> bytes) {
    Key256 out{};
    SHA256(bytes.data(), bytes.size(), out.data());
    return out;
}

Key256 sha256(std::string_view text) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// HKDF with SHA-256 over the master key. `info` separates the results: "12345", "-" and "key
// check" give unrelated keys from one master. Any OpenSSL failure gives nullopt, and the caller
// picks the substitute.
std::optional<Key256> hkdf(const Key256& master, std::string_view info) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return std::nullopt;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so ours can be released before the
    // context is used.
    EVP_KDF_free(kdf);
    if (!ctx) return std::nullopt;
    char digest[] = "SHA256";
    // The parameters keep addresses, not copies: `digest`, the master key and `info` must stay
    // alive until the derive call. Length 0 lets OpenSSL measure the digest name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master.data()), master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kHkdfSalt.data()), kHkdfSalt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    Key256 out{};
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

// Builds the blob in one buffer as nonce, cipher text, tag; open_with relies on exactly this
// order. The nonce is drawn fresh for each call, because GCM loses its protection when a nonce
// repeats under one key. The cipher text is as long as the plain text, so the blob grows by
// kNonceBytes + kTagBytes only.
std::expected<Bytes, std::string> seal(const Key256& key, std::span<const std::uint8_t> plain) {
    Bytes out(kNonceBytes + plain.size() + kTagBytes);
    if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1)
        return std::unexpected("Encryption failure: " + openssl_error("no random bytes"));
    if (plain.size() > (std::size_t{1} << 36))
        return std::unexpected(std::string("Encryption failure: plain text too long"));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // `ok` carries the result along: after a failed step the later calls are skipped, yet control
    // still reaches the free below, which accepts a null context.
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1;
    ok = ok && EVP_EncryptUpdate(ctx, out.data() + kNonceBytes, &len, plain.data(), static_cast<int>(plain.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + kNonceBytes + len, &len) == 1;
    // GCM has the tag ready only after the final step, so this call cannot move up.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                   out.data() + kNonceBytes + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::unexpected("Encryption failure: " + openssl_error("cipher error"));
    return out;
}

// Reverses seal: `n` is what lies between the nonce in front and the tag at the end. A wrong key
// and altered bytes both show up as a failed tag check, and the decrypted bytes are returned only
// after that check has passed.
std::expected<Bytes, std::string> open_with(const Key256& key, std::span<const std::uint8_t> blob) {
    if (blob.size() < kNonceBytes + kTagBytes)
        return std::unexpected(std::string("Decryption failure: authentication failed"));
    const std::size_t n = blob.size() - kNonceBytes - kTagBytes;
    Bytes plain(n);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) == 1;
    ok = ok && EVP_DecryptUpdate(ctx, plain.data(), &len, blob.data() + kNonceBytes, static_cast<int>(n)) == 1;
    // The expected tag has to be set before the final step, which does the comparison.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                   const_cast<std::uint8_t*>(blob.data() + kNonceBytes + n)) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::unexpected("Decryption failure: " + openssl_error("authentication failed"));
    return plain;
}

// SipHash with one compression and three finalization rounds over the text and a closing 0xFF
// byte. It picks the shard for keys without an account, so the rounds, the closing byte and the
// byte order below are part of the disk layout: a change would send the same key to another shard.
std::optional<std::uint64_t> siphash13(std::string_view key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (!mac) return std::nullopt;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!ctx) return std::nullopt;
    unsigned char zero_key[16] = {};
    unsigned int c_rounds = 1, d_rounds = 3;
    std::size_t size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    unsigned char out[8] = {};
    std::size_t out_len = 0;
    const unsigned char tail = 0xFF;
    bool ok = EVP_MAC_init(ctx, zero_key, sizeof zero_key, params) == 1;
    ok = ok && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size()) == 1;
    ok = ok && EVP_MAC_update(ctx, &tail, 1) == 1;
    ok = ok && EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok || out_len != 8) return std::nullopt;
    std::uint64_t v = 0;
    // Reads the bytes as little-endian, whatever the machine's own order: 01 followed by seven
    // zeros gives 1.
    for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
    return v;
}

// Wall-clock time, stored as updated_at; the newest-first order of loaded rows therefore follows
// the system clock.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// SQLite leaves the handle null when it could not even allocate it, hence the text for that case.
std::string sqlite_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Writes all of `bytes` to a new file beside `file` and links it into place,
// so that a concurrent creator's key wins as a whole or not at all.
std::expected<void, std::string> create_key_file(const std::filesystem::path& file, const Key256& key) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
    ::chmod(file.parent_path().c_str(), 0700);
    // In the same folder as the final file because a hard link cannot cross file systems. mkstemp
    // overwrites the X characters in place, so `tmp` holds the real name afterwards.
    std::string tmp = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", tmp, errno_text(errno)));
    ::fchmod(fd, 0600);
    // Synced before the link below, so the final name does not appear before its bytes have been
    // flushed. A short write counts as a failure too.
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    // Saved at once: close and unlink may overwrite errno.
    const int write_errno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("cannot write {}: {}", tmp, errno_text(write_errno)));
    }
    // Unlike a rename, a link refuses to replace an existing file. EEXIST therefore means that
    // another process made its key first, which counts as success here; the caller must read the
    // file back to learn which key won.
    const int linked = ::link(tmp.c_str(), file.c_str());
    const int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && link_errno != EEXIST)
        return std::unexpected(fmt::format("cannot create {}: {}", file.string(), errno_text(link_errno)));
    return {};
}

// Accepts a file of exactly 32 bytes: the first read must fill the key and the second must find
// the end. A 31-byte file fails on `n`, a 33-byte file on `more`. O_NOFOLLOW refuses a symbolic
// link as the last part of the path.
std::expected<Key256, std::string> read_key_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(errno_text(errno));
    Key256 key{};
    std::uint8_t extra = 0;
    const ssize_t n = ::read(fd, key.data(), key.size());
    const ssize_t more = ::read(fd, &extra, 1);
    ::close(fd);
    if (n != static_cast<ssize_t>(key.size()) || more != 0)
        return std::unexpected(fmt::format("{} does not hold a 32-byte key", file.string()));
    return key;
}

// A shard file's key check value when it also holds rows, read without
// creating or changing anything.
std::optional<Bytes> stamped_rows(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, so it is closed here as well;
        // null is accepted.
        sqlite3_close_v2(db);
        return std::nullopt;
    }
    sqlite3_busy_timeout(db, 5000);
    std::optional<Bytes> value;
    sqlite3_stmt* st = nullptr;
    // A stamped shard without rows yields nothing, since a new master key would cost no history
    // there. A file that lacks either table fails in prepare and also yields nothing.
    if (sqlite3_prepare_v2(db,
                           "SELECT value FROM key_check WHERE id = 1 AND EXISTS (SELECT 1 FROM storage)", -1,
                           &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        const auto* d = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
        value = d ? Bytes(d, d + sqlite3_column_bytes(st, 0)) : Bytes();
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return value;
}

// Every shard file on disk that a provider folder of `shard_folder` may hold:
// the folders beside the one of a probe provider, a few levels deep.
std::vector<std::filesystem::path> shard_files(
    const std::function<std::filesystem::path(const std::string&)>& shard_folder) {
    constexpr std::string_view kProbe = "zz-probe";
    // Finds the common root by asking for the folder of a made-up provider. With the default
    // layout .../cache/zz-probe/trademanager leads to .../cache; a folder of another shape is
    // searched as it stands.
    std::filesystem::path root = shard_folder(std::string(kProbe));
    if (root.filename() == "trademanager" && root.parent_path().filename() == kProbe)
        root = root.parent_path().parent_path();
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        root, std::filesystem::directory_options::skip_permission_denied, ec);
    // An error ends the walk, so a root that does not exist yet, as on a first run, gives an empty
    // list.
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto& p = it->path();
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            // Depth counts from 0 directly under the root. In a/b/c/trademanager the last folder
            // has depth 3 and is still entered because of its name, while a/b/c/d is not, which
            // bounds the walk.
            if (it.depth() >= 3 && p.filename() != "trademanager") it.disable_recursion_pending();
            continue;
        }
        const std::string name = p.filename().string();
        if (name.starts_with("shard_") && name.ends_with(".db") && p.parent_path().filename() == "trademanager")
            out.push_back(p);
    }
    return out;
}

// The Unix time in the name keeps files set aside by earlier runs from sharing a name with this
// one.
std::string bad_file_name(const std::filesystem::path& file) {
    return file.string() + fmt::format(".bad-{}", std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
}

// Each byte is widened to 32 bits before its shift, so the top byte cannot run into a sign bit.
// The bytes 00 00 10 00 give 4096.
std::uint32_t big_endian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// SQLite's log checksum: over 32-bit words in the byte order the log's magic
// names, carried on from the previous value.
void wal_checksum(bool big_endian, const std::uint8_t* data, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
    // The callers pass 24, 8 or a checked page size, all multiples of 8, so no bytes are left
    // over.
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const auto word = [&](std::size_t at) {
            const std::uint8_t* p = data + at;
            return big_endian ? big_endian32(p)
                              : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
        };
        // Each sum feeds the other, and wrapping at 32 bits is part of the algorithm. Starting
        // from 0 and 0, the words 1 and 2 give s0 = 1 and then s1 = 3.
        s0 += word(i) + s1;
        s1 += word(i + 4) + s0;
    }
}

}  // namespace

// Follows the log as SQLite's recovery would, without changing it, and returns a description when
// that recovery would drop committed frames. Nullopt means nothing to report, which includes a log
// that is absent or cannot be opened. It has to run before Shard::open, because SQLite recovers
// the log by itself once the database is in use.
std::optional<std::string> wal_damage(const std::filesystem::path& wal_file) {
    constexpr std::size_t kHeader = 32;
    constexpr std::size_t kFrameHeader = 24;
    const int fd = ::open(wal_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    Bytes bytes;
    std::uint8_t buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    ::close(fd);
    // Shorter than a header: a log that was being started, with nothing committed.
    if (bytes.size() < kHeader) return std::nullopt;
    const std::uint8_t* h = bytes.data();
    const std::uint32_t magic = big_endian32(h);
    const std::uint32_t page_size = big_endian32(h + 8);
    // The last test holds only for powers of two: 4096 & 4095 is 0, while 5000 & 4999 is not.
    const bool page_size_ok = page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0;
    // A header is written whole before any frame: a bad one with a frame's
    // worth of bytes after it was damaged later.
    const bool frames_follow = bytes.size() >= kHeader + kFrameHeader + 512;
    if (magic != 0x377f0682 && magic != 0x377f0683)
        return frames_follow ? std::optional<std::string>("the log's header is not one of SQLite") : std::nullopt;
    // The two accepted magic numbers differ in the lowest bit, which tells the word order of the
    // checksums. The header fields themselves are big-endian in both cases.
    const bool big = magic == 0x377f0683;
    std::uint32_t s0 = 0, s1 = 0;
    // Covers the 24 header bytes before the stored checksum. The sums are not reset afterwards,
    // because the first frame's checksum continues from them.
    wal_checksum(big, h, 24, s0, s1);
    if (!page_size_ok || big_endian32(h + 4) != 3007000 || s0 != big_endian32(h + 24) || s1 != big_endian32(h + 28))
        return frames_follow ? std::optional<std::string>("the log's header is damaged") : std::nullopt;
    const std::uint32_t salt1 = big_endian32(h + 16), salt2 = big_endian32(h + 20);
    // SQLite reads frames up to the first that fails its check and drops the
    // rest. Frames of an older generation of the log (other salts) and an
    // unfinished transaction at the end are dropped rightly; a commit of this
    // generation after the failing frame means committed history would be lost.
    const std::size_t frame = kFrameHeader + page_size;
    std::optional<std::size_t> first_bad;
    // Steps over whole frames only; a partly written one at the end is ignored. With 4096-byte
    // pages frames start at 32, 4152 and 8272.
    for (std::size_t at = kHeader, index = 0; at + frame <= bytes.size(); at += frame, ++index) {
        const std::uint8_t* f = bytes.data() + at;
        const bool this_generation = big_endian32(f + 8) == salt1 && big_endian32(f + 12) == salt2;
        // This field is the database size in pages for the last frame of a transaction and 0 for
        // the others.
        const bool commit = big_endian32(f + 4) != 0;
        if (!first_bad) {
            // The chain covers the first 8 bytes of the frame header and then the page, skipping
            // the salts and the stored sums. Once a frame fails, the chain cannot be continued, so
            // later frames are judged by salts and commit mark alone.
            wal_checksum(big, f, 8, s0, s1);
            wal_checksum(big, f + kFrameHeader, page_size, s0, s1);
            if (big_endian32(f) == 0 || !this_generation || s0 != big_endian32(f + 16) || s1 != big_endian32(f + 20))
                first_bad = index;
        }
        // Frames are counted from 1 in the message: a first failure at index 2 with a commit at
        // index 4 is reported as frame 3.
        if (first_bad && this_generation && commit)
            return fmt::format("frame {} of the log fails its checksum and committed transactions follow it", *first_bad + 1);
    }
    return std::nullopt;
}

// Renames the database and its two companion files to one common new name, so that SQLite still
// finds the log beside the database there. Returns that name, or nullopt when none of the files
// existed or a rename failed. No connection may have the shard open at this time.
std::optional<std::string> set_shard_aside(const std::filesystem::path& db_file) {
    const std::string aside = bad_file_name(db_file);
    std::optional<std::string> kept;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string from = db_file.string() + suffix;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) continue;
        if (std::rename(from.c_str(), (aside + suffix).c_str()) != 0) return std::nullopt;
        if (!kept) kept = aside;
    }
    return kept;
}

// A fingerprint of the master key that can be stored in a shard without storing the key. Its
// `info` text cannot coincide with that of an account key, which is a number or "-".
Bytes key_check_value(const Key256& master) {
    Key256 k = hkdf(master, "key check").value_or(Key256{});
    return Bytes(k.begin(), k.begin() + kKeyCheckBytes);
}

// Three digits with leading zeros: shard 7 is shard_007.db. The name is what ties a file to its
// index, and shard_files looks for the same prefix and ending.
std::string shard_file_name(std::size_t n) { return fmt::format("shard_{:03}.db", n); }

// Reads the piece between the first and second colon as a decimal number: "history:123:9" gives
// 123 and "history:+5" gives 5, while "history::9", "history:12a:1" and a key without a colon give
// nullopt. The result decides both the shard and the encryption key, so a looser or stricter parse
// would lose access to stored rows.
std::optional<std::uint64_t> account_from_key(std::string_view key) {
    const auto first = key.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view piece = key.substr(first + 1);
    if (auto second = piece.find(':'); second != std::string_view::npos) piece = piece.substr(0, second);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so a number that is too large is refused and does not wrap.
        // After 1844674407370955161 a digit 5 just reaches the 64-bit maximum and is accepted, a 6
        // is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Keeps all records of one account in one shard, so that a load queries a single file. Other keys
// are spread by hash, or go to shard 0 when the hash is not available.
std::size_t shard_for_key(std::string_view key) {
    if (auto account = account_from_key(key)) return static_cast<std::size_t>(*account % kShardCount);
    return static_cast<std::size_t>(siphash13(key).value_or(0) % kShardCount);
}

// Tries the documents folder, then the home folder, then a path relative to the working directory.
// The last part must stay "trademanager", because shard_files recognizes shard folders by that
// name.
std::filesystem::path default_shard_folder(const std::string& provider_folder) {
    if (auto docs = data::documents_dir()) return *docs / "Zuzorir" / "cache" / provider_folder / "trademanager";
    if (auto home = data::home_dir())
        return *home / "Documents" / "Zuzorir" / "cache" / provider_folder / "trademanager";
    return std::filesystem::path(fmt::format("../Zuzorir_data/cache/{}/trademanager", provider_folder));
}

// Without a data folder there is no path, and settle_master_key then makes the run read-only.
std::optional<std::filesystem::path> default_master_key_file() {
    auto data = data::data_dir();
    if (!data) return std::nullopt;
    return *data / "Zuzorir" / "history_master.key";
}

// Creates a key only when nothing exists at the path; a file that is present but unreadable is an
// error and stays untouched. The new key is read back from disk, not returned from memory, so that
// two processes starting together both end up with the one that was linked first.
std::expected<Key256, std::string> load_or_create_master_key(const std::filesystem::path& file) {
    if (auto existing = read_key_file(file)) return *existing;
    else if (std::filesystem::exists(std::filesystem::symlink_status(file))) return std::unexpected(existing.error());
    Key256 fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
        return std::unexpected("no random bytes: " + openssl_error("RAND_bytes failed"));
    if (auto made = create_key_file(file, fresh); !made) return std::unexpected(made.error());
    return read_key_file(file);
}

// ---- Shard -------------------------------------------------------------

Shard::~Shard() { sqlite3_close_v2(db_); }

// Opens or creates one shard, or a private in-memory database for ":memory:", which takes no log
// settings. The tables are not made here but in open_shards.
std::expected<std::shared_ptr<Shard>, std::string> Shard::open(const std::string& path) {
    const bool memory = path == ":memory:";
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // Copied before the close, since the message belongs to the handle.
        std::string e = sqlite_error(db);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_busy_timeout(db, 30000);
    // From here on the Shard owns the handle and closes it, on the error returns below too.
    auto shard = std::shared_ptr<Shard>(new Shard(db, memory));
    if (!memory) {
        if (auto r = shard->exec("PRAGMA journal_mode=WAL"); !r) return std::unexpected(r.error());
        // With WAL, NORMAL syncs at checkpoints and not at each commit; run_cycle makes a
        // checkpoint after its batch.
        if (auto r = shard->exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
    }
    return shard;
}

std::expected<void, std::string> Shard::exec(const char* sql) {
    std::lock_guard lock(mutex_);
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // The text is allocated by SQLite, so it is copied first and then freed; freeing null is
        // allowed.
        std::string e = err ? err : sqlite_error(db_);
        sqlite3_free(err);
        return std::unexpected(std::move(e));
    }
    return {};
}

std::expected<void, std::string> Shard::checkpoint() {
    if (in_memory_) return {};
    std::lock_guard lock(mutex_);
    // TRUNCATE moves the whole log into the database file and cuts the log to zero bytes. It waits
    // up to the busy timeout for other connections and reports an error if they still hold on.
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(sqlite_error(db_));
    return {};
}

// Replaces an existing row as a whole, so both times become `now` and the record moves to the
// front of the newest-first order.
std::expected<void, std::string> Shard::put(const std::string& key, const Bytes& blob, std::int64_t now) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "INSERT OR REPLACE INTO storage (key, data, created_at, updated_at) VALUES (?, ?, ?, ?)",
                           -1, &st, nullptr) != SQLITE_OK)
        return std::unexpected(sqlite_error(db_));
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, which holds because
    // the statement is finalized before this method returns.
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, now);
    sqlite3_bind_int64(st, 4, now);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db_));
    return {};
}

// Collects all matches, newest first, before releasing the lock, so callers can work on the rows
// without holding up the shard.
std::expected<std::vector<std::pair<std::string, Bytes>>, std::string> Shard::select_like(const std::string& pattern) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT key, data FROM storage WHERE key LIKE ? ORDER BY updated_at DESC", -1, &st,
                           nullptr) != SQLITE_OK)
        return std::unexpected(sqlite_error(db_));
    sqlite3_bind_text(st, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    std::vector<std::pair<std::string, Bytes>> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const auto* d = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
        const int n = sqlite3_column_bytes(st, 1);
        // SQLite returns a null pointer for a blob of length zero, which becomes an empty blob
        // here.
        rows.emplace_back(k ? std::string(k) : std::string(), d ? Bytes(d, d + n) : Bytes());
    }
    sqlite3_finalize(st);
    // The loop also ends on an error; the rows read so far are then discarded so that a partial
    // result does not pass for a full one.
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db_));
    return rows;
}

// Returns the shard's stamp, or an empty optional when there is none yet. A stamp once read is
// answered from memory; a missing one is looked up again on the next call.
std::expected<std::optional<Bytes>, std::string> Shard::key_check() {
    std::lock_guard lock(mutex_);
    if (stamped_) return stamped_;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM key_check WHERE id = 1", -1, &st, nullptr) != SQLITE_OK)
        return std::unexpected(sqlite_error(db_));
    std::optional<Bytes> value;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const auto* d = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
        value = d ? Bytes(d, d + sqlite3_column_bytes(st, 0)) : Bytes();
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(sqlite_error(db_));
    stamped_ = value;
    return value;
}

// Returns the stamp the shard holds afterwards, writing `value` only if there was none. Success
// does not mean that `value` was accepted: the caller has to compare, and a different result means
// that the shard belongs to another master key.
std::expected<Bytes, std::string> Shard::stamp_key_check(const Bytes& value) {
    auto held = key_check();
    if (!held) return std::unexpected(held.error());
    if (*held) return **held;
    {
        std::lock_guard lock(mutex_);
        sqlite3_stmt* st = nullptr;
        // Another process may stamp first: its value is the one read back.
        if (sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO key_check (id, value) VALUES (1, ?)", -1, &st,
                               nullptr) != SQLITE_OK)
            return std::unexpected(sqlite_error(db_));
        sqlite3_bind_blob(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db_));
        // Forces the next key_check to read the database, where another process's stamp may have
        // won. The lock ends with this block because key_check takes it again.
        stamped_.reset();
    }
    held = key_check();
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::unexpected(std::string("the key check value was not kept"));
    return **held;
}

// ---- StorageEngine -------------------------------------------------------

std::shared_ptr<StorageEngine> StorageEngine::create(StorageOptions options) {
    auto engine = std::shared_ptr<StorageEngine>(new StorageEngine(std::move(options)));
    // Started only after construction is complete. The thread gets a plain pointer: a shared one
    // would keep the engine alive, and the destructor that stops and joins the thread would not
    // run.
    if (engine->options_.background) engine->writer_ = std::thread([raw = engine.get()] { raw->writer_loop(); });
    return engine;
}

// Fills in the options left empty and then settles the master key, in this order because
// settle_master_key needs the shard folder and the key path.
StorageEngine::StorageEngine(StorageOptions options) : options_(std::move(options)) {
    // A function and not a fixed text: it is asked again for each queued write and each load, so
    // it follows a change of account.
    if (!options_.provider_folder)
        options_.provider_folder = [] {
            return zz::storage::account_storage_folder(zz::storage::get_storage_broker(),
                                                       zz::storage::get_storage_account_id());
        };
    if (!options_.shard_folder) options_.shard_folder = default_shard_folder;
    if (!options_.seed) {
        const auto configured = base::setting("ZZ_HISTORY_STORAGE_SEED");
        options_.seed = configured && !configured->empty() ? *configured : std::string(kBuiltInSeed);
    }
    // Serves only to open older blobs, as the last key in legacy_keys; new blobs are not sealed
    // with it.
    seed_key_ = sha256(*options_.seed);
    if (!options_.master_key_file) options_.master_key_file = default_master_key_file();
    settle_master_key();
}

// Tells four cases apart: no key path, a readable key, a path that exists but gives no key, and a
// missing file. Only the last may create a key, and only if no shard found on disk has both a
// stamp and rows, since a fresh key could not open those rows.
void StorageEngine::settle_master_key() {
    if (!options_.master_key_file) {
        make_read_only("no data folder for the master key");
    } else if (auto existing = read_key_file(*options_.master_key_file)) {
        master_ = *existing;
    } else if (std::error_code ec; std::filesystem::exists(std::filesystem::symlink_status(*options_.master_key_file, ec))) {
        // Never replaced: whoever restores the key gets every row back.
        const std::filesystem::path& file = *options_.master_key_file;
        // After this rename the next start finds the key file missing, and stamped rows then keep
        // that run read-only through the last case.
        const std::string aside = bad_file_name(file);
        std::string kept = "left in place";
        if (std::rename(file.c_str(), aside.c_str()) == 0) kept = "kept as " + aside;
        make_read_only(fmt::format("the master key file {} cannot be read ({}); it is {}", file.string(),
                                   existing.error(), kept));
    } else {
        // Missing: a new key only while no shard holds rows sealed under another.
        for (const auto& shard : shard_files(options_.shard_folder))
            if (stamped_rows(shard)) {
                make_read_only(fmt::format("the master key file {} is missing and {} holds rows sealed under it",
                                           options_.master_key_file->string(), shard.string()));
                break;
            }
        if (!read_only_) {
            if (auto made = load_or_create_master_key(*options_.master_key_file)) master_ = *made;
            else make_read_only(fmt::format("no master key ({})", made.error()));
        }
    }
    // The cache still needs a key for sealing. This one lives only in this process, and blobs
    // sealed with it stay off the disk, because enqueue_write and writable both refuse in a
    // read-only run.
    if (read_only_) RAND_bytes(master_.data(), static_cast<int>(master_.size()));
    // Comes last, when master_ has its final value; writable compares this with the stamps in the
    // shards.
    key_check_ = key_check_value(master_);
}

// A one-way switch: the first reason is kept and later calls return early. The two locks are taken
// one after the other, not nested, and the caller must hold neither.
void StorageEngine::make_read_only(std::string why) {
    {
        std::lock_guard lock(problem_mutex_);
        if (read_only_) return;
        key_problem_ = std::move(why);
        read_only_ = true;
        base::log::err(
            "❌ StorageEngine: Trade history is read-only for this run: {}. Put the original key back and "
            "restart to keep new history.",
            key_problem_);
    }
    // What was queued would overwrite rows on disk with ones the real key cannot open.
    std::lock_guard lock(queue_mutex_);
    // A batch that run_cycle has already taken is no longer in the queue; its remaining rows are
    // stopped one by one in writable.
    queue_.clear();
}

std::string StorageEngine::key_problem() const {
    std::lock_guard lock(problem_mutex_);
    return key_problem_;
}

bool StorageEngine::read_only() const { return read_only_; }

// The gate before each row that goes into a shard. The first write to an unstamped file claims it
// for this master key. A foreign stamp makes the whole engine read-only, while a stamp that cannot
// be read refuses just this write. In-memory shards need no stamp, as they end with the process.
bool StorageEngine::writable(Shard& shard) {
    if (read_only_) return false;
    if (shard.in_memory()) return true;
    auto held = shard.stamp_key_check(key_check_);
    if (!held) {
        base::log::out("⚠️ StorageEngine: Cannot read the key check of a shard: {}", held.error());
        return false;
    }
    if (*held == key_check_) return true;
    make_read_only("a shard holds rows sealed under another master key");
    return false;
}

StorageEngine::~StorageEngine() {
    {
        // The flag is set under the lock the writer waits with, so the wake-up cannot fall between
        // its test of the flag and its wait. The join lets a running cycle finish; what is queued
        // beyond that is not written, so drain has to come first where it matters.
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
}

// Adds a key for opening older blobs; sealing does not use it. Hashing brings material of any
// length to 32 bytes. Earlier keys stay in the list, so blobs from several connections can be
// opened in one run.
void StorageEngine::set_encryption_key(std::span<const std::uint8_t> material) {
    const Key256 k = sha256(material);
    {
        std::lock_guard lock(key_mutex_);
        if (std::find(connection_keys_.begin(), connection_keys_.end(), k) == connection_keys_.end())
            connection_keys_.push_back(k);
    }
    base::log::out("🔒 StorageEngine: Encryption key updated successfully.");
}

// Derives the key of one account from the master key and remembers it. Two threads may derive the
// same key at once, which is harmless: both get equal results, and emplace keeps the first.
Key256 StorageEngine::account_key(std::optional<std::uint64_t> account) const {
    const std::uint64_t slot = account.value_or(UINT64_MAX);
    {
        std::lock_guard lock(derived_mutex_);
        // `account` is tested as well because UINT64_MAX is also a possible account number. The
        // key for records without an account is derived anew on each call.
        if (auto it = derived_.find(slot); it != derived_.end() && account) return it->second;
    }
    const std::string info = account ? std::to_string(*account) : std::string("-");
    // If HKDF fails, a SHA-256 over the master key and `info` takes its place, so the key still
    // depends on both.
    const Key256 k = hkdf(master_, info).value_or(sha256(std::string(reinterpret_cast<const char*>(master_.data()),
                                                                     master_.size()) + info));
    if (account) {
        std::lock_guard lock(derived_mutex_);
        derived_.emplace(slot, k);
    }
    return k;
}

// Gives the older keys in the order they are tried: the hash of the account number, the connection
// keys in the order they were set, then the seed key.
std::vector<Key256> StorageEngine::legacy_keys(std::optional<std::uint64_t> account) const {
    std::vector<Key256> keys;
    if (account) keys.push_back(sha256(std::to_string(*account)));
    {
        std::lock_guard lock(key_mutex_);
        for (const auto& k : connection_keys_)
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    keys.push_back(seed_key_);
    return keys;
}

// The account inside the record key selects the encryption key, so a blob has to be opened under a
// record key with the same account.
std::expected<Bytes, std::string> StorageEngine::encrypt_blob(std::string_view record_key,
                                                             std::span<const std::uint8_t> plain) const {
    return seal(account_key(account_from_key(record_key)), plain);
}

// Tries the present key first, then the older ones. The GCM tag decides whether a key fits, so a
// wrong key gives an error and not garbage. `legacy` tells the caller that an older key opened the
// blob and that it can be resealed. If no key fits, the error of the first attempt is returned.
std::expected<StorageEngine::Opened, std::string> StorageEngine::decrypt_blob(std::string_view record_key,
                                                                              std::span<const std::uint8_t> blob) const {
    if (blob.size() < kNonceBytes) return std::unexpected(std::string("Invalid ciphertext length"));
    const auto account = account_from_key(record_key);
    auto first = open_with(account_key(account), blob);
    if (first) return Opened{std::move(*first), false};
    for (const auto& k : legacy_keys(account))
        if (auto r = open_with(k, blob)) return Opened{std::move(*r), true};
    return std::unexpected(first.error());
}

std::expected<void, std::string> StorageEngine::store_plain(const std::string& key,
                                                            std::span<const std::uint8_t> plain) {
    auto blob = encrypt_blob(key, plain);
    if (!blob) return std::unexpected(blob.error());
    store_blob(key, std::move(*blob));
    return {};
}

// The cache comes first, so a load sees the record at once, even before the writer has run or when
// the run is read-only. The two locks are not held together.
void StorageEngine::store_blob(const std::string& key, Bytes blob) {
    {
        std::lock_guard lock(cache_mutex_);
        blob_cache_[key] = blob;
    }
    enqueue_write(key, std::move(blob));
}

std::string StorageEngine::provider_folder() const { return options_.provider_folder(); }

void StorageEngine::enqueue_write(std::string key, Bytes blob) {
    // The folder of the moment of queueing: a later account switch must not
    // move this record into another account's shards.
    if (read_only_) return;
    // The folder function is called before the lock is taken, so a callback from the options does
    // not run under queue_mutex_.
    PendingWrite w{std::move(key), std::move(blob), provider_folder()};
    std::lock_guard lock(queue_mutex_);
    // No notification: the writer finds the entry on its next timed cycle.
    queue_.push_back(std::move(w));
}

std::vector<std::pair<std::string, Bytes>> StorageEngine::cached_with_prefix(const std::string& prefix) const {
    std::lock_guard lock(cache_mutex_);
    std::vector<std::pair<std::string, Bytes>> out;
    // The keys are ordered, so those with the prefix are neighbours: start at the first key not
    // below it and stop at the first that differs.
    for (auto it = blob_cache_.lower_bound(prefix); it != blob_cache_.end() && it->first.starts_with(prefix); ++it)
        out.emplace_back(it->first, it->second);
    return out;
}

bool StorageEngine::cached(const std::string& key) const {
    std::lock_guard lock(cache_mutex_);
    return blob_cache_.contains(key);
}

// Opens the shards of a provider once and remembers the list. Position n in it is shard n, because
// a file that cannot be opened is replaced by an in-memory database and not skipped. The files are
// opened without holding shards_mutex_, so slow disk work does not block lookups of other
// providers.
std::expected<ShardList, std::string> StorageEngine::open_shards(const std::string& provider) {
    {
        std::lock_guard lock(shards_mutex_);
        if (auto it = shards_.find(provider); it != shards_.end()) return it->second;
    }
    ShardList list;
    const std::filesystem::path folder = options_.shard_folder(provider);
    for (std::size_t n = 0; n < kShardCount; ++n) {
        // Starts as an error, so that a folder that cannot be made and a file that cannot be
        // opened reach the same fallback below.
        std::expected<std::shared_ptr<Shard>, std::string> shard = std::unexpected(std::string());
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            base::log::out("⚠️ Failed to create storage directory {}: {}", folder.string(), ec.message());
        } else {
            const std::string path = (folder / shard_file_name(n)).string();
            // Opened over a damaged log, SQLite would silently go back to an
            // older history: the shard's files are kept aside instead.
            if (auto damage = wal_damage(path + "-wal")) {
                if (auto aside = set_shard_aside(path))
                    base::log::err("❌ StorageEngine: The log of history shard {} is damaged ({}); its files are kept "
                                   "as {}, {}-wal and the shard starts empty",
                                   path, *damage, *aside, *aside);
                else
                    base::log::err("❌ StorageEngine: The log of history shard {} is damaged ({}) and cannot be "
                                   "moved aside: {}",
                                   path, *damage, errno_text(errno));
            }
            shard = Shard::open(path);
            if (!shard) {
                base::log::out("⚠️ Failed to create SQLite shard at {}: {}", path, shard.error());
                base::log::out("⚠️ Falling back to in-memory database for shard {}", n);
            }
        }
        if (!shard) {
            shard = Shard::open(":memory:");
            if (!shard) return std::unexpected("Failed to create in-memory fallback: " + shard.error());
        }
        // Runs for files and in-memory shards alike. An error here fails the whole call, and since
        // nothing has been remembered yet, the next call tries again from the start.
        if (auto r = (*shard)->exec(kCreateTable); !r) return std::unexpected("Failed to create storage table: " + r.error());
        if (auto r = (*shard)->exec(kCreateIndex); !r) return std::unexpected("Failed to create storage index: " + r.error());
        if (auto r = (*shard)->exec(kCreateKeyCheck); !r)
            return std::unexpected("Failed to create key check table: " + r.error());
        list.push_back(std::move(*shard));
    }
    std::lock_guard lock(shards_mutex_);
    shards_[provider] = list;
    return list;
}

std::expected<std::vector<std::pair<std::string, Bytes>>, std::string> StorageEngine::query_storage_prefix(
    Shard& shard, std::string_view prefix, std::uint64_t account) {
    // For "history" and account 12 the pattern is history:12:%, and the colon after the number
    // keeps out account 123.
    auto rows = shard.select_like(fmt::format("{}:{}:%", prefix, account));
    if (!rows) return std::unexpected(fmt::format("Failed to query SQLite for account {}: {}", account, rows.error()));
    return rows;
}

std::size_t StorageEngine::pending_writes() const {
    std::lock_guard lock(queue_mutex_);
    // in_flight_ counts the batch that a cycle has taken but not finished, so records being
    // written still count as pending.
    return queue_.size() + in_flight_;
}

// Only waits; the writing is done by run_cycle. With a batch size of 100, 250 queued records need
// three cycles with an interval between them, so `bound` has to allow for that. False means the
// time ran out. True means that nothing is pending, not that each row reached the disk, because a
// failed write leaves the queue as well.
bool StorageEngine::drain(std::chrono::milliseconds bound) {
    std::unique_lock lock(queue_mutex_);
    return queue_cv_.wait_for(lock, bound, [&] { return queue_.empty() && in_flight_ == 0; });
}

// Takes one batch, writes it in queue order, so that the later of two blobs for one key wins, and
// then checkpoints the shards it touched. The queue lock is held only at the start and the end, so
// storing records does not wait for the disk. A failed record is logged and not queued again.
void StorageEngine::run_cycle() {
    std::vector<PendingWrite> batch;
    {
        std::lock_guard lock(queue_mutex_);
        const std::size_t n = std::min(queue_.size(), options_.batch_size);
        for (std::size_t i = 0; i < n; ++i) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        // Set under the same lock as the removal; otherwise drain could see an empty queue and
        // return while the batch is still being written.
        in_flight_ = batch.size();
    }
    std::vector<std::shared_ptr<Shard>> written;
    for (const auto& w : batch) {
        const std::size_t n = shard_for_key(w.key);
        auto shards = open_shards(w.provider);
        if (!shards) {
            base::log::out("⚠️ Background sync: Failed to init shard {} for provider {}: {}", n, w.provider,
                       shards.error());
        } else if (!writable(*(*shards)[n])) {
            // Kept in memory only: see make_read_only.
        } else if (auto r = (*shards)[n]->put(w.key, w.blob, now_ns()); !r) {
            base::log::out("⚠️ Failed to store {} in SQLite shard {} for provider {}: {}", w.key, n, w.provider,
                       "Failed to store in SQLite: " + r.error());
        } else if (std::find(written.begin(), written.end(), (*shards)[n]) == written.end()) {
            // Reached only after a successful put, since each earlier branch catches a failure. A
            // shard is listed once, so ten rows in one shard cost one checkpoint.
            written.push_back((*shards)[n]);
        }
    }
    // Into the shard files at once: the files a trader copies hold the
    // history, and the logs stay short.
    for (const auto& shard : written)
        if (auto r = shard->checkpoint(); !r)
            base::log::out("⚠️ StorageEngine: Failed to write the log of a shard into its file: {}", r.error());
    {
        std::lock_guard lock(queue_mutex_);
        in_flight_ = 0;
    }
    // Wakes a waiting drain.
    queue_cv_.notify_all();
}

void StorageEngine::writer_loop() {
    std::unique_lock lock(queue_mutex_);
    while (!stopping_) {
        // Released for the cycle, which takes queue_mutex_ itself.
        lock.unlock();
        run_cycle();
        lock.lock();
        // Paced: at most one batch per interval, so a burst is spread out.
        queue_cv_.wait_for(lock, options_.interval, [&] { return stopping_; });
    }
}

}  // namespace zz::trademanager::storage
