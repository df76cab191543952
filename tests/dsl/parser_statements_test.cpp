// Statements, declarations and written types.
#include <gtest/gtest.h>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

using test::stmt;

// Each row gives stmt a source text and compares the text it returns with a parenthesised dump of
// the parsed statement. An expression statement keeps a trailing ";" in its dump, as in "(= x
// 5);", while break, return and throw don't. An absent part of a for or catch shows as "_". A
// final semicolon may be missing at the end of the text for an expression, break or throw.
TEST(Statements, Trees) {
    struct Case {
        // Only the first statement is compared: "timestamp t; datetime u;" gives just the
        // declaration of t. A word that doesn't begin a declaration is read as an expression and
        // the rest is left alone, so "max m;" gives "max;" and "Foo Bar;" gives "Foo;".
        const char* src;
        // An array's size is part of its type when it is a usable literal: 3.9 is cut to 3 and
        // 1e30 is held at 18446744073709551615. With n or -3 the size is dropped, giving
        // "array<double>".
        const char* tree;
    } cases[] = {
        {"int a = 1, b, c[5];", "(decls {(decl int a = 1) (decl int b) (decl array<5,int> c)})"},
        {"x = 5", "(= x 5);"},
        {"series double s[];", "(decl series<double> s)"},
        {"series double s;", "(decl series<double> s)"},
        {"double d[n];", "(decl array<double> d)"},
        {"double d[-3];", "(decl array<double> d)"},
        {"double d[3.9];", "(decl array<3,double> d)"},
        {"double d[1e30];", "(decl array<18446744073709551615,double> d)"},
        {"static int counter = 0;", "(decl static int counter = 0)"},
        {"state int counter = 0;", "(decl static int counter = 0)"},
        {"static series double x;", "(decl static series<double> x)"},
        {"timestamp t; datetime u;", "(decl datetime t)"},
        {"int close = 1;", "(decl int close = 1)"},
        {";", "true;"},
        {"if (a) x = 1; else if (b) x = 2; else x = 3;",
         "(if a (= x 1); else (if b (= x 2); else (= x 3);))"},
        {"if (a)\n{\n}\n\nelse\n{ }", "(if a {} else {})"},
        {"for (;;) { break; }", "(for _ _ _ {break})"},
        {"for (int i = 0; i < n; i++) { }", "(for (decl int i = 0) (< i n) (post++ i) {})"},
        {"for (; i < n; i++) x;", "(for _ (< i n) (post++ i) x;)"},
        {"for (i = 0; ; ) continue;", "(for (= i 0); _ _ continue)"},
        {"while (x > 0) x--;", "(while (> x 0) (post-- x);)"},
        {"return;", "(return)"},
        {"return a + 1;", "(return (+ a 1))"},
        {"return [1, 2,];", "(return-list 1 2)"},
        {"return [];", "(return-list)"},
        {"break", "break"},
        {"continue;", "continue"},
        {"{ a; { b; } }", "{a; {b;}}"},
        {"try { } catch (string e) { } finally { }", "(try {} (catch string e {}) (finally {}))"},
        {"try { }", "(try {})"},
        {"try { a; } catch () { } catch (series int) { b; }",
         "(try {a;} (catch _ _ {}) (catch series<int> _ {b;}))"},
        {"throw;", "(throw)"},
        {"throw x", "(throw x)"},
        {"Point p = Point { x: 1 };", "(decl named:Point p = (obj Point x:1))"},
        {"point p;", "(decl named:point p)"},
        {"Point\np\n= 1;", "(decl named:Point p = 1)"},
        {"foo(x);", "(call foo x);"},
        {"a = b;", "(= a b);"},
        {"max m;", "max;"},
        {"sum s = 1;", "sum;"},
        {"Foo Bar;", "Foo;"},
        {"color c = \"red\";", "(decl color c = \"red\")"},
    };
    // EXPECT lets the loop go on after a mismatch, and the printed source tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(stmt(c.src), c.tree) << c.src;
}

// The token that gives a statement its position depends on the kind of statement, so a change in
// when the parser records it shows up here.
TEST(Statements, Positions) {
    struct Case {
        const char* src;
        // Line and column count from 1 and the offset from 0. In "throw;" the semicolon is at
        // offset 5, hence {1, 6, 5}.
        TokenPosition position;
    } cases[] = {
        {"  int x = 1;", {1, 7, 6}},            // the name
        {"int a, b;", {1, 1, 0}},                // declaration list: first token
        {"\n if (a) b;", {2, 2, 2}},             // the keyword
        {";", {1, 1, 0}},
        {"throw;", {1, 6, 5}},                   // its semicolon
        {"throw x + y", {1, 11, 10}},            // the last token
        {"try { } catch (e) { a; }", {1, 24, 23}},  // closing brace of its last part
        {"{ }", {1, 1, 0}},
        {"x = 1;", {1, 1, 0}},
    };
    for (const auto& c : cases) {
        Parser p(test::lex(c.src));
        auto s = p.parse_statement();
        // ASSERT leaves the test here, because the next line dereferences s.
        ASSERT_TRUE(s) << c.src;
        EXPECT_EQ(s->position, c.position) << c.src;
    }
}

