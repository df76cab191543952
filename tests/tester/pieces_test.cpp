#include <gtest/gtest.h>

#include <chrono>

#include "tester/engine_internal.hpp"
#include "tester/frames.hpp"
#include "tester/run.hpp"
#include "tester/support.hpp"

namespace zz::tester {
namespace {

using nlohmann::json;
using namespace test;

TEST(SyntheticTicks, FollowTheCandlesPathAndRepeatForOneSeed) {
    const Candle bull{0, 1.0, 1.5, 0.9, 1.4, 0};
    std::uint64_t seed = 42;
    auto ticks = generate_synthetic_ticks(bull, 60, seed);
    ASSERT_EQ(ticks.size(), 60u);
    EXPECT_EQ(ticks[19].price, 0.9);
    EXPECT_EQ(ticks[39].price, 1.5);
    EXPECT_EQ(ticks[59].price, 1.4);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i].price, 0.9);
        EXPECT_LE(ticks[i].price, 1.5);
        EXPECT_EQ(ticks[i].is_last, i == 59);
    }
    EXPECT_LT(ticks[5].price, 1.0);   // on the way down first
    EXPECT_GT(ticks[30].price, 1.0);  // then up

    std::uint64_t same = 42, other = 43;
    auto again = generate_synthetic_ticks(bull, 60, same);
    auto different = generate_synthetic_ticks(bull, 60, other);
    for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(again[i].price, ticks[i].price);
    EXPECT_NE(different[5].price, ticks[5].price);

    const Candle flat{0, 2.0, 2.0, 2.0, 2.0, 0};
    for (const auto& t : generate_synthetic_ticks(flat, 60, seed)) EXPECT_EQ(t.price, 2.0);
    EXPECT_TRUE(generate_synthetic_ticks(flat, 2, seed).empty());
}

