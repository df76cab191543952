#pragma once
// Where a WebSocket venue is reached: its market-data stream, its trading
// socket (Binance's WebSocket API, Bybit's private stream) and its REST base,
// from the venue, the account type and the test-network choice. Each address
// can be replaced through the settings (test networks of one's own, tests).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zz::connect {

// Addresses given in the settings; an empty one keeps the venue's own.
struct VenueOverrides {
    std::string binance_stream;
    std::string binance_ws_api;
    std::string binance_rest;
    std::string binance_futures_stream;
    std::string binance_futures_ws_api;
    std::string binance_futures_rest;
    // Bybit's public streams: the category ("spot", "linear") is appended.
    std::string bybit_public;
    std::string bybit_private;
};

struct VenueEndpoints {
    std::string market_url;
    std::string trading_url;
    std::string rest_base;   // Binance only
    std::string market_type; // "spot" or "futures" (Binance); "spot" or "linear" (Bybit)
    bool testnet = false;
};

// For "binance", "binance_futures" and "bybit"; nothing for other venues.
// `url` is the address the interface gave (empty: the venue's); the
// credentials may hold "account_type" (or "accountType", "marketType"),
// "testnet" and "api_base" (or "apiBase").
std::optional<VenueEndpoints> resolve_venue_endpoints(const std::string& provider_id, const std::string& url,
                                                      const std::optional<nlohmann::json>& credentials,
                                                      const VenueOverrides& overrides);

// Bybit's private stream on the host of a public one: "/v5/public/..." becomes "/v5/private".
std::string bybit_private_url(const std::string& public_url, bool testnet);

}  // namespace zz::connect
