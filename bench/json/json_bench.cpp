// Reading and writing a market view of 1,000 symbols and an indicator result
// of 10,000 bars, beside nlohmann-json doing the same work (parse into its
// value, then into the record; record into its value, then text), and the
// float text alone beside the standard library's digits.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include <malloc.h>

#include <nlohmann/json.hpp>

#ifdef ZZ_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "records/engine_results.hpp"
#include "records/json/core.hpp"
#include "records/market_records.hpp"

using namespace zz::records;

namespace {

// Both sides build megabyte-sized texts per iteration. Keep freed memory in the
// heap so the figures compare the JSON work, not the kernel's page faults on
// freshly mapped buffers (which dominate on virtual machines).
const bool kHeapTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return true;
}();

MarketState make_market() {
  MarketState m;
  m.max_history = 100;
  m.last_updated = 1700000000000;
  for (int k = 0; k < 1000; ++k) {
    std::string sym = "SYM" + std::to_string(k);
    m.watchlist.push_back(sym);
    SymbolState s{1.0 + k * 0.001, 1.0002 + k * 0.001, 1.1, 1.2, 0.9, 0.0013, 0.12, 5,
                  1700000000000ull + k, "forex", {}, {}};
    for (int t = 0; t < 10; ++t) {
      s.bid_ticks.push_back(s.bid + t * 1e-5);
      s.ask_ticks.push_back(s.ask + t * 1e-5);
    }
    m.last_prices.emplace(sym, s);
  }
  return m;
}

IndicatorSeriesResult make_series() {
  std::vector<std::vector<double>> series(3, std::vector<double>(10000));
  std::vector<std::uint64_t> ts(10000);
  for (int k = 0; k < 10000; ++k) {
    for (int s = 0; s < 3; ++s) series[s][k] = 100 + std::sin(k * 0.01 + s) * 3.7;
    ts[k] = 1700000000000ull + k * 60000ull;
  }
  IndicatorSeriesResult r;
  r.series = std::make_shared<const std::vector<std::vector<double>>>(std::move(series));
  r.series_names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b", "c"});
  r.timestamps = std::make_shared<const std::vector<std::uint64_t>>(std::move(ts));
  r.instance_id = "bench";
  r.symbol = "EURUSD";
  return r;
}

// nlohmann: the same mapping written by hand.
nlohmann::json market_to_nl(const MarketState& m) {
  nlohmann::ordered_json dummy;
  nlohmann::json j;
  j["watchlist"] = m.watchlist;
  j["maxHistory"] = m.max_history;
  auto& lp = j["lastPrices"] = nlohmann::json::object();
  for (const auto& [k, s] : m.last_prices) {
    lp[k] = {{"bid", s.bid}, {"ask", s.ask}, {"open", s.open}, {"high", s.high},
             {"low", s.low}, {"change", s.change}, {"changePercent", s.change_percent},
             {"digits", s.digits}, {"timestamp", s.timestamp}, {"type", s.type},
             {"bidTicks", s.bid_ticks}, {"askTicks", s.ask_ticks}};
  }
  j["lastUpdated"] = m.last_updated;
  return j;
}

MarketState market_from_nl(const nlohmann::json& j) {
  MarketState m;
  j.at("watchlist").get_to(m.watchlist);
  j.at("maxHistory").get_to(m.max_history);
  for (const auto& [k, v] : j.at("lastPrices").items()) {
    SymbolState s;
    v.at("bid").get_to(s.bid);
    v.at("ask").get_to(s.ask);
    v.at("open").get_to(s.open);
    v.at("high").get_to(s.high);
    v.at("low").get_to(s.low);
    v.at("change").get_to(s.change);
    v.at("changePercent").get_to(s.change_percent);
    v.at("digits").get_to(s.digits);
    v.at("timestamp").get_to(s.timestamp);
    v.at("type").get_to(s.type);
    v.at("bidTicks").get_to(s.bid_ticks);
    v.at("askTicks").get_to(s.ask_ticks);
    m.last_prices.emplace(k, std::move(s));
  }
  j.at("lastUpdated").get_to(m.last_updated);
  return m;
}

nlohmann::json series_to_nl(const IndicatorSeriesResult& r) {
  nlohmann::json j;
  j["series"] = *r.series;
  j["seriesNames"] = *r.series_names;
  j["timestamps"] = *r.timestamps;
  j["symbol"] = *r.symbol;
  j["instanceId"] = r.instance_id;
  return j;
}

