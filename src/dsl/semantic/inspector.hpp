// Editor queries over a checked text: completions, signature help and hover.
// They only read their inputs and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsl/ast.hpp"
#include "dsl/semantic/type_checker.hpp"

namespace zz::semantic {

// Declares editor queries as static functions, so no state passes from one call to the next.
// Source text, a parsed Program and a TypeChecker come in as views or const references, and each
// function takes just those it needs. A cursor query also takes a line and a column, and answers
// with plain structs of strings and numbers or with an optional that can be empty. The caller
// keeps the text, tree and checker in step, since positions in one are read against another.
enum class CompletionItemKind : std::uint8_t {
  // Values run in the order written, from Method at 0 to TypeParameter at 24, so an insertion in
  // the middle renumbers what follows. An editor protocol with its own numbering needs a mapping
  // by name, not a cast.
  Method, Function, Constructor, Field, Variable, Class, Struct, Interface, Module, Property,
  Event, Operator, Unit, Value, Constant, Enum, EnumMember, Keyword, Snippet, Text, Color, File,
  Reference, Folder, TypeParameter,
};

struct CompletionItem {
  std::string label;
  // Text is 19, not the zero value, so without this initializer a default-built item would hold an
  // unset kind.
  CompletionItemKind kind = CompletionItemKind::Text;
  std::string detail;
  std::string documentation;
};

struct ParameterInfo {
  std::string label;
  std::string documentation;
};
struct SignatureInfo {
  std::string label;
  std::string documentation;
  std::vector<ParameterInfo> parameters;
};
struct SignatureHelp {
  std::vector<SignatureInfo> signatures;
  std::int32_t activeSignature = 0;
  std::int32_t activeParameter = 0;
};

// The byte offset of a 1-based (line, column) cursor; the text length past the end.
std::size_t cursor_offset(std::string_view text, std::size_t line, std::size_t column);

struct SemanticInspector {
  static std::vector<CompletionItem> list_namespace_entries(std::string_view text,
                                                            const zz::dsl::Program& tree,
                                                            const TypeChecker& checker,
                                                            std::size_t line, std::size_t column);
  // Takes the raw text and no tree, so an answer does not depend on a half-typed call having been
  // parsed.
  static std::optional<std::pair<std::string, std::size_t>> find_call_context(
      std::string_view text, std::size_t line, std::size_t column);
  static std::optional<std::string> find_completion_identifier(const zz::dsl::Program& tree,
                                                               std::size_t line,
                                                               std::size_t column);
  static std::optional<std::string> find_hover_identifier(const zz::dsl::Program& tree,
                                                          std::size_t line, std::size_t column);
  static std::int32_t timeframe_rank(std::string_view label);
  static std::optional<SignatureHelp> describe_signature(std::string_view text,
                                                         const TypeChecker& checker,
                                                         std::size_t line, std::size_t column);
  static std::optional<std::string> hover_markdown(const zz::dsl::Program& tree,
                                                   const TypeChecker& checker, std::size_t line,
                                                   std::size_t column);
  static std::optional<std::string> native_source_argument(std::string_view text,
                                                           std::size_t line, std::size_t column);
};

}  // namespace zz::semantic
