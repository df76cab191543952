// Statements to Rust lines: markers, declarations, loops, jumps, returns,
// try/catch/finally/throw, and the program's functions, enums and structs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "dsl/rustengine/generator/module_builder.hpp"

namespace zz::codegen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Compares the Rust text emitted for single statements and declarations, without building it. Most
// tests go through probe_body, which wraps a few script lines in a function, emits that function
// and returns its body with the position markers stripped by without_markers. Other tests call the
// emitters directly, either to see the markers or to pass statements built by hand. Since the text
// is matched character by character, a change in spacing or in a generated name shows up here.
std::string without_markers(const std::string& s) {
  return std::regex_replace(s, std::regex(R"(/\*ZUVE:\d+:\d+\*/ )"), "");
}

// The body lines of function `probe` (declared `void probe()`), one level
// of indentation removed, markers dropped.
std::string probe_body(const std::string& globals, const std::string& body) {
  const std::string source = globals + "\nvoid probe() {\n" + body + "\n}\ncalculate { return 0; }\n";
  auto p = checked(source);
  auto g = quiet_generator();
  // The state variables must be known before the function is emitted, because their index here
  // becomes the slot number in the get_global_state and set_global_state lines.
  for (const auto& item : p.items)
    if (auto* i = std::get_if<CheckedIndicator>(&item))
      for (const auto& v : i->state_variables) g.program_state_variables.push_back(v);
  register_functions(g, p);
  for (const auto& item : p.items)
    if (auto* f = std::get_if<CheckedFunction>(&item); f && f->name == "probe") {
      // A refusal is returned as text, so the table can list an expected error next to expected
      // code.
      if (auto r = emit_custom_function(g, *f); !r) return "ERROR: " + r.error();
    }
  std::string out = without_markers(g.output);
  std::string lines;
  // The body starts after the first line ending in an opening brace, the signature, and ends
  // before the last closing brace, the function's own.
  std::size_t pos = out.find(" {\n") + 3;
  const std::size_t end = out.rfind("}\n");
  while (pos < end) {
    std::size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    // Only one level is taken off; nested lines keep the rest, and blank lines pass through
    // unchanged.
    if (line.starts_with("    ")) line.erase(0, 4);
    lines += line + "\n";
    pos = nl + 1;
  }
  return lines;
}

TEST(StatementEmission, MarkerGoesOnTheFirstLineOfItsStatement) {
  // The marker for the declaration names column 9, where x stands, not column 5 where its type
  // begins.
  auto p = checked("void probe() {\n    int x = 1;\n    0;\n    x = 2;\n}\ncalculate { return 0; }\n");
  auto g = quiet_generator();
  for (const auto& item : p.items) {
    if (auto* f = std::get_if<CheckedFunction>(&item)) {
      ASSERT_TRUE(emit_custom_function(g, *f));
    }
  }
  EXPECT_THAT(g.output, HasSubstr("    /*ZUVE:2:9*/ let mut x: i32 = 1;\n"));
  // "0;" emits nothing; its marker is replaced by the next statement's.
  EXPECT_THAT(g.output, HasSubstr("    /*ZUVE:4:5*/ x = 2;\n"));
}

