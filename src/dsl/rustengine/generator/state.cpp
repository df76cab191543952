// Generator state, the line writer, type spellings, the escaping of program
// texts and the spelling of user identifiers.
#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <unordered_set>

#include "dsl/rustengine/generator/rust_generator.hpp"
#include "base/log.hpp"

namespace zz::codegen {

void RustGenerator::diag(std::string_view line) const {
  if (print_diagnostics) base::log::out(line);
}

// A name gets its slot on the first request and keeps it: starting from 0, asking for "a", "b",
// "a" gives 0, 1, 0. The numbers therefore depend on the order in which emission first meets each
// series, and changing that order renumbers the buffers in the module.
std::size_t RustGenerator::series_slot_for(const std::string& name) {
  if (auto it = series_slots.find(name); it != series_slots.end()) return it->second;
  const std::size_t slot = next_series_slot++;
  series_slots.emplace(name, slot);
  return slot;
}

// The slot is simply the position in state_variables, and the first match wins if a name occurs
// twice. Reordering that vector once text has been emitted would leave earlier lines addressing
// another variable's slot.
std::optional<std::size_t> RustGenerator::state_slot(std::string_view name) const {
  for (std::size_t i = 0; i < state_variables.size(); ++i)
    if (state_variables[i].name == name) return i;
  return std::nullopt;
}

// Scopes are searched from the innermost outwards, so a shadowing declaration hides the outer one
// until its scope is popped. The result is the Rust spelling stored by bind_local, which can
// differ from the name asked for.
std::optional<std::string> RustGenerator::find_local(std::string_view name) const {
  for (auto it = local_scopes.rbegin(); it != local_scopes.rend(); ++it)
    if (auto f = it->find(std::string(name)); f != it->end()) return f->second.rust;
  return std::nullopt;
}

// Same search order as find_local, so both describe the same declaration. The pointer leads into
// the scope's own map: popping that scope destroys the type and rebinding the name overwrites it,
// so copy the type if it must outlive either.
const ZuveType* RustGenerator::find_local_type(std::string_view name) const {
  for (auto it = local_scopes.rbegin(); it != local_scopes.rend(); ++it)
    if (auto f = it->find(std::string(name)); f != it->end()) return &f->second.ty;
  return nullptr;
}

void RustGenerator::bind_local(const std::string& name, std::string rust, const ZuveType& ty) {
  // A binding made before any push_scope opens a scope of its own, since back() on an empty vector
  // is undefined. Binding a name again in the same scope replaces the earlier entry.
  if (local_scopes.empty()) local_scopes.emplace_back();
  local_scopes.back()[name] = LocalInfo{std::move(rust), ty};
}

std::string RustGenerator::declare_local(const std::string& name, const ZuveType& ty) {
  // A local named like a global must not take the Rust name of the global's
  // local copy: later reloads and the write-back address that copy.
  std::string rust = state_slot(name) ? fmt::format("zl_{}", name) : rust_identifier(name);
  // With a global called "total", a local "total" is bound as zl_total; without one it stays
  // total. The global test comes first, so the zl_ form also wins for names that rust_identifier
  // would mangle.
  bind_local(name, rust, ty);
  return rust;
}

// Appends one line at the current indent, four spaces per level. Only the start of the text is
// indented, so text with breaks inside it must bring its own indentation for the later lines.
void emit_line(RustGenerator& g, std::string_view text) {
  for (std::size_t i = 0; i < g.indent_level; ++i) g.output += "    ";
  // The marker goes between the indent and the text of the next line emitted, whichever that is,
  // and is cleared at once so that it appears a single time.
  if (g.pending_marker) {
    g.output += *g.pending_marker;
    g.pending_marker.reset();
  }
  g.output += text;
  g.output += '\n';
}

void indent(RustGenerator& g) { ++g.indent_level; }
void dedent(RustGenerator& g) {
  // An extra dedent stays at zero. The level is unsigned, so going below would wrap to a huge
  // count and emit_line would pad almost without end.
  if (g.indent_level > 0) --g.indent_level;
}

std::string rust_type_name(const RustGenerator& g, const ZuveType& t) {
  switch (t.kind) {
    case TypeKind::Int:
    case TypeKind::Enum:
    case TypeKind::Signal:
    case TypeKind::Position:
    case TypeKind::Order: return "i32";
    case TypeKind::Bool: return "bool";
    case TypeKind::String:
    case TypeKind::Color:
    case TypeKind::Timeframe: return "String";
    case TypeKind::Void: return "()";
    case TypeKind::Datetime: return "u64";
    case TypeKind::Array:
    case TypeKind::Vector:
      // Element types are spelled by recursion, so an array of integer arrays becomes
      // Vec<Vec<i32>>. A container without a recorded element type counts as one of f64, here and
      // in default_value_text.
      return fmt::format("Vec<{}>", t.elements.empty() ? "f64" : rust_type_name(g, t.element()));
    case TypeKind::Series:
      return fmt::format("&'static mut [{}]", t.elements.empty() ? "f64" : rust_type_name(g, t.element()));
    case TypeKind::Custom:
      // The suffix is added before the identifier check, so it is the full name that is tested:
      // "Box" as a result type gives BoxResult, while a plain custom type "Box" gives zv_Box.
      return g.result_types.count(t.name) ? rust_identifier(t.name + "Result") : rust_identifier(t.name);
    // A list return is a Rust tuple; an f64 cannot hold several values.
    case TypeKind::Tuple: {
      std::string out = "(";
      for (std::size_t i = 0; i < t.elements.size(); ++i) {
        if (i) out += ", ";
        out += rust_type_name(g, t.elements[i]);
      }
      // Rust reads (f64) as a parenthesised f64; only (f64,) is a tuple of one. An empty list
      // comes out as ().
      if (t.elements.size() == 1) out += ",";
      return out + ")";
    }
    default: return "f64";
  }
}

// Each literal has to fit the type that rust_type_name spells for the same kind, so a change to
// one switch usually needs the matching change in the other.
std::string default_value_text(const RustGenerator& g, const ZuveType& t) {
  switch (t.kind) {
    case TypeKind::Int:
    case TypeKind::Enum:
    case TypeKind::Signal:
    case TypeKind::Position:
    case TypeKind::Order: return "0";
    case TypeKind::Bool: return "false";
    case TypeKind::String:
    case TypeKind::Color:
    case TypeKind::Timeframe: return "String::new()";
    case TypeKind::Datetime: return "0u64";
    case TypeKind::Void: return "()";
    case TypeKind::Array:
    case TypeKind::Vector:
      // In an expression Rust needs the form Vec::<i32>::new(); without the extra colons the angle
      // bracket would be parsed as a comparison.
      return fmt::format("Vec::<{}>::new()", t.elements.empty() ? "f64" : rust_type_name(g, t.element()));
    case TypeKind::Series: return "&mut []";
    // User structs derive Default.
    case TypeKind::Custom: return fmt::format("{}::default()", rust_type_name(g, t));
    default: return "0.0";
  }
}

std::string rust_text(std::string_view text, TextUse use) {
  std::string out;
  out.reserve(text.size() + 2);
  if (use == TextUse::StringLiteral) out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Taken as unsigned so that bytes from 0x80 up are not negative and mistaken for control
    // characters below 0x20. They pass through unchanged, which keeps UTF-8 sequences whole.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (use == TextUse::StringLiteral) {
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
        continue;
      }
      out += static_cast<char>(c);
      continue;
    }
    // Comments: a line break would end a line comment, and Rust nests block
    // comments, so neither "*/" nor "/*" may survive.
    if (c == '\n' || c == '\r' || c < 0x20 || c == 0x7f) {
      out += ' ';
      continue;
    }
    if (use == TextUse::BlockComment && i + 1 < text.size() &&
        ((c == '*' && text[i + 1] == '/') || (c == '/' && text[i + 1] == '*'))) {
      out += static_cast<char>(c);
      out += ' ';
      continue;
    }
    // U+2028/U+2029 are not line breaks in Rust; they pass as they are.
    out += static_cast<char>(c);
  }
  if (use == TextUse::StringLiteral) out += '"';
  return out;
}

