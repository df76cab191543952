// The .tbc container records: layout and offsets, lenient decoding, faults.
#include "records/tbc.hpp"

#include <gtest/gtest.h>

#include "records_test_util.hpp"
#include "sample_metadata.hpp"

namespace zz::records {
namespace {

using test::bytes;

// Gives each field its own fill, so that bytes landing in the wrong field show up in the layout
// checks. The signature and checksum are plain fills not computed from the payload, so decoding
// can return this record only because it does not verify them.
SecureTBCFile file_for(std::vector<std::uint8_t> payload) {
    SecureTBCFile f;
    f.magic = {'T', 'B', 'C', 'S', 1, 2, 3, 4};
    f.format_version = 4;
    f.wrapped_key.assign(32, 0xA1);
    f.scrambled_payload = std::move(payload);
    f.signature.assign(32, 0xB2);
    f.checksum.assign(32, 0xC3);
    f.obfuscation.noise.assign(16, 0xD4);
    // 321 is 0x141, which the layout test expects as the little-endian bytes 41 01 00 00.
    f.obfuscation.noise_count = 321;
    f.obfuscation.noise_word = 0x0102030405060708ull;
    return f;
}

// Reads a little-endian 64-bit number by taking the highest byte first and shifting it up, so 20
// 00 00 00 00 00 00 00 gives 32. There is no range check: eight bytes must exist from the given
// offset on.
std::uint64_t u64_at(const std::vector<std::uint8_t>& d, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | d[at + i];
    return v;
}

TEST(TbcContainer, LayoutAndOffsets) {
    // An empty payload, a single byte and a long one, since the fields behind the payload must
    // move by exactly n. The fill wraps at 256: byte 37 holds 259 - 256 = 3.
    for (std::size_t n : {0u, 1u, 1000u}) {
        std::vector<std::uint8_t> payload(n);
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        const auto f = file_for(payload);
        const auto d = encode_secure_tbc_file(f);
        // Marker 8, version 4, key 8 + 32, payload count 8, signature and checksum 8 + 32 each,
        // noise 8 + 16, then 4 + 8 make 176. It asserts because the reads at computed offsets
        // below need the full length.
        ASSERT_EQ(d.size(), n + 176) << n;
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 8), bytes("54 42 43 53 01 02 03 04"));
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 8, d.begin() + 12), bytes("04 00 00 00"));
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 12, d.begin() + 20),
                  bytes("20 00 00 00 00 00 00 00"));
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 20, d.begin() + 52), f.wrapped_key);
        EXPECT_EQ(u64_at(d, 52), n);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), d.begin() + 60));
        // Then signature, checksum, noise (each counted), noise_count, noise_word.
        std::size_t at = 60 + n;
        for (std::uint8_t fill : {0xB2, 0xC3}) {
            EXPECT_EQ(u64_at(d, at), 32u);
            EXPECT_EQ(d[at + 8], fill);
            at += 40;
        }
        EXPECT_EQ(u64_at(d, at), 16u);
        at += 24;
        EXPECT_EQ(bytes("41 01 00 00"), std::vector<std::uint8_t>(d.begin() + at, d.begin() + at + 4));
        EXPECT_EQ(u64_at(d, at + 4), 0x0102030405060708ull);
        EXPECT_EQ(at + 12, d.size());

        auto back = decode_secure_tbc_file(d);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, f);
    }
}

TEST(TbcContainer, DecodingChecksNoValues) {
    SecureTBCFile odd;
    odd.format_version = 77;
    odd.wrapped_key.assign(5, 9);  // marker all zero, key of 5 bytes
    auto d = encode_secure_tbc_file(odd);
    d.insert(d.end(), {0xEE, 0xEE, 0xEE});  // bytes after noise_word are ignored
    auto back = decode_secure_tbc_file(d);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, odd);
}

