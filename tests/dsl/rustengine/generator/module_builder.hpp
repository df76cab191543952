// Emits the parts of a module this generator owns for a checked program: the
// prelude, enums, structs and functions, and a test entry point that runs
// the calculate body with the globals bound as the module emitters bind them.
#pragma once

#include <fmt/format.h>

#include "dsl/rustengine/generator/helpers.hpp"

namespace zz::codegen::testing {

// Turns a checked program into Rust text with one callable entry for tests. The state list is
// filled first, parameters before state variables, since a variable's index in it is its slot in
// the grid. Enums, structs and functions are emitted ahead of the entry, which loads each variable
// into a local, runs the calculate body, writes the locals back and syncs the caches. Everything
// is appended to g.output, and the first emitter that fails ends the run with its error.
inline GenText module_text(RustGenerator& g, const CheckedProgram& p, const std::string& entry_name,
                           bool prelude = true) {
  if (prelude) emit_module_prelude(g);
  register_functions(g, p);
  const CheckedIndicator* ind = nullptr;
  // With several indicators in the program the last one wins; without any, ind stays null and only
  // the declarations are emitted.
  for (const auto& item : p.items)
    if (auto* i = std::get_if<CheckedIndicator>(&item)) ind = i;
  if (ind) {
    for (const auto& s : ind->structs) {
      auto& fields = g.struct_table[s.name];
      for (const auto& f : s.fields) fields.push_back({f.name, f.field_type});
    }
    for (const auto& v : ind->parameters) {
      StateVariable sv;
      sv.name = v.name;
      sv.ty = v.param_type;
      g.program_state_variables.push_back(sv);
    }
    for (const auto& v : ind->state_variables) g.program_state_variables.push_back(v);
  }
  g.state_variables = g.program_state_variables;
  for (const auto& item : p.items)
    if (auto* e = std::get_if<semantic::CheckedEnum>(&item))
      if (auto r = emit_custom_enum(g, *e); !r) return std::unexpected(r.error());
  if (ind) {
    for (const auto& e : ind->enums)
      if (auto r = emit_custom_enum(g, semantic::CheckedEnum{e.name, e.variants}); !r) return std::unexpected(r.error());
    for (const auto& s : ind->structs)
      if (auto r = emit_custom_struct(g, s); !r) return std::unexpected(r.error());
  }
  for (const auto& item : p.items)
    if (auto* f = std::get_if<CheckedFunction>(&item))
      if (auto r = emit_custom_function(g, *f); !r) return std::unexpected(r.error());
  if (!ind) return g.output;

  // The loads below number the slots by position in this list, so it has to be the full program
  // list again, whatever emitting the functions left in it.
  g.state_variables = g.program_state_variables;
  emit_line(g, "#[no_mangle]");
  emit_line(g, fmt::format("pub extern \"C\" fn {}(state_ptr: *mut f64, state_len: i32, bars: i32) {{", entry_name));
  indent(g);
  emit_line(g, "bind_zuve_env(std::ptr::null(), std::ptr::null(), std::ptr::null(), std::ptr::null(), "
               "std::ptr::null(), std::ptr::null(), state_ptr, state_len as usize, bars as usize, 0.0, 0, 0);");
  emit_line(g, "let data_len = bars as usize;");
  emit_line(g, "let buffer_size = 0usize;");
  emit_line(g, "let mut __raw_output_buffer__: &mut [f64] = &mut [];");
  for (std::size_t i = 0; i < g.state_variables.size(); ++i) {
    const auto& v = g.state_variables[i];
    emit_line(g, fmt::format("let mut {}: {} = {};", rust_identifier(v.name), rust_type_name(g, v.ty),
                             state_load_text(g, i, v)));
  }
  g.in_entry_body = true;
  g.state_locals_bound = true;
  g.current_return_type.reset();
  g.local_scopes.clear();
  g.push_scope();
  auto r = emit_statements(g, ind->calculate_block);
  // Scopes and the entry flag are reset before r is looked at, so a failing body does not leave
  // them set in the caller's generator.
  g.local_scopes.clear();
  g.in_entry_body = false;
  if (!r) return std::unexpected(r.error());
  emit_state_write_back(g);
  emit_line(g, "sync_caches_to_grid();");
  dedent(g);
  emit_line(g, "}");
  return g.output;
}

}  // namespace zz::codegen::testing
