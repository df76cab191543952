/*
 * Builds lexer and parser errors and turns them into text. Each ParseError factory sets a kind and
 * just the fields that belong to it; the formatters then switch on that kind to decide which
 * fields to read, so the two sides must stay in step. Both error types have two renderings: a
 * sentence for the user and a debug form that lists the kind with its fields. Where an error is
 * shown comes from line_column_at for lexer errors and from placed_at for parser errors.
 */
#include "dsl/error.hpp"

#include "dsl/utf8.hpp"

namespace zz::dsl {

// The views point at string literals and so stay valid for the whole run. The switch has no
// default, which lets a compiler warn about an unhandled enumerator; the last return covers values
// outside the enum.
std::string_view lex_error_kind_name(LexErrorKind kind) {
    switch (kind) {
        case LexErrorKind::UnexpectedCharacter: return "UnexpectedCharacter";
        case LexErrorKind::InvalidNumber: return "InvalidNumber";
        case LexErrorKind::UnterminatedString: return "UnterminatedString";
        case LexErrorKind::UnterminatedComment: return "UnterminatedComment";
        case LexErrorKind::InvalidEscapeSequence: return "InvalidEscapeSequence";
        case LexErrorKind::InvalidIdentifier: return "InvalidIdentifier";
        case LexErrorKind::EncodingError: return "EncodingError";
        case LexErrorKind::Generic: return "Generic";
    }
    return "Generic";
}

std::string format_lex_error(const LexError& e) {
    switch (e.kind) {
        case LexErrorKind::UnexpectedCharacter: {
            std::string out = "Unexpected character '";
            // The character goes through utf8::append because += on a std::string adds a single
            // char, which cannot hold a code point beyond one byte.
            utf8::append(out, e.character);
            out += "'";
            return out;
        }
        case LexErrorKind::InvalidNumber: return "Invalid number format: '" + e.text + "'";
        case LexErrorKind::UnterminatedString: return "Unterminated string literal";
        case LexErrorKind::UnterminatedComment: return "Unterminated block comment";
        case LexErrorKind::InvalidEscapeSequence: return "Invalid escape sequence: '" + e.text + "'";
        case LexErrorKind::InvalidIdentifier: return "Invalid identifier: '" + e.text + "'";
        case LexErrorKind::EncodingError: return "Encoding error: " + e.text;
        case LexErrorKind::Generic: return e.text;
    }
    return e.text;
}

// Each payload piece ends with a comma and a space, because the position always follows as the
// last field. An UnterminatedString at position 7 gives: UnterminatedString { position: 7 }.
std::string debug_string(const LexError& e) {
    std::string out(lex_error_kind_name(e.kind));
    out += " { ";
    switch (e.kind) {
        case LexErrorKind::UnexpectedCharacter:
            out += "character: " + debug_char(e.character) + ", ";
            break;
        case LexErrorKind::InvalidNumber: out += "number: " + debug_quoted(e.text) + ", "; break;
        case LexErrorKind::InvalidEscapeSequence:
            out += "sequence: " + debug_quoted(e.text) + ", ";
            break;
        case LexErrorKind::InvalidIdentifier:
            out += "identifier: " + debug_quoted(e.text) + ", ";
            break;
        case LexErrorKind::EncodingError:
        case LexErrorKind::Generic: out += "message: " + debug_quoted(e.text) + ", "; break;
        // The two unterminated kinds carry no payload, so only their position is printed.
        default: break;
    }
    out += "position: " + std::to_string(e.position) + " }";
    return out;
}

std::pair<std::uint64_t, std::uint64_t> line_column_at(const LexError& error,
                                                        std::string_view source) {
    std::uint64_t line = 1, column = 1;
    for (std::size_t i = 0; i < source.size() && i < error.position;) {
        auto d = utf8::decode(source, i);
        if (d.c == U'\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        // Advances by whole characters. The loop relies on the length being at least 1, malformed
        // bytes included, or it would not end.
        i += d.length;
    }
    return {line, column};
}

// The expected list may be empty; format_parse_error then names only the token that was found.
ParseError ParseError::unexpected_token(std::vector<TokenKind> expected, TokenKind found,
                                        TokenPosition position) {
    ParseError e;
    e.kind = ParseErrorKind::UnexpectedToken;
    e.expected = std::move(expected);
    e.found = std::move(found);
    e.position = position;
    return e;
}
// Leaves found unset, since there is no token to name, and neither formatter reads it for this
// kind.
ParseError ParseError::unexpected_eof(std::vector<TokenKind> expected, TokenPosition position) {
    ParseError e;
    e.kind = ParseErrorKind::UnexpectedEOF;
    e.expected = std::move(expected);
    e.position = position;
    return e;
}
// Meant for kinds described by a message and a position alone, such as InvalidExpression or
// Generic. Passing UnexpectedToken, for example, would make the formatters ignore the message and
// read token fields that were not set.
ParseError ParseError::with_message(ParseErrorKind kind, std::string message,
                                    TokenPosition position) {
    ParseError e;
    e.kind = kind;
    e.message = std::move(message);
    e.position = position;
    return e;
}
ParseError ParseError::invalid_function_call(std::string function_name, std::string message,
                                             TokenPosition position) {
    ParseError e;
    e.kind = ParseErrorKind::InvalidFunctionCall;
    e.function_name = std::move(function_name);
    e.message = std::move(message);
    e.position = position;
    return e;
}
ParseError ParseError::invalid_operator(TokenKind op, std::string message, TokenPosition position) {
    ParseError e;
    e.kind = ParseErrorKind::InvalidOperator;
    e.op = std::move(op);
    e.message = std::move(message);
    e.position = position;
    return e;
}
// Carries no message because format_parse_error has a fixed sentence for this kind.
ParseError ParseError::missing_semicolon(TokenPosition position) {
    ParseError e;
    e.kind = ParseErrorKind::MissingSemicolon;
    e.position = position;
    return e;
}
// Stores two positions and leaves the general position field unset, so callers should ask
// placed_at where to show the error. The expected list gets exactly one entry, the closer, from
// which the matching opener is derived.
ParseError ParseError::missing_closing_delimiter(TokenKind expected, TokenPosition opening,
                                                 TokenPosition current) {
    ParseError e;
    e.kind = ParseErrorKind::MissingClosingDelimiter;
    e.expected.push_back(std::move(expected));
    e.opening_position = opening;
    e.current_position = current;
    return e;
}

std::string_view parse_error_kind_name(ParseErrorKind kind) {
    switch (kind) {
        case ParseErrorKind::UnexpectedToken: return "UnexpectedToken";
        case ParseErrorKind::UnexpectedEOF: return "UnexpectedEOF";
        case ParseErrorKind::InvalidExpression: return "InvalidExpression";
        case ParseErrorKind::InvalidStatement: return "InvalidStatement";
        case ParseErrorKind::InvalidFunctionCall: return "InvalidFunctionCall";
        case ParseErrorKind::InvalidOperator: return "InvalidOperator";
        case ParseErrorKind::MissingSemicolon: return "MissingSemicolon";
        case ParseErrorKind::MissingClosingDelimiter: return "MissingClosingDelimiter";
        case ParseErrorKind::InvalidVariableDeclaration: return "InvalidVariableDeclaration";
        case ParseErrorKind::InvalidTradingSyntax: return "InvalidTradingSyntax";
        case ParseErrorKind::Generic: return "Generic";
    }
    return "Generic";
}

namespace {
std::string one_kind(const ParseError& e) {
    return e.expected.empty() ? std::string("EOF") : kind_text(e.expected.front());
}

// The opener a closer closes, in quotes.
std::string opener_words(const ParseError& e) {
    // With no closer recorded, a right brace is assumed. This matches the fallback in
    // format_parse_error, so the opener and closer in the message still form a pair.
    const TokenTag closer = e.expected.empty() ? TokenTag::RightBrace : e.expected.front().tag;
    switch (closer) {
        case TokenTag::RightParen: return "'('";
        case TokenTag::RightBracket: return "'['";
        default: return "'{'";
    }
}
}  // namespace

// Writes tokens with kind_words, while the debug form uses kind_text; keep the two apart when
// adding a kind.
std::string format_parse_error(const ParseError& e) {
    switch (e.kind) {
        case ParseErrorKind::UnexpectedToken:
            if (e.expected.empty()) return "Unexpected " + kind_words(e.found);
            // A single candidate gets its own sentence, so that the phrase "one of" appears only
            // before a real list.
            if (e.expected.size() == 1)
                return "Expected " + kind_words(e.expected[0]) + ", found " + kind_words(e.found);
            return "Expected one of " + kind_list_words(e.expected) + ", found " + kind_words(e.found);
        case ParseErrorKind::UnexpectedEOF:
            if (e.expected.size() == 1)
                return "The text ends too early: expected " + kind_words(e.expected[0]);
            return "The text ends too early: expected one of " + kind_list_words(e.expected);
        case ParseErrorKind::InvalidExpression: return "Invalid expression: " + e.message;
        case ParseErrorKind::InvalidStatement: return "Invalid statement: " + e.message;
        case ParseErrorKind::InvalidFunctionCall:
            return "Invalid call of '" + e.function_name + "': " + e.message;
        case ParseErrorKind::InvalidOperator:
            return "Invalid operator " + kind_words(e.op) + ": " + e.message;
        case ParseErrorKind::MissingSemicolon: return "Missing ';' at the end of this line";
        // The word "this" in the message points at the opener, so the text fits only when shown at
        // the position placed_at returns. With an empty expected list the result is: Missing '}'
        // to close this '{'.
        case ParseErrorKind::MissingClosingDelimiter: {
            const std::string closer = e.expected.empty() ? std::string("'}'") : kind_words(e.expected.front());
            return "Missing " + closer + " to close this " + opener_words(e);
        }
        case ParseErrorKind::InvalidVariableDeclaration:
            return "Invalid variable declaration: " + e.message;
        case ParseErrorKind::InvalidTradingSyntax: return "Invalid trading syntax: " + e.message;
        case ParseErrorKind::Generic: return e.message;
    }
    return e.message;
}

// An unclosed delimiter is reported where it was opened, not where the parser noticed the gap;
// that second place is kept in current_position and shows up in the debug form.
TokenPosition placed_at(const ParseError& e) {
    return e.kind == ParseErrorKind::MissingClosingDelimiter ? e.opening_position : e.position;
}

std::string debug_string(const ParseError& e) {
    std::string out(parse_error_kind_name(e.kind));
    out += " { ";
    // Prepared once for the branches that end with it. The closing delimiter case leaves it out
    // and prints its own two positions.
    const std::string pos = "position: " + debug_string(e.position);
    switch (e.kind) {
        case ParseErrorKind::UnexpectedToken:
            out += "expected: " + kind_list_text(e.expected) + ", found: " + kind_text(e.found) +
                   ", " + pos;
            break;
        case ParseErrorKind::UnexpectedEOF:
            out += "expected: " + kind_list_text(e.expected) + ", " + pos;
            break;
        case ParseErrorKind::InvalidFunctionCall:
            out += "function_name: " + debug_quoted(e.function_name) +
                   ", message: " + debug_quoted(e.message) + ", " + pos;
            break;
        case ParseErrorKind::InvalidOperator:
            out += "operator: " + kind_text(e.op) + ", message: " + debug_quoted(e.message) +
                   ", " + pos;
            break;
        case ParseErrorKind::MissingSemicolon: out += pos; break;
        case ParseErrorKind::MissingClosingDelimiter:
            out += "expected: " + one_kind(e) +
                   ", opening_position: " + debug_string(e.opening_position) +
                   ", current_position: " + debug_string(e.current_position);
            break;
        // Handles the kinds that with_message is meant for. A new kind with extra fields would
        // also land here without a compiler warning and lose those fields in the output, so give
        // it its own case.
        default: out += "message: " + debug_quoted(e.message) + ", " + pos; break;
    }
    out += " }";
    return out;
}

// Joins the single error forms in their given order, with a separator before each one but the
// first. An empty span gives [].
std::string debug_string(std::span<const ParseError> errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) out += ", ";
        out += debug_string(errors[i]);
    }
    out += "]";
    return out;
}

}  // namespace zz::dsl
