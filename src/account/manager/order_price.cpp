/*
 * Turns stop, target and entry distances into absolute prices. Both resolvers take a reference
 * price, scale the distance by point size and unit factor, then add or subtract it according to
 * side and order type. Nothing is stored here: the only inputs are the arguments and the manager's
 * current row for the symbol, so the same call can give another price after the next tick.
 */
#include "account/manager/order_price.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "account/manager/market_internal.hpp"
#include "records/json/core.hpp"

namespace zz::market {
namespace {

// Lowest price a subtracted distance may give; a distance wider than the reference would otherwise
// yield zero or a negative price.
constexpr double kFloor = 0.0001;

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Whatever is not LONG or BUY, in any letter case, counts as a sell, empty text included.
bool is_buy(std::string_view side) {
    const std::string s = upper(side);
    return s == "LONG" || s == "BUY";
}

// The unit is compared exactly: "Pips" or "points" gives 1, as does no unit. For EURUSD, 20 "pips"
// is 20 x 0.00001 x 10 = 0.002, while 20 "points" is 0.0002.
double pip_factor(std::string_view symbol, std::optional<std::string_view> unit) {
    if (unit != std::optional<std::string_view>("pips")) return 1;
    const std::string up = upper(symbol);
    return up.find("BTC") != std::string::npos || up.find("ETH") != std::string::npos ? 1 : 10;
}

std::string debug_opt(std::optional<std::string_view> v) {
    return v ? fmt::format("Some({})", records::json::debug_quoted(*v)) : std::string("None");
}
std::string debug_opt(std::optional<double> v) {
    return v ? fmt::format("Some({})", records::json::f64_text(*v)) : std::string("None");
}

}  // namespace

// The first match wins, so the order of the tests matters: XAUJPY takes the JPY size 0.001, not
// the XAU size 0.01. Index names must match whole, and an unmatched name gets 0.00001.
double pip_size(std::string_view symbol) {
    const std::string s = upper(symbol);
    auto has = [&](std::string_view part) { return s.find(part) != std::string::npos; };
    if (has("JPY")) return 0.001;
    if (s.starts_with("XAU")) return 0.01;
    if (s.starts_with("XAG")) return 0.001;
    if (has("BTC")) return 1.0;
    if (has("ETH")) return 0.1;
    if (s == "NAS100" || s == "SPX500" || s == "USTEC" || s == "US500" || s == "US30") return 0.1;
    if (has("XTI") || has("OIL") || has("BRENT")) return 0.01;
    return 0.00001;
}

double pips_to_price(std::string_view symbol, std::optional<std::string_view> unit, double value) {
    return value * pip_size(symbol) * pip_factor(symbol, unit);
}

std::optional<double> reference_price(const MarketManager& market, std::string_view symbol) {
    auto row = market.get_price(upper(symbol));
    if (!row) return std::nullopt;
    const double v = row->ask_price > 0 ? row->ask_price : row->bid_price > 0 ? row->bid_price : row->price;
    // Written as a negation so that NaN is refused along with zero and negative prices.
    if (!(v > 0)) return std::nullopt;
    return v;
}

std::pair<std::optional<double>, std::optional<double>> resolve_sl_tp_prices(
    const MarketManager& market, std::string_view symbol, std::string_view side, std::optional<double> stop_loss,
    std::optional<double> take_profit, std::optional<std::string_view> sl_unit,
    std::optional<std::string_view> tp_unit, std::optional<double> base_price) {
    if (!sl_unit && !tp_unit) return {stop_loss, take_profit};
    // A base price from the caller wins over the market and is used as given, without the positive
    // check made on ticker rows.
    const std::optional<double> ref = base_price ? base_price : reference_price(market, symbol);
    if (!ref) {
        say(fmt::format("⚠️  SL/TP: no live/base price for {} — passing raw values", symbol));
        return {stop_loss, take_profit};
    }
    const bool buy = is_buy(side);
    const double r = *ref;
    std::optional<double> sl = stop_loss, tp = take_profit;
    // A value without its own unit stays an absolute price even when the other one is an offset.
    // At reference 1.1 a 20 pip EURUSD stop becomes 1.098 for a buy and 1.102 for a sell.
    if (stop_loss && sl_unit) {
        const double d = pips_to_price(symbol, sl_unit, *stop_loss);
        sl = buy ? std::max(r - d, kFloor) : r + d;
    }
    if (take_profit && tp_unit) {
        const double d = pips_to_price(symbol, tp_unit, *take_profit);
        tp = buy ? r + d : std::max(r - d, kFloor);
    }
    say(fmt::format("📐 SL/TP [{}] {} ref@ {:.5}: offset({}, {}) → price(sl={} tp={})", symbol, side, r,
                    debug_opt(sl_unit), debug_opt(tp_unit), debug_opt(sl), debug_opt(tp)));
    return {sl, tp};
}

std::expected<std::optional<double>, std::string> resolve_order_price(const MarketManager& market,
                                                                      std::string_view symbol,
                                                                      std::string_view order_type,
                                                                      std::string_view side,
                                                                      std::optional<double> value,
                                                                      std::optional<std::string_view> unit) {
    if (order_type == "MARKET") return std::optional<double>();
    if (!value) return std::unexpected(fmt::format("❌ {} orders require a price.", order_type));
    // Without a unit the value already is the price and returns unchanged, past the floor below.
    if (!unit) return std::optional<double>(*value);
    const auto ref = reference_price(market, symbol);
    if (!ref) return std::unexpected(fmt::format("❌ No live market data for {} to compute price offset.", symbol));
    const double d = *value * pip_size(symbol) * pip_factor(symbol, unit);
    const bool buy = is_buy(side);
    double result = *value;
    // A stop entry lies beyond the market in the trade's direction, a limit entry on the other
    // side. With USDJPY at 150, 50 pips are 0.5: a buy STOP gives 150.5, a buy LIMIT 149.5.
    if (order_type == "STOP") result = buy ? *ref + d : *ref - d;
    else if (order_type == "LIMIT") result = buy ? *ref - d : *ref + d;
    say(fmt::format("🎯 ORDER PRICE [{}] {} {}: offset={} → resolved={:.5} (market={:.5})", symbol, side, order_type,
                    debug_opt(unit), result, *ref));
    return std::optional<double>(std::max(result, kFloor));
}

}  // namespace zz::market
