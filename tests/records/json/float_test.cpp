#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "records/json/core.hpp"

using namespace zz::records::json;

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
  if (point < 0) point = static_cast<int>(digits.size());
  std::size_t lead = digits.find_first_not_of('0');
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
    if (!std::isfinite(v) || v == 0) continue;
    ++checked;
    std::string t = f64_text(v);
    double back;
    auto r = std::from_chars(t.data(), t.data() + t.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << t;
    std::uint64_t back_bits;
    std::memcpy(&back_bits, &back, 8);
    ASSERT_EQ(back_bits, bits) << t;
    std::string digits;
    int e;
    digits_of(t, digits, e);
    // Shortest: the correctly rounded form with one digit less must not round-trip.
    int n = static_cast<int>(digits.size());
    char buf[64];
    if (n > 1) {
      std::snprintf(buf, sizeof buf, "%.*e", n - 2, v);
      ASSERT_NE(std::strtod(buf, nullptr), v) << t << " vs " << buf;
    }
    // Nearest: the correctly rounded n-digit form, when it round-trips, is it.
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, v);
    if (std::strtod(buf, nullptr) == v) {
      std::string d2;
      int e2;
      digits_of(buf, d2, e2);
      ASSERT_EQ(d2, digits) << t << " vs " << buf;
      ASSERT_EQ(e2, e) << t << " vs " << buf;
    }
  }
}
