// File-level items, loose statements, error recovery and the parser's log lines.
#include <gtest/gtest.h>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

using test::first_error;
using test::parse;

// Parses whole source texts and checks the items of the program, their positions, the lines the
// parser prints and the errors it gathers. tree gives the dump of a program or the debug form of
// the full error list, while first_error gives one message with its line and column. Statements
// outside a block are covered too: depending on their form they become state or the body of a
// generated function. The last test shows that parsing resumes after a broken item, so one run can
// report several errors.
std::string tree(const std::string& src) {
    auto r = parse(src);
    if (!r) return "error: " + debug_string(r.error());
    return test::dump(*r);
}

TEST(Program, Root) {
    // Line breaks and comments add no items, so a file made of them is a valid, empty program.
    auto r = parse("\n// only trivia\n/* here */\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->items.empty());
    EXPECT_EQ(r->name, "parsed_source");
    EXPECT_EQ(r->file_path, "parsed_source.ix");
    EXPECT_EQ(r->version, "1.0.0");
    EXPECT_EQ(r->module_kind, ModuleKind::Undecided);
    // The time itself varies, so just its shape is checked: a dash after the four-digit year, a T
    // at index 10 and a final Z. The size is asserted first because the checks below index into
    // the string.
    ASSERT_GE(r->created_at.size(), 20u);
    EXPECT_EQ(r->created_at[4], '-');
    EXPECT_EQ(r->created_at[10], 'T');
    EXPECT_EQ(r->created_at.back(), 'Z');

    // This token list is empty, without even the EOF token that the lexer puts at the end; the
    // parser must stop all the same.
    Parser only_eof({});
    auto e = only_eof.parse_program();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->items.empty());
}

TEST(Program, ProgramNames) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"parsed_source.ix", "parsed_source"}, {"/a/b/rsi.tar.ix", "rsi.tar"},
                 {".hidden", ".hidden"},                {"dir/noext", "noext"},
                 {"", "Script"},                        {"dir/..", "Script"}};
    // Just the last extension is cut, so "rsi.tar.ix" keeps ".tar". A leading dot doesn't start an
    // extension, and a path that is empty or ends in ".." gives the name Script.
    for (const auto& c : cases) EXPECT_EQ(program_name_from_path(c.path), c.name) << c.path;
}

