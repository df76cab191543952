#include "records/binary.hpp"

#include <fmt/format.h>

namespace zz::records::binary {

RecordDecodeError unexpected_end_error() { return {"io error: unexpected end of file"}; }

// The counted read carries no detail, so the text ends after the colon and blank.
RecordDecodeError counted_unexpected_end_error() { return {"io error: "}; }

RecordDecodeError bool_error(std::uint8_t byte) {
    return {fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", byte)};
}

RecordDecodeError tag_error(std::uint8_t byte) {
    return {fmt::format("tag for enum is not valid, found {}", byte)};
}

RecordDecodeError variant_error(std::uint32_t index, std::size_t variant_count) {
    return {fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index,
                        variant_count)};
}

RecordDecodeError length_error(std::size_t fields_read, std::string_view description) {
    return {fmt::format("invalid length {}, expected {}", fields_read, description)};
}

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Width of the sequence a lead byte starts (0 when it cannot start one).
int lead_width(std::uint8_t b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

}  // namespace

// Reports the first fault the way the reader's text promises: the offset where
// the valid prefix ends, and either the length of the bad sequence (1 to 3
// bytes: the lead plus the continuations accepted before the fault) or, when
// the text ends inside a sequence that could still be valid, "incomplete".
std::optional<RecordDecodeError> check_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto invalid = [&](std::size_t len) {
        return RecordDecodeError{fmt::format(
            "string is not valid utf8: invalid utf-8 sequence of {} bytes from index {}", len, i)};
    };
    auto incomplete = [&] {
        return RecordDecodeError{fmt::format(
            "string is not valid utf8: incomplete utf-8 byte sequence from index {}", i)};
    };
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const std::uint8_t b = s[i];
        const int width = lead_width(b);
        if (width == 1) {
            ++i;
            continue;
        }
        if (width == 0) return invalid(1);
        if (i + 1 >= n) return incomplete();
        const std::uint8_t c1 = s[i + 1];
        if (width == 2) {
            if (!is_continuation(c1)) return invalid(1);
            i += 2;
            continue;
        }
        bool second_ok;
        if (width == 3) {
            second_ok = (b == 0xE0 && c1 >= 0xA0 && c1 <= 0xBF) ||
                        (b >= 0xE1 && b <= 0xEC && is_continuation(c1)) ||
                        (b == 0xED && c1 >= 0x80 && c1 <= 0x9F) ||
                        (b >= 0xEE && is_continuation(c1));
        } else {
            second_ok = (b == 0xF0 && c1 >= 0x90 && c1 <= 0xBF) ||
                        (b >= 0xF1 && b <= 0xF3 && is_continuation(c1)) ||
                        (b == 0xF4 && c1 >= 0x80 && c1 <= 0x8F);
        }
        if (!second_ok) return invalid(1);
        if (i + 2 >= n) return incomplete();
        if (!is_continuation(s[i + 2])) return invalid(2);
        if (width == 3) {
            i += 3;
            continue;
        }
        if (i + 3 >= n) return incomplete();
        if (!is_continuation(s[i + 3])) return invalid(3);
        i += 4;
    }
    return std::nullopt;
}

}  // namespace zz::records::binary
