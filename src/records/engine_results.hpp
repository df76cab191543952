/*
 * Bundles the output of a run and turns it into JSON, either as compact text or as a JsonValue
 * tree. A StrategyRunState nests one StrategyState and a list of IndicatorSeriesResult, and each
 * type carries its own json_options, so the same key rules hold whether a result is sent alone or
 * inside a strategy run. The functions at the end only pick the output form; the describe lists
 * and option tables decide what is written.
 */
#pragma once
// What one run of a compiled indicator or strategy produced, as sent to the
// interface. Optional keys are left out when absent, except `series`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "records/indicator_requests.hpp"
#include <nlohmann/json.hpp>

#include "records/json/forms.hpp"
#include "records/metadata.hpp"

namespace zz::records {

struct ChartConfig {
  std::string display_type;
  std::string color;
  double line_width = 0;
  std::string line_style;
  bool separate_window = false;
  bool operator==(const ChartConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChartConfig, (),
                      (display_type, color, line_width, line_style, separate_window))

struct CompilationInfo {
  std::string compilation_type;
  std::string performance_level;
  double estimated_speedup = 0;
  bool uses_simd = false;
  bool memory_efficient = false;
  bool operator==(const CompilationInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompilationInfo, (),
                      (compilation_type, performance_level, estimated_speedup, uses_simd,
                       memory_efficient))

struct IndicatorSeriesResult {
  // Shared, read-only lists: writers read them in place.
  std::shared_ptr<const std::vector<std::vector<double>>> series;
  std::shared_ptr<const std::vector<std::string>> series_names;
  // Unlike the shared lists, where copying the record only adds a reference, this and the other
  // optional vectors are copied element by element with it.
  std::optional<std::vector<std::string>> series_colors;
  std::optional<std::vector<double>> series_widths;
  std::optional<std::vector<std::string>> series_styles;
  std::optional<std::vector<std::string>> series_display_types;
  std::optional<std::vector<std::int32_t>> series_arrow_codes;
  std::optional<bool> is_multi_series;
  std::shared_ptr<const std::vector<std::uint64_t>> timestamps;
  std::optional<std::uint64_t> execution_time_ms;
  std::optional<std::string> symbol;
  std::optional<std::string> timeframe;
  std::optional<std::string> indicator_name;
  std::string instance_id;
  std::optional<ChartConfig> chart_config;
  std::optional<CompilationInfo> metadata;
  std::optional<std::string> display_type;
  std::optional<double> line_width;
  std::optional<std::string> line_style;
  std::optional<bool> separate_window;
  std::optional<std::string> color;
  // Kept as parsed JSON of any shape, so the elements are not checked here, whereas fills below
  // holds typed records.
  std::optional<std::vector<JsonValue>> levels;
  std::optional<std::vector<ChartIndicatorFill>> fills;
  std::optional<ScaleBehavior> scale_behavior;
};
// The list order is the key order of the compact text, so moving a name changes that output. The
// struct has no operator==; a defaulted one would compare the shared lists by address and not by
// content.
BOOST_DESCRIBE_STRUCT(IndicatorSeriesResult, (),
                      (series, series_names, series_colors, series_widths, series_styles,
                       series_display_types, series_arrow_codes, is_multi_series, timestamps,
                       execution_time_ms, symbol, timeframe, indicator_name, instance_id,
                       chart_config, metadata, display_type, line_width, line_style,
                       separate_window, color, levels, fills, scale_behavior))

struct StrategyState {
  std::vector<double> equity;
  double balance = 0;
  double open_profit = 0;
  double closed_profit = 0;
  double position_size = 0;
  bool is_running = false;
  std::vector<std::string> logs;
};
BOOST_DESCRIBE_STRUCT(StrategyState, (),
                      (equity, balance, open_profit, closed_profit, position_size, is_running,
                       logs))

struct StrategyRunState {
  std::vector<IndicatorSeriesResult> indicators;
  StrategyState strategy_state;
  std::optional<std::uint64_t> execution_time_ms;
  std::optional<std::string> symbol;
  std::optional<std::string> timeframe;
  std::optional<std::string> strategy_name;
  std::string instance_id;
};
BOOST_DESCRIBE_STRUCT(StrategyRunState, (),
                      (indicators, strategy_state, execution_time_ms, symbol, timeframe,
                       strategy_name, instance_id))

template <>
struct json_options<ChartConfig> {
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
};
template <>
struct json_options<CompilationInfo> {
  // Only the letter after an underscore is raised: uses_simd becomes usesSimd, not usesSIMD.
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
};
template <>
struct json_options<StrategyState> {
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
};
template <>
struct json_options<IndicatorSeriesResult> {
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
// The # operator turns the member name into a string, so ZZ_OMIT(symbol) gives {.name = "symbol",
// .omit_if_absent = true}. The macro has to stay defined until the StrategyRunState table below
// has used it.
#define ZZ_OMIT(n) {.name = #n, .omit_if_absent = true}
  // A new optional member needs an entry here as well as in the describe list, or it will not be
  // omitted when absent. instance_id has no entry because a plain string has no absent state.
  static constexpr JsonField fields[] = {
      ZZ_OMIT(series_names),   ZZ_OMIT(series_colors),        ZZ_OMIT(series_widths),
      ZZ_OMIT(series_styles),  ZZ_OMIT(series_display_types), ZZ_OMIT(series_arrow_codes),
      ZZ_OMIT(is_multi_series), ZZ_OMIT(timestamps),          ZZ_OMIT(execution_time_ms),
      ZZ_OMIT(symbol),         ZZ_OMIT(timeframe),            ZZ_OMIT(indicator_name),
      ZZ_OMIT(chart_config),   ZZ_OMIT(metadata),             ZZ_OMIT(display_type),
      ZZ_OMIT(line_width),     ZZ_OMIT(line_style),           ZZ_OMIT(separate_window),
      ZZ_OMIT(color),          ZZ_OMIT(levels),               ZZ_OMIT(fills),
      ZZ_OMIT(scale_behavior),
  };
};
// Like the other specialisations, this must stand before the functions below: C++ requires an
// explicit specialisation to be declared before the first use that would instantiate the general
// template.
template <>
struct json_options<StrategyRunState> {
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
  static constexpr JsonField fields[] = {
      ZZ_OMIT(execution_time_ms), ZZ_OMIT(symbol), ZZ_OMIT(timeframe), ZZ_OMIT(strategy_name)};
#undef ZZ_OMIT
};

// Compact text appended to `buf`, keys in declared order.
inline void serialize_indicator_series_result(const IndicatorSeriesResult& r, std::string& buf) {
  // Text already in buf is kept, so a caller that reuses the buffer for a separate message must
  // clear it first.
  json::append_json(buf, r);
}
inline void serialize_strategy_run_state(const StrategyRunState& s, std::string& buf) {
  json::append_json(buf, s);
}
// Value forms, keys sorted.
inline void push_indicator_series_result_value(const IndicatorSeriesResult& r,
                                               std::vector<JsonValue>& out) {
  // The tree owns its data, so the series are copied into it, while the text form reads them in
  // place. Key order differs between the two forms, so their texts cannot be compared byte by
  // byte.
  out.push_back(json::to_json_value(r));
}
inline JsonValue strategy_run_state_value(const std::optional<StrategyRunState>& s) {
  // An absent state becomes JSON null, not an empty object. Naming JsonValue on the right gives
  // both branches the same type.
  return s ? json::to_json_value(*s) : JsonValue(nullptr);
}
inline JsonValue batch_indicator_request_to_json(const BatchIndicatorRequest& r) {
  return json::to_json_value(r);
}

}  // namespace zz::records
