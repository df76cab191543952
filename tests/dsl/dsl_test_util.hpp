#pragma once
// Helpers for the front-end tests: lexing, parsing and a compact tree dump.
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "dsl/ast.hpp"
#include "dsl/lexer.hpp"
#include "dsl/module_detector.hpp"
#include "dsl/parser.hpp"

namespace zz::dsl::test {

inline const Lexer& lexer() {
    static const Lexer l;
    return l;
}

inline std::vector<Token> lex(const std::string& src) {
    auto r = lexer().tokenize(src);
    if (!r) {
        std::fprintf(stderr, "lex error: %s\n", debug_string(r.error()).c_str());
        return {};
    }
    return *r;
}

inline std::expected<Program, std::vector<ParseError>> parse(const std::string& src) {
    Parser p(lex(src));
    return p.parse_program();
}

// The one error of a source that must fail, as "message @line:column".
inline std::string first_error(const std::string& src) {
    auto r = parse(src);
    if (r) return "no error";
    const auto& e = r.error().front();
    const TokenPosition p = placed_at(e);
    return format_parse_error(e) + " @" + std::to_string(p.line) + ":" + std::to_string(p.column);
}

std::string dump(const DeclaredType& t);
std::string dump(const Expression& e);
std::string dump(const Statement& s);
std::string dump(const std::vector<Statement>& list);
std::string dump(const Item& item);
std::string dump(const Program& program);

// Parses one expression (a whole source) and dumps it, or gives the error text.
inline std::string expr(const std::string& src) {
    Parser p(lex(src));
    auto e = p.parse_expression();
    if (!e) return "error: " + format_parse_error(e.error());
    return dump(*e);
}

// Parses one statement and dumps it, or gives the error text.
inline std::string stmt(const std::string& src) {
    Parser p(lex(src));
    auto s = p.parse_statement();
    if (!s) return "error: " + format_parse_error(s.error());
    return dump(*s);
}

}  // namespace zz::dsl::test