namespace {

// Words listed here must be legal after r#, because rust_identifier spells them that way. Path
// keywords such as self and crate are not legal there, so it handles them before looking here.
const std::unordered_set<std::string_view>& rust_keywords() {
  static const std::unordered_set<std::string_view> k = {
      "as", "break", "const", "continue", "else", "enum", "extern", "false", "fn", "for", "if",
      "impl", "in", "let", "loop", "match", "mod", "move", "mut", "pub", "ref", "return",
      "static", "struct", "trait", "true", "type", "unsafe", "use", "where", "while", "async",
      "await", "dyn", "abstract", "become", "box", "do", "final", "macro", "override", "priv",
      "typeof", "unsized", "virtual", "yield", "try", "union"};
  return k;
}

// Names the module already gives a meaning: Rust's prelude and primitive
// types, the runtime of the prelude, the parameters of the exported entry
// points and the fixed locals the module emitters declare.
const std::unordered_set<std::string_view>& reserved_names() {
  // Matching is on the whole name and by case: "close" is mangled, "closes" is not. A runtime
  // function or fixed local added to the module needs an entry here, or a user's identifier could
  // clash with it or shadow it. Names starting with zv_ or __ need none, as rust_identifier moves
  // user names with those prefixes away.
  static const std::unordered_set<std::string_view> r = {
      // Rust prelude, std and primitive types
      "std", "core", "alloc", "Some", "None", "Ok", "Err", "Option", "Result", "Vec", "String",
      "Box", "Default", "Clone", "Copy", "Send", "Sync", "Sized", "Drop", "Fn", "FnMut",
      "FnOnce", "drop", "ToString", "ToOwned", "Iterator", "IntoIterator", "Extend", "From",
      "Into", "AsRef", "AsMut", "PartialEq", "PartialOrd", "Eq", "Ord", "DoubleEndedIterator",
      "ExactSizeIterator", "Unpin", "f32", "f64", "i8", "i16", "i32", "i64", "i128", "isize",
      "u8", "u16", "u32", "u64", "u128", "usize", "bool", "str", "char",
      // module runtime
      "get_pool_buffer", "get_persistent_local", "series_index", "get_series_buffer",
      "sync_caches_to_grid", "ZuveContext", "bind_zuve_env", "get_resume_index", "get_point",
      "get_digits", "close", "high", "low", "open", "volume", "time", "get_global_state",
      "set_global_state", "get_text_state", "set_text_state", "get_historical_state",
      "get_global_val", "get_market_double", "get_market_int", "account_double", "account_int",
      "account_string", "env_int", "env_string", "trade_buy_safe", "trade_sell_safe",
      "trade_buy_limit_safe", "trade_sell_limit_safe", "trade_buy_stop_safe",
      "trade_sell_stop_safe", "trade_close_safe", "trade_close_partial_safe",
      "trade_modify_safe", "trade_modify_order_safe", "trade_cancel_order_safe",
      "trade_cancel_all_safe", "trade_close_all_safe", "native_source_safe", "native_init_safe",
      "native_parameter_safe", "native_fetch_safe", "native_bind_safe", "native_feed_safe", "custom_source_safe",
      "custom_init_safe", "custom_parameter_safe", "custom_fetch_safe", "custom_bind_safe",
      "host_native_calculate_safe", "host_custom_calculate_safe", "position_exists_safe",
      "position_count_safe", "position_ticket_safe", "position_set_index_safe",
      "position_select_safe", "position_double_safe", "position_string_safe",
      "position_int_safe", "order_count_safe", "order_set_index_safe", "order_double_safe",
      "order_string_safe", "order_int_safe", "deal_double_safe", "deal_string_safe",
      "deal_int_safe", "deal_set_index_safe", "deal_select_safe", "history_deals_safe",
      "history_orders_safe", "sound_safe", "alert_safe", "notify_safe", "print_safe",
      "symbol_to_lots_safe", "symbol_to_pips_safe", "symbol_to_price_safe",
      "symbol_to_currency_safe", "normalize_volume_safe", "normalize_price_safe",
      "symbol_can_trade_safe", "init", "tick", "exit", "calculate",
      // parameters and fixed locals of the exported entry points
      "closes_ptr", "highs_ptr", "lows_ptr", "opens_ptr", "volumes_ptr", "times_ptr",
      "data_len", "bars", "result_ptr", "buffer_size", "start_index", "point_val", "digits_val",
      "state_ptr", "state_len", "point", "digits", "chart_closes", "chart_highs", "chart_lows",
      "chart_opens", "chart_volumes", "chart_times", "Chart_resume_index", "buffer_count"};
  return r;
}

}  // namespace

