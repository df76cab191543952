// The symbol table's case and scope rules, and the native library as listed.
#include <gtest/gtest.h>

#include "dsl/semantic/indicators.hpp"
#include "dsl/semantic/symbol_table.hpp"
#include "dsl/semantic/text.hpp"

using namespace zz::semantic;
using T = ZuveType;

namespace {
TokenPosition position_at(std::uint64_t l, std::uint64_t c) {
  TokenPosition p;
  p.line = l;
  p.column = c;
  return p;
}

SymbolTable& table() {
  set_diagnostics_enabled(false);
  static SymbolTable t;
  return t;
}

std::string spelled(std::string_view name) {
  const SymbolInfo* s = table().lookup(name);
  return s ? type_spelling(s->symbol_type) : "<none>";
}

std::string name_of(std::string_view name) {
  const SymbolInfo* s = table().lookup(name);
  return s ? s->name : "<none>";
}
}  // namespace

TEST(SymbolTable, NativesMatchInAnyCase) {
  for (const char* n : {"math.abs", "MATH.ABS", "Math.Abs"}) EXPECT_EQ(name_of(n), "Math.Abs") << n;
  for (const char* n : {"tostring", "TOSTRING", "ToString"}) {
    EXPECT_EQ(name_of(n), "ToString");
    EXPECT_EQ(spelled(n), "function(value: double) -> string");
  }
  // Namespace entries have their exact key only.
  EXPECT_EQ(spelled("Trade"), "namespace(Trade)");
  EXPECT_EQ(spelled("trade"), "<none>");
}

TEST(SymbolTable, ScopesShadowingAndRedefinition) {
  set_diagnostics_enabled(false);
  SymbolTable t;
  t.push_scope();
  ASSERT_TRUE(t.declare("MyValue", T::int_(), 1, position_at(1, 1)));
  EXPECT_EQ(t.lookup("myvalue"), nullptr);  // scoped names are case-sensitive
  ASSERT_TRUE(t.declare("close", T::double_(), 1, position_at(2, 1)));
  EXPECT_FALSE(t.lookup("close")->is_builtin);
  auto again = t.declare("close", T::double_(), 1, position_at(3, 1));
  ASSERT_FALSE(again);
  const auto* r = again.error().get<finding::RedefinedSymbol>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->original_position->line, 2u);
  t.push_scope();
  EXPECT_TRUE(t.declare("close", T::int_(), 1, position_at(4, 1)));  // a nested block shadows
  EXPECT_TRUE(t.lookup("close")->symbol_type.is(TypeKind::Int));
  t.pop_scope();
  t.pop_scope();
  EXPECT_TRUE(t.lookup("close")->is_builtin);
  EXPECT_EQ(t.scope_depth(), 0u);
  t.pop_scope();  // no open scope: no effect
  EXPECT_EQ(t.scope_depth(), 0u);

  // Globals: the lower-case fallback finds an all-lower-case program global.
  EXPECT_TRUE(t.declare("counter", T::int_(), 1, position_at(5, 1)));
  EXPECT_FALSE(t.declare("Counter", T::int_(), 1, position_at(6, 1)));
  EXPECT_TRUE(t.declare("Total", T::int_(), 1, position_at(7, 1)));
  EXPECT_TRUE(t.declare("total", T::int_(), 1, position_at(8, 1)));
  // A program global may replace a native's exact key; the lower-case key stays.
  EXPECT_TRUE(t.declare("Print", T::int_(), 1, position_at(9, 1)));
  EXPECT_FALSE(t.lookup("Print")->is_builtin);
  EXPECT_TRUE(t.lookup("print")->is_builtin);

  EXPECT_TRUE(t.mark_initialized("counter"));
  EXPECT_TRUE(t.lookup("counter")->is_initialized);
  EXPECT_FALSE(t.mark_initialized("COUNTER"));  // exact key only

  t.reset();
  EXPECT_EQ(t.lookup("counter"), nullptr);
  EXPECT_TRUE(t.lookup("Print")->is_builtin);
}

