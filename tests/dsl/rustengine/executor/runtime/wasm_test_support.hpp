// Builds test modules at test time: WebAssembly text with wabt's wat2wasm,
// Rust source with Debian's rustc for wasm32-unknown-unknown.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zz::wasm::test {

std::expected<std::vector<std::uint8_t>, std::string> wat(std::string_view text);
std::expected<std::vector<std::uint8_t>, std::string> rust(std::string_view source);
// Resident set size of this process in bytes.
std::uint64_t resident_bytes();

}  // namespace zz::wasm::test
