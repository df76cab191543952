// Expression and statement typing, the typed tree the generator reads, and
// the indicator declaration rules.
#include <gtest/gtest.h>

#include "helpers.hpp"

using namespace zz::semantic;
using namespace zz::semantic::testing;

namespace {

// The typed body of the single indicator of a checked program.
const TypedBody& calc(const Checked& c) {
  // Static, so the returned reference stays valid after the call. A failed check records a failure
  // and yields this empty body, so callers that index the result assert `c.result` first. Looking
  // at the front item is enough even when a function is written before the indicator, as the
  // checked items put the indicator first.
  static const TypedBody empty;
  if (!c.result || c.result->items.empty() || !std::holds_alternative<CheckedIndicator>(c.result->items.front())) {
    ADD_FAILURE() << "no checked indicator: " << c.front_end_error;
    return empty;
  }
  return std::get<CheckedIndicator>(c.result->items.front()).calculate_block;
}

// Accepts an expression statement or a declaration with an initializer. Other statements, such as
// a return, must not be passed: both lookups are dereferenced without a further check.
const TypedExpression& expr_of(const TypedStatement& s) {
  if (auto* e = s.as<tstmt::ExpressionStatement>()) return e->expression;
  return *s.as<tstmt::VariableDeclaration>()->initializer;
}

// Wraps the expression as the initializer of `r` and spells the type the checker gave it. Findings
// come back as text starting with "error: ", so a rejected row shows its reason in the failed
// comparison.
std::string typed(const std::string& decls, const std::string& expression) {
  auto c = check_text("calculate {\n" + decls + "\n    auto r = " + expression + ";\n    return 0;\n}\n");
  if (!c.result) return "error: " + messages(c);
  const auto& body = calc(c);
  // The index below subtracts 2 from an unsigned size, which would wrap around for a shorter body.
  if (body.size() < 2) return "no body";
  // The return is last and `r` is just before it, however many declarations come first. With "int
  // a[];" the body has three statements and index 1 is `r`.
  return type_spelling(expr_of(body[body.size() - 2]).ty);
}

}  // namespace

TEST(ExpressionTyping, ResultTypes) {
  // Each row holds declarations, an expression and the expected type. The first two rows sit on
  // either side of the largest 32-bit int: one more and the literal becomes a double. Division of
  // two ints gives a double while their remainder stays int, and `close` with an index gives one
  // element but without one the whole array.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "2147483647", "int"},
      {"", "2147483648", "double"},
      {"", "1.5", "double"},
      {"", "-3", "int"},
      {"", "\"a\" + 1", "string"},
      {"", "1 + 2.5", "double"},
      {"", "1 + 2.0", "int"},  // 2.0 is an integral literal
      {"", "7 / 2", "double"},
      {"", "7 % 2", "int"},
      {"", "\"a\" < \"x\"", "bool"},
      {"int a[];", "a[0]", "int"},
      {"series double s;", "s[0]", "double"},
      {"series double s;", "s(1)", "double"},
      {"", "close(1)", "double"},
      {"", "close()", "array<double>"},
      {"", "time(2)", "datetime"},
      {"", "Symbol.Spread(_Symbol)", "double"},
      {"", "Math.Abs(2)", "double"},
      {"", "hl2(1)", "double"},
      {"", "true ? 1 : 2.5", "double"},
      {"", "[1, 2.5]", "array<double>"},
  };
  for (const auto& [decls, e, ty] : cases) EXPECT_EQ(typed(decls, e), ty) << e;
}

