// Expression emission: literals, names, operators, indexing, assignments and
// the numeric conversions, all decided by the checker's types.
#include <fmt/format.h>
#include <map>
#include <fmt/ranges.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "dsl/rustengine/generator/expr_internal.hpp"

namespace zz::codegen {

namespace d = zz::dsl;
namespace te = semantic::texpr;
using std::unexpected;

// These kinds share one set of conversions in emit_cast, with i32 as the whole-number form. Bool
// and Datetime stay out because they need conversions of their own; a caller that wants them too
// uses int_like_or_bool.
bool int_like(const ZuveType& t) {
  return t.is(TypeKind::Int) || t.is(TypeKind::Enum) || t.is(TypeKind::Signal) ||
         t.is(TypeKind::Position) || t.is(TypeKind::Order);
}
bool int_like_or_bool(const ZuveType& t) {
  return int_like(t) || t.is(TypeKind::Bool) || t.is(TypeKind::Datetime);
}
bool sequence(const ZuveType& t) {
  return t.is(TypeKind::Array) || t.is(TypeKind::Vector) || t.is(TypeKind::Series);
}
bool text_type(const ZuveType& t) {
  return t.is(TypeKind::String) || t.is(TypeKind::Color) || t.is(TypeKind::Timeframe);
}
std::string lower(std::string_view s) {
  std::string o(s);
  // Changes ASCII letters alone, so the result does not depend on the locale and bytes of
  // multi-byte characters pass through untouched.
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// Removes enclosing pairs one at a time, as long as the first bracket is closed by the very last
// one. `((a + b))` becomes `a + b`, but `(a) + (b)` stays as it is, because the depth is back at 0
// after its third character.
std::string strip_outer_parens(std::string_view text) {
  std::string_view t = text;
  while (t.size() >= 2 && t.front() == '(' && t.back() == ')') {
    int depth = 0;
    bool closes_at_end = true;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '(') ++depth;
      else if (t[i] == ')') {
        --depth;
        if (depth == 0 && i + 1 < t.size()) {
          closes_at_end = false;
          break;
        }
      }
    }
    if (!closes_at_end) break;
    t = t.substr(1, t.size() - 2);
  }
  return std::string(t);
}

// Whether `x as T` (or `x.method()`) applies to the whole of x: a number,
// a bracketed text, or a chain of names, calls and indexes with nothing
// outside brackets and quotes that could bind looser.
bool cast_safe(std::string_view x) {
  if (x.empty()) return false;
  // Stripping changes the text only if its first and last brackets belong together, so a
  // difference proves that x is enclosed as a whole. `(a) + (b)` comes back unchanged and is then
  // refused by the test of the first letter.
  if (x.front() == '(' && strip_outer_parens(x) != x) return true;
  // A minus sign with nothing after it is made of permitted characters but is no number, hence the
  // length check.
  if (x.find_first_not_of("-0123456789.") == std::string_view::npos) return x.front() != '-' || x.size() > 1;
  const unsigned char first = static_cast<unsigned char>(x.front());
  if (!(std::isalpha(first) || first == '_')) return false;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const char c = x[i];
    if (quoted) {
      // Steps over the escaped character, so that `\"` inside a literal does not end the quoted
      // part.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '(' || c == '[') ++depth;
    else if (c == ')' || c == ']') --depth;
    else if (depth == 0 && !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '#' || c == '!'))
      return false;
  }
  // A bracket or quote left open means the text is no complete expression, so it is reported as
  // needing brackets.
  return depth == 0 && !quoted;
}
std::string operand(std::string_view x) {
  return cast_safe(x) ? std::string(x) : fmt::format("({})", x);
}

// Gives the Rust text that turns a value of type `from` into type `to`. Pairs without a rule,
// equal types among them, return x unchanged, so callers may pass any value through here. Apart
// from that and from whole-number literals, results come bracketed and can be put into a larger
// expression as they are. Bools go through an `if`, since Rust has no cast from bool to f64.
std::string emit_cast(std::string_view x, const ZuveType& from, const ZuveType& to) {
  const bool digits = !x.empty() && x.find_first_not_of("0123456789-") == std::string_view::npos;
  if (to.is(TypeKind::Int)) {
    if (from.is(TypeKind::Bool)) return fmt::format("(if {} {{ 1 }} else {{ 0 }})", x);
    if (from.is(TypeKind::Datetime)) return fmt::format("({} as i32)", operand(x));
  }
  if (to.is(TypeKind::Double)) {
    if (from.is(TypeKind::Bool)) return fmt::format("(if {} {{ 1.0 }} else {{ 0.0 }})", x);
    if (int_like(from) || from.is(TypeKind::Datetime)) {
      // A literal is rewritten instead of cast: the text `5` becomes `5.0`, and `-3` becomes
      // `-3.0`.
      if (digits) return fmt::format("{}.0", x);
      return fmt::format("({} as f64)", operand(x));
    }
    if (from.is(TypeKind::Unknown) || from.is(TypeKind::Error)) return fmt::format("({} as f64)", operand(x));
  }
  // An Int target gets here too when its source is a Double, because the block for Int above
  // handles Bool and Datetime sources alone. Rust's cast cuts the fraction off, turns NaN into 0
  // and stops at the limits of i32.
  if (int_like(to)) {
    if (from.is(TypeKind::Double)) return fmt::format("({} as i32)", operand(x));
    if (from.is(TypeKind::Bool)) return fmt::format("(if {} {{ 1 }} else {{ 0 }})", x);
    if (from.is(TypeKind::Datetime)) return fmt::format("({} as i32)", operand(x));
  }
  if (to.is(TypeKind::Datetime)) {
    if (from.is(TypeKind::Double) || int_like(from)) return fmt::format("({} as u64)", operand(x));
    if (from.is(TypeKind::Bool)) return fmt::format("(if {} {{ 1u64 }} else {{ 0u64 }})", x);
  }
  return std::string(x);
}