IndicatorSeriesResult series_from_nl(const nlohmann::json& j) {
  IndicatorSeriesResult r;
  r.series = std::make_shared<const std::vector<std::vector<double>>>(
      j.at("series").get<std::vector<std::vector<double>>>());
  r.series_names = std::make_shared<const std::vector<std::string>>(
      j.at("seriesNames").get<std::vector<std::string>>());
  r.timestamps = std::make_shared<const std::vector<std::uint64_t>>(
      j.at("timestamps").get<std::vector<std::uint64_t>>());
  r.symbol = j.at("symbol").get<std::string>();
  r.instance_id = j.at("instanceId").get<std::string>();
  return r;
}

// One number at a time: the writer's float text beside the standard
// library's shortest digits in the same layout, over the series values.
// Short overlapping moves inside one number's text (at most 17 digits).
inline void shift_left_one(char* to, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) to[k] = to[k + 1];
}
inline void shift_right(char* from, std::size_t count, std::size_t by) {
  for (std::size_t k = count; k-- > 0;) from[k + by] = from[k];
}

// The same float format from the standard library's shortest digits
// (to_chars in scientific form, its quickest), laid out in place.
char* to_chars_f64(char* buf, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return buf + 4;
  }
  char* o = buf;
  if (std::signbit(v)) *o++ = '-';
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  char* end = std::to_chars(o, o + 30, std::fabs(v), std::chars_format::scientific).ptr;
  // o holds d[.ddd]e(+|-)XX[X]
  char* ep = end - 4;
  if (*ep != 'e') --ep;
  const bool eneg = ep[1] == '-';
  int e = 0;
  for (const char* p = ep + 2; p < end; ++p) e = e * 10 + (*p - '0');
  if (eneg) e = -e;
  const int n = ep == o + 1 ? 1 : static_cast<int>(ep - o) - 1;  // digits
  if (e > 15 || e < -5) {
    // Exponent without padding zeros.
    char* q = ep + 1;
    *q++ = eneg ? '-' : '+';
    return std::to_chars(q, q + 4, eneg ? -e : e).ptr;
  }
  if (e >= 0) {
    if (e < n - 1) {
      shift_left_one(o + 1, static_cast<std::size_t>(e));
      o[e + 1] = '.';
      return o + n + 1;
    }
    if (n > 1) shift_left_one(o + 1, static_cast<std::size_t>(n - 1));
    char* q = o + n;
    for (int k = 0; k < e - n + 1; ++k) *q++ = '0';
    q[0] = '.';
    q[1] = '0';
    return q + 2;
  }
  // 0.000ddd: the digits move right by 1 - e places.
  const char first = o[0];
  const int shift = -e;  // zeros after the point, plus one
  if (n > 1) shift_right(o + 2, static_cast<std::size_t>(n - 1), static_cast<std::size_t>(shift));
  o[1 + shift] = first;
  o[0] = '0';
  o[1] = '.';
  for (int k = 2; k < 1 + shift; ++k) o[k] = '0';
  return o + 1 + shift + n;
}


std::vector<double> series_values() {
  const auto series = make_series();
  std::vector<double> v;
  for (const auto& s : *series.series) v.insert(v.end(), s.begin(), s.end());
  return v;
}
template <char* (*Format)(char*, double)>
void float_texts(benchmark::State& st) {
  const auto values = series_values();
  std::vector<char> buf(values.size() * 26 + 32);
  for (auto _ : st) {
    char* o = buf.data();
    for (double x : values) {
      o = Format(o, x);
      *o++ = ',';
    }
    benchmark::DoNotOptimize(o);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(values.size()));
}
void BM_FloatText(benchmark::State& st) { float_texts<zz::records::json::format_f64>(st); }
void BM_FloatTextToChars(benchmark::State& st) { float_texts<to_chars_f64>(st); }

