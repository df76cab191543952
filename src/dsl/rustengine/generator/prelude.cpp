// The prelude every module starts with: the host imports of the `env`
// module, one wrapper per import, and the runtime of pools, series caches,
// the call context and the state grid accessors.
#include <fmt/format.h>

#include <array>
#include <sstream>

#include "dsl/rustengine/generator/rust_generator.hpp"

namespace zz::codegen {

namespace {

// One host function as three pieces of Rust source. The same entry feeds two outputs: its text
// goes verbatim into the `extern "C"` block, and forwarding_wrapper parses it to build a matching
// wrapper, so one edit here changes both the declaration and the call.
struct Import {
  const char* name;
  // Must stay in the plain form `name: type, name: type`, because split_params cuts at each comma
  // and at the first colon of a piece. A type that itself holds a comma, such as a tuple, would be
  // cut in two.
  const char* params;
  // Tested by its first character, so it has to be an empty string and not a null pointer when the
  // function returns nothing.
  const char* result;  // empty: no result
};

// The exact type text that marks an input string. forwarding_wrapper compares against it
// literally, so another spacing in the table would leave the parameter a raw pointer. Output
// buffers are `*mut u8` and do not match, which is why the calls that fill a buffer have wrapper
// builders of their own.
constexpr const char* kText = "*const u8";

// The host interface, in declaration order.
constexpr std::array<Import, 71> kImports = {{
    {"host_alert", "ptr: *const u8, len: usize", ""},
    {"host_notify", "ptr: *const u8, len: usize", ""},
    {"host_sound", "ptr: *const u8, len: usize", ""},
    {"host_print", "ptr: *const u8, len: usize", ""},
    {"host_get_market_double", "sym_ptr: *const u8, sym_len: usize, key_ptr: *const u8, key_len: usize", "f64"},
    {"host_get_market_int", "sym_ptr: *const u8, sym_len: usize, key_ptr: *const u8, key_len: usize", "i32"},
    {"host_get_market_string", "sym_ptr: *const u8, sym_len: usize, key_ptr: *const u8, key_len: usize, out_ptr: *mut u8, out_len: usize", "usize"},
    {"host_trade_buy", "sym_ptr: *const u8, sym_len: usize, lot: f64, sl: f64, tp: f64, comment_ptr: *const u8, comment_len: usize, magic: f64, deviation: f64", "i32"},
    {"host_trade_sell", "sym_ptr: *const u8, sym_len: usize, lot: f64, sl: f64, tp: f64, comment_ptr: *const u8, comment_len: usize, magic: f64, deviation: f64", "i32"},
    {"host_trade_buy_limit", "sym_ptr: *const u8, sym_len: usize, lot: f64, price: f64, sl: f64, tp: f64, comment_ptr: *const u8, comment_len: usize, magic: f64, expiry: u64", "i32"},
    {"host_trade_sell_limit", "sym_ptr: *const u8, sym_len: usize, lot: f64, price: f64, sl: f64, tp: f64, comment_ptr: *const u8, comment_len: usize, magic: f64, expiry: u64", "i32"},
    {"host_trade_buy_stop", "sym_ptr: *const u8, sym_len: usize, lot: f64, price: f64, sl: f64, tp: f64, comment_ptr: *const u8, comment_len: usize, magic: f64, expiry: u64", "i32"},
    {"host_trade_sell_stop", "sym_ptr: *const u8, sym_len: usize, lot: f64, price: f64, sl: f64, tp: f64, comment_ptr: *const u8, comment_len: usize, magic: f64, expiry: u64", "i32"},
    {"host_trade_close", "ticket: i32, sym_ptr: *const u8, sym_len: usize, lot: f64, dir: i32, magic: f64, comment_ptr: *const u8, comment_len: usize", "bool"},
    {"host_trade_close_partial", "ticket: i32, lot: f64, sym_ptr: *const u8, sym_len: usize, comment_ptr: *const u8, comment_len: usize", "bool"},
    {"host_trade_modify", "ticket: i32, sym_ptr: *const u8, sym_len: usize, sl: f64, tp: f64, comment_ptr: *const u8, comment_len: usize", "bool"},
    {"host_trade_modify_order", "ticket: i32, sym_ptr: *const u8, sym_len: usize, vol: f64, price: f64, sl: f64, tp: f64, expiry: u64, comment_ptr: *const u8, comment_len: usize", "bool"},
    {"host_trade_cancel_order", "ticket: i32, sym_ptr: *const u8, sym_len: usize, comment_ptr: *const u8, comment_len: usize", "bool"},
    {"host_trade_cancel_all", "sym_ptr: *const u8, sym_len: usize, dir: i32, magic: f64, type_idx: i32, comment_ptr: *const u8, comment_len: usize", "bool"},
    {"host_trade_close_all", "sym_ptr: *const u8, sym_len: usize, dir: i32, magic: f64, comment_ptr: *const u8, comment_len: usize", "bool"},
    {"host_account_double", "key_ptr: *const u8, key_len: usize", "f64"},
    {"host_account_int", "key_ptr: *const u8, key_len: usize", "i32"},
    {"host_account_string", "key_ptr: *const u8, key_len: usize, out_ptr: *mut u8, out_len: usize", "usize"},
    {"host_env_int", "key_ptr: *const u8, key_len: usize", "i32"},
    {"host_position_exists", "sym_ptr: *const u8, sym_len: usize, magic: f64, dir: i32", "bool"},
    {"host_position_count", "sym_ptr: *const u8, sym_len: usize, magic: f64, dir: i32", "i32"},
    {"host_position_ticket", "sym_ptr: *const u8, sym_len: usize, magic: f64, dir: i32", "i32"},
    {"host_position_avg_price", "sym_ptr: *const u8, sym_len: usize, magic: f64, dir: i32", "f64"},
    {"host_position_double", "ticket: i32, key_ptr: *const u8, key_len: usize", "f64"},
    {"host_position_get_ticket", "index: i32", "i32"},
    {"host_position_string", "ticket: i32, key_ptr: *const u8, key_len: usize, out_ptr: *mut u8, out_len: usize", "usize"},
    {"host_position_set_index", "index: i32", "bool"},
    {"host_order_count", "", "i32"},
    {"host_order_get_ticket", "index: i32", "i32"},
    {"host_order_set_index", "index: i32", "bool"},
    {"host_order_double", "ticket: i32, key_ptr: *const u8, key_len: usize", "f64"},
    {"host_order_string", "ticket: i32, key_ptr: *const u8, key_len: usize, out_ptr: *mut u8, out_len: usize", "usize"},
    {"host_history_deals", "from: u64, to: u64, magic: f64, sym_ptr: *const u8, sym_len: usize, out_ptr: *mut i32, out_max: usize", "usize"},
    {"host_history_orders", "from: u64, to: u64, magic: f64, sym_ptr: *const u8, sym_len: usize, out_ptr: *mut i32, out_max: usize", "usize"},
    {"host_deal_double", "ticket: i32, key_ptr: *const u8, key_len: usize", "f64"},
    {"host_deal_string", "ticket: i32, key_ptr: *const u8, key_len: usize, out_ptr: *mut u8, out_len: usize", "usize"},
    {"host_deal_get_ticket", "index: i32", "i32"},
    {"host_deal_set_index", "index: i32", "bool"},
    {"host_position_int", "ticket: i32, key_ptr: *const u8, key_len: usize", "i32"},
    {"host_order_int", "ticket: i32, key_ptr: *const u8, key_len: usize", "i32"},
    {"host_deal_int", "ticket: i32, key_ptr: *const u8, key_len: usize", "i32"},
    {"host_symbol_to_lots", "money: f64, sl: f64, sym_ptr: *const u8, sym_len: usize", "f64"},
    {"host_symbol_to_pips", "diff: f64, sym_ptr: *const u8, sym_len: usize", "f64"},
    {"host_symbol_to_price", "pips: f64, sym_ptr: *const u8, sym_len: usize", "f64"},
    {"host_symbol_to_currency", "pips: f64, vol: f64, sym_ptr: *const u8, sym_len: usize", "f64"},
    {"host_normalize_volume", "vol: f64, sym_ptr: *const u8, sym_len: usize", "f64"},
    {"host_normalize_price", "prc: f64, sym_ptr: *const u8, sym_len: usize", "f64"},
    {"host_symbol_can_trade", "vol: f64, sym_ptr: *const u8, sym_len: usize", "bool"},
    {"host_native_source", "ptr: *const u8, len: usize", ""},
    {"host_native_init", "sym_ptr: *const u8, sym_len: usize, tf_ptr: *const u8, tf_len: usize", ""},
    {"host_native_parameter", "index: i32, ptr: *const u8, len: usize", ""},
    {"host_native_fetch", "proxy_ptr: *const u8, proxy_len: usize, buffer_index: i32, out_ptr: *mut f64, out_len: usize", ""},
    {"host_native_bind", "proxy_ptr: *const u8, proxy_len: usize, path_ptr: *const u8, path_len: usize", ""},
    {"host_native_feed", "proxy_ptr: *const u8, proxy_len: usize, feed_ptr: *mut f64, buffers: i32, stride: i32", ""},
    {"host_custom_source", "ptr: *const u8, len: usize", ""},
    {"host_custom_init", "sym_ptr: *const u8, sym_len: usize, tf_ptr: *const u8, tf_len: usize", ""},
    {"host_custom_parameter", "index: i32, ptr: *const u8, len: usize", ""},
    {"host_custom_fetch", "proxy_ptr: *const u8, proxy_len: usize, buffer_index: i32, out_ptr: *mut f64, out_len: usize", ""},
    {"host_custom_bind", "proxy_ptr: *const u8, proxy_len: usize, path_ptr: *const u8, path_len: usize", ""},
    {"host_env_string", "key_ptr: *const u8, key_len: usize, out_ptr: *mut u8, out_len: usize", "usize"},
    {"host_native_calculate", "proxy_ptr: *const u8, proxy_len: usize", ""},
    {"host_custom_calculate", "proxy_ptr: *const u8, proxy_len: usize", ""},
    {"host_fail", "ptr: *const u8, len: usize", ""},
    {"host_index_fault", "name_ptr: *const u8, name_len: usize, index: i64, len: i64, line: i32", ""},
    {"host_series_value", "sym_ptr: *const u8, sym_len: usize, tf_ptr: *const u8, tf_len: usize, column: i32, offset: i32", "f64"},
    {"host_series_values", "sym_ptr: *const u8, sym_len: usize, tf_ptr: *const u8, tf_len: usize, column: i32, out_ptr: *mut f64, out_len: usize", "usize"},
}};

// A linear search over the table, run once per generated wrapper.
const Import& import_named(std::string_view n) {
  for (const auto& i : kImports)
    if (n == i.name) return i;
  // A name absent from the table yields the first entry instead of an error, while the caller
  // still writes the requested name into its text. Callers therefore have to pass a name that is
  // listed in kImports.
  return kImports.front();
}

// Turns a parameter list into (name, type) pairs in order. "index: i32, ptr: *const u8, len:
// usize" gives {index, i32}, {ptr, *const u8}, {len, usize}; an empty list gives no pairs, since
// the first getline already fails.
std::vector<std::pair<std::string, std::string>> split_params(std::string_view p) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string s(p);
  std::stringstream ss(s);
  std::string piece;
  while (std::getline(ss, piece, ',')) {
    // Without a colon, `colon` is npos and `colon + 1` wraps to 0, so the whole piece would come
    // out as both name and type.
    const auto colon = piece.find(':');
    // Strips spaces only. It is needed because every piece after the first starts with the space
    // that follows the comma, and the comparison with kText is exact.
    auto trim = [](std::string t) {
      while (!t.empty() && t.front() == ' ') t.erase(t.begin());
      while (!t.empty() && t.back() == ' ') t.pop_back();
      return t;
    };
    out.emplace_back(trim(piece.substr(0, colon)), trim(piece.substr(colon + 1)));
  }
  return out;
}

// A wrapper that forwards to its import, each input text pair taking one
// `&str` parameter.
std::string forwarding_wrapper(std::string_view import, std::string_view wrapper,
                               std::string_view bare_text_name) {
  // Two lists are built side by side: `sig` is what the Rust caller sees, `call` what the host
  // receives. With `val` as the bare name, host_native_parameter becomes `fn
  // native_parameter_safe(index: i32, val: &str) { unsafe { host_native_parameter(index,
  // val.as_ptr(), val.len()) } }`.
  const Import& im = import_named(import);
  const auto params = split_params(im.params);
  std::vector<std::string> sig, call;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& [name, type] = params[i];
    // A text pointer takes the parameter after it as its length without looking at that one's name
    // or type, so the table must keep each pointer directly before its length. The bound test
    // leaves a pointer in last place, which has no length to take, as an ordinary parameter.
    if (type == kText && i + 1 < params.size()) {
      // `sym_ptr` becomes `sym`. A parameter called just `ptr` has no `_ptr` suffix to drop and
      // gets the name the caller supplied; that argument has no effect for imports whose text
      // parameters are all prefixed.
      std::string prefix = name.ends_with("_ptr") ? name.substr(0, name.size() - 4) : std::string(bare_text_name);
      sig.push_back(fmt::format("{}: &str", prefix));
      call.push_back(fmt::format("{0}.as_ptr(), {0}.len()", prefix));
      // Skips the length, which `.len()` now supplies; the loop's own increment then moves past
      // it.
      ++i;
      continue;
    }
    sig.push_back(fmt::format("{}: {}", name, type));
    call.push_back(type == "f64" ? fmt::format("{} as f64", name) : name);
  }
  // With no result type the wrapper returns `()`, and the call can still stand as the last
  // expression of its body.
  const std::string result = *im.result ? fmt::format(" -> {}", im.result) : "";
  return fmt::format("fn {}({}){} {{ unsafe {{ {}({}) }} }}", wrapper, fmt::join(sig, ", "), result,
                     import, fmt::join(call, ", "));
}

