// The market-data and environment vocabulary: price series, Symbol, Account,
// Env and Time.
#include <fmt/format.h>

#include "dsl/semantic/registry_util.hpp"

namespace zz::semantic {

using namespace reg;

// Fills a SymbolTable with the names and signatures that scripts use to reach market data and
// their environment; nothing is computed here, the entries serve name lookup and type checks. Each
// function takes the table by reference, adds its own group of names and shares no other state
// with the rest. Most groups list names that have one signature in a loop, while the Symbol group
// picks a signature member by member. Dotted names are stored whole, prefix included.
void register_series_functions(SymbolTable& t) {
  const Params at_offset = {{"symbol", S()}, {"timeframe", TF()}, {"offset", I()}};
  const Params whole = {{"symbol", S()}, {"timeframe", TF()}};
  for (const char* x : {"Open", "High", "Low", "Close"}) {
    fn(t, x, at_offset, D());
    // The plural is built from the singular, so "Open" also yields "Opens". The two differ in
    // their parameters: the singular takes an offset to pick one bar, the plural takes just symbol
    // and timeframe.
    fn(t, fmt::format("{}s", x), whole, AD());
  }
  fn(t, "Volume", at_offset, D());
  fn(t, "Volumes", whole, AD());
  fn(t, "Time", at_offset, DT());
  // Wraps the same element type that Time returns, so one entry of Times and a call to Time agree
  // in type.
  fn(t, "Times", whole, ZuveType::array(DT()));
  for (const char* n : {"hl2", "hlc3", "ohlc4", "tr"}) fn0(t, n, AD());
  fn0(t, "candle_count", D());
  for (const char* n : {"open", "high", "low", "close", "volume", "time"}) fn(t, n, at_offset, D());
  for (const char* n : {"open_at", "high_at", "low_at", "close_at", "volume_at"})
    fn(t, n, {{"index", I()}}, D());
  // Kept out of the loop above because its result type differs from that of the price and volume
  // forms.
  fn(t, "time_at", {{"index", I()}}, DT());
}

void register_symbol_namespace(SymbolTable& t) {
  const char* members[] = {
      "Bid", "Mid", "Ask", "Last", "Spread", "Digits", "Precision", "PipDigits", "StopsLevel",
      "FreezeLevel", "Point", "TickSize", "TickValue", "ContractSize", "LotMin", "LotMax",
      "LotStep", "MarginRate", "SwapLong", "SwapShort", "TripleSwapDay", "Basis",
      "MarginInitial", "MarginMaintenance", "MarginHedged", "PriceMin", "PriceMax", "PriceStep",
      "ExecutionMode", "TradeMode", "ExpirationMode", "StartSession", "EndSession", "Base",
      "Quote", "Class", "Exchange", "Description", "Status", "ToLots", "ToPips", "ToPrice",
      "ToCurrency", "Format", "CanTrade", "NormalizeVolume", "NormalizePrice"};
  // Compares by content over a short literal list. The list lives until the call ends, which is
  // long enough because nothing from it is kept.
  auto in = [](std::string_view m, std::initializer_list<std::string_view> set) {
    for (auto s : set)
      if (s == m) return true;
    return false;
  };
  // Reading each literal as a string_view makes the == tests below compare characters; with plain
  // char pointers they would compare addresses.
  for (std::string_view m : members) {
    const std::string name = fmt::format("Symbol.{}", m);
    // The first matching branch decides the signature. The session members put symbol first, while
    // the conversion and formatting members below put it last; scripts pass arguments by this
    // order, so a swap changes what existing calls mean.
    if (in(m, {"StartSession", "EndSession"})) {
      fn(t, name, {{"symbol", S()}, {"day", I()}, {"index", I()}}, I());
    } else if (m == "ToLots") {
      fn(t, name, {{"risk", D()}, {"sl", D()}, {"symbol", S()}}, D());
    } else if (m == "ToPips") {
      fn(t, name, {{"price_diff", D()}, {"symbol", S()}}, D());
    } else if (m == "ToPrice") {
      fn(t, name, {{"points", D()}, {"symbol", S()}}, D());
    } else if (m == "ToCurrency") {
      fn(t, name, {{"points", D()}, {"volume", D()}, {"symbol", S()}}, D());
    } else if (m == "Format") {
      fn(t, name, {{"price", D()}, {"symbol", S()}}, S());
    } else if (m == "CanTrade") {
      fn(t, name, {{"volume", D()}, {"symbol", S()}}, B());
    } else if (m == "NormalizeVolume") {
      fn(t, name, {{"volume", D()}, {"symbol", S()}}, D());
    } else if (m == "NormalizePrice") {
      fn(t, name, {{"price", D()}, {"symbol", S()}}, D());
    } else if (in(m, {"Digits", "Precision", "PipDigits", "StopsLevel", "FreezeLevel",
                      "TripleSwapDay", "ExecutionMode", "TradeMode", "ExpirationMode", "Class",
                      "Status"})) {
      fn(t, name, {{"symbol", S()}}, I());
    } else if (in(m, {"Basis", "Base", "Quote", "Exchange", "Description"})) {
      fn(t, name, {{"symbol", S()}}, S());
    } else {
      // The fallback for members that no branch names, such as Bid or TickSize. A new entry in the
      // list lands here without notice, so one with other parameters or another result type needs
      // a branch of its own.
      fn(t, name, {{"symbol", S()}}, D());
    }
  }
  fn0(t, "Symbol", S());
  val(t, "_Symbol", S());
}

void register_account_namespace(SymbolTable& t) {
  // Names are grouped by signature, not by meaning, so moving one to another loop changes its type
  // for every script that uses it.
  for (const char* n : {"Account.Balance", "Account.Equity", "Account.Profit", "Account.Margin",
                        "Account.FreeMargin", "Account.Level", "Account.Credit"})
    fn0(t, n, D());
  fn0(t, "Account.Number", I());
  for (const char* n : {"Account.Name", "Account.Currency", "Account.Company", "Account.Server"})
    fn0(t, n, S());
  fn0(t, "Account.Type", I());
  fn0(t, "Account.Leverage", I());
  fn0(t, "Account.Hedging", B());
  fn0(t, "Account.FIFO", B());
  fn0(t, "Account.MaxOrders", I());
  fn0(t, "Account.IsConnected", B());
  fn0(t, "Account.SessionID", S());
  fn0(t, "Account.CallLevel", D());
  fn0(t, "Account.StopOutLevel", D());
  ns(t, "Account");
}

void register_env_namespace(SymbolTable& t) {
  fn0(t, "Env.Connected", B());
  fn0(t, "Env.Latency", I());
  fn0(t, "Env.LastHeartbeat", DT());
  // IsOptimize and IsOptimization are separate entries with the same signature. Removing either
  // leaves scripts that use that spelling with an unknown name.
  for (const char* n : {"Env.IsBacktest", "Env.IsTesting", "Env.IsLive", "Env.IsOptimize",
                        "Env.IsOptimization", "Env.IsVisualMode"})
    fn0(t, n, B());
  // True in the run over the bars before a back-test's start.
  fn0(t, "Env.IsWarmup", B());
  ns(t, "Env");
}

void register_time_namespace(SymbolTable& t) {
  // These share their result type with BarOpen and BarClose, while the calendar parts in the next
  // loop, such as Time.Year, have that of Env.Latency.
  for (const char* n : {"Time.Server", "Time.UTC", "Time.Local"}) fn0(t, n, DT());
  for (const char* n : {"Time.Year", "Time.Month", "Time.Day", "Time.Hour", "Time.Minute",
                        "Time.Second", "Time.DayOfWeek"})
    fn0(t, n, I());
  fn0(t, "Time.BarOpen", DT());
  fn0(t, "Time.BarClose", DT());
  fn0(t, "Time.ToNextBar", I());
  fn0(t, "Time.SinceBarOpen", I());
  fn0(t, "Time.IsNewBar", B());
  fn(t, "Time.InSession", {{"name", S()}}, B());
  fn(t, "Time.SessionStart", {{"name", S()}}, DT());
  fn(t, "Time.SessionEnd", {{"name", S()}}, DT());
  fn(t, "Time.InRange", {{"from", S()}, {"to", S()}}, B());
  ns(t, "Time");
}

}  // namespace zz::semantic
