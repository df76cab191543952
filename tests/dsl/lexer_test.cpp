// Lexer: every token kind with its position, the scanning rules and every error.
#include <gtest/gtest.h>

#include <cmath>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

using test::lexer;

// Runs source texts through the lexer and compares the resulting tokens, or the error, with exact
// expectations. toks flattens the tokens into Tok records; expect_tokens compares them field by
// field, and kinds joins just the kind texts where positions don't matter. Since toks reports a
// lex error as a test failure, the error table calls tokenize directly. In the expected lists a
// successful run ends with a zero-length EOF token, whose position also shows where the lexer
// believes the text ends.
struct Tok {
    std::string kind;  // kind text
    // Line and column start at 1, offset at 0. Offset and length count bytes: the literal "é" has
    // length 4, two quotes plus two bytes for the letter.
    std::uint64_t line, column, offset, length;
};

// A lex error is recorded with ADD_FAILURE, which lets the test go on, and an empty list is
// returned. Callers that compare sizes or joined kinds then report a mismatch as well.
std::vector<Tok> toks(const std::string& src) {
    std::vector<Tok> out;
    auto r = lexer().tokenize(src);
    if (!r) {
        ADD_FAILURE() << "lex error " << debug_string(r.error()) << " for " << src;
        return out;
    }
    for (const auto& t : *r)
        out.push_back({kind_text(t.kind), t.position.line, t.position.column, t.position.offset,
                       t.length});
    return out;
}

// Joins the kind texts with single spaces; the separator is left out while the result is still
// empty, so there is no leading space.
std::string kinds(const std::string& src) {
    std::string out;
    for (const auto& t : toks(src)) out += (out.empty() ? "" : " ") + t.kind;
    return out;
}

void expect_tokens(const std::string& src, const std::vector<Tok>& want) {
    auto got = toks(src);
    // Equal sizes are required before the loop, which would otherwise index past the end of got.
    // ASSERT returns from this helper alone, so the calling test carries on with its next check.
    ASSERT_EQ(got.size(), want.size()) << src;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The source and token index are added to the failure text because one test sends many
        // sources through here.
        EXPECT_EQ(got[i].kind, want[i].kind) << src << " #" << i;
        EXPECT_EQ(got[i].line, want[i].line) << src << " #" << i;
        EXPECT_EQ(got[i].column, want[i].column) << src << " #" << i;
        EXPECT_EQ(got[i].offset, want[i].offset) << src << " #" << i;
        EXPECT_EQ(got[i].length, want[i].length) << src << " #" << i;
    }
}

TEST(Lexer, EmptyTextIsOneEof) { expect_tokens("", {{"EOF", 1, 1, 0, 0}}); }

TEST(Lexer, LineBreaksAndColumns) {
    expect_tokens("a\r\nb", {{"Identifier(\"a\")", 1, 1, 0, 1},
                             {"Newline", 1, 2, 1, 2},
                             {"Identifier(\"b\")", 2, 1, 3, 1},
                             {"EOF", 2, 2, 4, 0}});
    expect_tokens("\r", {{"Newline", 1, 1, 0, 1}, {"EOF", 2, 1, 1, 0}});
    // A tab moves the column by one, not to a tab stop, and gives no token.
    expect_tokens("\tx", {{"Identifier(\"x\")", 1, 2, 1, 1}, {"EOF", 1, 3, 2, 0}});
    // An empty line gives its own Newline token, here at 2:1. The two spaces before 'b' give none
    // but still count, which puts 'b' at column 3, offset 5.
    expect_tokens("a\n\n  b", {{"Identifier(\"a\")", 1, 1, 0, 1},
                               {"Newline", 1, 2, 1, 1},
                               {"Newline", 2, 1, 2, 1},
                               {"Identifier(\"b\")", 3, 3, 5, 1},
                               {"EOF", 3, 4, 6, 0}});
    // Columns advance by bytes after a token holding non-ASCII text.
    expect_tokens("\"é\" x", {{"StringLiteral(\"é\")", 1, 1, 0, 4},
                              {"Identifier(\"x\")", 1, 6, 5, 1},
                              {"EOF", 1, 7, 6, 0}});
}

