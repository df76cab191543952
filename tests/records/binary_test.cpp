// The generic codec: layouts of each kind, every decoder error text, and the
// size pass agreeing with the bytes written.
#include "records/binary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records_test_util.hpp"

namespace zz::records {
namespace {

using test::bytes;
using test::hex;

// Encodes and decodes described enums, structs and variants and compares the bytes, values and
// error texts with fixed expectations. The Boost.Describe lines give the codec the members of each
// type, and the small types are combined in Sample, which carries the round-trip test. Numbers are
// little-endian, counts take eight bytes, enum and variant indexes four, and an optional starts
// with a one-byte tag. Further tests cover appending to a buffer, the UTF-8 checker and the
// reader's position after each value.
enum class Colour { Red, Green, Blue };
BOOST_DESCRIBE_ENUM(Colour, Red, Green, Blue)

// Enumerators with their own numeric values still travel as their position.
enum class Sparse { A = 0, B = 32, C = 7 };
// B has the value 32 but is second in the list, so the layout test expects 01 00 00 00 for it.
BOOST_DESCRIBE_ENUM(Sparse, A, B, C)

struct Empty {
    bool operator==(const Empty&) const = default;
};
// The first list names base classes and the second members. With both empty the record takes no
// bytes.
BOOST_DESCRIBE_STRUCT(Empty, (), ())
struct Carries {
    std::uint64_t value = 0;
    bool operator==(const Carries&) const = default;
};
BOOST_DESCRIBE_STRUCT(Carries, (), (value))
struct Pair {
    double min = 0;
    double max = 0;
    bool operator==(const Pair&) const = default;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (min, max))

struct Shape : std::variant<Empty, Carries, Pair> {
    using variant::variant;
};

// Brings many kinds of value together in one record, so a single round trip covers numbers, text,
// lists, maps, arrays, pairs, enums, variants and nested optionals.
struct Sample {
    bool flag = false;
    std::int8_t i8 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint64_t u64 = 0;
    float f32 = 0;
    double f64 = 0;
    std::string text;
    std::vector<std::uint8_t> blob;
    std::vector<std::int32_t> ints;
    std::optional<double> maybe;
    std::map<std::string, std::uint32_t> table;
    std::array<std::uint8_t, 3> fixed{};
    std::pair<std::int16_t, std::string> pair;
    Colour colour = Colour::Red;
    Sparse sparse = Sparse::A;
    Shape shape;
    std::vector<std::optional<std::string>> nested;
    bool operator==(const Sample&) const = default;
};
// The codec works from this list, so a field added to Sample must be added here as well. Otherwise
// it would be neither encoded nor noticed by same_bits. The order is the byte order, on which the
// cut input in the error cases depends.
BOOST_DESCRIBE_STRUCT(Sample, (),
                      (flag, i8, u16, i32, u64, f32, f64, text, blob, ints, maybe, table, fixed,
                       pair, colour, sparse, shape, nested))

TEST(BinaryCodec, LayoutsOfEachKind) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> encoded;
        std::string expected;
    };
    // Text abc is an eight-byte count of 3 and then 61 62 63. A double is its eight bytes from the
    // lowest up: 100 is 0x4059000000000000 and ends in 59 40. The map is given b first, but
    // std::map sorts it, so the entry for a is written first. Fixed arrays, pairs and tuples have
    // no count, because the type already gives their length.
    const Case cases[] = {
        {"empty text", encode_record(std::string()), "00 00 00 00 00 00 00 00"},
        {"text abc", encode_record(std::string("abc")), "03 00 00 00 00 00 00 00 61 62 63"},
        {"absent f64", encode_record(std::optional<double>()), "00"},
        {"present f64", encode_record(std::optional<double>(2.0)),
         "01 00 00 00 00 00 00 00 40"},
        {"variant 2 of u64 7",
         encode_record(std::variant<Empty, Empty, Carries>(std::in_place_index<2>, Carries{7})),
         "02 00 00 00 07 00 00 00 00 00 00 00"},
        {"list of i32", encode_record(std::vector<std::int32_t>{1, -1}),
         "02 00 00 00 00 00 00 00 01 00 00 00 FF FF FF FF"},
        {"bools", encode_record(std::pair<bool, bool>{true, false}), "01 00"},
        {"u16 / i64", encode_record(std::tuple<std::uint16_t, std::int64_t>{0x1234, -2}),
         "34 12 FE FF FF FF FF FF FF FF"},
        {"fixed array, no count", encode_record(std::array<std::uint8_t, 3>{1, 2, 3}),
         "01 02 03"},
        {"enum by position", encode_record(std::pair{Sparse::B, Colour::Blue}),
         "01 00 00 00 02 00 00 00"},
        {"variant without data", encode_record(Shape(Empty{})), "00 00 00 00"},
        {"variant with fields", encode_record(Shape(Pair{0, 100})),
         "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 59 40"},
        {"map", encode_record(std::map<std::string, std::uint8_t>{{"b", 2}, {"a", 1}}),
         "02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 61 01 01 00 00 00 00 00 00 00 62 02"},
        {"empty record", encode_record(Empty{}), ""},
        {"byte string", encode_record(std::vector<std::uint8_t>{0xAB}),
         "01 00 00 00 00 00 00 00 AB"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.expected) << c.name;
}

Sample full_sample() {
    Sample s;
    s.flag = true;
    s.i8 = -5;
    s.u16 = 65535;
    s.i32 = std::numeric_limits<std::int32_t>::min();
    s.u64 = std::numeric_limits<std::uint64_t>::max();
    s.f32 = -std::numeric_limits<float>::infinity();
    // NaN bits are set through bit_cast because a NaN produced by arithmetic would not have a
    // chosen payload.
    s.f64 = std::bit_cast<double>(0x7FF8DEADBEEF0001ull);  // NaN with a payload
    s.text = "h\xC3\xA9llo \xF0\x9F\x93\x88";
    s.blob = {0, 1, 255};
    s.ints = {1, 2, 3};
    // Negative zero equals zero under ==, so a lost sign would show in the bytes or signbit but
    // not in a comparison.
    s.maybe = -0.0;
    s.table = {{"x", 1}, {"y", 2}};
    s.fixed = {9, 8, 7};
    s.pair = {-7, "p"};
    s.colour = Colour::Blue;
    // C has the value 7 and the position 2. If the value were written, decoding would meet index 7
    // in an enum of three and fail.
    s.sparse = Sparse::C;
    // The second value is a negative NaN with its quiet bit clear, a pattern that a floating-point
    // conversion could alter.
    s.shape = Pair{1.5, std::bit_cast<double>(0xFFF0000000000001ull)};
    s.nested = {std::nullopt, "n"};
    return s;
}

// Compares encodings, because a NaN is unequal to itself and operator== would be false even for
// two identical full samples.
bool same_bits(const Sample& a, const Sample& b) {
    return encode_record(a) == encode_record(b);
}

TEST(BinaryCodec, RoundTripKeepsEveryBit) {
    const Sample s = full_sample();
    const auto bytes1 = encode_record(s);
    // The size computed in advance must equal the number of bytes written.
    EXPECT_EQ(bytes1.size(), binary::encoded_size(s));
    auto back = decode_record<Sample>(bytes1);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(same_bits(*back, s));
    // same_bits goes through the encoder on both sides, so a loss there could hide. These checks
    // look at the decoded fields directly.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->f64), 0x7FF8DEADBEEF0001ull);
    EXPECT_TRUE(std::signbit(*back->maybe));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<Pair>(back->shape).max),
              0xFFF0000000000001ull);

    // Trailing bytes are not an error and change nothing.
    auto longer = bytes1;
    longer.insert(longer.end(), {1, 2, 3, 4, 5});
    auto again = decode_record<Sample>(longer);
    ASSERT_TRUE(again);
    EXPECT_TRUE(same_bits(*again, s));

    // Default values round-trip too (absent optionals, empty lists).
    auto def = decode_record<Sample>(encode_record(Sample{}));
    ASSERT_TRUE(def);
    // Default values contain no NaN, so plain equality is usable here.
    EXPECT_EQ(*def, Sample{});
}

