/*
 * Seals encoded bytecode into a container, opens it again, and moves container bytes to and from
 * disk. Sealing XORs the content with a fresh random key, stores that key XORed with a wrapping
 * value, and adds a signature and checksum over the scrambled payload. Opening verifies the
 * header, signature, checksum and key length before it undoes the same XORs. Both directions pick
 * the wrapping and signing values from ContainerKeys or else from process-wide defaults, so a file
 * must be opened with the values it was sealed with. The file functions deal in plain bytes and
 * know nothing of the format.
 */
#include "dsl/rustengine/tbc_container.hpp"
#include "base/secret_settings.hpp"

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "dsl/rustengine/build_dir.hpp"
#include "dsl/rustengine/tbc_format.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zz::rustengine {
namespace {

using Key = std::array<std::uint8_t, 32>;

// Built-in defaults. They are the same in every installation (files must open
// anywhere), which is why the container is only an integrity check; a setting
// can replace them (tbc_format.hpp names it).
constexpr Key kBuiltinWrappingTable{0x3c, 0x91, 0x0e, 0xd7, 0x58, 0xa2, 0x6b, 0xf4, 0x17, 0xc8, 0x25,
                                    0x9e, 0x73, 0x4a, 0xe1, 0x06, 0xbd, 0x38, 0x5f, 0xc0, 0x82, 0x1d,
                                    0xf9, 0x64, 0x2b, 0xae, 0x47, 0xd3, 0x0a, 0x76, 0x9c, 0xe5};
constexpr std::uint8_t kBuiltinWrappingMask = 0xa5;
constexpr Key kBuiltinSigningA{0x61, 0x0f, 0xc4, 0x3b, 0x92, 0x7e, 0x15, 0xd8, 0x4c, 0xb1, 0x26,
                               0xef, 0x83, 0x5a, 0x09, 0xc6, 0x7d, 0x34, 0xa8, 0x1f, 0xe2, 0x57,
                               0x9b, 0x40, 0xdd, 0x12, 0x6e, 0xb5, 0x08, 0xf3, 0x49, 0xac};
constexpr Key kBuiltinSigningB{0x2e, 0xd5, 0x70, 0x99, 0x03, 0xbc, 0x48, 0x67, 0xf1, 0x1a, 0x8d,
                               0x36, 0xc9, 0x54, 0xa0, 0x7b, 0x0c, 0xe7, 0x52, 0x9f, 0x38, 0xc1,
                               0x6a, 0x05, 0xb8, 0x4d, 0xf6, 0x21, 0x93, 0x5c, 0xe0, 0x17};

// The signing halves are combined with the second one read backwards, byte i with byte 31 - i.
// Files sealed with the defaults depend on both results, so changing a constant or this order
// means their content can no longer be recovered.
ContainerKeyDefaults builtin_defaults() {
  ContainerKeyDefaults d;
  for (std::size_t i = 0; i < 32; ++i) {
    d.wrapping[i] = kBuiltinWrappingTable[i] ^ kBuiltinWrappingMask;
    d.signing[i] = kBuiltinSigningA[i] ^ kBuiltinSigningB[31 - i];
  }
  return d;
}

// Accepts exactly 64 hex digits in either case, with no prefix or spaces; the pair "a7" gives 10
// << 4 | 7 = 167. The result is built in a local and copied out only on success, so on failure the
// caller's value survives. `text` must not be null.
bool parse_hex_key(const char* text, Key& out) {
  std::string_view s(text);
  if (s.size() != 64) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key k{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  out = k;
  return true;
}

// The reference leads into `keys` or into the process-wide defaults, so it must not outlive
// `keys`.
const Key& wrapping_value(const ContainerKeys& keys) {
  return ContainerKeys::supplied(keys.wrapping_key) ? keys.wrapping_key : container_key_defaults().wrapping;
}

const Key& signing_value(const ContainerKeys& keys) {
  return ContainerKeys::supplied(keys.signing_key) ? keys.signing_key : container_key_defaults().signing;
}

// Hashes `a` followed directly by `b`, as if they were one buffer. `out` may be used only when
// this returns true.
bool sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t out[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned len = 0;
  // The chain stops at the first failing step, and the context is still freed below whichever step
  // that was.
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            (b.empty() || EVP_DigestUpdate(ctx, b.data(), b.size()) == 1) &&
            EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
// Its running time doesn't depend on where the contents differ.
bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// read_secure_tbc reports a bad magic, version, signature, checksum or key length through this one
// kind, and the text tells them apart.
TbcError decryption_failed(std::string text) {
  return TbcError{TbcError::Kind::DecryptionFailed, std::move(text), 0};
}

}  // namespace

// The two settings are handled independently: a null one keeps its built-in value silently, a
// malformed one keeps it with a logged error. The log names the setting and not its content.
ContainerKeyDefaults resolve_container_key_defaults(const char* wrapping_setting,
                                                    const char* signing_setting) {
  ContainerKeyDefaults d = builtin_defaults();
  if (wrapping_setting && !parse_hex_key(wrapping_setting, d.wrapping))
    base::log::err("⚠️ [TBC] {} is not 64 hexadecimal digits; using the built-in value",
                   tbc::kWrappingKeySetting);
  if (signing_setting && !parse_hex_key(signing_setting, d.signing))
    base::log::err("⚠️ [TBC] {} is not 64 hexadecimal digits; using the built-in value",
                   tbc::kSigningKeySetting);
  return d;
}

const ContainerKeyDefaults& container_key_defaults() {
  const auto wrapping = base::setting(tbc::kWrappingKeySetting);
  const auto signing = base::setting(tbc::kSigningKeySetting);
  // The static is initialised once, on the first call, and that is thread-safe in C++. Settings
  // changed after that call have no effect until the process restarts.
  static const ContainerKeyDefaults d = resolve_container_key_defaults(wrapping ? wrapping->c_str() : nullptr,
                                                                       signing ? signing->c_str() : nullptr);
  return d;
}

std::string TbcError::display() const {
  switch (kind) {
    case Kind::EncryptionFailed: return "Encryption failed: " + text;
    case Kind::DecryptionFailed: return "Decryption failed: " + text;
    case Kind::InvalidSignature: return "Invalid signature";
    case Kind::InvalidChecksum: return "Invalid checksum";
    case Kind::InvalidMagicHeader: return "Invalid magic header";
    case Kind::UnsupportedVersion: return fmt::format("Unsupported version: {}", version);
    case Kind::KeyGenerationFailed: return "Key generation failed";
    case Kind::ObfuscationFailed: return "Obfuscation failed: " + text;
  }
  return text;
}

// Gives the variant name with its payload. Quotes and backslashes in the text are escaped, so the
// text a"b is shown as DecryptionFailed("a\"b").
std::string TbcError::debug() const {
  auto quoted = [&](std::string_view name) {
    std::string q;
    for (char c : text) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return fmt::format("{}(\"{}\")", name, q);
  };
  switch (kind) {
    case Kind::EncryptionFailed: return quoted("EncryptionFailed");
    case Kind::DecryptionFailed: return quoted("DecryptionFailed");
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::InvalidChecksum: return "InvalidChecksum";
    case Kind::InvalidMagicHeader: return "InvalidMagicHeader";
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", version);
    case Kind::KeyGenerationFailed: return "KeyGenerationFailed";
    case Kind::ObfuscationFailed: return quoted("ObfuscationFailed");
  }
  return text;
}

// Hashes the data followed by the signing value, then writes that digest twice in a row. The
// reader rebuilds the signature with this same function and compares its full length, so the
// doubling is part of the format.
std::expected<std::vector<std::uint8_t>, TbcError> tbc_signature(const ContainerKeys& keys,
                                                                 std::span<const std::uint8_t> data) {
  std::uint8_t d[tbc::kDigestLength];
  if (!sha256(data, signing_value(keys), d))
    return std::unexpected(TbcError{TbcError::Kind::EncryptionFailed, "SHA-256 unavailable", 0});
  std::vector<std::uint8_t> sig(d, d + tbc::kDigestLength);
  sig.insert(sig.end(), d, d + tbc::kDigestLength);
  return sig;
}

std::expected<records::SecureTBCFile, TbcError> write_secure_tbc(const ContainerKeys& keys,
                                                                 std::span<const std::uint8_t> content) {
  Key content_key;
  if (RAND_bytes(content_key.data(), static_cast<int>(content_key.size())) != 1)
    return std::unexpected(TbcError{TbcError::Kind::KeyGenerationFailed, {}, 0});

  records::SecureTBCFile file;
  // The key repeats over the content, with byte i using key byte i % kKeyLength. XOR undoes
  // itself, so the reader runs the same loop. Empty content gives an empty payload.
  file.scrambled_payload.resize(content.size());
  for (std::size_t i = 0; i < content.size(); ++i)
    file.scrambled_payload[i] = content[i] ^ content_key[i % tbc::kKeyLength];

  const Key& w = wrapping_value(keys);
  file.wrapped_key.resize(tbc::kKeyLength);
  for (std::size_t i = 0; i < tbc::kKeyLength; ++i) file.wrapped_key[i] = content_key[i] ^ w[i];
  // The key isn't needed once it is wrapped. OPENSSL_cleanse is used because a plain memset on a
  // local about to go out of use may be optimised away.
  OPENSSL_cleanse(content_key.data(), content_key.size());

  // Signed after scrambling, so the reader can verify the payload before it unscrambles anything.
  auto sig = tbc_signature(keys, file.scrambled_payload);
  if (!sig) return std::unexpected(sig.error());
  file.signature = std::move(*sig);

  file.checksum.resize(tbc::kDigestLength);
  if (!sha256(file.scrambled_payload, {}, file.checksum.data()))
    return std::unexpected(TbcError{TbcError::Kind::EncryptionFailed, "SHA-256 unavailable", 0});

  // Filler: random bytes, a count uniform over [100, 499], a 64-bit word.
  file.obfuscation.noise.resize(tbc::kFillerBytes);
  std::uint32_t count_draw = 0;
  std::uint64_t word = 0;
  constexpr std::uint32_t span = tbc::kFillerCountMax - tbc::kFillerCountMin + 1;
  // The limit is the largest multiple of span that fits under UINT32_MAX. With a span of 400 that
  // is 4294967200; draws at or above it are repeated, because they would make the low remainders
  // slightly more likely.
  constexpr std::uint32_t limit = UINT32_MAX - UINT32_MAX % span;  // rejection bound, no bias
  bool ok = RAND_bytes(file.obfuscation.noise.data(), static_cast<int>(tbc::kFillerBytes)) == 1;
  // Once a random call fails, `ok` stays false, which skips the remaining calls and also ends the
  // loop.
  do {
    ok = ok && RAND_bytes(reinterpret_cast<unsigned char*>(&count_draw), sizeof count_draw) == 1;
  } while (ok && count_draw >= limit);
  ok = ok && RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word) == 1;
  if (!ok) return std::unexpected(TbcError{TbcError::Kind::KeyGenerationFailed, {}, 0});
  // A draw of 1234 with a span of 400 leaves 34, so the count is 100 + 34 = 134.
  file.obfuscation.noise_count = tbc::kFillerCountMin + count_draw % span;
  file.obfuscation.noise_word = word;

  file.magic = tbc::kMagic;
  file.format_version = tbc::kFormatVersion;
  return file;
}

// The order of checks decides which error is reported: a changed payload fails at the signature
// before the checksum is looked at. No plain bytes are produced until every check has passed.
std::expected<std::vector<std::uint8_t>, TbcError> read_secure_tbc(const ContainerKeys& keys,
                                                                   const records::SecureTBCFile& file) {
  if (file.magic != tbc::kMagic && file.magic != tbc::kAltMagic)
    return std::unexpected(decryption_failed(std::string(tbc::kErrMagic)));
  if (file.format_version != tbc::kFormatVersion)
    return std::unexpected(decryption_failed(fmt::format(fmt::runtime(tbc::kErrVersion), file.format_version)));
  auto expected_sig = tbc_signature(keys, file.scrambled_payload);
  if (!expected_sig) return std::unexpected(expected_sig.error());
  if (!equal_bytes(*expected_sig, file.signature))
    return std::unexpected(decryption_failed(std::string(tbc::kErrSignature)));
  std::uint8_t sum[tbc::kDigestLength];
  if (!sha256(file.scrambled_payload, {}, sum) || !equal_bytes(sum, file.checksum))
    return std::unexpected(decryption_failed(std::string(tbc::kErrChecksum)));
  // This must come before the unwrapping loop, which reads kKeyLength bytes of wrapped_key without
  // a bounds check.
  if (file.wrapped_key.size() != tbc::kKeyLength)
    return std::unexpected(decryption_failed(std::string(tbc::kErrKeyLength)));

  const Key& w = wrapping_value(keys);
  Key content_key;
  for (std::size_t i = 0; i < tbc::kKeyLength; ++i) content_key[i] = file.wrapped_key[i] ^ w[i];
  std::vector<std::uint8_t> plain(file.scrambled_payload.size());
  for (std::size_t i = 0; i < plain.size(); ++i)
    plain[i] = file.scrambled_payload[i] ^ content_key[i % tbc::kKeyLength];
  OPENSSL_cleanse(content_key.data(), content_key.size());
  return plain;
}

std::expected<std::vector<std::uint8_t>, std::string> seal_tbc_bytecode(const ContainerKeys& keys,
                                                                        const records::TbcBytecode& bytecode) {
  const std::vector<std::uint8_t> plain = records::encode_tbc_bytecode(bytecode);
  auto file = write_secure_tbc(keys, plain);
  if (!file) return std::unexpected(file.error().display());
  return records::encode_secure_tbc_file(*file);
}

// Runs the steps of seal_tbc_bytecode in reverse. The stage in the error tells whether the outer
// file, the verification or the inner bytecode failed.
std::expected<records::TbcBytecode, TbcOpenError> open_tbc_bytes(const ContainerKeys& keys,
                                                                 std::span<const std::uint8_t> bytes) {
  auto file = records::decode_secure_tbc_file(bytes);
  if (!file) return std::unexpected(TbcOpenError{TbcOpenError::Stage::DecodeFile, file.error().message});
  auto plain = read_secure_tbc(keys, *file);
  if (!plain) return std::unexpected(TbcOpenError{TbcOpenError::Stage::Verify, plain.error().display()});
  auto bytecode = records::decode_tbc_bytecode(*plain);
  if (!bytecode)
    return std::unexpected(TbcOpenError{TbcOpenError::Stage::DecodeBytecode, bytecode.error().message});
  return std::move(*bytecode);
}

std::expected<void, std::string> write_tbc_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  // A bare file name has an empty parent path, which create_directories can't make, so the current
  // folder stands in.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Held until the function returns, so writers that take the lock for this path go one after
  // another.
  std::lock_guard lock(base::path_lock(path));
  int err = 0;
  auto written = base::write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      base::AtomicWrite{.mode = 0600, .error_number = &err});
  if (!written) return std::unexpected(base::os_error_description(err));
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_tbc_file(const std::filesystem::path& path) {
  return read_whole_file(path);
}

