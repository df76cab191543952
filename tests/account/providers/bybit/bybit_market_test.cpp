// Bybit public topics at a fixed clock: the subscription texts, which
// classifier takes a push, and what the parsers read from it.
#include <gtest/gtest.h>

#include "account/providers/bybit/bybit_fixture.hpp"

namespace zz::providers::bybit {
namespace {

using namespace test;

// Joins n quoted topics, pattern plus symbol, taken from bybit_symbols() at indexes first to first
// + n - 1. The comma goes in once out holds text, so none leads. Nothing checks the index: first +
// n must not pass the list's size.
std::string topics(const char* pattern, std::size_t first, std::size_t n) {
    std::string out;
    for (std::size_t i = first; i < first + n; ++i)
        out += (out.empty() ? "\"" : ",\"") + std::string(pattern) + bybit_symbols()[i] + "\"";
    return out;
}

TEST(BybitSubscription, FifteenRequestsOfTenTopicsWhateverIsWatched) {
    auto h = handler();
    const auto texts = h.build_market_subscription({"EURUSD", "XAUUSD"});
    // Both sizes are asserted first because the loop below reads symbols up to index 49 and texts
    // up to index 14; a shorter list would be read past its end. Fifty symbols under three
    // patterns make 150 topics, ten to a request.
    ASSERT_EQ(bybit_symbols().size(), 50u);
    ASSERT_EQ(texts.size(), 15u);
    EXPECT_EQ(texts, h.build_market_subscription({}));
    // The order is part of the check: i / 5 picks the pattern, so five ticker requests come first,
    // then five for trades and five for the book.
    const char* patterns[] = {"tickers.", "publicTrade.", "orderbook.1."};
    // For i = 7, 7 / 5 = 1 picks publicTrade. and (7 % 5) * 10 = 20 starts at the symbol with
    // index 20. The comparison is on exact text, so key order and spacing count too.
    for (std::size_t i = 0; i < 15; ++i)
        EXPECT_EQ(texts[i], "{\"args\":[" + topics(patterns[i / 5], (i % 5) * 10, 10) + "],\"op\":\"subscribe\"}")
            << i;
    // The loop takes its symbols from bybit_symbols(), so a reordered list could still pass it.
    // These literals pin the actual order.
    EXPECT_TRUE(texts[0].starts_with(R"({"args":["tickers.BTCUSDT","tickers.ETHUSDT")"));
    EXPECT_NE(texts[0].find("tickers.MATICUSDT\"]"), std::string::npos);
    EXPECT_TRUE(texts[5].starts_with(R"({"args":["publicTrade.BTCUSDT")"));
    // Request 14 starts at (14 % 5) * 10 = 40, so RUNEUSDT must have index 40 and, by the next
    // check, FTMUSDT index 49.
    EXPECT_TRUE(texts[14].starts_with(R"({"args":["orderbook.1.RUNEUSDT")"));
    EXPECT_NE(texts[14].find("orderbook.1.FTMUSDT\"]"), std::string::npos);
}

struct ClassCase {
    const char* msg;
    bool ticker, trade, depth, trading, control;
};

TEST(BybitClassifiers, Table) {
    auto h = handler();
    // The dot decides the public topics: "publicTrade." is enough, "publicTrade" is not, while
    // order must match whole. Without a text topic, a push with cs, lastPrice, symbol and
    // price24hPcnt is still a ticker, and dropping the last of these undoes it. A successful auth
    // reply is claimed twice, as trading and as control.
    const ClassCase cases[] = {
        {R"({"topic":"tickers.BTCUSDT","data":{}})", true, false, false, false, false},
        {R"({"topic":"tickers","data":{}})", false, false, false, false, false},
        {R"({"cs":1,"data":{"lastPrice":"1","symbol":"A","price24hPcnt":"0"}})", true, false, false, false, false},
        {R"({"cs":1,"data":{"lastPrice":"1","symbol":"A"}})", false, false, false, false, false},
        {R"({"topic":5,"cs":1,"data":{"lastPrice":"1","symbol":"A","price24hPcnt":"0"}})", true, false, false,
         false, false},
        {R"({"topic":"publicTrade.BTCUSDT","data":[]})", false, true, false, false, false},
        {R"({"topic":"publicTrade."})", false, true, false, false, false},
        {R"({"topic":"publicTrade"})", false, false, false, false, false},
        {R"({"topic":"orderbook.1.BTCUSDT"})", false, false, true, false, false},
        {R"({"topic":"orderbook"})", false, false, false, false, false},
        {R"({"topic":"order","data":[]})", false, false, false, true, false},
        {R"({"topic":"orders","data":[]})", false, false, false, false, false},
        {R"({"topic":"execution","op":"pong"})", false, false, false, true, false},
        {R"({"op":"pong"})", false, false, false, true, false},
        {R"({"op":"auth","success":true})", false, false, false, true, true},
        {R"({"op":"auth"})", false, false, false, true, false},
        {R"({"op":"unsubscribe","success":true})", false, false, false, false, true},
        {R"([{"topic":"order"}])", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const Json m = J(c.msg);
        EXPECT_EQ(h.is_ticker(m), c.ticker) << c.msg;
        EXPECT_EQ(h.is_trade(m), c.trade) << c.msg;
        EXPECT_EQ(h.is_depth(m), c.depth) << c.msg;
        EXPECT_EQ(h.is_trading_message(m), c.trading) << c.msg;
        EXPECT_EQ(h.is_control_reply(m), c.control) << c.msg;
    }
}

struct TickerCase {
    const char* name;
    const char* msg;
    std::optional<records::TickerSnapshot> want;
};

// Builds the expected snapshot. price_change is worked out as last - open, but pct is taken as
// given and in percent, so a push's "0.25" is written 25. Fields not set here keep their defaults,
// and comparing whole snapshots checks those too.
records::TickerSnapshot row(const char* symbol, double last, double open, double pct, double high, double low,
                            double volume, std::uint64_t ts) {
    records::TickerSnapshot t;
    t.symbol = symbol;
    t.market_type = "Crypto";
    t.price = last;
    t.price_change_percent = pct;
    t.price_change = last - open;
    t.open_price = open;
    t.high_price = high;
    t.low_price = low;
    t.volume = volume;
    t.timestamp = ts;
    return t;
}

TEST(BybitTicker, Table) {
    // A missing high, low or open takes the last price, and a missing open so makes the change 0.
    // cs gives the time when ts is absent; a ts that is there but is text goes to the clock, even
    // with cs beside it. The ETHUSDT row has a change of 2 with -25 percent, so the percentage is
    // read, not computed.
    const TickerCase cases[] = {
        {"fallbacks", R"({"topic":"tickers.BTCUSDT","ts":42,"data":{"symbol":"BTCUSDT","lastPrice":"100",
            "prevPrice24h":"80","price24hPcnt":"0.25"}})",
         row("BTCUSDT", 100, 80, 25, 100, 100, 0, 42)},
        {"every field", R"({"topic":"tickers.ETHUSDT","ts":7,"data":{"symbol":"ETHUSDT","lastPrice":"10",
            "prevPrice24h":"8","price24hPcnt":"-0.25","highPrice24h":"12","lowPrice24h":"7","volume24h":"3.5"}})",
         row("ETHUSDT", 10, 8, -25, 12, 7, 3.5, 7)},
        {"symbol from the topic", R"({"topic":"tickers.BTCUSDT","ts":42,"data":{"lastPrice":"100"}})",
         row("BTCUSDT", 100, 100, 0, 100, 100, 0, 42)},
        {"bad topic", R"({"topic":"ticker.BTCUSDT","data":{"lastPrice":"100"}})", std::nullopt},
        {"no symbol, no topic", R"({"data":{"lastPrice":"100"}})", std::nullopt},
        {"non-text symbol", R"({"topic":"tickers.X","data":{"symbol":5,"lastPrice":"100"}})", std::nullopt},
        {"number last price", R"({"topic":"tickers.X","data":{"symbol":"X","lastPrice":100}})", std::nullopt},
        {"time from cs", R"({"topic":"tickers.X","cs":5,"data":{"symbol":"X","lastPrice":"1"}})",
         row("X", 1, 1, 0, 1, 1, 0, 5)},
        {"unusable ts is now", R"({"topic":"tickers.X","ts":"9","cs":5,"data":{"symbol":"X","lastPrice":"1"}})",
         row("X", 1, 1, 0, 1, 1, 0, kNow)},
        {"no data", R"({"topic":"tickers.X"})", std::nullopt},
        {"data not an object", R"({"topic":"tickers.X","data":[1]})", std::nullopt},
    };
    for (const auto& c : cases) {
        // A handler remembers a symbol's last view, and rows share symbols such as BTCUSDT and X,
        // so a handler per row keeps them independent.
        auto h = handler();
        EXPECT_EQ(h.parse_ticker(J(c.msg)), c.want) << c.name;
    }
}

