// Binance public streams: which classifier takes a message, what the parsers
// read from it, and the subscription frames.
#include <gtest/gtest.h>

#include "account/providers/binance/binance.hpp"

namespace zz::providers::binance {
namespace {

Json J(const char* text) { return Json::parse(text); }

// A message and the answer of all three classifiers to it, so one claimed by two of them fails as
// surely as one claimed by none.
struct ClassCase {
    const char* name;
    const char* msg;
    bool ticker, trade, depth;
};

class Classifiers : public ::testing::TestWithParam<ClassCase> {};

// A text in "stream" settles the matter, even when the data has the members of another kind. Only
// without such a text do the members decide. is_depth covers the best bid and ask of book tickers.
TEST_P(Classifiers, DecideByStreamNameThenByMembers) {
    BinanceProvider p;
    const auto& c = GetParam();
    const Json m = J(c.msg);
    EXPECT_EQ(p.is_ticker(m), c.ticker) << c.name;
    EXPECT_EQ(p.is_trade(m), c.trade) << c.name;
    EXPECT_EQ(p.is_depth(m), c.depth) << c.name;
}

// The close calls are the point of this table. "bookTicker" resembles a ticker name, and the
// aggTrade message has a trade's members but is refused for its stream name. With "stream" set to
// 5 the name is ignored, and "c" and "P" make the message a ticker.
INSTANTIATE_TEST_SUITE_P(
    Table, Classifiers,
    ::testing::Values(
        ClassCase{"combined ticker", R"({"stream":"btcusdt@ticker","data":{}})", true, false, false},
        ClassCase{"all-market ticker", R"({"stream":"!ticker@arr","data":[]})", true, false, false},
        ClassCase{"book ticker is not a ticker", R"({"stream":"btcusdt@bookTicker","data":{}})", false, false,
                  true},
        ClassCase{"aggTrade is no trade", R"({"stream":"btcusdt@aggTrade","data":{"s":"X","p":"1","q":"1"}})",
                  false, false, false},
        ClassCase{"combined trade", R"({"stream":"btcusdt@trade","data":{}})", false, true, false},
        ClassCase{"raw 24h ticker", R"({"e":"24hrTicker","s":"BTCUSDT","c":"1","P":"0","b":"1","a":"1"})", true,
                  false, false},
        ClassCase{"data array of tickers", R"({"data":[{"e":"24hrTicker","s":"A"}]})", true, false, false},
        ClassCase{"raw trade", R"({"e":"trade","s":"BTCUSDT","p":"1","q":"2"})", false, true, false},
        ClassCase{"raw book ticker", R"({"u":1,"s":"BTCUSDT","b":"1","B":"2","a":"3","A":"4"})", false, false,
                  true},
        ClassCase{"subscription reply", R"({"result":null,"id":1})", false, false, false},
        ClassCase{"not an object", R"([1,2])", false, false, false},
        ClassCase{"non-text stream decides nothing", R"({"stream":5,"s":"X","c":"1","P":"1"})", true, false,
                  false}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in generated names, so the spaces
        // and hyphens are replaced. Two case names that differ only in such characters would
        // collide.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(MarketParsers, TickerReadsItsFieldsAndFallsBack) {
    BinanceProvider p;
    // One message mixes the accepted forms: "a" is a JSON number and the other prices are texts.
    // "b" is unreadable and costs only that field, not the ticker.
    auto t = p.parse_ticker(J(R"({"stream":"btcusdt@ticker","data":{"e":"24hrTicker","E":1700000000000,
        "s":"BTCUSDT","c":"50000.5","b":"oops","a":49999,"P":"1.25","h":"51000","l":"49000","v":"12.5"}})"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->symbol, "BTCUSDT");
    EXPECT_EQ(t->market_type, "crypto");
    EXPECT_DOUBLE_EQ(t->price, 50000.5);
    EXPECT_DOUBLE_EQ(t->bid_price, 0.0);  // a text that is no number
    EXPECT_DOUBLE_EQ(t->ask_price, 49999);
    EXPECT_DOUBLE_EQ(t->price_change_percent, 1.25);
    // The message has no "p", and a missing optional member reads as 0.
    EXPECT_DOUBLE_EQ(t->price_change, 0.0);
    EXPECT_DOUBLE_EQ(t->volume, 12.5);
    EXPECT_EQ(t->timestamp, 1700000000000u);

    // Taken before the parse so that the comparison holds. An "E" of -5 is no usable time and is
    // replaced by the current clock.
    const std::int64_t before = wall_ms();
    auto no_time = p.parse_ticker(J(R"({"e":"24hrTicker","E":-5,"s":"X","c":"1"})"));
    ASSERT_TRUE(no_time);
    EXPECT_GE(static_cast<std::int64_t>(no_time->timestamp), before);

    // In turn: no last price, an unreadable one, an array of tickers, and data that is no object.
    // is_ticker accepts an array of tickers, so a yes from it does not promise that parse_ticker
    // returns a value.
    for (const char* bad : {R"({"stream":"x@ticker","data":{"s":"X"}})", R"({"stream":"x@ticker","data":{"s":"X","c":"n/a"}})",
                            R"({"data":[{"e":"24hrTicker","s":"X","c":"1"}]})", R"({"data":5})"})
        EXPECT_FALSE(p.parse_ticker(J(bad))) << bad;
}

TEST(MarketParsers, BookTickerAndTrade) {
    BinanceProvider p;
    auto raw = p.parse_depth(J(R"({"u":7,"s":"ETHUSDT","b":"10","B":"1.5","a":"11","A":"2"})"));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->symbol, "ETHUSDT");
    EXPECT_DOUBLE_EQ(raw->bid, 10);
    EXPECT_DOUBLE_EQ(raw->bid_size, 1.5);
    EXPECT_DOUBLE_EQ(raw->ask_size, 2);
    // Without "E" the timestamp must still be filled in; the next message shows that a given "E"
    // is kept as it is.
    EXPECT_GT(raw->timestamp, 0u);

