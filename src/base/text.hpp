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

// Text from outside the program (a venue's message or reason, a frame it
// sent) as it goes into a log line: \n, \r and \t written as those two-character
// escapes, every other C0 control and DEL as \u{hex}, all other bytes kept.
// One venue message then writes one line, whatever it holds.
std::string one_line(std::string_view text);

}  // namespace zz::base