TEST(BybitTicker, DeltaIsReadOverTheSymbolsLastView) {
    auto h = handler();
    ASSERT_TRUE(h.parse_ticker(J(R"({"topic":"tickers.BTCUSDT","type":"snapshot","ts":1,"data":{
        "symbol":"BTCUSDT","lastPrice":"100","prevPrice24h":"90","highPrice24h":"120","lowPrice24h":"80",
        "volume24h":"55","price24hPcnt":"0.5"}})")));
    auto t = h.parse_ticker(J(R"({"topic":"tickers.BTCUSDT","type":"delta","ts":2,"data":{
        "symbol":"BTCUSDT","lastPrice":"101"}})"));
    ASSERT_TRUE(t);
    // Price and time come from the delta, the rest from the snapshot. The change is computed anew,
    // 101 - 90 = 11, while the percentage stays at the 50 read from "0.5".
    EXPECT_EQ(*t, row("BTCUSDT", 101, 90, 50, 120, 80, 55, 2));
    // A delta without a price moves nothing but still shows the whole view.
    t = h.parse_ticker(J(R"({"topic":"tickers.BTCUSDT","type":"delta","ts":3,"data":{"symbol":"BTCUSDT",
        "volume24h":"56"}})"));
    ASSERT_TRUE(t);
    // 101 is the first delta's price, not the snapshot's 100, so a delta also updates the view
    // that the next one is read over.
    EXPECT_EQ(t->price, 101);
    EXPECT_EQ(t->volume, 56);
    // Another symbol's delta without a view of its own falls back.
    t = h.parse_ticker(J(R"({"topic":"tickers.ETHUSDT","type":"delta","ts":4,"data":{"symbol":"ETHUSDT",
        "lastPrice":"5"}})"));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, row("ETHUSDT", 5, 5, 0, 5, 5, 0, 4));
}

