// The program pass: registration of globals, declarations, module items and
// proxies, and the final decision.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "dsl/semantic/indicators.hpp"
#include "dsl/semantic/text.hpp"
#include "dsl/semantic/type_checker.hpp"

namespace zz::semantic {

namespace d = zz::dsl;
using std::unexpected;

namespace {

// The written value of an enum member, a negative one included; none when
// the member has no number of its own.
std::optional<std::int32_t> enum_value(const std::optional<d::Expression>& v) {
  // An empty result and 0 mean different things to build_enum_definitions. Empty lets it go on
  // counting from the member before, while 0 stands for a value that was written but is no plain
  // number; add_enums reports that case through written_whole.
  if (!v) return std::nullopt;
  double sign = 1;
  const d::Expression* e = &*v;
  // One sign is looked through, not a chain of them: -3 reaches its literal, while -(-3) leaves
  // another unary in hand and ends as 0 below.
  if (auto* u = e->as<d::Unary>(); u && (u->op == d::UnaryOperator::Minus || u->op == d::UnaryOperator::Plus)) {
    if (u->op == d::UnaryOperator::Minus) sign = -1;
    e = u->operand.get();
  }
  auto* n = e->as<d::NumberLiteral>();
  if (!n) return 0;
  const double x = sign * n->value;
  if (std::isnan(x)) return 0;
  // The bounds are tested before the cast because converting a double outside the int range is
  // undefined in C++. So 3e9 becomes INT32_MAX, and -2.9, which is in range, becomes -2.
  if (x <= -2147483648.0) return INT32_MIN;
  if (x >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(std::trunc(x));
}

// A member's value as the language takes it: a whole number written out,
// a sign before it allowed.
bool written_whole(const d::Expression& v) {
  const d::Expression* e = &v;
  // Unwraps one sign just as enum_value does, so both agree on what counts as a written number. 6,
  // -6 and 6.0 pass; 6.5 and a named constant do not.
  if (auto* u = e->as<d::Unary>(); u && (u->op == d::UnaryOperator::Minus || u->op == d::UnaryOperator::Plus))
    e = u->operand.get();
  auto* n = e->as<d::NumberLiteral>();
  return n && std::isfinite(n->value) && std::trunc(n->value) == n->value;
}

// The auto parameter makes this a template, so indicator and strategy modules can share it without
// a common base. The order of the four texts must match the fields of ModuleMetadataTexts.
ModuleMetadataTexts metadata_of(const auto& m) {
  return ModuleMetadataTexts{m.version, m.author, m.about, m.link};
}

// Closes scopes left open when a check ends early, so the table ends at depth 0.
void close_scopes_to(SymbolTable& t, std::size_t depth) {
  while (t.scope_depth() > depth) t.pop_scope();
}

// A parameter's default must be a value the host can pass in the declared
// type: a text for a number (or a number for a text) would change the
// module's argument list.
bool default_fits(const ZuveType& declared, const ZuveType& found) {
  auto text = [](const ZuveType& t) { return t.is(TypeKind::String) || t.is(TypeKind::Color) || t.is(TypeKind::Timeframe); };
  auto number = [](const ZuveType& t) {
    return t.is(TypeKind::Int) || t.is(TypeKind::Double) || t.is(TypeKind::Bool) || t.is(TypeKind::Datetime);
  };
  // Kinds in neither group, such as Custom or Enum, are let through. A Double declared with 14
  // fits and so does a Bool with 1, while an Int declared with "14" is refused.
  if (number(declared) && text(found)) return false;
  // The reverse test names String alone, so a number given to a Color or Timeframe parameter is
  // not refused here.
  if (declared.is(TypeKind::String) && number(found)) return false;
  return true;
}

// Every way through the body ends in a return or a throw: the compiled
// function has a value to give on each of them.
bool always_returns(const TypedBody& body) {
  // One statement that leaves on all its paths is enough for the whole body, whatever follows it.
  // While and For are not looked into, because their bodies may run zero times.
  for (const auto& st : body) {
    const auto& k = st.kind;
    if (std::holds_alternative<tstmt::Return>(k) || std::holds_alternative<tstmt::ReturnList>(k) ||
        std::holds_alternative<tstmt::Throw>(k))
      return true;
    if (auto* x = std::get_if<tstmt::Block>(&k); x && always_returns(x->statements)) return true;
    if (auto* x = std::get_if<tstmt::StatementList>(&k); x && always_returns(x->statements)) return true;
    if (auto* x = std::get_if<tstmt::If>(&k)) {
      // An else-if chain is followed link by link.
      bool all = true;
      // Each link must leave in its then branch and must have an else. In "if (a) return 1; else
      // if (b) return 2;" the second link has no else, so the chain does not count as returning.
      // Looping keeps a long chain from costing one level of recursion per link.
      for (const tstmt::If* link = x; link && all;) {
        all = always_returns(link->then_branch) && link->else_branch;
        if (!all) break;
        const TypedBody& rest = *link->else_branch;
        // An else that holds exactly one If is taken as the next link; anything else is the final
        // else and is judged as an ordinary body.
        link = rest.size() == 1 ? rest.front().as<tstmt::If>() : nullptr;
        if (!link) all = always_returns(rest);
      }
      if (all) return true;
    }
    if (auto* x = std::get_if<tstmt::TryCatch>(&k)) {
      // A finally block runs whether or not the try threw, so one that leaves settles the matter.
      // Otherwise the try and every catch must leave by themselves.
      if (x->finally_block && always_returns(*x->finally_block)) return true;
      bool all = always_returns(x->try_block);
      for (const auto& c : x->catches) all = all && always_returns(c.body);
      if (all) return true;
    }
    // Without a default, a value that matches no case would run past the switch, so a switch
    // lacking one does not count. Each case is judged alone, and an empty case body counts as not
    // leaving.
    if (auto* x = std::get_if<tstmt::Switch>(&k); x && x->default_body && always_returns(*x->default_body)) {
      bool all = true;
      for (const auto& c : x->cases) all = all && always_returns(c.body);
      if (all) return true;
    }
  }
  return false;
}

// The first `return` with a value in a body that has none to give.
const TypedStatement* valued_return(const TypedBody& body) {
  // Searches depth first in source order. The pointer returned refers into the given body, so it
  // is valid just as long as that body is neither moved nor changed.
  for (const auto& st : body) {
    const auto& k = st.kind;
    if (auto* r = std::get_if<tstmt::Return>(&k); r && r->value) return &st;
    if (std::holds_alternative<tstmt::ReturnList>(k)) return &st;
    const TypedStatement* found = nullptr;
    // Does nothing once a statement has been found, so a hit in the then branch is not replaced by
    // a later one in the else branch.
    auto in = [&](const TypedBody& b) {
      if (!found) found = valued_return(b);
    };
    if (auto* x = std::get_if<tstmt::Block>(&k)) in(x->statements);
    else if (auto* x = std::get_if<tstmt::StatementList>(&k)) in(x->statements);
    else if (auto* x = std::get_if<tstmt::If>(&k)) {
      in(x->then_branch);
      if (x->else_branch) in(*x->else_branch);
    } else if (auto* x = std::get_if<tstmt::While>(&k)) in(x->body);
    else if (auto* x = std::get_if<tstmt::For>(&k)) in(x->body);
    else if (auto* x = std::get_if<tstmt::TryCatch>(&k)) {
      in(x->try_block);
      for (const auto& c : x->catches) in(c.body);
      if (x->finally_block) in(*x->finally_block);
    } else if (auto* x = std::get_if<tstmt::Switch>(&k)) {
      for (const auto& c : x->cases) in(c.body);
      if (x->default_body) in(*x->default_body);
    }
    if (found) return found;
  }
  return nullptr;
}

}  // namespace

// The result has one definition per declaration, in the same order, and add_enums pairs the two by
// index. For members A, B = 5, C, D = -1, E the values are 0, 5, 6, -1, 0; the repeated 0 is kept
// here and reported by add_enums.
std::vector<EnumDefinition> build_enum_definitions(const std::vector<d::EnumDeclaration>& decls) {
  std::vector<EnumDefinition> out;
  out.reserve(decls.size());
  for (const auto& e : decls) {
    EnumDefinition def{e.name, {}};
    // A member without a value of its own follows the one before it, the
    // first one being 0.
    std::int64_t next = 0;
    for (const auto& m : e.members) {
      // The counter has 64 bits so that adding 1 after INT32_MAX cannot overflow. The clamp then
      // gives the next member INT32_MAX again, which add_enums finds as a duplicate.
      const std::int64_t v = enum_value(m.value).value_or(static_cast<std::int32_t>(
          std::clamp<std::int64_t>(next, INT32_MIN, INT32_MAX)));
      def.variants.push_back({m.name, static_cast<std::int32_t>(v)});
      next = v + 1;
    }
    out.push_back(std::move(def));
  }
  return out;
}

// A method's scope sits over the table as it is: "this", then the parameters.
// It is popped on every way out, so nothing declared for or inside the method
// stays visible afterwards.
namespace {
class MethodScope {
 public:
  // The depth is stored before the scope is pushed, since member initializers run ahead of the
  // constructor body. The destructor therefore goes back to the outer level.
  explicit MethodScope(SymbolTable& t) : table_(t), depth_(t.scope_depth()) { t.push_scope(); }
  // Returns to a recorded depth instead of popping once, so scopes left open inside the method by
  // an early exit go too.
  ~MethodScope() { close_scopes_to(table_, depth_); }
  // A copy would have its own destructor and close scopes while the first object still relied on
  // them.
  MethodScope(const MethodScope&) = delete;
  MethodScope& operator=(const MethodScope&) = delete;

