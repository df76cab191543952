// Editor queries at given cursor positions: call context, completions with
// their order, signature help and hover.
#include <gtest/gtest.h>

#include <algorithm>

#include "dsl/semantic/inspector.hpp"
#include "helpers.hpp"

using namespace zz::semantic;
using namespace zz::semantic::testing;
using SI = SemanticInspector;

namespace {

const Checked& base() {
  static const Checked c = check_text(
      "int x = 5;\ndouble f(double a, int b) {\n  double local = a;\n  return local;\n}\n"
      "calculate {\n  double v = Trade.Buy(\"EURUSD\", 0.1);\n  return x;\n}\n");
  return c;
}

// The cursor at the end of a one-line text.
std::size_t end_col(const std::string& line) { return line.size() + 1; }

// Keeps the order of the items, so an index found among the labels also addresses the item it came
// from.
std::vector<std::string> labels(const std::vector<CompletionItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

// Passes an empty tree, so the prefix before the cursor can come from the text alone, while the
// symbols come from the base program's checker.
std::vector<CompletionItem> complete(const std::string& text, std::size_t line, std::size_t col) {
  static const zz::dsl::Program empty;
  return SI::list_namespace_entries(text, empty, *base().checker, line, col);
}

}  // namespace

TEST(Inspector, CallContext) {
  using R = std::optional<std::pair<std::string, std::size_t>>;
  // Each result is the called name and the zero-based argument under the cursor. In "f(a, (b, c),
  // " the comma inside the inner parentheses does not count, which leaves two and gives index 2. A
  // closed call is skipped, so "g(1, h(2), 3" answers g, while "g(1, h(2" answers the innermost
  // open call, h. Blanks before the parenthesis are dropped even between words, hence "returnfoo".
  const std::vector<std::pair<std::string, R>> cases = {
      {"Trade.Buy(", R{{"Trade.Buy", 0}}},
      {"f(a, (b, c), ", R{{"f", 2}}},
      {"x = Math . max(", R{{"Math.max", 0}}},
      {"return foo(", R{{"returnfoo", 0}}},
      {"(", std::nullopt},
      {"g(1, h(2), 3", R{{"g", 2}}},
      {"g(1, h(2", R{{"h", 0}}},
      {"a + (b", std::nullopt},
      {"done()", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(SI::find_call_context(text, 1, end_col(text)), expected) << text;
  // Column 1 is before the f, so no text precedes the cursor and no call is open.
  EXPECT_EQ(SI::find_call_context("f(", 1, 1), std::nullopt);
  // Columns count characters: the cursor after "é(" is column 3.
  EXPECT_EQ(SI::find_call_context("é(", 1, 3), (R{{"é", 0}}));
  // The first line and its newline take 3 bytes and column 2 adds 1, which gives offset 4.
  EXPECT_EQ(cursor_offset("ab\ncd", 2, 2), 4u);
  // A line and column past the end are clamped to the length of the text.
  EXPECT_EQ(cursor_offset("ab", 9, 9), 2u);
}

TEST(Inspector, TimeframeRank) {
  // M labels rank by their number, H adds 1000, D 2000 and W 3000, and MN alone is 4000. A sign is
  // read as part of the number, as in "M-1". A missing number, an unknown letter or a number too
  // large for an int gives 9999, which sorts last.
  const std::vector<std::pair<const char*, int>> cases = {
      {"M1", 1},      {"M15", 15},  {"H1", 1001}, {"H4", 1004}, {"D1", 2001}, {"W1", 3001},
      {"MN", 4000},   {"MN1", 9999}, {"M", 9999}, {"X5", 9999}, {"M+5", 5},   {"M-1", -1},
      {"M99999999999", 9999},
  };
  for (const auto& [label, rank] : cases) EXPECT_EQ(SI::timeframe_rank(label), rank) << label;
}

TEST(Inspector, CompletionAfterNamespace) {
  const std::string text = "  Trade.";
  auto items = complete(text, 1, end_col(text));
  auto l = labels(items);
  ASSERT_FALSE(l.empty());
  EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
  EXPECT_EQ(l.front(), "Buy");
  EXPECT_EQ(items.front().kind, CompletionItemKind::Function);
  EXPECT_EQ(items.front().documentation, "Built-in: Trade.Buy");
  EXPECT_EQ(items.front().detail,
            "function(symbol: string, volume: double, sl: double, tp: double, comment: string, "
            "magic: int, deviation: double) -> int");
  // Listed once, not repeated.
  EXPECT_EQ(std::count(l.begin(), l.end(), "Positions"), 1);

  // "Side." has five characters, so column 6 is the cursor just after the dot.
  auto side = complete("Side.", 1, 6);
  EXPECT_EQ(labels(side), (std::vector<std::string>{"Buy", "Long", "Sell", "Short"}));
  for (const auto& i : side) EXPECT_EQ(i.kind, CompletionItemKind::Constant);
}

TEST(Inspector, CompletionWithoutPrefix) {
  auto items = complete("  ", 1, 3);
  auto l = labels(items);
  EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
  // Without a prefix, members such as Trade.Buy must stay out of the list, so a label may not
  // contain a dot.
  for (const auto& s : l) EXPECT_EQ(s.find('.'), std::string::npos) << s;
  // Trade is listed twice: first the built-in symbol, then the namespace entry. Equal labels are
  // neighbours in a sorted list, so find gives the first and the second is at i + 1.
  auto at = std::find(l.begin(), l.end(), "Trade");
  ASSERT_NE(at, l.end());
  const auto i = static_cast<std::size_t>(at - l.begin());
  EXPECT_EQ(items[i].detail, "namespace(Trade)");
  EXPECT_EQ(items[i].documentation, "Built-in: Trade");
  EXPECT_EQ(items[i + 1].label, "Trade");
  EXPECT_EQ(items[i + 1].detail, "Namespace");
  EXPECT_EQ(items[i + 1].documentation, "ZUVE Standard Namespace: Trade");
  EXPECT_EQ(std::count(l.begin(), l.end(), "OHLCVT"), 1);
  // Program globals are listed too.
  auto x = std::find(l.begin(), l.end(), "x");
  ASSERT_NE(x, l.end());
  EXPECT_EQ(items[static_cast<std::size_t>(x - l.begin())].kind, CompletionItemKind::Variable);
}

TEST(Inspector, CompletionInsideCalls) {
  // Directly after the opening parenthesis of a call nothing is offered.
  EXPECT_TRUE(complete("Trade.Buy(", 1, 11).empty());
  // Inside the argument the prefix is Symbol, not the Trade of the enclosing call, so Bid is
  // present and Buy is absent.
  auto sym = complete("Trade.Buy(Symbol.", 1, 18);
  auto l = labels(sym);
  ASSERT_FALSE(l.empty());
  EXPECT_NE(std::find(l.begin(), l.end(), "Bid"), l.end());
  EXPECT_EQ(std::find(l.begin(), l.end(), "Buy"), l.end());
}

TEST(Inspector, TimeframeOrder) {
  // The capitalised prefix sorts by timeframe_rank, which puts M2 right after M1; by plain label
  // M15 would come before M2.
  auto ranked = labels(complete("Timeframe.", 1, 11));
  ASSERT_EQ(ranked.size(), 32u);
  EXPECT_EQ(std::vector<std::string>(ranked.begin(), ranked.begin() + 4),
            (std::vector<std::string>{"M1", "M2", "M3", "M4"}));
  // MN ranks 4000, after W3 at 3003. The MO labels follow it, in label order.
  auto mn = std::find(ranked.begin(), ranked.end(), "MN");
  EXPECT_EQ(*(mn - 1), "W3");
  EXPECT_EQ(std::vector<std::string>(mn, ranked.end()),
            (std::vector<std::string>{"MN", "MO2", "MO3", "MO4", "MO6"}));
  // The lower-case prefix lists the same number of entries but in plain label order.
  auto by_label = labels(complete("timeframe.", 1, 11));
  EXPECT_TRUE(std::is_sorted(by_label.begin(), by_label.end()));
  EXPECT_EQ(by_label.size(), 32u);
}

TEST(Inspector, CompletionPrefixFromTree) {
  // The tree's member access on the cursor line gives the prefix.
  const auto& c = base();
  auto items = SI::list_namespace_entries("", c.tree, *c.checker, 7, 20);
  auto l = labels(items);
  EXPECT_NE(std::find(l.begin(), l.end(), "Sell"), l.end());
  EXPECT_EQ(SI::find_completion_identifier(c.tree, 7, 20), std::optional<std::string>("Trade"));
}

TEST(Inspector, SignatureHelpGeneralForm) {
  const auto& ch = *base().checker;
  // One comma before the cursor makes the second parameter, index 1, the active one.
  auto sig = SI::describe_signature("f(1, ", ch, 1, 6);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->signatures.size(), 1u);
  EXPECT_EQ(sig->signatures[0].label, "f(double a, int b)");
  // f is the script's own, declared on line 2.
  EXPECT_EQ(sig->signatures[0].documentation, "Function of this script, declared on line 2");
  EXPECT_EQ(sig->signatures[0].parameters[1].label, "int b");
  EXPECT_EQ(sig->signatures[0].parameters[1].documentation, "Parameter: b");
  EXPECT_EQ(sig->activeParameter, 1);
  // Three commas would give index 3, but f has two parameters, so the last one, 1, stays active.
  EXPECT_EQ(SI::describe_signature("f(1, 2, 3, ", ch, 1, 12)->activeParameter, 1);  // clamped
  // The lower-case name gets the general form, which spells the type array<double>; the
  // capitalised Native.Fetch in the next test has its own form and spells it double[].
  auto lower = SI::describe_signature("native.fetch(", ch, 1, 14);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->signatures[0].label, "native.fetch(int buffer_index, array<double> output)");
  // The label repeats the name as typed, x.sma, although x is a plain int in the base program.
  auto last = SI::describe_signature("x.sma(", ch, 1, 7);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->signatures[0].label, "x.sma(int period, int source)");
  // The call context gives "returnfoo" here, which names no function, so there is no signature.
  EXPECT_FALSE(SI::describe_signature("return foo(", ch, 1, 12));
  EXPECT_FALSE(SI::describe_signature("x(", ch, 1, 3));  // not a function
  // The signature is found, but -1 says that no parameter is active.
  auto none = SI::describe_signature("Trade.Positions(", ch, 1, 17);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->activeParameter, -1);
}

