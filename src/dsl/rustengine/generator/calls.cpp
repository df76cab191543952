// Calls and member access: conversions to text, calls of the program's own
// functions, namespace members, proxies and plain method calls.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>

#include "dsl/rustengine/generator/expr_internal.hpp"

namespace zz::codegen {

namespace te = semantic::texpr;
using std::unexpected;

namespace {

const std::set<std::string> kNamespaceKeys = {"i", "i_", "ind", "math", "array", "string", "log", "env", "deal", "time", "side", "indi", "trade", "order",
                                              "symbol", "native", "custom", "account", "history", "position",
                                              "terminal", "ordertype", "history.deals"};
const std::set<std::string> kMemberNamespaces = {"log", "env", "deal", "time", "side", "trade", "order", "symbol",
                                                 "account", "history", "position", "terminal", "ordertype"};
const std::set<std::string> kProxyConfig = {"init", "bind", "fetch", "source", "parameter", "parameters"};
const std::set<std::string> kOutputCalls = {"print", "log", "info", "alert", "sound", "notify"};

std::string f64_wrap(std::string text, const ZuveType& r) {
  // The host answers every environment query as an integer; the checker
  // may have typed it as a truth value.
  if (r.is(TypeKind::Bool) && text.starts_with("env_int(") && text.ends_with(")") &&
      text.find(')') == text.size() - 1)
    return fmt::format("({} != 0)", text);
  if (r.is(TypeKind::Double) && (text.find("_int_safe") != std::string::npos ||
                                 text.find("i32") != std::string::npos || text.find("u64") != std::string::npos))
    return fmt::format("(({}) as f64)", text);
  return text;
}

// The first argument of a native source or bind as a bare literal, which the
// bridge folds into the indicator's id: a text literal or an indicator name.
std::optional<std::string> bridge_literal(std::string_view call_name, std::size_t j, const TypedExpression& e) {
  if (j != 0) return std::nullopt;
  const std::string l = lower(call_name);
  const auto dot = l.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string key = l.substr(0, dot), member = l.substr(dot + 1);
  static const std::set<std::string> kNative = {"native", "i", "i_", "ind", "indi"};
  if (!kNative.count(key) || (member != "source" && member != "bind")) return std::nullopt;
  if (auto* s = e.as<te::StringLiteral>()) return quoted(s->value);
  if (auto* id = e.as<te::Identifier>())
    if (auto ref = indicator_reference(id->name)) return quoted(*ref);
  return std::nullopt;
}

// A series argument as a slice; a single number is a constant level.
GenText series_slice(RustGenerator& g, const TypedExpression& e) {
  auto t = emit_value(g, e, true);
  if (!t) return t;
  if (sequence(e.ty)) return fmt::format("&({})[..]", *t);
  return fmt::format("&[({}) as f64][..]", *t);
}

// CrossOver, CrossUnder, Highest, Lowest, Rising and Falling of the series
// library; none when the call is not one of them.
std::optional<GenText> series_helper(RustGenerator& g, const std::string& ln, const te::FunctionCall& c,
                                     const ZuveType& r) {
  const bool cross = ln == "crossover" || ln == "crossunder";
  const bool extreme = (ln == "highest" || ln == "lowest") && !sequence(r);
  const bool trend = ln == "rising" || ln == "falling";
  if (!cross && !extreme && !trend) return std::nullopt;
  if (c.args.size() < 2)
    return GenText(unexpected(fmt::format("'{}' needs 2 arguments, found {}", c.name, c.args.size())));
  auto a = series_slice(g, c.args[0]);
  if (!a) return a;
  if (cross) {
    auto b = series_slice(g, c.args[1]);
    if (!b) return b;
    return GenText(fmt::format("zv_cross({}, {}, {})", *a, *b, ln == "crossover" ? "true" : "false"));
  }
  auto p = emit_expression(g, c.args[1]);
  if (!p) return p;
  if (extreme) return GenText(fmt::format("zv_extreme({}, ({}) as i32, {})", *a, *p, ln == "highest" ? "true" : "false"));
  return GenText(fmt::format("zv_trend({}, ({}) as i32, {})", *a, *p, ln == "rising" ? "true" : "false"));
}

// A call of a catalogue indicator (ind.RSI, i.rsi, indi.rsi or rsi): the
// indicator computed on the chart, its newest values in its result struct.
std::optional<GenText> catalogue_call(RustGenerator& g, const te::FunctionCall& c, const ZuveType& r) {
  if (!r.is(TypeKind::Custom) || r.name.empty()) return std::nullopt;
  const std::string ln = lower(c.name);
  const auto dot = ln.find('.');
  const std::string head = dot == std::string::npos ? std::string() : ln.substr(0, dot);
  const std::string tail = dot == std::string::npos ? ln : ln.substr(dot + 1);
  if (tail != lower(r.name) || (!head.empty() && head != "ind" && head != "i" && head != "indi")) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& a : c.args) {
    auto t = emit_value(g, a, true);
    if (!t) return t;
    args.push_back(*t);
  }
  // Its result struct: the one the module already declares (a strategy
  // lists the catalogue's), else the catalogue's own, written once at the end.
  std::vector<std::string> fields;
  if (auto st = g.struct_table.find(r.name); st != g.struct_table.end()) {
    for (const auto& f : st->second) fields.push_back(f.name);
    if (g.builtin_struct_names.count(r.name)) g.builtin_structs_used.insert(r.name);
  }
  return GenText(direct_indicator_call(g, r.name, args, fields));
}

}  // namespace