// Builds a reader that lets the host fill a 128-byte stack buffer and copies the text out. The
// returned length is capped at 128 before slicing, because a host that reports a longer text would
// otherwise make the slice panic. A character cut at the end of the buffer is replaced by the
// lossy conversion and does not fail. `selected` matters only when `ticket` is true.
std::string text_result_wrapper(std::string_view wrapper, std::string_view import, bool ticket,
                                std::string_view selected) {
  const std::string head = ticket ? "ticket: i32, key: &str" : "key: &str";
  // Ticket -1 stands for the currently selected record, so it is swapped for the static named by
  // `selected` before the host is called.
  const std::string t = ticket ? fmt::format("let t = if ticket == -1 {{ {} }} else {{ ticket }}; ", selected) : "";
  const std::string targ = ticket ? "t, " : "";
  return fmt::format(
      "fn {}({}) -> String {{ unsafe {{ {}let mut buf = [0u8; 128]; let n = {}({}key.as_ptr(), "
      "key.len(), buf.as_mut_ptr(), 128); let n = std::cmp::min(n, 128); "
      "String::from_utf8_lossy(&buf[..n]).to_string() }} }}",
      wrapper, head, t, import, targ);
}

// The numeric counterpart of text_result_wrapper with a ticket: -1 is resolved to the selected
// record in the same way. The result needs no buffer, so the host's value is returned directly. If
// nothing has been selected yet the static is itself -1, and the host receives -1.
std::string selected_number_wrapper(std::string_view wrapper, std::string_view import,
                                    std::string_view result, std::string_view selected) {
  return fmt::format(
      "fn {}(ticket: i32, key: &str) -> {} {{ unsafe {{ let t = if ticket == -1 {{ {} }} else {{ "
      "ticket }}; {}(t, key.as_ptr(), key.len()) }} }}",
      wrapper, result, selected, import);
}

