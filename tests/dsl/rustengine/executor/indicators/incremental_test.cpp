// An incremental run continuing the previous run of the same instance gives
// what a full run over the same candles gives.
#include "dsl/rustengine/executor/indicators/fixture.hpp"

namespace zz::indicators::test {
namespace {

const char* const kAll[] = {"MA",       "RSI",        "Bollinger Bands", "MACD",       "MACross",
                            "Momentum", "DeMarker",   "BullsPower",      "BearsPower", "RVI",
                            "StdDev",   "ForceIndex", "MFI",             "CMF",        "ATR",
                            "STOCH",    "Ichimoku",   "SAR",             "OBV",        "Supertrend",
                            "ROC",      "Pivot",      "ZigZag",          "WilliamsR"};

// The previous run covered bars 0..s (as the caller keeps it: the new run
// starts at the last bar of the previous one, which may have changed).
void check_continuation(std::string_view id, const Params& params, const std::vector<Candle>& candles,
                        std::size_t s, bool change_last) {
    std::vector<Candle> prefix(candles.begin(), candles.begin() + static_cast<std::ptrdiff_t>(s) + 1);
    if (change_last) {
        prefix.back().close *= 1.001;  // the forming bar moved since
        prefix.back().high = std::max(prefix.back().high, prefix.back().close);
    }
    const auto prev = run(id, params, prefix, 0, nullptr, std::nullopt, "M1");
    if (!prev.series) return;  // nothing to continue from: the caller runs in full
    const auto inc = run(id, params, candles, static_cast<std::int32_t>(s), prev.series, std::nullopt, "M1");
    const auto full = run(id, params, candles, 0, nullptr, std::nullopt, "M1");
    ASSERT_TRUE(inc.series && full.series) << id;
    ASSERT_EQ(inc.series->size(), full.series->size()) << id;
    for (std::size_t k = 0; k < full.series->size(); ++k) {
        const Series& a = (*inc.series)[k];
        const Series& b = (*full.series)[k];
        ASSERT_EQ(a.size(), b.size()) << id << " series " << k;
        // Bars before the start keep the previous run's values, which equal
        // the full run's when the previous run saw the same bars.
        const std::size_t from = change_last ? s - 1 : 0;
        const Series tail_a(a.begin() + static_cast<std::ptrdiff_t>(std::min(from, a.size())), a.end());
        const Series tail_b(b.begin() + static_cast<std::ptrdiff_t>(std::min(from, b.size())), b.end());
        EXPECT_TRUE(same_series(tail_a, tail_b)) << id << " series " << k << " start " << s;
    }
    EXPECT_EQ(*inc.timestamps, *full.timestamps) << id;
}

TEST(Incremental, EqualsFullRunAtRandomStarts) {
    const auto candles = random_candles(3 * 1440, 21, kMonday - 86400000, 60000);  // spans days
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> pick(1, candles.size() - 2);
    for (const char* id : kAll) {
        for (int round = 0; round < 6; ++round) {
            const std::size_t s = round == 0 ? 1 : round == 1 ? 60 : pick(rng);
            SCOPED_TRACE(std::string(id) + " start " + std::to_string(s));
            check_continuation(id, {}, candles, s, false);
        }
    }
}

TEST(Incremental, SmallPeriodsAndTheLastBarChanging) {
    const auto candles = random_candles(800, 8);
    const Params small = {{"period", 5},      {"k_period", 5},      {"d_period", 2},        {"slowing", 2},
                          {"fast_period", 4}, {"slow_period", 9},   {"signal_period", 3},   {"tenkan_period", 3},
                          {"kijun_period", 5}, {"senkou_period", 8}, {"displacement", 4},    {"depth", 4}};
    for (const char* id : kAll) {
        for (std::size_t s : {2u, 7u, 130u, 420u, 798u}) {
            SCOPED_TRACE(std::string(id) + " start " + std::to_string(s));
            check_continuation(id, small, candles, s, true);
        }
    }
}

TEST(Incremental, StartPastTheEndAndNegativeStart) {
    const auto candles = random_candles(300, 4);
    for (const char* id : kAll) {
        SCOPED_TRACE(id);
        const auto full = run(id, {}, candles);
        // A negative start (after a run over no candles) is a full run.
        const auto neg = indicator(id).compute({}, std::nullopt, candles, "", "M1", "", -1, nullptr);
        ASSERT_TRUE(neg);
        for (std::size_t k = 0; k < full.series->size(); ++k)
            EXPECT_TRUE(same_series((*neg->series)[k], (*full.series)[k])) << k;
        // Far past the end: either the indicator's error or a result of the
        // right shape, never a read outside the candles.
        auto past = indicator(id).compute({}, std::nullopt, candles, "", "M1", "", 100000, full.series);
        if (past && past->series) {
            for (std::size_t k = 0; k < past->series->size(); ++k)
                EXPECT_EQ((*past->series)[k].size(), (*full.series)[k].size());
        }
    }
}

// A live chart: each new bar opens flat, its price moves back and forth for a
// few updates, then the next bar opens. Every update continues the previous
// result and must equal a full run over the same bars.
void check_live_zigzag(const Params& params, const std::vector<Candle>& bars, std::size_t first,
                       std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jiggle(-0.004, 0.004);
    std::vector<Candle> shown(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(first));
    auto prev = run("ZigZag", params, shown).series;
    const auto step = [&](std::size_t start) {
        const auto inc = run("ZigZag", params, shown, static_cast<std::int32_t>(start), prev);
        const auto full = run("ZigZag", params, shown);
        ASSERT_TRUE(same_series(series(inc), series(full))) << "bars " << shown.size() << " start " << start;
        prev = inc.series;
    };
    for (std::size_t i = first; i < bars.size(); ++i) {
        const std::size_t start = shown.size() - 1;
        Candle forming = bars[i];
        forming.high = forming.low = forming.close = forming.open;
        shown.push_back(forming);
        ASSERT_NO_FATAL_FAILURE(step(start));
        for (int u = 0; u < 3; ++u) {
            Candle& f = shown.back();
            f.close = f.open * (1.0 + jiggle(rng));
            f.high = std::max(f.high, f.close);
            f.low = std::min(f.low, f.close);
            ASSERT_NO_FATAL_FAILURE(step(shown.size() - 1));
        }
        shown.back() = bars[i];
        ASSERT_NO_FATAL_FAILURE(step(shown.size() - 1));
    }
}

TEST(Incremental, ZigZagLiveUpdatesEqualFullRuns) {
    struct Case {
        double deviation;
        int depth, backstep;
    };
    const Case cases[] = {{0.5, 12, 3}, {0.05, 1, 0}, {0.05, 3, 0}, {0.1, 5, 8}, {1.0, 20, 25}, {0.02, 2, 1}};
    const auto walk = random_candles(400, 31);
    std::vector<Candle> flat = from_closes(std::vector<double>(60, 100.0));
    std::vector<double> steps(80, 100.0);
    for (std::size_t i = 20; i < 50; ++i) steps[i] = 103.0;
    for (std::size_t i = 50; i < 80; ++i) steps[i] = 97.0;
    const auto stairs = from_closes(steps);
    for (const auto& k : cases) {
        const Params params = {{"deviation", k.deviation}, {"depth", k.depth}, {"backstep", k.backstep}};
        SCOPED_TRACE(::testing::Message() << "deviation " << k.deviation << " depth " << k.depth << " backstep "
                                          << k.backstep);
        ASSERT_NO_FATAL_FAILURE(check_live_zigzag(params, walk, 1, 3));
        ASSERT_NO_FATAL_FAILURE(check_live_zigzag(params, flat, 2, 4));
        ASSERT_NO_FATAL_FAILURE(check_live_zigzag(params, stairs, 1, 5));
    }
}

// Bar after bar, each update continuing the one before (as a live chart
// does): every one equals a full run. The previous result is either handed
// over (its only holder: the update grows it in place) or still held by the
// caller, who must then see it unchanged.
TEST(Incremental, ChainedOneBarUpdatesEqualFullRuns) {
    // Ten-minute bars over three days, so Pivot opens new periods.
    const auto bars = random_candles(400, 12, kMonday - 7200000, 600000);
    struct Case {
        const char* id;
        Params params;
    } cases[] = {
        {"MA", {{"period", 10}, {"type", "SMA"}}}, {"MA", {{"period", 10}, {"type", 1}}},
        {"RSI", {{"period", 9}}},                  {"ATR", {{"period", 7}}},
        {"Momentum", {{"period", 5}}},             {"ROC", {{"period", 5}}},
        {"StdDev", {{"period", 8}, {"source", 3}}},
        {"MACD", {{"fast_period", 4}, {"slow_period", 9}, {"signal_period", 3}}},
        {"MACD", {{"source", 2}}},
        {"MACross", {}},
        {"MACross", {{"fast_type", "SMA"}, {"slow_type", 1}, {"fast_period", 3}, {"slow_period", 8}}},
        {"Bollinger Bands", {{"period", 7}, {"source", 4}}},
        {"BullsPower", {{"period", 6}}},
        {"BearsPower", {}},
        {"Ichimoku", {}},
        {"Ichimoku", {{"tenkan_period", 3}, {"kijun_period", 5}, {"senkou_period", 8}, {"displacement", 4}}},
        {"Pivot", {}},
        {"Pivot", {{"method", 1}}},
        {"Pivot", {{"method", "Woodie"}}},
        {"STOCH", {}},
        {"STOCH", {{"k_period", 5}, {"d_period", 2}, {"slowing", 1}}},
        {"Supertrend", {}},
        {"Supertrend", {{"period", 4}, {"multiplier", 1.5}}},
        {"MFI", {}},
        {"MFI", {{"period", 3}}},
        {"DeMarker", {}},
        {"DeMarker", {{"period", 2}}},
        {"CMF", {}},
        {"CMF", {{"period", 4}}},
        {"OBV", {}},
        {"RVI", {}},
        {"SAR", {}},
        {"ForceIndex", {}},
        {"WilliamsR", {{"period", 5}}},
        {"ZigZag", {{"depth", 4}, {"deviation", 0.05}, {"backstep", 1}}},
    };
    for (const bool hand_over : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.id + (" " + nlohmann::json(c.params).dump()) + (hand_over ? " handed over" : " kept"));
            std::vector<Candle> shown(bars.begin(), bars.begin() + 100);
            auto prev = run(c.id, c.params, shown).series;
            SharedTimes held_times;  // a reader of the previous result's times
            const auto step = [&](std::size_t start) {
                const SeriesList before = *prev;
                const std::vector<std::uint64_t> times_before = held_times ? *held_times : std::vector<std::uint64_t>{};
                const auto held = hand_over ? nullptr : prev;  // a reader of the previous result
                const auto inc = hand_over ? run(c.id, c.params, shown, static_cast<std::int32_t>(start), std::move(prev))
                                           : run(c.id, c.params, shown, static_cast<std::int32_t>(start), held);
                const auto full = run(c.id, c.params, shown);
                ASSERT_EQ(inc.series->size(), full.series->size());
                for (std::size_t k = 0; k < full.series->size(); ++k)
                    ASSERT_TRUE(same_series((*inc.series)[k], (*full.series)[k])) << "bars " << shown.size() << " series " << k;
                ASSERT_EQ(*inc.timestamps, *full.timestamps) << "bars " << shown.size();
                if (!hand_over) {
                    ASSERT_EQ(held->size(), before.size());
                    for (std::size_t k = 0; k < before.size(); ++k)
                        ASSERT_TRUE(same_series((*held)[k], before[k])) << "the held result changed, series " << k;
                    if (held_times) {
                        ASSERT_EQ(*held_times, times_before) << "the held times changed";
                    }
                    held_times = inc.timestamps;
                }
                prev = inc.series;
            };
            for (std::size_t i = 100; i < bars.size(); ++i) {
                // The new bar first shows another price, then its own.
                shown.push_back(bars[i]);
                shown.back().close = (bars[i].open + bars[i].close) * 0.5;
                ASSERT_NO_FATAL_FAILURE(step(shown.size() - 2));
                shown.back() = bars[i];
                ASSERT_NO_FATAL_FAILURE(step(shown.size() - 1));
            }
        }
    }
}

