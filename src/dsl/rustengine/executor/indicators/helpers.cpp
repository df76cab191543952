/*
 * Computes moving averages and price series for indicators, and turns loosely typed JSON settings
 * into plot styles, levels, fills and parameter values. The averages return one value per input
 * bar and mark bars without enough history with NaN; the exponential and weighted ones skip
 * leading NaNs, so one average can be fed into another. The JSON readers check types before
 * converting and fall back to defaults, or drop an entry, when a value has the wrong shape. The
 * only state kept between calls is constant.
 */
#include "dsl/rustengine/executor/indicators/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zz::indicators {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the bytes A to Z change, so the result does not depend on the locale and other bytes,
// including UTF-8 sequences, pass through.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

double window_sum(const double* first, std::size_t count) {
    // Negative zero is the exact identity of addition: -0.0 + x gives x even when x is -0.0, while
    // starting from 0.0 would turn a window of negative zeros into 0.0.
    double s = -0.0;
    for (std::size_t k = 0; k < count; ++k) s += first[k];
    return s;
}

// Index of the first value that is not NaN, or the size when there is none; callers must test for
// that before reading.
std::size_t first_number(std::span<const double> values) {
    std::size_t f = 0;
    while (f < values.size() && std::isnan(values[f])) ++f;
    return f;
}

// Non-negative JSON integer that fits a signed 64-bit value.
std::optional<std::uint64_t> non_negative_index(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // The JSON library may hold a non-negative number as signed, for instance when it was built
    // from an int, so both storage kinds are handled.
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if (s >= 0) return static_cast<std::uint64_t>(s);
    }
    return std::nullopt;
}

// Has static lifetime because raw_param returns a reference to it when a name is absent.
const nlohmann::json kNull;

}  // namespace

namespace {

// Eight windows side by side: lane j of a vector sums the window that ends at
// bar i + j, from -0.0 and left to right, exactly as a lone window is summed,
// so every mean is the one of the direct loop. Four vectors at once keep the
// adders busy. Compiled for the wider vector units where the processor has them.
using Lanes = double __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 8;
constexpr std::size_t kGroup = 4 * kLanes;

__attribute__((target_clones("avx512f", "avx2", "default")))
void window_means(const double* v, std::size_t n, double* out, std::size_t first, std::size_t last) {
    const double dn = static_cast<double>(n);
    std::size_t i = first;
    for (; i + kGroup <= last; i += kGroup) {
        // Start of the window that ends at bar i; the furthest read below is w + n - 1 + 31, which
        // is bar i + 31 and so stays below last.
        const double* w = v + i + 1 - n;
        Lanes a0, a1, a2, a3;
        for (std::size_t j = 0; j < kLanes; ++j) a0[j] = a1[j] = a2[j] = a3[j] = -0.0;
        for (std::size_t k = 0; k < n; ++k) {
            Lanes x0, x1, x2, x3;
            // Copying through memcpy permits addresses that are not aligned to 64 bytes, which w +
            // k usually is not.
            std::memcpy(&x0, w + k, sizeof x0);
            std::memcpy(&x1, w + k + kLanes, sizeof x1);
            std::memcpy(&x2, w + k + 2 * kLanes, sizeof x2);
            std::memcpy(&x3, w + k + 3 * kLanes, sizeof x3);
            a0 += x0;
            a1 += x1;
            a2 += x2;
            a3 += x3;
        }
        a0 /= dn;
        a1 /= dn;
        a2 /= dn;
        a3 /= dn;
        std::memcpy(out + i, &a0, sizeof a0);
        std::memcpy(out + i + kLanes, &a1, sizeof a1);
        std::memcpy(out + i + 2 * kLanes, &a2, sizeof a2);
        std::memcpy(out + i + 3 * kLanes, &a3, sizeof a3);
    }
    // Handles the remaining bars, fewer than one group, with the same order of additions, so a
    // value does not depend on which loop produced it.
    for (; i < last; ++i) out[i] = window_sum(v + i + 1 - n, n) / dn;
}

}  // namespace

// Every window is summed afresh instead of updating a running total, so a NaN spoils only the
// windows that contain it and rounding errors do not build up along the series. Leading NaNs are
// not skipped; they count towards the period.
Series simple_moving_average(std::span<const double> values, std::uint64_t period) {
    const std::size_t len = values.size();
    // Rejecting these periods first keeps n - 1 from wrapping below zero and the fill within the
    // output.
    if (period == 0 || period > len) return Series(len, kNaN);
    const std::size_t n = static_cast<std::size_t>(period);
    Series out(len);
    std::fill_n(out.begin(), n - 1, kNaN);
    window_means(values.data(), n, out.data(), n - 1, len);
    return out;
}

