/*
 * Turns the run's candles, trades, pending orders, account points and indicator or strategy JSON
 * into frames, streamed through a JsonWriter the caller owns. The record writers emit a fixed set
 * of keys in byte order, and write_sorted gives free-form JSON the same order by sorting at every
 * level. Indicator data can be cut to its newest values in two ways: while writing, through the
 * `reduced` flag, or beforehand, as a smaller copy from reduce_indicator and reduce_strategy.
 * Nothing is kept between calls.
 */
#include "tester/frames.hpp"

#include <algorithm>

namespace zz::tester::frames {

using records::json::JsonWriter;

namespace {

// An absent value becomes an explicit null. The caller has already written the key, so a value
// must follow, and each record keeps the same keys whatever is set.
void opt_f64(JsonWriter& w, const std::optional<double>& v) {
    if (v) w.f64_value(*v);
    else w.null_value();
}
void opt_text(JsonWriter& w, const std::optional<std::string>& v) {
    if (v) w.string_value(*v);
    else w.null_value();
}

}  // namespace

// The keys are ordered by hand, here and in the other record writers; a new field belongs at its
// sorted place, not at the end.
void write_candle(JsonWriter& w, const records::Candle& c) {
    w.begin_object();
    w.key("close"); w.f64_value(c.close);
    w.key("high"); w.f64_value(c.high);
    w.key("low"); w.f64_value(c.low);
    w.key("open"); w.f64_value(c.open);
    w.key("timestamp"); w.i64_value(c.time);
    w.key("volume"); w.f64_value(c.volume);
    w.end_object();
}

// Keys are camelCase and sorted by byte, the nested executionQuality object included: "comment"
// precedes "commission" because 'e' < 'i'.
void write_trade(JsonWriter& w, const records::BacktestTrade& t) {
    w.begin_object();
    w.key("comment"); opt_text(w, t.comment);
    w.key("commission"); w.f64_value(t.commission);
    w.key("durationMs"); w.u64_value(t.duration_ms);
    w.key("entryPrice"); w.f64_value(t.entry_price);
    w.key("executionQuality");
    w.begin_object();
    w.key("fillRate"); w.f64_value(t.execution_quality.fill_rate);
    w.key("latencyMs"); w.f64_value(t.execution_quality.latency_ms);
    w.key("marketImpact"); w.f64_value(t.execution_quality.market_impact);
    w.key("priceImprovement"); w.f64_value(t.execution_quality.price_improvement);
    w.end_object();
    w.key("exitPrice"); opt_f64(w, t.exit_price);
    w.key("instanceId"); opt_text(w, t.instance_id);
    w.key("magic"); opt_f64(w, t.magic);
    w.key("pnl"); w.f64_value(t.pnl);
    w.key("side"); w.string_value(t.side == records::TradeSide::Long ? "Long" : "Short");
    w.key("size"); w.f64_value(t.size);
    w.key("slippage"); w.f64_value(t.slippage);
    w.key("stopLoss"); opt_f64(w, t.stop_loss);
    w.key("swap"); w.f64_value(t.swap);
    w.key("symbol"); w.string_value(t.symbol);
    w.key("takeProfit"); opt_f64(w, t.take_profit);
    w.key("timestamp"); w.i64_value(t.timestamp);
    w.key("tradeId"); w.u64_value(t.trade_id);
    w.end_object();
}

void write_trades(JsonWriter& w, const std::vector<records::BacktestTrade>& list) {
    w.begin_array();
    for (const auto& t : list) write_trade(w, t);
    w.end_array();
}

// Unlike a trade, an order has snake_case keys, and its ticket goes out as order_id.
void write_order(JsonWriter& w, const LocalPendingOrder& o) {
    w.begin_object();
    w.key("comment"); opt_text(w, o.comment);
    w.key("instance_id"); opt_text(w, o.instance_id);
    w.key("magic"); opt_f64(w, o.magic);
    w.key("order_id"); w.u64_value(o.ticket);
    w.key("order_type"); w.string_value(o.is_stop ? "Stop" : "Limit");
    w.key("price"); w.f64_value(o.price);
    w.key("side"); w.string_value(o.side == records::TradeSide::Long ? "Long" : "Short");
    w.key("stop_loss"); opt_f64(w, o.stop_loss);
    w.key("symbol"); w.string_value(o.symbol);
    w.key("take_profit"); opt_f64(w, o.take_profit);
    w.key("timestamp"); w.i64_value(o.timestamp);
    w.key("volume"); w.f64_value(o.volume);
    w.end_object();
}

void write_account(JsonWriter& w, const records::EquityPoint& p) {
    w.begin_object();
    w.key("balance"); w.f64_value(p.balance);
    w.key("calmarRatio"); w.f64_value(p.calmar_ratio);
    w.key("dailyPnl"); w.f64_value(p.daily_pnl);
    w.key("drawdown"); w.f64_value(p.drawdown);
    w.key("equity"); w.f64_value(p.equity);
    w.key("marginFree"); w.f64_value(p.margin_free);
    w.key("marginUsed"); w.f64_value(p.margin_used);
    w.key("maxDrawdown"); w.f64_value(p.max_drawdown);
    w.key("openPositions"); w.u64_value(p.open_positions);
    w.key("profitFactor"); w.f64_value(p.profit_factor);
    w.key("realizedPnl"); w.f64_value(p.realized_pnl);
    w.key("sharpeRatio"); w.f64_value(p.sharpe_ratio);
    w.key("sortinoRatio"); w.f64_value(p.sortino_ratio);
    w.key("timestamp"); w.i64_value(p.timestamp);
    w.key("unrealizedPnl"); w.f64_value(p.unrealized_pnl);
    w.key("winRate"); w.f64_value(p.win_rate);
    w.end_object();
}

namespace {

// Writes an array holding just the last element, so [1,2,3] becomes [3]; an empty list stays [],
// since back() needs an element.
void write_last(JsonWriter& w, const nlohmann::ordered_json& list, bool reduced) {
    w.begin_array();
    if (!list.empty()) write_sorted(w, list.back(), reduced);
    w.end_array();
}

}  // namespace

// Recurses through the value. With `reduced`, "series" and "timestamps" arrays are trimmed at
// whatever depth they occur, which avoids building a reduced copy first.
void write_sorted(JsonWriter& w, const nlohmann::ordered_json& v, bool reduced) {
    if (v.is_object()) {
        // Pointers into `v` spare copying keys and subtrees; they hold because `v` is not modified
        // during the call.
        std::vector<std::pair<const std::string*, const nlohmann::ordered_json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        // ordered_json iterates in insertion order, hence the sort. The comparison is by byte, so
        // uppercase letters come before lowercase ones.
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        w.begin_object();
        for (const auto& [k, m] : members) {
            w.key(*k);
            if (reduced && *k == "series" && m->is_array()) {
                w.begin_array();
                // Each inner array is one line of values and keeps its last: [[1,2],[3,4]] becomes
                // [[2],[4]]. Entries that are not arrays are written in the ordinary way.
                for (const auto& s : *m) {
                    if (s.is_array()) write_last(w, s, reduced);
                    else write_sorted(w, s, reduced);
                }
                w.end_array();
            } else if (reduced && *k == "timestamps" && m->is_array()) {
                write_last(w, *m, reduced);
            } else {
                write_sorted(w, *m, reduced);
            }
        }
        w.end_object();
    } else if (v.is_array()) {
        w.begin_array();
        for (const auto& e : v) write_sorted(w, e, reduced);
        w.end_array();
    } else if (v.is_number_float()) {
        w.f64_value(v.get<double>());
    } else if (v.is_number_unsigned()) {
        // Must be tested before is_number_integer, which is also true for unsigned values;
        // otherwise one above the int64 range would be written through the signed branch.
        w.u64_value(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        w.i64_value(v.get<std::int64_t>());
    } else if (v.is_string()) {
        w.string_value(v.get_ref<const std::string&>());
    } else if (v.is_boolean()) {
        w.bool_value(v.get<bool>());
    } else {
        w.null_value();
    }
}

// Works on a copy, so the caller keeps the full history. Only the indicator's own top-level keys
// are trimmed, not nested ones as in write_sorted.
nlohmann::ordered_json reduce_indicator(const nlohmann::ordered_json& ind) {
    nlohmann::ordered_json out = ind;
    auto last_only = [](nlohmann::ordered_json& list) {
        if (!list.is_array() || list.empty()) return;
        // Copied out first, because the assignment below destroys the list that back() refers to.
        auto last = list.back();
        // The explicit array() matters: a bare brace list around an element such as ["a",1] would
        // be read as an object.
        list = nlohmann::ordered_json::array({std::move(last)});
    };
    if (auto it = out.find("series"); it != out.end() && it->is_array())
        for (auto& s : *it) last_only(s);
    if (auto it = out.find("timestamps"); it != out.end()) last_only(*it);
    return out;
}

// Reduces each entry of "indicators" and leaves the other members whole; without such an array the
// result is a plain copy.
nlohmann::ordered_json reduce_strategy(const nlohmann::ordered_json& summary) {
    nlohmann::ordered_json out = summary;
    if (auto it = out.find("indicators"); it != out.end() && it->is_array())
        for (auto& ind : *it) ind = reduce_indicator(ind);
    return out;
}

}  // namespace zz::tester::frames
