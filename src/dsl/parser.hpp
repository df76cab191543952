#pragma once
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsl/ast.hpp"
#include "dsl/error.hpp"
#include "dsl/token.hpp"

namespace zz::dsl {

// Deepest nesting of statements and expressions the parser accepts; deeper
// input fails with a positioned error instead of exhausting the stack.
inline constexpr std::size_t kMaxNestingDepth = 256;

// A failed parse step. The error is kept on the heap so that results stay
// small on the recursive paths (stack use per nesting level).
struct ParseFailure {
    std::unique_ptr<ParseError> error;
    ParseFailure(ParseError e) : error(std::make_unique<ParseError>(std::move(e))) {}  // NOLINT
    const ParseError& operator*() const { return *error; }
    ParseError& operator*() { return *error; }
    const ParseError* operator->() const { return error.get(); }
    operator const ParseError&() const { return *error; }  // NOLINT
};

template <class T>
using ParseResult = std::expected<T, ParseFailure>;

// The state of one parse: the token list (always ending with EOF), the errors
// recorded by parse_program, and the index of the token looked at next.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens);

    // The whole file: the root, or every error recorded (in order).
    std::expected<Program, std::vector<ParseError>> parse_program();

    // Top-level pieces.
    ParseResult<std::vector<Statement>> parse_block(std::string_view block_name);
    ParseResult<std::vector<Parameter>> parse_parameter_list();
    ParseResult<IndicatorDisplaySettings> parse_display_block();
    ParseResult<BufferDisplaySettings> parse_buffer_settings(std::int32_t index,
                                                             std::optional<std::string> source_key);

    // Statements and types.
    ParseResult<Statement> parse_statement();
    ParseResult<std::vector<Statement>> parse_statement_list();
    ParseResult<DeclaredType> parse_type();
    ParseResult<DeclaredType> parse_param_type();
    ParseResult<Statement> parse_variable_declaration();

    // Expressions.
    ParseResult<Expression> parse_expression();

    // Cursor.
    const Token& peek_token() const { return tokens_[current_]; }
    const Token* peek() const;  // null at EOF
    void advance();
    const Token& previous() const;
    void skip_newlines();
    bool match_token(TokenTag tag);
    ParseResult<Token> expect(TokenTag tag);
    ParseResult<Token> expect_after_newlines(TokenTag tag);
    bool match_after_newlines(TokenTag tag);
    bool check_after_newlines(TokenTag tag);
    bool check_semicolon() const;
    std::optional<std::string> classify_identifier();
    ParseResult<std::string> expect_name(const std::string& message);

    const std::vector<Token>& tokens() const { return tokens_; }
    const std::vector<ParseError>& errors() const { return errors_; }
    // The findings of a failed parse, with a hint in place of those a
    // spelling of another language (`and`, `elseif`, a decimal comma) caused.
    std::vector<ParseError> spelling_hints() const;
    std::size_t current() const { return current_; }

private:
    struct Depth;
    bool at(TokenTag tag) const { return tokens_[current_].kind.tag == tag; }
    bool at_end() const { return at(TokenTag::Eof); }
    const Token& token_at(std::size_t index) const;
    ParseError too_deep();
    // The last token before the cursor that is neither a line end nor a comment.
    const Token* last_written() const;
    // Where the '{' stands that a '}' missing at the end of the text should close.
    std::optional<TokenPosition> unclosed_brace() const;
    // The innermost '(' before the cursor that no ')' has closed.
    std::optional<TokenPosition> unclosed_paren() const;

    // Items.
    ParseResult<Item> parse_entry_block(int which);
    ParseResult<Item> parse_proxy_block();
    ParseResult<FunctionDeclaration> parse_function_declaration(bool keyword_form);
    ParseResult<Item> parse_struct_declaration();
    ParseResult<Item> parse_enum_declaration();
    ParseResult<Item> parse_state_declaration();
    ParseResult<Item> parse_parameters_block();
    ParseResult<Item> parse_about_block();
    ParseResult<Item> parse_loose_statement();
    ParseResult<DeclaredType> parse_array_suffix(DeclaredType type);
    bool typed_function_ahead() const;
    void recover(std::size_t item_start);

    // Statements.
    ParseResult<Statement> parse_if();
    ParseResult<Statement> parse_while();
    ParseResult<Statement> parse_for();
    ParseResult<Statement> parse_block_statement();
    ParseResult<Statement> parse_body();
    ParseResult<Statement> parse_return();
    ParseResult<Statement> parse_try();
    ParseResult<Statement> parse_throw();
    ParseResult<Statement> parse_expression_statement();
    bool named_type_declaration_ahead() const;

    // Expression levels.
    ParseResult<Expression> parse_ternary();
    ParseResult<Expression> parse_binary(int min_level);  // levels 3 (or) to 8 (multiplicative)
    ParseResult<Expression> parse_unary();
    ParseResult<Expression> parse_postfix();
    ParseResult<Expression> parse_primary();

    // Display block pieces.
    ParseResult<FillSetting> parse_fill_block();
    std::optional<std::string> display_key();

    std::vector<Token> tokens_;
    std::vector<ParseError> errors_;
    std::size_t current_ = 0;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace zz::dsl
