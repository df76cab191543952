// One finding of the checker: twenty kinds, each with its own fields, a message
// text for the editor and a debug form for compilation errors.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "dsl/semantic/position.hpp"
#include "dsl/semantic/types.hpp"

namespace zz::semantic {

namespace finding {
// The context follows "Type mismatch in" in the message, so it should read as a noun phrase, such
// as "Logical NOT operator".
struct TypeMismatch {
  ZuveType expected, found;
  OptPosition position;
  std::string context;
};
// op holds the operator as text, since the message shows it between quotes.
struct IncompatibleTypes {
  ZuveType left, right;
  std::string op;
  OptPosition position;
};
// Also used for an unknown struct name in an object literal, then without a position.
struct UndefinedSymbol {
  std::string name;
  OptPosition position;
};
// An empty original_position means that the name is built in, which changes the message.
// position() returns redefinition_position.
struct RedefinedSymbol {
  std::string name;
  OptPosition original_position, redefinition_position;
};
struct UndefinedFunction {
  std::string name;
  OptPosition position;
};
// found is the number of arguments written at the call, expected the number the function takes.
struct ArgumentCountMismatch {
  std::string function_name;
  std::size_t expected = 0, found = 0;
  OptPosition position;
};
// parameter_index counts from zero; the message adds one.
struct ArgumentTypeMismatch {
  std::string function_name;
  std::size_t parameter_index = 0;
  ZuveType expected, found;
  OptPosition position;
};
// actual_type is what the name turned out to be, and the message words it for the reader.
struct NotAFunction {
  std::string name;
  ZuveType actual_type;
  OptPosition position;
};
struct MissingRiskManagement {
  std::string message;
  OptPosition position;
};
struct ExcessiveLeverage {
  double leverage = 0, max_allowed = 0;
  OptPosition position;
};
// value is kept as text, so a parameter of whatever type can be shown.
struct InvalidIndicatorParameter {
  std::string indicator, parameter, value, reason;
  OptPosition position;
};
struct DangerousTradingLogic {
  std::string issue, suggestion;
  OptPosition position;
};
struct InvalidPositionSize {
  double size = 0;
  std::string reason;
  OptPosition position;
};
struct InvalidReturnType {
  ZuveType expected, found;
  std::string function_name;
  OptPosition position;
};
struct UnreachableCode {
  OptPosition position;
};
struct UninitializedVariable {
  std::string name;
  OptPosition position;
};
struct ImmutableAssignment {
  std::string name;
  OptPosition position;
};
struct InvalidAssignmentTarget {
  std::string message;
  OptPosition position;
};
// An operation that is empty or "Custom" is not shown; the reason then makes up the whole message.
struct InvalidOperation {
  std::string operation, reason;
  OptPosition position;
};
// The one kind without a position: position() is empty for it and set_position_if_missing has no
// effect.
struct InternalError {
  std::string message;
};
}  // namespace finding

using SemanticErrorVariant =
    std::variant<finding::TypeMismatch, finding::IncompatibleTypes, finding::UndefinedSymbol,
                 finding::RedefinedSymbol, finding::UndefinedFunction,
                 finding::ArgumentCountMismatch, finding::ArgumentTypeMismatch,
                 finding::NotAFunction, finding::MissingRiskManagement,
                 finding::ExcessiveLeverage, finding::InvalidIndicatorParameter,
                 finding::DangerousTradingLogic, finding::InvalidPositionSize,
                 finding::InvalidReturnType, finding::UnreachableCode,
                 finding::UninitializedVariable, finding::ImmutableAssignment,
                 finding::InvalidAssignmentTarget, finding::InvalidOperation,
                 finding::InternalError>;

// Holds one finding at a time. Code that works on all kinds goes through the methods, code that
// needs the fields of one kind through get<T>().
struct SemanticError {
  SemanticErrorVariant value;

  // Not explicit, so a finding converts by itself where a SemanticError is expected, as in
  // record(finding::UndefinedSymbol{...}).
  template <class T>
  SemanticError(T v) : value(std::move(v)) {}

  // The message the editor shows.
  std::string message() const;
  // The debug form a failed compilation carries.
  std::string debug() const;
  // Where the editor places the diagnostic.
  OptPosition position() const;
  // Fills an empty position and leaves an existing one alone.
  void set_position_if_missing(const TokenPosition& p);
  // The variant name, as "TypeMismatch".
  const char* kind_name() const;

  // Null when the finding is of another kind. The pointer leads into this object and must not
  // outlive it.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  // Equal means the same kind and the same debug text, positions included.
  friend bool operator==(const SemanticError& a, const SemanticError& b);
};

SemanticError undefined_function_error(std::string name, const TokenPosition& position);
SemanticError invalid_indicator_parameter_error(std::string indicator, std::string parameter,
                                                std::string value, std::string reason);
SemanticError custom_operation_error(std::string reason, OptPosition position);

}  // namespace zz::semantic
