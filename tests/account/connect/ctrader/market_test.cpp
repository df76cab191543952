// Spot events, daily trend bars, symbol details and lot conversion on a real
// market manager.
#include "fixture.hpp"

namespace zz::ctrader::test {
namespace {

TEST(CTraderSpots, QuotesTickersAndDailyStatistics) {
    Fixture f;
    f.symbols({{1, "EURUSD"}, {2, "GBPUSD"}});
    f.mono += 2s;
    f.feed(envelope(2131, Msg{}.v(3, 1).v(4, 112345).v(5, 112350).v(8, 1'700'000'000'000)));
    auto q = f.market->lookup_price("EURUSD");
    ASSERT_TRUE(q);
    EXPECT_DOUBLE_EQ(q->bid, 1.12345);
    EXPECT_DOUBLE_EQ(q->ask, 1.1235);
    auto t = f.market->get_price("EURUSD");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->price_change, 0.0);  // no previous close, no day bar yet

    // Only an ask: the bid keeps its last value.
    f.feed(envelope(2131, Msg{}.v(3, 1).v(5, 112400).v(8, 0)));
    q = f.market->lookup_price("EURUSD");
    EXPECT_DOUBLE_EQ(q->bid, 1.12345);
    EXPECT_DOUBLE_EQ(q->ask, 1.124);
    EXPECT_EQ(q->timestamp, f.wall);

    // Only an ask for a symbol without a bid yet: no quote at all.
    f.feed(envelope(2131, Msg{}.v(3, 2).v(5, 150000)));
    EXPECT_FALSE(f.market->lookup_price("GBPUSD"));

    // A day bar, then a session close: the change is against the previous close.
    Msg bar = Msg{}.v(4, 12).v(5, 100000).v(6, 500).v(8, 2000);
    f.feed(envelope(2131, Msg{}.v(3, 2).v(4, 101000).v(5, 101010).m(6, Msg{}.v(4, 1).v(5, 1)).m(6, bar)));
    auto d = f.service->daily_stats.get().at(2);
    EXPECT_DOUBLE_EQ(d.open, 1.005);
    EXPECT_DOUBLE_EQ(d.high, 1.02);
    EXPECT_DOUBLE_EQ(d.low, 1.0);
    EXPECT_DOUBLE_EQ(d.close, 1.01);  // the bid became the close
    f.mono += 2s;
    f.feed(envelope(2131, Msg{}.v(3, 2).v(4, 111100).v(7, 110000)));
    t = f.market->get_price("GBPUSD");
    ASSERT_TRUE(t);
    EXPECT_NEAR(t->price_change, 0.011, 1e-9);
    EXPECT_NEAR(t->price_change_percent, 1.0, 1e-9);
    EXPECT_DOUBLE_EQ(t->open_price, 1.005);
    EXPECT_DOUBLE_EQ(t->high_price, 1.111);

    // One ticker per second for the whole connection.
    f.mono += 300ms;
    f.feed(envelope(2131, Msg{}.v(3, 1).v(4, 113000).v(5, 113010).v(7, 100000)));
    EXPECT_EQ(f.market->get_price("EURUSD")->price_change, 0.0);
    EXPECT_DOUBLE_EQ(f.market->lookup_price("EURUSD")->bid, 1.13);