TEST(ExpressionTyping, ReturnedAndRecordedFindings) {
  // A double under `!` is refused, although an int there is accepted and a double is accepted as a
  // loop condition; NumericConditionsAreMarked covers those two. The expected text has no
  // position, so adding one to this finding changes the test.
  EXPECT_EQ(messages(check_text("calculate {\n  bool b = !2.5;\n  return 0;\n}\n")),
            "Type mismatch in Logical NOT operator: expected bool, found double\n");
  // An empty message list means the program was accepted.
  EXPECT_EQ(messages(check_text("Tick() {\n  Trade.Buy(\"EURUSD\", 0.1);\n}\n")), "");
  // One argument too many on a native is said as such, at the member.
  EXPECT_EQ(messages(check_text("calculate {\n  double v = Math.Abs(1, 2);\n  return 0;\n}\n")),
            "Function 'Math.Abs' expects 1 argument, found 2 at line 2, column 19\n");
  // An array declared without an initializer may be handed to a native call.
  EXPECT_EQ(messages(check_text("calculate {\n  double out[];\n  Native.Fetch(0, out);\n  return 0;\n}\n")), "");
  // An unknown array written through an index is an undefined name, not generated code.
  EXPECT_EQ(messages(check_text("calculate {\n  nothing[0] = 1;\n  return 0;\n}\n")),
            "Undefined symbol 'nothing' at line 2, column 3\n");
  // Calls of things that are neither names nor members, and writes to members
  // of non-structs, would reach generated code as unknown targets.
  EXPECT_EQ(messages(check_text("calculate {\n  double v = (1)(2);\n  return 0;\n}\n")),
            "'expression' is a value of type int, not a function at line 2, column 15\n");
  EXPECT_EQ(messages(check_text("calculate {\n  double d = 1;\n  d.x = 2;\n  return 0;\n}\n")),
            "Invalid assignment target: 'x' is not a field of a declared struct at line 3, column 3\n");
  // The first branch sets the expected type and the finding points at the second one, the `1` in
  // column 27. Mixed numeric branches are not refused: `true ? 1 : 2.5` is a double in the table
  // above.
  EXPECT_EQ(messages(check_text("calculate {\n  string s = true ? \"a\" : 1;\n  return 0;\n}\n")),
            "Type mismatch in Conditional expression branches: expected string, found int at line 2, column 27\n");
}

TEST(TypedTree, EnumMembersAndStructs) {
  auto c = check_text(
      "enum Dir { Up, Down = 2 }\nstruct P { double x = 0; int n = 0; }\n"
      "calculate {\n  int d = Dir.Down;\n  P p = P { x: 1.0, n: 2 };\n  p.n = 3;\n  return p.x;\n}\n");
  ASSERT_TRUE(c.result) << messages(c);
  const auto& body = calc(c);
  // An enum member does not survive as a name: `Dir.Down` reaches the tree as the number 2.
  auto* n = expr_of(body[0]).as<texpr::Number>();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value, 2);
  auto* assign = expr_of(body[2]).as<texpr::Assign>();
  ASSERT_TRUE(assign);
  // The target of a field write is one dotted string, not a nested member node.
  EXPECT_EQ(assign->target, "p.n");
  // The finding names the struct type, `P.n`, while the source wrote to the variable `p.n`.
  EXPECT_EQ(messages(check_text("struct P { int n = 0; }\ncalculate {\n  P p = P { n: 1 };\n  p.n = \"s\";\n  return 0;\n}\n")),
            "Type mismatch in Assignment to struct member 'P.n': expected int, found string at line 4, column 3\n");
}

// A compound assignment keeps its operator: `a += b` reaches the tree as `a = a + b`.
TEST(TypedTree, CompoundAssignmentIsLowered) {
  const std::vector<std::pair<std::string, zz::dsl::BinaryOperator>> cases = {
      {"+=", zz::dsl::BinaryOperator::Add},      {"-=", zz::dsl::BinaryOperator::Subtract},
      {"*=", zz::dsl::BinaryOperator::Multiply}, {"/=", zz::dsl::BinaryOperator::Divide},
      {"%=", zz::dsl::BinaryOperator::Modulo},
  };
  for (const auto& [op, bin] : cases) {
    // Statement 0 declares `a`, so the compound assignment is statement 1.
    auto c = check_text("calculate {\n  double a = 1;\n  a " + op + " 2;\n  return a;\n}\n");
    ASSERT_TRUE(c.result) << op << messages(c);
    auto* assign = expr_of(calc(c)[1]).as<texpr::Assign>();
    ASSERT_TRUE(assign) << op;
    EXPECT_EQ(assign->target, "a");
    auto* b = assign->value->as<texpr::Binary>();
    ASSERT_TRUE(b) << op;
    EXPECT_EQ(b->op, bin) << op;
    // Both operands are checked because the operator alone would not reveal a swap: `a - 2` and `2
    // - a` are both Subtract.
    EXPECT_EQ(b->left->as<texpr::Identifier>()->name, "a");
    EXPECT_EQ(b->right->as<texpr::Number>()->value, 2);
  }
  // An indexed target is lowered the same way, but into its own node kind: the index assignment
  // holds the binary expression as its value.
  auto c = check_text("calculate {\n  double v[];\n  v[1] += 2;\n  return 0;\n}\n");
  ASSERT_TRUE(c.result) << messages(c);
  auto* ia = expr_of(calc(c)[1]).as<texpr::IndexAssign>();
  ASSERT_TRUE(ia);
  EXPECT_TRUE(ia->value->is<texpr::Binary>());
}

