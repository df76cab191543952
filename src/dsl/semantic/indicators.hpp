// The indicator catalogue: option constants, the native-indicator bridge, the
// catalogue indicators with their aliases, series helpers, and the output
// structures and buffer names of the built-in indicators.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dsl/semantic/symbol_table.hpp"
#include "dsl/semantic/typed_tree.hpp"

namespace zz::semantic {

// The indicator named by an indicator call. Its textual form is the variant
// name; `Custom` carries a name.
enum class IndicatorKindTag { SMA, EMA, RSI, MACD, ATR, Bollinger, Stochastic, Williams, CCI, Custom };
struct IndicatorKind {
  IndicatorKindTag tag = IndicatorKindTag::SMA;
  std::string custom_name;
};
std::string indicator_kind_text(const IndicatorKind& k);

void register_catalogue_entry(SymbolTable& t, const std::string& name,
                              std::vector<std::pair<std::string, ZuveType>> params);
// Distinct names of the built-in function symbols (order unspecified).
std::vector<std::string> builtin_function_names(const SymbolTable& t);
// The 18 output structures, fresh on every call.
std::vector<StructDefinition> builtin_indicator_structs();
// The buffer names of a native indicator in buffer order; never empty.
std::vector<std::string> indicator_output_names(std::string_view name);

}  // namespace zz::semantic
