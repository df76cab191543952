/*
 * Turns token kinds into text and compares them. Two families of text come from the same tag and
 * payload: the debug form, where kind_text joins tag_name with the payload in parentheses, and the
 * reader's form, where kind_words looks for a source spelling and falls back to the tag name. Both
 * list functions call their single-kind function for each entry and add only separators. The tag
 * decides which payload field counts, and the factories fill just that field. No state is kept
 * beyond a constant name table, so the functions can be called in any order.
 */
#include "dsl/token.hpp"

#include "base/quote.hpp"
#include "dsl/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace zz::dsl {

namespace {

// Indexed by the numeric value of TokenTag, so the entries must stay in the enum's exact order:
// Int is 0, Plus is 110, Comment is 167. A surplus entry fails to compile, but a missing one does
// not: the names after the gap shift down by one and the last slot becomes an empty view.
constexpr std::array<std::string_view, kTokenTagCount> kTagNames = {
    "Int", "Double", "Bool", "String", "Enum", "Color", "Timeframe", "Void", "Auto", "If", "Else",
    "For", "While", "Switch", "Case", "Default", "Break", "Continue", "Return", "Class", "Struct",
    "Public", "Private", "Protected", "Virtual", "Override", "Function", "Const", "Static",
    "Inline", "New", "Try", "Catch", "Throw", "Finally", "State", "Persistent", "Series",
    "Strategy", "Indicator", "System", "Parameters", "Version", "Author", "Description",
    "Metadata", "About", "Link", "Display", "Initialize", "ProcessTick", "ProcessBar", "Shutdown",
    "Exit", "ProcessTimer", "Price", "Volume", "Timestamp", "Datetime", "Signal", "Position",
    "Order", "Open", "High", "Low", "Close", "Vol", "Time", "Length", "Buy", "Sell",
    "ClosePosition", "Hold", "Cancel", "StopLoss", "TakeProfit", "TrailingStop", "RiskLimit",
    "M1", "M2", "M3", "M4", "M5", "M6", "M8", "M10", "M12", "M15", "M20", "M30", "H1", "H2", "H3",
    "H4", "H6", "H8", "H12", "D1", "D2", "D3", "D4", "D5", "W1", "W2", "W3", "MN", "MO2", "MO3",
    "MO4", "MO6",
    "Plus", "Minus", "Star", "Slash", "Percent", "Multiply", "Divide", "Modulo", "Assign",
    "PlusAssign", "MinusAssign", "MultiplyAssign", "DivideAssign", "ModuloAssign", "Equal",
    "NotEqual", "Less", "Greater", "LessEqual", "GreaterEqual", "And", "Or", "Not", "BitwiseAnd",
    "BitwiseOr", "BitwiseXor", "BitwiseNot", "LeftShift", "RightShift", "Increment", "Decrement",
    "CrossesAbove", "CrossesBelow", "IsRising", "IsFalling", "IsAbove", "IsBelow",
    "LeftParen", "RightParen", "LeftBrace", "RightBrace", "LeftBracket", "RightBracket",
    "Semicolon", "Comma", "Dot", "Arrow", "Scope", "Colon", "Question", "Hash",
    "Number", "StringLiteral", "Boolean", "Identifier", "Newline", "EOF", "Comment",
};

}  // namespace

std::string_view tag_name(TokenTag tag) {
    auto i = static_cast<std::size_t>(tag);
    // The one-byte enum can hold values of 168 and above through a cast; the bound makes those
    // read as "Unknown" instead of indexing past the table.
    return i < kTagNames.size() ? kTagNames[i] : std::string_view("Unknown");
}

