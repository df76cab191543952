/*
 * Turns tokens into expression trees by recursive descent, and holds the cursor helpers, error
 * texts and conversions used along the way. parse_expression takes assignments and goes down
 * through parse_ternary, parse_binary, parse_unary and parse_postfix to parse_primary, which
 * returns to parse_expression for whatever stands in brackets. The shared state is current_, an
 * index into tokens_; the constructor ends that list with an Eof token, so tokens_[current_] can
 * be read without a bounds test. A search for a continuation that finds none puts current_ back,
 * so the line break stays there for the caller. Failures go up as std::unexpected values.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "dsl/parser_internal.hpp"
#include "dsl/utf8.hpp"
#include "base/log.hpp"

namespace zz::dsl {

// The range tests come before the cast because converting a double outside the target range is
// undefined behaviour in C++. 3e9 gives 2147483647, -3e9 gives -2147483648, and -2.7 is cut to -2.
std::int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::uint64_t to_u64(double v) {
    // The NaN test must stand beside the comparison: NaN <= 0 is false, so without it NaN would
    // reach the cast.
    if (std::isnan(v) || v <= 0) return 0;
    // The bound is 2^64 itself, which a double holds exactly; the largest 64-bit value, 2^64 - 1,
    // has no exact double.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

namespace {
// The Unicode white space characters, not just the ASCII ones, so a no-break space (0xA0) or an
// ideographic space (0x3000) is trimmed too.
bool is_space(char32_t c) {
    return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}
}  // namespace

std::string trim_text(std::string_view text) {
    // Works in byte offsets but moves by whole decoded characters, so the cut never falls inside a
    // multi-byte sequence. For "  ab c " begin stops at 2 and end at 6, which leaves "ab c".
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = utf8::decode(text, begin);
        if (!is_space(d.c)) break;
        begin += d.length;
    }
    // The end is found by a second forward pass that remembers where the last non-space character
    // stopped; spaces between words are passed over because a later character moves end again. A
    // text of nothing but spaces has begin at its size, the loop does not run, and the result is
    // empty.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        auto d = utf8::decode(text, i);
        i += d.length;
        if (!is_space(d.c)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

void log_line(const std::string& text) {
    std::string_view line(text);
    // Drops a single trailing line break, since the parser's messages are written with one; a
    // second break would stay in the text.
    if (line.ends_with('\n')) line.remove_suffix(1);
    base::log::out(line);
}

// The list leaves out Series, which the top-level parser does accept as the start of a typed item.
bool is_type_keyword(TokenTag t) {
    switch (t) {
        case TokenTag::Int:
        case TokenTag::Double:
        case TokenTag::Bool:
        case TokenTag::String:
        case TokenTag::Enum:
        case TokenTag::Color:
        case TokenTag::Timeframe:
        case TokenTag::Void:
        case TokenTag::Auto:
        case TokenTag::Price:
        case TokenTag::Volume:
        case TokenTag::Timestamp:
        case TokenTag::Datetime:
        case TokenTag::Signal:
        case TokenTag::Position: return true;
        default: return false;
    }
}

// ---------------------------------------------------------------- cursor

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
    // The rest of the parser relies on a closing Eof: loops stop at it and lookahead is clamped to
    // it. A list that lacks one gets an Eof placed just behind its last token, so an error at the
    // end points there; for an empty list the Eof keeps its default position.
    if (tokens_.empty() || tokens_.back().kind.tag != TokenTag::Eof) {
        Token eof;
        eof.kind = TokenKind(TokenTag::Eof);
        if (!tokens_.empty()) {
            const Token& last = tokens_.back();
            eof.position = last.position;
            eof.position.offset = last.position.offset + last.length;
            eof.position.column = last.position.column + last.length;
        }
        tokens_.push_back(std::move(eof));
    }
}

// Gives null at the end of the text, while tokens_[current_] still yields the Eof token there.
const Token* Parser::peek() const { return at_end() ? nullptr : &tokens_[current_]; }

void Parser::advance() {
    // Stays put at the end, so repeated calls cannot push the cursor past the Eof token.
    if (!at_end()) ++current_;
}

// Before anything has been consumed this is the first token itself, not an error.
const Token& Parser::previous() const { return tokens_[current_ == 0 ? 0 : current_ - 1]; }

// Lookahead helper: an index beyond the list gives the last token, the Eof, so callers may test
// several tokens ahead near the end of the text.
const Token& Parser::token_at(std::size_t index) const {
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
}

void Parser::skip_newlines() {
    while (at(TokenTag::Newline) || at(TokenTag::Comment)) ++current_;
}

// Consumes the token only on a match and leaves the cursor alone otherwise, which is what makes it
// fit for optional parts of the grammar. Line breaks are not skipped.
bool Parser::match_token(TokenTag tag) {
    if (at(tag) && !at_end()) {
        ++current_;
        return true;
    }
    return false;
}

// Consumes the wanted token and returns a copy of it. On failure the cursor does not move, and the
// branches below run from the most specific report to the general "unexpected token" one, so their
// order decides which message is given.
ParseResult<Token> Parser::expect(TokenTag tag) {
    if (at(tag) && !at_end()) {
        ++current_;
        return tokens_[current_ - 1];
    }
    const Token& t = tokens_[current_];
    // A ';' left out at the end of a line is missing there, not at the start
    // of the next statement.
    if (tag == TokenTag::Semicolon)
        if (const Token* last = last_written(); last && (t.kind.is(TokenTag::Eof) || t.position.line > last->position.line)) {
            // The report goes right behind the last written token. With "int a = 1" ending in a
            // one-character token at column 9 and the next statement on the following line, the
            // position is column 10 of the first line.
            TokenPosition end = last->position;
            end.column += last->length;
            end.offset += last->length;
            return std::unexpected(ParseError::missing_semicolon(end));
        }
    if (tag == TokenTag::RightBrace && t.kind.is(TokenTag::Eof))
        if (auto opener = unclosed_brace())
            return std::unexpected(ParseError::missing_closing_delimiter(TokenKind(tag), *opener, t.position));
    // A ')' that can no longer come, the statement, the block or the text
    // ending first, is missing at the '(' it should close.
    if (tag == TokenTag::RightParen &&
        (t.kind.is(TokenTag::Semicolon) || t.kind.is(TokenTag::RightBrace) || t.kind.is(TokenTag::Eof)))
        if (auto opener = unclosed_paren())
            return std::unexpected(ParseError::missing_closing_delimiter(TokenKind(tag), *opener, t.position));
    // A keyword where a name belongs gets a message naming the reserved word; kinds without a
    // keyword spelling fall through to the general report.
    if (tag == TokenTag::Identifier && !keyword_spelling(t.kind.tag).empty())
        return std::unexpected(ParseError::with_message(ParseErrorKind::Generic, reserved_word_text(t.kind.tag), t.position));
    return std::unexpected(ParseError::unexpected_token({TokenKind(tag)}, t.kind, t.position));
}

std::string unexpected_text(const TokenKind& kind) {
    std::string w = kind_words(kind);
    // Removes the four characters of "the " so that the sentence reads "unexpected end of the
    // file" instead of "unexpected the end of the file".
    if (w.starts_with("the end")) w.erase(0, 4);
    return "unexpected " + w;
}

std::string reserved_word_text(TokenTag tag) {
    return "'" + std::string(keyword_spelling(tag)) + "' is a reserved word of the language and cannot be used as a name";
}

// Walks back from the cursor over line breaks and comments to the last token that carries meaning;
// null when there is none. The k-- > 0 form tests before it decrements, so the unsigned index ends
// cleanly at 0.
const Token* Parser::last_written() const {
    for (std::size_t k = current_; k-- > 0;) {
        const TokenTag tag = tokens_[k].kind.tag;
        if (tag != TokenTag::Newline && tag != TokenTag::Comment) return &tokens_[k];
    }
    return nullptr;
}

std::optional<TokenPosition> Parser::unclosed_brace() const {
    // The brace a '}' is missing for: where a later '}' stands left of the
    // indentation of the line that opened the block it closed, the trader
    // meant it for an outer block, so the inner one is the unclosed one;
    // else the innermost brace still open.
    struct Open {
        TokenPosition at;
        std::uint64_t indent;
    };
    // Example: "Tick() {" at column 1, then "if (x) {" at column 5, then a single '}' at column 1.
    // That brace pops the if block but stands left of its indent of 5, so outdented becomes the
    // if's brace. The Tick brace is still open at the end, and the if's brace is the one returned.
    std::vector<Open> open;
    std::optional<TokenPosition> outdented;
    std::uint64_t line = 0, indent = 1;
    for (std::size_t k = 0; k < current_ && k < tokens_.size(); ++k) {
        const Token& t = tokens_[k];
        if (t.kind.is(TokenTag::Newline)) continue;
        // Only a brace that begins its line says something about indentation; one that closes a
        // block on the line it was opened is not compared.
        const bool first_on_line = t.position.line != line;
        if (first_on_line) {
            line = t.position.line;
            indent = t.position.column;
        }
        if (t.kind.is(TokenTag::LeftBrace)) {
            open.push_back({t.position, indent});
        } else if (t.kind.is(TokenTag::RightBrace) && !open.empty()) {
            // Only the first outdented brace is kept, since the ones after it are paired off by
            // one as a result. It must be read before pop_back removes the entry.
            if (!outdented && first_on_line && t.position.column < open.back().indent) outdented = open.back().at;
            open.pop_back();
        }
    }
    // When every brace has its partner there is nothing to report, even if one was found
    // outdented.
    if (open.empty()) return std::nullopt;
    return outdented ? outdented : std::optional<TokenPosition>(open.back().at);
}

std::optional<TokenPosition> Parser::unclosed_paren() const {
    // Pairs parentheses from the start of the text up to the cursor and returns the innermost one
    // left open. A stray ')' with nothing open is ignored so that it cannot upset later pairs.
    std::vector<TokenPosition> open;
    for (std::size_t k = 0; k < current_ && k < tokens_.size(); ++k) {
        const Token& t = tokens_[k];
        if (t.kind.is(TokenTag::LeftParen)) open.push_back(t.position);
        else if (t.kind.is(TokenTag::RightParen) && !open.empty()) open.pop_back();
    }
    if (open.empty()) return std::nullopt;
    return open.back();
}

ParseResult<Token> Parser::expect_after_newlines(TokenTag tag) {
    skip_newlines();
    return expect(tag);
}

bool Parser::match_after_newlines(TokenTag tag) {
    // Puts the cursor back when the token is not there, so that skipped line breaks and comments
    // can still be used, for instance as an enum member's description.
    std::size_t saved = current_;
    skip_newlines();
    if (match_token(tag)) return true;
    current_ = saved;
    return false;
}

// Does not consume the token, but on success the cursor has moved past the line breaks and stands
// on it; only a failed check leaves the cursor where it was.
bool Parser::check_after_newlines(TokenTag tag) {
    std::size_t saved = current_;
    skip_newlines();
    if (at(tag)) return true;
    current_ = saved;
    return false;
}

bool Parser::check_semicolon() const { return at(TokenTag::Semicolon); }

// Lets words that the lexer marks as keywords serve as names where the grammar asks for one. It
// consumes the token and returns the spelling from this table; for other tokens it returns nothing
// and the cursor stays. Words outside the table, such as the Signal and Position types, remain
// reserved.
std::optional<std::string> Parser::classify_identifier() {
    const char* name = nullptr;
    TokenTag t = tokens_[current_].kind.tag;
    switch (t) {
        case TokenTag::Color: name = "color"; break;
        case TokenTag::Default: name = "default"; break;
        case TokenTag::State: name = "state"; break;
        case TokenTag::Strategy: name = "strategy"; break;
        case TokenTag::Indicator: name = "indicator"; break;
        case TokenTag::Parameters: name = "parameters"; break;
        case TokenTag::Version: name = "version"; break;
        case TokenTag::Author: name = "author"; break;
        case TokenTag::Description: name = "description"; break;
        case TokenTag::Initialize: name = "Init"; break;
        case TokenTag::Shutdown: name = "shutdown"; break;
        case TokenTag::Exit: name = "Exit"; break;
        case TokenTag::Price: name = "price"; break;
        case TokenTag::Volume:
        case TokenTag::Vol: name = "volume"; break;
        case TokenTag::Open: name = "open"; break;
        case TokenTag::High: name = "high"; break;
        case TokenTag::Low: name = "low"; break;
        case TokenTag::Close: name = "close"; break;
        case TokenTag::Time: name = "time"; break;
        case TokenTag::Length: name = "length"; break;
        case TokenTag::Buy: name = "buy"; break;
        case TokenTag::Sell: name = "sell"; break;
        case TokenTag::ClosePosition: name = "close_position"; break;
        case TokenTag::Hold: name = "hold"; break;
        case TokenTag::Cancel: name = "cancel"; break;
        case TokenTag::StopLoss: name = "stop_loss"; break;
        case TokenTag::TakeProfit: name = "take_profit"; break;
        case TokenTag::TrailingStop: name = "trailing_stop"; break;
        default:
            // This range test relies on the timeframe tags standing side by side in TokenTag from
            // M1 to MO6; a tag inserted between them would become a usable name.
            if (t >= TokenTag::M1 && t <= TokenTag::MO6) {
                ++current_;
                return std::string(tag_name(t));
            }
            return std::nullopt;
    }
    ++current_;
    return std::string(name);
}

ParseResult<std::string> Parser::expect_name(const std::string& message) {
    // Line breaks and comments are consumed even when no name follows, so the error points at the
    // offending token and not at the break before it.
    skip_newlines();
    if (at(TokenTag::Identifier)) {
        ++current_;
        return tokens_[current_ - 1].kind.text;
    }
    if (auto name = classify_identifier()) return std::move(*name);
    return std::unexpected(ParseError::with_message(ParseErrorKind::InvalidTradingSyntax, message,
                                                    tokens_[current_].position));
}

ParseError Parser::too_deep() {
    // Leaves a mark for recover, which then skips to the end of the blocks the item had opened
    // instead of reporting the errors that would follow from stopping halfway.
    too_deep_ = true;
    return ParseError::with_message(
        ParseErrorKind::Generic,
        "Nesting too deep: more than " + std::to_string(kMaxNestingDepth) + " levels",
        tokens_[current_].position);
}

// ---------------------------------------------------------------- expressions

namespace {
ParseError unexpected_token_message(const Token& t) {
    return ParseError::with_message(ParseErrorKind::InvalidExpression,
                                    unexpected_text(t.kind), t.position);
}
}  // namespace

ParseResult<Expression> Parser::parse_expression() {
    // One level per real nesting: a parenthesis, a call's arguments, an index,
    // a literal's elements. Chains (a + b + c, a.b().c) stay at one level.
    Depth depth(*this);
    if (!depth.ok()) return std::unexpected(too_deep());
    auto target = parse_ternary();
    if (!target) return target;

    // "=", "+=" and "-=" may begin a continuation line, so they are looked for after the line
    // breaks; "*=", "/=" and "%=" count only directly after the target, which is why the cursor
    // goes back before the second switch.
    std::optional<AssignmentOperator> op;
    std::size_t saved = current_;
    skip_newlines();
    switch (tokens_[current_].kind.tag) {
        case TokenTag::Assign: op = AssignmentOperator::Assign; break;
        case TokenTag::PlusAssign: op = AssignmentOperator::AddAssign; break;
        case TokenTag::MinusAssign: op = AssignmentOperator::SubtractAssign; break;
        default:
            current_ = saved;
            switch (tokens_[current_].kind.tag) {
                case TokenTag::MultiplyAssign: op = AssignmentOperator::MultiplyAssign; break;
                case TokenTag::DivideAssign: op = AssignmentOperator::DivideAssign; break;
                case TokenTag::ModuloAssign: op = AssignmentOperator::ModuloAssign; break;
                default: return target;
            }
    }
    advance();
    // Recursion makes assignment associate to the right: a = b = c is a = (b = c). The outer Depth
    // is still alive here, so each further link uses up one nesting level.
    auto value = parse_expression();
    if (!value) return value;
    return Expression(Assignment{*op, box(std::move(*target)), box(std::move(*value))});
}

ParseResult<Expression> Parser::parse_ternary() {
    Depth depth(*this, false);
    auto condition = parse_binary(3);
    if (!condition) return condition;
    // Tested without skipping line breaks, so the '?' must follow its condition directly.
    if (!at(TokenTag::Question)) return condition;
    advance();
    auto then_value = parse_expression();
    if (!then_value) return then_value;
    if (auto c = expect(TokenTag::Colon); !c) return std::unexpected(std::move(c.error()));
    // The else part is read by recursion, so it is counted by hand: a ? b : c ? d : e becomes a ?
    // b : (c ? d : e), one level deeper for each link.
    if (!depth.add()) return std::unexpected(too_deep());
    auto else_value = parse_ternary();
    if (!else_value) return else_value;
    return Expression(Ternary{box(std::move(*condition)), box(std::move(*then_value)),
                              box(std::move(*else_value))});
}

namespace {
// Binary operators by level: 3 or, 4 and, 5 equality, 6 comparison,
// 7 additive, 8 multiplicative; all associate to the left.
struct BinaryLevel {
    int level;
    BinaryOperator op;
};
std::optional<BinaryLevel> binary_operator(TokenTag t) {
    switch (t) {
        case TokenTag::Or: return BinaryLevel{3, BinaryOperator::Or};
        case TokenTag::And: return BinaryLevel{4, BinaryOperator::And};
        case TokenTag::Equal: return BinaryLevel{5, BinaryOperator::Equal};
        case TokenTag::NotEqual: return BinaryLevel{5, BinaryOperator::NotEqual};
        case TokenTag::Less: return BinaryLevel{6, BinaryOperator::Less};
        case TokenTag::Greater: return BinaryLevel{6, BinaryOperator::Greater};
        case TokenTag::LessEqual: return BinaryLevel{6, BinaryOperator::LessEqual};
        case TokenTag::GreaterEqual: return BinaryLevel{6, BinaryOperator::GreaterEqual};
        case TokenTag::Plus: return BinaryLevel{7, BinaryOperator::Add};
        case TokenTag::Minus: return BinaryLevel{7, BinaryOperator::Subtract};
        case TokenTag::Multiply: return BinaryLevel{8, BinaryOperator::Multiply};
        case TokenTag::Divide: return BinaryLevel{8, BinaryOperator::Divide};
        case TokenTag::Modulo: return BinaryLevel{8, BinaryOperator::Modulo};
        default: return std::nullopt;
    }
}
}  // namespace

// One loop for the six binary levels (precedence climbing): each operator
// may start a continuation line; when the token after the trivia is no
// operator of a level at least `min_level`, the trivia is given back.
ParseResult<Expression> Parser::parse_binary(int min_level) {
    auto left = parse_unary();
    if (!left) return left;
    while (true) {
        std::size_t saved = current_;
        skip_newlines();
        auto op = binary_operator(tokens_[current_].kind.tag);
        if (!op || op->level < min_level) {
            current_ = saved;
            return left;
        }
        advance();
        // Asking for one level higher is what makes equal operators group to the left. In a - b -
        // c the right side is read with level 8, stops at the second '-' (level 7), and the loop
        // builds (a - b) - c. In a + b * c the '*' has level 8, so b * c becomes the right side.
        // With six levels this recursion is shallow and needs no Depth of its own.
        auto right = parse_binary(op->level + 1);
        if (!right) return right;
        left = Expression(Binary{op->op, box(std::move(*left)), box(std::move(*right))});
    }
}

ParseResult<Expression> Parser::parse_unary() {
    // Only an operator nests; a plain operand is not a level of its own.
    Depth depth(*this, false);
    std::optional<UnaryOperator> op;
    switch (tokens_[current_].kind.tag) {
        case TokenTag::Plus: op = UnaryOperator::Plus; break;
        case TokenTag::Minus: op = UnaryOperator::Minus; break;
        case TokenTag::Not: op = UnaryOperator::Not; break;
        case TokenTag::Increment: op = UnaryOperator::PreIncrement; break;
        case TokenTag::Decrement: op = UnaryOperator::PreDecrement; break;
        default: return parse_postfix();
    }
    advance();
    // Every prefix operator recurses once, so "- - - x" takes three levels; without the count a
    // long run of operators could exhaust the call stack.
    if (!depth.add()) return std::unexpected(too_deep());
    auto operand = parse_unary();
    if (!operand) return operand;
    return Expression(Unary{*op, box(std::move(*operand))});
}

namespace {
// Decides by name whether a call reads a chart series. parse_primary has already turned keyword
// tokens such as close into plain names, so comparing texts is enough here.
std::optional<SeriesField> series_field(const Expression& e) {
    const auto* id = e.as<IdentifierRef>();
    if (!id) return std::nullopt;
    const std::string& n = id->name;
    if (n == "open") return SeriesField::Open;
    if (n == "high") return SeriesField::High;
    if (n == "low") return SeriesField::Low;
    if (n == "close") return SeriesField::Close;
    if (n == "volume" || n == "vol") return SeriesField::Volume;
    if (n == "time" || n == "Time") return SeriesField::Time;
    return std::nullopt;
}
}  // namespace

ParseResult<Expression> Parser::parse_postfix() {
    // A parenthesised name is not a type name: (a) { x: 1 } is no object literal.
    std::size_t start = current_;
    while (token_at(start).kind.tag == TokenTag::Newline || token_at(start).kind.tag == TokenTag::Comment)
        ++start;
    // Must be settled before parse_primary runs, because that returns a parenthesised expression
    // without any trace of its parentheses.
    bool bare_name = token_at(start).kind.tag != TokenTag::LeftParen;
    auto expr = parse_primary();
    if (!expr) return expr;
    while (true) {
        std::size_t saved = current_;
        skip_newlines();
        TokenTag t = tokens_[current_].kind.tag;
        if (t != TokenTag::LeftParen && t != TokenTag::LeftBracket && t != TokenTag::Dot &&
            t != TokenTag::LeftBrace && t != TokenTag::Increment && t != TokenTag::Decrement) {
            // No suffix follows, so the line breaks are given back. Where one does follow, even on
            // a later line, it belongs to this expression.
            current_ = saved;
            return expr;
        }
        advance();
        switch (t) {
            case TokenTag::LeftParen: {
                std::vector<Expression> args;
                skip_newlines();
                if (!at(TokenTag::RightParen)) {
                    // A comma must be followed by another argument: f(a, b) is accepted, while
                    // f(a, ) fails in parse_expression at the ')'.
                    while (true) {
                        auto arg = parse_expression();
                        if (!arg) return arg;
                        args.push_back(std::move(*arg));
                        skip_newlines();
                        if (!match_token(TokenTag::Comma)) break;
                    }
                }
                skip_newlines();
                if (auto r = expect(TokenTag::RightParen); !r)
                    return std::unexpected(std::move(r.error()));
                // close(n) is the chart's bar n back; with a symbol and a
                // timeframe it is a call of the function of that name.
                if (auto field = series_field(*expr); field && args.size() <= 1) {
                    // close() leaves bars_back unset and close(3) stores 3. The name without
                    // parentheses stays an IdentifierRef.
                    SeriesAccess access{*field, std::nullopt};
                    if (!args.empty()) access.bars_back = box(std::move(args.front()));
                    expr = Expression(std::move(access));
                } else {
                    expr = Expression(FunctionCall{box(std::move(*expr)), std::move(args)});
                }
                break;
            }
            case TokenTag::LeftBracket: {
                skip_newlines();
                Expression index;
                if (match_token(TokenTag::RightBracket)) {
                    // Empty brackets stand for index 0, so a[] reads like a[0]; the literal has no
                    // position because nothing was written there.
                    index = Expression(NumberLiteral{0.0, std::nullopt});
                } else {
                    auto i = parse_expression();
                    if (!i) return i;
                    skip_newlines();
                    if (auto r = expect(TokenTag::RightBracket); !r)
                        return std::unexpected(std::move(r.error()));
                    index = std::move(*i);
                }
                expr = Expression(Index{box(std::move(*expr)), box(std::move(index))});
                break;
            }
            case TokenTag::Dot: {
                // Taken before expect_name skips line breaks, so it is the token right after the
                // dot. The name hides the at() method inside this case.
                const TokenPosition at = tokens_[std::min(current_, tokens_.size() - 1)].position;
                auto member = expect_name("Expected member name after '.'");
                if (!member) return std::unexpected(std::move(member.error()));
                expr = Expression(MemberAccess{box(std::move(*expr)), std::move(*member), at});
                break;
            }
            case TokenTag::LeftBrace: {
                const auto* id = expr->as<IdentifierRef>();
                if (!id || !bare_name)
                    return std::unexpected(ParseError::with_message(
                        ParseErrorKind::InvalidExpression,
                        "Object literal initialization must follow a struct/type name",
                        tokens_[current_].position));
                // The type name is copied because id points into expr, which is replaced by the
                // finished object below.
                ObjectLiteral object{id->name, {}};
                skip_newlines();
                if (!at(TokenTag::RightBrace)) {
                    while (true) {
                        auto name = expect_name("Expected field name in object literal");
                        if (!name) return std::unexpected(std::move(name.error()));
                        skip_newlines();
                        if (auto c = expect(TokenTag::Colon); !c)
                            return std::unexpected(std::move(c.error()));
                        auto value = parse_expression();
                        if (!value) return value;
                        object.fields.emplace_back(std::move(*name), std::move(*value));
                        skip_newlines();
                        if (!match_token(TokenTag::Comma)) break;
                        skip_newlines();
                        // A comma before the closing brace is allowed here, unlike in call
                        // arguments and array literals.
                        if (at(TokenTag::RightBrace)) break;
                    }
                }
                skip_newlines();
                if (auto r = expect(TokenTag::RightBrace); !r)
                    return std::unexpected(std::move(r.error()));
                expr = Expression(std::move(object));
                break;
            }
            case TokenTag::Increment:
                expr = Expression(Unary{UnaryOperator::PostIncrement, box(std::move(*expr))});
                break;
            // The filter at the top of the loop lets six tags through and the other five are
            // handled above, so this can only be Decrement.
            default:
                expr = Expression(Unary{UnaryOperator::PostDecrement, box(std::move(*expr))});
                break;
        }
    }
}

ParseResult<Expression> Parser::parse_primary() {
    skip_newlines();
    // The reference stays usable after advance, which moves the index and does not touch the token
    // list.
    const Token& t = tokens_[current_];
    switch (t.kind.tag) {
        case TokenTag::Number:
            advance();
            return Expression(NumberLiteral{t.kind.number, t.position});
        case TokenTag::StringLiteral:
            advance();
            return Expression(TextLiteral{t.kind.text, t.position});
        case TokenTag::Boolean:
            advance();
            return Expression(BoolLiteral{t.kind.boolean, t.position});
        case TokenTag::Identifier:
            advance();
            return Expression(IdentifierRef{t.kind.text, t.position});
        case TokenTag::LeftParen: {
            advance();
            auto inner = parse_expression();
            if (!inner) return inner;
            if (auto r = expect(TokenTag::RightParen); !r)
                return std::unexpected(std::move(r.error()));
            // Parentheses get no node of their own; the shape of the tree already records the
            // grouping.
            return inner;
        }
        case TokenTag::LeftBracket: {
            advance();
            ArrayLiteral array;
            skip_newlines();
            if (!at(TokenTag::RightBracket)) {
                while (true) {
                    auto e = parse_expression();
                    if (!e) return e;
                    array.elements.push_back(std::move(*e));
                    skip_newlines();
                    if (!match_token(TokenTag::Comma)) break;
                }
            }
            skip_newlines();
            if (auto r = expect(TokenTag::RightBracket); !r)
                return std::unexpected(std::move(r.error()));
            return Expression(std::move(array));
        }
        default: break;
    }
    TokenPosition position = t.position;
    // Words such as close or M1 arrive as keyword tokens and become ordinary names here. A failed
    // lookup consumes nothing, and the error names the token first looked at.
    if (auto name = classify_identifier()) return Expression(IdentifierRef{std::move(*name), position});
    return std::unexpected(unexpected_token_message(t));
}

}  // namespace zz::dsl
