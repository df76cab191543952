/*
 * Checks helpers that filter order and trade history, pair instances with candles, collect new
 * symbol ids, convert kline rows and take snapshots. They work on plain containers, so each test
 * builds small inputs and compares the results. Some helpers also change their arguments: the id
 * collector records what it has seen and the price drain empties its map, so the order of those
 * calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "records/collections.hpp"

using namespace zz::records;

namespace {
CompletedOrder order(std::uint64_t id, std::string symbol, std::string comment, std::uint64_t at) {
  CompletedOrder o;
  o.order_id = id;
  o.symbol = std::move(symbol);
  o.comment = std::move(comment);
  o.completed_at = at;
  return o;
}
}  // namespace

TEST(Collections, HistorySelection) {
  // The map is walked in key order, so "a" comes before "b" and the ids come out as 1 to 4.
  std::map<std::string, std::vector<CompletedOrder>> h{
      {"a", {order(1, "EURUSD", "Bot Magic: 12", 1000), order(2, "EURUSD", "Bot Magic: 12.5", 2000)}},
      {"b", {order(3, "GBPUSD", "x Bot Magic: 12345 y", 3000), order(4, "EURUSD", "", 500)}}};
  auto sel = [&](HistoryFilter f) { return select_completed_orders(f, h); };
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(sel({}), (V{1, 2, 3, 4}));
  EXPECT_EQ(sel({"", 12, 0, 0}), (V{1}));
  EXPECT_EQ(sel({"", 1, 0, 0}), (V{}));  // exact number, not a substring
  EXPECT_EQ(sel({"", 12.5, 0, 0}), (V{2}));
  EXPECT_EQ(sel({"", 12345, 0, 0}), (V{3}));
  EXPECT_EQ(sel({"", NAN, 0, 0}), (V{}));
  // A magic of -1 matches any order, and both time bounds are inclusive, so the orders at 1000 and
  // 2000 are kept.
  EXPECT_EQ(sel({"EURUSD", -1, 1000, 2000}), (V{1, 2}));
  // An end of 0 means no upper limit: the order at 3000 stays, while the one at 500 is before the
  // start.
  EXPECT_EQ(sel({"", -1, 1000, 0}), (V{1, 2, 3}));
  EXPECT_EQ(magic_decimal_text(12345), "12345");
  EXPECT_EQ(magic_decimal_text(0.5), "0.5");
  EXPECT_EQ(magic_decimal_text(-3), "-3");
  // The text must never use an exponent, since it stands for the number as written in an order
  // comment.
  EXPECT_EQ(magic_decimal_text(1e20), "100000000000000000000");
  EXPECT_EQ(magic_decimal_text(1e-7), "0.0000001");

  std::vector<BacktestTrade> trades(3);
  trades[0].trade_id = 1, trades[0].timestamp = 10, trades[0].magic = 7, trades[0].symbol = "X";
  trades[1].trade_id = 2, trades[1].timestamp = 20, trades[1].symbol = "X";
  trades[2].trade_id = 3, trades[2].timestamp = 30, trades[2].magic = 7, trades[2].symbol = "Y";
  EXPECT_EQ(select_backtest_trades({"", 7, 0, 0}, trades), (V{1, 3}));
  EXPECT_EQ(select_backtest_trades({"X", -1, 20, 30}, trades), (V{2}));
}

TEST(Collections, PairingAndIds) {
  std::map<std::string, std::vector<int>> inst{{"1m", {1, 2}}, {"5m", {3}}, {"1h", {}}};
  std::map<std::string, std::vector<Candle>> candles{{"1m", {Candle{1, 1, 1, 1, 1, 1}}}};
  // Each instance yields one item. The two under "1m" share its candles, "5m" has none but still
  // gets an item, and the empty "1h" adds nothing.
  auto items = batch_work_items(inst, candles);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].timeframe, "1m");
  EXPECT_EQ(items[0].candles.size(), 1u);
  EXPECT_EQ(items[2].timeframe, "5m");
  EXPECT_TRUE(items[2].candles.empty());

  std::unordered_map<std::string, std::int64_t> ids{{"A", 7}};
  std::set<std::int64_t> seen;
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  // "B" has no known id and the second "A" is already in seen, so 7 is returned once. Because seen
  // keeps it, the later call returns nothing.
  EXPECT_EQ(new_symbol_ids_with_names({"A", "B", "A"}, ids, seen, pairs), std::vector<std::int64_t>{7});
  EXPECT_EQ(pairs.size(), 1u);
  EXPECT_TRUE(new_symbol_ids({"A"}, ids, seen).empty());

  EXPECT_EQ(per_series_defaults<std::string>({"#f00", "#0f0"}, 0, 4, "#000000"),
            (std::vector<std::string>{"#f00", "#0f0", "#000000", "#000000"}));
  EXPECT_EQ(per_series_defaults<std::int32_t>({}, 0, 2, 233), (std::vector<std::int32_t>{233, 233}));
}

TEST(Collections, KlinesToCandles) {
  auto rows_of = [](std::string_view t) {
    auto v = zz::records::json::json_value_from_slice(t);
    std::vector<std::vector<zz::records::json::JsonValue>> rows;
    for (const auto& r : *v) rows.push_back(r.get<std::vector<zz::records::json::JsonValue>>());
    return rows;
  };
  auto c = klines_to_candles(rows_of(R"([
    [1700000000000,"1.5","2","0.5","1.25","100",0,0,0,0,0,0],
    ["1700000000000","1","1","1","1","1"],
    [1,1,1,1,1],
    [18446744073709551615,1,2,3,4,5],
    [-5.9,"inf","-Infinity","nan","1e3","+.5"],
    [1,"1 ","1","1","1","1"],
    [1,"1.","1","1","1",true]
  ])"));
  // Three of seven rows survive. A text time, a row of five values, a trailing space and a boolean
  // volume each drop their row without stopping the rest.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (Candle{1700000000000, 1.5, 2, 0.5, 1.25, 100}));
  // A time above the signed 64-bit range is clamped to the maximum, not wrapped; -5.9 below is cut
  // toward zero.
  EXPECT_EQ(c[1].time, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(c[2].time, -5);
  EXPECT_TRUE(std::isinf(c[2].open));
  EXPECT_TRUE(std::isnan(c[2].low));
  EXPECT_EQ(c[2].close, 1000);
  EXPECT_EQ(c[2].volume, 0.5);
}

TEST(Collections, Snapshots) {
  struct Order {
    int status;
  };
  std::map<std::string, Order> orders{{"a", {0}}, {"b", {1}}, {"c", {2}}, {"d", {3}}};
  auto working = snapshot_working_orders(orders, [](const Order& o) { return o.status; });
  ASSERT_EQ(working.size(), 2u);
  EXPECT_EQ(working[0].status, 1);
  std::map<std::string, std::string> pending{{"1", "EURUSD"}};
  // No symbol is wanted, so nothing is returned, yet the pending map must still be emptied.
  EXPECT_TRUE(drain_price_updates(pending, std::set<std::string>{}, [](const std::string& s) { return s; }).empty());
  EXPECT_TRUE(pending.empty());
}
