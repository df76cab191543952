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

// Which price a source parameter picks: 0 close, 1 open, 2 high, 3 low,
// 4 median, 5 typical, 6 weighted.
int price_source_kind(const nlohmann::json& source);

// Calls f with the picking function of a source kind, chosen once so a loop
// over the candles inside f has no choice left in it.
template <class F>
decltype(auto) with_price(int kind, F&& f) {
    using records::Candle;
    switch (kind) {
        case 1: return f([](const Candle& c) { return c.open; });
        case 2: return f([](const Candle& c) { return c.high; });
        case 3: return f([](const Candle& c) { return c.low; });
        case 4: return f([](const Candle& c) { return (c.high + c.low) * 0.5; });
        case 5: return f([](const Candle& c) { return ((c.high + c.low) + c.close) / 3.0; });
        case 6: return f([](const Candle& c) { return (2.0 * c.close + (c.high + c.low)) * 0.25; });
        default: return f([](const Candle& c) { return c.close; });
    }
}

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
