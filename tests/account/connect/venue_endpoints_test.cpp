// Where each venue's sockets and REST base are found, by venue, account type,
// test network and settings.
#include <gtest/gtest.h>

#include "account/connect/venue_endpoints.hpp"

namespace zz::connect {
namespace {

using nlohmann::json;

struct Case {
    const char* provider;
    const char* url;
    json credentials;
    const char* market;
    const char* trading;
    const char* rest;
    const char* type;
};

TEST(VenueEndpoints, EachVenueAtItsOwnAddresses) {
    const Case cases[] = {
        {"binance", "", json::object(), "wss://stream.binance.com:9443/ws", "wss://ws-api.binance.com:443/ws-api/v3",
         "https://api.binance.com", "spot"},
        {"binance", "", {{"testnet", true}}, "wss://stream.testnet.binance.vision/ws",
         "wss://ws-api.testnet.binance.vision/ws-api/v3", "https://testnet.binance.vision", "spot"},
        {"binance_futures", "", json::object(), "wss://fstream.binance.com/ws", "wss://ws-fapi.binance.com/ws-fapi/v1",
         "https://fapi.binance.com", "futures"},
        {"binance", "", {{"account_type", "futures"}, {"testnet", true}}, "wss://fstream.binancefuture.com/ws",
         "wss://testnet.binancefuture.com/ws-fapi/v1", "https://testnet.binancefuture.com", "futures"},
        // An address the interface gave is the market stream's; the trading socket stays the venue's own.
        {"binance", "wss://stream.binance.com:9443/stream", {{"api_base", "https://api1.binance.com"}},
         "wss://stream.binance.com:9443/stream", "wss://ws-api.binance.com:443/ws-api/v3", "https://api1.binance.com",
         "spot"},
        {"bybit", "", json::object(), "wss://stream.bybit.com/v5/public/spot", "wss://stream.bybit.com/v5/private", "",
         "spot"},
        {"bybit", "", {{"account_type", "linear"}, {"testnet", true}}, "wss://stream-testnet.bybit.com/v5/public/linear",
         "wss://stream-testnet.bybit.com/v5/private", "", "linear"},
        {"bybit", "wss://stream.bybit.com/v5/public/linear", json::object(), "wss://stream.bybit.com/v5/public/linear",
         "wss://stream.bybit.com/v5/private", "", "spot"},
    };
    for (const auto& c : cases) {
        auto e = resolve_venue_endpoints(c.provider, c.url, c.credentials, {});
        ASSERT_TRUE(e) << c.provider;
        EXPECT_EQ(e->market_url, c.market) << c.credentials;
        EXPECT_EQ(e->trading_url, c.trading) << c.credentials;
        EXPECT_EQ(e->rest_base, c.rest) << c.credentials;
        EXPECT_EQ(e->market_type, c.type) << c.credentials;
    }
    EXPECT_FALSE(resolve_venue_endpoints("fxcm", "", std::nullopt, {}));
    EXPECT_FALSE(resolve_venue_endpoints("tcp", "127.0.0.1:1", std::nullopt, {}));
}

TEST(VenueEndpoints, SettingsReplaceTheVenuesAddresses) {
    VenueOverrides o;
    o.binance_stream = "ws://127.0.0.1:1/ws";
    o.binance_ws_api = "ws://127.0.0.1:1/ws-api/v3";
    o.binance_futures_ws_api = "ws://127.0.0.1:2/ws-fapi/v1";
    o.bybit_public = "ws://127.0.0.1:3/v5/public";
    auto spot = resolve_venue_endpoints("binance", "", std::nullopt, o);
    EXPECT_EQ(spot->market_url, "ws://127.0.0.1:1/ws");
    EXPECT_EQ(spot->trading_url, "ws://127.0.0.1:1/ws-api/v3");
    auto futures = resolve_venue_endpoints("binance_futures", "", std::nullopt, o);
    EXPECT_EQ(futures->market_url, "wss://fstream.binance.com/ws");
    EXPECT_EQ(futures->trading_url, "ws://127.0.0.1:2/ws-fapi/v1");
    auto bybit = resolve_venue_endpoints("bybit", "", json{{"account_type", "linear"}}, o);
    EXPECT_EQ(bybit->market_url, "ws://127.0.0.1:3/v5/public/linear");
    EXPECT_EQ(bybit->trading_url, "ws://127.0.0.1:3/v5/private");
    o.bybit_private = "wss://elsewhere.example/v5/private";
    EXPECT_EQ(resolve_venue_endpoints("bybit", "", std::nullopt, o)->trading_url, "wss://elsewhere.example/v5/private");
}

}  // namespace
}  // namespace zz::connect