TEST(BybitTradeAndDepth, Table) {
    auto h = handler();
    auto trade = h.read_trade(J(R"({"topic":"publicTrade.BTCUSDT","data":[
        {"s":"BTCUSDT","p":"100.5","v":"0.2","S":"Sell","T":11},{"s":"BTCUSDT","p":"1","v":"1","S":"Buy","T":12}]})"));
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->symbol, "BTCUSDT");
    EXPECT_EQ(trade->price, 100.5);
    EXPECT_EQ(trade->quantity, 0.2);
    EXPECT_EQ(trade->timestamp, 11);
    // S is the side of the taker: a selling taker means the resting order was the buyer's.
    EXPECT_TRUE(trade->is_buyer_maker);
    struct TradeCase {
        const char* data;
        bool read;
        bool buyer_maker;
        std::int64_t ts;
    };
    // Side matching is case-sensitive: "sell" is read but does not set the flag. A missing S or T
    // refuses the trade, yet a T given as text falls back to the clock. Rows not read carry filler
    // in the last two columns.
    const TradeCase trades[] = {
        {R"([{"s":"A","p":"1","v":"1","S":"Buy","T":5}])", true, false, 5},
        {R"([{"s":"A","p":"1","v":"1","S":"sell","T":5}])", true, false, 5},
        {R"([{"s":"A","p":"1","v":"1","T":5}])", false, false, 0},
        {R"([{"s":"A","p":"1","v":"1","S":"Sell"}])", false, false, 0},
        {R"([{"s":"A","p":"1","v":"1","S":"Sell","T":"5"}])", true, true, kNow},
        {R"([{"s":"A","p":1,"v":"1","S":"Sell","T":5}])", false, false, 0},
        {R"([])", false, false, 0},
        {R"([{}])", false, false, 0},
    };
    for (const auto& c : trades) {
        auto t = h.read_trade(J(std::string(R"({"topic":"publicTrade.A","data":)") + c.data + "}"));
        ASSERT_EQ(t.has_value(), c.read) << c.data;
        if (!t) continue;
        EXPECT_EQ(t->is_buyer_maker, c.buyer_maker) << c.data;
        EXPECT_EQ(t->timestamp, c.ts) << c.data;
    }

    struct DepthCase {
        const char* msg;
        std::optional<records::PriceTick> want;
    };
    // The first level of each side is used. Unlike the ticker, a quote with no time at all is
    // refused, although a text ts still becomes the clock's time. A level without a size, or made
    // of bare numbers, refuses the quote.
    const DepthCase depths[] = {
        {R"({"topic":"orderbook.1.A","ts":9,"data":{"s":"A","b":[["1.5","2"]],"a":[["1.6","3"],["1.7","1"]]}})",
         records::PriceTick{"A", 1.5, 2, 1.6, 3, 9}},
        {R"({"topic":"orderbook.1.A","ts":"123","data":{"s":"A","b":[["1","2"]],"a":[["3","4"]]}})",
         records::PriceTick{"A", 1, 2, 3, 4, static_cast<std::uint64_t>(kNow)}},
        {R"({"topic":"orderbook.1.A","ts":9,"data":{"s":"A","b":[],"a":[["3","4"]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.A","data":{"s":"A","b":[["1","2"]],"a":[["3","4"]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.A","ts":9,"data":{"s":"A","b":[["1"]],"a":[["3","4"]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.A","ts":9,"data":{"s":"A","b":[[1,2]],"a":[["3","4"]]}})", std::nullopt},
    };
    for (const auto& c : depths) EXPECT_EQ(h.parse_depth(J(c.msg)), c.want) << c.msg;

    // Ids must be text. Without a req_id, an auth reply that carries success is known by its op
    // instead.
    EXPECT_EQ(h.get_request_id(J(R"({"req_id":7})")), std::nullopt);
    EXPECT_EQ(h.get_request_id(J(R"({"req_id":"7"})")), "7");
    EXPECT_EQ(h.get_request_id(J(R"({"op":"auth","success":true})")), "auth");
    EXPECT_EQ(h.get_request_id(J(R"({"op":"auth"})")), std::nullopt);
    EXPECT_EQ(h.get_event_type(J(R"({"topic":"order"})")), "order");
    EXPECT_EQ(h.get_event_type(J(R"({"topic":1})")), std::nullopt);
}