// Seeds with the plain mean of the first period numbers, then blends in each new value. With
// period 3, alpha is 0.5: for 1, 2, 3, 5 the seed at index 2 is 2, and index 3 gives 2 * 0.5 + 5 *
// 0.5 = 3.5. A NaN after the leading ones carries through to the end of the series.
Series exponential_moving_average(std::span<const double> values, std::uint64_t period) {
    const std::size_t len = values.size();
    const std::size_t f = first_number(values);
    if (period == 0 || f >= len || len - f < period) return Series(len, kNaN);
    const std::size_t n = static_cast<std::size_t>(period);
    Series out(len);
    std::fill_n(out.begin(), f + n - 1, kNaN);
    const double alpha = 2.0 / (static_cast<double>(period) + 1.0);
    const double keep = 1.0 - alpha;
    const double* v = values.data();
    double ema = window_sum(v + f, n) / static_cast<double>(period);
    out[f + n - 1] = ema;
    for (std::size_t i = f + n; i < len; ++i) {
        ema = ema * keep + v[i] * alpha;
        out[i] = ema;
    }
    return out;
}

Series weighted_moving_average(std::span<const double> values, std::uint64_t period) {
    const std::size_t len = values.size();
    Series out(len, kNaN);
    const std::size_t f = first_number(values);
    if (period == 0 || f >= len || len - f < period) return out;
    const std::size_t n = static_cast<std::size_t>(period);
    // Sum of the weights 1 to period. The check above bounds period by the series length, so the
    // product is formed only for periods that fit the data.
    const double divisor = static_cast<double>(period * (period + 1)) / 2.0;
    for (std::size_t i = f + n - 1; i < len; ++i) {
        double acc = 0.0;
        // The newest bar has the largest weight. For 1, 2, 3 with period 3 this gives (3*3 + 2*2 +
        // 1*1) / 6, about 2.33.
        for (std::size_t k = 0; k < n; ++k) acc += static_cast<double>(n - k) * values[i - k];
        out[i] = acc / divisor;
    }
    return out;
}

// Doubles the half-period average, subtracts the full one and smooths the difference over the
// truncated square root of the period. Period 9 uses 4, 9 and 3: the difference begins at index 8
// and the result at index 10.
Series hull_moving_average(std::span<const double> values, std::uint64_t period) {
    const Series a = weighted_moving_average(values, period / 2);
    const Series b = weighted_moving_average(values, period);
    Series d(values.size());
    // NaN in either average makes the difference NaN, and the last weighted pass skips that
    // leading stretch.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = 2.0 * a[i] - b[i];
    const auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(period)));
    return weighted_moving_average(d, root);
}

// Selects the average by name regardless of ASCII case; any name not matched below, "sma"
// included, gives the simple one.
Series moving_average(std::span<const double> values, std::uint64_t period, std::string_view kind) {
    if (values.empty()) return {};
    if (period == 0) return Series(values.size(), kNaN);
    const std::string k = lower_ascii(kind);
    if (k == "ema") return exponential_moving_average(values, period);
    if (k == "wma") return weighted_moving_average(values, period);
    if (k == "hma") return hull_moving_average(values, period);
    if (k == "dema" || k == "tema") {
        const Series e1 = exponential_moving_average(values, period);
        // Works on the NaN-led output of the first pass because the seed starts at the first
        // number. With period 3 the passes begin at indices 2, 4 and 6, so dema starts at 4 and
        // tema at 6.
        const Series e2 = exponential_moving_average(e1, period);
        Series out(values.size());
        if (k == "dema") {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = 2.0 * e1[i] - e2[i];
        } else {
            const Series e3 = exponential_moving_average(e2, period);
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = 3.0 * e1[i] - 3.0 * e2[i] + e3[i];
        }
        return out;
    }
    if (k == "tma" || k == "triangular") {
        // Two simple passes of length m give triangular weights. Period 5 makes m = 3, and the
        // result starts at index 4 because NaNs from the first pass spoil the outer windows before
        // it.
        const std::uint64_t m = period / 2 + 1;
        return simple_moving_average(simple_moving_average(values, m), m);
    }
    return simple_moving_average(values, period);
}

