// The `.tbc` container: seals an encoded TbcBytecode into a SecureTBCFile and
// opens it again.
//
// What it is: an integrity check, not a signature and not encryption. The
// "signature" is SHA-256 over the content and a key that every installation
// shares, and the content is only scrambled with a per-file key that travels
// in the file, wrapped with another shared key. It refuses damaged, truncated
// and foreign files before their module is loaded; it does not prove who wrote
// a file, and anybody holding the program can forge one.
#pragma once

#include "dsl/rustengine/container_keys.hpp"
#include "records/tbc.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zz::rustengine {

struct TbcError {
  enum class Kind {
    EncryptionFailed,
    DecryptionFailed,
    InvalidSignature,
    InvalidChecksum,
    InvalidMagicHeader,
    UnsupportedVersion,
    KeyGenerationFailed,
    ObfuscationFailed,
  };
  Kind kind = Kind::DecryptionFailed;
  std::string text;           // EncryptionFailed, DecryptionFailed, ObfuscationFailed
  std::uint32_t version = 0;  // UnsupportedVersion

  std::string display() const;  // "Decryption failed: ..."
  std::string debug() const;    // DecryptionFailed("...")
  bool operator==(const TbcError&) const = default;
};

// The keyed digest of `data`, twice (64 bytes).
std::expected<std::vector<std::uint8_t>, TbcError> tbc_signature(const ContainerKeys& keys,
                                                                 std::span<const std::uint8_t> data);

// Seals already encoded TbcBytecode bytes.
std::expected<records::SecureTBCFile, TbcError> write_secure_tbc(const ContainerKeys& keys,
                                                                 std::span<const std::uint8_t> content);

// Verifies a decoded file and returns the plain encoded TbcBytecode bytes.
std::expected<std::vector<std::uint8_t>, TbcError> read_secure_tbc(const ContainerKeys& keys,
                                                                   const records::SecureTBCFile& file);

// Whole-file helpers for the compiler and the readers.

// Encodes, seals and encodes again: the bytes of a `.tbc` file.
std::expected<std::vector<std::uint8_t>, std::string> seal_tbc_bytecode(const ContainerKeys& keys,
                                                                        const records::TbcBytecode& bytecode);

// Where opening the bytes of a `.tbc` file stopped; callers word the text.
struct TbcOpenError {
  enum class Stage { DecodeFile, Verify, DecodeBytecode };
  Stage stage;
  std::string text;  // the decoder's message, or TbcError::display()
};

std::expected<records::TbcBytecode, TbcOpenError> open_tbc_bytes(const ContainerKeys& keys,
                                                                 std::span<const std::uint8_t> bytes);

// Writes a file through a temporary file in the same folder, flushed and
// renamed over the old one; writers of one path are serialised.
std::expected<void, std::string> write_tbc_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);

std::expected<std::vector<std::uint8_t>, std::string> read_tbc_file(const std::filesystem::path& path);

// Reads `file`, which must lie beneath `base`, in one step that no link can
// lead out of `base` (refused with EXDEV in `error_number`). Capped at 256 MiB.
std::expected<std::vector<std::uint8_t>, std::string> read_tbc_file_beneath(const std::filesystem::path& base,
                                                                            const std::filesystem::path& file,
                                                                            int* error_number = nullptr);

// The defaults in force when a caller supplies all-zero keys: the settings
// named in tbc_format.hpp, else the built-in values.
struct ContainerKeyDefaults {
  std::array<std::uint8_t, 32> wrapping{};
  std::array<std::uint8_t, 32> signing{};
};
const ContainerKeyDefaults& container_key_defaults();
// Built from the given setting texts (null when unset); a malformed setting
// keeps the built-in value and is reported by name, never by value.
ContainerKeyDefaults resolve_container_key_defaults(const char* wrapping_setting,
                                                    const char* signing_setting);

}  // namespace zz::rustengine