TEST(SymbolTable, FunctionTypeBuilders) {
  EXPECT_EQ(type_spelling(make_positional_function_type({T::int_(), T::bool_(), T::string_()}, T::void_())),
            "function(p1: int, p2: bool, p3: string) -> void");
  EXPECT_EQ(type_spelling(make_variadic_function_type({T::unknown()}, T::void_())),
            "function(p1: unknown, ...) -> void");
}

TEST(SymbolTable, ProgressLineCountsTheLibrary) {
  set_diagnostics_enabled(true);
  ::testing::internal::CaptureStdout();
  SymbolTable t;
  t.reset();
  const std::string out = ::testing::internal::GetCapturedStdout();
  set_diagnostics_enabled(false);
  const std::string line = "Added 105 native functions for custom indicator building!";
  std::size_t count = 0;
  for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

// The native library, trading, market and catalogue entries as listed.
TEST(NativeLibrary, EntriesAsListed) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"String.Substring", "function(text: string, start: int, length: int) -> string"},
      {"String", "namespace(String)"},
      {"Math.Pow", "function(base: double, exp: double) -> double"},
      {"atan2", "function(y: double, x: double) -> double"},
      {"Log.Warn", "function(message: string) -> void"},
      {"find", "function(array: array<double>, value: double) -> double"},
      {"create_array", "function(size: double) -> array<double>"},
      {"slice", "function(array: array<double>, start: double, end: double) -> array<double>"},
      {"if_then_else", "function(cond: bool, t: double, f: double) -> double"},
      {"Load", "function(p1: unknown, ...) -> void"},
      {"Custom.Fetch", "function(buffer_index: int, output: array<double>) -> void"},
      {"closes_array", "array<double>"},
      {"Chart.resume_index", "int"},
      {"bar_time", "datetime"},
      {"H4", "timeframe"},
      {"Timeframe.H4", "timeframe"},
      {"timeframe.mo6", "timeframe"},
      {"Timeframe", "namespace(Timeframe)"},
      // Trading namespaces.
      {"trade.buy", "function(symbol: string, volume: double, sl: double, tp: double, comment: string, magic: int, deviation: double) -> int"},
      {"TRADE.BUY", "function(symbol: string, volume: double, sl: double, tp: double, comment: string, magic: int, deviation: double) -> int"},
      {"Trade.SellStop", "function(symbol: string, volume: double, price: double, sl: double, tp: double, comment: string, magic: int, expiry: datetime) -> int"},
      {"Trade.Positions", "function() -> array<namespace(Position)>"},
      {"Trade.Orders", "function() -> array<namespace(Order)>"},
      {"Side.Buy", "int"},
      {"Position.Side", "function() -> int"},
      {"Position.Direction", "function(symbol: string, magic: int, direction: int) -> int"},
      {"Position.OpenTime", "function(symbol: string, magic: int, direction: int) -> datetime"},
      {"Order.Expiry", "function() -> datetime"},
      {"OrderType.SellStop", "int"},
      {"History.Deals", "namespace(History.Deals)"},
      {"history.deals", "function(from: datetime, to: datetime, magic: int, symbol: string) -> array<namespace(Deal)>"},
      {"History.Deals.last", "function() -> namespace(Deal)"},
      {"Deal.Time", "function() -> datetime"},
      // Market and environment namespaces.
      {"Closes", "function(symbol: string, timeframe: timeframe) -> array<double>"},
      {"closes", "function(symbol: string, timeframe: timeframe) -> array<double>"},
      {"Time", "namespace(Time)"},
      {"time", "function(symbol: string, timeframe: timeframe, offset: int) -> double"},
      {"TIME", "function(symbol: string, timeframe: timeframe, offset: int) -> double"},
      {"Times", "function(symbol: string, timeframe: timeframe) -> array<datetime>"},
      {"Symbol", "function() -> string"},
      {"symbol", "function() -> string"},
      {"_Symbol", "string"},
      {"Symbol.ToLots", "function(risk: double, sl: double, symbol: string) -> double"},
      {"Symbol.Digits", "function(symbol: string) -> int"},
      {"Symbol.Base", "function(symbol: string) -> string"},
      {"Symbol.StartSession", "function(symbol: string, day: int, index: int) -> int"},
      {"Env.Latency", "function() -> int"},
      {"Env", "namespace(Env)"},
      {"Account.FIFO", "function() -> bool"},
      {"Account", "namespace(Account)"},
      {"time_at", "function(index: int) -> datetime"},
      {"close_at", "function(index: int) -> double"},
      {"Time.InRange", "function(from: string, to: string) -> bool"},
      {"hl2", "function() -> array<double>"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(spelled(name), type) << name;
  EXPECT_FALSE(table().lookup("Side.Buy")->symbol_type.is(TypeKind::Function));
}

