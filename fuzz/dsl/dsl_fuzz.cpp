// Lexer, parser and module detector on arbitrary bytes: nothing may crash,
// hang or leak, and every error must format.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "dsl/lexer.hpp"
#include "dsl/module_detector.hpp"
#include "dsl/parser.hpp"

using namespace zz::dsl;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser writes log lines for functions, structs and fills.
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Lexer lexer;
    std::string_view source(reinterpret_cast<const char*>(data), size);
    auto tokens = lexer.tokenize(source);
    if (!tokens) {
        auto text = format_lex_error(tokens.error()) + debug_string(tokens.error());
        auto [line, column] = line_column_at(tokens.error(), source);
        if (line == 0 || column == 0 || text.empty()) __builtin_trap();
        return 0;
    }
    if (tokens->empty() || tokens->back().kind.tag != TokenTag::Eof) __builtin_trap();

    {
        Parser p(*tokens);
        if (auto e = p.parse_expression(); !e) (void)format_parse_error(*e.error());
        Parser q(*tokens);
        if (auto s = q.parse_statement(); !s) (void)debug_string(*s.error());
    }
    Parser parser(std::move(*tokens));
    auto program = parser.parse_program();
    if (!program) {
        if (program.error().empty()) __builtin_trap();
        for (const auto& e : program.error()) (void)format_parse_error(e);
        (void)debug_string(program.error());
        return 0;
    }
    Program copy = *program;
    if (!(copy == *program)) __builtin_trap();
    auto module = detect_module(std::move(*program));
    if (!module) (void)format_module_error(module.error());
    return 0;
}