TEST(Inspector, SignatureHelpNativeForms) {
  const auto& ch = *base().checker;
  auto at_end = [&](const std::string& t) { return SI::describe_signature(t, ch, 1, end_col(t)); };
  // The name in the earlier Native.Source call chooses which buffers the documentation of
  // Native.Fetch lists.
  auto fetch = at_end("Native.Source(\"MACD\"); Native.Fetch(");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->signatures[0].label, "Native.Fetch(int buffer_index, double[] output)");
  EXPECT_EQ(fetch->signatures[0].documentation,
            "Fetch data for Native indicator: MACD\n\nAvailable Buffers:\n  [0] MACD\n  [1] Signal\n  [2] Histogram\n");
  EXPECT_EQ(fetch->signatures[0].parameters[0].documentation,
            "The index of the buffer to fetch. (e.g. 0 for MACD's first buffer)");
  EXPECT_EQ(at_end("Native.Source(\"WMA\"); Native.Fetch(")->signatures[0].documentation,
            "Fetch data for Native indicator: WMA\n\nAvailable Buffers:\n  [0] Value\n");
  // For SMA the slot's own parameters replace the general Native.Parameter signature.
  auto param = at_end("Native.Source(\"SMA\"); Native.Parameter(");
  ASSERT_TRUE(param);
  EXPECT_EQ(param->signatures[0].label, "i.SMA(int period, int source)");
  EXPECT_EQ(param->signatures[0].documentation, "Slot config for Native: SMA");
  EXPECT_EQ(param->signatures[0].parameters[1].documentation, "Parameter: SMA.source");
  // WMA gets no slot form, so the general signature with an empty parameter list is shown and no
  // parameter is active.
  auto general = at_end("Native.Source(\"WMA\"); Native.Parameter(");
  ASSERT_TRUE(general);
  EXPECT_EQ(general->signatures[0].label, "Native.Parameter()");
  EXPECT_EQ(general->activeParameter, -1);
  // Unlike the call to f above, the index is not clamped here: three commas give 3 although the
  // SMA form has two parameters.
  EXPECT_EQ(at_end("Native.Source(\"SMA\"); Native.Parameter(1, 2, 3, ")->activeParameter, 3);
  // The argument may be unquoted, and the part before the dot, indi or i, is dropped from the
  // answer. Here the call is on the line above the cursor.
  EXPECT_EQ(SI::native_source_argument("native.source(indi.MACD)\n", 2, 1),
            std::optional<std::string>("MACD"));
  // Column 30 lies past the end of the text. Single quotes and the blanks around the argument are
  // accepted.
  EXPECT_EQ(SI::native_source_argument("Native.Source( 'i.RSI' );", 1, 30),
            std::optional<std::string>("RSI"));
  EXPECT_FALSE(SI::native_source_argument("Native.Source()", 1, 16));
}

