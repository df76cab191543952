// Type spellings, compatibility, and the text of every finding.
#include <gtest/gtest.h>

#include "dsl/semantic/error.hpp"

using namespace zz::semantic;
using namespace zz::semantic::finding;
using T = ZuveType;

namespace {
TokenPosition pos(std::uint64_t l, std::uint64_t c, std::uint64_t o = 0) {
  TokenPosition p;
  p.line = l;
  p.column = c;
  p.offset = o;
  return p;
}
}  // namespace

TEST(ZuveTypes, Spellings) {
  const std::vector<std::pair<ZuveType, std::string>> cases = {
      {T::int_(), "int"},
      {T::make(TypeKind::Error), "error"},
      {T::namespace_("Trade"), "namespace(Trade)"},
      {T::array(T::series(T::double_())), "array<series<double>>"},
      {T::vector(T::int_()), "vector<int>"},
      {T::tuple({}), "tuple<>"},
      {T::tuple({T::int_(), T::double_()}), "tuple<int, double>"},
      {T::custom("Point"), "Point"},
      {T::function({{"a", T::int_()}, {"b", T::double_()}}, T::void_(), true),
       "function(a: int, b: double, ...) -> void"},
      {T::function({}, T::int_(), false), "function() -> int"},
      {T::function({}, T::void_(), true), "function(...) -> void"},
  };
  for (const auto& [t, s] : cases) EXPECT_EQ(type_spelling(t), s);
  EXPECT_EQ(type_debug(T::namespace_("Trade")), "Namespace(\"Trade\")");
  EXPECT_EQ(type_debug(T::series(T::double_())), "Series(Double)");
  EXPECT_EQ(type_debug(T::function({{"x", T::int_()}}, T::bool_(), false)),
            "Function { parameters: [ParameterMetadata { name: \"x\", param_type: Int }], "
            "return_type: Bool, is_variadic: false }");
}

