/*
 * Pins the exact results of the averaging, price selection, display settings and parameter helpers
 * on inputs small enough to work out by hand. The averaging tests also use longer random series,
 * checked against direct sums or against runs over fewer bars. The settings and parameter tests
 * mostly feed malformed or missing values and expect a fallback instead of an error. The tests
 * share only the constant series below, so they can run in any order.
 */
#include "dsl/rustengine/executor/indicators/fixture.hpp"

namespace zz::indicators::test {
namespace {

const Series kOneToFive = {1, 2, 3, 4, 5};

TEST(MovingAverage, KindsOnSmallSeries) {
    struct Case {
        const char* kind;
        std::uint64_t period;
        Series want;
    };
    // An unknown kind such as foo gives the simple mean. The wma row weights the newest bar most:
    // (1*1 + 2*2 + 3*3) / 6 = 14/6. The ema row fits a start at the mean 2 and a weight of 0.5: 2
    // + (4 - 2) * 0.5 = 3. A period that cannot be met gives NaN at full length.
    const Case cases[] = {
        {"sma", 3, {kNaN, kNaN, 2, 3, 4}},
        {"SMA", 3, {kNaN, kNaN, 2, 3, 4}},
        {"Sma", 3, {kNaN, kNaN, 2, 3, 4}},
        {"foo", 3, {kNaN, kNaN, 2, 3, 4}},
        {"wma", 3, {kNaN, kNaN, 14.0 / 6, 20.0 / 6, 26.0 / 6}},
        {"ema", 3, {kNaN, kNaN, 2, 3, 4}},
        {"tma", 3, {kNaN, kNaN, 2, 3, 4}},
        {"Triangular", 3, {kNaN, kNaN, 2, 3, 4}},
        {"Simple", 3, {kNaN, kNaN, 2, 3, 4}},  // a label, not a kind: simple
        {"ema", 0, {kNaN, kNaN, kNaN, kNaN, kNaN}},
        {"hma", 0, {kNaN, kNaN, kNaN, kNaN, kNaN}},
        {"sma", 6, {kNaN, kNaN, kNaN, kNaN, kNaN}},
        {"hma", 1, {kNaN, kNaN, kNaN, kNaN, kNaN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.period));
        EXPECT_TRUE(close_series(moving_average(kOneToFive, c.period, c.kind), c.want, 1e-15));
    }
    EXPECT_TRUE(moving_average(Series{}, 3, "sma").empty());
}

TEST(MovingAverage, FirstValueIndexOfCompoundKinds) {
    Series ten;
    for (int i = 1; i <= 10; ++i) ten.push_back(i);
    // Returns s.size() when there is no value at all; the loop below would then check nothing,
    // which the fixed indexes rule out.
    auto first = [](const Series& s) {
        std::size_t i = 0;
        while (i < s.size() && std::isnan(s[i])) ++i;
        return i;
    };
    // Each pass of period 3 uses up two bars: two passes start at 4, three at 6.
    EXPECT_EQ(first(moving_average(ten, 3, "dema")), 4u);
    EXPECT_EQ(first(moving_average(ten, 3, "tema")), 6u);
    EXPECT_EQ(first(moving_average(ten, 4, "hma")), 4u);
    // On a straight line every kind reproduces the line once defined.
    for (const char* k : {"dema", "tema"}) {
        // A single ema trails the line and the second pass cancels that: at index 4 the passes
        // give 4 and 3, and 2 * 4 - 3 = 5.
        const Series s = moving_average(ten, 3, k);
        for (std::size_t i = first(s); i < s.size(); ++i) EXPECT_NEAR(s[i], ten[i], 1e-12) << k;
    }
}

TEST(MovingAverage, WeightedSkipsLeadingNaN) {
    // The first window holds two real values, so index 3 is (1*1 + 2*2) / 3.
    EXPECT_TRUE(close_series(weighted_moving_average(Series{kNaN, kNaN, 1, 2, 3}, 2),
                             {kNaN, kNaN, kNaN, 5.0 / 3, 8.0 / 3}, 1e-15));
}

// A running total cannot subtract its way back from NaN or infinity, so the values after the gap
// show that the sum recovers.
TEST(MovingAverage, NaNInsideWindowOnlySpoilsThatWindow) {
    Series v = {1, 2, kNaN, 4, 5, 6, 7, std::numeric_limits<double>::infinity(), 9, 10, 11};
    const Series s = simple_moving_average(v, 2);
    EXPECT_TRUE(close_series(s, {kNaN, 1.5, kNaN, kNaN, 4.5, 5.5, 6.5, INFINITY, INFINITY, 9.5, 10.5}, 0));
}

TEST(MovingAverage, LongSeriesWithGapsMatchesDirectSums) {
    Series v = closes(random_candles(5000, 9));
    v[1000] = kNaN;
    v[3000] = std::numeric_limits<double>::infinity();
    for (std::size_t n : {3u, 40u}) {
        Series want(v.size(), kNaN);
        for (std::size_t i = n - 1; i < v.size(); ++i) {
            double s = 0;
            for (std::size_t j = i + 1 - n; j <= i; ++j) s += v[j];
            want[i] = s / n;
        }
        const Series got = simple_moving_average(v, n);
        EXPECT_TRUE(close_series(got, want, 1e-12)) << n;
        // The last window holding bar 1000 ends at 1000 + n - 1, so 1000 + n is the first one free
        // of it.
        EXPECT_TRUE(std::isnan(got[1000]) && !std::isnan(got[1000 + n]));
        EXPECT_TRUE(std::isinf(got[3000]) && std::isfinite(got[3000 + n]));
    }
}

TEST(MovingAverage, ValuesDoNotDependOnLaterBars) {
    const Series v = closes(random_candles(300, 5));
    for (const char* kind : {"sma", "ema", "dema", "tema", "wma", "hma", "tma"}) {
        const Series full = moving_average(v, 7, kind);
        // With period 7, tema starts at index 3 * 6 = 18, so even the shortest prefix holds values
        // to compare.
        for (std::size_t len = 20; len < 28; ++len) {
            const Series part = moving_average(std::span<const double>(v.data(), len), 7, kind);
            EXPECT_TRUE(same_series(part, Series(full.begin(), full.begin() + len))) << kind << " " << len;
        }
    }
}

TEST(PriceSource, SelectsByNumberOrText) {
    const std::vector<Candle> c = {{0, 1.0, 4.0, 2.0, 3.0, 9.0}};
    struct Case {
        nlohmann::json source;
        double want;
    };
    // 4294967297 is 2^32 + 1 and selects as 1 does. The float 1.0, true and "Price.Open" do not
    // select the open.
    const Case cases[] = {
        {4, 3.0},          {"median", 3.0},   {"MeDiAn", 3.0}, {"0", 3.0},
        {0, 3.0},          {7, 3.0},          {nullptr, 3.0},  {"close", 3.0},
        {4294967297ull, 1.0}, {1, 1.0},       {"open", 1.0},   {2, 4.0},
        {"low", 2.0},      {5, 3.0},          {"weighted", 3.0}, {6, 3.0},
        {1.0, 3.0},        {true, 3.0},       {"Price.Open", 3.0},
    };
    for (const auto& cs : cases) {
        EXPECT_EQ(price_source_series(c, cs.source)[0], cs.want) << cs.source.dump();
    }
    // Close, median, typical and weighted all equal 3 on the bar above; here they are 4, 3.5, 11/3
    // and 3.75, so a mix-up shows.
    const std::vector<Candle> d = {{0, 1.0, 5.0, 2.0, 4.0, 9.0}};
    EXPECT_DOUBLE_EQ(price_source_series(d, "typical")[0], 11.0 / 3);
    EXPECT_DOUBLE_EQ(price_source_series(d, 6)[0], (8.0 + 7.0) * 0.25);
}

TEST(DisplaySettings, PlotBuffers) {
    const auto ds = nlohmann::json::parse(
        R"({"buffers": [{"index": 1, "color": "#fff", "lineWidth": 3, "style": "dotted"}], "color": "#000"})");
    EXPECT_EQ(build_plot_buffers(ds, "#abc", 1, 1.0), (PlotStyle{"#fff", 3.0, "dotted"}));
    // Buffer 0 has no entry of its own and takes the top-level color; buffer 2 below gets the
    // caller's default instead.
    EXPECT_EQ(build_plot_buffers(ds, "#abc", 0, 1.0), (PlotStyle{"#000", 1.0, "solid"}));
    EXPECT_EQ(build_plot_buffers(ds, "#abc", 2, 1.0), (PlotStyle{"#abc", 1.0, "solid"}));
    // The first present of a key and its alternative is the only one read.
    const auto top = nlohmann::json::parse(R"({"width": "wide", "lineWidth": 4, "lineStyle": "dashed"})");
    // The text in width hides lineWidth, so the default 2.0 stands rather than 4.
    EXPECT_EQ(build_plot_buffers(top, "#abc", 0, 2.0), (PlotStyle{"#abc", 2.0, "dashed"}));
    EXPECT_EQ(build_plot_buffers(std::nullopt, "#abc", 0, 2.0), (PlotStyle{"#abc", 2.0, "solid"}));
    EXPECT_EQ(build_plot_buffers(nlohmann::json::array(), "#abc", 0, 2.0), (PlotStyle{"#abc", 2.0, "solid"}));
}

TEST(DisplaySettings, Levels) {
    const double prices[] = {30, 70, kNaN};
    auto defaults = build_levels(nlohmann::json::parse(R"({"levels": []})"), prices);
    ASSERT_EQ(defaults.size(), 3u);
    EXPECT_EQ(defaults[0], nlohmann::json::parse(
                               R"j({"price": 30.0, "color": "rgba(255, 255, 255, 0.5)", "width": 1.0, "style": "dashed"})j"));
    // A NaN price keeps its place in the list as null.
    EXPECT_TRUE(defaults[2]["price"].is_null());
    auto user = build_levels(nlohmann::json::parse(R"({"levels": [50, "x"]})"), prices);
    // A user's list comes back as given, even the entry that is no number.
    EXPECT_EQ(user, (std::vector<nlohmann::json>{50, "x"}));
    EXPECT_TRUE(build_levels(std::nullopt, {}).empty());
}

TEST(DisplaySettings, Fills) {
    auto f = build_fills(nlohmann::json::parse(
        R"({"fills": [{"buffer_a": 0, "bufferB": 1, "color_up": "u", "opacity": 1},
                      {"seriesA": -1, "seriesB": 2}, 5,
                      {"seriesA": "x", "series_a": 1, "seriesB": 2}]})"));
    ASSERT_TRUE(f);
    // Only the first entry survives: the others have a negative index, are no object, or hold text
    // in seriesA that hides the usable series_a.
    ASSERT_EQ(f->size(), 1u);
    EXPECT_EQ((*f)[0], (ChartIndicatorFill{0, 1, std::nullopt, "u", std::nullopt, 1.0}));
    // No fills means no value, not an empty list.
    EXPECT_FALSE(build_fills(nlohmann::json::parse(R"({"fills": []})")));
    EXPECT_FALSE(build_fills(nlohmann::json::parse(R"({"fills": {}})")));
    EXPECT_FALSE(build_fills(std::nullopt));
}

TEST(Parameters, LenientReading) {
    const Params p = {{"a", 20}, {"b", 20.5}, {"c", "20"}, {"d", -1}, {"e", 9223372036854775808ull},
                      {"f", 3.5}, {"g", 7}};
    EXPECT_EQ(int_param(p, "a", 14), 20u);
    EXPECT_EQ(int_param(p, "b", 14), 14u);
    EXPECT_EQ(int_param(p, "c", 14), 14u);
    // A negative integer wraps to the unsigned maximum instead of falling back, so callers can
    // receive a huge period.
    EXPECT_EQ(int_param(p, "d", 14), std::numeric_limits<std::uint64_t>::max());
    // 2^63 is one past the signed 64-bit range and gives the default.
    EXPECT_EQ(int_param(p, "e", 14), 14u);
    EXPECT_EQ(int_param(p, "missing", 14), 14u);
    EXPECT_EQ(real_param(p, "f", 1.0), 3.5);
    EXPECT_EQ(real_param(p, "g", 1.0), 7.0);
    EXPECT_EQ(real_param(p, "c", 1.0), 1.0);
}

}  // namespace
}  // namespace zz::indicators::test
