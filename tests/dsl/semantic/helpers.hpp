// Runs a text through the front end and the checker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dsl/lexer.hpp"
#include "dsl/module_detector.hpp"
#include "dsl/parser.hpp"
#include "dsl/semantic/text.hpp"
#include "dsl/semantic/type_checker.hpp"

namespace zz::semantic::testing {

// Keeps the tree and the checker alive beside the result, since the editor queries need both after
// the check. The checker is on the heap, so its address holds when a Checked is moved.
struct Checked {
  zz::dsl::Program tree;
  std::unique_ptr<TypeChecker> checker = std::make_unique<TypeChecker>();
  // Starts as a failure with no findings; check_text replaces it on both of its paths.
  std::expected<CheckedProgram, std::vector<SemanticError>> result =
      std::unexpected(std::vector<SemanticError>{});
  std::string front_end_error;
};

// Runs lexer, parser and module detection in turn and stops at the first that fails, returning an
// empty program. Without an error pointer such a failure looks like an empty text. On success
// *error is left untouched.
inline zz::dsl::Program parse_text(const std::string& text, std::string* error = nullptr) {
  static const zz::dsl::Lexer lexer;
  auto tokens = lexer.tokenize(text);
  if (!tokens) {
    if (error) *error = zz::dsl::format_lex_error(tokens.error());
    return {};
  }
  zz::dsl::Parser parser(std::move(*tokens));
  auto program = parser.parse_program();
  if (!program) {
    if (error) *error = "parse error";
    return {};
  }
  auto detected = zz::dsl::detect_module(std::move(*program));
  if (!detected) {
    if (error) *error = zz::dsl::format_module_error(detected.error());
    return {};
  }
  return std::move(*detected);
}

inline Checked check_text(const std::string& text) {
  set_diagnostics_enabled(false);
  Checked c;
  c.tree = parse_text(text, &c.front_end_error);
  if (!c.front_end_error.empty()) {
    // Stored as a finding too, so a caller that looks at the result alone still sees a refusal.
    c.result = std::unexpected(std::vector<SemanticError>{finding::InternalError{c.front_end_error}});
    return c;
  }
  c.result = c.checker->check_program(c.tree);
  return c;
}

// Each finding's words, then its place where it has one, a line each.
inline std::string messages(const Checked& c) {
  // An accepted program gives an empty string, so tests compare with "" and get the findings
  // printed on failure.
  std::string out;
  if (c.result) return out;
  for (const auto& e : c.result.error()) {
    out += e.message();
    if (const auto p = e.position()) out += " at line " + std::to_string(p->line) + ", column " + std::to_string(p->column);
    out += "\n";
  }
  return out;
}

}  // namespace zz::semantic::testing
