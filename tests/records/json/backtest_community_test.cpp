/*
 * Checks the JSON forms of backtest and community records, both written and read. A record can go
 * straight to text, which keeps its declared field order, or through a JsonValue, whose keys come
 * out sorted. Reading works from either source too, but the errors differ: those from text end
 * with a line and column, while those from a value have no position. The expected strings are
 * exact, so a renamed key, a moved field or a reworded error fails here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "records/json/core.hpp"
#include "records/backtest_records.hpp"
#include "records/community_records.hpp"

using namespace zz::records;
using json::write_json_value;

namespace {
// The result is dereferenced unchecked, so the text passed in must be valid JSON.
JsonValue parse_value(std::string_view t) { return *json::json_value_from_slice(t); }

// The negative timestamp and the NaN profit are the edge cases; the optional fields stay unset so
// that their null form is tested as well.
BacktestTrade sample_trade() {
  BacktestTrade t;
  t.trade_id = 7;
  t.timestamp = -1;
  t.symbol = "EURUSD";
  t.side = TradeSide::Short;
  t.size = 1;
  t.entry_price = 1.5;
  t.pnl = NAN;
  return t;
}
}  // namespace

TEST(BacktestRecords, TradeDirectAndValueForms) {
  // A NaN is written as null, just like an absent value, so the text no longer tells them apart.
  // Whole floats keep their ".0" while integers do not.
  EXPECT_EQ(write_json(sample_trade()),
            R"({"tradeId":7,"timestamp":-1,"symbol":"EURUSD","side":"Short","size":1.0,"entryPrice":1.5,"exitPrice":null,"stopLoss":null,"takeProfit":null,"magic":null,"comment":null,"commission":0.0,"slippage":0.0,"swap":0.0,"pnl":null,"durationMs":0,"instanceId":null,"executionQuality":{"fillRate":0.0,"priceImprovement":0.0,"latencyMs":0.0,"marketImpact":0.0}})");
  EXPECT_EQ(write_json_value(trades_to_json_value(std::vector{sample_trade()})),
            R"([{"comment":null,"commission":0.0,"durationMs":0,"entryPrice":1.5,"executionQuality":{"fillRate":0.0,"latencyMs":0.0,"marketImpact":0.0,"priceImprovement":0.0},"exitPrice":null,"instanceId":null,"magic":null,"pnl":null,"side":"Short","size":1.0,"slippage":0.0,"stopLoss":null,"swap":0.0,"symbol":"EURUSD","takeProfit":null,"timestamp":-1,"tradeId":7}])");
  // A missing list becomes null, whereas a list with no trades becomes [].
  EXPECT_TRUE(trades_to_json_value(std::nullopt).is_null());
  EXPECT_EQ(write_json_value(trades_to_json_value(std::vector<BacktestTrade>{})), "[]");
  EquityPoint p;
  p.open_positions = 3;
  EXPECT_NE(write_json(p).find(R"("maxDrawdown":0.0,"openPositions":3,"dailyPnl":0.0)"), std::string::npos);
  EXPECT_EQ(write_json(DrawdownPeriod{1, 2, 3, 4, 5, 6}),
            R"({"startTime":1,"endTime":2,"peakEquity":3.0,"troughEquity":4.0,"drawdownPercent":5.0,"recoveryTimeDays":6.0})");
}

TEST(BacktestRecords, ConfigForms) {
  BacktestConfig c;
  c.symbol = "X";
  c.spread_model = spread_model::Variable{1, 2, {}};
  c.commission_model = commission_model::TieredCommission{{{1000, 0.1}, {5000, 0.05}}};
  c.slippage_model = slippage_model::None{};
  c.position_sizing = position_sizing::Custom{"kelly/2"};
  // The field writers each add a key and its value to an object that is already open, so they must
  // run between begin_object and end_object, and take() comes last.
  json::JsonWriter w;
  w.begin_object();
  write_backtest_config_field(w, c);
  write_trades_field(w, {});
  write_equity_curve_field(w, {});
  write_monthly_returns_field(w, {{"2024-01", 0.5}});
  write_drawdown_periods_field(w, {});
  w.end_object();
  // Variants without data are plain strings, such as "None"; the others are objects with the
  // variant name as the single key. Tiers are written as two-element arrays. The keys inside the
  // config use snake_case, while its sibling keys use camelCase.
  EXPECT_EQ(w.take(),
            R"({"config":{"start_time":0,"end_time":0,"symbol":"X","timeframe":"","tick_data":false,"spread_model":{"Variable":{"base_spread":1.0,"volatility_multiplier":2.0,"time_of_day_multiplier":{}}},"commission_model":{"TieredCommission":[[1000.0,0.1],[5000.0,0.05]]},"slippage_model":"None","initial_balance":0.0,"leverage":0.0,"max_positions":0,"position_sizing":{"Custom":"kelly/2"},"max_drawdown":0.0,"daily_loss_limit":0.0,"risk_per_trade":0.0,"parallel_threads":0,"memory_limit_gb":0.0,"cache_size_mb":0,"real_time_updates":false,"backtest_id":null,"playback_speed":null,"strategy_id":null,"strategy_request":null,"indicators":[]},"trades":[],"equityCurve":[],"monthlyReturns":{"2024-01":0.5},"drawdownPeriods":[]})");
  // The request reads back from its own value, and the variant forms are checked.
  c.spread_model = spread_model::Variable{1, 2, {{9, 1.5}}};
  c.commission_model = commission_model::Broker{"b", "std"};
  c.slippage_model = slippage_model::MarketImpact{1, 2, 3};
  c.position_sizing = position_sizing::KellyOptimal{};
  EXPECT_NE(write_json(c).find(R"("time_of_day_multiplier":{"9":1.5})"), std::string::npos);
  auto back = from_json_value<BacktestConfig>(to_json_value(c));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  // Reduces a read to "<ok>" or its error text, so accepted and rejected forms are checked the
  // same way.
  auto read = [](std::string_view t) {
    auto r = from_json_value<SpreadModel>(parse_value(t));
    return r ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(read(R"({"Fixed":2})"), "<ok>");
  EXPECT_EQ(read(R"("Historical")"), "<ok>");
  // A bare name is accepted just for variants without data. Fixed needs a value and Variable needs
  // fields, and each gets its own message.
  EXPECT_EQ(read(R"("Fixed")"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read(R"("Variable")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(read(R"({"Fixed":1,"Historical":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read("3"), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(read(R"("Tiered")"),
            "unknown variant `Tiered`, expected one of `Fixed`, `Variable`, `Historical`, `MarketImpact`");
  EXPECT_EQ(read(R"({"Variable":{"base_spread":1,"volatility_multiplier":1,"time_of_day_multiplier":{"x":1}}})"),
            "invalid value: expected key to be a number in quotes");
  // A struct variant may also arrive as an array in field order, so this fails on its length, 2
  // instead of 3, and not on its type.
  EXPECT_EQ(read(R"({"Variable":[1,2]})"),
            "invalid length 2, expected struct variant SpreadModel::Variable with 3 elements");
  EXPECT_EQ(from_json_value<BacktestConfig>(parse_value("[]")).error(),
            "invalid length 0, expected struct BacktestConfig with 24 elements");
}

TEST(CommunityRecords, Forms) {
  EXPECT_EQ(write_json(CommunityState{}),
            R"({"is_logged_in":false,"user":null,"token":null,"is_sync_active":false})");
  CommunityUser u;
  u.id = 7;
  u.email = "e";
  u.username = "u";
  u.fname = "F";
  EXPECT_EQ(write_json(u),
            R"({"id":7,"email":"e","username":"u","fname":"F","role":null,"plan":null,"is_premium":null,"expires_at":null})");
  // Covers three allowances at once: first_name is accepted for fname, the unknown avatar key is
  // ignored, and a text id stays text when written again.
  auto alias = from_json_value<CommunityUser>(
      parse_value(R"({"id":"42","email":"e","username":"u","first_name":"Ann","avatar":"x"})"));
  ASSERT_TRUE(alias) << alias.error();
  EXPECT_EQ(alias->fname, "Ann");
  EXPECT_NE(write_json(*alias).find(R"({"id":"42",)"), std::string::npos);
  // An explicit null counts as a present id, unlike a missing key, which is an error.
  auto null_id = read_json<CommunityUser>(R"({"id":null,"email":"e","username":"u","fname":"F"})");
  ASSERT_TRUE(null_id) << null_id.error();
  EXPECT_TRUE(null_id->id.is_null());
  // The column shows where reading stopped. A missing field is noticed at the closing brace,
  // column 8 for {"id":1}. A duplicate is noticed at the end of its key, column 32, before its
  // value is read, and is reported as fname even when the alias repeats it.
  const std::pair<const char*, const char*> text_cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":1,"fname":"a","first_name":"b"})", "duplicate field `fname` at line 1 column 32"},
      {R"({"id":1})", "missing field `email` at line 1 column 8"},
      {R"({"id":1,"email":"e","username":"u","fname":"F","is_premium":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 66"},
      {R"([1,"e","u"])", "invalid length 3, expected struct CommunityUser with 8 elements at line 1 column 11"},
  };
  for (auto [t, msg] : text_cases) {
    auto r = read_json<CommunityUser>(t);
    EXPECT_EQ(r ? std::string("<ok>") : r.error(), msg) << t;
  }
  EXPECT_EQ(from_json_value<CommunityUser>(parse_value("{}")).error(), "missing field `id`");
  EXPECT_EQ(from_json_value<CommunityUser>(parse_value(R"({"id":1,"fname":"a","first_name":"b","email":"e","username":"u"})")).error(),
            "duplicate field `fname`");
  // The user and token may be left out and come back empty, but the two flags are required.
  auto state = read_json<CommunityState>(R"({"is_logged_in":true,"is_sync_active":false})");
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(state->user.has_value());
  EXPECT_EQ(read_json<CommunityState>(R"({"is_logged_in":true})").error(),
            "missing field `is_sync_active` at line 1 column 21");
  // Column 58 is the closing brace of the inner user object, so the nested record reports its own
  // missing field.
  EXPECT_EQ(read_json<CommunityState>(R"({"is_logged_in":true,"is_sync_active":true,"user":{"id":1}})").error(),
            "missing field `email` at line 1 column 58");
}