// The factories start from the bare tag and fill one payload field. The other fields keep their
// defaults, so a reader must check the tag before using a field.
TokenKind TokenKind::make_number(double value) {
    TokenKind k(TokenTag::Number);
    k.number = value;
    return k;
}
TokenKind TokenKind::make_string(std::string value) {
    TokenKind k(TokenTag::StringLiteral);
    k.text = std::move(value);
    return k;
}
TokenKind TokenKind::make_boolean(bool value) {
    TokenKind k(TokenTag::Boolean);
    k.boolean = value;
    return k;
}
TokenKind TokenKind::make_identifier(std::string value) {
    TokenKind k(TokenTag::Identifier);
    k.text = std::move(value);
    return k;
}
TokenKind TokenKind::make_comment(std::string value) {
    TokenKind k(TokenTag::Comment);
    k.text = std::move(value);
    return k;
}

// Names the same five tags that operator== and kind_text treat specially. A new payload kind has
// to be added in all three, or the default branches compare and print it by tag alone.
bool TokenKind::has_payload() const {
    switch (tag) {
        case TokenTag::Number:
        case TokenTag::StringLiteral:
        case TokenTag::Boolean:
        case TokenTag::Identifier:
        case TokenTag::Comment: return true;
        default: return false;
    }
}

bool TokenKind::operator==(const TokenKind& o) const {
    if (tag != o.tag) return false;
    switch (tag) {
        case TokenTag::Number:
            // NaN is unequal to itself, so without the second test a Number token holding NaN
            // would not equal its own copy. Zero and negative zero compare equal here, although
            // debug_float prints them differently.
            return number == o.number || (std::isnan(number) && std::isnan(o.number));
        case TokenTag::Boolean: return boolean == o.boolean;
        case TokenTag::StringLiteral:
        case TokenTag::Identifier:
        case TokenTag::Comment: return text == o.text;
        default: return true;
    }
}

std::string debug_quoted(std::string_view text) { return base::debug_quote(text, base::QuoteStyle::controls); }

std::string debug_char(char32_t c) { return base::debug_char(c); }

std::string debug_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    double mag = std::fabs(value);
    char buf[64];
    // Zero is excluded because it would pass the small-magnitude test and come out in exponent
    // form instead of as 0.0. The limits also keep the fixed form below short, with at most 16
    // digits before the point, so it fits the buffer.
    if (mag != 0 && (mag >= 1e16 || mag < 1e-4)) {
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        auto e = s.find('e');
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        // to_chars writes a signed exponent of at least two digits. Skipping the sign and leading
        // zeros turns 1e+17 into 1e17 and 1.5e-07 into 1.5e-7; the loop stops before the last
        // digit, so the exponent cannot become empty.
        std::size_t k = (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) ? 1 : 0;
        while (k + 1 < exp.size() && exp[k] == '0') ++k;
        return mant + "e" + (neg ? "-" : "") + exp.substr(k);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // The shortest fixed form of 3.0 is "3"; the suffix keeps it recognisable as a floating value.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string kind_text(const TokenKind& kind) {
    std::string out(tag_name(kind.tag));
    switch (kind.tag) {
        case TokenTag::Number:
            out += '(';
            out += debug_float(kind.number);
            out += ')';
            break;
        case TokenTag::Boolean: out += kind.boolean ? "(true)" : "(false)"; break;
        case TokenTag::StringLiteral:
        case TokenTag::Identifier:
        case TokenTag::Comment:
            out += '(';
            out += debug_quoted(kind.text);
            out += ')';
            break;
        default: break;
    }
    return out;
}

std::string kind_list_text(std::span<const TokenKind> kinds) {
    std::string out = "[";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i) out += ", ";
        out += kind_text(kinds[i]);
    }
    out += ']';
    return out;
}

std::string debug_string(const TokenPosition& p) {
    return "TokenPosition { line: " + std::to_string(p.line) +
           ", column: " + std::to_string(p.column) + ", offset: " + std::to_string(p.offset) + " }";
}

}  // namespace zz::dsl

