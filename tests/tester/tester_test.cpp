#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "commands/invoke_helpers.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "tester/commands.hpp"
#include "tester/reference_statistics.hpp"
#include "tester/support.hpp"
#include "run_fixture.hpp"

namespace zz::tester {
namespace {

using nlohmann::json;
using namespace test;
using run_test::RunTest;

TEST_F(RunTest, StreamsUnderFlowControlAndAnswersItsOwnStatistics) {
    const auto ctx = world.context();
    auto answer = run_backtest(strategy_config("run1"), "", ctx);
    ASSERT_TRUE(answer) << answer.error().text;
    const json result = json::parse(*answer);
    EXPECT_EQ(backtest_registry().find("run1"), nullptr);
    EXPECT_EQ(strategy_pass_store().get("run1"), nullptr);

    auto progress = world.sink->of("backtest_loading_progress");
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front()["message"], "Synchronizing historical database...");
    EXPECT_EQ(progress.back()["progress"], 100.0);
    auto initial = world.sink->of("backtest_initial_data");
    ASSERT_EQ(initial.size(), 1u);
    EXPECT_EQ(initial[0]["candles"].size(), 3u);
    EXPECT_FALSE(initial[0]["strategy"].is_null());

    // 1,800 frames: one full batch during the replay, the rest at the end,
    // then the completion event.
    auto batches = world.sink->of("backtest_simulation_batch");
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]["ticks"].size(), 1000u);
    EXPECT_EQ(batches[1]["ticks"].size(), 800u);
    EXPECT_EQ(world.sink->names().back(), "backtest_simulation_complete");
    const json& first = batches[0]["ticks"][0];
    EXPECT_TRUE(first["isNewCandle"].get<bool>());
    for (const char* key : {"account", "openPositions", "orders", "history", "candle", "strategyResult"})
        EXPECT_FALSE(first[key].is_null()) << key;
    EXPECT_EQ(first["timestamp"], start);

    // Trade calls of the warm-up placed nothing; the Log says so, marked
    // as the warm-up's, and no order of the replay is refused.
    bool warm_up_told = false, costs_noted = false;
    for (const auto& l : world.sink->of("strategy-log")) {
        const auto msg = l["msg"].get<std::string>();
        if (msg.find("Order refused") != std::string::npos) {
            EXPECT_TRUE(msg.starts_with("Warm-up: ")) << msg;
            warm_up_told |= msg.find("the warm-up before the back-test's start places no orders") != std::string::npos;
        }
        costs_noted |= msg.find("not applied") != std::string::npos;
    }
    EXPECT_TRUE(warm_up_told);
    EXPECT_TRUE(costs_noted);

    // The statistics again, from the trade list alone.
    const json& trades = result["trades"];
    ASSERT_GE(trades.size(), 3u);
    double net = 0, wins = 0, losses = 0, best = 0, worst = 0;
    std::uint32_t won = 0, lost = 0, streak_w = 0, streak_l = 0, run_w = 0, run_l = 0;
    for (const auto& t : trades) {
        EXPECT_GE(t["timestamp"].get<std::int64_t>(), start);
        EXPECT_EQ(t["instanceId"], "tester_run1_chart_1__flip");
        const double pnl = t["pnl"].get<double>();
        const double expected = (t["exitPrice"].get<double>() - t["entryPrice"].get<double>()) * t["size"].get<double>() * 100000;
        EXPECT_NEAR(pnl, expected, 1e-6);
        net += pnl;
        if (pnl > 0) {
            ++won, wins += pnl, best = std::max(best, pnl), run_l = 0, streak_w = std::max(streak_w, ++run_w);
        } else if (pnl < 0) {
            ++lost, losses += pnl, worst = std::min(worst, pnl), run_w = 0, streak_l = std::max(streak_l, ++run_l);
        }
    }
    EXPECT_EQ(result["totalTrades"], trades.size());
    EXPECT_EQ(result["winningTrades"], won);
    EXPECT_EQ(result["losingTrades"], lost);
    EXPECT_EQ(result["consecutiveWins"], streak_w);
    EXPECT_EQ(result["consecutiveLosses"], streak_l);
    EXPECT_NEAR(result["winRate"].get<double>(), 100.0 * won / trades.size(), 1e-9);
    EXPECT_NEAR(result["largestWin"].get<double>(), best, 1e-9);
    EXPECT_NEAR(result["largestLoss"].get<double>(), worst, 1e-9);
    if (lost && won) {
        EXPECT_NEAR(result["profitFactor"].get<double>(), wins / -losses, 1e-9);
    }
    // What was still open at the last tick is listed, closed there at the
    // bid, so the trade list alone gives the return the last frame shows.
    const json& last = batches[1]["ticks"].back();
    ASSERT_FALSE(last["openPositions"].empty());
    for (const auto& open : last["openPositions"]) {
        auto it = std::find_if(trades.begin(), trades.end(), [&](const json& t) { return t["tradeId"] == open["tradeId"]; });
        ASSERT_NE(it, trades.end());
        EXPECT_EQ((*it)["exitPrice"], last["price"]);
        EXPECT_EQ((*it)["durationMs"], last["timestamp"].get<std::int64_t>() - open["timestamp"].get<std::int64_t>());
        EXPECT_NEAR((*it)["pnl"].get<double>(), open["pnl"].get<double>(), 1e-9);
    }
    EXPECT_NEAR(result["totalReturn"].get<double>(), net / 10'000 * 100, 1e-9);
    EXPECT_NEAR(result["netProfit"].get<double>(), net, 1e-9);
    EXPECT_NEAR(result["netProfit"].get<double>(), last["account"]["equity"].get<double>() - 10'000, 1e-9);
    EXPECT_NEAR(result["totalReturn"].get<double>(), (last["account"]["equity"].get<double>() / 10'000 - 1) * 100, 1e-9);
    EXPECT_EQ(result["candlesProcessed"], 30);
    EXPECT_EQ(result["tickCount"], 1800);
    EXPECT_EQ(result["dataCompleteness"], 100.0);
    EXPECT_EQ(result["config"]["backtest_id"], "run1");

    // The same configuration replays exactly; the reused id starts afresh.
    auto again = run_backtest(strategy_config("run1"), "", ctx);
    ASSERT_TRUE(again);
    EXPECT_EQ(json::parse(*again)["trades"], trades);
}

// The note that the cost and sizing models are not applied comes with a run
// that asks for one, and only then: the window asks for none.
TEST_F(RunTest, TheModelsNotAppliedAreNotedOnlyWhenTheRunAsksForThem) {
    const auto ctx = world.context();
    const auto as_the_window = [](records::BacktestConfig c) {
        c.commission_model = records::commission_model::None{};
        c.slippage_model = records::slippage_model::None{};
        c.position_sizing = records::position_sizing::Custom{"strategy"};
        return c;
    };
    struct Case {
        const char* name;
        std::function<void(records::BacktestConfig&)> change;
        bool noted;
    };
    const Case cases[] = {
        {"none, as the window asks", [](auto&) {}, false},
        {"a commission per trade", [](auto& c) { c.commission_model = records::commission_model::FixedPerTrade{7}; }, true},
        {"a fixed slippage", [](auto& c) { c.slippage_model = records::slippage_model::Fixed{0.0002}; }, true},
        {"a sizing by equity", [](auto& c) { c.position_sizing = records::position_sizing::PercentOfEquity{2}; }, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = fmt::format("models{}", ++n);
        auto config = as_the_window(strategy_config(id));
        c.change(config);
        auto answer = run_backtest(config, "", ctx);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().text;
        std::vector<std::string> lines;
        bool noted = false;
        for (const auto& l : world.sink->of("strategy-log")) {
            if (l["source"] != "Tester" || l["instance_id"] != "chart_tester_0__" + id) continue;
            lines.push_back(l["msg"].get<std::string>());
            noted |= lines.back().starts_with("Commission, slippage and position-sizing models are recorded with this run but not applied");
        }
        EXPECT_EQ(noted, c.noted) << c.name << "; the run's log: " << fmt::format("{}", fmt::join(lines, " | "));
    }
}

// An interface that reads more slowly than the replay runs: once a batch it
// has not taken is followed by a whole one waiting, ticks that change nothing
// but the price are left out. The replay is the same run (trades and
// statistics equal to an unhurried one's), and what the interface builds
// from the frames it gets is still true: each candle as the minutes make it,
// every closed trade once, the last tick's account.
TEST(SlowInterface, FewerFramesSameCandlesEveryTrade) {
    using std::chrono::milliseconds;
    const std::int64_t start = kT0 + 600 * kMin;
    constexpr int kMinutes = 600;
    const auto candles = wave(start - 3 * kMin, 3 + kMinutes);
    struct Case {
        const char* timeframe;
        int minutes;
    };
    for (const Case c : {Case{"M1", 1}, Case{"M5", 5}}) {
        SCOPED_TRACE(c.timeframe);
        auto make = [&](const std::string& id, World& world) {
            world.history = std::make_shared<MemoryHistory>(candles);
            world.add_module("flip.tbc", kFlipWat);
            auto cfg = config(id, start, start + (kMinutes - 1) * kMin);
            cfg.timeframe = c.timeframe;
            cfg.strategy_request = records::BatchIndicatorRequest{.tbc_path = "flip.tbc", .instance_id = "chart_1__flip"};
            return cfg;
        };
        World eager, slow;
        const auto eager_cfg = make(std::string("run") + c.timeframe, eager);
        const auto slow_cfg = make(std::string("run") + c.timeframe, slow);
        auto eager_answer = run_backtest(eager_cfg, "", eager.context());
        ASSERT_TRUE(eager_answer) << eager_answer.error().text;

        // The slow interface takes its first batch only once the replay has
        // reached its last tick; from then on each batch as it comes.
        slow.sink->acknowledge = false;
        const std::int64_t last_tick = start + (kMinutes - 1) * kMin + 59'000;
        std::thread reader([&] {
            slow.sink->wait_for("backtest_simulation_batch");
            auto run = backtest_registry().find(*slow_cfg.backtest_id);
            ASSERT_NE(run, nullptr);
            for (;;) {
                {
                    std::shared_lock lock(run->mutex);
                    if (run->current_time >= last_tick) break;
                }
                std::this_thread::sleep_for(milliseconds(1));
            }
            slow.sink->acknowledge = true;
            run->waiting_for_batch = false;
        });
        auto slow_answer = run_backtest(slow_cfg, "", slow.context());
        reader.join();
        ASSERT_TRUE(slow_answer) << slow_answer.error().text;

        json eager_result = json::parse(*eager_answer), slow_result = json::parse(*slow_answer);
        for (json* r : {&eager_result, &slow_result}) {
            r->erase("config");
            r->erase("executionTimeMs");
            r->erase("startTime");
            r->erase("endTime");
        }
        EXPECT_TRUE(slow_result == eager_result) << json::diff(eager_result, slow_result).dump();

        // The frames, read as the interface reads them.
        std::vector<json> frames;
        for (const auto& b : slow.sink->of("backtest_simulation_batch"))
            for (const auto& f : b["ticks"]) frames.push_back(f);
        const std::size_t ticks = static_cast<std::size_t>(kMinutes) * 60;
        EXPECT_LT(frames.size(), ticks / 4) << "the slow interface got nearly every tick";
        EXPECT_GE(frames.size(), static_cast<std::size_t>(kMinutes) * 2);
        std::vector<Candle> bars;
        std::vector<json> closed;
        for (const auto& f : frames) {
            if (!f["candle"].is_null()) {
                const auto& k = f["candle"];
                Candle bar{k["timestamp"].get<std::int64_t>(), k["open"].get<double>(), k["high"].get<double>(),
                           k["low"].get<double>(), k["close"].get<double>(), 0};
                if (!bars.empty() && bars.back().time == bar.time) bars.back() = bar;
                else bars.push_back(bar);
            }
            const double price = f["price"].get<double>();
            ASSERT_FALSE(bars.empty());
            auto& bar = bars.back();
            bar.close = price;
            bar.high = std::max(bar.high, price);
            bar.low = std::min(bar.low, price);
            if (f["history"].is_array())
                for (const auto& t : f["history"]) closed.push_back(t);
        }
        // Each run candle from the one-minute candles it spans.
        ASSERT_EQ(bars.size(), static_cast<std::size_t>(kMinutes / c.minutes));
        for (std::size_t b = 0; b < bars.size(); ++b) {
            const auto first = candles.begin() + 3 + static_cast<std::ptrdiff_t>(b) * c.minutes;
            Candle want{first->time, first->open, first->high, first->low, (first + c.minutes - 1)->close, 0};
            for (auto it = first; it != first + c.minutes; ++it) {
                want.high = std::max(want.high, it->high);
                want.low = std::min(want.low, it->low);
            }
            SCOPED_TRACE(b);
            EXPECT_EQ(bars[b].time, want.time);
            EXPECT_EQ(bars[b].open, want.open);
            EXPECT_EQ(bars[b].high, want.high);
            EXPECT_EQ(bars[b].low, want.low);
            EXPECT_EQ(bars[b].close, want.close);
        }
        // Every closed trade once; what is still open at the end is the rest
        // of the result's list, at the last frame's account.
        const json& last = frames.back();
        EXPECT_EQ(last["timestamp"], last_tick);
        EXPECT_EQ(closed.size() + last["openPositions"].size(), slow_result["trades"].size());
        for (std::size_t k = 0; k < closed.size(); ++k) EXPECT_EQ(closed[k]["tradeId"], slow_result["trades"][k]["tradeId"]);
        EXPECT_NEAR(slow_result["totalReturn"].get<double>(), (last["account"]["equity"].get<double>() / 10'000 - 1) * 100, 1e-9);
    }
}

// The configuration's indicator runs beside the strategy (and without one):
// the warm-up chart and every frame carry it, whole in the first frame and
// cut to the newest value after it, and each value is the moving average of
// the bars as they stood at that tick.
TEST_F(RunTest, IndicatorsRunBesideTheStrategyInEveryFrame) {
    const auto candles = wave(start - 3 * kMin, 33);
    for (const bool with_strategy : {true, false}) {
        SCOPED_TRACE(with_strategy);
        world.sink = std::make_shared<Sink>();
        const std::string id = with_strategy ? "ind1" : "ind2";
        auto cfg = with_strategy ? strategy_config(id) : config(id, start, start + 29 * kMin);
        cfg.indicators = {records::BatchIndicatorRequest{
            .tbc_path = "native::MA", .instance_id = "chart_1__ma", .parameters = {{"period", 3}}}};
        auto answer = run_backtest(cfg, "", world.context());
        ASSERT_TRUE(answer) << answer.error().text;

        const auto sma = [&](std::size_t last, double last_close) {
            return (candles[last - 2].close + candles[last - 1].close + last_close) / 3;
        };
        auto initial = world.sink->of("backtest_initial_data");
        ASSERT_EQ(initial.size(), 1u);
        ASSERT_EQ(initial[0]["indicators"].size(), 1u);
        const json& warm = initial[0]["indicators"][0];
        EXPECT_EQ(warm["instanceId"], "chart_1__ma");
        ASSERT_EQ(warm["series"][0].size(), 3u);
        EXPECT_NEAR(warm["series"][0][2].get<double>(), sma(2, candles[2].close), 1e-12);
        EXPECT_EQ(initial[0]["strategy"].is_null(), !with_strategy);

        std::size_t frames = 0, full = 0;
        for (const auto& batch : world.sink->of("backtest_simulation_batch"))
            for (const auto& f : batch["ticks"]) {
                const std::size_t ci = 3 + static_cast<std::size_t>((f["timestamp"].get<std::int64_t>() - start) / kMin);
                ASSERT_EQ(f["indicatorResults"].size(), 1u);
                const json& ind = f["indicatorResults"][0];
                EXPECT_EQ(ind["instanceId"], "chart_1__ma");
                // What describes the result comes once; later frames carry the newest bar.
                if (frames == 0) EXPECT_EQ(ind["indicatorName"], "Moving Average");
                else EXPECT_EQ(ind.size(), 3u) << ind.dump();
                const json& values = ind["series"][0];
                const bool whole = frames == 0;
                full += whole;
                ASSERT_EQ(values.size(), whole ? ci + 1 : 1u) << frames;
                ASSERT_EQ(ind["timestamps"].size(), values.size());
                EXPECT_EQ(ind["timestamps"].back(), candles[ci].time);
                EXPECT_NEAR(values.back().get<double>(), sma(ci, f["price"].get<double>()), 1e-12) << frames;
                if (with_strategy) {
                    const json& summary = f["strategyResult"];
                    ASSERT_TRUE(summary.is_object());
                    EXPECT_EQ(summary["strategyName"], "flip.tbc");
                    EXPECT_EQ(summary["symbol"], "EURUSD");
                    EXPECT_EQ(summary["timeframe"], "M1");
                } else {
                    EXPECT_TRUE(f["strategyResult"].is_null());
                }
                ++frames;
            }
        EXPECT_EQ(frames, 1800u);
        EXPECT_EQ(full, 1u);  // the page has the series from then on
    }
}

// Each frame's indicator values are one-bar updates of the run's own bars
// (here five-minute bars folded from the one-minute candles as the replay
// forms them): bit for bit what a full run of the same indicator over those
// bars, as they stood at that tick, gives. Once with an indicator that has no
// one-bar continuation among them, once with only those that have one (whose
// frames are then written from text kept between bars).
TEST_F(RunTest, IndicatorUpdatesAreBitForBitAFullRun) {
    const auto candles = wave(start - 40 * kMin, 70);
    world.history = std::make_shared<MemoryHistory>(candles);
    struct Ind {
        const char* ref;
        const char* id;
        nlohmann::json params;
    };
    const std::vector<Ind> updated = {{"native::MA", "ema", {{"period", 3}, {"type", "EMA"}}},
                                      {"native::MA", "sma", {{"period", 4}}},
                                      {"native::RSI", "rsi", {{"period", 3}}},
                                      {"native::Bollinger Bands", "bb", {{"period", 4}, {"std_dev", 1.5}}},
                                      {"native::MACD", "macd", {{"fast_period", 2}, {"slow_period", 4}, {"signal_period", 2}}},
                                      {"native::ATR", "atr", {{"period", 3}}},
                                      {"native::STOCH", "stoch", {{"k_period", 3}, {"d_period", 2}, {"slowing", 2}}},
                                      // Its spans run past the newest bar: so does its last time.
                                      {"native::Ichimoku", "ichimoku",
                                       {{"tenkan_period", 2}, {"kijun_period", 3}, {"senkou_period", 5}, {"displacement", 2}}}};
    auto mixed = updated;
    mixed.push_back({"native::SAR", "sar", {}});
    // Values compared at least: six series a frame, and SAR's beside them.
    const struct {
        const char* run;
        const std::vector<Ind>& inds;
        std::size_t least;
    } cases[] = {{"bits-mixed", mixed, 1800u * 6 + 1}, {"bits-updated", updated, 1800u * 6}};
    for (const auto& [run, inds, least] : cases) {
        SCOPED_TRACE(run);
        auto cfg = config(run, start, start + 29 * kMin);
        cfg.timeframe = "M5";
        for (const auto& i : inds) {
            records::BatchIndicatorRequest r{.tbc_path = i.ref, .instance_id = i.id};
            for (auto& [k, v] : i.params.items()) r.parameters[k] = v;
            cfg.indicators.push_back(r);
        }
        auto answer = run_backtest(cfg, "", world.context());
        ASSERT_TRUE(answer) << answer.error().text;

        // The one-minute candles as the replay had them: the warm-up's whole,
        // then each replayed one formed up to the tick.
        std::vector<Candle> m1(candles.begin(), candles.begin() + 40);
        const auto& registry = indicators::native_indicator_registry();
        std::size_t frames = 0, compared = 0;
        for (const auto& batch : world.sink->of("backtest_simulation_batch")) {
            if (batch["backtest_id"] != run) continue;
            for (const auto& f : batch["ticks"]) {
                const std::int64_t t = f["timestamp"].get<std::int64_t>();
                const std::int64_t minute = t / kMin * kMin;
                const double price = f["price"].get<double>();
                if (m1.back().time != minute) {
                    const auto& c = candles[static_cast<std::size_t>((minute - candles.front().time) / kMin)];
                    m1.push_back({minute, c.open, c.open, c.open, c.open, 0});
                }
                auto& now = m1.back();
                now.high = std::max(now.high, price);
                now.low = std::min(now.low, price);
                now.close = price;
                const auto bars = executor::aggregate_candles(m1, 5);
                ASSERT_EQ(f["indicatorResults"].size(), inds.size()) << frames;
                for (std::size_t k = 0; k < inds.size(); ++k) {
                    SCOPED_TRACE(inds[k].id);
                    const auto* ind = registry.exact(std::string(inds[k].ref).substr(8));
                    ASSERT_NE(ind, nullptr);
                    indicators::Params params;
                    for (auto& [key, v] : inds[k].params.items()) params[key] = v;
                    auto full = ind->compute(params, std::nullopt, bars, "EURUSD", "M5", inds[k].id, 0, nullptr);
                    ASSERT_TRUE(full) << full.error();
                    const json& got = f["indicatorResults"][k];
                    ASSERT_EQ(got["instanceId"], inds[k].id) << frames;
                    ASSERT_EQ(got["timestamps"].back(), full->timestamps->back()) << frames;
                    ASSERT_TRUE(full->series);
                    ASSERT_EQ(got["series"].size(), full->series->size());
                    for (std::size_t s = 0; s < full->series->size(); ++s) {
                        const double want = (*full->series)[s].back();
                        const json& v = got["series"][s].back();
                        if (std::isnan(want)) {
                            EXPECT_TRUE(v.is_null()) << frames;
                        } else {
                            ASSERT_TRUE(v.is_number()) << frames;
                            EXPECT_EQ(v.get<double>(), want) << frames << " series " << s;
                            ++compared;
                        }
                    }
                }
                ++frames;
            }
        }
        EXPECT_EQ(frames, 1800u);
        EXPECT_GE(compared, least);
    }
}

// A strategy's order keeps its comment as given in the back-test's records,
// and its magic number in a field of its own.
TEST_F(RunTest, OrderRecordsKeepTheCommentAndTheMagicNumber) {
    world.add_module("tagged.tbc", R"(
(module
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 64) "grid entry")
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32) (param $n i32) (param $s i32) (param i32 f64 i32 i32)
    ;; Once, past the three warm-up bars (whose trade calls place nothing).
    (if (i32.and (i32.ge_u (local.get $n) (i32.const 5)) (f64.eq (f64.load (local.get $s)) (f64.const 0)))
      (then
        (f64.store (local.get $s) (f64.const 1))
        (drop (call $buy (i32.const 0) (i32.const 0) (f64.const 0.1) (f64.const 0) (f64.const 0)
                         (i32.const 64) (i32.const 10) (f64.const 42) (f64.const 0))))))
  (func (export "exit") (param i32 i32)))
)");
    auto cfg = config("tagged", start, start + 5 * kMin);
    cfg.strategy_request = records::BatchIndicatorRequest{.tbc_path = "tagged.tbc", .instance_id = "chart_1__tagged"};
    auto answer = run_backtest(cfg, "", world.context());
    ASSERT_TRUE(answer) << answer.error().text;
    const json trades = json::parse(*answer)["trades"];
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0]["comment"], "grid entry");
    EXPECT_EQ(trades[0]["magic"], 42.0);
}

