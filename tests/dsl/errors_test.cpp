// Language errors: messages, debug forms and the offset-to-line conversion.
#include <gtest/gtest.h>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

// Pins down the exact wording of language errors: the message a user reads, the debug form with
// its field names, and the step from an offset to a line and column. lex_error fills kind, text
// and position, and a test sets further fields itself. Both message tests walk a table and render
// one error twice, so message and debug form of the same value are checked side by side. Parse
// errors come from the ParseError factories and share one position, whose debug text is built once
// and appended to the expected strings.
LexError lex_error(LexErrorKind kind, std::string text, std::uint64_t position) {
    LexError e;
    e.kind = kind;
    e.text = std::move(text);
    e.position = position;
    return e;
}

TEST(LexErrors, MessagesAndDebugForms) {
    LexError c = lex_error(LexErrorKind::UnexpectedCharacter, "", 12);
    // lex_error has no argument for the character, so it is set here. The text stays empty for
    // this kind, and the '$' in both expected strings comes from this field.
    c.character = U'$';
    struct Case {
        LexError error;
        const char* message;
        const char* debug;
    } cases[] = {
        {c, "Unexpected character '$'", "UnexpectedCharacter { character: '$', position: 12 }"},
        {lex_error(LexErrorKind::InvalidNumber, "1e", 3), "Invalid number format: '1e'",
         "InvalidNumber { number: \"1e\", position: 3 }"},
        {lex_error(LexErrorKind::UnterminatedString, "", 4), "Unterminated string literal",
         "UnterminatedString { position: 4 }"},
        {lex_error(LexErrorKind::UnterminatedComment, "", 5), "Unterminated block comment",
         "UnterminatedComment { position: 5 }"},
        {lex_error(LexErrorKind::InvalidEscapeSequence, "\\q", 6), "Invalid escape sequence: '\\q'",
         "InvalidEscapeSequence { sequence: \"\\\\q\", position: 6 }"},
        {lex_error(LexErrorKind::InvalidIdentifier, "9a", 7), "Invalid identifier: '9a'",
         "InvalidIdentifier { identifier: \"9a\", position: 7 }"},
        {lex_error(LexErrorKind::EncodingError, "bad byte", 8), "Encoding error: bad byte",
         "EncodingError { message: \"bad byte\", position: 8 }"},
        {lex_error(LexErrorKind::Generic, "", 9), "", "Generic { message: \"\", position: 9 }"},
        {lex_error(LexErrorKind::Generic, "as is", 9), "as is",
         "Generic { message: \"as is\", position: 9 }"},
    };
    // The message shows text as it is, while the debug form quotes and escapes it: the two
    // characters \q read '\q' in the message and "\\q" in the debug form. Of the two forms, just
    // the debug one carries the position. A Generic error adds no prefix, so an empty text gives
    // an empty message.
    for (const auto& x : cases) {
        EXPECT_EQ(format_lex_error(x.error), x.message);
        EXPECT_EQ(debug_string(x.error), x.debug);
    }
}

using LC = std::pair<std::uint64_t, std::uint64_t>;

TEST(LexErrors, LineColumnAt) {
    // Kind and text are fixed because the conversion is checked by position alone; the source is
    // handed over next to the error.
    auto at = [](std::string src, std::uint64_t pos) {
        return line_column_at(lex_error(LexErrorKind::Generic, "", pos), src);
    };
    EXPECT_EQ(at("abc", 0), LC(1, 1));
    // An offset past the end of an empty text lands on its start, not on an error.
    EXPECT_EQ(at("", 5), LC(1, 1));
    EXPECT_EQ(at("a\nb$", 3), LC(2, 2));
    // An offset far past the end is pulled back to the end of the text, one column after the 'd'
    // of "cd".
    EXPECT_EQ(at("ab\ncd", 99), LC(2, 3));
    EXPECT_EQ(at("a\rb\rc", 4), LC(1, 5));  // a lone CR does not end a line
    EXPECT_EQ(at("é$", 2), LC(1, 2));         // characters, not bytes
}

