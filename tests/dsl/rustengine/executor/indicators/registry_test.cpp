/*
 * Checks the built-in indicator registry as a catalogue: its fixed order, the lookup of loosely
 * written references, the sorted listing and the metadata each indicator reports. One id table in
 * registry order drives the order test and the threaded test, while the metadata test holds its
 * own table of expected records. The last test computes each indicator once on the main thread,
 * then repeats the work from four threads on the shared registry and counts series that differ.
 * Order matters throughout, since an ambiguous reference resolves to the earliest match.
 */
#include <fmt/format.h>

#include <thread>

#include "dsl/rustengine/executor/indicators/fixture.hpp"

namespace zz::indicators::test {
namespace {

// Keep this in registry order. Several loops below use the literal 24, so adding an id means
// changing them as well.
const char* const kIds[] = {"MA",       "RSI",        "Bollinger Bands", "MACD",     "MACross",
                            "Momentum", "DeMarker",   "BullsPower",      "BearsPower", "RVI",
                            "StdDev",   "ForceIndex", "MFI",             "CMF",      "ATR",
                            "STOCH",    "Ichimoku",   "SAR",             "OBV",      "Supertrend",
                            "ROC",      "Pivot",      "ZigZag",          "WilliamsR"};

TEST(Registry, HoldsTheTwentyFourIdsInOrder) {
    const auto& reg = native_indicator_registry();
    // Stops the test on a wrong size, because the loop below would otherwise index past the
    // entries.
    ASSERT_EQ(reg.size(), 24u);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(reg.entries()[i]->name(), kIds[i]);
    // Two calls must return the same object, not equal copies.
    EXPECT_EQ(&reg, &native_indicator_registry());
}

TEST(Registry, FindByReference) {
    const auto& reg = native_indicator_registry();
    // One lookup: the reference as a user might write it, and the id it must resolve to.
    struct Case {
        const char* ref;
        const char* want;  // nullptr: nothing found
    };
    // Letter case, a leading native:: or CUSTOM:: and underscores must not matter. A partial
    // reference works too, as "Power" shows: BullsPower stands before BearsPower in the registry.
    // "builtin::MACD" contains both MA and MACD, and MA comes first, so that prefix does not lead
    // to an exact match.
    const Case cases[] = {
        {"RSI", "RSI"},
        {"rsi", "RSI"},
        {"Native::rsi", "RSI"},
        {"NATIVE::RSI", "RSI"},
        {"native::RSI", "RSI"},
        {"CUSTOM::RSI", "RSI"},
        {"native::bollinger_bands", "Bollinger Bands"},
        {"BOLLINGER BANDS", "Bollinger Bands"},
        {"Stochastic", "STOCH"},
        {"sma", "MA"},
        {"xy", nullptr},
        {"", nullptr},
        {"nothing like it", nullptr},
        // Several match; the fixed registry order decides.
        {"Power", "BullsPower"},
        {"builtin::MACD", "MA"},
        {"native::zig_zag", "ZigZag"},
        {"williamsr", "WilliamsR"},
    };
    for (const auto& c : cases) {
        const auto* hit = find_native_indicator(reg, c.ref);
        if (!c.want) {
            EXPECT_EQ(hit, nullptr) << c.ref;
        } else {
            // Must be an ASSERT, since the next line dereferences hit.
            ASSERT_NE(hit, nullptr) << c.ref;
            EXPECT_EQ(hit->name(), c.want) << c.ref;
        }
    }
}

TEST(Registry, ListingIsSortedByDisplayName) {
    const auto list = list_native_indicators(native_indicator_registry());
    std::vector<std::string> ids;
    for (const auto& [id, meta] : list) ids.push_back(id);
    // The order follows display names, not ids. MACross is listed as "MA Crossover" and so
    // precedes Momentum, SAR counts as "Parabolic SAR" and precedes Pivot, and "Moving Average"
    // precedes the longer name of MACD that begins with it.
    const std::vector<std::string> want = {
        "ATR",   "BearsPower", "Bollinger Bands", "BullsPower", "CMF",    "DeMarker", "ForceIndex", "Ichimoku",
        "MACross", "Momentum", "MFI",             "MA",         "MACD",   "OBV",      "SAR",        "Pivot",
        "ROC",   "RSI",        "RVI",             "StdDev",     "STOCH",  "Supertrend", "WilliamsR", "ZigZag"};
    EXPECT_EQ(ids, want);
}

// Per id: display name, category, parameter names with their defaults (as
// text), buffer names, metadata levels, separate window.
struct MetaCase {
    const char* id;
    const char* name;
    const char* category;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> buffers;
    std::vector<double> levels;
    bool separate;
    // Number of result series. In the table below it equals the number of buffer names, and a
    // value above 1 also means is_multi_return must be set.
    std::uint64_t returns;
};

// The leading letter keeps the type in the comparison, so an integer 2 ("i2") cannot pass for a
// double 2 ("d2"). Any other alternative becomes "?", which no expected row contains, so it fails
// the comparison.
std::string default_text(const ParameterValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // if constexpr discards the branches for other types, so an alternative without a
            // matching value member still compiles. The doubles go through fmt because it prints
            // the shortest form, "d2" or "d0.02", where std::to_string would pad with zeros.
            if constexpr (std::is_same_v<T, parameter_value::Int>) return "i" + std::to_string(x.value);
            else if constexpr (std::is_same_v<T, parameter_value::Double>) return fmt::format("d{}", x.value);
            else if constexpr (std::is_same_v<T, parameter_value::Enum>) return "e" + x.value;
            else return "?";
        },
        v);
}

