/*
 * Drives the engine from candles in to events out. A candle notice changes the store and posts
 * tasks; running the test's loop carries them out, and the plots, log lines and orders they
 * produce are read back from a recording sink and a fake trade object. Time there moves when a
 * test advances the loop, while the test on the shared runtime waits in real time. Across the
 * tests a first run starts at the first bar with init, and later runs resume at the last bar seen
 * until the history is replaced or pruned or the strategy is removed. Some tests call run_strategy
 * directly and check its payload or error without the loop.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "dsl/rustengine/executor/engine/engine.hpp"
#include "records/indicator_requests.hpp"
#include "runtime/runtime.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "engine_test_fixture.hpp"
#include "support/waiting_sink.hpp"

namespace zz::executor::engine_test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

TEST_F(EngineTest, HistoryAndFormingCandlesOfTwoSymbolsDriveOneStrategy) {
    add_module("alpha.tbc", kStrategyWat, metadata(true));
    auto trade = std::make_shared<FakeTrade>();
    engine->trade_slot().set(trade);
    ASSERT_TRUE(engine->register_strategy("EURUSD", "M1", {.tbc_path = "alpha.tbc", .instance_id = "ws__Alpha"}));
    // One instance id may stand under two symbols with different timeframes. Each gets its own
    // updates, and one removal at the end takes both away.
    ASSERT_TRUE(engine->register_strategy("GBPUSD", "M5", {.tbc_path = "alpha.tbc", .instance_id = "ws__Alpha"}));
    loop.run();
    EXPECT_EQ(events("strategy-log").at(0)["msg"], "Strategy 'Alpha' Executed Successfully on EURUSD M1");

    // Merged history runs at once, a full run: init once, the declared default.
    engine->on_history_merged("EURUSD", bars(0, 5));
    engine->on_history_merged("GBPUSD", bars(0, 10));
    loop.run();
    auto eur = events("strategy_update", "EURUSD");
    ASSERT_EQ(eur.size(), 1u);
    const auto& ind = eur[0]["indicators"][0];
    EXPECT_EQ(ind["seriesNames"], json({"fast.Main", "fast.Inits", "fast.Period"}));
    EXPECT_EQ(ind["series"][0].size(), 5u);
    // The series is twice the close, and bar 4 closes at 1.104, so this value shows that the last
    // bar was computed too.
    EXPECT_DOUBLE_EQ(ind["series"][0][4].get<double>(), 2 * 1.104);
    // This series shows how often init has run. The checks below rely on it to tell a resumed run,
    // where it stays 1, from a full run after pruning, where it becomes 2.
    EXPECT_EQ(ind["series"][1], json({1, 1, 1, 1, 1}));
    EXPECT_EQ(ind["series"][2][0], 14);
    EXPECT_EQ(ind["seriesStyles"][0], "solid");
    EXPECT_EQ(ind["seriesArrowCodes"][0], 233);
    EXPECT_TRUE(eur[0].contains("executionTimeMs"));
    EXPECT_EQ(eur[0]["strategyName"], "Alpha");
    auto gbp = events("strategy_update", "GBPUSD");
    ASSERT_EQ(gbp.size(), 1u);
    EXPECT_EQ(gbp[0]["indicators"][0]["timestamps"], json({kT0, kT0 + 5 * kMin}));  // M5 bars

    // The order, with its stop rounded to the symbol's five digits.
    ASSERT_EQ(trade->orders.size(), 1u);
    const auto& order = trade->orders[0];
    EXPECT_EQ(order.symbol, "EURUSD");
    EXPECT_EQ(order.kind, records::OrderKind::Market);
    EXPECT_DOUBLE_EQ(order.quantity, 0.1);
    EXPECT_DOUBLE_EQ(*order.stop_loss, 1.10277);
    EXPECT_EQ(*order.magic, 7);
    EXPECT_EQ(order.comment, "Bot Magic: 7");
    EXPECT_EQ(events("strategy-log").back(), json({{"msg", "hello"}, {"instance_id", "ws__Alpha"}}));
    EXPECT_EQ(events("strategy-alert").at(0), json({{"msg", "alert!"}, {"instance_id", "ws__Alpha"}}));

    // A burst of notices: one run at once, one 50 ms after the last notice.
    engine->on_new_m1_candle("EURUSD", bars(5, 1)[0]);
    loop.run();
    engine->on_new_m1_candle("EURUSD", bars(6, 1)[0]);
    // The clock moves 10 ms so that the next notices come later than the one for bar 6 and push
    // the waiting run back.
    loop.advance(milliseconds(10));
    engine->on_new_m1_candle("EURUSD", bars(7, 1)[0]);
    auto forming = bars(7, 1)[0];
    forming.close = 1.2;
    engine->on_forming_candle("EURUSD", forming);
    loop.advance(milliseconds(10));
    // At 20 ms the count is still 2: the history's run and the one at once for bar 5. The last
    // notice came at 10 ms, so the trailing run is due at 60 ms, and the next advance takes the
    // clock to 80.
    EXPECT_EQ(events("strategy_update", "EURUSD").size(), 2u);
    loop.advance(milliseconds(60));
    eur = events("strategy_update", "EURUSD");
    ASSERT_EQ(eur.size(), 3u);
    // Incremental: values from the start index on, every new bar computed,
    // no init, no full-run keys.
    const auto& delta = eur[2];
    // These keys belong to a full run, so their absence shows that this one was resumed.
    EXPECT_FALSE(delta.contains("executionTimeMs"));
    EXPECT_FALSE(delta.contains("symbol"));
    const auto& s = delta["indicators"][0]["series"];
    ASSERT_EQ(s[0].size(), 3u);  // bars 5, 6 and 7
    // Bar 5 was already plotted by the run before, but it was the last bar then and could still
    // change, so a resumed run computes it again.
    EXPECT_DOUBLE_EQ(s[0][0].get<double>(), 2 * 1.105);
    EXPECT_DOUBLE_EQ(s[0][1].get<double>(), 2 * 1.106);
    // Bar 7 carries the forming close of 1.2, not the 1.107 it arrived with: the run reads the
    // store when it starts, not when the notice came.
    EXPECT_DOUBLE_EQ(s[0][2].get<double>(), 2 * 1.2);
    EXPECT_EQ(s[1], json({1, 1, 1}));
    EXPECT_EQ(delta["indicators"][0]["timestamps"].size(), 3u);

    // Pruning changes the history: the event, and a full run with init again.
    engine->on_history_pruned("EURUSD", 4);
    loop.run();
    // Bars 0 to 7 were held and the newest four stay, so the first one left is bar 4.
    EXPECT_EQ(events("history_pruned").at(0), json({{"symbol", "EURUSD"}, {"new_first_ts", kT0 + 4 * kMin}}));
    eur = events("strategy_update", "EURUSD");
    ASSERT_EQ(eur.size(), 4u);
    EXPECT_TRUE(eur[3].contains("executionTimeMs"));
    EXPECT_EQ(eur[3]["indicators"][0]["series"][1], json({2, 2, 2, 2}));

    // A connection change: nothing of the old connection is used again.
    engine->clear_connection_state();
    EXPECT_EQ(engine->trade_slot().get(), nullptr);
    EXPECT_EQ(candles.get("EURUSD"), nullptr);
    engine->on_new_m1_candle("EURUSD", bars(9, 1)[0]);
    loop.advance(milliseconds(100));
    // The test still holds the old trade object, so an order sent through it after the change
    // would be counted here.
    EXPECT_EQ(trade->orders.size(), 1u);

    // Removal takes the id off both symbols.
    engine->unregister_strategy("ws__Alpha");
    loop.run();
    EXPECT_EQ(engine->registry().size(), 0u);
    EXPECT_EQ(events("strategy_purged").at(0), json("ws__Alpha"));
    EXPECT_EQ(events("strategy-log").back()["msg"], "Strategy 'Alpha' Removed.");
}

// A symbol's update starts with the step before the strategies (the indicator
// batch), which hands on to them; strategies fold their bars through the
// shared store when one is given.
TEST_F(EngineTest, TheSymbolStepRunsFirstAndStartsTheStrategies) {
    std::vector<std::string> steps;
    std::vector<std::string> folds;
    EngineOptions o;
    // The clock and both ways to post a task are tied to the test's loop, so nothing runs until
    // the test lets it.
    o.now = [this] { return loop.now; };
    o.post = [this](std::function<void()> f) { loop.ready.push_back(std::move(f)); };
    o.post_after = [this](milliseconds d, std::function<void()> f) { loop.later.emplace(loop.now + d, std::move(f)); };
    // With this hook set, the strategies start through the call inside it. The engine is looked up
    // when the step runs, so it is the one make_engine builds below and not the one in place now.
    o.symbol_update = [&](const std::string& symbol) {
        steps.push_back(symbol);
        engine->spawn_strategy_updates(symbol);
    };
    // Folds as the aggregation does and notes each request. The minutes are taken without a check,
    // which holds because the one timeframe registered here is M5.
    o.fold = [&](const std::string& symbol, const std::string& timeframe, const CandleList& m1, std::uint64_t) {
        folds.push_back(symbol + " " + timeframe);
        return aggregate_candles(*m1, *timeframe_to_minutes(timeframe));
    };
    make_engine(o);
    add_module("alpha.tbc", kStrategyWat, metadata(true));
    ASSERT_TRUE(engine->register_strategy("GBPUSD", "M5", {.tbc_path = "alpha.tbc", .instance_id = "ws__Alpha"}));
    loop.run();
    // Drops whatever registering asked of the fold, so that the list below counts the merged
    // history alone.
    folds.clear();

    engine->on_history_merged("GBPUSD", bars(0, 10));
    engine->on_new_m1_candle("EURUSD", bars(0, 1)[0]);  // nothing registered: the step still runs
    loop.run();
    EXPECT_EQ(steps, (std::vector<std::string>{"GBPUSD", "EURUSD"}));
    // EURUSD has no strategy, so its step ran but asked for no bars.
    EXPECT_EQ(folds, (std::vector<std::string>{"GBPUSD M5"}));
    auto gbp = events("strategy_update", "GBPUSD");
    ASSERT_EQ(gbp.size(), 1u);
    EXPECT_EQ(gbp[0]["indicators"][0]["timestamps"], json({kT0, kT0 + 5 * kMin}));
}

// The same history merged again resumes at the last bar; the same minutes
// with other prices (a broker's history after a reconnect) start the run
// over, so the plots are those of the new candles from the first bar on.
TEST_F(EngineTest, AReplacedHistoryRunsTheStrategyAgainFromItsFirstBar) {
    EngineOptions o;
    o.now = [this] { return loop.now; };
    o.post = [this](std::function<void()> f) { loop.ready.push_back(std::move(f)); };
    o.post_after = [this](milliseconds d, std::function<void()> f) { loop.later.emplace(loop.now + d, std::move(f)); };
    make_engine(o);
    add_module("alpha.tbc", kStrategyWat, metadata(true));
    ASSERT_TRUE(engine->register_strategy("EURUSD", "M1", {.tbc_path = "alpha.tbc", .instance_id = "ws__Alpha"}));
    loop.run();
    auto other = bars(0, 6);
    // The times stay the same and only the closes move, so the number of candles or their times
    // could not reveal the change.
    for (auto& c : other) c.close += 0.01;
    // The last field is the number of bars the update must plot. A resumed run repeats the last
    // bar it had: the same history gives 1, and one newer minute gives 2, the old last bar and the
    // new one. A replaced history gives all 6 again.
    struct Step {
        const char* what;
        std::vector<Candle> block;
        std::size_t plotted;
    } steps[] = {
        {"the first load", bars(0, 6), 6},
        {"the same history again", bars(0, 6), 1},
        {"the same minutes with other prices", other, 6},
        {"one newer minute", bars(6, 1), 2},
    };
    std::size_t seen = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        engine->on_history_merged("EURUSD", s.block);
        loop.run();
        const auto updates = events("strategy_update", "EURUSD");
        // Each step has to send exactly one update, whether it resumes or starts over.
        ASSERT_EQ(updates.size(), seen + 1);
        seen = updates.size();
        EXPECT_EQ(updates.back()["indicators"][0]["timestamps"].size(), s.plotted);
    }
}

// A runtime may run posted tasks in any order (several threads): a
// strategy's lines still reach the page in the order it wrote them.
TEST_F(EngineTest, LogLinesKeepTheirOrderWhateverOrderTasksRunIn) {
    EngineOptions o;
    o.now = [this] { return loop.now; };
    // New tasks go in front of the waiting ones, so tasks that wait together lose the order they
    // were posted in.
    o.post = [this](std::function<void()> f) { loop.ready.push_front(std::move(f)); };
    o.post_after = [this](milliseconds d, std::function<void()> f) { loop.later.emplace(loop.now + d, std::move(f)); };
    make_engine(o);
    add_module("alpha.tbc", kStrategyWat, metadata(true));
    engine->trade_slot().set(std::make_shared<FakeTrade>());
    ASSERT_TRUE(engine->register_strategy("EURUSD", "M1", {.tbc_path = "alpha.tbc", .instance_id = "ws__Alpha"}));
    // The loop has not run since the registration, so that line is still waiting when the history
    // arrives and has to come out ahead of the strategy's own two.
    engine->on_history_merged("EURUSD", bars(0, 5));
    loop.run();
    std::vector<std::string> lines;
    for (auto& e : sink->events())
        if (e.name == "strategy-log" || e.name == "strategy-alert") lines.push_back(json::parse(e.payload)["msg"]);
    EXPECT_EQ(lines, (std::vector<std::string>{"Strategy 'Alpha' Executed Successfully on EURUSD M1", "hello", "alert!"}));
}

TEST_F(EngineTest, ATickPastItsDeadlineIsStoppedAndReported) {
    // The metadata holds just a name, and it is this name the log line must use, not the file name
    // or the instance id.
    add_module("spin.tbc", kSpinWat, [] {
        records::StrategyMetadata m;
        m.name = "Spin";
        return m;
    }());
    ASSERT_TRUE(engine->register_strategy("EURUSD", "M1", {.tbc_path = "spin.tbc", .instance_id = "x__Spin"}));
    engine->on_history_merged("EURUSD", bars(0, 3));
    loop.run();
    // A run that was stopped sends no plots, not even partial ones.
    EXPECT_TRUE(events("strategy_update").empty());
    bool reported = false;
    // Only the start of the line is fixed; the wording that follows is left open.
    for (auto& e : events("strategy-log"))
        if (e["msg"].get<std::string>().starts_with("Strategy 'Spin' stopped")) reported = true;
    EXPECT_TRUE(reported);
    // The engine stays usable: the next run is stopped the same way.
    EXPECT_FALSE(engine->run_strategy("EURUSD", "M1", {.tbc_path = "spin.tbc", .instance_id = "x__Spin"}, bars(0, 3)));
}

TEST_F(EngineTest, ProxyMappingsAndRequestSettingsShapeTheSeries) {
    auto meta = metadata(true);
    // The mapping below names no buffer by index, and its source key agrees with this one only
    // after the dot. Buffer 1 must still be found and take the mapping's name, colour and width.
    meta.sub_indicators[0].metadata->display_settings.buffers[1].source_key = "fast.signal";
    records::ProxyBufferMapping proxy;
    proxy.proxy_name = "fast";
    proxy.buffer_index = -1;
    proxy.settings.source_key = "other.signal";
    proxy.settings.name = "Signal";
    proxy.settings.color = "green";
    proxy.settings.width = 2;
    meta.display_settings.proxy_mappings.push_back(proxy);
    // JSON has no infinity, so the second level has to come out as null and keep its place in the
    // list.
    meta.display_settings.levels = {30, std::numeric_limits<double>::infinity()};
    add_module("look.tbc", kStrategyWat, meta);
    StrategyRequest req{.tbc_path = "look.tbc", .instance_id = "look"};
    // Entries are found by the series name, and for "Signal" that is the name the mapping gave.
    // Its "width" is no number, so the mapping's 2 stays and the 5 in "lineWidth" is not used
    // instead; the colour 7 is no text, so green stays.
    req.display_settings = json::parse(R"({"buffers": [
        {"name": "fast.Main", "lineWidth": 3, "displayType": "histogram", "arrowCode": 159},
        {"name": "Signal", "width": "wide", "lineWidth": 5, "color": 7}]})");
    auto r = engine->run_strategy("EURUSD", "M1", req, bars(0, 2));
    ASSERT_TRUE(r) << r.error();
    const auto& ind = (*r)["indicators"][0];
    EXPECT_EQ(ind["seriesNames"], json({"fast.Main", "Signal", "fast.Period"}));
    EXPECT_EQ(ind["seriesWidths"], json({3.0, 2.0, 1.0}));  // "width" is present but not a number
    EXPECT_EQ(ind["seriesColors"], json({"red", "green", "red"}));
    EXPECT_EQ(ind["seriesDisplayTypes"], json({"histogram", "line", "line"}));
    EXPECT_EQ(ind["seriesArrowCodes"], json({159, 233, 233}));
    EXPECT_EQ(ind["levels"], json({30.0, nullptr}));
    // The payload ends with the full-run keys in their order.
    std::vector<std::string> keys;
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"indicators", "strategyState", "executionTimeMs", "symbol", "timeframe",
                                              "strategyName", "instanceId"}));

    // The same bars again resume at the last one; after removal the instance
    // is gone and the run starts over.
    EXPECT_EQ((*engine->run_strategy("EURUSD", "M1", req, bars(0, 2)))["indicators"][0]["series"][1].size(), 1u);
    engine->unregister_strategy("look");
    // Both values are 1 because a new instance counts its inits from the start; a kept one
    // starting over would show 2, as after the pruning in the first test.
    EXPECT_EQ((*engine->run_strategy("EURUSD", "M1", req, bars(0, 2)))["indicators"][0]["series"][1], json({1, 1}));
}

TEST_F(EngineTest, OnTheSharedRuntimeABurstEndsWithATrailingUpdate) {
    add_module("alpha.tbc", kStrategyWat, metadata(true));
    auto waiting = std::make_shared<testing::WaitingSink>();
    {
        // Built with default options, this engine takes its clock and tasks from the shared
        // runtime and not from the test's loop.
        ExecutorEngine live({}, candles, symbols);
        live.set_app_handle(waiting);
        // Whatever path is asked for, the loader returns the one module.
        live.set_loader([this](std::string_view) -> std::expected<std::shared_ptr<const LoadedStrategy>, std::string> {
            return modules["alpha.tbc"];
        });
        ASSERT_TRUE(live.register_strategy("EURUSD", "M1", {.tbc_path = "alpha.tbc", .instance_id = "rt"}));
        // Goes straight into the store, so the engine gets no notice of it and the first update
        // comes from the new candle below.
        candles.merge("EURUSD", bars(0, 3));
        live.on_new_m1_candle("EURUSD", bars(3, 1)[0]);
        live.on_forming_candle("EURUSD", bars(3, 1)[0]);
        // The first notice runs at once and the second falls into the same burst. Without a
        // trailing run the count would stay at 1 and the wait would end in failure.
        EXPECT_TRUE(waiting->wait_count("strategy_update", 2, std::chrono::seconds(20)));
        // Lets the tasks on the shared runtime finish while the engine, a local of this block,
        // still exists.
        ASSERT_TRUE(runtime::drain(std::chrono::seconds(20)));
    }
}

TEST_F(EngineTest, MissingSymbolMetadataAndWrongModuleKindFail) {
    add_module("alpha.tbc", kStrategyWat, metadata(true));
    auto r = engine->run_strategy("XAUUSD", "M1", {.tbc_path = "alpha.tbc", .instance_id = "a"}, bars(0, 2));
    EXPECT_EQ(r.error(), "⚠️ CRITICAL: Missing symbol metadata for 'XAUUSD'.");
    // A copy, so that clearing the flag leaves the module stored as "alpha.tbc" a strategy. The
    // flag is the one difference between the two, so the error has to come from it.
    auto indicator = std::make_shared<LoadedStrategy>(*modules["alpha.tbc"]);
    indicator->is_strategy = false;
    modules["ind.tbc"] = indicator;
    EXPECT_EQ(engine->run_strategy("EURUSD", "M1", {.tbc_path = "ind.tbc", .instance_id = "a"}, bars(0, 2)).error(),
              "Expected strategy module but found indicator");
}

}  // namespace
}  // namespace zz::executor::engine_test
