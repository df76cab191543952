#pragma once
// Stop-loss, take-profit and entry prices given as distances in pips or points
// from the market, resolved against the manager's latest ticker rows.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zz::market {

class MarketManager;

// Price size of one point of a symbol, by its name.
double pip_size(std::string_view symbol);
// value x point size; "pips" multiplies by 10 more (by 1 for BTC and ETH names).
double pips_to_price(std::string_view symbol, std::optional<std::string_view> unit, double value);
// Ask, else bid, else last price of the upper-cased symbol; only a positive one.
std::optional<double> reference_price(const MarketManager& market, std::string_view symbol);

// Units absent: the values as given. A buy puts the stop below and the target
// above the reference; nothing computed from an offset goes below 0.0001.
std::pair<std::optional<double>, std::optional<double>> resolve_sl_tp_prices(
    const MarketManager& market, std::string_view symbol, std::string_view side, std::optional<double> stop_loss,
    std::optional<double> take_profit, std::optional<std::string_view> sl_unit,
    std::optional<std::string_view> tp_unit, std::optional<double> base_price);

// "MARKET": no price. Otherwise the price, or the text to show the user.
std::expected<std::optional<double>, std::string> resolve_order_price(const MarketManager& market,
                                                                      std::string_view symbol,
                                                                      std::string_view order_type,
                                                                      std::string_view side,
                                                                      std::optional<double> value,
                                                                      std::optional<std::string_view> unit);

}  // namespace zz::market
