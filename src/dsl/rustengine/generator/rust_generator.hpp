// The Rust source generator of the strategy language: the state shared by
// every emitter, the line writer, the Rust spelling of types and names, and
// the emitters of the prelude, expressions, calls, statements and the user's
// functions, enums and structs. Module emitters drive these.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/semantic/typed_tree.hpp"

namespace zz::codegen {

using semantic::StateVariable;
using semantic::TypedBody;
using semantic::TypedExpression;
using semantic::TypedStatement;
using semantic::TypeKind;
using semantic::ZuveType;

// Emitted Rust text, or the error text that ends the module's generation.
using GenText = std::expected<std::string, std::string>;
using GenStatus = std::expected<void, std::string>;

// One declared output series of the module body being emitted.
struct OutputBufferInfo {
  std::string name;
  std::optional<std::string> alias;
  std::int32_t buffer_index = 0;
};

// What statement emission reads of the indicator (or worker) being emitted.
struct ModuleContext {
  std::string name;  // the indicator's or the proxy's: fetches read through it
  std::vector<OutputBufferInfo> outputs;
  bool has_explicit_count = false;
  std::int32_t explicit_count = 0;
};

struct StructFieldInfo {
  std::string name;
  ZuveType ty;
};

// An enclosing try while its body, catch clauses or finally run.
struct TryFrame {
  std::string label;                       // the loop that carries the try body
  std::string thrown;                      // Option<String> holding a caught throw
  std::size_t loop_depth = 0;              // loop_labels size when the try began
  const TypedBody* finally_body = nullptr;
  enum class Phase { Body, Catch, Finally } phase = Phase::Body;
};

struct RustGenerator {
  std::optional<ModuleContext> current_context;
  std::string output;
  std::vector<StateVariable> program_state_variables;
  std::vector<StateVariable> state_variables;
  std::vector<std::string> loop_labels;
  std::size_t loop_counter = 0;
  std::optional<std::string> pending_marker;
  // Line and column of the statement being emitted: where a failure points.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> statement_position;
  std::optional<ZuveType> current_return_type;
  std::set<std::string> emitted_types;
  std::map<std::string, std::vector<StructFieldInfo>> struct_table;
  std::set<std::string> result_types;
  std::map<std::string, std::string> proxy_results;
  std::map<std::string, std::string> result_owners;
  std::map<std::string, std::vector<ZuveType>> function_param_types;
  std::map<std::string, std::string> native_bindings;
  std::map<std::string, std::string> custom_bindings;
  std::optional<std::string> current_custom_source;
  // The proxy of the last Native.Bind (Custom.Bind, Load) emitted: a fetch
  // without a proxy of its own reads what was just bound.
  std::optional<std::string> last_native_bind;
  std::optional<std::string> last_custom_bind;
  // The indicator's parameters, which its functions read as well: kept in
  // module statics by `calculate`.
  std::vector<StateVariable> shared_parameters;
  // One-shot built-in indicator calls emitted so far: each has a proxy of
  // its own, since the host keeps a proxy's result for the whole run.
  std::size_t direct_call_counter = 0;
  // Built-in indicator result types the module uses, emitted as structs.
  std::set<std::string> builtin_structs_used;
  // Proxies without a block that stand for a built-in indicator: computed
  // by the host on every tick.
  std::set<std::string> native_proxies;
  // The built-in indicator result types the program does not shadow.
  std::set<std::string> builtin_struct_names;
  std::map<std::string, std::size_t> series_slots;
  std::size_t indent_level = 0;
  std::size_t next_series_slot = 0;
  bool in_entry_body = false;
  bool in_init_body = false;
  std::size_t persistent_array_counter = 0;
  // The module asks whether a tick is the first of its bar: every tick
  // entry notes its bar.
  bool notes_bars = false;
  // Where the tick entry notes its bar: the place in `output` and the indent.
  std::optional<std::pair<std::size_t, std::size_t>> bar_note_at;

