// Binance order requests as the exact texts sent, with a fixed clock and a
// fixed random source.
#include <gtest/gtest.h>

#include "account/providers/binance/binance.hpp"

namespace zz::providers::binance {
namespace {

using records::OrderKind;
using records::OrderRequest;
using records::OrderSide;

// Draws 0, 1, 2, ... from the top six bits: ids "zz_ABCDEFGHIJKL", then "zz_MNOP...".
Sources fixed() {
    // Shared, because the function may be copied along with Sources: all copies advance the same
    // counter, and a second id continues where the first ended.
    auto n = std::make_shared<std::uint32_t>(0);
    // The counter stays within 0 to 61, one value for each letter or digit, and is shifted to the
    // top six bits: draw 1 becomes 1 << 26 and picks B. No draw is thrown away, so twelve draws
    // make one id. The time never moves.
    return Sources{[] { return std::int64_t{1700000000000}; },
                   [n] { return ((*n)++ % 62) << 26; }};
}

// Sets the fields most cases share. Kinds that need more, such as an order id or a partial
// quantity, have it added afterwards.
OrderRequest req(OrderKind k, OrderSide s, double q, std::optional<double> price = std::nullopt) {
    OrderRequest r;
    r.kind = k;
    r.side = s;
    r.symbol = "BTCUSDT";
    r.quantity = q;
    r.price = price;
    return r;
}

// A case expects either a text or an error. An empty text selects the error branch of the loop.
struct Golden {
    const char* name;
    OrderRequest request;
    std::string market;
    const char* text;  // empty: the error below
    const char* error;
};

TEST(OrderRequests, GoldenTexts) {
    OrderContext held_long;
    // Reports a long position of 0.3 in BTCUSDT and nothing for other symbols. Closing takes both
    // its side and its quantity from here: held Buy becomes an order to SELL 0.3, whatever side
    // the request names.
    held_long.held = [](const std::string& s) -> std::optional<std::pair<OrderSide, double>> {
        if (s == "BTCUSDT") return std::pair{OrderSide::Buy, 0.3};
        return std::nullopt;
    };
    auto partial = req(OrderKind::Partial, OrderSide::Buy, 0);
    // The request's own quantity is 0, so the 0.1 in the expected text can only come from this
    // field.
    partial.partial_quantity = 0.1;
    auto unheld = req(OrderKind::Close, OrderSide::Buy, 0);
    unheld.symbol = "ETHUSDT";
    auto bad_sl = req(OrderKind::Market, OrderSide::Buy, 1);
    // The quantity is valid, yet the bad stop loss alone refuses the order, so no unprotected
    // order goes out.
    bad_sl.stop_loss = std::numeric_limits<double>::quiet_NaN();
    // The JSON library writes object keys in sorted order, which makes whole texts comparable. One
    // given price serves a stop limit as both price and stopPrice. The same close differs by
    // market: only futures adds reduceOnly, and as the text "true".
    const std::vector<Golden> cases = {
        {"market", req(OrderKind::Market, OrderSide::Buy, 0.0000001), "spot",
         R"({"id":"zz_ABCDEFGHIJKL","method":"order.place","params":{"newClientOrderId":"zz_ABCDEFGHIJKL","quantity":"0.0000001","side":"BUY","symbol":"BTCUSDT","timestamp":1700000000000,"type":"MARKET"}})",
         ""},
        {"limit", req(OrderKind::Limit, OrderSide::Buy, 0.01, 50000), "spot",
         R"({"id":"zz_ABCDEFGHIJKL","method":"order.place","params":{"newClientOrderId":"zz_ABCDEFGHIJKL","price":"50000","quantity":"0.01","side":"BUY","symbol":"BTCUSDT","timeInForce":"GTC","timestamp":1700000000000,"type":"LIMIT"}})",
         ""},
        {"stop spot", req(OrderKind::Stop, OrderSide::Sell, 1, 90.5), "spot",
         R"({"id":"zz_ABCDEFGHIJKL","method":"order.place","params":{"newClientOrderId":"zz_ABCDEFGHIJKL","quantity":"1","side":"SELL","stopPrice":"90.5","symbol":"BTCUSDT","timestamp":1700000000000,"type":"STOP_LOSS"}})",
         ""},
        {"stop limit futures", req(OrderKind::StopLimit, OrderSide::Buy, 1, 110), "futures",
         R"({"id":"zz_ABCDEFGHIJKL","method":"order.place","params":{"newClientOrderId":"zz_ABCDEFGHIJKL","price":"110","quantity":"1","side":"BUY","stopPrice":"110","symbol":"BTCUSDT","timeInForce":"GTC","timestamp":1700000000000,"type":"STOP"}})",
         ""},
        {"close", req(OrderKind::Close, OrderSide::Buy, 0), "futures",
         R"({"id":"zz_ABCDEFGHIJKL","method":"order.place","params":{"newClientOrderId":"zz_ABCDEFGHIJKL","quantity":"0.3","reduceOnly":"true","side":"SELL","symbol":"BTCUSDT","timestamp":1700000000000,"type":"MARKET"}})",
         ""},
        {"partial", partial, "spot",
         R"({"id":"zz_ABCDEFGHIJKL","method":"order.place","params":{"newClientOrderId":"zz_ABCDEFGHIJKL","quantity":"0.1","side":"SELL","symbol":"BTCUSDT","timestamp":1700000000000,"type":"MARKET"}})",
         ""},
        {"close without position", unheld, "spot", "", "No open position for ETHUSDT"},
        {"limit without price", req(OrderKind::Limit, OrderSide::Buy, 1), "spot", "", "Missing price"},
        {"nan quantity", req(OrderKind::Market, OrderSide::Buy, std::numeric_limits<double>::quiet_NaN()), "spot", "",
         "Invalid quantity: NaN"},
        {"zero quantity", req(OrderKind::Market, OrderSide::Buy, 0), "spot", "", "Invalid quantity: 0"},
        {"bad stop loss", bad_sl, "spot", "", "Invalid stop loss: NaN"},
        {"trailing stop", req(OrderKind::TrailingStop, OrderSide::Buy, 1), "spot", "",
         "TrailingStop orders are not supported on Binance"},
    };
    for (const auto& c : cases) {
        // A copy for each case, so setting the market does not carry over. The fresh fixed() below
        // restarts the counter, which is why every expected id is the same.
        OrderContext ctx = held_long;
        ctx.market_type = c.market;
        auto r = binance_build_order_request(c.request, ctx, fixed());
        if (*c.text) {
            // Stops on failure because the text is dereferenced next; the error is printed to show
            // why the build was refused.
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, c.text) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(OrderRequests, CancelAmendAndProtective) {
    auto s = fixed();
    // The drawn id names this request only. The order to cancel is given by orderId, sent as a
    // number.
    EXPECT_EQ(*binance_build_cancel_request("BTCUSDT", 77, std::nullopt, s),
              R"({"id":"zz_ABCDEFGHIJKL","method":"order.cancel","params":{"orderId":77,"symbol":"BTCUSDT","timestamp":1700000000000}})");
    // Without an order id the client id is sent instead, under the name origClientOrderId. With
    // neither there is nothing to name the order, and the build returns an error.
    EXPECT_EQ(*binance_build_cancel_request("BTCUSDT", std::nullopt, "zz_old", fixed()),
              R"({"id":"zz_ABCDEFGHIJKL","method":"order.cancel","params":{"origClientOrderId":"zz_old","symbol":"BTCUSDT","timestamp":1700000000000}})");
    EXPECT_EQ(binance_build_cancel_request("BTCUSDT", std::nullopt, std::nullopt, fixed()).error(),
              "Either orderId or origClientOrderId must be provided");

    // The quantity is 0 because a price change carries none; it is looked up through the context.
    auto amend = req(OrderKind::ModifyPrice, OrderSide::Sell, 0);
    amend.order_id = 12;
    amend.new_price = 101.25;
    OrderContext ctx;
    // Gives 0.4 for order 12, the amount that must appear in both amended texts.
    ctx.open_quantity = [](std::uint64_t id) -> std::optional<double> { return id == 12 ? 0.4 : 0.0; };
    // On spot the change is a cancel and a new order in one request, so it needs the full set of
    // order fields, type and timeInForce included.
    EXPECT_EQ(*binance_build_amend_request(amend, ctx, fixed()),
              R"({"id":"zz_ABCDEFGHIJKL","method":"order.cancelReplace","params":{"cancelOrderId":12,"cancelReplaceMode":"ALLOW_FAILURE","price":"101.25","quantity":"0.4","side":"SELL","symbol":"BTCUSDT","timeInForce":"GTC","timestamp":1700000000000,"type":"LIMIT"}})");
    // Futures changes the order in place: the same request now names it by orderId and needs no
    // type or timeInForce.
    ctx.market_type = "futures";
    EXPECT_EQ(*binance_build_amend_request(amend, ctx, fixed()),
              R"({"id":"zz_ABCDEFGHIJKL","method":"order.modify","params":{"orderId":12,"price":"101.25","quantity":"0.4","side":"SELL","symbol":"BTCUSDT","timestamp":1700000000000}})");
    auto no_id = amend;
    no_id.order_id.reset();
    EXPECT_FALSE(binance_build_amend_request(no_id, ctx, fixed()));
    auto no_price = amend;
    no_price.new_price.reset();
    EXPECT_EQ(binance_build_amend_request(no_price, ctx, fixed()).error(), "Missing price");

    // Protecting a Buy takes SELL orders, the stop first and then the take profit. Both draw from
    // one source: the first id uses draws 0 to 11, so the second starts at M. Each level serves as
    // both price and stopPrice.
    auto both = binance_build_protective_orders("BTCUSDT", OrderSide::Buy, 0.5, 90.0, 120.0, "spot", fixed());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0],
              R"({"id":"zz_ABCDEFGHIJKL","method":"order.place","params":{"price":"90","quantity":"0.5","side":"SELL","stopPrice":"90","symbol":"BTCUSDT","timeInForce":"GTC","timestamp":1700000000000,"type":"STOP_LOSS_LIMIT"}})");
    EXPECT_EQ(both[1],
              R"({"id":"zz_MNOPQRSTUVWX","method":"order.place","params":{"price":"120","quantity":"0.5","side":"SELL","stopPrice":"120","symbol":"BTCUSDT","timeInForce":"GTC","timestamp":1700000000000,"type":"TAKE_PROFIT_LIMIT"}})");
    // The mirrored case: a Sell is protected by a BUY. With no take profit only one order is
    // built.
    auto futures = binance_build_protective_orders("BTCUSDT", OrderSide::Sell, 0.5, 130.0, std::nullopt, "futures", fixed());
    ASSERT_EQ(futures.size(), 1u);
    // This search relies on the sorted keys, which put reduceOnly directly before side. Futures
    // also names the type STOP where spot has STOP_LOSS_LIMIT.
    EXPECT_NE(futures[0].find(R"("reduceOnly":"true","side":"BUY")"), std::string::npos);
    EXPECT_NE(futures[0].find(R"("type":"STOP")"), std::string::npos);
}

TEST(OrderRequests, ClientIdsRedrawTheTopTwoValues) {
    // The top six bits give 63, 62, 61 and 0. An alphabet of 62 has no place for the first two,
    // and folding them back would favour two letters, so they are drawn again. 61 gives 9 and 0
    // gives A.
    std::vector<std::uint32_t> draws = {0xFFFFFFFFu, 62u << 26, (62u << 26) - 1, 0};
    std::size_t i = 0;
    // Once the list is used up the source returns 0, so the remaining letters are A and the
    // drawing ends. The lambda holds references, so draws and i must outlive s.
    Sources s{[] { return std::int64_t{0}; }, [&] { return i < draws.size() ? draws[i++] : 0u; }};
    const auto id = binance_client_order_id(s);
    EXPECT_EQ(id, "zz_9AAAAAAAAAAA");
    // The default source is random, so only the form can be checked: the prefix of 3 and twelve
    // letters or digits make 15.
    for (int n = 0; n < 200; ++n) {
        const auto r = binance_client_order_id();
        ASSERT_EQ(r.size(), 15u);
        ASSERT_TRUE(r.starts_with("zz_"));
        for (char c : r.substr(3)) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << r;
    }
}

// An order.place the venue did not answer before the socket ended is looked
// up by its client order id; nothing else is.
TEST(OrderChecks, AnUnansweredPlaceIsAskedAfterByItsClientId) {
    BinanceProvider p;
    // Must come before the check is built: its timestamp is the provider's clock, not the 1 in the
    // original order. The request id is the one passed in.
    p.set_sources(fixed());
    EXPECT_EQ(p.build_order_check("check-zz_A", R"({"id":"zz_A","method":"order.place","params":{"newClientOrderId":"zz_A","quantity":"0.01","side":"BUY","symbol":"BTCUSDT","timestamp":1,"type":"MARKET"}})"),
              R"({"id":"check-zz_A","method":"order.status","params":{"origClientOrderId":"zz_A","symbol":"BTCUSDT","timestamp":1700000000000}})");
    // A cancel, a place without a client id, and a text that is not JSON. Each gives no check
    // instead of an error.
    for (const char* other : {R"({"id":"zz_B","method":"order.cancel","params":{"symbol":"BTCUSDT","orderId":5}})",
                              R"({"id":"zz_C","method":"order.place","params":{"symbol":"BTCUSDT"}})", "not json"})
        EXPECT_FALSE(p.build_order_check("check-x", other).has_value()) << other;
}

// The venue's answer to order.status (the same form on spot and futures), in
// the trader's words.
TEST(OrderChecks, TheAnswerSaysWhetherTheOrderWasPlaced) {
    // known says whether the reply could be read at all; if not, placed and words are not
    // compared.
    struct Case {
        const char* reply;
        bool known, placed;
        const char* words;
    };
    // The status alone does not decide. CANCELED with nothing executed counts as not placed, but
    // with 0.05 executed it counts as placed, since a position may exist. Amounts appear in the
    // words only when the reply carries them, as orders 1003 and 1008 show. The 429 reply also has
    // placed false, although the order's fate is open there: only the words say so.
    const Case cases[] = {
        {R"({"id":"c","status":200,"result":{"orderId":1001,"status":"FILLED"}})", true, true,
         "was placed and filled: after the reconnect the venue lists order 1001 as filled"},
        {R"({"id":"c","status":200,"result":{"orderId":1002,"status":"NEW"}})", true, true,
         "was placed: after the reconnect the venue lists order 1002 as open"},
        {R"({"id":"c","status":200,"result":{"orderId":1003,"status":"PARTIALLY_FILLED"}})", true, true,
         "was placed: after the reconnect the venue lists order 1003 as partly filled"},
        {R"({"id":"c","status":200,"result":{"orderId":1004,"status":"EXPIRED_IN_MATCH"}})", true, false,
         "was not carried out: after the reconnect the venue lists order 1004 as expired in match"},
        {R"({"id":"c","status":200,"result":{"orderId":1005,"status":"CANCELED","executedQty":"0.00000000"}})", true,
         false, "was not carried out: after the reconnect the venue lists order 1005 as cancelled"},
        // Part of it executed: 0.05 of 0.1 for 2500.25 quote, an average of 50005.
        {R"({"id":"c","status":200,"result":{"orderId":1006,"status":"EXPIRED","origQty":"0.10000000","executedQty":"0.05000000","cummulativeQuoteQty":"2500.25000000"}})",
         true, true,
         "was partly carried out: after the reconnect the venue lists order 1006 with 0.05 of 0.1 filled at 50005, the "
         "rest expired"},
        {R"({"id":"c","status":200,"result":{"orderId":1007,"status":"CANCELED","origQty":"0.1","executedQty":"0.05","cummulativeQuoteQty":"2500.25"}})",
         true, true,
         "was partly carried out: after the reconnect the venue lists order 1007 with 0.05 of 0.1 filled at 50005, the "
         "rest cancelled"},
        {R"({"id":"c","status":200,"result":{"orderId":1008,"status":"PARTIALLY_FILLED","origQty":"0.1","executedQty":"0.05","cummulativeQuoteQty":"2500.25"}})",
         true, true, "was placed: after the reconnect the venue lists order 1008 as open with 0.05 of 0.1 filled at 50005"},
        {R"({"id":"c","status":400,"error":{"code":-2013,"msg":"Order does not exist."}})", true, false,
         "was not placed: after the reconnect the venue has no order of it"},
        {R"({"id":"c","status":429,"error":{"code":-1003,"msg":"Too many requests."}})", true, false,
         "was not checked: the venue answered the check with \"Too many requests.\"; check your open orders and "
         "positions at the venue"},
        {R"({"id":"c","status":200,"result":{}})", false, false, ""},
    };
    BinanceProvider p;
    for (const auto& c : cases) {
        auto got = p.read_order_check(nlohmann::json::parse(c.reply));
        // Stops the test on a mismatch, so the skip below is reached only by cases that expect no
        // result.
        ASSERT_EQ(got.has_value(), c.known) << c.reply;
        if (!got) continue;
        EXPECT_EQ(got->placed, c.placed) << c.reply;
        EXPECT_EQ(got->words, c.words) << c.reply;
    }
}

// Answers that leave an order's fate open (the venue's 5xx, and -1006 and
// -1007, "execution status unknown") against refusals that do not.
TEST(OrderChecks, AnAnswerOfUnknownExecutionStatusIsToldApart) {
    // Either sign is enough. The first two come with status 400 and are told by their code; the
    // third has another code and is told by status 503. A refusal such as 429 is a definite
    // answer, because the order was not accepted.
    const std::pair<const char*, bool> cases[] = {
        {R"({"id":"a","status":400,"error":{"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."}})", true},
        {R"({"id":"a","status":400,"error":{"code":-1006,"msg":"An unexpected response was received from the message bus. Execution status unknown."}})", true},
        {R"({"id":"a","status":503,"error":{"code":-1008,"msg":"Server is currently overloaded with other requests."}})", true},
        {R"({"id":"a","status":400,"error":{"code":-2010,"msg":"Account has insufficient balance for requested action."}})", false},
        {R"({"id":"a","status":429,"error":{"code":-1003,"msg":"Too many requests."}})", false},
        {R"({"id":"a","status":200,"result":{"orderId":1,"status":"FILLED"}})", false},
    };
    BinanceProvider p;
    for (const auto& [reply, unknown] : cases) EXPECT_EQ(p.outcome_unknown(nlohmann::json::parse(reply)), unknown) << reply;
}

}  // namespace
}  // namespace zz::providers::binance