TEST(TbcContainer, TruncationFaults) {
    const std::string eof = "io error: unexpected end of file";
    const auto full = encode_secure_tbc_file(file_for(bytes("01 02 03")));
    // The cuts fall at the very start, inside the marker, inside the version, right before the
    // key's count, inside that count, inside the key, inside the three payload bytes (60 to 62)
    // and one byte short of the end.
    for (std::size_t len : {std::size_t{0}, std::size_t{7}, std::size_t{11}, std::size_t{12}, std::size_t{19}, std::size_t{40}, std::size_t{62}, full.size() - 1}) {
        std::vector<std::uint8_t> cut(full.begin(), full.begin() + len);
        auto r = decode_secure_tbc_file(cut);
        ASSERT_FALSE(r) << len;
        EXPECT_EQ(r.error().message, eof) << len;
    }
    // A byte-string count far beyond the data is the fixed-width end, too.
    auto huge = bytes("00 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00 01 00 00 01 02 03");
    // The count's sixth byte is 1, so it claims 2^40 bytes where three follow.
    auto r = decode_secure_tbc_file(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, eof);
}

TEST(TbcBytecodeRecord, LayoutRoundTripAndFaults) {
    TbcBytecode empty_module;
    empty_module.metadata = module_metadata::Indicator{IndicatorMetadata{}};
    const auto e = encode_tbc_bytecode(empty_module);
    // Eight bytes of zero count for the empty module, then four for variant index 0, the
    // indicator.
    EXPECT_EQ(std::vector<std::uint8_t>(e.begin(), e.begin() + 12), std::vector<std::uint8_t>(12, 0));
    auto eb = decode_tbc_bytecode(e);
    ASSERT_TRUE(eb);
    EXPECT_TRUE(eb->wasm_bytes.empty());

    TbcBytecode ind;
    ind.wasm_bytes = bytes("00 61 73 6D 01 00 00 00");
    ind.metadata = module_metadata::Indicator{test::sample_indicator()};
    TbcBytecode strat;
    strat.wasm_bytes = bytes("00 61 73 6D 01 00 00 00 FF");
    strat.metadata = module_metadata::Strategy{test::sample_strategy()};
    for (const auto* t : {&ind, &strat}) {
        const auto d = encode_tbc_bytecode(*t);
        const std::size_t meta_size =
            std::visit([](const auto& m) { return binary::encoded_size(m.metadata); }, t->metadata);
        EXPECT_EQ(d.size(), 12 + t->wasm_bytes.size() + meta_size);
        // The index follows the module bytes: at 16 for the 8-byte module, at 17 for the 9-byte
        // one. Its low byte is enough to tell the two variants apart.
        EXPECT_EQ(d[8 + t->wasm_bytes.size()], t->metadata.index());
        auto back = decode_tbc_bytecode(d);
        ASSERT_TRUE(back) << back.error().message;
        // Compares the re-encoded bytes, which covers the metadata without comparing its structs.
        EXPECT_EQ(encode_tbc_bytecode(*back), d);
    }
    // The indicator variant carries exactly the indicator metadata's encoding.
    const auto d = encode_tbc_bytecode(ind);
    std::vector<std::uint8_t> meta;
    encode_indicator_metadata(std::get<module_metadata::Indicator>(ind.metadata).metadata, meta);
    // The metadata starts at 8 + 8 + 4 = 20. The size check in the loop has already ruled out
    // extra bytes behind it.
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), d.begin() + 20));

    auto bad = bytes("00 00 00 00 00 00 00 00 02 00 00 00");
    auto r = decode_tbc_bytecode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid value: integer `2`, expected variant index 0 <= i < 2");
    // Index 1 is accepted here, so the fault comes from the metadata, which ends after two bytes.
    auto short_meta = bytes("00 00 00 00 00 00 00 00 01 00 00 00 05 00");
    r = decode_tbc_bytecode(short_meta);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "io error: unexpected end of file");
}

}  // namespace
}  // namespace zz::records