// Moves the host to a record and remembers that record's ticket, so later reads with ticket -1
// answer for it. The ticket is stored only when the host accepts the index; on false the earlier
// selection stays in place.
std::string set_index_wrapper(std::string_view kind, std::string_view selected) {
  return fmt::format(
      "fn {0}_set_index_safe(index: i32) -> bool {{ unsafe {{ if host_{0}_set_index(index) {{ {1} = "
      "host_{0}_get_ticket(index); true }} else {{ false }} }} }}",
      kind, selected);
}

// Collects at most 1024 tickets in a stack array and returns the filled part as a Vec. The count
// is capped again after the call, since a larger number from the host would put the slice past the
// array.
std::string history_wrapper(std::string_view kind) {
  return fmt::format(
      "fn history_{0}_safe(from: u64, to: u64, magic: f64, sym: &str) -> Vec<i32> {{ unsafe {{ let "
      "mut buf = [0i32; 1024]; let n = host_history_{0}(from, to, magic, sym.as_ptr(), sym.len(), "
      "buf.as_mut_ptr(), 1024); let n = std::cmp::min(n, 1024); buf[..n].to_vec() }} }}",
      kind);
}

// Written out by hand because forwarding_wrapper would expose `*mut f64` and a separate length.
// Here both come from one slice, so the length handed to the host always agrees with the memory
// behind the pointer.
std::string fetch_wrapper(std::string_view kind) {
  return fmt::format(
      "fn {0}_fetch_safe(proxy: &str, idx: i32, out: &mut [f64]) {{ unsafe {{ "
      "host_{0}_fetch(proxy.as_ptr(), proxy.len(), idx, out.as_mut_ptr(), out.len()) }} }}",
      kind);
}