// Examples: "match" gives r#match, "close" gives zv_close, and a user's own "zv_close" gives
// zv_zv_close, so the last two stay apart. The characters are not checked; the caller must pass a
// name already formed like an identifier.
std::string rust_identifier(std::string_view name) {
  if (name.empty()) return "zv_";
  // Edition 2015 reads these as path keywords; they cannot be raw.
  if (name == "self" || name == "Self" || name == "super" || name == "crate" || name == "_")
    return fmt::format("zv_{}", name);
  if (rust_keywords().count(name)) return fmt::format("r#{}", name);
  // The prefixes below belong to the generator: a user name that starts
  // with one is moved out of the way too, so the mapping stays one to one.
  if (reserved_names().count(name) || name.starts_with("zv_") || name.starts_with("zl_") ||
      name.starts_with("__"))
    return fmt::format("zv_{}", name);
  return std::string(name);
}

namespace {

// A fixed-size state array of numbers is kept by the module between calls;
// which element type, or none when it is not such an array.
std::optional<ZuveType> kept_array_element(const StateVariable& v) {
  if (!v.ty.is(TypeKind::Array) || !v.array_size) return std::nullopt;
  const ZuveType el = v.ty.elements.empty() ? ZuveType::double_() : v.ty.element();
  // Loading and storing both ask this function, so a variable takes the same route in both
  // directions. Arrays without a fixed size, and those of other elements such as Bool, give none.
  if (el.is(TypeKind::Double) || el.is(TypeKind::Int)) return el;
  return std::nullopt;
}

}  // namespace