TEST(IndicatorCatalogue, AliasesAndEntries) {
  const std::string sma_fn = "function(period: int, source: int) -> SMA";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ind.sma", sma_fn},
      {"SMA", "SMA"},
      {"sma", sma_fn},
      {"Sma", sma_fn},
      {"i.SMA", "string"},
      {"I.SMA", "string"},
      {"indi.SMA", "string"},
      {"Indi.SMA", "string"},
      {"i.sma", sma_fn},
      {"indi.sma", sma_fn},
      {"I.sma", sma_fn},
      {"MA", "MA"},
      {"ma", "function(period: int, type: int, source: int) -> MA"},
      {"ind.Bollinger", "function(period: int, std_dev: double, source: int) -> Bollinger"},
      {"ind.OBV", "function() -> OBV"},
      {"Native.Parameter", "function(...) -> void"},
      {"Native.Fetch", "function(buffer_index: int, output: array<double>) -> void"},
      {"Native", "namespace(Native)"},
      {"Price.Typical", "int"},
      {"MA.TMA", "int"},
      {"Pivot.Monthly", "int"},
      {"indi", "namespace(indi)"},
      {"highest", "function(series: unknown, period: int) -> double"},
      {"CrossOver", "function(a: unknown, b: unknown) -> bool"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(spelled(name), type) << name;
  EXPECT_EQ(name_of("highest"), "Highest");
  EXPECT_EQ(name_of("lowest"), "Lowest");
}

TEST(IndicatorCatalogue, StructsAndOutputNames) {
  auto structs = builtin_indicator_structs();
  ASSERT_EQ(structs.size(), 18u);
  std::size_t fields = 0;
  for (const auto& s : structs) {
    fields += s.fields.size();
    for (const auto& f : s.fields) EXPECT_TRUE(f.field_type.is(TypeKind::Double));
  }
  EXPECT_EQ(fields, 37u);
  EXPECT_EQ(structs[5].name, "Bands");
  using V = std::vector<std::string>;
  EXPECT_EQ(indicator_output_names("stoch"), (V{"K", "D"}));
  EXPECT_EQ(indicator_output_names("Bands"), (V{"Middle", "Upper", "Lower"}));
  EXPECT_EQ(indicator_output_names("macd"), (V{"MACD", "Signal", "Histogram"}));
  EXPECT_EQ(indicator_output_names("SAR"), (V{"Value"}));
  EXPECT_EQ(indicator_output_names(""), (V{"Value"}));
  auto names = builtin_function_names(table());
  EXPECT_EQ(std::count(names.begin(), names.end(), "ind.SMA"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SMA"), 0);
}

TEST(UnicodeCase, FullMapping) {
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("Math.Abs"), "math.abs");
}

// Every listed member is there: exact-name entries per dotted group.
TEST(NativeLibrary, MembersPerGroup) {
  auto members = [](const std::string& group) {
    std::size_t n = 0;
    for (const auto& [key, info] : table().globals())
      if (key == info.name && key.rfind(group + ".", 0) == 0) ++n;
    return n;
  };
  const std::vector<std::pair<const char*, std::size_t>> cases = {
      {"Trade", 15},  {"Side", 4},    {"Position", 20}, {"Order", 13},   {"OrderType", 4},
      {"History", 4}, {"Deal", 13},   {"Symbol", 47},   {"Account", 21}, {"Env", 10},
      {"Time", 19},   {"Math", 13},   {"Log", 4},       {"Array", 6},    {"String", 4},
      {"Custom", 5},  {"Native", 4},  {"Timeframe", 32}, {"ind", 27},    {"Price", 7},
      {"MA", 7},      {"Pivot", 6},   {"I", 27},        {"Indi", 27},
  };
  for (const auto& [group, count] : cases) EXPECT_EQ(members(group), count) << group;
}
