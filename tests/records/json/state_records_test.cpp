// Persisted interface state and market records: golden layouts and the
// reader's failure texts with positions.
#include <gtest/gtest.h>

#include <cmath>

#include "records/json/core.hpp"
#include "records/app_state_records.hpp"
#include "records/market_records.hpp"

using namespace zz::records;

namespace {
// Checks that saved application state and market records survive writing and reading, and that bad
// text is refused with an exact message and position. Most tests build a record or a JSON text,
// pass it through write_json, write_json_pretty or read_json, compare the text, and often read it
// back to compare the records. read_error gives "<ok>" for success, so accepted and refused inputs
// can be checked alike. Line numbers start at 1, and the column is the number of bytes read on
// that line, so it is 0 before any input.
template <class T>
std::string read_error(std::string_view text) {
  auto r = read_json<T>(text);
  return r ? std::string("<ok>") : r.error();
}
}  // namespace

TEST(AppState, PrettyGolden) {
  AppStateData s;
  // Values are given by position: width, height, x, y, is_maximized, last_updated. The first four
  // are floating point, so 640 is written as 640.0.
  s.window_state = WindowState{640, 480, 10, 20, false, 42};
  s.last_saved = 42;
  // This text serves both as expected output and as input below. Empty maps stay on one line as
  // {}, and absent parts keep their key with null.
  const char* golden = R"({
  "window_state": {
    "width": 640.0,
    "height": 480.0,
    "x": 10.0,
    "y": 20.0,
    "is_maximized": false,
    "last_updated": 42
  },
  "chart_states": {},
  "ide_state": null,
  "panel_states": {},
  "backtest_state": null,
  "app_settings": {},
  "last_saved": 42
})";
  EXPECT_EQ(write_json_pretty(s), golden);
  auto back = read_json<AppStateData>(golden);
  // Stops the test on a failed read, because the next line dereferences the result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(write_json(*s.window_state),
            R"({"width":640.0,"height":480.0,"x":10.0,"y":20.0,"is_maximized":false,"last_updated":42})");
}

TEST(AppState, FullRoundTripAndValueForm) {
  // Gathers the freedoms the reader allows: members in any order, an unknown member holding nested
  // data, a map key given twice, and a panel written as an array instead of an object.
  const char* text = R"({"last_saved":-5,"app_settings":{"k":{"b":1,"a":2.50}},
    "chart_states":{"c":{"indicators":[],"last_updated":1,"zoom_level":640},
                    "c":{"indicators":["rsi"],"last_updated":2}},
    "panel_states":{"p":[true,null,1.5,"t",{},3]},
    "ide_state":{"open_files":["a"],"cursor_positions":{"a":[1,2]},"scroll_positions":{"a":7},
                 "editor_settings":{},"last_updated":4,"unknown":[{"x":[1]}]},
    "backtest_state":{"config":null,"results_summary":null,"last_updated":9}})";
  auto s = read_json<AppStateData>(text);
  ASSERT_TRUE(s) << s.error();
  // The later of two equal map keys replaces the earlier entry, so the list is ["rsi"] and not
  // empty. A repeated member of a record is an error instead.
  EXPECT_EQ(s->chart_states.at("c").indicators, std::vector<std::string>{"rsi"});
  // In the array form the second value is the width and the third the height, so null gives an
  // absent width and 1.5 the height.
  EXPECT_EQ(s->panel_states.at("p").width, std::nullopt);
  EXPECT_EQ(*s->panel_states.at("p").height, 1.5);
  EXPECT_EQ(s->ide_state->cursor_positions.at("a"), std::make_pair(1u, 2u));
  // config keeps null as a real JSON value, while a null results_summary becomes an absent
  // optional. Both are written back as null.
  EXPECT_TRUE(s->backtest_state->config.is_null());
  EXPECT_FALSE(s->backtest_state->results_summary.has_value());
  // Settings are free-form JSON, so their keys are sorted and 2.50 is shortened to 2.5, while the
  // integer 1 gains no decimal point.
  EXPECT_EQ(write_json(s->app_settings), R"({"k":{"a":2.5,"b":1}})");
  // The three members missing from the input are written as null, so the output has the full set
  // of keys.
  EXPECT_EQ(write_json(*s->backtest_state),
            R"({"config":null,"strategy_code":null,"active_bottom_tab":null,"active_top_tab":null,"results_summary":null,"last_updated":9})");
  // The chart state is written on its own here, so indentation starts from zero: two spaces for
  // its members and four for the list items.
  EXPECT_EQ(write_json_pretty(s->chart_states.at("c")).find("\"indicators\": [\n    \"rsi\"\n  ]") !=
                std::string::npos,
            true);
  // The sorted value form.
  EXPECT_EQ(json::write_json_value(to_json_value(*s->backtest_state)),
            R"({"active_bottom_tab":null,"active_top_tab":null,"config":null,"last_updated":9,"results_summary":null,"strategy_code":null})");
  // Reading the written text must give an equal record. This works because the data holds no NaN,
  // which is unequal to itself.
  auto again = read_json<AppStateData>(write_json_pretty(*s));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *s);
}

