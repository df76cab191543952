// The program's own functions, enums and structs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dsl/rustengine/generator/expr_internal.hpp"

namespace zz::codegen {

using std::unexpected;

namespace {

// Gives the Rust type of a free function's parameter. A text that does not start with `Vec<`
// passes through unchanged. emit_custom_struct does not use this, so a method's sequence
// parameters keep the type from rust_type_name.
std::string param_type_text(const RustGenerator& g, const ZuveType& t) {
  // A series is read where the caller keeps it.
  if (t.is(TypeKind::Series)) return "&[f64]";
  std::string text = rust_type_name(g, t);
  if (!text.starts_with("Vec<")) return text;
  // Arrays are borrowed: the caller keeps its own.
  std::string inner = text;
  while (inner.starts_with("Vec<")) inner.erase(0, 4);
  while (inner.ends_with(">")) inner.pop_back();
  // Nesting is flattened to one slice: `Vec<Vec<f64>>` loses both prefixes, then both closing
  // brackets, and comes out as `&[f64]`.
  return fmt::format("&[{}]", inner);
}

}  // namespace

// Writes one free Rust function. Since it gets no access to the caller's locals, it loads the
// globals and cached indicator results into locals of its own, runs the body on those, then stores
// the persistent globals back.
GenStatus emit_custom_function(RustGenerator& g, const semantic::CheckedFunction& f) {
  emit_line(g, fmt::format("// Custom ZUVE Function: {}", rust_text(f.name, TextUse::LineComment)));
  // The slot of a global is its index in this list, so loads and stores here reach the right
  // values only if the entry points number their globals in the same order.
  g.state_variables = g.program_state_variables;
  g.in_entry_body = false;
  g.state_locals_bound = true;
  const std::string ret = rust_type_name(g, f.return_type);
  g.current_return_type = f.return_type;

  // Names from a body emitted earlier must not resolve here, so the scope stack starts empty.
  g.local_scopes.clear();
  g.push_scope();
  std::vector<std::string> params;
  for (const auto& p : f.parameters) {
    const std::string type = param_type_text(g, p.param_type);
    // declare_local returns the Rust name that was chosen. Both the signature and the rebinding
    // below use that name, never the raw one.
    params.push_back(fmt::format("{}: {}", g.declare_local(p.name, p.param_type), type));
  }

  emit_line(g, fmt::format("pub fn {}({}) -> {} {{", rust_identifier(f.name), fmt::join(params, ", "), ret));
  indent(g);
  // Parameters are copied into mutable locals: the body may assign them.
  for (const auto& p : f.parameters) {
    // The dereference needs no check: the loop above declared each parameter in the scope that is
    // still open.
    const std::string n = *g.find_local(p.name);
    // Sequences arrive as borrowed slices and keep that binding. Other types arrive by value and
    // can be shadowed by a mutable copy.
    if (!(p.param_type.is(TypeKind::Array) || p.param_type.is(TypeKind::Vector) || p.param_type.is(TypeKind::Series)))
      emit_line(g, fmt::format("let mut {0} = {0};", n));
  }
  // The indicator's parameters, unless a parameter or a global of the same
  // name hides them.
  for (const auto& v : g.shared_parameters) {
    if (g.find_local(v.name) || g.state_slot(v.name)) continue;
    const std::string n = g.declare_local(v.name, v.ty);
    // Reading a `static mut` needs the unsafe block. The clone belongs to this call, so an
    // assignment in the function does not change the shared parameter.
    emit_line(g, fmt::format("let mut {}: {} = unsafe {{ {}.clone() }};", n, rust_type_name(g, v.ty),
                             shared_parameter_static(v.name)));
  }
  if (!g.program_state_variables.empty()) {
    emit_line(g, "// 🌐 Injecting global strategy state:");
    for (std::size_t i = 0; i < g.state_variables.size(); ++i) {
      const StateVariable& v = g.state_variables[i];
      emit_line(g, fmt::format("let mut {}: {} = {};", rust_identifier(v.name), rust_type_name(g, v.ty),
                               state_load_text(g, i, v)));
    }
    emit_line(g, "");
  }
  if (!g.proxy_results.empty()) {
    emit_line(g, "// 🔧 Load indicator results from strategy-wide cache:");
    // The getter hands out a clone, so the function works on a copy of the result. The accessor's
    // name uses the raw key while the local goes through rust_identifier.
    for (const auto& [p, _] : g.proxy_results) emit_line(g, fmt::format("let {} = get_proxy_cache_{}();", rust_identifier(p), p));
    emit_line(g, "");
  }
  // The body gets a scope above the parameters, so a local declared in it can hide a parameter of
  // the same name.
  g.push_scope();
  auto r = emit_statements(g, f.body);
  // Scopes are dropped before the error check, so a failed body leaves no names behind either.
  g.local_scopes.clear();
  if (!r) return r;
  if (!g.program_state_variables.empty()) {
    emit_line(g, "");
    emit_line(g, "// 🛡️ Sync global state changes back:");
    for (std::size_t i = 0; i < g.state_variables.size(); ++i) {
      const StateVariable& v = g.state_variables[i];
      // Variables that are not persistent were loaded above but are not stored here.
      if (!v.is_persistent) continue;
      const std::string line = state_store_text(i, v, rust_identifier(v.name));
      if (!line.empty()) emit_line(g, line);
    }
  }
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");
  return {};
}

// emitted_types is keyed by the source name and shared with emit_custom_struct. The first type of
// a name is written, and a later one is skipped with a diagnostic and still counts as success.
GenStatus emit_custom_enum(RustGenerator& g, const semantic::CheckedEnum& e) {
  if (g.emitted_types.count(e.name)) {
    g.diag(fmt::format("🛡️ RustGenerator: Skipping duplicate enum {}", e.name));
    return {};
  }
  g.emitted_types.insert(e.name);
  emit_line(g, fmt::format("// Custom ZUVE Enum: {}", rust_text(e.name, TextUse::LineComment)));
  emit_line(g, "#[derive(Debug, Clone, Copy, PartialEq)]");
  emit_line(g, "#[repr(i32)]");
  emit_line(g, fmt::format("pub enum {} {{", rust_identifier(e.name)));
  indent(g);
  for (const auto& v : e.variants) emit_line(g, fmt::format("{} = {},", rust_identifier(v.name), v.value));
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");
  return {};
}

// Writes the struct, then for a proxy result an alias and a buffer accessor, and finally the
// methods if there are any.
GenStatus emit_custom_struct(RustGenerator& g, const semantic::StructDefinition& s) {
  const std::string& n = s.name;
  if (g.emitted_types.count(n)) {
    g.diag(fmt::format("🛡️ RustGenerator: Skipping duplicate struct {}", n));
    return {};
  }
  g.emitted_types.insert(n);
  const bool result = g.result_types.count(n) > 0;
  // A result type `Band` becomes `BandResult`. The alias written further down lets code that says
  // `Band` still compile.
  const std::string rname = rust_identifier(result ? n + "Result" : n);
  emit_line(g, "// Custom ZUVE Struct");
  emit_line(g, "#[derive(Debug, Clone, PartialEq, Default)]");
  emit_line(g, fmt::format("pub struct {} {{", rname));
  indent(g);
  for (const auto& f : s.fields) {
    // In a result type a double field holds a whole series, so it becomes a vector. Fields of
    // other types keep their own type.
    const std::string type = result && f.field_type.is(TypeKind::Double) ? "Vec<f64>" : rust_type_name(g, f.field_type);
    emit_line(g, fmt::format("pub {}: {},", rust_identifier(f.name), type));
  }
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");
  if (rname != rust_identifier(n)) {
    emit_line(g, fmt::format("pub type {} = {};", rust_identifier(n), rname));
    emit_line(g, "");
  }
  if (result) {
    emit_line(g, fmt::format("impl {} {{", rname));
    indent(g);
    emit_line(g, "pub fn get_buffer(&self, idx: usize) -> &[f64] {");
    indent(g);
    emit_line(g, "match idx {");
    indent(g);
    // The index counts all fields, not just the series: with double, int, double the arms are 0
    // and 2, and 1 falls to the last arm, which returns an empty slice.
    for (std::size_t k = 0; k < s.fields.size(); ++k)
      if (s.fields[k].field_type.is(TypeKind::Double))
        emit_line(g, fmt::format("{} => &self.{},", k, rust_identifier(s.fields[k].name)));
    emit_line(g, "_ => &[],");
    dedent(g);
    emit_line(g, "}");
    dedent(g);
    emit_line(g, "}");
    dedent(g);
    emit_line(g, "}");
    emit_line(g, "");
  }
  if (s.methods.empty()) return {};
  emit_line(g, fmt::format("impl {} {{", rname));
  indent(g);
  // A method reaches the globals through the grid and its struct's fields
  // through self; the emitter state of the enclosing body is kept.
  const auto saved_return = g.current_return_type;
  const bool saved_entry = g.in_entry_body, saved_bound = g.state_locals_bound;
  // A moved-from vector has no guaranteed content, hence the explicit clear after the move.
  auto saved_scopes = std::move(g.local_scopes);
  g.local_scopes.clear();
  GenStatus status;
  for (const auto& m : s.methods) {
    g.local_scopes.clear();
    g.push_scope();
    // Fields are bound in the outer scope and parameters in the one pushed after it, so a
    // parameter `x` hides the field that would otherwise resolve to `self.x`.
    for (const auto& f : s.fields)
      g.bind_local(f.name, fmt::format("self.{}", rust_identifier(f.name)),
                   result && f.field_type.is(TypeKind::Double) ? ZuveType::vector(ZuveType::double_()) : f.field_type);
    g.push_scope();
    std::vector<std::string> params = {"&mut self"};
    for (const auto& p : m.parameters)
      params.push_back(fmt::format("{}: {}", g.declare_local(p.name, p.param_type), rust_type_name(g, p.param_type)));
    emit_line(g, fmt::format("pub fn {}({}) -> {} {{", rust_identifier(m.name), fmt::join(params, ", "),
                             rust_type_name(g, m.return_type)));
    indent(g);
    for (const auto& p : m.parameters) emit_line(g, fmt::format("let mut {0} = {0};", *g.find_local(p.name)));
    g.current_return_type = m.return_type;
    g.in_entry_body = false;
    g.state_locals_bound = false;
    g.push_scope();
    status = emit_statements(g, m.body);
    // Leaving the loop instead of returning lets the saved emitter state be restored before the
    // error is passed on.
    if (!status) break;
    dedent(g);
    emit_line(g, "}");
  }
  g.current_return_type = saved_return;
  g.in_entry_body = saved_entry;
  g.state_locals_bound = saved_bound;
  g.local_scopes = std::move(saved_scopes);
  if (!status) return status;
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");
  return {};
}

}  // namespace zz::codegen