TEST(Inspector, Hover) {
  const auto& c = base();
  // `return x;` on line 8: x is a global int.
  EXPECT_EQ(SI::hover_markdown(c.tree, *c.checker, 8, 10), std::optional<std::string>("**int x**"));
  // `return local;` on line 4: the local's scope is closed after the check.
  EXPECT_FALSE(SI::hover_markdown(c.tree, *c.checker, 4, 10));
  // `Trade` of `Trade.Buy(...)` on line 7 is the namespace, `Buy` the member.
  EXPECT_EQ(SI::find_hover_identifier(c.tree, 7, 14), std::optional<std::string>("Trade"));
  // On the member the answer is the full dotted name, which is the key under which the built-in is
  // known.
  EXPECT_EQ(SI::find_hover_identifier(c.tree, 7, 21), std::optional<std::string>("Trade.Buy"));
  auto fn = check_text("double g(double p) { return p; }\ncalculate {\n  return g(1);\n}\n");
  EXPECT_EQ(SI::hover_markdown(fn.tree, *fn.checker, 3, 10),
            std::optional<std::string>("**function g(p: double) -> double**\n\nFunction of this script, declared on line 1"));
  // A built-in function keeps its own note.
  auto buy = check_text("Tick() {\n  Trade.Buy(_Symbol, 1);\n}\n");
  const auto h = SI::hover_markdown(buy.tree, *buy.checker, 2, 10);
  ASSERT_TRUE(h);
  EXPECT_NE(h->find("\n\nBuilt-in trading function"), std::string::npos) << *h;
}

