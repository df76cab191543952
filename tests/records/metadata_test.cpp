// Strategy and indicator metadata: byte examples, sizes, faults, round trips.
#include "records/metadata.hpp"

#include <gtest/gtest.h>

#include "records_test_util.hpp"
#include "sample_metadata.hpp"

namespace zz::records {
namespace {

using test::bytes;
using test::hex;

// Pairs each freshly encoded value with the hex text it must give, so a changed field order, width
// or index shows as a readable difference. Variant indexes take four little-endian bytes, string
// lengths eight, and an optional one tag byte: the Timeframe "H1" is index 6, length 2, then 48
// 31.
TEST(MetadataBinary, ByteExamples) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> encoded;
        std::string expected;
    };
    // Fixed 0..100 takes 21 bytes: tag 1, index 4 and two doubles of 8. 100.0 is
    // 0x4059000000000000, so written low byte first it ends in 59 40.
    const Case cases[] = {
        {"Double 2.0", encode_record(ParameterValue(parameter_value::Double{2.0})),
         "01 00 00 00 00 00 00 00 00 00 00 40"},
        {"Int -3", encode_record(ParameterValue(parameter_value::Int{-3})),
         "00 00 00 00 FD FF FF FF"},
        {"Bool true", encode_record(ParameterValue(parameter_value::Bool{true})),
         "03 00 00 00 01"},
        {"Timeframe", encode_record(ParameterValue(parameter_value::Timeframe{"H1"})),
         "06 00 00 00 02 00 00 00 00 00 00 00 48 31"},
        {"absent scale", encode_record(std::optional<ScaleBehavior>()), "00"},
        {"Auto scale", encode_record(std::optional<ScaleBehavior>(scale_behavior::Auto{})),
         "01 01 00 00 00"},
        {"Fixed 0..100",
         encode_record(std::optional<ScaleBehavior>(scale_behavior::Fixed{0, 100})),
         "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 59 40"},
        {"BufferFill", encode_record(BufferFill{0, 1, "red", std::nullopt, std::nullopt}),
         "00 00 00 00 01 00 00 00 03 00 00 00 00 00 00 00 72 65 64 00 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.expected) << c.name;
    // Nothing set, empty lists: 42 zero bytes (display_type Line is index 0).
    EXPECT_EQ(encode_record(IndicatorDisplaySettings{}), std::vector<std::uint8_t>(42, 0));
}

// Expected sizes are spelled as a fixed part plus payloads. The fixed part already counts the tag
// bytes of the optionals, so setting one adds its payload alone.
TEST(MetadataBinary, SizesFollowTheLayout) {
    BufferDisplaySettings b;
    b.color = "red";
    b.name = "main";
    // The 36 is index 4, source_key tag 1, buffer_type 4, two string lengths 16, width 8, the tags
    // of style and arrow_code 2, and visible 1. The text of color and name brings it to 43.
    EXPECT_EQ(encode_record(b).size(), 36u + 3 + 4);
    b.source_key = "k";
    b.style = "dot";
    b.arrow_code = 1;
    EXPECT_EQ(encode_record(b).size(), 36u + 3 + 4 + (8 + 1) + (8 + 3) + 4);

    // The 18 is two 4-byte integers, the 8-byte length of the color and two tags.
    EXPECT_EQ(encode_record(BufferFill{0, 1, "c", "up", "down"}).size(),
              18u + 1 + (8 + 2) + (8 + 4));

    IndicatorDisplaySettings d;
    d.scale_behavior = scale_behavior::Auto{};
    EXPECT_EQ(encode_record(d).size(), 42u + 4);
    d.scale_behavior = scale_behavior::Fixed{1, 2};
    d.levels = {1, 2, 3};
    // Index 4, two doubles 16 and three levels 24 on top of 42 give 86; the scale tag and the
    // count of levels are already inside the 42.
    EXPECT_EQ(encode_record(d).size(), 42u + 4 + 16 + 3 * 8);

    EXPECT_EQ(encode_record(ParameterValue(parameter_value::Int{1})).size(), 8u);
    EXPECT_EQ(encode_record(ParameterValue(parameter_value::Double{1})).size(), 12u);
    EXPECT_EQ(encode_record(ParameterValue(parameter_value::Bool{})).size(), 5u);
    EXPECT_EQ(encode_record(ParameterValue(parameter_value::Color{"#fff"})).size(), 12u + 4);

    const auto meta = test::sample_indicator();
    // Starting with two bytes in the buffer covers appending: an encoder that cleared it first
    // would come up two short.
    std::vector<std::uint8_t> out{1, 2};
    encode_indicator_metadata(meta, out);
    EXPECT_EQ(out.size(), 2 + indicator_metadata_size(meta));
}

TEST(MetadataBinary, SubIndicatorMetadataIsOneTagThenTheRecord) {
    SubIndicatorEntry e;
    e.internal_name = "a";
    e.source = "b";
    const auto bare = encode_record(e);
    // internal_name (9 bytes), source (9 bytes), then the tag.
    EXPECT_EQ(bare[18], 0);
    // Absent metadata costs its tag alone; three 8-byte items follow it, 43 bytes in all.
    EXPECT_EQ(bare.size(), 18u + 1 + 8 + 8 + 8);
    e.metadata = test::sample_indicator();
    const auto full = encode_record(e);
    EXPECT_EQ(full[18], 1);
    EXPECT_EQ(full.size(), bare.size() + indicator_metadata_size(*e.metadata));
    const auto inner = encode_record(*e.metadata);
    // The nested record starts at 19, straight after the tag and with no length of its own.
    // std::equal reads inner.size() bytes from there, so full has to be at least that long.
    EXPECT_TRUE(std::equal(inner.begin(), inner.end(), full.begin() + 19));
}

// The samples hold a NaN, which is unequal even to itself, so round trips are judged by encoding
// the decoded record again and comparing bytes.
TEST(MetadataBinary, RoundTripsBitForBit) {
    const auto ind = test::sample_indicator();
    const auto ind_bytes = encode_record(ind);
    // An explicit Reader gives access to remaining(), which shows whether the decoder consumed the
    // whole input.
    binary::Reader reader(ind_bytes);
    auto back = decode_indicator_metadata(reader);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(encode_record(*back), ind_bytes);
    // This level is a signalling NaN. Comparing its integer image catches a quieted bit or a lost
    // payload, which comparing doubles could not.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->display_settings.levels[2]),
              0x7FF4000000000123ull);

    const auto strat = test::sample_strategy();
    auto strat_back = decode_record<StrategyMetadata>(encode_record(strat));
    ASSERT_TRUE(strat_back) << strat_back.error().message;
    EXPECT_EQ(encode_record(*strat_back), encode_record(strat));
    // Relies on sample_strategy placing the entry with metadata first and the bare one second.
    EXPECT_EQ(strat_back->sub_indicators[0].metadata->name, "Moving Average");
    EXPECT_FALSE(strat_back->sub_indicators[1].metadata);

    auto empty = decode_record<IndicatorMetadata>(encode_record(IndicatorMetadata{}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, IndicatorMetadata{});
}

// Builds an encoding and replaces the bytes at `offset`.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> data, std::size_t offset,
                                  std::vector<std::uint8_t> with) {
    // The vector came in by value, so one encoding can serve several rows. Bytes are overwritten
    // in place and the vector does not grow: offset plus the length of the replacement must stay
    // within it.
    std::copy(with.begin(), with.end(), data.begin() + offset);
    return data;
}

// Damages one spot of a valid encoding per row and expects the exact message. The offsets follow
// from the field layout, so adding, removing or reordering a field moves them.
TEST(MetadataBinary, FaultsGiveTheirTexts) {
    ParameterDefinition p;
    p.name = "x";  // 9 bytes; param_type at 9, default_value index at 13.
    const auto pdef = encode_record(p);
    BufferDisplaySettings b;  // index 4, source_key tag 1, buffer_type at 5.
    const auto buf = encode_record(b);
    const std::size_t visible_at = buf.size() - 1;
    EnumMember m;  // name 8, value 4, label tag at 12.
    const auto member = encode_record(m);
    IndicatorDisplaySettings d;
    // Both optionals must be set: an absent one has a tag but no index bytes, and the patches at
    // 16 and 21 would land on other fields.
    d.line_style = LineStyle::Solid;   // display_type 4, color 1, window 1, levels 8, width 1,
    d.scale_behavior = scale_behavior::Auto{};  // line_style tag at 15, index 16..19,
    const auto disp = encode_record(d);         // scale tag at 20, index 21..24.

    struct Case {
        const char* name;
        std::string (*decode)(const std::vector<std::uint8_t>&);
        std::vector<std::uint8_t> input;
        std::string message;
    };
    // The pointer argument only carries the type T and is not dereferenced. Unary plus turns the
    // captureless lambda into a plain function pointer, which lets rows for different record types
    // share one table.
    auto err = []<class T>(T*) {
        return +[](const std::vector<std::uint8_t>& d) {
            auto r = decode_record<T>(d);
            return r ? std::string("ok") : r.error().message;
        };
    };
    // One-byte patches hit the low byte of a little-endian index, so {4} at 16 makes the
    // line_style index 4. The utf-8 row writes a name length of 1 and puts 0xFF at offset 8, over
    // the first byte of the value.
    const Case cases[] = {
        {"param_type 7", err((ParameterDefinition*)nullptr), patched(pdef, 9, {7, 0, 0, 0}),
         "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {"default_value 7", err((ParameterDefinition*)nullptr), patched(pdef, 13, {7, 0, 0, 0}),
         "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {"buffer_type 5", err((BufferDisplaySettings*)nullptr), patched(buf, 5, {5, 0, 0, 0}),
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"visible 2", err((BufferDisplaySettings*)nullptr), patched(buf, visible_at, {2}),
         "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"label tag 2", err((EnumMember*)nullptr), patched(member, 12, {2}),
         "tag for enum is not valid, found 2"},
        {"line_style 4", err((IndicatorDisplaySettings*)nullptr), patched(disp, 16, {4}),
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"scale_behavior 3", err((IndicatorDisplaySettings*)nullptr), patched(disp, 21, {3}),
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"display_type 5", err((IndicatorDisplaySettings*)nullptr), patched(disp, 0, {5}),
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"separate_window 3", err((IndicatorDisplaySettings*)nullptr), patched(disp, 5, {3}),
         "invalid u8 while decoding bool, expected 0 or 1, found 3"},
        {"truncated display", err((IndicatorDisplaySettings*)nullptr),
         std::vector<std::uint8_t>(disp.begin(), disp.end() - 1),
         "io error: unexpected end of file"},
        {"name not utf-8", err((EnumMember*)nullptr), patched(member, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0xFF}),
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"Bool value 2", err((ParameterValue*)nullptr), bytes("03 00 00 00 02"),
         "invalid u8 while decoding bool, expected 0 or 1, found 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.message) << c.name;
}

}  // namespace
}  // namespace zz::records
