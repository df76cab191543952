// Every text-reader message about the text itself, with its position.
#include <gtest/gtest.h>

#include <map>

#include "records/json/json.hpp"

using namespace zz::records;
using namespace zz::records::json;

namespace {
// Fixes the messages for broken JSON text, for well-formed text that does not fit a type, and the
// escaping and layout of written text. The small types declared first give the readers something
// to fill: a plain record, an enum, a map with numeric keys and an untagged variant. Text reaches
// them along two paths: read_json reads it directly and adds a position, while
// json_value_from_slice builds a value that from_json_value converts without one. The paths differ
// on repeated keys and on surplus array elements.
struct Pair {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (a, b))

enum class Two { Long, Short };
BOOST_DESCRIBE_ENUM(Two, Long, Short)

struct Holder {
  Two side = Two::Long;
  // JSON keys are strings, so a numeric key is read from inside its quotes: "9" becomes 9.
  std::map<std::uint32_t, double> by_hour;
};
BOOST_DESCRIBE_STRUCT(Holder, (), (side, by_hour))

namespace id_or_ids {
struct Id {
  std::uint64_t value = 0;
};
struct Ids {
  std::vector<std::uint64_t> value;
};
BOOST_DESCRIBE_STRUCT(Id, (), (value))
BOOST_DESCRIBE_STRUCT(Ids, (), (value))
}  // namespace id_or_ids
// A struct of its own, not an alias, gives json_options a distinct type to be specialised for. The
// inherited constructors let it be built from either alternative.
struct IdOrIds : std::variant<id_or_ids::Id, id_or_ids::Ids> {
  using variant::variant;
};
}  // namespace
// The unnamed namespace is closed around this because a specialisation must stand in a namespace
// that encloses the template. It also has to come before the first use of the options for this
// type.
template <>
struct zz::records::json_options<IdOrIds> {
  static constexpr std::string_view name = "IdOrIds";
  // Untagged means the text does not name the alternative; the shape of the content decides it.
  static constexpr bool untagged = true;
};
namespace {

std::string value_error(std::string_view t) {
  auto r = json_value_from_slice(t);
  return r ? std::string("<ok>") : r.error();
}
}  // namespace

TEST(JsonSyntaxMessages, DocumentParse) {
  // The column counts bytes up to the point of failure, so [1e400] fails at 6, its last digit, and
  // a newline starts the count again. A low surrogate alone is an invalid code point, while a high
  // one without its partner has its own message. The last row passes: 1e-400 is too small but not
  // an error, and integers beyond 64 bits are accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[nulx]", "expected ident at line 1 column 5"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[x]", "expected value at line 1 column 2"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\uD800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12x4\"", "unexpected end of hex escape at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1] \t\r\n ", "<ok>"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {"[1e-400, -0, 18446744073709551616, -9223372036854775809]", "<ok>"},
  };
  for (auto [t, msg] : cases) EXPECT_EQ(value_error(t), msg) << t;
  auto v = json_value_from_slice("[-0, 18446744073709551615, -9223372036854775808, 2.0, {\"b\":1,\"a\":2,\"b\":3}]");
  ASSERT_TRUE(v);
  // -0 becomes a float to keep its sign. The largest unsigned and the smallest signed 64-bit
  // integers stay exact. Of the two b entries the later one wins, giving 3.
  EXPECT_EQ(write_json_value(*v), "[-0.0,18446744073709551615,-9223372036854775808,2.0,{\"a\":2,\"b\":3}]");
}

