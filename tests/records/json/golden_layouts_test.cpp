// Golden compact text of every record, and the agreement of the three
// layouts: the pretty text holds the same value, and the value form is the
// compact text with every object's keys in ascending byte order.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "records/indicator_requests.hpp"
#include "records/json/core.hpp"
#include "records/app_state_records.hpp"
#include "records/backtest_records.hpp"
#include "records/community_records.hpp"
#include "records/engine_results.hpp"
#include "records/market_records.hpp"
#include "records/metadata_json.hpp"

using namespace zz::records;
using json::JsonValue;

namespace {

// Hides the record type behind three closures, so that one vector can hold goldens of unrelated
// records and one loop can check them all. Nothing is written until the test calls a closure.
struct Golden {
  const char* name;
  std::function<std::string()> compact;
  std::function<std::string()> pretty;
  std::function<JsonValue()> value;
  // Points at a string literal, which lives as long as the program, so no copy is needed.
  const char* expected;
};

// Takes the record by value and lets each closure capture its own copy. The closures run after
// goldens() has returned, when its local records are gone, so capturing by reference would leave
// them dangling.
template <class T>
Golden golden(const char* name, T v, const char* expected) {
  return {name, [v] { return write_json(v); }, [v] { return write_json_pretty(v); },
          [v] { return to_json_value(v); }, expected};
}

// A pretty text without its layout whitespace (strings here hold no blanks).
std::string squeeze(const std::string& pretty) {
  // Turns `"a": 1` into `"a":1`. Blanks inside a string are kept, and whitespace other than space
  // and newline stays in the result, so it would show up as a difference from the compact text.
  std::string out;
  bool in_string = false;
  for (std::size_t k = 0; k < pretty.size(); ++k) {
    char c = pretty[k];
    // The first byte has no predecessor, hence the k == 0 test. A quote after a backslash counts
    // as escaped and leaves the state alone, so a golden added here must not have a string that
    // ends in a backslash.
    if (c == '"' && (k == 0 || pretty[k - 1] != '\\')) in_string = !in_string;
    if (!in_string && (c == ' ' || c == '\n')) continue;
    out += c;
  }
  return out;
}

// Builds the sample records first and pairs them with their texts below. Most initializers are
// positional, so a member inserted into the middle of a record shifts the values after it. The
// timestamps and many neighbouring numbers differ from each other, so that swapped members change
// the text. Unset optionals are mixed with set ones to pin how each is written.
std::vector<Golden> goldens() {
  // The second line style has both members unset and must still appear, as
  // {"color":null,"width":null}, so that the list keeps its length and positions.
  ChartState chart{"EURUSD", "1h", 1.5, std::nullopt, {"rsi"},
                   {{"rsi", {{"period", 30}}, {{"#ff0000", 2}, {std::nullopt, std::nullopt}}}},
                   true, std::nullopt, 7};
  // The cursor position is written as a two-element array, [3,4], not as an object with named
  // members.
  IDEState ide{{"a.zz"}, "a.zz", {{"a.zz", {3, 4}}}, {{"a.zz", 10}}, {{"tab", 2}}, 8};
  // The width is a floating field, so 300 is written as 300.0, while the 1 inside the JsonValue
  // array is an integer and stays 1.
  PanelState panel{true, 300, std::nullopt, "log", {{"x", JsonValue::array({1, "y"})}}, 9};
  // The keys are given as z, then a, and the compact text has a first: a JsonValue object comes
  // out sorted even there, while the record's own members keep their declared order. The explicit
  // null is kept too.
  BacktestState bt{JsonValue::object({{"z", 1}, {"a", nullptr}}), "code", std::nullopt, "chart",
                   std::nullopt, 10};
  // Only a few members are set. The rest pin the defaults, and also the kind of each number: 0.0
  // for a floating member, 0 for an integer one.
  SymbolConfig cfg;
  cfg.symbol = "BTCUSDT";
  cfg.symbol_type = "crypto";
  cfg.isin = "X1";
  cfg.contract_size = 1;
  cfg.digits = 2;
  // This enum is written by its name, "ExchStocks", while trade_mode, swap_mode and the other
  // modes appear as plain numbers.
  cfg.calc_mode = CalcMode::ExchStocks;
  cfg.sessions = std::map<std::string, DaySessions>{{"0", {{{"00:00", "24:00"}}, {{"00:00", "24:00"}}}}};
  IndicatorSeriesResult isr;
  isr.instance_id = "i";
  // The shared pointer leaves no trace in the text, which holds just the array ["a"].
  isr.series_names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"});
  isr.chart_config = ChartConfig{"Line", "#fff", 1, "solid", false};
  isr.metadata = CompilationInfo{"wasm", "high", 2.5, true, false};
  // An alternative without data is written as a bare string, "Auto". The Fixed one further down
  // has two members and becomes {"Fixed":{"min":0.0,"max":100.0}}.
  isr.scale_behavior = ScaleBehavior(scale_behavior::Auto{});
  // The unset optional between "X" and "S" is left out of the text altogether, unlike the
  // optionals that are written as null in other records, so its key must not appear in the golden.
  StrategyRunState run{{isr}, StrategyState{{1, 2}, 3, 0, 0, 1, true, {"go"}}, 5, "X", std::nullopt, "S", "r"};
  BacktestTrade trade;
  trade.trade_id = 1;
  trade.side = TradeSide::Long;
  // Given as an integer but written as 42.0, which pins that the member is a floating one.
  trade.magic = 42;
  trade.comment = "c";
  BacktestConfig config;
  // An alternative holding one value is written without a member name, so this one is
  // {"Fixed":0.5}, and the None on the next line is just "None".
  config.spread_model = spread_model::Fixed{0.5};
  config.commission_model = commission_model::None{};
  config.slippage_model = slippage_model::Proportional{0.1};
  config.position_sizing = position_sizing::PercentOfEquity{2};
  config.playback_speed = 4;
  // An empty object for the display settings is written as {}, which differs from the null an
  // unset one gives in SortedValueTexts.
  config.strategy_request = BatchIndicatorRequest{"s.tbc", "s", {}, JsonValue::object()};
  IndicatorMetadata meta;
  // The default value carries its alternative's name, {"Int":14}, beside the separate
  // "param_type":"Int". The bounds are floating, so 1 and 100 become 1.0 and 100.0.
  meta.name = "M";
  meta.parameters.push_back(ParameterDefinition{"len", ParameterType::Int, parameter_value::Int{14},
                                                1, 100, std::nullopt, "Length", std::nullopt, 3});
  meta.display_settings.buffers.push_back(BufferDisplaySettings{0, "k", DisplayType::Histogram, "#0f0", "b", 2, std::nullopt, -1, true});
  meta.display_settings.fills.push_back(BufferFill{0, 1, "#111", std::nullopt, "#222"});
  meta.display_settings.scale_behavior = ScaleBehavior(scale_behavior::Fixed{0, 100});
  meta.display_settings.line_style = LineStyle::DashDot;
  meta.enums.push_back(EnumDefinition{"Mode", {EnumMember{"A", 1, std::nullopt}}});
  StrategyMetadata smeta;
  smeta.name = "S";
  // meta has to be complete by this point, because the strategy's text shows its full contents,
  // nested under "metadata". The override pins a second alternative of the parameter value,
  // {"Color":"#fff"}.
  smeta.sub_indicators.push_back(SubIndicatorEntry{"m", "builtin", meta, {ParameterOverride{"len", parameter_value::Color{"#fff"}}}, 1, 2});

  // chart and ide are used twice, alone and inside AppStateData, so a change to either sample
  // means editing two texts. The empty children vector of FileTreeNode must give [] and not null,
  // because the optional around it is set.
  return {
      golden("WindowState", WindowState{1, 2, 3, 4, true, 5},
             R"({"width":1.0,"height":2.0,"x":3.0,"y":4.0,"is_maximized":true,"last_updated":5})"),
      golden("ChartState", chart,
             R"({"selected_symbol":"EURUSD","selected_timeframe":"1h","zoom_level":1.5,"scroll_position":null,"indicators":["rsi"],"indicator_settings":[{"path":"rsi","params":{"period":30},"lines":[{"color":"#ff0000","width":2},{"color":null,"width":null}]}],"crosshair_enabled":true,"chart_type":null,"last_updated":7})"),
      golden("IDEState", ide,
             R"({"open_files":["a.zz"],"active_file":"a.zz","cursor_positions":{"a.zz":[3,4]},"scroll_positions":{"a.zz":10},"editor_settings":{"tab":2},"last_updated":8})"),
      golden("PanelState", panel,
             R"({"is_visible":true,"width":300.0,"height":null,"active_tab":"log","tab_states":{"x":[1,"y"]},"last_updated":9})"),
      golden("BacktestState", bt,
             R"({"config":{"a":null,"z":1},"strategy_code":"code","active_bottom_tab":null,"active_top_tab":"chart","results_summary":null,"last_updated":10})"),
      golden("AppStateData", AppStateData{std::nullopt, {{"c", chart}}, ide, {}, std::nullopt, {{"k", true}}, 11},
             R"({"window_state":null,"chart_states":{"c":{"selected_symbol":"EURUSD","selected_timeframe":"1h","zoom_level":1.5,"scroll_position":null,"indicators":["rsi"],"indicator_settings":[{"path":"rsi","params":{"period":30},"lines":[{"color":"#ff0000","width":2},{"color":null,"width":null}]}],"crosshair_enabled":true,"chart_type":null,"last_updated":7}},"ide_state":{"open_files":["a.zz"],"active_file":"a.zz","cursor_positions":{"a.zz":[3,4]},"scroll_positions":{"a.zz":10},"editor_settings":{"tab":2},"last_updated":8},"panel_states":{},"backtest_state":null,"app_settings":{"k":true},"last_saved":11})"),
      golden("SymbolConfigSnapshot", SymbolConfigSnapshot{{cfg}, 12},
             R"({"symbols":[{"symbol":"BTCUSDT","symbol_type":"crypto","description":"","path":"","isin":"X1","base_asset":"","quote_asset":"","margin_currency":"","contract_size":1.0,"digits":2,"tick_size":0.0,"tick_value":0.0,"stops_level":0,"freeze_level":0,"volume_min":0.0,"volume_max":0.0,"volume_step":0.0,"volume_limit":0.0,"trade_mode":0,"execution_mode":0,"filling_mode":0,"order_mode":0,"calc_mode":"ExchStocks","margin_initial":0.0,"margin_maintenance":0.0,"margin_hedged":0.0,"buy_margin_initial":0.0,"buy_margin_maintenance":0.0,"sell_margin_initial":0.0,"sell_margin_maintenance":0.0,"buy_margin_initial_absolute":0.0,"buy_margin_maintenance_absolute":0.0,"sell_margin_initial_absolute":0.0,"sell_margin_maintenance_absolute":0.0,"swap_mode":0,"swap_long":0.0,"swap_short":0.0,"swap_rollover_3days":0,"commission_per_lot":0.0,"commission_percent":0.0,"sessions":{"0":{"quote":[{"start":"00:00","end":"24:00"}],"trade":[{"start":"00:00","end":"24:00"}]}}}],"timestamp":12})"),
      golden("MarketState", MarketState{{"A"}, 5, {{"A", SymbolState{1, 2, 3, 4, 5, 6, 7, 8, 9, "t", {1}, {2}}}}, 10},
             R"({"watchlist":["A"],"maxHistory":5,"lastPrices":{"A":{"bid":1.0,"ask":2.0,"open":3.0,"high":4.0,"low":5.0,"change":6.0,"changePercent":7.0,"digits":8,"timestamp":9,"type":"t","bidTicks":[1.0],"askTicks":[2.0]}},"lastUpdated":10})"),
      golden("SymbolCacheData", SymbolCacheData{"A", "fx", 5, 0.00001, 1, 2, 3, 4, 5, 6, 7, 8},
             R"({"symbol":"A","symbol_type":"fx","decimals":5,"tick_size":0.00001,"bid":1.0,"ask":2.0,"last":3.0,"change":4.0,"volume":5.0,"high24h":6.0,"low24h":7.0,"timestamp":8})"),
      golden("CommunityState", CommunityState{true, CommunityUser{"u1", "e", "n", "F", "pro", std::nullopt, true, "2030"}, "tok", true},
             R"({"is_logged_in":true,"user":{"id":"u1","email":"e","username":"n","fname":"F","role":"pro","plan":null,"is_premium":true,"expires_at":"2030"},"token":"tok","is_sync_active":true})"),
      golden("StrategyRunState", run,
             R"({"indicators":[{"series":null,"seriesNames":["a"],"instanceId":"i","chartConfig":{"displayType":"Line","color":"#fff","lineWidth":1.0,"lineStyle":"solid","separateWindow":false},"metadata":{"compilationType":"wasm","performanceLevel":"high","estimatedSpeedup":2.5,"usesSimd":true,"memoryEfficient":false},"scaleBehavior":"Auto"}],"strategyState":{"equity":[1.0,2.0],"balance":3.0,"openProfit":0.0,"closedProfit":0.0,"positionSize":1.0,"isRunning":true,"logs":["go"]},"executionTimeMs":5,"symbol":"X","strategyName":"S","instanceId":"r"})"),
      golden("BacktestTrade", trade,
             R"({"tradeId":1,"timestamp":0,"symbol":"","side":"Long","size":0.0,"entryPrice":0.0,"exitPrice":null,"stopLoss":null,"takeProfit":null,"magic":42.0,"comment":"c","commission":0.0,"slippage":0.0,"swap":0.0,"pnl":0.0,"durationMs":0,"instanceId":null,"executionQuality":{"fillRate":0.0,"priceImprovement":0.0,"latencyMs":0.0,"marketImpact":0.0}})"),
      golden("EquityPoint", EquityPoint{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
             R"({"timestamp":1,"equity":2.0,"balance":3.0,"marginUsed":4.0,"marginFree":5.0,"unrealizedPnl":6.0,"realizedPnl":7.0,"drawdown":8.0,"maxDrawdown":9.0,"openPositions":10,"dailyPnl":11.0,"winRate":12.0,"profitFactor":13.0,"sharpeRatio":14.0,"sortinoRatio":15.0,"calmarRatio":16.0})"),
      golden("BacktestConfig", config,
             R"({"start_time":0,"end_time":0,"symbol":"","timeframe":"","tick_data":false,"spread_model":{"Fixed":0.5},"commission_model":"None","slippage_model":{"Proportional":0.1},"initial_balance":0.0,"leverage":0.0,"max_positions":0,"position_sizing":{"PercentOfEquity":2.0},"max_drawdown":0.0,"daily_loss_limit":0.0,"risk_per_trade":0.0,"parallel_threads":0,"memory_limit_gb":0.0,"cache_size_mb":0,"real_time_updates":false,"backtest_id":null,"playback_speed":4,"strategy_id":null,"strategy_request":{"tbcPath":"s.tbc","instanceId":"s","parameters":{},"displaySettings":{}},"indicators":[]})"),
      golden("FileTreeNode", FileTreeNode{"a", "a", FileItemType::Config, 1, -2, std::vector<FileTreeNode>{}},
             R"({"name":"a","path":"a","item_type":"Config","size":1,"modified":-2,"children":[]})"),
      golden("StrategyMetadata", smeta,
             R"({"name":"S","category":"","version":null,"author":null,"about":null,"link":null,"parameters":[],"display_settings":{"display_type":"Line","color":null,"separate_window":false,"levels":[],"line_width":null,"line_style":null,"scale_behavior":null,"outputs":null,"buffers":[],"fills":[],"proxy_mappings":[]},"sub_indicators":[{"internal_name":"m","source":"builtin","metadata":{"name":"M","category":"","version":null,"author":null,"about":null,"link":null,"parameters":[{"name":"len","param_type":"Int","default_value":{"Int":14},"min_value":1.0,"max_value":100.0,"allowed_values":null,"label":"Length","enum_name":null,"max_length":3}],"display_settings":{"display_type":"Line","color":null,"separate_window":false,"levels":[],"line_width":null,"line_style":"DashDot","scale_behavior":{"Fixed":{"min":0.0,"max":100.0}},"outputs":null,"buffers":[{"index":0,"source_key":"k","buffer_type":"Histogram","color":"#0f0","name":"b","width":2.0,"style":null,"arrow_code":-1,"visible":true}],"fills":[{"buffer_a":0,"buffer_b":1,"color":"#111","color_up":null,"color_down":"#222"}],"proxy_mappings":[]},"return_type":{"is_multi_return":false,"return_count":0,"return_names":null},"enums":[{"name":"Mode","members":[{"name":"A","value":1,"label":null}]}],"state_count":0},"overrides":[{"name":"len","value":{"Color":"#fff"}}],"return_count":1,"mirror_offset":2}],"state_count":0})"),
  };
}

}  // namespace

// Compares the compact text with its literal first, then uses that same text as the yardstick for
// the pretty and value forms. A wrong compact text can therefore cause further failures for the
// same record, and the first one is the one to read.
TEST(JsonGoldenLayouts, EveryRecordAgreesAcrossLayouts) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    std::string compact = g.compact();
    EXPECT_EQ(compact, g.expected);
    std::string pretty = g.pretty();
    EXPECT_EQ(squeeze(pretty), compact);
    // squeeze drops newlines, so the comparison above would not notice one at the end of the
    // pretty text. This line does.
    EXPECT_EQ(pretty.back(), '}');
    // The value form: the same content, every object's keys sorted.
    auto parsed = json::json_value_from_slice(compact);
    // Must stop the test here, since the next line dereferences parsed. The goldens after a
    // failing one are then not checked.
    ASSERT_TRUE(parsed) << parsed.error();
    // Both sides go through the same writer, so member order drops out and content remains. A
    // number's kind still counts: an integer 1 in the value form against 1.0 in the compact text
    // would differ.
    EXPECT_EQ(json::write_json_value(g.value()), json::write_json_value(*parsed));
  }
}

// Compares with literal texts, because the test above sends both sides through one writer and
// would miss an ordering mistake that the two share.
TEST(JsonGoldenLayouts, SortedValueTexts) {
  // The parameters are given as b, then a, so the expected text shows sorting at the inner level
  // as well as the outer one.
  BatchIndicatorRequest r{"p", "i", {{"b", 1}, {"a", 2}}, std::nullopt};
  EXPECT_EQ(json::write_json_value(batch_indicator_request_to_json(r)),
            R"({"displaySettings":null,"instanceId":"i","parameters":{"a":2,"b":1},"tbcPath":"p"})");
  // The id is a number here and a string, "u1", in the CommunityState golden; both kinds must be
  // written as they were given.
  EXPECT_EQ(json::write_json_value(to_json_value(CommunityUser{1, "e", "u", "F", {}, {}, {}, {}})),
            R"({"email":"e","expires_at":null,"fname":"F","id":1,"is_premium":null,"plan":null,"role":null,"username":"u"})");
  // Six different numbers show that values travel with their keys: the fifth, 5, moves to the
  // front with drawdownPercent.
  EXPECT_EQ(json::write_json_value(to_json_value(DrawdownPeriod{1, 2, 3, 4, 5, 6})),
            R"({"drawdownPercent":5.0,"endTime":2,"peakEquity":3.0,"recoveryTimeDays":6.0,"startTime":1,"troughEquity":4.0})");
  // The second argument selects the indented layout, which must keep the sorted order: height, the
  // second member, comes first.
  EXPECT_EQ(json::write_json_value(to_json_value(WindowState{1, 2, 3, 4, false, 5}), true),
            "{\n  \"height\": 2.0,\n  \"is_maximized\": false,\n  \"last_updated\": 5,\n  \"width\": 1.0,\n  \"x\": 3.0,\n  \"y\": 4.0\n}");
}
