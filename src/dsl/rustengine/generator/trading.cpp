// The call families that reach the trading host, the market data and the
// sub-indicator bridge.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "dsl/rustengine/generator/expr_internal.hpp"

namespace zz::codegen {

namespace {

constexpr const char* kSymbol = "env_string(\"symbol\")";

// Fills each "{}" of `fragment` with the argument of its position, or the
// default given for it.
std::string fill(std::string_view fragment, const std::vector<std::string>& a,
                 const std::vector<std::string_view>& defaults) {
  std::string out;
  std::size_t slot = 0;
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] == '{' && i + 1 < fragment.size() && fragment[i + 1] == '}') {
      out += slot < defaults.size() ? arg(a, slot, defaults[slot]) : std::string();
      ++slot;
      ++i;
      continue;
    }
    out += fragment[i];
  }
  return out;
}

std::string normalize_symbol_argument(const std::string& t) { return t == "\"\"" ? kSymbol : t; }

std::optional<std::string> trade_call(const std::string& m, const std::vector<std::string>& a) {
  using D = std::vector<std::string_view>;
  const D market = {kSymbol, "f64::NAN", "f64::NAN", "f64::NAN", "\"\"", "0.0", "0.0"};
  const D pending = {kSymbol, "f64::NAN", "f64::NAN", "f64::NAN", "f64::NAN", "\"\"", "0.0", "0"};
  const char* mk = "(&({}), ({}) as f64, ({}) as f64, ({}) as f64, &({}), ({}) as f64, ({}) as f64)";
  const char* pk = "(&({}), ({}) as f64, ({}) as f64, ({}) as f64, ({}) as f64, &({}), ({}) as f64, ({}) as u64)";
  if (m == "buy") return "trade_buy_safe" + fill(mk, a, market);
  if (m == "sell") return "trade_sell_safe" + fill(mk, a, market);
  if (m == "buylimit") return "trade_buy_limit_safe" + fill(pk, a, pending);
  if (m == "selllimit") return "trade_sell_limit_safe" + fill(pk, a, pending);
  if (m == "buystop") return "trade_buy_stop_safe" + fill(pk, a, pending);
  if (m == "sellstop") return "trade_sell_stop_safe" + fill(pk, a, pending);
  if (m == "close")
    return fill("trade_close_safe(({}) as i32, &({}), 0.0, ({}) as i32, ({}) as f64, &({}))", a,
                {"-1", kSymbol, "-1", "0.0", "\"\""});
  if (m == "modify")
    return fill("trade_modify_safe(({}) as i32, &({}), ({}) as f64, ({}) as f64, &({}))", a,
                {"-1", kSymbol, "0.0", "0.0", "\"\""});
  if (m == "modifyorder")
    return fill(
        "trade_modify_order_safe(({}) as i32, &({}), ({}) as f64, ({}) as f64, ({}) as f64, ({}) as f64, ({}) as "
        "u64, &({}))",
        a, {"-1", kSymbol, "0.0", "0.0", "0.0", "0.0", "0", "\"\""});
  if (m == "closepartial")
    return fill("trade_close_partial_safe(({}) as i32, ({}) as f64, &({}), &({}))", a,
                {"-1", "0.0", kSymbol, "\"\""});
  if (m == "closeall")
    return fill("trade_close_all_safe(&({}), ({}) as i32, ({}) as f64, &({}))", a, {kSymbol, "-1", "0.0", "\"\""});
  if (m == "cancelall")
    return fill("trade_cancel_all_safe(&({}), ({}) as i32, ({}) as f64, ({}) as i32, &({}))", a,
                {kSymbol, "-1", "0.0", "-1", "\"\""});
  // The host can cancel one pending order; the call is emitted rather than
  // silently dropped.
  if (m == "cancelorder")
    return fill("trade_cancel_order_safe(({}) as i32, &({}), &({}))", a, {"-1", kSymbol, "\"\""});
  return std::nullopt;
}

