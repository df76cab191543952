// The module driver and the emitters of whole modules: strategies (with their
// proxy workers) and indicators.
#pragma once

#include <string>
#include <string_view>

#include "dsl/rustengine/generator/rust_generator.hpp"

namespace zz::codegen {

// The complete Rust source of one module, or the error text that stopped it.
GenText generate_module(RustGenerator& g, const semantic::CheckedProgram& program);
// A fresh generator over `program`. On failure `failed_at` (when given)
// receives the line and column of the statement that could not be emitted.
GenText generate_rust_source(const semantic::CheckedProgram& program, bool diagnostics = true,
                             std::optional<std::pair<std::uint64_t, std::uint64_t>>* failed_at = nullptr);

GenStatus emit_program_body(RustGenerator& g, const semantic::CheckedItem& item);
GenStatus emit_strategy_module(RustGenerator& g, const semantic::CheckedStrategy& s);
GenStatus emit_indicator_module(RustGenerator& g, const semantic::CheckedIndicator& ind);

// The first series slot of a strategy's proxy mirrors: its series state
// variables come first, in the order the metadata numbers them.
std::size_t strategy_mirror_base(const semantic::CheckedStrategy& s);
// "my rsi-fast" -> "MyRsiFastResult".
std::string result_struct_name(std::string_view indicator_name);
// "Upper Band" -> "upper_band"; an unnamed buffer k is "buffer_k".
std::string buffer_field_name(std::string_view buffer_name, std::size_t position);

}  // namespace zz::codegen
