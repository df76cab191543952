// The indicator declaration rules: basic parameter types, a numeric result,
// and no nonsensical literal arguments to well-known indicator and order calls.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "dsl/semantic/text.hpp"
#include "dsl/semantic/type_checker.hpp"

namespace zz::semantic {

namespace {

using Found = std::optional<SemanticError>;

// Set while the bodies of an indicator program are walked: indicators run
// without a trading host, so those families are refused there.
thread_local bool t_indicator_rules = false;
// Position of the latest walked statement that had one. walk_stmt overwrites it, a statement
// without a position leaves the previous one standing, and the errors raised below expressions
// read it.
thread_local OptPosition t_position;
// The program's own functions: a call of one is the user's, whatever
// built-in indicator shares its name, and that indicator's rules do not
// apply to it.
thread_local const std::set<std::string>* t_own_functions = nullptr;

// Lists the names for which walk_expr lets a program's own function take precedence. buy and sell
// are not listed, so their size check does not depend on t_own_functions.
bool names_an_indicator_rule(std::string_view name) {
  for (std::string_view n : {"sma", "ema", "rsi", "macd", "stochastic", "bollinger_bands"})
    if (name == n) return true;
  return false;
}

// Matches the owner without regard to case, so TRADE and Trade are both refused, while the message
// keeps the spelling from the program. Outside an indicator pass it returns at once.
Found host_family_refusal(std::string_view owner, std::string_view member) {
  if (!t_indicator_rules) return std::nullopt;
  std::string key;
  // std::tolower is undefined for negative values other than EOF, and plain char may be signed,
  // hence the cast to unsigned char first.
  for (char c : owner) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* kFamilies[] = {"trade", "account", "position", "order", "deal", "history"};
  for (const char* f : kFamilies)
    if (key == f)
      return custom_operation_error(
          fmt::format("Indicators cannot call '{}.{}': Trade, Account, Position, Order, Deal and History calls are "
                      "only available in strategies",
                      owner, member),
          t_position);
  return std::nullopt;
}

// Null means either that the argument is absent or that it is not a bare Number node, so callers
// need no bounds check. A number inside a Unary node also gives null. The pointer refers into args
// and lives only as long as they do.
const double* literal(const std::vector<TypedExpression>& args, std::size_t i) {
  if (i >= args.size()) return nullptr;
  auto* n = args[i].as<texpr::Number>();
  return n ? &n->value : nullptr;
}

// Converting a double outside the int32 range is undefined, so both ends are clamped before the
// cast. NaN becomes 0 and thus fails the positive checks. Truncation goes toward zero: 0.9 gives 0
// and 1.5 gives 1.
std::int32_t period_of(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(std::trunc(v));
}

// Declared ahead because walk_all, after_object and walk_chain call it while it calls them in
// turn.
Found walk_expr(const TypedExpression& e);

Found walk_all(const std::vector<TypedExpression>& list) {
  for (const auto& x : list)
    if (auto f = walk_expr(x)) return f;
  return std::nullopt;
}

// The object of a postfix link (a method's or member's object, an indexed
// target, a called sequence, an operand); null for any other expression.
const TypedExpression* postfix_object(const TypedExpression& e) {
  if (auto* x = e.as<texpr::MethodCall>()) return x->object.get();
  if (auto* x = e.as<texpr::MemberAccess>()) return x->object.get();
  if (auto* x = e.as<texpr::Index>()) return x->target.get();
  if (auto* x = e.as<texpr::CallIndex>()) return x->callee.get();
  if (auto* x = e.as<texpr::Unary>()) return x->operand.get();
  return nullptr;
}

// What a link looks at before its object.
Found before_object(const TypedExpression& e) {
  if (auto* x = e.as<texpr::MethodCall>()) {
    // A namespace type's own name wins over the identifier's spelling, which serves when the type
    // is no namespace or has no name. Objects of other shapes, such as a call result, have no
    // owner to compare and skip the refusal.
    if (const auto& o = *x->object; o.ty.is(TypeKind::Namespace) || o.as<texpr::Identifier>()) {
      const std::string owner = o.ty.is(TypeKind::Namespace) && !o.ty.name.empty() ? o.ty.name
                                : o.as<texpr::Identifier>()                       ? o.as<texpr::Identifier>()->name
                                                                                  : std::string();
      if (auto f = host_family_refusal(owner, x->method)) return f;
    }
    // Arguments are walked before the object, so in a(1).b(2) a finding inside b's arguments is
    // reported ahead of one inside a's.
    return walk_all(x->args);
  }
  if (auto* x = e.as<texpr::MemberAccess>())
    if (auto* id = x->object->as<texpr::Identifier>()) return host_family_refusal(id->name, x->member);
  return std::nullopt;
}

// What a link looks at after its object.
Found after_object(const TypedExpression& e) {
  if (auto* x = e.as<texpr::Index>()) return walk_expr(*x->index);
  if (auto* x = e.as<texpr::CallIndex>()) return walk_expr(*x->argument);
  return std::nullopt;
}

// A postfix chain (a.b().c[0] ...) is walked down its objects in a loop
// and back up, in the order each link would walk itself.
Found walk_chain(const TypedExpression& e) {
  // The links are kept outermost first. For a.b(x)[i] the way down visits the Index, then the
  // MethodCall, which walks x; next comes a; the way back up walks i. Using this vector instead of
  // recursion keeps a long chain from using up the call stack.
  std::vector<const TypedExpression*> links;
  const TypedExpression* cur = &e;
  while (const TypedExpression* object = postfix_object(*cur)) {
    if (auto f = before_object(*cur)) return f;
    links.push_back(cur);
    cur = object;
  }
  // cur is no longer a postfix link here, so walk_expr cannot hand the same node back to
  // walk_chain and recurse forever.
  if (auto f = walk_expr(*cur)) return f;
  for (std::size_t k = links.size(); k-- > 0;)
    if (auto f = after_object(*links[k])) return f;
  return std::nullopt;
}

// Returns the first finding in walk order, or nothing. Which error a user sees for a program with
// several therefore depends on the order of the steps below.
Found walk_expr(const TypedExpression& e) {
  const auto& n = e.node;
  if (auto* x = std::get_if<texpr::FunctionCall>(&n)) {
    // A dotted call name is split at its first dot: trade.buy gives owner trade and member buy.
    // This covers host calls that arrive as a FunctionCall instead of a MethodCall.
    if (auto dot = x->name.find('.'); dot != std::string::npos)
      if (auto f = host_family_refusal(std::string_view(x->name).substr(0, dot),
                                       std::string_view(x->name).substr(dot + 1)))
        return f;
    // Arguments come before the call's own rules, so in sma(x, ema(y, 0)) the ema period is what
    // gets reported. They are also walked when the called function is the program's own.
    if (auto f = walk_all(x->args)) return f;
    if (t_own_functions && names_an_indicator_rule(x->name) && t_own_functions->count(x->name)) return std::nullopt;
    // A finding about a literal argument points at the statement it is in.
    auto f = validate_indicator_parameters(x->name, x->args, x->args.size());
    if (f && t_position) f->set_position_if_missing(*t_position);
    return f;
  }
  // Unary counts as a postfix link too, with its operand as the object, so deeply nested unary
  // operators are also handled by the loop in walk_chain.
  if (postfix_object(e)) return walk_chain(e);
  if (auto* x = std::get_if<texpr::ArrayLiteral>(&n)) return walk_all(x->elements);
  if (auto* x = std::get_if<texpr::ObjectLiteral>(&n)) {
    for (const auto& [k, v] : x->entries)
      if (auto f = walk_expr(v)) return f;
    return std::nullopt;
  }
  if (auto* x = std::get_if<texpr::StructLiteral>(&n)) {
    for (const auto& [k, v] : x->fields)
      if (auto f = walk_expr(v)) return f;
    return std::nullopt;
  }
  if (auto* x = std::get_if<texpr::NewArray>(&n)) return walk_expr(*x->size);
  if (auto* x = std::get_if<texpr::Binary>(&n)) {
    // A long chain leans left: its spine is walked in a loop, leftmost first.
    std::vector<const texpr::Binary*> spine{x};
    // For a + b + c the spine holds the outer node, then the inner one, and leaf ends at a. Going
    // back through the spine walks b and then c, which keeps source order.
    const TypedExpression* leaf = x->left.get();
    while (const auto* b = leaf->as<texpr::Binary>()) {
      spine.push_back(b);
      leaf = b->left.get();
    }
    if (auto f = walk_expr(*leaf)) return f;
    // The index is unsigned, so the test and decrement are combined: the body sees size - 1 down
    // to 0 and the loop ends before any wraparound is used. walk_chain counts the same way.
    for (std::size_t k = spine.size(); k-- > 0;)
      if (auto f = walk_expr(*spine[k]->right)) return f;
    return std::nullopt;
  }
  if (auto* x = std::get_if<texpr::Assign>(&n)) {
    // The assigned place is walked before the value, and only when the node has one.
    if (x->place)
      if (auto f = walk_expr(*x->place)) return f;
    return walk_expr(*x->value);
  }
  if (auto* x = std::get_if<texpr::IndexAssign>(&n)) {
    if (auto f = walk_expr(*x->index)) return f;
    return walk_expr(*x->value);
  }
  if (auto* x = std::get_if<texpr::Conditional>(&n)) {
    if (auto f = walk_expr(*x->condition)) return f;
    if (auto f = walk_expr(*x->then_value)) return f;
    return walk_expr(*x->else_value);
  }
  if (auto* x = std::get_if<texpr::TruthTest>(&n)) return walk_expr(*x->operand);
  return std::nullopt;
}

Found walk_opt(const std::optional<TypedExpression>& e) {
  return e ? walk_expr(*e) : std::nullopt;
}

Found walk_stmt(const TypedStatement& s) {
  // Must come before the walk below, since expressions carry no position into their errors and
  // take it from here.
  if (s.position) t_position = s.position;
  const auto& k = s.kind;
  if (auto* x = std::get_if<tstmt::ExpressionStatement>(&k)) return walk_expr(x->expression);
  if (auto* x = std::get_if<tstmt::VariableDeclaration>(&k)) return walk_opt(x->initializer);
  if (std::get_if<tstmt::If>(&k)) {
    // An else-if chain is walked link by link in a loop.
    for (const TypedStatement* link = &s;;) {
      const auto* x = link->as<tstmt::If>();
      if (auto f = walk_expr(x->condition)) return f;
      if (auto f = validate_statements(x->then_branch)) return f;
      if (!x->else_branch) return std::nullopt;
      const TypedBody& rest = *x->else_branch;
      // Anything but a single If in the else branch is an ordinary body, including an If followed
      // by other statements, and ends the chain.
      if (rest.size() != 1 || !rest.front().as<tstmt::If>()) return validate_statements(rest);
      link = &rest.front();
      // Links after the first do not pass through walk_stmt, so the position has to be moved on
      // here. Without this, a finding in a later condition would point at an earlier statement.
      if (link->position) t_position = link->position;
    }
  }
  if (auto* x = std::get_if<tstmt::While>(&k)) {
    if (auto f = walk_expr(x->condition)) return f;
    return validate_statements(x->body);
  }
  if (auto* x = std::get_if<tstmt::For>(&k)) {
    if (x->init)
      if (auto f = walk_stmt(**x->init)) return f;
    if (auto f = walk_opt(x->condition)) return f;
    // The update is walked before the body, although it runs after it, so t_position has not yet
    // been moved on by the body's statements.
    if (auto f = walk_opt(x->update)) return f;
    return validate_statements(x->body);
  }
  if (auto* x = std::get_if<tstmt::Switch>(&k)) {
    if (auto f = walk_expr(x->subject)) return f;
    for (const auto& c : x->cases) {
      if (auto f = walk_expr(c.value)) return f;
      if (auto f = validate_statements(c.body)) return f;
    }
    return x->default_body ? validate_statements(*x->default_body) : std::nullopt;
  }
  if (auto* x = std::get_if<tstmt::Return>(&k)) return walk_opt(x->value);
  if (auto* x = std::get_if<tstmt::ReturnList>(&k)) return walk_all(x->values);
  if (auto* x = std::get_if<tstmt::Block>(&k)) return validate_statements(x->statements);
  if (auto* x = std::get_if<tstmt::StatementList>(&k)) return validate_statements(x->statements);
  if (auto* x = std::get_if<tstmt::TryCatch>(&k)) {
    if (auto f = validate_statements(x->try_block)) return f;
    for (const auto& c : x->catches)
      if (auto f = validate_statements(c.body)) return f;
    return x->finally_block ? validate_statements(*x->finally_block) : std::nullopt;
  }
  if (auto* x = std::get_if<tstmt::Throw>(&k)) return walk_opt(x->value);
  return std::nullopt;
}

}  // namespace

// Entry point for a body and also the recursion step for nested ones. What it enforces depends on
// the thread-local state: host calls are refused only while t_indicator_rules is set, and own
// functions are exempt only while t_own_functions points at a set.
std::optional<SemanticError> validate_statements(const TypedBody& body) {
  for (const auto& s : body)
    if (auto f = walk_stmt(s)) return f;
  return std::nullopt;
}

// Judges one call by name and argument count; a call with another count, or a name not handled
// here, passes. Only literal numbers are judged, so a period held in a variable is accepted. The
// errors for indicators are built without a position, which walk_expr then supplies.
std::optional<SemanticError> validate_indicator_parameters(const std::string& name,
                                                           const std::vector<TypedExpression>& args,
                                                           std::size_t count) {
  if ((name == "sma" || name == "ema") && count == 2) {
    if (const double* v = literal(args, 1)) {
      const auto p = period_of(*v);
      const std::string up = to_upper(name);
      // The tests run in order on the truncated period: 0 must be positive, 1 is too small to be
      // meaningful, 501 is unusually high, and 2 to 500 leave reason null.
      const char* reason = p <= 0 ? "{} period must be positive"
                           : p == 1 ? "{} period should be at least 2 for meaningful results"
                           : p > 500 ? "{} period is unusually high (>500)"
                                     : nullptr;
      if (reason)
        return invalid_indicator_parameter_error(name, "period", display_f64(*v),
                                                 fmt::format(fmt::runtime(reason), up));
    }
  } else if (name == "rsi" && count == 1) {
    // With this argument count the period is the first argument, not the second as for sma and
    // ema, and the upper limit is 200.
    if (const double* v = literal(args, 0)) {
      const auto p = period_of(*v);
      const char* reason =
          p <= 0 ? "RSI period must be positive"
          : p == 1 ? "RSI period should be at least 2 for meaningful results"
          : p > 200 ? "RSI period is unusually high (>200), consider using a smaller period"
                    : nullptr;
      if (reason) return invalid_indicator_parameter_error(name, "period", display_f64(*v), reason);
    }
  } else if (name == "macd" && count == 4) {
    const char* names[] = {"fast_period", "slow_period", "signal_period"};
    // Arguments 1 to 3 line up with names[0] to names[2]; argument 0 is not inspected. The first
    // bad period in that order is reported.
    for (std::size_t i = 1; i <= 3; ++i) {
      const double* v = literal(args, i);
      if (v && period_of(*v) <= 0)
        return invalid_indicator_parameter_error(name, names[i - 1], display_f64(*v),
                                                 "MACD periods must be positive");
    }
    const double* fast = literal(args, 1);
    const double* slow = literal(args, 2);
    // Compares the raw doubles, not the truncated periods, so 12.2 and 12.8 pass. Equal values
    // fail. The check needs both to be literals.
    if (fast && slow && !(*fast < *slow))
      return invalid_indicator_parameter_error(
          name, "periods", fmt::format("fast={}, slow={}", display_f64(*fast), display_f64(*slow)),
          "MACD fast period must be less than slow period");
  } else if (name == "stochastic" && count == 5) {
    // Only arguments 3 and 4 are judged. Since the value is truncated, a literal 0.5 counts as 0
    // and is rejected.
    if (const double* v = literal(args, 3); v && period_of(*v) <= 0)
      return invalid_indicator_parameter_error(name, "k_period", display_f64(*v),
                                               "Stochastic periods must be positive");
    if (const double* v = literal(args, 4); v && period_of(*v) <= 0)
      return invalid_indicator_parameter_error(name, "d_period", display_f64(*v),
                                               "Stochastic periods must be positive");
  } else if (name == "bollinger_bands" && count == 3) {
    if (const double* v = literal(args, 1); v && period_of(*v) <= 0)
      return invalid_indicator_parameter_error(name, "period", display_f64(*v),
                                               "Bollinger Bands period must be positive");
    // The multiplier is compared as a double, without period_of, so 0.5 is valid here though it
    // would not be as a period. Exactly 5.0 still passes.
    if (const double* v = literal(args, 2)) {
      if (*v <= 0)
        return invalid_indicator_parameter_error(
            name, "std_dev", display_f64(*v),
            "Bollinger Bands standard deviation multiplier must be positive");
      if (*v > 5.0)
        return invalid_indicator_parameter_error(
            name, "std_dev", display_f64(*v),
            "Bollinger Bands standard deviation multiplier is unusually high (>5.0)");
    }
  } else if ((name == "buy" || name == "sell") && count >= 1) {
    // The size is the first argument, whatever follows it. Fractions such as 0.01 pass, 0 is
    // rejected, and 10000 is the largest literal accepted.
    if (const double* v = literal(args, 0)) {
      if (*v <= 0)
        return SemanticError(finding::InvalidPositionSize{
            *v, fmt::format("{} size must be positive", name), std::nullopt});
      if (*v > 10000)
        return SemanticError(finding::InvalidPositionSize{
            *v,
            "Position size appears excessive. Consider using position sizing based on account "
            "balance.",
            std::nullopt});
    }
  }
  return std::nullopt;
}

namespace {

// Does nothing unless the program has at least one indicator. If it has, the program's functions
// are walked under the same flag, so a host call inside a helper is refused as well.
Found indicator_family_rules(const CheckedProgram& program) {
  const bool indicator = std::any_of(program.items.begin(), program.items.end(),
                                     [](const CheckedItem& i) { return std::holds_alternative<CheckedIndicator>(i); });
  if (!indicator) return std::nullopt;
  // The destructor clears the flag on the early returns too. Otherwise a finding would leave it
  // set on this thread and the next program, even a strategy, would have its host calls refused.
  struct Scope {
    Scope() { t_indicator_rules = true; t_position.reset(); }
    ~Scope() { t_indicator_rules = false; t_position.reset(); }
  } scope;
  for (const auto& item : program.items) {
    if (auto* ind = std::get_if<CheckedIndicator>(&item)) {
      // The list holds addresses so that the optional blocks are not copied. Init and exit are
      // walked before calculate, so their findings come first.
      for (const auto* b : {&ind->init_block, &ind->exit_block})
        if (*b)
          if (auto f = validate_statements(**b)) return f;
      if (auto f = validate_statements(ind->calculate_block)) return f;
    } else if (auto* fn = std::get_if<CheckedFunction>(&item)) {
      if (auto f = validate_statements(fn->body)) return f;
    }
  }
  return std::nullopt;
}

}  // namespace

// The host call pass covers the whole program first, so its finding is returned ahead of a bad
// parameter or return type. After that, items are checked in program order and the first finding
// ends the run.
std::optional<SemanticError> validate_indicator_declaration(const CheckedProgram& program) {
  if (auto f = indicator_family_rules(program)) return f;
  std::set<std::string> own;
  for (const auto& item : program.items)
    if (auto* fn = std::get_if<CheckedFunction>(&item)) own.insert(fn->name);
  // The pointer refers to a local set. reset is declared after own and so destroyed before it,
  // which clears the pointer on each return path before the set is gone.
  t_own_functions = &own;
  struct Reset {
    ~Reset() { t_own_functions = nullptr; }
  } reset;
  for (const auto& item : program.items) {
    if (auto* ind = std::get_if<CheckedIndicator>(&item)) {
      for (const auto& p : ind->parameters) {
        // Works as a list of allowed kinds: a kind not named here falls to default and is refused,
        // so a new basic type must be added to be accepted as a parameter.
        switch (p.param_type.kind) {
          case TypeKind::Int:
          case TypeKind::Double:
          case TypeKind::Bool:
          case TypeKind::String:
          case TypeKind::Enum:
          case TypeKind::Color:
          case TypeKind::Timeframe: break;
          default:
            return invalid_indicator_parameter_error(
                ind->name, p.name, type_debug(p.param_type),
                "Indicator parameters must be basic types (int, double, bool, string, enum, "
                "color, timeframe)");
        }
      }
      if (!ind->return_type.is(TypeKind::Int) && !ind->return_type.is(TypeKind::Double))
        return invalid_indicator_parameter_error(ind->name, "return_type",
                                                 type_debug(ind->return_type),
                                                 "Indicators must return numeric values (int, "
                                                 "double, or price)");
      // t_indicator_rules is off again by now, so this walk applies the literal argument rules
      // with the program's own functions known.
      if (auto f = validate_statements(ind->calculate_block)) return f;
    } else if (auto* fn = std::get_if<CheckedFunction>(&item)) {
      if (auto f = validate_statements(fn->body)) return f;
    } else if (auto* st = std::get_if<CheckedStrategy>(&item)) {
      // The same call rules reach every strategy body.
      for (const auto* b : {&st->init_block, &st->tick_block, &st->exit_block})
        if (*b)
          if (auto f = validate_statements(**b)) return f;
      // Proxies may lack a body, and those are skipped. The rest are walked after the strategy's
      // init, tick and exit blocks.
      for (const auto& p : st->proxies)
        if (p.body)
          if (auto f = validate_statements(*p.body)) return f;
    }
  }
  return std::nullopt;
}

}  // namespace zz::semantic