// Writes a literal in the form its checked type needs. For whole numbers and times the limits are
// tested before the C++ conversion, since converting a double outside the target's range is
// undefined behaviour. The fraction is cut off toward zero, so 2.9 gives `2` and -2.9 gives `-2`;
// NaN gives zero.
std::string number_text(double v, const ZuveType& ty) {
  if (int_like(ty)) {
    if (std::isnan(v)) return "0";
    if (v >= 2147483647.0) return "2147483647";
    if (v <= -2147483648.0) return "-2147483648";
    return fmt::format("{}", static_cast<std::int32_t>(v));
  }
  if (ty.is(TypeKind::Datetime)) {
    // Times are unsigned, so a negative value becomes 0. The upper limit, written as a double,
    // rounds to 2 to the power of 64, and `>=` therefore catches the first value that no longer
    // fits.
    if (std::isnan(v) || v <= 0) return "0u64";
    if (v >= 18446744073709551615.0) return "18446744073709551615u64";
    return fmt::format("{}u64", static_cast<std::uint64_t>(v));
  }
  if (std::isnan(v)) return "f64::NAN";
  if (std::isinf(v)) return v > 0 ? "f64::INFINITY" : "f64::NEG_INFINITY";
  std::string s = fmt::format("{}", v);
  // Without a point or an exponent Rust would read the literal as an integer, and an f64 place
  // would refuse it: `3` becomes `3.0`, while `1e+20` is left alone.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

namespace {

bool is_chart_slice_call(const RustGenerator& g, const TypedExpression& e) {
  std::string n;
  if (auto* f = e.as<te::FunctionCall>(); f && f->args.empty()) n = f->name;
  else if (auto* id = e.as<te::Identifier>()) n = id->name;
  else return false;
  // A local or a function parameter of the same name hides the chart's series, so the name then
  // means an ordinary value.
  if (g.find_local(n) || g.function_param_types.count(n)) return false;
  const std::string l = lower(n);
  return l == "close" || l == "closes" || l == "open" || l == "opens" || l == "high" || l == "highs" ||
         l == "low" || l == "lows" || l == "volume" || l == "volumes" || l == "vol";
}

}  // namespace

// A sequence value taken into a place of its own is copied, never moved or
// aliased.
std::string owned_sequence(const RustGenerator& g, const TypedExpression& e, std::string text) {
  if (!sequence(e.ty)) return text;
  // Both kinds emit a fresh vector, so a copy would be wasted. Names, fields, series and the
  // chart's own slices refer to data that lives on elsewhere, and these get `.to_vec()` below.
  if (e.is<te::ArrayLiteral>() || e.is<te::NewArray>()) return text;
  if (e.ty.is(TypeKind::Series) || is_chart_slice_call(g, e) || e.is<te::Identifier>() ||
      e.is<te::MemberAccess>())
    return fmt::format("{}.to_vec()", operand(text));
  return text;
}

// Converts element by element when source and target are both sequences of known but different
// element types. In the other cases there is nothing to convert, and the value is handed to
// owned_sequence, which decides about copying alone.
GenText sequence_as(RustGenerator& g, const TypedExpression& e, std::string text, const ZuveType& target) {
  if (!(target.is(TypeKind::Array) || target.is(TypeKind::Vector)) || target.elements.empty() || !sequence(e.ty) ||
      e.ty.elements.empty() || e.ty.element() == target.element())
    return owned_sequence(g, e, std::move(text));
  const ZuveType& el = target.element();
  // A literal is emitted again from its items, and `text` is dropped, so that each item is cast
  // straight from its own type to the target's. Whole numbers `[1, 2]` assigned to a list of
  // doubles give `vec![1.0, 2.0]` rather than a vector that is built and then mapped.
  if (auto* lit = e.as<te::ArrayLiteral>()) {
    std::vector<std::string> parts;
    for (const auto& item : lit->elements) {
      auto t = emit_expression(g, item);
      if (!t) return t;
      parts.push_back(emit_cast(*t, item.ty, el));
    }
    return fmt::format("vec![{}]", fmt::join(parts, ", "));
  }
  // The pattern `&__zv_x` copies each element out of the borrowed sequence, so this form needs
  // elements that are Copy in Rust. The element type is spelled out because `collect` cannot infer
  // it on its own.
  return fmt::format("{}.iter().map(|&__zv_x| {}).collect::<Vec<{}>>()", operand(text),
                     emit_cast("__zv_x", e.ty.element(), el), rust_type_name(g, el));
}

// Takes a time in milliseconds and builds a Rust block that formats the time of day. For 3723000
// the seconds are 3723, the hour is 1, the minute is 62 % 60 = 2 and the second is 3, which gives
// `01:02:03`. The doubled braces are fmt's escapes and come out single.
std::string time_of_day(std::string_view x) {
  return fmt::format(
      "{{ let __zv_ts = ({}) as u64 / 1000; let __zv_h = (__zv_ts / 3600) % 24; let __zv_m = (__zv_ts / 60) % 60; "
      "let __zv_sec = __zv_ts % 60; format!(\"{{:02}}:{{:02}}:{{:02}}\", __zv_h, __zv_m, __zv_sec) }}",
      x);
}

// Text of a value in the to_string rules.
std::string as_text(std::string_view x, const ZuveType& t) {
  // Texts are passed through without a `format!`, so the result may be a borrowed or an owned
  // text, depending on what x is. Kinds with no rule here fall back to Rust's debug form, which
  // needs a type that implements Debug.
  if (text_type(t)) return std::string(x);
  if (t.is(TypeKind::Double)) return fmt::format("format!(\"{{:.5}}\", {})", x);
  if (int_like(t) || t.is(TypeKind::Bool)) return fmt::format("format!(\"{{}}\", {})", x);
  if (t.is(TypeKind::Datetime)) return time_of_day(x);
  return fmt::format("format!(\"{{:?}}\", {})", x);
}

// ---------------------------------------------------------------- names

std::optional<std::string> indicator_reference(std::string_view n) {
  const auto dot = n.find('.');
  // Refuses a name without a dot and one that ends in its first dot, such as `i.`, so the module
  // path is never built from an empty name.
  if (dot == std::string_view::npos || dot + 1 >= n.size()) return std::nullopt;
  const std::string head = lower(n.substr(0, dot));
  if (head != "i" && head != "indi") return std::nullopt;
  return native_module_path(n.substr(dot + 1));
}

bool is_timeframe_constant(std::string_view n) {
  static const std::set<std::string, std::less<>> kFrames = {
      "M1", "M2", "M3", "M4", "M5", "M6", "M8", "M10", "M12", "M15", "M20", "M30", "H1", "H2", "H3", "H4",
      "H6", "H8", "H12", "D1", "D2", "D3", "D4", "D5", "W1", "W2", "W3", "MN", "MO2", "MO3", "MO4", "MO6"};
  // The match is exact in case, so `h1` is no timeframe. The transparent comparator lets the set
  // be searched with a string_view without making a string.
  return kFrames.count(n) > 0;
}


// The option constants of the indicator catalogue: the ordinals the built-in
// indicators read for a price source, an average kind and a pivot setting.
std::optional<int> option_constant(std::string_view lowered) {
  // The keys are lowercase, so the caller lowers the name first: `MA.EMA` is looked up as `ma.ema`
  // and gives 1. Ordinals repeat between the groups and mean something only together with the
  // option they are passed for.
  static const std::map<std::string, int, std::less<>> kOptions = {
      {"price.close", 0},       {"price.open", 1},      {"price.high", 2},    {"price.low", 3},
      {"price.median", 4},      {"price.typical", 5},   {"price.weighted", 6}, {"ma.sma", 0},
      {"ma.ema", 1},            {"ma.wma", 2},          {"ma.hma", 3},        {"ma.dema", 4},
      {"ma.tema", 5},           {"ma.tma", 6},          {"pivot.traditional", 0}, {"pivot.fibonacci", 1},
      {"pivot.woodie", 2},      {"pivot.daily", 0},     {"pivot.weekly", 1},  {"pivot.monthly", 2}};
  auto it = kOptions.find(lowered);
  if (it == kOptions.end()) return std::nullopt;
  return it->second;
}

// Resolves a name by trying its meanings in a fixed order, and the first match wins. A local hides
// everything else; a global hides the fixed names and the timeframe constants; option constants,
// namespace members and plain identifiers follow. Moving one of these steps changes what a
// program's own variable means when it shares a name with a built-in.
GenText emit_identifier(RustGenerator& g, const std::string& n, const ZuveType& ty, bool place) {
  // Rust would move a non-Copy value out of its variable on a plain read, and a later use of the
  // variable would not compile. The clone prevents that, unless the caller only reads the value in
  // place.
  auto value_of_local = [&](std::string rust) -> std::string {
    if (!place && (text_type(ty) || ty.is(TypeKind::Array) || ty.is(TypeKind::Vector) ||
                   ty.is(TypeKind::Custom)))
      return rust + ".clone()";
    return rust;
  };
  if (auto local = g.find_local(n)) return value_of_local(*local);

  static const std::vector<std::pair<std::vector<std::string>, std::string>> fixed = {
      {{"low", "Low", "lows"}, "low()"},
      {{"high", "High", "highs"}, "high()"},
      {{"open", "Open", "opens"}, "open()"},
      {{"close", "Close", "closes"}, "close()"},
      {{"time", "Time", "times"}, "time()"},
      {{"vol", "volume", "Volume", "volumes"}, "volume()"},
      {{"this"}, "self"},
      {{"Point"}, "get_point()"},
      {{"Digits"}, "get_digits()"},
      {{"Symbol"}, "env_string(\"symbol\")"},
      {{"Timeframe"}, "env_string(\"timeframe\")"},
      {{"Chart.resume_index"}, "get_resume_index()"},
  };
  // The fixed names are spelled in particular cases, and a global with the same name takes
  // precedence, so this table is skipped for it.
  if (!g.state_slot(n)) {
    for (const auto& [names, text] : fixed)
      for (const auto& name : names)
        if (name == n) return text;
  }
  const std::string l = lower(n);
  if (!g.state_slot(n)) {
    // A built-in indicator named as a value is its bridge id; a timeframe
    // constant is its own name.
    if (auto ref = indicator_reference(n); ref && text_type(ty)) return quoted(*ref) + std::string(".to_string()");
    if (ty.is(TypeKind::Timeframe)) {
      // The prefix is tested on the lowered copy but cut from the original, since the constants
      // are matched by case: `Timeframe.H1` loses 10 characters and leaves `H1`.
      const std::string tf = l.starts_with("timeframe.") ? n.substr(10) : n;
      if (is_timeframe_constant(tf)) return quoted(tf) + std::string(".to_string()");
    }
  }
  // An indicator reference has a value where a text is expected, which was dealt with above. What
  // is left here has no form as a number or another value, so generation fails with a message.
  if (n.find('.') != std::string::npos && (l.starts_with("i.") || l.starts_with("indi.")))
    return unexpected(fmt::format("Indicator reference '{}' cannot be generated here", n));

  if (auto slot = g.state_slot(n)) {
    const StateVariable& v = g.state_variables[*slot];
    // While the globals have local copies, a read uses the copy; otherwise the value is loaded
    // from its slot. assignment_statement follows the same flag when writing, so reads and writes
    // must agree on it.
    if (g.state_locals_bound) return value_of_local(rust_identifier(n));
    return state_load_text(g, *slot, v);
  }
  if (auto c = option_constant(l)) return fmt::format("{}i32", *c);
  if (auto dot = n.find('.'); dot != std::string::npos) {
    static const std::set<std::string> ns = {"log", "env", "deal", "time", "side", "trade", "order", "symbol",
                                             "account", "history", "position", "terminal", "ordertype"};
    // A member of a known namespace that is written without brackets is treated as a built-in call
    // with no arguments.
    if (ns.count(l.substr(0, dot))) return emit_builtin_call(g, n, {});
    return unexpected(fmt::format("'{}' has no Rust form", n));
  }
  if (l == "symbol" || l == "_symbol") return std::string("env_string(\"symbol\")");
  if (l == "timeframe") return std::string("env_string(\"timeframe\")");
  if (ty.is(TypeKind::Namespace) || l == "log" || l == "env" || l == "deal" || l == "time" || l == "trade" ||
      l == "order" || l == "array" || l == "account" || l == "history" || l == "position" || l == "terminal")
    return unexpected(fmt::format("'{}' is a namespace and has no value of its own", n));
  // The name of a result is replaced by the variable that owns it.
  if (auto it = g.result_owners.find(n); it != g.result_owners.end()) return rust_identifier(it->second);
  return value_of_local(rust_identifier(n));
}

// ---------------------------------------------------------------- assignments

// The Rust place a ZUVE assignment target text names, and whether it is the
// slot of a global reached through the grid.
struct Place {
  std::string text;
  std::optional<std::size_t> slot;  // set for a whole global
};

// Resolves the part before the first dot as a local, as `this` or as a plain identifier, and then
// passes each following field name through rust_identifier separately. The dots themselves must
// not go through it. No slot of a global is consulted here, so callers deal with globals reached
// through the grid first.
GenText place_of(RustGenerator& g, const std::string& target) {
  std::string t = target;
  while (t.starts_with("mut ")) t.erase(0, 4);
  const auto dot = t.find('.');
  const std::string base = t.substr(0, dot);
  std::string text;
  if (auto local = g.find_local(base)) text = *local;
  else if (base == "this") text = "self";
  else text = rust_identifier(base);
  if (dot != std::string::npos) {
    std::string rest = t.substr(dot + 1);
    std::size_t pos = 0;
    while (pos <= rest.size()) {
      const auto next = rest.find('.', pos);
      // On the last field `next` is npos, and the resulting huge count makes substr take all that
      // remains before the loop ends.
      text += "." + rust_identifier(rest.substr(pos, next - pos));
      if (next == std::string::npos) break;
      pos = next + 1;
    }
  }
  return text;
}

// `target = value` as a statement (no trailing semicolon), the value already
// of the target's type.
GenText assignment_statement(RustGenerator& g, const std::string& target, const ZuveType& target_ty,
                             const std::string& value) {
  std::string t = target;
  while (t.starts_with("mut ")) t.erase(0, 4);
  // A local of the same name hides the global, and then a plain assignment is enough.
  if (!g.find_local(t)) {
    if (auto slot = g.state_slot(t)) {
      const StateVariable& v = g.state_variables[*slot];
      const std::string name = rust_identifier(t);
      // With local copies in use, both places have to be written: first the copy, so later reads
      // see the new value, then the slot from that copy. An empty store text means there is no
      // slot write, and the assignment to the copy stands alone.
      if (g.state_locals_bound) {
        std::string store = state_store_text(*slot, v, name);
        if (store.empty()) return fmt::format("{} = {}", name, value);
        // Drops the last character of the store text, its closing semicolon, because this function
        // returns statements without one.
        store.pop_back();
        return fmt::format("{} = {}; {}", name, value, store);
      }
      std::string store = state_store_text(*slot, v, "__zv_v");
      if (store.empty()) return unexpected(fmt::format("Global '{}' cannot be written here", t));
      store.pop_back();
      // The value is put into a typed temporary first, so its text appears once, however often the
      // store text uses the name, and Rust checks it against the global's type.
      return fmt::format("{{ let __zv_v: {} = {}; {}; }}", rust_type_name(g, v.ty), value, store);
    }
  }
  auto p = place_of(g, t);
  if (!p) return p;
  (void)target_ty;
  return fmt::format("{} = {}", *p, value);
}

// Emits the value, converts it to the type of its destination and writes it. An element or field
// reached through `place` is assigned directly; a named target goes on to assignment_statement,
// which knows about globals. The conversion has to come first, since that function takes the value
// as already fitting.
GenText emit_assign_statement(RustGenerator& g, const te::Assign& a, const ZuveType& ty) {
  if (a.place) {
    // A field of an element: written where it is read, the value cast to the field's type.
    auto p = emit_value(g, *a.place, true);
    if (!p) return p;
    auto v = emit_expression(g, *a.value);
    if (!v) return v;
    std::string c = emit_cast(*v, a.value->ty, a.place->ty);
    if (sequence(a.place->ty)) {
      auto conv = sequence_as(g, *a.value, c, a.place->ty);
      if (!conv) return conv;
      c = *conv;
    }
    return fmt::format("{} = {}", *p, c);
  }
  std::string t = a.target;
  while (t.starts_with("mut ")) t.erase(0, 4);
  ZuveType target_ty = ty;
  // For a global the declared type decides the conversion, not the type the checker gave the
  // assignment expression.
  if (!g.find_local(t))
    if (auto slot = g.state_slot(t)) target_ty = g.state_variables[*slot].ty;
  auto v = emit_expression(g, *a.value);
  if (!v) return v;
  // A single value assigned to a whole list fills it and keeps its length: 0 assigned to a list of
  // doubles named `a` gives `a.fill(0.0)`. Without a known element type, double is assumed.
  if ((target_ty.is(TypeKind::Array) || target_ty.is(TypeKind::Vector)) && !sequence(a.value->ty)) {
    auto p = place_of(g, t);
    if (!p) return p;
    const ZuveType el = target_ty.elements.empty() ? ZuveType::double_() : target_ty.element();
    return fmt::format("{}.fill({})", *p, emit_cast(*v, a.value->ty, el));
  }
  std::string c = emit_cast(*v, a.value->ty, target_ty);
  // The scalar cast leaves a sequence as it was; its elements are converted, or the sequence
  // copied, in this second step.
  if (target_ty.is(TypeKind::Array) || target_ty.is(TypeKind::Vector)) {
    auto conv = sequence_as(g, *a.value, c, target_ty);
    if (!conv) return conv;
    c = *conv;
  }
  return assignment_statement(g, t, target_ty, c);
}

// Rust's assignment has the value `()`, so an assignment used as a value becomes a block: the
// statement, then a read of the same target as the block's result.
GenText emit_assign_expression(RustGenerator& g, const te::Assign& a, const ZuveType& ty) {
  auto s = emit_assign_statement(g, a, ty);
  if (!s) return s;
  if (a.place) {
    auto p = emit_value(g, *a.place, true);
    if (!p) return p;
    const bool copy = !(text_type(ty) || sequence(ty) || ty.is(TypeKind::Custom));
    return fmt::format("{{ {}; {}{} }}", *s, *p, copy ? "" : ".clone()");
  }
  std::string t = a.target;
  while (t.starts_with("mut ")) t.erase(0, 4);
  // The block yields the assigned value, read back from its place.
  if (!g.find_local(t) && g.state_slot(t) && !g.state_locals_bound) {
    // Without a local copy there is no variable to read back, so the block loads the global from
    // the slot it has just stored to.
    const auto slot = *g.state_slot(t);
    return fmt::format("{{ {}; {} }}", *s, state_load_text(g, slot, g.state_variables[slot]));
  }
  auto p = place_of(g, t);
  if (!p) return p;
  // Copy values can be read out directly. Texts, sequences and custom types are cloned, because
  // the block would otherwise move the value out of the variable just assigned.
  const bool copy = !(text_type(ty) || sequence(ty) || ty.is(TypeKind::Custom));
  return fmt::format("{{ {}; {}{} }}", *s, *p, copy ? "" : ".clone()");
}

// ---------------------------------------------------------------- main switch

namespace {

// The name a failed index gives its list: a variable's or a field's, else
// none.
std::string list_name(const TypedExpression& target) {
  if (auto* id = target.as<te::Identifier>()) return id->name;
  // Builds dotted names from the object outward: indexing `a.b` reports the list as `a.b`. If the
  // object has no name, as with a call's result, the field goes unnamed as well.
  if (auto* m = target.as<te::MemberAccess>()) {
    const std::string object = list_name(*m->object);
    if (!object.empty()) return object + "." + m->member;
  }
  return {};
}

// The index of an element as the module checks it: the value, the list's
// name and the program's line, for the words of an index past either end.
std::string checked_index(const RustGenerator& g, std::string_view name, const std::string& index) {
  const auto line = g.statement_position ? g.statement_position->first : 0;
  return fmt::format("__ZvIx(({}) as i64, {}, {})", index, quoted(name), line);
}
std::string checked_index(const RustGenerator& g, const TypedExpression& target, const std::string& index) {
  return checked_index(g, list_name(target), index);
}

// Adds an index to the text of its target. The target has been emitted by the caller; the index is
// emitted here, and on failure the text must be given up, as it may be half built.
GenStatus index_link(RustGenerator& g, const te::Index& x, const ZuveType& ty, bool place, ChainText& t) {
  if (t.is_number()) return unexpected(fmt::format("Cannot index into scalar literal: {}", t.str()));
  auto i = emit_expression(g, *x.index);
  if (!i) return unexpected(i.error());
  // An index binds tighter than an operator and cannot simply follow a block, so a text with a
  // space or a brace is bracketed first: without that, `a + b` would have just its `b` indexed.
  if (t.has_brace_or_space()) t.wrap("(", ")");
  // An index past either end of a list of tickets is "no such item" (the
  // ticket -1, as the host answers past the end), not a trap: no open
  // position is an ordinary state for a strategy.
  if (!ticket_list_namespace(g, *x.target).empty()) {
    // A negative index fails the conversion to usize and becomes usize::MAX, for which `get` finds
    // nothing. Both ends of the list thus lead to the same `unwrap_or(-1)`, with no separate test
    // of the sign.
    t.append(fmt::format(".get(<usize as std::convert::TryFrom<i64>>::try_from(({}) as i64).unwrap_or(usize::MAX))"
                         ".copied().unwrap_or(-1)",
                         *i));
    return {};
  }
  t.append(fmt::format("[{}]", checked_index(g, *x.target, *i)));
  // Rust does not let a non-Copy element be moved out of a vector by index, so it is cloned,
  // unless the caller only reads it where it is.
  if (!place && (text_type(ty) || sequence(ty) || ty.is(TypeKind::Custom))) t.append(".clone()");
  return {};
}

GenStatus call_index_link(RustGenerator& g, const te::CallIndex& x, ChainText& t) {
  auto a = emit_expression(g, *x.argument);
  if (!a) return unexpected(a.error());
  // A list of tickets read newest first: an offset past either end is no
  // such item, as an index past it is.
  if (!ticket_list_namespace(g, *x.callee).empty()) {
    // The filter on the length has to come before the subtraction, which would underflow for a
    // larger offset. With three tickets, offset 0 reads index 2 and offset 2 reads index 0, while
    // offset 3 is filtered out and yields -1.
    t.wrap("{ let __zv_seq = &",
           fmt::format("; <usize as std::convert::TryFrom<i64>>::try_from(({}) as i64).ok().filter(|&__zv_k| __zv_k < "
                       "__zv_seq.len()).map(|__zv_k| __zv_seq[__zv_seq.len() - 1 - __zv_k]).unwrap_or(-1) }}",
                       *a));
    return {};
  }
  const ZuveType& cty = x.callee->ty;
  // The element type decides the default that stands in when `get` finds nothing. Double is
  // assumed where the callee is no sequence or has no known element type.
  const ZuveType el = (sequence(cty) && !cty.elements.empty()) ? cty.element() : ZuveType::double_();
  t.wrap("{ let __zv_seq = &",
         fmt::format("; __zv_seq.get(series_index(__zv_seq.len(), ({}) as i32)).cloned().unwrap_or({}) }}", *a,
                     default_value_text(g, el)));
  return {};
}

GenText emit_chain(RustGenerator& g, const TypedExpression& e, bool place);
GenStatus unary_link(RustGenerator& g, const te::Unary& u, const ZuveType& ty, ChainText& t);

// The object of a postfix link that is emitted before the link itself; a
// method of a namespace names its object instead.
const TypedExpression* link_object(const TypedExpression& e) {
  if (auto* x = e.as<te::MemberAccess>()) return x->object.get();
  // A namespace is no value and has no text to put a link on, so a chain ends here and the method
  // call is emitted as a whole.
  if (auto* x = e.as<te::MethodCall>()) return x->object->ty.is(TypeKind::Namespace) ? nullptr : x->object.get();
  if (auto* x = e.as<te::Index>()) return x->target.get();
  if (auto* x = e.as<te::CallIndex>()) return x->callee.get();
  if (auto* x = e.as<te::Unary>()) return x->operand.get();
  return nullptr;
}

bool is_link(const TypedExpression& e) {
  // These are the five kinds that link_object can return an object for. emit_chain relies on the
  // two lists agreeing: what is none of the first four kinds is taken there to be a unary.
  return e.is<te::MemberAccess>() || e.is<te::MethodCall>() || e.is<te::Index>() || e.is<te::CallIndex>() ||
         e.is<te::Unary>();
}

// An increment or a decrement.
bool is_step(const TypedExpression& e) {
  const auto* u = e.as<te::Unary>();
  // Tests by exclusion, so an operator added to the enumeration counts as a step until it is named
  // here.
  return u && u->op != d::UnaryOperator::Plus && u->op != d::UnaryOperator::Minus && u->op != d::UnaryOperator::Not;
}

}  // namespace

// Emits any expression by its kind, with `place` telling whether the value is just read where it
// is. Every failure is passed up as it is, so the first error ends the emission.
GenText emit_value(RustGenerator& g, const TypedExpression& e, bool place) {
  const ZuveType& ty = e.ty;
  // Two or more links in a row go to the loop in emit_chain, which keeps a long chain from
  // recursing once per link. A single link is handled further down. emit_chain comes back here
  // with a lowest link whose object is no link, so the two cannot call each other endlessly.
  if (const TypedExpression* object = link_object(e); object && is_link(*object)) return emit_chain(g, e, place);
  if (auto* x = e.as<te::Number>()) return number_text(x->value, ty);
  if (auto* x = e.as<te::Boolean>()) {
    if (ty.is(TypeKind::Double)) return std::string(x->value ? "1.0" : "0.0");
    return std::string(x->value ? "true" : "false");
  }
  if (auto* x = e.as<te::StringLiteral>()) {
    const std::string lit = rust_text(x->value, TextUse::StringLiteral);
    // String values are owned in the generated code, so a text type gets `.to_string()`; for any
    // other type the bare literal is left.
    return text_type(ty) ? lit + ".to_string()" : lit;
  }
  if (auto* x = e.as<te::Identifier>()) return emit_identifier(g, x->name, ty, place);
  if (auto* x = e.as<te::ArrayLiteral>()) {
    const ZuveType el = (sequence(ty) && !ty.elements.empty()) ? ty.element() : ZuveType::double_();
    std::vector<std::string> parts;
    for (const auto& item : x->elements) {
      auto t = emit_expression(g, item);
      if (!t) return t;
      parts.push_back(emit_cast(*t, item.ty, el));
    }
    return fmt::format("vec![{}]", fmt::join(parts, ", "));
  }
  if (auto* x = e.as<te::ObjectLiteral>()) {
    std::string body;
    for (const auto& [key, value] : x->entries) {
      auto t = emit_expression(g, value);
      if (!t) return t;
      body += fmt::format("__zv_obj.{} = {}; ", rust_identifier(key), owned_sequence(g, value, *t));
    }
    // The object starts from its default and its entries are assigned one after another, so keys
    // that are not written keep their default values. The Rust type has to implement Default for
    // this.
    return fmt::format("{{ let mut __zv_obj: {} = Default::default(); {} __zv_obj }}", rust_type_name(g, ty), body);
  }
  if (auto* x = e.as<te::StructLiteral>()) {
    // For a type that is missing from the table the field types are unknown, and the values are
    // written without a cast.
    const auto known = g.struct_table.find(x->type_name);
    std::vector<std::string> parts;
    for (const auto& [name, value] : x->fields) {
      auto t = emit_expression(g, value);
      if (!t) return t;
      std::string v = owned_sequence(g, value, *t);
      if (known != g.struct_table.end())
        for (const auto& f : known->second)
          if (f.name == name) {
            // A result's double field holds a whole series, so a single value cannot be stored
            // directly; it has to be turned into a vector first.
            if (g.result_types.count(x->type_name) && f.ty.is(TypeKind::Double) && !sequence(value.ty)) {
              // A bar value of a result series: it becomes the newest bar
              // of the series the owner produced so far.
              const auto owner = g.result_owners.find(x->type_name);
              // Continues the owner's series: it is cloned, brought to the chart's length with
              // NaN, and its last element is overwritten. With 99 values and 100 bars, one NaN is
              // added and then replaced by the new value. Without an owner or local copies there
              // is nothing to continue, and the value is repeated for every bar.
              if (owner != g.result_owners.end() && g.state_locals_bound)
                v = fmt::format(
                    "{{ let mut __zv_v: Vec<f64> = {}.{}.clone(); __zv_v.resize(close().len(), f64::NAN); if let "
                    "Some(__zv_l) = __zv_v.last_mut() {{ *__zv_l = ({}) as f64; }} __zv_v }}",
                    rust_identifier(owner->second), rust_identifier(name), v);
              else
                v = fmt::format("vec![({}) as f64; close().len()]", v);
            } else {
              v = emit_cast(v, value.ty, f.ty);
            }
          }
      parts.push_back(fmt::format("{}: {}", rust_identifier(name), v));
    }
    const std::string written = g.result_types.count(x->type_name) ? rust_identifier(x->type_name + "Result")
                                                                   : rust_identifier(x->type_name);
    // Rust demands all fields in a struct literal, so when fewer are written than the table lists,
    // the rest are filled from Default.
    const bool partial = known != g.struct_table.end() && parts.size() < known->second.size();
    if (parts.empty()) return fmt::format("{}::default()", written);
    if (partial) return fmt::format("{} {{ {}, ..Default::default() }}", written, fmt::join(parts, ", "));
    return fmt::format("{} {{ {} }}", written, fmt::join(parts, ", "));
  }
  if (auto* x = e.as<te::NewArray>()) {
    auto n = emit_expression(g, *x->size);
    if (!n) return n;
    // Lists of doubles, or of a type not known, take their buffer from the pool; the other types
    // get a vector filled with their default value.
    if (x->element_type.is(TypeKind::Double) || x->element_type.is(TypeKind::Unknown))
      return fmt::format("get_pool_buffer(({}) as usize)", *n);
    return fmt::format("vec![{}; ({}) as usize]", default_value_text(g, x->element_type), *n);
  }
  if (auto* x = e.as<te::Index>()) {
    // The target is emitted as a place, so a list held in a local is not cloned just to read one
    // element. The element itself is cloned later, if needed, by index_link.
    auto t = emit_value(g, *x->target, true);
    if (!t) return t;
    ChainText text(std::move(*t));
    if (auto s = index_link(g, *x, ty, place, text); !s) return unexpected(s.error());
    return text.take();
  }
  if (auto* x = e.as<te::CallIndex>()) {
    auto c = emit_value(g, *x->callee, true);
    if (!c) return c;
    ChainText text(std::move(*c));
    if (auto s = call_index_link(g, *x, text); !s) return unexpected(s.error());
    return text.take();
  }
  if (auto* x = e.as<te::Binary>()) return emit_binary(g, *x, ty);
  if (auto* x = e.as<te::Unary>()) return emit_unary(g, *x, ty);
  if (auto* x = e.as<te::Assign>()) return emit_assign_expression(g, *x, ty);
  if (auto* x = e.as<te::IndexAssign>()) {
    auto i = emit_expression(g, *x->index);
    if (!i) return i;
    auto v = emit_expression(g, *x->value);
    if (!v) return v;
    const std::string idx = strip_outer_parens(*i);
    // Works on the emitted text of the index, which is why the outer brackets were stripped first.
    // A whole sequence assigned to index 0 of a persistent series leaves nothing but a comment in
    // the output. Index and value have been emitted by then, so an error in either is still
    // reported.
    if (g.series_slots.count(x->target) && sequence(x->value->ty) &&
        (idx == "(0) as usize" || idx == "0" || idx.find("(0)") != std::string::npos)) {
      g.diag(fmt::format("🔧 RustGen: Skipping redundant buffer assignment to persistent series '{}[]'", x->target));
      return fmt::format("{{ /* Skipping buffer assignment to persistent series: {} */ }}",
                         rust_text(x->target, TextUse::BlockComment));
    }
    auto p = place_of(g, x->target);
    if (!p) return p;
    // The element type of the target decides the conversion of the value.
    ZuveType el = ZuveType::double_();
    // A local comes before a global of the same name, as it does when the name is resolved. Double
    // remains the element type if neither is a sequence with a known one.
    if (const ZuveType* lt = g.find_local_type(x->target)) {
      if (sequence(*lt) && !lt->elements.empty()) el = lt->element();
    }
    else if (auto slot = g.state_slot(x->target)) {
      const ZuveType& st = g.state_variables[*slot].ty;
      if (sequence(st) && !st.elements.empty()) el = st.element();
    }
    std::string val = emit_cast(strip_outer_parens(*v), x->value->ty, el);
    return fmt::format("{{ {}[{}] = {}; }}", *p, checked_index(g, x->target, idx), val);
  }
  if (auto* x = e.as<te::Conditional>()) {
    auto c = emit_expression(g, *x->condition);
    if (!c) return c;
    // Both branches take over the caller's `place`, and below they are cast to the type of the
    // whole expression, since the two arms of a Rust `if` must have one type. The condition loses
    // its outer brackets because Rust warns about them there.
    auto a = emit_value(g, *x->then_value, place);
    if (!a) return a;
    auto b = emit_value(g, *x->else_value, place);
    if (!b) return b;
    return fmt::format("(if {} {{ {} }} else {{ {} }})", strip_outer_parens(*c), emit_cast(*a, x->then_value->ty, ty),
                       emit_cast(*b, x->else_value->ty, ty));
  }
  if (auto* x = e.as<te::TruthTest>()) {
    auto o = emit_expression(g, *x->operand);
    if (!o) return o;
    const ZuveType& ot = x->operand->ty;
    // Rust accepts nothing but a bool as a condition, so other types are compared with a zero
    // literal of their own type: `0.0` for doubles, `0u64` for times, `0` for the rest.
    if (ot.is(TypeKind::Bool)) return *o;
    if (ot.is(TypeKind::Double)) return fmt::format("({} != 0.0)", *o);
    if (ot.is(TypeKind::Datetime)) return fmt::format("({} != 0u64)", *o);
    return fmt::format("({} != 0)", *o);
  }
  if (auto* x = e.as<te::FunctionCall>()) return emit_function_call(g, *x, ty);
  if (auto* x = e.as<te::MethodCall>()) return emit_method_call(g, *x, ty);
  if (auto* x = e.as<te::MemberAccess>()) return emit_member_access(g, *x, ty);
  return unexpected(std::string("Unsupported expression kind"));
}

// The form for a value that is to be kept or passed on: with `place` false, locals of non-Copy
// types are cloned.
GenText emit_expression(RustGenerator& g, const TypedExpression& e) { return emit_value(g, e, false); }

// ---------------------------------------------------------------- operators

namespace {
const char* op_text(d::BinaryOperator op) {
  switch (op) {
    case d::BinaryOperator::Add: return "+";
    case d::BinaryOperator::Subtract: return "-";
    case d::BinaryOperator::Multiply: return "*";
    case d::BinaryOperator::Divide: return "/";
    case d::BinaryOperator::Modulo: return "%";
    case d::BinaryOperator::Equal: return "==";
    case d::BinaryOperator::NotEqual: return "!=";
    case d::BinaryOperator::Less: return "<";
    case d::BinaryOperator::Greater: return ">";
    case d::BinaryOperator::LessEqual: return "<=";
    case d::BinaryOperator::GreaterEqual: return ">=";
    case d::BinaryOperator::And: return "&&";
    case d::BinaryOperator::Or: return "||";
  }
  return "+";
}
bool is_len_call(const TypedExpression& e) {
  auto* f = e.as<te::FunctionCall>();
  return f && (lower(f->name) == "len" || lower(f->name) == "length");
}
}  // namespace

namespace {

bool nonzero_literal(const TypedExpression& e) {
  const auto* n = e.as<te::Number>();
  // Lets a division or remainder go without the check for zero when the divisor is plainly written
  // as another number. A literal behind a unary minus is a Unary node, so it does not count and
  // keeps the checked form.
  return n && n->value != 0;
}

// Where the statement being emitted stands, as a failure names it.
std::string place_of(const RustGenerator& g) {
  if (!g.statement_position) return "an unknown line";
  return fmt::format("line {}, column {}", g.statement_position->first, g.statement_position->second);
}

// The text of one link `l op r` from the texts of its operands. Whether the
// left text was rewritten (a cast, a conversion) is reported in
// `left_changed`: every rewrite depends on the types only.
std::string binary_text(RustGenerator& g, const te::Binary& b, const ZuveType& ty, const std::string& l_text,
                        const std::string& r_text, bool& left_changed) {
  const std::string* l = &l_text;
  const std::string* r = &r_text;
  // Every rewrite of the left text must pass through this helper. emit_binary first calls with a
  // mark in place of the real text, and an unreported rewrite would leave it with a result made
  // for the mark.
  auto left = [&](std::string t) {
    if (t != l_text) left_changed = true;
    return t;
  };
  const ZuveType& lt = b.left->ty;
  const ZuveType& rt = b.right->ty;
  const char* op = op_text(b.op);
  using Op = d::BinaryOperator;
  switch (b.op) {
    case Op::Add:
      if (text_type(lt) || text_type(rt)) {
        // If either side is a text, `+` joins instead of adding. Times are shown as a time of day,
        // while other values are left to Rust's own display form.
        const std::string ls = lt.is(TypeKind::Datetime) ? left(time_of_day(*l)) : *l;
        const std::string rs = rt.is(TypeKind::Datetime) ? time_of_day(*r) : *r;
        return fmt::format("format!(\"{{}}{{}}\", {}, {})", ls, rs);
      }
      [[fallthrough]];
    case Op::Subtract:
    case Op::Multiply:
    case Op::Modulo: {
      // Both sides take the checker's result type, so Rust sees one type.
      const ZuveType target = ty.is(TypeKind::Double) ? ZuveType::double_()
                              : (lt.is(TypeKind::Datetime) && rt.is(TypeKind::Datetime)) ? ZuveType::datetime()
                                                                                          : ty;
      // An integer remainder by zero fails the call in words, where Rust
      // would trap without any.
      if (b.op == Op::Modulo && target.is(TypeKind::Int) && int_like(lt) && int_like(rt) && !nonzero_literal(*b.right))
        return fmt::format(
            "__zv_int_rem({}, {}, {})", left(emit_cast(*l, lt, target)), emit_cast(*r, rt, target),
            quoted(fmt::format("Division by zero at {}: the remainder of a whole number divided by 0", place_of(g))));
      // The brackets fix the order of evaluation, so the text can be put into another operator
      // without regard to precedence. For the whole number 2 plus a double x, the target is double
      // and the result is `(2.0 + x)`.
      return fmt::format("({} {} {})", left(emit_cast(*l, lt, target)), op, emit_cast(*r, rt, target));
    }
    case Op::Divide: {
      g.diag(fmt::format("🔧 RustGen: Division operation: {} ({}) / {} ({})", *l, semantic::type_debug(lt), *r,
                         semantic::type_debug(rt)));
      auto promote = [&](const std::string& x, const ZuveType& t, const char* side) {
        // Doubles are passed on as they are. Whole numbers and times are cast to f64, and bools
        // become 1.0 or 0.0, so 7 / 2 is written `((7 as f64) / (2 as f64))` and gives 3.5, not 3.
        if (!int_like_or_bool(t)) return x;
        std::string p = t.is(TypeKind::Bool) ? emit_cast(x, t, ZuveType::double_()) : fmt::format("({} as f64)", operand(x));
        g.diag(fmt::format("🔧 RustGen: Promoted {} operand to: {}", side, p));
        return p;
      };
      // Whole numbers divide as floats; by zero, the call fails in words
      // rather than going on with an infinity.
      const bool whole = int_like(lt) && int_like(rt) && !nonzero_literal(*b.right);
      const std::string out =
          whole ? fmt::format("__zv_int_div({}, {}, {})", left(promote(*l, lt, "left")), promote(*r, rt, "right"),
                              quoted(fmt::format("Division by zero at {}: a whole number divided by 0", place_of(g))))
                : fmt::format("({} / {})", left(promote(*l, lt, "left")), promote(*r, rt, "right"));
      g.diag(fmt::format("🔧 RustGen: Final division: {}", out));
      return out;
    }
    case Op::And:
    // Nothing is converted here, and Rust takes only bools for these operators, so both operands
    // must arrive as bool texts, such as a TruthTest yields.
    case Op::Or: return fmt::format("({} {} {})", *l, op, *r);
    default: break;
  }
  // Comparisons.
  std::string ls = *l, rs = *r;
  // Rust lengths are usize, while whole numbers in the generated code are i32, so a length is cast
  // before it is compared.
  if (is_len_call(*b.left) || is_len_call(*b.right)) {
    if (is_len_call(*b.left)) ls = left(fmt::format("({} as i32)", operand(ls)));
    if (is_len_call(*b.right)) rs = fmt::format("({} as i32)", operand(rs));
    return fmt::format("({} {} {})", ls, op, rs);
  }
  // The order of these cases sets which type wins: a time compared with a double is compared as a
  // time, and a double comes before whole numbers and bools. Sides that match none of the cases
  // are compared as they are.
  if (lt.is(TypeKind::Datetime) || rt.is(TypeKind::Datetime)) {
    if (!lt.is(TypeKind::Datetime)) ls = left(emit_cast(ls, lt, ZuveType::datetime()));
    if (!rt.is(TypeKind::Datetime)) rs = emit_cast(rs, rt, ZuveType::datetime());
  } else if (lt.is(TypeKind::Double) || rt.is(TypeKind::Double)) {
    ls = left(emit_cast(ls, lt, ZuveType::double_()));
    rs = emit_cast(rs, rt, ZuveType::double_());
  } else if (lt.is(TypeKind::Bool) != rt.is(TypeKind::Bool) && (int_like(lt) || int_like(rt))) {
    // Rust cannot compare a bool with a number, so the bool becomes 1 or 0 and the comparison is
    // made on integers.
    ls = left(emit_cast(ls, lt, ZuveType::int_()));
    rs = emit_cast(rs, rt, ZuveType::int_());
  }
  return fmt::format("({} {} {})", ls, op, rs);
}

}  // namespace

// A chain (a + b + c ...) leans left: its spine is emitted in a loop. Where
// a link keeps the left text as it is, the text is not copied: the link's
// opening part is kept aside and its closing part appended, so a long chain
// costs linear time.
GenText emit_binary(RustGenerator& g, const te::Binary& b, const ZuveType& ty) {
  // Collects the links from the outermost inward. For `a + b + c` the spine holds first the link
  // with `c`, then the one with `b`, and the leaf is `a`; the loop below runs backwards over it,
  // so the innermost link is written first.
  std::vector<std::pair<const te::Binary*, const ZuveType*>> spine{{&b, &ty}};
  const TypedExpression* leaf = b.left.get();
  while (const auto* x = leaf->as<te::Binary>()) {
    spine.emplace_back(x, &leaf->ty);
    leaf = x->left.get();
  }
  auto first = emit_value(g, *leaf, true);
  if (!first) return first;
  std::string body = std::move(*first);
  std::vector<std::string> openings;  // innermost first
  auto whole = [&] {
    std::size_t n = body.size();
    for (const auto& o : openings) n += o.size();
    std::string out;
    out.reserve(n);
    for (auto it = openings.rbegin(); it != openings.rend(); ++it) out += *it;
    out += body;
    // The openings have become part of the returned text. They are cleared so that they are not
    // put in front a second time; the caller then replaces the body with a text that contains
    // them.
    openings.clear();
    return out;
  };
  // One control character stands for the left text while binary_text runs. In `(mark + b)` the
  // part before it, `(`, becomes an opening, and ` + b)` is appended to the body.
  static const std::string kMark = "\x01";
  for (std::size_t k = spine.size(); k-- > 0;) {
    const te::Binary& link = *spine[k].first;
    const ZuveType& link_ty = *spine[k].second;
    auto r = emit_value(g, *link.right, true);
    if (!r) return r;
    // Division logs its operands' texts, so it sees the real left text.
    const bool logs_left = link.op == d::BinaryOperator::Divide && g.print_diagnostics;
    // The innermost link is written directly, since the left text there is just the leaf and there
    // is little copying to save.
    if (!logs_left && k + 1 < spine.size()) {
      bool changed = false;
      std::string t = binary_text(g, link, link_ty, kMark, *r, changed);
      const auto at = t.find(kMark);
      // A rewritten left text depends on the real text, for instance on whether it is a literal or
      // needs brackets, so the trial result is thrown away and the link is written again below.
      if (!changed && at != std::string::npos) {
        openings.push_back(t.substr(0, at));
        body.append(t, at + kMark.size());
        continue;
      }
    }
    bool changed = false;
    // Here the left text is copied in full, which is the price of a link that converts it.
    body = binary_text(g, link, link_ty, whole(), *r, changed);
  }
  return whole();
}

GenText emit_unary(RustGenerator& g, const te::Unary& u, const ZuveType& ty) {
  auto x = emit_value(g, *u.operand, true);
  if (!x) return x;
  ChainText text(std::move(*x));
  if (auto s = unary_link(g, u, ty, text); !s) return unexpected(s.error());
  return text.take();
}

namespace {

// Whether reaching a place runs anything a second reach would repeat: a
// step, an assignment or a call anywhere in its index or object.
bool place_has_effects(const TypedExpression& place) {
  // An explicit list of pending nodes takes the place of recursion, so a deeply nested index does
  // not use up the call stack. The order of the visits does not matter, as one hit settles the
  // answer.
  std::vector<const TypedExpression*> todo{&place};
  auto push = [&](const auto& b) {
    if (b) todo.push_back(b.get());
  };
  while (!todo.empty()) {
    const TypedExpression* e = todo.back();
    todo.pop_back();
    if (is_step(*e) || e->is<te::FunctionCall>() || e->is<te::MethodCall>() || e->is<te::Assign>() ||
        e->is<te::IndexAssign>())
      return true;
    // Adds the children of each kind that can hold expressions. Kinds that are not named, such as
    // numbers and identifiers, add nothing; a new kind with children has to be listed here, or
    // effects inside it go unnoticed.
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, te::Index>) {
            push(n.target);
            push(n.index);
          } else if constexpr (std::is_same_v<N, te::Binary>) {
            push(n.left);
            push(n.right);
          } else if constexpr (std::is_same_v<N, te::Unary> || std::is_same_v<N, te::TruthTest>) {
            push(n.operand);
          } else if constexpr (std::is_same_v<N, te::CallIndex>) {
            push(n.callee);
            push(n.argument);
          } else if constexpr (std::is_same_v<N, te::MemberAccess>) {
            push(n.object);
          } else if constexpr (std::is_same_v<N, te::NewArray>) {
            push(n.size);
          } else if constexpr (std::is_same_v<N, te::Conditional>) {
            push(n.condition);
            push(n.then_value);
            push(n.else_value);
          } else if constexpr (std::is_same_v<N, te::ArrayLiteral>) {
            for (const auto& x : n.elements) todo.push_back(&x);
          } else if constexpr (std::is_same_v<N, te::ObjectLiteral>) {
            for (const auto& kv : n.entries) todo.push_back(&kv.second);
          } else if constexpr (std::is_same_v<N, te::StructLiteral>) {
            for (const auto& kv : n.fields) todo.push_back(&kv.second);
          }
        },
        e->node);
  }
  return false;
}

