#pragma once
// Small UTF-8 helpers used inside the front end.
#include <cstddef>
#include <string>
#include <string_view>

namespace zz::dsl::utf8 {

struct Decoded {
    char32_t c;
    std::size_t length;  // bytes taken, at least 1
};

// Decodes the character at byte `i` (i < s.size()). A byte that does not
// start a valid, shortest-form sequence gives U+FFFD and length 1.
inline Decoded decode(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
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
        return {0xFFFD, 1};
    }
    if (s.size() - i <= static_cast<std::size_t>(extra))
        return {0xFFFD, 1};
    for (int k = 1; k <= extra; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        v = (v << 6) | (b & 0x3F);
    }
    if ((extra == 2 && v < 0x800) || (extra == 3 && (v < 0x10000 || v > 0x10FFFF)) ||
        (v >= 0xD800 && v <= 0xDFFF))
        return {0xFFFD, 1};
    return {v, static_cast<std::size_t>(extra) + 1};
}

inline void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Number of characters in `s` (an invalid byte counts as one).
inline std::size_t count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += decode(s, i).length) ++n;
    return n;
}

}  // namespace zz::dsl::utf8
