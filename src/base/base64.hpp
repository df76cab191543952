#pragma once
// Standard base64 (RFC 4648 alphabet, canonical padding).
#include <expected>
#include <string>
#include <string_view>

namespace zz::base {

std::string base64_encode(std::string_view bytes);

// Strict: only the alphabet, padding to a multiple of four, no set bits after
// the last whole byte. Failure texts: "Invalid symbol {byte}, offset {i}.",
// "Invalid input length.", "Invalid last symbol {byte}, offset {i}.".
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace zz::base
