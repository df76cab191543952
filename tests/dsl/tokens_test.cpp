// Token kinds, kind texts, positions and the keyword table.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

using test::lexer;

TEST(TokenKinds, NumberingAndNames) {
    struct Case {
        TokenTag tag;
        int number;
        const char* name;
    } cases[] = {
        {TokenTag::Int, 0, "Int"},           {TokenTag::RiskLimit, 77, "RiskLimit"},
        {TokenTag::M1, 78, "M1"},             {TokenTag::MO6, 109, "MO6"},
        {TokenTag::Plus, 110, "Plus"},        {TokenTag::Star, 112, "Star"},
        {TokenTag::IsBelow, 146, "IsBelow"},  {TokenTag::LeftParen, 147, "LeftParen"},
        {TokenTag::Hash, 160, "Hash"},        {TokenTag::Number, 161, "Number"},
        {TokenTag::Newline, 165, "Newline"},  {TokenTag::Eof, 166, "EOF"},
        {TokenTag::Comment, 167, "Comment"},  {TokenTag::Display, 48, "Display"},
        {TokenTag::ClosePosition, 71, "ClosePosition"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.tag), c.number) << c.name;
        EXPECT_EQ(tag_name(c.tag), c.name);
    }
    static_assert(sizeof(TokenTag) == 1);
    std::set<std::string_view> names;
    for (int i = 0; i < kTokenTagCount; ++i) names.insert(tag_name(static_cast<TokenTag>(i)));
    EXPECT_EQ(names.size(), 168u);
}

TEST(TokenKinds, KindText) {
    struct Case {
        TokenKind kind;
        const char* text;
    } cases[] = {
        {TokenKind::make_number(2), "Number(2.0)"},
        {TokenKind::make_number(1e17), "Number(1e17)"},
        {TokenKind::make_number(1e16), "Number(1e16)"},
        {TokenKind::make_number(9999999999999998.0), "Number(9999999999999998.0)"},
        {TokenKind::make_number(1.5e-7), "Number(1.5e-7)"},
        {TokenKind::make_number(0.0001), "Number(0.0001)"},
        {TokenKind::make_number(0.25), "Number(0.25)"},
        {TokenKind::make_number(0), "Number(0.0)"},
        {TokenKind::make_number(0.1 + 0.2), "Number(0.30000000000000004)"},
        {TokenKind::make_number(HUGE_VAL), "Number(inf)"},
        {TokenKind::make_string("a\"b"), "StringLiteral(\"a\\\"b\")"},
        {TokenKind::make_string("x\\y\n\r\t"), "StringLiteral(\"x\\\\y\\n\\r\\t\")"},
        {TokenKind::make_string(std::string("\0\x01\x7f'", 4)),
         "StringLiteral(\"\\0\\u{1}\\u{7f}'\")"},
        {TokenKind::make_string("café"), "StringLiteral(\"café\")"},
        {TokenKind::make_identifier("x"), "Identifier(\"x\")"},
        {TokenKind::make_comment(" note"), "Comment(\" note\")"},
        {TokenKind::make_boolean(true), "Boolean(true)"},
        {TokenKind::make_boolean(false), "Boolean(false)"},
        {TokenKind(TokenTag::RightParen), "RightParen"},
        {TokenKind(TokenTag::Eof), "EOF"},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_text(c.kind), c.text);

    std::vector<TokenKind> list = {TokenKind(TokenTag::Semicolon), TokenKind(TokenTag::Newline)};
    EXPECT_EQ(kind_list_text(list), "[Semicolon, Newline]");
    EXPECT_EQ(kind_list_text({}), "[]");
}

TEST(TokenKinds, PositionDebugForm) {
    EXPECT_EQ(debug_string(TokenPosition{3, 5, 42}), "TokenPosition { line: 3, column: 5, offset: 42 }");
}

