// Number texts read by the text reader against the standard library's
// conversion of the same text: same bits, same kind, same end, and the same
// failures, over the edges of the digit and exponent ranges and over random
// texts of every length.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "records/json/json.hpp"

using namespace zz::records::json;

namespace {

std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

// What a float text must read as: the standard library's nearest double, with
// underflow to zero or a subnormal allowed and overflow refused.
struct Expected {
  bool ok;
  double value;
};
Expected standard_f64(std::string_view text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    v = std::strtod(std::string(text).c_str(), nullptr);
    return {!std::isinf(v), v};
  }
  EXPECT_EQ(r.ec, std::errc()) << text;
  EXPECT_EQ(r.ptr, text.data() + text.size()) << text;
  return {true, v};
}

// Reads `text` + `tail` and checks it against the standard library; the tail
// (a byte that ends a number, or nothing) must be left unread.
void expect_standard(const std::string& text, std::string_view tail = {}) {
  const std::string whole = text + std::string(tail);
  TextReader r(whole);
  Number n;
  const bool ok = r.parse_number(n);
  const Expected want = standard_f64(text);
  ASSERT_EQ(ok, want.ok) << whole << (ok ? "" : ": " + r.error_text());
  if (!ok) {
    EXPECT_EQ(r.message(), "number out of range") << whole;
    return;
  }
  EXPECT_EQ(r.offset(), text.size()) << whole;
  const bool integral = text.find_first_of(".eE") == std::string::npos;
  if (n.kind != Number::kF64) {
    // Integers within 64 bits keep their exact value.
    ASSERT_TRUE(integral) << whole;
    if (n.kind == Number::kU64) EXPECT_EQ(std::to_string(n.u), text);
    else EXPECT_EQ(std::to_string(n.i), text);
    return;
  }
  ASSERT_EQ(bits_of(n.f), bits_of(want.value)) << whole << " read as " << std::hexfloat << n.f
                                               << ", expected " << want.value;
}

// What may follow a number: nothing, the bytes next to the digits ('/' and
// ':'), bytes above 0x7F, and runs long enough that digits are read eight at
// a time.
constexpr std::string_view kTails[] = {"", ",", "]", "/", ":", "\x80", "\xb0", "\xba", "\xff",
                                       ",\n        ", "]]]]]]]]]]]]]]]]", "::::::::", "////////"};

}  // namespace

TEST(JsonNumberText, EdgesReadAsTheStandardLibrary) {
  const char* const cases[] = {
      // zeros and signs
      "0.0", "-0.0", "0e0", "-0e-5", "0.000e308", "0E+400", "-0.0e-999999999",
      // the ends of the range
      "1e308", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
      "1.8e308", "-1e309", "1e400", "9999999999999999999e289", "2.2250738585072014e-308",
      "2.2250738585072011e-308", "2.225073858507201e-308", "4.9e-324", "5e-324", "2.4703282292062328e-324",
      "2.4703282292062327e-324", "2e-324", "1e-400", "-1e-400", "123456789e-330",
      // exactly halfway between two doubles: to even
      "9007199254740993.0", "9007199254740995.0", "9.007199254740993e15", "9007199254740992.5",
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124",
      "1.00000000000000011102230246251565404236316680908203126", "7.2057594037927933e16",
      "1152921504606846976.5", "4503599627370497.5", "4503599627370496.5",
      // powers of ten about the exact range
      "1e22", "1e23", "1e-22", "1e-23", "9007199254740992e22", "9007199254740993e22", "1e-27", "1e-28",
      "1e55", "1e56", "1.0e-5", "0.00001",
      // digits at and past the 19 a significand holds
      "1234567890123456789.0", "12345678901234567890.0", "0.1234567890123456789", "0.12345678901234567890",
      "1.00000000000000000000001", "10000000000000000000.0", "18446744073709551615.5",
      "0.000000000000000000000000000001234", "100000000000000000000000000000000000000000e-40",
      // integers beyond 64 bits become floats
      "18446744073709551616", "123456789012345678901234567890", "-9223372036854775809",
      "-18446744073709551616",
      // ordinary prices and results
      "0.1", "0.30000000000000004", "1.0002", "1.0002199999999999", "100.12345678901234",
      "-2.5e-3", "1E+2", "1e+0", "6.02214076e23", "12345678.87654321", "99999999.99999999",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    for (std::string_view tail : kTails) expect_standard(text, tail);
  }
  // Integers within 64 bits stay integers, -0 excepted.
  for (const char* text : {"0", "7", "18446744073709551615", "-9223372036854775808", "-1",
                           "12345678", "1700000000000"}) {
    SCOPED_TRACE(text);
    for (std::string_view tail : kTails) expect_standard(text, tail);
  }
  TextReader r("-0");
  Number n;
  ASSERT_TRUE(r.parse_number(n));
  EXPECT_EQ(n.kind, Number::kF64);
  EXPECT_EQ(bits_of(n.f), bits_of(-0.0));
}