TEST(ZuveTypes, Compatibility) {
  struct Case {
    ZuveType expected, actual;
    bool ok;
  };
  const std::vector<Case> cases = {
      {T::series(T::double_()), T::array(T::int_()), true},
      {T::vector(T::int_()), T::vector(T::int_()), true},
      {T::vector(T::int_()), T::vector(T::double_()), false},
      {T::vector(T::int_()), T::unknown(), true},
      {T::custom("Trade"), T::custom("Trade"), true},
      {T::custom("Trade"), T::custom("Order"), false},
      {T::bool_(), T::int_(), false},
      {T::int_(), T::bool_(), true},
      {T::int_(), T::double_(), true},
      {T::int_(), T::enum_(), true},
      {T::double_(), T::enum_(), false},
      {T::string_(), T::timeframe(), true},
      {T::string_(), T::namespace_("X"), true},
      {T::string_(), T::int_(), false},
      {T::datetime(), T::double_(), true},
      {T::timeframe(), T::string_(), false},
      {T::array(T::bool_()), T::array(T::int_()), false},
      {T::unknown(), T::custom("X"), true},
      {T::function({}, T::int_(), false), T::function({}, T::int_(), false), true},
      {T::function({{"a", T::int_()}}, T::int_(), false), T::function({{"b", T::int_()}}, T::int_(), false), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_type_compatible(c.expected, c.actual), c.ok)
        << type_spelling(c.expected) << " <- " << type_spelling(c.actual);
}

TEST(SemanticErrorText, EveryVariant) {
  // The words alone: the editor and the compile show the place beside them.
  const auto p = pos(4, 9, 30);
  const std::vector<std::pair<SemanticError, std::string>> cases = {
      {TypeMismatch{T::int_(), T::string_(), p, "Assignment to variable 'n'"},
       "Type mismatch in Assignment to variable 'n': expected int, found string"},
      {IncompatibleTypes{T::int_(), T::string_(), "+", p},
       "Incompatible types for operator '+': int and string"},
      {UndefinedSymbol{"x", p}, "Undefined symbol 'x'"},
      {UndefinedSymbol{"x", std::nullopt}, "Undefined symbol 'x'"},
      {RedefinedSymbol{"x", std::nullopt, std::nullopt}, "'x' is a built-in name: choose another name"},
      {RedefinedSymbol{"x", pos(1, 2), p},
       "'x' is declared twice: first at line 1, column 2"},
      {UndefinedFunction{"foo", p}, "Undefined function 'foo'"},
      {ArgumentCountMismatch{"f", 2, 3, p}, "Function 'f' expects 2 arguments, found 3"},
      {ArgumentTypeMismatch{"f", 0, T::int_(), T::string_(), p},
       "Function 'f' parameter 1 expects int, found string"},
      {NotAFunction{"x", T::int_(), p}, "'x' is a value of type int, not a function"},
      {NotAFunction{"Trade", T::namespace_("Trade"), std::nullopt},
       "'Trade' is a group of built-in functions, not a function"},
      {MissingRiskManagement{"no stop loss", p}, "Risk management issue: no stop loss"},
      {ExcessiveLeverage{12.5, 10.0, std::nullopt},
       "Excessive leverage detected: 12.5x (maximum allowed: 10x)"},
      {InvalidIndicatorParameter{"sma", "period", "0", "SMA period must be positive", std::nullopt},
       "Invalid parameter 'period' for indicator 'sma': value '0' - SMA period must be positive"},
      {DangerousTradingLogic{"martingale", "cap it", p},
       "Dangerous trading logic: martingale. Suggestion: cap it"},
      {InvalidPositionSize{0.0, "buy size must be positive", std::nullopt},
       "Invalid position size 0: buy size must be positive"},
      {InvalidReturnType{T::int_(), T::string_(), "f", p},
       "Function 'f' expects return type int, but found string"},
      {UnreachableCode{p},
       "Unreachable code"},
      {UninitializedVariable{"v", p}, "Variable 'v' used before being initialized"},
      {ImmutableAssignment{"k", p}, "'k' is an input parameter and cannot be assigned: copy it into a variable to change it"},
      {InvalidAssignmentTarget{"bad", p}, "Invalid assignment target: bad"},
      {custom_operation_error("say \"hi\"", std::nullopt),
       "say \"hi\""},
      {InternalError{"line\nbreak"}, "line\nbreak"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text) << e.kind_name();
}

TEST(SemanticErrorText, DebugFormAndPositions) {
  SemanticError e = TypeMismatch{T::int_(), T::array(T::double_()), std::nullopt, "ctx"};
  EXPECT_EQ(e.debug(),
            "TypeMismatch { expected: Int, found: Array(Double), position: None, context: \"ctx\" }");
  EXPECT_FALSE(e.position());
  e.set_position_if_missing(pos(2, 3, 4));
  e.set_position_if_missing(pos(9, 9, 9));  // a present position is never replaced
  EXPECT_EQ(e.position()->line, 2u);
  EXPECT_EQ(SemanticError(ExcessiveLeverage{20.0, 0.5, std::nullopt}).debug(),
            "ExcessiveLeverage { leverage: 20.0, max_allowed: 0.5, position: None }");

  SemanticError r = RedefinedSymbol{"x", pos(1, 1), std::nullopt};
  EXPECT_FALSE(r.position());  // the redefinition position is the one shown
  r.set_position_if_missing(pos(5, 6));
  EXPECT_EQ(r.position()->line, 5u);
  r.set_position_if_missing(pos(7, 7));
  EXPECT_EQ(r.position()->line, 5u);

  SemanticError i = InternalError{"x"};
  i.set_position_if_missing(pos(1, 1));
  EXPECT_FALSE(i.position());
  EXPECT_EQ(std::string(SemanticError(ArgumentTypeMismatch{"f", 0, T::int_(), T::int_(), {}})
                            .kind_name()),
            "ArgumentTypeMismatch");
  EXPECT_EQ(undefined_function_error("f", pos(3, 4)).message(), "Undefined function 'f'");
  EXPECT_EQ(undefined_function_error("f", pos(3, 4)).position()->column, 4u);
  EXPECT_FALSE(invalid_indicator_parameter_error("a", "b", "c", "d").position());
}