// The bars a strategy reads in a back-test carry their volume: a completed
// bar the minute's whole, the forming one its share of the ticks so far (at
// a new bar's first tick, one of its sixty). At each new bar the module buys
// twice, the magic numbers the volume of the bar before and a million plus
// the new bar's.
TEST_F(RunTest, TheReplayedBarsCarryTheirVolume) {
    std::vector<Candle> candles = wave(start - 3 * kMin, 12);
    for (std::size_t i = 0; i < candles.size(); ++i) candles[i].volume = 37.0 + 11.0 * static_cast<double>(i);
    world.history = std::make_shared<MemoryHistory>(candles);
    world.add_module("volume.tbc", R"(
(module
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (memory (export "memory") 1)
  (func $volume (param $i i32) (result f64)
    (f64.load (i32.add (i32.const 314572800) (i32.shl (local.get $i) (i32.const 3)))))
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32) (param $n i32) (param $s i32) (param i32 f64 i32 i32)
    (if (i32.and (i32.ge_u (local.get $n) (i32.const 5))
                 (f64.ne (f64.load (local.get $s)) (f64.convert_i32_u (local.get $n))))
      (then
        (f64.store (local.get $s) (f64.convert_i32_u (local.get $n)))
        (drop (call $buy (i32.const 0) (i32.const 0) (f64.const 0.01) (f64.const 0) (f64.const 0)
                         (i32.const 0) (i32.const 0) (call $volume (i32.sub (local.get $n) (i32.const 2))) (f64.const 0)))
        (drop (call $buy (i32.const 0) (i32.const 0) (f64.const 0.01) (f64.const 0) (f64.const 0)
                         (i32.const 0) (i32.const 0)
                         (f64.add (f64.const 1000000) (call $volume (i32.sub (local.get $n) (i32.const 1))))
                         (f64.const 0))))))
  (func (export "exit") (param i32 i32)))
)");
    auto cfg = config("volume", start, start + 8 * kMin);
    cfg.strategy_request = records::BatchIndicatorRequest{.tbc_path = "volume.tbc", .instance_id = "chart_1__volume"};
    auto answer = run_backtest(cfg, "", world.context());
    ASSERT_TRUE(answer) << answer.error().text;
    const json trades = json::parse(*answer)["trades"];
    ASSERT_GE(trades.size(), 8u);
    std::size_t completed = 0, forming = 0;
    for (const auto& t : trades) {
        // The bar the order was placed in, and the one before it.
        const auto at = static_cast<std::size_t>((t["timestamp"].get<std::int64_t>() - candles.front().time) / kMin);
        ASSERT_GE(at, 1u);
        ASSERT_LT(at, candles.size());
        const double magic = t["magic"].get<double>();
        if (magic >= 1e6) {
            EXPECT_EQ(magic - 1e6, std::round(candles[at].volume / 60.0)) << "the bar forming at " << at;
            ++forming;
        } else {
            EXPECT_EQ(magic, candles[at - 1].volume) << "the bar completed before " << at;
            ++completed;
        }
    }
    EXPECT_GE(completed, 4u);
    EXPECT_GE(forming, 4u);
}

