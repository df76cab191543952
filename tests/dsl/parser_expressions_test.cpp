// Expression grammar: precedence, line-break rules, postfix forms and errors.
#include <gtest/gtest.h>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

using test::expr;

// Parses one expression at a time and compares its tree, written in prefix form: "1 + 2 * 3" reads
// (+ 1 (* 2 3)). The tables go through expr, which returns the tree, or the message after "error:
// " when parsing fails. Tests of positions build a Parser from lexed tokens and inspect its nodes.
// parse_expression ends at the first token that can't continue the expression and leaves the rest
// unread, which is why "a ^ b" gives plain a.
TEST(Expressions, Trees) {
    struct Case {
        const char* src;
        const char* tree;
    } cases[] = {
        {"1 + 2 * 3", "(+ 1 (* 2 3))"},
        {"a - b - c", "(- (- a b) c)"},
        {"a = b += c", "(= a (+= b c))"},
        {"a || b && c == d < e + f * -g", "(|| a (&& b (== c (< d (+ e (* f (neg g)))))))"},
        {"a != b >= c <= d > e", "(!= a (> (<= (>= b c) d) e))"},
        {"a % b / c", "(/ (% a b) c)"},
        {"a ? b : c ? d : e", "(? a b (? c d e))"},
        {"a ? x = 1 : y", "(? a (= x 1) y)"},
        {"a ? y : x = 1", "(= (? a y x) 1)"},
        {"- -x", "(neg (neg x))"},
        {"!!x", "(! (! x))"},
        {"+x", "(pos x)"},
        {"++x--", "(pre++ (post-- x))"},
        {"--x++", "(pre-- (post++ x))"},
        {"close(1)", "(series Close 1)"},
        {"close()", "(series Close)"},
        {"Time(2)", "(series Time 2)"},
        {"vol(0)", "(series Volume 0)"},
        // With a symbol and a timeframe, a call of the function of that name.
        {"volume(3, 4)", "(call volume 3 4)"},
        {"Time(_Symbol, D1, 1)", "(call Time _Symbol D1 1)"},
        {"open(1) + high(1) + low(1) + time(1)",
         "(+ (+ (+ (series Open 1) (series High 1)) (series Low 1)) (series Time 1))"},
        {"Close(1)", "(call Close 1)"},
        {"Trade.buy(1.0)", "(call (. Trade buy) 1)"},
        {"x.close", "(. x close)"},
        {"a.b.c[1](2)", "(call ([] (. (. a b) c) 1) 2)"},
        {"Point { x: 1, y: 2, }", "(obj Point x:1 y:2)"},
        {"Point {}", "(obj Point)"},
        {"x[]", "([] x 0)"},
        {"[]", "[]"},
        {"[1, 2, [3]]", "[1 2 [3]]"},
        {"(a + b) * c", "(* (+ a b) c)"},
        {"f(a, b)(c)", "(call (call f a b) c)"},
        {"f\n(x)", "(call f x)"},
        {"a\n+ b", "(+ a b)"},
        {"a *= 2", "(*= a 2)"},
        {"a\n*= 2", "a"},
        {"a\n+= 2", "(+= a 2)"},
        {"a /= 2 %= 3", "(/= a (%= 2 3))"},
        {"color + default + M15 + Init", "(+ (+ (+ color default) M15) Init)"},
        {"\"t\" + true", "(+ \"t\" true)"},
        {"a ^ b", "a"},
        {"a crosses_above b", "a"},
    };
    // Equal binary operators group to the left and assignments to the right, so a - b - c is (- (-
    // a b) c) but a = b += c nests on the right. A following line may go on with +, += or an
    // opening parenthesis; *= there does not continue the expression. The lower-case close with at
    // most one argument is a price series, while "Close(1)" is an ordinary call.
    for (const auto& c : cases) EXPECT_EQ(expr(c.src), c.tree) << c.src;
}

