// Expression typing: literals, names, operators, member access, calls,
// assignments and series accesses, and the resolution of written types.
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "dsl/semantic/text.hpp"
#include "dsl/semantic/type_checker.hpp"

namespace zz::semantic {

namespace d = zz::dsl;
using std::unexpected;

namespace {

// Both parts are moved in. A type that belongs to an expression being moved into the node has to
// be copied out beforehand.
TypedExpression make(TypedExpression::Node n, ZuveType ty) {
  return TypedExpression{std::move(n), std::move(ty)};
}

// Moves a finished expression into the box through which a typed parent node owns its child.
Box<TypedExpression> bx(TypedExpression e) { return Box<TypedExpression>(std::move(e)); }

// Bool, Datetime and Enum are left out: widening to double and truth tests concern just these two
// types. number_like() below is the wider group, used for comparisons.
bool numeric(const ZuveType& t) { return t.is(TypeKind::Int) || t.is(TypeKind::Double); }

// A numeric value where a truth value is needed keeps its meaning (non-zero).
TypedExpression as_truth(TypedExpression e) {
  // A Bool is returned unchanged, and so is a value of another type, a text for example. Nothing
  // is refused here; check_condition tests the type before it calls this.
  if (!numeric(e.ty)) return e;
  return make(texpr::TruthTest{bx(std::move(e))}, ZuveType::bool_());
}

// The typed form of `l op r`.
TypedExpression binary_result(d::BinaryOperator op, TypedExpression l, TypedExpression r) {
  using Op = d::BinaryOperator;
  // Taken before the operands are moved into the node. One double is enough to make the result of
  // +, -, * or % a double.
  const bool any_double = l.ty.is(TypeKind::Double) || r.ty.is(TypeKind::Double);
  ZuveType ty;
  switch (op) {
    case Op::Add:
      // A text on either side makes + a text, so this is asked before the numbers are looked at: a
      // text plus an int is a text, 1 + 2.5 is a double, 1 + 2 an int.
      ty = (l.ty.is(TypeKind::String) || r.ty.is(TypeKind::String)) ? ZuveType::string_()
           : any_double ? ZuveType::double_() : ZuveType::int_();
      break;
    case Op::Subtract:
    case Op::Multiply:
    case Op::Modulo: ty = any_double ? ZuveType::double_() : ZuveType::int_(); break;
    // Division gives a double even for two ints, so 7 / 2 is typed as a double.
    case Op::Divide: ty = ZuveType::double_(); break;
    case Op::And:
    case Op::Or:
      ty = ZuveType::bool_();
      // The operands are wrapped after the result type is set, so a number on either side is
      // tested for non-zero instead of being passed on as a number.
      l = as_truth(std::move(l));
      r = as_truth(std::move(r));
      break;
    // What is left are the comparisons, whose result is a truth value.
    default: ty = ZuveType::bool_(); break;
  }
  return make(texpr::Binary{bx(std::move(l)), bx(std::move(r)), op}, ty);
}

// Colors and timeframes count as texts when compared, so comparing one with a number is refused,
// while comparing one with a text is not.
bool text_like(const ZuveType& t) {
  return t.is(TypeKind::String) || t.is(TypeKind::Color) || t.is(TypeKind::Timeframe);
}
bool number_like(const ZuveType& t) {
  return t.is(TypeKind::Int) || t.is(TypeKind::Double) || t.is(TypeKind::Bool) || t.is(TypeKind::Datetime) ||
         t.is(TypeKind::Enum);
}

// A text and a number have no order and are never equal: the comparison is
// refused, in words, rather than left to the compiled code.
std::optional<std::string> mixed_comparison(d::BinaryOperator op, const ZuveType& l, const ZuveType& r) {
  using Op = d::BinaryOperator;
  // Set for the six comparisons. Other operators leave the function with nullopt, which means that
  // there is nothing to refuse.
  const char* spelt = nullptr;
  switch (op) {
    case Op::Equal: spelt = "=="; break;
    case Op::NotEqual: spelt = "!="; break;
    case Op::Less: spelt = "<"; break;
    case Op::Greater: spelt = ">"; break;
    case Op::LessEqual: spelt = "<="; break;
    case Op::GreaterEqual: spelt = ">="; break;
    default: return std::nullopt;
  }
  // Refused just when one side is a text and the other a number. A type in neither group, such as
  // Unknown or a struct, passes, so a name that is already reported does not cause a second
  // finding here.
  if (!(text_like(l) && number_like(r)) && !(number_like(l) && text_like(r))) return std::nullopt;
  return fmt::format("A text and a number cannot be compared ({} {} {}): convert one side first, with ToString or "
                     "ToDouble",
                     type_spelling(l), spelt, type_spelling(r));
}

// Must not be called with plain Assign, which would fall into the default and come out as Modulo.
// infer_assignment calls it for compound forms alone.
d::BinaryOperator compound_operator(d::AssignmentOperator op) {
  switch (op) {
    case d::AssignmentOperator::AddAssign: return d::BinaryOperator::Add;
    case d::AssignmentOperator::SubtractAssign: return d::BinaryOperator::Subtract;
    case d::AssignmentOperator::MultiplyAssign: return d::BinaryOperator::Multiply;
    case d::AssignmentOperator::DivideAssign: return d::BinaryOperator::Divide;
    default: return d::BinaryOperator::Modulo;
  }
}

// The names are in lower case, as infer_series looks them up in the symbol table and compares them
// with "time".
const char* series_name(d::SeriesField f) {
  switch (f) {
    case d::SeriesField::Open: return "open";
    case d::SeriesField::High: return "high";
    case d::SeriesField::Low: return "low";
    case d::SeriesField::Close: return "close";
    case d::SeriesField::Volume: return "volume";
    case d::SeriesField::Time: return "time";
  }
  return "close";
}

// Types a call can go through: functions, and sequences indexed by a call.
bool callable(const ZuveType& t) {
  return t.is(TypeKind::Function) || t.is(TypeKind::Array) || t.is(TypeKind::Vector) ||
         t.is(TypeKind::Series);
}

// A value that a call cannot go through (unknown types are left to the call rules).
bool plain_value(const ZuveType& t) { return !callable(t) && !t.is(TypeKind::Unknown); }

// Tells call_link whether a wrong argument is reported at the argument itself. For a compound
// argument the position stays open and the enclosing check fills it in.
bool is_literal_or_identifier(const d::Expression& e) {
  return e.is<d::NumberLiteral>() || e.is<d::TextLiteral>() || e.is<d::BoolLiteral>() ||
         e.is<d::IdentifierRef>();
}

// The object of a postfix link (a member's object, a call's callee, an
// indexed target, an operator's operand); null for any other expression.
const d::Expression* postfix_object(const d::Expression& e) {
  // Gives the next expression inward. infer_chain follows these pointers down a chain, and
  // is_link() is built on the same function, so a new kind of link is added in this one place.
  if (auto* x = e.as<d::MemberAccess>()) return x->object.get();
  if (auto* x = e.as<d::FunctionCall>()) return x->callee.get();
  if (auto* x = e.as<d::Index>()) return x->object.get();
  if (auto* x = e.as<d::Unary>()) return x->operand.get();
  return nullptr;
}

// A postfix link; one whose object is a link again makes a chain.
bool is_link(const d::Expression& e) { return postfix_object(e) != nullptr; }

}  // namespace

// Finds the place of an expression by following its leftmost child until a node with a position of
// its own is reached: for a.b + c that is the position of a. It loops instead of recursing, so a
// very long chain does not use up the stack.
OptPosition expression_position(const d::Expression& e) {
  const d::Expression* cur = &e;
  while (true) {
    const auto& n = cur->node;
    if (auto* x = std::get_if<d::NumberLiteral>(&n)) return x->position;
    if (auto* x = std::get_if<d::TextLiteral>(&n)) return x->position;
    if (auto* x = std::get_if<d::BoolLiteral>(&n)) return x->position;
    if (auto* x = std::get_if<d::IdentifierRef>(&n)) return x->position;
    if (auto* x = std::get_if<d::ArrayLiteral>(&n)) {
      // An empty literal has no child to take a position from, so the answer is empty.
      if (x->elements.empty()) return std::nullopt;
      cur = &x->elements.front();
    } else if (auto* x = std::get_if<d::ObjectLiteral>(&n)) {
      if (x->fields.empty()) return std::nullopt;
      cur = &x->fields.front().second;
    } else if (auto* x = std::get_if<d::Binary>(&n)) {
      cur = x->left.get();
    } else if (auto* x = std::get_if<d::Unary>(&n)) {
      cur = x->operand.get();
    } else if (auto* x = std::get_if<d::FunctionCall>(&n)) {
      cur = x->callee.get();
    } else if (auto* x = std::get_if<d::MemberAccess>(&n)) {
      cur = x->object.get();
    } else if (auto* x = std::get_if<d::Index>(&n)) {
      cur = x->object.get();
    } else if (auto* x = std::get_if<d::Assignment>(&n)) {
      cur = x->target.get();
    } else if (auto* x = std::get_if<d::Ternary>(&n)) {
      cur = x->condition.get();
    } else {
      // Kinds not named above, SeriesAccess among them, have no position to give. Callers must be
      // ready for an empty result.
      return std::nullopt;
    }
    if (!cur) return std::nullopt;
  }
}

// Maps a written type to the checker's own. Several written types share one result, as Double,
// Price and Volume do, and the element types of arrays and series are resolved by recursion.
ZuveType TypeChecker::resolve_type(const d::DeclaredType& t) const {
  switch (t.kind) {
    case d::TypeKind::Int: return ZuveType::int_();
    case d::TypeKind::Double:
    case d::TypeKind::Price:
    case d::TypeKind::Volume: return ZuveType::double_();
    case d::TypeKind::Bool: return ZuveType::bool_();
    case d::TypeKind::String: return ZuveType::string_();
    case d::TypeKind::Enum: return ZuveType::enum_();
    case d::TypeKind::Color: return ZuveType::make(TypeKind::Color);
    case d::TypeKind::Void: return ZuveType::void_();
    case d::TypeKind::Signal: return ZuveType::make(TypeKind::Signal);
    case d::TypeKind::Position: return ZuveType::make(TypeKind::Position);
    case d::TypeKind::Timeframe: return ZuveType::timeframe();
    case d::TypeKind::Datetime: return ZuveType::datetime();
    case d::TypeKind::Array:
      // A list written without an element type becomes a list of unknown elements.
      return ZuveType::array(t.element ? resolve_type(*t.element) : ZuveType::unknown());
    case d::TypeKind::Series:
      return ZuveType::series(t.element ? resolve_type(*t.element) : ZuveType::unknown());
    case d::TypeKind::Named:
      // Enums are looked up before structs, so a name declared as both is taken as the enum. A
      // name that is neither gives Unknown, and no finding is recorded here.
      if (find_enum(t.name)) return ZuveType::enum_();
      if (find_struct(t.name)) return ZuveType::custom(t.name);
      return ZuveType::unknown();
    default: return ZuveType::unknown();
  }
}

// The definition lists only grow during a check (a shorter list is indexed
// afresh), so the name index catches up with what was appended since.
template <class Def>
const Def* find_first(const std::vector<Def>& defs, NameIndex& index, std::string_view name) {
  // index.count is the number of definitions already indexed. A count above the list's size shows
  // that the list was shortened, so the stored positions can no longer be relied on.
  if (index.count > defs.size()) {
    index.first.clear();
    index.count = 0;
  }
  for (; index.count < defs.size(); ++index.count)
    index.first.emplace(defs[index.count].name, index.count);
  auto it = index.first.find(name);
  // A name that is not in the index has no definition. The range test guards the access in the
  // next line.
  if (it == index.first.end() || it->second >= defs.size()) return nullptr;
  const Def& d = defs[it->second];
  // The stored position is confirmed against the current name, as the entry may have been renamed
  // after it was indexed.
  if (d.name == name) return &d;
  // Renamed in place: fall back to a scan.
  for (const auto& e : defs)
    if (e.name == name) return &e;
  return nullptr;
}

// Looking up may extend the index even though the method is const, so one checker must not be
// queried from two threads at once. The result points into the definition list and can dangle once
// that list grows.
const StructDefinition* TypeChecker::find_struct(std::string_view name) const {
  return find_first(struct_definitions, struct_index_, name);
}

const EnumDefinition* TypeChecker::find_enum(std::string_view name) const {
  return find_first(enum_definitions, enum_index_, name);
}

bool TypeChecker::is_input_parameter(std::string_view name) const {
  // Locals and the parameters of functions may be assigned; the program's
  // parameters are the trader's settings, read-only while it runs.
  const SymbolInfo* s = symbol_table.lookup(name);
  // An unknown name is not a parameter; its callers report it in their own way.
  if (!s) return false;
  const ZuveType& t = s->symbol_type;
  // An input parameter is recognized by what it is not: neither built in nor mutable. The type
  // test leaves out lists, structs and functions, and the last test the name of an enum, which is
  // not a value that could be set.
  return !s->is_builtin && !s->is_mutable && (number_like(t) || text_like(t)) && !find_enum(name);
}

// Decides whether X in X.member is the program's own value and so hides a namespace, enum or
// struct called X. A hit in a scope is enough, but a global counts only if it is mutable and not
// built in, so an input parameter of that name hides nothing.
bool TypeChecker::names_a_local_or_variable(std::string_view name) const {
  for (const auto& scope : symbol_table.scopes())
    if (scope.count(name)) return true;
  auto it = symbol_table.globals().find(name);
  return it != symbol_table.globals().end() && !it->second.is_builtin && it->second.is_mutable;
}

// Adds a finding without stopping the check. It is used where a usable type is still known, so
// that one run can report several problems; the others are returned to the caller as the error.
void TypeChecker::record(SemanticError e) {
  // Every finding is listed once; the set of debug forms keeps this linear
  // for files with many findings.
  if (recorded_count_ != errors.size()) {
    // The counts differ when errors was changed elsewhere, so the set is rebuilt from the list
    // before it is asked.
    recorded_.clear();
    for (const auto& existing : errors) recorded_.insert(existing.debug());
  }
  if (!recorded_.insert(e.debug()).second) {
    // Updated for a duplicate too, as the set may have just been rebuilt and would otherwise be
    // rebuilt at the next call.
    recorded_count_ = errors.size();
    return;
  }
  errors.push_back(std::move(e));
  recorded_count_ = errors.size();
}

// The entry point for a subexpression: it runs infer and gives an error without a position the
// place of this expression. As nested checks pass through here as well, the innermost expression
// with a known place sets it, and the outer calls leave it alone.
std::expected<TypedExpression, SemanticError> TypeChecker::check_expression(const d::Expression& e) {
  auto r = infer(e);
  if (!r && !r.error().position()) {
    if (auto p = expression_position(e)) r.error().set_position_if_missing(*p);
  }
  return r;
}

// Chooses the rule by node kind and returns the typed node. An error in a child is returned at
// once, while a finding passed to record() lets the check go on with a substitute type. Call
// check_expression instead where an error should get a position.
std::expected<TypedExpression, SemanticError> TypeChecker::infer(const d::Expression& e) {
  const auto& n = e.node;
  if (auto* x = std::get_if<d::NumberLiteral>(&n)) {
    const double v = x->value;
    // A number is an int when it has no fraction and fits 32 bits: 3 is an int, 3.5 and 2147483648
    // are doubles. Just the value is looked at, so 3.0 is an int as well.
    const bool integral = std::trunc(v) == v && v >= -2147483648.0 && v <= 2147483647.0;
    return make(texpr::Number{v}, integral ? ZuveType::int_() : ZuveType::double_());
  }
  if (auto* x = std::get_if<d::TextLiteral>(&n))
    return make(texpr::StringLiteral{x->value}, ZuveType::string_());
  if (auto* x = std::get_if<d::BoolLiteral>(&n))
    return make(texpr::Boolean{x->value}, ZuveType::bool_());
  if (auto* x = std::get_if<d::IdentifierRef>(&n)) {
    if (const SymbolInfo* s = symbol_table.lookup(x->name)) {
      if (diagnostics_enabled())
        diag(fmt::format("🔧 TypeChecker: Identifier '{}' resolved to type: {}", x->name,
                       type_debug(s->symbol_type)));
      return make(texpr::Identifier{x->name}, s->symbol_type);
    }
    // Recorded, not returned: the identifier goes on with an unknown type and the rest of the
    // expression is still checked.
    record(finding::UndefinedSymbol{x->name, x->position});
    return make(texpr::Identifier{x->name}, ZuveType::unknown());
  }
  if (auto* x = std::get_if<d::ArrayLiteral>(&n)) {
    // Elements share one element type: the first element's, widened to
    // double when numbers of both kinds are mixed; an empty literal is array<double>.
    std::vector<TypedExpression> elements;
    ZuveType element = ZuveType::double_();
    bool any_double = false;
    for (const auto& el : x->elements) {
      auto t = check_expression(el);
      if (!t) return unexpected(t.error());
      // Elements are pushed after this line, so the test holds for the first one alone.
      if (elements.empty()) element = t->ty;
      if (t->ty.is(TypeKind::Double)) any_double = true;
      elements.push_back(std::move(*t));
    }
    // For [1, 2.5] the element type starts as int, and the double seen later widens it.
    if (element.is(TypeKind::Int) && any_double) element = ZuveType::double_();
    return make(texpr::ArrayLiteral{std::move(elements)}, ZuveType::array(element));
  }
  if (auto* x = std::get_if<d::ObjectLiteral>(&n)) {
    std::vector<std::pair<std::string, TypedExpression>> fields;
    for (const auto& [name, value] : x->fields) {
      auto t = check_expression(value);
      if (!t) return unexpected(t.error());
      fields.emplace_back(name, std::move(*t));
    }
    // Recorded after the fields were checked, so findings in the field values come out as well.
    // The literal keeps the unknown name as its type.
    if (!find_struct(x->type_name)) record(finding::UndefinedSymbol{x->type_name, std::nullopt});
    return make(texpr::StructLiteral{x->type_name, std::move(fields)}, ZuveType::custom(x->type_name));
  }
  if (auto* x = std::get_if<d::Binary>(&n)) {
    // A chain (a + b + c ...) leans left: its spine is walked in a loop, the
    // leftmost operand first, so any length checks without deep recursion.
    std::vector<const d::Binary*> spine{x};
    // For a - b - c the spine is (a - b) - c, then a - b, and the leaf is a. Reading the spine
    // from its end types a - b first and then subtracts c.
    const d::Expression* leaf = x->left.get();
    while (const auto* b = leaf->as<d::Binary>()) {
      spine.push_back(b);
      leaf = b->left.get();
    }
    auto acc = check_expression(*leaf);
    if (!acc) return acc;
    // Counts from the last index down to 0; the decrement sits in the test because an unsigned k
    // cannot go below zero.
    for (std::size_t k = spine.size(); k-- > 0;) {
      auto r = check_expression(*spine[k]->right);
      if (!r) {
        // An inner link was checked as an expression of its own.
        if (k > 0 && !r.error().position())
          if (auto p = expression_position(*leaf)) r.error().set_position_if_missing(*p);
        return unexpected(r.error());
      }
      // Asked before binary_result, which takes both operands apart by moving them. The finding
      // points at the leftmost operand.
      if (auto refused = mixed_comparison(spine[k]->op, acc->ty, r->ty))
        return unexpected(custom_operation_error(std::move(*refused), expression_position(*spine[k]->left)));
      acc = binary_result(spine[k]->op, std::move(*acc), std::move(*r));
    }
    return acc;
  }
  if (auto* x = std::get_if<d::Unary>(&n)) {
    // An operand that is a link itself belongs to a chain, which infer_chain walks in a loop. A
    // single link is handled here, with the same unary_link that the loop uses.
    if (is_link(*x->operand)) return infer_chain(e);
    auto o = check_expression(*x->operand);
    if (!o) return unexpected(o.error());
    return unary_link(*x, std::move(*o));
  }
  if (auto* x = std::get_if<d::Index>(&n)) {
    if (is_link(*x->object)) return infer_chain(e);
    auto t = check_expression(*x->object);
    if (!t) return unexpected(t.error());
    return index_link(*x, std::move(*t));
  }
  if (auto* x = std::get_if<d::MemberAccess>(&n)) {
    if (is_link(*x->object)) return infer_chain(e);
    // The rule below holds for a member that is read, not for one about to be called. infer_call
    // puts the callee's address into called_member_, and comparing addresses exempts that one
    // expression and nothing nested in it.
    auto r = infer_member(*x);
    // Read without a call: numbers, texts and lists have no fields.
    if (const auto* tm = r ? std::get_if<texpr::MemberAccess>(&r->node) : nullptr;
        tm && &e != called_member_)
      if (const auto held = plain_receiver(*tm->object))
        return unexpected(custom_operation_error(
            fmt::format("Member '{}' not found on a value of type {}", x->member, type_spelling(*held)),
            x->member_position ? x->member_position : expression_position(*x->object)));
    return r;
  }
  if (auto* x = std::get_if<d::FunctionCall>(&n)) {
    if (is_link(*x->callee)) return infer_chain(e);
    return infer_call(*x);
  }
  if (auto* x = std::get_if<d::Assignment>(&n)) return infer_assignment(*x);
  if (auto* x = std::get_if<d::Ternary>(&n)) {
    // The condition is not refused by type; a number in it is turned into a truth test when the
    // node is built.
    auto c = check_expression(*x->condition);
    if (!c) return unexpected(c.error());
    auto a = check_expression(*x->then_value);
    if (!a) return unexpected(a.error());
    auto b = check_expression(*x->else_value);
    if (!b) return unexpected(b.error());
    // Both branches must yield one type; mixed numbers widen to double.
    ZuveType ty = a->ty;
    // For an int and a double, in either order, the result is a double: ty starts as the first
    // branch's type and changes when the second is a double.
    if (numeric(a->ty) && numeric(b->ty)) {
      if (b->ty.is(TypeKind::Double)) ty = ZuveType::double_();
    } else if (!is_type_compatible(a->ty, b->ty)) {
      return unexpected(SemanticError(finding::TypeMismatch{
          a->ty, b->ty, expression_position(*x->else_value), "Conditional expression branches"}));
    }
    return make(texpr::Conditional{bx(as_truth(std::move(*c))), bx(std::move(*a)),
                                   bx(std::move(*b))},
                ty);
  }
  if (auto* x = std::get_if<d::SeriesAccess>(&n)) return infer_series(*x);
  // Reached by a node kind that no branch above handles.
  return unexpected(SemanticError(finding::InternalError{"Unsupported expression kind"}));
}

// Types an operator whose operand is already checked, so infer and infer_chain can share it. A
// wrong operand type is recorded and a node still comes back; writing to an input parameter stops
// the expression.
std::expected<TypedExpression, SemanticError> TypeChecker::unary_link(const d::Unary& u, TypedExpression o) {
  using Op = d::UnaryOperator;
  // The result has the operand's type, except for Not, which gives a bool.
  ZuveType ty = o.ty;
  switch (u.op) {
    case Op::Plus:
    case Op::Minus:
      if (!numeric(o.ty))
        record(finding::TypeMismatch{ZuveType::double_(), o.ty, std::nullopt,
                                     "Arithmetic unary operator"});
      break;
    case Op::Not:
      // After a finding the result is still a bool, so the expression around it is checked as
      // usual.
      if (!o.ty.is(TypeKind::Int) && !o.ty.is(TypeKind::Bool))
        record(finding::TypeMismatch{ZuveType::bool_(), o.ty, std::nullopt,
                                     "Logical NOT operator"});
      ty = ZuveType::bool_();
      o = as_truth(std::move(o));
      break;
    // Increment and decrement land here. They write to their operand, so they obey the same rule
    // as an assignment: an input parameter must not change.
    default:
      if (const auto* id = o.as<texpr::Identifier>(); id && is_input_parameter(id->name))
        return unexpected(SemanticError(finding::ImmutableAssignment{id->name, expression_position(*u.operand)}));
      if (!numeric(o.ty))
        record(finding::TypeMismatch{ZuveType::int_(), o.ty, std::nullopt,
                                     "Increment/Decrement operator"});
      break;
  }
  return make(texpr::Unary{bx(std::move(o)), u.op}, ty);
}

// Types object[index] for an object that is already checked. The object is moved into the node, so
// its type is read before that.
std::expected<TypedExpression, SemanticError> TypeChecker::index_link(const d::Index& x, TypedExpression t) {
  // A number of the program's own (a literal, a variable declared as one)
  // holds one value: there is nothing to index.
  bool single = t.is<texpr::Number>() || t.is<texpr::Boolean>();
  // A name counts as a single value when the program declared it with a number type. Built-in
  // names and enum names are exempt and go on to the general rule.
  if (const auto* id = t.as<texpr::Identifier>())
    if (const SymbolInfo* s = symbol_table.lookup(id->name); s && !s->is_builtin && number_like(s->symbol_type) &&
                                                           !find_enum(id->name))
      single = true;
  if (single)
    return unexpected(custom_operation_error(
        fmt::format("A value of type {} holds one value and cannot be indexed: only a list takes [ ]",
                    type_spelling(t.ty)),
        expression_position(*x.object)));
  auto i = check_expression(*x.index);
  if (!i) return unexpected(i.error());
  // Just an Array hands down its element type here. Other targets, unknown ones included, are
  // taken to hold doubles.
  ZuveType ty = t.ty.is(TypeKind::Array) ? t.ty.element() : ZuveType::double_();
  return make(texpr::Index{bx(std::move(t)), bx(std::move(*i))}, ty);
}

// Gives the type of a value that has no fields, or nullopt when a member may exist. Callers use
// the type in their "not found on a value of type" message.
std::optional<ZuveType> TypeChecker::plain_receiver(const TypedExpression& o) const {
  ZuveType held = o.ty;
  // A program variable of unknown type is judged by the type noted as held in its symbol.
  if (const auto* id = o.as<texpr::Identifier>(); id && held.is(TypeKind::Unknown))
    if (const SymbolInfo* s = symbol_table.lookup(id->name); s && !s->is_builtin) held = s->held;
  // A list of tickets counts as a list even when its own type is unknown.
  if (!ticket_list_namespace(o).empty() && held.is(TypeKind::Unknown)) held = ZuveType::array(ZuveType::unknown());
  const bool plain = held.is(TypeKind::Array) || held.is(TypeKind::Vector) || held.is(TypeKind::Series) ||
                     held.is(TypeKind::Int) || held.is(TypeKind::Double) || held.is(TypeKind::Bool) ||
                     held.is(TypeKind::Datetime) || held.is(TypeKind::String) || held.is(TypeKind::Color) ||
                     held.is(TypeKind::Timeframe);
  if (!plain) return std::nullopt;
  return held;
}

// Types a chain of members, calls, indexes and operators from the inside out, in a loop so that
// its length costs no stack. For a.b(1).c, lowest ends at a.b and links holds .c and then the
// call; the call is applied first, .c last. The rule for each link is the one infer uses for a
// single link.
std::expected<TypedExpression, SemanticError> TypeChecker::infer_chain(const d::Expression& e) {
  // The links above the lowest one, outermost first.
  std::vector<const d::Expression*> links;
  const d::Expression* lowest = &e;
  while (const d::Expression* child = postfix_object(*lowest)) {
    // Stops at the link whose object is no link itself; that object is an ordinary expression and
    // is checked as one.
    if (!is_link(*child)) break;
    links.push_back(lowest);
    lowest = child;
  }
  // Every link of a chain has the innermost leaf of its lowest link.
  const OptPosition leaf = expression_position(*lowest);
  // The inner links do not pass through check_expression, so this gives their errors the position
  // it would have given.
  auto fail = [&](SemanticError err) {
    if (!err.position() && leaf) err.set_position_if_missing(*leaf);
    return unexpected(std::move(err));
  };
  // A placeholder to give acc a value; the branches below replace it.
  std::expected<TypedExpression, SemanticError> acc = unexpected(SemanticError(finding::InternalError{""}));
  if (auto* x = lowest->as<d::MemberAccess>()) acc = infer_member(*x);
  else if (auto* x = lowest->as<d::FunctionCall>()) acc = infer_call(*x);
  else if (auto* x = lowest->as<d::Index>()) {
    acc = check_expression(*x->object);
    if (acc) acc = index_link(*x, std::move(*acc));
  } else {
    // lowest is a link, and the three tests above leave the unary operator as the one kind it can
    // be, so the pointer is not null.
    const auto& u = *lowest->as<d::Unary>();
    acc = check_expression(*u.operand);
    if (acc) acc = unary_link(u, std::move(*acc));
  }
  // A member of a plain value read without calling it: numbers, texts and
  // lists have no fields.
  const auto field_of_plain = [&](const d::Expression& member, const d::Expression* next) -> std::optional<SemanticError> {
    const auto* ma = member.as<d::MemberAccess>();
    // Null when acc is an error or the member became something else, an enum's number for
    // instance. There is no field access to judge then.
    const auto* tm = acc ? std::get_if<texpr::MemberAccess>(&acc->node) : nullptr;
    if (!ma || !tm) return std::nullopt;
    // When the next link outward calls this very member, call_link decides about it. The addresses
    // are compared because the member could also be an argument of that call.
    if (const auto* call = next ? next->as<d::FunctionCall>() : nullptr; call && call->callee.get() == &member)
      return std::nullopt;
    const auto held = plain_receiver(*tm->object);
    if (!held) return std::nullopt;
    return custom_operation_error(
        fmt::format("Member '{}' not found on a value of type {}", ma->member, type_spelling(*held)),
        ma->member_position ? ma->member_position : leaf);
  };
  // links runs from the outside in, so its last entry is the next link above the lowest one.
  if (auto err = field_of_plain(*lowest, links.empty() ? nullptr : links.back())) return fail(std::move(*err));
  // Walks from the innermost remaining link outward. For link k the next one outward is k - 1, and
  // link 0 has none.
  for (std::size_t k = links.size(); k-- > 0;) {
    // The result of the link before is tested here, ahead of the moves below that take its value.
    if (!acc) return fail(std::move(acc.error()));
    const d::Expression& link = *links[k];
    if (auto* x = link.as<d::MemberAccess>()) acc = member_link(*x, std::move(*acc));
    else if (auto* x = link.as<d::FunctionCall>())
      acc = call_link(*x, std::move(*acc), nullptr, x->callee->is<d::MemberAccess>() ? leaf : std::nullopt);
    else if (auto* x = link.as<d::Index>()) acc = index_link(*x, std::move(*acc));
    else acc = unary_link(*link.as<d::Unary>(), std::move(*acc));
    if (auto err = field_of_plain(link, k == 0 ? nullptr : links[k - 1])) return fail(std::move(*err));
  }
  // The loop tests each result at the start of the next round, so the last one is tested here.
  if (!acc) return fail(std::move(acc.error()));
  return acc;
}

// Types a price series. With a bar offset the result is one value, without one the whole list:
// close is an array of doubles, close with offset 1 a double, and time gives datetimes in both
// forms.
std::expected<TypedExpression, SemanticError> TypeChecker::infer_series(const d::SeriesAccess& s) {
  const std::string name = series_name(s.field);
  // A callable program name (a local array called close, say) hides the
  // built-in series; a plain value of that name does not.
  if (const SymbolInfo* sym = symbol_table.lookup(name);
      sym && !sym->is_builtin && (callable(sym->symbol_type) || !s.bars_back)) {
    // Without an offset, a program symbol of that name is read as an ordinary variable, whatever
    // its type.
    if (!s.bars_back) return make(texpr::Identifier{name}, sym->symbol_type);
    // With an offset the access is rewritten as a call of the program's own symbol, so infer_call
    // applies the same rules as to a call written out. The offset is copied because the syntax
    // tree is const.
    d::FunctionCall call;
    call.callee = d::box(d::Expression(d::IdentifierRef{name, std::nullopt}));
    call.arguments.push_back(**s.bars_back);
    return infer_call(call);
  }
  const bool is_time = name == "time";
  if (s.bars_back) {
    auto off = check_expression(**s.bars_back);
    if (!off) return unexpected(off.error());
    // The bars back are a count: a text there has no meaning.
    if (off->ty.is(TypeKind::String) || off->ty.is(TypeKind::Color) || off->ty.is(TypeKind::Timeframe))
      return unexpected(SemanticError(finding::TypeMismatch{ZuveType::int_(), off->ty, expression_position(**s.bars_back),
                                                            fmt::format("Bars back of '{}'", name)}));
    std::vector<TypedExpression> args;
    // The offset stays in the node as the one argument of the call.
    args.push_back(std::move(*off));
    return make(texpr::FunctionCall{name, std::move(args)},
                is_time ? ZuveType::datetime() : ZuveType::double_());
  }
  return make(texpr::FunctionCall{name, {}},
              ZuveType::array(is_time ? ZuveType::datetime() : ZuveType::double_()));
}

// Tries the readings of X.member from the most specific on: a symbol with the whole dotted name,
// an enum's variant, a field reached through a struct's type name. A local or variable called X
// skips these. What remains is refused if X is a library namespace without that member, or else
// typed as the member of a value.
std::expected<TypedExpression, SemanticError> TypeChecker::infer_member(const d::MemberAccess& m) {
  if (auto* obj = m.object->as<d::IdentifierRef>();
      obj && !names_a_local_or_variable(obj->name)) {
    const std::string& o = obj->name;
    const std::string dotted = fmt::format("{}.{}", o, m.member);
    // A dotted library name is stored as one symbol and becomes a plain identifier with the dot in
    // its name. That is why call_link later sees such a callee as a name.
    if (const SymbolInfo* s = symbol_table.lookup(dotted)) {
      diag(fmt::format("✅ TypeChecker: Resolved system object property {}", dotted));
      return make(texpr::Identifier{dotted}, s->symbol_type);
    }
    if (const EnumDefinition* en = find_enum(o)) {
      for (const auto& v : en->variants) {
        if (v.name == m.member) {
          diag(fmt::format("✅ TypeChecker: Resolved enum member {}.{} to {}", o, m.member,
                           v.value));
          // An enum variant is replaced by its number, so nothing after this needs the enum to
          // read it. A name that is not among the variants falls through to the rules below.
          return make(texpr::Number{static_cast<double>(v.value)}, ZuveType::int_());
        }
      }
    }
    if (const StructDefinition* sd = find_struct(o)) {
      for (const auto& f : sd->fields) {
        if (f.name == m.member) {
          diag(fmt::format(
              "🔧 TypeChecker: MemberAccess on struct type name '{}', allowing for generator "
              "redirection",
              o));
          // Through the type name, a double field stands for a vector of doubles; other fields
          // keep their declared type.
          ZuveType ty = f.field_type.is(TypeKind::Double) ? ZuveType::vector(ZuveType::double_())
                                                          : f.field_type;
          return make(texpr::MemberAccess{m.member, bx(make(texpr::Identifier{o},
                                                            ZuveType::custom(o)))},
                      ty);
        }
      }
    }
  }
  if (auto* obj = m.object->as<d::IdentifierRef>(); obj && unknown_native_member(obj->name, m.member))
    return unexpected(custom_operation_error(
        fmt::format("Member '{}' not found in namespace '{}'", m.member, obj->name),
        m.member_position ? m.member_position : obj->position));
  // No special reading applied, so the object is checked as an expression and its type decides.
  auto obj = check_expression(*m.object);
  if (!obj) return unexpected(obj.error());
  return member_link(m, std::move(*obj));
}

namespace {
// These names take a list with elements of whatever type, so call_link skips the type test of
// their first argument. The comparison ignores case.
bool counts_a_list(std::string_view name) {
  const std::string l = to_lower(name);
  return l == "len" || l == "length" || l == "array.length";
}
}  // namespace

// Answers true when object is a library namespace that surely lacks the member. The tests that
// return false mean that the member exists or that this rule has no say, and the caller goes on
// with its other rules.
bool TypeChecker::unknown_native_member(std::string_view object, std::string_view member) const {
  if (names_a_local_or_variable(object) || find_enum(object) || find_struct(object)) return false;
  if (!symbol_table.is_native_namespace(object)) return false;
  // A name the program declares itself (a function, a proxy) is its own.
  if (const SymbolInfo* s = symbol_table.lookup(object); s && !s->is_builtin && s->position) return false;
  // A library entry under the dotted name settles it: the member exists.
  if (symbol_table.lookup(fmt::format("{}.{}", object, member))) return false;
  // Members the code generator knows without a library entry: the binding
  // and parameters of the indicator bridge, the indicators it computes in
  // one call, and a few other spellings of text, math and array members.
  static const std::set<std::string> kBridgeMembers = {
      "source", "bind",  "init", "fetch", "parameter", "parameters", "sma",      "ema",      "rsi",       "atr",
      "sar",    "wma",   "macd", "stoch", "bands",     "pivot",      "zigzag",   "macross",  "ichimoku",  "bollinger",
      "supertrend"};
  static const std::set<std::string> kProxyMembers = {"source", "bind", "init", "fetch", "parameter", "parameters"};
  static const std::map<std::string, std::set<std::string>> kOtherSpellings = {
      {"string", {"len", "substr"}}, {"math", {"tan", "ln"}}, {"array", {"len"}}};
  // Both names are lowered, so the sets above must be written in lower case, or an entry would not
  // be found.
  const std::string o = to_lower(object), mem = to_lower(member);
  // Ind.SMA is looked up as "sma" and let through. Custom has the shorter list, so Custom.SMA is
  // not excused by the next line.
  if ((o == "native" || o == "ind" || o == "indi" || o == "i" || o == "i_") && kBridgeMembers.count(mem)) return false;
  if (o == "custom" && kProxyMembers.count(mem)) return false;
  if (auto it = kOtherSpellings.find(o); it != kOtherSpellings.end() && it->second.count(mem)) return false;
  return true;
}

namespace {
// Returns the namespace name as it is spelt in the type when it is one of the three ticket kinds,
// compared without case. An empty text means that the type is no ticket.
std::string ticket_family(const ZuveType& t) {
  if (!t.is(TypeKind::Namespace)) return {};
  const std::string n = to_lower(t.name);
  return n == "position" || n == "order" || n == "deal" ? t.name : std::string();
}
}  // namespace

// Names the namespace whose members a ticket answers, or returns an empty text for a value that is
// not one ticket. Variables are judged by their symbol, other expressions by their type and by
// where the value comes from.
std::string TypeChecker::ticket_namespace(const TypedExpression& e) const {
  if (const auto* id = e.as<texpr::Identifier>()) {
    const SymbolInfo* s = symbol_table.lookup(id->name);
    if (s && !s->is_builtin) {
      if (s->symbol_type.is(TypeKind::Position)) return "Position";
      // A variable that holds a list of tickets is not a ticket itself; its elements are, and the
      // index cases below handle them.
      return s->ticket_list ? std::string() : s->tickets;
    }
    // Built-in and unknown names end here, so the name Position used as a namespace is not
    // mistaken for a ticket.
    return {};
  }
  if (e.ty.is(TypeKind::Position)) return "Position";
  if (e.is<texpr::MethodCall>() || e.is<texpr::FunctionCall>() || e.is<texpr::Index>() || e.is<texpr::CallIndex>())
    if (std::string ns = ticket_family(e.ty); !ns.empty()) return ns;
  // The ends of the deal history.
  if (const auto* m = e.as<texpr::MethodCall>(); m && m->object->ty.is(TypeKind::Namespace) &&
                                                   to_lower(m->object->ty.name) == "history.deals") {
    // The first or last deal of the history is a Deal ticket even when the type of the call does
    // not say so.
    const std::string lm = to_lower(m->method);
    if (lm == "first" || lm == "last") return "Deal";
  }
  // An element taken from a list of tickets belongs to the namespace of that list.
  if (const auto* x = e.as<texpr::Index>()) return ticket_list_namespace(*x->target);
  if (const auto* x = e.as<texpr::CallIndex>()) return ticket_list_namespace(*x->callee);
  return {};
}

// The counterpart for lists: a program variable marked as a ticket list, or an array or vector
// whose element type is one of the ticket namespaces. Empty for other values.
std::string TypeChecker::ticket_list_namespace(const TypedExpression& e) const {
  if (const auto* id = e.as<texpr::Identifier>()) {
    const SymbolInfo* s = symbol_table.lookup(id->name);
    if (s && !s->is_builtin && s->ticket_list) return s->tickets;
  }
  const ZuveType& t = e.ty;
  // A list type without an element entry has nothing to read, so it is turned away before
  // element() is called.
  if (!(t.is(TypeKind::Array) || t.is(TypeKind::Vector)) || t.elements.empty()) return {};
  return ticket_family(t.element());
}

// Types object.member for an object that is already checked. Struct members come first, then
// indicators without a struct, then tickets and namespaces, and last the general case. The object
// is moved into the node just by the branch that returns it, so the later rules still see it
// whole.
std::expected<TypedExpression, SemanticError> TypeChecker::member_link(const d::MemberAccess& m,
                                                                       TypedExpression object) {
  TypedExpression* obj = &object;
  if (obj->ty.is(TypeKind::Custom)) {
    const std::string s_name = obj->ty.name;
    // For a declared struct the answer is final: a field, a method or an error. It does not go on
    // to the rules below.
    if (const StructDefinition* sd = find_struct(s_name)) {
      for (const auto& f : sd->fields) {
        if (f.name == m.member) {
          diag(fmt::format("✅ TypeChecker: Resolved struct member {}.{} to type {}", s_name,
                           m.member, type_debug(f.field_type)));
          ZuveType ty = f.field_type;
          return make(texpr::MemberAccess{m.member, bx(std::move(*obj))}, ty);
        }
      }
      // Fields are searched first, so a field hides a method of the same name.
      for (const auto& meth : sd->methods) {
        if (meth.name == m.member) {
          diag(fmt::format("✅ TypeChecker: Resolved struct METHOD {}.{}()", s_name, m.member));
          std::vector<ParameterMetadata> params;
          for (const auto& p : meth.parameters) params.push_back({p.name, p.param_type});
          // The method becomes a function type with its parameters and result, which lets
          // call_link check a struct method like another function.
          ZuveType ty = ZuveType::function(std::move(params), meth.return_type, false);
          return make(texpr::MemberAccess{m.member, bx(std::move(*obj))}, ty);
        }
      }
      return unexpected(custom_operation_error(
          fmt::format("Member (field or method) '{}' not found in struct '{}'", m.member, s_name),
          m.member_position ? m.member_position : expression_position(*m.object)));
    }
  }
  // An indicator of the catalogue without a result struct (SAR, ROC ...)
  // gives one number, its Value.
  if (obj->ty.is(TypeKind::Custom) && !find_struct(obj->ty.name) && !obj->ty.name.empty()) {
    const SymbolInfo* f = symbol_table.lookup_native("ind." + obj->ty.name);
    if (f && f->symbol_type.is(TypeKind::Function) && obj->is<texpr::FunctionCall>()) {
      // Just Value exists on such a result, in whatever case it is written; another member is an
      // error.
      if (to_lower(m.member) == "value")
        return make(texpr::MemberAccess{m.member, bx(std::move(*obj))}, ZuveType::double_());
      return unexpected(custom_operation_error(
          fmt::format("Member (field or method) '{}' not found in struct '{}'", m.member, obj->ty.name),
          m.member_position));
    }
  }
  // A ticket of a position, order or deal (a value of the library, or a
  // local it initialised) answers only its namespace's members, with their
  // types.
  const std::string tickets = ticket_namespace(*obj);
  // The namespace whose members count: the ticket's if the object is one, or else the name of the
  // object's own type.
  const std::string& ns = tickets.empty() ? obj->ty.name : tickets;
  if ((!tickets.empty() || obj->ty.is(TypeKind::Namespace)) && unknown_native_member(ns, m.member))
    return unexpected(custom_operation_error(
        fmt::format("Member '{}' not found in namespace '{}'", m.member, ns), m.member_position));
  if (!tickets.empty())
    if (const SymbolInfo* f = symbol_table.lookup(fmt::format("{}.{}", tickets, m.member));
        f && f->is_builtin && f->symbol_type.is(TypeKind::Function))
      return make(texpr::MemberAccess{m.member, bx(std::move(*obj))}, f->symbol_type);
  // A member that no rule resolved or refused is carried on as a double.
  return make(texpr::MemberAccess{m.member, bx(std::move(*obj))}, ZuveType::double_());
}

// Works out what is being called and leaves the arguments to call_link. The callee is a native
// function behind a plain value of the same name, a name not declared at all, or an expression
// checked in the usual way.
std::expected<TypedExpression, SemanticError> TypeChecker::infer_call(const d::FunctionCall& c) {
  OptPosition callee_pos;
  if (auto* id = c.callee->as<d::IdentifierRef>()) callee_pos = id->position;
  else if (auto* ma = c.callee->as<d::MemberAccess>()) callee_pos = expression_position(*ma->object);

  // A call resolves to a callable symbol of its name: a value of that name
  // (a parameter called volume, say) does not capture the native function.
  std::expected<TypedExpression, SemanticError> callee = unexpected(SemanticError(finding::InternalError{""}));
  const SymbolInfo* value = nullptr;
  if (auto* id = c.callee->as<d::IdentifierRef>()) {
    value = symbol_table.lookup(id->name);
    // value stays set just for a name bound to something that cannot be called; call_link uses it
    // to look up the native instead of the program's symbol.
    if (value && !plain_value(value->symbol_type)) value = nullptr;
  }
  if (value) {
    const auto* id = c.callee->as<d::IdentifierRef>();
    const SymbolInfo* native = symbol_table.lookup_native(id->name);
    // With a parameter called volume, volume(1) still reaches the native series. Without a
    // callable native of that name, the call is reported as one on a value.
    if (!native || !callable(native->symbol_type))
      return unexpected(SemanticError(finding::NotAFunction{id->name, value->symbol_type, id->position}));
    callee = make(texpr::Identifier{id->name}, native->symbol_type);
  } else if (auto* id = c.callee->as<d::IdentifierRef>(); id && !symbol_table.lookup(id->name)) {
    // An unknown name called is one finding, the unknown function, below.
    callee = make(texpr::Identifier{id->name}, ZuveType::unknown());
  } else {
    // Marks the callee as about to be called, which keeps infer from refusing it as a field. The
    // former mark is put back before the error test, so nested calls and early returns leave it as
    // it was.
    const d::Expression* outer = std::exchange(called_member_, c.callee.get());
    callee = check_expression(*c.callee);
    called_member_ = outer;
    if (!callee) return unexpected(callee.error());
  }
  return call_link(c, std::move(*callee), value, callee_pos);
}

// Applies a callee that is already typed to its arguments. The order of the cases matters: special
// calls and lists come first, then functions whose argument count fits, then the calls that
// remain, each ending in a typed node or a finding. value is set when a plain value hides the
// native of that name.
std::expected<TypedExpression, SemanticError> TypeChecker::call_link(const d::FunctionCall& c,
                                                                     TypedExpression callee_value,
                                                                     const SymbolInfo* value,
                                                                     OptPosition callee_pos) {
  // Taken apart below (a method's object, a sequence indexed): moved, never copied.
  TypedExpression* callee = &callee_value;
  // Set when the callee is a name, which includes dotted library names such as Trade.Buy. Empty
  // means a member of a value or another expression.
  std::optional<std::string> call_name;
  if (auto* id = callee->as<texpr::Identifier>()) {
    call_name = id->name;
    // A name that is both a namespace and a function (History.Deals) is the
    // function when it is called.
    if (callee->ty.is(TypeKind::Namespace))
      if (const SymbolInfo* f = symbol_table.lookup(to_lower(id->name)); f && f->symbol_type.is(TypeKind::Function))
        callee->ty = f->symbol_type;
    if (find_struct(id->name))
      diag(fmt::format("🔧 TypeChecker: Detected static-style call on struct type '{}'", id->name));
  }
  // The candles of a symbol and timeframe are folded from a strategy's bars
  // as they arrive; an indicator computes over its chart's whole history.
  if (in_indicator_ && call_name && c.arguments.size() >= 2) {
    static const std::set<std::string, std::less<>> kSeries = {
        "open", "high", "low", "close", "volume", "time", "opens", "highs", "lows", "closes", "volumes", "times"};
    const SymbolInfo* f = symbol_table.lookup(*call_name);
    // The program's own function of that name is not meant, hence the built-in test. The finding
    // is recorded and the call is still typed.
    if (kSeries.count(to_lower(*call_name)) && f && f->is_builtin)
      record(custom_operation_error(
          fmt::format("An indicator reads its own chart's candles: '{}' of a symbol and timeframe is read in a strategy",
                      *call_name),
          callee_pos));
  }
  // A finding about a member's call points at the member's name.
  OptPosition member_pos = callee_pos;
  if (auto* ma = c.callee->as<d::MemberAccess>(); ma && ma->member_position) member_pos = ma->member_position;
  // Refers into the callee. Once the callee is moved this type must not be read any more, so the
  // branches below copy the element type before they move it.
  const ZuveType& cty = callee->ty;
  const bool sequence = cty.is(TypeKind::Array) || cty.is(TypeKind::Vector) ||
                        cty.is(TypeKind::Series);
  const bool member_callee = c.callee->is<d::MemberAccess>();

  // Turns list(i) into an index access. It reads the first argument alone, so it may be called
  // just when there is exactly one.
  auto call_index = [&](TypedExpression target, ZuveType ty) -> std::expected<TypedExpression, SemanticError> {
    auto arg = check_expression(c.arguments.front());
    if (!arg) return unexpected(arg.error());
    return make(texpr::CallIndex{bx(std::move(target)), bx(std::move(*arg))}, std::move(ty));
  };
  // Checks the arguments as expressions without comparing them with parameters, for calls whose
  // parameters are not known.
  auto check_args = [&]() -> std::expected<std::vector<TypedExpression>, SemanticError> {
    std::vector<TypedExpression> args;
    for (const auto& a : c.arguments) {
      auto t = check_expression(a);
      if (!t) return unexpected(t.error());
      args.push_back(std::move(*t));
    }
    return args;
  };
  // Builds the method call by taking the object out of the typed member access. The callee must be
  // written as a member, because the method's name is read from the syntax. If the typed callee is
  // something else, all of it becomes the object.
  auto method_call = [&](std::vector<TypedExpression> args, ZuveType ty) {
    auto* ma = c.callee->as<d::MemberAccess>();
    TypedExpression object;
    if (auto* tm = std::get_if<texpr::MemberAccess>(&callee->node)) object = std::move(*tm->object);
    else object = std::move(*callee);
    return make(texpr::MethodCall{ma->member, std::move(args), bx(std::move(object))}, std::move(ty));
  };

  if (sequence && c.arguments.size() == 1) {
    // Copied before the callee is moved, since cty is a part of it.
    ZuveType e = cty.element();
    return call_index(std::move(*callee), std::move(e));
  }
  // A member of a nested namespace (History.Deals.last) is reached through
  // its namespace: its argument count is still the member's.
  if (const auto* tm = std::get_if<texpr::MemberAccess>(&callee->node);
      !call_name && tm && tm->object->ty.is(TypeKind::Namespace) && tm->object->is<texpr::Identifier>())
    if (const SymbolInfo* f = symbol_table.lookup(fmt::format("{}.{}", tm->object->ty.name, tm->member));
        f && f->is_builtin && f->symbol_type.is(TypeKind::Function) && !f->symbol_type.is_variadic &&
        c.arguments.size() > f->symbol_type.parameters.size())
      return unexpected(SemanticError(finding::ArgumentCountMismatch{
          f->name, f->symbol_type.parameters.size(), c.arguments.size(), member_pos}));

  // The ticket of the last order or deal matching a symbol, magic number and
  // direction, as Position.Ticket takes them.
  if (call_name && (to_lower(*call_name) == "order.ticket" || to_lower(*call_name) == "deal.ticket") &&
      !c.arguments.empty() && c.arguments.size() <= 3) {
    // Expected types by place: a text, then two whole numbers. The limit of three arguments in the
    // test above keeps the index within this table.
    const ZuveType filter[] = {ZuveType::string_(), ZuveType::int_(), ZuveType::int_()};
    std::vector<TypedExpression> args;
    for (std::size_t i = 0; i < c.arguments.size(); ++i) {
      auto t = check_expression(c.arguments[i]);
      if (!t) return unexpected(t.error());
      if (!is_type_compatible(filter[i], t->ty))
        return unexpected(SemanticError(finding::TypeMismatch{
            filter[i], t->ty, expression_position(c.arguments[i]),
            fmt::format("argument {} of '{}'", i + 1, *call_name)}));
      args.push_back(std::move(*t));
    }
    return make(texpr::FunctionCall{*call_name, std::move(args)}, ZuveType::int_());
  }

  // A member of a ticket reads that ticket: the filter or index arguments
  // the namespace's member takes have nothing left to select.
  if (const auto* tm = std::get_if<texpr::MemberAccess>(&callee->node);
      !call_name && member_callee && tm && cty.is(TypeKind::Function) && !ticket_namespace(*tm->object).empty()) {
    // The ticket has already selected what to read, so a single argument is one too many and the
    // expected count is 0.
    if (!c.arguments.empty())
      return unexpected(SemanticError(finding::ArgumentCountMismatch{
          fmt::format("{}.{}", ticket_namespace(*tm->object), tm->member), 0, c.arguments.size(), member_pos}));
    return method_call({}, cty.return_type());
  }

  // A session by name has no hours the strategy could be given: refused,
  // with the form that does answer.
  if (call_name && cty.is(TypeKind::Function) && c.arguments.size() <= cty.parameters.size()) {
    // Compared without case. This applies just when the argument count fits; with too many
    // arguments the count is reported further down.
    const std::string l = to_lower(*call_name);
    if (l == "time.insession" || l == "time.sessionstart" || l == "time.sessionend")
      return unexpected(custom_operation_error(
          fmt::format("{} cannot be answered: sessions have no names here. Write the session's hours in UTC "
                      "instead, as Time.InRange(\"08:00\", \"16:30\")",
                      *call_name),
          member_pos));
  }

  if (cty.is(TypeKind::Function) &&
      (c.arguments.size() <= cty.parameters.size() || cty.is_variadic)) {
    std::vector<TypedExpression> args;
    // Stops at the first wrong argument. For a variadic function, the arguments beyond the
    // declared parameters are checked as expressions but compared with no type.
    for (std::size_t i = 0; i < c.arguments.size(); ++i) {
      auto t = check_expression(c.arguments[i]);
      if (!t) return unexpected(t.error());
      // The length of any list: numbers, tickets, texts.
      const bool measured = i == 0 && call_name && counts_a_list(*call_name) &&
                            (t->ty.is(TypeKind::Array) || t->ty.is(TypeKind::Vector));
      // A ticket taken straight from its list is the whole number a local
      // holding it passes.
      const bool ticket = i < cty.parameters.size() && cty.parameters[i].param_type.is(TypeKind::Int) &&
                          t->ty.is(TypeKind::Namespace) && !ticket_namespace(*t).empty();
      if (i < cty.parameters.size() && !measured && !ticket &&
          !is_type_compatible(cty.parameters[i].param_type, t->ty)) {
        const auto& expected = cty.parameters[i].param_type;
        OptPosition pos;
        // Other arguments leave the position empty, and the check around the call fills it in.
        if (is_literal_or_identifier(c.arguments[i])) pos = expression_position(c.arguments[i]);
        return unexpected(SemanticError(finding::TypeMismatch{
            expected, t->ty, pos,
            call_name ? fmt::format("argument {} of '{}'", i + 1, *call_name)
                      : fmt::format("argument {} of the call", i + 1)}));
      }
      args.push_back(std::move(*t));
    }
    // Program functions and struct methods are emitted as plain calls, which
    // need every argument: only natives fill in the ones left out.
    const SymbolInfo* target = !call_name ? nullptr
                               : value    ? symbol_table.lookup_native(*call_name)
                                          : symbol_table.lookup(*call_name);
    // True for a function of the program and for a method called on a value. When a plain value
    // hides the name, the native was looked up above, so the call is not taken for one of the
    // program's.
    const bool program_function = (target && !target->is_builtin && !target->symbol_type.is(TypeKind::Namespace)) ||
                                  (!call_name && member_callee && callee->is<texpr::MemberAccess>());
    // A program function with three parameters called with two arguments is an error; a native
    // called that way goes on.
    if (program_function && c.arguments.size() < cty.parameters.size())
      return unexpected(SemanticError(finding::ArgumentCountMismatch{
          call_name ? *call_name : c.callee->as<d::MemberAccess>()->member, cty.parameters.size(),
          c.arguments.size(), callee_pos}));
    if (call_name) {
      const std::string& nm = *call_name;
      // Some trading calls need more arguments than the type test demands, so their least counts
      // stand here. Trade.BuyStop with a symbol and a volume has 2 where 3 are needed, and is
      // refused.
      std::size_t minimum = 0;
      const char* reason = nullptr;
      if (nm == "Trade.Buy" || nm == "Trade.Sell" || nm == "Trade.ClosePartial") {
        minimum = 2;
        reason = "{} requires at least 2 arguments (Symbol, Volume).";
      } else if (nm == "Trade.Close") {
        minimum = 1;
        reason = "{} needs the ticket of the position to close; Trade.CloseAll() closes every position.";
      } else if (nm == "Trade.BuyStop" || nm == "Trade.BuyLimit" || nm == "Trade.SellStop" ||
                 nm == "Trade.SellLimit") {
        minimum = 3;
        reason = "{} requires at least 3 arguments (Symbol, Volume, Price).";
      }
      // The reason is chosen at run time, so fmt needs runtime() to take it as a format. Its {} is
      // replaced by the function's name.
      if (reason && c.arguments.size() < minimum)
        return unexpected(custom_operation_error(fmt::format(fmt::runtime(reason), nm), member_pos));
      return make(texpr::FunctionCall{nm, std::move(args)}, cty.return_type());
    }
    if (member_callee) return method_call(std::move(args), cty.return_type());
  }

  // Every other call.
  if (c.arguments.size() == 1 && call_name && cty.is(TypeKind::Function) &&
      (cty.return_type().is(TypeKind::Array) || cty.return_type().is(TypeKind::Vector))) {
    // The function takes no parameter but returns a list, so f(2) means element 2 of f(). The call
    // node gets no arguments, and the 2 becomes the index.
    ZuveType e = cty.return_type().element();
    return call_index(make(texpr::FunctionCall{*call_name, {}}, cty.return_type()), e);
  }
  if (c.arguments.size() == 1 && sequence) {
    ZuveType e = cty.element();
    return call_index(std::move(*callee), std::move(e));
  }
  // More arguments than a function takes: said as such, at the call.
  if (call_name && cty.is(TypeKind::Function) && !cty.is_variadic && c.arguments.size() > cty.parameters.size()) {
    // The candle series go on to their own rule at the end, and the Fetch calls have their own
    // count test, so neither is reported here.
    static const std::set<std::string> kSeries = {"open", "high", "low", "close", "volume", "time"};
    if (!kSeries.count(to_lower(*call_name)) && *call_name != "Native.Fetch" && *call_name != "Custom.Fetch")
      return unexpected(SemanticError(finding::ArgumentCountMismatch{*call_name, cty.parameters.size(),
                                                                     c.arguments.size(), member_pos}));
  }
  if (!call_name) {
    // A plain value (a number, a text, a list that holds no tickets) has no
    // members of the library: one spelt as they are, with capitals, has no
    // code it could become, and a number or a text has no methods at all.
    // The length of a list is the exception.
    if (const auto* tm = std::get_if<texpr::MemberAccess>(&callee->node); member_callee && tm) {
      const auto held = plain_receiver(*tm->object);
      const bool list = held && (held->is(TypeKind::Array) || held->is(TypeKind::Vector) || held->is(TypeKind::Series));
      const std::string lm = to_lower(tm->member);
      // The length of a list may be asked under these four names, in whatever case, as long as no
      // argument is given.
      const bool length = list && c.arguments.empty() &&
                          (lm == "size" || lm == "length" || lm == "len" || lm == "count");
      // lm differs from the written name when that has capitals. On a list, xs.push(1) goes on and
      // xs.Push(1) is refused; on a number or a text both are.
      if (held && !length && (lm != tm->member || !list))
        return unexpected(custom_operation_error(
            fmt::format("Member '{}' not found on a value of type {}", tm->member, type_spelling(*held)), member_pos));
    }
    if (member_callee) {
      auto args = check_args();
      if (!args) return unexpected(args.error());
      // A line of an indicator called with a bar offset (macd.Histogram(1))
      // is that bar's value: a number, as the line read without one is.
      const auto* tm = std::get_if<texpr::MemberAccess>(&callee->node);
      // A double member of an indicator result read at a bar is a double. The result of other
      // methods stays unknown.
      const bool bar_value = tm && cty.is(TypeKind::Double) && tm->object->ty.is(TypeKind::Custom);
      return method_call(std::move(*args), bar_value ? ZuveType::double_() : ZuveType::unknown());
    }
    // Only names and members can be called; anything else has no code to become.
    return unexpected(SemanticError(
        finding::NotAFunction{"expression", cty, expression_position(*c.callee)}));
  }
  const std::string& nm = *call_name;
  if (nm == "Native.Fetch" || nm == "Custom.Fetch") {
    // Exactly two arguments are needed here: the buffer index and the target.
    if (c.arguments.size() != 2)
      return unexpected(custom_operation_error(
          fmt::format("{} Error: Exactly 2 arguments expected (buffer_index, target_array). Found {}.",
                      nm, c.arguments.size()),
          std::nullopt));
    const auto& target = c.arguments[1];
    // The call writes its data into the second argument, so that has to be a place: a variable, a
    // member or an element. A literal or a computed value is refused.
    if (!target.is<d::IdentifierRef>() && !target.is<d::MemberAccess>() && !target.is<d::Index>())
      return unexpected(custom_operation_error(
          fmt::format("{} Error: Second argument (Target) must be a variable or array to receive "
                      "the data.",
                      nm),
          std::nullopt));
  }
  // Checked before the name is judged, so an error in an argument is returned ahead of an unknown
  // function.
  auto args = check_args();
  if (!args) return unexpected(args.error());
  const std::string lower = to_lower(nm);
  // A candle series called with several arguments gives a whole list, not one bar's value.
  if (lower == "open" || lower == "high" || lower == "low" || lower == "close" || lower == "volume")
    return make(texpr::FunctionCall{nm, std::move(*args)}, ZuveType::array(ZuveType::double_()));
  if (lower == "time")
    return make(texpr::FunctionCall{nm, std::move(*args)}, ZuveType::array(ZuveType::datetime()));
  // A name that no rule above accepted is reported as an unknown function.
  return unexpected(SemanticError(finding::UndefinedFunction{nm, callee_pos}));
}

// Checks the value first and the target second, so an error in the value is the one returned. The
// target may be a variable, an element of a named array or a field of a declared struct, and each
// has its own typed form.
std::expected<TypedExpression, SemanticError> TypeChecker::infer_assignment(const d::Assignment& a) {
  if (a.op != d::AssignmentOperator::Assign) {
    // `a op= b` is checked and carried as `a = a op b`.
    d::Binary bin;
    // x += 2 becomes x = x + 2 and runs through this method once more, so it gets the operator's
    // typing as well. x /= 2 therefore assigns a double, and the type test for x decides whether
    // that is allowed.
    bin.op = compound_operator(a.op);
    bin.left = a.target;
    bin.right = a.value;
    d::Assignment lowered;
    lowered.op = d::AssignmentOperator::Assign;
    lowered.target = a.target;
    lowered.value = d::box(d::Expression(std::move(bin)));
    return infer_assignment(lowered);
  }
  auto value = check_expression(*a.value);
  if (!value) return unexpected(value.error());
  const d::Expression& target = *a.target;
  if (auto* id = target.as<d::IdentifierRef>()) {
    const SymbolInfo* s = symbol_table.lookup(id->name);
    if (!s) return unexpected(SemanticError(finding::UndefinedSymbol{id->name, id->position}));
    // Tested before the types, so an input parameter is reported as read-only even when the value
    // would not fit it either.
    if (is_input_parameter(id->name))
      return unexpected(SemanticError(finding::ImmutableAssignment{id->name, id->position}));
    if (!is_type_compatible(s->symbol_type, value->ty))
      return unexpected(SemanticError(finding::TypeMismatch{
          s->symbol_type, value->ty, id->position,
          fmt::format("Assignment to variable '{}'", id->name)}));
    ZuveType ty = s->symbol_type;
    return make(texpr::Assign{id->name, bx(std::move(*value))}, std::move(ty));
  }
  if (auto* ix = target.as<d::Index>()) {
    // Just a name can be indexed for writing: a[i] = v passes, while a[i][j] = v is refused
    // because its object is an index itself.
    auto* arr = ix->object->as<d::IdentifierRef>();
    if (!arr)
      return unexpected(SemanticError(finding::InvalidAssignmentTarget{
          "Array assignment target must be a simple array variable",
          expression_position(*ix->object)}));
    // Writing into an unknown array would reach generated code as an unknown name.
    if (!symbol_table.lookup(arr->name))
      return unexpected(SemanticError(finding::UndefinedSymbol{arr->name, arr->position}));
    auto idx = check_expression(*ix->index);
    if (!idx) return unexpected(idx.error());
    // The assignment has the type of the value written, not the element type of the array.
    ZuveType ty = value->ty;
    return make(texpr::IndexAssign{arr->name, bx(std::move(*idx)), bx(std::move(*value))}, ty);
  }
  if (auto* ma = target.as<d::MemberAccess>()) {
    auto obj = check_expression(*ma->object);
    if (!obj) return unexpected(obj.error());
    if (obj->ty.is(TypeKind::Custom)) {
      if (const StructDefinition* sd = find_struct(obj->ty.name)) {
        for (const auto& f : sd->fields) {
          if (f.name != ma->member) continue;
          // The finding gets no position here; check_expression adds the leftmost one of the
          // assignment.
          if (!is_type_compatible(f.field_type, value->ty))
            return unexpected(SemanticError(finding::TypeMismatch{
                f.field_type, value->ty, std::nullopt,
                fmt::format("Assignment to struct member '{}.{}'", sd->name, ma->member)}));
          ZuveType ty = f.field_type;
          // A field of a plain variable is written by its dotted name: p.x = 1 becomes an
          // assignment to "p.x".
          if (auto* oid = obj->as<texpr::Identifier>())
            return make(texpr::Assign{fmt::format("{}.{}", oid->name, ma->member), bx(std::move(*value))},
                        std::move(ty));
          // The field of an element or of a field: written through its place.
          TypedExpression place = make(texpr::MemberAccess{ma->member, bx(std::move(*obj))}, ty);
          return make(texpr::Assign{std::string(), bx(std::move(*value)), bx(std::move(place))}, std::move(ty));
        }
      }
    }
    // A member of something that is not a declared struct cannot be written.
    return unexpected(SemanticError(finding::InvalidAssignmentTarget{
        fmt::format("'{}' is not a field of a declared struct", ma->member),
        expression_position(*ma->object)}));
  }
  // Literals, calls and other expressions are not places that can be written.
  return unexpected(SemanticError(finding::InvalidAssignmentTarget{
      "Assignment target must be a variable, array element, or struct member",
      expression_position(target)}));
}

// Checks an expression that decides a branch or a loop and returns it as a truth value. A plain =
// at its top is refused first, as it is easily written for ==. The context names the statement in
// a type finding.
std::expected<TypedExpression, SemanticError> TypeChecker::check_condition(const d::Expression& e,
                                                                          const char* context) {
  if (const auto* a = e.as<d::Assignment>(); a && a->op == d::AssignmentOperator::Assign)
    return unexpected(custom_operation_error("'=' stores a value: to compare two values, write '=='",
                                             expression_position(*a->target)));
  auto c = check_expression(e);
  if (!c) return c;
  // Numbers and bools can be tested; a text, a list or an unknown type is refused. The position is
  // left empty here.
  if (!c->ty.is(TypeKind::Int) && !c->ty.is(TypeKind::Double) && !c->ty.is(TypeKind::Bool))
    return unexpected(SemanticError(
        finding::TypeMismatch{ZuveType::bool_(), c->ty, std::nullopt, context}));
  // if (n) with an int n comes out as a test for non-zero, and a bool is returned as it is.
  return as_truth(std::move(*c));
}

}  // namespace zz::semantic