TEST(Lexer, EveryOperatorAndPunctuation) {
    struct Case {
        const char* src;
        const char* kind;
        // Byte length of the operator; the loop derives the expected EOF position from it.
        std::uint64_t length;
    } cases[] = {
        {"+", "Plus", 1},           {"-", "Minus", 1},          {"*", "Multiply", 1},
        {"/", "Divide", 1},         {"%", "Modulo", 1},         {"++", "Increment", 2},
        {"--", "Decrement", 2},     {"=", "Assign", 1},         {"+=", "PlusAssign", 2},
        {"-=", "MinusAssign", 2},   {"*=", "MultiplyAssign", 2}, {"/=", "DivideAssign", 2},
        {"%=", "ModuloAssign", 2},  {"==", "Equal", 2},         {"!=", "NotEqual", 2},
        {"<", "Less", 1},           {">", "Greater", 1},        {"<=", "LessEqual", 2},
        {">=", "GreaterEqual", 2},  {"&&", "And", 2},           {"||", "Or", 2},
        {"!", "Not", 1},            {"&", "BitwiseAnd", 1},     {"|", "BitwiseOr", 1},
        {"^", "BitwiseXor", 1},     {"~", "BitwiseNot", 1},     {"<<", "LeftShift", 2},
        {">>", "RightShift", 2},    {"(", "LeftParen", 1},      {")", "RightParen", 1},
        {"{", "LeftBrace", 1},      {"}", "RightBrace", 1},     {"[", "LeftBracket", 1},
        {"]", "RightBracket", 1},   {";", "Semicolon", 1},      {",", "Comma", 1},
        {".", "Dot", 1},            {"->", "Arrow", 2},         {"::", "Scope", 2},
        {":", "Colon", 1},          {"?", "Question", 1},       {"#", "Hash", 1},
    };
    // The leading space moves the operator to column 2, offset 1, so a lexer that ignored skipped
    // blanks would fail. For "<=" with length 2, EOF is then expected at column 4, offset 3.
    for (const auto& c : cases)
        expect_tokens(std::string(" ") + c.src,
                      {{c.kind, 1, 2, 1, c.length}, {"EOF", 1, 2 + c.length, 1 + c.length, 0}});
    // The longest known operator is taken first, then scanning starts afresh. There is no token
    // for "<<=", so it splits into LeftShift and Assign; "===" becomes Equal and Assign, and "->>"
    // becomes Arrow and Greater.
    EXPECT_EQ(kinds("<<= === ->>"), "LeftShift Assign Equal Assign Arrow Greater EOF");
    EXPECT_EQ(kinds("x+=1"), "Identifier(\"x\") PlusAssign Number(1.0) EOF");
    EXPECT_EQ(kinds("a->b"), "Identifier(\"a\") Arrow Identifier(\"b\") EOF");
    // A blank between the two signs keeps them apart; without it, as in the next check, they merge
    // into Decrement.
    EXPECT_EQ(kinds("- -"), "Minus Minus EOF");
    EXPECT_EQ(kinds("--"), "Decrement EOF");
}

TEST(Lexer, WordsAndLiterals) {
    // Known words get a kind of their own, and true becomes a Boolean holding its value.
    // "crosses_above" is one word of 13 bytes from offset 6, so after the blank the next word
    // starts at offset 20.
    expect_tokens("int x crosses_above true", {{"Int", 1, 1, 0, 3},
                                               {"Identifier(\"x\")", 1, 5, 4, 1},
                                               {"CrossesAbove", 1, 7, 6, 13},
                                               {"Boolean(true)", 1, 21, 20, 4},
                                               {"EOF", 1, 25, 24, 0}});
    // An underscore may start an identifier, digits may follow, and letter case is kept.
    EXPECT_EQ(kinds("_a1 A_b"), "Identifier(\"_a1\") Identifier(\"A_b\") EOF");
}