TEST(JsonNumberText, MalformedNumbersFailWhereTheyStop) {
  const std::pair<const char*, const char*> cases[] = {
      {"01", "invalid number at line 1 column 2"},
      {"-01.5", "invalid number at line 1 column 3"},
      {"00000000000", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"12345678.e5", "invalid number at line 1 column 10"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1.5E-", "EOF while parsing a value at line 1 column 5"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-123456789012345678e999999999999", "number out of range at line 1 column 32"},
  };
  for (auto [text, msg] : cases) {
    TextReader r(text);
    Number n;
    EXPECT_FALSE(r.parse_number(n)) << text;
    EXPECT_EQ(r.error_text(), msg) << text;
  }
}

// Random significands of 1 to 24 digits with the point anywhere and exponents
// over the whole range and past it, and random doubles in the texts writers
// make of them (shortest, 17 digits, fewer digits), each alone and before a
// byte that ends a number.
TEST(JsonNumberText, RandomTextsReadAsTheStandardLibrary) {
  std::mt19937_64 rng(5171);
  char buf[64];
  for (int k = 0; k < 300000; ++k) {
    std::string t = rng() % 4 == 0 ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 24);
    const int point = static_cast<int>(rng() % (digits + 1));
    std::string d;
    for (int j = 0; j < digits; ++j) d += static_cast<char>('0' + rng() % 10);
    if (d.size() > 1 && point != 1) d[0] = static_cast<char>('1' + rng() % 9);
    if (point == 0 || point == digits) {
      t += d[0] == '0' && d.size() > 1 ? d.substr(1) : d;
      if (point == 0) t += ".0";
    } else {
      std::string whole = d.substr(0, static_cast<std::size_t>(point));
      if (whole.size() > 1 && whole[0] == '0') whole[0] = '1';
      t += whole + "." + d.substr(static_cast<std::size_t>(point));
    }
    if (rng() % 3 != 0) {
      t += rng() % 2 ? "e" : "E";
      const int e = static_cast<int>(rng() % 700) - 350;
      if (e >= 0 && rng() % 2) t += "+";
      t += std::to_string(e);
    }
    SCOPED_TRACE(t);
    expect_standard(t, kTails[k % std::size(kTails)]);
    if (testing::Test::HasFatalFailure()) return;
  }
  for (int k = 0; k < 300000; ++k) {
    double v;
    const std::uint64_t b = rng();
    std::memcpy(&v, &b, 8);
    if (!std::isfinite(v)) continue;
    std::string texts[3] = {f64_text(v), "", ""};
    std::snprintf(buf, sizeof buf, "%.17g", v);
    texts[1] = buf;
    std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(rng() % 17), v);
    texts[2] = buf;
    for (auto& t : texts) {
      if (t.find_first_of(".e") == std::string::npos) t += ".0";
      SCOPED_TRACE(t);
      expect_standard(t, kTails[k % std::size(kTails)]);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

namespace {
struct Ticks {
  std::vector<double> bid;
  std::vector<std::uint8_t> digits;
};
BOOST_DESCRIBE_STRUCT(Ticks, (), (bid, digits))
}  // namespace
template <>
struct zz::records::json_options<Ticks> {
  static constexpr bool null_float_as_nan = true;
};

namespace {
template <class T>
std::string read_list(std::string_view text) {
  auto r = read_json<std::vector<T>>(text);
  if (!r) return "error: " + r.error();
  std::string out = "ok:";
  for (const auto& x : *r) {
    if constexpr (std::is_floating_point_v<T>) out += " " + f64_text(x);
    else out += " " + std::to_string(x);
  }
  return out;
}
}  // namespace

// Arrays of numbers, read into their vector in one step, keep every element,
// stop at the same place on the same failures, and nest.
TEST(JsonNumberText, ArraysOfNumbers) {
  const std::pair<const char*, const char*> bytes[] = {
      {"[]", "ok:"},
      {"[ ]", "ok:"},
      {"[1, 2,3 ,\n 255]", "ok: 1 2 3 255"},
      {"[255,256]", "error: invalid value: integer `256`, expected u8 at line 1 column 8"},
      {"[-1]", "error: invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"[1.5]", "error: invalid type: floating point `1.5`, expected u8 at line 1 column 4"},
      {"[\"1\"]", "error: invalid type: string \"1\", expected u8 at line 1 column 4"},
      {"[null]", "error: invalid type: null, expected u8 at line 1 column 5"},
      {"[[1]]", "error: invalid type: sequence, expected u8 at line 1 column 1"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"[1", "error: EOF while parsing a list at line 1 column 2"},
      {"[1,", "error: EOF while parsing a value at line 1 column 3"},
      {"[", "error: EOF while parsing a list at line 1 column 1"},
      {"{}", "error: invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (auto [text, want] : bytes) EXPECT_EQ(read_list<std::uint8_t>(text), want) << text;
  const std::pair<const char*, const char*> floats[] = {
      {"[1, -0.0, 1e308, 5e-324, 0.1, 18446744073709551616, -9223372036854775808, 7]",
       "ok: 1.0 -0.0 1e+308 5e-324 0.1 1.8446744073709552e+19 -9.223372036854776e+18 7.0"},
      {"[1e400]", "error: number out of range at line 1 column 6"},
      {"[null]", "error: invalid type: null, expected f64 at line 1 column 5"},
      {"[1,true]", "error: invalid type: boolean `true`, expected f64 at line 1 column 7"},
  };
  for (auto [text, want] : floats) EXPECT_EQ(read_list<double>(text), want) << text;
  EXPECT_EQ(read_list<std::int32_t>("[-2147483648, 2147483647]"), "ok: -2147483648 2147483647");
  EXPECT_EQ(read_list<std::int32_t>("[0,-2147483649]"),
            "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 14");
  EXPECT_EQ(read_list<float>("[0.1, 3.4028234663852886e38]"), "ok: 0.10000000149011612 3.4028234663852886e+38");

  std::string many = "[";
  std::string want = "ok:";
  for (int k = 0; k < 5000; ++k) {
    many += (k ? "," : "") + std::to_string(1700000000000ull + k * 60000ull);
    want += " " + std::to_string(1700000000000ull + k * 60000ull);
  }
  EXPECT_EQ(read_list<std::uint64_t>(many + "]"), want);

  auto nested = read_json<std::vector<std::vector<double>>>("[[1,2.5],[],[3],[[]]]");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "invalid type: sequence, expected f64 at line 1 column 17");
  nested = read_json<std::vector<std::vector<double>>>("[[1,2.5],[],[3]]");
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(*nested, (std::vector<std::vector<double>>{{1, 2.5}, {}, {3}}));

  // Inside a record: null floats as NaN, then the next array.
  auto ticks = read_json<Ticks>(R"({"bid":[1.5,null,2],"digits":[5,3]})");
  ASSERT_TRUE(ticks) << ticks.error();
  ASSERT_EQ(ticks->bid.size(), 3u);
  EXPECT_EQ(ticks->bid[0], 1.5);
  EXPECT_TRUE(std::isnan(ticks->bid[1]));
  EXPECT_EQ(ticks->bid[2], 2);
  EXPECT_EQ(ticks->digits, (std::vector<std::uint8_t>{5, 3}));
  EXPECT_EQ(read_json<Ticks>(R"({"bid":[1.5,null,"x"],"digits":[]})").error(),
            "invalid type: string \"x\", expected f64 at line 1 column 20");
}
