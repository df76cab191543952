/*
 * Builds edited copies of text byte by byte, with no locale and no shared state.
 */
#include "base/text.hpp"

#include <charconv>

namespace zz::base {

std::string upper_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string erase_all(std::string_view text, std::string_view what) {
    // An empty pattern matches at every position without advancing pos, so the loop would never
    // end.
    if (what.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(what, pos);
        if (hit == std::string_view::npos) break;
        out.append(text, pos, hit - pos);
        // The search goes on in the original text, so a match formed by a deletion stays: "ab"
        // erased from "aabb" leaves "ab".
        pos = hit + what.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string cut_for_log(std::string_view value, std::size_t limit) {
    if (value.size() <= limit) return std::string(value);
    // value[end] exists because the value is longer than limit. With limit 4, "abc€" (6 bytes)
    // steps back from a continuation byte to 3 and gives "abc… (6 bytes)".
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    return std::string(value.substr(0, end)) + "… (" + std::to_string(value.size()) + " bytes)";
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char hex[4];
            auto r = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(c), 16);
            out += "\\u{";
            out.append(hex, static_cast<std::size_t>(r.ptr - hex));
            out += '}';
        }
    }
    return out;
}

}  // namespace zz::base
