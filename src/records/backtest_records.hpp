/*
 * Defines the plain value records of a back-test run (its settings, trades, equity samples and
 * drawdown spans) and the helpers that turn them into JSON. The spread, slippage, sizing and
 * commission choices are variants wrapped in named structs, and BacktestConfig holds one of each.
 * Each record is paired with a Boost.Describe list, which lets generic encoders walk its members
 * without hand-written code. The json_options specialisations set the key style per record, and
 * the writers at the end pass finished pieces to json::write_field under fixed names. The records
 * hold no shared state, but a struct and its describe list have to change together.
 */
#pragma once
// Back-test request and result pieces as the interface receives them.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "records/indicator_requests.hpp"
#include <nlohmann/json.hpp>

#include "records/json/forms.hpp"
#include "records/trade_side.hpp"

namespace zz::records {

struct ExecutionQuality {
  double fill_rate = 0;
  double price_improvement = 0;
  double latency_ms = 0;
  double market_impact = 0;
  // The comparison is exact on doubles, so a record holding a NaN is unequal even to its own copy.
  bool operator==(const ExecutionQuality&) const = default;
};
BOOST_DESCRIBE_STRUCT(ExecutionQuality, (), (fill_rate, price_improvement, latency_ms, market_impact))

struct BacktestTrade {
  std::uint64_t trade_id = 0;
  std::int64_t timestamp = 0;
  std::string symbol;
  TradeSide side = TradeSide::Long;
  double size = 0;
  double entry_price = 0;
  // The optional members keep "not given" apart from zero: an empty exit_price and an exit_price
  // of 0 are different values and compare unequal.
  std::optional<double> exit_price;
  std::optional<double> stop_loss;
  std::optional<double> take_profit;
  std::optional<double> magic;
  std::optional<std::string> comment;
  double commission = 0;
  double slippage = 0;
  double swap = 0;
  double pnl = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> instance_id;
  ExecutionQuality execution_quality;
  bool operator==(const BacktestTrade&) const = default;
};
// Encoders that walk the description see just the members listed here, in this order. A field
// added to the struct but left out of the list would still count in operator== yet never be
// encoded.
BOOST_DESCRIBE_STRUCT(BacktestTrade, (),
                      (trade_id, timestamp, symbol, side, size, entry_price, exit_price, stop_loss,
                       take_profit, magic, comment, commission, slippage, swap, pnl, duration_ms,
                       instance_id, execution_quality))

struct EquityPoint {
  std::int64_t timestamp = 0;
  double equity = 0;
  double balance = 0;
  double margin_used = 0;
  double margin_free = 0;
  double unrealized_pnl = 0;
  double realized_pnl = 0;
  double drawdown = 0;
  double max_drawdown = 0;
  std::uint32_t open_positions = 0;
  double daily_pnl = 0;
  double win_rate = 0;
  double profit_factor = 0;
  double sharpe_ratio = 0;
  double sortino_ratio = 0;
  double calmar_ratio = 0;
  bool operator==(const EquityPoint&) const = default;
};
// The binary form in binary.hpp writes fields without padding, so a point would take 124 bytes
// there: fifteen 8-byte fields and the 4-byte open_positions. Reordering this list would change
// that layout even if the struct stayed as it is.
BOOST_DESCRIBE_STRUCT(EquityPoint, (),
                      (timestamp, equity, balance, margin_used, margin_free, unrealized_pnl,
                       realized_pnl, drawdown, max_drawdown, open_positions, daily_pnl, win_rate,
                       profit_factor, sharpe_ratio, sortino_ratio, calmar_ratio))

struct DrawdownPeriod {
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  double peak_equity = 0;
  double trough_equity = 0;
  double drawdown_percent = 0;
  double recovery_time_days = 0;
  bool operator==(const DrawdownPeriod&) const = default;
};
BOOST_DESCRIBE_STRUCT(DrawdownPeriod, (),
                      (start_time, end_time, peak_equity, trough_equity, drawdown_percent,
                       recovery_time_days))

using MonthlyReturns = std::unordered_map<std::string, double>;

namespace spread_model {
struct Fixed {
  double value = 0;
  bool operator==(const Fixed&) const = default;
};
struct Variable {
  double base_spread = 0;
  double volatility_multiplier = 0;
  // Two maps with the same entries compare equal whatever their iteration order, but that order is
  // unspecified, so the encoded bytes of equal values can differ.
  std::unordered_map<std::uint32_t, double> time_of_day_multiplier;
  bool operator==(const Variable&) const = default;
};
// Carries no data; being the selected alternative is all it says. It still needs operator==,
// because comparing two BacktestConfig values compares the variant, which requires it of every
// alternative.
struct Historical {
  bool operator==(const Historical&) const = default;
};
struct MarketImpact {
  double value = 0;
  bool operator==(const MarketImpact&) const = default;
};
// The descriptions sit in the same namespace as their types because Boost.Describe finds them by
// argument-dependent lookup. The empty alternative is described too, since binary.hpp rejects an
// undescribed struct at compile time.
BOOST_DESCRIBE_STRUCT(Fixed, (), (value))
BOOST_DESCRIBE_STRUCT(Variable, (), (base_spread, volatility_multiplier, time_of_day_multiplier))
BOOST_DESCRIBE_STRUCT(Historical, (), ())
BOOST_DESCRIBE_STRUCT(MarketImpact, (), (value))
}  // namespace spread_model

// A default-constructed value holds the first alternative, here Fixed with value 0. The position
// is also the index written by binary.hpp: Historical becomes the 4-byte index 2 with nothing
// after it, and Fixed becomes index 0 plus 8 bytes. Append new alternatives at the end to keep
// both stable.
struct SpreadModel : std::variant<spread_model::Fixed, spread_model::Variable,
                                  spread_model::Historical, spread_model::MarketImpact> {
  // Static, so it adds nothing to the size of a value and takes no part in comparisons.
  static constexpr std::string_view kName = "SpreadModel";
  using variant::variant;
};

namespace slippage_model {
struct None {
  bool operator==(const None&) const = default;
};
struct Fixed {
  double value = 0;
  bool operator==(const Fixed&) const = default;
};
struct Proportional {
  double value = 0;
  bool operator==(const Proportional&) const = default;
};
// Differs from spread_model::MarketImpact, which has a single value; the separate namespaces let
// both keep the same name.
struct MarketImpact {
  double liquidity_factor = 0;
  double volatility_factor = 0;
  double size_factor = 0;
  bool operator==(const MarketImpact&) const = default;
};
BOOST_DESCRIBE_STRUCT(None, (), ())
BOOST_DESCRIBE_STRUCT(Fixed, (), (value))
BOOST_DESCRIBE_STRUCT(Proportional, (), (value))
BOOST_DESCRIBE_STRUCT(MarketImpact, (), (liquidity_factor, volatility_factor, size_factor))
}  // namespace slippage_model

// None comes first, so a default value means no slippage, unlike SpreadModel, whose default is a
// Fixed of 0.
struct SlippageModel : std::variant<slippage_model::None, slippage_model::Fixed,
                                    slippage_model::Proportional, slippage_model::MarketImpact> {
  static constexpr std::string_view kName = "SlippageModel";
  using variant::variant;
};

namespace position_sizing {
struct Fixed {
  double value = 0;
  bool operator==(const Fixed&) const = default;
};
struct PercentOfEquity {
  double value = 0;
  bool operator==(const PercentOfEquity&) const = default;
};
struct KellyOptimal {
  bool operator==(const KellyOptimal&) const = default;
};
struct RiskParity {
  bool operator==(const RiskParity&) const = default;
};
struct VolatilityTargeting {
  double value = 0;
  bool operator==(const VolatilityTargeting&) const = default;
};
struct Custom {
  std::string value;
  bool operator==(const Custom&) const = default;
};
BOOST_DESCRIBE_STRUCT(Fixed, (), (value))
BOOST_DESCRIBE_STRUCT(PercentOfEquity, (), (value))
BOOST_DESCRIBE_STRUCT(KellyOptimal, (), ())
BOOST_DESCRIBE_STRUCT(RiskParity, (), ())
BOOST_DESCRIBE_STRUCT(VolatilityTargeting, (), (value))
BOOST_DESCRIBE_STRUCT(Custom, (), (value))
}  // namespace position_sizing

// The inherited constructors let an alternative be assigned directly, such as
// position_sizing::Custom{"abc"}. In binary form that is index 5, an 8-byte length and 3
// characters, 15 bytes in all.
struct PositionSizing
    : std::variant<position_sizing::Fixed, position_sizing::PercentOfEquity,
                   position_sizing::KellyOptimal, position_sizing::RiskParity,
                   position_sizing::VolatilityTargeting, position_sizing::Custom> {
  static constexpr std::string_view kName = "PositionSizing";
  using variant::variant;
};

namespace commission_model {
struct None {
  bool operator==(const None&) const = default;
};
struct FixedPerTrade {
  double value = 0;
  bool operator==(const FixedPerTrade&) const = default;
};
struct PercentageOfVolume {
  double value = 0;
  bool operator==(const PercentageOfVolume&) const = default;
};
struct TieredCommission {
  // Tiers stay in the order given; nothing here sorts them, and the same tiers in another order
  // compare unequal.
  std::vector<std::pair<double, double>> tiers;
  bool operator==(const TieredCommission&) const = default;
};
struct Broker {
  std::string broker_name;
  std::string account_type;
  bool operator==(const Broker&) const = default;
};
BOOST_DESCRIBE_STRUCT(None, (), ())
BOOST_DESCRIBE_STRUCT(FixedPerTrade, (), (value))
BOOST_DESCRIBE_STRUCT(PercentageOfVolume, (), (value))
BOOST_DESCRIBE_STRUCT(TieredCommission, (), (tiers))
BOOST_DESCRIBE_STRUCT(Broker, (), (broker_name, account_type))
}  // namespace commission_model

// Same rules as SpreadModel: None is the default, and Broker has index 4.
struct CommissionModel
    : std::variant<commission_model::None, commission_model::FixedPerTrade,
                   commission_model::PercentageOfVolume, commission_model::TieredCommission,
                   commission_model::Broker> {
  static constexpr std::string_view kName = "CommissionModel";
  using variant::variant;
};

struct BacktestConfig {
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::string symbol;
  std::string timeframe;
  bool tick_data = false;
  // Left untouched, the model members mean a Fixed spread of 0, no commission, no slippage and,
  // further down, Fixed sizing of 0.
  SpreadModel spread_model;
  CommissionModel commission_model;
  SlippageModel slippage_model;
  double initial_balance = 0;
  double leverage = 0;
  std::uint32_t max_positions = 0;
  PositionSizing position_sizing;
  double max_drawdown = 0;
  double daily_loss_limit = 0;
  double risk_per_trade = 0;
  std::uint32_t parallel_threads = 0;
  double memory_limit_gb = 0;
  std::uint32_t cache_size_mb = 0;
  bool real_time_updates = false;
  std::optional<std::string> backtest_id;
  std::optional<std::uint32_t> playback_speed;
  std::optional<std::string> strategy_id;
  std::optional<BatchIndicatorRequest> strategy_request;
  std::vector<BatchIndicatorRequest> indicators;
  // Compiles to a usable comparison only while every member type, BatchIndicatorRequest included,
  // has its own operator==.
  bool operator==(const BacktestConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(BacktestConfig, (),
                      (start_time, end_time, symbol, timeframe, tick_data, spread_model,
                       commission_model, slippage_model, initial_balance, leverage, max_positions,
                       position_sizing, max_drawdown, daily_loss_limit, risk_per_trade,
                       parallel_threads, memory_limit_gb, cache_size_mb, real_time_updates,
                       backtest_id, playback_speed, strategy_id, strategy_request, indicators))

template <>
struct json_options<ExecutionQuality> {
  // Set separately although this record is nested in BacktestTrade, because options belong to a
  // type. BacktestConfig has no such specialisation and so keeps the default key style.
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
};
template <>
struct json_options<BacktestTrade> {
  // For example, entry_price is keyed as entryPrice.
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
};
template <>
struct json_options<EquityPoint> {
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
};
template <>
struct json_options<DrawdownPeriod> {
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
};

// Member writers of the final back-test result, in the order the result uses.
inline void write_backtest_config_field(json::JsonWriter& w, const BacktestConfig& c) {
  // Like the writers below, adds one named member and leaves opening and closing the surrounding
  // object to the caller.
  json::write_field(w, "config", c);
}
inline void write_trades_field(json::JsonWriter& w, const std::vector<BacktestTrade>& t) {
  json::write_field(w, "trades", t);
}
inline void write_equity_curve_field(json::JsonWriter& w, const std::vector<EquityPoint>& e) {
  // The name is a literal, so key_style does not affect it; that option covers the keys inside
  // each point.
  json::write_field(w, "equityCurve", e);
}
inline void write_monthly_returns_field(json::JsonWriter& w, const MonthlyReturns& m) {
  json::write_field(w, "monthlyReturns", m);
}
inline void write_drawdown_periods_field(json::JsonWriter& w, const std::vector<DrawdownPeriod>& d) {
  json::write_field(w, "drawdownPeriods", d);
}

// The trade list of the playback batches: null when absent.
inline json::JsonValue trades_to_json_value(const std::optional<std::vector<BacktestTrade>>& t) {
  // Builds a JSON value in memory instead of streaming to a JsonWriter. A present but empty list
  // is not the same as an absent one.
  return json::to_json_value(t);
}

}  // namespace zz::records