// Pins the exact lowering of each kind of statement. A for loop gets an inner body loop because
// its step must still run after a continue: continue leaves the body loop, break leaves the outer
// one. A local that hides a global is renamed, so the closing write to slot 0 still stores the
// global's value and not the local's.
TEST(StatementEmission, Table) {
  struct Case {
    const char* what;
    // globals goes ahead of the function, body inside it, and rust is the complete expected body,
    // not an excerpt.
    std::string globals, body, rust;
  } cases[] = {
      {"int from double casts", "", "double d = 2.7;\nint n = d;",
       "let mut d: f64 = 2.7;\nlet mut n: i32 = d as i32;\n"},
      {"int expression into double cast whole", "", "int a = 1;\nint b = 2;\ndouble x = a + b;",
       "let mut a: i32 = 1;\nlet mut b: i32 = 2;\nlet mut x: f64 = (a + b) as f64;\n"},
      {"numeric conditions compare with zero", "", "int n = 3;\ndouble d = 0.5;\nif (n) { n = 0; }\nwhile (d) { d = 0; }",
       "let mut n: i32 = 3;\nlet mut d: f64 = 0.5;\nif n != 0 {\n    n = 0;\n}\n'while_0: while d != 0.0 {\n    d = 0.0;\n}\n"},
      {"nested for loops: continue ends the body, break the loop", "",
       "for (int i = 0; i < 2; i++) {\n for (int j = 0; j < 2; j++) {\n  if (j == 1) { continue; }\n  break;\n }\n}",
       "let mut i: i32 = 0;\n'for_0: loop {\n    if !((i < 2)) { break; }\n    'body_0: loop { // continue-safe body wrapper\n"
       "        let mut j: i32 = 0;\n        'for_1: loop {\n            if !((j < 2)) { break; }\n"
       "            'body_1: loop { // continue-safe body wrapper\n                if j == 1 {\n"
       "                    break 'body_1;\n                }\n                break 'for_1;\n                break 'body_1;\n"
       "            }\n            { let __zv_old = j; j = __zv_old + 1; __zv_old };\n        }\n        break 'body_0;\n"
       "    }\n    { let __zv_old = i; i = __zv_old + 1; __zv_old };\n}\n"},
      {"continue in a while inside a for", "",
       "for (int i = 0; i < 2; i++) {\n while (i) { continue; }\n}",
       "let mut i: i32 = 0;\n'for_0: loop {\n    if !((i < 2)) { break; }\n    'body_0: loop { // continue-safe body wrapper\n"
       "        'while_1: while i != 0 {\n            continue 'while_1;\n        }\n        break 'body_0;\n    }\n"
       "    { let __zv_old = i; i = __zv_old + 1; __zv_old };\n}\n"},
      {"break outside a loop is refused", "", "break;", "ERROR: 'break' outside of a loop"},
      {"a local hides a global", "state {\n int count = 0;\n}",
       "int count = 5;\ncount = count + 1;",
       "// 🌐 Injecting global strategy state:\nlet mut count: i32 = (get_global_state(0).round() as i32);\n\n"
       "let mut zl_count: i32 = 5;\nzl_count = (zl_count + 1);\n\n// 🛡️ Sync global state changes back:\n"
       "set_global_state(0, (count) as f64);\n"},
      {"a global written in a function keeps its slot current", "state {\n int count = 0;\n}", "count = -3;",
       "// 🌐 Injecting global strategy state:\nlet mut count: i32 = (get_global_state(0).round() as i32);\n\n"
       "count = (-3); set_global_state(0, (count) as f64);\n\n// 🛡️ Sync global state changes back:\n"
       "set_global_state(0, (count) as f64);\n"},
      {"keywords and taken names", "", "int type = 1;\nint data_len = type;\ndouble self = data_len;",
       "let mut r#type: i32 = 1;\nlet mut zv_data_len: i32 = r#type;\nlet mut zv_self: f64 = zv_data_len as f64;\n"},
      {"throw outside any try traps with its text", "", "throw \"bad \\\" */\";",
       "panic!(\"{}\", \"\\\"bad \\\\\\\" */\\\".to_string()\");\n"},
      {"bare throw", "", "throw;", "panic!(\"{}\", \"Execution failure\");\n"},
      {"return in a function", "", "return;", "return;\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_body(c.globals, c.body), c.rust) << c.what;
}

TEST(StatementEmission, TryLowersToALabelledLoop) {
  // The loop contains each way out of a try: continue at 2, throw at 3, break at 7, and falling
  // off the end. Each needs the finally lines before control moves on.
  const std::string rust = probe_body("",
                                      "int found = 0;\n"
                                      "for (int i = 0; i < 9; i++) {\n"
                                      "  try {\n"
                                      "    if (i == 2) { continue; }\n"
                                      "    if (i == 7) { break; }\n"
                                      "    if (i == 3) { throw \"three\"; }\n"
                                      "  } catch (string e) {\n"
                                      "    print(e);\n"
                                      "  } finally {\n"
                                      "    found += 1;\n"
                                      "  }\n"
                                      "}\n");
  // The finally block runs before a jump leaves the try, then the jump itself.
  EXPECT_THAT(rust, HasSubstr("if i == 2 {\n                    // Finally block always runs\n"
                              "                    found = (found + 1);\n                    break 'body_0;\n"));
  // The finally code is copied in front of each jump instead of being shared, because the jump
  // goes straight to a label outside the try.
  EXPECT_THAT(rust, HasSubstr("if i == 7 {\n                    // Finally block always runs\n"
                              "                    found = (found + 1);\n                    break 'for_0;\n"));
  // A throw stores its message and leaves the labelled loop; the catch below then looks whether a
  // message is there.
  EXPECT_THAT(rust, HasSubstr("let __zv_msg: String = \"three\".to_string();\n"
                              "                        __zv_thrown_0 = Some(__zv_msg);\n"
                              "                        break 'try_0;\n"));
  // take() empties the variable while handing over the message, so one throw is caught once.
  EXPECT_THAT(rust, HasSubstr("if let Some(__zv_caught_0) = __zv_thrown_0.take() {\n"
                              "                // Caught exception: e\n"
                              "                let mut e: String = __zv_caught_0;\n"
                              "                print_safe(&(e));\n"));
  // A panic on wasm32-unknown-unknown aborts by default, so unwinding could not be caught there.
  // Throws have to be ordinary control flow.
  EXPECT_THAT(rust, Not(HasSubstr("catch_unwind")));
}

TEST(StatementEmission, ThrowInsideACatchGoesToTheOuterTry) {
  const std::string rust = probe_body("",
                                      "try {\n"
                                      "  try { throw \"inner\"; } catch (string e) { throw e; } finally { print(\"f\"); }\n"
                                      "} catch (string outer) {\n"
                                      "  print(outer);\n"
                                      "}\n");
  // The rethrow runs the inner finally, then lands in the outer try.
  EXPECT_THAT(rust, HasSubstr("let __zv_msg: String = e.clone();\n"));
  // The message is saved before finally runs and handed on after it. It goes to try_0, the outer
  // block, because a catch is no longer covered by its own try.
  EXPECT_THAT(rust, HasSubstr("// Finally block always runs\n                    print_safe(&(\"f\".to_string()));\n"
                              "                    __zv_thrown_0 = Some(__zv_msg);\n                    break 'try_0;\n"));
}

TEST(StatementEmission, HandBuiltStatements) {
  auto g = quiet_generator();
  g.push_scope();
  // No checker has run here, so the names a hand-built statement uses must be declared in a scope
  // first.
  g.declare_local("v", I());
  // switch compares its cases; a named constant cannot become a binding.
  ts::Switch sw;
  sw.subject = id("v", I());
  sw.cases.push_back({{}, num(1)});
  sw.cases.push_back({{}, id("LIMIT", I())});
  // sw is moved into the statement and must not be used afterwards.
  TypedStatement s{std::nullopt, ZuveType::void_(), std::move(sw)};
  // The subject is evaluated once into __zv_switch, and the cases become an if chain over that
  // value.
  ASSERT_TRUE(emit_statement(g, s));
  EXPECT_EQ(g.output,
            "{\n    let __zv_switch = v;\n    if __zv_switch == 1 {\n    } else if __zv_switch == LIMIT {\n    }\n}\n");

  // A return with a value in an indicator body fills the result buffer.
  g.output.clear();
  g.in_entry_body = true;
  // A context being present is what selects the result buffer form below. Element 0 receives the
  // number of series, 1.0, and the elements from 1 on the returned value; for a buffer of length 0
  // or 1 that loop does nothing.
  g.current_context = ModuleContext{};
  TypedStatement r{std::nullopt, ZuveType::double_(), ts::Return{num(1.5, D())}};
  ASSERT_TRUE(emit_statement(g, r));
  EXPECT_EQ(g.output,
            "if buffer_size > 0 { __raw_output_buffer__[0] = 1.0; }\n"
            "let __zv_return_value: f64 = 1.5;\n"
            "for __zv_i in 1..__raw_output_buffer__.len() { __raw_output_buffer__[__zv_i] = __zv_return_value; }\n"
            "sync_caches_to_grid();\nreturn;\n");

  // Without result buffers (a strategy) the value is only evaluated.
  g.output.clear();
  // in_entry_body is still true, so the cache sync and the bare return remain; only the buffer
  // writes go away.
  g.current_context.reset();
  ASSERT_TRUE(emit_statement(g, r));
  EXPECT_EQ(g.output, "let _ = 1.5;\nsync_caches_to_grid();\nreturn;\n");
}

TEST(DeclarationEmission, EnumsStructsAndFunctions) {
  auto p = checked(
      "enum Mode { Simple = 1, Weighted = 2 }\n"
      "struct Band { double upper = 0; double lower = 0; string label = \"\"; "
      "function double width() { return this.upper - this.lower; } }\n"
      "double mean(double a, int n) { return a / n; }\n"
      "calculate { return 0; }\n");
  auto g = quiet_generator();
  // Marking Band as a result type has to come before module_text. It turns the double fields into
  // vectors, one value per bar, and names the struct BandResult with Band as its alias.
  g.result_types.insert("Band");
  auto text = module_text(g, p, "probe", false);
  ASSERT_TRUE(text) << text.error();
  EXPECT_THAT(*text, HasSubstr("#[repr(i32)]\npub enum Mode {\n    Simple = 1,\n    Weighted = 2,\n}\n"));
  EXPECT_THAT(*text, HasSubstr("pub struct BandResult {\n    pub upper: Vec<f64>,\n    pub lower: Vec<f64>,\n"
                               "    pub label: String,\n}\n\npub type Band = BandResult;\n"));
  // Only the double fields are numbered, so label gets no index, and an index beyond them gives an
  // empty slice instead of a panic.
  EXPECT_THAT(*text, HasSubstr("match idx {\n            0 => &self.upper,\n            1 => &self.lower,\n"
                               "            _ => &[],\n"));
  // Rust parameters are immutable by default; binding them again as mut lets the script assign to
  // its parameters.
  EXPECT_THAT(*text, HasSubstr("pub fn mean(a: f64, n: i32) -> f64 {\n    let mut a = a;\n    let mut n = n;\n"));
  // Arrays and series are borrowed by the function: a caller passes a chart
  // series as well as a series of its own.
  CheckedFunction f;
  f.name = "spread";
  f.return_type = D();
  f.parameters.push_back({"xs", AD(), std::nullopt});
  f.parameters.push_back({"s", ZuveType::series(D()), std::nullopt});
  // The text is appended to the generator module_text has already used, which is also why the enum
  // below counts as emitted.
  ASSERT_TRUE(emit_custom_function(g, f));
  EXPECT_THAT(g.output, HasSubstr("pub fn spread(xs: &[f64], s: &[f64]) -> f64 {\n"));
  // A second emission of the same enum is skipped.
  const std::size_t before = g.output.size();
  // The enum passed here has no variants, unlike the first, so the skip goes by the name alone.
  ASSERT_TRUE(emit_custom_enum(g, semantic::CheckedEnum{"Mode", {}}));
  EXPECT_EQ(g.output.size(), before);
}

}  // namespace
}  // namespace zz::codegen::testing
