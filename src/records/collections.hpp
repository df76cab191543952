#pragma once
// Small fixed walks over shared records: history selections, pairing and id
// lookups, kline rows to candles, per-series defaults and snapshots. The
// owners of the maps hold their locks for the whole walk.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/backtest_records.hpp"
#include "records/candle.hpp"
#include "records/history.hpp"
#include "records/json/core.hpp"

namespace zz::records {

struct HistoryFilter {
  std::string symbol;   // empty: every symbol
  double magic = -1;    // exactly -1: every record
  std::int64_t from = 0;  // inclusive; 0: no lower bound
  std::int64_t to = 0;    // inclusive; 0: no upper bound
};

// The decimal text of a magic number: shortest round-trip digits in plain
// positional notation, no decimal point for an integral value (12345, 0.5).
inline std::string magic_decimal_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v) && v != 0) out += '-';
  if (v == 0) return out + "0";
  char tmp[40];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(v), std::chars_format::scientific);
  std::string digits;
  const char* p = tmp;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  int e = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
  int n = static_cast<int>(digits.size());
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  } else if (e < n - 1) {
    out += digits.substr(0, e + 1);
    out += '.';
    out += digits.substr(e + 1);
  } else {
    out += digits;
    out.append(static_cast<std::size_t>(e - n + 1), '0');
  }
  return out;
}

// Whether `comment` carries magic number `magic`: "Bot Magic: " followed by
// exactly its decimal text. The number must end there, so magic 1 does not
// select "Bot Magic: 12" and magic 12 does not select "Bot Magic: 12.5".
inline bool comment_has_magic(std::string_view comment, double magic) {
  std::string needle = "Bot Magic: " + magic_decimal_text(magic);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = comment.find(needle); at != std::string_view::npos;
       at = comment.find(needle, at + 1)) {
    std::size_t end = at + needle.size();
    if (end == comment.size()) return true;
    char c = comment[end];
    if (is_digit(c)) continue;
    if ((c == '.' || c == 'e' || c == 'E') && end + 1 < comment.size() &&
        is_digit(comment[end + 1]))
      continue;
    return true;
  }
  return false;
}

namespace detail {
inline bool history_record_selected(const HistoryFilter& f, std::string_view symbol,
                                    std::string_view comment, std::uint64_t time) {
  if (!f.symbol.empty() && symbol != f.symbol) return false;
  if (f.magic != -1 && !comment_has_magic(comment, f.magic)) return false;
  if (time < static_cast<std::uint64_t>(f.from)) return false;
  if (f.to != 0 && time > static_cast<std::uint64_t>(f.to)) return false;
  return true;
}
}  // namespace detail

// Ids of the completed orders that match, lists in the map's order.
template <class Map>
std::vector<std::uint64_t> select_completed_orders(const HistoryFilter& f, const Map& history) {
  std::vector<std::uint64_t> ids;
  for (const auto& [key, orders] : history)
    for (const CompletedOrder& o : orders)
      if (detail::history_record_selected(f, o.symbol, o.comment, o.completed_at))
        ids.push_back(o.order_id);
  return ids;
}

template <class Map>
std::vector<std::uint64_t> select_closed_positions(const HistoryFilter& f, const Map& history) {
  std::vector<std::uint64_t> ids;
  for (const auto& [key, positions] : history)
    for (const ClosedPosition& p : positions)
      if (detail::history_record_selected(f, p.symbol, p.comment, p.closed_at))
        ids.push_back(p.position_id);
  return ids;
}

inline std::vector<std::uint64_t> select_backtest_trades(const HistoryFilter& f,
                                                         const std::vector<BacktestTrade>& trades) {
  std::vector<std::uint64_t> ids;
  for (const auto& t : trades) {
    if (f.from != 0 && t.timestamp < f.from) continue;
    if (f.to != 0 && t.timestamp > f.to) continue;
    if (f.magic != -1 && !(t.magic && *t.magic == f.magic)) continue;
    if (!f.symbol.empty() && t.symbol != f.symbol) continue;
    ids.push_back(t.trade_id);
  }
  return ids;
}

// One (timeframe, instance, candles) triple of a batch.
template <class Instance, class C>
struct BatchWorkItem {
  const std::string& timeframe;
  const Instance& instance;
  const std::vector<C>& candles;
};

template <class InstanceMap, class CandleMap>
auto batch_work_items(const InstanceMap& instances, const CandleMap& candles) {
  using Instance = typename InstanceMap::mapped_type::value_type;
  using C = typename CandleMap::mapped_type::value_type;
  static const std::vector<C> kNone;
  std::vector<BatchWorkItem<Instance, C>> items;
  for (const auto& [tf, list] : instances) {
    auto it = candles.find(tf);
    const std::vector<C>& found = it == candles.end() ? kNone : it->second;
    for (const auto& inst : list) items.push_back({tf, inst, found});
  }
  return items;
}