// The included file has to expand to a string literal. The directive needs a line to itself, which
// is why the semicolon stands on the next one.
constexpr const char* kRuntime =
#include "dsl/rustengine/generator/prelude_runtime.inc"
    ;

// Kept apart from kRuntime because emit_module_heap writes it through a separate call.
constexpr const char* kHeap =
#include "dsl/rustengine/generator/prelude_heap.inc"
    ;

// Feeds a multi-line text to emit_line one line at a time. Blank lines inside the text are kept,
// while a final newline adds no extra one: "a\n\nb\n" gives "a", "" and "b".
void emit_text(RustGenerator& g, std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    emit_line(g, text.substr(0, nl));
    // Needed for a last line without a newline: npos + 1 wraps to 0, so remove_prefix would drop
    // nothing and the loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// Writes at column zero whatever the caller's depth, then restores the indent. The order of the
// first lines matters: `#![allow(warnings)]` is an inner attribute, which Rust accepts only ahead
// of the module's items. It also silences the warnings for wrappers a given program does not use.
void emit_module_prelude(RustGenerator& g) {
  const std::size_t saved = g.indent_level;
  g.indent_level = 0;
  for (const char* l : {"#![allow(warnings)]", "// Generated from YOUR ZUVE code - zero hardcoding",
                        "// This is a 1:1 translation of your logic",
                        "// Compiled to WebAssembly for cross-platform execution", ""})
    emit_line(g, l);

  emit_line(g, "// Native Host Bridges - available globally");
  emit_line(g, "extern \"C\" {");
  // Declares every table entry, whether or not the program calls it, so the prelude's import block
  // does not depend on the program.
  for (const auto& im : kImports) {
    const std::string result = *im.result ? fmt::format(" -> {}", im.result) : "";
    emit_line(g, fmt::format("    fn {}({}){};", im.name, im.params, result));
  }
  emit_line(g, "}");
  emit_line(g, "");

  emit_line(g, "// 🚀 SAFE WRAPPERS FOR HOST CALLS");
  // Names of the Rust statics that hold the selected tickets. They are spliced into both the
  // declarations and the functions that read or set them, so each pair cannot drift apart.
  const char* pos = "__SELECTED_POSITION_TICKET__";
  const char* ord = "__SELECTED_ORDER_TICKET__";
  const char* deal = "__SELECTED_DEAL_TICKET__";
  // Each element becomes one emitted line, because adjacent C++ literals join without a newline; a
  // Rust `//` comment inside one would swallow the rest of it. __zv_note_bar has to run once per
  // tick before __zv_is_new_bar is read: a second run in the same tick would find the bar already
  // seen and clear the flag. In __zv_in_range the end is exclusive: "22:00" to "02:00" is 79200 to
  // 7200, so the time must be at least 79200 or below 7200, and equal ends match nothing.
  std::vector<std::string> w = {
      forwarding_wrapper("host_get_market_double", "get_market_double", "msg"),
      forwarding_wrapper("host_get_market_int", "get_market_int", "msg"),
      "fn get_market_string(sym: &str, key: &str) -> String { unsafe { let mut buf = [0u8; 128]; let n = "
      "host_get_market_string(sym.as_ptr(), sym.len(), key.as_ptr(), key.len(), buf.as_mut_ptr(), 128); let n = "
      "std::cmp::min(n, 128); String::from_utf8_lossy(&buf[..n]).to_string() } }",
      forwarding_wrapper("host_account_double", "account_double", "msg"),
      forwarding_wrapper("host_account_int", "account_int", "msg"),
      text_result_wrapper("account_string", "host_account_string", false, ""),
      forwarding_wrapper("host_env_int", "env_int", "msg"),
      // A failure the host reports as the call's own, in these words. The
      // call ends at once, right where it failed, and allocates nothing on
      // the way (the heap's clean-up frees what it had taken).
      "#[cold] #[inline(never)] fn __zv_fail(msg: &str) -> ! { unsafe { host_fail(msg.as_ptr(), msg.len()); } "
      "std::process::abort() }",
      "fn __zv_int_div(a: f64, b: f64, msg: &'static str) -> f64 { if b == 0.0 { __zv_fail(msg); } a / b }",
      "fn __zv_int_rem(a: i32, b: i32, msg: &'static str) -> i32 { if b == 0 { __zv_fail(msg); } a.wrapping_rem(b) }",
      // An element index with the list's name and the program's line: one
      // past either end fails the call in words instead of a bare trap.
      "#[derive(Clone, Copy)] struct __ZvIx(i64, &'static str, i32);",
      "#[cold] #[inline(never)] fn __zv_index_fault(i: __ZvIx, len: usize) -> ! { unsafe { "
      "host_index_fault(i.1.as_ptr(), i.1.len(), i.0, len as i64, i.2); } std::process::abort() }",
      "impl<T> std::ops::Index<__ZvIx> for [T] { type Output = T; #[inline(always)] fn index(&self, i: __ZvIx) -> &T "
      "{ if i.0 < 0 || i.0 as u64 >= self.len() as u64 { __zv_index_fault(i, self.len()) } unsafe { "
      "self.get_unchecked(i.0 as usize) } } }",
      "impl<T> std::ops::IndexMut<__ZvIx> for [T] { #[inline(always)] fn index_mut(&mut self, i: __ZvIx) -> &mut T "
      "{ if i.0 < 0 || i.0 as u64 >= self.len() as u64 { __zv_index_fault(i, self.len()) } unsafe { "
      "self.get_unchecked_mut(i.0 as usize) } } }",
      "impl<T> std::ops::Index<__ZvIx> for Vec<T> { type Output = T; #[inline(always)] fn index(&self, i: __ZvIx) "
      "-> &T { &self.as_slice()[i] } }",
      "impl<T> std::ops::IndexMut<__ZvIx> for Vec<T> { #[inline(always)] fn index_mut(&mut self, i: __ZvIx) -> &mut T "
      "{ &mut self.as_mut_slice()[i] } }",
      // The bar of the previous tick, and whether this tick's is another.
      "static mut __ZV_BAR_SEEN: f64 = -1.0;",
      "static mut __ZV_NEW_BAR: bool = false;",
      "fn __zv_note_bar() { let b = get_market_double(\"\", \"time_baropen\"); unsafe { __ZV_NEW_BAR = b != "
      "__ZV_BAR_SEEN; __ZV_BAR_SEEN = b; } }",
      "fn __zv_is_new_bar() -> bool { unsafe { __ZV_NEW_BAR } }",
      // "HH:MM" or "HH:MM:SS" as seconds into the day.
      "fn __zv_time_of_day(t: &str, at: &str) -> i64 { let p: Vec<&str> = t.trim().split(':').collect(); let ok = "
      "(p.len() == 2 || p.len() == 3) && p.iter().all(|x| !x.is_empty() && x.len() <= 2 && x.bytes().all(|c| "
      "c.is_ascii_digit())); let n: Vec<i64> = if ok { p.iter().map(|x| x.parse::<i64>().unwrap_or(99)).collect() } "
      "else { Vec::new() }; if !ok || n[0] > 23 || n[1] > 59 || (n.len() == 3 && n[2] > 59) { "
      "__zv_fail(&format!(\"Time.InRange at {}: \\\"{}\\\" is not a time of day such as \\\"09:30\\\" or "
      "\\\"17:45:30\\\"\", at, t)); return -1; } n[0] * 3600 + n[1] * 60 + if n.len() == 3 { n[2] } else { 0 } }",
      // From `from` up to `to` (UTC), across midnight when `to` comes first.
      "fn __zv_in_range(from: &str, to: &str, at: &str) -> bool { let f = __zv_time_of_day(from, at); let t = "
      "__zv_time_of_day(to, at); if f < 0 || t < 0 { return false; } let now = (get_market_double(\"\", "
      "\"time_server\").max(0.0) as i64 / 1000) % 86400; if f <= t { now >= f && now < t } else { now >= f || now "
      "< t } }",
  };
  // Candles of another timeframe: one value (NaN past the oldest), or the
  // whole column oldest first, sized by a first call that writes nothing.
  w.push_back(forwarding_wrapper("host_series_value", "series_value_safe", "msg"));
  // The second call may report a different count from the first. Taking the smaller of the two
  // cuts unfilled zeros when fewer values arrive and never goes beyond the n slots allocated. A
  // first count of 0 gives an empty Vec.
  w.push_back(
      "fn series_values_safe(sym: &str, tf: &str, column: i32) -> Vec<f64> { unsafe { let n = "
      "host_series_values(sym.as_ptr(), sym.len(), tf.as_ptr(), tf.len(), column, std::ptr::null_mut(), 0); let mut "
      "v = vec![0.0f64; n]; let m = host_series_values(sym.as_ptr(), sym.len(), tf.as_ptr(), tf.len(), column, "
      "v.as_mut_ptr(), n); v.truncate(std::cmp::min(m, n)); v } }");
  // The suffix drives both names: "buy_limit" pairs host_trade_buy_limit with
  // trade_buy_limit_safe. Every text parameter of these imports is prefixed, so the bare name goes
  // unused here.
  for (const char* t : {"buy", "sell", "buy_limit", "sell_limit", "buy_stop", "sell_stop", "close",
                        "close_partial", "modify", "modify_order", "cancel_order", "cancel_all",
                        "close_all"})
    w.push_back(forwarding_wrapper(fmt::format("host_trade_{}", t), fmt::format("trade_{}_safe", t), "msg"));
  // Both kinds have the same five operations with the same signatures, so one loop emits them. A
  // new operation can join it only if kImports lists it for native and custom alike.
  for (const char* kind : {"native", "custom"}) {
    w.push_back(forwarding_wrapper(fmt::format("host_{}_source", kind), fmt::format("{}_source_safe", kind), "path"));
    w.push_back(forwarding_wrapper(fmt::format("host_{}_init", kind), fmt::format("{}_init_safe", kind), "msg"));
    // The import's text parameter is a bare `ptr`, so this argument really names the Rust
    // parameter: `val: &str`.
    w.push_back(forwarding_wrapper(fmt::format("host_{}_parameter", kind), fmt::format("{}_parameter_safe", kind), "val"));
    w.push_back(fetch_wrapper(kind));
    w.push_back(forwarding_wrapper(fmt::format("host_{}_bind", kind), fmt::format("{}_bind_safe", kind), "msg"));
  }
  // Exists for native alone. `feed_ptr` is `*mut f64` and therefore passes through as a raw
  // pointer, so the Rust caller has to keep that memory valid for the host.
  w.push_back(forwarding_wrapper("host_native_feed", "native_feed_safe", "msg"));
  // Unlike the wrappers in the loop above, the two calculate wrappers keep the `host_` prefix in
  // their own names, and emitted code has to call them by that longer name.
  w.push_back(forwarding_wrapper("host_native_calculate", "host_native_calculate_safe", "msg"));
  w.push_back(forwarding_wrapper("host_custom_calculate", "host_custom_calculate_safe", "msg"));
  // For positions the host itself searches by symbol, magic and direction, so plain forwarding is
  // enough. Orders and deals need the record walk further down.
  w.push_back(forwarding_wrapper("host_position_exists", "position_exists_safe", "msg"));
  w.push_back(forwarding_wrapper("host_position_count", "position_count_safe", "msg"));
  w.push_back(forwarding_wrapper("host_position_ticket", "position_ticket_safe", "msg"));
  w.push_back(forwarding_wrapper("host_position_avg_price", "position_avg_price_safe", "msg"));
  w.push_back(set_index_wrapper("position", pos));
  // Only stores the ticket: the host is not asked whether the position exists, and the result is
  // true for any value. Selecting -1 puts the state back to nothing selected.
  w.push_back(fmt::format("fn position_select_safe(ticket: i32) -> bool {{ unsafe {{ {} = ticket; }} true }}", pos));
  w.push_back(selected_number_wrapper("position_double_safe", "host_position_double", "f64", pos));
  w.push_back(text_result_wrapper("position_string_safe", "host_position_string", true, pos));
  w.push_back(selected_number_wrapper("position_int_safe", "host_position_int", "i32", pos));
  // Starts at -1, the same value that means "use the selection" in a read. It may follow the
  // functions that use it, since Rust items can be declared in any order.
  w.push_back(fmt::format("static mut {}: i32 = -1;", pos));
  w.push_back("fn order_count_safe() -> i32 { unsafe { host_order_count() } }");
  // Orders keep their selection in a static of their own, so selecting an order leaves the
  // selected position and deal untouched.
  w.push_back(set_index_wrapper("order", ord));
  w.push_back(selected_number_wrapper("order_double_safe", "host_order_double", "f64", ord));
  w.push_back(text_result_wrapper("order_string_safe", "host_order_string", true, ord));
  w.push_back(selected_number_wrapper("order_int_safe", "host_order_int", "i32", ord));
  w.push_back(fmt::format("static mut {}: i32 = -1;", ord));
  w.push_back(fmt::format("fn order_select_safe(ticket: i32) -> bool {{ unsafe {{ {} = ticket; }} true }}", ord));
  // No host call finds an order or a deal by symbol, magic and direction:
  // the records are walked here through the per-record reads.
  w.push_back(
      "fn __zv_record_matches(sym: &str, magic: f64, dir: i32, rec_sym: String, rec_magic: f64, rec_dir: i32) -> bool "
      "{ (sym.is_empty() || rec_sym == sym) && (magic < 0.0 || rec_magic == magic) && (dir < 0 || rec_dir == dir) }");
  // Returns the first match in the host's index order, or -1 when there is none. An empty symbol,
  // a negative magic or a negative direction matches anything, so ("", -1.0, -1) accepts the first
  // order. The search leaves the selected order as it was, because it reads each record by its
  // explicit ticket.
  w.push_back(
      "fn order_ticket_safe(sym: &str, magic: f64, dir: i32) -> i32 { unsafe { let n = host_order_count(); for i in "
      "0..n { let t = host_order_get_ticket(i); if __zv_record_matches(sym, magic, dir, order_string_safe(t, "
      "\"symbol\"), order_int_safe(t, \"magic\") as f64, order_int_safe(t, \"direction\")) { return t; } } -1 } }");
  // Deals repeat the pattern of orders: reads that resolve -1, a set-index, a select that stores
  // without asking, and a static that starts at -1.
  w.push_back(selected_number_wrapper("deal_double_safe", "host_deal_double", "f64", deal));
  w.push_back(text_result_wrapper("deal_string_safe", "host_deal_string", true, deal));
  w.push_back(selected_number_wrapper("deal_int_safe", "host_deal_int", "i32", deal));
  w.push_back(set_index_wrapper("deal", deal));
  w.push_back(fmt::format("fn deal_select_safe(ticket: i32) -> bool {{ unsafe {{ {} = ticket; }} true }}", deal));
  w.push_back(fmt::format("static mut {}: i32 = -1;", deal));
  // The most recent matching deal of the whole history.
  w.push_back(
      "fn deal_ticket_safe(sym: &str, magic: f64, dir: i32) -> i32 { let list = history_deals_safe(0, u64::MAX, "
      "magic, sym); for &t in list.iter().rev() { if __zv_record_matches(sym, magic, dir, deal_string_safe(t, "
      "\"symbol\"), deal_int_safe(t, \"magic\") as f64, deal_int_safe(t, \"direction\")) { return t; } } -1 }");
  // deal_ticket_safe above walks this list from its end, so it considers at most the 1024 tickets
  // one call can return.
  w.push_back(history_wrapper("deals"));
  w.push_back(history_wrapper("orders"));
  // The oldest and the newest deal of the history, by index (the ticket
  // list of one host call is capped). Each becomes the selected deal, so the
  // Deal reads that follow it answer for it.
  w.push_back(fmt::format(
      "fn deal_first_safe() -> i32 {{ unsafe {{ let t = host_deal_get_ticket(0); {} = t; t }} }}", deal));
  // Finds the last valid index without a count, relying on a negative ticket for indexes past the
  // end. `lo` is the number of deals known to exist. With 5 deals, probes at indexes 0, 1 and 3
  // succeed and 7 fails, leaving lo = 4 and hi = 7; index 5 then fails, index 4 succeeds, and the
  // ticket at index 4 is returned. `mid` rounds up, as otherwise `lo = mid` could repeat forever.
  // The doubling saturates, so it cannot overflow i32. With no deals the result and the selection
  // are both -1.
  w.push_back(fmt::format(
      "fn deal_last_safe() -> i32 {{ unsafe {{ let (mut lo, mut p): (i32, i32) = (0, 1); while p <= (1 << 30) && "
      "host_deal_get_ticket(p - 1) >= 0 {{ lo = p; p = p.saturating_mul(2); }} let mut hi = if p > (1 << 30) {{ lo }} "
      "else {{ p - 1 }}; while lo < hi {{ let mid = lo + (hi - lo + 1) / 2; if host_deal_get_ticket(mid - 1) >= 0 {{ "
      "lo = mid; }} else {{ hi = mid - 1; }} }} let t = if lo == 0 {{ -1 }} else {{ host_deal_get_ticket(lo - 1) }}; "
      "{} = t; t }} }}",
      deal));
  // These imports take a bare `ptr`, so here "msg" does become the parameter name, as in `fn
  // print_safe(msg: &str)`.
  for (const char* o : {"sound", "alert", "notify", "print"})
    w.push_back(forwarding_wrapper(fmt::format("host_{}", o), fmt::format("{}_safe", o), "msg"));
  // Parameter order follows the table, with the numbers ahead of the symbol:
  // `symbol_to_lots_safe(money: f64, sl: f64, sym: &str)`.
  for (const char* s : {"symbol_to_lots", "symbol_to_pips", "symbol_to_price", "symbol_to_currency",
                        "normalize_volume", "normalize_price", "symbol_can_trade"})
    w.push_back(forwarding_wrapper(fmt::format("host_{}", s), fmt::format("{}_safe", s), "msg"));
  // Uses the buffer form without a ticket, so environment texts are also cut at 128 bytes.
  w.push_back(text_result_wrapper("env_string", "host_env_string", false, ""));
  for (const auto& line : w) emit_line(g, line);
  emit_line(g, "");

  // Goes through emit_text because the runtime is one literal of many lines, whereas the wrappers
  // are already single lines.
  emit_text(g, kRuntime);
  g.indent_level = saved;
}

// The prelude does not include the heap, so a module gets it only through this call. Like the
// prelude, it is written at column zero and the caller's indent is put back afterwards.
void emit_module_heap(RustGenerator& g) {
  const std::size_t saved = g.indent_level;
  g.indent_level = 0;
  emit_text(g, kHeap);
  g.indent_level = saved;
}

}  // namespace zz::codegen
