#pragma once
// The two venue-neutral market records every connector hands to the market
// manager of its connection, and the trading metadata of one instrument that
// the catalogue intake publishes for the order and strategy layers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "records/json/forms.hpp"

namespace zz::records {

// One bid/ask quote. A figure the source does not give is 0; `timestamp` is
// milliseconds since the epoch after intake (0 = not given).
struct PriceTick {
    static constexpr std::string_view kName = "PriceTick";
    std::string symbol;
    double bid = 0;
    double bid_size = 0;
    double ask = 0;
    double ask_size = 0;
    std::uint64_t timestamp = 0;
    bool operator==(const PriceTick&) const = default;
};
BOOST_DESCRIBE_STRUCT(PriceTick, (), (symbol, bid, bid_size, ask, ask_size, timestamp))

// One 24-hour ticker row; the field names are the keys of its JSON form.
struct TickerSnapshot {
    static constexpr std::string_view kName = "TickerSnapshot";
    std::string symbol;
    double price = 0;
    double bid_price = 0;
    double ask_price = 0;
    double price_change_percent = 0;
    double price_change = 0;
    double open_price = 0;
    double high_price = 0;
    double low_price = 0;
    double volume = 0;
    std::uint64_t timestamp = 0;
    std::optional<std::string> market_type;
    bool operator==(const TickerSnapshot&) const = default;
};
BOOST_DESCRIBE_STRUCT(TickerSnapshot, (),
                      (symbol, price, bid_price, ask_price, price_change_percent, price_change,
                       open_price, high_price, low_price, volume, timestamp, market_type))

template <>
struct json_options<TickerSnapshot> {
    static constexpr bool null_float_as_nan = true;
};

// Asset-class codes of `SymbolMetadata::asset_class`.
enum class AssetClass : std::int32_t { ForexOrOther = 0, Crypto = 1, Indices = 2, Commodities = 3, Stocks = 4, Futures = 5 };

// Trading metadata of one instrument, filled from its catalogue record.
struct SymbolMetadata {
    std::string symbol;
    std::string base_asset;
    std::string quote_asset;
    std::string margin_currency;
    double tick_size = 0;
    double tick_value = 0;
    double point = 0;
    double contract_size = 0;
    double volume_min = 0;
    double volume_max = 0;
    double volume_step = 0;
    double margin_initial = 0;
    double margin_maintenance = 0;
    double buy_margin_initial = 0;
    double sell_margin_initial = 0;
    double buy_margin_initial_absolute = 0;
    double sell_margin_initial_absolute = 0;
    double spare_value_1 = 0;
    double spare_value_2 = 0;
    std::int32_t digits = 0;
    std::int32_t calc_mode = 0;
    std::int32_t asset_class = 0;
    std::int32_t execution_mode = 0;
    std::int32_t trade_mode = 0;
    std::int32_t spare_code = 0;
    std::int32_t swap_rollover_3days = 0;
    bool operator==(const SymbolMetadata&) const = default;
};

}  // namespace zz::records