// Load(proxy[, source]) binds a proxy to a compiled indicator in one step,
// as Custom.Source and Custom.Bind do: the proxy is named as written, the
// source is the second argument or the last Custom.Source. Without either,
// binding would name no indicator, so that is refused.
static GenText load_proxy_call(RustGenerator& g, const te::FunctionCall& c) {
  std::string proxy;
  if (!c.args.empty()) {
    if (auto* id = c.args[0].as<te::Identifier>()) proxy = id->name;
    else if (auto* s = c.args[0].as<te::StringLiteral>()) proxy = s->value;
  }
  if (proxy.empty()) return unexpected(std::string("'Load' needs the name of a proxy as its first argument"));
  // A proxy that stands for a built-in indicator is computed on every tick.
  if (g.native_proxies.count(proxy)) return std::string("()");
  if (c.args.size() < 2 && !g.current_custom_source) {
    // A proxy of the strategy itself is computed by its own worker.
    if (g.proxy_results.count(proxy)) return std::string("()");
    return unexpected(fmt::format(
        "'Load' of '{}' needs the indicator to load: give its file as the second argument or call Custom.Source first",
        proxy));
  }
  std::vector<std::string> statements;
  if (c.args.size() > 1) {
    auto source = emit_value(g, c.args[1], true);
    if (!source) return source;
    statements.push_back(*host_family_call(g, "custom", "source", {as_text(*source, c.args[1].ty)}));
  }
  statements.push_back(*host_family_call(g, "custom", "bind", {quoted(proxy)}));
  return fmt::format("{{ {}; }}", fmt::join(statements, "; "));
}

std::string state_reload_text(RustGenerator& g) {
  std::string out;
  for (std::size_t i = 0; i < g.state_variables.size(); ++i) {
    const StateVariable& v = g.state_variables[i];
    // Arrays never reach the grid and series share the module's buffers; a
    // declared indicator's name stands for its results there, not a value.
    if (sequence(v.ty) || v.ty.is(TypeKind::Custom) || v.ty.is(TypeKind::Void) || g.proxy_results.count(v.name))
      continue;
    out += fmt::format("{} = {}; ", rust_identifier(v.name), state_load_text(g, i, v));
  }
  return out;
}