// Reads `file` only if it lies below `base`. `error_number` may be null; it is set on failure and
// left untouched on success, so look at it only after an error.
std::expected<std::vector<std::uint8_t>, std::string> read_tbc_file_beneath(const std::filesystem::path& base,
                                                                      const std::filesystem::path& file,
                                                                      int* error_number) {
    // Larger than any module the compiler writes; a cap before the copy.
    constexpr std::uint64_t kMaxBytes = 256ull << 20;
    auto fail = [error_number](int e, std::string text) -> std::expected<std::vector<std::uint8_t>, std::string> {
        if (error_number) *error_number = e;
        return std::unexpected(std::move(text));
    };
    // This first test works on the text of the paths and doesn't touch the disk. With base /a/b,
    // the file /a/c/x becomes ../c/x and is refused with EXDEV. Symbolic links are left to the
    // open below.
    const std::filesystem::path rel = file.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") return fail(EXDEV, "path is outside the product folder");
    const int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(errno, base::os_error_description(errno));
    // Zero-initialised because openat2 rejects a nonzero mode when no file is being created.
    // RESOLVE_BENEATH makes the kernel refuse a path that leaves `dir` at any step, including
    // through a symbolic link.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // EAGAIN means the kernel couldn't rule out an escape because of a concurrent rename or mount,
    // and EINTR is a signal; both are worth another try. Other errors end the loop, including
    // ENOSYS from a kernel without openat2, for which there is no fallback.
    for (;;) {
        fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    // Saved at once, since close may overwrite errno.
    const int open_errno = errno;
    ::close(dir);
    if (fd < 0) return fail(open_errno, base::os_error_description(open_errno));
    const int f = static_cast<int>(fd);
    struct stat st {};
    // A directory can be opened read-only without an error, so it has to be turned away here, as
    // EISDIR.
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(f);
        return fail(e, base::os_error_description(e));
    }
    // Tested before the buffer is allocated. The cap is 256 * 1048576 = 268435456 bytes, and a
    // file of exactly that size is accepted.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) {
        ::close(f);
        return fail(EFBIG, fmt::format("file is larger than {} bytes", kMaxBytes));
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read may return fewer bytes than asked, so it is repeated until the size from fstat is
    // reached. Bytes added to the file after fstat are not read.
    while (got < out.size()) {
        const ssize_t n = ::read(f, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(f);
            return fail(e, base::os_error_description(e));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(f);
    // If the file shrank after fstat, the loop met its end early, and this trims the unread zero
    // bytes.
    out.resize(got);
    return out;
}


}  // namespace zz::rustengine
