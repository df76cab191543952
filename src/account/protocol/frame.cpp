/*
 * Turns messages into length-prefixed frames and cuts an incoming byte stream back into messages.
 * The sending side measures the record first, then writes header and payload into one buffer. The
 * receiving side keeps its unread bytes between `begin_` and `end_` of `buf_`: `prepare` and
 * `commit` (or `feed`, which does both) move the end forward, and `next` moves the beginning past
 * each whole frame. A bad length or an undecodable payload sets `failed_`, and from then on `next`
 * returns an error only.
 */
#include "account/protocol/frame.hpp"

#include <cstring>

#include <fmt/format.h>

#include "records/binary.hpp"

namespace zz::protocol {

std::vector<std::uint8_t> encode_binary_message(const BinaryMessage& message) {
    return records::encode_record(message);
}

void append_binary_frame(const BinaryMessage& message, std::vector<std::uint8_t>& out) {
    // The size is needed before anything is written: it goes into the prefix and sizes the buffer,
    // and the writer below gets only a start pointer.
    const std::size_t size = records::binary::encoded_size(message);
    const std::size_t start = out.size();
    out.resize(start + kFrameHeaderSize + size);
    std::uint8_t* p = out.data() + start;
    const auto len = static_cast<std::uint32_t>(size);
    // Most significant byte first: a payload of 300 bytes (0x12c) gives the prefix 00 00 01 2c.
    p[0] = static_cast<std::uint8_t>(len >> 24);
    p[1] = static_cast<std::uint8_t>(len >> 16);
    p[2] = static_cast<std::uint8_t>(len >> 8);
    p[3] = static_cast<std::uint8_t>(len);
    records::binary::Writer w(p + kFrameHeaderSize);
    records::binary::write_value(w, message);
}

std::vector<std::uint8_t> encode_binary_frame(const BinaryMessage& message) {
    std::vector<std::uint8_t> out;
    append_binary_frame(message, out);
    return out;
}

std::expected<BinaryMessage, std::string> decode_binary_message(std::span<const std::uint8_t> payload) {
    auto r = records::decode_record<BinaryMessage>(payload);
    // The record reader leaves the cause out when a text's stated length runs
    // past the data; here that is the payload ending inside a field like any
    // other, and is said so.
    if (!r && r.error() == records::binary::counted_unexpected_end_error())
        return std::unexpected(records::binary::unexpected_end_error().message);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

std::uint32_t read_frame_length(std::span<const std::uint8_t, 4> h) {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
           std::uint32_t{h[3]};
}

std::expected<std::uint32_t, std::string> check_frame_length(std::uint32_t length) {
    if (length == 0 || length > kMaxFrameLength)
        return std::unexpected(fmt::format("Invalid frame length: {}", length));
    return length;
}

std::string payload_preview(std::span<const std::uint8_t> payload) {
    const std::size_t shown = payload.size() <= 32 ? payload.size() : 32;
    std::string out = "[";
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        out += fmt::format("{:02x}", payload[i]);
    }
    out += "]";
    if (payload.size() > 32) out += "...";
    return out;
}

void FrameDecoder::compact() {
    if (begin_ == 0) return;
    // The old and new places of the unread bytes can overlap, which memmove allows and memcpy does
    // not.
    if (begin_ != end_) std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t min_room) {
    // Moving the unread bytes to the front is tried before growing. With 100 bytes of buffer,
    // `begin_` 60, `end_` 90 and 30 wanted, only 10 are free at the tail; after compacting, `end_`
    // is 30 and 70 are free, so no resize follows.
    if (buf_.size() - end_ < min_room) {
        compact();
        if (buf_.size() - end_ < min_room) buf_.resize(end_ + min_room);
    }
    return {buf_.data() + end_, buf_.size() - end_};
}

// `n` must not exceed the room that the last `prepare` returned.
void FrameDecoder::commit(std::size_t n) { end_ += n; }

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
    auto room = prepare(bytes.size());
    if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

FrameDecoder::Step FrameDecoder::next() {
    if (failed_) return std::string("stream already failed");
    const std::size_t have = end_ - begin_;
    if (have < kFrameHeaderSize) {
        // With nothing unread, both offsets go back to 0, so the next `prepare` has the whole
        // buffer without moving a byte.
        if (have == 0) begin_ = end_ = 0;
        return NeedMore{};
    }
    const std::uint32_t len =
        read_frame_length(std::span<const std::uint8_t, 4>(buf_.data() + begin_, 4));
    // Checked before anything is reserved for the payload.
    if (auto ok = check_frame_length(len); !ok) {
        failed_ = true;
        return std::move(ok.error());
    }
    // `begin_` stays on the header, so the next call reads the length again. A 10-byte payload
    // needs 14 buffered bytes; with 13 this still asks for more.
    if (have - kFrameHeaderSize < len) return NeedMore{};
    std::span<const std::uint8_t> payload(buf_.data() + begin_ + kFrameHeaderSize, len);
    // The frame counts as taken before it is decoded. `payload` stays readable for the error text
    // below because nothing here moves or resizes `buf_`.
    begin_ += kFrameHeaderSize + len;
    auto msg = decode_binary_message(payload);
    if (!msg) {
        failed_ = true;
        return fmt::format("Deserialization failed for {} byte frame: {} | Data preview: {}", len,
                           msg.error(), payload_preview(payload));
    }
    if (begin_ == end_) begin_ = end_ = 0;
    return std::move(*msg);
}

std::optional<std::string> FrameDecoder::end_of_stream() const {
    const std::size_t have = end_ - begin_;
    // Call `next` until it wants more before asking this, since a whole frame still unread would
    // also be reported as cut short. After a failure nothing is added to the error `next` already
    // gave.
    if (failed_ || have < kFrameHeaderSize) return std::nullopt;
    return std::string("Failed to read frame data: early eof");
}

}  // namespace zz::protocol