namespace zz::dsl {

namespace {
// An empty result tells kind_words to try the next source of a spelling; word operators such as
// CrossesAbove end up there too. Star and Multiply, Slash and Divide, Percent and Modulo share a
// symbol, so a spelling cannot be mapped back to one tag.
std::string_view symbol_spelling(TokenTag tag) {
    switch (tag) {
        case TokenTag::Plus: return "+";
        case TokenTag::Minus: return "-";
        case TokenTag::Star:
        case TokenTag::Multiply: return "*";
        case TokenTag::Slash:
        case TokenTag::Divide: return "/";
        case TokenTag::Percent:
        case TokenTag::Modulo: return "%";
        case TokenTag::Assign: return "=";
        case TokenTag::PlusAssign: return "+=";
        case TokenTag::MinusAssign: return "-=";
        case TokenTag::MultiplyAssign: return "*=";
        case TokenTag::DivideAssign: return "/=";
        case TokenTag::ModuloAssign: return "%=";
        case TokenTag::Equal: return "==";
        case TokenTag::NotEqual: return "!=";
        case TokenTag::Less: return "<";
        case TokenTag::Greater: return ">";
        case TokenTag::LessEqual: return "<=";
        case TokenTag::GreaterEqual: return ">=";
        case TokenTag::And: return "&&";
        case TokenTag::Or: return "||";
        case TokenTag::Not: return "!";
        case TokenTag::BitwiseAnd: return "&";
        case TokenTag::BitwiseOr: return "|";
        case TokenTag::BitwiseXor: return "^";
        case TokenTag::BitwiseNot: return "~";
        case TokenTag::LeftShift: return "<<";
        case TokenTag::RightShift: return ">>";
        case TokenTag::Increment: return "++";
        case TokenTag::Decrement: return "--";
        case TokenTag::LeftParen: return "(";
        case TokenTag::RightParen: return ")";
        case TokenTag::LeftBrace: return "{";
        case TokenTag::RightBrace: return "}";
        case TokenTag::LeftBracket: return "[";
        case TokenTag::RightBracket: return "]";
        case TokenTag::Semicolon: return ";";
        case TokenTag::Comma: return ",";
        case TokenTag::Dot: return ".";
        case TokenTag::Arrow: return "->";
        case TokenTag::Scope: return "::";
        case TokenTag::Colon: return ":";
        case TokenTag::Question: return "?";
        case TokenTag::Hash: return "#";
        default: return {};
    }
}

std::string shortest_number(double v) {
    // Whole values below 1e15 fit long long exactly, so 2.0 prints as "2" and negative zero as
    // "0". From 1e15 on the general path takes over and may choose an exponent, as in "1e+15".
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        return std::string(buf, r.ptr);
    }
    if (!std::isfinite(v)) return debug_float(v);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
}  // namespace

std::string kind_words(const TokenKind& kind) {
    switch (kind.tag) {
        case TokenTag::Number: return "'" + shortest_number(kind.number) + "'";
        case TokenTag::Boolean: return kind.boolean ? "'true'" : "'false'";
        case TokenTag::StringLiteral: return "the text " + debug_quoted(kind.text);
        case TokenTag::Identifier: return "'" + kind.text + "'";
        case TokenTag::Newline: return "the end of the line";
        case TokenTag::Eof: return "the end of the file";
        case TokenTag::Comment: return "a comment";
        default: break;
    }
    // The symbol is tried first, then the keyword, and the tag name last, since it is not source
    // text but keeps the quotes from being empty. Semicolon is settled by the first step,
    // CrossesAbove by the second.
    std::string_view s = symbol_spelling(kind.tag);
    if (s.empty()) s = keyword_spelling(kind.tag);
    if (s.empty()) s = tag_name(kind.tag);
    return "'" + std::string(s) + "'";
}

// The last separator is " or ", so two entries have no comma at all. An empty span gives an empty
// string, where kind_list_text gives "[]".
std::string kind_list_words(std::span<const TokenKind> kinds) {
    std::string out;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i) out += i + 1 == kinds.size() ? " or " : ", ";
        out += kind_words(kinds[i]);
    }
    return out;
}

}  // namespace zz::dsl
