/*
 * Renders semantic findings as text in two forms and gives one way to reach their positions. Each
 * kind has a debug_of overload that lists its fields through the small builder Rec, and a
 * message_of overload that words it for the editor; SemanticError picks the overload by visiting
 * its variant. Equality rests on the debug text, and so does the checker's duplicate test, so a
 * field left out of debug_of no longer tells two findings apart. A new kind needs both overloads
 * and a name at the matching place in kNames.
 */
#include "dsl/semantic/error.hpp"

#include <fmt/format.h>

namespace zz::semantic {

std::string position_debug(const TokenPosition& p) {
  return fmt::format("TokenPosition {{ line: {}, column: {}, offset: {} }}", p.line, p.column,
                     p.offset);
}

// An absent position prints as "None", a present one as "Some(TokenPosition { ... })".
std::string opt_position_debug(const OptPosition& p) {
  return p ? "Some(" + position_debug(*p) + ")" : "None";
}

namespace {

using namespace finding;

// Builds "Name { a: x, b: y }".
struct Rec {
  // The text so far. Its closing brace is not added until done().
  std::string s;
  // True until a field is added; it picks the separator in f() and the closing form in done().
  bool first = true;
  explicit Rec(const char* name) : s(std::string(name) + " {") {}
  // Appends one field and returns the builder, so calls chain and their order is the order in the
  // text. The value goes in as it is; the helpers below render it first.
  Rec& f(const char* n, const std::string& v) {
    s += first ? " " : ", ";
    first = false;
    s += n;
    s += ": ";
    s += v;
    return *this;
  }
  Rec& str(const char* n, const std::string& v) { return f(n, debug_string(v)); }
  Rec& ty(const char* n, const ZuveType& v) { return f(n, type_debug(v)); }
  Rec& pos(const char* n, const OptPosition& v) { return f(n, opt_position_debug(v)); }
  Rec& num(const char* n, std::size_t v) { return f(n, std::to_string(v)); }
  Rec& flt(const char* n, double v) { return f(n, debug_f64(v)); }
  // Without fields the result is "Name {}", with one it is "Name { a: x }". The builder's own text
  // stays open.
  std::string done() { return s + (first ? "}" : " }"); }
};

std::string debug_of(const TypeMismatch& e) {
  return Rec("TypeMismatch").ty("expected", e.expected).ty("found", e.found)
      .pos("position", e.position).str("context", e.context).done();
}
// The label is "operator" although the field is op, since operator is a reserved word in C++.
std::string debug_of(const IncompatibleTypes& e) {
  return Rec("IncompatibleTypes").ty("left", e.left).ty("right", e.right)
      .str("operator", e.op).pos("position", e.position).done();
}
std::string debug_of(const UndefinedSymbol& e) {
  return Rec("UndefinedSymbol").str("name", e.name).pos("position", e.position).done();
}
std::string debug_of(const RedefinedSymbol& e) {
  return Rec("RedefinedSymbol").str("name", e.name)
      .pos("original_position", e.original_position)
      .pos("redefinition_position", e.redefinition_position).done();
}
std::string debug_of(const UndefinedFunction& e) {
  return Rec("UndefinedFunction").str("name", e.name).pos("position", e.position).done();
}
std::string debug_of(const ArgumentCountMismatch& e) {
  return Rec("ArgumentCountMismatch").str("function_name", e.function_name)
      .num("expected", e.expected).num("found", e.found).pos("position", e.position).done();
}
// The index is printed from zero here, while the editor's message counts parameters from one.
std::string debug_of(const ArgumentTypeMismatch& e) {
  return Rec("ArgumentTypeMismatch").str("function_name", e.function_name)
      .num("parameter_index", e.parameter_index).ty("expected", e.expected)
      .ty("found", e.found).pos("position", e.position).done();
}
std::string debug_of(const NotAFunction& e) {
  return Rec("NotAFunction").str("name", e.name).ty("actual_type", e.actual_type)
      .pos("position", e.position).done();
}
std::string debug_of(const MissingRiskManagement& e) {
  return Rec("MissingRiskManagement").str("message", e.message).pos("position", e.position).done();
}
// Numbers go through debug_f64 here and through display_f64 in the message, so the two texts may
// spell one value differently.
std::string debug_of(const ExcessiveLeverage& e) {
  return Rec("ExcessiveLeverage").flt("leverage", e.leverage).flt("max_allowed", e.max_allowed)
      .pos("position", e.position).done();
}
std::string debug_of(const InvalidIndicatorParameter& e) {
  return Rec("InvalidIndicatorParameter").str("indicator", e.indicator)
      .str("parameter", e.parameter).str("value", e.value).str("reason", e.reason)
      .pos("position", e.position).done();
}
std::string debug_of(const DangerousTradingLogic& e) {
  return Rec("DangerousTradingLogic").str("issue", e.issue).str("suggestion", e.suggestion)
      .pos("position", e.position).done();
}
std::string debug_of(const InvalidPositionSize& e) {
  return Rec("InvalidPositionSize").flt("size", e.size).str("reason", e.reason)
      .pos("position", e.position).done();
}
std::string debug_of(const InvalidReturnType& e) {
  return Rec("InvalidReturnType").ty("expected", e.expected).ty("found", e.found)
      .str("function_name", e.function_name).pos("position", e.position).done();
}
std::string debug_of(const UnreachableCode& e) {
  return Rec("UnreachableCode").pos("position", e.position).done();
}
std::string debug_of(const UninitializedVariable& e) {
  return Rec("UninitializedVariable").str("name", e.name).pos("position", e.position).done();
}
std::string debug_of(const ImmutableAssignment& e) {
  return Rec("ImmutableAssignment").str("name", e.name).pos("position", e.position).done();
}
std::string debug_of(const InvalidAssignmentTarget& e) {
  return Rec("InvalidAssignmentTarget").str("message", e.message).pos("position", e.position)
      .done();
}
std::string debug_of(const InvalidOperation& e) {
  return Rec("InvalidOperation").str("operation", e.operation).str("reason", e.reason)
      .pos("position", e.position).done();
}
// This kind has no position field, so none is printed.
std::string debug_of(const InternalError& e) {
  return Rec("InternalError").str("message", e.message).done();
}

// What a name stands for, as the trader reads it after "'x' is ".
std::string what_it_is(const std::string& name, const ZuveType& t) {
  if (t.is(TypeKind::Namespace)) return "a group of built-in functions";
  // A custom type with the same name as the symbol means that the symbol is the type itself. A
  // variable p of struct type Point does not match and falls through to the next line.
  if (t.is(TypeKind::Custom) && t.name == name) return "the name of a type";
  return "a value of type " + type_spelling(t);
}

// The messages leave out where the finding is; the editor gets that from
// SemanticError::position().
std::string message_of(const TypeMismatch& e) {
  return fmt::format("Type mismatch in {}: expected {}, found {}", e.context,
                     type_spelling(e.expected), type_spelling(e.found));
}
std::string message_of(const IncompatibleTypes& e) {
  return fmt::format("Incompatible types for operator '{}': {} and {}", e.op,
                     type_spelling(e.left), type_spelling(e.right));
}
std::string message_of(const UndefinedSymbol& e) {
  return fmt::format("Undefined symbol '{}'", e.name);
}
std::string message_of(const RedefinedSymbol& e) {
  // Declared again over a name of the language itself.
  if (!e.original_position)
    return fmt::format("'{}' is a built-in name: choose another name", e.name);
  // The text names the first declaration, while position() returns the second, so the reader sees
  // both places. The test above guarantees that original_position holds a value here.
  return fmt::format("'{}' is declared twice: first at line {}, column {}", e.name, e.original_position->line,
                     e.original_position->column);
}
std::string message_of(const UndefinedFunction& e) {
  return fmt::format("Undefined function '{}'", e.name);
}
// The plural follows the expected count: "1 argument", but "0 arguments" and "2 arguments".
std::string message_of(const ArgumentCountMismatch& e) {
  return fmt::format("Function '{}' expects {} argument{}, found {}", e.function_name, e.expected,
                     e.expected == 1 ? "" : "s", e.found);
}
// parameter_index starts at zero, so index 0 reads as "parameter 1".
std::string message_of(const ArgumentTypeMismatch& e) {
  return fmt::format("Function '{}' parameter {} expects {}, found {}", e.function_name,
                     e.parameter_index + 1, type_spelling(e.expected), type_spelling(e.found));
}
std::string message_of(const NotAFunction& e) {
  return fmt::format("'{}' is {}, not a function", e.name, what_it_is(e.name, e.actual_type));
}
std::string message_of(const MissingRiskManagement& e) {
  return "Risk management issue: " + e.message;
}
std::string message_of(const ExcessiveLeverage& e) {
  return fmt::format("Excessive leverage detected: {}x (maximum allowed: {}x)",
                     display_f64(e.leverage), display_f64(e.max_allowed));
}
std::string message_of(const InvalidIndicatorParameter& e) {
  return fmt::format("Invalid parameter '{}' for indicator '{}': value '{}' - {}", e.parameter,
                     e.indicator, e.value, e.reason);
}
std::string message_of(const DangerousTradingLogic& e) {
  return fmt::format("Dangerous trading logic: {}. Suggestion: {}", e.issue, e.suggestion);
}
std::string message_of(const InvalidReturnType& e) {
  return fmt::format("Function '{}' expects return type {}, but found {}", e.function_name,
                     type_spelling(e.expected), type_spelling(e.found));
}
std::string message_of(const UninitializedVariable& e) {
  return fmt::format("Variable '{}' used before being initialized", e.name);
}
std::string message_of(const ImmutableAssignment& e) {
  return fmt::format("'{}' is an input parameter and cannot be assigned: copy it into a variable to change it",
                     e.name);
}
std::string message_of(const InvalidAssignmentTarget& e) {
  return "Invalid assignment target: " + e.message;
}
std::string message_of(const InvalidPositionSize& e) {
  return fmt::format("Invalid position size {}: {}", display_f64(e.size), e.reason);
}
std::string message_of(const UnreachableCode&) { return "Unreachable code"; }
// "Custom" is the operation that custom_operation_error fills in. It is a marker, not a word for
// the reader, so the reason stands alone then, as it does for an empty operation.
std::string message_of(const InvalidOperation& e) {
  return (e.operation.empty() || e.operation == "Custom" ? e.reason : fmt::format("{}: {}", e.operation, e.reason));
}
std::string message_of(const InternalError& e) { return e.message; }

// Returns the address of the position that places a finding, or null if the kind has none. The
// branches are chosen at compile time because e.position would not compile for InternalError or
// RedefinedSymbol. The pointer leads into e and is valid no longer than e is.
template <class T>
OptPosition* position_slot(T& e) {
  if constexpr (std::is_same_v<T, InternalError>) {
    return nullptr;
  } else if constexpr (std::is_same_v<T, RedefinedSymbol>) {
    return &e.redefinition_position;
  } else {
    return &e.position;
  }
}

// Indexed by the variant's index, so the order must equal that of SemanticErrorVariant: index 3 is
// RedefinedSymbol in both. A kind inserted in just one of them shifts the names after it.
constexpr const char* kNames[] = {
    "TypeMismatch", "IncompatibleTypes", "UndefinedSymbol", "RedefinedSymbol",
    "UndefinedFunction", "ArgumentCountMismatch", "ArgumentTypeMismatch", "NotAFunction",
    "MissingRiskManagement", "ExcessiveLeverage", "InvalidIndicatorParameter",
    "DangerousTradingLogic", "InvalidPositionSize", "InvalidReturnType", "UnreachableCode",
    "UninitializedVariable", "ImmutableAssignment", "InvalidAssignmentTarget",
    "InvalidOperation", "InternalError"};

}  // namespace

// The overload is resolved for each alternative at compile time, so a kind without a message_of
// does not build.
std::string SemanticError::message() const {
  return std::visit([](const auto& e) { return message_of(e); }, value);
}

std::string SemanticError::debug() const {
  return std::visit([](const auto& e) { return debug_of(e); }, value);
}

OptPosition SemanticError::position() const {
  return std::visit(
      [](const auto& e) -> OptPosition {
        // position_slot takes a mutable reference because the setter below uses it too. The const
        // is cast away just to read the slot; nothing is written through it here.
        auto* slot = position_slot(const_cast<std::decay_t<decltype(e)>&>(e));
        return slot ? *slot : OptPosition{};
      },
      value);
}

// A position already set stays, so the place found closest to the problem wins over one offered
// later by an enclosing expression. For InternalError the call does nothing.
void SemanticError::set_position_if_missing(const TokenPosition& p) {
  std::visit(
      [&](auto& e) {
        auto* slot = position_slot(e);
        if (slot && !*slot) *slot = p;
      },
      value);
}

// The pointer leads to a string literal: callers need not free it, and it outlives the error.
const char* SemanticError::kind_name() const { return kNames[value.index()]; }

// Comparing the index first avoids building two texts for different kinds. Positions are part of
// the debug text, so the same problem at two places counts as two findings.
bool operator==(const SemanticError& a, const SemanticError& b) {
  return a.value.index() == b.value.index() && a.debug() == b.debug();
}

SemanticError undefined_function_error(std::string name, const TokenPosition& position) {
  return UndefinedFunction{std::move(name), position};
}

// The position is left empty, for the caller to fill with set_position_if_missing.
SemanticError invalid_indicator_parameter_error(std::string indicator, std::string parameter,
                                                std::string value, std::string reason) {
  return InvalidIndicatorParameter{std::move(indicator), std::move(parameter), std::move(value),
                                   std::move(reason), std::nullopt};
}

// The "Custom" operation makes message() return the reason alone. An empty position may be passed
// and filled in later.
SemanticError custom_operation_error(std::string reason, OptPosition position) {
  return InvalidOperation{"Custom", std::move(reason), position};
}

}  // namespace zz::semantic