enum class Kind { Double, Int, Time, Text };

struct Keyed {
  Kind kind;
  std::string host;
};

std::optional<Keyed> keyed_member(const std::string& m) {
  static const std::map<std::string, Keyed> table = {
      {"sl", {Kind::Double, "sl"}},
      {"tp", {Kind::Double, "tp"}},
      {"swap", {Kind::Double, "swap"}},
      {"price", {Kind::Double, "price"}},
      {"volume", {Kind::Double, "volume"}},
      {"profit", {Kind::Double, "profit"}},
      {"duration", {Kind::Double, "duration"}},
      {"commission", {Kind::Double, "commission"}},
      {"currentprice", {Kind::Double, "currentprice"}},
      {"avgopenprice", {Kind::Double, "openprice"}},
      {"type", {Kind::Int, "type"}},
      {"magic", {Kind::Int, "magic"}},
      {"entry", {Kind::Int, "entry"}},
      {"reason", {Kind::Int, "reason"}},
      {"direction", {Kind::Int, "direction"}},
      {"side", {Kind::Int, "direction"}},
      {"ticket_id", {Kind::Int, "ticket"}},
      {"orderticket", {Kind::Int, "order_ticket"}},
      {"time", {Kind::Time, "time"}},
      {"expiration", {Kind::Time, "expiration"}},
      {"expiry", {Kind::Time, "expiry"}},
      {"opentime", {Kind::Time, "time"}},
      {"open_time", {Kind::Time, "time"}},
      {"placedtime", {Kind::Time, "placedtime"}},
      {"symbol", {Kind::Text, "symbol"}},
      {"comment", {Kind::Text, "comment"}},
  };
  if (auto it = table.find(m); it != table.end()) return it->second;
  return std::nullopt;
}

std::string record_call(const std::string& ns, const std::string& m, const std::vector<std::string>& a) {
  const std::string s = a.empty() ? "\"\"" : normalize_symbol_argument(a[0]);
  const std::string magic = arg(a, 1, "-1.0"), dir = arg(a, 2, "-1");
  if (m == "count")
    return fmt::format("position_count_safe(&(({}).to_string()), ({}) as f64, ({}) as i32)", s, magic, dir);
  if (m == "exists")
    return fmt::format("position_exists_safe(&(({}).to_string()), ({}) as f64, ({}) as i32)", s, magic, dir);
  // The volume-weighted open price of every position the filters match.
  if (ns == "position" && m == "avgopenprice")
    return fmt::format("position_avg_price_safe(&(({}).to_string()), ({}) as f64, ({}) as i32)", s, magic, dir);
  if (m == "ticket") {
    if (!a.empty()) return fmt::format("{}_ticket_safe(&(({}).to_string()), ({}) as f64, ({}) as i32)", ns, s, magic, dir);
    std::string up = ns;
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fmt::format("unsafe {{ __SELECTED_{}_TICKET__ }}", up);
  }
  if (m == "select") return fmt::format("{}_select_safe(({}) as i32)", ns, arg(a, 0, "-1"));
  if (m == "setindex" || m == "set_index") return fmt::format("{}_set_index_safe(({}) as i32)", ns, arg(a, 0, "0"));
  const Keyed k = keyed_member(m).value_or(Keyed{Kind::Double, m});
  const std::string key = quoted(k.host);
  if (ns == "position" && a.size() >= 3 && keyed_member(m)) {
    const std::string t =
        fmt::format("position_ticket_safe(&(({}).to_string()), ({}) as f64, ({}) as i32)", s, magic, dir);
    switch (k.kind) {
      case Kind::Double: return fmt::format("position_double_safe({}, {})", t, key);
      case Kind::Int: return fmt::format("position_int_safe({}, {})", t, key);
      case Kind::Time: return fmt::format("(position_double_safe({}, {}) as u64)", t, key);
      case Kind::Text: return fmt::format("position_string_safe({}, {})", t, key);
    }
  }
  const std::string t = a.size() == 1 && keyed_member(m) ? a[0] : "-1";
  switch (k.kind) {
    case Kind::Double: return fmt::format("{}_double_safe(({}) as i32, {})", ns, t, key);
    case Kind::Int: return fmt::format("{}_int_safe(({}) as i32, {})", ns, t, key);
    case Kind::Time: return fmt::format("({}_double_safe(({}) as i32, {}) as u64)", ns, t, key);
    case Kind::Text: return fmt::format("{}_string_safe(({}) as i32, {})", ns, t, key);
  }
  return {};
}

