#pragma once
// The shared description records, and stand-ins for the run-result records
// until those are declared in records/ (same field names and order).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/metadata.hpp"

namespace zz::indicators {

// The description records are the shared ones.
using records::BufferDisplaySettings;
using records::BufferFill;
using records::DisplayType;
using records::EnumDefinition;
using records::EnumMember;
using records::IndicatorDisplaySettings;
using records::IndicatorMetadata;
using records::LineStyle;
using records::ParameterDefinition;
using records::ParameterType;
using records::ParameterValue;
using records::ProxyBufferMapping;
using records::ReturnTypeInfo;
using records::ScaleBehavior;
namespace parameter_value = records::parameter_value;
namespace scale_behavior = records::scale_behavior;

struct ChartIndicatorFill {
    std::uint64_t series_a = 0;
    std::uint64_t series_b = 0;
    std::optional<std::string> color;
    std::optional<std::string> color_up;
    std::optional<std::string> color_down;
    std::optional<double> opacity;
    bool operator==(const ChartIndicatorFill&) const = default;
};

struct ChartConfig {
    std::string display_type;
    std::string color;
    double line_width = 0;
    std::string line_style;
    bool separate_window = false;
};

struct CompilationInfo {
    std::string compilation_type;
    std::string performance_level;
    double estimated_speedup = 0;
    bool uses_simd = false;
    bool memory_efficient = false;
};

struct IndicatorSeriesResult {
    std::shared_ptr<const std::vector<std::vector<double>>> series;
    std::shared_ptr<const std::vector<std::string>> series_names;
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
    std::optional<std::vector<nlohmann::json>> levels;
    std::optional<std::vector<ChartIndicatorFill>> fills;
    std::optional<ScaleBehavior> scale_behavior;
};

}  // namespace zz::indicators