// Numeric conditions are accepted and marked for a conversion to a truth value.
TEST(TypedTree, NumericConditionsAreMarked) {
  auto c = check_text(
      "calculate {\n  int n = 1;\n  if (n) { n = 2; }\n  while (2.5) { break; }\n"
      "  if (n > 0) { n = 3; }\n  bool b = !n;\n  return 0;\n}\n");
  ASSERT_TRUE(c.result) << messages(c);
  const auto& body = calc(c);
  // Body indices follow the source: 0 declares `n`, 1 is the first if, 2 the while, 3 the second
  // if and 4 declares `b`.
  const auto& if1 = *body[1].as<tstmt::If>();
  ASSERT_TRUE(if1.condition.is<texpr::TruthTest>());
  // The wrapper itself is typed bool, although the expression it wraps is numeric.
  EXPECT_TRUE(if1.condition.ty.is(TypeKind::Bool));
  EXPECT_TRUE(body[2].as<tstmt::While>()->condition.is<texpr::TruthTest>());
  EXPECT_TRUE(body[3].as<tstmt::If>()->condition.is<texpr::Binary>());  // already a truth value
  auto* neg = expr_of(body[4]).as<texpr::Unary>();
  ASSERT_TRUE(neg);
  // Under `!` the marker goes around the operand, not around the negation, whose result is already
  // a truth value.
  EXPECT_TRUE(neg->operand->is<texpr::TruthTest>());
  // Strings get no such conversion, so they are refused as a condition.
  EXPECT_EQ(messages(check_text("calculate {\n  string s = \"x\";\n  while (s) { break; }\n  return 0;\n}\n")),
            "Type mismatch in While loop condition: expected bool, found string\n");
}

// A local that shadows a global or built-in name resolves to the local.
TEST(TypedTree, LocalsShadowBuiltins) {
  auto c = check_text(
      "calculate {\n  double close[];\n  double vol = 2;\n  double a = close(1);\n"
      "  double b = vol;\n  return a + b;\n}\n");
  ASSERT_TRUE(c.result) << messages(c);
  const auto& body = calc(c);
  // Call syntax on an array becomes a CallIndex node. Its callee is a plain identifier, which is
  // how the local array is told from the built-in series.
  auto* ci = expr_of(body[2]).as<texpr::CallIndex>();
  ASSERT_TRUE(ci) << "close(1) must index the local array";
  EXPECT_EQ(ci->callee->as<texpr::Identifier>()->name, "close");
  EXPECT_TRUE(expr_of(body[3]).ty.is(TypeKind::Double));
  // A local struct variable named like a native namespace ("i") reads its own field.
  auto s = check_text("struct P { double SMA = 0; }\ncalculate {\n  P i = P { SMA: 1.0 };\n  double v = i.SMA;\n  return v;\n}\n");
  ASSERT_TRUE(s.result) << messages(s);
  // Statement 1 is the declaration of `v`. A member access node shows that `i.SMA` was read as a
  // field and not as a member of the namespace.
  EXPECT_TRUE(expr_of(calc(s)[1]).is<texpr::MemberAccess>());
}

TEST(StatementChecking, BlocksScopesAndResults) {
  // Checking goes on after a finding, so both errors are reported, in source order. `n` stays
  // declared after its bad initializer: the assignment in the loop adds no finding. `k` ends with
  // the loop, so its use afterwards is undefined.
  auto c = check_text(
      "calculate {\n  int n = \"abc\";\n  for (int k = 0; k < 3; k++) { n = k; }\n  double j = k;\n"
      "  return 0;\n}\n");
  EXPECT_EQ(messages(c),
            "Type mismatch in Variable 'n' initialization: expected int, found string at line 2, column 7\n"
            "Undefined symbol 'k' at line 4, column 14\n");
  // A bare return is accepted even in a function declared to return double, and the statement is
  // then typed void.
  auto f = check_text("double f() {\n  return;\n}\ncalculate {\n  return 0;\n}\n");
  ASSERT_TRUE(f.result) << messages(f);
  // The function is item 1 although it is written first, because the indicator is moved to the
  // front.
  const auto& fn = std::get<CheckedFunction>(f.result->items[1]);
  EXPECT_TRUE(fn.body[0].result_type.is(TypeKind::Void));
}

