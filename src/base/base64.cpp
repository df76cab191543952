/*
 * Converts bytes to base64 text and back, leaving the conversion itself to OpenSSL's block
 * functions. Decoding first checks symbols, length and spare bits itself, because the library call
 * would trim surrounding whitespace and could not say where the bad symbol is. Both directions
 * size the output up front, fill it piece by piece and cut it to the final length.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <climits>
#include <cstdint>

namespace zz::base {
namespace {

int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// EVP_*Block take int lengths; larger inputs go through in pieces whose
// sizes keep the 3:4 grouping.
constexpr std::size_t kEncodeChunk = 3 * (1 << 26);
constexpr std::size_t kDecodeChunk = 4 * (1 << 26);

}  // namespace

std::string base64_encode(std::string_view in) {
    std::string out;
    // Each started group of three bytes takes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.resize((in.size() + 2) / 3 * 4);
    std::size_t written = 0;
    for (std::size_t at = 0; at < in.size(); at += kEncodeChunk) {
        const std::size_t n = std::min(kEncodeChunk, in.size() - at);
        // EVP_EncodeBlock also writes a NUL after its output; the next piece overwrites it, and
        // the last one lands on the string's own terminator.
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(in.data() + at), static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::size_t body = text.size() - pad;
    for (std::size_t i = 0; i < body; ++i)
        if (symbol_value(text[i]) < 0)
            return std::unexpected(fmt::format("Invalid symbol {}, offset {}.",
                                               static_cast<int>(static_cast<unsigned char>(text[i])), i));
    // Comes after the symbol check, so "A=BC" is reported as symbol 61 at offset 1, while "QUI"
    // fails here.
    if (text.size() % 4 != 0 || body % 4 == 1) return std::unexpected(std::string("Invalid input length."));
    // Bits below the last whole byte must be zero (a canonical encoding).
    if (pad > 0) {
        const int last = symbol_value(text[body - 1]);
        // Two symbols carry 12 bits for one byte, leaving 4 spare; three carry 18 for two bytes,
        // leaving 2. In "QR==" the R is 17 and 17 & 15 = 1, so it is refused; "QQ==" gives 16 & 15
        // = 0 and passes.
        const int spare_bits = pad == 1 ? 2 : 4;
        if ((last & ((1 << spare_bits) - 1)) != 0)
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                               static_cast<int>(static_cast<unsigned char>(text[body - 1])),
                                               body - 1));
    }
    std::string out;
    out.resize(text.size() / 4 * 3);
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size(); at += kDecodeChunk) {
        const std::size_t n = std::min(kDecodeChunk, text.size() - at);
        const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                        reinterpret_cast<const unsigned char*>(text.data() + at),
                                        static_cast<int>(n));
        if (got < 0) return std::unexpected(std::string("Invalid input length."));
        written += static_cast<std::size_t>(got);
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(written - pad);
    return out;
}

}  // namespace zz::base
