/*
 * Recursive-descent parsing of types and statements: it reads tokens_ through the shared index
 * current_ and builds Statement trees. parse_statement is the hub; it first tests whether a
 * declaration starts here, then chooses a parser by the token's tag, and compound statements come
 * back to it through parse_body, parse_block_statement or parse_statement_list. The parsers for
 * keyword statements step over their first token unchecked, so they may be called only when
 * current_ stands on it. Failures travel up as the unexpected side of ParseResult, and each caller
 * returns at the first one. Newlines are tokens here, so they are skipped by hand wherever a
 * statement may run over several lines.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "dsl/parser_internal.hpp"

namespace zz::dsl {

// Reads exactly one token as a type. On failure current_ has not moved, so the caller still stands
// on the offending token.
ParseResult<DeclaredType> Parser::parse_type() {
    const Token& t = tokens_[current_];
    DeclaredType type;
    switch (t.kind.tag) {
        case TokenTag::Int: type = TypeKind::Int; break;
        case TokenTag::Double: type = TypeKind::Double; break;
        case TokenTag::Bool: type = TypeKind::Bool; break;
        case TokenTag::String: type = TypeKind::String; break;
        case TokenTag::Enum: type = TypeKind::Enum; break;
        case TokenTag::Color: type = TypeKind::Color; break;
        case TokenTag::Timeframe: type = TypeKind::Timeframe; break;
        case TokenTag::Void: type = TypeKind::Void; break;
        case TokenTag::Auto: type = TypeKind::Auto; break;
        case TokenTag::Price: type = TypeKind::Price; break;
        case TokenTag::Volume: type = TypeKind::Volume; break;
        // Both spellings give the same type, so later stages cannot tell them apart.
        case TokenTag::Timestamp:
        case TokenTag::Datetime: type = TypeKind::Datetime; break;
        case TokenTag::Signal: type = TypeKind::Signal; break;
        case TokenTag::Position: type = TypeKind::Position; break;
        // Any identifier is accepted as a type name, with no check here that such a type exists.
        // Callers that must tell a type from an expression have to decide before calling, as
        // parse_statement does with named_type_declaration_ahead.
        case TokenTag::Identifier: type = DeclaredType::named(t.kind.text); break;
        case TokenTag::Eof:
            return std::unexpected(ParseError::unexpected_eof(
                {TokenKind(TokenTag::Int), TokenKind(TokenTag::Double), TokenKind(TokenTag::Bool),
                 TokenKind(TokenTag::String)},
                t.position));
        default:
            return std::unexpected(ParseError::with_message(
                ParseErrorKind::InvalidVariableDeclaration,
                "expected a type, found " + kind_words(t.kind), t.position));
    }
    advance();
    return type;
}

// Wraps the type in a series when the keyword precedes it; newlines may stand between the two.
// parse_try also uses this for the type in a catch clause.
ParseResult<DeclaredType> Parser::parse_param_type() {
    bool series = match_token(TokenTag::Series);
    skip_newlines();
    auto type = parse_type();
    if (!type) return type;
    if (series) return DeclaredType::series(std::move(*type));
    return type;
}

namespace {

// Words that never start a declaration of a named type.
constexpr std::array<std::string_view, 28> kNotTypeNames = {
    "if",   "for",    "try",    "low",     "sum",      "avg",         "max",
    "min",  "abs",    "sin",    "cos",     "log",      "exp",         "pow",
    "open", "high",   "sqrt",   "while",   "break",    "catch",       "throw",
    "close", "return", "volume", "length", "finally", "continue",    "create_array",
};

// An empty name counts as lower case here but not as upper case below. Only ASCII letters are
// tested, so a name starting with an underscore is neither.
bool starts_lower(const std::string& s) {
    return s.empty() || (s[0] >= 'a' && s[0] <= 'z');
}
bool starts_upper(const std::string& s) { return !s.empty() && s[0] >= 'A' && s[0] <= 'Z'; }

}  // namespace

// Decides by lookahead alone, without moving current_, whether two identifiers in a row are a type
// and a variable. `order o = 1` passes because of the `=`; `Order o, p` passes because the first
// name is capitalised; `order o, p` does not. Newlines between the tokens are ignored, so the pair
// may be split over lines.
bool Parser::named_type_declaration_ahead() const {
    const Token& t = tokens_[current_];
    if (t.kind.tag != TokenTag::Identifier) return false;
    if (std::find(kNotTypeNames.begin(), kNotTypeNames.end(), t.kind.text) != kNotTypeNames.end())
        return false;
    std::size_t i = current_ + 1;
    while (token_at(i).kind.tag == TokenTag::Newline && i < tokens_.size()) ++i;
    const Token& u = token_at(i);
    // The second name must not start with a capital, digit or underscore, so `Order Total = 1` is
    // not taken as a declaration.
    if (u.kind.tag != TokenTag::Identifier || !starts_lower(u.kind.text)) return false;
    std::size_t j = i + 1;
    while (token_at(j).kind.tag == TokenTag::Newline && j < tokens_.size()) ++j;
    TokenTag after = j < tokens_.size() ? tokens_[j].kind.tag : TokenTag::Eof;
    // These followers settle it whatever the case of the type name. With any other follower, or
    // none, the capital letter on the type name decides.
    if (j < tokens_.size() && (after == TokenTag::Assign || after == TokenTag::LeftBracket ||
                               after == TokenTag::Semicolon || after == TokenTag::Dot))
        return true;
    return starts_upper(t.kind.text);
}

ParseResult<Statement> Parser::parse_statement() {
    // Nested statements re-enter this function, so the depth test comes before any token is read
    // or any further descent is made.
    Depth depth(*this);
    if (!depth.ok()) return std::unexpected(too_deep());
    skip_newlines();
    const Token& t = tokens_[current_];
    TokenTag tag = t.kind.tag;
    if (is_type_keyword(tag) || tag == TokenTag::Static || tag == TokenTag::State ||
        tag == TokenTag::Series)
        return parse_variable_declaration();
    // Must come before the switch: an identifier has no case there and would fall to the default,
    // which reads it as an expression.
    if (named_type_declaration_ahead()) return parse_variable_declaration();
    switch (tag) {
        // An empty statement becomes the literal true as an expression, so callers always get a
        // real node. In `while (x) ;` that literal is the body.
        case TokenTag::Semicolon:
            advance();
            return Statement(ExpressionStatement{Expression(BoolLiteral{true, std::nullopt})},
                             t.position);
        case TokenTag::If: return parse_if();
        case TokenTag::While: return parse_while();
        case TokenTag::For: return parse_for();
        case TokenTag::LeftBrace: return parse_block_statement();
        case TokenTag::Return: return parse_return();
        case TokenTag::Break:
            advance();
            match_token(TokenTag::Semicolon);
            return Statement(BreakStatement{}, t.position);
        case TokenTag::Continue:
            advance();
            match_token(TokenTag::Semicolon);
            return Statement(ContinueStatement{}, t.position);
        case TokenTag::Try: return parse_try();
        case TokenTag::Throw: return parse_throw();
        // Also reached by tokens that cannot start a statement, such as a stray closing brace; the
        // failed expression then yields the error.
        default: return parse_expression_statement();
    }
}

// The body of an if, else, while or for: its braces are the statement's own
// level, not one more.
ParseResult<Statement> Parser::parse_body() {
    skip_newlines();
    if (at(TokenTag::LeftBrace)) return parse_block_statement();
    return parse_statement();
}

// Reads an optional static or state, an optional series, a type, then one or more comma-separated
// names ended by a semicolon. `int a = 1, b[3];` gives a list of two: an int a with an initial
// value, and b as an array of 3 ints.
ParseResult<Statement> Parser::parse_variable_declaration() {
    const TokenPosition first = tokens_[current_].position;
    bool is_static = false;
    // The short circuit takes at most one of the two words. If both are written, the second
    // reaches parse_type and is rejected.
    if (match_token(TokenTag::Static) || match_token(TokenTag::State)) is_static = true;
    bool series = match_token(TokenTag::Series);
    skip_newlines();
    auto base = parse_type();
    if (!base) return std::unexpected(std::move(base.error()));

    std::vector<Statement> declarations;
    while (true) {
        skip_newlines();
        const TokenPosition name_position = tokens_[current_].position;
        std::string name;
        if (at(TokenTag::Identifier)) {
            name = tokens_[current_].kind.text;
            advance();
        } else if (auto kw = classify_identifier()) {
            // Some keywords may serve as variable names. Unlike the branch above there is no
            // advance here, so classify_identifier is relied on to have stepped past the word.
            name = std::move(*kw);
        } else {
            const Token& t = tokens_[current_];
            return std::unexpected(ParseError::with_message(
                ParseErrorKind::InvalidVariableDeclaration,
                keyword_spelling(t.kind.tag).empty() ? std::string("Expected variable name after type")
                                                     : reserved_word_text(t.kind.tag),
                t.position));
        }

        skip_newlines();
        bool suffix = false;
        std::optional<Expression> size;
        if (match_token(TokenTag::LeftBracket)) {
            suffix = true;
            skip_newlines();
            // Empty brackets are allowed and leave size unset, which gives an array type without a
            // length.
            if (!match_token(TokenTag::RightBracket)) {
                auto s = parse_expression();
                if (!s) return std::unexpected(std::move(s.error()));
                if (auto r = expect(TokenTag::RightBracket); !r)
                    return std::unexpected(std::move(r.error()));
                size = std::move(*s);
            }
        }

        DeclaredType type;
        // series takes precedence over brackets: with both present the type is a series of the
        // base, and the size does not enter it. The base is copied, not moved, because the next
        // name after a comma needs it again.
        if (series) {
            type = DeclaredType::series(*base);
        } else if (suffix) {
            // Only a number literal can supply a length. `b[3]` is an array of 3, while `b[n]`
            // parses but gets a type with no length, like `b[]`.
            std::optional<std::uint64_t> n;
            if (size)
                if (const auto* lit = size->as<NumberLiteral>()) n = to_u64(lit->value);
            type = DeclaredType::array(n, *base);
        } else {
            type = *base;
        }

        skip_newlines();
        std::optional<Expression> initial;
        if (match_token(TokenTag::Assign)) {
            skip_newlines();
            auto v = parse_expression();
            if (!v) return std::unexpected(std::move(v.error()));
            initial = std::move(*v);
        }
        declarations.emplace_back(
            VariableDeclaration{std::move(name), std::move(type), std::move(initial), is_static},
            name_position);

        skip_newlines();
        if (match_token(TokenTag::Comma)) {
            skip_newlines();
            continue;
        }
        skip_newlines();
        // The semicolon is required here, whereas break, continue, throw and expression statements
        // accept its absence.
        if (auto r = expect(TokenTag::Semicolon); !r) return std::unexpected(std::move(r.error()));
        break;
    }
    // A single declaration is returned bare, positioned at its name; a list is positioned at the
    // first token of the whole declaration.
    if (declarations.size() == 1) return std::move(declarations.front());
    return Statement(DeclarationList{std::move(declarations)}, first);
}

ParseResult<Statement> Parser::parse_if() {
    // An else-if chain is read in one loop at one level and linked from its
    // end, so a long chain is no deeper than a single if.
    struct Link {
        TokenPosition position;
        Expression condition;
        Statement then_branch;
    };
    std::vector<Link> links;
    // The else part of the next statement to be built; it stays empty when the chain has no final
    // else.
    std::optional<Box<Statement>> tail;
    while (true) {
        const TokenPosition position = tokens_[current_].position;
        advance();
        if (auto r = expect(TokenTag::LeftParen); !r) return std::unexpected(std::move(r.error()));
        auto condition = parse_expression();
        if (!condition) return std::unexpected(std::move(condition.error()));
        if (auto r = expect(TokenTag::RightParen); !r) return std::unexpected(std::move(r.error()));
        skip_newlines();
        auto then_branch = parse_body();
        if (!then_branch) return then_branch;
        links.push_back(Link{position, std::move(*condition), std::move(*then_branch)});
        if (!match_after_newlines(TokenTag::Else)) break;
        skip_newlines();
        // The `if` is left unread, because the top of the loop steps over it as the start of the
        // next link.
        if (at(TokenTag::If)) continue;
        auto else_branch = parse_body();
        if (!else_branch) return else_branch;
        tail = box(std::move(*else_branch));
        break;
    }
    // Folds the links from last to first. For `if (a) x else if (b) y else z`, tail starts as z;
    // the first pass builds the b statement with z as its else, and the second builds the a
    // statement with that as its else.
    while (true) {
        Link& link = links.back();
        Statement s(IfStatement{std::move(link.condition), box(std::move(link.then_branch)), std::move(tail)},
                    link.position);
        // link refers to the element removed here, so the statement must be complete before the
        // pop.
        links.pop_back();
        if (links.empty()) return s;
        tail = box(std::move(s));
    }
}

ParseResult<Statement> Parser::parse_while() {
    const TokenPosition position = tokens_[current_].position;
    advance();
    if (auto r = expect(TokenTag::LeftParen); !r) return std::unexpected(std::move(r.error()));
    auto condition = parse_expression();
    if (!condition) return std::unexpected(std::move(condition.error()));
    if (auto r = expect(TokenTag::RightParen); !r) return std::unexpected(std::move(r.error()));
    skip_newlines();
    auto body = parse_body();
    // The body's result already has this function's return type and can be passed on as it is; the
    // condition's has another type, so its error is wrapped anew.
    if (!body) return body;
    return Statement(WhileStatement{std::move(*condition), box(std::move(*body))}, position);
}

ParseResult<Statement> Parser::parse_for() {
    const TokenPosition position = tokens_[current_].position;
    advance();
    if (auto r = expect(TokenTag::LeftParen); !r) return std::unexpected(std::move(r.error()));
    skip_newlines();
    ForStatement s;
    // An empty first clause is just its semicolon. Otherwise the clause goes through
    // parse_statement, which allows a declaration and takes the semicolon itself, so none is
    // expected afterwards.
    if (!match_token(TokenTag::Semicolon)) {
        auto init = parse_statement();
        if (!init) return init;
        s.init = box(std::move(*init));
    }
    skip_newlines();
    // An empty condition or update stays unset. `for (;;)` therefore sets none of the three
    // clauses, only the body.
    if (!at(TokenTag::Semicolon)) {
        auto c = parse_expression();
        if (!c) return std::unexpected(std::move(c.error()));
        s.condition = std::move(*c);
    }
    skip_newlines();
    if (auto r = expect(TokenTag::Semicolon); !r) return std::unexpected(std::move(r.error()));
    skip_newlines();
    if (!at(TokenTag::RightParen)) {
        auto u = parse_expression();
        if (!u) return std::unexpected(std::move(u.error()));
        s.update = std::move(*u);
    }
    skip_newlines();
    if (auto r = expect(TokenTag::RightParen); !r) return std::unexpected(std::move(r.error()));
    skip_newlines();
    auto body = parse_body();
    if (!body) return body;
    s.body = box(std::move(*body));
    return Statement(std::move(s), position);
}

ParseResult<Statement> Parser::parse_block_statement() {
    const TokenPosition position = tokens_[current_].position;
    advance();
    Block block;
    // Stopping at the end of input keeps an unclosed block from looping on; the expect below then
    // reports the missing brace.
    while (!at(TokenTag::RightBrace) && !at_end()) {
        // Skipped here rather than left to parse_statement, which would otherwise be called for
        // the blank line before a closing brace and fail on the brace.
        if (at(TokenTag::Newline) || at(TokenTag::Comment)) {
            advance();
            continue;
        }
        auto s = parse_statement();
        if (!s) return s;
        block.statements.push_back(std::move(*s));
    }
    if (auto r = expect(TokenTag::RightBrace); !r) return std::unexpected(std::move(r.error()));
    return Statement(std::move(block), position);
}

ParseResult<Statement> Parser::parse_return() {
    const TokenPosition position = tokens_[current_].position;
    advance();
    // A value may start on a later line: `return` followed by a newline and `x;` returns x.
    skip_newlines();
    if (match_token(TokenTag::Semicolon)) return Statement(ReturnStatement{}, position);
    // A bracket right after return is always read as a list of values, never as the start of an
    // expression, so only newlines may stand between the closing bracket and the semicolon.
    if (match_token(TokenTag::LeftBracket)) {
        ReturnList list;
        skip_newlines();
        if (!at(TokenTag::RightBracket)) {
            while (true) {
                auto v = parse_expression();
                if (!v) return std::unexpected(std::move(v.error()));
                list.values.push_back(std::move(*v));
                skip_newlines();
                if (!match_token(TokenTag::Comma)) break;
                skip_newlines();
                // Allows a trailing comma: `[a, b,]` holds two values.
                if (at(TokenTag::RightBracket)) break;
            }
        }
        skip_newlines();
        if (auto r = expect(TokenTag::RightBracket); !r)
            return std::unexpected(std::move(r.error()));
        skip_newlines();
        if (auto r = expect(TokenTag::Semicolon); !r) return std::unexpected(std::move(r.error()));
        return Statement(std::move(list), position);
    }
    auto v = parse_expression();
    if (!v) return std::unexpected(std::move(v.error()));
    skip_newlines();
    if (auto r = expect(TokenTag::Semicolon); !r) return std::unexpected(std::move(r.error()));
    return Statement(ReturnStatement{std::move(*v)}, position);
}

ParseResult<Statement> Parser::parse_try() {
    advance();
    TryStatement s;
    // Reads a braced body as a plain list of statements, the form the try, catch and finally
    // fields take, rather than as a Block statement.
    auto braced_list = [&]() -> ParseResult<std::vector<Statement>> {
        if (auto r = expect(TokenTag::LeftBrace); !r) return std::unexpected(std::move(r.error()));
        auto list = parse_statement_list();
        if (!list) return list;
        if (auto r = expect(TokenTag::RightBrace); !r) return std::unexpected(std::move(r.error()));
        return list;
    };
    skip_newlines();
    auto body = braced_list();
    if (!body) return std::unexpected(std::move(body.error()));
    s.try_body = std::move(*body);
    while (true) {
        // Finding out whether a catch or finally follows means skipping newlines. If neither does,
        // the index is put back so that those newlines stay for the caller.
        std::size_t saved = current_;
        skip_newlines();
        if (match_token(TokenTag::Catch)) {
            CatchClause clause;
            skip_newlines();
            if (auto r = expect(TokenTag::LeftParen); !r)
                return std::unexpected(std::move(r.error()));
            // `catch ()` leaves both type and variable unset. In `catch (Foo e)` Foo is the type
            // and e the variable; a lone name, as in `catch (e)`, is read as the type.
            if (!at(TokenTag::RightParen)) {
                auto type = parse_param_type();
                if (!type) return std::unexpected(std::move(type.error()));
                clause.exception_type = std::move(*type);
                if (at(TokenTag::Identifier)) {
                    clause.variable = tokens_[current_].kind.text;
                    advance();
                }
            }
            skip_newlines();
            if (auto r = expect(TokenTag::RightParen); !r)
                return std::unexpected(std::move(r.error()));
            skip_newlines();
            auto cbody = braced_list();
            if (!cbody) return std::unexpected(std::move(cbody.error()));
            clause.body = std::move(*cbody);
            s.catch_clauses.push_back(std::move(clause));
            continue;
        }
        // finally ends the loop, so no catch after it can join this statement. Neither clause is
        // required: a bare try block is accepted.
        if (match_token(TokenTag::Finally)) {
            skip_newlines();
            auto fbody = braced_list();
            if (!fbody) return std::unexpected(std::move(fbody.error()));
            s.finally_body = std::move(*fbody);
            break;
        }
        current_ = saved;
        break;
    }
    return Statement(std::move(s), previous().position);
}

ParseResult<Statement> Parser::parse_throw() {
    advance();
    ThrowStatement s;
    // The value is optional, but it is left out only when the semicolon comes directly after the
    // keyword.
    if (!at(TokenTag::Semicolon)) {
        auto v = parse_expression();
        if (!v) return std::unexpected(std::move(v.error()));
        s.value = std::move(*v);
    }
    match_token(TokenTag::Semicolon);
    return Statement(std::move(s), previous().position);
}

// Replaces most expression errors with one that names the token where parsing stopped. Errors
// about depth or a missing closing delimiter are passed on unchanged.
ParseResult<Statement> Parser::parse_expression_statement() {
    const TokenPosition position = tokens_[current_].position;
    auto e = parse_expression();
    if (!e) {
        // What is missing says more than the token found in its place.
        if (too_deep_ || e.error()->kind == ParseErrorKind::MissingClosingDelimiter)
            return std::unexpected(std::move(e.error()));
        const Token& t = tokens_[current_];
        advance();
        return std::unexpected(ParseError::with_message(
            ParseErrorKind::InvalidExpression, unexpected_text(t.kind),
            t.position));
    }
    // Optional, and it may stand on a later line.
    match_after_newlines(TokenTag::Semicolon);
    return Statement(ExpressionStatement{std::move(*e)}, position);
}

// Reads statements up to a closing brace or the end of input and consumes neither, so the caller
// must check for the brace. An empty list is a valid result.
ParseResult<std::vector<Statement>> Parser::parse_statement_list() {
    std::vector<Statement> list;
    while (!at(TokenTag::RightBrace) && !at_end()) {
        if (at(TokenTag::Newline) || at(TokenTag::Comment)) {
            advance();
            continue;
        }
        auto s = parse_statement();
        if (!s) return std::unexpected(std::move(s.error()));
        list.push_back(std::move(*s));
    }
    return list;
}

}  // namespace zz::dsl
