// The records a check produces: user enum and struct definitions, the typed
// tree of every checked body, and the checked program code generation reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dsl/ast.hpp"
#include "dsl/semantic/position.hpp"
#include "dsl/semantic/types.hpp"

namespace zz::semantic {

template <class T>
using Box = zz::dsl::Box<T>;

struct TypedExpression;
struct TypedStatement;
using TypedBody = std::vector<TypedStatement>;

namespace texpr {
struct Number { double value = 0; };
struct Boolean { bool value = false; };
struct StringLiteral { std::string value; };
// May be a dotted name resolved as a whole ("Trade.Buy", "Chart.resume_index").
struct Identifier { std::string name; };
struct ArrayLiteral { std::vector<TypedExpression> elements; };
struct ObjectLiteral { std::vector<std::pair<std::string, TypedExpression>> entries; };
struct StructLiteral {
  std::string type_name;
  std::vector<std::pair<std::string, TypedExpression>> fields;
};
struct NewArray {
  ZuveType element_type;
  Box<TypedExpression> size;
};
struct Index { Box<TypedExpression> target, index; };
struct Binary {
  Box<TypedExpression> left, right;
  zz::dsl::BinaryOperator op;
};
struct Unary {
  Box<TypedExpression> operand;
  zz::dsl::UnaryOperator op;
};
struct FunctionCall {
  std::string name;
  std::vector<TypedExpression> args;
};
struct MethodCall {
  std::string method;
  std::vector<TypedExpression> args;
  Box<TypedExpression> object;
};
// A call of an array, vector or series value with one argument.
struct CallIndex { Box<TypedExpression> callee, argument; };
// A compound assignment arrives here already lowered: `a += b` is `a = a + b`.
struct Assign {
  std::string target;
  Box<TypedExpression> value;
  // A field of an element (`s[0].hits = ...`): the place written, typed as
  // a read of it; empty when the target is the name alone.
  Box<TypedExpression> place = {};
};
struct IndexAssign {
  std::string target;
  Box<TypedExpression> index, value;
};
struct MemberAccess {
  std::string member;
  Box<TypedExpression> object;
};
// `c ? a : b`, typed as the then-branch.
struct Conditional { Box<TypedExpression> condition, then_value, else_value; };
// A numeric value used where a truth value is needed (`if (n)`, `!n`,
// `n && m`): true when the value is not zero. Its type is bool.
struct TruthTest { Box<TypedExpression> operand; };
}  // namespace texpr

struct TypedExpression {
  using Node = std::variant<texpr::Number, texpr::Boolean, texpr::StringLiteral,
                            texpr::Identifier, texpr::ArrayLiteral, texpr::ObjectLiteral,
                            texpr::StructLiteral, texpr::NewArray, texpr::Index, texpr::Binary,
                            texpr::Unary, texpr::FunctionCall, texpr::MethodCall,
                            texpr::CallIndex, texpr::Assign, texpr::IndexAssign,
                            texpr::MemberAccess, texpr::Conditional, texpr::TruthTest>;
  Node node;
  ZuveType ty;

  TypedExpression() = default;
  TypedExpression(Node n, ZuveType t) : node(std::move(n)), ty(std::move(t)) {}
  TypedExpression(const TypedExpression&) = default;
  TypedExpression(TypedExpression&&) noexcept = default;
  TypedExpression& operator=(const TypedExpression&) = default;
  TypedExpression& operator=(TypedExpression&&) noexcept = default;
  ~TypedExpression();  // iterative: long chains are released without recursion

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
};

struct TypedSwitchCase;
struct TypedCatchClause;

namespace tstmt {
struct ExpressionStatement { TypedExpression expression; };
struct VariableDeclaration {
  std::string name;
  std::optional<TypedExpression> initializer;
  ZuveType declared_type;
  // The element count of a fixed-size array declaration (`double a[4];`).
  std::optional<std::uint64_t> array_size;
};
struct If {
  TypedBody then_branch;
  std::optional<TypedBody> else_branch;
  TypedExpression condition;
};
struct While {
  TypedExpression condition;
  TypedBody body;
};
struct For {
  TypedBody body;
  std::optional<TypedExpression> condition, update;
  std::optional<Box<TypedStatement>> init;
};
struct Switch {
  std::vector<TypedSwitchCase> cases;
  std::optional<TypedBody> default_body;
  TypedExpression subject;
};
struct Return { std::optional<TypedExpression> value; };
struct ReturnList { std::vector<TypedExpression> values; };
struct Break {};
struct Continue {};
struct Block { TypedBody statements; };
// Several declarations of one line, no scope of their own.
struct StatementList { TypedBody statements; };
struct TryCatch {
  TypedBody try_block;
  std::vector<TypedCatchClause> catches;
  std::optional<TypedBody> finally_block;
};
struct Throw { std::optional<TypedExpression> value; };
}  // namespace tstmt

struct TypedStatement {
  using Kind = std::variant<tstmt::ExpressionStatement, tstmt::VariableDeclaration, tstmt::If,
                            tstmt::While, tstmt::For, tstmt::Switch, tstmt::Return,
                            tstmt::ReturnList, tstmt::Break, tstmt::Continue, tstmt::Block,
                            tstmt::StatementList, tstmt::TryCatch, tstmt::Throw>;
  OptPosition position;
  ZuveType result_type;
  Kind kind;