 private:
  SymbolTable& table_;
  std::size_t depth_;
};
}  // namespace

// Produces fields and method signatures; method bodies stay empty until check_method_bodies fills
// them in by position. The first failing default value or declaration ends the build, so a partly
// built definition is never handed out.
std::expected<StructDefinition, SemanticError> TypeChecker::build_struct_shape(
    const d::StructDeclaration& decl) {
  StructDefinition def{decl.name, {}, {}};
  for (const auto& f : decl.fields) {
    ZuveType ty = resolve_type(f.field_type);
    std::optional<TypedExpression> dflt;
    if (f.default_value) {
      auto e = check_expression(*f.default_value);
      if (!e) return unexpected(e.error());
      dflt = std::move(*e);
    }
    def.fields.push_back({f.name, std::move(dflt), std::move(ty)});
  }
  for (const auto& m : decl.methods) {
    MethodScope scope(symbol_table);
    // The names are declared although no body is checked here, so that a failing declaration is
    // returned as an error. check_method_bodies repeats the same declarations and relies on this
    // having succeeded.
    auto self = symbol_table.declare("this", ZuveType::custom(decl.name), 1, std::nullopt);
    if (!self) return unexpected(self.error());
    std::vector<CheckedFunctionParameter> params;
    for (const auto& p : m.parameters) {
      ZuveType pt = resolve_type(p.param_type);
      auto ok = symbol_table.declare(p.name, pt, 1, std::nullopt);
      if (!ok) return unexpected(ok.error());
      params.push_back({p.name, std::move(pt), std::nullopt});
    }
    def.methods.push_back({m.name, std::move(params), resolve_type(m.return_type), {}});
  }
  return def;
}

void TypeChecker::check_method_bodies(const d::StructDeclaration& decl, StructDefinition& def) {
  // Declaration and definition are matched by index, so def must come from build_struct_shape for
  // the same decl, with its methods in their original order.
  for (std::size_t k = 0; k < decl.methods.size() && k < def.methods.size(); ++k) {
    const auto& m = decl.methods[k];
    MethodDefinition& md = def.methods[k];
    {
      MethodScope scope(symbol_table);
      (void)symbol_table.declare("this", ZuveType::custom(decl.name), 1, std::nullopt);
      // Uses the types already resolved in the shape, and drops the results because
      // build_struct_shape has made these declarations without an error.
      for (const auto& p : md.parameters)
        (void)symbol_table.declare(p.name, p.param_type, 1, std::nullopt);
      md.body = check_block(m.body);
    }
    check_returns(md.body, md.return_type, m.name);
    // check_returns judges the values that are given; this covers a path that gives none. Void has
    // nothing to give, and with an Unknown type there is nothing to demand.
    if (!md.return_type.is(TypeKind::Void) && !md.return_type.is(TypeKind::Unknown) && !always_returns(md.body))
      record(custom_operation_error(
          fmt::format("Method '{}' must return a {} on every path: add a return at its end", m.name,
                      type_spelling(md.return_type)),
          m.position));
  }
}

// The shape first, so the struct is known by name (its fields typed as
// declared) inside its own methods.
std::expected<StructDefinition, SemanticError> TypeChecker::build_struct_definition(
    const d::StructDeclaration& decl) {
  auto def = build_struct_shape(decl);
  if (!def) return def;
  // A struct that is not yet listed is added for the time its methods are checked, so that their
  // bodies can name it. What goes in is a copy; the bodies are written to the local definition.
  const bool known = find_struct(decl.name) != nullptr;
  if (!known) struct_definitions.push_back(*def);
  check_method_bodies(decl, *def);
  if (!known) {
    // Takes back the temporary entry, which must still be the last one. The name index is replaced
    // as well, since it could still point at the position just removed.
    struct_definitions.pop_back();
    struct_index_ = NameIndex{};
  }
  return def;
}

std::expected<CheckedProgram, std::vector<SemanticError>> TypeChecker::check_program(
    d::Program program) {
  CheckedProgram checked;
  if (auto r = check_items(std::move(program))) {
    checked = std::move(*r);
  } else {
    record(std::move(r.error()));
  }
  // Also runs when check_items failed, in which case it sees an empty CheckedProgram.
  if (auto f = validate_indicator_declaration(checked)) record(std::move(*f));
  // The error list decides, not the result of check_items. A finding recorded along the way
  // therefore blocks the program, and the caller receives the whole list instead of the first
  // entry.
  if (errors.empty()) return checked;
  return unexpected(errors);
}

std::expected<CheckedProgram, SemanticError> TypeChecker::check_items(d::Program program) {
  // Has to come before the passes below, which all add names to this table; a reset later on would
  // drop what they registered.
  symbol_table.reset();
  std::unordered_set<std::string> catalogue_names;
  for (auto& s : builtin_indicator_structs()) {
    // The name is copied before the struct is moved away on the next line. The find_struct test
    // keeps a second run on the same checker from listing the catalogue twice.
    catalogue_names.insert(s.name);
    if (!find_struct(s.name)) struct_definitions.push_back(std::move(s));
  }

  auto add_enums = [&](const std::vector<d::EnumDeclaration>& decls) {
    auto defs = build_enum_definitions(decls);
    for (std::size_t k = 0; k < defs.size(); ++k) {
      for (const auto& m : decls[k].members)
        if (m.value && !written_whole(*m.value)) {
          // Points at the value itself when its expression has a position, and at the enum
          // otherwise.
          const OptPosition at = expression_position(*m.value);
          record(custom_operation_error(
              fmt::format("Enum '{}': the value of '{}' must be a whole number written out, like 6", decls[k].name,
                          m.name),
              at ? at : decls[k].position));
        }
      // Two members of one value would be one and the same member.
      std::unordered_map<std::int32_t, const std::string*> seen;
      // Works on the final values, so implied ones take part: A = 1, B = 0, C gives C the value 1,
      // which clashes with A. The search stops at the first clash, so an enum gets one such
      // finding. The stored name pointers stay good because the definition is moved only after
      // this loop.
      for (const auto& v : defs[k].variants)
        if (auto [it, fresh] = seen.emplace(v.value, &v.name); !fresh) {
          record(custom_operation_error(
              fmt::format("Enum '{}': '{}' and '{}' both have the value {}; give each member a value of its own",
                          defs[k].name, *it->second, v.name, v.value),
              decls[k].position));
          break;
        }
      // The first definition of a name stays; a later one is checked above but not added.
      if (!find_enum(defs[k].name)) enum_definitions.push_back(std::move(defs[k]));
    }
  };
  // Only the shapes here: method bodies are checked once every global is
  // known, so they see the program's parameters, state and functions.
  auto add_struct = [&](const d::StructDeclaration& s) {
    // A failure is recorded and not returned, so one bad struct does not keep the remaining
    // definitions from being collected.
    auto def = build_struct_shape(s);
    if (!def) {
      record(std::move(def.error()));
      return;
    }
    // The result structs of the built-in indicators keep their meaning
    // (ind.MACD(...) and proxies read their fields): a program struct of the
    // same name would silently lose its own fields, so it is refused.
    if (catalogue_names.count(def->name)) {
      record(finding::RedefinedSymbol{def->name, std::nullopt, s.position});
      // The rest of the program reads the fields of either, so the refusal
      // is its only finding.
      if (catalogue_names.erase(def->name))
        for (auto& existing : struct_definitions) {
          // Fields and methods that exist under the same name keep their built-in form, and only
          // new names are appended. With x built in and x and y in the program's struct, just y is
          // added.
          if (existing.name != def->name) continue;
          for (auto& f : def->fields)
            if (std::none_of(existing.fields.begin(), existing.fields.end(),
                             [&](const auto& e) { return e.name == f.name; }))
              existing.fields.push_back(std::move(f));
          for (auto& m : def->methods)
            if (std::none_of(existing.methods.begin(), existing.methods.end(),
                             [&](const auto& e) { return e.name == m.name; }))
              existing.methods.push_back(std::move(m));
        }
      return;
    }
    // The first struct of a name stays. For structs at the top level, the second one is reported
    // in pass 2 by fresh.
    if (find_struct(def->name)) return;
    struct_definitions.push_back(std::move(*def));
  };

  // Pass 1: definitions.
  for (const auto& item : program.items) {
    if (auto* m = std::get_if<d::IndicatorModule>(&item)) {
      add_enums(m->enums);
      for (const auto& s : m->structs) add_struct(s);
    } else if (auto* m = std::get_if<d::StrategyModule>(&item)) {
      add_enums(m->enums);
      for (const auto& s : m->structs) add_struct(s);
    } else if (auto* s = std::get_if<d::StructDeclaration>(&item)) {
      add_struct(*s);
    } else if (auto* e = std::get_if<d::EnumDeclaration>(&item)) {
      add_enums({*e});
    }
  }

  // Passes 2 and 3: every global name before any body.
  std::unordered_set<std::string> registered;
  // Keeps its own set instead of asking the symbol table, so it reacts to names this program
  // declares twice and not to ones the table held beforehand. A false result means the finding is
  // already recorded and the caller should skip the name, which leaves the first definition in
  // place.
  auto fresh = [&](const std::string& name, OptPosition redefinition) {
    if (registered.insert(name).second) return true;
    const SymbolInfo* orig = symbol_table.lookup(name);
    record(finding::RedefinedSymbol{name, orig ? orig->position : std::nullopt, redefinition});
    return false;
  };
  for (const auto& item : program.items) {
    if (auto* m = std::get_if<d::IndicatorModule>(&item)) {
      if (!fresh(m->name, m->position)) continue;
      std::vector<ParameterMetadata> params;
      for (const auto& p : m->parameters) params.push_back({p.name, resolve_type(p.param_type)});
      diag(fmt::format("🔧 TypeChecker: Registering global indicator '{}'", m->name));
      // An indicator is known as a function whose result is a custom type with the indicator's own
      // name. check_proxy reads that return type when a proxy refers to it.
      symbol_table.define(m->name,
                          ZuveType::function(std::move(params), ZuveType::custom(m->name), false),
                          0, m->position);
    } else if (auto* m = std::get_if<d::StrategyModule>(&item)) {
      if (!fresh(m->name, m->position)) continue;
      diag(fmt::format("🔧 TypeChecker: Registering global strategy orchestrator '{}'", m->name));
      symbol_table.define(m->name, ZuveType::void_(), 0, m->position);
      for (const auto& p : m->proxies) {
        // Proxies share one set of names with everything else at the top level, so a proxy named
        // like a function is a redefinition. Skipping one leaves the strategy's other proxies to
        // be registered.
        if (!fresh(p.proxy_name, m->position)) continue;
        symbol_table.define(p.proxy_name, ZuveType::custom(p.indicator_name), 0, m->position);
      }
    } else if (auto* s = std::get_if<d::StructDeclaration>(&item)) {
      if (!fresh(s->name, s->position)) continue;
      auto def = build_struct_shape(*s);  // its findings were listed by pass 1
      // The rebuilt shape serves only as a test: a struct whose shape failed gets no entry in the
      // table, though its name stays taken in the registered set.
      if (def) symbol_table.define(s->name, ZuveType::custom(s->name), 0, s->position);
    } else if (auto* e = std::get_if<d::EnumDeclaration>(&item)) {
      if (!fresh(e->name, e->position)) continue;
      symbol_table.define(e->name, ZuveType::enum_(), 0, e->position);
    }
  }
  auto register_state = [&](const d::StateVariable& v, OptPosition pos, const char* line) {
    if (!fresh(v.name, pos)) return;
    // The format text arrives as a parameter, so fmt cannot check it at compile time and needs
    // fmt::runtime. Each text passed in must have exactly the one placeholder for the name.
    diag(fmt::format(fmt::runtime(line), v.name));
    symbol_table.define(v.name, resolve_type(v.var_type), 1, pos);
    (void)symbol_table.mark_initialized(v.name);
  };
  auto register_params = [&](const auto& params) {
    for (const auto& p : params) {
      if (!fresh(p.name, p.position)) continue;
      symbol_table.define(p.name, resolve_type(p.param_type), 0, p.position);
    }
  };
  for (const auto& item : program.items) {
    if (auto* b = std::get_if<d::StateBlock>(&item)) {
      for (const auto& v : b->variables)
        register_state(v, b->position, "🔧 TypeChecker: Registering global state/static variable '{}'");
    } else if (auto* m = std::get_if<d::IndicatorModule>(&item)) {
      register_params(m->parameters);
      for (const auto& v : m->state_variables)
        register_state(v, v.position, "🔧 TypeChecker: Registering global state variable '{}'");
    } else if (auto* m = std::get_if<d::StrategyModule>(&item)) {
      register_params(m->parameters);
      for (const auto& v : m->state_variables) {
        // `Indicator x = EMA(...)` declares the proxy x, which pass 2 registered.
        const bool declares_proxy =
            v.var_type.kind == d::TypeKind::Named && v.var_type.name == "Indicator" &&
            std::any_of(m->proxies.begin(), m->proxies.end(),
                        [&](const d::ProxyEntry& p) { return p.proxy_name == v.name; });
        // Without this skip, fresh would report the variable as a redefinition of its own proxy.
        if (declares_proxy) continue;
        register_state(v, v.position, "🔧 TypeChecker: Registering global state variable '{}'");
      }
    } else if (auto* f = std::get_if<d::CustomFunction>(&item)) {
      const auto& fd = f->function;
      if (!fresh(fd.name, fd.position)) continue;
      std::vector<ParameterMetadata> params;
      for (const auto& p : fd.parameters) params.push_back({p.name, resolve_type(p.param_type)});
      ZuveType ret = resolve_type(fd.return_type);
      diag(fmt::format("🔧 TypeChecker: Registering global function '{}' (returns {})", fd.name,
                       type_debug(ret)));
      // Registering the signature ahead of the bodies lets a function call itself or one that is
      // written further down.
      symbol_table.define(fd.name, ZuveType::function(std::move(params), std::move(ret), false), 0,
                          fd.position);
    }
  }

  // Main pass.
  CheckedProgram out;
  // The modules and functions are moved out of the program here, so this has to be the last walk
  // over its items; the earlier passes read them by const reference.
  for (auto& item : program.items) {
    std::expected<CheckedItem, SemanticError> produced = unexpected(SemanticError(finding::InternalError{""}));
    // Separates items that add something to the output from those checked just for their findings.
    // For the latter, produced still holds its placeholder error, which must not be returned.
    bool yields = false;
    if (auto* b = std::get_if<d::CalculateBlock>(&item)) {
      check_block(b->body);
    } else if (auto* b = std::get_if<d::TickBlock>(&item)) {
      check_block(b->body);
    } else if (auto* b = std::get_if<d::InitBlock>(&item)) {
      check_block(b->body);
    } else if (auto* b = std::get_if<d::ExitBlock>(&item)) {
      check_block(b->body);
    } else if (auto* b = std::get_if<d::ProxyCalculateBlock>(&item)) {
      check_block(b->body);
    } else if (auto* b = std::get_if<d::ParametersBlock>(&item)) {
      // These names enter the table when the walk reaches the block, not in the earlier passes, so
      // items before it are checked without them.
      for (const auto& p : b->parameters)
        symbol_table.define(p.name, resolve_type(p.param_type), 0, p.position);
    } else if (auto* b = std::get_if<d::StateBlock>(&item)) {
      for (const auto& v : b->variables)
        symbol_table.define(v.name, resolve_type(v.var_type), 1, v.position);
    } else if (auto* m = std::get_if<d::IndicatorModule>(&item)) {
      produced = check_indicator(std::move(*m));
      yields = true;
    } else if (auto* m = std::get_if<d::StrategyModule>(&item)) {
      produced = check_strategy(std::move(*m));
      yields = true;
    } else if (auto* f = std::get_if<d::CustomFunction>(&item)) {
      produced = check_function(std::move(f->function));
      yields = true;
    } else if (auto* s = std::get_if<d::StructDeclaration>(&item)) {
      // A failing shape was listed by pass 1.
      if (auto def = build_struct_shape(*s)) {
        check_method_bodies(*s, *def);
      }
    } else if (auto* e = std::get_if<d::EnumDeclaration>(&item)) {
      auto defs = build_enum_definitions({*e});
      // One declaration went in, so exactly one definition comes out and front() is valid.
      produced = CheckedItem(CheckedEnum{defs.front().name, std::move(defs.front().variants)});
      yields = true;
    }
    if (!yields) continue;
    if (!produced) {
      // The check functions may return an error with their scope still open. Closing here, in one
      // place, brings the table back to its global level before the result goes out; the items
      // that follow are not checked.
      close_scopes_to(symbol_table, 0);
      return unexpected(std::move(produced.error()));
    }
    out.items.push_back(std::move(*produced));
  }

  if (!errors.empty()) {
    diag(fmt::format("🛑 TypeChecker: Found {} errors, blocking generation.", errors.size()));
    // Hands back the first finding to mark the failure. The full list stays in errors, and
    // check_program returns that.
    return unexpected(errors.front());
  }
  return out;
}

// A returned value must fit the declared return type, or the function has
// no Rust form; returns without a value are left to code generation.
void TypeChecker::check_returns(const TypedBody& body, const ZuveType& declared,
                                const std::string& function_name) {
  if (declared.is(TypeKind::Unknown)) return;
  for (const auto& s : body) {
    const auto& k = s.kind;
    if (auto* r = std::get_if<tstmt::Return>(&k)) {
      if (r->value && !is_type_compatible(declared, r->value->ty))
        record(finding::InvalidReturnType{declared, r->value->ty, function_name, s.position});
    } else if (auto* r = std::get_if<tstmt::ReturnList>(&k)) {
      // A list of values fits only an array whose element type takes each of them.
      bool fits = declared.is(TypeKind::Array);
      // Testing fits first means the element type is read for arrays only, and the loop ends at
      // the first value that does not fit. An empty list fits any array.
      for (std::size_t i = 0; fits && i < r->values.size(); ++i)
        fits = is_type_compatible(declared.element(), r->values[i].ty);
      if (!fits) record(finding::InvalidReturnType{declared, s.result_type, function_name, s.position});
    } else if (auto* x = std::get_if<tstmt::StatementList>(&k)) {
      check_returns(x->statements, declared, function_name);
    } else if (auto* x = std::get_if<tstmt::If>(&k)) {
      // An else-if chain is followed link by link in a loop.
      for (const tstmt::If* link = x; link;) {
        check_returns(link->then_branch, declared, function_name);
        if (!link->else_branch) break;
        const TypedBody& rest = *link->else_branch;
        // Uses the same test as always_returns for the next link. A last else that is not a lone
        // If is checked as a body on the following line, which ends the loop.
        link = rest.size() == 1 ? rest.front().as<tstmt::If>() : nullptr;
        if (!link) check_returns(rest, declared, function_name);
      }
    } else if (auto* x = std::get_if<tstmt::While>(&k)) {
      check_returns(x->body, declared, function_name);
    } else if (auto* x = std::get_if<tstmt::For>(&k)) {
      check_returns(x->body, declared, function_name);
    } else if (auto* x = std::get_if<tstmt::Block>(&k)) {
      check_returns(x->statements, declared, function_name);
    } else if (auto* x = std::get_if<tstmt::TryCatch>(&k)) {
      check_returns(x->try_block, declared, function_name);
      for (const auto& c : x->catches) check_returns(c.body, declared, function_name);
      if (x->finally_block) check_returns(*x->finally_block, declared, function_name);
    } else if (auto* x = std::get_if<tstmt::Switch>(&k)) {
      for (const auto& c : x->cases) check_returns(c.body, declared, function_name);
      if (x->default_body) check_returns(*x->default_body, declared, function_name);
    }
  }
}

std::expected<CheckedItem, SemanticError> TypeChecker::check_function(d::FunctionDeclaration f) {
  ZuveType ret = resolve_type(f.return_type);
  symbol_table.push_scope();
  std::vector<CheckedFunctionParameter> params;
  for (const auto& p : f.parameters) {
    ZuveType pt = resolve_type(p.param_type);
    auto ok = symbol_table.declare(p.name, pt, 1, p.position);
    // Leaves the function's scope open on purpose of the shared exit: check_items closes it when
    // it receives the error. A new caller would have to do the same.
    if (!ok) return unexpected(ok.error());
    std::optional<TypedExpression> dflt;
    if (p.default_value) {
      // The parameter is already declared at this point, so a default value sees it and the
      // parameters before it, but not those after it.
      auto e = check_expression(*p.default_value);
      if (!e) return unexpected(e.error());
      dflt = std::move(*e);
    }
    params.push_back({p.name, std::move(pt), std::move(dflt)});
  }
  // The body is checked in the same scope as the parameters, and the scope is popped right after.
  // The return checks below work on the typed body and need no names.
  TypedBody body = check_block(f.body);
  symbol_table.pop_scope();
  check_returns(body, ret, f.name);
  if (!ret.is(TypeKind::Void) && !ret.is(TypeKind::Unknown) && !always_returns(body))
    record(custom_operation_error(
        fmt::format("Function '{}' must return a {} on every path: add a return at its end", f.name,
                    type_spelling(ret)),
        f.position));
  return CheckedFunction{f.name, f.position, f.overload_name, f.is_recursive, std::move(params),
                         std::move(ret), std::move(body)};
}

std::expected<CheckedItem, SemanticError> TypeChecker::check_indicator(d::IndicatorModule m) {
  // The flag is on for the whole check and goes off on every way out, the early error returns
  // included. It is set to false and not put back to its earlier value, so these objects must not
  // be nested.
  struct Within {
    bool& flag;
    explicit Within(bool& f) : flag(f) { flag = true; }
    ~Within() { flag = false; }
  } within(in_indicator_);
  CheckedIndicator ci;
  ci.name = m.name;
  ci.position = m.position;
  ci.display = m.display;
  ci.metadata = metadata_of(m);
  ci.enums = build_enum_definitions(m.enums);
  for (const auto& e : ci.enums) enum_definitions.push_back(e);
  symbol_table.push_scope();
  // State variables and parameters come before the structs because the method bodies checked below
  // may read them.
  for (const auto& v : m.state_variables)
    symbol_table.define(v.name, resolve_type(v.var_type), 1, v.position);
  for (const auto& p : m.parameters)
    symbol_table.define(p.name, resolve_type(p.param_type), 0, p.position);
  for (const auto& st : m.structs) {
    auto def = build_struct_shape(st);
    if (!def) {
      close_scopes_to(symbol_table, 0);
      return unexpected(def.error());
    }
    check_method_bodies(st, *def);
    ci.structs.push_back(std::move(*def));
  }
  ci.struct_declarations = std::move(m.structs);
  // All state variables are defined by now, so an initial value may name one that is declared
  // later. A type mismatch is recorded and the value kept, while an expression that fails outright
  // ends the indicator.
  for (const auto& v : m.state_variables) {
    ZuveType ty = resolve_type(v.var_type);
    std::optional<TypedExpression> init;
    if (v.initial_value) {
      auto e = check_expression(*v.initial_value);
      if (!e) return unexpected(e.error());
      if (!is_type_compatible(ty, e->ty))
        record(finding::TypeMismatch{ty, e->ty, v.position,
                                     fmt::format("State variable '{}' initialization", v.name)});
      init = std::move(*e);
    }
    ci.state_variables.push_back({v.name, std::move(init), std::move(ty), v.persistent, fixed_array_size(v.var_type)});
  }
  for (const auto& p : m.parameters) {
    std::optional<TypedExpression> dflt;
    ZuveType ty = resolve_type(p.param_type);
    if (p.default_value) {
      auto e = check_expression(*p.default_value);
      if (!e) return unexpected(e.error());
      // Uses default_fits and not the is_type_compatible test applied to state variables: here the
      // question is what the host can pass, so an Int default for a Bool parameter is accepted.
      if (!default_fits(ty, e->ty))
        record(finding::TypeMismatch{ty, e->ty, p.position, fmt::format("Parameter '{}' default value", p.name)});
      dflt = std::move(*e);
      diag(fmt::format("🔧 TypeChecker: Parameter '{}' default value checked against type: {}",
                       p.name, type_debug(ty)));
    }
    ci.parameters.push_back(
        {p.name, std::move(ty), std::move(dflt), p.options, p.description, p.position});
  }
  ci.calculate_block = check_block(m.body);
  if (m.init_body) ci.init_block = check_block(*m.init_body);
  if (m.exit_body) ci.exit_block = check_block(*m.exit_body);
  symbol_table.pop_scope();
  // Fixed, whatever the body returns. The type that callers see is the one registered in pass 2,
  // which carries the indicator's name.
  ci.return_type = ZuveType::double_();
  return CheckedItem(std::move(ci));
}

// Opens no scope of its own, unlike check_indicator. State variables are found through their
// entries from pass 3, and the parameters defined below go into the current scope, where later
// items see them too.
std::expected<CheckedItem, SemanticError> TypeChecker::check_strategy(d::StrategyModule m) {
  CheckedStrategy cs;
  cs.name = m.name;
  cs.position = m.position;
  cs.display = m.display;
  cs.metadata = metadata_of(m);
  cs.enums = build_enum_definitions(m.enums);
  for (const auto& e : cs.enums) enum_definitions.push_back(e);
  // The built-in structs go in first because check_proxy searches this list for result types and
  // stops at the first match.
  cs.structs = builtin_indicator_structs();
  for (const auto& s : m.structs) {
    auto def = build_struct_shape(s);
    if (!def) return unexpected(def.error());
    check_method_bodies(s, *def);
    cs.structs.push_back(std::move(*def));
  }
  cs.struct_declarations = std::move(m.structs);
  for (const auto& v : m.state_variables) {
    ZuveType ty = resolve_type(v.var_type);
    // The initial value of a plain state value is typed for code generation;
    // anything it does not type cleanly stays without one, as before.
    std::optional<TypedExpression> init;
    const bool plain = ty.is(TypeKind::Int) || ty.is(TypeKind::Double) || ty.is(TypeKind::Bool) ||
                       ty.is(TypeKind::String) || ty.is(TypeKind::Datetime) || ty.is(TypeKind::Enum);
    if (v.initial_value && plain) {
      // Remembers how many findings there were so that those from this trial can be removed again.
      // With 2 before and 1 added, the erase below starts at index 2 and leaves the original 2.
      const std::size_t before = errors.size();
      auto e = check_expression(*v.initial_value);
      // All three conditions must hold, or the variable is passed on without an initial value.
      // Unlike in check_indicator, a failing expression does not end the check.
      if (e && errors.size() == before && is_type_compatible(ty, e->ty)) init = std::move(*e);
      errors.erase(errors.begin() + static_cast<std::ptrdiff_t>(before), errors.end());
    }
    cs.state_variables.push_back({v.name, std::move(init), std::move(ty), v.persistent, fixed_array_size(v.var_type)});
  }
  for (const auto& p : m.parameters) {
    ZuveType ty = resolve_type(p.param_type);
    // The parameter is defined and marked before its default is checked and before any block runs
    // through check_block, so the blocks can read it from the start.
    symbol_table.define(p.name, ty, 0, p.position);
    (void)symbol_table.mark_initialized(p.name);
    std::optional<TypedExpression> dflt;
    if (p.default_value) {
      auto e = check_expression(*p.default_value);
      if (!e) return unexpected(e.error());
      if (!default_fits(ty, e->ty))
        record(finding::TypeMismatch{ty, e->ty, p.position, fmt::format("Parameter '{}' default value", p.name)});
      dflt = std::move(*e);
    }
    cs.parameters.push_back(
        {p.name, std::move(ty), std::move(dflt), std::nullopt, p.description, p.position});
  }
  if (m.init_body) cs.init_block = check_block(*m.init_body);
  cs.tick_block = check_block(m.body);
  if (m.exit_body) cs.exit_block = check_block(*m.exit_body);
  // A strategy's blocks run for their effects: nothing takes a value back.
  for (const auto* block : {&cs.init_block, &cs.tick_block, &cs.exit_block})
    if (*block)
      if (const TypedStatement* r = valued_return(**block))
        record(custom_operation_error("A strategy's Init, Tick and Exit give no value back: write 'return;' to leave early",
                                      r->position));
  // Comes after the struct loop because check_proxy counts buffers from the finished struct list.
  for (const auto& p : m.proxies) {
    auto checked = check_proxy(p, cs.structs);
    if (!checked) return unexpected(checked.error());
    if (!p.body)
      for (const auto& v : m.state_variables) {
        // A proxy without a body takes its arguments from the state variable of the same name. For
        // "Indicator x = EMA(a, 20)" the two arguments are checked here and stored in order; an
        // initial value that is not a call adds none.
        if (v.name != p.proxy_name || !v.initial_value) continue;
        if (const auto* call = v.initial_value->as<d::FunctionCall>())
          for (const auto& a : call->arguments) {
            auto t = check_expression(a);
            if (!t) return unexpected(t.error());
            checked->arguments.push_back(std::move(*t));
          }
      }
    cs.proxies.push_back(std::move(*checked));
  }
  return CheckedItem(std::move(cs));
}

std::expected<CheckedProxy, SemanticError> TypeChecker::check_proxy(
    const d::ProxyEntry& p, const std::vector<StructDefinition>& structs) {
  CheckedProxy out;
  out.name = p.proxy_name;
  out.source = p.indicator_name;
  out.position = p.position;
  ZuveType result = ZuveType::unknown();
  if (p.body) {
    TypedBody body = check_block(*p.body);
    // Void is the starting point, so a body in which the loop finds no value passes the test
    // below. The loop looks at top-level statements and takes the first return with a value;
    // returns nested in other statements do not set the type.
    result = ZuveType::void_();
    for (const auto& s : body) {
      if (auto* r = s.as<tstmt::Return>(); r && r->value) {
        result = r->value->ty;
        break;
      }
    }
    if (!result.is(TypeKind::Custom) && !result.is(TypeKind::Void))
      return unexpected(custom_operation_error(
          fmt::format("Strategy Orchestration Error: Proxy '{}' calculation block must return a "
                      "Struct/Object (e.g. BollingerSignal), not an array or primitive.",
                      p.proxy_name),
          p.position));
    out.body = std::move(body);
  } else {
    // Resolve the indicator the proxy stands for.
    std::string src = p.indicator_name;
    auto b = src.find_first_not_of(" \t\r\n\f\v");
    auto e = src.find_last_not_of(" \t\r\n\f\v");
    // The test for npos covers a name that is empty or all blanks, where the subtraction would
    // make no sense. For " EMA " the first and last positions are 1 and 3, so 3 characters are
    // kept.
    src = b == std::string::npos ? std::string() : src.substr(b, e - b + 1);
    // A plain name is tried in the indicator namespace first: "EMA" becomes "ind.EMA", while a
    // name that already has a dot is used as it stands.
    const std::string key = src.find('.') == std::string::npos ? "ind." + src : src;
    const SymbolInfo* s = symbol_table.lookup(key);
    // The second lookup finds the program's own indicators, which pass 2 registered under their
    // plain names.
    if (!s) s = symbol_table.lookup(src);
    // A function stands for what it returns, and a name of custom type for that type. If neither
    // applies, the result stays unknown and no error is raised here.
    if (s && s->symbol_type.is(TypeKind::Function)) result = s->symbol_type.return_type();
    else if (s && s->symbol_type.is(TypeKind::Custom)) result = s->symbol_type;
  }
  // One buffer is the answer unless the result is a struct found in the list. In that case its
  // Double fields are counted: three Double fields and one Int give 3, and a struct with no Double
  // field gives 0.
  out.buffer_count = 1;
  if (result.is(TypeKind::Custom)) {
    for (const auto& sd : structs) {
      if (sd.name != result.name) continue;
      std::size_t n = 0;
      for (const auto& f : sd.fields)
        if (f.field_type.is(TypeKind::Double)) ++n;
      out.buffer_count = n;
      break;
    }
  }
  // Moved last, because the search above still reads the type's name.
  out.result_type = std::move(result);
  return out;
}

}  // namespace zz::semantic
