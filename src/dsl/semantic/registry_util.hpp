// Shorthands for the native registrations.
#pragma once

#include "dsl/semantic/symbol_table.hpp"

namespace zz::semantic::reg {

// The shorthands return ZuveType by value, so a registration can pass the result straight into fn,
// fn0 or val, where it is moved on.
inline ZuveType I() { return ZuveType::int_(); }
inline ZuveType D() { return ZuveType::double_(); }
inline ZuveType B() { return ZuveType::bool_(); }
inline ZuveType S() { return ZuveType::string_(); }
inline ZuveType DT() { return ZuveType::datetime(); }
inline ZuveType TF() { return ZuveType::timeframe(); }
inline ZuveType V() { return ZuveType::void_(); }
inline ZuveType U() { return ZuveType::unknown(); }
inline ZuveType AD() { return ZuveType::array(ZuveType::double_()); }

using Params = std::vector<std::pair<std::string, ZuveType>>;

// Defines a global callable from named parameters. Both params and ret are taken by value and
// moved into the function type, so a caller's temporaries are not copied again here.
inline void fn(SymbolTable& t, std::string_view name, Params params, ZuveType ret) {
  t.define_global(name, make_function_type(std::move(params), std::move(ret)));
}
// A member without parameters.
inline void fn0(SymbolTable& t, std::string_view name, ZuveType ret) {
  t.define_global(name, make_positional_function_type({}, std::move(ret)));
}
inline void val(SymbolTable& t, std::string_view name, ZuveType type) {
  t.define_global(name, std::move(type));
}
// The name goes in twice, as the symbol's key and inside the type. Code that holds only a typed
// expression can then still read which namespace it is, as before_object in rules.cpp does through
// ty.name.
inline void ns(SymbolTable& t, const std::string& name) {
  t.define(name, ZuveType::namespace_(name), 0, std::nullopt);
}

}  // namespace zz::semantic::reg