// Blocks are still separate here: two calculate blocks pass the parser, and it is the module
// detector that refuses them.
TEST(Program, Items) {
    struct Case {
        const char* src;
        const char* tree;
    } cases[] = {
        {"Tick() { }", "tick{}"},
        {"Tick () { }", "tick{}"},
        {"Tick { x; }", "tick{x;}"},
        {"tick { }", "tick{}"},
        {"calculate { return 1; }", "calculate{(return 1)}"},
        {"Init { }\ninit() { }\ninitialize { }", "init{}\ninit{}\ninit{}"},
        {"Exit { }\nexit { }\nshutdown { }", "exit{}\nexit{}\nexit{}"},
        {"rsi.calculate() { a; }", "rsi.calculate{a;}"},
        {"rsi.calculate { }", "rsi.calculate{}"},
        {"calculate { }\ncalculate { }", "calculate{}\ncalculate{}"},
        {"parameters { int period = 14; // bars  \n double k; }",
         "parameters{int period = 14 //bars; double k;}"},
        {"parameters { string mode [\"a\", \"b\"]; int n; }",
         "parameters{string mode [a,b]; int n;}"},
        // After a default value a bracket continues the value as an index.
        {"parameters { string mode = \"a\" [\"a\"]; }", "parameters{string mode = ([] \"a\" \"a\");}"},
        {"parameters { series double src; }\nparameters { }", "parameters{series<double> src;}\nparameters{}"},
        {"about { version: \"1.2\"; author: \"me\"\n about: \"x\"; link: \"l\"; other: \"o\"; }",
         "about{1.2|me|x|l}"},
        {"about { version: \"1\"; version: \"2\"; description: \"d\"; author: 3 }", "about{2|-|-|-}"},
        {"state { int a = 1; local double b, c; persistent bool d; }",
         "state{int a = 1; local double b; local double c; bool d;}"},
        {"state { Point p; series double x[]; }", "state{named:Point p; array<series<double>> x;}"},
        {"state int x = 1, y;", "state{int x = 1; int y;}"},
        {"static double arr[10];", "state{array<10,double> arr;}"},
        {"state series double s;", "state{series<double> s;}"},
        {"int x = 1;", "state{int x = 1;}"},
        {"{ int a; int b; }", "state{int a; int b;}"},
        {"enum Mode { Fast = 1 // quick\n Slow // careful\n Off }",
         "enum Mode{Fast=1 //quick, Slow //careful, Off,}"},
        {"enum E { A, // after comma\n B }", "enum E{A, B,}"},
        {"struct P { private int x = 1; function void reset() { x = 0; } }",
         "struct P{private int x = 1; method reset{(= x 0);}}"},
        {"struct P {\n // a field\n double y;\n // a method\n function int get() { return 1; }\n}",
         "struct P{double y; method get{(return 1)}}"},
        {"function int add(int a, int b = 2) { return a + b; }",
         "fn int add(int a, int b = 2){(return (+ a b))}"},
        {"double f(\n) { }", "error: [InvalidVariableDeclaration { message: \"expected a type, found ')'\", position: TokenPosition { line: 2, column: 1, offset: 10 } }]"},
        {"void f(int a,\n double b) { }", "fn void f(int a, double b){}"},
        {"series double f() { }", "error: [UnexpectedToken { expected: [Semicolon], found: LeftParen, position: TokenPosition { line: 1, column: 16, offset: 15 } }]"},
    };
    // In an about block the later of two versions wins; unknown keys, and an author that is not a
    // text, are left out. A comment after a parameter or enum member becomes its description, but
    // not when a comma stands between them. "local double b, c" gives two local variables. A
    // parameter list may break after a comma, yet a line break inside an empty one is an error.
    for (const auto& c : cases) EXPECT_EQ(tree(c.src), c.tree) << c.src;
}

TEST(Program, LooseStatements) {
    auto r = parse("x = 1;");
    ASSERT_TRUE(r);
    // A statement outside a block is wrapped in a generated function, so it appears as a
    // CustomFunction item.
    auto* f = std::get_if<CustomFunction>(&r->items[0]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->function.name, "__top_level_4__");  // index of the token after the semicolon
    EXPECT_EQ(f->function.return_type, DeclaredType(TypeKind::Void));
    EXPECT_FALSE(f->function.overload_name);
    EXPECT_FALSE(f->function.is_recursive);

    // A list of two variables becomes a generated function, unlike the single "int x = 1;", which
    // becomes state. The declaration has nine tokens with indexes 0 to 8, hence the 9 in the name.
    EXPECT_EQ(tree("int a = 1, b = 2;"), "fn void __top_level_9__(){(decls {(decl int a = 1) (decl int b = 2)})}");
    // A block holding a statement becomes a function with "block" in its name, while the block of
    // plain declarations in the item table becomes state.
    EXPECT_EQ(tree("{ a; }"), "fn void __top_level_block_4__(){a;}");
    EXPECT_EQ(tree("{ }"), "fn void __top_level_block_2__(){}");
    // The line break before the dot keeps this from being read as a calculate block for rsi; it is
    // an ordinary call. The Newline counts as a token too, which makes seven.
    EXPECT_EQ(tree("rsi\n.calculate();"), "fn void __top_level_7__(){(call (. rsi calculate));}");

    auto s = parse("\n  int x = 1;");
    ASSERT_TRUE(s);
    const auto& st = std::get<StateBlock>(s->items[0]);
    EXPECT_EQ(st.position, (TokenPosition{2, 3, 3}));
    // A loose variable takes the position of its type: the line feed and two blanks put "int" at
    // 2:3, offset 3.
    EXPECT_EQ(st.variables[0].position, (TokenPosition{2, 3, 3}));
    EXPECT_TRUE(st.variables[0].persistent);

    auto b = parse("{\n int a;\n int b; }");
    const auto& sb = std::get<StateBlock>(b->items[0]);
    EXPECT_EQ(sb.position, (TokenPosition{1, 1, 0}));
    EXPECT_EQ(sb.variables[1].position, (TokenPosition{3, 6, 15}));
}

