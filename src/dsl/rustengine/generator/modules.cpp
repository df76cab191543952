// The module driver and the module emitters: a strategy's `init`, `tick`
// and `exit` with its proxy workers, an indicator's `calculate` and `exit`,
// and the proxy result caches.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "dsl/rustengine/generator/expr_internal.hpp"
#include "dsl/rustengine/generator/modules.hpp"

#include "dsl/semantic/indicators.hpp"

namespace zz::codegen {

using semantic::CheckedIndicator;
using semantic::CheckedParameter;
using semantic::CheckedProxy;
using semantic::CheckedStrategy;
using std::unexpected;

namespace {

// How the host passes one parameter: its metadata type decides it (numbers
// the metadata records as doubles arrive as one f64, texts as address and
// length, the rest as one i32).
enum class ParamAbi { F64, Text, I32 };

// Kinds not listed fall to F64. A datetime, for example, crosses the boundary as an f64 and is
// cast to u64 by emit_param_conversion, so the two functions must be changed together.
ParamAbi param_abi(const ZuveType& t) {
  switch (t.kind) {
    case TypeKind::Int:
    case TypeKind::Enum:
    case TypeKind::Bool:
    case TypeKind::Color:
    case TypeKind::Timeframe: return ParamAbi::I32;
    case TypeKind::String: return ParamAbi::Text;
    default: return ParamAbi::F64;
  }
}

// Raw arguments are named by position, so a parameter whose name equals a fixed argument such as
// `state_len` cannot clash with it in the signature.
std::string raw_name(std::size_t k) { return fmt::format("__zv_param{}", k); }

// A text takes two arguments. Double, String, Int give `__zv_param0_raw: f64`, `__zv_param1_ptr`,
// `__zv_param1_len` and `__zv_param2_raw: i32`; the number follows the parameter, not the
// argument.
void emit_param_signature(RustGenerator& g, const std::vector<CheckedParameter>& params) {
  for (std::size_t k = 0; k < params.size(); ++k) {
    switch (param_abi(params[k].param_type)) {
      case ParamAbi::F64: emit_line(g, fmt::format("    {}_raw: f64,", raw_name(k))); break;
      case ParamAbi::I32: emit_line(g, fmt::format("    {}_raw: i32,", raw_name(k))); break;
      case ParamAbi::Text:
        emit_line(g, fmt::format("    {}_ptr: *const u8,", raw_name(k)));
        emit_line(g, fmt::format("    {}_len: i32,", raw_name(k)));
        break;
    }
  }
}

// The typed local of parameter k, converted from what the host passed.
GenStatus emit_param_conversion(RustGenerator& g, const CheckedParameter& p, std::size_t k) {
  const std::string n = rust_identifier(p.name);
  const std::string r = raw_name(k);
  const std::string ty = rust_type_name(g, p.param_type);
  switch (p.param_type.kind) {
    case TypeKind::Double: emit_line(g, fmt::format("let {}: f64 = {}_raw;", n, r)); return {};
    case TypeKind::Bool: emit_line(g, fmt::format("let {}: bool = {}_raw != 0;", n, r)); return {};
    case TypeKind::Int:
    case TypeKind::Enum: emit_line(g, fmt::format("let {}: i32 = {}_raw as i32;", n, r)); return {};
    // These arrive as f64. Rust's cast drops the fraction, clamps to the i32 range and turns NaN
    // into 0.
    case TypeKind::Signal:
    case TypeKind::Position:
    case TypeKind::Order: emit_line(g, fmt::format("let {}: i32 = {}_raw as i32;", n, r)); return {};
    // With this cast a negative value or NaN becomes 0 instead of wrapping round.
    case TypeKind::Datetime: emit_line(g, fmt::format("let {}: u64 = {}_raw as u64;", n, r)); return {};
    case TypeKind::String:
      // Read now: the host may reuse the memory for the result buffer.
      emit_line(g, fmt::format("let {}: String = if {}_ptr.is_null() || {}_len <= 0 {{ String::new() }} else {{", n, r, r));
      // Reached only with a non-null pointer and a positive length: from_raw_parts requires the
      // first, and a negative length cast to usize would be huge. Invalid UTF-8 is replaced, not
      // rejected, and to_string makes an owned copy.
      emit_line(g, fmt::format("    let slice = std::slice::from_raw_parts({}_ptr, {}_len as usize);", r, r));
      emit_line(g, "    String::from_utf8_lossy(slice).to_string()");
      emit_line(g, "};");
      return {};
    case TypeKind::Color:
    case TypeKind::Timeframe: {
      // The host passes no value for these: the declared default stands.
      std::string value = "String::new()";
      // Without a declared default the text stays empty. An error in the default expression ends
      // the generation.
      if (p.default_value) {
        auto t = emit_expression(g, *p.default_value);
        if (!t) return unexpected(t.error());
        value = as_text(*t, p.default_value->ty);
      }
      emit_line(g, fmt::format("let {}: String = {};", n, strip_outer_parens(value)));
      return {};
    }
    default:
      // The raw argument is not read for the remaining types; the local starts from the type's
      // default value.
      emit_line(g, fmt::format("let {}: {} = {};", n, ty, default_value_text(g, p.param_type)));
      return {};
  }
}

// Wraps a parameter as a state variable, so that it can sit in the same lists as the real ones.
// Marking it persistent matters because emit_custom_function stores back only persistent
// variables.
StateVariable as_global(const CheckedParameter& p) {
  StateVariable v;
  v.name = p.name;
  v.initializer = p.default_value;
  v.ty = p.param_type;
  v.is_persistent = true;
  return v;
}

// Declares one mutable local per entry of state_variables, with the index as its slot. Bodies
// change the locals only, so a write-back has to follow for a change to outlast the call.
void emit_loads(RustGenerator& g) {
  for (std::size_t i = 0; i < g.state_variables.size(); ++i) {
    const StateVariable& v = g.state_variables[i];
    emit_line(g, fmt::format("let mut {}: {} = {};", rust_identifier(v.name), rust_type_name(g, v.ty),
                             state_load_text(g, i, v)));
  }
}

// The body state of an exported entry point.
void begin_entry_body(RustGenerator& g, bool init_body) {
  // Pairs with end_body. The caller must already have set state_variables, because
  // state_locals_bound promises that each of them has a local.
  g.in_entry_body = true;
  g.in_init_body = init_body;
  g.state_locals_bound = true;
  // An entry point has no declared return type, and one left from an earlier function must not
  // apply to its `return` statements.
  g.current_return_type.reset();
  g.local_scopes.clear();
  g.push_scope();
}

// in_entry_body is left set on purpose of order: the write-back is emitted after this call, and
// the module emitters clear the flag once `exit` is done.
void end_body(RustGenerator& g) {
  g.local_scopes.clear();
  g.in_init_body = false;
}

// Point and digits of the chart's symbol, as the host reports them.
constexpr const char* kHostPoint = "get_market_double(&env_string(\"symbol\"), \"point\")";
// This is Rust source text, so the lookup happens each time the generated call runs, not while
// generating.
constexpr const char* kHostDigits = "get_market_int(&env_string(\"symbol\"), \"digits\")";

// `init` and `exit` get no bars: the six series pointers are null, and the bar count and start
// index are 0. Point and digits are not among their arguments either, so the host is asked.
// Clamping state_len keeps a negative length from turning into a huge usize.
std::string bind_without_chart() {
  return fmt::format(
      "bind_zuve_env(std::ptr::null(), std::ptr::null(), std::ptr::null(), std::ptr::null(), std::ptr::null(), "
      "std::ptr::null(), state_ptr, state_len.max(0) as usize, 0, {}, {}, 0);",
      kHostPoint, kHostDigits);
}

// The text refers to the entry point's arguments by name, so `tick` and `calculate` must keep
// declaring exactly these names.
constexpr const char* kBindWithChart =
    "bind_zuve_env(closes_ptr, highs_ptr, lows_ptr, opens_ptr, volumes_ptr, times_ptr, state_ptr, "
    "state_len.max(0) as usize, data_len.max(0) as usize, point_val, digits_val, start_index.max(0) as usize);";

// Initial values of the state variables, applied when the grid is set up.
GenStatus emit_initializers(RustGenerator& g, const std::vector<StateVariable>& vars) {
  // Assigns to locals, not to the grid, so emit_loads must come before and a write-back after.
  // Assignments follow the list order, so an earlier variable already has its initial value when a
  // later one is set.
  for (const auto& v : vars) {
    if (!v.initializer) continue;
    const auto slot = g.state_slot(v.name);
    if (!slot) continue;
    // A series variable gets no assignment here, even when it has an initializer.
    if (v.ty.is(TypeKind::Series)) continue;
    auto t = emit_expression(g, *v.initializer);
    if (!t) return unexpected(t.error());
    // The conversion follows the declared type, not the type of the expression: sequences, then
    // texts, then a plain cast. An int initializer of a double variable takes the last way.
    std::string value = strip_outer_parens(*t);
    if (sequence(v.ty)) {
      auto conv = sequence_as(g, *v.initializer, value, v.ty);
      if (!conv) return unexpected(conv.error());
      value = *conv;
    } else if (text_type(v.ty)) {
      value = as_text(value, v.initializer->ty);
    } else {
      value = emit_cast(value, v.initializer->ty, v.ty);
    }
    emit_line(g, fmt::format("{} = {};", rust_identifier(v.name), strip_outer_parens(value)));
  }
  return {};
}

// --------------------------------------------------------------- proxies

std::string worker_result_text(const RustGenerator& g, const ZuveType& t) {
  // emit_worker compares with this exact text to decide whether the worker needs a closing default
  // value.
  if (t.is(TypeKind::Void) || t.is(TypeKind::Unknown)) return "()";
  // The plain name also fits a proxy result, because emit_custom_struct writes it as an alias of
  // the `Result` struct.
  if (t.is(TypeKind::Custom)) return rust_identifier(t.name);
  return rust_type_name(g, t);
}

// Whether a type is the result struct of a built-in indicator.
bool semantic_catalogue_result(const std::string& type) {
  for (const auto& st : semantic::builtin_indicator_structs())
    if (st.name == type) return true;
  return false;
}

// Result fields of a proxy struct that are series in the result type.
std::vector<std::string> series_fields(const RustGenerator& g, const std::string& type) {
  // struct_table must be filled before this is called, as an unknown type simply gives an empty
  // list. The fields keep their declared order, which numbers both the mirror slots and the native
  // buffers.
  std::vector<std::string> out;
  auto st = g.struct_table.find(type);
  if (st == g.struct_table.end()) return out;
  for (const auto& f : st->second)
    if (f.ty.is(TypeKind::Double)) out.push_back(f.name);
  return out;
}

// Writes the Rust function that computes one proxy with a body. The caller must check that the
// body exists, since it is dereferenced without a test. Globals and cached results become locals,
// then the body runs and the state is written back.
GenStatus emit_worker(RustGenerator& g, const CheckedStrategy& s, const CheckedProxy& p) {
  const std::string result = worker_result_text(g, p.result_type);
  emit_line(g, fmt::format("// 🛠️ Worker: {}.calculate -> {}", rust_text(p.name, TextUse::LineComment), result));
  // A body that ends in `return` makes the write-back and the default value after it unreachable,
  // which would otherwise raise a warning.
  emit_line(g, "#[allow(unreachable_code)]");
  emit_line(g, fmt::format("fn calculate_worker_{}(data_len: usize, start_index: usize) -> {} {{", p.name, result));
  indent(g);
  // A native binding takes precedence over a custom one. A proxy found in neither map gets no
  // source call.
  if (auto it = g.native_bindings.find(p.name); it != g.native_bindings.end())
    emit_line(g, fmt::format("native_source_safe(&{});", quoted(it->second)));
  else if (auto c = g.custom_bindings.find(p.name); c != g.custom_bindings.end())
    emit_line(g, fmt::format("custom_source_safe(&({}));", c->second));
  emit_line(g, "// 🌐 Load all global parameters and state variables:");
  emit_loads(g);
  emit_line(g, "let Chart_resume_index = start_index as i32;");
  if (!g.proxy_results.empty()) {
    emit_line(g, "// 📦 Inject available indicator results into worker scope:");
    for (const auto& [k, v] : g.proxy_results) {
      // Only the worker's own result is grown, before its body runs. With 100 cached values and
      // data_len 101, a new buffer takes the old 100 at its front, so a resumed run still has the
      // earlier bars. A series that is long enough stays as it is.
      if (k == p.name && g.result_types.count(v)) {
        emit_line(g, fmt::format("let mut _res = get_proxy_cache_{}();", k));
        for (const auto& f : series_fields(g, v)) {
          const std::string fi = rust_identifier(f);
          emit_line(g, fmt::format("if _res.{}.len() < data_len {{", fi));
          indent(g);
          emit_line(g, "let mut _new_buf = get_pool_buffer(data_len);");
          emit_line(g, fmt::format("if _res.{0}.len() > 0 {{ _new_buf[.._res.{0}.len()].copy_from_slice(&_res.{0}); }}", fi));
          emit_line(g, fmt::format("_res.{} = _new_buf;", fi));
          dedent(g);
          emit_line(g, "}");
        }
        // `_res` is moved into the cache here, and the getter below then hands the worker a grown
        // copy.
        emit_line(g, fmt::format("set_proxy_cache_{}(_res);", k));
      }
      // Other proxies' results come from their caches too. Workers run in the order of
      // proxy_results, so one that runs later in the tick still shows what its cache held before.
      emit_line(g, fmt::format("let mut {} = get_proxy_cache_{}();", rust_identifier(k), k));
    }
  }
  emit_line(g, "");
  ModuleContext worker;
  worker.name = p.name;
  // The worker sees the strategy's display buffers as its outputs, under the proxy's own name.
  // This context is set for the body alone and reset afterwards.
  for (const auto& b : s.display.buffers) worker.outputs.push_back({b.name, b.source_key, b.index});
  g.current_context = worker;
  g.in_entry_body = false;
  g.in_init_body = false;
  g.state_locals_bound = true;
  // An unknown result type counts as void, which matches the `()` that worker_result_text writes
  // in the signature.
  g.current_return_type = p.result_type.is(TypeKind::Unknown) ? ZuveType::void_() : p.result_type;
  g.local_scopes.clear();
  g.push_scope();
  auto r = emit_statements(g, *p.body);
  g.local_scopes.clear();
  g.current_context.reset();
  g.current_return_type.reset();
  if (!r) return r;
  emit_line(g, "");
  emit_line(g, "// Sync state variables back:");
  emit_state_write_back(g);
  // A body that ends without its return gives the empty result.
  if (result != "()") emit_line(g, fmt::format("{}::default()", result));
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");
  return {};
}

}  // namespace

// Variables double, Series, Series give 2, so the first mirror lies in series slot 2. The number
// must agree with the mirror_base that emit_strategy_module reaches by giving out slots for the
// same variables.
std::size_t strategy_mirror_base(const CheckedStrategy& s) {
  return static_cast<std::size_t>(std::count_if(s.state_variables.begin(), s.state_variables.end(),
                                                [](const StateVariable& v) { return v.ty.is(TypeKind::Series); }));
}

// `my RSI_14` splits into `my`, `RSI` and `14` and becomes `MyRsi14Result`. A name without any
// letter or digit gives just `Result`.
std::string result_struct_name(std::string_view indicator_name) {
  // Pieces split at every character that is not a letter or digit; each is
  // capitalised. ASCII only: other characters separate too.
  std::string out, piece;
  auto flush = [&] {
    // Two separators in a row lead here with an empty piece, which has no first character to
    // capitalise.
    if (piece.empty()) return;
    std::string w = piece;
    // The character functions are undefined for negative values, so each char passes through
    // unsigned char first.
    for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    out += w;
    piece.clear();
  };
  for (char c : indicator_name) {
    if (std::isalnum(static_cast<unsigned char>(c))) piece += c;
    else flush();
  }
  // The last piece has no separator after it and would be lost without this call.
  flush();
  return out + "Result";
}

// `Upper Band` becomes `upper_band`, and a character such as `%` is dropped. Different names can
// end up equal, so the caller has to deal with duplicates.
std::string buffer_field_name(std::string_view buffer_name, std::size_t position) {
  std::string out;
  for (char c : buffer_name) {
    if (c == ' ') out += '_';
    else if (c == '_' || std::isalnum(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // A name made only of dropped characters gets the name of an unnamed one.
  if (out.empty() || std::all_of(out.begin(), out.end(), [](char c) { return c == '_'; }))
    return fmt::format("buffer_{}", position);
  // A Rust identifier cannot start with a digit: `50 Line` first becomes `50_line`, then
  // `b_50_line`.
  if (std::isdigit(static_cast<unsigned char>(out[0]))) out = "b_" + out;
  return rust_identifier(out);
}

// How many bars from the start index on a built-in indicator's feed holds
// for each of its buffers; a resumed tick with more new bars fetches them.
constexpr std::size_t kFeedStride = 4;

// A proxy that stands for a built-in indicator (`Indicator fast = EMA(5);`):
// described to the host and bound once, then on every tick its output series
// are brought into the proxy's cache in place, grown to the bars there are
// (the host writes every bar on a cold run, the newest one after that). On a
// resumed tick the host has already put the values from the start index on
// into the proxy's feed with the bars (its head: that start index and how
// many values follow for each buffer); a feed that does not hold this
// tick's is fetched instead, and each one is marked read once taken. The
// Tick() block reads the cache itself, through a shared reference: no copy
// of the series is made for it.
GenStatus emit_native_proxy(RustGenerator& g, const CheckedProxy& p) {
  const std::string k = p.name, id = rust_identifier(k);
  std::string source = p.source;
  // Only the part after the last dot names the indicator, so `lib.EMA` is set up as `EMA`. A
  // source without a dot is used whole.
  if (auto dot = source.rfind('.'); dot != std::string::npos) source = source.substr(dot + 1);
  std::vector<std::string> args;
  for (const auto& a : p.arguments) {
    auto t = emit_value(g, a, true);
    if (!t) return unexpected(t.error());
    args.push_back(*t);
  }
  const auto fields = series_fields(g, p.result_type.name);
  // Two head values, then four places per buffer: three series need 2 + 3 * 4 = 14 numbers.
  const std::size_t feed_len = 2 + fields.size() * kFeedStride;
  emit_line(g, fmt::format("static mut __FEED_{0}__: [f64; {1}] = [0.0; {1}];", k, feed_len));
  emit_line(g, fmt::format("let {} = {{", id));
  indent(g);
  // A static inside the block keeps its value between ticks, so setup, binding and feed
  // registration run on the first pass only.
  emit_line(g, fmt::format("static mut __ZV_BOUND_{}: bool = false;", k));
  emit_line(g, fmt::format("if !__ZV_BOUND_{} {{", k));
  indent(g);
  emit_line(g, fmt::format("__ZV_BOUND_{} = true;", k));
  for (const auto& line : native_setup_lines(source, args)) emit_line(g, line);
  emit_line(g, fmt::format("native_bind_safe({}, &{});", quoted(k), quoted(native_bind_path(source))));
  // The host is given the address of a static, which stays valid between ticks. A result without
  // series has nothing to feed, so no feed is registered.
  if (!fields.empty())
    emit_line(g, fmt::format("native_feed_safe({}, std::ptr::addr_of_mut!(__FEED_{}__) as *mut f64, {}, {});",
                             quoted(k), k, fields.size(), kFeedStride));
  dedent(g);
  emit_line(g, "}");
  // An empty cache is filled with the default value first; after that, the same vectors are reused
  // and changed in place.
  emit_line(g, fmt::format("let _cache = __CACHE_{}__.get_or_insert_with(Default::default);", k));
  emit_line(g, fmt::format("let _feed = &mut *std::ptr::addr_of_mut!(__FEED_{}__);", k));
  // The feed counts only if its start matches and it reaches exactly to the last bar. With
  // start_index 100 and data_len 101, a head of 100 and 1 gives `_fed` 1. Six new bars exceed the
  // four places and leave it 0, as does a cold run with start_index 0.
  emit_line(g, fmt::format("let _fed = if start_index > 0 && _feed[0] == start_index as f64 && _feed[1] >= 1.0 && "
                           "_feed[1] <= {}.0 && start_index + _feed[1] as usize == data_len {{ _feed[1] as usize }} "
                           "else {{ 0 }};",
                           kFeedStride));
  // The count is cleared even if the feed was refused, so a stale one cannot pass the test on a
  // later tick.
  emit_line(g, "_feed[1] = 0.0;");
  std::int32_t buffer = 0;
  for (const auto& f : fields) {
    const std::string fm = rust_identifier(f);
    // Buffer 1 starts at 2 + 1 * 4 = 6, right after the head and the four places of buffer 0.
    const std::size_t at = 2 + static_cast<std::size_t>(buffer) * kFeedStride;
    // New bars hold NaN until a value is written. If there are fewer bars than before, the series
    // is cut to fit.
    emit_line(g, fmt::format("if _cache.{0}.len() != data_len {{ _cache.{0}.resize(data_len, f64::NAN); }}", fm));
    // Both slices have `_fed` elements, because the test above ensured that start_index plus
    // `_fed` equals data_len. A fetch gets the whole series instead of a part.
    emit_line(g, fmt::format("if _fed != 0 {{ __zv_copy(&mut _cache.{0}[start_index..], &_feed[{1}..{1} + _fed]); }} "
                             "else {{ native_fetch_safe({2}, {3}, &mut _cache.{0}); }}",
                             fm, at, quoted(k), buffer));
    ++buffer;
  }
  emit_line(g, "&*_cache");
  dedent(g);
  emit_line(g, "};");
  return {};
}

// Order matters here: the struct table and the slot numbers must be settled before any worker or
// entry point is written, since their loads, stores and mirrors have these numbers in their text.
GenStatus emit_strategy_module(RustGenerator& g, const CheckedStrategy& s) {
  g.diag(fmt::format("🔍 Generating strategy: {}", s.name));
  emit_line(g, fmt::format("// 🚀 Strategy Orchestrator: {}", rust_text(s.name, TextUse::LineComment)));
  emit_line(g, "");
  for (const auto& st : s.structs) {
    // generate_module may already have filled this entry, so it is cleared first; appending would
    // double the fields.
    auto& fields = g.struct_table[st.name];
    fields.clear();
    for (const auto& f : st.fields) fields.push_back({f.name, f.field_type});
  }
  std::vector<StateVariable> globals;
  // The first variable of a name wins, so a name declared both as a parameter and as a state
  // variable gets one slot.
  auto add = [&](StateVariable v) {
    for (const auto& e : globals)
      if (e.name == v.name) return;
    globals.push_back(std::move(v));
  };
  // Parameters go in first, so with distinct names parameter k owns slot k. The store loop in
  // `init` relies on that when it pairs parameter k with `globals[k]`.
  for (const auto& p : s.parameters) add(as_global(p));
  for (const auto& v : s.state_variables) add(v);
  for (const auto& v : g.program_state_variables) add(v);
  g.state_variables = globals;
  // Series state variables own the first series slots, the proxy mirrors the
  // ones after them (the order the metadata numbers them in); series
  // locals come later.
  for (const auto& v : s.state_variables)
    if (v.ty.is(TypeKind::Series)) g.series_slot_for(v.name);
  const std::size_t mirror_base = g.next_series_slot;
  std::size_t mirrors = 0;
  // Mirrors are counted over the same proxies and fields as the mirror loop in `tick` walks; a
  // change to one needs the same change to the other.
  for (const auto& p : s.proxies)
    if (p.result_type.is(TypeKind::Custom)) mirrors += series_fields(g, p.result_type.name).size();
  // Reserving the whole mirror range now keeps series locals found in the bodies from being given
  // a mirror's slot.
  g.next_series_slot = std::max(g.next_series_slot, mirror_base + mirrors);

  for (const auto& e : s.enums)
    if (auto r = emit_custom_enum(g, semantic::CheckedEnum{e.name, e.variants}); !r) return r;
  for (const auto& st : s.structs)
    if (auto r = emit_custom_struct(g, st); !r) return r;

  // generate_module gathered the results of all items. From here on, only this strategy's proxies
  // count, and the workers and entry points load no others.
  g.proxy_results.clear();
  g.result_owners.clear();
  g.native_proxies.clear();
  for (const auto& p : s.proxies)
    if (p.result_type.is(TypeKind::Custom)) {
      g.proxy_results[p.name] = p.result_type.name;
      g.result_owners.emplace(p.result_type.name, p.name);
      // A proxy without a body is native only if its type is in the built-in catalogue. Otherwise
      // `tick` just reads whatever its cache holds.
      if (!p.body && semantic_catalogue_result(p.result_type.name)) g.native_proxies.insert(p.name);
    }
  // This must follow the loop above, because every worker loads the results listed in
  // proxy_results.
  for (const auto& p : s.proxies)
    if (p.body)
      if (auto r = emit_worker(g, s, p); !r) return r;

  // The flag slot after the last global marks a grid whose state variables
  // have been given their initial values.
  const std::size_t setup_flag = globals.size();

  // ---- init
  emit_line(g, "#[no_mangle]");
  // `init` takes the parameters from the host, puts them into the grid, gives the state variables
  // their initial values once per grid, and runs the user's block.
  emit_line(g, "pub extern \"C\" fn init(");
  emit_line(g, "    state_ptr: *mut f64,");
  emit_line(g, "    state_len: i32,");
  emit_param_signature(g, s.parameters);
  emit_line(g, ") -> i32 {");
  indent(g);
  emit_line(g, "unsafe {");
  indent(g);
  emit_line(g, "__zv_call_begins();");
  // The grid is bound before anything else, since the parameters are about to be stored in it.
  emit_line(g, bind_without_chart());
  begin_entry_body(g, true);
  for (std::size_t k = 0; k < s.parameters.size(); ++k)
    if (auto r = emit_param_conversion(g, s.parameters[k], k); !r) return r;
  emit_line(g, "");
  emit_line(g, "// ★ Persist parameters into global state on first init:");
  // This is not guarded by the setup flag: every call of `init` stores the host's current
  // parameters, also on a grid that already has its state.
  for (std::size_t k = 0; k < s.parameters.size(); ++k) {
    const std::string line = state_store_text(k, globals[k], rust_identifier(s.parameters[k].name));
    if (!line.empty()) emit_line(g, line);
  }
  // The user's block runs in a closure so that its `return` leaves the block.
  emit_line(g, "(|| {");
  indent(g);
  emit_line(g, "// Load all globals as locals for Init() body:");
  // Loading after the store gives the user's block the parameters just received.
  emit_loads(g);
  emit_line(g, "let data_len: usize = 0;");
  emit_line(g, "let start_index: usize = 0;");
  emit_line(g, "let Chart_resume_index: i32 = 0;");
  emit_line(g, "");
  // With five globals in slots 0 to 4 the flag is slot 5. A grid that already carries 1.0 there
  // keeps its values when `init` runs again.
  emit_line(g, fmt::format("if get_global_state({}) != 1.0 {{", setup_flag));
  indent(g);
  // Only the declared state variables are passed. Parameters are left out, or their declared
  // defaults would overwrite what the host sent.
  if (auto r = emit_initializers(g, s.state_variables); !r) return r;
  emit_line(g, fmt::format("set_global_state({}, 1.0);", setup_flag));
  dedent(g);
  emit_line(g, "}");
  if (s.init_block) {
    // Only the user's block reads the results here: without one, a module
    // that starts over copies none of them.
    for (const auto& [k, _] : g.proxy_results)
      emit_line(g, fmt::format("let mut {} = get_proxy_cache_{}();", rust_identifier(k), k));
    emit_line(g, "// 🚀 User Init() block:");
    if (auto r = emit_statements(g, *s.init_block); !r) return r;
  }
  end_body(g);
  // The write-back stays inside the closure because the locals it stores are declared there.
  emit_state_write_back(g);
  dedent(g);
  emit_line(g, "})();");
  dedent(g);
  emit_line(g, "}");
  // Lies outside the closure, so a `return` in the user's block does not skip it.
  emit_line(g, "1 // Success");
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");

  // ---- tick
  emit_line(g, "#[no_mangle]");
  // One call per tick: bind the bars, load the globals, bring each indicator up to date, mirror
  // the series into the grid, run the user's block, and store the state.
  emit_line(g, "pub extern \"C\" fn tick(");
  for (const char* a : {"closes_ptr: *const f64", "highs_ptr: *const f64", "lows_ptr: *const f64",
                        "opens_ptr: *const f64", "volumes_ptr: *const f64", "times_ptr: *const f64", "data_len: i32",
                        "state_ptr: *mut f64", "state_len: i32", "point_val: f64", "digits_val: i32",
                        "start_index: i32"})
    emit_line(g, fmt::format("    {},", a));
  emit_line(g, ") {");
  indent(g);
  emit_line(g, "unsafe {");
  indent(g);
  emit_line(g, "__zv_call_begins();");
  // The output position taken right after this line is where generate_module may later insert the
  // bar note. Text before that point must therefore not change length afterwards, and the note
  // runs with the bars already bound.
  emit_line(g, kBindWithChart);
  // Where the bar of the tick is noted, when the module asks for it.
  g.bar_note_at = {g.output.size(), g.indent_level};
  // Shadows the signed argument of the same name. A negative count is clamped first, as the cast
  // alone would make it a huge number.
  emit_line(g, "let data_len = data_len.max(0) as usize;");
  emit_line(g, "let start_index = start_index.max(0) as usize;");
  emit_line(g, "let Chart_resume_index = start_index as i32;");
  emit_line(g, "");
  begin_entry_body(g, false);
  emit_line(g, "// 🌐 Load all parameters and state vars as locals:");
  emit_loads(g);
  emit_line(g, "");
  if (!g.proxy_results.empty()) {
    emit_line(g, "// 🔧 Execute all indicator workers and SYNC TO CACHE:");
    for (const auto& [k, _] : g.proxy_results) {
      const auto it = std::find_if(s.proxies.begin(), s.proxies.end(), [&](const CheckedProxy& p) { return p.name == k; });
      // Three ways to a result: a proxy with a body runs its worker, a native one updates its
      // cache in place, and any other takes the cached value.
      if (it != s.proxies.end() && it->body) {
        emit_line(g, fmt::format("let {} = calculate_worker_{}(data_len, start_index);", rust_identifier(k), k));
        // The cache gets a clone so that functions and later workers can read the result, while
        // the local stays usable for the mirrors and the Tick block.
        emit_line(g, fmt::format("set_proxy_cache_{}({}.clone());", k, rust_identifier(k)));
      } else if (it != s.proxies.end() && g.native_proxies.count(k)) {
        if (auto r = emit_native_proxy(g, *it); !r) return r;
      } else {
        emit_line(g, fmt::format("let {} = get_proxy_cache_{}();", rust_identifier(k), k));
      }
    }
    emit_line(g, "");
    emit_line(g, "// 💎 Mirror Sync: Writing internal indicators to the series grid");
    // Slots follow the order of s.proxies and their fields, not that of proxy_results. From base
    // 2, a proxy with one series and then one with two take slots 2, 3 and 4. Both branches below
    // must advance the counter exactly once.
    std::size_t counter = mirror_base;
    for (const auto& p : s.proxies) {
      if (!p.result_type.is(TypeKind::Custom)) continue;
      for (const auto& f : series_fields(g, p.result_type.name)) {
        emit_line(g, fmt::format("// -> Internal Persistence Mirror: {}.{}", rust_text(p.name, TextUse::LineComment),
                                 rust_text(f, TextUse::LineComment)));
        if (g.native_proxies.count(p.name)) {
          // Its series holds a value for every bar: it goes straight into
          // the grid, with no series cache between.
          emit_line(g, fmt::format("__zv_mirror_to_grid({}, &{}.{});", counter++, rust_identifier(p.name),
                                   rust_identifier(f)));
          continue;
        }
        // The braces limit `_src` and `_dst` to one mirror, so the borrows end before the next one
        // starts.
        emit_line(g, "{");
        indent(g);
        emit_line(g, fmt::format("let _src = &{}.{};", rust_identifier(p.name), rust_identifier(f)));
        emit_line(g, fmt::format("let _dst = get_series_buffer({});", counter++));
        // The shorter length decides, because copy_from_slice panics when lengths differ. Anything
        // beyond it in the grid series is left as it was.
        emit_line(g, "let _copy_len = _src.len().min(_dst.len());");
        emit_line(g, "if _copy_len > 0 { _dst[.._copy_len].copy_from_slice(&_src[.._copy_len]); }");
        dedent(g);
        emit_line(g, "}");
      }
    }
    emit_line(g, "");
  }
  // The user's block comes after the workers and mirrors, so it sees the indicators of this tick.
  if (s.tick_block) {
    emit_line(g, "// 💎 User Tick() block:");
    if (auto r = emit_statements(g, *s.tick_block); !r) return r;
  }
  end_body(g);
  emit_state_write_back(g);
  // Comes last, so that series values the user's block left in the caches are included.
  emit_line(g, "sync_caches_to_grid();");
  dedent(g);
  emit_line(g, "}");
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");

  // ---- exit
  emit_line(g, "#[no_mangle]");
  // `exit` has no bars but loads the globals and the last cached results, so the user's block can
  // still read them. The state is written back even when there is no such block.
  emit_line(g, "pub extern \"C\" fn exit(");
  emit_line(g, "    state_ptr: *mut f64,");
  emit_line(g, "    state_len: i32,");
  emit_line(g, ") {");
  indent(g);
  emit_line(g, "unsafe {");
  indent(g);
  emit_line(g, "__zv_call_begins();");
  emit_line(g, bind_without_chart());
  emit_line(g, "");
  begin_entry_body(g, false);
  emit_loads(g);
  emit_line(g, "let data_len: usize = 0;");
  emit_line(g, "let Chart_resume_index: i32 = 0;");
  emit_line(g, "");
  for (const auto& [k, _] : g.proxy_results)
    emit_line(g, fmt::format("let {} = get_proxy_cache_{}();", rust_identifier(k), k));
  if (s.exit_block) {
    emit_line(g, "// 🚪 User Exit() block:");
    if (auto r = emit_statements(g, *s.exit_block); !r) return r;
  }
  end_body(g);
  emit_line(g, "");
  emit_state_write_back(g);
  dedent(g);
  emit_line(g, "}");
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");
  g.in_entry_body = false;
  // The strategy's own list, with its parameters first, must not stay in force for items emitted
  // later.
  g.state_variables = g.program_state_variables;
  return {};
}

// Writes the indicator's result struct, its types, and the `calculate` and `exit` entry points.
// There is no separate `init`: parameters arrive with each call, and the Init block runs inside
// `calculate`.
GenStatus emit_indicator_module(RustGenerator& g, const CheckedIndicator& ind) {
  g.diag(fmt::format("🔍 Generating indicator: {}", ind.name));
  ModuleContext ctx;
  ctx.name = ind.name;
  for (const auto& b : ind.display.buffers) ctx.outputs.push_back({b.name, b.source_key, b.index});
  if (ind.display.outputs) {
    // A separate flag lets a declared count of 0 be told apart from no declaration.
    ctx.has_explicit_count = true;
    ctx.explicit_count = *ind.display.outputs;
  }

  emit_line(g, fmt::format("// Indicator: {}", rust_text(ind.name, TextUse::LineComment)));
  emit_line(g, "#[derive(Debug, Clone, Default)]");
  emit_line(g, fmt::format("pub struct {} {{", rust_identifier(result_struct_name(ind.name))));
  indent(g);
  std::set<std::string> fields;
  for (std::size_t k = 0; k < ind.display.buffers.size(); ++k) {
    std::string f = buffer_field_name(ind.display.buffers[k].name, k);
    // Two buffers named `Line` at positions 0 and 1 become `line` and `buffer_1`. If that fallback
    // is taken as well, the buffer gets no field, since Rust rejects duplicates.
    if (!fields.insert(f).second) {
      f = fmt::format("buffer_{}", k);
      if (!fields.insert(f).second) continue;
    }
    emit_line(g, fmt::format("pub {}: Vec<f64>,", f));
  }
  emit_line(g, "pub _locals: std::collections::HashMap<String, Vec<f64>>,");
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");

  for (const auto& e : ind.enums)
    if (auto r = emit_custom_enum(g, semantic::CheckedEnum{e.name, e.variants}); !r) return r;
  for (const auto& st : ind.structs) {
    auto& f = g.struct_table[st.name];
    f.clear();
    for (const auto& x : st.fields) f.push_back({x.name, x.field_type});
    if (auto r = emit_custom_struct(g, st); !r) return r;
  }

  // Starting from the program's list keeps each global in the slot that emit_custom_function uses,
  // so functions called by the indicator reach the same values. New names may only be appended.
  std::vector<StateVariable> globals = g.program_state_variables;
  for (const auto& v : ind.state_variables) {
    if (!v.is_persistent) continue;
    if (std::none_of(globals.begin(), globals.end(), [&](const StateVariable& e) { return e.name == v.name; }))
      globals.push_back(v);
  }
  g.state_variables = globals;
  // The flag lies past every global slot, and where the metadata counts it
  // (one after the declared state variables) when that is further on.
  const std::size_t flag = std::max(ind.state_variables.size(), globals.size());

  emit_line(g, "#[no_mangle]");
  // The fixed arguments come first and the indicator's own parameters follow in declared order.
  // The host has to call with exactly this layout.
  emit_line(g, "pub extern \"C\" fn calculate(");
  for (const char* a : {"closes_ptr: *const f64", "highs_ptr: *const f64", "lows_ptr: *const f64",
                        "opens_ptr: *const f64", "volumes_ptr: *const f64", "data_len: i32", "result_ptr: *mut f64",
                        "buffer_size: i32", "start_index: i32", "times_ptr: *const f64", "point_val: f64",
                        "digits_val: i32", "state_ptr: *mut f64", "state_len: i32"})
    emit_line(g, fmt::format("    {},", a));
  emit_param_signature(g, ind.parameters);
  emit_line(g, ") {");
  indent(g);
  emit_line(g, "unsafe {");
  indent(g);
  emit_line(g, "__zv_call_begins();");
  // The output buffers are known to the emitter from here until the reset after `calculate`; the
  // `exit` body is written without them.
  g.current_context = ctx;
  begin_entry_body(g, false);
  // Every parameter, texts included, is read before anything runs.
  for (std::size_t k = 0; k < ind.parameters.size(); ++k) {
    if (auto r = emit_param_conversion(g, ind.parameters[k], k); !r) return r;
    // The indicator's functions cannot see these locals. They read the static instead, so it is
    // refreshed on every call before any of them can run.
    emit_line(g, fmt::format("{} = {}.clone();", shared_parameter_static(ind.parameters[k].name),
                             rust_identifier(ind.parameters[k].name)));
  }
  emit_line(g, kBindWithChart);
  emit_line(g, "let data_len = data_len.max(0) as usize;");
  emit_line(g, "let buffer_size = buffer_size.max(0) as usize;");
  emit_line(g, "let start_index = start_index.max(0) as usize;");
  emit_line(g, "let Chart_resume_index = start_index as i32;");
  emit_line(g, "");
  if (!globals.empty()) {
    emit_line(g, "// Load persistent state variables into local scope:");
    emit_loads(g);
    // A start index of 0 means a full recalculation, so the variables go back to their initial
    // values each time. A call that resumes at bar 100 keeps what was loaded from the grid.
    emit_line(g, "if start_index == 0 {");
    indent(g);
    if (auto r = emit_initializers(g, globals); !r) return r;
    dedent(g);
    emit_line(g, "}");
  }
  // With four globals and three declared state variables the flag is slot 4; with two globals and
  // three declared it is slot 3.
  emit_line(g, fmt::format("let mut __is_initialized__ = get_global_state({}) == 1.0;", flag));
  emit_line(g, "");
  if (ind.init_block) {
    emit_line(g, "// 🚀 INITIALIZATION BLOCK (Init)");
    // Unlike the initial values, this block runs once per grid. It is placed after them, so they
    // do not overwrite what Init assigns in the same call.
    emit_line(g, "if !__is_initialized__ {");
    indent(g);
    g.in_init_body = true;
    if (auto r = emit_statements(g, *ind.init_block); !r) return r;
    // Cleared before the calculate block is written, since that block must not be treated as
    // initialization.
    g.in_init_body = false;
    emit_line(g, fmt::format("set_global_state({}, 1.0);", flag));
    dedent(g);
    emit_line(g, "}");
    emit_line(g, "");
  }
  // A null pointer or zero size gives an empty slice, because from_raw_parts_mut must not get a
  // null pointer. buffer_size counts f64 values, not bytes.
  emit_line(g, "let mut __raw_output_buffer__: &mut [f64] = if result_ptr.is_null() || buffer_size == 0 { &mut [] } "
               "else { std::slice::from_raw_parts_mut(result_ptr, buffer_size) };");
  emit_line(g, "// Your ZUVE calculate() function:");
  if (auto r = emit_statements(g, ind.calculate_block); !r) return r;
  end_body(g);
  if (!globals.empty()) {
    emit_line(g, "");
    emit_state_write_back(g);
  }
  emit_line(g, "// 💎 FINAL FLUSH: Local caches -> Shared Grid");
  emit_line(g, "sync_caches_to_grid();");
  dedent(g);
  emit_line(g, "}");
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");
  g.current_context.reset();

  emit_line(g, "// 🚪 EXIT LOGIC: Called when the indicator is removed or terminated");
  emit_line(g, "#[no_mangle]");
  // Exported even when the indicator has no exit block, so the host finds the symbol either way.
  emit_line(g, "pub extern \"C\" fn exit(state_ptr: *mut f64, state_len: i32) {");
  indent(g);
  if (!ind.exit_block) {
    emit_line(g, "// No custom exit logic defined");
  } else {
    emit_line(g, "unsafe {");
    indent(g);
    emit_line(g, "__zv_call_begins();");
    // Must come before the loads, which read from the grid bound here.
    emit_line(g, bind_without_chart());
    emit_line(g, "let data_len: usize = 0;");
    begin_entry_body(g, false);
    emit_loads(g);
    if (auto r = emit_statements(g, *ind.exit_block); !r) return r;
    end_body(g);
    dedent(g);
    emit_line(g, "}");
  }
  dedent(g);
  emit_line(g, "}");
  emit_line(g, "");
  g.in_entry_body = false;
  return {};
}

// Sends an item to the emitter for its kind. The last line assumes an enum, and std::get throws
// for anything else, so a new kind needs its own test above it.
GenStatus emit_program_body(RustGenerator& g, const semantic::CheckedItem& item) {
  if (auto* s = std::get_if<CheckedStrategy>(&item)) return emit_strategy_module(g, *s);
  if (auto* i = std::get_if<CheckedIndicator>(&item)) return emit_indicator_module(g, *i);
  if (auto* f = std::get_if<semantic::CheckedFunction>(&item)) return emit_custom_function(g, *f);
  return emit_custom_enum(g, std::get<semantic::CheckedEnum>(item));
}

// Works in two passes. The first collects types, globals, proxies and signatures from all items,
// and the second writes the code, so a body can use something declared further down in the
// program.
GenText generate_module(RustGenerator& g, const semantic::CheckedProgram& program) {
  g.diag(fmt::format("🔍 AST Analysis: Found {} items in your ZUVE", program.items.size()));
  emit_module_prelude(g);
  emit_module_heap(g);
  // An empty program is an error, so the caller gets a message and not a module with only the
  // prelude.
  if (program.items.empty()) return unexpected(std::string("No items found in ZUVE - nothing to generate"));

  // Variables of the same name in different items share one entry, and with it one slot; the first
  // declaration sets the type.
  auto add_global = [&](StateVariable v) {
    for (const auto& e : g.program_state_variables)
      if (e.name == v.name) return;
    g.program_state_variables.push_back(std::move(v));
  };
  for (const auto& item : program.items) {
    if (auto* s = std::get_if<CheckedStrategy>(&item)) {
      for (const auto& st : s->structs) {
        auto& f = g.struct_table[st.name];
        f.clear();
        for (const auto& x : st.fields) f.push_back({x.name, x.field_type});
      }
      // Parameters go before state variables, in the same order as in emit_strategy_module. For a
      // program whose globals all come from one strategy, functions and entry points therefore
      // agree on every slot.
      for (const auto& p : s->parameters) add_global(as_global(p));
      for (const auto& v : s->state_variables) add_global(v);
      for (const auto& p : s->proxies)
        if (p.result_type.is(TypeKind::Custom)) {
          g.result_types.insert(p.result_type.name);
          g.proxy_results[p.name] = p.result_type.name;
          // emplace keeps the first proxy as owner of a type when several proxies share it.
          g.result_owners.emplace(p.result_type.name, p.name);
        }
    } else if (auto* i = std::get_if<CheckedIndicator>(&item)) {
      for (const auto& st : i->structs) {
        auto& f = g.struct_table[st.name];
        f.clear();
        for (const auto& x : st.fields) f.push_back({x.name, x.field_type});
      }
      // An indicator with a struct result gets a cache under its own name, just like a strategy's
      // proxy.
      if (i->return_type.is(TypeKind::Custom)) {
        g.result_types.insert(i->return_type.name);
        g.proxy_results[i->name] = i->return_type.name;
        g.result_owners.emplace(i->return_type.name, i->name);
      }
      for (const auto& v : i->state_variables) add_global(v);
      // An indicator's parameters stay out of the grid slots, because the host passes them again
      // with each `calculate`.
      for (const auto& prm : i->parameters) g.shared_parameters.push_back(as_global(prm));
    } else if (auto* f = std::get_if<semantic::CheckedFunction>(&item)) {
      std::vector<ZuveType> types;
      for (const auto& p : f->parameters) types.push_back(p.param_type);
      // Recorded by name before any body is written, so a call placed ahead of the function's
      // definition can find the types.
      g.function_param_types[f->name] = std::move(types);
    }
  }
  g.state_variables = g.program_state_variables;
  // The result types of the catalogue indicators, where the program has no
  // type of that name.
  for (const auto& st : semantic::builtin_indicator_structs()) {
    if (g.struct_table.count(st.name)) continue;
    auto& f = g.struct_table[st.name];
    for (const auto& x : st.fields) f.push_back({x.name, x.field_type});
    g.builtin_struct_names.insert(st.name);
  }

  if (!g.proxy_results.empty()) {
    emit_line(g, "// 🔧 INDICATOR RESULT CACHING: Everything-Everywhere global access");
    for (const auto& [p, t] : g.proxy_results) {
      // Must follow the naming rule of emit_custom_struct: a type listed in result_types has its
      // struct written with the `Result` suffix.
      const std::string r = rust_identifier(g.result_types.count(t) ? t + "Result" : t);
      emit_line(g, fmt::format("static mut __CACHE_{}__: Option<{}> = None;", p, r));
      emit_line(g, fmt::format("fn get_proxy_cache_{}() -> {} {{", p, r));
      emit_line(g, "    unsafe {");
      // Returns a clone, or the type's default if nothing has been stored yet. Changes to the
      // returned value reach the cache only through the setter.
      emit_line(g, fmt::format("        __CACHE_{}__.as_ref().cloned().unwrap_or_default()", p));
      emit_line(g, "    }");
      emit_line(g, "}");
      emit_line(g, fmt::format("fn set_proxy_cache_{}(val: {}) {{", p, r));
      emit_line(g, "    unsafe {");
      emit_line(g, fmt::format("        __CACHE_{}__ = Some(val);", p));
      emit_line(g, "    }");
      emit_line(g, "}");
      emit_line(g, "");
    }
  }
  if (!g.shared_parameters.empty()) {
    emit_line(g, "// The indicator's parameters, for its functions");
    // A Rust static needs a constant initializer, so a datetime starts from the literal 0.
    // `calculate` overwrites these values before the indicator's code runs.
    for (const auto& v : g.shared_parameters)
      emit_line(g, fmt::format("static mut {}: {} = {};", shared_parameter_static(v.name), rust_type_name(g, v.ty),
                               v.ty.is(TypeKind::Datetime) ? "0" : default_value_text(g, v.ty)));
    emit_line(g, "");
  }
  // Top-level enums go first, so if a strategy or indicator declares one with the same name, the
  // top-level one is written and the other skipped as a duplicate.
  for (const auto& item : program.items)
    if (std::holds_alternative<semantic::CheckedEnum>(item))
      if (auto r = emit_program_body(g, item); !r) return unexpected(r.error());
  for (const auto& item : program.items)
    if (!std::holds_alternative<semantic::CheckedEnum>(item))
      if (auto r = emit_program_body(g, item); !r) return unexpected(r.error());
  // Any function of the module may ask whether the tick opened a bar.
  if (g.notes_bars && g.bar_note_at)
    g.output.insert(g.bar_note_at->first, std::string(g.bar_note_at->second * 4, ' ') + "__zv_note_bar();\n");
  // Written after all the bodies, when the set of used types is complete. Rust allows a struct to
  // be declared below the code that uses it.
  for (const auto& name : g.builtin_structs_used) {
    emit_line(g, "#[derive(Debug, Clone, Default)]");
    std::vector<std::string> fields;
    // Each field is written as a single f64, without looking at its recorded type.
    for (const auto& f : g.struct_table[name]) fields.push_back(fmt::format("pub {}: f64", rust_identifier(f.name)));
    emit_line(g, fmt::format("pub struct {} {{ {} }}", rust_identifier(name), fmt::join(fields, ", ")));
  }
  return g.output;
}

GenText generate_rust_source(const semantic::CheckedProgram& program, bool diagnostics,
                             std::optional<std::pair<std::uint64_t, std::uint64_t>>* failed_at) {
  // A fresh generator for each call, so slots, caches and emitted types of one program do not
  // carry over to the next.
  RustGenerator g;
  g.print_diagnostics = diagnostics;
  auto text = generate_module(g, program);
  // failed_at may be null. It is set on failure only, to the last statement position the generator
  // recorded, and stays untouched on success.
  if (!text && failed_at) *failed_at = g.statement_position;
  return text;
}

}  // namespace zz::codegen