std::string history_call(const std::string& m, const std::vector<std::string>& a) {
  const std::vector<std::string_view> d = {"0", "0", "-1.0", "\"\""};
  if (m == "orders") return fill("history_orders_safe(({}) as u64, ({}) as u64, ({}) as f64, &(({}).to_string()))", a, d);
  if (m == "deals") return fill("history_deals_safe(({}) as u64, ({}) as u64, ({}) as f64, &(({}).to_string()))", a, d);
  return fmt::format("0.0 /* history.{} */", rust_text(m, TextUse::BlockComment));
}

std::string account_call(const std::string& m) {
  static const std::set<std::string> ints = {"number", "leverage", "maxorders", "type"};
  static const std::set<std::string> texts = {"server", "company", "currency", "sessionid", "name"};
  static const std::set<std::string> flags = {"hedging", "isconnected", "fifo"};
  const std::string key = quoted(m);
  if (ints.count(m)) return fmt::format("account_int({})", key);
  if (texts.count(m)) return fmt::format("account_string({})", key);
  if (flags.count(m)) return fmt::format("(account_int({}) != 0)", key);
  return fmt::format("account_double({})", key);
}

std::string symbol_call(const std::string& m, const std::vector<std::string>& a) {
  static const std::map<std::string, std::string> doubles = {
      {"bid", "bid"}, {"ask", "ask"}, {"last", "last"}, {"point", "point"}, {"spread", "spread"},
      {"lotmin", "lot_min"}, {"lotmax", "lot_max"}, {"lotstep", "lot_step"}, {"ticksize", "tick_size"},
      {"tickvalue", "tick_value"}, {"swaplong", "swap_long"}, {"swapshort", "swap_short"},
      {"pricemin", "price_min"}, {"pricemax", "price_max"}, {"pricestep", "price_step"},
      {"marginrate", "margin_rate"}, {"contractsize", "contract_size"}, {"marginhedged", "margin_hedged"},
      {"margininitial", "margin_initial"}, {"marginmaintenance", "margin_maintenance"}};
  static const std::map<std::string, std::string> ints = {
      {"digits", "digits"}, {"status", "status"}, {"class", "class"}, {"precision", "precision"},
      {"pipdigits", "pip_digits"}, {"trademode", "trade_mode"}, {"stopslevel", "stops_level"},
      {"freezelevel", "freeze_level"}, {"tripleswapday", "triple_swap_day"}, {"executionmode", "execution_mode"}};
  static const std::set<std::string> texts = {"base", "basis", "quote", "exchange", "description"};
  const std::string s = arg(a, 0, kSymbol);
  if (m == "mid")
    return fmt::format("((get_market_double(&({0}), \"bid\") + get_market_double(&({0}), \"ask\")) / 2.0)", s);
  if (m == "tickcount") return "env_int(\"tick_count\")";
  // A price as text with the symbol's own digits.
  if (m == "format") {
    const std::string sym = arg(a, 1, kSymbol);
    return fmt::format("{{ let __zv_d = get_market_int(&({}), \"digits\").max(0) as usize; format!(\"{{:.*}}\", __zv_d, ({}) as f64) }}",
                       sym, arg(a, 0, "0.0"));
  }
  using D = std::vector<std::string_view>;
  if (m == "topips") return fill("symbol_to_pips_safe(({}) as f64, &(({}).to_string()))", a, D{"0.0", kSymbol});
  if (m == "toprice") return fill("symbol_to_price_safe(({}) as f64, &(({}).to_string()))", a, D{"0.0", kSymbol});
  if (m == "tolots")
    return fill("symbol_to_lots_safe(({}) as f64, ({}) as f64, &(({}).to_string()))", a, D{"0.0", "0.0", kSymbol});
  if (m == "tocurrency")
    return fill("symbol_to_currency_safe(({}) as f64, ({}) as f64, &(({}).to_string()))", a, D{"0.0", "0.0", kSymbol});
  if (m == "cantrade") return fill("symbol_can_trade_safe(({}) as f64, &(({}).to_string()))", a, D{"0.0", kSymbol});
  if (m == "normalizeprice") return fill("normalize_price_safe(({}) as f64, &(({}).to_string()))", a, D{"0.0", kSymbol});
  if (m == "normalizevolume")
    return fill("normalize_volume_safe(({}) as f64, &(({}).to_string()))", a, D{"0.0", kSymbol});
  if (auto it = ints.find(m); it != ints.end()) return fmt::format("get_market_int(&({}), {})", s, quoted(it->second));
  if (texts.count(m)) return fmt::format("get_market_string(&({}), {})", s, quoted(m));
  auto it = doubles.find(m);
  return fmt::format("get_market_double(&({}), {})", s, quoted(it != doubles.end() ? it->second : m));
}

