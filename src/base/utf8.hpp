#pragma once
// UTF-8 checking, decoding and encoding. Strict throughout: no overlong forms,
// no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zz::base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t c;
    std::size_t length;  // bytes taken, at least 1
};

// Decodes the character at byte `i` (i < s.size()). A byte that does not start
// a valid sequence gives U+FFFD and length 1.
inline Decoded decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    int extra;
    char32_t v;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        v = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        v = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        v = b0 & 0x07;
    } else {
        return {kReplacement, 1};
    }
    if (s.size() - i <= static_cast<std::size_t>(extra)) return {kReplacement, 1};
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {kReplacement, 1};
        v = (v << 6) | (b & 0x3F);
    }
    if ((extra == 2 && v < 0x800) || (extra == 3 && (v < 0x10000 || v > 0x10FFFF)) ||
        (v >= 0xD800 && v <= 0xDFFF))
        return {kReplacement, 1};
    return {v, static_cast<std::size_t>(extra) + 1};
}

// Decodes at `i` and advances `i` past what was taken.
inline char32_t next(std::string_view s, std::size_t& i) {
    const Decoded d = decode(s, i);
    i += d.length;
    return d.c;
}

// Appends the encoding of `c` (a scalar value).
void append(std::string& out, char32_t c);

// Number of characters (an invalid byte counts as one).
std::size_t count(std::string_view s);

// Where the valid prefix of a text ends and what stops it: `error_length` is the
// length of the bad sequence (1 to 3: the lead byte and the continuations
// accepted before the fault), or empty when the text ends inside a sequence
// that could still be valid.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_length;
};

std::optional<Utf8Error> first_error(std::string_view s);

inline bool valid(std::string_view s) { return !first_error(s).has_value(); }

// The text with every maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy(std::string_view s);

}  // namespace zz::base::utf8