TEST(Lexer, Numbers) {
    struct Case {
        const char* src;
        const char* kinds;
    } cases[] = {
        {"1.5", "Number(1.5) EOF"},
        {"1e3", "Number(1000.0) EOF"},
        {"1E+3", "Number(1000.0) EOF"},
        {"2.5e-3f", "Number(0.0025) EOF"},
        {"7L", "Number(7.0) EOF"},
        {"1.", "Number(1.0) Dot EOF"},
        {"1.2.3", "Number(1.2) Dot Number(3.0) EOF"},
        {"1e999", "Number(inf) EOF"},
        {"1e-999", "Number(0.0) EOF"},
        {"12abc", "Number(12.0) Identifier(\"abc\") EOF"},
        {"0x1F", "Number(0.0) Identifier(\"x1F\") EOF"},
        {".5", "Dot Number(5.0) EOF"},
        {"1e5e3", "Number(100000.0) Identifier(\"e3\") EOF"},
        {"1.5.f", "Number(1.5) Dot Identifier(\"f\") EOF"},
    };
    // A dot belongs to a number when a digit follows and no dot was taken before: "1." leaves a
    // Dot, and "1.2.3" stops after 1.2. One exponent is read, so "1e5e3" leaves the identifier e3.
    // Too large a value becomes inf and too small a one 0.0, neither being an error. There is no
    // hexadecimal form, so "0x1F" is 0 followed by a name.
    for (const auto& c : cases) EXPECT_EQ(kinds(c.src), c.kinds) << c.src;
    auto t = toks("2.5e-3f 7L");
    // The suffix letter counts towards the length though it leaves no trace in the value:
    // "2.5e-3f" is 7 bytes, so after one blank "7L" starts at column 9 with length 2.
    EXPECT_EQ(t[0].length, 7u);
    EXPECT_EQ(t[1].length, 2u);
    EXPECT_EQ(t[1].column, 9u);
}

TEST(Lexer, StringsAndEscapes) {
    // The raw string hands the lexer real backslash pairs, which it decodes to single characters.
    // The expected text shows them escaped once more by kind_text, apart from the single quote,
    // which needs no escape inside double quotes.
    EXPECT_EQ(kinds(R"("a\"b\'c\0d\\e\nf\rg\th")"),
              "StringLiteral(\"a\\\"b'c\\0d\\\\e\\nf\\rg\\th\") EOF");
    EXPECT_EQ(kinds(R"("\q")"), "StringLiteral(\"\\\\q\") EOF");  // both characters kept
    // A bare CR may stand inside a literal and is kept in its value, whereas a bare line feed ends
    // in an unterminated string error, as the error table shows.
    EXPECT_EQ(kinds("\"a\rb\""), "StringLiteral(\"a\\rb\") EOF");
    // The length covers both quotes: 4 for "ab", although the value has 2 characters.
    expect_tokens("\"ab\" x", {{"StringLiteral(\"ab\")", 1, 1, 0, 4},
                               {"Identifier(\"x\")", 1, 6, 5, 1},
                               {"EOF", 1, 7, 6, 0}});
}

// A backslash-continued line break inside a literal still starts a new line,
// so every later position is on the right line.
TEST(Lexer, ContinuedStringCountsTheLine) {
    expect_tokens("\"ab\\\ncd\" x\ny", {{"StringLiteral(\"ab\\\\\\ncd\")", 1, 1, 0, 8},
                                        {"Identifier(\"x\")", 2, 5, 9, 1},
                                        {"Newline", 2, 6, 10, 1},
                                        {"Identifier(\"y\")", 3, 1, 11, 1},
                                        {"EOF", 3, 2, 12, 0}});
}

TEST(Lexer, Comments) {
    // The comment text starts right after the slashes, so its leading blank is kept, while the
    // length of 7 includes the slashes.
    expect_tokens("// note", {{"Comment(\" note\")", 1, 1, 0, 7}, {"EOF", 1, 8, 7, 0}});
    // The comment stops before the CR: it spans offsets 2 to 5, and the CR LF pair follows as one
    // Newline of length 2 at offset 6.
    expect_tokens("x // c\r\ny", {{"Identifier(\"x\")", 1, 1, 0, 1},
                                  {"Comment(\" c\")", 1, 3, 2, 4},
                                  {"Newline", 1, 7, 6, 2},
                                  {"Identifier(\"y\")", 2, 1, 8, 1},
                                  {"EOF", 2, 2, 9, 0}});
    // A star ends the comment just when a slash follows it, so the one between a and b is plain
    // text.
    EXPECT_EQ(kinds("/*a * b*/"), "Comment(\"a * b\") EOF");
    EXPECT_EQ(kinds("/**/"), "Comment(\"\") EOF");
    // Block comments don't nest: the inner opener is text and the first closer ends the token.
    EXPECT_EQ(kinds("/* /* x */"), "Comment(\" /* x \") EOF");
    // A block comment spanning lines moves the next token to the following
    // line, at the column after the closing slash (characters, not bytes).
    expect_tokens("/* a\nbé */x", {{"Comment(\" a\\nbé \")", 1, 1, 0, 11},
                                   {"Identifier(\"x\")", 2, 6, 11, 1},
                                   {"EOF", 2, 7, 12, 0}});
}

