#pragma once
// Framing of the broker protocol: every message travels as a 4-byte
// big-endian payload length followed by one encoded `BinaryMessage`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "records/broker.hpp"

namespace zz::protocol {

using records::BinaryMessage;

// Largest payload a receiver accepts; 0 is refused as well.
inline constexpr std::uint32_t kMaxFrameLength = 10'000'000;
inline constexpr std::size_t kFrameHeaderSize = 4;

// The payload of one message, without the length prefix.
std::vector<std::uint8_t> encode_binary_message(const BinaryMessage& message);
// The whole frame: length prefix and payload, in one buffer.
std::vector<std::uint8_t> encode_binary_frame(const BinaryMessage& message);
// Appends one whole frame to `out` (the writer's batch buffer).
void append_binary_frame(const BinaryMessage& message, std::vector<std::uint8_t>& out);

// Decodes one payload; bytes after the message are ignored.
[[nodiscard]] std::expected<BinaryMessage, std::string> decode_binary_message(
    std::span<const std::uint8_t> payload);

// The length prefix as a number.
std::uint32_t read_frame_length(std::span<const std::uint8_t, 4> header);
// Refuses a length outside 1..kMaxFrameLength with "Invalid frame length: N".
[[nodiscard]] std::expected<std::uint32_t, std::string> check_frame_length(std::uint32_t length);

// "[0a, ff, 00]" of the first 32 bytes, with "..." when there are more.
std::string payload_preview(std::span<const std::uint8_t> payload);

// Cuts a byte stream into frames and decodes them. Bytes are appended as they
// arrive; `next` yields one message at a time. A fault (bad length, payload
// that does not decode) is final: the stream cannot be resynchronised.
class FrameDecoder {
public:
    struct NeedMore {};
    using Step = std::variant<NeedMore, BinaryMessage, std::string>;

    // Room to read into: at least `min_room` writable bytes at the end of the
    // buffer, valid until the next call. Call `commit` with what was written.
    std::span<std::uint8_t> prepare(std::size_t min_room);
    void commit(std::size_t n);
    void feed(std::span<const std::uint8_t> bytes);

    Step next();

    // What an end of stream means here: nothing when it fell on a frame
    // boundary (or inside a length prefix, which counts as a clean end),
    // else the error text of a payload cut short.
    std::optional<std::string> end_of_stream() const;

    std::size_t buffered() const { return end_ - begin_; }
    // The bytes not yet taken by `next`, valid until the next prepare or feed.
    std::span<const std::uint8_t> unread() const { return {buf_.data() + begin_, end_ - begin_}; }

private:
    void compact();

    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool failed_ = false;
};

// Broker times may be milliseconds, microseconds or nanoseconds since the
// epoch; the size tells them apart (divisions truncate).
constexpr std::uint64_t broker_time_to_ms(std::uint64_t t) {
    if (t > 10'000'000'000'000'000ull) return t / 1'000'000;
    if (t > 10'000'000'000'000ull) return t / 1'000;
    return t;
}

}  // namespace zz::protocol