// Failures come back from stmt as text starting with "error: ". Line ends matter inside a header:
// "if" followed by a line break fails before its "(" is found. Unlike "throw x", both "return x"
// and "int x = 5" need their semicolon even at the end of the text.
TEST(Statements, Errors) {
    struct Case {
        const char* src;
        const char* error;
    } cases[] = {
        {"int x = 5", "error: Missing ';' at the end of this line"},
        {"if\n(a) x;", "error: Expected '(', found the end of the line"},
        {"if (a\n) x;", "error: Expected ')', found the end of the line"},
        {"while (a) ", "error: Invalid expression: unexpected end of the file"},
        {"return\n}", "error: Invalid expression: unexpected '}'"},
        {"return [a, b][0];", "error: Expected ';', found '['"},
        {"return x", "error: Missing ';' at the end of this line"},
        {"else x;", "error: Invalid expression: unexpected 'else'"},
        {"int = 4;", "error: Invalid variable declaration: Expected variable name after type"},
        {"Point p + 1;", "error: Expected ';', found '+'"},
        {"series static int x;", "error: Invalid variable declaration: expected a type, found 'static'"},
        {"static", "error: The text ends too early: expected one of 'int', 'double', 'bool' or 'string'"},
        {"{ a;", "error: Missing '}' to close this '{'"},
        {"try x", "error: Expected '{', found 'x'"},
        {"for (i = 0; i < n i++) x;", "error: Expected ';', found 'i'"},
        {"catch (x) { }", "error: Invalid expression: unexpected 'catch'"},
        {"int x[3;", "error: Expected ']', found ';'"},
    };
    for (const auto& c : cases) EXPECT_EQ(stmt(c.src), c.error) << c.src;

    // The failing token of an expression statement is consumed and named.
    Parser p(test::lex("a = ) b"));
    auto s = p.parse_statement();
    ASSERT_FALSE(s);
    // In "a = ) b" the bracket is the fifth character, so column 5 goes with offset 4.
    EXPECT_EQ(debug_string(s.error()),
              "InvalidExpression { message: \"unexpected ')'\", position: "
              "TokenPosition { line: 1, column: 5, offset: 4 } }");
    // The tokens a, = and ) have indexes 0 to 2, so index 3 means that parsing would resume at b.
    EXPECT_EQ(p.current(), 3u);
}

// Built-in type words map to themselves except timestamp, which becomes datetime. A word that is
// no built-in type, such as Point, becomes a named type.
TEST(Types, WrittenTypes) {
    struct Case {
        const char* src;
        const char* type;
    } cases[] = {
        {"int", "int"},       {"double", "double"},     {"bool", "bool"},
        {"string", "string"}, {"enum", "enum"},         {"color", "color"},
        {"timeframe", "timeframe"}, {"void", "void"},   {"auto", "auto"},
        {"price", "price"},   {"volume", "volume"},     {"timestamp", "datetime"},
        {"datetime", "datetime"}, {"signal", "signal"}, {"position", "position"},
        {"Point", "named:Point"},
    };
    for (const auto& c : cases) {
        Parser p(test::lex(c.src));
        auto t = p.parse_type();
        ASSERT_TRUE(t) << c.src;
        EXPECT_EQ(test::dump(*t), c.type);
    }
    // The series prefix is read through parse_param_type, and a line break between it and the
    // element type is skipped.
    Parser s(test::lex("series\n double"));
    auto st = s.parse_param_type();
    ASSERT_TRUE(st);
    EXPECT_EQ(test::dump(*st), "series<double>");
    Parser bad(test::lex("\nint"));
    auto b = bad.parse_type();
    ASSERT_FALSE(b);
    EXPECT_EQ(format_parse_error(b.error()), "Invalid variable declaration: expected a type, found the end of the line");
    // A leading line break is not skipped, and the failed call consumes nothing, so the caller
    // still stands at token 0.
    EXPECT_EQ(bad.current(), 0u);
}

}  // namespace
}  // namespace zz::dsl