TEST(Stream, OneBatchOutstandingAndAFailedEmissionDoesNotWait) {
    struct Throwing final : EventSink {
        void emit(std::string_view, std::string) override { throw std::runtime_error("gone"); }
    };
    auto broker = std::make_shared<LocalBroker>(10'000, 1000, 100);
    BacktestRun run(config("s1", 0, 0), "s1", broker);
    auto sink = std::make_shared<RecordingSink>();
    for (int i = 0; i < 999; ++i) run.batch.push_back("{}");
    emit_simulation_batch(run, sink, false);
    EXPECT_TRUE(sink->events().empty());
    run.batch.push_back("{}");
    emit_simulation_batch(run, sink, false);
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(json::parse(sink->events()[0].payload)["ticks"].size(), 1000u);
    EXPECT_TRUE(run.waiting_for_batch);

    run.batch.push_back("{}");
    emit_simulation_batch(run, sink, true);
    EXPECT_EQ(sink->events().size(), 1u);  // still outstanding
    run.waiting_for_batch = false;
    emit_simulation_batch(run, sink, true);
    EXPECT_EQ(sink->events().size(), 2u);

    run.waiting_for_batch = false;
    run.batch.push_back("{}");
    emit_simulation_batch(run, std::make_shared<Throwing>(), true);
    EXPECT_FALSE(run.waiting_for_batch);
}

TEST(Purge, MatchesTheExactIdAndRefusesUnsafeOnes) {
    auto& store = strategy_pass_store();
    for (const char* id : {"ab", "abc"})
        store.put(id, std::make_shared<StrategyPass>(id, "EURUSD", "M1", nullptr, nullptr));
    ASSERT_TRUE(purge_backtest_state("ab"));
    EXPECT_EQ(store.get("ab"), nullptr);
    EXPECT_NE(store.get("abc"), nullptr);
    for (const char* bad : {"", "a_b"}) {
        EXPECT_FALSE(purge_backtest_state(bad)) << bad;
        EXPECT_NE(store.get("abc"), nullptr);
    }
    ASSERT_TRUE(purge_backtest_state("abc"));
}

TEST(StrategyWindow, ReplacesAppendsAndStaysBounded) {
    struct Case {
        const char* timeframe;
        int seeded;
        std::size_t bars;
    } cases[] = {{"M1", 1500, 1000}, {"H1", 2000, 35}, {"nonsense", 10, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeframe);
        StrategyPass pass("w1", "EURUSD", c.timeframe, nullptr, nullptr);
        // One minute short of an hour boundary, so 2,000 minutes span 35 hours.
        auto seed = wave(kT0 + 59 * kMin, c.seeded);
        pass.seed(seed);
        ASSERT_TRUE(pass.run(std::nullopt, std::nullopt, {}, 0));
        EXPECT_EQ(pass.bars().size(), c.bars);
        auto last = seed.back();
        last.close += 1;
        ASSERT_TRUE(pass.run(last, std::nullopt, {}, 0));
        EXPECT_EQ(pass.stored(), static_cast<std::size_t>(c.seeded));
        EXPECT_EQ(pass.bars().back().close, last.close);
    }
    StrategyPass pass("w2", "EURUSD", "M1", nullptr, nullptr);
    pass.seed(wave(kT0, 2000));
    ASSERT_TRUE(pass.run(Candle{kT0 + 2000 * kMin, 1, 1, 1, 1, 0}, std::nullopt, {}, 0));
    EXPECT_EQ(pass.stored(), 2000u);
    EXPECT_EQ(pass.bars().front().time, kT0 + 1001 * kMin);
}

// The replay's bars, the warm-up's and those stepped since, fold as the
// executors fold them: a week from Monday 00:00 UTC, here across a Thursday,
// and a month from its first day, here across the end of January.
TEST(StrategyWindow, ReplayedBarsKeepTheExecutorsBuckets) {
    constexpr std::int64_t kDay = 86'400'000;
    using Start = std::int64_t (*)(std::int64_t);
    const struct {
        const char* timeframe;
        Start start;  // of the bucket holding a time
    } cases[] = {
        {"W1", [](std::int64_t t) { return 4 * kDay + (t - 4 * kDay) / (7 * kDay) * (7 * kDay); }},
        {"D1", [](std::int64_t t) { return t / kDay * kDay; }},
        {"H4", [](std::int64_t t) { return t / (4 * 3'600'000) * (4 * 3'600'000); }},
        {"MN", [](std::int64_t t) {
             using namespace std::chrono;
             const year_month_day d(floor<days>(sys_time<milliseconds>(milliseconds(t))));
             return duration_cast<milliseconds>(sys_days(d.year() / d.month() / 1).time_since_epoch()).count();
         }},
    };
    // Wednesday 23:00 to Thursday 00:30, 2024-01-03 and 2024-01-31: 30 minutes of warm-up, 60 replayed.
    for (const std::int64_t from : {kT0 + 2 * kDay + 23 * 3'600'000, kT0 + 30 * kDay + 23 * 3'600'000}) {
        const auto minutes = wave(from, 90);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.timeframe);
            SCOPED_TRACE(from);
            std::vector<Candle> want;
            for (const auto& m : minutes) {
                const std::int64_t start = c.start(m.time);
                if (want.empty() || want.back().time != start) {
                    want.push_back({start, m.open, m.high, m.low, m.close, m.volume});
                    continue;
                }
                auto& w = want.back();
                w.high = std::max(w.high, m.high);
                w.low = std::min(w.low, m.low);
                w.close = m.close;
                w.volume += m.volume;
            }
            StrategyPass pass("w3", "EURUSD", c.timeframe, nullptr, nullptr);
            pass.seed({minutes.begin(), minutes.begin() + 30});
            for (auto m = minutes.begin() + 30; m != minutes.end(); ++m) ASSERT_TRUE(pass.step(*m, std::nullopt, 0));
            const auto times = [](std::span<const Candle> bars) {
                std::string out;
                for (const auto& b : bars) out += std::to_string(b.time) + " ";
                return out;
            };
            EXPECT_EQ(pass.series(), want) << "bars at " << times(pass.series()) << "instead of " << times(want);
            EXPECT_EQ(std::vector<Candle>(pass.bars().begin(), pass.bars().end()), want)
                << "bars at " << times(pass.bars()) << "instead of " << times(want);
        }
    }
}

