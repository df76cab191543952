/*
 * Checks the indicator executor from the decoding of a raw result buffer up to batches sent to a
 * chart. Most cases run an indicator once to fill the cache of an instance id, change the candles,
 * run it again and compare the answer with a full run or with values worked out from the closes. A
 * result without a symbol is a delta: it holds just the recomputed tail, which starts at the
 * candle that was last before, since that one may still have been forming. Other cases cover
 * failures inside a batch, nested fetches under a small thread pool, pruned windows and who still
 * holds the candle list after a run.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>

#include <fmt/format.h>

#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "executor_fixture.hpp"
#include "records/indicator_requests.hpp"

namespace zz::executor {
namespace {

using nlohmann::json;
using executor_test::ExecutorTest;
using executor_test::kMin;
using executor_test::kT0;
using executor_test::kTwoSeriesWat;
using executor_test::kSelfFetchWat;
using executor_test::kNativeFetchWat;
using executor_test::kStateSlotWat;
using executor_test::minutes;
using executor_test::same;
using executor_test::shared;

// Element 0 is either a series count or simply the first value of a single series. The cases walk
// along the border between the two, then check how names are chosen.
TEST(OutputBuffer, HeaderSelectsSeriesAndNames) {
    const std::size_t n = 10;
    auto buffer = [&](double header) {
        // Twenty times n elements leave room for 19 whole series behind the header: (200 - 1) / 10
        // = 19. Each other element holds its own index, so a value tells where it was read from.
        std::vector<double> b(20 * n);
        b[0] = header;
        for (std::size_t i = 1; i < b.size(); ++i) b[i] = static_cast<double>(i);
        return b;
    };
    // Zero, 1001, 2.5 and NaN are no counts, so the buffer is one plain series. 2.9999999 is near
    // enough to a whole number to be a count but is cut down to 2, and 20 is a valid count reduced
    // to the 19 series that fit.
    struct Case {
        double header;
        bool multi;
        std::size_t series;
    } cases[] = {{3, true, 3},     {0, false, 0},         {1001, false, 0}, {2.5, false, 0},
                 {NAN, false, 0},  {2.9999999, true, 2},  {20, true, 19}};
    for (const auto& c : cases) {
        const auto b = buffer(c.header);
        auto d = decode_output_buffers(b, n, nullptr);
        EXPECT_EQ(d.multi_series, c.multi) << c.header;
        if (c.multi) {
            ASSERT_EQ(d.series->size(), c.series);
            EXPECT_EQ(d.values, d.series->front());
            // With n = 10 the first series covers elements 1 to 10, so the second starts at
            // element 11, whose value is 11.
            EXPECT_EQ(d.series->at(1).front(), 1.0 + static_cast<double>(n));
        } else {
            EXPECT_FALSE(d.series);
            // Without a count the header is itself the first value, so the series starts at
            // element 0. The NaN case needs same(), as NaN does not equal itself.
            EXPECT_TRUE(same(d.values, std::vector<double>(b.begin(), b.begin() + n))) << c.header;
        }
    }
    auto three = decode_output_buffers(buffer(3), n, nullptr);
    EXPECT_EQ(*three.series_names, (std::vector<std::string>{"Middle", "Upper", "Lower"}));
    const std::vector<std::string> declared{"A", ""};
    // Declared names win even when empty, so index 1 stays "". Past the declared ones the default
    // names go on by position, Lower at index 2, and from further up a numbered name such as
    // Series9 at index 8.
    auto named = decode_output_buffers(buffer(9), n, &declared);
    EXPECT_EQ(named.series_names->at(1), "");
    EXPECT_EQ(named.series_names->at(2), "Lower");
    EXPECT_EQ(named.series_names->at(8), "Series9");
    // No data and no candles give an empty result, without a read of element 0.
    EXPECT_TRUE(decode_output_buffers({}, 0, nullptr).values.empty());
}

// Also covers the limit and the error for an unknown name. The two references differ in prefix,
// letter case and the .tbc ending, and must still reach the same indicator.
TEST_F(ExecutorTest, BuiltInRunsAreTheSameByEitherPrefixAndResumeAsDeltas) {
    const auto bars = minutes(300);
    auto a = ex->run_indicator(input("builtin::RSI", "c__builtin::RSI", shared(bars)));
    auto b = ex->run_indicator(input("native::rsi.tbc", "c__native::RSI", shared(bars)));
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(same(a->series->front(), b->series->front()));
    EXPECT_TRUE(a->execution_time_ms);

    // The next run over one more candle resumes at the previously last one.
    auto more = bars;
    // The last of 301 minutes is index 300, the exact continuation of bars.
    more.push_back(minutes(301).back());
    // The reference run has an id of its own, so it neither uses nor disturbs the state kept under
    // "c".
    auto full = ex->run_indicator(input("native::RSI", "x", shared(more)));
    ASSERT_TRUE(ex->run_indicator(input("native::RSI", "c", shared(bars), true)));
    auto delta = ex->run_indicator(input("native::RSI", "c", shared(more), true));
    ASSERT_TRUE(delta) << delta.error();
    // A delta leaves out what the chart already has from the full result: symbol, series names and
    // the run time.
    EXPECT_FALSE(delta->symbol);
    EXPECT_FALSE(delta->series_names);
    EXPECT_FALSE(delta->execution_time_ms);
    // Two values for one new candle: index 299 is computed again and index 300 is new.
    ASSERT_EQ(delta->series->front().size(), 2u);
    EXPECT_EQ(delta->timestamps->size(), 2u);
    EXPECT_DOUBLE_EQ(delta->series->front().back(), full->series->front().back());

    // The limit cuts values and timestamps to the same length, so the two lists still match
    // element by element.
    auto limited = input("native::RSI", "c", shared(minutes(1000)));
    limited.limit = 100;
    auto l = ex->run_indicator(limited);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->series->front().size(), 100u);
    EXPECT_EQ(l->timestamps->size(), 100u);

    EXPECT_EQ(ex->run_indicator(input("native::NOPE", "c", shared(bars))).error(), "Built-in indicator not found: NOPE");
}

// A live chart's updates, bar after bar and forming bar after forming bar:
// each delta is the tail of a full run, bit for bit, and a result the caller
// still holds is never changed by the updates after it.
TEST_F(ExecutorTest, BuiltInLiveUpdatesEqualFullRunsAndLeaveHeldResultsAlone) {
    const auto bars = minutes(260);
    // All indicators run under the same two instance ids, so each one's deltas must also be free
    // of what the previous indicator left there.
    for (const char* id : {"MA", "RSI", "Ichimoku", "Pivot", "Supertrend", "STOCH", "MFI", "OBV", "ZigZag"}) {
        SCOPED_TRACE(id);
        const std::string ref = std::string("native::") + id;
        std::vector<Candle> shown(bars.begin(), bars.begin() + 200);
        auto held = ex->run_indicator(input(ref, "live", shared(shown), true));
        ASSERT_TRUE(held) << held.error();
        // These are deep copies. held shares its lists through pointers, so comparing it with
        // itself later would not show an update written into them.
        const auto held_series = *held->series;
        const auto held_times = *held->timestamps;
        // Runs the same window twice, resumed and in full, and lines the results up at their ends:
        // a delta of two values is compared with the last two of the full run. The length check
        // comes first because the iterator arithmetic needs d to be no longer than f.
        const auto check = [&] {
            auto delta = ex->run_indicator(input(ref, "live", shared(shown), true));
            auto full = ex->run_indicator(input(ref, "whole", shared(shown)));
            ASSERT_TRUE(delta && full);
            ASSERT_EQ(delta->series->size(), full->series->size());
            for (std::size_t k = 0; k < full->series->size(); ++k) {
                const auto& d = (*delta->series)[k];
                const auto& f = (*full->series)[k];
                ASSERT_LE(d.size(), f.size());
                ASSERT_TRUE(same(d, std::vector<double>(f.end() - static_cast<std::ptrdiff_t>(d.size()), f.end())))
                    << "bars " << shown.size() << " series " << k;
            }
            const auto& ft = *full->timestamps;
            ASSERT_EQ(*delta->timestamps,
                      std::vector<std::uint64_t>(ft.end() - static_cast<std::ptrdiff_t>(delta->timestamps->size()), ft.end()));
        };
        // Each of the 60 added bars is checked twice, once as a newly opened candle and once with
        // its final prices, so the second run has to replace the value of a bar it has already
        // seen.
        for (std::size_t i = 200; i < bars.size(); ++i) {
            shown.push_back(bars[i]);
            shown.back().close = shown.back().open;  // the new bar opens flat
            // A failed ASSERT inside the lambda leaves only the lambda; this wrapper passes the
            // failure on and ends the test.
            ASSERT_NO_FATAL_FAILURE(check());
            shown.back() = bars[i];
            ASSERT_NO_FATAL_FAILURE(check());
        }
        ASSERT_EQ(held->series->size(), held_series.size());
        for (std::size_t k = 0; k < held_series.size(); ++k) EXPECT_TRUE(same((*held->series)[k], held_series[k])) << k;
        EXPECT_EQ(*held->timestamps, held_times);
    }
}

// Follows a compiled module from user settings over declared ones to defaults, then through the
// cases in which a cached run may or may not be resumed.
TEST_F(ExecutorTest, CompiledRunsShapeTheirPlotAndResumeWithinFiftyCandles) {
    const auto ref = write_indicator("twice", kTwoSeriesWat, two_series_meta());
    const auto bars = minutes(100);
    auto in = input(ref, "chart__twice", shared(bars), true);
    in.parameters = {{"period", 3}};
    // The first entry overrides the declared colour. The second is a number instead of an object
    // and must be passed over, so that series falls back to the defaults. The empty level list is
    // a choice of the user and hides the declared 30 and 70.
    in.display = json{{"buffers", json::array({json{{"color", "#ABCDEF"}, {"lineWidth", 2}}, 5})}, {"levels", json::array()}};
    auto r = ex->run_indicator(in);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->series->size(), 2u);
    EXPECT_DOUBLE_EQ(r->series->at(1).at(7), bars[7].close * 3);
    // One name is declared, so the second series takes the default for its position; the colours
    // and widths below follow the same rule.
    EXPECT_EQ(*r->series_names, (std::vector<std::string>{"Close", "Upper"}));
    EXPECT_EQ(*r->series_colors, (std::vector<std::string>{"#ABCDEF", "#FF6B35"}));
    EXPECT_EQ(*r->series_widths, (std::vector<double>{2.0, 1.0}));
    EXPECT_EQ(*r->series_arrow_codes, (std::vector<std::int32_t>{233, 233}));
    EXPECT_EQ(r->display_type, "bands");
    EXPECT_EQ(r->indicator_name, "Twice");
    EXPECT_TRUE(r->levels && r->levels->empty());
    EXPECT_FALSE(r->fills);
    EXPECT_EQ(r->timestamps->size(), 100u);

    // delta tells whether the run over these candles may resume from the cached 100. The last case
    // has the same prices by index, but every time is a minute later, so resuming would join
    // cached values to the wrong candles.
    struct Next {
        std::vector<Candle> candles;
        bool delta;
    } nexts[] = {
        {minutes(101), true},
        {minutes(152), false},           // more than 50 new candles
        {minutes(150, kT0 + kMin), false},  // another first candle
    };
    for (auto& step : nexts) {
        // Each case starts from a cached run over the first 100 candles.
        auto base = in;
        base.candles = shared(minutes(100));
        ASSERT_TRUE(ex->run_indicator(base));
        auto next = in;
        next.candles = shared(step.candles);
        auto got = ex->run_indicator(next);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(!got->symbol.has_value(), step.delta);
        if (step.delta) {
            // One new candle gives two values, the recomputed last one and the new one.
            EXPECT_EQ(got->series->at(0).size(), 2u);
            EXPECT_DOUBLE_EQ(got->series->at(1).back(), step.candles.back().close * 3);
            EXPECT_FALSE(got->series_colors);
        } else {
            EXPECT_EQ(got->series->at(0).size(), step.candles.size());
        }
    }

    // Declared levels when the user gives none; an Int parameter refuses 14.0.
    auto plain = input(ref, "p", shared(bars));
    auto p = ex->run_indicator(plain);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->levels->size(), 2u);
    // A level declared as a bare number reaches the chart as an object with a price.
    EXPECT_EQ(p->levels->at(0)["price"], 30.0);
    EXPECT_EQ(p->series_colors->at(0), "#111111");
    // 14.0 is a whole number but a floating-point JSON value, and the type is what is checked.
    plain.parameters = {{"period", 14.0}};
    EXPECT_EQ(ex->run_indicator(plain).error(), "Invalid integer for parameter 'period'");
    auto other = input(ref, "p", shared(bars));
    other.symbol = "GBPUSD";
    EXPECT_EQ(ex->run_indicator(other).error(),
              "⚠️ CRITICAL: Missing symbol metadata for 'GBPUSD'. Platform must sync symbol config first.");
    EXPECT_EQ(ex->run_indicator(input("indicators/missing", "m", shared(bars))).error(),
              "TBC file not found: " + (root / "indicators/missing").string());
}

TEST_F(ExecutorTest, BatchSendsOneSortedEventPerTimeframeAndIsolatesFailures) {
    const auto ref = write_indicator("twice", kTwoSeriesWat, two_series_meta());
    auto req = [](std::string path, std::string id) {
        StrategyRequest r;
        r.tbc_path = std::move(path);
        r.instance_id = std::move(id);
        return r;
    };
    ex->register_indicator_instance("EURUSD", "M1", req("native::RSI", "a__native::RSI"));
    ex->register_indicator_instance("EURUSD", "H1", req("indicators/missing", "b__missing"));
    ex->register_indicator_instance("EURUSD", "H1", req(ref, "c__twice"));
    // EURUSDT begins with EURUSD, so a lookup by bare prefix would wrongly pull this instance into
    // the batch.
    ex->register_indicator_instance("EURUSDT", "H1", req("native::MA", "d__native::MA"));
    m1.merge("EURUSD", minutes(180));
    ex->emit_indicator_batch("EURUSD");

    auto batches = events("indicator-batch");
    // One event for M1 and one for H1. The missing file costs only its own entry: c__twice still
    // arrives in the H1 event.
    ASSERT_EQ(batches.size(), 2u);
    std::map<std::string, json> by_tf;
    for (auto& b : batches) by_tf[b["timeframe"]] = b;
    ASSERT_EQ(by_tf["M1"]["indicators"].size(), 1u);
    EXPECT_EQ(by_tf["M1"]["indicators"][0]["instanceId"], "a__native::RSI");
    ASSERT_EQ(by_tf["H1"]["indicators"].size(), 1u);
    // 180 minutes make three hourly candles, so the indicator ran on aggregated candles and not on
    // the stored minutes.
    EXPECT_EQ(by_tf["H1"]["indicators"][0]["timestamps"].size(), 3u);
    EXPECT_EQ(by_tf["H1"]["symbol"], "EURUSD");
    // Keys in ascending byte order at every depth of the emitted text.
    for (const auto& e : sink->events()) {
        if (e.name != "indicator-batch") continue;
        // The order is checked in the raw text because a parsed json object keeps its keys sorted
        // and would hide a wrong order.
        EXPECT_LT(e.payload.find("\"indicators\""), e.payload.find("\"symbol\""));
        EXPECT_LT(e.payload.find("\"symbol\""), e.payload.find("\"timeframe\""));
        const auto cc = e.payload.find("\"chartConfig\"");
        EXPECT_LT(cc, e.payload.find("\"color\"", cc + 1));
    }
    EXPECT_EQ(strategy_updates, (std::vector<std::string>{"EURUSD"}));

    // A second batch over one more minute resumes: only deltas go out.
    m1.append("EURUSD", minutes(181).back());
    ex->emit_indicator_batch("EURUSD");
    auto again = events("indicator-batch");
    // The sink keeps earlier events, so the new ones are at index 2 and 3. An entry cut down to
    // three keys is a delta.
    ASSERT_EQ(again.size(), 4u);
    for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(again[i]["indicators"][0].size(), 3u) << again[i].dump();

    // No application handle: no event, the strategies still update.
    ex->set_app_handle(nullptr);
    ex->emit_indicator_batch("EURUSD");
    EXPECT_EQ(events("indicator-batch").size(), 4u);
    EXPECT_EQ(strategy_updates.size(), 3u);
    ex->emit_indicator_batch("GBPUSD");  // nothing registered
    EXPECT_EQ(strategy_updates.size(), 4u);
}


// Eight runs share four threads and each starts runs inside itself. If an outer run kept its
// thread while waiting for a queued inner one, all of them could wait for ever. Three rounds
// repeat this with instances that already exist.
TEST_F(ExecutorTest, NestedSelfFetchStopsAtItsDepthInParallelWithoutDeadlock) {
    records::IndicatorMetadata meta;
    meta.name = "Selfie";
    const auto ref = write_indicator("selfie", kSelfFetchWat, meta);
    const auto bars = minutes(50);
    std::vector<IndicatorRunInput> inputs;
    for (int i = 0; i < 8; ++i) inputs.push_back(input(ref, fmt::format("s{}", i), shared(bars)));
    for (int round = 0; round < 3; ++round) {
        auto out = ex->run_parallel(inputs);
        for (const auto& r : out) {
            ASSERT_TRUE(r) << r.error();
            // Levels 0..4 each add one close; level 5 is refused.
            EXPECT_DOUBLE_EQ(r->series->front().at(10), bars[10].close * 5);
        }
    }
    // A nested instance is named after its parent plus "_p_sub", p being the bound name. Four such
    // endings are level 4, the deepest that ran; five would be the refused level.
    EXPECT_TRUE(ex->has_instance("s0_p_sub_p_sub_p_sub_p_sub"));
    EXPECT_FALSE(ex->has_instance("s0_p_sub_p_sub_p_sub_p_sub_p_sub"));
}

// The minute store is empty in this test, so the hourly candles can only come from those passed to
// the run.
TEST_F(ExecutorTest, NativeSubIndicatorComputesOnTheBindingTimeframeOfTheRunCandles) {
    const auto ref = write_indicator("fetcher", kNativeFetchWat, records::IndicatorMetadata{});
    const auto bars = minutes(180);
    auto r = ex->run_indicator(input(ref, "f", shared(bars)));
    ASSERT_TRUE(r) << r.error();
    const auto* ma = indicators::find_native_indicator(indicators::native_indicator_registry(), "MA");
    const auto hourly = aggregate_candles(bars, 60);
    // Computes the same average directly, with the first parameter at 2 as the module sets it,
    // over hourly candles built from the same minutes.
    auto want = ma->compute({{ma->metadata().parameters.at(0).name, 2}}, std::nullopt, hourly, "EURUSD", "H1", "x", 0, nullptr);
    ASSERT_TRUE(want && want->series);
    const auto& got = r->series->at(0);
    // Three hourly values at elements 0 to 2; the rest of the buffer untouched.
    EXPECT_TRUE(same(std::vector<double>(got.begin(), got.begin() + 3), want->series->front()));
    // The module asks for 180 values but only three hourly ones exist; element 3 still holds the
    // zero that WebAssembly memory starts with.
    EXPECT_EQ(got.at(3), 0.0);
    // Buffer 5 does not exist, and fetching it neither fails the run nor writes anything.
    EXPECT_EQ(r->series->at(1), std::vector<double>(180, 0.0));
}

TEST_F(ExecutorTest, PrunedWindowShiftsTheSeriesGridByTheCandlesThatWent) {
    records::IndicatorMetadata meta;
    // One slot is what gives the module a series grid; its cells start 8192 bytes in, behind 1024
    // global cells of 8 bytes.
    meta.state_count = 1;
    const auto ref = write_indicator("slot", kStateSlotWat, meta);
    const auto bars = minutes(100);
    ASSERT_TRUE(ex->run_indicator(input(ref, "s", shared(bars), true)));
    // Ten candles pruned: the cached outputs follow, so the next run resumes.
    ex->sync_indicator_cache("EURUSD", 90, bars[10].time);
    auto later = minutes(101);
    // Leaves 91 candles, index 10 to 100: the 90 kept ones and one new.
    later.erase(later.begin(), later.begin() + 10);
    auto r = ex->run_indicator(input(ref, "s", shared(later), true));
    ASSERT_TRUE(r) << r.error();
    // This has to hold before the value means anything, since a full run would also store bars[10]
    // in the first cell.
    ASSERT_FALSE(r->symbol);  // a delta
    // The resumed run rewrites only the end of the grid, so its first cell shows whether the grid
    // moved: 100.81 from bars[10] when shifted by ten, 100 from bars[0] if it had stayed.
    EXPECT_EQ(r->series->at(0).front(), bars[10].close);
}


TEST_F(ExecutorTest, ARunLetsGoOfTheMinuteStoresListWhenItEnds) {
    // Each module a live chart runs on the store's own list: one that reads
    // only its candles, one that fetches a built-in at another timeframe, and
    // one that fetches itself through nested runs.
    records::IndicatorMetadata selfie;
    selfie.name = "Selfie";
    const struct {
        const char* what;
        std::string ref;
    } runs[] = {
        {"a module of its own", write_indicator("twice", kTwoSeriesWat, two_series_meta())},
        {"a built-in fetched at H1", write_indicator("fetcher", kNativeFetchWat, records::IndicatorMetadata{})},
        {"nested runs of itself", write_indicator("selfie", kSelfFetchWat, selfie)},
    };
    const auto bars = minutes(240);
    m1.merge("EURUSD", bars);
    for (const auto& run : runs) {
        SCOPED_TRACE(run.what);
        // The list is passed in a temporary that ends with this statement, so the test holds no
        // reference of its own. The result r stays alive during the update below, so it must not
        // hold the list either.
        auto r = ex->run_indicator(input(run.ref, std::string("live_") + run.what, m1.get("EURUSD")));
        ASSERT_TRUE(r) << r.error();
        // Once the run is over the store is the list's only holder: the
        // forming candle changes in place, not in a copy of every minute.
        const Candle* held = m1.get("EURUSD")->data();
        Candle forming = m1.get("EURUSD")->back();
        forming.close += 0.25;
        m1.update_last("EURUSD", forming);
        const auto after = m1.get("EURUSD");
        // The same address after the update shows that the candle was changed in place. after
        // itself is dropped at the end of each pass, which leaves the store as sole holder for the
        // next module.
        EXPECT_EQ(after->data(), held) << "the store copied its " << after->size()
                                       << " minutes to change the forming one: something still holds the list";
        ASSERT_EQ(after->size(), bars.size());
        EXPECT_EQ(after->back().close, forming.close);
    }
}

// The candle count and all times stay the same between runs, so neither can tell the executor that
// something changed; only the prices of the last candle do.
TEST_F(ExecutorTest, ACompiledRunFollowsTheFormingCandleWithinItsMinute) {
    const auto ref = write_indicator("twice", kTwoSeriesWat, two_series_meta());
    auto bars = minutes(100);
    auto in = input(ref, "chart__twice", shared(bars), true);
    in.parameters = {{"period", 3}};
    ASSERT_TRUE(ex->run_indicator(in));
    // The same window, its newest candle changed by each quote: the run reads
    // the candle as it is now, not as it was when the window was first seen.
    for (const double step : {0.5, -1.25, 2.0}) {
        Candle& forming = bars.back();
        // The changes add up: the close stands 0.5 above its first value, then 0.75 below it, then
        // 1.25 above it. High and low are widened so that the candle stays valid.
        forming.close += step;
        forming.high = std::max(forming.high, forming.close);
        forming.low = std::min(forming.low, forming.close);
        // Copies the bars into a new list, so windows from earlier runs keep their old last
        // candle.
        in.candles = shared(bars);
        auto r = ex->run_indicator(in);
        ASSERT_TRUE(r) << r.error();
        EXPECT_DOUBLE_EQ(r->series->at(0).back(), forming.close) << "after a change of " << step;
        // The second series is checked as well, to show that the period of 3 still applies when a
        // run is repeated.
        EXPECT_DOUBLE_EQ(r->series->at(1).back(), forming.close * 3) << "after a change of " << step;
    }
}

}  // namespace
}  // namespace zz::executor
