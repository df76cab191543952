// Deep input: the parser fails with a positioned error instead of overflowing
// the stack, and deep trees are released without recursion.
#include <gtest/gtest.h>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

// Joins n copies of s; an n of zero gives an empty string. The full size is reserved first, so
// 100000 copies are appended without regrowing the buffer. Openers and closers are repeated in
// separate calls, which lets a case leave them unbalanced.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Serves two ways: as a count of nested levels it must be refused, as the length of a chain or of
// a run of skipped tokens it must be accepted.
constexpr std::size_t kDeep = 100000;

TEST(Depth, HundredThousandDeepNestingFailsWithAPosition) {
    // Built from the constant, so a changed limit needs no edit here.
    const std::string too_deep =
        "Nesting too deep: more than " + std::to_string(kMaxNestingDepth) + " levels";
    struct Case {
        std::string name;
        std::string src;
    } cases[] = {
        {"parentheses", "calculate { x = " + repeat("(", kDeep) + "1" + repeat(")", kDeep) + "; }"},
        {"blocks", "Tick { " + repeat("{", kDeep) + repeat("}", kDeep) + " }"},
        {"file-level blocks", repeat("{", kDeep) + repeat("}", kDeep)},
        {"prefix operators", "calculate { x = " + repeat("- ", kDeep) + "1; }"},
        {"if chain", "Tick { " + repeat("if (a) ", kDeep) + "x; }"},
        {"arrays", "calculate { x = " + repeat("[", kDeep) + repeat("]", kDeep) + "; }"},
        {"calls", "calculate { x = " + repeat("f(", kDeep) + repeat(")", kDeep) + "; }"},
        {"ternary chain", "calculate { x = " + repeat("a ? b : ", kDeep) + "c; }"},
        {"assignment chain", "calculate { " + repeat("a = ", kDeep) + "c; }"},
        {"parameter default", "parameters { int p = " + repeat("(", kDeep) + "1; }"},
    };
    for (const auto& c : cases) {
        auto r = test::parse(c.src);
        // Reading error() on a result that holds a value is undefined, so a case that parses by
        // mistake has to end the test before the next line.
        ASSERT_FALSE(r) << c.name;
        const ParseError& e = r.error().front();
        EXPECT_EQ(format_parse_error(e), too_deep) << c.name;
        EXPECT_EQ(e.position.line, 1u) << c.name;
        // The column shows how far the parser got before it gave up. With a limit of 256 it has to
        // lie beyond column 64, so an error placed at the start of the source fails. The bound is
        // loose because the cases spend different numbers of characters per level.
        EXPECT_GT(e.position.column, kMaxNestingDepth / 4) << c.name;
    }
}

// Chains are built in loops and are no nesting at all, at any length.
TEST(Depth, ChainsOfAnyLengthParse) {
    // The else-if chain comes once without and once with a closing else. If a link were counted as
    // a level, 100000 of them would run far past the limit.
    const std::string cases[] = {
        "calculate { x = 1" + repeat(" + 1", kDeep) + "; }",
        "calculate { s = \"a\"" + repeat(" + \"b\"", kDeep) + "; }",
        "calculate { b = a" + repeat(" && a || a", kDeep) + "; }",
        "Tick { if (a) x; " + repeat("else if (a) x; ", kDeep) + " }",
        "Tick { if (a) x; " + repeat("else if (a) x; ", kDeep) + "else { y; } }",
        "calculate { x = a" + repeat(".b", kDeep) + "; }",
        "calculate { x = a" + repeat(".f(1)", kDeep) + "; }",
        "calculate { x = f" + repeat("(1)[0]", kDeep) + "; }",
    };
    for (const auto& src : cases) {
        auto r = test::parse(src);
        // The error is read only when parsing failed, and the source is cut to 40 characters so
        // that a failure does not print hundreds of thousands of them.
        EXPECT_TRUE(r) << src.substr(0, 40) << ": " << (r ? "" : debug_string(r.error()));
    }
}