// A one-bar continuation held across updates, as a back-test keeps it: the
// forming bar updated at several prices, then completed, bar after bar;
// each step's series equal a full run's bit for bit. Where it cannot go on
// it declines and leaves the series as they were.
TEST(Updater, EachStepEqualsAFullRun) {
    auto bars = random_candles(260, 19, kMonday, 300000);
    bars[150].close = kNaN;  // a gap in the prices passes through as a full run's does
    // A flat run (no range, no change), a bar at zero and a weekend between bars.
    for (std::size_t i = 60; i < 75; ++i) bars[i] = {bars[i].time, 1.2, 1.2, 1.2, 1.2, 0};
    bars[120] = {bars[120].time, 0.0, 0.0, 0.0, 0.0, 0};
    for (std::size_t i = 200; i < bars.size(); ++i) bars[i].time += 2 * 86400000;
    struct Case {
        const char* id;
        Params params;
        // Read from its window of bars alone (not carried from bar to bar).
        bool window = true;
    } cases[] = {
        {"MA", {{"period", 10}}},
        {"MA", {{"period", 7}, {"type", "EMA"}}, false},
        {"MA", {{"period", 1}, {"type", 1}, {"source", 5}}, false},
        // Every price source, each picked inside the update's own loop.
        {"MA", {{"period", 14}, {"source", 1}}},
        {"MA", {{"period", 6}, {"source", 4}}},
        {"MA", {{"period", 9}, {"type", "EMA"}, {"source", 3}}, false},
        {"RSI", {{"period", 9}}, false},
        {"RSI", {{"period", 2}, {"source", 2}}, false},
        {"Bollinger Bands", {{"period", 20}}},
        {"Bollinger Bands", {{"period", 5}, {"std_dev", 1.5}, {"source", 6}}},
        {"Bollinger Bands", {{"period", 12}, {"source", 2}}},
        {"Bollinger Bands", {{"period", 8}, {"std_dev", 3.0}, {"source", 5}}},
        {"StdDev", {}},
        {"StdDev", {{"period", 5}, {"source", 3}}},
        {"ATR", {}, false},
        {"ATR", {{"period", 1}}, false},
        {"MACD", {}, false},
        {"MACD", {{"fast_period", 4}, {"slow_period", 9}, {"signal_period", 3}, {"source", 6}}, false},
        {"Momentum", {}},
        {"ROC", {{"period", 3}, {"source", 1}}},
        {"ROC", {{"period", 0}}},
        {"Ichimoku", {}},
        {"Ichimoku", {{"tenkan_period", 3}, {"kijun_period", 5}, {"senkou_period", 8}, {"displacement", 4}}},
        {"Ichimoku", {{"displacement", 0}}},
        {"WilliamsR", {}},
        {"WilliamsR", {{"period", 1}}},
        {"DeMarker", {}},
        {"DeMarker", {{"period", 2}}},
        {"STOCH", {}, false},
        {"STOCH", {{"k_period", 5}, {"d_period", 1}, {"slowing", 2}}, false},
        {"MACross", {}, false},
        {"MACross", {{"fast_type", "SMA"}, {"slow_type", 0}, {"fast_period", 3}, {"slow_period", 8}, {"source", 2}}},
        {"BullsPower", {}, false},
        {"BearsPower", {{"period", 2}}, false},
        {"OBV", {}, false},
        {"MFI", {}},
        {"MFI", {{"period", 3}}},
        {"CMF", {}},
        {"CMF", {{"period", 1}}},
        {"ForceIndex", {}, false},
        {"ForceIndex", {{"period", 1}}, false},
        {"RVI", {}, false},
        {"RVI", {{"period", 1}}, false},
        {"SAR", {}, false},
        {"SAR", {{"step", 0.1}, {"max_step", 0.3}}, false},
        {"Supertrend", {}, false},
        {"Supertrend", {{"period", 1}, {"multiplier", 1.5}}, false},
        // Five-minute bars: the daily levels change within the fixture.
        {"Pivot", {}, false},
        {"Pivot", {{"method", 1}}, false},
        {"Pivot", {{"method", "Woodie"}}, false},
        // Redraws its line back to the last confirmed vertex.
        {"ZigZag", {}, false},
        {"ZigZag", {{"depth", 4}, {"deviation", 0.05}, {"backstep", 1}}, false},
        {"ZigZag", {{"depth", 1}, {"deviation", 0.1}, {"backstep", 0}}, false},
        // Swings far longer than the backstep, and a backstep past the depth.
        {"ZigZag", {{"deviation", 2.0}}, false},
        {"ZigZag", {{"depth", 2}, {"deviation", 0.3}, {"backstep", 6}}, false},
    };
    // Every built-in indicator continues bar by bar with its defaults.
    for (const char* id : kAll) EXPECT_TRUE(indicator(id).updater({})) << id << " has no one-bar update";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + (" " + nlohmann::json(c.params).dump()));
        auto up = indicator(c.id).updater(c.params);
        ASSERT_TRUE(up);
        std::vector<Candle> shown(bars.begin(), bars.begin() + 40);
        SeriesList series = *run(c.id, c.params, shown).series;
        std::size_t updated = 0;
        for (std::size_t i = 40; i < bars.size(); ++i) {
            shown.push_back({bars[i].time, bars[i].open, bars[i].open, bars[i].open, bars[i].open, 1});
            for (const double f : {0.25, 0.5, 1.0}) {
                auto& b = shown.back();
                b.close = bars[i].open + (bars[i].close - bars[i].open) * f;
                b.high = std::max(b.high, b.close);
                b.low = std::min(b.low, b.close);
                const auto full = run(c.id, c.params, shown);
                if (up->update(shown, series)) {
                    ++updated;
                } else {
                    // Declined: the caller's incremental run takes the step.
                    series = *run(c.id, c.params, shown, static_cast<std::int32_t>(shown.size() - 1),
                                  std::make_shared<const SeriesList>(series)).series;
                }
                ASSERT_EQ(series.size(), full.series->size());
                for (std::size_t k = 0; k < series.size(); ++k)
                    ASSERT_TRUE(same_series(series[k], (*full.series)[k])) << "bars " << shown.size() << " series " << k;
            }
        }
        EXPECT_GT(updated, 300u);

        // A bar inside the window revised while the newest forms: the
        // newest values are those of a full run over the revised bars.
        // (Averages carried from bar to bar take every closed bar as it
        // was, which a back-test never revises.)
        if (c.window) {
            for (auto& b : {std::ref(shown[shown.size() - 2]), std::ref(shown[shown.size() - 4])}) {
                b.get().close += 0.0007;
                b.get().high = std::max(b.get().high, b.get().close);
                const auto revised = run(c.id, c.params, shown);
                ASSERT_TRUE(up->update(shown, series));
                for (std::size_t k = 0; k < series.size(); ++k)
                    EXPECT_TRUE(same_series({series[k].back()}, {(*revised.series)[k].back()})) << "series " << k;
            }
        }

        // Another history than the one carried on: read afresh.
        auto other = random_candles(80, 3, kMonday + 86400000, 300000);
        SeriesList again = *run(c.id, c.params, std::vector<Candle>(other.begin(), other.end() - 1)).series;
        ASSERT_TRUE(up->update(other, again));
        const auto full = run(c.id, c.params, other);
        for (std::size_t k = 0; k < again.size(); ++k) EXPECT_TRUE(same_series(again[k], (*full.series)[k])) << k;

        // Series that do not end a bar before the newest are left alone.
        SeriesList short_by_two = again;
        for (auto& s : short_by_two) s.resize(s.size() - 3);
        const SeriesList before = short_by_two;
        EXPECT_FALSE(up->update(other, short_by_two));
        for (std::size_t k = 0; k < before.size(); ++k) EXPECT_TRUE(same_series(short_by_two[k], before[k])) << k;
    }
}