TEST(Statistics, FromTheTradesAndTheDailyEquity) {
    auto trade = [](double pnl, std::uint64_t ms) {
        records::BacktestTrade t;
        t.pnl = pnl;
        t.duration_ms = ms;
        t.commission = 1;
        return t;
    };
    const std::vector<records::BacktestTrade> trades = {trade(100, 10), trade(50, 20), trade(-30, 30), trade(-20, 40),
                                                       trade(-10, 50), trade(60, 60)};
    auto s = compute_statistics(trades, 1000, {}, 7.5);
    EXPECT_EQ(s.total_trades, 6u);
    EXPECT_EQ(s.winning_trades, 3u);
    EXPECT_EQ(s.losing_trades, 3u);
    EXPECT_EQ(s.consecutive_wins, 2u);
    EXPECT_EQ(s.consecutive_losses, 3u);
    EXPECT_DOUBLE_EQ(s.win_rate, 50);
    EXPECT_DOUBLE_EQ(s.profit_factor, 210.0 / 60.0);
    EXPECT_DOUBLE_EQ(s.average_win, 70);
    EXPECT_DOUBLE_EQ(s.average_loss, -20);
    EXPECT_DOUBLE_EQ(s.largest_win, 100);
    EXPECT_DOUBLE_EQ(s.largest_loss, -30);
    EXPECT_DOUBLE_EQ(s.total_return, 15);
    EXPECT_DOUBLE_EQ(s.average_trade_duration, 35);
    EXPECT_DOUBLE_EQ(s.total_commission, 6);
    EXPECT_DOUBLE_EQ(s.max_drawdown, 7.5);
    EXPECT_TRUE(std::isinf(compute_statistics({trade(5, 1)}, 1000, {}, 0).profit_factor));

    std::vector<records::EquityPoint> days;
    for (int i = 0; i < 10; ++i) {
        records::EquityPoint p;
        p.timestamp = kT0 + i * 86'400'000LL;
        p.equity = 1000 + (i % 2 ? 10 : -5) * i;
        days.push_back(p);
    }
    auto d = compute_statistics({}, 1000, days, 2);
    EXPECT_NE(d.sharpe_ratio, 0);
    EXPECT_GT(d.sortino_ratio, 0);
}

}  // namespace
}  // namespace zz::tester

namespace zz::tester {
namespace {

TEST(Frames, ReducedResultsKeepTheLastValuesAndKeysAreSorted) {
    nlohmann::ordered_json summary = {
        {"strategyName", "MA"},
        {"indicators", {{{"series", {{1.0, 2.0, 3.0}, nlohmann::ordered_json::array()}}, {"timestamps", {10, 20, 30}}}}}};
    auto reduced = frames::reduce_strategy(summary);
    EXPECT_EQ(reduced["indicators"][0]["series"], (nlohmann::ordered_json{{3.0}, nlohmann::ordered_json::array()}));
    EXPECT_EQ(reduced["indicators"][0]["timestamps"], nlohmann::ordered_json({30}));
    EXPECT_EQ(summary["indicators"][0]["timestamps"].size(), 3u);
    records::json::JsonWriter w;
    frames::write_sorted(w, reduced);
    const std::string expected = R"({"indicators":[{"series":[[3.0],[]],"timestamps":[30]}],"strategyName":"MA"})";
    EXPECT_EQ(w.take(), expected);
    records::json::JsonWriter direct;
    frames::write_sorted(direct, summary, true);
    EXPECT_EQ(direct.take(), expected);
}

}  // namespace
}  // namespace zz::tester