    // Unknown symbol ids leave the statistics alone.
    f.feed(envelope(2131, Msg{}.v(3, 77).v(4, 100000)));
    EXPECT_FALSE(f.service->daily_stats.get().contains(77));
}

TEST(CTraderTrendBars, DailyRepliesNearNowReplaceTheDay) {
    struct Case {
        const char* name;
        std::int64_t hours_ago;
        bool two_bars;
        bool replaced;
        double prev_close;
    };
    const std::vector<Case> cases = {
        {"35 hours ago", 35, false, true, 0.9}, {"37 hours ago", 37, false, false, 0.9},
        {"with the day before", 1, true, true, 1.2}};
    for (const auto& c : cases) {
        Fixture f;
        f.symbols({{1, "EURUSD"}});
        f.service->daily_stats.set({{1, DailyStats{.close = 5, .prev_close = 0.9}}});
        const std::uint64_t minutes = (f.wall - c.hours_ago * 3'600'000) / 60'000;
        Msg reply = Msg{}.v(6, 1);
        if (c.two_bars) reply.m(5, Msg{}.v(5, 110000).v(7, 10000).v(9, minutes - 1440));
        reply.m(5, Msg{}.v(5, 100000).v(6, 100).v(8, 300).v(9, minutes));
        f.feed(envelope(2138, reply, "daily"));
        auto d = f.service->daily_stats.get().at(1);
        EXPECT_EQ(d.close, c.replaced ? 1.0 : 5.0) << c.name;
        EXPECT_DOUBLE_EQ(d.prev_close, c.prev_close) << c.name;
        if (c.replaced) {
            EXPECT_DOUBLE_EQ(d.high, 1.003) << c.name;
        }
    }
}

Msg detail(std::uint64_t id) { return Msg{}.v(1, id).v(2, 5); }

TEST(CTraderSymbols, DetailsBecomeTheCatalogue) {
    Fixture f;
    f.symbols({{1, "EURUSD"}, {2, "BTCUSD"}, {3, "XAUUSD"}, {4, "BRENT"}, {5, "NAS100"}, {6, "AAPL"}, {7, "ETHUSD"}});
    f.feed(envelope(2113, Msg{}.m(3, Msg{}.v(1, 10).s(2, "EUR")).m(3, Msg{}.v(1, 11).s(2, "USD"))));
    f.service->symbol_assets_map.set({{1, {10, 11}}});
    f.service->symbol_category_map.set({{1, 100}, {7, 101}});
    f.service->category_class_map.set({{100, 200}, {101, 201}});
    f.service->asset_class_map.set({{200, "Forex"}, {201, "Cryptocurrency"}});
    Msg reply;
    reply.m(3, detail(1).v(10, 100000).v(30, 10'000'000).v(9, 5000000).v(11, 100).d(7, -1.5).d(8, 0.5).v(6, 5)
                   .v(27, 0x103).v(29, 2).v(31, 250'000'000));
    reply.m(3, detail(2).v(10, 1000).v(11, 100).v(15, 3).v(31, 1500));
    reply.m(3, detail(3).v(15, 1).v(31, 99));
    reply.m(3, detail(4));
    reply.m(3, detail(5));
    reply.m(3, detail(6));
    reply.m(3, detail(7));
    reply.m(3, detail(12345).v(2, 3));
    reply.m(3, Msg{}.v(2, 5));  // no id: skipped
    f.feed(envelope(2117, reply));
    struct Want {
        const char* name;
        const char* type;
        const char* path;
    };
    for (auto w : std::vector<Want>{{"EURUSD", "forex", "Forex\\EURUSD"},
                                    {"BTCUSD", "crypto", "Crypto\\BTCUSD"},
                                    {"XAUUSD", "forex", "Forex\\XAUUSD"},
                                    {"BRENT", "commodities", "Commodities\\BRENT"},
                                    {"NAS100", "indices", "Indices\\NAS100"},
                                    {"AAPL", "stocks", "Stocks\\AAPL"},
                                    {"ETHUSD", "forex", "Forex\\ETHUSD"},  // "currency" before "crypto"
                                    {"ID:12345", "stocks", "Stocks\\ID:12345"}}) {
        auto c = f.market->symbol_config(w.name);
        ASSERT_TRUE(c) << w.name;
        EXPECT_EQ(c->symbol_type, w.type) << w.name;
        EXPECT_EQ(c->path, w.path) << w.name;
    }
    auto eur = *f.market->symbol_config("EURUSD");
    EXPECT_EQ(eur.base_asset, "EUR");
    EXPECT_EQ(eur.quote_asset, "USD");
    EXPECT_EQ(eur.contract_size, 100000.0);
    EXPECT_DOUBLE_EQ(eur.tick_size, 0.00001);
    EXPECT_DOUBLE_EQ(eur.tick_value, 1.0);
    // In lots, as orders are checked: 1,000 units, 50,000 units.
    EXPECT_DOUBLE_EQ(eur.volume_min, 0.01);
    EXPECT_DOUBLE_EQ(eur.volume_max, 0.5);
    EXPECT_DOUBLE_EQ(eur.volume_step, 0.01);  // the minimum wins
    EXPECT_DOUBLE_EQ(eur.volume_limit, 0.5);
    EXPECT_EQ(eur.trade_mode, 3);
    EXPECT_EQ(eur.swap_mode, 2);
    EXPECT_EQ(eur.swap_long, -1.5);
    EXPECT_EQ(eur.swap_rollover_3days, 5);
    EXPECT_DOUBLE_EQ(eur.commission_per_lot, 2.5);
    EXPECT_EQ(eur.execution_mode, 2);
    EXPECT_EQ(eur.margin_initial, 1.0);
    auto btc = *f.market->symbol_config("BTCUSD");
    EXPECT_EQ(btc.base_asset, "");
    EXPECT_EQ(btc.quote_asset, "USD");
    EXPECT_EQ(btc.contract_size, 1000.0);
    EXPECT_DOUBLE_EQ(btc.volume_step, 0.01);
    EXPECT_DOUBLE_EQ(btc.volume_max, 0.0);  // none given: no maximum
    EXPECT_DOUBLE_EQ(btc.commission_percent, 0.015);
    EXPECT_EQ(btc.commission_per_lot, 0.0);
    EXPECT_EQ(f.market->symbol_config("XAUUSD")->commission_per_lot, 0.0);  // per million traded
    EXPECT_EQ(f.market->symbol_config("BRENT")->swap_rollover_3days, 3);
    EXPECT_FALSE(f.market->symbol_config("BRENT")->sessions);
    EXPECT_EQ(f.service->symbol_id_map.get().at(12345).name, "ID:12345");
    EXPECT_EQ(f.service->symbol_id_map.get().at(12345).digits, 3u);
    EXPECT_EQ(f.service->symbol_id_map.get().at(1).digits, 5u);

    // A second reply adds to the instrument table instead of replacing it.
    f.feed(envelope(2117, Msg{}.m(3, detail(1).v(2, 4))));
    EXPECT_TRUE(f.trade->instrument_table().get_instrument("BTCUSD"));
    EXPECT_TRUE(f.trade->instrument_table().get_instrument("EURUSD"));
}

TEST(CTraderSymbols, SchedulesBecomeDailySessions) {
    using Days = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
    struct Case {
        const char* name;
        const char* zone;  // nullptr: no zone field
        std::uint64_t wall;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
        Days days;
    };
    const std::uint64_t july = 1'751'328'000'000, january = 1'736'000'000'000;
    const std::vector<Case> cases = {
        {"utc hour", "UTC", july, {{3600, 7200}}, {{"1", {{"01:00", "02:00"}}}}},
        {"no zone is UTC", nullptr, july, {{3600, 7200}}, {{"1", {{"01:00", "02:00"}}}}},
        {"summer east", "E. Europe Standard Time", july, {{3600, 7200}}, {{"0", {{"22:00", "23:00"}}}}},
        {"winter east", "E. Europe Standard Time", january, {{3600, 7200}},
         {{"0", {{"23:00", "23:59"}}}, {"1", {{"00:00", "00:00"}}}}},
        {"a whole day", "UTC", july, {{0, 86400}}, {{"1", {{"00:00", "23:59"}}}, {"2", {{"00:00", "00:00"}}}}},
        {"days between are open", "UTC", july, {{3600, 4 * 86400 + 7200}},
         {{"1", {{"01:00", "23:59"}}},
          {"2", {{"00:00", "23:59"}}},
          {"3", {{"00:00", "23:59"}}},
          {"4", {{"00:00", "23:59"}}},
          {"5", {{"00:00", "02:00"}}}}},
        {"a week that wraps", "UTC", july, {{5 * 86400, 86400 + 60}},
         {{"6", {{"00:00", "23:59"}}},
          {"0", {{"00:00", "23:59"}}},
          {"1", {{"00:00", "23:59"}}},
          {"2", {{"00:00", "00:01"}}}}},
        {"near the 32-bit limit", "UTC", july, {{4'294'967'295u, 4'294'967'295u}}, {{"4", {{"06:28", "06:28"}}}}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.wall = c.wall;
        f.symbols({{1, "EURUSD"}});
        Msg d = detail(1);
        for (auto [s, e] : c.intervals) d.m(13, Msg{}.v(3, s).v(4, e));
        if (c.zone) d.s(26, c.zone);
        f.feed(envelope(2117, Msg{}.m(3, d)));
        auto config = f.market->symbol_config("EURUSD");
        ASSERT_TRUE(config && config->sessions) << c.name;
        Days got;
        for (const auto& [day, s] : *config->sessions) {
            EXPECT_EQ(s.quote, s.trade) << c.name;
            for (const auto& i : s.quote) got[day].push_back({i.start, i.end});
        }
        EXPECT_EQ(got, c.days) << c.name;
    }
}

TEST(CTraderSymbols, TimeZoneOffsets) {
    struct Case {
        const char* zone;
        int summer, winter;
    };
    for (auto c : std::vector<Case>{{"UTC", 0, 0},
                                    {"GMT Standard Time", 1, 0},
                                    {"Europe/Moscow", 3, 3},
                                    {"Russian Standard Time", 3, 2},
                                    {"America/New_York", 3, 2},
                                    {"FLE Standard Time", 3, 2}}) {
        EXPECT_EQ(broker_timezone_offset(c.zone, 7), c.summer) << c.zone;
        EXPECT_EQ(broker_timezone_offset(c.zone, 4), c.summer) << c.zone;
        EXPECT_EQ(broker_timezone_offset(c.zone, 11), c.winter) << c.zone;
        EXPECT_EQ(broker_timezone_offset(c.zone, 3), c.winter) << c.zone;
    }
}

TEST(CTraderLots, ConversionBothWays) {
    auto registry = market::process_symbol_registry();
    records::SymbolMetadata eur;
    eur.symbol = "LOTEURUSD";
    eur.contract_size = 100000;
    records::SymbolMetadata zero;
    zero.symbol = "LOTZERO";
    zero.contract_size = 0;
    records::SymbolMetadata nan;
    nan.symbol = "LOTNAN";
    nan.contract_size = std::nan("");
    records::SymbolMetadata oil;
    oil.symbol = "LOTXTIUSD";
    oil.contract_size = 100;
    records::SymbolMetadata doge;
    doge.symbol = "LOTDOGEUSD";
    doge.contract_size = 1000;
    records::SymbolMetadata gold;
    gold.symbol = "LOTGOLD";
    gold.contract_size = 100;
    gold.volume_step = 0.05;  // lots
    registry->put_list({eur, zero, nan, oil, doge, gold});
    struct ToVolume {
        const char* symbol;
        double lots;
        std::uint64_t volume;
    };
    for (auto c : std::vector<ToVolume>{{"EURUSD", 1.0, 10'000'000},
                                        {"XAUUSD", 0.5, 5000},
                                        {"btcusd", 0.25, 25},
                                        {"SOLUSD", 1, 100},
                                        // The catalogue's contract size as it stands, whatever the name.
                                        {"LOTXTIUSD", 1, 10'000},
                                        {"LOTDOGEUSD", 1, 100'000},
                                        {"LOTEURUSD", 1, 10'000'000},
                                        {"LOTEURUSD.r", 1, 10'000'000},
                                        {"LOTGOLD", 1, 10'000},
                                        {"EURUSD", -1, 0},
                                        {"EURUSD", std::nan(""), 0},
                                        {"EURUSD", 1e300, UINT64_MAX},
                                        {"LOTZERO", 1, 0},
                                        {"LOTNAN", 1, 0}}) {
        EXPECT_EQ(lots_to_ctrader_volume(c.symbol, c.lots), c.volume) << c.symbol << " " << c.lots;
    }
    struct ToLots {
        const char* symbol;
        std::uint64_t volume;
        double lots;
    };
    for (auto c : std::vector<ToLots>{{"EURUSD", 10'000'000, 1.0},
                                      {"EURUSD", 100'000, 0.01},
                                      {"EURUSD", 0, 0.0},
                                      {"XAUUSD", 1, 0.01},
                                      {"LOTEURUSD", 10'000'000, 1.0},
                                      {"LOTGOLD", 7'500, 0.75},
                                      {"LOTXTIUSD", 10'000, 1.0},
                                      {"LOTZERO", 100, 0.0},
                                      {"ID:9", 10'000'000, 1.0}}) {
        EXPECT_DOUBLE_EQ(ctrader_volume_to_lots(c.symbol, c.volume), c.lots) << c.symbol << " " << c.volume;
    }
}

// Real kinds of symbol with the lot sizes their details give (hundredths of a
// unit): every one converts with its own, whatever its name suggests.
TEST(CTraderLots, TheSymbolsOwnLotSize) {
    struct Case {
        const char* symbol;
        std::uint64_t lot_size;
        std::uint64_t step_volume;
        double lots;
        std::uint64_t volume;
    };
    for (const auto& c : std::vector<Case>{{"EURUSD", 10'000'000, 100'000, 1, 10'000'000},
                                           {"USDJPY", 10'000'000, 100'000, 0.1, 1'000'000},
                                           {"XAUUSD", 10'000, 100, 0.5, 5'000},
                                           {"XTIUSD", 10'000, 100, 1, 10'000},
                                           {"BTCUSD", 100, 1, 0.25, 25},
                                           {"DOGEUSD", 100'000, 1'000, 1, 100'000},
                                           {"US500", 100, 10, 2, 200}}) {
        const SymbolEntry entry{c.symbol, 2, c.lot_size, c.step_volume};
        EXPECT_EQ(lots_to_ctrader_volume(c.symbol, c.lots, &entry), c.volume) << c.symbol;
        EXPECT_DOUBLE_EQ(ctrader_volume_to_lots(c.symbol, c.volume, &entry), c.lots) << c.symbol;
        // The smallest step reads back as one step of lots.
        EXPECT_DOUBLE_EQ(ctrader_volume_to_lots(c.symbol, c.step_volume, &entry),
                         static_cast<double>(c.step_volume) / static_cast<double>(c.lot_size))
            << c.symbol;
    }
    // Details without a lot size fall back to the catalogue and the name.
    const SymbolEntry unknown{"XAGUSD", 3, 0, 0};
    EXPECT_EQ(lots_to_ctrader_volume("XAGUSD", 1, &unknown), 10'000u);
}

}  // namespace
}  // namespace zz::ctrader::test