TEST(AppState, NonFiniteWindowNumbersReadBackAsNaN) {
  AppStateData s;
  // Both NaN and infinity are written as null, and null reads back as NaN, so the infinite height
  // does not survive the trip.
  s.window_state = WindowState{NAN, INFINITY, 1, 2, true, 3};
  // Indexing creates the chart entry. zoom_level is optional, so its null comes back as absent and
  // not as NaN, unlike the window numbers.
  s.chart_states["c"].zoom_level = NAN;
  std::string text = write_json_pretty(s);
  EXPECT_NE(text.find("\"width\": null"), std::string::npos);
  auto back = read_json<AppStateData>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(std::isnan(back->window_state->width));
  EXPECT_TRUE(std::isnan(back->window_state->height));
  EXPECT_FALSE(back->chart_states.at("c").zoom_level.has_value());
}

TEST(AppState, FailureTexts) {
  // A position marks where reading stopped, not where the value began: null in
  // {"chart_states":null} fills columns 17 to 20 and is reported at 20. The numbers just outside a
  // type's range are 2^63 for i64 and 2^32 for u32. A short array fails at its closing bracket
  // with the expected length, but a long one fails at the first surplus value as trailing
  // characters. An empty object names chart_states, since the window_state before it may be
  // absent.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "missing field `chart_states` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"chart_states":null})", "invalid type: null, expected a map at line 1 column 20"},
      {R"({"chart_states":{},"panel_states":{},"app_settings":{},"last_saved":1} x)",
       "trailing characters at line 1 column 72"},
      {R"({"chart_states":{},"panel_states":{},"app_settings":{},"last_saved":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 71"},
      {R"({"chart_states":{},"panel_states":{},"app_settings":{},"last_saved":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 87"},
      {R"({"window_state":{"x":1,"x":2}})", "duplicate field `x` at line 1 column 26"},
      {R"({"window_state":[1,2,3,4,true]})",
       "invalid length 5, expected struct WindowState with 6 elements at line 1 column 30"},
      {R"({"window_state":[1,2,3,4,true,5,6]})", "trailing characters at line 1 column 33"},
      {R"({"ide_state":{"open_files":[],"cursor_positions":{"a":[1]}}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 57"},
      {R"({"ide_state":{"open_files":[],"cursor_positions":{"a":[1,2,3]}}})",
       "trailing characters at line 1 column 60"},
      {R"({"ide_state":{"open_files":[],"cursor_positions":{"a":[-1,2]}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 57"},
      {R"({"ide_state":{"open_files":[],"cursor_positions":{},"scroll_positions":{"a":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 86"},
      {R"({"backtest_state":{"last_updated":1}})", "missing field `config` at line 1 column 36"},
      {"[]", "invalid length 0, expected struct AppStateData with 7 elements at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct AppStateData at line 1 column 1"},
      {R"("a\u001bb")",
       "invalid type: string \"a\\u{1b}b\", expected struct AppStateData at line 1 column 10"},
  };
  for (auto [text, msg] : cases) EXPECT_EQ(read_error<AppStateData>(text), msg) << text;
}

TEST(AppState, MinimalDocumentWritesAbsentPartsAsNull) {
  // The four members given here are enough for a valid document. The unknown "extra" is skipped
  // and does not return on writing.
  auto s = read_json<AppStateData>(
      R"({"app_settings":{},"last_saved":3,"panel_states":{},"chart_states":{},"extra":1})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(write_json(*s),
            R"({"window_state":null,"chart_states":{},"ide_state":null,"panel_states":{},"backtest_state":null,"app_settings":{},"last_saved":3})");
}

namespace {
// Sets six fields and leaves the rest at their defaults. Tests rely on these values: calc_mode is
// the last name in the enum's list, contract_size must gain a decimal point, and the negative
// stops_level shows that the field is signed.
SymbolConfig sample_config() {
  SymbolConfig c;
  c.symbol = "EURUSD";
  c.symbol_type = "forex";
  c.contract_size = 100000;
  c.digits = 5;
  c.stops_level = -10;
  c.calc_mode = CalcMode::ServCollateral;
  return c;
}
}  // namespace

