// FXCM events at a fixed clock: pair names, the subscription frame, price
// events as tickers and quotes, tick events as trades, and event times.
#include <gtest/gtest.h>

#include "account/providers/fxcm/fxcm.hpp"

namespace zz::providers::fxcm {
namespace {

// In milliseconds. A result equal to kNow means the event gave no usable time.
constexpr std::int64_t kNow = 1'700'000'000'000;

FxcmHandler handler() { return FxcmHandler([] { return kNow; }); }
// Builds the shape the handler reads: an object whose key "42" holds the event name and its
// payload. payload must be valid JSON, since parse() throws otherwise.
Json event(const char* name, const std::string& payload) {
    return Json{{"42", Json::array({name, Json::parse(payload)})}};
}

TEST(FxcmSubscription, PairsAndTheFrame) {
    // EURUSD splits as three and three, DOGEUSD as four and three; XAUUSDT, also seven characters,
    // stays whole, so length alone does not decide. The accented name is six bytes long and must
    // stay whole too. Its literal is in two pieces because \xa9cd would be read as a single hex
    // escape.
    const std::pair<const char*, const char*> pairs[] = {
        {"EURUSD", "EUR/USD"}, {"BTCUSD", "BTC/USD"}, {"DOGEUSD", "DOGE/USD"}, {"US30", "US30"},
        {"XAUUSDT", "XAUUSDT"}, {"USD", "USD"},       {"GER30", "GER30"},     {"ab\xc3\xa9" "cd", "ab\xc3\xa9" "cd"},
        {"AUDCAD", "AUD/CAD"},
    };
    for (const auto& [symbol, pair] : pairs) EXPECT_EQ(fxcm_pair(symbol), pair) << symbol;
    auto h = handler();
    // The whole list goes into one frame, in the order given and with both event types. An empty
    // list gives no frame at all.
    EXPECT_EQ(h.build_market_subscription({"EURUSD", "BTCUSD", "DOGEUSD", "US30"}),
              std::vector<std::string>{
                  R"(42["subscribe",{"pairs":["EUR/USD","BTC/USD","DOGE/USD","US30"],"types":["price","tick"]}])"});
    EXPECT_TRUE(h.build_market_subscription({}).empty());
    EXPECT_EQ(h.build_auth("k", "s"),
              std::unexpected(std::string("FXCM uses access token authentication, not API key/secret")));
    EXPECT_TRUE(h.build_private_subscriptions().empty());
}

TEST(FxcmEvents, ClassifiersReadTheEventName) {
    auto h = handler();
    struct Case {
        Json msg;
        bool price, tick;
    };
    // One price event serves as ticker and as quote, hence a single flag for both. The name must
    // be a text under "42" and be followed by a payload.
    const Case cases[] = {
        {event("price", "{}"), true, false},
        {event("tick", "{}"), false, true},
        {Json{{"42", Json::array({"price"})}}, false, false},
        {Json{{"42", Json::array({5, Json::object()})}}, false, false},
        {Json::array({"price", Json::object()}), false, false},
        {Json{{"41", Json::array({"price", Json::object()})}}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h.is_ticker(c.msg), c.price) << c.msg;
        EXPECT_EQ(h.is_depth(c.msg), c.price) << c.msg;
        EXPECT_EQ(h.is_trade(c.msg), c.tick) << c.msg;
    }
}

TEST(FxcmEvents, PriceAsTickerAndAsQuote) {
    auto h = handler();
    // The event has no last price, so the mid stands in: (1.1 + 1.3) / 2 = 1.2. Open and Low are
    // not sent and take the mid as well, while High is sent and kept.
    auto t = h.parse_ticker(event("price", R"({"Symbol":"EUR/USD","Bid":1.1,"Ask":1.3,"PriceChange":0.012,
        "High":1.5,"Volume":7,"Time":"2024-01-02T03:04:05Z"})"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->symbol, "EURUSD");
    EXPECT_EQ(t->market_type, "Forex");
    EXPECT_DOUBLE_EQ(t->price, 1.2);
    EXPECT_EQ(t->bid_price, 1.1);
    EXPECT_EQ(t->ask_price, 1.3);
    // 0.012 / 1.2 * 100 = 1. The base is the 1.2, not the price before the change, 1.188, which
    // would give about 1.01.
    EXPECT_DOUBLE_EQ(t->price_change_percent, 1.0);
    EXPECT_DOUBLE_EQ(t->open_price, 1.2);
    EXPECT_EQ(t->high_price, 1.5);
    EXPECT_DOUBLE_EQ(t->low_price, 1.2);
    EXPECT_EQ(t->volume, 7);
    EXPECT_EQ(t->timestamp, 1704164645000u);

    // A ticker needs an ask above the bid, both positive numbers, and a symbol.
    for (const char* none : {R"({"Symbol":"EUR/USD","Bid":1.1,"Ask":1.1})", R"({"Symbol":"EUR/USD","Bid":0,"Ask":1})",
                             R"({"Symbol":"EUR/USD","Bid":"1","Ask":2})", R"({"Bid":1,"Ask":2})"})
        EXPECT_FALSE(h.parse_ticker(event("price", none))) << none;
    // A date without a time of day is no event time, so the clock's is used.
    auto plain = h.parse_ticker(event("price", R"({"Symbol":"X","Bid":1,"Ask":3,"Time":"2024-01-02"})"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->price_change, 0);
    EXPECT_EQ(plain->price_change_percent, 0);
    EXPECT_EQ(plain->timestamp, static_cast<std::uint64_t>(kNow));

    // The quote has no ordering test and defaults its sizes.
    EXPECT_EQ(h.parse_depth(event("price", R"({"Symbol":"EUR/USD","Bid":1.1,"Ask":1.1,"AskSize":5})")),
              (records::PriceTick{"EURUSD", 1.1, 1000000.0, 1.1, 5, static_cast<std::uint64_t>(kNow)}));
    // Sizes have a default, prices have none.
    EXPECT_FALSE(h.parse_depth(event("price", R"({"Symbol":"EUR/USD","Bid":1.1})")));
    EXPECT_FALSE(h.parse_depth(event("tick", R"({"Symbol":"EUR/USD","Bid":1.1,"Ask":1.2})")));
}

TEST(FxcmEvents, TickAsTrade) {
    auto h = handler();
    auto t = h.read_trade(event("tick", R"({"Symbol":"GBP/USD","Price":1.25,"Volume":3,"Time":"2024-01-02T03:04:05.5+01:00"})"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->symbol, "GBPUSD");
    EXPECT_EQ(t->quantity, 3);
    // +01:00 is ahead of UTC, so the hour of 3600000 ms comes off; the .5 second adds 500 ms.
    EXPECT_EQ(t->timestamp, 1704164645000 - 3600000 + 500);
    EXPECT_FALSE(t->is_buyer_maker);
    // An absent Volume refuses the trade, but a null one, just below, reads as 0.
    EXPECT_FALSE(h.read_trade(event("tick", R"({"Symbol":"GBP/USD","Price":1.25})")));
    auto null_volume = h.read_trade(event("tick", R"({"Symbol":"GBP/USD","Price":1.25,"Volume":null})"));
    ASSERT_TRUE(null_volume);
    EXPECT_EQ(null_volume->quantity, 0.0);
    EXPECT_EQ(null_volume->timestamp, kNow);
}

// Zero or a negative price is no price: the quote or trade that must carry
// it is refused, and a ticker's open, high or low falls back to the mid.
TEST(FxcmEvents, NotPositiveIsNoPrice) {
    auto h = handler();
    for (const std::string bad : {"-1", "-0.5", "0"}) {
        EXPECT_FALSE(h.parse_depth(event("price", R"({"Symbol":"X","Ask":1.2,"Bid":)" + bad + "}"))) << bad;
        EXPECT_FALSE(h.parse_depth(event("price", R"({"Symbol":"X","Bid":1.2,"Ask":)" + bad + "}"))) << bad;
        EXPECT_FALSE(h.read_trade(event("tick", R"({"Symbol":"X","Volume":1,"Price":)" + bad + "}"))) << bad;
        // Bid and Ask stay good, so the ticker survives and its mid is (1 + 3) / 2 = 2.
        auto t = h.parse_ticker(event("price", R"({"Symbol":"X","Bid":1,"Ask":3,"Open":)" + bad + R"(,"High":)" + bad +
                                                   R"(,"Low":)" + bad + "}"));
        ASSERT_TRUE(t) << bad;
        EXPECT_EQ(t->open_price, 2.0) << bad;
        EXPECT_EQ(t->high_price, 2.0) << bad;
        EXPECT_EQ(t->low_price, 2.0) << bad;
    }
    // The same payloads with good prices show that the refusals above came from the price.
    EXPECT_TRUE(h.parse_depth(event("price", R"({"Symbol":"X","Bid":1.1,"Ask":1.2})")));
    EXPECT_TRUE(h.read_trade(event("tick", R"({"Symbol":"X","Volume":1,"Price":1.2})")));
}

TEST(FxcmTime, Rfc3339Forms) {
    // A zone is required, as Z or an offset with a colon. An offset of -00:30 is behind UTC, so 30
    // minutes, 1800000 ms, are added. A fraction is cut to milliseconds, a dot needs digits after
    // it, and 29 February must exist in that year.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2024-01-02T03:04:05Z", 1704164645000},
        {"2024-01-02t03:04:05z", 1704164645000},
        {"2024-01-02 03:04:05.123456Z", 1704164645123},
        {"2024-01-02T03:04:05-00:30", 1704164645000 + 1800000},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-01-02", std::nullopt},
        {"2024-01-02T03:04:05", std::nullopt},
        {"2024-01-02T03:04:05.Z", std::nullopt},
        {"2024-13-02T03:04:05Z", std::nullopt},
        {"2024-01-02T24:04:05Z", std::nullopt},
        {"2024-01-02T03:04:05+0100", std::nullopt},
        {"2024-01-02T03:04:05Zjunk", std::nullopt},
    };
    for (const auto& [text, ms] : cases) EXPECT_EQ(rfc3339_ms(text), ms) << text;
}

}  // namespace
}  // namespace zz::providers::fxcm
