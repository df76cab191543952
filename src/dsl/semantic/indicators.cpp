/*
 * Fills a SymbolTable with the names a script uses for indicators, and describes the values those
 * indicators give back. Catalogue entries go in first under an "ind." name and a bare name; a
 * second pass then reads the function names back out of the table and derives the "i.", "indi."
 * and lower-case aliases, so an indicator must be registered before that pass to get them. The
 * structure table and the buffer-name lookup keep no state and spell out the same outputs
 * separately, so a change to an indicator's outputs has to be made in both.
 */
#include "dsl/semantic/indicators.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "dsl/semantic/registry_util.hpp"
#include "dsl/semantic/text.hpp"

namespace zz::semantic {

using namespace reg;

// A Custom kind gives the word "Custom"; its custom_name is not consulted here. The empty string
// after the switch is reached only when tag holds a value outside the enumerators.
std::string indicator_kind_text(const IndicatorKind& k) {
  switch (k.tag) {
    case IndicatorKindTag::SMA: return "SMA";
    case IndicatorKindTag::EMA: return "EMA";
    case IndicatorKindTag::RSI: return "RSI";
    case IndicatorKindTag::MACD: return "MACD";
    case IndicatorKindTag::ATR: return "ATR";
    case IndicatorKindTag::Bollinger: return "Bollinger";
    case IndicatorKindTag::Stochastic: return "Stochastic";
    case IndicatorKindTag::Williams: return "Williams";
    case IndicatorKindTag::CCI: return "CCI";
    case IndicatorKindTag::Custom: return "Custom";
  }
  return "";
}

// Defines two globals per indicator: for "SMA", a function "ind.SMA" whose return type is the
// custom type SMA, and a plain "SMA" that stands for that type itself. The "ind." prefix matters,
// because the alias pass finds its functions by it.
void register_catalogue_entry(SymbolTable& t, const std::string& name,
                              std::vector<std::pair<std::string, ZuveType>> params) {
  t.define_global(fmt::format("ind.{}", name),
                  make_function_type(std::move(params), ZuveType::custom(name)));
  t.define_global(name, ZuveType::custom(name));
}

std::vector<std::string> builtin_function_names(const SymbolTable& t) {
  std::vector<std::string> out;
  // The views point at names held by the table, so the table must not change while this loop runs.
  // The set makes a name stored under several keys come out once.
  std::unordered_set<std::string_view> seen;
  for (const auto& [key, info] : t.globals()) {
    if (!info.is_builtin || !info.symbol_type.is(TypeKind::Function)) continue;
    if (seen.insert(info.name).second) out.push_back(info.name);
  }
  return out;
}

void register_indicator_catalogue(SymbolTable& t) {
  for (const char* n : {"Price.Close", "Price.Open", "Price.High", "Price.Low", "Price.Median",
                        "Price.Typical", "Price.Weighted", "MA.SMA", "MA.EMA", "MA.WMA", "MA.HMA",
                        "MA.DEMA", "MA.TEMA", "MA.TMA", "Pivot.Traditional", "Pivot.Fibonacci",
                        "Pivot.Woodie", "Pivot.Daily", "Pivot.Weekly", "Pivot.Monthly"})
    val(t, n, I());

  ns(t, "Native");
  fn(t, "Native.Source", {{"path", S()}}, V());
  fn(t, "Native.Init", {{"symbol", S()}, {"timeframe", S()}}, V());
  t.define_global("Native.Parameter", make_variadic_function_type({}, V()));
  fn(t, "Native.Fetch", {{"buffer_index", I()}, {"output", AD()}}, V());

  auto ip = [](const char* n) { return std::pair<std::string, ZuveType>(n, I()); };
  auto dp = [](const char* n) { return std::pair<std::string, ZuveType>(n, D()); };
  register_catalogue_entry(t, "MA", {ip("period"), ip("type"), ip("source")});
  register_catalogue_entry(t, "SMA", {ip("period"), ip("source")});
  register_catalogue_entry(t, "EMA", {ip("period"), ip("source")});
  register_catalogue_entry(t, "WMA", {ip("period"), ip("source")});
  register_catalogue_entry(t, "Bollinger", {ip("period"), dp("std_dev"), ip("source")});
  register_catalogue_entry(t, "Ichimoku",
                           {ip("tenkan"), ip("kijun"), ip("senkou"), ip("displacement")});
  register_catalogue_entry(t, "SAR", {dp("step"), dp("max_step")});
  register_catalogue_entry(t, "Supertrend", {ip("period"), dp("multiplier")});
  register_catalogue_entry(t, "Pivot", {ip("method"), ip("timeframe")});
  register_catalogue_entry(t, "ZigZag", {dp("deviation"), ip("depth"), ip("backstep")});
  register_catalogue_entry(t, "MACross", {ip("fast_period"), ip("fast_type"), ip("slow_period"),
                                          ip("slow_type"), ip("source")});
  register_catalogue_entry(t, "RSI", {ip("period"), ip("source")});
  register_catalogue_entry(t, "MACD", {ip("fast"), ip("slow"), ip("signal"), ip("source")});
  register_catalogue_entry(t, "Stochastic", {ip("k_period"), ip("d_period"), ip("slowing")});
  register_catalogue_entry(t, "Momentum", {ip("period"), ip("source")});
  for (const char* n : {"DeMarker", "BullsPower", "BearsPower", "RVI", "WilliamsR"})
    register_catalogue_entry(t, n, {ip("period")});
  register_catalogue_entry(t, "ROC", {ip("period"), ip("source")});
  register_catalogue_entry(t, "ATR", {ip("period")});
  register_catalogue_entry(t, "OBV", {});
  for (const char* n : {"ForceIndex", "MFI", "CMF"}) register_catalogue_entry(t, n, {ip("period")});
  register_catalogue_entry(t, "StdDev", {ip("period"), ip("source")});

  for (const char* n : {"ind", "indi", "Indi", "i", "I"}) ns(t, n);

  // The names are collected into a vector of copies before the loop starts, because the body adds
  // globals to the same table that they were read from.
  for (const std::string& full : builtin_function_names(t)) {
    if (full.rfind("ind.", 0) != 0) continue;
    const SymbolInfo* found = t.lookup(full);
    if (!found) continue;
    // Copied rather than referenced: the definitions below add to the table, and found points into
    // it.
    ZuveType fn_type = found->symbol_type;
    // Drops the four characters of "ind.", so "ind.SMA" leaves "SMA".
    const std::string x = full.substr(4);
    for (const char* tmpl : {"i.{}", "I.{}", "indi.{}", "Indi.{}"})
      val(t, fmt::format(fmt::runtime(tmpl), x), S());
    // The lower-case aliases carry the full function type, unlike the four spelled as registered
    // above. For "ind.SMA" they are "i.sma", "indi.sma" and the bare "sma".
    const std::string lx = to_lower(x);
    val(t, fmt::format("i.{}", lx), fn_type);
    val(t, fmt::format("indi.{}", lx), fn_type);
    val(t, lx, fn_type);
  }

  fn(t, "CrossOver", {{"a", U()}, {"b", U()}}, B());
  fn(t, "CrossUnder", {{"a", U()}, {"b", U()}}, B());
  fn(t, "Highest", {{"series", U()}, {"period", I()}}, D());
  fn(t, "Lowest", {{"series", U()}, {"period", I()}}, D());
  fn(t, "Rising", {{"series", U()}, {"period", I()}}, B());
  fn(t, "Falling", {{"series", U()}, {"period", I()}}, B());
}

// The field order is the order in which the outputs are listed elsewhere, so it should stay in
// step with indicator_output_names. Catalogue indicators such as SAR or ROC have no row, and Bands
// repeats the fields of Bollinger.
std::vector<StructDefinition> builtin_indicator_structs() {
  const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
      {"MA", {"Value"}},
      {"SMA", {"Value"}},
      {"EMA", {"Value"}},
      {"WMA", {"Value"}},
      {"Bollinger", {"Middle", "Upper", "Lower"}},
      {"Bands", {"Middle", "Upper", "Lower"}},
      {"Ichimoku", {"Tenkan", "Kijun", "SpanA", "SpanB", "Chikou"}},
      {"Supertrend", {"Value", "Direction"}},
      {"Pivot", {"Pivot", "R1", "S1", "R2", "S2", "R3", "S3"}},
      {"ZigZag", {"Value"}},
      {"MACross", {"Fast", "Slow"}},
      {"RSI", {"Value"}},
      {"MACD", {"MACD", "Signal", "Histogram"}},
      {"Stochastic", {"K", "D"}},
      {"Momentum", {"Value"}},
      {"ATR", {"Value"}},
      {"OBV", {"Value"}},
      {"StdDev", {"Value"}},
  };
  std::vector<StructDefinition> out;
  out.reserve(table.size());
  for (const auto& [name, fields] : table) {
    StructDefinition def{name, {}, {}};
    // Each output becomes a double field without a value in its second member.
    for (const char* f : fields) def.fields.push_back({f, std::nullopt, ZuveType::double_()});
    out.push_back(std::move(def));
  }
  return out;
}

// Matching ignores case because the name is upper-cased first, so "macd" and "MACD" agree. It
// expects a bare name: "i.MACD" would match nothing and get the single "Value", as does an unknown
// name. A position in the result is the buffer index shown to the user.
std::vector<std::string> indicator_output_names(std::string_view name) {
  const std::string up = to_upper(name);
  if (up == "MACD") return {"MACD", "Signal", "Histogram"};
  if (up == "BANDS" || up == "BOLLINGER") return {"Middle", "Upper", "Lower"};
  if (up == "MACROSS") return {"Fast", "Slow"};
  if (up == "ICHIMOKU") return {"Tenkan", "Kijun", "SpanA", "SpanB", "Chikou"};
  if (up == "PIVOT") return {"Pivot", "R1", "S1", "R2", "S2", "R3", "S3"};
  if (up == "STOCH" || up == "STOCHASTIC") return {"K", "D"};
  if (up == "SUPERTREND") return {"Value", "Direction"};
  return {"Value"};
}

}  // namespace zz::semantic