// A grid that buys at every new bar and closes all at every fifth: frames
// carry the open positions whole only first and last, in between what
// opened and what closed. Folded as the page folds them, the list matches
// the account's count at every frame and each position's terms its trade;
// each position is sent once.
TEST_F(RunTest, FramesCarryOnlyThePositionsThatChanged) {
    world.add_module("grid.tbc", R"(
(module
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (import "env" "host_trade_close_all" (func $close_all (param i32 i32 i32 f64 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32) (param $n i32) (param $s i32) (param i32 f64 i32 i32)
    (if (f64.ne (f64.load (local.get $s)) (f64.convert_i32_u (local.get $n)))
      (then
        (f64.store (local.get $s) (f64.convert_i32_u (local.get $n)))
        (if (i32.eqz (i32.rem_u (local.get $n) (i32.const 5)))
          (then (drop (call $close_all (i32.const 0) (i32.const 0) (i32.const -1) (f64.const -1) (i32.const 0) (i32.const 0))))
          (else (drop (call $buy (i32.const 0) (i32.const 0) (f64.const 0.1) (f64.const 0) (f64.const 0)
                                 (i32.const 0) (i32.const 0) (f64.const 0) (f64.const 0))))))))
  (func (export "exit") (param i32 i32)))
)");
    auto cfg = config("grid", start, start + 29 * kMin);
    cfg.strategy_request = records::BatchIndicatorRequest{.tbc_path = "grid.tbc", .instance_id = "chart_1__grid"};
    auto answer = run_backtest(cfg, "", world.context());
    ASSERT_TRUE(answer) << answer.error().text;
    const json trades = json::parse(*answer)["trades"];
    std::map<std::uint64_t, json> by_id;
    for (const auto& t : trades) by_id[t["tradeId"].get<std::uint64_t>()] = t;

    std::map<std::uint64_t, json> open;  // the page's list
    std::set<std::uint64_t> ever_open;
    std::map<std::uint64_t, int> times_sent;
    std::size_t frames = 0, whole = 0, most = 0;
    for (const auto& batch : world.sink->of("backtest_simulation_batch")) {
        if (batch["backtest_id"] != "grid") continue;
        for (const auto& f : batch["ticks"]) {
            if (f["openPositions"].is_array()) {
                ++whole;
                open.clear();
                for (const auto& p : f["openPositions"]) open[p["tradeId"].get<std::uint64_t>()] = p;
            }
            if (const json& c = f["positionChanges"]; c.is_object()) {
                ASSERT_FALSE(c["closed"].empty() && c["opened"].empty()) << "an empty change at frame " << frames;
                for (const auto& id : c["closed"]) ASSERT_EQ(open.erase(id.get<std::uint64_t>()), 1u) << frames;
                for (const auto& p : c["opened"]) {
                    open[p["tradeId"].get<std::uint64_t>()] = p;
                    ++times_sent[p["tradeId"].get<std::uint64_t>()];
                }
            }
            if (f["account"].is_object()) {
                ASSERT_EQ(open.size(), f["account"]["openPositions"].get<std::size_t>()) << "frame " << frames;
            }
            for (const auto& [id, p] : open) {
                ever_open.insert(id);
                ASSERT_TRUE(by_id.contains(id)) << id;
                for (const char* key : {"entryPrice", "size", "side", "timestamp", "stopLoss", "takeProfit"})
                    EXPECT_EQ(p[key], by_id[id][key]) << key << " of " << id << " at frame " << frames;
            }
            most = std::max(most, open.size());
            ++frames;
        }
    }
    EXPECT_EQ(frames, 1800u);
    EXPECT_EQ(whole, 2u) << "the whole list only in the first and the last frame";
    EXPECT_GE(most, 3u);
    EXPECT_EQ(ever_open.size(), trades.size());
    // Each position came once, but those the whole lists carried.
    for (const auto& [id, times] : times_sent) EXPECT_EQ(times, 1) << "position " << id << " sent again";
    EXPECT_GE(times_sent.size() + 2, trades.size());
}

// Four trading days of twelve minutes each: the result's daily figures
// against the equity curve and the symbol's closes, its excursions against
// every open profit the frames showed.
TEST_F(RunTest, DailyFiguresFollowTheEquityCurveAndTheSymbol) {
    constexpr std::int64_t kDay = 86'400'000;
    std::vector<Candle> candles = wave(start - 3 * kMin, 3);
    std::vector<Candle> sim;
    for (int d = 0; d < 4; ++d)
        for (auto c : wave(start + d * kDay, 12)) {
            const double shift = (d % 2 ? -0.004 : 0.003) * d;
            c.open += shift, c.high += shift, c.low += shift, c.close += shift;
            sim.push_back(c);
        }
    candles.insert(candles.end(), sim.begin(), sim.end());
    world.history = std::make_shared<MemoryHistory>(candles);
    auto cfg = strategy_config("daily");
    cfg.end_time = start + 3 * kDay + 11 * kMin;
    cfg.risk_per_trade = -0.0;  // echoed: a zero is answered without its sign
    auto answer = run_backtest(cfg, "", world.context());
    ASSERT_TRUE(answer) << answer.error().text;
    const json result = json::parse(*answer);
    EXPECT_FALSE(std::regex_search(*answer, std::regex(R"(-0\.0[,\]}])")));

    // The span runs from the first tick to the last; the one month of the
    // run has the run's return.
    std::int64_t last_tick = 0;
    for (const auto& batch : world.sink->of("backtest_simulation_batch"))
        last_tick = std::max(last_tick, batch["ticks"].back()["timestamp"].get<std::int64_t>());
    const double total = result["totalReturn"].get<double>();
    const double days = static_cast<double>(last_tick - start) / kDay;
    const double annual = (std::pow(1 + total / 100, 365 / days) - 1) * 100;
    EXPECT_NEAR(result["annualizedReturn"].get<double>(), annual, 1e-9 * std::max(1.0, std::fabs(annual)));
    ASSERT_GT(result["maxDrawdown"].get<double>(), 0);
    EXPECT_NEAR(result["calmarRatio"].get<double>(), annual / result["maxDrawdown"].get<double>(), 1e-9 * std::max(1.0, std::fabs(annual)));
    ASSERT_EQ(result["monthlyReturns"].size(), 1u);
    EXPECT_DOUBLE_EQ(result["monthlyReturns"]["2024-01"].get<double>(), total);
    for (const auto& p : result["drawdownPeriods"]) {
        EXPECT_GE(p["startTime"].get<std::int64_t>(), start);
        EXPECT_LE(p["startTime"].get<std::int64_t>(), p["endTime"].get<std::int64_t>());
        EXPECT_LE(p["troughEquity"].get<double>(), p["peakEquity"].get<double>());
    }

    const json& curve = result["equityCurve"];
    ASSERT_EQ(curve.size(), 4u);
    std::vector<double> s, b;
    double prev_e = cfg.initial_balance, prev_p = sim.front().open;
    for (std::size_t d = 0; d < curve.size(); ++d) {
        // Each day's point is its last tick, the close of its last candle.
        EXPECT_EQ(curve[d]["timestamp"], sim[d * 12 + 11].time + 59'000);
        const double e = curve[d]["equity"].get<double>(), p = sim[d * 12 + 11].close;
        s.push_back(e / prev_e - 1), prev_e = e;
        b.push_back(p / prev_p - 1), prev_p = p;
    }
    const auto want = test::reference_figures(s, b);
    const std::pair<const char*, double> fields[] = {
        {"var95", want.var95}, {"cvar95", want.cvar95}, {"alpha", want.alpha}, {"beta", want.beta},
        {"informationRatio", want.information_ratio}, {"trackingError", want.tracking_error},
        {"upsideCapture", want.upside_capture}, {"downsideCapture", want.downside_capture}};
    for (const auto& [key, value] : fields) {
        ASSERT_TRUE(result[key].is_number()) << key;
        EXPECT_NEAR(result[key].get<double>(), value, 1e-7 * std::max(1.0, std::fabs(value))) << key;
    }
    EXPECT_NE(result["beta"].get<double>(), 0);

    double lowest = 0, highest = 0;
    for (const auto& batch : world.sink->of("backtest_simulation_batch"))
        for (const auto& f : batch["ticks"])
            if (f["openPositions"].is_array())
                for (const auto& p : f["openPositions"]) {
                    lowest = std::min(lowest, p["pnl"].get<double>());
                    highest = std::max(highest, p["pnl"].get<double>());
                }
    for (const auto& t : result["trades"]) {
        lowest = std::min(lowest, t["pnl"].get<double>());
        highest = std::max(highest, t["pnl"].get<double>());
    }
    EXPECT_LT(lowest, 0);
    EXPECT_LE(result["maximumAdverseExcursion"].get<double>(), lowest);
    EXPECT_GE(result["maximumFavorableExcursion"].get<double>(), highest);
}

}  // namespace
}  // namespace zz::tester
