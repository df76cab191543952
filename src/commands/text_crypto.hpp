#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zz::commands {

// AES-256-GCM under the SHA-256 of the device identity text followed by the
// key salt. Both come from the settings ZUZORIR_DEVICE_IDENTITY and
// ZUZORIR_KEY_SALT (environment or .env); their defaults are the values the
// program always used, so texts stored earlier still open.
std::expected<std::string, std::string> encrypt_text(std::string_view plain);
std::expected<std::string, std::string> decrypt_text(std::string_view encrypted);

namespace detail {
// Largest piece handed to the cipher in one call (its lengths are int).
inline constexpr std::size_t kCipherChunk = std::size_t{1} << 30;
// As above, feeding the cipher `chunk` bytes at a time (tests use small ones).
std::expected<std::string, std::string> encrypt_text(std::string_view plain, std::size_t chunk);
std::expected<std::string, std::string> decrypt_text(std::string_view encrypted, std::size_t chunk);
}  // namespace detail

// Strict RFC 4648 base64 (standard alphabet, canonical padding).
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace zz::commands