namespace {

int source_kind(const nlohmann::json& source) {
    int which = 0;  // 0 close, 1 open, 2 high, 3 low, 4 median, 5 typical, 6 weighted
    if (source.is_number_unsigned()) {
        const auto u = source.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            which = static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    } else if (source.is_number_integer()) {
        // Only the low 32 bits are kept, read as signed, before the range check at the end.
        which = static_cast<std::int32_t>(static_cast<std::uint32_t>(source.get<std::int64_t>()));
    } else if (source.is_string()) {
        const std::string t = lower_ascii(source.get_ref<const std::string&>());
        if (t == "open") which = 1;
        else if (t == "high") which = 2;
        else if (t == "low") which = 3;
        else if (t == "median") which = 4;
        else if (t == "typical") which = 5;
        else if (t == "weighted") which = 6;
    }
    // Anything outside 0 to 6 becomes close, as do unknown strings and other JSON types.
    return which < 0 || which > 6 ? 0 : which;
}

// One pass over the candles (they are large records: reading them is most of
// the cost), the choice of price made once outside the loop.
template <class Price>
Series pick(std::span<const records::Candle> candles, std::uint64_t* times, Price price) {
    Series out(candles.size());
    double* o = out.data();
    // A non-null times must have room for one entry per candle; it is filled in the same pass as
    // the prices.
    if (times) {
        for (const auto& c : candles) {
            *times++ = static_cast<std::uint64_t>(c.time);
            *o++ = price(c);
        }
    } else {
        for (const auto& c : candles) *o++ = price(c);
    }
    return out;
}

}  // namespace

int price_source_kind(const nlohmann::json& source) { return source_kind(source); }

Series price_source_series(std::span<const records::Candle> candles, const nlohmann::json& source,
                           std::uint64_t* times) {
    // The generic lambda lets pick be instantiated for the price functor it receives, so the
    // choice is not repeated per candle.
    return with_price(source_kind(source), [&](auto price) { return pick(candles, times, price); });
}

Series price_source_series(std::span<const records::Candle> candles, const nlohmann::json& source) {
    return price_source_series(candles, source, nullptr);
}

// The labels match the names moving_average compares once lowercased; SMA reaches its default
// branch.
EnumDefinition ma_type_options() {
    return EnumDefinition{"MAType",
                          {{"SMA", 0, "Simple"},
                           {"EMA", 1, "Exponential"},
                           {"WMA", 2, "Weighted"},
                           {"HMA", 3, "Hull"},
                           {"DEMA", 4, "Double EMA"},
                           {"TEMA", 5, "Triple EMA"},
                           {"TMA", 6, "Triangular"}}};
}

EnumDefinition price_source_options() {
    EnumDefinition d{"PriceSource", {}};
    const char* names[] = {"Close", "Open", "High", "Low", "Median", "Typical", "Weighted"};
    // The position in names is the member's value, so the order must agree with the numbers in
    // source_kind.
    for (int i = 0; i < 7; ++i) d.members.push_back({names[i], i, std::string(names[i])});
    return d;
}

namespace {

// Reads colour, width and style from one object; the first present of a key
// and its alternative is the only one read.
void apply_style(const nlohmann::json& obj, PlotStyle& style) {
    if (auto it = obj.find("color"); it != obj.end() && it->is_string())
        style.color = it->get<std::string>();
    auto w = obj.find("width");
    if (w == obj.end()) w = obj.find("lineWidth");
    if (w != obj.end() && w->is_number()) style.width = w->get<double>();
    auto s = obj.find("style");
    if (s == obj.end()) s = obj.find("lineStyle");
    if (s != obj.end() && s->is_string()) style.style = s->get<std::string>();
}

}  // namespace

// Starts from the defaults and overrides them from the first "buffers" entry whose index matches.
// That entry is final: top-level settings are not merged into it.
PlotStyle build_plot_buffers(const std::optional<nlohmann::json>& display_settings,
                             std::string_view default_color, std::uint64_t buffer_index,
                             double default_width) {
    PlotStyle style{std::string(default_color), default_width, "solid"};
    if (!display_settings || !display_settings->is_object()) return style;
    const auto& ds = *display_settings;
    if (auto b = ds.find("buffers"); b != ds.end() && b->is_array()) {
        for (const auto& el : *b) {
            if (!el.is_object()) continue;
            auto idx = el.find("index");
            if (idx == el.end()) continue;
            auto v = non_negative_index(*idx);
            if (v && *v == buffer_index) {
                apply_style(el, style);
                return style;
            }
        }
    }
    // Without a matching entry, top-level settings style buffer 0 alone; other buffers keep their
    // defaults.
    if (buffer_index == 0) apply_style(ds, style);
    return style;
}

