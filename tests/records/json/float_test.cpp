/*
 * Checks the text f64_text makes of a double in three ways: a fixed table, a million random values
 * tested for round trip and shortest length, and a byte-for-byte comparison with a slow reference
 * built on std::to_chars. The random tests use fixed seeds, so a failure repeats on the next run.
 * digits_of and reference_text are the two helpers, one taking a text apart and the other building
 * the expected one.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/core.hpp"

using namespace zz::records::json;

// Pins both sides of each notation switch: 1e15 is written out and 1e16 is not, 0.00001 is written
// out and 1e-6 is not. Non-finite values become null, since JSON has no number for them.
TEST(JsonFloat, Table) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-2.5e20, "-2.5e+20"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {12.34, "12.34"},
      {123456.789, "123456.789"},
      {0.001234, "0.001234"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {640, "640.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(f64_text(v), text) << v;
}

// Digits and exponent of a formatted float, independent of the notation.
static void digits_of(const std::string& t, std::string& digits, int& exp10) {
  // The text must hold a nonzero digit, or lead below would be npos. For "-2.5e+20" the mantissa
  // is "2.5", the digits are "25" and the exponent is 20.
  digits.clear();
  std::size_t k = t[0] == '-' ? 1 : 0;
  int point = -1, e = 0;
  std::size_t epos = t.find('e');
  std::string mant = t.substr(k, epos == std::string::npos ? std::string::npos : epos - k);
  if (epos != std::string::npos) e = std::stoi(t.substr(epos + 1));
  for (std::size_t j = 0; j < mant.size(); ++j) {
    if (mant[j] == '.') point = static_cast<int>(digits.size());
    else digits += mant[j];
  }
  // Without a point, it stands after the last digit, as in "1e+16".
  if (point < 0) point = static_cast<int>(digits.size());
  std::size_t lead = digits.find_first_not_of('0');
  // Leading zeros lower the exponent. "0.00001" gives digits "000001", point 1 and lead 5, so 1 -
  // 1 - 5 + 0 = -5.
  exp10 = point - 1 - static_cast<int>(lead) + e;
  digits = digits.substr(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

TEST(JsonFloat, MillionRandomDoublesRoundTripShortest) {
  std::mt19937_64 rng(20261215);
  int checked = 0;
  while (checked < 1000000) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, 8);
    // Zero has no leading digit for digits_of, and a non-finite value prints as null, so neither
    // counts towards the million.
    if (!std::isfinite(v) || v == 0) continue;
    ++checked;
    std::string t = f64_text(v);
    double back;
    auto r = std::from_chars(t.data(), t.data() + t.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << t;
    std::uint64_t back_bits;
    std::memcpy(&back_bits, &back, 8);
    // Comparing bits, not values, is the strictest form of the round trip.
    ASSERT_EQ(back_bits, bits) << t;
    std::string digits;
    int e;
    digits_of(t, digits, e);
    // Shortest: the correctly rounded form with one digit less must not round-trip.
    int n = static_cast<int>(digits.size());
    char buf[64];
    if (n > 1) {
      // "%.*e" prints one digit more than its precision, so n - 2 gives n - 1 digits. For 12.34, n
      // is 4 and the text is "1.23e+01", which reads back as another double.
      std::snprintf(buf, sizeof buf, "%.*e", n - 2, v);
      ASSERT_NE(std::strtod(buf, nullptr), v) << t << " vs " << buf;
    }
    // Nearest: the correctly rounded n-digit form, when it round-trips, is it.
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, v);
    // When the rounded n-digit form reads back as another double, a different n-digit text may
    // still be right, so nothing is compared.
    if (std::strtod(buf, nullptr) == v) {
      std::string d2;
      int e2;
      digits_of(buf, d2, e2);
      ASSERT_EQ(d2, digits) << t << " vs " << buf;
      ASSERT_EQ(e2, e) << t << " vs " << buf;
    }
  }
}

// The float format built the slow, obvious way from the standard library's
// shortest scientific digits.
static std::string reference_text(double v) {
  if (!std::isfinite(v)) return "null";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out.append("0.0");
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back exactly. The
  // sign is already in out, hence fabs.
  char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t epos = sci.find('e');
  std::string digits(sci.substr(0, 1));
  // epos is 1 when there is a single digit and no point, as in "1e+16"; otherwise the fraction
  // starts at index 2.
  if (epos > 1) digits.append(sci.substr(2, epos - 2));
  // Going through an int drops the padding zero to_chars writes, so "1e-07" ends up as "1e-7".
  const int e = std::stoi(std::string(sci.substr(epos + 1)));
  const auto n = static_cast<int>(digits.size());
  if (e > 15 || e < -5) {
    out += digits[0];
    if (n > 1) out.append(".").append(digits, 1);
    return out.append(e < 0 ? "e-" : "e+").append(std::to_string(std::abs(e)));
  }
  // 0.001234 has e = -3, so two zeros go between "0." and "1234".
  if (e < 0) return out.append("0.").append(static_cast<std::size_t>(-e - 1), '0').append(digits);
  // The digits end at or before the units place: 640 has digits "64" and e = 2, so one zero and
  // ".0" follow.
  if (n <= e + 1) return out.append(digits).append(static_cast<std::size_t>(e + 1 - n), '0').append(".0");
  // For 12.34, e is 1, so two digits stand before the point.
  const auto whole = static_cast<std::size_t>(e + 1);
  return out.append(digits, 0, whole).append(".").append(digits, whole);
}

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                   1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

static double from_bits(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

// Byte for byte the standard library's shortest digits in the system's layout,
// and back to the same bits, over every class of double: random bit patterns,
// subnormals, powers of two and ten with their neighbours, integers up to 2^53,
// prices rounded to a few decimals, the extremes.
TEST(JsonFloat, MatchesStandardShortestDigits) {
  std::vector<double> values;
  std::mt19937_64 rng(16081);
  for (int k = 0; k < 2000000; ++k) values.push_back(from_bits(rng()));
  // The mask clears the sign and exponent bits, which leaves subnormals or zero.
  for (int k = 0; k < 200000; ++k) values.push_back(from_bits(rng() & ((1ull << 52) - 1)));
  // The shift leaves 53 bits, so the conversion to double is exact.
  for (int k = 0; k < 300000; ++k) values.push_back(double(rng() >> 11));
  std::uniform_real_distribution<double> price(0, 100000);
  for (int k = 0; k < 300000; ++k) {
    const double scale = kPowersOfTen[k % 9];
    values.push_back(std::round(price(rng) * scale) / scale);
  }
  auto with_neighbours = [&](double v) {
    values.push_back(v);
    values.push_back(std::nextafter(v, 0.0));
    // Above the largest double this yields infinity, which must print as null.
    values.push_back(std::nextafter(v, std::numeric_limits<double>::infinity()));
  };
  for (int p = -1074; p <= 1023; ++p) with_neighbours(std::ldexp(1.0, p));
  // 1e-323 is the lowest power of ten that does not read as zero.
  for (int p = -323; p <= 308; ++p) with_neighbours(std::strtod(("1e" + std::to_string(p)).c_str(), nullptr));
  for (int k = 1; k <= 17; ++k) with_neighbours(kPowersOfTen[k] - 1);  // 9, 99, ... exactly or nearly
  for (int k = 0; k <= 100000; ++k) values.push_back(k);
  for (int k = -1000; k <= 1000; ++k) values.push_back(std::ldexp(1.0, 53) + k);
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::denorm_min(), 0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3,
                   9.5, 0.95, 123456789012345680.0, 5e-324, 1e23, 9007199254740993.0})
    with_neighbours(v);
  // The count is fixed first because the loop appends to the vector it walks.
  const std::size_t count = values.size();
  for (std::size_t k = 0; k < count; ++k) values.push_back(-values[k]);

  for (double v : values) {
    const std::string text = f64_text(v);
    ASSERT_EQ(text, reference_text(v)) << std::hexfloat << v;
    if (!std::isfinite(v)) continue;
    double back;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    // memcmp tells -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::memcmp(&back, &v, 8), 0) << text;
  }
}
