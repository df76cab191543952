// Escaping, identifier spelling, type spelling, the line writer and casts.
#include <gtest/gtest.h>

#include "dsl/rustengine/generator/helpers.hpp"

namespace zz::codegen::testing {
namespace {

TEST(RustText, HostileStringsBecomeInertLiteralsAndComments) {
  struct Case {
    // These are std::string rather than const char* because one input holds a NUL. That case
    // passes its length, 9, explicitly; built from the bare literal the string would stop after
    // "nul".
    std::string in, literal, line_comment, block_comment;
  } cases[] = {
      {"plain", "\"plain\"", "plain", "plain"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\"", "say \"hi\""},
      {"back\\slash\\", "\"back\\\\slash\\\\\"", "back\\slash\\", "back\\slash\\"},
      {"two\nlines\r\n", "\"two\\nlines\\r\\n\"", "two lines  ", "two lines  "},
      {"end */ start /*", "\"end */ start /*\"", "end */ start /*", "end * / start / *"},
      {"\"); host_trade_buy(", "\"\\\"); host_trade_buy(\"", "\"); host_trade_buy(", "\"); host_trade_buy("},
      {std::string("nul\0bell\a", 9), "\"nul\\u{0}bell\\u{7}\"", "nul bell ", "nul bell "},
      {"tab\there", "\"tab\\there\"", "tab here", "tab here"},
      {"ünï €", "\"ünï €\"", "ünï €", "ünï €"},
      {"", "\"\"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rust_text(c.in, TextUse::StringLiteral), c.literal) << c.in;
    EXPECT_EQ(rust_text(c.in, TextUse::LineComment), c.line_comment) << c.in;
    EXPECT_EQ(rust_text(c.in, TextUse::BlockComment), c.block_comment) << c.in;
  }
}

// A name has three possible outcomes. Ordinary names pass through, keywords that Rust accepts in
// raw form get "r#", and the rest get "zv_". The last group covers self, Self, super, crate and
// "_", which can't be raw identifiers, and names such as close, Vec or f64. Matching is case
// sensitive, so "Close" stays as it is.
TEST(RustIdentifier, KeywordsAndTakenNamesAreMovedAside) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"price", "price"},           {"type", "r#type"},           {"match", "r#match"},
      {"async", "r#async"},         {"try", "r#try"},             {"self", "zv_self"},
      {"Self", "zv_Self"},          {"super", "zv_super"},        {"crate", "zv_crate"},
      {"_", "zv__"},                {"close", "zv_close"},        {"time", "zv_time"},
      {"data_len", "zv_data_len"},  {"start_index", "zv_start_index"}, {"Some", "zv_Some"},
      {"None", "zv_None"},          {"Vec", "zv_Vec"},            {"f64", "zv_f64"},
      {"get_global_state", "zv_get_global_state"},            {"print_safe", "zv_print_safe"},
      {"zv_close", "zv_zv_close"},  {"zl_x", "zv_zl_x"},          {"__zv_src", "zv___zv_src"},
      {"value", "value"},           {"_src", "_src"},             {"Close", "Close"},
  };
  // Inputs that already start with zv_, zl_ or __zv_ are prefixed again. Otherwise a source name
  // "zv_close" would collide with the result for "close"; instead it becomes "zv_zv_close".
  for (const auto& c : cases) EXPECT_EQ(rust_identifier(c.in), c.out) << c.in;
}