// "stop-len" becomes __ZV_PARAM_8_stop_len__. The length, counted in bytes, keeps names of
// different lengths apart after the replacement, and the leading underscores keep clear of user
// names, which rust_identifier never leaves starting with "__".
std::string shared_parameter_static(std::string_view name) {
  std::string id;
  for (char c : name) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return fmt::format("__ZV_PARAM_{}_{}__", name.size(), id);
}

// The order of the tests matters: kept numeric arrays first, then other arrays of fixed size, so
// the Array case in the switch is reached only by arrays without a size.
std::string state_load_text(RustGenerator& g, std::size_t slot, const StateVariable& v) {
  if (auto el = kept_array_element(v)) {
    // The kept values are f64, so a Double array is used as it comes, while an Int array is
    // converted element by element to match its Vec<i32> type.
    if (el->is(TypeKind::Double)) return fmt::format("zv_kept_array({}, {}usize)", slot, *v.array_size);
    return fmt::format("zv_kept_array({}, {}usize).iter().map(|x| *x as i32).collect::<Vec<i32>>()", slot,
                       *v.array_size);
  }
  // These arrays start afresh at each load: four Bools give vec![false; 4usize]. state_store_text
  // returns no statement for them, so nothing written to them is carried over by this pair.
  if (v.ty.is(TypeKind::Array) && v.array_size)
    return fmt::format("vec![{}; {}usize]", default_value_text(g, v.ty.elements.empty() ? ZuveType::double_() : v.ty.element()),
                       *v.array_size);
  switch (v.ty.kind) {
    // Rounded, not truncated: a negative integer comes back as itself.
    case TypeKind::Int:
    case TypeKind::Enum:
    case TypeKind::Signal:
    case TypeKind::Position:
    case TypeKind::Order: return fmt::format("(get_global_state({}).round() as i32)", slot);
    // Counterpart of the store, which writes 1.0 for true and 0.0 for false; the threshold lies
    // midway between them.
    case TypeKind::Bool: return fmt::format("(get_global_state({}) > 0.5)", slot);
    // The value travels as an f64, which holds whole numbers exactly up to 2^53.
    case TypeKind::Datetime: return fmt::format("(get_global_state({}) as u64)", slot);
    case TypeKind::String:
    case TypeKind::Color:
    case TypeKind::Timeframe: return fmt::format("get_text_state({})", slot);
    // Series are addressed by their own numbering, not by the global's slot. The call may assign a
    // new number, which is why the generator is passed as mutable.
    case TypeKind::Series: return fmt::format("get_series_buffer({})", g.series_slot_for(v.name));
    case TypeKind::Array:
    case TypeKind::Vector: return default_value_text(g, v.ty);
    case TypeKind::Custom: return default_value_text(g, v.ty);
    default: return fmt::format("get_global_state({})", slot);
  }
}

std::string state_store_text(std::size_t slot, const StateVariable& v, std::string_view value) {
  // Tested before the switch, which has no case for arrays and would drop the store. The elements
  // are read through iter(), so the array itself is not moved and stays usable afterwards.
  if (kept_array_element(v))
    return fmt::format("zv_keep_array({}, ({}).iter().map(|x| *x as f64).collect::<Vec<f64>>());", slot, value);
  switch (v.ty.kind) {
    case TypeKind::Bool: return fmt::format("set_global_state({}, if {} {{ 1.0 }} else {{ 0.0 }});", slot, value);
    case TypeKind::String:
    case TypeKind::Color:
    // The clone hands over a copy, so the local String can still be used after the store.
    case TypeKind::Timeframe: return fmt::format("set_text_state({}, ({}).clone());", slot, value);
    case TypeKind::Int:
    case TypeKind::Enum:
    case TypeKind::Signal:
    case TypeKind::Position:
    case TypeKind::Order:
    case TypeKind::Datetime:
    // The parentheses make the cast cover the whole value: "as" binds tighter than arithmetic, so
    // a + b as f64 would convert b alone.
    case TypeKind::Double: return fmt::format("set_global_state({}, ({}) as f64);", slot, value);
    // Series, custom types, vectors and arrays that are not kept end here. The caller has to
    // accept empty text as meaning that there is nothing to emit.
    default: return {};
  }
}

}  // namespace zz::codegen