void BM_MarketWrite(benchmark::State& st) {
  auto m = make_market();
  for (auto _ : st) benchmark::DoNotOptimize(write_json_pretty(m));
}
void BM_MarketWriteNlohmann(benchmark::State& st) {
  auto m = make_market();
  for (auto _ : st) benchmark::DoNotOptimize(market_to_nl(m).dump(2));
}
void BM_MarketRead(benchmark::State& st) {
  std::string text = write_json_pretty(make_market());
  for (auto _ : st) {
    auto r = read_json<MarketState>(text);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(st.iterations() * text.size());
}
void BM_MarketReadNlohmann(benchmark::State& st) {
  std::string text = write_json_pretty(make_market());
  for (auto _ : st) benchmark::DoNotOptimize(market_from_nl(nlohmann::json::parse(text)));
  st.SetBytesProcessed(st.iterations() * text.size());
}
void BM_SeriesWrite(benchmark::State& st) {
  auto r = make_series();
  for (auto _ : st) {
    std::string buf;
    buf.reserve(128);
    serialize_indicator_series_result(r, buf);
    benchmark::DoNotOptimize(buf);
  }
}
void BM_SeriesWriteNlohmann(benchmark::State& st) {
  auto r = make_series();
  for (auto _ : st) benchmark::DoNotOptimize(series_to_nl(r).dump());
}
void BM_SeriesRead(benchmark::State& st) {
  std::string text = write_json(make_series());
  for (auto _ : st) {
    auto r = read_json<IndicatorSeriesResult>(text);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(st.iterations() * text.size());
}
void BM_SeriesReadNlohmann(benchmark::State& st) {
  std::string text = write_json(make_series());
  for (auto _ : st) benchmark::DoNotOptimize(series_from_nl(nlohmann::json::parse(text)));
  st.SetBytesProcessed(st.iterations() * text.size());
}

#ifdef ZZ_HAVE_SIMDJSON
// The reading reference: simdjson's DOM (one parser kept across documents,
// as it is meant to be used), then the same mapping into the record.
template <class T>
void get_to(simdjson::dom::element e, T& out) {
  if constexpr (std::is_same_v<T, double>) out = double(e);
  else if constexpr (std::is_same_v<T, std::string>) out = std::string(std::string_view(e));
  else if constexpr (std::is_unsigned_v<T>) out = static_cast<T>(std::uint64_t(e));
  else out = static_cast<T>(std::int64_t(e));
}

template <class T>
void get_to(simdjson::dom::element e, std::vector<T>& out) {
  simdjson::dom::array a = e;
  out.reserve(a.size());
  for (auto x : a) get_to(x, out.emplace_back());
}

MarketState market_from_simd(simdjson::dom::element j) {
  MarketState m;
  get_to(j["watchlist"], m.watchlist);
  get_to(j["maxHistory"], m.max_history);
  for (auto [k, v] : simdjson::dom::object(j["lastPrices"])) {
    SymbolState s;
    get_to(v["bid"], s.bid);
    get_to(v["ask"], s.ask);
    get_to(v["open"], s.open);
    get_to(v["high"], s.high);
    get_to(v["low"], s.low);
    get_to(v["change"], s.change);
    get_to(v["changePercent"], s.change_percent);
    get_to(v["digits"], s.digits);
    get_to(v["timestamp"], s.timestamp);
    get_to(v["type"], s.type);
    get_to(v["bidTicks"], s.bid_ticks);
    get_to(v["askTicks"], s.ask_ticks);
    // As our reader does: written maps come in key order.
    m.last_prices.emplace_hint(m.last_prices.end(), std::string(k), std::move(s));
  }
  get_to(j["lastUpdated"], m.last_updated);
  return m;
}

IndicatorSeriesResult series_from_simd(simdjson::dom::element j) {
  IndicatorSeriesResult r;
  std::vector<std::vector<double>> series;
  get_to(j["series"], series);
  r.series = std::make_shared<const std::vector<std::vector<double>>>(std::move(series));
  std::vector<std::string> names;
  get_to(j["seriesNames"], names);
  r.series_names = std::make_shared<const std::vector<std::string>>(std::move(names));
  std::vector<std::uint64_t> ts;
  get_to(j["timestamps"], ts);
  r.timestamps = std::make_shared<const std::vector<std::uint64_t>>(std::move(ts));
  std::string symbol;
  get_to(j["symbol"], symbol);
  r.symbol = std::move(symbol);
  get_to(j["instanceId"], r.instance_id);
  return r;
}

void BM_MarketReadSimdjson(benchmark::State& st) {
  const simdjson::padded_string text(write_json_pretty(make_market()));
  simdjson::dom::parser parser;
  for (auto _ : st) benchmark::DoNotOptimize(market_from_simd(parser.parse(text)));
  st.SetBytesProcessed(st.iterations() * text.size());
}
void BM_SeriesReadSimdjson(benchmark::State& st) {
  const simdjson::padded_string text(write_json(make_series()));
  simdjson::dom::parser parser;
  for (auto _ : st) benchmark::DoNotOptimize(series_from_simd(parser.parse(text)));
  st.SetBytesProcessed(st.iterations() * text.size());
}
BENCHMARK(BM_MarketReadSimdjson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeriesReadSimdjson)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK(BM_FloatText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloatTextToChars)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarketWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarketWriteNlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarketRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarketReadNlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeriesWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeriesWriteNlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeriesRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeriesReadNlohmann)->Unit(benchmark::kMicrosecond);