TEST(RustTypes, SpellingAndZeroValues) {
  auto g = quiet_generator();
  // Registering "S" is what makes the custom type spell as SResult. The custom type "type" is not
  // registered, so it goes through the identifier rules and comes out as r#type.
  g.result_types.insert("S");
  struct Case {
    ZuveType t;
    const char* name;
    const char* zero;
  } cases[] = {
      {I(), "i32", "0"},
      {ZuveType::enum_(), "i32", "0"},
      {D(), "f64", "0.0"},
      {Bo(), "bool", "false"},
      {S(), "String", "String::new()"},
      {ZuveType::make(TypeKind::Color), "String", "String::new()"},
      {DT(), "u64", "0u64"},
      {ZuveType::vector(I()), "Vec<i32>", "Vec::<i32>::new()"},
      {ZuveType::array(ZuveType::series(D())), "Vec<&'static mut [f64]>", "Vec::<&'static mut [f64]>::new()"},
      {ZuveType::custom("S"), "SResult", "SResult::default()"},
      {ZuveType::custom("type"), "r#type", "r#type::default()"},
      {ZuveType::tuple({D(), I()}), "(f64, i32)", "0.0"},
      {ZuveType::unknown(), "f64", "0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rust_type_name(g, c.t), c.name) << c.name;
    // Zero values stand in expression position, where Rust needs the "::<" form for generic
    // arguments, hence "Vec::<i32>::new()" beside the type name "Vec<i32>".
    EXPECT_EQ(default_value_text(g, c.t), c.zero) << c.name;
  }
}

// Each level is four spaces, so level 2 gives eight. The marker goes between the indentation and
// the text of the first line and is then cleared; the empty second line carries the indentation
// alone.
TEST(EmitLine, IndentsAndWritesThePendingMarkerOnce) {
  auto g = quiet_generator();
  g.indent_level = 2;
  g.pending_marker = "/*ZUVE:3:1*/ ";
  emit_line(g, "let x = 1;");
  emit_line(g, "");
  dedent(g);
  dedent(g);
  // The third dedent starts from level 0 and must leave it there, which is why the closing brace
  // lands in column zero.
  dedent(g);
  emit_line(g, "}");
  EXPECT_EQ(g.output, "        /*ZUVE:3:1*/ let x = 1;\n        \n}\n");
  EXPECT_FALSE(g.pending_marker);
}

// In Rust "as" binds tighter than arithmetic, so "a + b as f64" would convert only b. Compound
// operands therefore get their own parentheses inside the outer pair. A whole-number literal is
// rewritten as "-12.0" instead, and a bool becomes an if expression because Rust has no direct
// bool to f64 cast.
TEST(EmitCast, ConvertsTheWholeOperand) {
  struct Case {
    const char* x;
    ZuveType from, to;
    const char* out;
  } cases[] = {
      {"-12", I(), D(), "-12.0"},
      {"n", I(), D(), "(n as f64)"},
      {"(a + b)", I(), D(), "((a + b) as f64)"},
      {"a + b", I(), D(), "((a + b) as f64)"},
      {"x.len() as i32", I(), D(), "((x.len() as i32) as f64)"},
      {"d", D(), I(), "(d as i32)"},
      {"d * 2.0", D(), I(), "((d * 2.0) as i32)"},
      {"x", D(), DT(), "(x as u64)"},
      {"n", I(), DT(), "(n as u64)"},
      {"t", DT(), I(), "(t as i32)"},
      {"b", Bo(), I(), "(if b { 1 } else { 0 })"},
      {"b", Bo(), D(), "(if b { 1.0 } else { 0.0 })"},
      {"e", ZuveType::enum_(), I(), "e"},
      {"s", S(), S(), "s"},
      {"u", ZuveType::unknown(), D(), "(u as f64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(emit_cast(c.x, c.from, c.to), c.out) << c.x;
}

TEST(StripOuterParens, OnlyAPairThatEnclosesEverything) {
  EXPECT_EQ(strip_outer_parens("((x))"), "x");
  // The first and last characters are parentheses here, but they belong to different pairs;
  // removing them would leave "a) + (b".
  EXPECT_EQ(strip_outer_parens("(a) + (b)"), "(a) + (b)");
  EXPECT_EQ(strip_outer_parens("(a + (b))"), "a + (b)");
  EXPECT_EQ(strip_outer_parens("x"), "x");
}

TEST(StateSlots, IntegersRoundTripAndTextsKeepTheirSlot) {
  auto g = quiet_generator();
  // Numeric slots hold f64, so an integer is rounded before the cast; plain "as i32" truncates,
  // and a stored 2.9999 would load as 2. A bool is stored as 1.0 or 0.0 and read back by comparing
  // with 0.5.
  EXPECT_EQ(state_load_text(g, 3, state("n", I())), "(get_global_state(3).round() as i32)");
  EXPECT_EQ(state_load_text(g, 1, state("f", Bo())), "(get_global_state(1) > 0.5)");
  EXPECT_EQ(state_load_text(g, 2, state("s", S())), "get_text_state(2)");
  EXPECT_EQ(state_load_text(g, 0, state("t", DT())), "(get_global_state(0) as u64)");
  EXPECT_EQ(state_load_text(g, 4, state("s1", ZuveType::series(D()))), "get_series_buffer(0)");
  // Slots 4 and 5 load the same buffer for the same state name, so the buffer number does not come
  // from the slot argument.
  EXPECT_EQ(state_load_text(g, 5, state("s1", ZuveType::series(D()))), "get_series_buffer(0)");
  EXPECT_EQ(state_store_text(3, state("f", Bo()), "f"), "set_global_state(3, if f { 1.0 } else { 0.0 });");
  // The clone leaves the local String usable after the store, since passing it by value would move
  // it.
  EXPECT_EQ(state_store_text(1, state("s", S()), "s"), "set_text_state(1, (s).clone());");
  EXPECT_EQ(state_store_text(0, state("a", AD()), "a"), "");
}

}  // namespace
}  // namespace zz::codegen::testing