// ------------------------------------------------------------------ bridge

std::string unquote(std::string t) {
  while (!t.empty() && t.front() == '"') t.erase(t.begin());
  while (!t.empty() && t.back() == '"') t.pop_back();
  return t;
}

std::string block(const std::vector<std::string>& statements) {
  return fmt::format("{{\n        {}\n    }}", fmt::join(statements, ";\n        "));
}

std::string fetch_proxy_name(const RustGenerator& g) {
  return g.current_context ? unquote(g.current_context->name) : std::string("_fetch");
}

std::vector<std::string> parameter_statements(std::string_view wrapper, const std::vector<std::string>& a) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A chart series passed as a parameter names its price source.
    std::string v = a[i];
    for (const char* src : {"open", "high", "low", "close", "volume"})
      if (v == fmt::format("{}()", src)) v = quoted(src);
    out.push_back(fmt::format("{}(({}) as i32, &format!(\"{{}}\", {}))", wrapper, i, v));
  }
  return out;
}

bool plain_name(std::string_view t) {
  if (t.empty() || std::isdigit(static_cast<unsigned char>(t.front()))) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::vector<std::string> fetch_statements(std::string_view wrapper, std::string_view proxy,
                                          const std::vector<std::string>& a) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    std::string target = a[i + 1];
    while (target.starts_with("&mut ")) target.erase(0, 5);
    // An array declared without a size gets one value per candle, so the
    // host has somewhere to write the series.
    const std::string grow =
        plain_name(target) ? fmt::format("if {0}.is_empty() {{ {0}.resize(close().len(), f64::NAN); }} ", target)
                           : std::string();
    out.push_back(fmt::format("{}{}({}, ({}) as i32, &mut {})", grow, wrapper, quoted(proxy), a[i], target));
  }
  return out;
}

// A bridge argument folded at generation time: a text literal as written.
bool literal_text(std::string_view t) {
  return t.size() >= 2 && t.front() == '"' && t.back() == '"' && t.substr(1, t.size() - 2).find('"') == std::string_view::npos;
}

const std::set<std::string> kDirectIndicators = {"sma",  "ema",    "rsi",     "atr",      "sar",
                                                 "wma",  "macd",   "stoch",   "bands",    "pivot",
                                                 "zigzag", "macross", "ichimoku", "bollinger", "supertrend"};

}  // namespace