    auto timed = p.parse_depth(J(R"({"e":"bookTicker","E":123,"u":7,"s":"ETHUSDT","b":"10","a":"11"})"));
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->timestamp, 123u);
    // Sizes are optional and read as 0, while both prices are required: the line after drops "a"
    // and is refused.
    EXPECT_DOUBLE_EQ(timed->bid_size, 0.0);
    EXPECT_FALSE(p.parse_depth(J(R"({"u":7,"s":"ETHUSDT","b":"10"})")));

    auto trade = p.read_trade(J(R"({"stream":"x@trade","data":{"e":"trade","E":9,"s":"X","p":"2","q":"3","m":true}})"));
    ASSERT_TRUE(trade);
    EXPECT_TRUE(trade->is_buyer_maker);
    EXPECT_EQ(trade->timestamp, 9);
    auto text_m = p.read_trade(J(R"({"e":"trade","s":"X","p":"2","q":"3","m":"true"})"));
    ASSERT_TRUE(text_m);
    // Only a JSON boolean sets the flag. The text "true" reads as false and does not refuse the
    // trade.
    EXPECT_FALSE(text_m->is_buyer_maker);
    EXPECT_FALSE(p.read_trade(J(R"({"e":"trade","s":"X","p":"2"})")));
}

// Zero or a negative value is no price, whether the venue sends it as a text
// or as a number: a message that must carry the price is refused, a price it
// may carry reads as none (0).
TEST(MarketParsers, NonPositivePricesAreNoPrices) {
    BinanceProvider p;
    // Splices the value in as raw JSON, so the caller decides about the quotes: a quoted -1 tests
    // a text and a bare -1 a number.
    auto with = [](const char* before, const std::string& value, const char* after) {
        return Json::parse(std::string(before) + value + after);
    };
    const char* good = R"("2.5")";
    // "-0" parses to negative zero, which equals 0 and so must be refused along with it, though it
    // is not less than zero.
    for (const std::string bad : {R"("-1")", R"("-0.5")", R"("0")", R"("-0")", "-1", "-0.5", "0"}) {
        // Each message is first parsed with a good price. That shows the refusal comes from the
        // price and not from the rest of the message.
        EXPECT_TRUE(p.parse_ticker(with(R"({"e":"24hrTicker","s":"X","c":)", good, "}")));
        EXPECT_FALSE(p.parse_ticker(with(R"({"e":"24hrTicker","s":"X","c":)", bad, "}"))) << bad;
        EXPECT_TRUE(p.parse_depth(with(R"({"u":7,"s":"X","a":"11","b":)", good, "}")));
        EXPECT_FALSE(p.parse_depth(with(R"({"u":7,"s":"X","a":"11","b":)", bad, "}"))) << bad;
        EXPECT_FALSE(p.parse_depth(with(R"({"u":7,"s":"X","b":"10","a":)", bad, "}"))) << bad;
        EXPECT_TRUE(p.read_trade(with(R"({"e":"trade","s":"X","q":"3","p":)", good, "}")));
        EXPECT_FALSE(p.read_trade(with(R"({"e":"trade","s":"X","q":"3","p":)", bad, "}"))) << bad;

        // All four optional prices are bad at once while "c" stays 5, so the ticker must be
        // accepted with zeros. This string also closes the object, which is why nothing follows it
        // below.
        const std::string rest = ",\"b\":" + bad + ",\"a\":" + bad + ",\"h\":" + bad + ",\"l\":" + bad + "}";
        auto t = p.parse_ticker(with(R"({"e":"24hrTicker","s":"X","c":"5")", rest, ""));
        ASSERT_TRUE(t) << bad;
        EXPECT_EQ(t->bid_price, 0.0) << bad;
        EXPECT_EQ(t->ask_price, 0.0) << bad;
        EXPECT_EQ(t->high_price, 0.0) << bad;
        EXPECT_EQ(t->low_price, 0.0) << bad;
    }
}

