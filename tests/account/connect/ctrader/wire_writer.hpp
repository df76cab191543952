/*
 * Builds protobuf wire bytes by hand and takes them apart again, with no schema on either side.
 * Calls on a message chain, each appending a tag and its value, and a finished message becomes a
 * nested field or an envelope's payload. In the other direction a sent frame loses its four-byte
 * length, is split into numbered fields, and its payload is split once more. Deeper messages stay
 * as bytes until the caller splits them too.
 */
#pragma once
// The tests' own protobuf writer: messages built field by field with the
// field numbers of the server's messages, independent of the connector's
// schema, so that a wrong field number there fails here.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::ctrader::test {

struct Msg {
    std::string bytes;

    // Seven bits go into each byte, lowest group first, with the top bit set on all but the last:
    // 300 becomes AC 02, and zero still writes one byte.
    static void varint(std::string& out, std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    // Number and wire type share one varint, so field 3 with wire type 2 is 1A.
    Msg& tag(unsigned field, unsigned wire) {
        varint(bytes, (std::uint64_t(field) << 3) | wire);
        return *this;
    }
    Msg& v(unsigned field, std::uint64_t value) {
        tag(field, 0);
        varint(bytes, value);
        return *this;
    }
    // The cast keeps the two's complement bits, so -1 takes ten bytes, as protobuf's int64 does;
    // it is not zigzag coding.
    Msg& i(unsigned field, std::int64_t value) { return v(field, static_cast<std::uint64_t>(value)); }
    Msg& d(unsigned field, double value) {
        tag(field, 1);
        auto bits = std::bit_cast<std::uint64_t>(value);
        // Lowest byte first, whatever the host's byte order.
        for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>(bits >> (8 * k)));
        return *this;
    }
    Msg& s(unsigned field, std::string_view text) {
        tag(field, 2);
        varint(bytes, text.size());
        bytes.append(text);
        return *this;
    }
    Msg& m(unsigned field, const Msg& sub) { return s(field, sub.bytes); }
    Msg& raw(std::string_view b) {
        bytes.append(b);
        return *this;
    }
};

// One received envelope (no length prefix): {1 type, 2 payload, 3 id}.
inline std::vector<std::uint8_t> envelope(std::uint32_t type, std::optional<Msg> payload,
                                          std::optional<std::string> id = std::nullopt) {
    Msg e;
    e.v(1, type);
    if (payload) e.m(2, *payload);
    if (id) e.s(3, *id);
    return {e.bytes.begin(), e.bytes.end()};
}
inline std::vector<std::uint8_t> envelope(std::uint32_t type, const Msg& payload,
                                          std::optional<std::string> id = std::nullopt) {
    // The explicit optional selects the other overload; passing payload itself would call this one
    // again without end.
    return envelope(type, std::optional<Msg>(payload), std::move(id));
}

// Reading what the connector sent: the fields of one message by number.
struct Field {
    unsigned number = 0;
    unsigned wire = 0;
    std::uint64_t value = 0;  // varint or fixed64 bits
    std::string bytes;        // length-delimited
};

// Returns the fields in wire order, repeats included. A truncated value or another wire type ends
// the loop, and the fields read before it are still returned.
inline std::vector<Field> fields_of(std::string_view b) {
    std::vector<Field> out;
    std::size_t i = 0;
    auto rd = [&](std::uint64_t& v) {
        v = 0;
        for (int shift = 0; i < b.size() && shift < 64; shift += 7) {
            auto c = static_cast<std::uint8_t>(b[i++]);
            v |= std::uint64_t(c & 0x7F) << shift;
            if (!(c & 0x80)) return true;
        }
        return false;
    };
    while (i < b.size()) {
        std::uint64_t t;
        if (!rd(t)) break;
        Field f{static_cast<unsigned>(t >> 3), static_cast<unsigned>(t & 7)};
        if (f.wire == 0) {
            if (!rd(f.value)) break;
        } else if (f.wire == 1) {
            if (i + 8 > b.size()) break;
            for (int k = 0; k < 8; ++k) f.value |= std::uint64_t(static_cast<std::uint8_t>(b[i + k])) << (8 * k);
            i += 8;
        } else if (f.wire == 2) {
            std::uint64_t n;
            if (!rd(n) || i + n > b.size()) break;
            f.bytes = std::string(b.substr(i, n));
            i += n;
        } else {
            break;
        }
        out.push_back(std::move(f));
    }
    return out;
}

// The first match wins, and the pointer is valid only while the vector lives unchanged.
inline const Field* field(const std::vector<Field>& fs, unsigned number) {
    for (const auto& f : fs)
        if (f.number == number) return &f;
    return nullptr;
}

// The envelope of a sent frame (length prefix checked): type, payload, id.
struct Sent {
    std::uint32_t type = 0;
    std::vector<Field> body;
    std::optional<std::string> id;
};
inline std::optional<Sent> read_sent(const std::vector<std::uint8_t>& frame) {
    if (frame.size() < 4) return std::nullopt;
    // The length is big-endian; widening before the shift keeps a high first byte out of int's
    // sign bit.
    std::size_t n = (std::size_t(frame[0]) << 24) | (std::size_t(frame[1]) << 16) | (std::size_t(frame[2]) << 8) |
                    frame[3];
    if (n != frame.size() - 4) return std::nullopt;
    auto fs = fields_of(std::string_view(reinterpret_cast<const char*>(frame.data()) + 4, n));
    Sent s;
    // A missing field is no failure: type stays 0, body empty and id unset.
    if (auto t = field(fs, 1)) s.type = static_cast<std::uint32_t>(t->value);
    if (auto p = field(fs, 2)) s.body = fields_of(p->bytes);
    if (auto id = field(fs, 3)) s.id = id->bytes;
    return s;
}

}  // namespace zz::ctrader::test
