/*
 * Declares plain value records for an instrument's specification, nested three deep: a
 * SymbolConfig may hold sessions by day, and a day holds two lists of intervals. The
 * Boost.Describe lists beside the types expose their members and enumerators to generic code at
 * compile time. A new field therefore goes in two places, the struct and its list. The types
 * validate nothing, so ranges and text formats are up to the code that fills them.
 */
#pragma once
// The instrument specification that connectors deliver after login. The broker
// protocol carries it in the binary encoding, the state files as JSON; both use
// this one field list.

#include <boost/describe.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::records {

// Margin calculation mode. The numeric values are the venue's codes; the binary
// form carries the declaration position (0 to 12).
enum class CalcMode {
    Forex = 0,
    Futures = 1,
    Cfd = 2,
    CfdIndex = 3,
    CfdLeverage = 4,
    ForexNoLeverage = 5,
    // Value and position part from here on: ExchStocks is 32 but sits at position 6, and
    // ServCollateral is 38 at position 12. Inserting or reordering enumerators shifts the
    // positions even when the values stay the same.
    ExchStocks = 32,
    ExchFutures = 33,
    ExchForts = 34,
    ExchBonds = 35,
    ExchStocksMoex = 36,
    ExchBondsMoex = 37,
    ServCollateral = 38,
};
// An enumerator left out of this list still compiles but is invisible to code that walks the
// description.
BOOST_DESCRIBE_ENUM(CalcMode, Forex, Futures, Cfd, CfdIndex, CfdLeverage, ForexNoLeverage,
                    ExchStocks, ExchFutures, ExchForts, ExchBonds, ExchStocksMoex, ExchBondsMoex,
                    ServCollateral)

// One interval of a trading day, "HH:MM" texts.
struct SessionInterval {
    static constexpr std::string_view kName = "SessionInterval";
    std::string start;
    std::string end;
    // Compares the texts character by character, so "9:00" and "09:00" count as different.
    bool operator==(const SessionInterval&) const = default;
};
BOOST_DESCRIBE_STRUCT(SessionInterval, (), (start, end))

struct DaySessions {
    static constexpr std::string_view kName = "DaySessions";
    // Two independent lists, either of which may be empty; the order of intervals matters to
    // equality.
    std::vector<SessionInterval> quote;
    std::vector<SessionInterval> trade;
    bool operator==(const DaySessions&) const = default;
};
BOOST_DESCRIBE_STRUCT(DaySessions, (), (quote, trade))

struct SymbolConfig {
    static constexpr std::string_view kName = "SymbolConfig";
    std::string symbol;
    std::string symbol_type;
    std::string description;
    std::string path;
    // Optional, so a missing value stays distinct from an empty text. The plain numbers below have
    // no such state: their default 0 looks the same as a delivered 0.
    std::optional<std::string> isin;
    std::string base_asset;
    std::string quote_asset;
    std::string margin_currency;
    double contract_size = 0;
    std::uint32_t digits = 0;
    double tick_size = 0;
    double tick_value = 0;
    std::int32_t stops_level = 0;
    std::int32_t freeze_level = 0;
    double volume_min = 0;
    double volume_max = 0;
    double volume_step = 0;
    double volume_limit = 0;
    // One-byte codes, 0 to 255. Streams print this type as a character, so convert to int before
    // printing.
    std::uint8_t trade_mode = 0;
    std::uint8_t execution_mode = 0;
    std::uint8_t filling_mode = 0;
    std::uint8_t order_mode = 0;
    CalcMode calc_mode = CalcMode::Forex;
    double margin_initial = 0;
    double margin_maintenance = 0;
    double margin_hedged = 0;
    double buy_margin_initial = 0;
    double buy_margin_maintenance = 0;
    double sell_margin_initial = 0;
    double sell_margin_maintenance = 0;
    double buy_margin_initial_absolute = 0;
    double buy_margin_maintenance_absolute = 0;
    double sell_margin_initial_absolute = 0;
    double sell_margin_maintenance_absolute = 0;
    std::uint8_t swap_mode = 0;
    double swap_long = 0;
    double swap_short = 0;
    std::uint8_t swap_rollover_3days = 0;
    double commission_per_lot = 0;
    double commission_percent = 0;
    // Weekday key ("0" Sunday to "6" Saturday) to that day's sessions.
    std::optional<std::map<std::string, DaySessions>> sessions;
    // Doubles are compared exactly, without tolerance; a NaN in a single field makes a record
    // unequal even to its own copy.
    bool operator==(const SymbolConfig&) const = default;
};
// A member missing here would be skipped by reflection while operator== still compares it, so a
// copy rebuilt through the description could differ from its source.
BOOST_DESCRIBE_STRUCT(SymbolConfig, (),
                      (symbol, symbol_type, description, path, isin, base_asset, quote_asset,
                       margin_currency, contract_size, digits, tick_size, tick_value, stops_level,
                       freeze_level, volume_min, volume_max, volume_step, volume_limit, trade_mode,
                       execution_mode, filling_mode, order_mode, calc_mode, margin_initial,
                       margin_maintenance, margin_hedged, buy_margin_initial,
                       buy_margin_maintenance, sell_margin_initial, sell_margin_maintenance,
                       buy_margin_initial_absolute, buy_margin_maintenance_absolute,
                       sell_margin_initial_absolute, sell_margin_maintenance_absolute, swap_mode,
                       swap_long, swap_short, swap_rollover_3days, commission_per_lot,
                       commission_percent, sessions))

}  // namespace zz::records