// One overflow of real nesting is one error, whatever nests.
TEST(Depth, OneErrorPerOverflow) {
    // One more than the limit, the smallest count that has to be refused when each repeat is one
    // level.
    const std::size_t n = kMaxNestingDepth + 1;
    const std::string too_deep =
        "Nesting too deep: more than " + std::to_string(kMaxNestingDepth) + " levels";
    // The valid y = 1 after the nesting, and the closers where there are any, must not be reported
    // as further errors once the parser has given up on the deep part.
    const std::string cases[] = {
        "Tick { " + repeat("{", n) + repeat("}", n) + " y = 1; }",
        "Tick { " + repeat("if (a) ", n) + "x; y = 1; }",
        "calculate { x = " + repeat("(", n) + "1" + repeat(")", n) + "; y = 1; }",
        "calculate { x = " + repeat("f(", n) + "1" + repeat(")", n) + "; y = 1; }",
        "calculate { x = " + repeat("a[", n) + "1" + repeat("]", n) + "; y = 1; }",
        "calculate { x = " + repeat("[", n) + repeat("]", n) + "; y = 1; }",
        "calculate { x = " + repeat("- ", n) + "1; y = 1; }",
        "calculate { x = " + repeat("a.f(", n) + "1" + repeat(").g", n) + "; y = 1; }",
    };
    for (const auto& src : cases) {
        auto r = test::parse(src);
        ASSERT_FALSE(r) << src.substr(0, 40);
        ASSERT_EQ(r.error().size(), 1u) << src.substr(0, 40) << ": " << debug_string(r.error());
        EXPECT_EQ(format_parse_error(r.error().front()), too_deep) << src.substr(0, 40);
    }
    // 256 nested blocks are within the limit.
    EXPECT_TRUE(test::parse("Tick { " + repeat("{", kMaxNestingDepth) + repeat("}", kMaxNestingDepth) + " }"));
}

// Each parenthesis, call or prefix operator is one level, so nesting close
// to the limit parses; past it, one overflow is one error.
TEST(Depth, RealNestingCountsOneLevelEach) {
    // Leaves eight levels for the statement and expression around the nesting: 248 with a limit of
    // 256. The last source opens two levels per repeat, a call and a parenthesis, so n / 2 = 124
    // repeats reach the same 248.
    const std::size_t n = kMaxNestingDepth - 8;
    const std::string within[] = {
        "calculate { x = " + repeat("(", n) + "1" + repeat(")", n) + "; }",
        "calculate { x = " + repeat("f(", n) + "1" + repeat(")", n) + "; }",
        "calculate { x = " + repeat("a[", n) + "1" + repeat("]", n) + "; }",
        "calculate { x = " + repeat("-", n) + "1; }",
        "calculate { x = " + repeat("f(1, (", n / 2) + "1" + repeat("))", n / 2) + "; }",
    };
    for (const auto& src : within) EXPECT_TRUE(test::parse(src)) << src.substr(0, 40);
    const std::string over = repeat("(", kMaxNestingDepth + 1) + "1" + repeat(")", kMaxNestingDepth + 1);
    auto r = test::parse("calculate { x = " + over + "; y = 1; }");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().size(), 1u) << debug_string(r.error());
}

// A braced body is its statement's own level: n nested ifs, loops or
// blocks are n levels, whichever kind nests.
TEST(Depth, EachBlockKindNestsOneLevel) {
    const std::string too_deep =
        "Nesting too deep: more than " + std::to_string(kMaxNestingDepth) + " levels";
    // The opener and closer are kept apart so that x; can be placed in the innermost body. In the
    // "if else" kind the then branch is already complete, so the nesting runs through the else
    // bodies.
    struct Kind {
        const char* name;
        std::string open, close;
    } kinds[] = {
        {"if", "if (a) { ", "} "},
        {"if else", "if (a) { x; } else { ", "} "},
        {"while", "while (a) { ", "} "},
        {"for", "for (; a; ) { ", "} "},
        {"block", "{ ", "} "},
    };
    for (const auto& k : kinds) {
        // The innermost statement and its expression take the last two levels.
        const std::size_t fits = kMaxNestingDepth - 2;
        // With a limit of 256, 254 bodies plus the two inner levels make exactly 256. Were a
        // braced body counted apart from its if or loop, the total would be near 510 and this
        // would fail.
        auto within = test::parse("Tick { " + repeat(k.open, fits) + "x; " + repeat(k.close, fits) + "}");
        EXPECT_TRUE(within) << k.name << ": " << (within ? "" : debug_string(within.error()));
        auto over = test::parse("Tick { " + repeat(k.open, kMaxNestingDepth + 1) + "x; " +
                                repeat(k.close, kMaxNestingDepth + 1) + "}");
        ASSERT_FALSE(over) << k.name;
        EXPECT_EQ(format_parse_error(over.error().front()), too_deep) << k.name;
    }
}