TEST(Lexer, Errors) {
    struct Case {
        std::string src;
        const char* message;
        const char* debug;
        // The error carries its own line and column, counted from 1, next to the byte position
        // from 0 seen in the debug text.
        std::uint64_t line, column;
    } cases[] = {
        {"a\nb$", "Unexpected character '$'", "UnexpectedCharacter { character: '$', position: 3 }", 2, 2},
        {"  @", "Unexpected character '@'", "UnexpectedCharacter { character: '@', position: 2 }", 1, 3},
        {"'", "Unexpected character '''", "UnexpectedCharacter { character: '\\'', position: 0 }", 1, 1},
        {"\\", "Unexpected character '\\'", "UnexpectedCharacter { character: '\\\\', position: 0 }", 1, 1},
        {"`", "Unexpected character '`'", "UnexpectedCharacter { character: '`', position: 0 }", 1, 1},
        {"caf\xc3\xa9", "Unexpected character 'é'", "UnexpectedCharacter { character: 'é', position: 3 }", 1, 4},
        {"\f", "Unexpected character '\f'", "UnexpectedCharacter { character: '\\u{c}', position: 0 }", 1, 1},
        {"\xef\xbb\xbfx", "Unexpected character '\xef\xbb\xbf'", "UnexpectedCharacter { character: '\xef\xbb\xbf', position: 0 }", 1, 1},
        {"x \xff", "Unexpected character '\xef\xbf\xbd'", "UnexpectedCharacter { character: '\xef\xbf\xbd', position: 2 }", 1, 3},
        {"1e", "Invalid number format: '1e'", "InvalidNumber { number: \"1e\", position: 0 }", 1, 1},
        {"x 1east", "Invalid number format: '1e'", "InvalidNumber { number: \"1e\", position: 2 }", 1, 3},
        {"1ef", "Invalid number format: '1ef'", "InvalidNumber { number: \"1ef\", position: 0 }", 1, 1},
        {"1e+", "Invalid number format: '1e+'", "InvalidNumber { number: \"1e+\", position: 0 }", 1, 1},
        {"\n \"ab\ncd\"", "Unterminated string literal", "UnterminatedString { position: 2 }", 2, 2},
        {"x \"", "Unterminated string literal", "UnterminatedString { position: 2 }", 1, 3},
        {"\"ab\\", "Unterminated string literal", "UnterminatedString { position: 0 }", 1, 1},
        {"x\n/* a", "Unterminated block comment", "UnterminatedComment { position: 2 }", 2, 1},
    };
    // An unterminated literal or comment is reported at its opening, not where the text ran out:
    // in the case starting with a line feed and a blank, that is the quote at offset 2, or 2:2. A
    // broken number is quoted with the part already read, so "1ef" keeps its suffix while "1east"
    // is cut to "1e".
    for (const auto& c : cases) {
        auto r = lexer().tokenize(c.src);
        // Stops the test when the lexer succeeds, since r.error() may not be read from a result
        // that holds tokens.
        ASSERT_FALSE(r) << c.src;
        EXPECT_EQ(format_lex_error(r.error()), c.message) << c.src;
        EXPECT_EQ(debug_string(r.error()), c.debug) << c.src;
        EXPECT_EQ(r.error().line, c.line) << c.src;
        EXPECT_EQ(r.error().column, c.column) << c.src;
    }
}

}  // namespace
}  // namespace zz::dsl
