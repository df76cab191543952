/*
 * Encodes code points as UTF-8, counts characters and finds or replaces ill-formed sequences.
 * first_error and lossy both test non-ASCII bytes with step, which takes the length and
 * second-byte range from lead. count uses the header's decode instead, so it passes bad input byte
 * by byte where lossy skips a whole rejected prefix.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zz::base::utf8 {

// The branches pick the shortest form: U+20AC takes the third and gives E2 82 AC.
void append(std::string& out, char32_t c) {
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

// Ends because decode takes at least one byte. A text cut to E2 82 counts as 2, while lossy turns
// it into one U+FFFD.
std::size_t count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += decode(s, i).length) ++n;
    return n;
}

namespace {

// Bytes a sequence needs for its lead byte (0 when it cannot lead) and the
// range its second byte must fall in.
struct Lead {
    std::size_t need;
    unsigned char lo, hi;
};

// The narrowed ranges rule out overlong forms (E0 80), surrogates (ED A0) and values above
// U+10FFFF (F4 90) at the second byte. ED must be tested before the E1 to EF range that contains
// it.
Lead lead(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Length of the valid sequence at `i`, or the fault: the bytes accepted before
// it (`taken`) and whether the text simply ended.
struct Step {
    std::size_t length = 0;  // 0 on a fault
    std::size_t taken = 1;
    bool truncated = false;
};

// Needs i < n. For E2 82 41 it reports two bytes taken, so the caller looks at 41 afresh.
Step step(const unsigned char* p, std::size_t n, std::size_t i) {
    const Lead l = lead(p[i]);
    if (l.need == 0) return {};
    std::size_t k = 1;
    for (; k < l.need; ++k) {
        if (i + k >= n) return {0, k, true};
        const unsigned char b = p[i + k];
        const unsigned char lo = k == 1 ? l.lo : 0x80, hi = k == 1 ? l.hi : 0xBF;
        if (b < lo || b > hi) return {0, k, false};
    }
    return {l.need, l.need, false};
}

}  // namespace

std::optional<Utf8Error> first_error(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            // memcpy allows any alignment, and the mask tests every byte's top bit, so byte order
            // does not matter.
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        // Sixteen ASCII bytes bring i to n in the loop above, and p[i] would then lie past the
        // end.
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Step st = step(p, n, i);
        if (st.length == 0) {
            if (st.truncated) return Utf8Error{i, std::nullopt};
            return Utf8Error{i, st.taken};
        }
        i += st.length;
    }
    return std::nullopt;
}

std::string lossy(std::string_view s) {
    static constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            out += static_cast<char>(p[i]);
            ++i;
            continue;
        }
        const Step st = step(p, n, i);
        if (st.length != 0) {
            out.append(s.substr(i, st.length));
            i += st.length;
        } else {
            out += kReplacementText;
            i += st.taken;
        }
    }
    return out;
}

}  // namespace zz::base::utf8
