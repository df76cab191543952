// The 16 ms batch task driven by a hand-moved clock.
#include <fstream>

#include <nlohmann/json.hpp>

#include "market_sim.hpp"

namespace zz::market::test {
namespace {

// Drives a market manager through 16 ms cycles and checks the events it emits. Tests build a
// MarketSim, attach trade or link doubles, feed quotes or ticker rows, advance the clock, then
// read what was recorded under an event name. The binary event is a JSON array of byte values,
// which bytes_of turns into integers; inside it lie 29-byte quote records, then 21-byte position
// records, then one 33-byte account record. Slower work runs off the same clock: upkeep and ticker
// rows about once a second, conversion prices about every ten seconds.
std::vector<int> bytes_of(const std::string& payload) { return nlohmann::json::parse(payload).get<std::vector<int>>(); }

TEST(SymbolHash, IsDjb2OverTheBytes) {
    EXPECT_EQ(symbol_hash(""), 5381u);
    // From the seed 5381, each step multiplies by 33 and adds the byte: 'a' gives 177670, 'b'
    // 5863208 and 'c' 193485963.
    EXPECT_EQ(symbol_hash("abc"), 193485963u);
    // Bytes above 127 must be added as unsigned values. Read as a signed char, 0xC3 would add -61
    // instead of 195 and give another key.
    EXPECT_EQ(symbol_hash("\xC3\xA9"), (5381u * 33u + 0xC3u) * 33u + 0xA9u);
}

TEST(MarketBatch, OneQuoteWithoutTradeManagerIsTheGoldenPayload) {
    MarketSim sim;
    // Intake would scale a time of 1000 to milliseconds; a restored quote
    // keeps it, and the restored quotes go out in the first cycle.
    std::filesystem::create_directories(sim.config_dir());
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before start() can read it.
    std::ofstream(sim.config_dir() / "marketwatch.json")
        << R"({"watchlist":["abc"],"maxHistory":50,"lastUpdated":0,"lastPrices":{"abc":{"bid":1.5,"ask":2.5,)"
           R"("open":0,"high":0,"low":0,"change":0,"changePercent":0,"digits":0,"timestamp":1000,"type":"",)"
           R"("bidTicks":[],"askTicks":[]}}})";
    auto m = sim.start();
    sim.runtime->advance(16ms);
    const auto batches = sim.payloads("market_data_binary_batch");
    ASSERT_EQ(batches.size(), 1u);
    // Little-endian layout: tag 16, the hash of "abc" in four bytes (139 + 92 x 256 + 136 x 65536
    // + 11 x 16777216 = 193485963), bid 1.5 and ask 2.5 as doubles, then the time 232 + 3 x 256 =
    // 1000 in eight bytes.
    EXPECT_EQ(bytes_of(batches[0]), (std::vector<int>{16, 139, 92, 136, 11, 0, 0, 0, 0, 0, 0, 248, 63, 0, 0, 0, 0,
                                                      0, 0, 4, 64, 232, 3, 0, 0, 0, 0, 0, 0}));
    // Nothing new: no batch in the next cycle.
    sim.runtime->advance(16ms);
    EXPECT_EQ(sim.payloads("market_data_binary_batch").size(), 1u);
    m->dispose();
}

TEST(MarketBatch, PositionAndAccountRecordsFollowTheQuotes) {
    MarketSim sim;
    auto trade = sim.with_trade();
    // The symbol of p3 is watched but has no quote to price its profit at, so p3 must leave no
    // record.
    trade->open = {{"p1", "EURUSD", 50.0}, {"p2", "GBPUSD", 0.0}, {"p3", "NEVERQUOTED", 10.0}};
    // Profits follow the bid: 10 x 1.5 = 15 for p1 and 2 x 2.0 = 4 for p2.
    trade->profit_per_unit = {{"p1", 10.0}, {"p2", 2.0}, {"p3", 1.0}};
    trade->account_info = AccountView{"EUR", 1000.0, 1100.0, 900.0, 200.0};
    auto m = sim.start();
    m->set_watchlist({"EURUSD", "GBPUSD", "NEVERQUOTED"});
    m->update_quote(quote("EURUSD", 1.5, 1.6, 1'700'000'000'000));
    m->update_quote(quote("GBPUSD", 2.0, 2.1, 1'700'000'000'000));
    // Quotes of symbols outside the watchlist still start a batch.
    m->update_quote(quote("OTHER", 3.0, 3.1, 1'700'000'000'000));
    sim.runtime->advance(16ms);
    const auto batches = sim.payloads("market_data_binary_batch");
    ASSERT_EQ(batches.size(), 1u);
    auto b = bytes_of(batches.back());
    // Two watched quotes, two positions and the account make 58 + 42 + 33 = 133 bytes; OTHER adds
    // no record. This must be an ASSERT, since the fixed offsets below would read past the end of
    // a shorter batch.
    ASSERT_EQ(b.size(), 2 * 29u + 2 * 21u + 33u);
    std::string raw(b.begin(), b.end());
    auto f64_at = [&](std::size_t at) {
        double v;
        // Fields are packed without padding, so a double may start at an odd offset such as 63.
        // Copying the bytes avoids a misaligned read.
        std::memcpy(&v, raw.data() + at, 8);
        return v;
    };
    auto u32_at = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, raw.data() + at, 4);
        return v;
    };
    EXPECT_EQ(b[0], 16);
    EXPECT_EQ(b[29], 16);
    // Keyed by the hash of the position id, so the order of the position records does not matter.
    std::map<std::uint32_t, std::pair<double, double>> positions;
    // Records start at 58 and 79: a tag byte, four bytes of hash, then profit and percentage as
    // doubles.
    for (std::size_t at = 58; at < 58 + 42; at += 21) {
        EXPECT_EQ(b[at], 32);
        positions[u32_at(at + 1)] = {f64_at(at + 5), f64_at(at + 13)};
    }
    EXPECT_EQ(positions[symbol_hash("p1")], std::make_pair(15.0, 30.0));  // 15 / 50 margin x 100
    EXPECT_EQ(positions[symbol_hash("p2")], std::make_pair(4.0, 0.0));   // no margin: 0 %
    // The account record starts at 58 + 42 = 100. After its tag come balance, equity, free margin
    // and margin.
    EXPECT_EQ(b[100], 48);
    EXPECT_EQ(f64_at(101), 1000.0);
    EXPECT_EQ(f64_at(109), 1100.0);
    EXPECT_EQ(f64_at(117), 900.0);
    EXPECT_EQ(f64_at(125), 200.0);
    EXPECT_EQ(trade->last_currency, "EUR");
    m->dispose();
}

