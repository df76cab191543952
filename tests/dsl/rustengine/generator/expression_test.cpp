// Typed expressions to Rust text: literals, names, operators, conversions,
// calls and members.
#include <gtest/gtest.h>

#include <cmath>

#include "dsl/rustengine/generator/helpers.hpp"

namespace zz::codegen::testing {
namespace {

using Op = zz::dsl::BinaryOperator;
using U = zz::dsl::UnaryOperator;

// A generator inside a custom function body with one global of each kind:
// count (int, slot 0), flag (bool, slot 1), label (string, slot 2).
RustGenerator function_body() {
  // Returned by value with the pushed scope still open, so a test can declare more locals into it,
  // as the name resolution test does.
  auto g = quiet_generator();
  // List position is the slot number in the expected texts: flag is second, so it reads as
  // get_global_state(1). Reordering or inserting an entry changes those texts.
  g.state_variables = {state("count", I()), state("flag", Bo()), state("label", S())};
  g.push_scope();
  g.declare_local("i", I());
  g.declare_local("d", D());
  g.declare_local("a", I());
  g.declare_local("b", I());
  g.declare_local("c", I());
  g.declare_local("t", DT());
  g.declare_local("s", S());
  g.declare_local("arr", AD());
  return g;
}

// Pairs a hand-built tree with the exact Rust text or, for a refusal, the error text behind
// "ERROR: ".
struct Case {
  const char* what;
  TypedExpression e;
  std::string rust;
};

// All cases go through the same generator in order, so anything an emission changes in it carries
// over to the next case. EXPECT_EQ lets the rest run after a mismatch, and the what text tells
// which one failed.
void run(RustGenerator& g, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(text_of(emit_expression(g, c.e)), c.rust) << c.what;
}

// The type next to a literal decides its text, not the value alone: 3 is "3" as an int and "3.0"
// as a double. Values the Rust type cannot hold are bent into range instead of refused: 1e12 as an
// int becomes 2147483647, the i32 maximum, NaN becomes 0, and a datetime of -5 becomes 0u64.
TEST(ExpressionEmission, Literals) {
  auto g = function_body();
  run(g, {
             {"int", num(3), "3"},
             {"int saturates", num(1e12), "2147483647"},
             {"int from NaN", num(std::nan("")), "0"},
             {"double integral", num(3, D()), "3.0"},
             {"double fraction", num(-0.5, D()), "-0.5"},
             {"double tiny", num(1e-7, D()), "1e-07"},
             {"datetime", num(1700000000000, DT()), "1700000000000u64"},
             {"datetime negative", num(-5, DT()), "0u64"},
             {"bool as double", boolean(true, D()), "1.0"},
             {"bool", boolean(false), "false"},
             {"text", str("P: "), "\"P: \".to_string()"},
             {"hostile text", str("\"); evil(); \\ */\n"), "\"\\\"); evil(); \\\\ */\\n\".to_string()"},
             {"array literal widens its ints", {te::ArrayLiteral{[] {
                                                  // The first element is typed int and the second
                                                  // double, while the literal itself is an array of
                                                  // double. The expected "1.0" shows the element type
                                                  // of the array deciding the spelling, since a Rust
                                                  // vec! cannot mix integer and float literals.
                                                  std::vector<TypedExpression> v;
                                                  v.push_back(num(1));
                                                  v.push_back(num(2.5, D()));
                                                  return v;
                                                }()},
                                                AD()},
              "vec![1.0, 2.5]"},
         });
}

TEST(ExpressionEmission, NamesResolveLocalsBeforeGlobalsAndBuiltins) {
  auto g = function_body();
  // Only the exact spelling "close" meets this local and gets the zv_ prefix, which keeps it apart
  // from the close() function. "Close" still reaches the series, and "CLOSE" matches neither and
  // is written as it stands.
  g.declare_local("close", AD());
  g.declare_local("count", I());  // hides the global of the same name
  // Unbound globals have no Rust local to read, so each read goes to the slot. Number slots hold
  // f64, which is why the bool comes back through a comparison with 0.5.
  g.state_locals_bound = false;
  run(g, {
             {"local named like a series", id("close", AD()), "zv_close.clone()"},
             {"local named like a global", id("count", I()), "zl_count"},
             {"fixed series name", id("Close", AD()), "close()"},
             {"other case is a plain name", id("CLOSE", D()), "CLOSE"},
             {"global bool through the grid", id("flag", Bo()), "(get_global_state(1) > 0.5)"},
             {"global text through its slot", id("label", S()), "get_text_state(2)"},
             {"point", id("Point", D()), "get_point()"},
             {"resume index", id("Chart.resume_index", I()), "get_resume_index()"},
             {"keyword local", id("type", I()), "r#type"},
             {"namespace has no value", id("Trade", ZuveType::namespace_("Trade")),
              "ERROR: 'Trade' is a namespace and has no value of its own"},
             {"unknown dotted name", id("Foo.bar", D()), "ERROR: 'Foo.bar' has no Rust form"},
         });
  // Once bound, the same two trees read plain Rust locals. The string is cloned because using a
  // String by value would move it out of the local and make later reads fail to compile.
  g.state_locals_bound = true;
  EXPECT_EQ(text_of(emit_expression(g, id("flag", Bo()))), "flag");
  EXPECT_EQ(text_of(emit_expression(g, id("label", S()))), "label.clone()");
}

// Rust does not mix number types, so the emitter adds a cast wherever an operand's type differs
// from the one the operation needs. Division casts both sides even for two ints: with i = 3, i / 2
// gives 1.5 and not 1. Conditions become explicit comparisons, and unary plus leaves only its
// operand, as Rust has neither number conditions nor that operator. Increments become blocks: from
// i = 5 the post form stores 6 and yields 5, while the pre-decrement of d = 5.0 stores and yields
// 4.0.
TEST(ExpressionEmission, OperatorsFollowTheCheckerTypes) {
  auto g = function_body();
  run(g, {
             {"grouping kept", bin(Op::Multiply, id("a", I()), bin(Op::Add, id("b", I()), id("c", I()), I()), I()),
              "(a * (b + c))"},
             {"int and double", bin(Op::Add, id("a", I()), id("d", D()), D()), "((a as f64) + d)"},
             {"division is floating", bin(Op::Divide, id("i", I()), num(2), D()), "((i as f64) / (2 as f64))"},
             {"datetime compared with int", bin(Op::Equal, id("t", DT()), num(0), Bo()), "(t == (0 as u64))"},
             {"int compared with double", bin(Op::Less, id("i", I()), id("d", D()), Bo()), "((i as f64) < d)"},
             {"text plus double", bin(Op::Add, str("P: "), id("d", D()), S()),
              "format!(\"{}{}\", \"P: \".to_string(), d)"},
             {"numeric condition", truth(id("i", I())), "(i != 0)"},
             {"double condition", truth(id("d", D())), "(d != 0.0)"},
             {"not of a number", un(U::Not, truth(id("i", I())), Bo()), "(!(i != 0))"},
             {"unary plus", un(U::Plus, id("d", D()), D()), "(d)"},
             {"negation", un(U::Minus, id("d", D()), D()), "(-d)"},
             {"post increment", un(U::PostIncrement, id("i", I()), I()),
              "{ let __zv_old = i; i = __zv_old + 1; __zv_old }"},
             {"pre decrement of a double", un(U::PreDecrement, id("d", D()), D()),
              "{ let __zv_n = d - 1.0; d = __zv_n; __zv_n }"},
         });
}

TEST(ExpressionEmission, IncrementOfAGlobalWritesItsSlot) {
  auto g = function_body();
  // A bound global lives twice, as a Rust local and in its slot. The local is written first
  // because the slot is then filled from it; leaving out the slot write would let the two drift
  // apart.
  g.state_locals_bound = true;
  EXPECT_EQ(text_of(emit_expression(g, un(U::PreIncrement, id("count", I()), I()))),
            "{ let __zv_n = count + 1; count = __zv_n; set_global_state(0, (count) as f64); __zv_n }");
  // Without a local the slot is the only copy: it is read once, rounded to i32, and written back
  // as f64. A slot of 4.0 becomes 5.0 while the expression yields 4, because the old value is kept
  // before the write.
  g.state_locals_bound = false;
  EXPECT_EQ(text_of(emit_expression(g, un(U::PostIncrement, id("count", I()), I()))),
            "{ let __zv_old = (get_global_state(0).round() as i32); { let __zv_v: i32 = __zv_old + 1; "
            "set_global_state(0, (__zv_v) as f64); }; __zv_old }");
}

// The conversion wraps the finished value, so a + b is added as ints and only the sum is cast to
// f64. A double going into an int is cut toward zero by the cast, 2.9 giving 2. Each block ends
// with the target, so an assignment can itself be used as a value; for text and arrays that last
// read is a clone, which leaves the variable usable. A scalar assigned to an array overwrites the
// elements and keeps the length.
TEST(ExpressionEmission, AssignmentsConvertTheWholeValue) {
  auto g = function_body();
  // The bound form is needed here: the global cases expect the Rust local to be assigned first and
  // its slot second.
  g.state_locals_bound = true;
  run(g, {
             {"int sum into double", assign("d", bin(Op::Add, id("a", I()), id("b", I()), I()), D()),
              "{ d = ((a + b) as f64); d }"},
             {"double into int", assign("i", id("d", D()), I()), "{ i = (d as i32); i }"},
             {"global keeps its slot", assign("count", num(5), I()),
              "{ count = 5; set_global_state(0, (count) as f64); count }"},
             {"text global", assign("label", id("s", S()), S()),
              "{ label = s.clone(); set_text_state(2, (label).clone()); label.clone() }"},
             {"array copied, not moved", assign("arr", id("arr", AD()), AD()), "{ arr = arr.clone().to_vec(); arr.clone() }"},
             {"scalar fills an array", assign("arr", num(1), AD()), "{ arr.fill(1.0); arr.clone() }"},
         });
}

// Square brackets and call brackets take different paths. The first indexes the array directly
// through __ZvIx, which also receives the array's name. The second lets series_index turn the
// count into a position and reads with get, so a position outside the array yields 0.0 instead of
// a panic. Indexing a number literal is refused with an error.
TEST(ExpressionEmission, IndexingAndCallIndexing) {
  auto g = function_body();
  run(g, {
             {"index", TypedExpression{te::Index{Box<TypedExpression>(id("arr", AD())), Box<TypedExpression>(id("i", I()))}, D()},
              "arr[__ZvIx((i) as i64, \"arr\", 0)]"},
             {"scalar literal", TypedExpression{te::Index{Box<TypedExpression>(num(5)), Box<TypedExpression>(num(0))}, D()},
              "ERROR: Cannot index into scalar literal: 5"},
             {"counted back from the newest", TypedExpression{te::CallIndex{Box<TypedExpression>(id("arr", AD())), Box<TypedExpression>(num(1))}, D()},
              "{ let __zv_seq = &arr; __zv_seq.get(series_index(__zv_seq.len(), (1) as i32)).cloned().unwrap_or(0.0) }"},
         });
}

TEST(ExpressionEmission, CallsAndMembers) {
  auto g = function_body();
  // One parameter is registered but the case passes two arguments. The first is converted to the
  // registered double, 2 giving 2.0, and the second, beyond the list, keeps its own form, 3.
  g.function_param_types["f"] = {D()};
  // The registered array type makes the argument a borrow, &arr, so the caller keeps its array
  // without a clone.
  g.function_param_types["total"] = {AD()};
  // An empty parameter list still counts as registered: the name alone makes the call zv_close()
  // instead of the built-in.
  g.function_param_types["close"] = {};
  // This vector and arr are moved into one case each, so they are empty afterwards and must not
  // serve a second case.
  std::vector<TypedExpression> two;
  two.push_back(num(2));
  two.push_back(num(3));
  std::vector<TypedExpression> arr;
  arr.push_back(id("arr", AD()));
  auto args = [](std::vector<TypedExpression> v) { return v; };
  // Passed by copy, unlike the two vectors above, so many cases can share it.
  std::vector<TypedExpression> none;
  auto one = [](TypedExpression e) {
    std::vector<TypedExpression> v;
    v.push_back(std::move(e));
    return v;
  };
  // The name appears twice, as the identifier and as its namespace type, so the method cases have
  // an object shaped like a library namespace.
  auto ns = [](const char* n) { return id(n, ZuveType::namespace_(n)); };
  // Missing arguments are handled per callee: Trade.Buy fills in all of its own, while plain pow
  // with one argument is refused. The datetime text is computed from milliseconds: 45296000 gives
  // 45296 seconds, then hour 12, minute 34 and second 56, so "12:34:56", and the day is dropped by
  // % 24. The sort uses total_cmp because partial_cmp has no answer for NaN.
  run(g, {
             {"to_string of a double", call("ToString", one(id("d", D())), S()), "format!(\"{:.5}\", d)"},
             {"to_string of a datetime", call("to_string", one(id("t", DT())), S()),
              "{ let __zv_ts = (t) as u64 / 1000; let __zv_h = (__zv_ts / 3600) % 24; let __zv_m = (__zv_ts / 60) % 60; "
              "let __zv_sec = __zv_ts % 60; format!(\"{:02}:{:02}:{:02}\", __zv_h, __zv_m, __zv_sec) }"},
             {"custom function converts its arguments", call("f", args(std::move(two)), D()), "f(2.0, 3)"},
             {"array argument is borrowed", call("total", args(std::move(arr)), D()), "total(&arr)"},
             {"own function beats a built-in name", call("close", none, D()), "zv_close()"},
             {"bar value", call("high", one(num(1)), D()), "((get_global_val(\"high\", (1) as i32)) as f64)"},
             {"print of a number prints its text", call("print", one(id("d", D())), ZuveType::void_()),
              "print_safe(&(format!(\"{:.5}\", d)))"},
             {"sort survives NaN", call("sort", one(id("arr", AD())), AD()),
              "{ let mut __zv_sorted = arr.to_vec(); __zv_sorted.sort_by(|a, b| a.total_cmp(b)); __zv_sorted }"},
             {"int result wrapped", call("len", one(id("arr", AD())), I()), "((arr.len() as i32) as i32)"},
             {"missing argument", call("pow", one(num(2)), D()), "ERROR: 'pow' needs at least 2 arguments, found 1"},
             {"unknown plain function", call("myHelper", none, D()), "ERROR: Function 'myHelper' has no Rust form"},
             {"new bar reads the bar noted at the tick", call("Time.IsNewBar", none, Bo()), "__zv_is_new_bar()"},
             {"session asks the host", call("Time.InSession", one(str("x")), Bo()), "(env_int(\"time_insession\") != 0)"},
             {"time member", call("Time.DayOfWeek", none, I()), "((env_int(\"time_dayofweek\")) as i32)"},
             {"side", id("Side.Short", I()), "1"},
             {"order type", id("OrderType.BuyStop", I()), "4"},
             {"unknown side", id("Side.Flat", I()), "ERROR: 'Side.Flat' is not a side"},
             {"math pow default", method(ns("Math"), "Pow", one(num(2)), D()), "((2) as f64).powf((1.0) as f64)"},
             {"math without entry", method(ns("Math"), "Max", none, D()), "ERROR: 'Math.Max' has no Rust form"},
             {"array member computes", call("Array.Sum", one(id("arr", AD())), D()), "arr.iter().sum::<f64>()"},
             {"unknown array member", method(ns("Array"), "Shuffle", none, D()), "ERROR: 'Array.Shuffle' has no Rust form"},
             {"plain method on a namespace", method(ns("Chart"), "Draw", none, D()), "ERROR: 'Chart.Draw' has no Rust form"},
             {"substring", method(ns("String"), "Substring", args([&] {
                                                         // The helper above wraps a single argument, so this
                                                         // pair is built in place, the text first and the
                                                         // start position second.
                                                         std::vector<TypedExpression> v;
                                                         v.push_back(id("s", S()));
                                                         v.push_back(num(2));
                                                         return v;
                                                       }()),
                                  S()),
              "s.chars().skip((2) as usize).take((0) as usize).collect::<String>()"},
             {"a trade call with every default", method(ns("Trade"), "Buy", none, I()), "trade_buy_safe(&(env_string(\"symbol\")), (f64::NAN) as f64, (f64::NAN) as f64, (f64::NAN) as f64, &(\"\"), (0.0) as f64, (0.0) as f64)"},
             {"struct field", member(id("p", ZuveType::custom("P")), "type", D()), "p.r#type"},
         });
  // Each Array.create call site gets its own persistent buffer.
  EXPECT_EQ(text_of(emit_expression(g, method(ns("Array"), "create", one(num(10)), AD()))),
            "get_persistent_local(\"c_0\", (10) as usize)");
  // The same tree on the same generator now gives c_1, so the number comes from a count kept in
  // the generator. An Array.create added to the cases above would shift both expected names.
  EXPECT_EQ(text_of(emit_expression(g, method(ns("Array"), "create", one(num(10)), AD()))),
            "get_persistent_local(\"c_1\", (10) as usize)");
}

TEST(ExpressionEmission, CallOfAProgramFunctionReloadsTheCallersGlobals) {
  auto g = function_body();
  // Only bound globals can go stale, because the callee writes slots and not the caller's Rust
  // locals. If count is 4 and bump stores 5 in slot 0, the local would still say 4 without the
  // reload. The call's result is saved in __zv_r first, so the reloads run after the call and the
  // block can still yield it.
  g.state_locals_bound = true;
  g.function_param_types["bump"] = {};
  EXPECT_EQ(text_of(emit_expression(g, call("bump", {}, I()))),
            "{ let __zv_r = bump(); count = (get_global_state(0).round() as i32); flag = (get_global_state(1) > 0.5); "
            "label = get_text_state(2); __zv_r }");
}

TEST(ExpressionEmission, ProxyCalls) {
  auto g = function_body();
  // Two lookups lead to a proxy's field: the proxy name gives its result struct, and the struct
  // table gives the fields with their types. Both entries are needed for p.upper to be known as an
  // array.
  g.proxy_results["p"] = "PR";
  g.struct_table["PR"] = {{"upper", AD()}};
  std::vector<TypedExpression> fetch_args;
  fetch_args.push_back(num(0));
  fetch_args.push_back(id("arr", AD()));
  // The array goes in as &mut because it is the destination of the fetch; the ordinary array
  // argument of a program function is a shared borrow.
  EXPECT_EQ(text_of(emit_expression(g, method(id("p", D()), "fetch", std::move(fetch_args), ZuveType::void_()))),
            "custom_fetch_safe(\"p\", (0) as i32, &mut arr)");
  // With no argument the shift is 0. The field is an array of double but the call is typed double,
  // so one element is read, and an empty array gives 0.0.
  EXPECT_EQ(text_of(emit_expression(g, method(id("p", D()), "upper", {}, D()))),
            "p.upper.get(series_index(p.upper.len(), (0) as i32)).cloned().unwrap_or(0.0)");
  // In Init no proxy has run yet: the read is refused, not left as a comment.
  g.in_init_body = true;
  // The in_init_body flag stays set on this generator, so a case that expects a proxy read to
  // succeed belongs above this point.
  EXPECT_EQ(text_of(emit_expression(g, method(id("p", D()), "calculate", {}, D()))),
            "ERROR: 'p.calculate' reads a proxy result, which does not exist yet in Init");
}

}  // namespace
}  // namespace zz::codegen::testing