// Hover on Symbol.NormalizeVolume says how it rounds: to the nearest step,
// so it may answer more than the volume given.
TEST(Inspector, NormalizeVolumeSaysHowItRounds) {
  auto c = check_text("Tick() {\n  double v = Symbol.NormalizeVolume(0.4986);\n}\n");
  const auto hover = SI::hover_markdown(c.tree, *c.checker, 2, 21);
  ASSERT_TRUE(hover);
  EXPECT_TRUE(hover->starts_with("**function Symbol.NormalizeVolume(volume: double, symbol: string) -> double**"))
      << *hover;
  for (const char* said : {"nearest volume step (Symbol.LotStep)", "Symbol.LotMin and Symbol.LotMax", "may round up"})
    EXPECT_NE(hover->find(said), std::string::npos) << said << "\n" << *hover;
}

// The symbol's distance conversions say what they count, points, wherever
// the editor shows them: completion's signature and note, and hover.
TEST(Inspector, DistanceConversionsSayTheyCountPoints) {
  const auto items = complete("  Symbol.", 1, 10);
  // The three variables have one-letter names so that each member starts at column 21. The loop
  // below relies on that and changes only the line.
  auto c = check_text(
      "Tick() {\n  double a = Symbol.ToPrice(100);\n  double b = Symbol.ToPips(0.001);\n"
      "  double m = Symbol.ToCurrency(100, 1);\n}\n");
  // The line field is where the program above calls the member. The note is a fragment that both
  // the completion documentation and the hover text must contain.
  const struct {
    const char* member;
    std::size_t line;
    const char* detail;
    const char* note;
  } cases[] = {
      {"ToPrice", 2, "function(points: double, symbol: string) -> double",
       "Counts points, not pips: the price distance of that many of the symbol's smallest price steps"},
      {"ToPips", 3, "function(price_diff: double, symbol: string) -> double",
       "Counts points, not pips: how many of the symbol's smallest price steps"},
      {"ToCurrency", 4, "function(points: double, volume: double, symbol: string) -> double",
       "Counts points, not pips: the money a move of that many"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.member);
    auto it = std::find_if(items.begin(), items.end(), [&](const CompletionItem& i) { return i.label == k.member; });
    // Stops before the iterator is dereferenced if the member is not listed.
    ASSERT_NE(it, items.end());
    EXPECT_EQ(it->detail, k.detail);
    EXPECT_NE(it->documentation.find(k.note), std::string::npos) << it->documentation;
    auto hover = SI::hover_markdown(c.tree, *c.checker, k.line, 21);
    ASSERT_TRUE(hover);
    EXPECT_NE(hover->find(k.note), std::string::npos) << *hover;
    // The signature names what is counted.
    EXPECT_EQ(hover->substr(0, hover->find('\n')).find("pips"), std::string::npos) << *hover;
  }
}

