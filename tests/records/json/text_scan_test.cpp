// Strings and whitespace read many bytes at a time: the same text must give the
// same result wherever it sits in the document and whatever follows it, with
// escapes, multi-byte characters, ill-formed bytes and control bytes placed on
// both sides of every block boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json/core.hpp"

using namespace zz::records::json;

namespace {

std::string read_text(const std::string& text) {
  auto v = json_value_from_slice(text);
  if (!v) return "error: " + v.error();
  if (!v->is_array() || v->size() != 1 || !(*v)[0].is_string()) return "not one string";
  return "ok: " + (*v)[0].get<std::string>();
}

std::string at_column(const std::string& msg, std::size_t column) {
  return "error: " + msg + " at line 1 column " + std::to_string(column);
}

// A string's content and what reading it gives: the decoded text, or a
// failure at an offset from the opening quote (npos: behind the closing one).
struct StringCase {
  std::string content;
  std::optional<std::string> decoded;
  std::string failure{};
  std::size_t offset = 0;
};

std::vector<StringCase> string_cases() {
  std::vector<StringCase> cases;
  const std::size_t kPlaces[] = {0, 1, 13, 14, 15, 16, 17, 31, 32};
  for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100}) cases.push_back({std::string(n, 'a'), std::string(n, 'a')});
  const std::pair<std::string, std::string> escapes[] = {
      {R"(\")", "\""},          {R"(\\)", "\\"},      {R"(\/)", "/"},           {R"(\b)", "\b"},
      {R"(\f)", "\f"},          {R"(\n)", "\n"},      {R"(\r)", "\r"},          {R"(\t)", "\t"},
      {R"(\u0041)", "A"},       {R"(\u00e9)", "é"},   {R"(\u20AC)", "€"},       {R"(\ud83d\ude00)", "😀"},
      {R"(\u0000)", std::string(1, '\0')},            {R"(\"\\\n)", "\"\\\n"},
  };
  const std::string literals[] = {"é", "€", "😀", "\x7f", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"};
  const std::string ill_formed[] = {"\x80", "\xc0\x80", "\xe2\x82z", "\xed\xa0\x80", "\xf5\x80\x80\x80",
                                    "\xff", "\xf4\x90\x80\x80", "\xe2\x82"};
  const std::string controls[] = {std::string(1, '\0'), "\x01", "\x1f", "\t", "\r"};
  for (std::size_t k : kPlaces) {
    const std::string a(k, 'a'), b = "bcd";
    for (const auto& [text, decoded] : escapes) cases.push_back({a + text + b, a + decoded + b});
    for (const auto& l : literals) {
      cases.push_back({a + l + b, a + l + b});
      cases.push_back({a + l + R"(\n)" + l, a + l + "\n" + l});
    }
    for (const auto& bad : ill_formed) {
      cases.push_back({a + bad + b, std::nullopt, "invalid unicode code point", std::string::npos});
      // Ill-formed bytes after an escape, and an escape after them.
      cases.push_back({R"(\t)" + a + bad, std::nullopt, "invalid unicode code point", std::string::npos});
      cases.push_back({a + bad + R"(\t)", std::nullopt, "invalid unicode code point", std::string::npos});
    }
    const std::string control_text = "control character (\\u0000-\\u001F) found while parsing a string";
    for (const auto& c : controls) {
      cases.push_back({a + c + b, std::nullopt, control_text, k + 2});
      // A control byte stops the read before any later UTF-8 fault.
      cases.push_back({"\xff" + a + c + b, std::nullopt, control_text, k + 3});
      cases.push_back({R"(\n)" + a + c, std::nullopt, control_text, k + 4});
    }
    cases.push_back({a + R"(\q)" + b, std::nullopt, "invalid escape", k + 3});
    cases.push_back({a + R"(\u12x4)", std::nullopt, "unexpected end of hex escape", k + 6});
    cases.push_back({a + R"(\ud800x)", std::nullopt, "lone leading surrogate in hex escape", k + 8});
  }
  return cases;
}

}  // namespace

TEST(JsonTextScan, StringsReadTheSameWhereverTheyStand) {
  for (const auto& c : string_cases()) {
    for (std::size_t before : {0, 1, 7, 15, 16, 17}) {
      for (std::size_t after : {0, 1, 14, 15, 16, 17, 40}) {
        const std::string text =
            "[" + std::string(before, ' ') + "\"" + c.content + "\"" + std::string(after, ' ') + "]";
        const std::size_t quote = 1 + before;
        const std::string want =
            c.decoded ? "ok: " + *c.decoded
                      : at_column(c.failure, quote + (c.offset == std::string::npos ? c.content.size() + 2 : c.offset));
        ASSERT_EQ(read_text(text), want) << "content " << testing::PrintToString(c.content) << ", " << before
                                         << " spaces before, " << after << " after";
      }
    }
  }
}

TEST(JsonTextScan, UnterminatedStringsEndAtTheText) {
  for (std::size_t n : {0, 1, 14, 15, 16, 17, 40}) {
    const std::string a(n, 'a');
    for (const std::string& content : {a, a + "\\", a + R"(\u12)", a + R"(\ud800)", a + R"(\n)" + a, a + "\xc3"}) {
      const std::string text = "[\"" + content;
      EXPECT_EQ(read_text(text), at_column("EOF while parsing a string", text.size()))
          << testing::PrintToString(content);
    }
  }
}

// Runs of every whitespace byte, of every length about a block, between
// tokens and at the end; bytes below the space that are not whitespace stop
// them.
TEST(JsonTextScan, WhitespaceRunsOfEveryLength) {
  const std::string kinds[] = {" ", "\n", "\t", "\r", " \n\t\r", "\r\n  "};
  for (const auto& unit : kinds) {
    for (std::size_t n = 0; n <= 40; ++n) {
      std::string ws;
      while (ws.size() < n) ws += unit;
      ws.resize(n);
      auto v = json_value_from_slice(ws + "[1," + ws + "\"x\"" + ws + "," + ws + "{" + ws + "\"k\"" + ws + ":" + ws +
                                     "2" + ws + "}" + ws + "]" + ws);
      ASSERT_TRUE(v) << testing::PrintToString(ws) << ": " << v.error();
      EXPECT_EQ(write_json_value(*v), R"([1,"x",{"k":2}])");
      for (const char* stop : {"x", "\x0b", "\x0c", "\x01"}) {
        const std::string text = "[1]" + ws + stop;
        const std::size_t line_start = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        const std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        auto r = json_value_from_slice(text);
        ASSERT_FALSE(r) << testing::PrintToString(text);
        EXPECT_EQ(r.error(), "trailing characters at line " + std::to_string(lines) + " column " +
                                 std::to_string(text.size() - line_start))
            << testing::PrintToString(text);
        auto e = json_value_from_slice("[" + ws + stop + "]");
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().starts_with("expected value at line ")) << e.error();
      }
    }
  }
}
