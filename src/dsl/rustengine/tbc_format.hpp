// Constants of the `.tbc` compiled-module file, shared by the writer and every
// reader. Readers must take them from here rather than repeat them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zz::rustengine::tbc {

// "TBCS" 01 02 03 04: the only marker the writer produces.
inline constexpr std::array<std::uint8_t, 8> kMagic{'T', 'B', 'C', 'S', 1, 2, 3, 4};
// "WASM" 01 02 03 04: accepted by readers as well.
inline constexpr std::array<std::uint8_t, 8> kAltMagic{'W', 'A', 'S', 'M', 1, 2, 3, 4};
inline constexpr std::uint32_t kFormatVersion = 4;

inline constexpr std::size_t kKeyLength = 32;        // content key, wrapping value, signing key
inline constexpr std::size_t kDigestLength = 32;     // SHA-256
inline constexpr std::size_t kSignatureLength = 64;  // the keyed digest, twice
inline constexpr std::size_t kFillerBytes = 16;
inline constexpr std::uint32_t kFillerCountMin = 100;
inline constexpr std::uint32_t kFillerCountMax = 499;
// An encoded file is exactly this much longer than its scrambled content.
inline constexpr std::size_t kFileOverhead = 208;

// The WebAssembly module inside a file is stored exactly as the compiler wrote
// it: nothing masks its first bytes, so readers compile it as stored and must
// not "unmask" it.
inline constexpr bool kModuleImageMasked = false;

// Texts of opening failures (each inside "Decryption failed: {}").
inline constexpr std::string_view kErrMagic = "Invalid WASM TBC magic header";
inline constexpr std::string_view kErrVersion = "Unsupported WASM TBC version: {}";
inline constexpr std::string_view kErrSignature = "WASM signature verification failed";
inline constexpr std::string_view kErrChecksum = "WASM checksum verification failed";
inline constexpr std::string_view kErrKeyLength = "Invalid key length";

// Settings that replace the built-in default keys (64 hexadecimal digits).
inline constexpr const char* kWrappingKeySetting = "ZUZORIR_TBC_WRAPPING_KEY";
inline constexpr const char* kSigningKeySetting = "ZUZORIR_TBC_SIGNING_KEY";

}  // namespace zz::rustengine::tbc