// A tick that lands while the batch is being written waits for the next
// one: the position's profit is taken at the quote its own batch carries.
TEST(MarketBatch, PositionProfitIsTakenAtTheBatchsQuote) {
    MarketSim sim;
    auto trade = sim.with_trade();
    trade->open = {{"p1", "EURUSD", 50.0}};
    trade->profit_per_unit = {{"p1", 10.0}};
    auto m = sim.start();
    m->set_watchlist({"EURUSD"});
    m->update_quote(quote("EURUSD", 1.5, 1.6, 1'700'000'000'000));
    bool landed = false;
    // Runs while the manager reads the trade side for a batch. It calls back into the manager, so
    // a lock held across that read and also needed by update_quote would hang the test.
    trade->while_reading = [&] {
        // Only the first read lands the tick. Without this, later reads would push it again and
        // could start further batches.
        if (std::exchange(landed, true)) return;
        m->update_quote(quote("EURUSD", 1.75, 1.85, 1'700'000'000'100));
    };
    sim.runtime->advance(16ms);
    sim.runtime->advance(16ms);
    const auto batches = sim.payloads("market_data_binary_batch");
    ASSERT_EQ(batches.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto b = bytes_of(batches[i]);
        // No account_info is set here, so a batch is one quote and one position, without the
        // account record.
        ASSERT_EQ(b.size(), 29u + 21u) << "batch " << i;
        std::string raw(b.begin(), b.end());
        auto f64_at = [&](std::size_t at) {
            double v;
            std::memcpy(&v, raw.data() + at, 8);
            return v;
        };
        ASSERT_EQ(b[0], 16);
        ASSERT_EQ(b[29], 32);
        const double bid = f64_at(5);
        EXPECT_EQ(bid, i == 0 ? 1.5 : 1.75) << "batch " << i;
        // Expected profits are 15 in the first batch and 17.5 in the second. Both prices are exact
        // in binary, so plain equality holds.
        EXPECT_EQ(f64_at(29 + 5), 10.0 * bid) << "batch " << i << ": profit at another price than the quote beside it";
    }
    m->dispose();
}