  TypedStatement() = default;
  TypedStatement(OptPosition p, ZuveType t, Kind k)
      : position(std::move(p)), result_type(std::move(t)), kind(std::move(k)) {}
  TypedStatement(const TypedStatement&) = default;
  TypedStatement(TypedStatement&&) noexcept = default;
  TypedStatement& operator=(const TypedStatement&) = default;
  TypedStatement& operator=(TypedStatement&&) noexcept = default;
  ~TypedStatement();  // iterative: long else-if chains are released without recursion

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
};

struct TypedSwitchCase {
  TypedBody body;
  TypedExpression value;
};
struct TypedCatchClause {
  TypedBody body;
  std::optional<std::string> variable;
  ZuveType exception_type;
};

// ---------------------------------------------------------------- definitions

struct EnumVariantDefinition {
  std::string name;
  std::int32_t value = 0;
};
struct EnumDefinition {
  std::string name;
  std::vector<EnumVariantDefinition> variants;
};

struct CheckedFunctionParameter {
  std::string name;
  ZuveType param_type;
  std::optional<TypedExpression> default_value;
};

struct StructFieldDefinition {
  std::string name;
  std::optional<TypedExpression> default_value;
  ZuveType field_type;
};
struct MethodDefinition {
  std::string name;
  std::vector<CheckedFunctionParameter> parameters;
  ZuveType return_type;
  TypedBody body;
};
struct StructDefinition {
  std::string name;
  std::vector<StructFieldDefinition> fields;
  std::vector<MethodDefinition> methods;
};

// ---------------------------------------------------------------- checked items

// An indicator or strategy parameter: the parsed fields with the type
// resolved and the default typed.
struct CheckedParameter {
  std::string name;
  ZuveType param_type;
  std::optional<TypedExpression> default_value;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> description;
  TokenPosition position;
};

struct StateVariable {
  std::string name;
  std::optional<TypedExpression> initializer;
  ZuveType ty;
  bool is_persistent = true;
  // The element count of a fixed-size array declaration.
  std::optional<std::uint64_t> array_size;
};

struct CheckedProxy {
  std::string name;
  std::string source;
  std::optional<TypedBody> body;
  ZuveType result_type;
  std::size_t buffer_count = 1;
  TokenPosition position;
  // The arguments of the built-in indicator a proxy without a block stands
  // for (`Indicator fast = EMA(5);`), checked.
  std::vector<TypedExpression> arguments;
};

struct ModuleMetadataTexts {
  std::optional<std::string> version, author, about, link;
};

struct CheckedStrategy {
  std::string name;
  TokenPosition position;
  zz::dsl::IndicatorDisplaySettings display;
  ModuleMetadataTexts metadata;
  std::vector<zz::dsl::StructDeclaration> struct_declarations;  // as parsed, for methods
  std::vector<StateVariable> state_variables;                   // without initial values
  std::vector<CheckedParameter> parameters;
  std::vector<EnumDefinition> enums;
  std::vector<StructDefinition> structs;  // catalogue output structures, then nested ones
  std::optional<TypedBody> init_block, tick_block, exit_block;
  std::vector<CheckedProxy> proxies;
};

struct CheckedIndicator {
  std::string name;
  TokenPosition position;
  zz::dsl::IndicatorDisplaySettings display;
  ModuleMetadataTexts metadata;
  std::vector<zz::dsl::StructDeclaration> struct_declarations;
  std::vector<CheckedParameter> parameters;
  std::vector<StateVariable> state_variables;
  std::vector<EnumDefinition> enums;
  std::vector<StructDefinition> structs;
  TypedBody calculate_block;
  std::optional<TypedBody> init_block, exit_block;
  ZuveType return_type;
};

struct CheckedFunction {
  std::string name;
  TokenPosition position;
  std::optional<std::string> overload_name;
  bool is_recursive = false;
  std::vector<CheckedFunctionParameter> parameters;
  ZuveType return_type;
  TypedBody body;
};

struct CheckedEnum {
  std::string name;
  std::vector<EnumVariantDefinition> variants;
};

using CheckedItem = std::variant<CheckedStrategy, CheckedIndicator, CheckedFunction, CheckedEnum>;

// Never filled by the checker; code generation treats it as absent.
struct ModuleDeclaration {};

struct CheckedProgram {
  std::vector<CheckedItem> items;
  std::optional<ModuleDeclaration> declaration;
};

}  // namespace zz::semantic
