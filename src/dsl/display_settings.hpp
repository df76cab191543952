#pragma once
// How an indicator's outputs are drawn, as a display { } block fills it. The
// records are the shared metadata records; the front end names them here.
#include "records/metadata.hpp"

namespace zz::dsl {

using records::BufferDisplaySettings;
using records::BufferFill;
using records::DisplayType;
using records::IndicatorDisplaySettings;
using records::LineStyle;
using records::ProxyBufferMapping;
using records::ScaleBehavior;

// One fill between two buffers.
using FillSetting = records::BufferFill;
// The variants of ScaleBehavior: 0 Fixed {min, max}, 1 Auto, 2 AutoIncludeZero.
using ScaleFixed = records::scale_behavior::Fixed;
using ScaleAuto = records::scale_behavior::Auto;
using ScaleAutoIncludeZero = records::scale_behavior::AutoIncludeZero;

}  // namespace zz::dsl