TEST(Depth, DisplayBlockDoesNotNest) {
    // None of the 100000 parentheses is closed, yet the brace after them still ends the block.
    auto r = test::parse("display { type: " + repeat("(", kDeep) + " }");
    ASSERT_TRUE(r);  // stray tokens are skipped as non-keys
}

TEST(Depth, NestingWithinTheLimitParses) {
    // The parts add up to 40 + 100 + 200 = 340, more than 256. They parse because the parentheses
    // give their levels back before the blocks open, and the 200 additions take none.
    auto r = test::parse("calculate { x = " + repeat("(", 40) + "1" + repeat(")", 40) +
                         "; " + repeat("{", 100) + repeat("}", 100) + " y = 1" +
                         repeat(" + 1", 200) + "; }");
    ASSERT_TRUE(r) << debug_string(r.error());
}

TEST(Depth, DeepTreesAreReleasedWithoutRecursion) {
    // The trees are built by hand because the parser refuses such depth. Both inner scopes end
    // inside the test, so the destructors run here.
    constexpr std::size_t kVeryDeep = 300000;
    {
        Expression e = IdentifierRef{"x", std::nullopt};
        // Moving the old tree into its new parent adds a level without copying. This loop nests
        // through a boxed operand, the next one through an argument vector, so both ways of owning
        // a child are released.
        for (std::size_t i = 0; i < kVeryDeep; ++i)
            e = Expression(Binary{BinaryOperator::Add, box(std::move(e)),
                                  box(Expression(NumberLiteral{1.0, std::nullopt}))});
        Expression f = IdentifierRef{"y", std::nullopt};
        for (std::size_t i = 0; i < kVeryDeep; ++i) {
            std::vector<Expression> args;
            args.push_back(std::move(f));
            f = Expression(FunctionCall{box(Expression(IdentifierRef{"g", std::nullopt})),
                                        std::move(args)});
        }
    }
    {
        Statement s(BreakStatement{}, {});
        // The same pair for statements: first through the vector of a Block, then through the
        // boxed branch of an IfStatement.
        for (std::size_t i = 0; i < kVeryDeep; ++i) {
            std::vector<Statement> list;
            list.push_back(std::move(s));
            s = Statement(Block{std::move(list)}, {});
        }
        Statement t(BreakStatement{}, {});
        for (std::size_t i = 0; i < kVeryDeep; ++i)
            t = Statement(IfStatement{Expression(BoolLiteral{true, std::nullopt}),
                                      box(std::move(t)), std::nullopt},
                          {});
    }
    // Reaching this line is the result: a destructor that recursed 300000 levels would be likely
    // to exhaust the stack and end the process.
    SUCCEED();
}

TEST(Depth, AssigningAChildOverItsParent) {
    Expression e = Binary{BinaryOperator::Add,
                          box(Expression(Binary{BinaryOperator::Multiply,
                                                box(Expression(IdentifierRef{"a", std::nullopt})),
                                                box(Expression(IdentifierRef{"b", std::nullopt}))})),
                          box(Expression(IdentifierRef{"c", std::nullopt}))};
    // The right side lives inside the node being replaced, so the assignment must take the child
    // out before it releases the old tree. (+ (* a b) c) becomes (* a b).
    e = std::move(*e.as<Binary>()->left);
    EXPECT_EQ(test::dump(e), "(* a b)");
    Statement s(Block{}, {});
    s.as<Block>()->statements.emplace_back(ExpressionStatement{Expression(IdentifierRef{"x", std::nullopt})},
                                           TokenPosition{});
    // The same hazard with the child held in a vector: releasing the Block first would destroy the
    // statement being moved.
    s = std::move(s.as<Block>()->statements.front());
    EXPECT_EQ(test::dump(s), "x;");
}

}  // namespace
}  // namespace zz::dsl
