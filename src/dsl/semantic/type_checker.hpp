// The checker of one program: registers every global, types every body into
// the typed tree, enforces the indicator rules and decides whether the
// program may go on to code generation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dsl/ast.hpp"
#include "dsl/semantic/error.hpp"
#include "dsl/semantic/symbol_table.hpp"
#include "dsl/semantic/typed_tree.hpp"

namespace zz::semantic {

// First definition of each name in a definition list, by position.
struct NameIndex {
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> first;
  std::size_t count = 0;
};

// The element count of `double a[4]`; none for any other declared type.
inline std::optional<std::uint64_t> fixed_array_size(const zz::dsl::DeclaredType& t) {
  return t.kind == zz::dsl::TypeKind::Array ? t.size : std::nullopt;
}

class TypeChecker {
 public:
  TypeChecker() = default;

  // The only entry point: the checked program, or every finding in the order found.
  std::expected<CheckedProgram, std::vector<SemanticError>> check_program(zz::dsl::Program program);

  // Steps of the check, usable on their own.
  std::expected<TypedExpression, SemanticError> check_expression(const zz::dsl::Expression& e);
  std::expected<TypedStatement, SemanticError> check_statement(const zz::dsl::Statement& s);
  TypedBody check_block(const std::vector<zz::dsl::Statement>& body);
  ZuveType resolve_type(const zz::dsl::DeclaredType& t) const;
  std::expected<StructDefinition, SemanticError> build_struct_definition(
      const zz::dsl::StructDeclaration& decl);

  SymbolTable symbol_table;
  std::vector<EnumDefinition> enum_definitions;
  std::vector<StructDefinition> struct_definitions;
  std::vector<SemanticError> errors;

 private:
  std::unordered_set<std::string> recorded_;
  mutable NameIndex struct_index_;
  mutable NameIndex enum_index_;
  std::size_t recorded_count_ = 0;
  // The member access being checked as the callee of a call, if any.
  const zz::dsl::Expression* called_member_ = nullptr;
  // Inside an indicator's blocks, which read their own chart's candles only.
  bool in_indicator_ = false;

  std::expected<CheckedProgram, SemanticError> check_items(zz::dsl::Program program);
  std::expected<TypedExpression, SemanticError> infer(const zz::dsl::Expression& e);
  std::expected<TypedExpression, SemanticError> infer_call(const zz::dsl::FunctionCall& c);
  std::expected<TypedExpression, SemanticError> infer_member(const zz::dsl::MemberAccess& m);
  // Postfix chains (a.b().c[0]...) are typed link by link in a loop; each
  // link gets its already typed object.
  std::expected<TypedExpression, SemanticError> infer_chain(const zz::dsl::Expression& e);
  std::expected<TypedExpression, SemanticError> member_link(const zz::dsl::MemberAccess& m,
                                                            TypedExpression object);
  std::expected<TypedExpression, SemanticError> call_link(const zz::dsl::FunctionCall& c,
                                                          TypedExpression callee,
                                                          const SymbolInfo* value,
                                                          OptPosition callee_pos);
  std::expected<TypedExpression, SemanticError> index_link(const zz::dsl::Index& x,
                                                           TypedExpression target);
  std::expected<TypedExpression, SemanticError> unary_link(const zz::dsl::Unary& u,
                                                           TypedExpression operand);
  std::expected<TypedExpression, SemanticError> infer_assignment(const zz::dsl::Assignment& a);
  std::expected<TypedExpression, SemanticError> infer_series(const zz::dsl::SeriesAccess& s);
  std::expected<TypedExpression, SemanticError> check_condition(const zz::dsl::Expression& e,
                                                                const char* context);
  std::expected<TypedBody, SemanticError> check_branch(const zz::dsl::Statement& s);
  std::expected<CheckedItem, SemanticError> check_indicator(zz::dsl::IndicatorModule m);
  std::expected<CheckedItem, SemanticError> check_strategy(zz::dsl::StrategyModule m);
  std::expected<CheckedItem, SemanticError> check_function(zz::dsl::FunctionDeclaration f);
  std::expected<CheckedProxy, SemanticError> check_proxy(const zz::dsl::ProxyEntry& p,
                                                         const std::vector<StructDefinition>& structs);
  std::expected<StructDefinition, SemanticError> build_struct_shape(
      const zz::dsl::StructDeclaration& decl);
  void check_method_bodies(const zz::dsl::StructDeclaration& decl, StructDefinition& def);
  void record(SemanticError e);
  void check_returns(const TypedBody& body, const ZuveType& declared,
                     const std::string& function_name);
  const StructDefinition* find_struct(std::string_view name) const;
  const EnumDefinition* find_enum(std::string_view name) const;
  bool names_a_local_or_variable(std::string_view name) const;
  // A parameter of the program (the trader's setting), which its code only reads.
  bool is_input_parameter(std::string_view name) const;
  // `object.member` names no member of a namespace of the native library.
  bool unknown_native_member(std::string_view object, std::string_view member) const;
  // The namespace (Position, Order, Deal) of the one ticket a value stands
  // for, or of the tickets a list holds; empty for anything else. Locals
  // declared without a type of their own count by what initialised them, as
  // the code generator reads them.
  std::string ticket_namespace(const TypedExpression& e) const;
  std::string ticket_list_namespace(const TypedExpression& e) const;
  // The type of a value that has no members of its own (a number, a text, a
  // list), an auto local read as what initialised it; nothing otherwise.
  std::optional<ZuveType> plain_receiver(const TypedExpression& e) const;
};

std::vector<EnumDefinition> build_enum_definitions(
    const std::vector<zz::dsl::EnumDeclaration>& decls);

// The innermost leaf position of an expression.
OptPosition expression_position(const zz::dsl::Expression& e);

// The indicator declaration rules over a checked program.
std::optional<SemanticError> validate_indicator_declaration(const CheckedProgram& program);
std::optional<SemanticError> validate_statements(const TypedBody& body);
std::optional<SemanticError> validate_indicator_parameters(const std::string& name,
                                                           const std::vector<TypedExpression>& args,
                                                           std::size_t count);

}  // namespace zz::semantic
