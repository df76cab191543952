/*
 * Writes text between quotes with backslash escapes, in one of four styles. debug_quote puts down
 * the delimiters and passes the text to the append function of the style: two styles decode
 * characters with utf8::next, the other two walk single bytes and so leave multi-byte sequences as
 * they are. The helpers append to the caller's string and share no state.
 */
#include "base/quote.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdint>

#include "base/utf8.hpp"

namespace zz::base {
namespace {

void append_unicode_escape(std::string& out, char32_t c) {
    char hex[16];
    auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(hex, static_cast<std::size_t>(r.ptr - hex));
    out += '}';
}

bool needs_unicode_escape(char32_t c) {
    if (c == ' ') return false;
    if (c < 0x7F && c > 0x20) return false;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return false;
    }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The `controls` style of one character; `quote` is the delimiter.
void append_control_style(std::string& out, char32_t c, char32_t quote) {
    switch (c) {
        case U'\\': out += "\\\\"; return;
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\t': out += "\\t"; return;
        case U'\0': out += "\\0"; return;
        default: break;
    }
    if (c == quote) {
        out += '\\';
        out += static_cast<char>(c);
    } else if (is_control(c)) {
        append_unicode_escape(out, c);
    } else {
        utf8::append(out, c);
    }
}

void append_unicode_style(std::string& out, std::string_view text, char quote) {
    for (std::size_t k = 0; k < text.size();) {
        const std::size_t at = k;
        // next() moves k past the character, while `at` keeps its start for the copy below.
        const char32_t c = utf8::next(text, k);
        if (c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += quote;
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        // An unescaped character is copied from the source bytes at..k, not encoded again, so it
        // keeps its exact bytes.
        if (needs_unicode_escape(c)) append_unicode_escape(out, c);
        else out.append(text.data() + at, k - at);
    }
}

void append_byte_style(std::string& out, std::string_view text, char quote, bool nul_as_zero, bool escape_del) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == quote) {
            out += '\\';
            out += quote;
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0':
                if (nul_as_zero) {
                    out += "\\0";
                    continue;
                }
                break;
            default: break;
        }
        // c is the unsigned value: the bytes of "é", C3 A9, lie above 0x20 and pass through, where
        // a signed char would compare as negative.
        if (c < 0x20 || (escape_del && c == 0x7F)) append_unicode_escape(out, c);
        else out += ch;
    }
}

}  // namespace

std::string debug_quote(std::string_view text, QuoteStyle style, char quote) {
    std::string out;
    // Room for the text and two quotes; escapes may make it grow.
    out.reserve(text.size() + 2);
    out += quote;
    switch (style) {
        case QuoteStyle::unicode: append_unicode_style(out, text, quote); break;
        case QuoteStyle::controls:
            for (std::size_t i = 0; i < text.size();) append_control_style(out, utf8::next(text, i), static_cast<unsigned char>(quote));
            break;
        case QuoteStyle::control_bytes: append_byte_style(out, text, quote, true, true); break;
        case QuoteStyle::c0_bytes: append_byte_style(out, text, quote, false, false); break;
    }
    out += quote;
    return out;
}

std::string debug_char(char32_t c) {
    std::string out = "'";
    append_control_style(out, c, U'\'');
    out += '\'';
    return out;
}

}  // namespace zz::base