TEST(MarketRecords, MarketStateGoldenAndNaN) {
  MarketState m;
  m.watchlist = {"EURUSD"};
  m.max_history = 100;
  // Positional order is bid, ask, open, high, low, change, changePercent, digits, timestamp, type,
  // then the two tick lists. The NaN is the ask price.
  m.last_prices["EURUSD"] = SymbolState{1.1, NAN, 1, 2, 0.5, 0, 0, 5, 7, "forex", {1.5}, {}};
  m.last_updated = 9;
  EXPECT_EQ(write_json(m),
            R"({"watchlist":["EURUSD"],"maxHistory":100,"lastPrices":{"EURUSD":{"bid":1.1,"ask":null,"open":1.0,"high":2.0,"low":0.5,"change":0.0,"changePercent":0.0,"digits":5,"timestamp":7,"type":"forex","bidTicks":[1.5],"askTicks":[]}},"lastUpdated":9})");
  EXPECT_EQ(json::write_json_value(to_json_value(m.last_prices.at("EURUSD"))),
            R"({"ask":null,"askTicks":[],"bid":1.1,"bidTicks":[1.5],"change":0.0,"changePercent":0.0,"digits":5,"high":2.0,"low":0.5,"open":1.0,"timestamp":7,"type":"forex"})");
  auto back = read_json<MarketState>(write_json_pretty(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(std::isnan(back->last_prices.at("EURUSD").ask));
  // Compares texts instead of records. The ask is NaN on both sides and NaN is unequal to itself,
  // but both are written as null.
  EXPECT_EQ(write_json_pretty(*back), write_json_pretty(m));
}

TEST(MarketRecords, SymbolConfigForms) {
  SymbolConfigSnapshot snap{{sample_config()}, 5};
  std::string text = write_json(snap);
  EXPECT_NE(text.find(R"("isin":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("calc_mode":"ServCollateral")"), std::string::npos);
  EXPECT_NE(text.find(R"("contract_size":100000.0)"), std::string::npos);
  // The closing brace in the search text proves that sessions is the last member written.
  EXPECT_NE(text.find(R"("sessions":null})"), std::string::npos);
  auto back = read_json<SymbolConfigSnapshot>(write_json_pretty(snap));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, snap);
  // The array form of 41 values reads like the object.
  JsonValue v = to_json_value(sample_config());
  // The value form sorts its keys, so the array is filled by walking the described members in
  // declared order. Positions decide which field each value goes to, and sorted order would mix
  // them up.
  JsonValue arr = JsonValue::array();
  boost::mp11::mp_for_each<boost::describe::describe_members<SymbolConfig, boost::describe::mod_public>>(
      [&](auto D) { arr.push_back(v[D.name]); });
  auto from_arr = read_json<SymbolConfig>(json::write_json_value(arr));
  ASSERT_TRUE(from_arr) << from_arr.error();
  EXPECT_EQ(*from_arr, sample_config());
  // Drops the last value, sessions, which is null. Even so, 40 values are refused: an optional
  // member at the end of this record cannot be left off the array form.
  arr.erase(arr.size() - 1);
  EXPECT_EQ(from_json_value<SymbolConfig>(arr).error(),
            "invalid length 40, expected struct SymbolConfig with 41 elements");
}

TEST(MarketRecords, CalcModeAndFieldFailures) {
  std::string base = write_json(sample_config());
  // Puts raw JSON text in place of one member's value. The start skips the key, its two quotes and
  // the colon, so "digits" begins 6 + 3 = 9 characters after the match. The end is the next comma
  // or closing brace, so the old value must be a plain one that contains neither.
  auto with = [&](std::string_view key, std::string_view value) {
    std::string t = base;
    // Searching with quotes and colon keeps symbol from matching symbol_type.
    auto p = t.find("\"" + std::string(key) + "\":");
    auto start = p + key.size() + 3;
    auto end = t.find_first_of(",}", start);
    t.replace(start, end - start, value);
    return t;
  };
  // Besides a plain string, an enum may be an object with one key whose value is null. Any other
  // value under that key is refused below.
  EXPECT_EQ(read_json<SymbolConfig>(with("calc_mode", R"({"Cfd":null})"))->calc_mode, CalcMode::Cfd);
  EXPECT_EQ(read_json<SymbolConfig>(with("calc_mode", R"("Cfd")"))->calc_mode, CalcMode::Cfd);
  EXPECT_EQ(read_json<SymbolConfig>(with("stops_level", "-10"))->stops_level, -10);
  // Cuts the position off the message, since the column depends on the length of the whole record
  // and would change with any field before it.
  auto err = [&](std::string_view key, std::string_view value) {
    auto r = read_json<SymbolConfig>(with(key, value));
    if (r) return std::string("<ok>");
    return r.error().substr(0, r.error().find(" at line"));
  };
  EXPECT_EQ(err("calc_mode", R"("cfd")"),
            "unknown variant `cfd`, expected one of `Forex`, `Futures`, `Cfd`, `CfdIndex`, "
            "`CfdLeverage`, `ForexNoLeverage`, `ExchStocks`, `ExchFutures`, `ExchForts`, "
            "`ExchBonds`, `ExchStocksMoex`, `ExchBondsMoex`, `ServCollateral`");
  // The text reader reports a number in place of an enum as a syntax failure, not as a wrong type.
  EXPECT_EQ(err("calc_mode", "2"), "expected value");
  EXPECT_EQ(err("calc_mode", R"({"Cfd":1})"), "invalid type: integer `1`, expected unit");
  // A whole number written with a decimal point still counts as floating point and does not fit an
  // integer field.
  EXPECT_EQ(err("digits", "5.0"), "invalid type: floating point `5.0`, expected u32");
  EXPECT_EQ(err("digits", "-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(err("trade_mode", "256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(err("symbol", "null"), "invalid type: null, expected a string");
  EXPECT_EQ(err("isin", "null"), "<ok>");
  std::string dup = base;
  // Inserts right after the opening brace, so the record's own digits member becomes the repeat.
  dup.insert(1, R"("digits":5,)");
  EXPECT_EQ(read_json<SymbolConfig>(dup).error().substr(0, 24), "duplicate field `digits`");
  std::string renamed = base;
  // Member names are case-sensitive: "Symbol" is skipped as unknown, which leaves symbol missing.
  // The 8 is the length of the name with its quotes.
  renamed.replace(renamed.find("\"symbol\""), 8, "\"Symbol\"");
  EXPECT_EQ(read_json<SymbolConfig>(renamed).error().substr(0, 24), "missing field `symbol` a");
  // lastPrices and lastUpdated are missing too, but a bad value fails as soon as it is read,
  // before missing members are looked for.
  EXPECT_EQ(read_error<MarketState>(R"({"watchlist":[],"maxHistory":-1})"),
            "invalid value: integer `-1`, expected usize at line 1 column 31");
  EXPECT_EQ(read_error<MarketState>(R"({"watchlist":[],"maxHistory":1,"lastPrices":null,"lastUpdated":1})"),
            "invalid type: null, expected a map at line 1 column 48");
  EXPECT_EQ(read_error<SymbolState>(R"({"bid":1,"ask":1,"open":1,"high":1,"low":1,"change":1,"changePercent":1,"digits":1,"timestamp":1,"type":"x","askTicks":[]})"),
            "missing field `bidTicks` at line 1 column 122");
  // Session times are plain text, so "24:00" is accepted.
  EXPECT_EQ(read_error<DaySessions>(R"({"trade":[],"quote":[{"start":"00:00","end":"24:00"}]})"), "<ok>");
}

TEST(MarketRecords, SymbolCacheMap) {
  SymbolCache cache;
  cache["BTC"] = SymbolCacheData{"BTC", "crypto", 2, 0.01, 1, 2, 3, 4, 5, 6, 7, 8};
  // The cache is itself the JSON object, keyed by map key, with no record around it.
  EXPECT_EQ(write_json(cache),
            R"({"BTC":{"symbol":"BTC","symbol_type":"crypto","decimals":2,"tick_size":0.01,"bid":1.0,"ask":2.0,"last":3.0,"change":4.0,"volume":5.0,"high24h":6.0,"low24h":7.0,"timestamp":8}})");
  // Repeats the key "a" on purpose, and the second entry must win. The map key is not compared
  // with the symbol inside the entry.
  auto two = read_json<SymbolCache>(R"({"a":)" + write_json(cache["BTC"]) + R"(,"a":)" +
                                    write_json(SymbolCacheData{"Z", "z", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + "}");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->at("a").symbol, "Z");
  EXPECT_FALSE(read_json<SymbolCache>("{} x").has_value());
}

TEST(AppState, NestingInsideARecordMember) {
  // Nests empty arrays inside the config member. The record's own object counts as one level, so
  // 126 arrays make 127 levels and pass, while 127 arrays make 128 and fail.
  auto doc = [](int levels) {
    return R"({"config":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"last_updated":1})";
  };
  EXPECT_TRUE(read_json<BacktestState>(doc(126)).has_value());
  auto deep = read_json<BacktestState>(doc(127));
  ASSERT_FALSE(deep.has_value());
  // The text before the arrays is 10 characters long, so column 137 is the 127th opening bracket,
  // the one that goes too deep.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 137");
}
