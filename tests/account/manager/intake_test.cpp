// Quote and ticker intake, price look-ups and the manager's life.
#include "market_sim.hpp"

namespace zz::market::test {
namespace {

// The unit is told from the size of the number. Values below 10^10 are multiplied by 1000, values
// from there to at least 10^14 stay as they are, 5 * 10^14 is divided by 1000 and 1.7 * 10^18 by
// 1,000,000. The result therefore does not grow steadily with the input: 9,999,999,999 becomes
// 9,999,999,999,000, while the next integer, 10,000,000,000, is left alone.
TEST(TickTime, ScalesEveryMagnitudeToMilliseconds) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0},
        {1, 1000},
        {1'700'000'000, 1'700'000'000'000},
        {9'999'999'999, 9'999'999'999'000},
        {10'000'000'000, 10'000'000'000},
        {1'700'000'000'000, 1'700'000'000'000},
        {100'000'000'000'000, 100'000'000'000'000},
        {500'000'000'000'000, 500'000'000'000},
        {1'000'000'000'000'000, 1'000'000'000'000},
        {1'700'000'000'000'000'000ull, 1'700'000'000'000},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_tick_time(in), out) << in;
}

TEST(QuoteIntake, MergesRoundsKeepsHistoryAndFeedsCharts) {
    MarketSim sim;
    // The digits in the registry decide the rounding of quotes: with 5 digits, 1.234567 is stored
    // as 1.23457.
    records::SymbolMetadata eurusd;
    eurusd.symbol = "EUR/USD";
    eurusd.digits = 5;
    sim.registry->put_list({eurusd});
    auto m = sim.start();
    // The time is given in seconds here, and the stored quote must show it in milliseconds.
    m->update_quote(quote("EUR/USD", 1.234567, 1.3, 1'700'000'000));
    auto q = m->lookup_price("EUR/USD");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->bid, 1.23457);
    EXPECT_EQ(q->timestamp, 1'700'000'000'000u);
    // A zero bid keeps the last bid everywhere downstream.
    m->update_quote(quote("EUR/USD", 0, 1.4, 1'700'000'000'500));
    q = m->lookup_price("EUR/USD");
    EXPECT_EQ(q->bid, 1.23457);
    EXPECT_EQ(q->ask, 1.4);
    // Each quote feeds the chart once. The second push must hold the merged bid, 1.23457, and not
    // the raw 0, or the chart would drop to zero on a one-sided quote.
    ASSERT_EQ(sim.links->chart_pushes.size(), 2u);
    EXPECT_EQ(sim.links->chart_pushes[1].bid, 1.23457);
    EXPECT_EQ(sim.links->chart_pushes[1].time, 1'700'000'000'500u);
    m->set_watchlist({"EUR/USD"});
    auto view = m->market_state_view();
    // No ticker row yet: no lastPrices entry, the history is in the quote maps only.
    EXPECT_TRUE(view.last_prices.empty());
    // First quote with a zero bid stores 0.
    m->update_quote(quote("NEW", 0, 2, 1'700'000'000'000));
    EXPECT_EQ(m->lookup_price("NEW")->bid, 0);
    m->dispose();
}

TEST(QuoteIntake, HistoryDropsOneOldestValuePerTick) {
    MarketSim sim;
    auto m = sim.start();
    m->set_watchlist({"X"});
    TickerSnapshot row;
    row.symbol = "X";
    row.price = 1;
    // The state view lists a symbol only once it has a ticker row, so without this row at("X")
    // would throw.
    m->update_ticker(row);
    // Bids run from 1 to 51 and asks from 2 to 52. The limit is 50, so the 51st quote pushes out
    // the first pair: the oldest bid left is 2 and the newest ask is 52.
    for (int i = 1; i <= 51; ++i) m->update_quote(quote("X", i, i + 1, 1'700'000'000'000));
    auto ticks = m->market_state_view().last_prices.at("X");
    ASSERT_EQ(ticks.bid_ticks.size(), 50u);
    EXPECT_EQ(ticks.bid_ticks.front(), 2);
    EXPECT_EQ(ticks.ask_ticks.back(), 52);
    // Lowering the limit does not trim what is stored. The next quote adds one value and drops
    // one, so the length stays at 50 instead of falling to 10.
    m->set_max_history(10);
    m->update_quote(quote("X", 99, 100, 1'700'000'000'000));
    EXPECT_EQ(m->market_state_view().last_prices.at("X").bid_ticks.size(), 50u);
    m->dispose();
}

TEST(QuoteIntake, ZeroTimeTakesServerTimeOnlyWithHandle) {
    MarketSim sim;
    // Gives the shared clock a known server time, which the started manager below must fall back
    // on.
    time_utils::normalize_timestamp_ms(*sim.clock, 1'700'000'000'000);
    // Without the application handle a zero time stays zero and the chart gets nothing, although
    // the price itself is stored.
    auto bare = sim.make();
    bare->update_quote(quote("A", 1, 2, 0));
    EXPECT_EQ(bare->lookup_price("A")->timestamp, 0u);
    EXPECT_TRUE(sim.links->chart_pushes.empty());
    // This second manager shares the clock and links with the first; the handle is the difference
    // that makes it replace the zero time.
    auto m = sim.start();
    m->update_quote(quote("A", 1, 2, 0));
    EXPECT_EQ(m->lookup_price("A")->timestamp, 1'700'000'000'000u);
    bare->dispose();
    m->dispose();
}

TEST(QuoteIntake, MarketTimeUpdateOncePerSecondOfDistance) {
    MarketSim sim;
    auto m = sim.start();
    const std::uint64_t t = 1'700'000'000'000;
    // Distance is measured from the last reported time, in either direction. t is reported first;
    // t + 999 is too close; t + 1000 is exactly one second on and is reported; t - 2000 lies 3000
    // ms behind that and is reported too, but the clock does not go back and still reads t + 1000.
    m->update_quote(quote("A", 1, 2, t));
    m->update_quote(quote("A", 1, 2, t + 999));
    m->update_quote(quote("A", 1, 2, t + 1000));
    m->update_quote(quote("A", 1, 2, t - 2000));  // far behind: reported, clock stays
    EXPECT_EQ(sim.payloads("market_time_update"),
              (std::vector<std::string>{"1700000000000", "1700000001000", "1699999998000"}));
    EXPECT_EQ(time_utils::get_server_time_ms(*sim.clock), 1'700'000'001'000);
    m->dispose();
}

// The quotes of one read go in together: what they leave (prices, history,
// chart feed, the clock's updates, the page's next batch) is what the same
// quotes leave given one at a time, and a catalogue change of digits counts
// from the next batch on.
TEST(QuoteIntake, ABatchLeavesWhatTheSameQuotesOneAtATimeLeave) {
    const std::uint64_t t = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::vector<PriceTick> ticks;
    };
    // Each case aims at state carried from one quote to the next: rounding (1.1000049 becomes 1.1
    // at 5 digits), zero sides filled from an earlier quote in the same batch, per-symbol
    // histories when symbols alternate, and the one-second rule for time events, including a quote
    // with no time at all.
    const Case cases[] = {
        {"one symbol, newest wins", {quote("EUR/USD", 1.1000049, 1.2, t), quote("EUR/USD", 1.3, 1.4, t + 1)}},
        {"zero sides keep the last ones",
         {quote("EUR/USD", 1.1, 1.2, t), quote("EUR/USD", 0, 1.25, t + 2), quote("EUR/USD", 1.15, 0, t + 3)}},
        {"symbols interleaved, one met before the list, one not listed",
         {quote("GBPUSD", 1.27, 1.28, t), quote("EUR/USD", 1.1, 1.2, t), quote("UNLISTED", 5, 6, t),
          quote("GBPUSD", 1.26, 1.27, t + 5), quote("EUR/USD", 1.09, 1.1, t + 5)}},
        {"times a second apart either way and none",
         {quote("EUR/USD", 1.1, 1.2, t), quote("EUR/USD", 1.1, 1.2, t + 999), quote("EUR/USD", 1.1, 1.2, t + 1000),
          quote("GBPUSD", 1.2, 1.3, t - 2000), quote("GBPUSD", 1.2, 1.3, 0), quote("EUR/USD", 1.1, 1.2, t + 2500)}},
    };
    const std::vector<std::string> symbols{"EUR/USD", "GBPUSD", "UNLISTED"};
    for (const auto& c : cases) {
        struct Side {
            MarketSim sim;
            std::shared_ptr<MarketManager> m;
        };
        // Two complete simulations, so that clock, links, registry and events of one path cannot
        // leak into the other. Both get the same setup below; only the way the quotes are handed
        // over differs.
        Side one, batch;
        for (auto* side : {&one, &batch}) {
            records::SymbolMetadata eurusd;
            eurusd.symbol = "EUR/USD";
            eurusd.digits = 5;
            side->sim.registry->put_list({eurusd});
            side->m = side->sim.start();
            side->m->set_watchlist({"EUR/USD", "GBPUSD"});
            // A ticker row each, so the state view shows their histories.
            for (const auto* s : {"EUR/USD", "GBPUSD"}) {
                TickerSnapshot row;
                row.symbol = s;
                row.price = 1;
                row.timestamp = t;
                side->m->update_ticker(row);
            }
        }
        for (const auto& tick : c.ticks) one.m->update_quote(tick);
        auto ticks = c.ticks;
        batch.m->update_quotes(ticks);
        // UNLISTED is looked up as well: a symbol off the watchlist must still get its price from
        // a batch. In cases that never quote a symbol, both sides must agree that it has none.
        for (const auto& s : symbols) {
            const auto a = one.m->lookup_price(s), b = batch.m->lookup_price(s);
            ASSERT_EQ(a.has_value(), b.has_value()) << c.name << " " << s;
            if (a) {
                EXPECT_EQ(*a, *b) << c.name << " " << s;
            }
        }
        // Only the tick lists are taken from the view, keyed by symbol in a sorted map, so the
        // comparison does not depend on the order in which the view holds its rows.
        const auto history = [](const MarketManager& m) {
            std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> out;
            for (const auto& [s, state] : m.market_state_view().last_prices) out[s] = {state.bid_ticks, state.ask_ticks};
            return out;
        };
        EXPECT_EQ(history(*one.m), history(*batch.m)) << c.name;
        // Guards the comparison above, which two empty histories would also pass. EUR/USD and
        // GBPUSD have ticker rows, hence two entries.
        EXPECT_EQ(history(*batch.m).size(), 2u) << c.name;
        const auto pushes = [](FakeLinks& l) {
            std::vector<std::tuple<std::string, std::uint64_t, double>> out;
            for (const auto& p : l.chart_pushes) out.emplace_back(p.symbol, p.time, p.bid);
            return out;
        };
        EXPECT_EQ(pushes(*one.sim.links), pushes(*batch.sim.links)) << c.name;
        // The page's batch is sent by a timed task, and the manual runtime moves only when told
        // to. Without this step both payload lists would be empty and equal for the wrong reason,
        // which the last check of the group also rules out.
        for (auto* side : {&one, &batch}) side->sim.runtime->advance(16ms);
        EXPECT_EQ(one.sim.payloads("market_time_update"), batch.sim.payloads("market_time_update")) << c.name;
        EXPECT_EQ(one.sim.payloads("market_data_binary_batch"), batch.sim.payloads("market_data_binary_batch"))
            << c.name;
        EXPECT_FALSE(batch.sim.payloads("market_data_binary_batch").empty()) << c.name;

        // New digits for the symbol: the next batch rounds by them.
        records::SymbolMetadata two;
        two.symbol = "EUR/USD";
        two.digits = 2;
        // Only the batch side gets the new digits, as the comparison of the two sides is finished
        // by now.
        batch.sim.registry->put_list({two});
        // At 2 digits 1.23456 becomes 1.23 and 1.34567 becomes 1.35. In the last case t + 10 is
        // older than the newest EUR/USD quote, at t + 2500, and the prices are taken all the same.
        std::vector<PriceTick> next{quote("EUR/USD", 1.23456, 1.34567, t + 10)};
        batch.m->update_quotes(next);
        EXPECT_EQ(batch.m->lookup_price("EUR/USD")->bid, 1.23) << c.name;
        EXPECT_EQ(batch.m->lookup_price("EUR/USD")->ask, 1.35) << c.name;
        for (auto* side : {&one, &batch}) side->m->dispose();
    }
}

// Each case sends two rows for one symbol and checks the row left after the second, so it shows
// which zero fields mean "not given" and keep the earlier value, and which are stored as zero.
TEST(TickerIntake, MergeRules) {
    struct Case {
        const char* name;
        TickerSnapshot first, second;
        double price, change, volume, high;
    };
    // Mind the argument order: the percentage comes before the absolute change, and high comes
    // before volume.
    auto row = [](double price, double bid, double ask, double pct, double chg, double high, double vol) {
        TickerSnapshot r;
        r.symbol = "S";
        r.price = price;
        r.bid_price = bid;
        r.ask_price = ask;
        r.price_change_percent = pct;
        r.price_change = chg;
        r.high_price = high;
        r.volume = vol;
        r.timestamp = 1'700'000'000'000;
        return r;
    };
    // With no price, the middle of the two sides is used: (1.25 + 1.75) / 2 = 1.5. A missing
    // change is worked out from the percentage: 125 at 25 % gives 125 - 125 / 1.25 = 25. A row
    // without any price keeps the old price 10, volume 7 and high 12, and its 5 % gives 10 - 10 /
    // 1.05. Once a row has a price, its zero volume is stored, but a zero high still keeps 12.
    const Case cases[] = {
        {"mid of bid and ask", row(0, 1.25, 1.75, 0, 0, 0, 0), row(0, 1.25, 1.75, 0, 0, 0, 0), 1.5, 0, 0, 0},
        {"change from percent", row(125, 0, 0, 25, 0, 0, 0), row(125, 0, 0, 25, 0, 0, 0), 125, 25, 0, 0},
        {"statistics only keep volume and high", row(10, 0, 0, 0, 0, 12, 7), row(0, 0, 0, 5, 0, 0, 0), 10,
         10 - 10 / 1.05, 7, 12},
        {"zero high kept, zero volume stored", row(10, 0, 0, 0, 0, 12, 7), row(11, 0, 0, 0, 0, 0, 0), 11, 0, 0, 12},
    };
    for (const auto& c : cases) {
        MarketSim sim;
        auto m = sim.make();
        m->update_ticker(c.first);
        m->update_ticker(c.second);
        auto r = m->get_price("S");
        ASSERT_TRUE(r) << c.name;
        EXPECT_DOUBLE_EQ(r->price, c.price) << c.name;
        EXPECT_DOUBLE_EQ(r->price_change, c.change) << c.name;
        EXPECT_EQ(r->volume, c.volume) << c.name;
        EXPECT_EQ(r->high_price, c.high) << c.name;
        m->dispose();
    }
}

// A chart_tester_ key yields what follows its double underscore, which may be empty, and is
// returned whole if it has none. A tester_ key yields the part up to the next underscore, so
// tester_42_EURUSD gives 42. Keys with neither prefix pass through unchanged.
TEST(InstanceKey, ReducesToTheBacktestId) {
    const std::pair<const char*, const char*> cases[] = {
        {"chart_tester_x__42", "42"}, {"chart_tester_42", "chart_tester_42"}, {"chart_tester_x__", ""},
        {"tester_42_EURUSD", "42"},   {"tester_42", "42"},                   {"tester_", ""},
        {"demo_1", "demo_1"},
    };
    for (auto [key, id] : cases) EXPECT_EQ(reduce_instance_key(key), id) << key;
}

TEST(PriceLookup, BacktestInstancesSeeTheSimulatedMarket) {
    MarketSim sim;
    // The third value is the spread added to the bid to get the ask. Left out, it counts as
    // 0.0001, so the ask is 1.1 + 0.0001; for back-test 7 it is 0.5, giving 2.0 + 0.5 = 2.5.
    sim.links->backtests["42"] = BacktestQuote{1.1, 5000, std::nullopt};
    sim.links->backtests["7"] = BacktestQuote{2.0, 6000, 0.5};
    auto m = sim.make();
    m->update_quote(quote("EURUSD", 1.0, 1.2, 1'700'000'000'000));
    auto q = m->lookup_price("EURUSD", "tester_42_EURUSD");
    ASSERT_TRUE(q);
    EXPECT_DOUBLE_EQ(q->ask, 1.1 + 0.0001);
    EXPECT_EQ(q->bid_size, 1.0);
    EXPECT_EQ(q->timestamp, 5000u);
    // No quote or row exists for ANY. The back-test's price is returned under whatever symbol was
    // asked for, without checking the name.
    auto r = m->get_price("ANY", "chart_tester_x__7");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ask_price, 2.5);
    EXPECT_EQ(r->symbol, "ANY");
    // Unknown back-test: the live row; a live symbol without a row: nothing.
    EXPECT_EQ(m->lookup_price("EURUSD", "tester_9")->bid, 1.0);
    EXPECT_FALSE(m->get_price("EURUSD", "tester_9"));
    m->dispose();
}

TEST(ManagerLife, DisposeClearsPricesButKeepsWatchlistAndCatalogue) {
    MarketSim sim;
    auto m = sim.make();
    m->apply_symbol_config_snapshot(batch({symbol_config("A", "Forex")}), false);
    TickerSnapshot row;
    row.symbol = "B";
    row.price = 1;
    m->update_ticker(row);
    m->set_watchlist({"A"});
    EXPECT_TRUE(m->has_symbol("A"));  // digit count, no price yet... and a seeded row
    EXPECT_TRUE(m->has_symbol("B"));  // a row, no digit count
    EXPECT_FALSE(m->has_symbol("C"));
    m->dispose();
    EXPECT_FALSE(m->has_symbol("A"));
    EXPECT_FALSE(m->get_price("B"));
    // Updates that arrive after dispose must be dropped, otherwise a connector still delivering
    // would refill the maps that were just cleared.
    m->update_quote(quote("A", 1, 2, 1'700'000'000'000));
    m->update_ticker(row);
    EXPECT_FALSE(m->lookup_price("A"));
    EXPECT_FALSE(m->get_price("B"));
    EXPECT_EQ(m->get_watchlist(), std::vector<std::string>{"A"});
    EXPECT_EQ(m->catalogue_size(), 1u);
}

TEST(StatusEvents, NeedTheHandleAndKeepTheirKeyOrder) {
    MarketSim sim;
    auto m = sim.make();
    // Events sent before the handle is set are dropped, not queued: once the sink is attached,
    // only the later ones show up in it.
    m->emit_connection_status("early");
    m->emit_subscription_status(3, "binance");
    EXPECT_TRUE(sim.sink->events().empty());
    m->set_app_handle(sim.sink);
    m->emit_connection_status("Loading \"symbols\"");
    m->emit_subscription_status(12, "binance");
    // The status text is sent as a JSON string, so its inner quotes must come out escaped.
    EXPECT_EQ(sim.payloads("connection_status"), std::vector<std::string>{R"("Loading \"symbols\"")"});
    EXPECT_EQ(sim.payloads("subscription_status"),
              std::vector<std::string>{R"({"symbols_count":12,"provider":"binance","status":"subscribed"})"});
    m->dispose();
}

}  // namespace
}  // namespace zz::market::test