TEST(ParseErrors, MessagesAndDebugForms) {
    // Line, column and offset differ from one another, so a mix-up of two fields would show in the
    // debug text.
    const TokenPosition p{2, 7, 30};
    const std::string pd = "position: TokenPosition { line: 2, column: 7, offset: 30 }";
    using K = ParseErrorKind;
    // The length of the expected list picks the wording: one tag gives "Expected X", two give
    // "Expected one of X or Y", and an empty list gives "Unexpected" with the found token alone.
    struct Case {
        ParseError error;
        std::string message;
        std::string debug;
    } cases[] = {
        {ParseError::unexpected_token({TokenTag::RightParen}, TokenKind::make_identifier("x"), p),
         "Expected ')', found 'x'",
         "UnexpectedToken { expected: [RightParen], found: Identifier(\"x\"), " + pd + " }"},
        {ParseError::unexpected_token({TokenTag::Semicolon, TokenTag::Newline}, TokenTag::Eof, p),
         "Expected one of ';' or the end of the line, found the end of the file",
         "UnexpectedToken { expected: [Semicolon, Newline], found: EOF, " + pd + " }"},
        {ParseError::unexpected_token({}, TokenKind::make_number(2), p),
         "Unexpected '2'",
         "UnexpectedToken { expected: [], found: Number(2.0), " + pd + " }"},
        {ParseError::unexpected_eof({TokenTag::RightBrace}, p),
         "The text ends too early: expected '}'",
         "UnexpectedEOF { expected: [RightBrace], " + pd + " }"},
        {ParseError::unexpected_eof({TokenTag::Int, TokenTag::Double}, p),
         "The text ends too early: expected one of 'int' or 'double'",
         "UnexpectedEOF { expected: [Int, Double], " + pd + " }"},
        {ParseError::with_message(K::InvalidExpression, "Unexpected token: Else", p),
         "Invalid expression: Unexpected token: Else",
         "InvalidExpression { message: \"Unexpected token: Else\", " + pd + " }"},
        {ParseError::with_message(K::InvalidStatement, "s", p), "Invalid statement: s",
         "InvalidStatement { message: \"s\", " + pd + " }"},
        {ParseError::invalid_function_call("f", "bad", p), "Invalid call of 'f': bad",
         "InvalidFunctionCall { function_name: \"f\", message: \"bad\", " + pd + " }"},
        {ParseError::invalid_operator(TokenTag::BitwiseXor, "no", p),
         "Invalid operator '^': no",
         "InvalidOperator { operator: BitwiseXor, message: \"no\", " + pd + " }"},
        {ParseError::missing_semicolon(p), "Missing ';' at the end of this line", "MissingSemicolon { " + pd + " }"},
        {ParseError::missing_closing_delimiter(TokenTag::RightBrace, {1, 1, 0}, p),
         "Missing '}' to close this '{'",
         "MissingClosingDelimiter { expected: RightBrace, opening_position: TokenPosition { "
         "line: 1, column: 1, offset: 0 }, current_position: TokenPosition { line: 2, column: "
         "7, offset: 30 } }"},
        {ParseError::with_message(K::InvalidVariableDeclaration, "v", p),
         "Invalid variable declaration: v",
         "InvalidVariableDeclaration { message: \"v\", " + pd + " }"},
        {ParseError::with_message(K::InvalidTradingSyntax, "say \"x\"", p),
         "Invalid trading syntax: say \"x\"",
         "InvalidTradingSyntax { message: \"say \\\"x\\\"\", " + pd + " }"},
        {ParseError::with_message(K::Generic, "", p), "", "Generic { message: \"\", " + pd + " }"},
    };
    // Tokens are spelled differently in the two forms: the number 2 is '2' in a message but
    // Number(2.0) in the debug form, and Newline becomes "the end of the line". For a missing
    // closing delimiter the message derives the opening '{' from the expected RightBrace, and the
    // debug form prints both positions.
    for (const auto& c : cases) {
        EXPECT_EQ(format_parse_error(c.error), c.message);
        EXPECT_EQ(debug_string(c.error), c.debug);
    }
    // The second error uses another position, so the list output proves that each element prints
    // its own.
    std::vector<ParseError> two = {ParseError::missing_semicolon(p),
                                   ParseError::missing_semicolon({1, 1, 0})};
    EXPECT_EQ(debug_string(two), "[MissingSemicolon { " + pd +
                                     " }, MissingSemicolon { position: TokenPosition { line: 1, "
                                     "column: 1, offset: 0 } }]");
    // An empty list still prints its brackets, with nothing between them.
    EXPECT_EQ(debug_string(std::vector<ParseError>{}), "[]");
}

}  // namespace
}  // namespace zz::dsl
