// The general-purpose natives: text, mathematics, arrays, logging, the custom
// indicator bridge, the chart and account variables and the timeframes.
#include <fmt/format.h>

#include "dsl/semantic/registry_util.hpp"
#include "dsl/semantic/text.hpp"

namespace zz::semantic {

using namespace reg;

// Registers the general-purpose functions and variables that scripts can name, as signatures in a
// SymbolTable and without any implementation. The first function adds the callable natives, the
// second the plain variables and the timeframe codes; both write to the table they are given and
// keep nothing else. Names that share a signature are added in loops, and an alternative spelling
// gets an entry of its own. Two natives are defined as variadic types, since a fixed parameter
// list does not describe them.
void register_native_functions(SymbolTable& t) {
  diag("🚀 SymbolTable: Adding MASSIVE native function library for custom indicators!\n");
  fn(t, "ToString", {{"value", D()}}, S());
  fn(t, "ToDouble", {{"text", S()}}, D());
  fn(t, "ToInteger", {{"text", S()}}, I());
  fn(t, "ToTime", {{"text", S()}}, DT());
  fn(t, "String.Find", {{"text", S()}, {"target", S()}}, I());
  fn(t, "String.Contains", {{"text", S()}, {"target", S()}}, B());
  fn(t, "String.Length", {{"text", S()}}, I());
  fn(t, "String.Substring", {{"text", S()}, {"start", I()}, {"length", I()}}, S());
  ns(t, "String");

  for (const char* n : {"Math.Abs", "Math.Sqrt"}) fn(t, n, {{"x", D()}}, D());
  fn(t, "Math.Pow", {{"base", D()}, {"exp", D()}}, D());
  for (const char* n : {"Math.Sin", "Math.Cos", "Math.Log"}) fn(t, n, {{"x", D()}}, D());
  fn(t, "Alert", {{"message", S()}}, V());
  fn(t, "Sound", {{"filename", S()}}, V());
  fn(t, "Print", {{"message", S()}}, V());
  fn(t, "Log.Info", {{"message", S()}}, V());
  fn(t, "Log.Sound", {{"filename", S()}}, V());
  fn(t, "Log.Warn", {{"message", S()}}, V());
  fn(t, "Log.Error", {{"message", S()}}, V());
  fn(t, "Notify", {{"message", S()}}, V());
  for (const char* n : {"Math.Exp", "Math.Floor", "Math.Ceil", "Math.Round", "Math.Asin",
                        "Math.Acos", "Math.Atan"})
    fn(t, n, {{"x", D()}}, D());
  // The parameters are y then x, the order of the C function of the same name; reversing them
  // would change the angle that existing scripts expect.
  fn(t, "atan2", {{"y", D()}, {"x", D()}}, D());
  for (const char* n : {"sinh", "cosh", "tanh", "log10", "log2", "exp2", "cbrt"})
    fn(t, n, {{"x", D()}}, D());
  fn(t, "hypot", {{"x", D()}, {"y", D()}}, D());
  fn(t, "fmod", {{"x", D()}, {"y", D()}}, D());
  fn(t, "remainder", {{"x", D()}, {"y", D()}}, D());
  for (const char* n : {"gamma", "erf", "bessel"}) fn(t, n, {{"x", D()}}, D());
  diag("✅ SymbolTable: Added complete mathematical function library (26 functions)!\n");

  // Array.Sum and sum are two entries with one signature, and so on through the list. Here min and
  // max take an array; the forms for two single values are max_of and min_of further down.
  for (const char* n : {"Array.Sum", "Array.Avg", "Array.Min", "Array.Max", "sum", "avg", "min", "max"})
    fn(t, n, {{"array", AD()}}, D());
  for (const char* n : {"length", "len", "Array.Length"}) fn(t, n, {{"array", AD()}}, I());
  fn(t, "create_array", {{"size", D()}}, AD());
  fn(t, "Array.Create", {{"size", D()}}, AD());
  // The result has the same type as the array passed in, unlike Array.Max, which shares its result
  // type with Math.Abs.
  fn(t, "highest", {{"array", AD()}, {"count", D()}}, AD());
  fn(t, "lowest", {{"array", AD()}, {"count", D()}}, AD());
  for (const char* n : {"find", "contains", "index_of"})
    fn(t, n, {{"array", AD()}, {"value", D()}}, D());
  fn(t, "fill", {{"array", AD()}, {"value", D()}}, AD());
  fn(t, "reverse", {{"array", AD()}}, AD());
  fn(t, "sort", {{"array", AD()}}, AD());
  fn(t, "concat", {{"a", AD()}, {"b", AD()}}, AD());
  fn(t, "slice", {{"array", AD()}, {"start", D()}, {"end", D()}}, AD());
  diag("✅ SymbolTable: Added complete array function library (13 functions)!\n");

  fn(t, "if_then_else", {{"cond", B()}, {"t", D()}, {"f", D()}}, D());
  fn(t, "max_of", {{"a", D()}, {"b", D()}}, D());
  fn(t, "min_of", {{"a", D()}, {"b", D()}}, D());
  // The number is the size of the global table at this moment. It includes whatever was registered
  // before this call and leaves out Load and the Custom entries added below.
  diag(fmt::format("✅ SymbolTable: Added {} native functions for custom indicator building!\n",
                   t.globals().size()));

  // Defined directly on the table with a variadic type, because the number of arguments is not
  // fixed. Custom.Bind further down is built the same way.
  t.define_global("Load", make_variadic_function_type({U()}, V()));
  fn(t, "Custom.Source", {{"source", S()}}, V());
  fn(t, "Custom.Init", {{"source", S()}, {"alias", S()}}, V());
  fn(t, "Custom.Parameter", {{"id", D()}, {"value", D()}, {"label", S()}}, V());
  t.define_global("Custom.Bind", make_variadic_function_type({U()}, V()));
  fn(t, "Custom.Fetch", {{"buffer_index", I()}, {"output", AD()}}, V());
}

void register_builtin_variables(SymbolTable& t) {
  for (const char* n : {"closes_array", "opens_array", "highs_array", "lows_array",
                        "volumes_array"})
    val(t, n, AD());
  for (const char* n : {"position_size", "position_profit", "account_balance", "account_equity"})
    val(t, n, D());
  val(t, "current_time", DT());
  val(t, "bar_time", DT());
  val(t, "Chart.resume_index", I());
  // A code missing from this list, such as H5, is unknown to scripts in both of its forms.
  for (const char* tf : {"M1", "M2", "M3", "M4", "M5", "M6", "M8", "M10", "M12", "M15", "M20",
                         "M30", "H1", "H2", "H3", "H4", "H6", "H8", "H12", "D1", "D2", "D3",
                         "D4", "D5", "W1", "W2", "W3", "MN", "MO2", "MO3", "MO4", "MO6"}) {
    val(t, tf, TF());
    // Every code gets two names of the same type: H1 can be written as H1 or as Timeframe.H1. The
    // 32 codes therefore make 64 entries.
    val(t, fmt::format("Timeframe.{}", tf), TF());
  }
  ns(t, "Timeframe");
}

}  // namespace zz::semantic