TEST(ProgramPass, OrderAndRedefinitions) {
  // The source order is `f`, the indicator, `g`; the checked order puts the indicator first and a
  // function after it.
  auto c = check_text("double f(double a) { return a; }\ncalculate {\n  return f(1);\n}\ndouble g() { return 1; }\n");
  ASSERT_TRUE(c.result) << messages(c);
  ASSERT_EQ(c.result->items.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<CheckedIndicator>(c.result->items[0]));
  EXPECT_TRUE(std::holds_alternative<CheckedFunction>(c.result->items[1]));
  EXPECT_FALSE(c.result->declaration);
  // Parameters and state share one set of names. The two positions differ in kind: column 14 is
  // where the first declaration starts, at its type, and column 13 is the name in the second.
  EXPECT_EQ(messages(check_text("parameters { int x = 1; }\nstate { int x = 2; }\ncalculate {\n  return 0;\n}\n")),
            "'x' is declared twice: first at line 1, column 14 at line 2, column 13\n");
  // A program struct named like a built-in indicator's result struct would
  // lose its own fields to the catalogue's: it is refused at its name, at
  // top level and inside a strategy alike.
  EXPECT_EQ(messages(check_text("struct MACD { int z = 0; }\ncalculate {\n  MACD m = MACD { z: 1 };\n  double s = m.Signal;\n  return 0;\n}\n")),
            "'MACD' is a built-in name: choose another name at line 1, column 8\n");
  // Just the first finding is pinned here, so later ones may follow. The newline at the end of the
  // prefix makes sure that first line is compared whole.
  EXPECT_TRUE(messages(check_text("struct Bands { double upper; double lower; }\nTick() {\n  Bands b = Bands { upper: 1, lower: 2 };\n  double w = b.upper - b.lower;\n}\n"))
                  .starts_with("'Bands' is a built-in name: choose another name at line 1, column 8\n"));
  // A struct field default naming nothing is listed once.
  EXPECT_EQ(messages(check_text("struct Q { double a = nope; }\ncalculate {\n  return 0;\n}\n")),
            "Undefined symbol 'nope' at line 1, column 23\n");
  // Bodies may use globals declared further down.
  EXPECT_EQ(messages(check_text("calculate {\n  return later(1);\n}\ndouble later(double v) { return v; }\n")), "");
}

TEST(ProgramPass, FindingsAreListedOnce) {
  // Two uses of one undefined name are two findings; a compound assignment
  // to it (read and written at one place) is one.
  EXPECT_EQ(messages(check_text("calculate {\n  double a = u + u;\n  w += 1;\n  return 0;\n}\n")),
            "Undefined symbol 'u' at line 2, column 14\nUndefined symbol 'u' at line 2, column 18\n"
            "Undefined symbol 'w' at line 3, column 3\n");
  std::string body;
  // Builds 2000 assignments to the distinct undefined names `x0` to `x1999`. Each must give one
  // finding, so the count below fails if the list is capped or if findings for different names are
  // merged.
  for (int i = 0; i < 2000; ++i) body += "  x" + std::to_string(i) + " = 1;\n";
  auto c = check_text("calculate {\n" + body + "  return 0;\n}\n");
  ASSERT_FALSE(c.result);
  // On failure the result holds the list of findings in place of the checked program.
  EXPECT_EQ(c.result.error().size(), 2000u);
}