TEST(BinaryCodec, AppendGrowsOnceAndKeepsThePrefix) {
    // The byte already in the buffer has to stay in front of the appended record.
    std::vector<std::uint8_t> out{0xEE};
    append_record(std::string("ab"), out);
    EXPECT_EQ(hex(out), "EE 02 00 00 00 00 00 00 00 61 62");
}

TEST(BinaryCodec, DecoderErrorTexts) {
    struct Case {
        const char* name;
        // A plain function pointer lets decoders of different types share one table. Success is
        // reduced to true, since just the error matters here.
        std::expected<bool, RecordDecodeError> (*decode)(std::span<const std::uint8_t>);
        std::string input;
        std::string message;
    };
    // The pointer argument is never read; it carries the type T, so the rows pass a null pointer
    // cast to the wanted type. The plus sign turns the lambda, which captures nothing, into a
    // function pointer.
    auto as = []<class T>(T*) {
        return +[](std::span<const std::uint8_t> d) -> std::expected<bool, RecordDecodeError> {
            auto r = decode_record<T>(d);
            if (!r) return std::unexpected(r.error());
            return true;
        };
    };
    // Used where the input ends too early. Text shorter than its count is the exception: it
    // expects "io error: " with nothing after it.
    const std::string eof = "io error: unexpected end of file";
    // A count of 2^40 eight-byte numbers would need 8 TiB, so the decoder cannot simply reserve
    // what a count claims. In the nested case 01 is the flag, FB is -5, FF FF is 65535, and 05 is
    // one byte of the four that i32 needs.
    const Case cases[] = {
        {"u64 with 7 bytes", as((std::uint64_t*)nullptr), "01 02 03 04 05 06 07", eof},
        {"empty input for bool", as((bool*)nullptr), "", eof},
        {"bool 2", as((bool*)nullptr), "02",
         "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"bool 255", as((bool*)nullptr), "FF",
         "invalid u8 while decoding bool, expected 0 or 1, found 255"},
        {"option tag 2", as((std::optional<double>*)nullptr), "02",
         "tag for enum is not valid, found 2"},
        {"option without tag", as((std::optional<double>*)nullptr), "", eof},
        {"present option, short value", as((std::optional<double>*)nullptr), "01 00 00", eof},
        {"enum index 3 of 3", as((Colour*)nullptr), "03 00 00 00",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"variant index FFFFFFFF", as((Shape*)nullptr), "FF FF FF FF",
         "invalid value: integer `4294967295`, expected variant index 0 <= i < 3"},
        {"variant index with 3 bytes", as((Shape*)nullptr), "01 00 00", eof},
        {"text count with 7 bytes", as((std::string*)nullptr), "00 00 00 00 00 00 00", eof},
        {"text count 10, 9 bytes", as((std::string*)nullptr),
         "0A 00 00 00 00 00 00 00 61 61 61 61 61 61 61 61 61", "io error: "},
        {"byte string count beyond data", as((std::vector<std::uint8_t>*)nullptr),
         "05 00 00 00 00 00 00 00 01 02", eof},
        {"text FF", as((std::string*)nullptr), "01 00 00 00 00 00 00 00 FF",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"text cut inside a sequence", as((std::string*)nullptr),
         "03 00 00 00 00 00 00 00 61 E2 82",
         "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
        {"text with a broken third byte", as((std::string*)nullptr),
         "04 00 00 00 00 00 00 00 F0 9F 41 41",
         "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
        {"surrogate", as((std::string*)nullptr), "03 00 00 00 00 00 00 00 ED A0 80",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong", as((std::string*)nullptr), "02 00 00 00 00 00 00 00 C0 80",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"list count 2^40, no data", as((std::vector<std::uint64_t>*)nullptr),
         "00 00 00 00 00 01 00 00", eof},
        {"map entry cut", as((std::map<std::string, std::uint8_t>*)nullptr),
         "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 61", eof},
        {"error inside nested record", as((Sample*)nullptr), "01 FB FF FF 05", eof},
    };
    for (const auto& c : cases) {
        auto r = c.decode(bytes(c.input));
        // error() may be read when there is no value, so a decode that succeeds has to stop the
        // test here.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
}

TEST(BinaryCodec, Utf8CheckerAcceptsValidAndPlacesFaults) {
    EXPECT_FALSE(binary::check_utf8(""));
    EXPECT_FALSE(binary::check_utf8("plain ascii that is longer than eight bytes"));
    // Sequences of two, three and four bytes, ending with U+10FFFF, the highest code point.
    EXPECT_FALSE(binary::check_utf8("\xC2\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"));
    // Ten ASCII letters put the fault at index 10, beyond the first eight bytes, so the index must
    // count from the start of the text.
    auto e = binary::check_utf8("abcdefghij\xF5");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message,
              "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 10");
    // After F4 the next byte may be at most 8F, so 90 already breaks the sequence and the fault
    // covers one byte.
    e = binary::check_utf8("abc\xF4\x90\x80\x80");  // above U+10FFFF
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message,
              "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 3");
    // Three correct bytes of a four-byte sequence at the end of the text are incomplete. With 41
    // as the fourth byte, below, the same three are reported as invalid.
    e = binary::check_utf8("\xF0\x9F\x98");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "string is not valid utf8: incomplete utf-8 byte sequence from index 0");
    e = binary::check_utf8("\xF0\x9F\x98\x41");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message,
              "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 0");
}

TEST(BinaryCodec, LengthErrorText) {
    EXPECT_EQ(binary::length_error(3, "struct ClosedPosition with 17 elements").message,
              "invalid length 3, expected struct ClosedPosition with 17 elements");
}

TEST(BinaryCodec, CursorAdvancesByExactlyTheBytesRead) {
    // The text takes 8 + 2 bytes and the number 4, and one extra byte follows: 15 in all. That
    // leaves 5 after the text and 1 after the number. Tuple members are written without padding,
    // so they can be read one by one through the same reader.
    auto data = encode_record(std::tuple<std::string, std::uint32_t>{"ab", 7});
    data.push_back(0x55);
    binary::Reader reader(data);
    auto first = decode_record<std::string>(reader);
    ASSERT_TRUE(first);
    EXPECT_EQ(reader.remaining(), 5u);
    auto second = decode_record<std::uint32_t>(reader);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 7u);
    EXPECT_EQ(reader.remaining(), 1u);
}

}  // namespace
}  // namespace zz::records
