#include "account/connect/venue_endpoints.hpp"

namespace zz::connect {
namespace {

using Json = nlohmann::json;

std::string first_text(const std::optional<Json>& c, std::initializer_list<const char*> keys) {
    if (!c || !c->is_object()) return {};
    for (const char* k : keys) {
        auto it = c->find(k);
        if (it == c->end()) continue;
        return it->is_string() ? it->get<std::string>() : std::string();
    }
    return {};
}

bool flag(const std::optional<Json>& c, const char* key) {
    if (!c || !c->is_object()) return false;
    auto it = c->find(key);
    if (it == c->end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return it->get<std::string>() == "true";
    return false;
}

const std::string& pick(const std::string& given, const std::string& fallback) {
    return given.empty() ? fallback : given;
}

// scheme://host[:port] of a URL, or empty.
std::string origin_of(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const auto path = url.find('/', scheme + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

}  // namespace

std::string bybit_private_url(const std::string& public_url, bool testnet) {
    if (const auto at = public_url.find("/v5/public"); at != std::string::npos)
        return public_url.substr(0, at) + "/v5/private";
    const std::string origin = origin_of(public_url);
    if (!origin.empty()) return origin + "/v5/private";
    return testnet ? "wss://stream-testnet.bybit.com/v5/private" : "wss://stream.bybit.com/v5/private";
}

std::optional<VenueEndpoints> resolve_venue_endpoints(const std::string& provider_id, const std::string& url,
                                                      const std::optional<Json>& credentials,
                                                      const VenueOverrides& o) {
    VenueEndpoints e;
    e.testnet = flag(credentials, "testnet");
    std::string type = first_text(credentials, {"account_type", "accountType", "marketType"});
    const std::string api_base = first_text(credentials, {"api_base", "apiBase"});
    if (provider_id == "binance" || provider_id == "binance_futures") {
        if (type.empty()) type = provider_id == "binance_futures" ? "futures" : "spot";
        e.market_type = type;
        const bool futures = type == "futures";
        const bool t = e.testnet;
        if (futures) {
            e.market_url = pick(o.binance_futures_stream,
                                t ? "wss://fstream.binancefuture.com/ws" : "wss://fstream.binance.com/ws");
            e.trading_url = pick(o.binance_futures_ws_api, t ? "wss://testnet.binancefuture.com/ws-fapi/v1"
                                                             : "wss://ws-fapi.binance.com/ws-fapi/v1");
            e.rest_base = pick(o.binance_futures_rest,
                               t ? "https://testnet.binancefuture.com" : "https://fapi.binance.com");
        } else {
            e.market_url = pick(o.binance_stream,
                                t ? "wss://stream.testnet.binance.vision/ws" : "wss://stream.binance.com:9443/ws");
            e.trading_url = pick(o.binance_ws_api, t ? "wss://ws-api.testnet.binance.vision/ws-api/v3"
                                                     : "wss://ws-api.binance.com:443/ws-api/v3");
            e.rest_base = pick(o.binance_rest, t ? "https://testnet.binance.vision" : "https://api.binance.com");
        }
        if (!url.empty()) e.market_url = url;
        if (!api_base.empty()) e.rest_base = api_base;
        return e;
    }
    if (provider_id == "bybit") {
        if (type.empty() || type == "futures") type = type.empty() ? "spot" : "linear";
        e.market_type = type;
        const std::string base = o.bybit_public.empty()
                                     ? std::string(e.testnet ? "wss://stream-testnet.bybit.com/v5/public"
                                                             : "wss://stream.bybit.com/v5/public")
                                     : o.bybit_public;
        e.market_url = url.empty() ? base + "/" + type : url;
        e.trading_url = o.bybit_private.empty() ? bybit_private_url(e.market_url, e.testnet) : o.bybit_private;
        return e;
    }
    return std::nullopt;
}

}  // namespace zz::connect