TEST(Registry, MetadataOfEveryIndicator) {
    const MetaCase cases[] = {
        {"MA", "Moving Average", "Trend", {{"period", "i14"}, {"type", "e0"}, {"source", "e0"}}, {"MA"}, {}, false, 1},
        {"RSI", "Relative Strength Index", "Oscillators", {{"period", "i14"}, {"source", "e0"}}, {"RSI"}, {30, 70}, true, 1},
        {"Bollinger Bands", "Bollinger Bands", "Trend", {{"period", "i20"}, {"std_dev", "d2"}, {"source", "e0"}},
         {"Middle Band", "Upper Band", "Lower Band"}, {}, false, 3},
        {"MACD", "Moving Average Convergence Divergence", "Oscillators",
         {{"fast_period", "i12"}, {"slow_period", "i26"}, {"signal_period", "i9"}, {"source", "e0"}},
         {"MACD", "Signal", "Histogram"}, {0}, true, 3},
        {"MACross", "MA Crossover", "Trend",
         {{"fast_period", "i9"}, {"fast_type", "e1"}, {"slow_period", "i21"}, {"slow_type", "e1"}, {"source", "e0"}},
         {"Fast MA", "Slow MA"}, {}, false, 2},
        {"Momentum", "Momentum", "Oscillators", {{"period", "i14"}, {"source", "e0"}}, {"Momentum"}, {0}, true, 1},
        {"DeMarker", "DeMarker", "Oscillators", {{"period", "i14"}}, {"DeMarker"}, {0.3, 0.7}, true, 1},
        {"BullsPower", "Bulls Power", "Oscillators", {{"period", "i13"}}, {"Bulls Power"}, {0}, true, 1},
        {"BearsPower", "Bears Power", "Oscillators", {{"period", "i13"}}, {"Bears Power"}, {0}, true, 1},
        {"RVI", "Relative Volatility Index", "Volatility", {{"period", "i10"}}, {"RVI"}, {20, 80}, true, 1},
        {"StdDev", "Standard Deviation", "Statistical", {{"period", "i20"}, {"source", "e0"}}, {"StdDev"}, {0}, true, 1},
        {"ForceIndex", "Force Index", "Volume", {{"period", "i13"}}, {"Force Index"}, {0}, true, 1},
        {"MFI", "Money Flow Index", "Volume", {{"period", "i14"}}, {"MFI"}, {20, 80}, true, 1},
        {"CMF", "Chaikin Money Flow", "Volume", {{"period", "i21"}}, {"CMF"}, {0}, true, 1},
        {"ATR", "Average True Range", "Volatility", {{"period", "i14"}}, {"ATR"}, {}, true, 1},
        {"STOCH", "Stochastic Oscillator", "Oscillators", {{"k_period", "i14"}, {"d_period", "i3"}, {"slowing", "i3"}},
         {"%K", "%D"}, {20, 80}, true, 2},
        {"Ichimoku", "Ichimoku Kinko Hyo", "Trend",
         {{"tenkan_period", "i9"}, {"kijun_period", "i26"}, {"senkou_period", "i52"}, {"displacement", "i26"}},
         {"Tenkan-sen", "Kijun-sen", "Senkou Span A", "Senkou Span B", "Chikou Span"}, {}, false, 5},
        {"SAR", "Parabolic SAR", "Trend", {{"step", "d0.02"}, {"max_step", "d0.2"}}, {"SAR"}, {}, false, 1},
        {"OBV", "On-Balance Volume", "Volume", {}, {"OBV"}, {0}, true, 1},
        {"Supertrend", "Supertrend", "Trend", {{"period", "i10"}, {"multiplier", "d3"}}, {"Supertrend", "Direction"},
         {}, false, 2},
        {"ROC", "Rate of Change", "Oscillators", {{"period", "i12"}, {"source", "e0"}}, {"ROC"}, {0}, true, 1},
        {"Pivot", "Pivot Points", "Trend", {{"method", "e0"}, {"timeframe", "e0"}},
         {"P", "R1", "S1", "R2", "S2", "R3", "S3"}, {}, false, 7},
        {"ZigZag", "Zig Zag", "Trend", {{"deviation", "d0.5"}, {"depth", "i12"}, {"backstep", "i3"}}, {"Zig Zag"}, {},
         false, 1},
        {"WilliamsR", "Williams %R", "Oscillators", {{"period", "i14"}}, {"Williams %R"}, {-20, -80}, true, 1},
    };
    // The order of parameters and buffers is checked as well as their content, since whole vectors
    // are compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto m = indicator(c.id).metadata();
        EXPECT_EQ(m.name, c.name);
        EXPECT_EQ(m.category, c.category);
        EXPECT_EQ(m.version, "1.0.0");
        EXPECT_EQ(m.author, "Zuzorir");
        EXPECT_FALSE(m.about);
        // The link must be present before its size is read; only its length of 33 characters is
        // compared.
        ASSERT_TRUE(m.link);
        EXPECT_EQ(m.link->size(), 33u);
        EXPECT_EQ(m.state_count, 0u);
        std::vector<std::pair<std::string, std::string>> params;
        for (const auto& p : m.parameters) params.emplace_back(p.name, default_text(p.default_value));
        EXPECT_EQ(params, c.params);
        std::vector<std::string> buffers;
        for (std::size_t i = 0; i < m.display_settings.buffers.size(); ++i) {
            // Buffer indices must run from 0 without gaps, in the order of the list.
            EXPECT_EQ(m.display_settings.buffers[i].index, static_cast<std::int32_t>(i));
            buffers.push_back(m.display_settings.buffers[i].name);
        }
        EXPECT_EQ(buffers, c.buffers);
        EXPECT_EQ(m.display_settings.levels, c.levels);
        EXPECT_EQ(m.display_settings.separate_window, c.separate);
        EXPECT_EQ(m.display_settings.line_style, LineStyle::Solid);
        EXPECT_EQ(m.return_type.return_count, c.returns);
        EXPECT_EQ(m.return_type.is_multi_return, c.returns > 1);
        // Enumerations named by parameters are declared beside them.
        for (const auto& p : m.parameters) {
            // Parameters that name no enumeration have nothing to look up.
            if (!p.enum_name) continue;
            const bool declared = std::any_of(m.enums.begin(), m.enums.end(),
                                              [&](const EnumDefinition& e) { return e.name == *p.enum_name; });
            EXPECT_TRUE(declared) << *p.enum_name;
        }
        EXPECT_EQ(indicator(c.id).metadata(), m);  // a fresh, equal record every call
    }
}

