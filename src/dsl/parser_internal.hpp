#pragma once
// Pieces shared by the parser's source files.
#include "dsl/parser.hpp"

namespace zz::dsl {

// Counts real nesting for the depth limit. Chains (a + b + c, a.b().c,
// else-if) are built in loops and do not count: the passes after the parser
// walk them iteratively.
struct Parser::Depth {
    Parser& parser;
    std::size_t saved;
    explicit Depth(Parser& p, bool count_now = true) : parser(p), saved(p.depth_) {
        if (count_now) ++p.depth_;
    }
    ~Depth() { parser.depth_ = saved; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    bool add() { return ++parser.depth_ <= kMaxNestingDepth; }
    bool ok() const { return parser.depth_ <= kMaxNestingDepth; }
};

// Truncation toward zero with saturation; NaN gives 0.
std::int32_t to_i32(double value);
// Saturating conversion; negative and NaN give 0.
std::uint64_t to_u64(double value);
// Trims white space at both ends.
std::string trim_text(std::string_view text);
// Writes one log line to standard output.
void log_line(const std::string& text);

bool is_type_keyword(TokenTag tag);  // the types parse_type knows, without Identifier
// "unexpected ')'", "unexpected end of the file"
std::string unexpected_text(const TokenKind& kind);
// "'signal' is a reserved word ..." for a keyword where a name belongs.
std::string reserved_word_text(TokenTag tag);

}  // namespace zz::dsl
