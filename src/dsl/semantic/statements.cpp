// Statement checking: one syntax statement to its typed form.
#include <fmt/format.h>

#include "dsl/semantic/type_checker.hpp"

namespace zz::semantic {

namespace d = zz::dsl;
using std::unexpected;

namespace {
// Builds the typed node at the source position of `s`. The type defaults to void, so just the
// expression and return statements pass one; a declaration carries its variable's type inside the
// kind instead.
TypedStatement stmt(const d::Statement& s, TypedStatement::Kind k, ZuveType ty = ZuveType::void_()) {
  return TypedStatement{s.position, std::move(ty), std::move(k)};
}

// Opens a scope for the lifetime of one statement check, also when it fails.
struct ScopeGuard {
  SymbolTable& t;
  explicit ScopeGuard(SymbolTable& table) : t(table) { t.push_scope(); }
  ~ScopeGuard() { t.pop_scope(); }
};
}  // namespace

// Never fails as a whole: a statement that doesn't check has its error recorded and is left out of
// the result, and checking goes on with the next one. One pass can therefore report several
// mistakes, but the typed body may be shorter than the source body.
TypedBody TypeChecker::check_block(const std::vector<d::Statement>& body) {
  ScopeGuard scope(symbol_table);
  TypedBody out;
  out.reserve(body.size());
  for (const auto& s : body) {
    auto t = check_statement(s);
    if (t) out.push_back(std::move(*t));
    else record(std::move(t.error()));
  }
  return out;
}

// A braced branch goes through check_block, which opens a scope and records its own errors. A
// single statement is checked in the current scope, and its error is handed back to the caller,
// which then gives up the whole enclosing statement.
std::expected<TypedBody, SemanticError> TypeChecker::check_branch(const d::Statement& s) {
  if (auto* b = s.as<d::Block>()) return check_block(b->statements);
  auto t = check_statement(s);
  if (!t) return unexpected(t.error());
  TypedBody out;
  out.push_back(std::move(*t));
  return out;
}

std::expected<TypedStatement, SemanticError> TypeChecker::check_statement(const d::Statement& s) {
  if (auto* x = s.as<d::ExpressionStatement>()) {
    auto e = check_expression(x->expression);
    if (!e) return unexpected(e.error());
    // Copied before the expression is moved into the node, since the statement reports the same
    // type as its expression.
    ZuveType ty = e->ty;
    return stmt(s, tstmt::ExpressionStatement{std::move(*e)}, std::move(ty));
  }
  if (auto* x = s.as<d::VariableDeclaration>()) {
    ZuveType ty = resolve_type(x->var_type);
    std::optional<TypedExpression> init;
    if (x->initial_value) {
      // The initializer is checked before the name is declared, so it can't refer to the variable
      // being declared.
      auto e = check_expression(*x->initial_value);
      if (!e) {
        // The name is still declared, of no type in particular: its uses
        // further down are not mistakes of their own.
        if (symbol_table.declare(x->name, ZuveType::unknown(), 1, s.position))
          (void)symbol_table.mark_initialized(x->name);
        return unexpected(e.error());
      }
      // A mismatch is recorded rather than returned: the variable is still declared with its
      // written type, and later statements can use it.
      if (!is_type_compatible(ty, e->ty))
        record(finding::TypeMismatch{ty, e->ty, s.position,
                                     fmt::format("Variable '{}' initialization", x->name)});
      init = std::move(*e);
    }
    auto declared = symbol_table.declare(x->name, ty, 1, s.position);
    if (!declared) return unexpected(declared.error());
    // The result is dropped because the name was declared just above, so the search is bound to
    // find it.
    if (init) (void)symbol_table.mark_initialized(x->name);
    // What an untyped local holds decides which members it answers.
    const bool untyped_list = ty.is(TypeKind::Array) && !ty.elements.empty() && ty.element().is(TypeKind::Unknown);
    if (init && ty.is(TypeKind::Unknown)) symbol_table.note_held(x->name, init->ty);
    // Tickets matter only where the declared type doesn't say what the value is: an unknown type,
    // or an array of unknown elements. The list reading is tried first. The single-ticket reading
    // is skipped for an untyped list, so an array is never noted as holding one ticket.
    if (init && (ty.is(TypeKind::Unknown) || untyped_list)) {
      if (std::string ns = ticket_list_namespace(*init); !ns.empty())
        symbol_table.note_tickets(x->name, std::move(ns), true);
      else if (std::string one = ticket_namespace(*init); !one.empty() && !untyped_list)
        symbol_table.note_tickets(x->name, std::move(one), false);
    }
    // The array size is read from the type as written in the syntax tree, so moving `ty` in the
    // same initializer doesn't affect it.
    return stmt(s, tstmt::VariableDeclaration{x->name, std::move(init), std::move(ty), fixed_array_size(x->var_type)});
  }
  if (s.is<d::IfStatement>()) {
    // An else-if chain is checked link by link in one loop, in source
    // order, and linked from its end: any length without deep recursion.
    struct Link {
      // Points into the syntax tree and is kept for the source position of the typed node built
      // later.
      const d::Statement* statement;
      TypedBody then_branch;
      TypedExpression condition;
    };
    std::vector<Link> links;
    std::optional<TypedBody> tail;
    const d::Statement* cur = &s;
    // Runs until a link has no else, or an else that is not directly another if. An `else { if ...
    // }` is a block, so it ends the chain and is checked as a plain branch. The first condition
    // that fails ends the whole statement, leaving the branches after it unchecked.
    while (true) {
      const auto* x = cur->as<d::IfStatement>();
      auto c = check_condition(x->condition, "If statement condition");
      if (!c) return unexpected(c.error());
      auto then_branch = check_branch(*x->then_branch);
      if (!then_branch) return unexpected(then_branch.error());
      links.push_back(Link{cur, std::move(*then_branch), std::move(*c)});
      if (!x->else_branch) break;
      const d::Statement& next = **x->else_branch;
      if (next.is<d::IfStatement>()) {
        cur = &next;
        continue;
      }
      auto e = check_branch(next);
      if (!e) return unexpected(e.error());
      tail = std::move(*e);
      break;
    }
    // Builds from the last link back to the first. For `if A, else if B, else C` the links are [A,
    // B] and the tail is C: B is built with else C, becomes the one-statement tail, and A is then
    // built with B as its else. Without a final else the tail starts empty, so the last link gets
    // none.
    while (true) {
      Link& link = links.back();
      TypedStatement typed = stmt(*link.statement, tstmt::If{std::move(link.then_branch), std::move(tail),
                                                             std::move(link.condition)});
      links.pop_back();
      if (links.empty()) return typed;
      tail.emplace();
      tail->push_back(std::move(typed));
    }
  }
  if (auto* x = s.as<d::ForStatement>()) {
    // Holds what the init part declares, so the condition, the update and the body all see it and
    // it is gone after the loop. A braced body opens a further scope inside this one. Every early
    // return below still pops it.
    ScopeGuard scope(symbol_table);
    std::optional<Box<TypedStatement>> init;
    if (x->init) {
      auto i = check_statement(**x->init);
      if (!i) return unexpected(i.error());
      init = Box<TypedStatement>(std::move(*i));
    }
    std::optional<TypedExpression> cond, update;
    if (x->condition) {
      auto c = check_condition(*x->condition, "For loop condition");
      if (!c) return unexpected(c.error());
      cond = std::move(*c);
    }
    if (x->update) {
      auto u = check_expression(*x->update);
      if (!u) return unexpected(u.error());
      update = std::move(*u);
    }
    auto body = check_branch(*x->body);
    if (!body) return unexpected(body.error());
    return stmt(s, tstmt::For{std::move(*body), std::move(cond), std::move(update), std::move(init)});
  }
  if (auto* x = s.as<d::WhileStatement>()) {
    auto c = check_condition(x->condition, "While loop condition");
    if (!c) return unexpected(c.error());
    auto body = check_branch(*x->body);
    if (!body) return unexpected(body.error());
    return stmt(s, tstmt::While{std::move(*c), std::move(*body)});
  }
  if (auto* x = s.as<d::ReturnStatement>()) {
    // A return without a value has type void; with a value it takes the type of the expression.
    if (!x->value) return stmt(s, tstmt::Return{std::nullopt}, ZuveType::void_());
    auto e = check_expression(*x->value);
    if (!e) return unexpected(e.error());
    ZuveType ty = e->ty;
    return stmt(s, tstmt::Return{std::move(*e)}, std::move(ty));
  }
  // The statement's type is a tuple with one entry per value, in source order: an int and a double
  // give a tuple of int and double. The first value that fails ends the check.
  if (auto* x = s.as<d::ReturnList>()) {
    std::vector<TypedExpression> values;
    std::vector<ZuveType> types;
    for (const auto& v : x->values) {
      auto e = check_expression(v);
      if (!e) return unexpected(e.error());
      types.push_back(e->ty);
      values.push_back(std::move(*e));
    }
    return stmt(s, tstmt::ReturnList{std::move(values)}, ZuveType::tuple(std::move(types)));
  }
  if (s.is<d::BreakStatement>()) return stmt(s, tstmt::Break{});
  if (s.is<d::ContinueStatement>()) return stmt(s, tstmt::Continue{});
  // Opens no scope, unlike a block: the names declared here must stay visible to the statements
  // that follow.
  if (auto* x = s.as<d::DeclarationList>()) {
    TypedBody out;
    for (const auto& inner : x->declarations) {
      auto t = check_statement(inner);
      if (!t) return unexpected(t.error());
      out.push_back(std::move(*t));
    }
    return stmt(s, tstmt::StatementList{std::move(out)});
  }
  // check_block records its own errors, so a nested block always yields a typed statement.
  if (auto* x = s.as<d::Block>()) return stmt(s, tstmt::Block{check_block(x->statements)});
  if (auto* x = s.as<d::TryStatement>()) {
    TypedBody try_block = check_block(x->try_body);
    std::vector<TypedCatchClause> catches;
    for (const auto& c : x->catch_clauses) {
      // One scope per clause, around the body's own, so the caught variable is visible in that
      // body only and two clauses may use the same name.
      ScopeGuard scope(symbol_table);
      // A clause that names no exception type gets the unknown type.
      ZuveType ty = c.exception_type ? resolve_type(*c.exception_type) : ZuveType::unknown();
      if (c.variable) {
        auto declared = symbol_table.declare(*c.variable, ty, 1, std::nullopt);
        if (!declared) return unexpected(declared.error());
      }
      // Braced initializers are evaluated left to right, so the body is checked after the variable
      // is declared and before `ty` is moved away.
      catches.push_back(TypedCatchClause{check_block(c.body), c.variable, std::move(ty)});
    }
    std::optional<TypedBody> finally_block;
    if (x->finally_body) finally_block = check_block(*x->finally_body);
    return stmt(s, tstmt::TryCatch{std::move(try_block), std::move(catches), std::move(finally_block)});
  }
  if (auto* x = s.as<d::ThrowStatement>()) {
    if (!x->value) return stmt(s, tstmt::Throw{std::nullopt});
    auto e = check_expression(*x->value);
    if (!e) return unexpected(e.error());
    return stmt(s, tstmt::Throw{std::move(*e)});
  }
  // Reached by a syntax kind that none of the branches above handles; a new kind needs its own
  // branch here.
  return unexpected(SemanticError(finding::InternalError{"Unsupported statement kind"}));
}

}  // namespace zz::semantic