// Zig Zag's line redrawn tick by tick: each bar forms from its open to one
// extreme, to the other, then to its close, so the line's end and its last
// vertex move (and turn) on the forming bar. Swings run for many bars, some
// bars repeat earlier highs and lows exactly, the caller now and then writes
// the series itself, and the history is once replaced. Each step equals a
// full run.
TEST(Updater, ZigZagTickByTickEqualsAFullRun) {
    // Long legs up and down, a plateau of equal highs and lows, a saw of
    // equal tops and bottoms, then bars that swing far both ways.
    std::vector<double> h, l, c;
    const auto bar = [&](double hi, double lo, double cl) {
        h.push_back(hi);
        l.push_back(lo);
        c.push_back(cl);
    };
    double p = 100;
    for (int i = 0; i < 120; ++i, p *= 1.0012) bar(p * 1.0004, p * 0.9996, p);
    for (int i = 0; i < 20; ++i) bar(p * 1.0004, p * 0.9996, p);
    for (int i = 0; i < 150; ++i, p *= 0.9990) bar(p * 1.0004, p * 0.9996, p);
    for (int i = 0; i < 60; ++i) {
        const double q = p * (i % 6 < 3 ? 1.0 + 0.002 * (i % 3) : 1.004 - 0.002 * (i % 3));
        bar(q * 1.0005, q * 0.9995, q);
    }
    for (int i = 0; i < 40; ++i) bar(p * (1.0 + 0.002 * (i % 5)), p * (1.0 - 0.002 * ((i + 2) % 5)), p);
    const auto bars = from_hlc(h, l, c);
    struct Case {
        Params params;
    } cases[] = {{{}}, {{{"deviation", 0.1}, {"depth", 3}, {"backstep", 1}}}, {{{"deviation", 0.05}, {"depth", 1}, {"backstep", 0}}},
                 {{{"deviation", 0.2}, {"depth", 5}, {"backstep", 8}}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(nlohmann::json(k.params).dump());
        auto up = indicator("ZigZag").updater(k.params);
        ASSERT_TRUE(up);
        std::vector<Candle> shown(bars.begin(), bars.begin() + 10);
        SeriesList series = *run("ZigZag", k.params, shown).series;
        std::size_t updated = 0, ticks = 0;
        for (std::size_t i = 10; i < bars.size(); ++i) {
            const Candle& b = bars[i];
            const double first = i % 2 ? b.high : b.low, second = i % 2 ? b.low : b.high;
            shown.push_back({b.time, b.open, b.open, b.open, b.open, 1});
            for (const double price : {b.open, (b.open + first) / 2, first, b.open, second, (second + b.close) / 2, b.close}) {
                auto& f = shown.back();
                f.close = price;
                f.high = std::max(f.high, price);
                f.low = std::min(f.low, price);
                if (++ticks % 97 == 0) {
                    // The caller ran the indicator itself this time, over a
                    // forming bar that reached further than the next tick's.
                    auto wide = shown;
                    wide.back().high *= 1.01;
                    wide.back().low *= 0.99;
                    series = *run("ZigZag", k.params, wide, static_cast<std::int32_t>(wide.size() - 1),
                                  std::make_shared<const SeriesList>(series)).series;
                    up->series_replaced();
                    ASSERT_TRUE(same_series(series[0], (*run("ZigZag", k.params, wide).series)[0]));
                }
                const auto full = run("ZigZag", k.params, shown);
                if (up->update(shown, series)) {
                    ++updated;
                } else {
                    ADD_FAILURE() << "declined at bars " << shown.size();
                    series = *full.series;
                }
                ASSERT_TRUE(same_series(series[0], (*full.series)[0])) << "bars " << shown.size() << " price " << price;
            }
            if (i == 300) {
                // Another history from here on: read afresh.
                shown.erase(shown.begin(), shown.begin() + 5);
                series = *run("ZigZag", k.params, shown).series;
            }
        }
        EXPECT_GT(updated, ticks / 2);
    }
}

// A window of bars moved on (bars dropped at its front, the newest of the
// old window changed since its run, new ones at its end): the old run's
// series shifted and completed from the settled bars on equal a full run
// over the new window. The indicators that say they may be shifted so.
TEST(Incremental, AWindowMovedOnKeepsTheValuesOfItsSettledBars) {
    auto bars = random_candles(700, 23);
    bars[90].close = kNaN;  // a gap in the prices inside the windows
    for (std::size_t i = 300; i < 320; ++i) bars[i] = {bars[i].time, 1.2, 1.2, 1.2, 1.2, 0};  // no range
    struct Case {
        const char* id;
        Params params;
    } cases[] = {
        {"MA", {}},
        {"MA", {{"period", 1}}},
        {"MA", {{"period", 30}, {"source", 4}}},
        {"Bollinger Bands", {}},
        {"Bollinger Bands", {{"period", 5}, {"std_dev", 1.5}, {"source", 6}}},
        {"STOCH", {}},
        {"STOCH", {{"k_period", 5}, {"d_period", 3}, {"slowing", 3}}},
        {"STOCH", {{"k_period", 1}, {"d_period", 1}, {"slowing", 1}}},
    };
    constexpr std::size_t n = 400;
    for (const auto& c : cases) {
        const auto lookbacks = indicator(c.id).window_lookbacks(c.params);
        ASSERT_FALSE(lookbacks.empty()) << c.id;
        // d bars dropped; `fresh` bars at the end are not the old run's
        // (the old newest changed, then d new ones).
        for (const auto& [d, changed] : {std::pair<std::size_t, bool>{1, true}, {1, false}, {3, true}, {50, true}}) {
            SCOPED_TRACE(std::string(c.id) + " " + nlohmann::json(c.params).dump() + " dropped " + std::to_string(d) +
                         (changed ? ", newest changed" : ""));
            std::vector<Candle> old_window(bars.begin() + 100, bars.begin() + 100 + n);
            if (changed) {
                old_window.back().close *= 1.002;  // the forming bar moved on since
                old_window.back().high = std::max(old_window.back().high, old_window.back().close);
            }
            const std::vector<Candle> window(bars.begin() + 100 + static_cast<std::ptrdiff_t>(d),
                                             bars.begin() + 100 + static_cast<std::ptrdiff_t>(n + d));
            const std::size_t settled = n - d - (changed ? 1 : 0);
            const auto old_run = run(c.id, c.params, old_window);
            ASSERT_TRUE(old_run.series);
            auto kept = *old_run.series;
            ASSERT_TRUE(shift_window(kept, lookbacks, d, settled));
            const auto moved = run(c.id, c.params, window, static_cast<std::int32_t>(settled),
                                   make_series_list(std::move(kept)));
            const auto full = run(c.id, c.params, window);
            ASSERT_TRUE(moved.series && full.series);
            ASSERT_EQ(moved.series->size(), full.series->size());
            for (std::size_t k = 0; k < full.series->size(); ++k)
                EXPECT_TRUE(identical((*moved.series)[k], (*full.series)[k])) << "series " << k;
            // The same completed by the one-bar continuation, each bar as the
            // newest of the bars up to it.
            auto updater = indicator(c.id).updater(c.params);
            ASSERT_TRUE(updater);
            auto stepped = *old_run.series;
            ASSERT_TRUE(shift_window(stepped, lookbacks, d, settled));
            for (std::size_t m = settled + 1; m <= window.size(); ++m)
                ASSERT_TRUE(updater->update(std::span(window).first(m), stepped)) << "bar " << m - 1;
            for (std::size_t k = 0; k < full.series->size(); ++k)
                EXPECT_TRUE(identical(stepped[k], (*full.series)[k])) << "updated, series " << k;
        }
    }
    // Lookbacks that do not fit the series leave them alone.
    SeriesList two{Series(10, 1.0), Series(10, 2.0)};
    const std::size_t one[] = {3};
    EXPECT_FALSE(shift_window(two, one, 1, 8));
    const std::size_t both[] = {3, 3};
    EXPECT_FALSE(shift_window(two, both, 4, 8));
    EXPECT_EQ(two[0], Series(10, 1.0));
}

// An updater that can make a whole run: its fill equals a full run bit for
// bit, and the updates after it (the newest bar forming, then new bars) go
// on as from a full run.
TEST(Updater, AFillIsAFullRunAndTheUpdatesGoOnFromIt) {
    auto bars = random_candles(500, 29);
    bars[70].close = kNaN;  // a gap in the prices
    for (std::size_t i = 200; i < 215; ++i) bars[i] = {bars[i].time, 1.2, 1.2, 1.2, 1.2, 0};  // no change
    struct Case {
        const char* id;
        Params params;
    } cases[] = {
        {"RSI", {}},
        {"RSI", {{"period", 2}, {"source", 2}}},
        {"MACD", {}},
        {"MACD", {{"fast_period", 4}, {"slow_period", 9}, {"signal_period", 3}, {"source", 6}}},
        {"MACD", {{"fast_period", 1}, {"slow_period", 1}, {"signal_period", 1}}},
        {"ATR", {}},
        {"ATR", {{"period", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + nlohmann::json(c.params).dump());
        // Windows that start at several bars, as a moving window does.
        for (std::size_t from : {0u, 1u, 40u, 150u}) {
            auto updater = indicator(c.id).updater(c.params);
            ASSERT_TRUE(updater);
            std::vector<Candle> window(bars.begin() + static_cast<std::ptrdiff_t>(from),
                                       bars.begin() + static_cast<std::ptrdiff_t>(from + 300));
            SeriesList series{Series(7, 1.0)};  // room from before, overwritten
            ASSERT_TRUE(updater->fill(window, series));
            const auto full = run(c.id, c.params, window);
            ASSERT_EQ(series.size(), full.series->size());
            for (std::size_t k = 0; k < series.size(); ++k)
                EXPECT_TRUE(identical(series[k], (*full.series)[k])) << "from " << from << " series " << k;
            for (int step = 0; step < 6; ++step) {
                if (step % 2 == 0) window.back().close += 0.0003;  // the newest bar forms
                else window.push_back(bars[from + window.size()]);  // a new bar
                ASSERT_TRUE(updater->update(window, series)) << "step " << step;
                const auto again = run(c.id, c.params, window);
                for (std::size_t k = 0; k < series.size(); ++k)
                    EXPECT_TRUE(identical(series[k], (*again.series)[k])) << "from " << from << " step " << step;
            }
        }
        // Too few bars for the whole run: the caller computes.
        auto updater = indicator(c.id).updater(c.params);
        SeriesList kept{Series(3, 1.0)};
        EXPECT_FALSE(updater->fill(std::vector<Candle>(bars.begin(), bars.begin() + 1), kept));
        EXPECT_EQ(kept[0], Series(3, 1.0));
    }
}

// One updater filling a window as a strategy's bars move on: each fill
// equals a full run over its window bit for bit, whichever of the last
// window's bars it keeps (moved on by one bar and by several, a bar inside
// the window or the newest one changed since, a start before the last
// window's, another history at the same times, a long run of moves), and
// the updates after it go on from it.
TEST(Updater, FillsOfAMovingWindowAreFullRuns) {
    auto bars = random_candles(4200, 31);
    bars[2100].close = kNaN;  // a gap in the prices
    struct Case {
        const char* id;
        Params params;
        std::size_t window;
    } cases[] = {
        {"RSI", {}, 1000},
        {"RSI", {{"period", 2}, {"source", 2}}, 300},
        {"MACD", {}, 1000},
        {"MACD", {{"fast_period", 4}, {"slow_period", 9}, {"signal_period", 3}, {"source", 6}}, 300},
        {"ATR", {}, 1000},
        {"ATR", {{"period", 1}}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + nlohmann::json(c.params).dump());
        auto updater = indicator(c.id).updater(c.params);
        ASSERT_TRUE(updater);
        SeriesList series;
        std::size_t from = 0;
        const auto check = [&](std::vector<Candle> window, const std::string& what) {
            ASSERT_TRUE(updater->fill(window, series)) << what;
            const auto full = run(c.id, c.params, window);
            ASSERT_EQ(series.size(), full.series->size()) << what;
            for (std::size_t k = 0; k < series.size(); ++k)
                ASSERT_TRUE(identical(series[k], (*full.series)[k])) << what << ", series " << k;
            window.back().close += 0.0003;  // the newest bar forms
            ASSERT_TRUE(updater->update(window, series)) << what;
            const auto again = run(c.id, c.params, window);
            for (std::size_t k = 0; k < series.size(); ++k)
                ASSERT_TRUE(identical(series[k], (*again.series)[k])) << what << ", updated, series " << k;
        };
        const auto window_at = [&](std::size_t at) {
            return std::vector<Candle>(bars.begin() + static_cast<std::ptrdiff_t>(at),
                                       bars.begin() + static_cast<std::ptrdiff_t>(at + c.window));
        };
        check(window_at(from), "first");
        // Each move keeps the bars the last fill saw, its newest one formed
        // further (the check's update) and then closed.
        for (std::size_t step : {1u, 1u, 5u, 40u}) {
            from += step;
            check(window_at(from), "moved on by " + std::to_string(step));
        }
        auto changed = window_at(++from);
        changed[c.window * 3 / 4].close *= 1.0007;  // a bar inside changed since
        changed[c.window * 3 / 4].high = std::max(changed[c.window * 3 / 4].high, changed[c.window * 3 / 4].close);
        check(changed, "a bar inside changed");
        check(window_at(++from), "the bar changed back");
        from -= 10;
        check(window_at(from), "a start before the last window's");
        auto other = window_at(++from);
        for (auto& b : other) b.close += 0.01;
        check(other, "another history at the same times");
        // Over the gap and long enough for the trail to drop the bars left behind.
        while (from + c.window + 7 < bars.size() && from < 2300) {
            from += 7;
            check(window_at(from), "moved on to " + std::to_string(from));
        }
    }
}

TEST(Shapes, EverySeriesHasOneValuePerTimestampEvenWithNaNPrices) {
    auto candles = random_candles(500, 17);
    for (std::size_t i = 50; i < candles.size(); i += 97) candles[i].close = kNaN;
    candles[200].high = kNaN;
    candles[300].volume = kNaN;
    for (const char* id : kAll) {
        SCOPED_TRACE(id);
        const auto r = run(id, {}, candles);
        ASSERT_TRUE(r.series && r.timestamps && r.series_names);
        EXPECT_EQ(r.series_names->size(), r.series->size());
        EXPECT_EQ(r.series_colors->size(), r.series->size());
        for (const auto& s : *r.series) EXPECT_EQ(s.size(), r.timestamps->size());
    }
}

}  // namespace
}  // namespace zz::indicators::test
