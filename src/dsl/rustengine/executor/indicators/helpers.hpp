#pragma once
// Shared pieces of the built-in indicators: moving averages, price sources,
// parameter reading and the readers of the user's display settings.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/rustengine/executor/indicators/native_indicator.hpp"

namespace zz::indicators {

Series simple_moving_average(std::span<const double> values, std::uint64_t period);
Series exponential_moving_average(std::span<const double> values, std::uint64_t period);
Series weighted_moving_average(std::span<const double> values, std::uint64_t period);
Series hull_moving_average(std::span<const double> values, std::uint64_t period);
// kind: "sma", "ema", "wma", "hma", "dema", "tema", "tma"/"triangular" in any
// letter case; anything else is the simple average.
Series moving_average(std::span<const double> values, std::uint64_t period, std::string_view kind);

// source: the parameter's JSON value (null when missing).
Series price_source_series(std::span<const records::Candle> candles, const nlohmann::json& source);
// The same, also writing each candle's time to `times` (room for every candle)
// in the same pass.
Series price_source_series(std::span<const records::Candle> candles, const nlohmann::json& source,
                           std::uint64_t* times);

EnumDefinition ma_type_options();
EnumDefinition price_source_options();

struct PlotStyle {
    std::string color;
    double width = 0;
    std::string style;
    bool operator==(const PlotStyle&) const = default;
};

PlotStyle build_plot_buffers(const std::optional<nlohmann::json>& display_settings,
                             std::string_view default_color, std::uint64_t buffer_index,
                             double default_width);
std::vector<nlohmann::json> build_levels(const std::optional<nlohmann::json>& display_settings,
                                         std::span<const double> default_prices);
std::optional<std::vector<ChartIndicatorFill>> build_fills(
    const std::optional<nlohmann::json>& display_settings);

// Lenient parameter reading: anything unusable gives the default. Integers are
// used as unsigned counts, so a negative value acts as a huge period.
std::uint64_t int_param(const Params& params, std::string_view name, std::uint64_t fallback);
double real_param(const Params& params, std::string_view name, double fallback);
const nlohmann::json& raw_param(const Params& params, std::string_view name);

}  // namespace zz::indicators
