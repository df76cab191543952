// Built-in calls: plain series values and bar values, derived series, the
// array, text, math and output functions, and the small namespaces.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dsl/rustengine/generator/expr_internal.hpp"

namespace zz::codegen {

using std::unexpected;

namespace {

// Checks only the argument count. Success is an empty string that callers discard, so they test
// the result and pass on just the error, which names the function as the program spelled it.
GenText need(const std::string& name, const std::vector<std::string>& args, std::size_t required) {
  if (args.size() < required)
    return unexpected(fmt::format("'{}' needs at least {} argument{}, found {}", name, required,
                                  required == 1 ? "" : "s", args.size()));
  return std::string();
}

// Turns a built-in without a namespace into Rust text. The arguments are Rust text already, `l` is
// the lower-case name used for matching, and `name` keeps the program's spelling for messages.
// Branches are tried from top to bottom and the first match returns; the array namespace also
// comes here for its shared members, with `l` holding just the member.
GenText plain_call(RustGenerator& g, const std::string& name, const std::string& l,
                   const std::vector<std::string>& a) {
  // One chart series: the spellings that select it, the key the accessors take, and the Rust call
  // that yields it whole.
  struct Series {
    std::vector<std::string> names;
    std::string key, whole;
  };
  static const std::vector<Series> series = {
      {{"open", "opens"}, "open", "open()"},
      {{"high", "highs"}, "high", "high()"},
      {{"low", "lows"}, "low", "low()"},
      {{"close", "closes"}, "close", "close()"},
      {{"volume", "volumes", "vol", "tick_volume", "tick_volumes"}, "volume", "volume()"},
      {{"time", "times", "datetime", "datetimes"}, "time", "time()"},
  };
  // The host's column numbers, in the order of the chart arrays.
  auto column = [](const std::string& key) {
    // The position in this list is the number sent to the host, so "close" gives 0 and "open"
    // gives 3. Reordering the list would make the generated calls read other columns. It must hold
    // each key of the table above, or the lookup would yield 6.
    static const std::vector<std::string> keys = {"close", "high", "low", "open", "volume", "time"};
    return std::find(keys.begin(), keys.end(), key) - keys.begin();
  };
  for (const auto& s : series)
    for (const auto& n : s.names)
      if (n == l) {
        // The argument count picks the form: none gives the whole series, one gives a single bar,
        // two or more read another symbol and timeframe.
        if (a.empty()) return s.whole;
        // (symbol, timeframe[, offset]): the candles of that timeframe, which
        // the host folds from the strategy's own bars.
        if (a.size() >= 2) {
          // Times are cast to u64 after the read, because the module keeps datetimes as unsigned
          // integers while these reads are shared with the price columns.
          const bool time = s.key == "time";
          // The final "s" tells a series from a value, so a new singular spelling must not end in
          // one. highs(s, tf) becomes series_values_safe(&(s), &(tf), 1), while high(s, tf, 2)
          // becomes series_value_safe(&(s), &(tf), 1, (2) as i32). Without a third argument the
          // single value uses offset 0.
          if (l.ends_with('s'))
            return fmt::format("series_values_safe(&({}), &({}), {}){}", a[0], a[1], column(s.key),
                               time ? ".into_iter().map(|t| t as u64).collect::<Vec<u64>>()" : "");
          const std::string v = fmt::format("series_value_safe(&({}), &({}), {}, ({}) as i32)", a[0], a[1],
                                            column(s.key), a.size() >= 3 ? a[2] : std::string("0"));
          return time ? fmt::format("({} as u64)", v) : v;
        }
        // With one argument the plural and singular spellings mean the same: close(1) and
        // closes(1) both read one bar through the accessor under the key "close".
        const std::string v = fmt::format("get_global_val(\"{}\", ({}) as i32)", s.key, a[0]);
        return s.key == "time" ? fmt::format("({} as u64)", v) : v;
      }

  // Bar values go through the runtime accessor, which every body can reach
  // and which never indexes outside the chart.
  static const std::vector<std::pair<std::vector<std::string>, std::string>> bars = {
      {{"open_at", "price_open"}, "open"},   {{"high_at", "price_high"}, "high"},
      {{"low_at", "price_low"}, "low"},      {{"close_at", "price_close"}, "close"},
      {{"volume_at", "tick_volume_at"}, "volume"}, {{"time_at"}, "time"},
  };
  for (const auto& [names, key] : bars)
    for (const auto& n : names)
      if (n == l) {
        // Unlike the series names above, these have no whole-series form, so a call without an
        // index is refused.
        if (auto r = need(name, a, 1); !r) return r;
        const std::string v = fmt::format("get_global_val(\"{}\", ({}) as i32)", key, a[0]);
        return key == "time" ? fmt::format("({} as u64)", v) : v;
      }

  // zip stops at the shorter input, so the derived series is as long as the shortest of its
  // sources and no index can run past an end.
  if (l == "hl2")
    return std::string("high().iter().zip(low().iter()).map(|(h, l)| (h + l) / 2.0).collect::<Vec<f64>>()");
  if (l == "hlc3")
    return std::string(
        "high().iter().zip(low().iter()).zip(close().iter()).map(|((h, l), c)| (h + l + c) / 3.0).collect::<Vec<f64>>()");
  if (l == "ohlc4")
    return std::string(
        "open().iter().zip(high().iter()).zip(low().iter()).zip(close().iter()).map(|(((o, h), l), c)| (o + h + l + c) "
        "/ 4.0).collect::<Vec<f64>>()");
  // The first bar has no previous close, so its range is high minus low. Later bars take the
  // largest of high minus low and the distances of high and low from the previous close: high 12,
  // low 10 and previous close 9 give max(2, 3, 1) = 3. Empty or unequal inputs skip the loop and
  // leave zeros.
  if (l == "tr")
    return std::string(
        "{ let (__zv_h, __zv_l, __zv_c) = (high(), low(), close()); let mut __zv_tr = vec![0.0f64; __zv_c.len()]; "
        "if !__zv_c.is_empty() && __zv_h.len() == __zv_c.len() && __zv_l.len() == __zv_c.len() { __zv_tr[0] = "
        "__zv_h[0] - __zv_l[0]; for __zv_i in 1..__zv_c.len() { __zv_tr[__zv_i] = (__zv_h[__zv_i] - "
        "__zv_l[__zv_i]).max((__zv_h[__zv_i] - __zv_c[__zv_i - 1]).abs()).max((__zv_l[__zv_i] - __zv_c[__zv_i - "
        "1]).abs()); } } __zv_tr }");
  if (l == "symbol" || l == "_symbol") return std::string("env_string(\"symbol\")");
  if (l == "getstartindex" || l == "get_start_index") return std::string("get_resume_index()");

  // Binds the name and arguments, so each branch below states just its minimum count; surplus
  // arguments are not reported.
  auto one = [&](std::size_t req) { return need(name, a, req); };
  if (l == "sum") {
    if (auto r = one(1); !r) return r;
    return fmt::format("{}.iter().sum::<f64>()", operand(a[0]));
  }
  if (l == "avg") {
    if (auto r = one(1); !r) return r;
    // An empty array divides zero by zero and gives NaN, not an error.
    return fmt::format("({0}.iter().sum::<f64>() / {0}.len() as f64)", operand(a[0]));
  }
  if (l == "min" || l == "max") {
    if (auto r = one(1); !r) return r;
    // The fold starts at the infinity that any number replaces, so an empty array yields that
    // infinity. Rust's f64 min and max pass over NaN elements.
    return l == "min" ? fmt::format("{}.iter().fold(f64::INFINITY, |a, &b| a.min(b))", operand(a[0]))
                      : fmt::format("{}.iter().fold(f64::NEG_INFINITY, |a, &b| a.max(b))", operand(a[0]));
  }
  if (l == "len" || l == "length") {
    if (auto r = one(1); !r) return r;
    return fmt::format("{}.len() as i32", operand(a[0]));
  }
  // Sorting works on a copy made by to_vec, so the result is a new array and the argument keeps
  // its order.
  if (l == "sort") {
    if (auto r = one(1); !r) return r;
    // total_cmp orders NaN instead of failing on it.
    return fmt::format("{{ let mut __zv_sorted = {}.to_vec(); __zv_sorted.sort_by(|a, b| a.total_cmp(b)); __zv_sorted }}",
                       operand(a[0]));
  }
  if (l == "reverse") {
    if (auto r = one(1); !r) return r;
    return fmt::format("{{ let mut __zv_rev = {}.to_vec(); __zv_rev.reverse(); __zv_rev }}", operand(a[0]));
  }
  if (l == "fill") {
    if (auto r = one(2); !r) return r;
    // Builds a new array as long as the first argument, with each element set to the second; the
    // argument itself is not written to.
    return fmt::format("vec![{} as f64; {}.len()]", operand(a[1]), operand(a[0]));
  }
  if (l == "slice") {
    if (auto r = one(1); !r) return r;
    if (a.size() < 3) return fmt::format("{}.to_vec()", operand(a[0]));
    // The end is exclusive: bounds 2 and 5 give elements 2, 3 and 4. get() answers None when the
    // range does not fit, so the same call on four elements gives an empty array, neither a
    // shortened one nor a panic.
    return fmt::format("{}.get(({}) as usize..({}) as usize).unwrap_or(&[]).to_vec()", operand(a[0]), a[1], a[2]);
  }
  if (l == "concat") {
    if (auto r = one(2); !r) return r;
    // The [..] views bring both operands to slices, so that the array literal has one element type
    // and concat can join them into a new Vec.
    return fmt::format("[&{}[..], &{}[..]].concat()", operand(a[0]), operand(a[1]));
  }
  if (l == "lowest" || l == "highest") {
    if (auto r = one(2); !r) return r;
    const bool lo = l == "lowest";
    // The period is raised to at least 1, since the unsigned `period - 1` would underflow at 0.
    // With period 3 the first bar written is index 2, taken from bars 2, 1 and 0. Earlier bars,
    // and all bars when the source is shorter than the period, keep what the pool buffer came
    // with.
    return fmt::format(
        "{{ let __zv_source = &{}; let __zv_period = (({}) as usize).max(1); let mut __zv_results = "
        "get_pool_buffer(__zv_source.len()); if __zv_source.len() >= __zv_period {{ for __zv_i in (__zv_period - "
        "1)..__zv_source.len() {{ let mut __zv_m = {}; for __zv_j in 0..__zv_period {{ __zv_m = "
        "__zv_m.{}(__zv_source[__zv_i - __zv_j]); }} __zv_results[__zv_i] = __zv_m; }} }} __zv_results }}",
        a[0], a[1], lo ? "f64::MAX" : "f64::MIN", lo ? "min" : "max");
  }
  if (l == "index_of" || l == "indexof" || l == "find") {
    if (auto r = one(2); !r) return r;
    // The position is returned as a float, with -1.0 for no match. Elements are compared exactly,
    // so a NaN is not found.
    return fmt::format("{}.iter().position(|&x| x == ({}) as f64).map(|i| i as f64).unwrap_or(-1.0)", operand(a[0]),
                       a[1]);
  }
  if (l == "contains") {
    if (auto r = one(2); !r) return r;
    return fmt::format("if {}.contains(&(({}) as f64)) {{ 1.0 }} else {{ 0.0 }}", operand(a[0]), a[1]);
  }
  if (l == "create_array" || l == "createarray") {
    if (auto r = one(1); !r) return r;
    return fmt::format("get_pool_buffer(({}) as usize)", a[0]);
  }
  if (l == "todouble" || l == "tointeger" || l == "totime") {
    if (auto r = one(1); !r) return r;
    const char* t = l == "todouble" ? "f64" : l == "tointeger" ? "i32" : "u64";
    const char* z = l == "todouble" ? "0.0" : "0";
    // Text that does not parse gives zero. The whole trimmed text must fit the target type: "12.5"
    // gives 12.5 as a double but 0 as an integer, and "-5" gives 0 as a time.
    return fmt::format("{}.trim().parse::<{}>().unwrap_or({})", operand(a[0]), t, z);
  }
  for (const char* f : {"abs", "sin", "cos", "tan", "exp", "sqrt", "ceil", "floor", "round"})
    if (l == f) {
      if (auto r = one(1); !r) return r;
      // The cast comes first because these methods exist on floats, and an integer argument would
      // not compile without it.
      return fmt::format("({} as f64).{}()", operand(a[0]), f);
    }
  if (l == "pow") {
    if (auto r = one(2); !r) return r;
    return fmt::format("({} as f64).powf({} as f64)", operand(a[0]), operand(a[1]));
  }
  for (const char* f : {"sinh", "cosh", "tanh", "cbrt"})
    if (l == f) {
      if (auto r = one(1); !r) return r;
      return fmt::format("({} as f64).{}()", operand(a[0]), f);
    }
  // max_of and min_of compare two numbers, whereas max and min above fold over one array.
  if (l == "hypot" || l == "max_of" || l == "min_of") {
    if (auto r = one(2); !r) return r;
    const char* f = l == "hypot" ? "hypot" : l == "max_of" ? "max" : "min";
    return fmt::format("({} as f64).{}({} as f64)", operand(a[0]), f, operand(a[1]));
  }
  if (l == "atan2") {
    if (auto r = one(2); !r) return r;
    return fmt::format("({} as f64).atan2({} as f64)", operand(a[0]), operand(a[1]));
  }
  for (const char* f : {"log10", "log2", "exp2"})
    if (l == f) {
      if (auto r = one(1); !r) return r;
      return fmt::format("({} as f64).{}()", operand(a[0]), f);
    }
  if (l == "if_then_else") {
    if (auto r = one(3); !r) return r;
    // Both branches are cast to f64 because the arms of a Rust `if` must have one type. Just the
    // chosen arm is evaluated at run time, and the condition goes in uncast, so its text must
    // already be a Rust bool.
    return fmt::format("(if {} {{ ({}) as f64 }} else {{ ({}) as f64 }})", a[0], a[1], a[2]);
  }
  if (l == "candle_count") return std::string("(close().len() as i32)");
  for (const auto& [f, helper] : {std::pair{"erf", "zv_erf"}, std::pair{"gamma", "zv_gamma"}, std::pair{"bessel", "zv_bessel_j0"}})
    if (l == f) {
      if (auto r = one(1); !r) return r;
      return fmt::format("{}(({}) as f64)", helper, a[0]);
    }
  if (l == "fmod") {
    if (auto r = one(2); !r) return r;
    // Rust's % keeps the sign of the dividend: -7 and 3 give -1.
    return fmt::format("(({} as f64) % ({} as f64))", operand(a[0]), operand(a[1]));
  }
  if (l == "remainder") {
    if (auto r = one(2); !r) return r;
    // Subtracts the nearest whole multiple instead of the truncated one, so the result can be
    // negative for positive inputs: 5 and 3 give 5 - 2 * 3 = -1, where fmod gives 2. The operands
    // are bound first so that each is evaluated once.
    return fmt::format("{{ let (__zv_x, __zv_y) = ({} as f64, {} as f64); __zv_x - (__zv_x / __zv_y).round() * __zv_y }}",
                       operand(a[0]), operand(a[1]));
  }
  if (l == "print" || l == "log" || l == "info") return fmt::format("print_safe(&({}))", arg(a, 0, "\"\""));
  if (l == "alert") return fmt::format("alert_safe(&({}))", arg(a, 0, "\"\""));
  if (l == "sound") return fmt::format("sound_safe(&({}))", arg(a, 0, "\"\""));
  if (l == "notify") return fmt::format("notify_safe(&({}))", arg(a, 0, "\"\""));
  (void)g;
  return unexpected(fmt::format("Function '{}' has no Rust form", name));
}

// Generates a dotted call. `key` and `member` are lower-case and drive the choice; `name` is the
// spelling for messages. Namespaces handled here return from their own block, so what reaches the
// end is left to the host families.
GenText namespace_call(RustGenerator& g, const std::string& name, const std::string& key, const std::string& member,
                       const std::vector<std::string>& a) {
  if (key == "log") {
    const std::string x = arg(a, 0, "\"\"");
    if (member == "notify") return fmt::format("notify_safe(&({}))", x);
    if (member == "alert") return fmt::format("alert_safe(&({}))", x);
    if (member == "sound") return fmt::format("sound_safe(&({}))", x);
    // Any other member of log prints, so the several log levels share one output.
    return fmt::format("print_safe(&({}))", x);
  }
  if (key == "math") {
    const std::string x = arg(a, 0, "0.0");
    for (const char* f : {"abs", "sin", "cos", "tan", "exp", "sqrt", "ceil", "floor", "round"})
      if (member == f) return fmt::format("(({}) as f64).{}()", x, f);
    for (const char* f : {"asin", "acos", "atan"})
      if (member == f) return fmt::format("(({}) as f64).{}()", x, f);
    // Inside math, log is the natural logarithm; the plain name log is an output call.
    if (member == "ln" || member == "log") return fmt::format("(({}) as f64).ln()", x);
    if (member == "pow") return fmt::format("(({}) as f64).powf(({}) as f64)", x, arg(a, 1, "1.0"));
    return unexpected(fmt::format("'{}' has no Rust form", name));
  }
  if (key == "time") {
    // Every time member is answered by the host under its own key; none of
    // them is a constant of the module.
    const std::string read = fmt::format("env_int({})", quoted("time_" + member));
    // Whether this tick is the first of its bar: the tick entry notes the
    // bar of every tick, once the module asks.
    if (member == "isnewbar") {
      g.notes_bars = true;
      return std::string("__zv_is_new_bar()");
    }
    // A time of day between two written as "HH:MM" or "HH:MM:SS".
    if (member == "inrange") {
      const std::string at = g.statement_position ? fmt::format("line {}, column {}", g.statement_position->first,
                                                                g.statement_position->second)
                                                  : std::string("an unknown line");
      return fmt::format("__zv_in_range(&({}), &({}), {})", arg(a, 0, "\"\""), arg(a, 1, "\"\""), quoted(at));
    }
    // The host answers with an integer, and the comparison makes it the bool that a Rust condition
    // needs.
    if (member == "insession") return fmt::format("({} != 0)", read);
    // The moments are datetimes in milliseconds, as every other time of the
    // module: too wide for the integer read, they come as a float.
    for (const char* m : {"server", "utc", "local", "baropen", "barclose", "sessionstart", "sessionend"})
      if (member == m)
        return fmt::format("(get_market_double(\"\", {}).max(0.0) as u64)", quoted("time_" + member));
    // Members without a case above become an integer query, such as env_int("time_hour") for
    // time.hour; no list of valid names is checked here.
    return read;
  }
  if (key == "env" || key == "terminal") {
    const std::string read = fmt::format("env_int({})", quoted(member));
    // The value is raised to at least 0 before widening, since a negative integer cast to u64
    // would wrap to a huge number.
    return member == "lastheartbeat" ? fmt::format("(({}).max(0) as u64)", read) : read;
  }
  if (key == "side") {
    if (member == "sell" || member == "short") return std::string("1");
    if (member == "buy" || member == "long") return std::string("0");
    return unexpected(fmt::format("'{}' is not a side", name));
  }
  // Market orders share 0 and 1 with the side constants, so a side can be compared with a market
  // order type; pending orders follow from 2 to 5.
  if (key == "ordertype") {
    if (member == "buylimit") return std::string("2");
    if (member == "selllimit") return std::string("3");
    if (member == "buystop") return std::string("4");
    if (member == "sellstop") return std::string("5");
    if (member == "buy") return std::string("0");
    if (member == "sell") return std::string("1");
    return unexpected(fmt::format("'{}' is not an order type", name));
  }
  if (key == "array") {
    // Each generated call takes the next number, so two create calls in the program get separate
    // persistent arrays: with the counter at 4 they become "c_4" and "c_5". Generating the same
    // expression twice also uses two numbers.
    if (member == "create")
      return fmt::format("get_persistent_local(\"c_{}\", ({}) as usize)", g.persistent_array_counter++, arg(a, 0, "0"));
    // The array members the language offers compute what their plain names do.
    if (member == "sum" || member == "avg" || member == "min" || member == "max" || member == "length" ||
        member == "len")
      return plain_call(g, name, member, a);
    return unexpected(fmt::format("'{}' has no Rust form", name));
  }
  if (key == "string") {
    // len() on Rust text counts bytes, so a character outside ASCII counts more than once.
    if (member == "len" || member == "length") return fmt::format("{}.len() as i32", operand(arg(a, 0, "\"\"")));
    if (member == "find")
      return fmt::format("{}.find(&({})[..]).map(|i| i as i32).unwrap_or(-1)", operand(arg(a, 0, "\"\"")),
                         arg(a, 1, "\"\""));
    // The result here is a Rust bool, unlike the plain contains for arrays, which gives 1.0 or
    // 0.0.
    if (member == "contains")
      return fmt::format("{}.contains(&({})[..])", operand(arg(a, 0, "\"\"")), arg(a, 1, "\"\""));
    // The third argument is a count of characters, not an end position: "EURUSD" with 3 and 3
    // gives "USD". Running past the end gives shorter or empty text instead of a panic.
    if (member == "substr" || member == "substring")
      return fmt::format("{}.chars().skip(({}) as usize).take(({}) as usize).collect::<String>()",
                         operand(arg(a, 0, "\"\"")), arg(a, 1, "0"), arg(a, 2, "0"));
    return unexpected(fmt::format("'{}' has no Rust form", name));
  }
  // The outcome has three forms: no text when no host family takes the namespace, the kNotAMember
  // marker when the namespace is known but the member is not, and otherwise the finished call.
  if (auto text = host_family_call(g, key, member, a)) {
    // A misspelt member must not become a call that silently does nothing.
    if (*text == kNotAMember) {
      // Splits the original spelling at its first dot so that the message shows the words as
      // written. A dot is sure to be there, because this function is reached just for names of two
      // or more pieces.
      const auto dot = name.find('.');
      return unexpected(fmt::format("'{}' is not a member of namespace '{}'", name.substr(dot + 1), name.substr(0, dot)));
    }
    return *text;
  }
  return unexpected(fmt::format("'{}' cannot be generated yet", name));
}

}  // namespace

// Entry point for built-ins, taking arguments already generated as Rust text. The name is matched
// in lower case and split at its dots: "Math.Pow" gives "math" and "pow" and goes to the
// namespaces, while a name without a dot goes to plain_call.
GenText emit_builtin_call(RustGenerator& g, const std::string& name, const std::vector<std::string>& args) {
  const std::string l = lower(name);
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (true) {
    const auto dot = l.find('.', pos);
    // On the last piece `dot` is npos, and substr cuts the oversized length to the rest of the
    // name.
    pieces.push_back(l.substr(pos, dot - pos));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  // These three-part names must be tested before the dispatch below, which passes on just the
  // first two pieces and would see "history" and "deals" for both.
  if (l == "history.deals.first") return std::string("deal_first_safe()");
  if (l == "history.deals.last") return std::string("deal_last_safe()");
  if (pieces.size() >= 2) return namespace_call(g, name, pieces[0], pieces[1], args);
  return plain_call(g, name, l, args);
}

}  // namespace zz::codegen
