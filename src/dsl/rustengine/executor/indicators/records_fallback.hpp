/*
 * Describes an indicator and carries the outcome of running it, as plain aggregates without
 * behaviour. On the describing side, IndicatorMetadata gathers the parameters, return shape,
 * enumerations and display settings, and its parts compare member by member through defaulted
 * equality. On the run side, IndicatorSeriesResult holds the computed series next to optional
 * styling that can be left unset. Code fills these records by position as well as by name, so the
 * order of members is part of the contract. An empty optional means "not given" and differs from
 * an empty string or a zero.
 */
#pragma once
// Stand-ins for the shared metadata and run-result records until they are
// declared in records/. Field names and order follow the shared records.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zz::indicators {

// The enumerators run in the same order as the alternatives of ParameterValue: Int is 0 in both
// and Timeframe is 6 in both. Keep the two lists in step when adding a kind.
enum class ParameterType { Int, Double, String, Bool, Enum, Color, Timeframe };
enum class DisplayType { Line, Histogram, Arrows, Dots, Candles };
enum class LineStyle { Solid, Dashed, Dotted, DashDot };

namespace scale_behavior {
// As the first alternative of ScaleBehavior, this is what a default-constructed variant holds,
// with both bounds 0. Holders therefore wrap the variant in an optional to tell "no scale chosen"
// from a fixed range of 0 to 0.
struct Fixed {
    double min = 0;
    double max = 0;
    bool operator==(const Fixed&) const = default;
};
// It has no members, so two Auto values are equal; against another alternative the variant
// compares unequal by its index alone.
struct Auto {
    bool operator==(const Auto&) const = default;
};
struct AutoIncludeZero {
    bool operator==(const AutoIncludeZero&) const = default;
};
}  // namespace scale_behavior
using ScaleBehavior = std::variant<scale_behavior::Fixed, scale_behavior::Auto, scale_behavior::AutoIncludeZero>;

namespace parameter_value {
struct Int { std::int32_t value = 0; bool operator==(const Int&) const = default; };
// Equality is that of double, so a NaN value does not equal itself, and a record that contains one
// compares unequal even to its own copy.
struct Double { double value = 0; bool operator==(const Double&) const = default; };
struct String { std::string value; bool operator==(const String&) const = default; };
struct Bool { bool value = false; bool operator==(const Bool&) const = default; };
// Wraps a string like String, Color and Timeframe do, yet as a separate type. This keeps the
// variant's alternatives distinct for lookup by type, and Enum "0" never equals String "0".
struct Enum { std::string value; bool operator==(const Enum&) const = default; };
struct Color { std::string value; bool operator==(const Color&) const = default; };
struct Timeframe { std::string value; bool operator==(const Timeframe&) const = default; };
}  // namespace parameter_value
using ParameterValue = std::variant<parameter_value::Int, parameter_value::Double, parameter_value::String,
                                    parameter_value::Bool, parameter_value::Enum, parameter_value::Color,
                                    parameter_value::Timeframe>;

// param_type and default_value are set separately and nothing here ties them together, so whoever
// fills the record must pick the matching pair. Left untouched, they agree: type Int with the
// variant's first alternative, Int 0.
struct ParameterDefinition {
    std::string name;
    ParameterType param_type = ParameterType::Int;
    ParameterValue default_value;
    std::optional<double> min_value;
    std::optional<double> max_value;
    std::optional<std::vector<std::string>> allowed_values;
    std::optional<std::string> label;
    std::optional<std::string> enum_name;
    std::optional<std::uint64_t> max_length;
    bool operator==(const ParameterDefinition&) const = default;
};

// For several outputs the names stand in the order of the series; Pivot lists Pivot, R1, S1, R2,
// S2, R3, S3, the order in which it fills its seven series.
struct ReturnTypeInfo {
    bool is_multi_return = false;
    std::uint64_t return_count = 0;
    std::optional<std::vector<std::string>> return_names;
    bool operator==(const ReturnTypeInfo&) const = default;
};

// Built by position, as in {"Weekly", 1, "Weekly"}: name, number, label. Reordering the members
// would break such initialisers.
struct EnumMember {
    std::string name;
    std::int32_t value = 0;
    std::optional<std::string> label;
    bool operator==(const EnumMember&) const = default;
};

struct EnumDefinition {
    std::string name;
    std::vector<EnumMember> members;
    bool operator==(const EnumDefinition&) const = default;
};

// Pivot numbers its buffers from 0 in the order of its series, so index 0 is the pivot line and 6
// is S3.
struct BufferDisplaySettings {
    std::int32_t index = 0;
    std::optional<std::string> source_key;
    DisplayType buffer_type = DisplayType::Line;
    std::string color;
    std::string name;
    double width = 0;
    std::optional<std::string> style;
    std::optional<std::int32_t> arrow_code;
    bool visible = true;
    bool operator==(const BufferDisplaySettings&) const = default;
};

// Names its two buffers by signed 32-bit index and requires a base colour, whereas
// ChartIndicatorFill uses unsigned 64-bit indices and an optional one; converting between them
// must handle both differences.
struct BufferFill {
    std::int32_t buffer_a = 0;
    std::int32_t buffer_b = 0;
    std::string color;
    std::optional<std::string> color_up;
    std::optional<std::string> color_down;
    bool operator==(const BufferFill&) const = default;
};

struct ProxyBufferMapping {
    std::string proxy_name;
    std::int32_t buffer_index = 0;
    BufferDisplaySettings settings;
    bool operator==(const ProxyBufferMapping&) const = default;
};

struct IndicatorDisplaySettings {
    DisplayType display_type = DisplayType::Line;
    std::optional<std::string> color;
    bool separate_window = false;
    std::vector<double> levels;
    std::optional<std::int32_t> line_width;
    std::optional<LineStyle> line_style;
    std::optional<ScaleBehavior> scale_behavior;
    std::optional<std::int32_t> outputs;
    std::vector<BufferDisplaySettings> buffers;
    std::vector<BufferFill> fills;
    std::vector<ProxyBufferMapping> proxy_mappings;
    bool operator==(const IndicatorDisplaySettings&) const = default;
};

// Equality descends through the nested records and vectors, so the order of parameters, enums and
// buffers counts as well as their content.
struct IndicatorMetadata {
    std::string name;
    std::string category;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> about;
    std::optional<std::string> link;
    std::vector<ParameterDefinition> parameters;
    IndicatorDisplaySettings display_settings;
    ReturnTypeInfo return_type;
    std::vector<EnumDefinition> enums;
    std::uint64_t state_count = 0;
    bool operator==(const IndicatorMetadata&) const = default;
};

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

// Copying a result shares the series, names and timestamps instead of duplicating them, and the
// const element type stops one holder from changing data another still reads. These pointers start
// null, which is distinct from pointing at an empty vector. There is no equality here; a defaulted
// one would compare the shared pointers by address, not by contents.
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
