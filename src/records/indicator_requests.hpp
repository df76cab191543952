#pragma once
// The requests that start an indicator or a strategy run. Their parameters and
// display settings are free-form JSON, kept as parsed values.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/describe.hpp>

#include <nlohmann/json.hpp>

#include "records/command_records.hpp"

namespace zz::records {

using JsonValue = json::JsonValue;

struct BatchIndicatorRequest {
  std::string tbc_path;
  std::string instance_id;
  std::unordered_map<std::string, JsonValue> parameters;
  std::optional<JsonValue> display_settings;
  bool operator==(const BatchIndicatorRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(BatchIndicatorRequest, (),
                      (tbc_path, instance_id, parameters, display_settings))

struct StrategyRequest {
  std::string tbc_path;
  std::string instance_id;
  std::unordered_map<std::string, JsonValue> parameters;
  std::optional<JsonValue> display_settings;
  bool operator==(const StrategyRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(StrategyRequest, (), (tbc_path, instance_id, parameters, display_settings))

template <>
struct json_options<BatchIndicatorRequest> {
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
};
template <>
struct json_options<StrategyRequest> {
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
};

// The fills an indicator run supplies: elements that do not read are dropped.
inline std::vector<ChartIndicatorFill> read_chart_indicator_fills(
    const std::vector<JsonValue>& values) {
  std::vector<ChartIndicatorFill> out;
  for (const auto& v : values)
    if (auto fill = json::from_json_value<ChartIndicatorFill>(v)) out.push_back(std::move(*fill));
  return out;
}

}  // namespace zz::records
