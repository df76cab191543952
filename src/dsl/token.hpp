#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dsl/position.hpp"

namespace zz::dsl {

// The 168 token kinds; the numeric value is the kind's discriminant.
enum class TokenTag : std::uint8_t {
    // Keywords 0..77
    Int, Double, Bool, String, Enum, Color, Timeframe, Void, Auto, If, Else, For, While, Switch,
    Case, Default, Break, Continue, Return, Class, Struct, Public, Private, Protected, Virtual,
    Override, Function, Const, Static, Inline, New, Try, Catch, Throw, Finally, State, Persistent,
    Series, Strategy, Indicator, System, Parameters, Version, Author, Description, Metadata, About,
    Link, Display, Initialize, ProcessTick, ProcessBar, Shutdown, Exit, ProcessTimer, Price, Volume,
    Timestamp, Datetime, Signal, Position, Order, Open, High, Low, Close, Vol, Time, Length, Buy,
    Sell, ClosePosition, Hold, Cancel, StopLoss, TakeProfit, TrailingStop, RiskLimit,
    // Timeframes 78..109
    M1, M2, M3, M4, M5, M6, M8, M10, M12, M15, M20, M30, H1, H2, H3, H4, H6, H8, H12, D1, D2, D3,
    D4, D5, W1, W2, W3, MN, MO2, MO3, MO4, MO6,
    // Operators 110..146
    Plus, Minus, Star, Slash, Percent, Multiply, Divide, Modulo, Assign, PlusAssign, MinusAssign,
    MultiplyAssign, DivideAssign, ModuloAssign, Equal, NotEqual, Less, Greater, LessEqual,
    GreaterEqual, And, Or, Not, BitwiseAnd, BitwiseOr, BitwiseXor, BitwiseNot, LeftShift,
    RightShift, Increment, Decrement, CrossesAbove, CrossesBelow, IsRising, IsFalling, IsAbove,
    IsBelow,
    // Punctuation 147..160
    LeftParen, RightParen, LeftBrace, RightBrace, LeftBracket, RightBracket, Semicolon, Comma, Dot,
    Arrow, Scope, Colon, Question, Hash,
    // Literals and layout 161..167 (Eof is written "EOF")
    Number, StringLiteral, Boolean, Identifier, Newline, Eof, Comment,
};

inline constexpr int kTokenTagCount = 168;

// The kind's name as listed above ("EOF" for Eof).
std::string_view tag_name(TokenTag tag);

// A token kind with its payload. Only Number, StringLiteral, Boolean,
// Identifier and Comment carry one; `text` holds the payload of the last three.
struct TokenKind {
    TokenTag tag = TokenTag::Eof;
    bool boolean = false;
    double number = 0;
    std::string text;

    TokenKind() = default;
    TokenKind(TokenTag t) : tag(t) {}  // NOLINT: a kind without payload
    static TokenKind make_number(double value);
    static TokenKind make_string(std::string value);
    static TokenKind make_boolean(bool value);
    static TokenKind make_identifier(std::string value);
    static TokenKind make_comment(std::string value);

    bool is(TokenTag t) const { return tag == t; }
    bool has_payload() const;
    // Equal tags and equal payloads.
    bool operator==(const TokenKind& other) const;
};

// One lexed token.
struct Token {
    TokenKind kind;
    TokenPosition position;
    std::uint64_t length = 0;  // source bytes covered
    bool operator==(const Token&) const = default;
};

// The text of a kind inside parser messages: the name, and the payload in
// parentheses for kinds that carry one (Number(2.0), Identifier("x"), Boolean(true)).
std::string kind_text(const TokenKind& kind);
// "[Semicolon, Newline]"
std::string kind_list_text(std::span<const TokenKind> kinds);

// Debug text helpers shared by the error forms.
std::string debug_quoted(std::string_view text);  // "..." with escapes
std::string debug_char(char32_t c);               // '...' with escapes
std::string debug_float(double value);             // 3.0, 1e17, 1.5e-7, inf, NaN

// A kind as a trader reads it in a message: the spelling in the source in
// single quotes (';', 'int', 'Print', '2'), a text literal as "the text \"a\"",
// the end of a line or of the file in words.
std::string kind_words(const TokenKind& kind);
// "';'", "';' or ','", "';', ',' or ')'"
std::string kind_list_words(std::span<const TokenKind> kinds);
// How a keyword is written ("int", "signal", "crosses_above"); empty for
// every other kind. Defined beside the lexer's keyword table.
std::string_view keyword_spelling(TokenTag tag);

}  // namespace zz::dsl