TEST(JsonSyntaxMessages, RecordReaders) {
  auto err = [](std::string_view t) {
    auto r = read_json<Holder>(t);
    return r ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(err(R"({"side":"Long","by_hour":{"9":1}})"), "<ok>");
  // A key that does not start as a number fails at its opening quote. "9x" gets further: 9 is
  // read, then the closing quote is missing.
  EXPECT_EQ(err(R"({"side":"Long","by_hour":{"x":1}})"),
            "invalid value: expected key to be a number in quotes at line 1 column 27");
  EXPECT_EQ(err(R"({"side":"Long","by_hour":{"9x":1}})"), "expected `\"` at line 1 column 29");
  EXPECT_EQ(err(R"({"side":"Mid","by_hour":{}})"),
            "unknown variant `Mid`, expected `Long` or `Short` at line 1 column 13");
  EXPECT_EQ(err(R"({"side":5,"by_hour":{}})"), "expected value at line 1 column 9");
  // The object form of an enum may hold just one key.
  EXPECT_EQ(err(R"({"side":{"Long":null,"Short":null},"by_hour":{}})"), "expected value at line 1 column 20");
  EXPECT_EQ(err(R"({"x":[{"y":[1,{}]}],"side":"Long","by_hour":{}})"), "<ok>");
  // An unknown member is skipped but still checked for syntax, so broken JSON inside it fails the
  // whole read.
  EXPECT_EQ(err(R"({"x":[1,}],"side":"Long","by_hour":{}})"), "expected value at line 1 column 9");

  auto perr = [](std::string_view t) {
    auto r = read_json<Pair>(t);
    return r ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(perr(R"({"a":4294967296,"b":1})"), "invalid value: integer `4294967296`, expected u32 at line 1 column 15");
  // -0 counts as floating point and is refused for an integer field, although its value is zero.
  EXPECT_EQ(perr(R"({"a":-0,"b":1})"), "invalid type: floating point `-0.0`, expected u32 at line 1 column 7");
  EXPECT_EQ(perr(R"({"a":2.0,"b":1})"), "invalid type: floating point `2.0`, expected u32 at line 1 column 8");
  EXPECT_EQ(perr(R"({"a":1e16,"b":1})"), "invalid type: floating point `1e+16`, expected u32 at line 1 column 9");
  EXPECT_EQ(perr(R"({"a":"5","b":1})"), "invalid type: string \"5\", expected u32 at line 1 column 8");
  EXPECT_EQ(perr(R"({"a":[1],"b":1})"), "invalid type: sequence, expected u32 at line 1 column 5");
  EXPECT_EQ(perr(R"({"a":true,"b":1})"), "invalid type: boolean `true`, expected u32 at line 1 column 9");
  EXPECT_EQ(perr("[1]"), "invalid length 1, expected struct Pair with 2 elements at line 1 column 3");
  // The text reader stops at the third value and calls it trailing characters. The value reader
  // below knows the full length and reports 3.
  EXPECT_EQ(perr("[1,2,3]"), "trailing characters at line 1 column 6");
  EXPECT_EQ(perr(R"({"a":1,"a":2})"), "duplicate field `a` at line 1 column 10");
  auto vp = [](std::string_view t) {
    auto r = from_json_value<Pair>(*json_value_from_slice(t));
    return r ? std::string("<ok>") : r.error();
  };
  // The repeated key passes here but fails in the text reader. Building the value has already
  // merged the two entries, so the record reader meets just one a.
  EXPECT_EQ(vp(R"({"a":1,"a":2,"b":3})"), "<ok>");
  EXPECT_EQ(vp("[1,2,3]"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(vp("[1]"), "invalid length 1, expected struct Pair with 2 elements");
  auto venum = [](std::string_view t) {
    auto r = from_json_value<Two>(*json_value_from_slice(t));
    return r ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(venum(R"({"Long":null})"), "<ok>");
  // An empty object names no variant, so it fails as a map without its single key.
  EXPECT_EQ(venum(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(venum("1"), "invalid type: integer `1`, expected string or map");
}

TEST(JsonSyntaxMessages, StringDescriptions) {
  EXPECT_EQ(debug_quoted("a\"b\\c\t\n\r"), R"("a\"b\\c\t\n\r")");
  // The length is passed because the text begins with a zero byte, which would otherwise end the
  // string at once.
  EXPECT_EQ(debug_quoted(std::string("\0\x1b\x7f", 3)), R"("\0\u{1b}\u{7f}")");
  EXPECT_EQ(debug_quoted("é€"), "\"é€\"");
  // The accent is a separate combining mark and is escaped, while the composed é above is printed
  // as it is.
  EXPECT_EQ(debug_quoted("e\xcc\x81"), R"("e\u{301}")");      // combining acute accent
  EXPECT_EQ(debug_quoted("\xc2\x85"), R"("\u{85}")");
  EXPECT_EQ(debug_quoted("\xc2\xa0"), R"("\u{a0}")");         // no-break space is not printable
}

TEST(JsonWriterLayout, EscapesAndPretty) {
  std::string s = "\t\"\x01\xc3\xa9/\xe2\x82\xac\x7f\x1b";
  // The writer escapes the quote and the control characters below 0x20, with short forms such as
  // \t where JSON has them. The slash, 0x7f and non-ASCII bytes pass through, whereas debug_quoted
  // escapes 0x7f.
  EXPECT_EQ(write_json(s), "\"\\t\\\"\\u0001\xc3\xa9/\xe2\x82\xac\x7f\\u001b\"");
  EXPECT_EQ(write_json(std::string("\b\f")), R"("\b\f")");
  EXPECT_EQ(write_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(write_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  std::map<std::string, std::vector<int>> m{{"a", {}}, {"b", {1, 2}}};
  // An empty list stays on one line even in the indented layout.
  EXPECT_EQ(write_json_pretty(m), "{\n  \"a\": [],\n  \"b\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(write_json_pretty(std::vector<int>{}), "[]");
  EXPECT_EQ(write_json_value(*json_value_from_slice(R"({"b":[{}],"a":{"c":null}})"), true),
            "{\n  \"a\": {\n    \"c\": null\n  },\n  \"b\": [\n    {}\n  ]\n}");
  EXPECT_EQ(write_json(std::vector<double>{NAN, INFINITY, -INFINITY}), "[null,null,null]");
}

TEST(JsonSyntaxMessages, UntaggedForms) {
  // A bare number fits Id, which holds one integer, and a list fits Ids. Neither needs a member
  // name in the text.
  auto one = from_json_value<IdOrIds>(*json_value_from_slice("5"));
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<id_or_ids::Id>(*one).value, 5u);
  auto many = read_json<IdOrIds>("[1, 2]");
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(std::get<id_or_ids::Ids>(*many).value.size(), 2u);
  EXPECT_EQ(write_json(*many), "[1,2]");
  // When nothing fits, a single message names the variant type and the reasons from the single
  // alternatives are not shown.
  EXPECT_EQ(from_json_value<IdOrIds>(*json_value_from_slice("\"x\"")).error(),
            "data did not match any variant of untagged enum IdOrIds");
  // -1 fails both ways: it is outside the unsigned range of Id and is not a list for Ids.
  EXPECT_EQ(read_json<IdOrIds>("-1").error(),
            "data did not match any variant of untagged enum IdOrIds at line 1 column 2");
}
