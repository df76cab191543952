/*
 * Parses a whole source text into a Program: parse_program looks at the token that begins each
 * top-level item, hands over to the parser for that item, and collects either the item or its
 * error. After an error, recover moves the shared cursor to a place where parsing can resume, so
 * one run can report several mistakes. If there were errors, the result is the list from
 * spelling_hints and no program. Item parsers use the expression and statement parsers for their
 * contents and pass failures straight up. Functions are also marked as recursive or not and given
 * an overload name once their body has been read.
 */
#include <cmath>
#include <fmt/format.h>

#include "dsl/parser_internal.hpp"

namespace zz::dsl {

namespace {

// Given for an old wrapper block in place of parsing it; the contents are not read as part of a
// strategy, and recover decides where parsing resumes.
constexpr const char* kStrategyWrapperMessage =
    "The `strategy \"Name\" { }` wrapper block is no longer supported. Write your strategy logic "
    "directly at file level: use `Tick() { }` for the entry point, `parameters { }`, `display { "
    "}`, `Init { }`, `Exit { }`, and `state` at the top level.";
constexpr const char* kIndicatorWrapperMessage =
    "The `indicator \"Name\" { }` wrapper block is no longer supported. Write your indicator "
    "logic directly at file level: use `calculate { }` for the entry point, `parameters { }`, "
    "`display { }`, `Init { }`, `Exit { }`, and `state` at the top level.";

// The type keywords that may start a typed function or a state variable.
bool is_item_type_keyword(TokenTag t) {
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
        // Series is the one entry that is_type_keyword does not have; otherwise the two lists
        // agree, so a new type keyword normally belongs in both.
        case TokenTag::Series:
        case TokenTag::Price:
        case TokenTag::Volume:
        case TokenTag::Timestamp:
        case TokenTag::Datetime:
        case TokenTag::Signal:
        case TokenTag::Position: return true;
        default: return false;
    }
}

// ----- recursion test: only the places the language defines are searched

bool calls_in(const Expression& e, const std::string& name);

// Tells whether a statement calls the named function. Statement kinds without a branch here give
// false, so a call inside a variable's initial value does not count as recursion.
bool calls_in(const Statement& s, const std::string& name) {
    return std::visit(
        [&](const auto& n) -> bool {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, ExpressionStatement>) {
                return calls_in(n.expression, name);
            } else if constexpr (std::is_same_v<N, IfStatement>) {
                // An else-if chain is followed link by link in a loop.
                for (const IfStatement* link = &n; link;) {
                    // The condition and the then branch of each link are searched before moving
                    // on. Following the chain in a loop keeps a long else-if ladder from using a
                    // stack frame for every link.
                    if (calls_in(link->condition, name) ||
                        (link->then_branch && calls_in(*link->then_branch, name)))
                        return true;
                    if (!link->else_branch || !*link->else_branch) return false;
                    const Statement& rest = **link->else_branch;
                    link = rest.as<IfStatement>();
                    // The final else is not another if, so it is searched as an ordinary statement
                    // and ends the walk.
                    if (!link) return calls_in(rest, name);
                }
                return false;
            } else if constexpr (std::is_same_v<N, ForStatement>) {
                // Each part of a for header may be absent, so its presence is tested before it is
                // followed; && stops before a missing part is dereferenced.
                return (n.init && *n.init && calls_in(**n.init, name)) ||
                       (n.condition && calls_in(*n.condition, name)) ||
                       (n.update && calls_in(*n.update, name)) ||
                       (n.body && calls_in(*n.body, name));
            } else if constexpr (std::is_same_v<N, WhileStatement>) {
                return calls_in(n.condition, name) || (n.body && calls_in(*n.body, name));
            } else if constexpr (std::is_same_v<N, ReturnStatement>) {
                return n.value && calls_in(*n.value, name);
            } else if constexpr (std::is_same_v<N, Block>) {
                for (const auto& x : n.statements)
                    if (calls_in(x, name)) return true;
                return false;
            } else {
                return false;
            }
        },
        s.kind);
}

// The same search inside an expression. Operators, assigned values and call arguments are
// followed; node kinds without a branch below, such as a ternary or an index, give false.
bool calls_in(const Expression& e, const std::string& name) {
    // A chain of operators (a++ ++ ...) is walked down in a loop.
    const Expression* cur = &e;
    while (const auto* u = cur->as<Unary>()) {
        if (!u->operand) return false;
        cur = u->operand.get();
    }
    return std::visit(
        [&](const auto& n) -> bool {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, Binary>) {
                // A long chain leans left: its spine is walked in a loop.
                for (const Binary* b = &n; b; b = b->left ? b->left->template as<Binary>() : nullptr) {
                    // Right operands are searched at each step, a left operand only when it is not
                    // itself a Binary, since the loop goes on to that one. For f(1) + a + b the
                    // tree is (f(1) + a) + b: the first round looks at b, the second at a and then
                    // at f(1).
                    if (b->right && calls_in(*b->right, name)) return true;
                    if (b->left && !b->left->template is<Binary>() && calls_in(*b->left, name)) return true;
                }
                return false;
            } else if constexpr (std::is_same_v<N, Assignment>) {
                // Only the value is searched, not the target on the left.
                return n.value && calls_in(*n.value, name);
            } else if constexpr (std::is_same_v<N, FunctionCall>) {
                // Just a callee that is a plain name can match, so obj.f() is no call of f. The
                // arguments are searched either way, which finds the inner call in g(f(1)).
                if (n.callee)
                    if (const auto* id = n.callee->template as<IdentifierRef>())
                        if (id->name == name) return true;
                for (const auto& a : n.arguments)
                    if (calls_in(a, name)) return true;
                return false;
            } else {
                return false;
            }
        },
        cur->node);
}

