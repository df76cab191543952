#pragma once
// Small byte-level text edits shared by the areas that build keys and names.
#include <string>
#include <string_view>

namespace zz::base {

// ASCII letters upper-cased; every other byte kept.
std::string upper_ascii(std::string s);

// One left-to-right pass deleting every occurrence of `what` (none when empty).
std::string erase_all(std::string_view text, std::string_view what);

// A value as a log line shows it: whole when at most `limit` bytes, else its
// first bytes (not splitting a UTF-8 sequence) and "… (N bytes)".
std::string cut_for_log(std::string_view value, std::size_t limit = 256);

}  // namespace zz::base