GenText emit_function_call(RustGenerator& g, const te::FunctionCall& c, const ZuveType& r) {
  const std::string& n = c.name;
  g.diag(fmt::format("🛠️ [Compiler] FunctionCall: {} (Args: {})", n, c.args.size()));
  const std::string ln = lower(n);
  if ((ln == "to_string" || ln == "tostring") && c.args.size() == 1) {
    auto x = emit_expression(g, c.args[0]);
    if (!x) return x;
    return as_text(*x, c.args[0].ty);
  }
  // The program's own functions come before any built-in of the same name.
  if (auto it = g.function_param_types.find(n); it != g.function_param_types.end()) {
    std::vector<std::string> args;
    for (std::size_t j = 0; j < c.args.size(); ++j) {
      const auto& a = c.args[j];
      const bool by_slice = j < it->second.size() && sequence(it->second[j]);
      auto t = emit_value(g, a, by_slice);
      if (!t) return t;
      if (j < it->second.size()) {
        if (by_slice) {
          args.push_back(fmt::format("&{}", operand(*t)));
          continue;
        }
        args.push_back(emit_cast(*t, a.ty, it->second[j]));
      } else {
        args.push_back(*t);
      }
    }
    const std::string call = fmt::format("{}({})", rust_identifier(n), fmt::join(args, ", "));
    // The callee may change globals through the grid: the caller's copies
    // are read back so its own write-back does not undo that.
    if (g.state_locals_bound) {
      const std::string reload = state_reload_text(g);
      if (!reload.empty()) return fmt::format("{{ let __zv_r = {}; {}__zv_r }}", call, reload);
    }
    return call;
  }
  if ((ln == "to_string" || ln == "tostring") && c.args.empty()) return std::string("String::new()");
  if (ln == "load") return load_proxy_call(g, c);
  if (auto helper = series_helper(g, ln, c, r)) return *helper;
  if (auto ind = catalogue_call(g, c, r)) return *ind;
  std::vector<std::string> args;
  for (std::size_t j = 0; j < c.args.size(); ++j) {
    if (auto lit = bridge_literal(n, j, c.args[j])) {
      args.push_back(*lit);
      continue;
    }
    auto t = emit_value(g, c.args[j], true);
    if (!t) return t;
    args.push_back(j == 0 && kOutputCalls.count(ln) ? as_text(*t, c.args[j].ty) : *t);
  }
  auto text = emit_builtin_call(g, n, args);
  if (!text) return text;
  if (int_like(r) && r.is(TypeKind::Int)) return fmt::format("(({}) as i32)", *text);
  return f64_wrap(*text, r);
}

namespace {

std::string record_namespace(const ZuveType& t) {
  if (!t.is(TypeKind::Namespace)) return {};
  const std::string n = lower(t.name);
  return n == "deal" || n == "position" || n == "order" ? t.name : std::string();
}

// The type a local has for what it holds: an `auto` local has the type of
// what initialised it.
const ZuveType* local_type(const RustGenerator& g, const TypedExpression& e) {
  const auto* id = e.as<te::Identifier>();
  return id ? g.find_local_type(id->name) : nullptr;
}

}  // namespace

// A value that stands for one deal, position or order: History.Deals.last()
// (a deal), an element of Trade.Positions() (a position ticket), or a local
// that holds one of them.
std::string item_namespace(const RustGenerator& g, const TypedExpression& e) {
  if (const ZuveType* lt = local_type(g, e)) return record_namespace(*lt);
  if (e.ty.is(TypeKind::Namespace)) {
    const bool value = e.is<te::MethodCall>() || e.is<te::FunctionCall>() || e.is<te::Index>() ||
                       e.is<te::CallIndex>();
    return value ? record_namespace(e.ty) : std::string();
  }
  // The deal history's ends are typed by their call, not as a namespace.
  if (const auto* m = e.as<te::MethodCall>(); m && m->object->ty.is(TypeKind::Namespace) &&
                                                lower(m->object->ty.name) == "history.deals") {
    const std::string lm = lower(m->method);
    if (lm == "first" || lm == "last") return "Deal";
  }
  // An element of a list of tickets held by a local the checker leaves untyped.
  if (const auto* x = e.as<te::Index>()) return ticket_list_namespace(g, *x->target);
  return {};
}

std::string ticket_list_namespace(const RustGenerator& g, const TypedExpression& e) {
  const ZuveType* t = local_type(g, e);
  if (!t && e.as<te::Identifier>()) return {};  // a global or a name of no list
  if (!t) t = &e.ty;
  if (!(t->is(TypeKind::Array) || t->is(TypeKind::Vector)) || t->elements.empty()) return {};
  return record_namespace(t->element());
}

GenText emit_method_call(RustGenerator& g, const te::MethodCall& c, const ZuveType& r) {
  const TypedExpression& obj = *c.object;
  const auto* id = obj.as<te::Identifier>();
  std::string o;
  if (!item_namespace(g, obj).empty()) {
    // A value that stands for one deal, position or order: method_link
    // selects it before the member is read.
    auto t = emit_value(g, obj, true);
    if (!t) return t;
    o = std::move(*t);
  } else if (obj.ty.is(TypeKind::Namespace)) {
    o = obj.ty.name.empty() && id ? id->name : obj.ty.name;
  } else if (id && kNamespaceKeys.count(lower(id->name)) && !g.find_local(id->name) && !g.state_slot(id->name)) {
    o = id->name;
  } else {
    auto t = emit_value(g, obj, true);
    if (!t) return t;
    o = std::move(*t);
  }
  ChainText t(std::move(o));
  if (auto s = method_link(g, c, r, t); !s) return unexpected(s.error());
  return t.take();
}