TEST(ProxyRule, SourcesAndBlocks) {
  // Covers three sources of a proxy: a known indicator call, a call to an unknown name, and a
  // calculate block with no state variable behind it. The unknown name is not an error; it gets
  // the type "unknown". The block gets "void", even though it returns a number inside an if.
  auto c = check_text(
      "state {\n  Indicator fast = EMA(10, 0);\n  Indicator odd = Nothing(1);\n}\n"
      "plain.calculate {\n  if (true) { return 1; }\n}\nTick() {\n  double x = fast.Value;\n}\n");
  ASSERT_TRUE(c.result) << messages(c);
  const auto& s = std::get<CheckedStrategy>(c.result->items[0]);
  // Keyed by name so that the order of the proxies does not matter. A missing proxy reads as an
  // empty type with count 0, which fails the comparison below without crashing.
  std::map<std::string, std::pair<std::string, std::size_t>> proxies;
  for (const auto& p : s.proxies) proxies[p.name] = {type_spelling(p.result_type), p.buffer_count};
  EXPECT_EQ(proxies["fast"], (std::pair<std::string, std::size_t>{"EMA", 1}));
  EXPECT_EQ(proxies["odd"], (std::pair<std::string, std::size_t>{"unknown", 1}));
  EXPECT_EQ(proxies["plain"], (std::pair<std::string, std::size_t>{"void", 1}));
}

namespace {
// Builds typed nodes by hand, so the rules are tested without the parser. The type is double even
// for whole numbers such as 14.
TypedExpression num(double v) { return TypedExpression{texpr::Number{v}, ZuveType::double_()}; }
// The minus is a separate unary node around a positive number, so the argument is not a plain
// literal. That is why the table expects a period of -5 to pass.
TypedExpression neg(double v) {
  return TypedExpression{texpr::Unary{Box<TypedExpression>(num(v)), zz::dsl::UnaryOperator::Minus},
                         ZuveType::double_()};
}
// Stands for an argument whose value is not known when checking; the rules have no number to
// judge.
TypedExpression other() { return TypedExpression{texpr::Identifier{"x"}, ZuveType::double_()}; }
// Gives the bare message, without the position that check_text adds, or "pass" when no rule
// objects.
std::string rule(const std::string& name, std::vector<TypedExpression> args) {
  auto f = validate_indicator_parameters(name, args, args.size());
  return f ? f->message() : "pass";
}
}  // namespace

TEST(IndicatorRules, LiteralArguments) {
  // Names are matched with their case, so "SMA" passes with a period of 0, and so does "sma" with
  // one argument too many. Limits are exact: 500 passes for sma and 501 fails for ema, a
  // multiplier of 5 passes and 5.5 fails, a buy of 10000 passes and a sell of 10001 fails. An rsi
  // period of 0.5 counts as not positive, though the message shows it unrounded.
  const std::vector<std::tuple<std::string, std::vector<TypedExpression>, std::string>> cases = {
      {"sma", {other(), num(0)}, "Invalid parameter 'period' for indicator 'sma': value '0' - SMA period must be positive"},
      {"sma", {other(), num(1)}, "Invalid parameter 'period' for indicator 'sma': value '1' - SMA period should be at least 2 for meaningful results"},
      {"sma", {other(), num(500)}, "pass"},
      {"ema", {other(), num(501)}, "Invalid parameter 'period' for indicator 'ema': value '501' - EMA period is unusually high (>500)"},
      {"sma", {other(), neg(5)}, "pass"},
      {"SMA", {other(), num(0)}, "pass"},
      {"sma", {other(), num(0), num(0)}, "pass"},
      {"rsi", {num(14)}, "pass"},
      {"rsi", {num(14.9)}, "pass"},
      {"rsi", {num(201)}, "Invalid parameter 'period' for indicator 'rsi': value '201' - RSI period is unusually high (>200), consider using a smaller period"},
      {"rsi", {num(0.5)}, "Invalid parameter 'period' for indicator 'rsi': value '0.5' - RSI period must be positive"},
      {"macd", {other(), num(26), num(12), num(9)}, "Invalid parameter 'periods' for indicator 'macd': value 'fast=26, slow=12' - MACD fast period must be less than slow period"},
      {"macd", {other(), num(12), num(12), num(9)}, "Invalid parameter 'periods' for indicator 'macd': value 'fast=12, slow=12' - MACD fast period must be less than slow period"},
      {"macd", {other(), num(12), num(26), num(0)}, "Invalid parameter 'signal_period' for indicator 'macd': value '0' - MACD periods must be positive"},
      {"stochastic", {other(), other(), other(), num(5), other()}, "pass"},
      {"stochastic", {other(), other(), other(), num(0), num(0)}, "Invalid parameter 'k_period' for indicator 'stochastic': value '0' - Stochastic periods must be positive"},
      {"bollinger_bands", {other(), num(20), num(5)}, "pass"},
      {"bollinger_bands", {other(), num(20), num(5.5)}, "Invalid parameter 'std_dev' for indicator 'bollinger_bands': value '5.5' - Bollinger Bands standard deviation multiplier is unusually high (>5.0)"},
      {"bollinger_bands", {other(), num(0), num(9)}, "Invalid parameter 'period' for indicator 'bollinger_bands': value '0' - Bollinger Bands period must be positive"},
      {"buy", {num(0)}, "Invalid position size 0: buy size must be positive"},
      {"buy", {num(10000)}, "pass"},
      {"sell", {num(10001), other()}, "Invalid position size 10001: Position size appears excessive. Consider using position sizing based on account balance."},
  };
  // One call gives at most one finding, so the order of the rules shows in the table. With a
  // bollinger_bands period of 0 and a multiplier of 9 just the period is reported, and with both
  // stochastic periods 0 it is `k_period`. The macd comparison is strict: equal periods of 12 are
  // refused too.
  for (const auto& [name, args, text] : cases) EXPECT_EQ(rule(name, args), text) << name;
}

