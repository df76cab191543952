/*
 * Releases typed trees with a work list instead of recursion, so that a very deep tree cannot
 * exhaust the call stack. A destructor moves the children of its node into a vector, then takes
 * out one node at a time and moves that node's children into the same vector. Each node taken out
 * therefore dies with no children of its own sort left. Expressions and statements follow the same
 * scheme separately; expressions held by a statement are released by their own destructor.
 */
#include "dsl/semantic/typed_tree.hpp"

#include <type_traits>

namespace zz::semantic {

namespace {

void take(Box<TypedExpression>& child, std::vector<TypedExpression>& out) {
  // Optional children may be absent, such as the place of an Assign to a plain name, so an empty
  // box is skipped.
  if (child) out.push_back(std::move(*child));
  child.reset();
}

void take_all(std::vector<TypedExpression>& list, std::vector<TypedExpression>& out) {
  for (auto& e : list) out.push_back(std::move(e));
  list.clear();
}

// Works for both object entries and struct fields; the keys stay behind and go with the clear.
template <class Pairs>
void take_values(Pairs& pairs, std::vector<TypedExpression>& out) {
  for (auto& [key, e] : pairs) out.push_back(std::move(e));
  pairs.clear();
}

// Moves the children of `e` into `out`.
void detach_children(TypedExpression& e, std::vector<TypedExpression>& out) {
  // A new node kind that owns expressions needs a branch here. Without one it still compiles, but
  // its children are released by nested destructor calls again.
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, texpr::ArrayLiteral>) {
          take_all(n.elements, out);
        } else if constexpr (std::is_same_v<N, texpr::ObjectLiteral>) {
          take_values(n.entries, out);
        } else if constexpr (std::is_same_v<N, texpr::StructLiteral>) {
          take_values(n.fields, out);
        } else if constexpr (std::is_same_v<N, texpr::NewArray>) {
          take(n.size, out);
        } else if constexpr (std::is_same_v<N, texpr::Index>) {
          take(n.target, out);
          take(n.index, out);
        } else if constexpr (std::is_same_v<N, texpr::Binary>) {
          take(n.left, out);
          take(n.right, out);
        } else if constexpr (std::is_same_v<N, texpr::Unary>) {
          take(n.operand, out);
        } else if constexpr (std::is_same_v<N, texpr::FunctionCall>) {
          take_all(n.args, out);
        } else if constexpr (std::is_same_v<N, texpr::MethodCall>) {
          take_all(n.args, out);
          take(n.object, out);
        } else if constexpr (std::is_same_v<N, texpr::CallIndex>) {
          take(n.callee, out);
          take(n.argument, out);
        } else if constexpr (std::is_same_v<N, texpr::Assign>) {
          take(n.value, out);
          take(n.place, out);
        } else if constexpr (std::is_same_v<N, texpr::IndexAssign>) {
          take(n.index, out);
          take(n.value, out);
        } else if constexpr (std::is_same_v<N, texpr::MemberAccess>) {
          take(n.object, out);
        } else if constexpr (std::is_same_v<N, texpr::Conditional>) {
          take(n.condition, out);
          take(n.then_value, out);
          take(n.else_value, out);
        } else if constexpr (std::is_same_v<N, texpr::TruthTest>) {
          take(n.operand, out);
        }
      },
      e.node);
}

// Names and literals own no expressions.
bool is_leaf(const TypedExpression& e) { return e.node.index() <= 3; }

}  // namespace

TypedExpression::~TypedExpression() {
  // The leaf test goes by variant index: 0 to 3 are Number, Boolean, StringLiteral and Identifier.
  // Reordering Node so that an owning kind lands there would bypass the loop.
  if (is_leaf(*this)) return;
  std::vector<TypedExpression> pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    // The node is moved out before the pop because detach_children appends to the same vector,
    // which may reallocate. For `a + b + c` the list first holds `a + b` and `c`; `c` ends as a
    // leaf, then `a + b` gives `a` and `b`.
    TypedExpression e = std::move(pending.back());
    pending.pop_back();
    detach_children(e, pending);
  }
}

namespace {

void take_body(TypedBody& body, TypedBody& out) {
  for (auto& s : body) out.push_back(std::move(s));
  body.clear();
}

// Moves the child statements of `s` into `out`.
void detach_children(TypedStatement& s, TypedBody& out) {
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, tstmt::If>) {
          take_body(n.then_branch, out);
          if (n.else_branch) take_body(*n.else_branch, out);
        } else if constexpr (std::is_same_v<N, tstmt::While>) {
          take_body(n.body, out);
        } else if constexpr (std::is_same_v<N, tstmt::For>) {
          take_body(n.body, out);
          // Both layers are tested, since the optional may be empty and so may the box inside it.
          if (n.init && *n.init) out.push_back(std::move(**n.init));
          n.init.reset();
        } else if constexpr (std::is_same_v<N, tstmt::Switch>) {
          // Only the bodies are moved; the value of each case stays in the statement and is
          // released with it.
          for (auto& c : n.cases) take_body(c.body, out);
          if (n.default_body) take_body(*n.default_body, out);
        } else if constexpr (std::is_same_v<N, tstmt::Block> || std::is_same_v<N, tstmt::StatementList>) {
          take_body(n.statements, out);
        } else if constexpr (std::is_same_v<N, tstmt::TryCatch>) {
          take_body(n.try_block, out);
          for (auto& c : n.catches) take_body(c.body, out);
          if (n.finally_block) take_body(*n.finally_block, out);
        }
      },
      s.kind);
}

// This list has to name the same kinds as the branches of detach_children above; a kind left out
// here would skip the work list.
bool has_child_statements(const TypedStatement& s) {
  return s.as<tstmt::If>() || s.as<tstmt::While>() || s.as<tstmt::For>() || s.as<tstmt::Switch>() ||
         s.as<tstmt::Block>() || s.as<tstmt::StatementList>() || s.as<tstmt::TryCatch>();
}

}  // namespace

TypedStatement::~TypedStatement() {
  if (!has_child_statements(*this)) return;
  TypedBody pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    // In a long else-if chain each If hands over just the next one, so the nesting of destructors
    // does not grow with the chain.
    TypedStatement s = std::move(pending.back());
    pending.pop_back();
    detach_children(s, pending);
  }
}

}  // namespace zz::semantic