// Every pass over the syntax tree (module detection, the recursion test,
// the checker, the editor's searches, copying and release) follows chains
// of a hundred thousand links in loops.
TEST(Inspector, PassesFollowLongChainsInLoops) {
  // Deep enough that a pass using one stack frame per link could exhaust the stack and end the
  // whole test program instead of failing one test.
  constexpr std::size_t n = 100000;
  auto repeat = [](const std::string& s, std::size_t k) {
    std::string out;
    out.reserve(s.size() * k);
    for (std::size_t i = 0; i < k; ++i) out += s;
    return out;
  };
  // Each else-if sits inside the else branch of the one before, so this single line nests n levels
  // deep.
  const std::string else_ifs = "  if (m) {}" + repeat(" else if (m) {}", n) + " else {}\n";
  // Covers the chain kinds one by one: postfix ++, else-if, repeated calls, a mix of member, call
  // and index, plain members, and indexing. The text has to get through the lexer and parser
  // first, so they meet the same depth.
  const std::string source = "double f(double m) {\n  double u = m" + repeat("++", n) + ";\n" + else_ifs +
                             "  return m;\n}\nInit {\n  double c = g" + repeat("(1)", n) + ";\n  double z = q" +
                             repeat(".f(1)[0]", n) + ";\n}\ncalculate {\n  double m = q" + repeat(".r", n) +
                             ";\n  double i = xs" + repeat("[0]", n) + ";\n" + else_ifs + "  return 1;\n}\n";
  Checked c = check_text(source);
  EXPECT_TRUE(c.front_end_error.empty()) << c.front_end_error;
  EXPECT_FALSE(c.result);  // q, g and xs are not declared
  // The copy makes a second full tree, so copying is exercised here and release happens for both
  // trees when the test ends.
  zz::dsl::Program copy = c.tree;
  EXPECT_EQ(SI::find_hover_identifier(copy, 8, 3), std::nullopt);
  EXPECT_EQ(SI::find_completion_identifier(copy, 1, 1), std::nullopt);
}