std::vector<std::string> native_setup_lines(std::string_view indicator, const std::vector<std::string>& a) {
  // SMA, EMA and WMA are the built-in moving average of that kind, whose
  // parameters are period, kind and source.
  const std::string l = lower(indicator);
  const int kind = l == "sma" ? 0 : l == "ema" ? 1 : l == "wma" ? 2 : -1;
  std::vector<std::string> args = a;
  if (kind >= 0) {
    args = {a.empty() ? std::string("14") : a[0], std::to_string(kind)};
    if (a.size() > 1) args.push_back(a[1]);
  }
  const std::string p = native_module_path(kind >= 0 ? std::string_view("MA") : indicator);
  std::vector<std::string> lines = {fmt::format("native_source_safe(&{});", quoted(p))};
  for (auto& s : parameter_statements("native_parameter_safe", args)) lines.push_back(s + ";");
  return lines;
}

std::string native_bind_path(std::string_view indicator) {
  const std::string l = lower(indicator);
  return native_module_path(l == "sma" || l == "ema" || l == "wma" ? std::string_view("MA") : indicator);
}

std::string direct_indicator_call(RustGenerator& g, std::string_view indicator, const std::vector<std::string>& a,
                                  const std::vector<std::string>& fields) {
  const std::string p = native_bind_path(indicator);
  // A proxy of its own: the host answers a proxy from its first result for
  // the rest of the run, so two calls must not share one.
  const std::string proxy = fmt::format("_direct_{}", g.direct_call_counter++);
  std::vector<std::string> lines = {"{"};
  for (auto& s : native_setup_lines(indicator, a)) lines.push_back(s);
  lines.push_back(fmt::format("native_bind_safe({}, &{});", quoted(proxy), quoted(p)));
  // The whole series comes back; the value is its newest bar.
  lines.push_back("let mut _res_buf = vec![f64::NAN; close().len().max(1)];");
  if (fields.empty()) {
    lines.push_back(fmt::format("native_fetch_safe({}, 0, &mut _res_buf);", quoted(proxy)));
    lines.push_back("_res_buf.last().cloned().unwrap_or(f64::NAN)");
  } else {
    lines.push_back(fmt::format("let mut _res = {}::default();", rust_identifier(std::string(indicator))));
    for (std::size_t k = 0; k < fields.size(); ++k) {
      lines.push_back("for _v in _res_buf.iter_mut() { *_v = f64::NAN; }");
      lines.push_back(fmt::format("native_fetch_safe({}, {}, &mut _res_buf);", quoted(proxy), k));
      // A struct that is also a proxy's result keeps whole series.
      if (g.result_types.count(std::string(indicator)))
        lines.push_back(fmt::format("_res.{} = _res_buf.clone();", rust_identifier(fields[k])));
      else
        lines.push_back(fmt::format("_res.{} = _res_buf.last().cloned().unwrap_or(f64::NAN);", rust_identifier(fields[k])));
    }
    lines.push_back("_res");
  }
  std::string out = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) out += "\n        " + lines[i];
  return out + "\n    }";
}

