/*
 * Describes compiled modules as plain value types that own their data, so copying a strategy's
 * metadata copies its whole tree. Scalars and small records nest upwards: parameters, enums and
 * display settings go into IndicatorMetadata, and StrategyMetadata can embed indicators through
 * SubIndicatorEntry. Boost.Describe lists beside the types let generic code walk their members,
 * while the variant types supply a choice between tagged alternatives. The three functions
 * declared at the end work on a whole IndicatorMetadata in binary form. Types appear in dependency
 * order, because members held by value, in optionals or in variants need complete types.
 */
#pragma once
// How a compiled strategy or indicator describes itself: name, parameters,
// how its output is drawn and how many state slots it uses. Built by the
// compiler and the built-in indicators, stored inside `TbcBytecode`.
//
// Naming aids for the serialised forms: every record carries `kName`; an
// enumeration whose variants carry data is a named type derived from
// std::variant, its alternatives are structs named after the variants (with
// `kName`), and an alternative that wraps one unnamed value says so with
// `kNewtype`.

#include <boost/describe.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/binary.hpp"

namespace zz::records {

// The order must match the alternatives of ParameterValue, so that an enumerator's number equals
// the variant's index(): Bool is 3 here and parameter_value::Bool is alternative 3. Insert or move
// an entry in both places together.
enum class ParameterType { Int, Double, String, Bool, Enum, Color, Timeframe };
BOOST_DESCRIBE_ENUM(ParameterType, Int, Double, String, Bool, Enum, Color, Timeframe)

namespace parameter_value {
// The default ParameterValue holds this alternative with value 0, since a variant starts with its
// first type. That agrees with the default param_type in ParameterDefinition.
struct Int {
    static constexpr std::string_view kName = "Int";
    static constexpr bool kNewtype = true;
    std::int32_t value = 0;
    bool operator==(const Int&) const = default;
};
struct Double {
    static constexpr std::string_view kName = "Double";
    static constexpr bool kNewtype = true;
    double value = 0;
    bool operator==(const Double&) const = default;
};
// String, Enum, Color and Timeframe all wrap a std::string. Separate structs keep them distinct
// types, so std::get and std::holds_alternative can select by type, which four bare strings in one
// variant would not allow.
struct String {
    static constexpr std::string_view kName = "String";
    static constexpr bool kNewtype = true;
    std::string value;
    bool operator==(const String&) const = default;
};
struct Bool {
    static constexpr std::string_view kName = "Bool";
    static constexpr bool kNewtype = true;
    bool value = false;
    bool operator==(const Bool&) const = default;
};
// The name of an enumeration member.
struct Enum {
    static constexpr std::string_view kName = "Enum";
    static constexpr bool kNewtype = true;
    std::string value;
    bool operator==(const Enum&) const = default;
};
// The colour stays as text; this type neither parses it nor restricts its format. An empty string
// is the default.
struct Color {
    static constexpr std::string_view kName = "Color";
    static constexpr bool kNewtype = true;
    std::string value;
    bool operator==(const Color&) const = default;
};
struct Timeframe {
    static constexpr std::string_view kName = "Timeframe";
    static constexpr bool kNewtype = true;
    std::string value;
    bool operator==(const Timeframe&) const = default;
};
// These lines must stay in the same namespace as the structs, because Boost.Describe finds a
// description by argument-dependent lookup.
BOOST_DESCRIBE_STRUCT(Int, (), (value))
BOOST_DESCRIBE_STRUCT(Double, (), (value))
BOOST_DESCRIBE_STRUCT(String, (), (value))
BOOST_DESCRIBE_STRUCT(Bool, (), (value))
BOOST_DESCRIBE_STRUCT(Enum, (), (value))
BOOST_DESCRIBE_STRUCT(Color, (), (value))
BOOST_DESCRIBE_STRUCT(Timeframe, (), (value))
}  // namespace parameter_value

// A parameter's value, variants in the order of `ParameterType`.
struct ParameterValue
    : std::variant<parameter_value::Int, parameter_value::Double, parameter_value::String,
                   parameter_value::Bool, parameter_value::Enum, parameter_value::Color,
                   parameter_value::Timeframe> {
    // The inherited constructors let an alternative convert directly, as in
    // ParameterValue(parameter_value::Double{1.5}). Comparison comes from std::variant and looks
    // at the alternative first, so Int{1} and Double{1.0} are unequal.
    static constexpr std::string_view kName = "ParameterValue";
    using variant::variant;
};

// One declared input of a module. The default comparison covers every field, including the
// doubles, so a definition with a NaN limit is not equal even to its own copy.
struct ParameterDefinition {
    static constexpr std::string_view kName = "ParameterDefinition";
    std::string name;
    ParameterType param_type = ParameterType::Int;
    // Nothing in the type ties the held alternative to param_type; code that fills a definition
    // has to set both, for example ParameterType::Double with parameter_value::Double.
    ParameterValue default_value;
    // Limits are doubles for integer parameters too; a double represents each 32-bit integer
    // exactly. An absent limit differs from a limit of 0.
    std::optional<double> min_value;
    std::optional<double> max_value;
    // An absent list and a present but empty list are different states and compare unequal.
    std::optional<std::vector<std::string>> allowed_values;
    std::optional<std::string> label;
    std::optional<std::string> enum_name;
    std::optional<std::uint64_t> max_length;
    bool operator==(const ParameterDefinition&) const = default;
};
// Generic code that walks the description sees just the members named here, in this order. A new
// field that is missing from the list still compiles and takes part in operator==, but the walk
// passes over it.
BOOST_DESCRIBE_STRUCT(ParameterDefinition, (),
                      (name, param_type, default_value, min_value, max_value, allowed_values,
                       label, enum_name, max_length))

struct ParameterOverride {
    // Pairs a parameter name with a replacement value. The entry carries no ParameterType, so the
    // alternative held in value is what tells its type.
    static constexpr std::string_view kName = "ParameterOverride";
    std::string name;
    ParameterValue value;
    bool operator==(const ParameterOverride&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParameterOverride, (), (name, value))

struct ReturnTypeInfo {
    static constexpr std::string_view kName = "ReturnTypeInfo";
    bool is_multi_return = false;
    // Stored separately from is_multi_return and return_names; the three are not derived from one
    // another, so a change to the outputs has to update them together.
    std::uint64_t return_count = 0;
    std::optional<std::vector<std::string>> return_names;
    bool operator==(const ReturnTypeInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReturnTypeInfo, (), (is_multi_return, return_count, return_names))

struct EnumMember {
    static constexpr std::string_view kName = "EnumMember";
    std::string name;
    // The number is set explicitly and is not taken from the member's position in
    // EnumDefinition::members, so values may have gaps or be negative.
    std::int32_t value = 0;
    std::optional<std::string> label;
    bool operator==(const EnumMember&) const = default;
};
BOOST_DESCRIBE_STRUCT(EnumMember, (), (name, value, label))

struct EnumDefinition {
    static constexpr std::string_view kName = "EnumDefinition";
    std::string name;
    std::vector<EnumMember> members;
    bool operator==(const EnumDefinition&) const = default;
};
BOOST_DESCRIBE_STRUCT(EnumDefinition, (), (name, members))

// Plot kind of a module and of each of its buffers.
enum class DisplayType { Line, Histogram, Arrows, Dots, Candles };
BOOST_DESCRIBE_ENUM(DisplayType, Line, Histogram, Arrows, Dots, Candles)

enum class LineStyle { Solid, Dashed, Dotted, DashDot };
BOOST_DESCRIBE_ENUM(LineStyle, Solid, Dashed, Dotted, DashDot)

namespace scale_behavior {
// Two named fields, hence no kNewtype marker. Both bounds start at 0, so a default Fixed is the
// empty range 0 to 0.
struct Fixed {
    static constexpr std::string_view kName = "Fixed";
    double min = 0;
    double max = 0;
    bool operator==(const Fixed&) const = default;
};
// Carries no data, so two Auto values are equal whenever they are compared.
struct Auto {
    static constexpr std::string_view kName = "Auto";
    bool operator==(const Auto&) const = default;
};
struct AutoIncludeZero {
    static constexpr std::string_view kName = "AutoIncludeZero";
    bool operator==(const AutoIncludeZero&) const = default;
};
// The empty member lists are still needed: they mark Auto and AutoIncludeZero as described types
// with no members, which generic code can tell apart from types without a description.
BOOST_DESCRIBE_STRUCT(Fixed, (), (min, max))
BOOST_DESCRIBE_STRUCT(Auto, (), ())
BOOST_DESCRIBE_STRUCT(AutoIncludeZero, (), ())
}  // namespace scale_behavior

// Fixed comes first, so a default ScaleBehavior is the fixed range 0 to 0 and not Auto. Code that
// wants automatic scaling has to assign scale_behavior::Auto{}.
struct ScaleBehavior
    : std::variant<scale_behavior::Fixed, scale_behavior::Auto, scale_behavior::AutoIncludeZero> {
    static constexpr std::string_view kName = "ScaleBehavior";
    using variant::variant;
};

struct BufferDisplaySettings {
    static constexpr std::string_view kName = "BufferDisplaySettings";
    // Set explicitly; it need not equal the entry's position in the buffers vector.
    std::int32_t index = 0;
    std::optional<std::string> source_key;
    // Each buffer has its own plot kind, so a Histogram buffer can sit in a module whose
    // display_type is Line.
    DisplayType buffer_type = DisplayType::Line;
    std::string color;
    std::string name;
    double width = 0;
    // Free text here, unlike line_style in IndicatorDisplaySettings, which uses the LineStyle
    // enumeration.
    std::optional<std::string> style;
    std::optional<std::int32_t> arrow_code;
    // Starts false, and width starts at 0, so code that builds settings by hand must set both for
    // a buffer that is meant to be seen.
    bool visible = false;
    bool operator==(const BufferDisplaySettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(BufferDisplaySettings, (),
                      (index, source_key, buffer_type, color, name, width, style, arrow_code,
                       visible))

struct BufferFill {
    static constexpr std::string_view kName = "BufferFill";
    // Both numbers start at 0, so a default fill names the same buffer twice until they are set.
    std::int32_t buffer_a = 0;
    std::int32_t buffer_b = 0;
    std::string color;
    // Absent means no separate colour was given, which is distinct from an empty string; color
    // itself is present in each fill.
    std::optional<std::string> color_up;
    std::optional<std::string> color_down;
    bool operator==(const BufferFill&) const = default;
};
BOOST_DESCRIBE_STRUCT(BufferFill, (), (buffer_a, buffer_b, color, color_up, color_down))

struct ProxyBufferMapping {
    static constexpr std::string_view kName = "ProxyBufferMapping";
    std::string proxy_name;
    std::int32_t buffer_index = 0;
    // A full copy held by value. Changing the matching entry in IndicatorDisplaySettings::buffers
    // does not change this one, and settings.index is stored independently of buffer_index.
    BufferDisplaySettings settings;
    bool operator==(const ProxyBufferMapping&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProxyBufferMapping, (), (proxy_name, buffer_index, settings))

struct IndicatorDisplaySettings {
    static constexpr std::string_view kName = "IndicatorDisplaySettings";
    DisplayType display_type = DisplayType::Line;
    std::optional<std::string> color;
    bool separate_window = false;
    std::vector<double> levels;
    std::optional<std::int32_t> line_width;
    std::optional<LineStyle> line_style;
    // An empty optional says that no scaling was stated; it is a fourth case beside the three
    // alternatives of ScaleBehavior.
    std::optional<ScaleBehavior> scale_behavior;
    std::optional<std::int32_t> outputs;
    std::vector<BufferDisplaySettings> buffers;
    std::vector<BufferFill> fills;
    std::vector<ProxyBufferMapping> proxy_mappings;
    bool operator==(const IndicatorDisplaySettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(IndicatorDisplaySettings, (),
                      (display_type, color, separate_window, levels, line_width, line_style,
                       scale_behavior, outputs, buffers, fills, proxy_mappings))

struct IndicatorMetadata {
    static constexpr std::string_view kName = "IndicatorMetadata";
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
BOOST_DESCRIBE_STRUCT(IndicatorMetadata, (),
                      (name, category, version, author, about, link, parameters, display_settings,
                       return_type, enums, state_count))

struct SubIndicatorEntry {
    // Ties a strategy to one indicator it uses. It follows IndicatorMetadata because std::optional
    // needs the complete type.
    static constexpr std::string_view kName = "SubIndicatorEntry";
    std::string internal_name;
    std::string source;
    std::optional<IndicatorMetadata> metadata;
    std::vector<ParameterOverride> overrides;
    // Held here as well as in metadata->return_type, so the count can be read when metadata is
    // empty.
    std::uint64_t return_count = 0;
    std::uint64_t mirror_offset = 0;
    bool operator==(const SubIndicatorEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(SubIndicatorEntry, (),
                      (internal_name, source, metadata, overrides, return_count, mirror_offset))

struct StrategyMetadata {
    // Shares the descriptive fields and display settings with IndicatorMetadata but has no
    // return_type or enums; sub_indicators takes their place.
    static constexpr std::string_view kName = "StrategyMetadata";
    std::string name;
    std::string category;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> about;
    std::optional<std::string> link;
    std::vector<ParameterDefinition> parameters;
    IndicatorDisplaySettings display_settings;
    std::vector<SubIndicatorEntry> sub_indicators;
    std::uint64_t state_count = 0;
    bool operator==(const StrategyMetadata&) const = default;
};
BOOST_DESCRIBE_STRUCT(StrategyMetadata, (),
                      (name, category, version, author, about, link, parameters, display_settings,
                       sub_indicators, state_count))

// Appends the encoding of `metadata` to `out`.
void encode_indicator_metadata(const IndicatorMetadata& metadata, std::vector<std::uint8_t>& out);
// Exact number of bytes `encode_indicator_metadata` appends.
std::size_t indicator_metadata_size(const IndicatorMetadata& metadata);
// Reads one `IndicatorMetadata` at the cursor.
std::expected<IndicatorMetadata, RecordDecodeError> decode_indicator_metadata(
    binary::Reader& reader);

}  // namespace zz::records