TEST(Expressions, LeafPositions) {
    Parser p(test::lex("x +\n  12"));
    auto e = p.parse_expression();
    ASSERT_TRUE(e);
    // as gives null for another node type, so the check comes before the operands are read.
    const auto* b = e->as<Binary>();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->left->leaf_position(), (TokenPosition{1, 1, 0}));
    // Positions after the line break count from the new line: the number stands behind two blanks
    // at 2:3, and its offset 6 follows x, a blank, the plus, the line feed and those blanks.
    EXPECT_EQ(b->right->leaf_position(), (TokenPosition{2, 3, 6}));
    // The index of x[] has no position.
    Parser q(test::lex("x[]"));
    auto i = q.parse_expression();
    ASSERT_TRUE(i);
    // The missing index is filled in as 0, so no token exists that could supply a position.
    EXPECT_FALSE(i->as<Index>()->index->leaf_position());
    // A keyword used as a name keeps its own position.
    Parser r(test::lex("  close"));
    auto k = r.parse_expression();
    EXPECT_EQ(k->as<IdentifierRef>()->position, (TokenPosition{1, 3, 2}));
}

TEST(Expressions, StopsBeforeTrailingTrivia) {
    Parser p(test::lex("a + b\n\n"));
    ASSERT_TRUE(p.parse_expression());
    // The tokens a, + and b have indexes 0 to 2. Looking ahead for an operator on a later line
    // must not use up the line breaks when none is found.
    EXPECT_EQ(p.current(), 3u);  // on the first Newline
}

TEST(Expressions, Errors) {
    struct Case {
        const char* src;
        const char* error;
    } cases[] = {
        {"f(1,)", "error: Invalid expression: unexpected ')'"},
        {"(a\n)", "error: Expected ')', found the end of the line"},
        {"(a", "error: Missing ')' to close this '('"},
        {"a = b +\n-c", "error: Invalid expression: unexpected '-'"},
        {"(a) { x: 1 }", "error: Invalid expression: Object literal initialization must follow a struct/type name"},
        {"P { x 1 }", "error: Expected ':', found '1'"},
        {"P { 1: 2 }", "error: Invalid trading syntax: Expected field name in object literal"},
        {"P { x: 1 y: 2 }", "error: Expected '}', found 'y'"},
        {"a.", "error: Invalid trading syntax: Expected member name after '.'"},
        {"a.int", "error: Invalid trading syntax: Expected member name after '.'"},
        {"a ? b c", "error: Expected ':', found 'c'"},
        {"a\n? b : c", "a"},
        {"[1, ]", "error: Invalid expression: unexpected ']'"},
        {"[1 2]", "error: Expected ']', found '2'"},
        {"x[1", "error: Expected ']', found the end of the file"},
        {"f(1", "error: Missing ')' to close this '('"},
        {";", "error: Invalid expression: unexpected ';'"},
        {"int", "error: Invalid expression: unexpected 'int'"},
        {"~a", "error: Invalid expression: unexpected '~'"},
        {"is_rising", "error: Invalid expression: unexpected 'is_rising'"},
        {"", "error: Invalid expression: unexpected end of the file"},
    };
    // An open parenthesis reports a missing closer at the end of the file, but an unexpected token
    // when a line break comes first. A trailing comma is refused in calls and arrays, though
    // object literals allow it. "a\n? b : c" is no error: the question mark can't start a
    // continuation line, so the result is just a.
    for (const auto& c : cases) EXPECT_EQ(expr(c.src), c.error) << c.src;
    Parser p(test::lex("(a) {\n x: 1 }"));
    auto e = p.parse_expression();
    ASSERT_FALSE(e);
    // The brace is at offset 4, and the line break right behind it is the token reported, at
    // column 6.
    EXPECT_EQ(e.error()->position, (TokenPosition{1, 6, 5}));  // the token after the brace
}

}  // namespace
}  // namespace zz::dsl