namespace {

std::string native_call(RustGenerator& g, const std::string& m, const std::vector<std::string>& a) {
  if (kDirectIndicators.count(m)) return direct_indicator_call(g, m, a, {});
  if (m == "init") return fmt::format("native_init_safe(&({}), &({}))", arg(a, 0, "\"\""), arg(a, 1, "\"\""));
  if (m == "fetch")
    return block(fetch_statements("native_fetch_safe", g.last_native_bind.value_or(fetch_proxy_name(g)), a));
  if (m == "parameter" || m == "parameters") return block(parameter_statements("native_parameter_safe", a));
  auto path_of = [&] {
    std::string t;
    for (char c : arg(a, 0, "\"\""))
      if (c != '"') t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return native_module_path(t);
  };
  // A text computed at run time goes to the host as it is.
  const bool folded = a.empty() || literal_text(a[0]);
  if (m == "source") {
    if (!folded) return fmt::format("native_source_safe(&({}))", a[0]);
    return fmt::format("native_source_safe(&{})", quoted(path_of()));
  }
  if (m == "bind") {
    if (!folded) return fmt::format("native_bind_safe(&({0}), &({0}))", a[0]);
    const std::string n = unquote(arg(a, 0, "\"\""));
    const std::string p = path_of();
    g.native_bindings[n] = p;
    g.last_native_bind = n;
    return fmt::format("native_bind_safe({}, &{})", quoted(n), quoted(p));
  }
  return std::string(kNotAMember);
}

std::string custom_call(RustGenerator& g, const std::string& m, const std::vector<std::string>& a) {
  if (m == "init") return fmt::format("custom_init_safe(&({}), &({}))", arg(a, 0, "\"\""), arg(a, 1, "\"\""));
  if (m == "fetch")
    return block(fetch_statements("custom_fetch_safe", g.last_custom_bind.value_or(fetch_proxy_name(g)), a));
  if (m == "parameter" || m == "parameters") return block(parameter_statements("custom_parameter_safe", a));
  if (m == "source") {
    g.current_custom_source = arg(a, 0, "\"\"");
    return fmt::format("custom_source_safe(&({}))", *g.current_custom_source);
  }
  if (m == "bind") {
    const std::string n = unquote(arg(a, 0, "\"\""));
    std::string s = "\"Unknown\"";
    if (g.current_custom_source) {
      s = *g.current_custom_source;
      g.custom_bindings[n] = s;
    }
    g.last_custom_bind = n;
    return fmt::format("custom_bind_safe({}, &({}))", quoted(n), s);
  }
  return std::string(kNotAMember);
}

std::optional<std::string> proxy_call(RustGenerator& g, const std::string& key, const std::string& m,
                                      const std::vector<std::string>& a) {
  const std::string k = unquote(key);
  std::string x;
  if (g.native_bindings.count(k)) x = "native";
  else if (g.custom_bindings.count(k)) x = "custom";
  else return std::nullopt;
  if (m == "init") return fmt::format("{}_init_safe(&({}), &({}))", x, arg(a, 0, "\"\""), arg(a, 1, "\"\""));
  if (m == "fetch") return block(fetch_statements(x + "_fetch_safe", k, a));
  if (m == "parameter" || m == "parameters") return block(parameter_statements(x + "_parameter_safe", a));
  return std::string(kNotAMember);
}

}  // namespace

std::string native_module_path(std::string_view name) {
  std::string t(name);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(t.begin());
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (t.starts_with("NATIVE::"))
    for (std::size_t p; (p = t.find("NATIVE::")) != std::string::npos;) t.erase(p, 8);
  return "native::" + t;
}

std::optional<std::string> host_family_call(RustGenerator& g, const std::string& key, const std::string& member,
                                            const std::vector<std::string>& a) {
  // The tickets of the open positions or pending orders, in the host's order.
  if (key == "trade" && member == "positions")
    return std::string(
        "{ let mut __zv_t: Vec<i32> = Vec::new(); for __zv_i in 0..100000 { let __zv_k = unsafe { "
        "host_position_get_ticket(__zv_i) }; if __zv_k < 0 { break; } __zv_t.push(__zv_k); } __zv_t }");
  if (key == "trade" && member == "orders")
    return std::string(
        "{ let __zv_n = unsafe { host_order_count() }; (0..__zv_n).map(|__zv_i| unsafe { host_order_get_ticket(__zv_i) "
        "}).collect::<Vec<i32>>() }");
  if (key == "trade") return trade_call(member, a).value_or(std::string(kNotAMember));
  if (key == "position" || key == "order" || key == "deal") return record_call(key, member, a);
  if (key == "history") return history_call(member, a);
  if (key == "account") return account_call(member);
  if (key == "symbol") return symbol_call(member, a);
  if (key == "native" || key == "i" || key == "i_" || key == "ind" || key == "indi") return native_call(g, member, a);
  if (key == "custom") return custom_call(g, member, a);
  if (auto p = proxy_call(g, key, member, a)) return p;
  return std::nullopt;
}

}  // namespace zz::codegen
