// The text of a chain answers what the links ask of it (takes `as` as it is,
// holds a brace or space, is a number) as the whole written-out text would.
#include <gtest/gtest.h>

#include <charconv>
#include <functional>

#include "dsl/rustengine/generator/chain_text.hpp"
#include "dsl/rustengine/generator/expr_internal.hpp"

namespace zz::codegen {
namespace {

// The reference answer for is_number: the text counts as a number only when from_chars consumes it
// to the last character without an error. "1.5" passes, while "1.5.b" parses 1.5 but stops at the
// second dot and fails. "1e5" followed by seventy nines is refused as well, because the exponent
// overflows and ec is result_out_of_range.
bool number_text(const std::string& t) {
  double probe = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), probe);
  return t == "0" || t == "0.0" || (ec == std::errc() && ptr == t.data() + t.size());
}

// One edit in two forms, applied to the ChainText and to a plain string. Both must describe the
// same change, or the comparison in the walk fails for a reason that has nothing to do with
// ChainText.
struct Op {
  const char* what;
  std::function<void(ChainText&)> on_chain;
  std::function<void(std::string&)> on_text;
};

// The lambdas capture s by value because they live on in the ops table after this call has
// returned.
Op append(std::string s) {
  return {"append", [s](ChainText& t) { t.append(s); }, [s](std::string& t) { t += s; }};
}
Op wrap(std::string open, std::string close) {
  return {"wrap", [open, close](ChainText& t) { t.wrap(open, close); },
          [open, close](std::string& t) { t = open + t + close; }};
}

TEST(ChainText, AnswersAsTheWholeText) {
  const std::vector<std::string> bases = {"x",   "(a)", "((a)", "1",      "-",      "-1",  "1.5", "\"q(\"",
                                          "a\\", "_b",  "{ x }", "nan(1)", "1e5",    "a(b", "0",   std::string(70, '7'),
                                          "(a)(b)", "a\"x\\\"", "-nan(xyz)" + std::string(70, 'q') + ")"};
  const std::vector<Op> ops = {
      append(".b"), append("[(0) as usize]"), append("(1)"), append(")"), append("("), append("\""),
      append("\\"), append(" "), append("e5"), append("0"), append(std::string(70, '9')),
      wrap("(", ")"), wrap("{ let __zv_seq = &", "; x }"), wrap("(-", ")"), wrap("(", ").m"),
      {"as_operand", [](ChainText& t) { t.as_operand(); }, [](std::string& t) { t = operand(t); }},
  };
  std::size_t checked = 0;
  // Held in a std::function and captured by reference so that the lambda can call itself. Each
  // call compares all the answers first and only then branches into every op, so a mismatch is
  // reported at the shortest path that reaches it.
  std::function<void(ChainText&, std::string&, std::size_t, std::string)> walk =
      [&](ChainText& chain, std::string& text, std::size_t depth, std::string path) {
        ++checked;
        ASSERT_EQ(chain.str(), text) << path;
        ASSERT_EQ(chain.size(), text.size()) << path;
        ASSERT_EQ(chain.cast_safe(), cast_safe(text)) << path << ": " << text;
        ASSERT_EQ(chain.has_brace_or_space(), text.find_first_of("{ ") != std::string::npos) << path;
        ASSERT_EQ(chain.is_number(), number_text(text)) << path << ": " << text;
        // Three ops deep gives 1 + 16 + 256 + 4096 = 4369 states for each base, and one more level
        // would multiply the work by about sixteen.
        if (depth == 3) return;
        for (std::size_t i = 0; i < ops.size(); ++i) {
          // Each op works on its own copies, so the next op in the loop starts from the state of
          // this node and not from its sibling's result.
          ChainText c = chain;
          std::string t = text;
          ops[i].on_chain(c);
          ops[i].on_text(t);
          walk(c, t, depth + 1, path + " " + ops[i].what + std::to_string(i));
          // A failed ASSERT only returns from the current lambda call, so every level has to look
          // for the failure itself to stop the walk.
          if (::testing::Test::HasFatalFailure()) return;
        }
      };
  for (const auto& b : bases) {
    ChainText chain(b);
    std::string text = b;
    walk(chain, text, 0, "[" + b + "]");
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(checked, bases.size() * ops.size() * ops.size());
}

}  // namespace
}  // namespace zz::codegen
