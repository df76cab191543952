#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dsl/position.hpp"
#include "dsl/token.hpp"

namespace zz::dsl {

enum class LexErrorKind : std::uint8_t {
    UnexpectedCharacter,
    InvalidNumber,
    UnterminatedString,
    UnterminatedComment,
    InvalidEscapeSequence,
    InvalidIdentifier,
    EncodingError,
    Generic,
};

// The lexer's single error. `position` is the byte offset of the offending
// token's first character; `line` and `column` are where the lexer stood there
// (same counting as token positions), so callers need not rescan the text.
struct LexError {
    LexErrorKind kind = LexErrorKind::Generic;
    char32_t character = 0;  // UnexpectedCharacter
    std::string text;        // number, sequence, identifier or message
    std::uint64_t position = 0;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    bool operator==(const LexError&) const = default;
};

std::string_view lex_error_kind_name(LexErrorKind kind);
// The message for people ("Unexpected character '$'").
std::string format_lex_error(const LexError& error);
// "UnexpectedCharacter { character: '$', position: 12 }"
std::string debug_string(const LexError& error);
// 1-based line and column of the error's byte offset, counting characters
// (a carriage return alone does not end a line here).
std::pair<std::uint64_t, std::uint64_t> line_column_at(const LexError& error,
                                                        std::string_view source);

enum class ParseErrorKind : std::uint8_t {
    UnexpectedToken,
    UnexpectedEOF,
    InvalidExpression,
    InvalidStatement,
    InvalidFunctionCall,
    InvalidOperator,
    MissingSemicolon,
    MissingClosingDelimiter,
    InvalidVariableDeclaration,
    InvalidTradingSyntax,
    Generic,
};

// One parser finding. Which fields belong to a kind:
//   UnexpectedToken            expected, found, position
//   UnexpectedEOF              expected, position
//   InvalidExpression/InvalidStatement/InvalidVariableDeclaration/
//   InvalidTradingSyntax/Generic   message, position
//   InvalidFunctionCall        function_name, message, position
//   InvalidOperator            op, message, position
//   MissingSemicolon           position
//   MissingClosingDelimiter    expected (one kind), opening_position, current_position
struct ParseError {
    ParseErrorKind kind = ParseErrorKind::Generic;
    std::vector<TokenKind> expected;
    TokenKind found;
    TokenKind op;
    std::string function_name;
    std::string message;
    TokenPosition position;
    TokenPosition opening_position;
    TokenPosition current_position;
    bool operator==(const ParseError&) const = default;

    static ParseError unexpected_token(std::vector<TokenKind> expected, TokenKind found,
                                       TokenPosition position);
    static ParseError unexpected_eof(std::vector<TokenKind> expected, TokenPosition position);
    static ParseError with_message(ParseErrorKind kind, std::string message,
                                   TokenPosition position);
    static ParseError invalid_function_call(std::string function_name, std::string message,
                                            TokenPosition position);
    static ParseError invalid_operator(TokenKind op, std::string message, TokenPosition position);
    static ParseError missing_semicolon(TokenPosition position);
    static ParseError missing_closing_delimiter(TokenKind expected, TokenPosition opening,
                                                TokenPosition current);
};

std::string_view parse_error_kind_name(ParseErrorKind kind);
// The message for people ("Expected ')', found 'x'").
std::string format_parse_error(const ParseError& error);
// Where the finding belongs in the text: a missing closer at the opener it
// should close, every other finding at its position.
TokenPosition placed_at(const ParseError& error);
// "MissingSemicolon { position: TokenPosition { line: 2, column: 7, offset: 30 } }"
std::string debug_string(const ParseError& error);
// "[e1, e2]"
std::string debug_string(std::span<const ParseError> errors);

}  // namespace zz::dsl
