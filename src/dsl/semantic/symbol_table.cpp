/*
 * Keeps the names known during a check in a stack of scopes above one global map, with a second
 * map that holds the native entries alone. Natives are written to both maps, so a program global
 * can replace one for ordinary lookups while lookup_native still finds the original. Lookups go
 * from the innermost scope outwards and end at the globals. A name has to be declared before it
 * can be marked initialized or given notes, and each push_scope needs its pop_scope. The free
 * functions at the end build the function types.
 */
#include "dsl/semantic/symbol_table.hpp"

#include <fmt/format.h>

#include "dsl/semantic/text.hpp"

namespace zz::semantic {

SymbolTable::SymbolTable() { register_all(); }

// The maps must be emptied before registering, or globals and replaced natives from an earlier
// check would remain. The depth goes back to zero together with the scopes, because the two have
// to agree.
void SymbolTable::reset() {
  globals_.clear();
  natives_.clear();
  native_prefixes_.clear();
  scopes_.clear();
  scope_depth_ = 0;
  register_all();
}

void SymbolTable::register_all() {
  register_native_functions(*this);
  register_builtin_variables(*this);
  register_trade_namespace(*this);
  register_position_namespace(*this);
  register_order_namespace(*this);
  register_series_functions(*this);
  register_history_namespace(*this);
  register_symbol_namespace(*this);
  register_account_namespace(*this);
  register_env_namespace(*this);
  register_time_namespace(*this);
  register_indicator_catalogue(*this);
  // Runs after all registrations, since it reads their finished keys. Each part before a dot is
  // stored in lower case: `A.B.c` gives `a` and `a.b`, and a key without a dot adds nothing.
  for (const auto& [key, info] : natives_)
    for (auto dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1))
      native_prefixes_.insert(to_lower(key.substr(0, dot)));
}

bool SymbolTable::is_native_namespace(std::string_view name) const {
  return native_prefixes_.count(to_lower(name)) != 0;
}

void SymbolTable::define_global(std::string_view name, ZuveType type) {
  SymbolInfo info{std::string(name), std::move(type), std::nullopt, true, false, true};
  std::string lower = to_lower(name);
  // The second key is needed only when the name has capitals. Both entries keep the original
  // spelling in their `name`, and registering a name again replaces the earlier entry.
  if (lower != name) {
    natives_.insert_or_assign(lower, info);
    globals_.insert_or_assign(std::move(lower), info);
  }
  natives_.insert_or_assign(std::string(name), info);
  globals_.insert_or_assign(std::string(name), std::move(info));
}

// Writes without checking for duplicates: an existing entry under that name in the target map is
// replaced. Callers that must refuse a redefinition go through declare.
void SymbolTable::define(std::string name, ZuveType type, int kind_flag, OptPosition position) {
  ScopeMap* target = &globals_;
  if (scope_depth_ != 0) {
    if (scopes_.empty()) return;
    target = &scopes_.back();
  }
  // A separate copy for the key, because `name` itself is moved into the entry in the same call.
  std::string key = name;
  target->insert_or_assign(std::move(key), SymbolInfo{std::move(name), std::move(type), position,
                                                      false, kind_flag == 1, false});
}

// Inside a scope, only a name already in that same scope is a redefinition; outer names and
// natives may be shadowed. At global level a native may be replaced, but an earlier program name
// may not. The error carries both the earlier position and the new one.
std::expected<void, SemanticError> SymbolTable::declare(const std::string& name, ZuveType type,
                                                        int kind_flag, OptPosition position) {
  auto redefined = [&]() {
    const SymbolInfo* found = lookup(name);
    return std::unexpected(SemanticError(finding::RedefinedSymbol{
        name, found ? found->position : std::nullopt, position}));
  };
  if (!scopes_.empty()) {
    if (scopes_.back().count(name)) return redefined();
  } else {
    auto it = globals_.find(name);
    if (it != globals_.end() && !it->second.is_builtin) return redefined();
  }
  if (scope_depth_ != 0) {
    diag(fmt::format("🔧 SymbolTable: Allowing local shadowing of symbol '{}'", name));
    define(name, std::move(type), kind_flag, position);
    return {};
  }
  const SymbolInfo* found = lookup(name);
  if (found && !found->is_builtin) return redefined();
  define(name, std::move(type), kind_flag, position);
  return {};
}

