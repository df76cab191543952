#pragma once
// The shared records the built-in indicators describe themselves with and
// fill in, under short names.
#include "records/command_records.hpp"
#include "records/engine_results.hpp"
#include "records/metadata.hpp"

namespace zz::indicators {

using records::BufferDisplaySettings;
using records::BufferFill;
using records::ChartConfig;
using records::ChartIndicatorFill;
using records::DisplayType;
using records::EnumDefinition;
using records::EnumMember;
using records::IndicatorDisplaySettings;
using records::IndicatorMetadata;
using records::IndicatorSeriesResult;
using records::LineStyle;
using records::ParameterDefinition;
using records::ParameterType;
using records::ParameterValue;
using records::ProxyBufferMapping;
using records::ReturnTypeInfo;
using records::ScaleBehavior;
namespace parameter_value = records::parameter_value;
namespace scale_behavior = records::scale_behavior;

}  // namespace zz::indicators
