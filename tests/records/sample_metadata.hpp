/*
 * Builds metadata records layer by layer: sample_buffer feeds the display settings of
 * sample_indicator, which in turn becomes the metadata of the first sub-indicator in
 * sample_strategy. Populated entries stand beside default ones, so both the present and the absent
 * form of optionals occur. The round-trip tests read some values by position and by text, so the
 * order of levels and sub-indicators and the indicator's name matter.
 */
#pragma once
// Fully populated metadata records for round trips.
#include <bit>
#include <limits>

#include "records/metadata.hpp"

namespace zz::records::test {

inline BufferDisplaySettings sample_buffer(std::int32_t index) {
    BufferDisplaySettings b;
    b.index = index;
    b.source_key = "close";
    b.buffer_type = DisplayType::Histogram;
    b.color = "#ff0000";
    b.name = "Main";
    b.width = 1.5;
    b.style = "dashed";
    b.arrow_code = 233;
    b.visible = true;
    return b;
}

inline IndicatorMetadata sample_indicator() {
    IndicatorMetadata m;
    m.name = "Moving Average";
    m.category = "Trend";
    m.version = "1.0";
    m.author = "Zuzorir";
    m.link = "https://example.invalid/ma";
    ParameterDefinition period;
    period.name = "period";
    period.param_type = ParameterType::Int;
    // The declared type and the default's alternative are set separately, so they have to be kept
    // in agreement by hand.
    period.default_value = parameter_value::Int{14};
    period.min_value = 1;
    period.max_value = 500;
    period.label = "Period";
    ParameterDefinition mode;
    mode.name = "mode";
    mode.param_type = ParameterType::Enum;
    mode.default_value = parameter_value::Enum{"Simple"};
    mode.allowed_values = std::vector<std::string>{"Simple", "Exponential"};
    // Names the definition in m.enums below, whose members repeat the two allowed values.
    mode.enum_name = "MaMode";
    mode.max_length = 32;
    ParameterDefinition show;
    show.name = "show";
    show.param_type = ParameterType::Bool;
    show.default_value = parameter_value::Bool{true};
    // The list copies the definitions, so changes to the locals after this point would not reach
    // m.
    m.parameters = {period, mode, show};
    auto& d = m.display_settings;
    d.display_type = DisplayType::Line;
    d.color = "#00ff00";
    d.separate_window = true;
    // The third level is a signalling NaN with a payload, made from its bits because no literal
    // spells it. A test reads it as levels[2], so it must stay at that index.
    d.levels = {30.0, 70.0, std::bit_cast<double>(0x7FF4000000000123ull),
                -std::numeric_limits<double>::infinity()};
    d.line_width = 2;
    d.line_style = LineStyle::DashDot;
    d.scale_behavior = scale_behavior::Fixed{0, 100};
    d.outputs = 2;
    d.buffers = {sample_buffer(0), BufferDisplaySettings{}};
    d.fills = {BufferFill{0, 1, "blue", "green", std::nullopt}};
    d.proxy_mappings = {ProxyBufferMapping{"Signal", 1, sample_buffer(1)}};
    m.return_type = ReturnTypeInfo{true, 2, std::vector<std::string>{"ma", "signal"}};
    m.enums = {EnumDefinition{"MaMode", {EnumMember{"Simple", 0, "Simple MA"},
                                         EnumMember{"Exponential", 1, std::nullopt}}}};
    m.state_count = 3;
    return m;
}

// Uses Double, Timeframe, Color and String parameters; with Int, Enum and Bool from the nested
// indicator, the seven parameter types all occur.
inline StrategyMetadata sample_strategy() {
    StrategyMetadata s;
    s.name = "Crossover";
    s.category = "Strategy";
    s.about = "Buys when the fast average crosses the slow one";
    ParameterDefinition lots;
    lots.name = "lots";
    lots.param_type = ParameterType::Double;
    lots.default_value = parameter_value::Double{0.1};
    ParameterDefinition tf;
    tf.name = "tf";
    tf.param_type = ParameterType::Timeframe;
    tf.default_value = parameter_value::Timeframe{"H1"};
    ParameterDefinition col;
    col.name = "col";
    col.param_type = ParameterType::Color;
    col.default_value = parameter_value::Color{"#123456"};
    ParameterDefinition note;
    note.name = "note";
    note.param_type = ParameterType::String;
    // A hex escape swallows every hex digit after it; the t ends this one, whereas a letter from a
    // to f would have joined it.
    note.default_value = parameter_value::String{"n\xC3\xB6te"};
    s.parameters = {lots, tf, col, note};
    s.display_settings.scale_behavior = scale_behavior::AutoIncludeZero{};
    SubIndicatorEntry with_meta;
    with_meta.internal_name = "fast";
    with_meta.source = "ma.tbc";
    with_meta.metadata = sample_indicator();
    // Overrides the nested indicator's period by name, with 5 against its default of 14.
    with_meta.overrides = {ParameterOverride{"period", parameter_value::Int{5}}};
    with_meta.return_count = 2;
    with_meta.mirror_offset = 7;
    SubIndicatorEntry bare;
    bare.internal_name = "slow";
    bare.source = "builtin:sma";
    s.sub_indicators = {with_meta, bare};
    s.state_count = 9;
    return s;
}

}  // namespace zz::records::test