// Ids of known names not yet in `seen`, each once, in the order of first name.
template <class NameMap, class IdSet>
auto new_symbol_ids(const std::vector<std::string>& names, const NameMap& ids, IdSet& seen) {
  std::vector<typename NameMap::mapped_type> out;
  for (const auto& n : names) {
    auto it = ids.find(n);
    if (it == ids.end()) continue;
    if (!seen.insert(it->second).second) continue;
    out.push_back(it->second);
  }
  return out;
}

template <class NameMap, class IdSet>
auto new_symbol_ids_with_names(const std::vector<std::string>& names, const NameMap& ids,
                               IdSet& seen,
                               std::vector<std::pair<std::string, typename NameMap::mapped_type>>& pairs) {
  std::vector<typename NameMap::mapped_type> out;
  for (const auto& n : names) {
    auto it = ids.find(n);
    if (it == ids.end()) continue;
    if (!seen.insert(it->second).second) continue;
    out.push_back(it->second);
    pairs.emplace_back(n, it->second);
  }
  return out;
}

namespace detail {
// A float text: sign, digits with an optional point and exponent, or
// inf / infinity / nan in any case; nothing else, no blanks.
inline std::optional<double> parse_float_text(std::string_view s) {
  std::size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  std::string_view rest = s.substr(k);
  auto iequal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j)
      if (std::tolower(static_cast<unsigned char>(a[j])) != b[j]) return false;
    return true;
  };
  bool neg = k == 1 && s[0] == '-';
  if (iequal(rest, "inf") || iequal(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequal(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  auto digit = [&](std::size_t j) { return j < s.size() && s[j] >= '0' && s[j] <= '9'; };
  std::size_t digits = 0;
  while (digit(k)) ++k, ++digits;
  if (k < s.size() && s[k] == '.') {
    ++k;
    while (digit(k)) ++k, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digit(k)) return std::nullopt;
    while (digit(k)) ++k;
  }
  if (k != s.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

inline std::optional<double> kline_price(const json::JsonValue& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_float_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

inline std::optional<std::int64_t> kline_time(const json::JsonValue& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}
}  // namespace detail

// Candle history answered as JSON arrays; rows that do not fit are skipped.
inline std::vector<Candle> klines_to_candles(const std::vector<std::vector<json::JsonValue>>& rows) {
  std::vector<Candle> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.size() < 6) continue;
    auto t = detail::kline_time(row[0]);
    if (!t) continue;
    Candle c;
    c.time = *t;
    double* fields[] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
    bool ok = true;
    for (int k = 0; k < 5 && ok; ++k) {
      auto p = detail::kline_price(row[k + 1]);
      if (p) *fields[k] = *p;
      else ok = false;
    }
    if (ok) out.push_back(c);
  }
  return out;
}

// For each index in [start, end): the element there, or `fallback` past the list.
template <class T>
std::vector<T> per_series_defaults(const std::vector<T>& list, std::size_t start, std::size_t end,
                                   const T& fallback) {
  std::vector<T> out;
  for (std::size_t k = start; k < end; ++k) out.push_back(k < list.size() ? list[k] : fallback);
  return out;
}

// (name, type) copies of a user function's parameters, in declaration order.
template <class Params>
auto parameter_pairs(const Params& params) {
  using P = typename Params::value_type;
  std::vector<std::pair<decltype(P::name), decltype(P::type)>> out;
  for (const auto& p : params) out.emplace_back(p.name, p.type);
  return out;
}

// Full copies of a map's values, in its iteration order.
template <class Map>
auto snapshot_values(const Map& m) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}

// Working orders only: status codes 1 (New) and 2 (PartiallyFilled).
template <class Map, class StatusOf>
auto snapshot_working_orders(const Map& m, StatusOf status_of) {
  std::vector<typename Map::mapped_type> out;
  for (const auto& [k, v] : m) {
    int s = static_cast<int>(status_of(v));
    if (s == 1 || s == 2) out.push_back(v);
  }
  return out;
}

// Every closed position, list after list, each list in stored order.
template <class Map>
std::vector<const ClosedPosition*> closed_position_index(const Map& history) {
  std::vector<const ClosedPosition*> out;
  for (const auto& [k, list] : history)
    for (const auto& p : list) out.push_back(&p);
  return out;
}

// Takes the pending updates out (leaving an empty map) and keeps those whose
// symbol is in `symbols`; an empty set keeps nothing.
template <class Map, class Set, class SymbolOf>
auto drain_price_updates(Map& pending, const Set& symbols, SymbolOf symbol_of) {
  Map taken;
  taken.swap(pending);
  std::vector<typename Map::mapped_type> out;
  if (symbols.empty()) return out;
  for (auto& [k, v] : taken)
    if (symbols.count(symbol_of(v))) out.push_back(std::move(v));
  return out;
}

}  // namespace zz::records
