// Long chains (sums, concatenations, else-if, logical chains, member, call
// and index chains) are not nesting: they check, generate and are released
// at any length, without deep recursion.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dsl/rustengine/generator/helpers.hpp"
#include "dsl/rustengine/generator/modules.hpp"

namespace zz::codegen::testing {
namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string body(const std::string& statements) {
  return "calculate {\n  double x = 1;\n  string s = \"\";\n" + statements + "\n  return x;\n}\n";
}

TEST(Chains, LongChainsCheckAndGenerate) {
  constexpr std::size_t n = 3000;
  struct Case {
    const char* what;
    std::string source;
    const char* expect;  // a piece of the generated text
  } cases[] = {
      {"sum", body("  x = 1" + repeat(" + x", n) + ";"), "+ x)"},
      {"mixed arithmetic", body("  x = x" + repeat(" * 2 - x / 3", n) + ";"), "/ "},
      {"string concatenation", body("  s = \"a\"" + repeat(" + \"b\"", n) + ";"), "format!"},
      {"else-if", body("  if (x == 0) { x = 1; }" + repeat(" else if (x == 1) { x = 2; }", n) + " else { x = 3; }"),
       "else"},
      {"logical chain", body("  bool b = x > 0" + repeat(" && x < 10", n) + ";"), "&&"},
  };
  for (const auto& c : cases) {
    auto checked_program = semantic::testing::check_text(c.source);
    ASSERT_TRUE(checked_program.result) << c.what << ": " << semantic::testing::messages(checked_program)
                                        << checked_program.front_end_error;
    auto text = generate_rust_source(*checked_program.result, false);
    ASSERT_TRUE(text) << c.what << ": " << text.error();
    EXPECT_NE(text->find(c.expect), std::string::npos) << c.what;
  }
}

// The generated text of a chain is the same whether it was emitted link by
// link or from a short chain written out.
TEST(Chains, ChainTextKeepsItsShape) {
  auto p = checked(body("  x = 1 + x + x * 2 - 3;\n  s = \"a\" + x + \"b\";"));
  auto text = generate_rust_source(p, false);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("x = (((1.0 + x) + (x * 2.0)) - 3.0);"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"(s = format!("{}{}", format!("{}{}", "a".to_string(), x), "b".to_string());)"),
            std::string::npos)
      << *text;
}

TEST(Chains, HundredThousandTermSumChecksAndGenerates) {
  constexpr std::size_t n = 100000;
  auto c = semantic::testing::check_text(body("  x = x" + repeat(" + 1", n) + ";"));
  ASSERT_TRUE(c.result) << semantic::testing::messages(c) << c.front_end_error;
  auto text = generate_rust_source(*c.result, false);
  ASSERT_TRUE(text) << text.error();
  EXPECT_GT(text->size(), n * 6);
}

const std::string kSelfStruct = "struct P {\n  double v = 0;\n  function P me() { return this; }\n}\n";

std::string with_p(const std::string& statements) {
  return kSelfStruct + "calculate {\n  P p = P { v: 1 };\n  double xs[] = [1, 2];\n  double x = 1;\n" + statements +
         "\n  return x;\n}\n";
}

TEST(Chains, HundredThousandLinkChainsCheckGenerateAndAreReleased) {
  constexpr std::size_t n = 100000;
  struct Case {
    const char* what;
    std::string source;
    const char* expect;  // a piece of the generated text
  } cases[] = {
      {"method call", with_p("  x = p" + repeat(".me()", n) + ".v;"), "p.me().me()"},
      {"index", with_p("  x = xs" + repeat("[0]", n) + ";"), "])[__ZvIx((0) as i64, \"\", "},
      {"else-if", with_p("  if (x == 0) { x = 1; }" + repeat(" else if (x == 1) { x = 2; }", n) + " else { x = 3; }"),
       "} else {"},
  };
  for (const auto& c : cases) {
    auto checked_program = semantic::testing::check_text(c.source);
    ASSERT_TRUE(checked_program.result) << c.what << ": " << semantic::testing::messages(checked_program)
                                        << checked_program.front_end_error;
    auto text = generate_rust_source(*checked_program.result, false);
    ASSERT_TRUE(text) << c.what << ": " << text.error();
    EXPECT_NE(text->find(c.expect), std::string::npos) << c.what;
    EXPECT_GT(text->size(), n) << c.what;
  }
  // A chain of members over a number, or mixed links that reach a number,
  // is checked as far as the first member a number does not have, and
  // released.
  // The finding is at the first such member.
  for (const auto& [chain, member, column] : {std::tuple{"  x = x" + repeat(".b", n) + ";", "b", 9},
                                              std::tuple{"  x = p" + repeat(".me().v[1].w", n) + ";", "w", 19}}) {
    auto refused = semantic::testing::check_text(with_p(chain));
    ASSERT_FALSE(refused.result) << member;
    EXPECT_EQ(semantic::testing::messages(refused),
              fmt::format("Member '{}' not found on a value of type double at line 9, column {}\n", member, column));
  }
}

// Emitted link by link, a postfix chain reads as it does written short.
TEST(Chains, PostfixChainTextKeepsItsShape) {
  struct Case {
    std::string statement;
    const char* expect;
  } cases[] = {
      {"  x = p.me().me().v;", "x = p.me().me().v;"},
      {"  x = xs[0][1];", "x = (xs[__ZvIx((0) as i64, \"xs\", 9)])[__ZvIx((1) as i64, \"\", 9)];"},
      {"  x = p.v;", "x = p.v;"},
      {"  x = -p.me().v;", "x = (-p.me().v);"},
      {"  x = close()(1);",
       "x = { let __zv_seq = &close(); __zv_seq.get(series_index(__zv_seq.len(), (1) as i32)).cloned()"
       ".unwrap_or(0.0) };"},
      {"  x = p.me().me().v[1];", "x = p.me().me().v[__ZvIx((1) as i64, \"\", 9)];"},
  };
  for (const auto& c : cases) {
    auto p = checked(with_p(c.statement));
    auto text = generate_rust_source(p, false);
    ASSERT_TRUE(text) << c.statement << ": " << text.error();
    EXPECT_NE(text->find(c.expect), std::string::npos) << c.statement << "\n" << *text;
  }
}

// A step writes its operand's text twice; over an operand already stepped
// the text would double with each step, and there is no place to write to.
TEST(Chains, StepOverASteppedOperandIsRefused) {
  auto p = checked(with_p("  x = xs[0]++[0]++;"));
  auto text = generate_rust_source(p, false);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Increment and decrement need a variable, an element or a field");
  EXPECT_TRUE(generate_rust_source(checked(with_p("  x = xs[0]++;")), false));
}

}  // namespace
}  // namespace zz::codegen::testing
