#pragma once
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

// Strict RFC 4648 base64 (standard alphabet, canonical padding).
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace zz::commands