TEST(KeywordTable, EveryWord) {
    struct Case {
        const char* word;
        TokenTag tag;
    } cases[] = {
        {"int", TokenTag::Int}, {"double", TokenTag::Double}, {"bool", TokenTag::Bool},
        {"string", TokenTag::String}, {"enum", TokenTag::Enum}, {"color", TokenTag::Color},
        {"timeframe", TokenTag::Timeframe}, {"void", TokenTag::Void}, {"auto", TokenTag::Auto},
        {"if", TokenTag::If}, {"else", TokenTag::Else}, {"for", TokenTag::For},
        {"while", TokenTag::While}, {"switch", TokenTag::Switch}, {"case", TokenTag::Case},
        {"default", TokenTag::Default}, {"break", TokenTag::Break},
        {"continue", TokenTag::Continue}, {"return", TokenTag::Return}, {"try", TokenTag::Try},
        {"catch", TokenTag::Catch}, {"throw", TokenTag::Throw}, {"finally", TokenTag::Finally},
        {"function", TokenTag::Function}, {"class", TokenTag::Class},
        {"struct", TokenTag::Struct}, {"public", TokenTag::Public},
        {"private", TokenTag::Private}, {"protected", TokenTag::Protected},
        {"virtual", TokenTag::Virtual}, {"override", TokenTag::Override},
        {"const", TokenTag::Const}, {"static", TokenTag::Static}, {"inline", TokenTag::Inline},
        {"new", TokenTag::New},
        {"strategy", TokenTag::Strategy}, {"indicator", TokenTag::Indicator},
        {"system", TokenTag::System}, {"parameters", TokenTag::Parameters},
        {"version", TokenTag::Version}, {"author", TokenTag::Author},
        {"description", TokenTag::Description}, {"metadata", TokenTag::Metadata},
        {"about", TokenTag::About}, {"link", TokenTag::Link}, {"state", TokenTag::State},
        {"persistent", TokenTag::Persistent}, {"series", TokenTag::Series},
        {"initialize", TokenTag::Initialize}, {"process_tick", TokenTag::ProcessTick},
        {"process_bar", TokenTag::ProcessBar}, {"shutdown", TokenTag::Shutdown},
        {"process_timer", TokenTag::ProcessTimer}, {"price", TokenTag::Price},
        {"volume", TokenTag::Volume}, {"timestamp", TokenTag::Timestamp},
        {"datetime", TokenTag::Datetime}, {"Init", TokenTag::Initialize},
        {"init", TokenTag::Initialize}, {"Exit", TokenTag::Exit}, {"exit", TokenTag::Exit},
        {"signal", TokenTag::Signal}, {"position", TokenTag::Position},
        {"order", TokenTag::Order}, {"open", TokenTag::Open}, {"high", TokenTag::High},
        {"low", TokenTag::Low}, {"close", TokenTag::Close}, {"vol", TokenTag::Vol},
        {"time", TokenTag::Time}, {"length", TokenTag::Length}, {"buy", TokenTag::Buy},
        {"sell", TokenTag::Sell}, {"hold", TokenTag::Hold}, {"cancel", TokenTag::Cancel},
        {"stop_loss", TokenTag::StopLoss}, {"take_profit", TokenTag::TakeProfit},
        {"trailing_stop", TokenTag::TrailingStop}, {"risk_limit", TokenTag::RiskLimit},
        {"crosses_above", TokenTag::CrossesAbove}, {"crosses_below", TokenTag::CrossesBelow},
        {"is_rising", TokenTag::IsRising}, {"is_falling", TokenTag::IsFalling},
        {"is_above", TokenTag::IsAbove}, {"is_below", TokenTag::IsBelow},
    };
    for (const auto& c : cases) {
        auto k = lexer().keyword(c.word);
        ASSERT_TRUE(k) << c.word;
        EXPECT_EQ(k->tag, c.tag) << c.word;
    }
    // The 32 timeframes are written as their kind names.
    for (int i = static_cast<int>(TokenTag::M1); i <= static_cast<int>(TokenTag::MO6); ++i) {
        auto tag = static_cast<TokenTag>(i);
        auto k = lexer().keyword(tag_name(tag));
        ASSERT_TRUE(k) << tag_name(tag);
        EXPECT_EQ(k->tag, tag);
    }
    EXPECT_EQ(lexer().keyword("true"), TokenKind::make_boolean(true));
    EXPECT_EQ(lexer().keyword("false"), TokenKind::make_boolean(false));
    EXPECT_EQ(lexer().group(0).size(), 37u);
    EXPECT_EQ(lexer().group(1).size(), 76u);
    EXPECT_EQ(lexer().group(2).size(), 6u);
}

TEST(KeywordTable, WordsThatStayIdentifiers) {
    for (const char* w : {"Tick", "calculate", "display", "Display", "INT", "m1", "m5",
                          "close_position", "INIT", "Initialize", "True", "MN1", "EXIT", "Close"})
        EXPECT_FALSE(lexer().keyword(w)) << w;
    auto tokens = test::lex("m5 M5 MN MN1 True true");
    ASSERT_EQ(tokens.size(), 7u);
    EXPECT_EQ(tokens[0].kind, TokenKind::make_identifier("m5"));
    EXPECT_EQ(tokens[1].kind.tag, TokenTag::M5);
    EXPECT_EQ(tokens[2].kind.tag, TokenTag::MN);
    EXPECT_EQ(tokens[3].kind, TokenKind::make_identifier("MN1"));
    EXPECT_EQ(tokens[4].kind, TokenKind::make_identifier("True"));
    EXPECT_EQ(tokens[5].kind, TokenKind::make_boolean(true));
}

}  // namespace
}  // namespace zz::dsl
