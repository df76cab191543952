// Helpers shared by the expression, call and statement emitters.
#pragma once

#include "dsl/rustengine/generator/chain_text.hpp"
#include "dsl/rustengine/generator/rust_generator.hpp"

namespace zz::codegen {

// `s` as a Rust string literal.
inline std::string quoted(std::string_view s) { return rust_text(s, TextUse::StringLiteral); }
// Argument `i` of a built-in call, or `def` where the call leaves it out.
inline std::string arg(const std::vector<std::string>& a, std::size_t i, std::string_view def) {
  return i < a.size() ? a[i] : std::string(def);
}

bool int_like(const ZuveType& t);
bool int_like_or_bool(const ZuveType& t);
bool sequence(const ZuveType& t);
bool text_type(const ZuveType& t);
std::string lower(std::string_view s);
// `x` as the operand of `as` or of a method call.
std::string operand(std::string_view x);
// Whether `x` takes `as` or a method call as it is.
bool cast_safe(std::string_view x);
std::string number_text(double v, const ZuveType& ty);
std::string time_of_day(std::string_view x);
std::string as_text(std::string_view x, const ZuveType& t);
std::string owned_sequence(const RustGenerator& g, const TypedExpression& e, std::string text);
// A sequence value as a fresh vector of the target's element type.
GenText sequence_as(RustGenerator& g, const TypedExpression& e, std::string text, const ZuveType& target);

// `place`: the value is only read where it is (borrowed, indexed, called
// on), so a local of a non-Copy type is not cloned.
GenText emit_value(RustGenerator& g, const TypedExpression& e, bool place);
GenText emit_identifier(RustGenerator& g, const std::string& n, const ZuveType& ty, bool place);
GenText emit_binary(RustGenerator& g, const semantic::texpr::Binary& b, const ZuveType& ty);
GenText emit_unary(RustGenerator& g, const semantic::texpr::Unary& u, const ZuveType& ty);
GenText emit_function_call(RustGenerator& g, const semantic::texpr::FunctionCall& c, const ZuveType& ty);
GenText emit_method_call(RustGenerator& g, const semantic::texpr::MethodCall& c, const ZuveType& ty);
GenText emit_member_access(RustGenerator& g, const semantic::texpr::MemberAccess& m, const ZuveType& ty);
// A member access or method call over `t`, the emitted text of its object.
GenStatus member_link(RustGenerator& g, const semantic::texpr::MemberAccess& m, const ZuveType& ty, ChainText& t);
GenStatus method_link(RustGenerator& g, const semantic::texpr::MethodCall& c, const ZuveType& ty, ChainText& t);
// An assignment as a Rust statement without its semicolon.
GenText emit_assign_statement(RustGenerator& g, const semantic::texpr::Assign& a, const ZuveType& ty);
GenText assignment_statement(RustGenerator& g, const std::string& target, const ZuveType& target_ty,
                             const std::string& value);
// What host_family_call answers for a member its family does not have.
inline constexpr std::string_view kNotAMember = "\x01not a member";
// The trading, market and bridge families: the call's Rust text, or none
// when `key` names none of them; kNotAMember for a member the family lacks.
std::optional<std::string> host_family_call(RustGenerator& g, const std::string& key, const std::string& member,
                                            const std::vector<std::string>& args);
// A built-in indicator computed on the chart through the bridge, its newest
// value: a number, or (with `fields`) the indicator's result struct.
std::string direct_indicator_call(RustGenerator& g, std::string_view indicator, const std::vector<std::string>& args,
                                  const std::vector<std::string>& fields);
// "rsi" -> "native::RSI".
std::string native_module_path(std::string_view name);
// The source and parameter statements that describe one built-in indicator
// of the catalogue to the host, and the path it is bound under.
std::vector<std::string> native_setup_lines(std::string_view indicator, const std::vector<std::string>& args);
std::string native_bind_path(std::string_view indicator);
// "i.RSI" / "indi.Rsi" -> "native::RSI"; none for any other name.
std::optional<std::string> indicator_reference(std::string_view name);
// "H1", "MN", ...: a timeframe the language names as a constant.
bool is_timeframe_constant(std::string_view name);
// "Deal", "Position" or "Order" where `e` stands for one deal, position or
// order (its ticket), so reading a member of it must select it first; empty
// for anything else.
std::string item_namespace(const RustGenerator& g, const TypedExpression& e);
// The same where `e` is a list of such tickets (Trade.Positions(), a local
// holding History.Deals(..), ...).
std::string ticket_list_namespace(const RustGenerator& g, const TypedExpression& e);
// The lines that reload the local copies of the globals from the grid.
std::string state_reload_text(RustGenerator& g);

}  // namespace zz::codegen
