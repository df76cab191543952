// The scoped symbol table of one check: the native library in the global
// scope (case-insensitive through a lower-case second key) and the program's
// declarations in globals and nested scopes (case-sensitive).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dsl/semantic/error.hpp"
#include "dsl/semantic/position.hpp"
#include "dsl/semantic/types.hpp"

namespace zz::semantic {

struct SymbolInfo {
  std::string name;
  ZuveType symbol_type;
  OptPosition position;
  bool is_builtin = false;
  bool is_mutable = false;
  bool is_initialized = false;
  // A local declared without a type of its own (`auto`, `Deal d[]`) from a
  // position, order or deal ticket, or a list of them: that namespace.
  std::string tickets;
  bool ticket_list = false;
  // A local declared `auto`: the type of what initialised it.
  ZuveType held;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using ScopeMap = std::unordered_map<std::string, SymbolInfo, StringHash, std::equal_to<>>;

class SymbolTable {
 public:
  // A fully registered table.
  SymbolTable();
  // Empties every scope and registers the natives again.
  void reset();

  void define_global(std::string_view name, ZuveType type);
  void define(std::string name, ZuveType type, int kind_flag, OptPosition position);
  std::expected<void, SemanticError> declare(const std::string& name, ZuveType type,
                                             int kind_flag, OptPosition position);
  const SymbolInfo* lookup(std::string_view name) const;
  // The native library's entry of a name (any letter case), even where a
  // program name has replaced it among the globals.
  const SymbolInfo* lookup_native(std::string_view name) const;
  // Whether a name (any letter case) comes before a dot in some native's
  // name: Trade, Account, History.Deals, Math, MA, ind ...
  bool is_native_namespace(std::string_view name) const;
  std::expected<void, SemanticError> mark_initialized(std::string_view name);
  // Notes on the innermost symbol of that name the tickets it holds.
  void note_tickets(std::string_view name, std::string ns, bool list);
  void note_held(std::string_view name, ZuveType held);
  void push_scope();
  void pop_scope();

  const ScopeMap& globals() const { return globals_; }
  const std::vector<ScopeMap>& scopes() const { return scopes_; }
  std::size_t scope_depth() const { return scope_depth_; }

 private:
  void register_all();

  std::vector<ScopeMap> scopes_;
  ScopeMap globals_;
  ScopeMap natives_;
  std::unordered_set<std::string> native_prefixes_;
  std::size_t scope_depth_ = 0;
};

ZuveType make_function_type(std::vector<std::pair<std::string, ZuveType>> params,
                            ZuveType return_type);
ZuveType make_positional_function_type(std::vector<ZuveType> params, ZuveType return_type);
ZuveType make_variadic_function_type(std::vector<ZuveType> params, ZuveType return_type);

// The native registrations, in the order the table runs them.
void register_native_functions(SymbolTable& t);
void register_builtin_variables(SymbolTable& t);
void register_trade_namespace(SymbolTable& t);
void register_position_namespace(SymbolTable& t);
void register_order_namespace(SymbolTable& t);
void register_series_functions(SymbolTable& t);
void register_history_namespace(SymbolTable& t);
void register_symbol_namespace(SymbolTable& t);
void register_account_namespace(SymbolTable& t);
void register_env_namespace(SymbolTable& t);
void register_time_namespace(SymbolTable& t);
void register_indicator_catalogue(SymbolTable& t);

}  // namespace zz::semantic
