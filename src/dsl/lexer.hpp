#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dsl/error.hpp"
#include "dsl/token.hpp"

namespace zz::dsl {

// Turns ZUVE source text into tokens ending with one EOF token, or stops at
// the first lexical error. Immutable after construction; one lexer may serve
// any number of texts, from any number of threads.
class Lexer {
public:
    Lexer();  // builds the keyword table

    std::expected<std::vector<Token>, LexError> tokenize(std::string_view source) const;

    // The keyword table: the kind a whole identifier text stands for
    // (groups looked up in order), or nothing for a plain identifier.
    std::optional<TokenKind> keyword(std::string_view word) const;

    // The three keyword groups: language words and booleans, trading words
    // and timeframes, word operators.
    const std::unordered_map<std::string_view, TokenKind>& group(int index) const {
        return groups_[index];
    }

private:
    std::unordered_map<std::string_view, TokenKind> groups_[3];
    // The three groups in one table: no word is in two groups, so one
    // look-up gives the same kind as the groups in order.
    std::unordered_map<std::string_view, TokenKind> all_;
};

}  // namespace zz::dsl
