#pragma once
// JSON text of the playback frames and their parts, keys in ascending order
// as every event payload has them.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/backtest_records.hpp"
#include "records/candle.hpp"
#include "records/json/core.hpp"
#include "tester/localbroker/local_broker.hpp"

namespace zz::tester::frames {

void write_candle(records::json::JsonWriter& w, const records::Candle& c);
void write_trade(records::json::JsonWriter& w, const records::BacktestTrade& t);
void write_trades(records::json::JsonWriter& w, const std::vector<records::BacktestTrade>& list);
void write_order(records::json::JsonWriter& w, const LocalPendingOrder& o);
void write_account(records::json::JsonWriter& w, const records::EquityPoint& p);
// Writes `v` with the keys of every object in ascending order; `reduced`
// writes every indicator result as reduce_indicator would make it, without
// copying it first.
void write_sorted(records::json::JsonWriter& w, const nlohmann::ordered_json& v, bool reduced = false);
// An indicator result whose series keep their last value and whose
// timestamps keep their last entry.
nlohmann::ordered_json reduce_indicator(const nlohmann::ordered_json& ind);
nlohmann::ordered_json reduce_strategy(const nlohmann::ordered_json& summary);

}  // namespace zz::tester::frames
