// Prices from pip and point distances.
#include "account/manager/order_price.hpp"
#include "market_sim.hpp"

namespace zz::market::test {
namespace {

// Checks how pip and point distances become prices, first as pure arithmetic per symbol name and
// then against a simulated market. The market tests put ticker rows into a manager, and the
// resolvers read their base price from those rows unless the caller passes one. Stops and targets,
// entry prices and error texts are then compared with hand-worked figures.
TEST(PipSize, ByName) {
    const std::pair<const char*, double> cases[] = {
        {"EURUSD", 0.00001}, {"USDJPY", 0.001}, {"XAUUSD", 0.01}, {"XAGUSD", 0.001}, {"BTCUSD", 1.0},
        {"ETHUSD", 0.1},     {"us30", 0.1},     {"XTIUSD", 0.01}, {"UKOIL", 0.01},   {"XAUJPY", 0.001},
        {"BTCJPY", 0.001},   {"ETHBTC", 1.0},   {"USOIL", 0.01},  {"US30.cash", 0.00001},
    };
    for (auto [s, size] : cases) EXPECT_EQ(pip_size(s), size) << s;
    EXPECT_DOUBLE_EQ(pips_to_price("EURUSD", "pips", 20), 0.002);
    EXPECT_DOUBLE_EQ(pips_to_price("EURUSD", "points", 20), 0.0002);
    EXPECT_DOUBLE_EQ(pips_to_price("USDJPY", "pips", 20), 0.2);
    EXPECT_DOUBLE_EQ(pips_to_price("BTCUSD", "pips", 20), 20.0);
}

// The destructor disposes the manager while the sim it was made from is still alive, since members
// are destroyed after the destructor body.
struct Priced {
    MarketSim sim;
    std::shared_ptr<MarketManager> m = sim.make();
    void row(std::string symbol, double price, double bid, double ask) {
        TickerSnapshot r;
        r.symbol = std::move(symbol);
        r.price = price;
        r.bid_price = bid;
        r.ask_price = ask;
        r.timestamp = 1'700'000'000'000;
        m->update_ticker(r);
    }
    ~Priced() { m->dispose(); }
};

TEST(OrderPrice, StopsAndTargetsFromDistances) {
    Priced p;
    p.row("EURUSD", 1.1, 1.0998, 1.1);
    // The base for a buy is 1.1, not the bid of 1.0998: 1.1 - 20 * 0.0001 = 1.0980 and 1.1 + 40 *
    // 0.0001 = 1.1040.
    auto [sl, tp] = resolve_sl_tp_prices(*p.m, "EURUSD", "Buy", 20, 40, "pips", "pips", std::nullopt);
    EXPECT_NEAR(*sl, 1.0980, 1e-12);
    EXPECT_NEAR(*tp, 1.1040, 1e-12);
    // A 0.002 distance below a 0.0005 base stops at the floor.
    auto [sl2, tp2] = resolve_sl_tp_prices(*p.m, "EURUSD", "sell", 1.2, 20, std::nullopt, "pips", 0.0005);
    EXPECT_EQ(*sl2, 1.2);  // no unit: as given
    EXPECT_EQ(*tp2, 0.0001);
    // With no row and no base passed in, a distance in pips comes back unconverted, and an absent
    // target stays absent.
    auto [sl3, tp3] = resolve_sl_tp_prices(*p.m, "NOPRICE", "buy", 10, std::nullopt, "pips", std::nullopt, std::nullopt);
    EXPECT_EQ(*sl3, 10);
    EXPECT_FALSE(tp3);
}

TEST(OrderPrice, EntryPrices) {
    Priced p;
    p.row("EURUSD", 1.1, 0, 1.1);
    p.row("LASTONLY", 2.0, 0, 0);
    p.row("NONE", 0, 0, 0);
    struct Case {
        const char* type;
        const char* side;
        double expected;
    };
    // Ten pips are 0.0010 here. A limit buy and a stop sell lie below the market, a stop buy and a
    // limit sell above it, and an unknown type returns the number as given.
    const Case cases[] = {{"LIMIT", "buy", 1.0990}, {"STOP", "sell", 1.0990}, {"STOP", "long", 1.1010},
                          {"LIMIT", "SELL", 1.1010}, {"OTHER", "buy", 10}};
    for (const auto& c : cases) {
        auto r = resolve_order_price(*p.m, "EURUSD", c.type, c.side, 10, "pips");
        ASSERT_TRUE(r && *r) << c.type << c.side;
        EXPECT_NEAR(**r, c.expected, 1e-12) << c.type << c.side;
    }
    auto market = resolve_order_price(*p.m, "EURUSD", "MARKET", "buy", std::nullopt, std::nullopt);
    ASSERT_TRUE(market);
    EXPECT_FALSE(*market);
    // The type is matched with its case: "MARKET" without a price succeeds with an empty value,
    // while "market" is an error.
    EXPECT_EQ(resolve_order_price(*p.m, "EURUSD", "market", "buy", std::nullopt, std::nullopt).error(),
              "❌ market orders require a price.");
    EXPECT_EQ(**resolve_order_price(*p.m, "EURUSD", "LIMIT", "buy", -3, std::nullopt), -3);  // raw, not floored
    EXPECT_EQ(**resolve_order_price(*p.m, "EURUSD", "LIMIT", "sell", 1e9, "pips"), 1.1 + 1e9 * 0.0001);
    // 1.1 minus 100000 would be negative, so the result is held at 0.0001.
    EXPECT_EQ(**resolve_order_price(*p.m, "EURUSD", "LIMIT", "buy", 1e9, "pips"), 0.0001);
    EXPECT_EQ(**resolve_order_price(*p.m, "lastonly", "LIMIT", "buy", 0, "pips"), 2.0);
    // The row exists, but a row of zeros counts as no price.
    EXPECT_EQ(resolve_order_price(*p.m, "NONE", "LIMIT", "buy", 1, "pips").error(),
              "❌ No live market data for NONE to compute price offset.");
    p.row("eurusd.m", 1.0, 1.0, 1.0);
    EXPECT_FALSE(reference_price(*p.m, "eurusd.m"));  // looked up upper-cased
}

}  // namespace
}  // namespace zz::market::test