TEST(IndicatorRules, DeclarationAndWalk) {
  // The same rule reached from source text: the second argument, 0, is the period. The position
  // added to the message is that of the declared name `s`, in column 7.
  EXPECT_EQ(messages(check_text("calculate {\n  SMA s = sma(14, 0);\n  return 0;\n}\n")),
            "Invalid parameter 'period' for indicator 'sma': value '0' - SMA period must be positive at line 2, column 7\n");
  // The message spells the type in the form `Series(Double)`, not as the source wrote it, and
  // carries no position.
  EXPECT_EQ(messages(check_text("parameters { series double src; }\ncalculate {\n  return 0;\n}\n")),
            "Invalid parameter 'src' for indicator 'parsed_source': value 'Series(Double)' - Indicator "
            "parameters must be basic types (int, double, bool, string, enum, color, timeframe)\n");
}

// Method bodies see their own struct (fields typed as declared) and every
// program global; what is declared inside them stays inside.
TEST(Declarations, MethodBodies) {
  // Together these programs cover reading and writing fields through `this`, bool and string
  // results, use of parameters, state and a function declared after the struct, and one method
  // calling another. `Tick() { }` gives each program its entry point.
  const std::vector<std::string> accepted = {
      "struct Counter { int count; function void bump() { this.count = this.count + 1; } }\nTick() { }\n",
      "struct S { bool on; function bool isOn() { return this.on; } }\nTick() { }\n",
      "struct S { string t; function string text() { return this.t + \"!\"; } }\nTick() { }\n",
      "parameters { double lots = 0.1; }\nstate { int seen = 0; }\n"
      "struct S { double x; function double f() { seen = seen + 1; return this.x * lots + twice(1); } }\n"
      "double twice(double v) { return v * 2; }\nTick() { }\n",
      "struct A { int n; function int get() { return this.n; } function int more() { return this.get() + 1; } }\n"
      "Tick() { }\n",
  };
  for (const auto& text : accepted) EXPECT_EQ(messages(check_text(text)), "") << text;
  // `k` is local to the method, so its use in Tick, in column 11 of the third line, must be
  // undefined.
  EXPECT_EQ(messages(check_text("struct S { bool on; function double f() { int k = 1; return 0; } }\n"
                                "Tick() {\n  int j = k;\n}\n")),
            "Undefined symbol 'k' at line 3, column 11\n");
  // A write through `this` is reported under the struct's own name, `S.on`.
  EXPECT_EQ(messages(check_text("struct S { bool on; function void f() { this.on = \"x\"; } }\nTick() { }\n")),
            "Type mismatch in Assignment to struct member 'S.on': expected bool, found string at line 1, column 41\n");
}

// A call resolves to a callable symbol of its name; a value of that name
// does not capture it, and a value that nothing callable shares a name with
// is reported as such.
TEST(ExpressionTyping, ValuesDoNotCaptureCalls) {
  // Crosses three calls with four parameter names, twelve programs in all, so a name is tried
  // against its own call and against unrelated ones. `Close` differs from `close` just in case.
  // The parameters are plain doubles, unlike the local array in LocalsShadowBuiltins, which does
  // take over `close(1)`.
  for (const char* call : {"volume(0)", "close(1)", "hl2(1)"}) {
    for (const char* name : {"volume", "close", "Close", "hl2"}) {
      auto c = check_text(std::string("parameters { double ") + name + " = 0.1; }\nTick() {\n  double v = " +
                          call + ";\n}\n");
      EXPECT_EQ(messages(c), "") << name << " / " << call;
    }
  }
  // Nothing callable is named `lots`, so here the value itself is reported, at the place of the
  // call.
  EXPECT_EQ(messages(check_text("parameters { double lots = 0.1; }\nTick() {\n  double v = lots(0);\n}\n")),
            "'lots' is a value of type double, not a function at line 3, column 14\n");
}