// Finds direct recursion only: if a calls b and b calls a, neither is marked. The comparison is by
// name, so calling another overload of the same name counts as well.
bool is_recursive(const FunctionDeclaration& f) {
    for (const auto& s : f.body)
        if (calls_in(s, f.name)) return true;
    return false;
}

std::optional<std::string> overload_name(const std::string& name,
                                         const std::vector<Parameter>& parameters) {
    // A function without parameters has no overload name. Otherwise the types are appended in
    // order, each after a '_'; parameter names and default values play no part, so two functions
    // that differ only in those get the same text.
    if (parameters.empty()) return std::nullopt;
    std::string out = name;
    for (const auto& p : parameters) out += "_" + short_type_text(p.param_type);
    return out;
}

std::string overload_text(const std::optional<std::string>& o) {
    return o ? "Some(" + debug_quoted(*o) + ")" : std::string("None");
}

}  // namespace

// ---------------------------------------------------------------- main loop

std::expected<Program, std::vector<ParseError>> Parser::parse_program() {
    Program program = Program::create("parsed_source.ix");
    // Every round consumes at least one token or stops at Eof: items advance, and the failure path
    // below steps on by hand when nothing moved. That is what makes the loop end.
    while (true) {
        const Token& t = tokens_[current_];
        const TokenTag tag = t.kind.tag;
        if (tag == TokenTag::Newline || tag == TokenTag::Comment) {
            advance();
            continue;
        }
        if (tag == TokenTag::Eof) break;

        // Kept for the failure path, where recover needs the first token of the item and the loop
        // must see whether anything was consumed.
        const std::size_t start = current_;
        // Holds an error until a case assigns the real result, because the type needs some value
        // from the start.
        ParseResult<Item> item = std::unexpected(ParseError{});
        switch (tag) {
            case TokenTag::Enum: item = parse_enum_declaration(); break;
            case TokenTag::Function: {
                // The keyword is consumed here because parse_function_declaration expects the
                // cursor on the return type in both of its forms.
                advance();
                auto f = parse_function_declaration(true);
                if (f) item = Item(CustomFunction{std::move(*f)});
                else item = std::unexpected(std::move(f.error()));
                break;
            }
            case TokenTag::Struct: item = parse_struct_declaration(); break;
            case TokenTag::Static:
            case TokenTag::State: item = parse_state_declaration(); break;
            case TokenTag::Strategy:
            case TokenTag::Indicator: {
                // Stepping over the keyword first matters: recover stops at Strategy and
                // Indicator, so an error raised on the keyword itself would be met there again.
                // The reported position is the token after it.
                advance();
                item = std::unexpected(ParseError::with_message(
                    ParseErrorKind::InvalidTradingSyntax,
                    tag == TokenTag::Strategy ? kStrategyWrapperMessage : kIndicatorWrapperMessage,
                    tokens_[current_].position));
                break;
            }
            case TokenTag::Parameters: item = parse_parameters_block(); break;
            case TokenTag::About: item = parse_about_block(); break;
            case TokenTag::Initialize: item = parse_entry_block(2); break;
            case TokenTag::Shutdown:
            case TokenTag::Exit: item = parse_entry_block(3); break;
            default: {
                // Tick, calculate and display are ordinary identifiers to the lexer and gain their
                // meaning only at the start of a top-level item. A loose statement that begins
                // with one of them is therefore read as that block.
                const std::string* word =
                    tag == TokenTag::Identifier ? &t.kind.text : nullptr;
                if (word && (*word == "Tick" || *word == "tick")) {
                    item = parse_entry_block(1);
                } else if (word && *word == "calculate") {
                    item = parse_entry_block(0);
                } else if (word && *word == "display") {
                    const TokenPosition position = t.position;
                    advance();
                    auto settings = parse_display_block();
                    if (settings) item = Item(DisplayBlock{std::move(*settings), position});
                    else item = std::unexpected(std::move(settings.error()));
                } else if (word && token_at(current_ + 1).kind.tag == TokenTag::Dot &&
                           token_at(current_ + 2).kind.tag == TokenTag::Identifier &&
                           token_at(current_ + 2).kind.text == "calculate") {
                    // Reached for three tokens in direct succession: a name, a dot and calculate.
                    // The plain block words were tested before, so they cannot serve as the name
                    // here.
                    item = parse_proxy_block();
                } else if (is_item_type_keyword(tag) && typed_function_ahead()) {
                    // A type keyword alone does not tell a function from a variable; the lookahead
                    // sends "int f(" here and leaves "int x = 1;" to parse_loose_statement. Enum
                    // and State never get this far, as they have cases of their own.
                    auto f = parse_function_declaration(false);
                    if (f) item = Item(CustomFunction{std::move(*f)});
                    else item = std::unexpected(std::move(f.error()));
                } else {
                    item = parse_loose_statement();
                }
                break;
            }
        }

        if (item) {
            program.items.push_back(std::move(*item));
        } else {
            errors_.push_back(std::move(*item.error()));
            // Must run before the next round: it also clears the nesting state that the failed
            // item may have left behind.
            recover(start);
            // Never stay on the token an item failed at without consuming anything.
            if (current_ == start && !at_end()) advance();
        }
    }
    // A single error discards all the items collected so far; callers get a complete program or a
    // list of errors, never a partial program.
    if (!errors_.empty()) return std::unexpected(spelling_hints());
    return program;
}

