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
using executor_test::minutes;
using executor_test::same;
using executor_test::shared;

TEST_F(ExecutorTest, AggregatedCandlesFoldTheNewestMinuteAndCountItsVolumeOnce) {
    StrategyRequest r;
    r.tbc_path = "native::MA";
    r.instance_id = "ma";
    ex->register_indicator_instance("EURUSD", "H1", r);
    auto bars = minutes(120);
    m1.merge("EURUSD", bars);
    ex->emit_indicator_batch("EURUSD");
    auto base = *ex->aggregated("EURUSD", "H1");
    ASSERT_EQ(base.size(), 2u);

    // A forming minute folded twice: high, low, close and volume as once.
    Candle forming = bars.back();
    forming.high += 5;
    forming.close += 1;
    forming.volume = 99;
    for (int i = 0; i < 2; ++i) {
        m1.update_last("EURUSD", forming);
        ex->emit_indicator_batch("EURUSD");
    }
    auto folded = *ex->aggregated("EURUSD", "H1");
    const auto full = aggregate_candles(*m1.get("EURUSD"), 60);
    ASSERT_EQ(folded.size(), 2u);
    EXPECT_EQ(folded.back().high, full.back().high);
    EXPECT_EQ(folded.back().close, full.back().close);
    EXPECT_DOUBLE_EQ(folded.back().volume, full.back().volume);

    // A new minute that opens an hour appends; a moved first candle rebuilds.
    m1.append("EURUSD", minutes(121).back());
    ex->emit_indicator_batch("EURUSD");
    EXPECT_EQ(ex->aggregated("EURUSD", "H1")->size(), 3u);
    m1.prune("EURUSD", 61);
    ex->emit_indicator_batch("EURUSD");
    EXPECT_EQ(*ex->aggregated("EURUSD", "H1"), aggregate_candles(*m1.get("EURUSD"), 60));
}

