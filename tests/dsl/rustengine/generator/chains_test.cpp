// Long chains (sums, concatenations, else-if, logical chains) are not
// nesting: they check and generate at any length, without deep recursion.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zz::codegen::testing