TEST(Registry, MetadataDetails) {
    const auto sar = indicator("SAR").metadata();
    EXPECT_EQ(sar.display_settings.display_type, DisplayType::Dots);
    EXPECT_EQ(sar.parameters[0].max_value, 1.0);
    EXPECT_EQ(sar.parameters[0].min_value, 0.001);
    const auto st = indicator("Supertrend").metadata();
    // Direction is a result series of its own but must not be drawn.
    EXPECT_FALSE(st.display_settings.buffers[1].visible);
    EXPECT_EQ(st.display_settings.buffers[1].color, "transparent");
    const auto macd = indicator("MACD").metadata();
    EXPECT_EQ(macd.display_settings.buffers[2].buffer_type, DisplayType::Histogram);
    // The size check guards the access to fills[0] below.
    ASSERT_EQ(macd.display_settings.fills.size(), 1u);
    EXPECT_EQ(macd.display_settings.fills[0].color_down, "rgba(231, 76, 60, 0.3)");
    const auto ma = indicator("MA").metadata();
    ASSERT_EQ(ma.enums.size(), 2u);
    EXPECT_EQ(ma.enums[0], ma_type_options());
    EXPECT_EQ(ma.enums[0].members[6].label, "Triangular");
    EXPECT_EQ(ma.enums[1].members[4].name, "Median");
    const auto zz = indicator("ZigZag").metadata();
    EXPECT_EQ(zz.parameters[2].min_value, 0.0);
    const auto piv = indicator("Pivot").metadata();
    ASSERT_EQ(piv.enums.size(), 2u);
    EXPECT_EQ(piv.enums[1].members[2].name, "Monthly");
    const auto ichi = indicator("Ichimoku").metadata();
    EXPECT_EQ(ichi.display_settings.outputs, 5);
    // Buffer 2 is Senkou Span A, so the first fill starts there.
    EXPECT_EQ(ichi.display_settings.fills[0].buffer_a, 2);
}

TEST(Registry, ConcurrentComputesAgreeWithSequentialOnes) {
    const auto candles = random_candles(2000, 13);
    std::vector<IndicatorSeriesResult> want;
    // The expected results are computed before any thread starts, so they come from purely
    // sequential runs.
    for (const char* id : kIds) want.push_back(run(id, {}, candles));
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock. The element type must
    // stay one with separate memory per element, which std::vector<bool> would not give.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and must outlive the join.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < 24; ++i) {
                    // Every thread starts at a different id, so different indicators tend to
                    // overlap in time. For t = 3 and i = 22 the index wraps to 1.
                    const auto* ind = find_native_indicator(native_indicator_registry(), kIds[(i + t) % 24]);
                    auto r = ind->compute({}, std::nullopt, candles, "EURUSD", "M1", "inst-1", 0, nullptr);
                    const auto& w = want[(i + t) % 24];
                    for (std::size_t k = 0; k < w.series->size(); ++k)
                        if (!same_series((*r->series)[k], (*w.series)[k])) ++mismatches[t];
                }
            }
        });
    }
    // Joining comes before the counters are read, and destroying a thread that is still joinable
    // would end the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zz::indicators::test
