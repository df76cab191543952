#pragma once
// Debug-style quoting of texts: the text between quotes with backslash escapes.
// Callers differ in which characters they escape; each style keeps one
// caller family's exact output.
#include <string>
#include <string_view>

namespace zz::base {

enum class QuoteStyle {
    // By character: `"` `\` \t \n \r \0 escaped; controls, format characters,
    // separators other than ' ', private-use, unassigned and grapheme extenders
    // as \u{hex}.
    unicode,
    // By character: `\` \n \r \t \0 and the quote escaped; C0 and C1 controls
    // and DEL as \u{hex}; invalid bytes become U+FFFD.
    controls,
    // By byte: `"` `\` \n \r \t \0 escaped; C0 controls and DEL as \u{hex};
    // other bytes unchanged.
    control_bytes,
    // By byte: `"` `\` \n \r \t escaped; other C0 controls (NUL included) as
    // \u{hex}; other bytes unchanged.
    c0_bytes,
};

// `text` between `quote` characters (`quote` is escaped inside).
std::string debug_quote(std::string_view text, QuoteStyle style, char quote = '"');

// One character between single quotes in the `controls` style.
std::string debug_char(char32_t c);

}  // namespace zz::base