// A broker that sends only balances: equity is the balance plus the open
// profit of this very batch, free margin the equity less the margin held;
// figures the venue reports are sent as they are.
TEST(MarketBatch, AccountFromBalancesFollowsTheOpenProfit) {
    struct Case {
        const char* name;
        bool from_balance;
        double equity, free_margin;
    };
    // With balances only, equity is 1000 + 15 + 4 = 1019 and free margin 1019 - 200 = 819. The
    // second case keeps 1100 and 900 although the open profit is 19.
    const Case cases[] = {{"balances only", true, 1000.0 + 15.0 + 4.0, 1019.0 - 200.0},
                          {"venue's own figures", false, 1100.0, 900.0}};
    for (const auto& c : cases) {
        MarketSim sim;
        auto trade = sim.with_trade();
        trade->open = {{"p1", "EURUSD", 50.0}, {"p2", "GBPUSD", 0.0}};
        trade->profit_per_unit = {{"p1", 10.0}, {"p2", 2.0}};
        // Both cases carry the same equity and free margin, so from_balance alone decides whether
        // 1100 and 900 are sent or replaced.
        AccountView a{"USD", 1000.0, 1100.0, 900.0, 200.0};
        a.from_balance = c.from_balance;
        trade->account_info = a;
        auto m = sim.start();
        m->set_watchlist({"EURUSD", "GBPUSD"});
        m->update_quote(quote("EURUSD", 1.5, 1.6, 1'700'000'000'000));
        m->update_quote(quote("GBPUSD", 2.0, 2.1, 1'700'000'000'000));
        sim.runtime->advance(16ms);
        const auto batches = sim.payloads("market_data_binary_batch");
        ASSERT_EQ(batches.size(), 1u) << c.name;
        auto b = bytes_of(batches.back());
        ASSERT_EQ(b.size(), 2 * 29u + 2 * 21u + 33u) << c.name;
        std::string raw(b.begin(), b.end());
        auto f64_at = [&](std::size_t at) {
            double v;
            std::memcpy(&v, raw.data() + at, 8);
            return v;
        };
        EXPECT_EQ(b[100], 48) << c.name;
        EXPECT_EQ(f64_at(101), 1000.0) << c.name;
        EXPECT_EQ(f64_at(109), c.equity) << c.name;
        EXPECT_EQ(f64_at(117), c.free_margin) << c.name;
        EXPECT_EQ(f64_at(125), 200.0) << c.name;
        m->dispose();
    }
}

TEST(MarketBatch, TickerRowsGoOncePerSecondNewestPerSymbol) {
    MarketSim sim;
    auto m = sim.start();
    m->set_watchlist({"EURUSD"});
    TickerSnapshot row;
    row.symbol = "EURUSD";
    row.price = 1.1;
    row.timestamp = 1'700'000'000'000;
    m->update_ticker(row);
    sim.runtime->advance(16ms);
    row.price = 1.2;
    // JSON has no NaN, so the volume must arrive as null in the payload below.
    row.volume = std::numeric_limits<double>::quiet_NaN();
    row.timestamp += 500;
    m->update_ticker(row);
    TickerSnapshot outside = row;
    outside.symbol = "NOTWATCHED";
    m->update_ticker(outside);
    // 976 ms have passed in total, or 61 cycles, so the second is not yet up.
    sim.runtime->advance(960ms);
    EXPECT_TRUE(sim.payloads("market_data_batch").empty());
    // This brings the total to 1024 ms, past the one-second mark.
    sim.runtime->advance(48ms);
    const auto sent = sim.payloads("market_data_batch");
    ASSERT_EQ(sent.size(), 1u);
    // One row only: the price of 1.2 replaced 1.1 before it was sent, and NOTWATCHED is left out.
    // The outer timestamp equals that of the row.
    EXPECT_EQ(sent[0],
              R"({"tickers":[{"symbol":"EURUSD","price":1.2,"bid_price":0.0,"ask_price":0.0,)"
              R"("price_change_percent":0.0,"price_change":0.0,"open_price":0.0,"high_price":0.0,"low_price":0.0,)"
              R"("volume":null,"timestamp":1700000000500,"market_type":null}],"timestamp":1700000000500})");
    // Sending clears the pending rows, so two more seconds without an update add no event.
    sim.runtime->advance(2000ms);
    EXPECT_EQ(sim.payloads("market_data_batch").size(), 1u);
    m->dispose();
}