TEST(Declarations, ListReturnsMeetTheDeclaredType) {
  // The second element counts as int because 2.0 is an integral literal, hence `tuple<double,
  // int>`. The position is that of the return statement.
  EXPECT_EQ(messages(check_text("double pair() { return [1.5, 2.0]; }\nTick() { }\n")),
            "Function 'pair' expects return type double, but found tuple<double, int> at line 1, column 17\n");
  // A return nested in an if is held to the declared type too, even though the last return of the
  // function is fine.
  EXPECT_EQ(messages(check_text("int one() {\n  if (true) { return [1, 2]; }\n  return 1;\n}\nTick() { }\n")),
            "Function 'one' expects return type int, but found tuple<int, int> at line 2, column 15\n");
  // A list of one element is still a tuple and does not unwrap to int. The method is named without
  // its struct.
  EXPECT_EQ(messages(check_text("struct S { int n; function int f() { return [this.n]; } }\nTick() { }\n")),
            "Function 'f' expects return type int, but found tuple<int> at line 1, column 38\n");
}

TEST(Declarations, ParameterDefaultsFitTheirType) {
  // A default the host cannot pass in the declared type is refused where
  // it is written, for indicators and strategies alike.
  struct Case {
    std::string source;
    std::string message;  // empty: accepted
  } cases[] = {
      {"parameters {\n    int period = \"abc\";\n}\ncalculate { return 0; }\n",
       "Type mismatch in Parameter 'period' default value: expected int, found string at line 2, column 5\n"},
      {"parameters {\n    double lots = \"x\";\n}\nTick() { }\n", "Type mismatch in Parameter 'lots' default value: expected double, found string at line 2, column 5\n"},
      {"parameters {\n    bool on = \"yes\";\n}\nTick() { }\n", "Type mismatch in Parameter 'on' default value: expected bool, found string at line 2, column 5\n"},
      {"parameters {\n    string note = 5;\n}\ncalculate { return 0; }\n",
       "Type mismatch in Parameter 'note' default value: expected string, found int at line 2, column 5\n"},
      {"parameters {\n    double lots = 1;\n    color c = \"red\";\n    timeframe tf = \"H1\";\n}\ncalculate { return 0; }\n", ""},
  };
  for (const auto& c : cases) {
    const auto r = check_text(c.source);
    // Accepted defaults are checked by the presence of a result. That row shows that an int fits a
    // double, and that color and timeframe parameters take strings.
    if (c.message.empty()) {
      EXPECT_TRUE(r.result.has_value()) << c.source << messages(r);
      continue;
    }
    EXPECT_EQ(messages(r), c.message) << c.source;
  }
}

TEST(ExpressionTyping, HistoryListsAndTicketFilters) {
  // Strategy calls: empty message means accepted.
  struct Case {
    // The rows show that `History` and `history` both work and that trailing filters may be left
    // out, down to `Order.Ticket()` with none. A filter that is given must still fit its type.
    std::string call, message;
  } cases[] = {
      {"History.Deals(0, 100)", ""},
      {"history.deals(0, 100, 7, \"EURUSD\")", ""},
      {"Order.Ticket(\"EURUSD\", 3, 0)", ""},
      {"Deal.Ticket(\"EURUSD\")", ""},
      {"Order.Ticket()", ""},
      {"Order.Ticket(5)",
       "Type mismatch in argument 1 of 'Order.Ticket': expected string, found int "
       "at line 2, column 27\n"},
  };
  // The call is placed after `    auto r = `, so it starts in column 14. For `Order.Ticket(5)` the
  // argument is 13 characters further on, which gives the expected column 27: the finding points
  // at the argument, not at the call.
  for (const auto& c : cases)
    EXPECT_EQ(messages(check_text("Tick() {\n    auto r = " + c.call + ";\n}\n")), c.message) << c.call;
}