GenStatus unary_link(RustGenerator& g, const te::Unary& u, const ZuveType& ty, ChainText& t) {
  using Op = d::UnaryOperator;
  const TypedExpression& o = *u.operand;
  // The sign goes inside its own brackets, so a following link applies to the signed value.
  // Without them `-a.abs()` would mean the negative of `a.abs()`.
  if (u.op == Op::Plus || u.op == Op::Minus || u.op == Op::Not) {
    // Rust has no unary plus.
    t.wrap(u.op == Op::Plus ? "(" : u.op == Op::Minus ? "(-" : "(!", ")");
    return {};
  }
  // Increments and decrements write their operand back through the same
  // path as an assignment, so a global's slot follows.
  const std::string one = o.ty.is(TypeKind::Double) ? "1.0" : o.ty.is(TypeKind::Datetime) ? "1u64" : "1";
  const char* sign = (u.op == Op::PreIncrement || u.op == Op::PostIncrement) ? "+" : "-";
  const bool pre = u.op == Op::PreIncrement || u.op == Op::PreDecrement;
  // Taken before `t` is replaced, because the new text is built around the old one.
  const std::string cur = t.str();
  std::string store;
  if (auto* id = o.as<te::Identifier>()) {
    // The stored expression names a variable that the surrounding block declares: the new value
    // `__zv_n` for the prefix form, the old one `__zv_old` for the postfix form. Both names must
    // match those in the blocks written at the end.
    auto s = assignment_statement(g, id->name, o.ty, pre ? "__zv_n" : fmt::format("__zv_old {} {}", sign, one));
    if (!s) return unexpected(s.error());
    store = *s;
  } else if ((o.is<te::Index>() || o.is<te::MemberAccess>()) && place_has_effects(o)) {
    // Read and written through one reference, so the index or object runs
    // once (`a[b++]++` steps b once).
    if (pre)
      t = ChainText(fmt::format("{{ let __zv_p = &mut {}; let __zv_n = *__zv_p {} {}; *__zv_p = __zv_n; __zv_n }}", cur,
                                sign, one));
    else
      t = ChainText(fmt::format("{{ let __zv_p = &mut {}; let __zv_old = *__zv_p; *__zv_p = __zv_old {} {}; __zv_old }}",
                                cur, sign, one));
    return {};
  } else if (o.is<te::Index>() || o.is<te::MemberAccess>()) {
    // Nothing in this place has an effect, so its text may be written twice, once to read and once
    // to store.
    store = fmt::format("{} = {}", cur, pre ? "__zv_n" : fmt::format("__zv_old {} {}", sign, one));
  } else {
    return unexpected(std::string("Increment and decrement need a variable, an element or a field"));
  }
  (void)ty;
  // For a local whole number x, `++x` becomes `{ let __zv_n = x + 1; x = __zv_n; __zv_n }` and
  // yields the new value. `x++` becomes `{ let __zv_old = x; x = __zv_old + 1; __zv_old }` and
  // yields the value from before the step.
  if (pre) t = ChainText(fmt::format("{{ let __zv_n = {} {} {}; {}; __zv_n }}", cur, sign, one, store));
  else t = ChainText(fmt::format("{{ let __zv_old = {}; {}; __zv_old }}", cur, store));
  return {};
}