// Bybit sends prices as texts; zero or a negative value is no price in
// either form. A push that must carry the price is refused; a price it may
// carry falls back as if absent.
TEST(BybitPrices, NotPositiveIsNoPrice) {
    auto h = handler();
    // The good price goes through the same templates as the bad ones, so a refusal can come from
    // the price alone and not from a malformed push.
    const std::string good = R"("2.5")";
    for (const std::string bad : {R"("-1")", R"("-0.5")", R"("0")", R"("-0")", "-1", "0"}) {
        auto ticker = [&](const std::string& last) {
            return J(R"({"topic":"tickers.X","ts":1,"data":{"symbol":"X","lastPrice":)" + last + "}}");
        };
        EXPECT_TRUE(h.parse_ticker(ticker(good)));
        EXPECT_FALSE(h.parse_ticker(ticker(bad))) << bad;
        auto trade = [&](const std::string& price) {
            return J(R"({"topic":"publicTrade.X","data":[{"s":"X","v":"1","S":"Buy","T":5,"p":)" + price + "}]}");
        };
        EXPECT_TRUE(h.read_trade(trade(good)));
        EXPECT_FALSE(h.read_trade(trade(bad))) << bad;
        auto depth = [&](const std::string& bid, const std::string& ask) {
            return J(R"({"topic":"orderbook.1.X","ts":9,"data":{"s":"X","b":[[)" + bid + R"(,"2"]],"a":[[)" + ask +
                     R"(,"3"]]}})");
        };
        EXPECT_TRUE(h.parse_depth(depth(good, good)));
        EXPECT_FALSE(h.parse_depth(depth(bad, good))) << bad;
        EXPECT_FALSE(h.parse_depth(depth(good, bad))) << bad;

        // Symbol Y keeps this apart from the view of X left by the checks above.
        auto t = h.parse_ticker(J(R"({"topic":"tickers.Y","ts":1,"data":{"symbol":"Y","lastPrice":"10",
            "prevPrice24h":)" + bad + R"(,"highPrice24h":)" + bad + R"(,"lowPrice24h":)" + bad + R"(,
            "bid1Price":)" + bad + R"(,"ask1Price":)" + bad + "}}"));
        ASSERT_TRUE(t) << bad;
        // Open, high and low fall back to the last price of 10; bid and ask stay at the snapshot's
        // defaults because row() leaves them alone.
        records::TickerSnapshot want = row("Y", 10, 10, 0, 10, 10, 0, 1);
        EXPECT_EQ(*t, want) << bad;
    }
}

}  // namespace
}  // namespace zz::providers::bybit