TEST(MarketBatch, StatisticsWithoutAnyPriceAreNotShownAsPriceZero) {
    MarketSim sim;
    auto m = sim.start();
    m->set_watchlist({"EURUSD"});
    TickerSnapshot stats;
    stats.symbol = "EURUSD";
    stats.price_change_percent = 0.5;
    stats.high_price = 1.2;
    stats.timestamp = 1'700'000'000'000;
    m->update_ticker(stats);
    // Long enough to pass a one-second send, so an empty result means the row was held back rather
    // than not yet due.
    sim.runtime->advance(1100ms);
    EXPECT_TRUE(sim.payloads("market_data_batch").empty());
    TickerSnapshot priced = stats;
    priced.price = 1.1;
    priced.timestamp += 1000;
    m->update_ticker(priced);
    sim.runtime->advance(1100ms);
    const auto sent = sim.payloads("market_data_batch");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("price":1.1,)"), std::string::npos) << sent[0];
    m->dispose();
}

TEST(MarketBatch, EmptyWatchlistDropsPendingPricesEveryCycle) {
    MarketSim sim;
    auto m = sim.start();
    m->update_quote(quote("EURUSD", 1.1, 1.2, 1'700'000'000'000));
    // This cycle runs with an empty watchlist and must discard the waiting quote. If it were kept,
    // listing EURUSD afterwards would send an old price.
    sim.runtime->advance(16ms);
    m->set_watchlist({"EURUSD"});
    sim.runtime->advance(2000ms);
    EXPECT_TRUE(sim.payloads("market_data_binary_batch").empty());
    EXPECT_TRUE(sim.payloads("market_data_batch").empty());
    m->dispose();
}

// Each cycle sends the newest quote of each listed symbol that changed since
// the last one, whether the symbol was first met before or after it was
// listed, and nothing of a symbol once it leaves the list.
TEST(MarketBatch, EachCycleSendsTheListedSymbolsThatChangedSinceTheLast) {
    MarketSim sim;
    auto m = sim.start();
    m->update_quote(quote("EARLY", 1.0, 1.1, 1'700'000'000'000));  // met before it is listed
    m->set_watchlist({"EURUSD", "EARLY"});
    m->update_quote(quote("EURUSD", 1.1, 1.2, 1'700'000'000'000));
    m->update_quote(quote("EURUSD", 1.3, 1.4, 1'700'000'000'001));
    m->update_quote(quote("LATE", 2.0, 2.1, 1'700'000'000'000));  // met after, not listed
    sim.runtime->advance(16ms);
    const auto records = [&](std::size_t i) {
        // at() throws when batch i was never sent, which fails the test instead of reading beyond
        // the list.
        const auto b = bytes_of(sim.payloads("market_data_binary_batch").at(i));
        std::map<std::uint32_t, double> bids;
        // Without a trade double the batch holds quote records alone, so the walk can go in steps
        // of 29 bytes. The map makes record order irrelevant.
        for (std::size_t at = 0; at + 29 <= b.size(); at += 29) {
            std::string raw(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 29);
            EXPECT_EQ(raw[0], 16);
            std::uint32_t key;
            double bid;
            std::memcpy(&key, raw.data() + 1, 4);
            std::memcpy(&bid, raw.data() + 5, 8);
            bids[key] = bid;
        }
        return bids;
    };
    // EURUSD shows 1.3, not the 1.1 it replaced within the same cycle, and the unlisted LATE is
    // absent.
    EXPECT_EQ(records(0), (std::map<std::uint32_t, double>{{symbol_hash("EURUSD"), 1.3}, {symbol_hash("EARLY"), 1.0}}));
    // Only EARLY changed.
    m->update_quote(quote("EARLY", 1.05, 1.15, 1'700'000'000'002));
    sim.runtime->advance(16ms);
    EXPECT_EQ(records(1), (std::map<std::uint32_t, double>{{symbol_hash("EARLY"), 1.05}}));
    // A new list: LATE in, EURUSD out.
    m->set_watchlist({"LATE", "EARLY"});
    m->update_quote(quote("EURUSD", 1.5, 1.6, 1'700'000'000'003));
    m->update_quote(quote("LATE", 2.2, 2.3, 1'700'000'000'003));
    sim.runtime->advance(16ms);
    // EARLY is still listed but has not changed since the second batch. EURUSD changed after it
    // left the list, so neither appears.
    EXPECT_EQ(records(2), (std::map<std::uint32_t, double>{{symbol_hash("LATE"), 2.2}}));
    m->dispose();
}