// A non-empty "levels" array replaces the defaults entirely and is copied as it stands, without
// checking its elements. An empty array counts as absent.
std::vector<nlohmann::json> build_levels(const std::optional<nlohmann::json>& display_settings,
                                         std::span<const double> default_prices) {
    if (display_settings && display_settings->is_object()) {
        auto l = display_settings->find("levels");
        if (l != display_settings->end() && l->is_array() && !l->empty())
            return std::vector<nlohmann::json>(l->begin(), l->end());
    }
    std::vector<nlohmann::json> out;
    for (double p : default_prices) {
        nlohmann::json level = nlohmann::json::object();
        // JSON has no NaN or infinity, so such a price is written as null and the level is still
        // emitted.
        level["price"] = std::isfinite(p) ? nlohmann::json(p) : nlohmann::json(nullptr);
        level["color"] = "rgba(255, 255, 255, 0.5)";
        level["width"] = 1.0;
        level["style"] = "dashed";
        out.push_back(std::move(level));
    }
    return out;
}

// Yields nullopt instead of an empty list when no usable fill remains. An entry needs both series
// indices; colours and opacity are optional and ignored when of the wrong type.
std::optional<std::vector<ChartIndicatorFill>> build_fills(
    const std::optional<nlohmann::json>& display_settings) {
    if (!display_settings || !display_settings->is_object()) return std::nullopt;
    auto f = display_settings->find("fills");
    if (f == display_settings->end() || !f->is_array()) return std::nullopt;
    // Returns a pointer into the settings object for the first key present, or null. Later
    // spellings are not tried even if that value turns out unusable.
    auto first_of = [](const nlohmann::json& obj,
                       std::initializer_list<const char*> keys) -> const nlohmann::json* {
        for (const char* k : keys) {
            if (auto it = obj.find(k); it != obj.end()) return &*it;
        }
        return nullptr;
    };
    std::vector<ChartIndicatorFill> out;
    for (const auto& el : *f) {
        if (!el.is_object()) continue;
        const auto* a = first_of(el, {"seriesA", "series_a", "bufferA", "buffer_a"});
        const auto* b = first_of(el, {"seriesB", "series_b", "bufferB", "buffer_b"});
        if (!a || !b) continue;
        auto ia = non_negative_index(*a);
        auto ib = non_negative_index(*b);
        if (!ia || !ib) continue;
        ChartIndicatorFill fill;
        fill.series_a = *ia;
        fill.series_b = *ib;
        if (const auto* c = first_of(el, {"color"}); c && c->is_string())
            fill.color = c->get<std::string>();
        if (const auto* c = first_of(el, {"colorUp", "color_up"}); c && c->is_string())
            fill.color_up = c->get<std::string>();
        if (const auto* c = first_of(el, {"colorDown", "color_down"}); c && c->is_string())
            fill.color_down = c->get<std::string>();
        if (const auto* o = first_of(el, {"opacity"}); o && o->is_number())
            fill.opacity = o->get<double>();
        out.push_back(std::move(fill));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The reference points into params or to the shared null, so params must outlive its use. Null
// fails the number checks in the readers below, which sends them to their fallback.
const nlohmann::json& raw_param(const Params& params, std::string_view name) {
    auto it = params.find(std::string(name));
    return it == params.end() ? kNull : it->second;
}

std::uint64_t int_param(const Params& params, std::string_view name, std::uint64_t fallback) {
    const auto& v = raw_param(params, name);
    // Tested first because is_number_integer is also true for unsigned values.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? u
                                                                                         : fallback;
    }
    // A negative value wraps to a huge unsigned one: -1 becomes 18446744073709551615, which as a
    // period exceeds any series length and gives all NaN. Floating-point values such as 14.0 are
    // not integers here and take the fallback.
    if (v.is_number_integer()) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fallback;
}

double real_param(const Params& params, std::string_view name, double fallback) {
    const auto& v = raw_param(params, name);
    // Integers are accepted too and converted to double.
    return v.is_number() ? v.get<double>() : fallback;
}

}  // namespace zz::indicators