namespace zz::tester {
namespace {

// The strategy queries of a back-test account read the run's own broker.
TEST(RunTradeQueries, AnswerFromTheSimulatedBroker) {
    records::BacktestConfig config;
    config.symbol = "EURUSD";
    config.initial_balance = 10'000;
    auto broker = std::make_shared<LocalBroker>(10, 10'000, 100);
    auto run = std::make_shared<BacktestRun>(config, "q1", broker);
    run->current_time = test::kT0;
    run->current_price = 1.1;
    RunTrade trade(run, "tester_q1_EURUSD");
    const executor::StrategyTradeManager::AccountId acc = std::string("tester_q1_EURUSD");

    auto order = [](records::OrderKind kind, records::OrderSide side, double qty) {
        records::OrderRequest r;
        r.kind = kind;
        r.side = side;
        r.symbol = "EURUSD";
        r.quantity = qty;
        return r;
    };
    trade.route_order(order(records::OrderKind::Market, records::OrderSide::Buy, 0.1));
    auto sell = order(records::OrderKind::Market, records::OrderSide::Sell, 0.2);
    sell.magic = 7;
    sell.comment = "hedge";
    trade.route_order(sell);
    auto limit = order(records::OrderKind::Limit, records::OrderSide::Buy, 0.3);
    limit.price = 1.05;
    trade.route_order(limit);
    ASSERT_TRUE(trade.take_failures().empty());

    EXPECT_EQ(trade.position_count(acc, "", -1, -1), 2);
    EXPECT_EQ(trade.position_count(acc, "EURUSD", 1, -1), 1);
    EXPECT_EQ(trade.position_count(acc, "EURUSD", -1, 7), 1);
    EXPECT_EQ(trade.position_count(acc, "GBPUSD", -1, -1), 0);
    const auto short_ticket = trade.position_ticket(acc, "EURUSD", 1, -1);
    ASSERT_NE(short_ticket, -1);
    EXPECT_EQ(trade.position_get_ticket(acc, -1), short_ticket);
    EXPECT_EQ(trade.position_get_ticket(acc, 2), -1);
    EXPECT_DOUBLE_EQ(trade.position_double(acc, short_ticket, "volume", 0), 0.2);
    EXPECT_DOUBLE_EQ(trade.position_double(acc, short_ticket, "TYPE", 0), 1.0);
    EXPECT_DOUBLE_EQ(trade.position_double(acc, short_ticket, "MAGIC", 0), 7.0);
    EXPECT_DOUBLE_EQ(trade.position_double(acc, -1, "TYPE", 0), 0.0);
    EXPECT_DOUBLE_EQ(trade.position_double(acc, 999, "VOLUME", 0), -1.0);
    EXPECT_EQ(trade.position_string(acc, short_ticket, "COMMENT", 0), "hedge");

    EXPECT_EQ(trade.order_count(acc), 1);
    const auto order_ticket = trade.order_get_ticket(acc, 0);
    ASSERT_NE(order_ticket, -1);
    EXPECT_DOUBLE_EQ(trade.order_double(acc, order_ticket, "PRICE", 0), 1.05);
    EXPECT_DOUBLE_EQ(trade.order_double(acc, order_ticket, "VOLUME", 0), 0.3);
    EXPECT_EQ(trade.order_string(acc, -1, "SYMBOL", 0), "EURUSD");
    EXPECT_DOUBLE_EQ(trade.order_double(acc, 999, "PRICE", 0), -1.0);

    // Closing the short makes it a deal of the history.
    EXPECT_EQ(trade.deal_get_ticket(acc, 0), -1);
    auto close = order(records::OrderKind::Close, records::OrderSide::Buy, 0);
    close.position_id = static_cast<std::uint64_t>(short_ticket);
    trade.route_order(close);
    ASSERT_TRUE(trade.take_failures().empty());
    EXPECT_EQ(trade.position_count(acc, "", -1, -1), 1);
    EXPECT_EQ(trade.deal_get_ticket(acc, 0), short_ticket);
    EXPECT_DOUBLE_EQ(trade.deal_value(acc, short_ticket, "VOLUME", 0), 0.2);
    EXPECT_EQ(trade.deal_string(acc, -1, "SYMBOL", 0), "EURUSD");
    EXPECT_EQ(trade.history_deals(acc, 0, 0, "", 7), std::vector<std::int64_t>{short_ticket});
    EXPECT_TRUE(trade.history_deals(acc, 0, 0, "", 8).empty());
    EXPECT_TRUE(trade.history_orders(acc, 0, 0, "GBPUSD", -1).empty());
}

}  // namespace
}  // namespace zz::tester
