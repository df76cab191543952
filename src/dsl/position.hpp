#pragma once
#include <cstdint>
#include <string>

namespace zz::dsl {

// Where a token, a tree node or an error starts in the source text.
struct TokenPosition {
    std::uint64_t line = 1;    // 1-based
    std::uint64_t column = 1;  // 1-based, counted in bytes by the lexer
    std::uint64_t offset = 0;  // 0-based byte offset
    bool operator==(const TokenPosition&) const = default;
};

// "TokenPosition { line: 3, column: 5, offset: 42 }"
std::string debug_string(const TokenPosition& position);

}  // namespace zz::dsl
