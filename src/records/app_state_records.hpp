#pragma once
// The persisted interface state (`app_state.json`): window geometry, chart
// views, editor tabs, panels, the back-test screen and free-form settings.
// JSON form only, keys as declared.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include <nlohmann/json.hpp>

#include "records/json/forms.hpp"

namespace zz::records {

using JsonValue = json::JsonValue;

struct WindowState {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  bool is_maximized = false;
  std::int64_t last_updated = 0;
  bool operator==(const WindowState&) const = default;
};
BOOST_DESCRIBE_STRUCT(WindowState, (), (width, height, x, y, is_maximized, last_updated))

// One line of an indicator as the trader drew it; an absent part is the
// indicator's own.
struct ChartIndicatorLine {
  std::optional<std::string> color;
  std::optional<std::uint32_t> width;
  bool operator==(const ChartIndicatorLine&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChartIndicatorLine, (), (color, width))

// An indicator on a chart with the trader's settings: its file, its
// parameter values and its lines, in the order of its plots.
struct ChartIndicatorSetting {
  std::string path;
  std::map<std::string, JsonValue> params;
  std::vector<ChartIndicatorLine> lines;
  bool operator==(const ChartIndicatorSetting&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChartIndicatorSetting, (), (path, params, lines))

// `indicators` holds the files only, as every state has; a state that also
// has `indicator_settings` gives each one's settings there. A state without
// them reads as indicators at their defaults.
struct ChartState {
  std::optional<std::string> selected_symbol;
  std::optional<std::string> selected_timeframe;
  std::optional<double> zoom_level;
  std::optional<double> scroll_position;
  std::vector<std::string> indicators;
  std::vector<ChartIndicatorSetting> indicator_settings;
  std::optional<bool> crosshair_enabled;
  std::optional<std::string> chart_type;
  std::int64_t last_updated = 0;
  bool operator==(const ChartState&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChartState, (),
                      (selected_symbol, selected_timeframe, zoom_level, scroll_position,
                       indicators, indicator_settings, crosshair_enabled, chart_type, last_updated))

template <>
struct json_options<ChartIndicatorSetting> {
  static constexpr JsonField fields[] = {
      {.name = "params", .has_default = true},
      {.name = "lines", .has_default = true},
  };
};

template <>
struct json_options<ChartState> {
  static constexpr JsonField fields[] = {
      {.name = "indicator_settings", .has_default = true},
  };
};

struct IDEState {
  std::vector<std::string> open_files;
  std::optional<std::string> active_file;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> cursor_positions;
  std::map<std::string, std::uint32_t> scroll_positions;
  std::map<std::string, JsonValue> editor_settings;
  std::int64_t last_updated = 0;
  bool operator==(const IDEState&) const = default;
};
BOOST_DESCRIBE_STRUCT(IDEState, (),
                      (open_files, active_file, cursor_positions, scroll_positions,
                       editor_settings, last_updated))

struct PanelState {
  bool is_visible = false;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<std::string> active_tab;
  std::map<std::string, JsonValue> tab_states;
  std::int64_t last_updated = 0;
  bool operator==(const PanelState&) const = default;
};
BOOST_DESCRIBE_STRUCT(PanelState, (),
                      (is_visible, width, height, active_tab, tab_states, last_updated))

struct BacktestState {
  JsonValue config;  // required; an explicit null is a value
  std::optional<std::string> strategy_code;
  std::optional<std::string> active_bottom_tab;
  std::optional<std::string> active_top_tab;
  std::optional<JsonValue> results_summary;
  std::int64_t last_updated = 0;
  bool operator==(const BacktestState&) const = default;
};
BOOST_DESCRIBE_STRUCT(BacktestState, (),
                      (config, strategy_code, active_bottom_tab, active_top_tab, results_summary,
                       last_updated))

// The back-test state from its JSON form, as `from_json_value` reads it, its
// two free-form values (`config`, `results_summary`: the result of a whole
// run, every trade) moved out of `v` instead of copied.
std::expected<BacktestState, std::string> backtest_state_from_json(JsonValue&& v);
// Whether `v` reads as a back-test state (the reader's failure text, or
// nothing), without copying those two values.
std::optional<std::string> check_backtest_state(const JsonValue& v);

struct AppStateData {
  std::optional<WindowState> window_state;
  std::map<std::string, ChartState> chart_states;
  std::optional<IDEState> ide_state;
  std::map<std::string, PanelState> panel_states;
  std::optional<BacktestState> backtest_state;
  std::map<std::string, JsonValue> app_settings;
  std::int64_t last_saved = 0;
  bool operator==(const AppStateData&) const = default;
};
BOOST_DESCRIBE_STRUCT(AppStateData, (),
                      (window_state, chart_states, ide_state, panel_states, backtest_state,
                       app_settings, last_saved))

// The window's four numbers can be non-finite; they are written as null and
// must still read back (as NaN) so one bad value does not lose the document.
template <>
struct json_options<WindowState> {
  static constexpr bool null_float_as_nan = true;
};

}  // namespace zz::records