TEST(Program, FunctionDetails) {
    auto r = parse("double f(int a, double b) { return a; }\nint g(color c) { }\nint h(int n) { }\n"
                   "int fib(int n) { return fib(n - 1) + fib(n - 2); }\n"
                   "int k(int n) { int r = k(n - 1); return r; }\n"
                   "function void w(series double xs) { w(xs); }");
    ASSERT_TRUE(r);
    // Returns a copy of the function in the item at that index; std::get throws if the item is of
    // another kind.
    auto fn = [&](std::size_t i) { return std::get<CustomFunction>(r->items[i]).function; };
    // The overload name joins the function name and its parameter types with underscores.
    EXPECT_EQ(fn(0).overload_name, "f_int_double");
    EXPECT_EQ(fn(0).position, (TokenPosition{1, 1, 0}));
    // A parameter is placed at its type: "double" starts at offset 16, after "double f(int a, ".
    EXPECT_EQ(fn(0).parameters[1].position, (TokenPosition{1, 17, 16}));
    // The type color has no word of its own in overload names and appears as unknown; a series
    // does the same for w below.
    EXPECT_EQ(fn(1).overload_name, "g_unknown");
    // The calls to fib are found inside the sum that is returned, so the search goes down into
    // operands.
    EXPECT_TRUE(fn(3).is_recursive);
    EXPECT_FALSE(fn(4).is_recursive);  // declarations are not searched
    // A call standing as a statement of its own counts as well.
    EXPECT_TRUE(fn(5).is_recursive);
    EXPECT_EQ(fn(5).overload_name, "w_unknown");
    FunctionDeclaration copy = fn(3);
    // fn returns a fresh copy, so two separate objects are compared here, and the equality must
    // rest on their contents, the body included.
    EXPECT_EQ(copy, fn(3));
}

TEST(Program, LogLines) {
    // The capture starts just before parsing and is read back before the assertion, so an early
    // return can't leave it open.
    testing::internal::CaptureStdout();
    auto r = parse("function void f(int a, double b) { }\nint g() { }\n"
                   "struct P { private int x = 1; function void reset() { x = 0; } }");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    // The output is compared as a whole, so order matters: the method reset is logged before the
    // struct that holds it. A function without parameters has no overload name and shows None. The
    // words "with type" appear for g, which is declared without the function keyword.
    EXPECT_EQ(out,
              "✅ Parser: Parsed custom function declaration: f (recursive: false, overload: "
              "Some(\"f_int_double\"))\n"
              "✅ Parser: Parsed custom function declaration with type: g (recursive: false, "
              "overload: None)\n"
              "✅ Parser: Parsed custom function declaration: reset (recursive: false, overload: "
              "None)\n"
              "✅ Parser: Parsed struct declaration: P with 1 fields and 1 methods\n");
}

