#pragma once
// Small byte-level text edits shared by the areas that build keys and names.
#include <string>
#include <string_view>

namespace zz::base {

// ASCII letters upper-cased; every other byte kept.
std::string upper_ascii(std::string s);

// One left-to-right pass deleting every occurrence of `what` (none when empty).
std::string erase_all(std::string_view text, std::string_view what);

}  // namespace zz::base