std::vector<Candle> minutes_from(std::int64_t start, int count) {
    std::vector<Candle> out;
    for (int i = 0; i < count; ++i) out.push_back({start + i * 60'000, 1.0 + i, 2.0 + i, 0.5 + i, 1.5 + i, 1});
    return out;
}

// The store strategy runs fold through as well: called directly, as the
// strategy engine does, it grows with the newest minute and folds anew on
// any other change.
TEST_F(ExecutorTest, SharedFoldedCandlesFollowTheNewestMinute) {
    constexpr std::int64_t kHour = 1'704'067'200'000;  // a full hour
    auto fold = [&](const char* tf, const std::vector<Candle>& m) {
        return ex->aggregated_candles("EURUSD", tf, std::make_shared<const std::vector<Candle>>(m));
    };
    auto m = minutes_from(kHour, 90);
    auto h1 = fold("H1", m);
    ASSERT_EQ(h1.size(), 2u);
    EXPECT_EQ(h1[1].volume, 30);

    // One minute more in the last hour: its volume is the sum of its 31 minutes.
    m.push_back({kHour + 90 * 60'000, 9, 500, 0.1, 7, 4});
    h1 = fold("H1", m);
    ASSERT_EQ(h1.size(), 2u);
    EXPECT_EQ(h1[1], (Candle{kHour + 3'600'000, 61, 500, 0.1, 7, 34}));

    // The forming minute changes (same count): the bucket follows it.
    m.back().high = 600;
    m.back().close = 8;
    m.back().volume = 10;
    h1 = fold("H1", m);
    EXPECT_EQ(h1[1], (Candle{kHour + 3'600'000, 61, 600, 0.1, 8, 40}));

    // A minute of the next hour opens a candle equal to it.
    m = minutes_from(kHour, 120);
    ex->clear_executor_caches();
    EXPECT_EQ(fold("H1", m).size(), 2u);
    m.push_back({kHour + 120 * 60'000, 3, 4, 2, 3.5, 6});
    h1 = fold("H1", m);
    ASSERT_EQ(h1.size(), 3u);
    EXPECT_EQ(h1[2], (Candle{kHour + 7'200'000, 3, 4, 2, 3.5, 6}));

    // Two minutes at once, or a history that starts elsewhere: folded anew,
    // the same as folding everything.
    for (auto grown : {minutes_from(kHour, 123), minutes_from(kHour + 60'000, 130)}) {
        EXPECT_EQ(fold("H1", grown), aggregate_candles(grown, 60));
    }
    // One minute or an unknown timeframe: the minutes themselves, no entry.
    for (const char* tf : {"M1", "1m", "X7", "H2x"}) {
        EXPECT_EQ(fold(tf, m), m) << tf;
        EXPECT_FALSE(ex->aggregated("EURUSD", tf).has_value()) << tf;
    }
    EXPECT_TRUE(fold("H1", {}).empty());
}


TEST_F(ExecutorTest, RegistrationPruneUpkeepAndClearAll) {
    StrategyRequest r;
    r.tbc_path = "native::RSI";
    r.instance_id = "a__builtin::RSI";
    ex->register_indicator_instance("EURUSD", "H1", r);
    ex->register_indicator_instance("EURUSD", "H1", r);
    ex->register_indicator_instance("EURUSD", "M5", r);
    EXPECT_EQ(ex->registered("EURUSD", "H1").size(), 1u);
    ex->unregister_indicator_instance("EURUSD", "H1", "a__builtin::RSI");
    ex->unregister_indicator_instance("EURUSD", "H1", "x__ema.tbc");
    EXPECT_TRUE(ex->registered("EURUSD", "H1").empty());
    EXPECT_EQ(ex->registered("EURUSD", "M5").size(), 1u);
    std::vector<std::string> lines;
    for (auto& e : events("indicator-log")) lines.push_back(e["msg"]);
    EXPECT_EQ(lines, (std::vector<std::string>{"Indicator 'RSI' Initialized on EURUSD H1", "Indicator 'RSI' Initialized on EURUSD M5",
                                               "Indicator 'RSI' Removed.", "Indicator 'ema' Removed."}));

    // Cached outputs follow a prune: 200 oldest values go, the first time moves.
    ASSERT_TRUE(ex->run_indicator(input("native::RSI", "c", shared(minutes(1200)), true)));
    ex->sync_indicator_cache("eurusd", 1000, kT0 + 200 * kMin);
    auto resumed = ex->run_indicator(input("native::RSI", "c", shared(minutes(1001, kT0 + 200 * kMin)), true));
    ASSERT_TRUE(resumed);
    EXPECT_FALSE(resumed->symbol) << "the re-aligned entry lets the run resume";
    ex->emit_history_pruned("EURUSD", kT0);
    ASSERT_EQ(events("history_pruned").size(), 1u);
    EXPECT_EQ(events("history_pruned")[0], (json{{"symbol", "EURUSD"}, {"new_first_ts", kT0}}));

    m1.merge("EURUSD", minutes(10));
    ex->clear_executor_caches();
    EXPECT_FALSE(m1.get("EURUSD"));
    EXPECT_FALSE(symbols.get("EURUSD"));
    EXPECT_TRUE(ex->registered("EURUSD", "M5").empty());
}

// A symbol no chart shows any more: what its runs kept (their last values,
// folded candles) goes, whatever case its name was written in; another
// symbol's stays. The symbol counts as used while an indicator is
// registered on it, and whoever keeps its candles is told when the last
// registration on it goes.
TEST_F(ExecutorTest, ForgettingASymbolLetsGoOfWhatItsRunsKeptAndNothingElse) {
    std::vector<std::string> left;
    ex->set_symbol_left([&left](const std::string& s) { left.push_back(s); });
    const auto on = [this](const std::string& symbol, std::size_t n) {
        auto in = input("native::RSI", "c", shared(minutes(n)), true);
        in.symbol = symbol;
        return in;
    };
    for (const std::string symbol : {"EURUSD", "GBPUSD"}) {
        ASSERT_TRUE(ex->run_indicator(on(symbol, 300)));
        EXPECT_FALSE(ex->aggregated_candles(symbol, "5m", shared(minutes(300))).empty());
    }
    ex->forget_symbol("eurusd");
    struct Case {
        const char* symbol;
        bool kept;
    } cases[] = {{"EURUSD", false}, {"GBPUSD", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        EXPECT_EQ(ex->aggregated(c.symbol, "5m").has_value(), c.kept);
        // One candle more: a delta resumes from the kept values, a full run has none to resume from.
        auto next = ex->run_indicator(on(c.symbol, 301));
        ASSERT_TRUE(next);
        EXPECT_EQ(!next->symbol, c.kept) << "a run after the symbol was forgotten resumes from values it no longer has";
    }

    StrategyRequest r;
    r.tbc_path = "builtin::RSI";
    r.instance_id = "a";
    ex->register_indicator_instance("EURUSD", "H1", r);
    ex->register_indicator_instance("EURUSD", "M5", r);
    EXPECT_TRUE(ex->uses_symbol("eurusd"));
    EXPECT_FALSE(ex->uses_symbol("GBPUSD"));
    ex->unregister_indicator_instance("EURUSD", "H1", "a");
    EXPECT_TRUE(ex->uses_symbol("EURUSD")) << "still registered at M5";
    ex->unregister_indicator_instance("EURUSD", "M5", "a");
    EXPECT_FALSE(ex->uses_symbol("EURUSD"));
    EXPECT_EQ(left, (std::vector<std::string>{"EURUSD", "EURUSD"}));
}

}  // namespace
}  // namespace zz::executor