GenStatus method_link(RustGenerator& g, const te::MethodCall& c, const ZuveType& r, ChainText& t) {
  const TypedExpression& obj = *c.object;
  const auto* id = obj.as<te::Identifier>();
  // Only a short object text can name a namespace.
  std::string key = t.size() <= 16 ? lower(t.str()) : std::string();
  if (g.print_diagnostics)
    g.diag(fmt::format("🛠️ [Compiler] [TRACE] MethodCall: {}.{} (Args: {})", t.str(), c.method, c.args.size()));
  bool namespace_call = kNamespaceKeys.count(key) > 0;
  // A member of a value standing for a deal, position or order: the value
  // is evaluated and selected first, then the member read from the namespace
  // (as `History.Deals.last(); Deal.Profit()` does in two statements).
  // Named only for a namespace call (a short text); copying a long chain's
  // text at every link would make the chain quadratic.
  std::string ns_name = namespace_call ? t.str() : std::string(), selection;
  if (!namespace_call) {
    if (const std::string ns = item_namespace(g, obj); !ns.empty()) {
      selection = fmt::format("{}_select_safe(({}) as i32)", lower(ns), t.str());
      ns_name = ns;
      key = lower(ns);
      namespace_call = true;
    }
  }
  const std::string lm = lower(c.method);
  std::string proxy;
  if (id) {
    proxy = id->name;
    if (auto it = g.result_owners.find(id->name); it != g.result_owners.end()) proxy = it->second;
  }
  const bool proxy_call = id && g.proxy_results.count(proxy) && !g.find_local(proxy);
  std::vector<std::string> args;
  for (std::size_t j = 0; j < c.args.size(); ++j) {
    if (namespace_call)
      if (auto lit = bridge_literal(key + "." + c.method, j, c.args[j])) {
        args.push_back(*lit);
        continue;
      }
    auto a = emit_value(g, c.args[j], namespace_call || proxy_call);
    if (!a) return unexpected(a.error());
    const bool output = namespace_call && key == "log" && j == 0;
    args.push_back(output ? as_text(*a, c.args[j].ty) : *a);
  }
  auto done = [&](GenText text) -> GenStatus {
    if (!text) return unexpected(text.error());
    t = ChainText(std::move(*text));
    return {};
  };
  if (namespace_call) {
    auto text = emit_builtin_call(g, fmt::format("{}.{}", ns_name, c.method), args);
    if (!text) return unexpected(text.error());
    // A member read from a ticket has the member's result type, as a call
    // of it by name has.
    if (!selection.empty())
      return done(fmt::format("{{ let _ = {}; {} }}", selection,
                              r.is(TypeKind::Int) ? fmt::format("(({}) as i32)", *text) : f64_wrap(*text, r)));
    return done(f64_wrap(*text, r));
  }
  if (obj.ty.is(TypeKind::Namespace))
    return unexpected(fmt::format("'{}.{}' has no Rust form", t.str(), c.method));
  if (proxy_call) {
    const std::string po = rust_identifier(proxy);
    if (kProxyConfig.count(lm)) {
      const std::string prefix = g.native_bindings.count(proxy) ? "native" : "custom";
      if (lm == "fetch") {
        const std::string index = args.size() > 0 ? args[0] : "0";
        std::string target = args.size() > 1 ? args[1] : std::string();
        while (target.starts_with("&mut ")) target.erase(0, 5);
        if (target.empty()) return unexpected(fmt::format("{}.fetch needs a buffer to fill", proxy));
        g.diag(fmt::format("🛠️ [Compiler] [Proxy.{}] Orchestrating Host Fetch: {}.{}({}, {})", prefix, proxy,
                           c.method, index, target));
        return done(fmt::format("{}_fetch_safe({}, ({}) as i32, &mut {})", prefix,
                                rust_text(proxy, TextUse::StringLiteral), index, target));
      }
      g.diag(fmt::format("🛠️ [Compiler] [Proxy.{}] Orchestrating: {}.{}({})", prefix, proxy, c.method,
                         fmt::join(args, ", ")));
      return done(emit_builtin_call(g, fmt::format("{}.{}", proxy, c.method), args));
    }
    if (g.in_init_body)
      return unexpected(fmt::format("'{}.{}' reads a proxy result, which does not exist yet in Init", proxy,
                                    c.method));
    if (auto res = g.proxy_results.find(proxy); res != g.proxy_results.end()) {
      if (auto st = g.struct_table.find(res->second); st != g.struct_table.end()) {
        for (const auto& f : st->second) {
          if (lower(f.name) != lower(c.method)) continue;
          const std::string fm = rust_identifier(f.name);
          return done(fmt::format("{0}.{1}.get(series_index({0}.{1}.len(), ({2}) as i32)).cloned().unwrap_or(0.0)",
                                  po, fm, args.empty() ? "0" : args[0]));
        }
      }
    }
  }
  // A list's length under the names other languages give it (the checker
  // lets them through on a list it cannot type; Rust knows only len()).
  if (c.args.empty() && (lm == "size" || lm == "length" || lm == "len" || lm == "count")) {
    const ZuveType* lt = id ? g.find_local_type(id->name) : nullptr;
    if (sequence(obj.ty) || (lt && sequence(*lt))) {
      t.as_operand();
      return done(f64_wrap(fmt::format("({}.len() as i32)", t.str()), r));
    }
  }
  // A method of a user struct takes its arguments by value.
  std::vector<std::string> owned;
  for (std::size_t j = 0; j < c.args.size(); ++j) owned.push_back(owned_sequence(g, c.args[j], args[j]));
  t.as_operand();
  t.append(fmt::format(".{}({})", rust_identifier(c.method), fmt::join(owned, ", ")));
  return {};
}