TEST(Program, ItemErrors) {
    struct Case {
        const char* src;
        const char* error;
    } cases[] = {
        {"Tick\n() { }", "Expected '{', found '(' @2:1"},
        {"Tick(x) { }", "Expected ')', found 'x' @1:6"},
        {"calculate { x = ; }", "Invalid expression: unexpected ';' @1:17"},
        {"calculate {", "Missing '}' to close this '{' @1:11"},
        {"struct { }", "Invalid trading syntax: Expected struct name after 'struct' @1:8"},
        {"struct P { int = 1; }", "Invalid trading syntax: Expected field name after type @1:16"},
        {"struct P { int x }", "Expected ';', found '}' @1:18"},
        {"enum\nE { }", "Invalid trading syntax: Expected enum name after 'enum' @1:5"},
        {"enum E { 1 }", "Invalid trading syntax: Expected enum member name @1:10"},
        {"int[] f() { }", "Invalid trading syntax: Expected function name after return type @1:4"},
        {"function int (a) { }", "Invalid trading syntax: Expected function name after return type @1:14"},
        {"void f(int) { }", "Invalid trading syntax: Expected parameter name after type @1:11"},
        {"parameters { int = 3; }", "Invalid trading syntax: Expected parameter name @1:18"},
        {"parameters { int x = 3 }", "Expected ';', found '}' @1:24"},
        {"parameters { int x [1]; }", "Expected ']', found '1' @1:21"},
        {"state { 5 x; }", "Invalid variable declaration: Expected type name for state variable @1:9"},
        {"state { int 5; }", "Invalid trading syntax: Expected state variable name @1:13"},
        {"state int ;", "Invalid trading syntax: Expected variable name after static/state @1:11"},
        {"state int x", "Missing ';' at the end of this line @1:12"},
        {"about ( )", "Expected '{', found '(' @1:7"},
        {"about { version \"1\" }", "Expected ':', found the text \"1\" @1:17"},
    };
    // A missing brace is reported at the opening one, column 11 for "calculate {", but a missing
    // semicolon at the place where it should stand, column 12 after "state int x". Parentheses and
    // names must be on the same line as their keyword: for "enum\nE" the error is at the line
    // break, 1:5.
    for (const auto& c : cases) EXPECT_EQ(first_error(c.src), c.error) << c.src;
}

TEST(Program, RetiredWrappersAndRecovery) {
    auto r = parse("strategy \"S\" { Tick() { } }");
    ASSERT_FALSE(r);
    // Just a lower limit, as parsing goes on inside the rejected wrapper and may add more errors;
    // the checks below concern the first one.
    ASSERT_GE(r.error().size(), 1u);
    const auto& e = r.error()[0];
    EXPECT_EQ(e.kind, ParseErrorKind::InvalidTradingSyntax);
    // The error is placed at the token after the keyword, here the text "S" at column 10.
    EXPECT_EQ(e.position, (TokenPosition{1, 10, 9}));
    EXPECT_EQ(format_parse_error(e),
              "Invalid trading syntax: The `strategy \"Name\" { }` wrapper block is no longer "
              "supported. Write your strategy logic directly at file level: use `Tick() { }` for "
              "the entry point, `parameters { }`, `display { }`, `Init { }`, `Exit { }`, and "
              "`state` at the top level.");
    auto i = parse("indicator \"I\" { }\ncalculate { }");
    ASSERT_FALSE(i);
    ASSERT_EQ(i.error().size(), 1u);  // recovery resumes at calculate
    EXPECT_EQ(format_parse_error(i.error()[0]),
              "Invalid trading syntax: The `indicator \"Name\" { }` wrapper block is no longer "
              "supported. Write your indicator logic directly at file level: use `calculate { }` "
              "for the entry point, `parameters { }`, `display { }`, `Init { }`, `Exit { }`, and "
              "`state` at the top level.");

    // Two broken items separated by a statement ending in ";" give two errors.
    auto two = parse("struct { }\nx = 1;\nenum { }");
    ASSERT_FALSE(two);
    ASSERT_EQ(two.error().size(), 2u);
    EXPECT_EQ(two.error()[0].position.line, 1u);
    EXPECT_EQ(two.error()[1].position.line, 3u);

    // Recovery runs through a declaration to its first semicolon and resumes inside it.
    auto inside = parse("strategy \"S\" {\n parameters { int a = 1; int b = 2; }\n}");
    ASSERT_FALSE(inside);
    EXPECT_GE(inside.error().size(), 2u);

    // Every broken item is reported; nothing hangs on stray closing tokens.
    auto stray = parse(") ] } ; else");
    ASSERT_FALSE(stray);
    // The three closing tokens share one error, because recovery runs on to the semicolon; the
    // else after it is the second.
    EXPECT_EQ(stray.error().size(), 2u);
}

}  // namespace
}  // namespace zz::dsl