  // Names declared by the user inside the body being emitted, innermost
  // scope last: ZUVE name -> the Rust name it is emitted as.
  struct LocalInfo {
    std::string rust;
    ZuveType ty;
  };
  std::vector<std::map<std::string, LocalInfo>> local_scopes;
  // Whether the body holds local copies of the globals (entry bodies and
  // custom functions do; struct methods reach the grid directly).
  bool state_locals_bound = false;
  std::vector<TryFrame> try_frames;
  std::size_t try_counter = 0;
  // Diagnostic lines on standard output; tests switch them off.
  bool print_diagnostics = true;

  void diag(std::string_view line) const;
  std::size_t series_slot_for(const std::string& name);
  // Slot of the state variable called `name`, when it is one.
  std::optional<std::size_t> state_slot(std::string_view name) const;
  // The Rust name of a user local visible here, when `name` is one.
  std::optional<std::string> find_local(std::string_view name) const;
  // Declares a user local in the innermost scope and returns its Rust name.
  std::string declare_local(const std::string& name, const ZuveType& ty);
  const ZuveType* find_local_type(std::string_view name) const;
  // Binds a ZUVE name to a fixed Rust text in the innermost scope (struct
  // fields inside their methods).
  void bind_local(const std::string& name, std::string rust, const ZuveType& ty);
  void push_scope() { local_scopes.emplace_back(); }
  void pop_scope() {
    if (!local_scopes.empty()) local_scopes.pop_back();
  }
};

// ---------------------------------------------------------------- text output

void emit_line(RustGenerator& g, std::string_view text);
// The module static that holds indicator parameter `name` for the functions.
std::string shared_parameter_static(std::string_view name);
void indent(RustGenerator& g);
void dedent(RustGenerator& g);
std::string rust_type_name(const RustGenerator& g, const ZuveType& t);
std::string default_value_text(const RustGenerator& g, const ZuveType& t);

// Where a text from the program lands in the Rust source.
enum class TextUse {
  StringLiteral,  // a quoted Rust string literal, quotes included
  LineComment,    // the rest of a `//` comment: one line, no break
  BlockComment,   // inside `/* */`: cannot close or open a comment
};
// The one escaping function for every program text written into the module.
std::string rust_text(std::string_view text, TextUse use);

// The Rust spelling of a user identifier: raw for keywords, mangled with
// the reserved prefix "zv_" where it would meet a name of Rust's prelude,
// of the module runtime or of the generator, or cannot be raw.
std::string rust_identifier(std::string_view name);
// Prefix of every temporary the generator introduces; user names never get it.
inline constexpr std::string_view kTempPrefix = "__zv_";

// ---------------------------------------------------------------- emitters

// The fixed prelude of every module: host imports, wrappers and runtime.
void emit_module_prelude(RustGenerator& g);
// The module's allocator and its clean-up after a failed call: once per
// crate, at its root.
void emit_module_heap(RustGenerator& g);

GenText emit_expression(RustGenerator& g, const TypedExpression& e);
std::string emit_cast(std::string_view text, const ZuveType& from, const ZuveType& to);
std::string strip_outer_parens(std::string_view text);
GenText emit_builtin_call(RustGenerator& g, const std::string& name,
                          const std::vector<std::string>& args);

GenStatus emit_statement(RustGenerator& g, const TypedStatement& s);
GenStatus emit_statements(RustGenerator& g, const TypedBody& body);
// Lines that write the persistent globals back to the grid.
void emit_state_write_back(RustGenerator& g);

GenStatus emit_custom_function(RustGenerator& g, const semantic::CheckedFunction& f);
GenStatus emit_custom_enum(RustGenerator& g, const semantic::CheckedEnum& e);
GenStatus emit_custom_struct(RustGenerator& g, const semantic::StructDefinition& s);

// The load expression of global `slot` read from the grid.
std::string state_load_text(RustGenerator& g, std::size_t slot, const StateVariable& v);
// The statement that stores `value_text` (already of the global's Rust type)
// into global `slot`; empty for globals the grid does not hold.
std::string state_store_text(std::size_t slot, const StateVariable& v, std::string_view value_text);

}  // namespace zz::codegen