TEST(MarketSubscription, FramesOfFiftyStreams) {
    BinanceProvider p;
    // No symbols means the built-in selection: a frame of 12 streams and one for the whole market.
    auto builtin = p.build_market_subscription({});
    ASSERT_EQ(builtin.size(), 2u);
    EXPECT_EQ(J(builtin[0].c_str())["params"].size(), 12u);
    EXPECT_EQ(builtin[1], R"({"id":1,"method":"SUBSCRIBE","params":["!bookTicker","!ticker"]})");

    // Each symbol is lowercased and gives two streams, ticker first and then book ticker.
    EXPECT_EQ(p.build_market_subscription({"ETHUSDT"}),
              std::vector<std::string>{R"({"id":1,"method":"SUBSCRIBE","params":["ethusdt@ticker","ethusdt@bookTicker"]})"});

    std::vector<std::string> many;
    // 26 symbols make 52 streams, just over one frame, which splits into 50 and 2.
    for (int i = 0; i < 26; ++i) many.push_back("S" + std::to_string(i));
    auto frames = p.build_market_subscription(many);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(J(frames[0].c_str())["params"].size(), 50u);
    EXPECT_EQ(J(frames[1].c_str())["params"].size(), 2u);

    // One connection takes at most 1024 streams.
    std::vector<std::string> huge(600, "X");
    std::size_t total = 0;
    for (auto& f : p.build_market_subscription(huge)) total += J(f.c_str())["params"].size();
    EXPECT_EQ(total, 1024u);
}

TEST(Numbers, PlainShortestDecimals) {
    EXPECT_EQ(format_number(0.5), "0.5");
    EXPECT_EQ(format_number(100), "100");
    // Small values must not turn into exponent form such as 1e-7.
    EXPECT_EQ(format_number(0.0000001), "0.0000001");
    EXPECT_EQ(format_number(50000), "50000");
    EXPECT_EQ(format_number(0.01), "0.01");
    // Only a JSON text is read, and only if the whole of it is a number: 5 as a number and "1.5x"
    // are both refused.
    EXPECT_FALSE(decimal_text(Json(5)));
    EXPECT_FALSE(decimal_text(Json("1.5x")));
    EXPECT_DOUBLE_EQ(*decimal_text(Json("-0.5")), -0.5);
}

}  // namespace
}  // namespace zz::providers::binance