// The exact spelling is tried in every scope and then in the globals before the lower-case key,
// which is tried in the globals alone. The pointer refers to the table's own entry, so it must not
// be kept past the pop_scope or reset that removes it.
const SymbolInfo* SymbolTable::lookup(std::string_view name) const {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    auto f = it->find(name);
    if (f != it->end()) return &f->second;
  }
  auto f = globals_.find(name);
  if (f != globals_.end()) return &f->second;
  std::string lower = to_lower(name);
  if (lower != name) {
    f = globals_.find(lower);
    if (f != globals_.end()) return &f->second;
  }
  return nullptr;
}

const SymbolInfo* SymbolTable::lookup_native(std::string_view name) const {
  auto f = natives_.find(name);
  if (f != natives_.end()) return &f->second;
  std::string lower = to_lower(name);
  // The name is already lower case, so a second search would repeat the first.
  if (lower == name) return nullptr;
  f = natives_.find(lower);
  return f == natives_.end() ? nullptr : &f->second;
}

// Searches the nested scopes only: a name found just among the globals is left as it is, and a
// name not found is ignored without an error.
void SymbolTable::note_tickets(std::string_view name, std::string ns, bool list) {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
    if (auto f = it->find(name); f != it->end()) {
      f->second.tickets = std::move(ns);
      f->second.ticket_list = list;
      return;
    }
}

void SymbolTable::note_held(std::string_view name, ZuveType held) {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
    if (auto f = it->find(name); f != it->end()) {
      f->second.held = std::move(held);
      return;
    }
}

// Marks the innermost match and falls back to the globals, by exact spelling only. A name found
// nowhere gives an undefined-symbol error without a position.
std::expected<void, SemanticError> SymbolTable::mark_initialized(std::string_view name) {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    auto f = it->find(name);
    if (f != it->end()) {
      f->second.is_initialized = true;
      return {};
    }
  }
  auto f = globals_.find(name);
  if (f != globals_.end()) {
    f->second.is_initialized = true;
    return {};
  }
  return std::unexpected(SemanticError(finding::UndefinedSymbol{std::string(name), std::nullopt}));
}

// The depth counter moves in step with the stack; define and declare use it to tell global level
// from nested.
void SymbolTable::push_scope() {
  scopes_.emplace_back();
  ++scope_depth_;
}

void SymbolTable::pop_scope() {
  // A pop without an open scope does nothing, which also keeps the unsigned counter from wrapping
  // below zero.
  if (scope_depth_ == 0) return;
  if (!scopes_.empty()) scopes_.pop_back();
  --scope_depth_;
}

ZuveType make_function_type(std::vector<std::pair<std::string, ZuveType>> params,
                            ZuveType return_type) {
  std::vector<ParameterMetadata> meta;
  meta.reserve(params.size());
  for (auto& [n, t] : params) meta.push_back({std::move(n), std::move(t)});
  return ZuveType::function(std::move(meta), std::move(return_type), false);
}

// Parameters get made-up names by position, counted from one: two types become `p1` and `p2`.
static ZuveType positional(std::vector<ZuveType> params, ZuveType return_type, bool variadic) {
  std::vector<ParameterMetadata> meta;
  meta.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i)
    meta.push_back({fmt::format("p{}", i + 1), std::move(params[i])});
  return ZuveType::function(std::move(meta), std::move(return_type), variadic);
}

ZuveType make_positional_function_type(std::vector<ZuveType> params, ZuveType return_type) {
  return positional(std::move(params), std::move(return_type), false);
}

ZuveType make_variadic_function_type(std::vector<ZuveType> params, ZuveType return_type) {
  return positional(std::move(params), std::move(return_type), true);
}

}  // namespace zz::semantic
