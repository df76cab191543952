// Builds typed trees by hand or through the checker, and runs the emitters.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dsl/rustengine/generator/rust_generator.hpp"
#include "dsl/semantic/helpers.hpp"

namespace zz::codegen::testing {

namespace te = semantic::texpr;
namespace ts = semantic::tstmt;
using semantic::Box;
using semantic::CheckedFunction;
using semantic::CheckedIndicator;
using semantic::CheckedProgram;

// These type helpers return a fresh value on each call, so the builders below can move it into a
// node.
inline ZuveType I() { return ZuveType::int_(); }
inline ZuveType D() { return ZuveType::double_(); }
inline ZuveType Bo() { return ZuveType::bool_(); }
inline ZuveType S() { return ZuveType::string_(); }
inline ZuveType DT() { return ZuveType::datetime(); }
inline ZuveType AD() { return ZuveType::array(ZuveType::double_()); }

// The value is stored as a double whatever type is given, which lets a test build an int literal
// holding 1e12 or NaN.
inline TypedExpression num(double v, ZuveType t = ZuveType::int_()) { return {te::Number{v}, std::move(t)}; }
inline TypedExpression boolean(bool v, ZuveType t = ZuveType::bool_()) { return {te::Boolean{v}, std::move(t)}; }
inline TypedExpression str(std::string v) { return {te::StringLiteral{std::move(v)}, ZuveType::string_()}; }
// Nothing is looked up here: the type is the caller's word, and it must agree with what the
// generator has declared under that name.
inline TypedExpression id(std::string n, ZuveType t) { return {te::Identifier{std::move(n)}, std::move(t)}; }
// The result type is not worked out from the operands. Pass what the checker would give, such as
// D() for the division of two ints.
inline TypedExpression bin(zz::dsl::BinaryOperator op, TypedExpression l, TypedExpression r, ZuveType t) {
  return {te::Binary{Box<TypedExpression>(std::move(l)), Box<TypedExpression>(std::move(r)), op}, std::move(t)};
}
inline TypedExpression un(zz::dsl::UnaryOperator op, TypedExpression x, ZuveType t) {
  return {te::Unary{Box<TypedExpression>(std::move(x)), op}, std::move(t)};
}
// Marks a value used as a condition; the node is typed bool whatever its operand is.
inline TypedExpression truth(TypedExpression x) {
  return {te::TruthTest{Box<TypedExpression>(std::move(x))}, ZuveType::bool_()};
}
inline TypedExpression call(std::string n, std::vector<TypedExpression> args, ZuveType t) {
  return {te::FunctionCall{std::move(n), std::move(args)}, std::move(t)};
}
// The object comes first here but last in the node, so keep the initializer's order when changing
// either.
inline TypedExpression method(TypedExpression obj, std::string m, std::vector<TypedExpression> args, ZuveType t) {
  return {te::MethodCall{std::move(m), std::move(args), Box<TypedExpression>(std::move(obj))}, std::move(t)};
}
inline TypedExpression member(TypedExpression obj, std::string m, ZuveType t) {
  return {te::MemberAccess{std::move(m), Box<TypedExpression>(std::move(obj))}, std::move(t)};
}
// The target is a bare name, so element and field targets cannot be built with this. The type is
// the target's, and where it differs from the value's the emitter converts.
inline TypedExpression assign(std::string target, TypedExpression v, ZuveType t) {
  return {te::Assign{std::move(target), Box<TypedExpression>(std::move(v))}, std::move(t)};
}

inline RustGenerator quiet_generator() {
  RustGenerator g;
  g.print_diagnostics = false;
  return g;
}

// No slot is set here; it follows from where the caller puts the result in state_variables.
inline StateVariable state(std::string name, ZuveType t, bool persistent = true) {
  StateVariable v;
  v.name = std::move(name);
  v.ty = std::move(t);
  v.is_persistent = persistent;
  return v;
}

// The text, or "ERROR: " and the error text.
inline std::string text_of(const GenText& t) { return t ? *t : "ERROR: " + t.error(); }

// Checks a ZUVE text; the program must be accepted.
inline CheckedProgram checked(const std::string& source) {
  // A refusal is recorded with the messages and the source, but the test goes on with an empty
  // program, because ASSERT macros cannot be used in a function that returns a value.
  auto c = semantic::testing::check_text(source);
  EXPECT_TRUE(c.result.has_value()) << semantic::testing::messages(c) << c.front_end_error << "\n" << source;
  if (!c.result) return {};
  return std::move(*c.result);
}

// The program's functions with their parameter types registered, as the
// module driver does before emitting any body.
inline void register_functions(RustGenerator& g, const CheckedProgram& p) {
  // Items that are not functions are skipped. A function without parameters still gets an entry,
  // an empty list, since being registered is what makes a name a program function to the emitter.
  for (const auto& item : p.items)
    if (auto* f = std::get_if<CheckedFunction>(&item)) {
      std::vector<ZuveType> types;
      for (const auto& prm : f->parameters) types.push_back(prm.param_type);
      g.function_param_types[f->name] = types;
    }
}

}  // namespace zz::codegen::testing
