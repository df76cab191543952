// Syntax tree: full copies, type texts and item positions.
#include <gtest/gtest.h>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

TEST(SyntaxTree, FullCopySharesNothing) {
    auto r = test::parse("int f(int n) { if (n > 1) { return f(n - 1) * n; } return 1; }");
    ASSERT_TRUE(r);
    // A reference into the parsed program, not a copy, so the checks below see the tree itself.
    const FunctionDeclaration& original = std::get<CustomFunction>(r->items[0]).function;
    FunctionDeclaration copy = original;
    EXPECT_EQ(copy, original);
    const auto& a = *std::get<IfStatement>(original.body[0].kind).then_branch;
    const auto& b = *std::get<IfStatement>(copy.body[0].kind).then_branch;
    // Equal in value but at different addresses: the nested branch was copied and is not shared.
    EXPECT_NE(&a, &b);
    // Changing the copy leaves the source alone.
    auto& ret = std::get<ReturnStatement>(std::get<Block>(std::get<IfStatement>(copy.body[0].kind)
                                                             .then_branch->kind)
                                              .statements[0]
                                              .kind);
    // Turns the multiplication deep inside the copied branch into an addition. The source must
    // still print an asterisk, which a shared node would not.
    std::get<Binary>(ret.value->node).op = BinaryOperator::Add;
    EXPECT_NE(copy, original);
    EXPECT_EQ(test::dump(std::get<CustomFunction>(r->items[0])),
              "fn int f(int n){(if (> n 1) {(return (* (call f (- n 1)) n))}) (return 1)}");
    Program whole = *r;
    EXPECT_EQ(whole, *r);
}

TEST(SyntaxTree, ShortTypeTexts) {
    struct Case {
        DeclaredType type;
        // Color, series and named types have no short text and give "unknown". An array adds
        // array_ before its element's text and drops the size, so nested arrays repeat the prefix.
        const char* text;
    } cases[] = {
        {TypeKind::Int, "int"},
        {TypeKind::Double, "double"},
        {TypeKind::Bool, "bool"},
        {TypeKind::String, "string"},
        {TypeKind::Void, "void"},
        {TypeKind::Color, "unknown"},
        {DeclaredType::series(TypeKind::Double), "unknown"},
        {DeclaredType::named("P"), "unknown"},
        {DeclaredType::array(3, TypeKind::Double), "array_double"},
        {DeclaredType::array(std::nullopt, DeclaredType::array(1, TypeKind::Int)), "array_array_int"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_type_text(c.type), c.text);
}

TEST(SyntaxTree, ItemPositions) {
    auto r = test::parse("\nTick { }\n  int f() { }\nstruct  P { }");
    ASSERT_TRUE(r);
    // Positions are line, column and offset, with the offset counted from 0. The leading line
    // break is at offset 0, so Tick is at 1. Its line ends at offset 9 and two blanks follow,
    // which puts int at 12.
    EXPECT_EQ(item_position(r->items[0]), (TokenPosition{2, 1, 1}));
    EXPECT_EQ(item_position(r->items[1]), (TokenPosition{3, 3, 12}));
    EXPECT_EQ(item_position(r->items[2]), (TokenPosition{4, 9, 32}));  // token after struct
}

}  // namespace
}  // namespace zz::dsl
