#pragma once
// The persisted market view (`marketwatch.json`), the symbol cache of the
// interface (`symbol_cache.json`) and the JSON options of the instrument
// catalogue (`symbolconfig.json`, the `symbol_config_snapshot` event).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "records/json/forms.hpp"
#include "records/symbol_config.hpp"

namespace zz::records {

struct SymbolState {
  double bid = 0;
  double ask = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double change = 0;
  double change_percent = 0;
  std::uint32_t digits = 0;
  std::uint64_t timestamp = 0;
  std::string type;
  std::vector<double> bid_ticks;
  std::vector<double> ask_ticks;
  bool operator==(const SymbolState&) const = default;
};
BOOST_DESCRIBE_STRUCT(SymbolState, (),
                      (bid, ask, open, high, low, change, change_percent, digits, timestamp, type,
                       bid_ticks, ask_ticks))

struct MarketState {
  std::vector<std::string> watchlist;
  std::uint64_t max_history = 0;  // a count ("usize" in texts)
  std::map<std::string, SymbolState> last_prices;
  std::uint64_t last_updated = 0;
  bool operator==(const MarketState&) const = default;
};
BOOST_DESCRIBE_STRUCT(MarketState, (), (watchlist, max_history, last_prices, last_updated))

struct SymbolConfigSnapshot {
  std::vector<SymbolConfig> symbols;
  std::uint64_t timestamp = 0;
  bool operator==(const SymbolConfigSnapshot&) const = default;
};
BOOST_DESCRIBE_STRUCT(SymbolConfigSnapshot, (), (symbols, timestamp))

struct SymbolCacheData {
  std::string symbol;
  std::string symbol_type;
  std::uint8_t decimals = 0;
  double tick_size = 0;
  double bid = 0;
  double ask = 0;
  double last = 0;
  double change = 0;
  double volume = 0;
  double high24h = 0;
  double low24h = 0;
  std::uint64_t timestamp = 0;
  bool operator==(const SymbolCacheData&) const = default;
};
BOOST_DESCRIBE_STRUCT(SymbolCacheData, (),
                      (symbol, symbol_type, decimals, tick_size, bid, ask, last, change, volume,
                       high24h, low24h, timestamp))

// The whole symbol cache.
using SymbolCache = std::map<std::string, SymbolCacheData>;

// Prices can be non-finite; written as null, they read back as NaN so that the
// state files stay readable.
template <>
struct json_options<SymbolState> {
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
  static constexpr bool null_float_as_nan = true;
};
template <>
struct json_options<MarketState> {
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
  static constexpr JsonField fields[] = {{.name = "max_history", .int_name = "usize"}};
};
template <>
struct json_options<SymbolConfig> {
  static constexpr bool null_float_as_nan = true;
};
template <>
struct json_options<SymbolCacheData> {
  static constexpr bool null_float_as_nan = true;
};

}  // namespace zz::records