GenText emit_member_access(RustGenerator& g, const te::MemberAccess& m, const ZuveType& ty) {
  const TypedExpression& obj = *m.object;
  if (auto* id = obj.as<te::Identifier>(); id && !g.find_local(id->name) && !g.state_slot(id->name)) {
    const std::string l = lower(id->name);
    if (kMemberNamespaces.count(l)) {
      auto text = emit_builtin_call(g, fmt::format("{}.{}", id->name, m.member), {});
      if (!text) return text;
      return f64_wrap(*text, ty);
    }
    if (l == "array" && (lower(m.member) == "length" || lower(m.member) == "len"))
      return unexpected(std::string("'Array.length' needs an array to measure"));
  }
  auto o = emit_value(g, obj, true);
  if (!o) return o;
  ChainText t(std::move(*o));
  if (auto s = member_link(g, m, ty, t); !s) return unexpected(s.error());
  return t.take();
}

GenStatus member_link(RustGenerator& g, const te::MemberAccess& m, const ZuveType& ty, ChainText& t) {
  const TypedExpression& obj = *m.object;
  // A proxy result's field is a series in the result type: read as a
  // number it is the newest bar.
  std::optional<std::string> result_type;
  if (obj.ty.is(TypeKind::Custom) && g.result_types.count(obj.ty.name)) result_type = obj.ty.name;
  if (auto* id = obj.as<te::Identifier>(); id && g.proxy_results.count(id->name)) result_type = g.proxy_results.at(id->name);
  // An indicator of the catalogue without a result struct computes one
  // value: its Value is that number.
  if (obj.ty.is(TypeKind::Custom) && !g.struct_table.count(obj.ty.name) && lower(m.member) == "value" &&
      obj.is<te::FunctionCall>())
    return {};
  t.as_operand();
  // A field is named as its struct declares it, whatever case the reader used.
  std::string field = m.member;
  std::string owner = result_type ? *result_type : obj.ty.is(TypeKind::Custom) ? obj.ty.name : std::string();
  // An `auto` local has the type of what initialised it.
  if (owner.empty())
    if (auto* id = obj.as<te::Identifier>())
      if (const ZuveType* lt = g.find_local_type(id->name); lt && lt->is(TypeKind::Custom)) owner = lt->name;
  if (auto st = g.struct_table.find(owner); st != g.struct_table.end()) {
    const auto exact = std::find_if(st->second.begin(), st->second.end(), [&](const auto& f) { return f.name == m.member; });
    if (exact == st->second.end())
      for (const auto& f : st->second)
        if (lower(f.name) == lower(m.member)) field = f.name;
  }
  if (result_type && !sequence(ty))
    if (auto st = g.struct_table.find(*result_type); st != g.struct_table.end())
      for (const auto& f : st->second)
        if (f.name == field && f.ty.is(TypeKind::Double)) {
          t.append(fmt::format(".{}.last().cloned().unwrap_or(0.0)", rust_identifier(field)));
          return {};
        }
  t.append("." + rust_identifier(field));
  if (text_type(ty) || sequence(ty) || ty.is(TypeKind::Custom)) t.append(".clone()");
  return {};
}

}  // namespace zz::codegen

