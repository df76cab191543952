/*
 * Builds the byte sequences that encoder tests compare against, without calling the encoder under
 * test. Appending calls add to one vector and return the same object, so a chain of calls reads in
 * wire order. A finished payload can be compared as it is, wrapped with a length header by
 * frame(), or turned into spaced hex for readable failures.
 */
#pragma once
// Expected wire bytes written field by field, independently of the codec.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zz::protocol::test {

struct Bytes {
    std::vector<std::uint8_t> v;
    // The width comes from the argument's type, so callers go through the fixed-width wrappers.
    // Bytes are copied in memory order: on a little-endian host u32(1) gives 01 00 00 00.
    template <class N>
    Bytes& le(N x) {
        std::uint8_t raw[sizeof(N)];
        std::memcpy(raw, &x, sizeof(N));
        v.insert(v.end(), raw, raw + sizeof(N));
        return *this;
    }
    Bytes& u8(std::uint8_t x) { return le(x); }
    Bytes& b(bool x) { return le<std::uint8_t>(x ? 1 : 0); }
    Bytes& u32(std::uint32_t x) { return le(x); }
    Bytes& i32(std::int32_t x) { return le(x); }
    Bytes& u64(std::uint64_t x) { return le(x); }
    Bytes& i64(std::int64_t x) { return le(x); }
    Bytes& f64(double x) { return le(x); }
    // The length takes eight bytes, unlike the one-byte lengths of the compact position record:
    // "BTC" becomes 11 bytes.
    Bytes& text(const std::string& s) {
        u64(s.size());
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& none() { return u8(0); }
    Bytes& some() { return u8(1); }
    // An absent value is one 0 byte; a present one is a 1 followed by its eight bytes.
    Bytes& opt_f64(std::optional<double> x) { return x ? some().f64(*x) : none(); }
    Bytes& opt_u64(std::optional<std::uint64_t> x) { return x ? some().u64(*x) : none(); }
    Bytes& append(const Bytes& o) {
        v.insert(v.end(), o.v.begin(), o.v.end());
        return *this;
    }
    // The frame: big-endian payload length, then the payload.
    std::vector<std::uint8_t> frame() const {
        // The length leaves out its own four bytes: a payload of 258 bytes starts with 00 00 01
        // 02.
        const auto n = static_cast<std::uint32_t>(v.size());
        std::vector<std::uint8_t> f(4 + v.size());
        f[0] = std::uint8_t(n >> 24);
        f[1] = std::uint8_t(n >> 16);
        f[2] = std::uint8_t(n >> 8);
        f[3] = std::uint8_t(n);
        std::copy(v.begin(), v.end(), f.begin() + 4);
        return f;
    }
};

inline std::string hex(const std::vector<std::uint8_t>& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i) s += ' ';
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

}  // namespace zz::protocol::test