namespace {

// Together with starts_operand this checks that a word stands between two operands, the place of a
// binary operator. In "a and b" both sides fit; in "int and = 1" neither does, so a variable of
// that name is left alone.
bool ends_operand(const Token& t) {
    const TokenTag g = t.kind.tag;
    return g == TokenTag::Identifier || g == TokenTag::Number || g == TokenTag::StringLiteral ||
           g == TokenTag::Boolean || g == TokenTag::RightParen || g == TokenTag::RightBracket;
}
// A '!' or '-' may open the right operand, so "a or !b" and "a and -b" are recognised too.
bool starts_operand(const Token& t) {
    const TokenTag g = t.kind.tag;
    return g == TokenTag::Identifier || g == TokenTag::Number || g == TokenTag::StringLiteral ||
           g == TokenTag::Boolean || g == TokenTag::LeftParen || g == TokenTag::Not || g == TokenTag::Minus;
}
// Strict order by line, then column; equal positions are not before each other.
bool before(const TokenPosition& a, const TokenPosition& b) {
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

}  // namespace

// Called when parsing has already failed, and works on the raw tokens instead of on a tree. A text
// that parses never gets here, so names like "and" cause no complaint on their own.
std::vector<ParseError> Parser::spelling_hints() const {
    // Words and spellings of other languages, each said with its fix where
    // it is written. What follows one is a consequence of it, not a
    // mistake of its own: the findings after the first hint give way.
    std::vector<ParseError> hints;
    // Leaving out line breaks and comments makes prev and next the neighbours in meaning, even
    // across lines. The pointers lead into tokens_, which does not change during this method.
    std::vector<const Token*> seen;  // the tokens without layout
    for (const Token& t : tokens_)
        if (t.kind.tag != TokenTag::Newline && t.kind.tag != TokenTag::Comment) seen.push_back(&t);
    // Starts at 1 and ends one short so that both neighbours exist. Writing k + 1 < size() avoids
    // size() - 1, which would wrap around for an empty list.
    for (std::size_t k = 1; k + 1 < seen.size(); ++k) {
        const Token& prev = *seen[k - 1];
        const Token& t = *seen[k];
        const Token& next = *seen[k + 1];
        const auto word = [&](const char* w) { return t.kind.tag == TokenTag::Identifier && t.kind.text == w; };
        // Three spellings are looked for. "and" and "or" need an operand on each side. The joined
        // forms of else-if must follow a '}'. A comma between two whole numbers counts as a
        // decimal comma only after '=' or return and with no space around it, so x = 1,5 is found
        // while f(1,5) is not.
        if ((word("and") || word("or")) && ends_operand(prev) && starts_operand(next)) {
            hints.push_back(ParseError::with_message(
                ParseErrorKind::Generic,
                fmt::format("Write '{}' for '{}'", word("and") ? "&&" : "||", t.kind.text), t.position));
        } else if ((word("elseif") || word("elsif") || word("elif")) && prev.kind.tag == TokenTag::RightBrace) {
            hints.push_back(ParseError::with_message(
                ParseErrorKind::Generic, fmt::format("Write 'else if', not '{}'", t.kind.text), t.position));
        } else if (t.kind.tag == TokenTag::Comma && prev.kind.tag == TokenTag::Number &&
                   next.kind.tag == TokenTag::Number && k >= 2 &&
                   (seen[k - 2]->kind.tag == TokenTag::Assign || seen[k - 2]->kind.tag == TokenTag::Return) &&
                   prev.position.offset + prev.length == t.position.offset && t.position.offset + 1 == next.position.offset &&
                   prev.kind.number == std::trunc(prev.kind.number) && next.kind.number == std::trunc(next.kind.number) &&
                   prev.kind.number >= 0 && prev.kind.number < 1e15 && next.kind.number < 1e15) {
            // The digits are rebuilt from the number's value, so leading zeros have to be put back
            // by padding to the written length: 1,05 has the value 5 and length 2, giving "05" and
            // the text 1.05. The limit of 1e15 tested above keeps both numbers exactly
            // representable as integers.
            const std::string fraction = fmt::format("{:0{}}", static_cast<std::uint64_t>(next.kind.number),
                                                     static_cast<int>(next.length));
            hints.push_back(ParseError::with_message(
                ParseErrorKind::Generic,
                fmt::format("A decimal number is written with a point: {}.{}",
                            static_cast<std::uint64_t>(prev.kind.number), fraction),
                t.position));
        }
    }
    // Without a hint the parser's own findings stand unchanged.
    if (hints.empty()) return errors_;
    std::vector<ParseError> out;
    for (const auto& e : errors_)
        if (before(placed_at(e), hints.front().position)) out.push_back(e);
    for (auto& h : hints) out.push_back(std::move(h));
    return out;
}

// Finds the place where parsing resumes after a failed item. item_start is the index of the item's
// first token, from which the open braces are counted; the cursor only moves forward.
void Parser::recover(std::size_t item_start) {
    // Past a nesting overflow the rest of the item would only give follow-on
    // errors: skip to the brace that closes what the item had opened.
    if (too_deep_) {
        // Signed, because a stray '}' may take the count below zero. Three opening braces and one
        // closing one before the failure give 2, and the skip then ends right after the brace that
        // brings the count to 0.
        long open = 0;
        for (std::size_t k = item_start; k < current_ && k < tokens_.size(); ++k) {
            if (tokens_[k].kind.tag == TokenTag::LeftBrace) ++open;
            else if (tokens_[k].kind.tag == TokenTag::RightBrace) --open;
        }
        while (open > 0 && tokens_[current_].kind.tag != TokenTag::Eof) {
            if (tokens_[current_].kind.tag == TokenTag::LeftBrace) ++open;
            else if (tokens_[current_].kind.tag == TokenTag::RightBrace) --open;
            advance();
        }
        // Both values belong to the failed item. If the flag stayed set, the next ordinary error
        // would be treated as a nesting overflow as well.
        too_deep_ = false;
        depth_ = 0;
        // With the braces balanced and something consumed, the next item is read from here. If the
        // text ended first or the count went negative, the general search below takes over.
        if (open == 0 && current_ > item_start) return;
    }
    too_deep_ = false;
    depth_ = 0;
    // Resumes right behind a ';' or in front of a word that may open an item or statement. The
    // stop word itself is not consumed, so an item that failed on such a word stays where it was
    // and parse_program has to step past it.
    while (true) {
        const Token& t = tokens_[current_];
        if (t.kind.tag == TokenTag::Eof) return;
        // Looks at the token before the cursor, so an item that failed directly after a ';' skips
        // nothing.
        if (current_ > 0 && tokens_[current_ - 1].kind.tag == TokenTag::Semicolon) return;
        if (t.kind.tag == TokenTag::Identifier &&
            (t.kind.text == "display" || t.kind.text == "calculate"))
            return;
        switch (t.kind.tag) {
            case TokenTag::If:
            case TokenTag::For:
            case TokenTag::While:
            case TokenTag::Return:
            case TokenTag::Strategy:
            case TokenTag::Indicator: return;
            default: break;
        }
        advance();
    }
}

// Looks ahead without moving the cursor, which stands on the type keyword. The name must be an
// Identifier token with '(' right behind it; a line break in between makes this false.
bool Parser::typed_function_ahead() const {
    std::size_t j = current_ + 1;
    if (token_at(j).kind.tag == TokenTag::LeftBracket) {
        // Steps over an array suffix. In int[] f( the name is 3 tokens after the type: 1 for '['
        // plus 2. In int[5] f( it is 4 after, 1 plus 3. A size of more than one token, as in int[2
        // + 3], does not fit this pattern.
        bool closed = token_at(j + 1).kind.tag == TokenTag::RightBracket;
        j += closed ? 2 : 3;
    }
    return token_at(j).kind.tag == TokenTag::Identifier &&
           token_at(j + 1).kind.tag == TokenTag::LeftParen;
}

// ---------------------------------------------------------------- items

ParseResult<std::vector<Statement>> Parser::parse_block(std::string_view) {
    // The opening brace may stand on a later line. On success the cursor is behind the closing
    // brace; if the text ends first, expect reports the brace that was left open.
    skip_newlines();
    if (auto r = expect(TokenTag::LeftBrace); !r) return std::unexpected(std::move(r.error()));
    auto body = parse_statement_list();
    if (!body) return body;
    if (auto r = expect(TokenTag::RightBrace); !r) return std::unexpected(std::move(r.error()));
    return body;
}

// which: 0 calculate, 1 Tick, 2 Init, 3 Exit
ParseResult<Item> Parser::parse_entry_block(int which) {
    const TokenPosition position = tokens_[current_].position;
    // The order has to match the numbers used by parse_program and the switch below, because which
    // indexes this array directly; it must lie between 0 and 3.
    static constexpr std::string_view kNames[] = {"calculate", "Tick", "Init", "Exit"};
    advance();
    // The parentheses are optional but must be empty: both "Init { }" and "Init() { }" pass, while
    // anything between them is an error.
    if (match_token(TokenTag::LeftParen))
        if (auto r = expect(TokenTag::RightParen); !r) return std::unexpected(std::move(r.error()));
    auto body = parse_block(kNames[which]);
    if (!body) return std::unexpected(std::move(body.error()));
    switch (which) {
        case 0: return Item(CalculateBlock{std::move(*body), position});
        case 1: return Item(TickBlock{std::move(*body), position});
        case 2: return Item(InitBlock{std::move(*body), position});
        default: return Item(ExitBlock{std::move(*body), position});
    }
}

ParseResult<Item> Parser::parse_proxy_block() {
    const Token& name = tokens_[current_];
    // The three steps pass the name, the dot and calculate, which parse_program checked before
    // calling. The name reference stays good, as it refers to the token and not to the cursor.
    advance();
    advance();
    advance();
    if (match_token(TokenTag::LeftParen))
        if (auto r = expect(TokenTag::RightParen); !r) return std::unexpected(std::move(r.error()));
    auto body = parse_block("proxy");
    if (!body) return std::unexpected(std::move(body.error()));
    return Item(ProxyCalculateBlock{name.kind.text, std::move(*body), name.position});
}

ParseResult<FunctionDeclaration> Parser::parse_function_declaration(bool keyword_form) {
    // Expects the cursor on the return type, any leading keyword already consumed, so the recorded
    // position is that of the type. keyword_form changes only the log text; both forms are read
    // alike.
    FunctionDeclaration f;
    f.position = tokens_[current_].position;
    auto type = parse_param_type();
    if (!type) return std::unexpected(std::move(type.error()));
    f.return_type = std::move(*type);
    skip_newlines();
    auto name = expect_name("Expected function name after return type");
    if (!name) return std::unexpected(std::move(name.error()));
    f.name = std::move(*name);
    if (auto r = expect(TokenTag::LeftParen); !r) return std::unexpected(std::move(r.error()));
    auto params = parse_parameter_list();
    if (!params) return std::unexpected(std::move(params.error()));
    f.parameters = std::move(*params);
    if (auto r = expect(TokenTag::RightParen); !r) return std::unexpected(std::move(r.error()));
    // A line break is accepted between the parameter list and the brace.
    skip_newlines();
    if (auto r = expect(TokenTag::LeftBrace); !r) return std::unexpected(std::move(r.error()));
    auto body = parse_statement_list();
    if (!body) return std::unexpected(std::move(body.error()));
    f.body = std::move(*body);
    if (auto r = expect(TokenTag::RightBrace); !r) return std::unexpected(std::move(r.error()));
    // Both derived values need the finished parts: the recursion test reads the name and the body,
    // the overload name the parameter types.
    f.is_recursive = is_recursive(f);
    f.overload_name = overload_name(f.name, f.parameters);
    // The format text is picked at run time, so it needs fmt::runtime to pass fmt's compile-time
    // check. Both texts must keep three placeholders, in the order of the arguments below. The
    // final line break is taken off by log_line.
    log_line(fmt::format(fmt::runtime(keyword_form
                             ? "✅ Parser: Parsed custom function declaration: {} (recursive: {}, "
                               "overload: {})\n"
                             : "✅ Parser: Parsed custom function declaration with type: {} "
                               "(recursive: {}, overload: {})\n"),
                         f.name, f.is_recursive, overload_text(f.overload_name)));
    return f;
}

ParseResult<std::vector<Parameter>> Parser::parse_parameter_list() {
    std::vector<Parameter> list;
    // An empty list consumes nothing; the ')' is left for the caller in every case.
    if (at(TokenTag::RightParen)) return list;
    while (true) {
        Parameter p;
        p.position = tokens_[current_].position;
        auto type = parse_param_type();
        if (!type) return std::unexpected(std::move(type.error()));
        p.param_type = std::move(*type);
        auto name = expect_name("Expected parameter name after type");
        if (!name) return std::unexpected(std::move(name.error()));
        p.name = std::move(*name);
        if (match_token(TokenTag::Assign)) {
            // A default value ends by itself at the next comma, since a comma is no operator: in
            // "int a = 1, int b" the expression is just 1.
            auto v = parse_expression();
            if (!v) return std::unexpected(std::move(v.error()));
            p.default_value = std::move(*v);
        }
        list.push_back(std::move(p));
        if (!match_token(TokenTag::Comma)) break;
    }
    return list;
}

ParseResult<Item> Parser::parse_struct_declaration() {
    advance();
    StructDeclaration s;
    s.position = tokens_[current_].position;
    skip_newlines();
    // Only a plain identifier is accepted, so words like color, which expect_name would allow for
    // a field, cannot name a struct.
    if (!at(TokenTag::Identifier))
        return std::unexpected(ParseError::with_message(ParseErrorKind::InvalidTradingSyntax,
                                                        "Expected struct name after 'struct'",
                                                        tokens_[current_].position));
    s.name = tokens_[current_].kind.text;
    advance();
    skip_newlines();
    if (auto r = expect(TokenTag::LeftBrace); !r) return std::unexpected(std::move(r.error()));
    // The end test stops the loop in a struct that is never closed; the expect after it then
    // reports the opening brace.
    while (!at(TokenTag::RightBrace) && !at_end()) {
        // Comments between members are passed over like line breaks, so a
        // comment before a method does not turn the method into a field.
        if (at(TokenTag::Newline) || at(TokenTag::Comment)) {
            advance();
            continue;
        }
        // A member without a modifier is public.
        AccessModifier access = AccessModifier::Public;
        if (match_token(TokenTag::Public)) access = AccessModifier::Public;
        else if (match_token(TokenTag::Private)) access = AccessModifier::Private;
        else if (match_token(TokenTag::Protected)) access = AccessModifier::Protected;
        if (match_token(TokenTag::Function)) {
            // match_token has consumed the keyword, so the cursor is on the return type as
            // parse_function_declaration requires.
            auto f = parse_function_declaration(true);
            if (!f) return std::unexpected(std::move(f.error()));
            s.methods.push_back(std::move(*f));
            continue;
        }
        StructField field;
        field.access = access;
        auto type = parse_param_type();
        if (!type) return std::unexpected(std::move(type.error()));
        field.field_type = std::move(*type);
        auto name = expect_name("Expected field name after type");
        if (!name) return std::unexpected(std::move(name.error()));
        field.name = std::move(*name);
        if (match_token(TokenTag::Assign)) {
            auto v = parse_expression();
            if (!v) return std::unexpected(std::move(v.error()));
            field.default_value = std::move(*v);
        }
        if (auto r = expect(TokenTag::Semicolon); !r) return std::unexpected(std::move(r.error()));
        s.fields.push_back(std::move(field));
    }
    if (auto r = expect(TokenTag::RightBrace); !r) return std::unexpected(std::move(r.error()));
    log_line(fmt::format("✅ Parser: Parsed struct declaration: {} with {} fields and {} methods\n",
                         s.name, s.fields.size(), s.methods.size()));
    return Item(std::move(s));
}

ParseResult<Item> Parser::parse_enum_declaration() {
    EnumDeclaration e;
    // Taken before the keyword is passed, so an enum's position is its keyword, while a struct
    // records the token after it.
    e.position = tokens_[current_].position;
    advance();
    if (!at(TokenTag::Identifier))
        return std::unexpected(ParseError::with_message(ParseErrorKind::InvalidTradingSyntax,
                                                        "Expected enum name after 'enum'",
                                                        tokens_[current_].position));
    e.name = tokens_[current_].kind.text;
    advance();
    skip_newlines();
    if (auto r = expect(TokenTag::LeftBrace); !r) return std::unexpected(std::move(r.error()));
    while (!at(TokenTag::RightBrace) && !at_end()) {
        if (at(TokenTag::Newline)) {
            advance();
            continue;
        }
        EnumMember m;
        auto name = expect_name("Expected enum member name");
        if (!name) return std::unexpected(std::move(name.error()));
        m.name = std::move(*name);
        // The line breaks are given back when no '=' follows; otherwise a comment behind a member
        // without a value would be lost before it could become the description.
        if (match_after_newlines(TokenTag::Assign)) {
            skip_newlines();
            auto v = parse_expression();
            if (!v) return std::unexpected(std::move(v.error()));
            // The value is stored as an expression; nothing is evaluated or numbered here, and a
            // member without '=' has none.
            m.value = std::move(*v);
        }
        // Only a comment that comes before the separating comma is taken as the description; one
        // after the comma is passed over when the next name is read.
        if (at(TokenTag::Comment)) {
            m.description = trim_text(tokens_[current_].kind.text);
            advance();
        }
        e.members.push_back(std::move(m));
        // The result is ignored on purpose of the grammar: the comma is optional, so members may
        // also be separated by line breaks alone.
        match_token(TokenTag::Comma);
    }
    if (auto r = expect(TokenTag::RightBrace); !r) return std::unexpected(std::move(r.error()));
    return Item(std::move(e));
}

ParseResult<DeclaredType> Parser::parse_array_suffix(DeclaredType type) {
    // Without a '[' the type comes back unchanged, so callers can run this on every variable. At
    // most one suffix is read.
    if (!match_token(TokenTag::LeftBracket)) return type;
    skip_newlines();
    if (match_token(TokenTag::RightBracket)) return DeclaredType::array(std::nullopt, std::move(type));
    auto size = parse_expression();
    if (!size) return std::unexpected(std::move(size.error()));
    if (auto r = expect(TokenTag::RightBracket); !r) return std::unexpected(std::move(r.error()));
    std::optional<std::uint64_t> n;
    // Only a bare number literal gives a size, cut to a whole number: [3.7] gives 3. [2 + 3] is
    // accepted as syntax, but it is a Binary, so the size stays unset just as for [].
    if (const auto* lit = size->as<NumberLiteral>()) n = to_u64(lit->value);
    return DeclaredType::array(n, std::move(type));
}

ParseResult<Item> Parser::parse_state_declaration() {
    // Reads two forms into the same block: a braced list of declarations, or a single declaration
    // without braces. In both, one type may be followed by several variables separated by commas
    // and closed by a ';'.
    StateBlock block;
    block.position = tokens_[current_].position;
    advance();
    skip_newlines();

    // One variable after its type: name, optional array suffix and initial value.
    auto read_variable = [&](const DeclaredType& type, bool persistent,
                             const char* message) -> ParseResult<StateVariable> {
        StateVariable v;
        v.position = tokens_[current_].position;
        v.persistent = persistent;
        auto name = expect_name(message);
        if (!name) return std::unexpected(std::move(name.error()));
        v.name = std::move(*name);
        skip_newlines();
        // The type goes in by value, so each variable gets its own copy and a suffix affects only
        // the name it follows: in "int a[3], b" a is an array and b a plain int.
        auto t = parse_array_suffix(type);
        if (!t) return std::unexpected(std::move(t.error()));
        v.var_type = std::move(*t);
        if (match_token(TokenTag::Assign)) {
            skip_newlines();
            auto init = parse_expression();
            if (!init) return std::unexpected(std::move(init.error()));
            v.initial_value = std::move(*init);
        }
        return v;
    };

    if (match_token(TokenTag::LeftBrace)) {
        while (!at(TokenTag::RightBrace) && !at_end()) {
            skip_newlines();
            // Variables keep their value unless marked local. The setting is made anew for each
            // declaration and covers all the names up to its ';'.
            bool persistent = true;
            if (match_token(TokenTag::Persistent)) {
                persistent = true;
            } else if (at(TokenTag::Identifier) && tokens_[current_].kind.text == "persistent") {
                advance();
            } else if (at(TokenTag::Identifier) && tokens_[current_].kind.text == "local") {
                advance();
                persistent = false;
            }
            // The loop condition may have seen a line break where the closing brace comes next, so
            // the brace is tested again after the skip; otherwise it would be reported as a
            // missing type name.
            if (at(TokenTag::RightBrace)) break;
            DeclaredType type;
            if (is_item_type_keyword(tokens_[current_].kind.tag)) {
                auto t = parse_param_type();
                if (!t) return std::unexpected(std::move(t.error()));
                type = std::move(*t);
            } else if (at(TokenTag::Identifier)) {
                // An identifier is taken as a type name without checking that such a type exists;
                // an array suffix can still follow the variable's name.
                type = DeclaredType::named(tokens_[current_].kind.text);
                advance();
            } else {
                return std::unexpected(ParseError::with_message(
                    ParseErrorKind::InvalidVariableDeclaration,
                    "Expected type name for state variable", tokens_[current_].position));
            }
            while (true) {
                auto v = read_variable(type, persistent, "Expected state variable name");
                if (!v) return std::unexpected(std::move(v.error()));
                block.variables.push_back(std::move(*v));
                if (match_token(TokenTag::Comma)) {
                    skip_newlines();
                    continue;
                }
                if (auto r = expect(TokenTag::Semicolon); !r)
                    return std::unexpected(std::move(r.error()));
                break;
            }
        }
        if (auto r = expect(TokenTag::RightBrace); !r) return std::unexpected(std::move(r.error()));
        return Item(std::move(block));
    }

    auto type = parse_param_type();
    if (!type) return std::unexpected(std::move(type.error()));
    skip_newlines();
    while (true) {
        // The form without braces has no marker for local variables, so each one is persistent.
        auto v = read_variable(*type, true, "Expected variable name after static/state");
        if (!v) return std::unexpected(std::move(v.error()));
        block.variables.push_back(std::move(*v));
        if (match_token(TokenTag::Comma)) {
            skip_newlines();
            continue;
        }
        if (auto r = expect(TokenTag::Semicolon); !r) return std::unexpected(std::move(r.error()));
        break;
    }
    return Item(std::move(block));
}

ParseResult<Item> Parser::parse_parameters_block() {
    ParametersBlock block;
    block.position = tokens_[current_].position;
    advance();
    skip_newlines();
    if (auto r = expect(TokenTag::LeftBrace); !r) return std::unexpected(std::move(r.error()));
    while (!at(TokenTag::RightBrace) && !at_end()) {
        skip_newlines();
        // Needed after skipping line breaks, for example before the closing brace, where no
        // further declaration follows.
        if (at(TokenTag::RightBrace)) break;
        ParameterDeclaration p;
        p.position = tokens_[current_].position;
        auto type = parse_param_type();
        if (!type) return std::unexpected(std::move(type.error()));
        p.param_type = std::move(*type);
        skip_newlines();
        auto name = expect_name("Expected parameter name");
        if (!name) return std::unexpected(std::move(name.error()));
        p.name = std::move(*name);
        skip_newlines();
        if (match_token(TokenTag::Assign)) {
            skip_newlines();
            auto v = parse_expression();
            if (!v) return std::unexpected(std::move(v.error()));
            p.default_value = std::move(*v);
        }
        if (match_token(TokenTag::LeftBracket)) {
            std::vector<std::string> options;
            while (!at(TokenTag::RightBracket) && !at_end()) {
                // Only string literals are options. Anything else leaves the loop without being
                // consumed, and the expect below reports it at its own position.
                if (!at(TokenTag::StringLiteral)) break;
                options.push_back(tokens_[current_].kind.text);
                advance();
                // Commas between options are optional, and one may also follow the last option.
                match_token(TokenTag::Comma);
            }
            if (auto r = expect(TokenTag::RightBracket); !r)
                return std::unexpected(std::move(r.error()));
            p.options = std::move(options);
        }
        if (auto r = expect(TokenTag::Semicolon); !r) return std::unexpected(std::move(r.error()));
        // The description is the comment directly after the ';'. If a line break comes first, the
        // comment belongs to no parameter and is skipped with the layout.
        if (at(TokenTag::Comment)) {
            p.description = trim_text(tokens_[current_].kind.text);
            advance();
        }
        block.parameters.push_back(std::move(p));
    }
    if (auto r = expect(TokenTag::RightBrace); !r) return std::unexpected(std::move(r.error()));
    return Item(std::move(block));
}

ParseResult<Item> Parser::parse_about_block() {
    AboutBlock about;
    about.position = tokens_[current_].position;
    advance();
    // No line breaks are skipped here, so the brace has to follow the keyword directly.
    if (auto r = expect(TokenTag::LeftBrace); !r) return std::unexpected(std::move(r.error()));
    while (true) {
        skip_newlines();
        if (at(TokenTag::RightBrace) || at_end()) break;
        std::string key;
        switch (tokens_[current_].kind.tag) {
            case TokenTag::Version: key = "version"; break;
            case TokenTag::Author: key = "author"; break;
            case TokenTag::About: key = "about"; break;
            case TokenTag::Link: key = "link"; break;
            case TokenTag::Identifier: key = tokens_[current_].kind.text; break;
            // A token that cannot be a key is passed over silently; continue goes on with the
            // enclosing while loop, where the end of the text is tested again.
            default: advance(); continue;
        }
        advance();
        if (auto r = expect(TokenTag::Colon); !r) return std::unexpected(std::move(r.error()));
        skip_newlines();
        // Only text is stored. In "version: 2;" the 2 is left in place, and the next rounds skip
        // it and the ';' as tokens that are no key. Text under an unknown key is consumed and
        // dropped, and a repeated key keeps the last value.
        if (at(TokenTag::StringLiteral)) {
            const std::string& value = tokens_[current_].kind.text;
            if (key == "version") about.version = value;
            else if (key == "author") about.author = value;
            else if (key == "about") about.about = value;
            else if (key == "link") about.link = value;
            advance();
        }
        // The ';' after an entry is optional and may stand on a later line.
        match_after_newlines(TokenTag::Semicolon);
    }
    if (auto r = expect(TokenTag::RightBrace); !r) return std::unexpected(std::move(r.error()));
    return Item(std::move(about));
}

ParseResult<Item> Parser::parse_loose_statement() {
    const TokenPosition position = tokens_[current_].position;
    // A statement at file level has no item type of its own, so it is turned into one:
    // declarations become state, and everything else becomes the body of a generated function.
    auto s = parse_statement();
    if (!s) return std::unexpected(std::move(s.error()));
    if (auto* d = s->as<VariableDeclaration>()) {
        StateBlock block;
        block.position = position;
        // The final true makes the variable persistent, the same as one declared with state.
        block.variables.push_back(StateVariable{std::move(d->name), std::move(d->var_type),
                                                std::move(d->initial_value), position, true});
        return Item(std::move(block));
    }
    auto wrap = [&](std::string name, std::vector<Statement> body) {
        // The generated function takes no parameters and returns nothing; its recursion flag and
        // overload name keep their defaults, because it does not pass through
        // parse_function_declaration.
        FunctionDeclaration f;
        f.name = std::move(name);
        f.body = std::move(body);
        f.return_type = TypeKind::Void;
        f.position = position;
        return Item(CustomFunction{std::move(f)});
    };
    if (auto* b = s->as<Block>()) {
        // An empty block does not count as all declarations, so "{ }" becomes a function with an
        // empty body and not an empty state block. One statement of another kind is enough to send
        // the whole block down that path.
        bool all_declarations = !b->statements.empty();
        for (const auto& x : b->statements)
            if (!x.is<VariableDeclaration>()) all_declarations = false;
        if (all_declarations) {
            StateBlock block;
            block.position = s->position;
            for (auto& x : b->statements) {
                auto* d = x.as<VariableDeclaration>();
                // Each variable keeps the position of its own declaration, while the state block
                // takes that of the braces around it.
                block.variables.push_back(StateVariable{std::move(d->name), std::move(d->var_type),
                                                        std::move(d->initial_value), x.position,
                                                        true});
            }
            return Item(std::move(block));
        }
        // The number is the token index behind the statement, which grows as parsing goes on, so
        // later blocks get other names. A block that ends at index 42 is called
        // __top_level_block_42__.
        return wrap(fmt::format("__top_level_block_{}__", current_), std::move(b->statements));
    }
    std::vector<Statement> body;
    body.push_back(std::move(*s));
    return wrap(fmt::format("__top_level_{}__", current_), std::move(body));
}

}  // namespace zz::dsl