// A postfix chain (a.b().c[0] ...) leans on its object: its links are
// emitted in a loop from the lowest up, each over the text of the one below.
GenText emit_chain(RustGenerator& g, const TypedExpression& e, bool place) {
  std::vector<const TypedExpression*> links;  // outermost first
  const TypedExpression* lowest = &e;
  // Goes down as long as the object is itself a link, and stops at the lowest one, which
  // emit_value can write without coming back here.
  while (const TypedExpression* object = link_object(*lowest)) {
    if (!is_link(*object)) break;
    links.push_back(lowest);
    lowest = object;
  }
  auto first = emit_value(g, *lowest, true);
  if (!first) return first;
  ChainText t(std::move(*first));
  // The lowest link is not in the list, so a step there has to be noted before the loop starts.
  bool stepped = is_step(*lowest);
  for (std::size_t k = links.size(); k-- > 0;) {
    const TypedExpression& link = *links[k];
    GenStatus s;
    if (auto* x = link.as<te::MemberAccess>()) {
      s = member_link(g, *x, link.ty, t);
    } else if (auto* x = link.as<te::MethodCall>()) {
      s = method_link(g, *x, link.ty, t);
    } else if (auto* x = link.as<te::Index>()) {
      // Only the outermost link, k == 0, gives the chain's value to the caller and follows its
      // `place`. The lower ones are read in place by the link above, so in `a[0][1]` the inner
      // list is not cloned.
      s = index_link(g, *x, link.ty, k == 0 ? place : true, t);
    } else if (auto* x = link.as<te::CallIndex>()) {
      s = call_index_link(g, *x, t);
    } else {
      // A step writes back into its operand's text: one already stepped
      // is no place, and writing its text twice would double it.
      if (is_step(link) && stepped)
        return unexpected(std::string("Increment and decrement need a variable, an element or a field"));
      // Stays set for the rest of the chain: from the first step on, the text holds a block that
      // yields a value, and later links merely build on that.
      stepped = stepped || is_step(link);
      s = unary_link(g, *link.as<te::Unary>(), link.ty, t);
    }
    if (!s) return unexpected(s.error());
  }
  return t.take();
}

}  // namespace

}  // namespace zz::codegen
