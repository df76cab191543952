// Worked examples and edge cases of each indicator.
#include "dsl/rustengine/executor/indicators/fixture.hpp"

namespace zz::indicators::test {
namespace {

// Five candles are fewer than the default period of 14 and just enough for a period of 5, so the
// tests below use them for both the short and the exact case.
const std::vector<Candle> kFive = from_closes({1, 2, 3, 4, 5});

// Without candles the result is blank, down to an empty instance id and no symbol. With candles it
// carries the context of the run and one timestamp per candle, a minute apart here.
TEST(Result, EmptyResultAndContextFields) {
    const auto empty = run("MA", {}, {});
    EXPECT_FALSE(empty.series);
    EXPECT_EQ(empty.instance_id, "");
    EXPECT_FALSE(empty.symbol);
    const auto r = run("RSI", {}, random_candles(30));
    EXPECT_EQ(r.symbol, "EURUSD");
    EXPECT_EQ(r.timeframe, "M1");
    EXPECT_EQ(r.instance_id, "inst-1");
    ASSERT_TRUE(r.timestamps);
    EXPECT_EQ(r.timestamps->size(), 30u);
    EXPECT_EQ((*r.timestamps)[1], static_cast<std::uint64_t>(kMonday + 60000));
    ASSERT_TRUE(r.chart_config);
    EXPECT_EQ(r.chart_config->display_type, "line");
    EXPECT_TRUE(r.chart_config->separate_window);
    EXPECT_FALSE(r.execution_time_ms);
}

// Fields that are not set are left out of the text, except the series, written as null. The middle
// case spells out a whole result, so a change in field order or number format shows up here.
TEST(Result, WritesInTheSharedTextForm) {
    std::string empty;
    records::serialize_indicator_series_result(run("MA", {}, {}), empty);
    EXPECT_EQ(empty, R"({"series":null,"instanceId":""})");
    std::string one;
    // A single candle keeps the expected text short: its one value is 3.0, the middle of 4 and 2.
    records::serialize_indicator_series_result(run("ZigZag", {}, from_hlc({4}, {2}, {3})), one);
    EXPECT_EQ(one,
              R"j({"series":[[3.0]],"seriesNames":["Zig Zag"],"seriesColors":["#f1c40f"],"seriesWidths":[2.0],)j"
              R"j("seriesStyles":["solid"],"timestamps":[1767571200000],"symbol":"EURUSD","timeframe":"M1",)j"
              R"j("indicatorName":"Zig Zag","instanceId":"inst-1","chartConfig":{"displayType":"line",)j"
              R"j("color":"#f1c40f","lineWidth":2.0,"lineStyle":"solid","separateWindow":false},)j"
              R"j("displayType":"line","lineWidth":2.0,"lineStyle":"solid","separateWindow":false,"color":"#f1c40f"})j");
    std::string rsi;
    records::serialize_indicator_series_result(run("RSI", {}, random_candles(15)), rsi);
    // JSON has no NaN, so the bars before the first RSI value are written as null.
    EXPECT_NE(rsi.find(R"("series":[[null,null,)"), std::string::npos);
    EXPECT_NE(rsi.find(R"("scaleBehavior":{"Fixed":{"min":0.0,"max":100.0}})"), std::string::npos);
    EXPECT_NE(rsi.find(R"j("levels":[{"color":"rgba(255, 255, 255, 0.5)","price":30.0,"style":"dashed","width":1.0})j"),
              std::string::npos);
}

// Too few candles for the period still give a full result, with its name, colour and style, whose
// values are all NaN.
TEST(Overlay, MovingAverage) {
    const auto def = run("MA", {}, kFive);
    EXPECT_TRUE(same_series(series(def), Series(5, kNaN)));
    EXPECT_EQ((*def.series_names)[0], "SMA (14)");
    EXPECT_EQ((*def.series_colors)[0], "#3498db");
    EXPECT_EQ((*def.series_widths)[0], 2.0);
    EXPECT_EQ((*def.series_styles)[0], "solid");
    EXPECT_EQ(def.is_multi_series, false);
    struct Case {
        Params params;
        Series want;
        const char* name;
    };
    // On closes rising by one, the SMA, EMA and triangular average of 3 all give 2, 3, 4, so the
    // label shows how the type was read: a number picks a listed kind, a text is shown as written.
    // A period of 3.0 is no integer and falls back to 14, -1 wraps to the largest unsigned value,
    // and the unlisted type 9 becomes SMA.
    const Case cases[] = {
        {{{"period", 3}, {"type", 1}}, {kNaN, kNaN, 2, 3, 4}, "EMA (3)"},
        {{{"period", 3}, {"type", "Triangular"}}, {kNaN, kNaN, 2, 3, 4}, "Triangular (3)"},
        {{{"period", 3}, {"type", "ema"}}, {kNaN, kNaN, 2, 3, 4}, "ema (3)"},
        {{{"period", 3}, {"type", "1"}}, {kNaN, kNaN, 2, 3, 4}, "1 (3)"},
        {{{"period", 3.0}}, Series(5, kNaN), "SMA (14)"},
        {{{"period", 0}}, Series(5, kNaN), "SMA (0)"},
        {{{"period", -1}}, Series(5, kNaN), "SMA (18446744073709551615)"},
        {{{"period", 2}, {"type", 9}}, {kNaN, 1.5, 2.5, 3.5, 4.5}, "SMA (2)"},
    };
    for (const auto& c : cases) {
        const auto r = run("MA", c.params, kFive);
        EXPECT_TRUE(same_series(series(r), c.want)) << c.name;
        EXPECT_EQ((*r.series_names)[0], c.name);
    }
}

// The mean of 1 to 5 is 3 and the squared distances 4, 1, 0, 1, 4 average to 2, so the outer bands
// lie two times the root of 2 away. The order is middle, upper, lower.
TEST(Overlay, BollingerBands) {
    const auto r = run("Bollinger Bands", {{"period", 5}}, kFive);
    EXPECT_TRUE(std::isnan(series(r, 0)[3]));
    EXPECT_DOUBLE_EQ(series(r, 0)[4], 3.0);
    EXPECT_DOUBLE_EQ(series(r, 1)[4], 3.0 + 2 * std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(series(r, 2)[4], 3.0 - 2 * std::sqrt(2.0));
    ASSERT_TRUE(r.fills);
    EXPECT_EQ(*r.fills, (std::vector<ChartIndicatorFill>{
                            {1, 2, "rgba(149, 165, 166, 0.1)", std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(*r.series_colors, (std::vector<std::string>{"#f1c40f", "#2ecc71", "#e74c3c"}));
    // A period of 0 gives no series at all, while one longer than the history, below, gives three
    // bands of NaN.
    EXPECT_FALSE(run("Bollinger Bands", {{"period", 0}}, kFive).series);
    EXPECT_FALSE(run("Bollinger Bands", {}, {}).series);
    const auto big = run("Bollinger Bands", {{"period", 50}}, kFive);
    ASSERT_EQ(big.series->size(), 3u);
    EXPECT_TRUE(same_series(series(big, 1), Series(5, kNaN)));
    // A user fill replaces the default one as a whole: the colour it does not mention stays unset
    // and is not taken from the default.
    const auto user = run("Bollinger Bands", {}, kFive, 0, nullptr,
                          nlohmann::json::parse(R"({"fills": [{"seriesA": 0, "seriesB": 2}]})"));
    EXPECT_EQ(*user.fills, (std::vector<ChartIndicatorFill>{{0, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));
    // A previous run without the three bands cannot be continued.
    auto one = std::make_shared<const SeriesList>(SeriesList{Series(5, 1.0)});
    EXPECT_FALSE(indicator("Bollinger Bands").compute({}, std::nullopt, kFive, "", "", "", 2, one));
}

// The numbers select the kind, 0 for SMA and 6 for the triangular average. 7 lies past the list
// and falls back to EMA, the default here, unlike MA, which falls back to SMA.
TEST(Overlay, MaCrossKinds) {
    const auto c = random_candles(100);
    const Series x = closes(c);
    const auto def = run("MACross", {}, c);
    EXPECT_TRUE(same_series(series(def, 0), moving_average(x, 9, "ema")));
    EXPECT_TRUE(same_series(series(run("MACross", {{"fast_type", 0}}, c), 0), moving_average(x, 9, "sma")));
    EXPECT_TRUE(same_series(series(run("MACross", {{"fast_type", 6}}, c), 0), moving_average(x, 9, "tma")));
    EXPECT_TRUE(same_series(series(run("MACross", {{"fast_type", 7}}, c), 0), moving_average(x, 9, "ema")));
    EXPECT_EQ((*def.fills)[0].color_up, "rgba(46, 204, 113, 0.3)");
}

TEST(Overlay, StdDev) {
    const auto c = from_closes({2, 4, 4, 4, 5, 5, 7, 9});
    // The mean is 5 and the squared distances add up to 32; divided by all 8 values, not 7, that
    // is 4, whose root is 2.
    const auto r = run("StdDev", {{"period", 8}}, c);
    EXPECT_TRUE(same_series(series(r), {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 2.0}));
    ASSERT_TRUE(r.levels);
    ASSERT_EQ(r.levels->size(), 1u);
    EXPECT_EQ((*r.levels)[0]["price"], 0.0);
    EXPECT_TRUE(r.separate_window.value_or(false));
    // One candle short of the period gives no series here, where MA would give NaN. A period of 0
    // makes compute itself fail.
    EXPECT_FALSE(run("StdDev", {{"period", 8}}, from_closes({1, 2, 3, 4, 5, 6, 7})).series);
    EXPECT_FALSE(indicator("StdDev").compute({{"period", 0}}, std::nullopt, c, "", "", "", 0, nullptr));
    // Continuing from bar 5 copies the first five values of the previous run and computes the rest
    // anew. The earlier value at index 5 is discarded, as that bar may have changed since.
    auto prev = std::make_shared<const SeriesList>(SeriesList{Series(6, 1.0)});
    const auto inc = run("StdDev", {{"period", 3}}, c, 5, prev);
    const Series& v = series(inc);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], 1.0);
    EXPECT_NEAR(v[5], std::sqrt(2.0 / 9), 1e-15);  // 4, 5, 5
    EXPECT_NEAR(v[7], std::sqrt(8.0 / 3), 1e-15);  // 5, 7, 9
}

// Without a single loss the RSI is 100, and flat prices count as such too. The first value comes
// at bar 14, since 14 changes need 15 closes.
TEST(Momentum, Rsi) {
    Series rising, flat(30, 5.0);
    for (int i = 0; i < 30; ++i) rising.push_back(i);
    const auto up = series(run("RSI", {}, from_closes(rising)));
    for (int i = 14; i < 30; ++i) EXPECT_EQ(up[i], 100.0);
    const auto fl = series(run("RSI", {}, from_closes(flat)));
    for (int i = 14; i < 30; ++i) EXPECT_EQ(fl[i], 100.0);

    const auto c14 = random_candles(14), c15 = random_candles(15);
    // One candle too few takes a shorter way out: the values are NaN, the line keeps width 2, and
    // levels and scale are absent. With 15 candles the width is 1 and both are set.
    const auto short_r = run("RSI", {}, c14);
    EXPECT_TRUE(same_series(series(short_r), Series(14, kNaN)));
    EXPECT_EQ((*short_r.series_widths)[0], 2.0);
    EXPECT_FALSE(short_r.levels);
    EXPECT_FALSE(short_r.scale_behavior);
    EXPECT_FALSE(short_r.is_multi_series);
    const auto one = run("RSI", {}, c15);
    EXPECT_TRUE(std::isnan(series(one)[13]));
    EXPECT_FALSE(std::isnan(series(one)[14]));
    EXPECT_EQ((*one.series_widths)[0], 1.0);
    ASSERT_EQ(one.levels->size(), 2u);
    EXPECT_EQ(one.scale_behavior, ScaleBehavior(scale_behavior::Fixed{0, 100}));

    // A NaN among the first p+1 prices spoils everything; later it counts as no change.
    auto early = random_candles(40);
    // Bar 3 lies among the 15 prices that seed the averages, and each later average builds on that
    // seed.
    early[3].close = kNaN;
    for (double v : series(run("RSI", {}, early))) EXPECT_TRUE(std::isnan(v));
    auto late = random_candles(40);
    late[30].close = kNaN;
    const auto lv = series(run("RSI", {}, late));
    for (int i = 14; i < 40; ++i) EXPECT_FALSE(std::isnan(lv[i])) << i;

    // Neither 20.5 nor "20" is an integer, so the default of 14 applies. Had 20 been taken, 15
    // candles would be too few and the values would be NaN.
    EXPECT_TRUE(same_series(series(run("RSI", {{"period", 20.5}}, c15)), series(one)));
    EXPECT_TRUE(same_series(series(run("RSI", {{"period", "20"}}, c15)), series(one)));
    // -1 becomes a huge period, so the run ends like one with too few candles, without levels.
    EXPECT_FALSE(run("RSI", {{"period", -1}}, c15).levels);
    for (double v : series(run("RSI", {{"period", 0}}, c15))) EXPECT_TRUE(std::isnan(v));
}

// The line starts at bar 25, where the slow average over 26 closes does. The signal starts there
// too, with the line's own first value and not a mean, so the histogram begins at exactly 0.
TEST(Momentum, MacdMomentumRoc) {
    const auto c = random_candles(60);
    const auto m = run("MACD", {}, c);
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(std::isnan(series(m, 0)[i]));
    EXPECT_EQ(series(m, 0)[25], series(m, 1)[25]);
    EXPECT_EQ(series(m, 2)[25], 0.0);
    EXPECT_EQ(*m.series_display_types, (std::vector<std::string>{"line", "line", "histogram"}));
    EXPECT_EQ(m.scale_behavior, ScaleBehavior(scale_behavior::AutoIncludeZero{}));
    EXPECT_FALSE(run("MACD", {{"signal_period", 0}}, c).series);
    EXPECT_TRUE(run("MACD", {{"slow_period", -1}, {"fast_period", -1}}, c).series);  // completes
    auto nan_mid = c;
    // The missing close enters the signal's recurrence, in which each value builds on the one
    // before, so the signal stays NaN to the end.
    nan_mid[40].close = kNaN;
    const auto mn = run("MACD", {}, nan_mid);
    for (int i = 40; i < 60; ++i) EXPECT_TRUE(std::isnan(series(mn, 1)[i]));

    // A difference over n bars needs n + 1 candles; with exactly n there is no series.
    EXPECT_FALSE(run("Momentum", {{"period", 14}}, random_candles(14)).series);
    EXPECT_FALSE(run("ROC", {{"period", 12}}, random_candles(12)).series);
    EXPECT_FALSE(run("ROC", {{"period", -1}}, c).series);
    // The change from 0 to 1 has no percentage and is given as 0 instead of infinity. After it, 1
    // to 2 is 100 and 2 to 3 is 50.
    const auto zero_base = from_closes({0, 1, 2, 3});
    EXPECT_TRUE(same_series(series(run("ROC", {{"period", 1}}, zero_base)), {kNaN, 0.0, 100.0, 50.0}));
    EXPECT_TRUE(same_series(series(run("Momentum", {{"period", 0}}, zero_base)), {0, 0, 0, 0}));
    EXPECT_TRUE(same_series(series(run("Momentum", {{"period", 2}}, zero_base)), {kNaN, kNaN, 2, 2}));
    // User levels are passed through as they are, even a bare number in place of an object.
    const auto user = run("MACD", {}, c, 0, nullptr, nlohmann::json::parse(R"({"levels": [1], "fills": [{"seriesA": 1, "seriesB": 2}]})"));
    EXPECT_EQ(*user.levels, (std::vector<nlohmann::json>{1}));
    EXPECT_EQ((*user.fills)[0].series_a, 1u);
}

TEST(Range, DeMarkerWilliamsStochastic) {
    // Highs and lows that do not move leave nothing to divide by, and the result is the neutral
    // 0.5.
    const auto flat = from_hlc(Series(20, 11), Series(20, 9), Series(20, 10));
    const auto d = series(run("DeMarker", {}, flat));
    for (int i = 14; i < 20; ++i) EXPECT_EQ(d[i], 0.5);
    // Each bar is compared with the one before, so 14 candles are one too few. WilliamsR below
    // looks only inside its window and needs just 14.
    EXPECT_FALSE(run("DeMarker", {}, random_candles(14)).series);
    const auto d15 = series(run("DeMarker", {}, random_candles(15)));
    EXPECT_TRUE(std::isnan(d15[13]) && !std::isnan(d15[14]));
    for (double v : series(run("DeMarker", {{"period", 0}}, random_candles(5)))) EXPECT_TRUE(std::isnan(v));
    EXPECT_FALSE(run("DeMarker", {{"period", -3}}, random_candles(50)).series);

    const auto w14 = series(run("WilliamsR", {}, random_candles(14)));
    EXPECT_TRUE(std::isnan(w14[12]) && !std::isnan(w14[13]));
    EXPECT_FALSE(run("WilliamsR", {}, random_candles(13)).series);
    // The last close of the window is its highest high, 12, so the distance is zero and the
    // product is negative zero.
    const auto w = series(run("WilliamsR", {{"period", 2}}, from_hlc({10, 12, 12}, {8, 9, 12}, {9, 12, 12})));
    EXPECT_EQ(w[1], 0.0);
    EXPECT_TRUE(std::signbit(w[1]));  // zero times -100
    // The close of 8 lies below both lows of the window or on them: (12 - 8) / (12 - 8) times -100
    // gives the bottom of the scale.
    const auto wl = series(run("WilliamsR", {{"period", 2}}, from_hlc({10, 12}, {8, 9}, {9, 8})));
    EXPECT_EQ(wl[1], -100.0);
    // With high equal to low the range is zero, and the middle of the scale stands in for the
    // quotient.
    const auto wf = series(run("WilliamsR", {{"period", 1}}, from_hlc({5}, {5}, {5})));
    EXPECT_EQ(wf[0], -50.0);
    EXPECT_FALSE(run("WilliamsR", {{"period", 0}}, random_candles(5)).series);

    const auto s10 = run("STOCH", {}, random_candles(10));
    ASSERT_EQ(s10.series->size(), 2u);
    EXPECT_TRUE(same_series(series(s10, 0), Series(10, kNaN)));
    // The first raw value needs 14 bars and ends at bar 13. Smoothing over 3 moves the first line
    // to bar 15, and averaging that over 3 moves the second to bar 17.
    const auto s = run("STOCH", {}, random_candles(40));
    EXPECT_TRUE(std::isnan(series(s, 0)[14]) && !std::isnan(series(s, 0)[15]));
    EXPECT_TRUE(std::isnan(series(s, 1)[16]) && !std::isnan(series(s, 1)[17]));
    auto with_nan = random_candles(40);
    // The gap lasts as long as the windows that contain it: three bars in the first line, five in
    // the second. After that the values return, unlike in the MACD signal.
    with_nan[25].close = kNaN;
    const auto sn = run("STOCH", {}, with_nan);
    for (int i = 25; i <= 27; ++i) EXPECT_TRUE(std::isnan(series(sn, 0)[i])) << i;
    EXPECT_FALSE(std::isnan(series(sn, 0)[28]));
    for (int i = 25; i <= 29; ++i) EXPECT_TRUE(std::isnan(series(sn, 1)[i])) << i;
    auto above = random_candles(40);
    // A close above its own high would give more than 100, and the result is capped. Slowing of 1
    // keeps an average with earlier bars from hiding that.
    above[39].close = above[39].high * 2;
    const auto sa = run("STOCH", {{"slowing", 1}}, above);
    EXPECT_EQ(series(sa, 0)[39], 100.0);
    EXPECT_FALSE(run("STOCH", {{"d_period", 0}}, above).series);
    EXPECT_TRUE(run("STOCH", {{"k_period", -1}, {"d_period", -1}, {"slowing", -1}}, above).series);
}

TEST(Volatility, AtrAndRvi) {
    const auto c14 = random_candles(14);
    const auto a = series(run("ATR", {}, c14));
    // The first bar has no previous close, so its true range is just high minus low. It still
    // counts as one of the 14, which is why 14 candles are enough.
    double sum = c14[0].high - c14[0].low;
    for (int i = 1; i < 14; ++i)
        sum += std::max({c14[i].high - c14[i].low, std::fabs(c14[i].high - c14[i - 1].close),
                         std::fabs(c14[i].low - c14[i - 1].close)});
    EXPECT_NEAR(a[13], sum / 14, 1e-15);
    EXPECT_FALSE(run("ATR", {}, random_candles(13)).series);
    EXPECT_FALSE(run("ATR", {{"period", 0}}, c14).series);
    const auto atr_r = run("ATR", {}, c14);
    EXPECT_EQ((*atr_r.levels)[0]["price"], 0.0);

    EXPECT_FALSE(run("RVI", {}, random_candles(10)).series);
    // The deviations need a window of ten bars and the direction a previous close, so the first
    // value is at bar 10.
    const auto r11 = series(run("RVI", {}, random_candles(11)));
    EXPECT_TRUE(std::isnan(r11[9]) && !std::isnan(r11[10]));
    Series up, down;
    for (int i = 0; i < 30; ++i) {
        up.push_back(10 + i);
        down.push_back(100 - i);
    }
    // No movement either way gives the middle, 50, whereas the RSI gives 100 for the same prices.
    const auto flat = run("RVI", {}, from_closes(Series(30, 3)));
    for (int i = 10; i < 30; ++i) EXPECT_EQ(series(flat)[i], 50.0);
    EXPECT_EQ(series(run("RVI", {}, from_closes(up)))[29], 100.0);
    EXPECT_EQ(series(run("RVI", {}, from_closes(down)))[29], 0.0);
    for (double v : series(run("RVI", {{"period", 0}}, random_candles(5)))) EXPECT_TRUE(std::isnan(v));
}

// The average over 13 closes exists from bar 12, but the bar where it starts is left empty. So 13
// candles give only NaN, and bar 13 holds the first value.
TEST(Volatility, BearsBullsPower) {
    const auto c13 = random_candles(13);
    EXPECT_TRUE(same_series(series(run("BearsPower", {}, c13)), Series(13, kNaN)));
    const auto c14 = random_candles(14);
    const auto b = run("BearsPower", {}, c14);
    const Series e = moving_average(closes(c14), 13, "ema");
    EXPECT_EQ(series(b)[13], c14[13].low - e[13]);
    EXPECT_EQ(b.display_type, "histogram");
    EXPECT_EQ(*b.series_display_types, std::vector<std::string>{"histogram"});
    EXPECT_TRUE(same_series(series(run("BullsPower", {{"period", 100}}, random_candles(50))), Series(50, kNaN)));
}

TEST(Volatility, ParabolicSar) {
    // The first bar only sets the starting trend and stays NaN, so two candles are the least that
    // give a value.
    EXPECT_FALSE(run("SAR", {}, random_candles(1)).series);
    const auto two = series(run("SAR", {}, random_candles(2)));
    EXPECT_TRUE(std::isnan(two[0]) && !std::isnan(two[1]));
    // Equal first closes start short: SAR high[0], EP low[0].
    const auto tie = from_hlc({10, 10.5}, {9, 9.5}, {9.8, 9.8});
    // bar 1: candidate max(9.98, 10, 10) = 10 < high 10.5: turns long at the low extreme 9.
    EXPECT_DOUBLE_EQ(series(run("SAR", {}, tie))[1], 9.0);
    // Long trend; step 0.05 capped at 0.1 on successive new highs.
    const auto up = from_hlc({11, 12, 13, 14}, {10, 11, 12, 13}, {10.5, 11.5, 12.5, 13.5});
    // One new high raises the step from 0.05 to the cap of 0.1, and further highs leave it there.
    const auto s = series(run("SAR", {{"step", 0.05}, {"max_step", 0.1}}, up));
    // bar1: 10 + 0.05*(11-10) = 10.05 -> min(lows 10,10) = 10; EP 12, AF 0.1
    EXPECT_DOUBLE_EQ(s[1], 10.0);
    // bar2: 10 + 0.1*(12-10) = 10.2 clamped to low[0] = 10; EP 13, AF stays 0.1
    EXPECT_DOUBLE_EQ(s[2], 10.0);
    // The plain step to 10.3 stands here, since the lows of the two bars before, 11 and 12, are
    // both above it.
    EXPECT_DOUBLE_EQ(s[3], 10.0 + 0.1 * (13 - 10.0));
    // A low touching the candidate does not reverse; one below does, at the prior extreme high.
    const auto touch = from_hlc({11, 12, 12.5}, {10, 11, 10}, {10.5, 11.5, 11});
    const auto t = series(run("SAR", {}, touch));
    EXPECT_DOUBLE_EQ(t[2], 10.0);  // candidate min(..., 10, 11) = 10 = low: no reversal
    // The low of 9.9 falls below the candidate 10. The new value is 12, the highest high up to bar
    // 1; the 12.5 of the reversing bar itself does not count.
    const auto rev = from_hlc({11, 12, 12.5}, {10, 11, 9.9}, {10.5, 11.5, 10});
    EXPECT_DOUBLE_EQ(series(run("SAR", {}, rev))[2], 12.0);
    const auto r = run("SAR", {}, up);
    // The values are prices and are drawn as dots over the candles, so there is neither a separate
    // window nor a level.
    EXPECT_FALSE(r.levels);
    EXPECT_EQ(r.display_type, "dots");
    EXPECT_EQ(r.separate_window, false);
}

TEST(Volume, ObvMfiCmfForce) {
    std::vector<Candle> c = from_closes({10, 11, 11, 9});
    // Volumes are 5, 6, 7, 8. The first bar starts the sum at 0, the rise adds 6, the equal close
    // adds nothing and the fall takes 8 away, leaving -2.
    for (int i = 0; i < 4; ++i) c[i].volume = 5 + i;
    EXPECT_TRUE(same_series(series(run("OBV", {}, c)), {0, 6, 6, -2}));
    // The offset of 100 shows that the continued run builds on the last kept value, 106 - 8 = 98,
    // and does not start the sum again.
    auto prev = std::make_shared<const SeriesList>(SeriesList{{100, 106, 106}});
    EXPECT_TRUE(same_series(series(run("OBV", {}, c, 3, prev)), {100, 106, 106, 98}));

    EXPECT_FALSE(run("MFI", {}, random_candles(14)).series);
    const auto m15 = series(run("MFI", {}, random_candles(15)));
    EXPECT_TRUE(std::isnan(m15[13]) && !std::isnan(m15[14]));
    Series rising, falling;
    for (int i = 0; i < 20; ++i) {
        rising.push_back(10 + i);
        falling.push_back(50 - i);
    }
    EXPECT_EQ(series(run("MFI", {}, from_closes(rising)))[19], 100.0);
    // Flat prices give no negative flow and so 100, the same as steadily rising ones. With a
    // period of 0 this holds for each bar, even the first.
    EXPECT_EQ(series(run("MFI", {}, from_closes(Series(20, 4))))[19], 100.0);
    EXPECT_EQ(series(run("MFI", {}, from_closes(falling)))[19], 0.0);
    for (double v : series(run("MFI", {{"period", 0}}, random_candles(5)))) EXPECT_EQ(v, 100.0);

    EXPECT_FALSE(run("CMF", {}, random_candles(20)).series);
    const auto c21 = series(run("CMF", {}, random_candles(21)));
    EXPECT_TRUE(std::isnan(c21[19]) && !std::isnan(c21[20]));
    // A close at the high weighs the whole volume as +1, one at the low as -1. A bar without range
    // weighs 0 instead of dividing by zero.
    EXPECT_EQ(series(run("CMF", {{"period", 2}}, from_hlc({11, 12}, {9, 10}, {11, 12})))[1], 1.0);
    EXPECT_EQ(series(run("CMF", {{"period", 2}}, from_hlc({11, 12}, {9, 10}, {9, 10})))[1], -1.0);
    EXPECT_EQ(series(run("CMF", {{"period", 2}}, from_hlc({11, 12}, {11, 12}, {11, 12})))[1], 0.0);
    auto novol = random_candles(5);
    // With no volume the sum to divide by is zero, and the result is 0 and not NaN.
    for (auto& x : novol) x.volume = 0;
    EXPECT_EQ(series(run("CMF", {{"period", 2}}, novol))[4], 0.0);
    EXPECT_FALSE(run("CMF", {{"period", 0}}, novol).series);

    EXPECT_FALSE(run("ForceIndex", {}, random_candles(1)).series);
    auto two = from_closes({10, 12});
    two[1].volume = 3;
    // With a period of 1 the average is the force itself, (12 - 10) * 3 = 6, and the first bar,
    // without a previous close, has 0.
    EXPECT_TRUE(same_series(series(run("ForceIndex", {{"period", 1}}, two)), {0, 6}));
    const auto f = random_candles(20);
    const auto fi = series(run("ForceIndex", {}, f));
    double mean = 0;
    // The sum starts at bar 1 but is divided by 13, because the zero force of bar 0 is part of the
    // first average.
    for (int i = 1; i < 13; ++i) mean += (f[i].close - f[i - 1].close) * f[i].volume;
    EXPECT_TRUE(std::isnan(fi[11]));
    EXPECT_NEAR(fi[12], mean / 13, 1e-9);
    for (const char* id : {"OBV", "MFI", "CMF", "ForceIndex"}) {
        const auto r = run(id, {}, random_candles(40));
        EXPECT_EQ(r.separate_window, true) << id;
        EXPECT_EQ(r.display_type, "line") << id;
    }
}

// Five candles and a displacement of 2 make seven slots. At bar 2 the first line is (12 + 9) / 2 =
// 10.5 and the second (12 + 8) / 2 = 10; their mean 10.25 is drawn two slots ahead, at slot 4. The
// last line is the close moved two slots back, so slot 0 holds 11, the close of bar 2.
TEST(Trend, IchimokuWorkedExample) {
    const auto c = from_hlc({10, 11, 12, 13, 14}, {8, 9, 10, 11, 12}, {9, 10, 11, 12, 13});
    const auto r = run("Ichimoku",
                       {{"tenkan_period", 2}, {"kijun_period", 3}, {"senkou_period", 4}, {"displacement", 2}}, c,
                       0, nullptr, std::nullopt, "M5");
    EXPECT_TRUE(same_series(series(r, 0), {kNaN, 9.5, 10.5, 11.5, 12.5, kNaN, kNaN}));
    EXPECT_TRUE(same_series(series(r, 1), {kNaN, kNaN, 10, 11, 12, kNaN, kNaN}));
    EXPECT_TRUE(same_series(series(r, 2), {kNaN, kNaN, kNaN, kNaN, 10.25, 11.25, 12.25}));
    EXPECT_TRUE(same_series(series(r, 3), {kNaN, kNaN, kNaN, kNaN, kNaN, 10.5, 11.5}));
    EXPECT_TRUE(same_series(series(r, 4), {11, 12, 13, kNaN, kNaN, kNaN, kNaN}));
    ASSERT_EQ(r.timestamps->size(), 7u);
    const auto last = static_cast<std::uint64_t>(c[4].time);
    // The slots past the last candle get times of their own, each one timeframe further, five
    // minutes here.
    EXPECT_EQ((*r.timestamps)[5], last + 300000);
    EXPECT_EQ((*r.timestamps)[6], last + 600000);
    EXPECT_EQ((*r.fills)[0].color, "rgba(149, 165, 166, 0.2)");
}

TEST(Trend, IchimokuShapes) {
    // One candle and the default displacement of 26 give 27 slots. Slots 1 and 2 are both
    // projected, so their distance is the timeframe, four hours.
    const auto one = run("Ichimoku", {}, random_candles(1), 0, nullptr, std::nullopt, "H4");
    ASSERT_EQ(one.series->size(), 5u);
    for (const auto& s : *one.series) {
        EXPECT_EQ(s.size(), 27u);
        for (double v : s) EXPECT_TRUE(std::isnan(v));
    }
    EXPECT_EQ((*one.timestamps)[2] - (*one.timestamps)[1], 14400000u);
    // A timeframe name that is not known counts as one minute.
    const auto odd = run("Ichimoku", {}, random_candles(3), 0, nullptr, std::nullopt, "weird");
    EXPECT_EQ((*odd.timestamps)[4] - (*odd.timestamps)[3], 60000u);

    // Windows of 9, 26 and 52 bars end first at bars 8, 25 and 51. The displaced lines start 26
    // slots later, at 25 + 26 = 51 and 51 + 26 = 77, and the close moved back ends at slot 59 - 26
    // = 33.
    const auto r = run("Ichimoku", {}, random_candles(60));
    auto first = [](const Series& s) {
        std::size_t i = 0;
        while (i < s.size() && std::isnan(s[i])) ++i;
        return i;
    };
    EXPECT_EQ(first(series(r, 0)), 8u);
    EXPECT_EQ(first(series(r, 1)), 25u);
    EXPECT_EQ(first(series(r, 2)), 51u);
    EXPECT_EQ(first(series(r, 3)), 60u + 17);  // projected slot k = 18
    EXPECT_FALSE(std::isnan(series(r, 4)[33]));
    EXPECT_TRUE(std::isnan(series(r, 4)[34]));

    // Without displacement there are no extra slots and the lines sit on their own bars. Comparing
    // against a second random_candles(60) relies on it giving the same candles for the same
    // length.
    const auto d0 = run("Ichimoku", {{"displacement", 0}}, random_candles(60));
    EXPECT_EQ(series(d0, 4).size(), 60u);
    EXPECT_EQ(series(d0, 4)[10], random_candles(60)[10].close);
    EXPECT_EQ(series(d0, 2)[30], (series(d0, 0)[30] + series(d0, 1)[30]) * 0.5);

    // Here the displacement exceeds the history, so the slots between the last candle and slot 100
    // have no source bar and must stay NaN.
    const auto big = run("Ichimoku", {{"displacement", 100}}, random_candles(60));
    EXPECT_EQ(series(big, 2).size(), 160u);
    EXPECT_TRUE(std::isnan(series(big, 2)[60]));  // source bar -40

    // Calls compute directly, as the subject is its failure and not an empty result.
    auto fails = [](const Params& p) {
        return !indicator("Ichimoku").compute(p, std::nullopt, random_candles(5), "", "", "", 0, nullptr);
    };
    EXPECT_TRUE(fails({{"tenkan_period", 0}}));
    EXPECT_TRUE(fails({{"senkou_period", 0}}));
    EXPECT_TRUE(fails({{"displacement", -1}}));
    EXPECT_TRUE(fails({{"displacement", 1000000000000}}));
    // The same period of 0 that fails above gives the empty result when there are no candles.
    EXPECT_FALSE(run("Ichimoku", {{"tenkan_period", 0}}, {}).series);  // no candles: empty
}

TEST(Trend, SupertrendWorkedExample) {
    const auto c = from_hlc({10, 11, 12, 11, 10}, {8, 9, 10, 9, 7}, {9, 10, 11, 9.5, 7.5});
    // At bar 2 the lower band is 11 - 1.6667 = 9.3333. Bar 3 alone would give 10 - 1.8889 =
    // 8.1111, but in an upward trend the band does not fall, so 9.3333 stays. Bar 4 closes at 7.5,
    // below it, and the line moves to the upper band, 8.5 + 2.6296 = 11.1296.
    const auto r = run("Supertrend", {{"period", 2}, {"multiplier", 1.0}}, c);
    EXPECT_TRUE(close_series(series(r, 0), {kNaN, 9, 9.333333333333334, 9.333333333333334, 11.12962962962963}, 1e-12));
    EXPECT_TRUE(same_series(series(r, 1), {0, 1, 1, 1, -1}));
    // The single colour follows the trend of the last bar, red for -1. The second series only
    // carries the direction, so it is transparent and has width 0.
    EXPECT_EQ(r.color, "#e74c3c");
    EXPECT_EQ((*r.series_colors), (std::vector<std::string>{"#e74c3c", "transparent"}));
    EXPECT_EQ((*r.series_widths)[1], 0.0);

    // A lone candle has the direction 0, which takes the red of a falling trend.
    const auto one = run("Supertrend", {}, random_candles(1));
    EXPECT_TRUE(same_series(series(one, 1), {0.0}));
    EXPECT_EQ(one.color, "#e74c3c");
    // During the warm-up the direction is already 1 while the line is still NaN, so a reader of
    // the direction must check the line as well.
    const auto warm = run("Supertrend", {}, random_candles(20));
    for (int i = 1; i <= 8; ++i) {
        EXPECT_TRUE(std::isnan(series(warm, 0)[i]));
        EXPECT_EQ(series(warm, 1)[i], 1.0);
    }
    // A user colour is ignored; width and style are taken.
    const auto styled = run("Supertrend", {}, c, 0, nullptr,
                            nlohmann::json::parse(R"({"color": "#123456", "width": 5, "style": "dashed"})"));
    EXPECT_EQ(styled.color, "#2ecc71");  // trend up while the bands are undefined
    EXPECT_EQ(styled.line_width, 5.0);
    EXPECT_EQ(styled.line_style, "dashed");
    // Closes exactly on the bands flip the trend.
    const auto flip_down = run("Supertrend", {{"period", 1}, {"multiplier", 1.0}},
                               from_hlc({10, 10}, {8, 8}, {9, 7}));  // bar1 L = 9 - 2 = 7
    EXPECT_EQ(series(flip_down, 1)[1], -1.0);
}

// The line runs from 10 up to the high 13 and down to the low 8, with the bars between on straight
// joins such as (10 + 13) / 2 = 11.5. The last bar ends on its own extreme: the high 12 after a
// low in the first case, the low 12 after a high in the second, not on the close.
TEST(Swing, ZigZagWorkedExamples) {
    const Params p = {{"deviation", 10}, {"depth", 2}, {"backstep", 0}};
    const auto a = from_hlc({10, 12, 13, 11, 10, 12}, {10, 11, 12, 9, 8, 10}, {10, 11, 12, 10, 9, 11});
    EXPECT_TRUE(close_series(series(run("ZigZag", p, a)), {10, 11.5, 13, 10.5, 8, 12}, 1e-15));
    const auto b = from_hlc({10, 12, 13, 12.5}, {10, 11, 12, 12}, {10, 11, 12, 12.2});
    EXPECT_TRUE(close_series(series(run("ZigZag", p, b)), {10, 11.5, 13, 12}, 1e-15));
    EXPECT_TRUE(same_series(series(run("ZigZag", {}, from_hlc({4}, {2}, {3}))), {3}));
    // No swing: a straight line from the first midpoint to the last close.
    const auto calm = from_hlc({100.1, 100.2, 100.1, 100.2}, {99.9, 100.0, 99.9, 100.0}, {100, 100.1, 100, 100.3});
    EXPECT_TRUE(close_series(series(run("ZigZag", {{"depth", 1}}, calm)), {100, 100.1, 100.2, 100.3}, 1e-12));
    EXPECT_FALSE(indicator("ZigZag").compute({{"depth", 0}}, std::nullopt, calm, "", "", "", 0, nullptr));
    // Negative values wrap to huge ones; the run still ends and gives a series.
    EXPECT_TRUE(run("ZigZag", {{"backstep", -1}, {"depth", -1}}, calm).series);
}

TEST(Swing, ZigZagBackstepCancelsWeakerCandidates) {
    // Highs 10, 15, 14, 16 with depth 1: every bar is a candidate; backstep 2
    // cancels the weaker highs before a new one.
    const auto c = from_hlc({10, 15, 14, 16, 10}, {9, 14, 13, 15, 5}, {9.5, 14.5, 13.5, 15.5, 6});
    const auto with_back = series(run("ZigZag", {{"deviation", 1}, {"depth", 1}, {"backstep", 2}}, c));
    const auto no_back = series(run("ZigZag", {{"deviation", 1}, {"depth", 1}, {"backstep", 0}}, c));
    EXPECT_EQ(with_back[3], 16.0);
    EXPECT_EQ(no_back[3], 16.0);
    EXPECT_EQ(with_back[4], 5.0);
    EXPECT_EQ(no_back[2], 13.0);                         // a swing low survives without backstep
    EXPECT_NEAR(with_back[2], 9.5 + 2 * 6.5 / 3, 1e-12);  // cancelled: on the line to bar 3
}

// The first period holds two candles a minute apart and the second one candle. Together the first
// two have the high 110, the low 100 and the last close 105; the third opens at 106, apart from
// that close.
std::vector<Candle> two_periods(std::int64_t t0, std::int64_t t1) {
    return {{t0, 100, 110, 100, 102, 1}, {t0 + 60000, 102, 108, 101, 105, 1}, {t1, 106, 107, 104, 105, 1}};
}

TEST(Swing, PivotMethods) {
    const auto c = two_periods(kMonday, kMonday + 86400000);
    struct Case {
        nlohmann::json method;
        Series want;
    };
    // The order is pivot, then resistance and support in pairs. The classic pivot is (110 + 100 +
    // 105) / 3 = 105, and 2 * 105 - 100 = 110 follows. Fibonacci adds 0.382, 0.618 and 1 times the
    // range of 10. Method 2 uses the new period's open: (110 + 100 + 2 * 106) / 4 = 105.5. Names
    // must match exactly, so "woodie" and "1" fall back to classic.
    const Case cases[] = {
        {nullptr, {105, 110, 100, 115, 95, 120, 90}},
        {0, {105, 110, 100, 115, 95, 120, 90}},
        {"woodie", {105, 110, 100, 115, 95, 120, 90}},
        {"1", {105, 110, 100, 115, 95, 120, 90}},
        {1, {105, 108.82, 101.18, 111.18, 98.82, 115, 95}},
        {"Fibonacci", {105, 108.82, 101.18, 111.18, 98.82, 115, 95}},
        {2, {105.5, 111, 101, 115.5, 95.5, 121, 91}},
    };
    for (const auto& cs : cases) {
        const auto r = run("Pivot", {{"method", cs.method}}, c);
        for (int k = 0; k < 7; ++k) {
            // The levels come from the period before, so the first period has none.
            EXPECT_TRUE(std::isnan(series(r, k)[0]) && std::isnan(series(r, k)[1]));
            EXPECT_NEAR(series(r, k)[2], cs.want[k], 1e-9) << cs.method.dump() << " " << k;
        }
    }
    // A hundred minutes stay within one day, so no earlier period is complete; the named series
    // are still there, filled with NaN.
    const auto one_day = run("Pivot", {}, random_candles(100));
    for (const auto& s : *one_day.series)
        for (double v : s) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ((*one_day.series_names)[0], "Pivot");
}

TEST(Swing, PivotPeriodsFollowTheCalendar) {
    const std::int64_t day = 86400000;
    // t0 is the time of the first candle and t1 that of the third; changes tells whether a new
    // period begins between the second and the third.
    struct Case {
        nlohmann::json period;
        std::int64_t t0, t1;
        bool changes;
    };
    const Case cases[] = {
        // Weeks start on Monday 00:00 UTC.
        {"Weekly", kMonday + 2 * day + day - 60000, kMonday + 3 * day, false},  // Wed 23:59 -> Thu 00:00
        {1, kMonday - day, kMonday, true},                                     // Sun -> Mon
        {1, kMonday + 6 * day, kMonday + 7 * day - 60000, false},              // Sun within a week
        // Calendar months: 2026-01-31 -> 2026-02-01.
        {"Monthly", kMonday + 26 * day, kMonday + 27 * day, true},
        {2, kMonday + 25 * day, kMonday + 26 * day, false},
        {"Daily", kMonday, kMonday + day, true},
        {"weekly", kMonday, kMonday + day, true},  // case matters: daily
    };
    for (const auto& cs : cases) {
        const auto r = run("Pivot", {{"timeframe", cs.period}}, two_periods(cs.t0, cs.t1));
        // A number on the third bar shows that a period ended before it, as levels exist only from
        // then on.
        EXPECT_EQ(!std::isnan(series(r, 0)[2]), cs.changes) << cs.period.dump() << " " << cs.t0;
    }
}

}  // namespace
}  // namespace zz::indicators::test
