#include "records/binary.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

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


// The offset where the valid prefix ends, and either the length of the bad
// sequence or, when the text ends inside a sequence, "incomplete".
std::optional<RecordDecodeError> check_utf8(std::string_view text) {
    const auto e = base::utf8::first_error(text);
    if (!e) return std::nullopt;
    if (e->error_length)
        return RecordDecodeError{fmt::format("string is not valid utf8: invalid utf-8 sequence of {} bytes from index {}",
                                             *e->error_length, e->valid_up_to)};
    return RecordDecodeError{
        fmt::format("string is not valid utf8: incomplete utf-8 byte sequence from index {}", e->valid_up_to)};
}

}  // namespace zz::records::binary