TEST(MarketBatch, ConversionPricesEveryTenSeconds) {
    MarketSim sim;
    auto trade = sim.with_trade();
    sim.with_ctrader();
    trade->account_info = AccountView{"USD", 0, 0, 0, 0};
    // An order in EURJPY settles in JPY while the account is in USD, so USDJPY is needed for
    // conversion although nobody watches it.
    trade->orders = {"EURJPY"};
    records::SymbolMetadata usdjpy;
    usdjpy.symbol = "USDJPY";
    usdjpy.quote_asset = "JPY";
    usdjpy.digits = 3;
    records::SymbolMetadata eurjpy;
    eurjpy.symbol = "EURJPY";
    eurjpy.quote_asset = "JPY";
    sim.registry->put_list({usdjpy, eurjpy});
    auto m = sim.start();
    // 63 cycles of 16 ms, the first whole number of cycles past one second, so upkeep has run by
    // now.
    sim.runtime->advance(1008ms);
    ASSERT_EQ(m->extra_subscriptions(), std::vector<std::string>{"USDJPY"});
    // An infinite price cannot be written in JSON either; the bid must become null while the ask
    // of 150.5 still goes out.
    m->update_quote(quote("USDJPY", std::numeric_limits<double>::infinity(), 150.5, 1'700'000'000'000));
    // The total is 9008 ms here, short of ten seconds. The next advance takes it to 10008 ms and
    // the prices are due.
    sim.runtime->advance(8000ms);
    EXPECT_TRUE(sim.payloads("backend_only_prices").empty());
    sim.runtime->advance(1000ms);
    EXPECT_EQ(sim.payloads("backend_only_prices"),
              std::vector<std::string>{R"({"prices":{"USDJPY":{"bid":null,"ask":150.5}}})"});
    m->dispose();
}

TEST(MarketBatch, UpkeepAddsTradedSymbolsOnceAndAsksBothLinks) {
    MarketSim sim;
    auto trade = sim.with_trade();
    auto tcp = sim.with_tcp();
    auto ct = sim.with_ctrader();
    auto m = sim.start();
    m->set_watchlist({"EURUSD"});
    trade->open = {{"p1", "XAUUSD", 0}};
    trade->orders = {"XAUUSD", "EURUSD"};
    sim.runtime->advance(1008ms);
    EXPECT_EQ(m->get_watchlist(), (std::vector<std::string>{"EURUSD", "XAUUSD"}));
    EXPECT_EQ(sim.payloads("watchlist_updated").back(), R"(["EURUSD","XAUUSD"])");
    // XAUUSD is both an open position and an order. The watchlist takes it once, while the
    // subscribe call names it twice; EURUSD is already watched and is not asked for again.
    const LinkCall expected{"subscribe", {"XAUUSD", "XAUUSD"}};
    EXPECT_EQ(tcp->calls().back(), expected);
    EXPECT_EQ(ct->calls().back(), expected);
    // Nothing more to add: the next upkeep sends nothing.
    const auto before = tcp->calls().size();
    sim.runtime->advance(1000ms);
    EXPECT_EQ(tcp->calls().size(), before);
    m->dispose();
}

TEST(MarketBatch, StopsAfterDisposeAndWhenTheManagerIsGone) {
    MarketSim sim;
    auto m = sim.start();
    m->set_watchlist({"EURUSD"});
    m->dispose();
    // Arrives after dispose and must be ignored, although the clock still passes six cycles.
    m->update_quote(quote("EURUSD", 1, 2, 1'700'000'000'000));
    sim.runtime->advance(100ms);
    EXPECT_TRUE(sim.payloads("market_data_binary_batch").empty());
    auto other = sim.start();
    // This manager is dropped without dispose. The repeating task must not own it, or the weak
    // pointer would never expire.
    std::weak_ptr<MarketManager> weak = other;
    other.reset();
    sim.runtime->advance(100ms);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zz::market::test
