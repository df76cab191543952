#pragma once
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zz::dsl {

// How an indicator's outputs are drawn, as a display { } block fills it.
// These records are part of a compiled module's metadata.

BOOST_DEFINE_ENUM_CLASS(DisplayType, Line, Histogram, Arrows, Dots, Candles)
BOOST_DEFINE_ENUM_CLASS(LineStyle, Solid, Dashed, Dotted, DashDot)

struct ScaleFixed {
    double min = 0;
    double max = 0;
    bool operator==(const ScaleFixed&) const = default;
};
BOOST_DESCRIBE_STRUCT(ScaleFixed, (), (min, max))
struct ScaleAuto {
    bool operator==(const ScaleAuto&) const = default;
};
BOOST_DESCRIBE_STRUCT(ScaleAuto, (), ())
struct ScaleAutoIncludeZero {
    bool operator==(const ScaleAutoIncludeZero&) const = default;
};
BOOST_DESCRIBE_STRUCT(ScaleAutoIncludeZero, (), ())

// Variant index: 0 Fixed, 1 Auto, 2 AutoIncludeZero.
using ScaleBehavior = std::variant<ScaleFixed, ScaleAuto, ScaleAutoIncludeZero>;

struct BufferDisplaySettings {
    std::int32_t index = 0;
    std::optional<std::string> source_key;
    DisplayType buffer_type = DisplayType::Line;
    std::string color = "blue";
    std::string name;
    double width = 1.0;
    std::optional<std::string> style;
    std::optional<std::int32_t> arrow_code;
    bool visible = true;
    bool operator==(const BufferDisplaySettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(BufferDisplaySettings, (),
                      (index, source_key, buffer_type, color, name, width, style, arrow_code,
                       visible))

// One fill between two buffers.
struct FillSetting {
    std::int32_t buffer_a = 0;
    std::int32_t buffer_b = 1;
    std::string color = "rgba(100, 100, 100, 0.5)";
    std::optional<std::string> color_up;
    std::optional<std::string> color_down;
    bool operator==(const FillSetting&) const = default;
};
BOOST_DESCRIBE_STRUCT(FillSetting, (), (buffer_a, buffer_b, color, color_up, color_down))
using BufferFill = FillSetting;

// The drawing of one buffer of a sub-indicator proxy.
struct ProxyBufferMapping {
    std::string proxy_name;
    std::int32_t buffer_index = -1;  // -1: the buffer is named, not numbered
    BufferDisplaySettings settings;
    bool operator==(const ProxyBufferMapping&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProxyBufferMapping, (), (proxy_name, buffer_index, settings))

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
    std::vector<FillSetting> fills;
    std::vector<ProxyBufferMapping> proxy_mappings;
    bool operator==(const IndicatorDisplaySettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(IndicatorDisplaySettings, (),
                      (display_type, color, separate_window, levels, line_width, line_style,
                       scale_behavior, outputs, buffers, fills, proxy_mappings))

}  // namespace zz::dsl
