// Metadata value forms, engine run results and command records.
#include <gtest/gtest.h>

#include <cmath>

#include "records/json/core.hpp"
#include "records/indicator_requests.hpp"
#include "records/engine_results.hpp"
#include "records/metadata_json.hpp"

using namespace zz::records;
using json::write_json_value;

namespace {
// Pins the exact text that metadata, run results and command records are written as, and the
// messages given when reading them fails. Two output forms are compared: write_json and the
// serialize functions keep a fixed member order, while the to_json functions build a JsonValue
// whose keys come out sorted. Input for the value reader first goes through parse, so its failures
// carry no line or column. parse dereferences its result without a check and needs valid JSON.
// value_error turns a successful read into "<ok>", so one table can mix accepted and refused
// inputs.
JsonValue parse(std::string_view t) { return *json::json_value_from_slice(t); }
template <class T>
std::string value_error(std::string_view t) {
  auto r = from_json_value<T>(parse(t));
  return r ? std::string("<ok>") : r.error();
}
}  // namespace

TEST(MetadataJson, EmptyIndicatorAndParameterForms) {
  IndicatorMetadata m;
  m.name = "RSI";
  m.category = "osc";
  // Levels are held as floating point, so the whole number 30 is written as 30.0.
  m.display_settings.levels = {30, 70};
  ParameterDefinition p;
  p.name = "len";
  p.param_type = ParameterType::Bool;
  // A parameter value is written as an object with one key naming the alternative held, so
  // Bool{true} gives {"Bool":true}.
  p.default_value = parameter_value::Bool{true};
  // NaN has no JSON number form and is written as null. The text therefore cannot tell it from an
  // absent bound: min_value (NaN) and max_value (never set) look the same.
  p.min_value = NAN;
  m.parameters.push_back(p);
  EXPECT_EQ(write_json_value(indicator_metadata_to_json(m)),
            R"({"about":null,"author":null,"category":"osc","display_settings":{"buffers":[],"color":null,"display_type":"Line","fills":[],"levels":[30.0,70.0],"line_style":null,"line_width":null,"outputs":null,"proxy_mappings":[],"scale_behavior":null,"separate_window":false},"enums":[],"link":null,"name":"RSI","parameters":[{"allowed_values":null,"default_value":{"Bool":true},"enum_name":null,"label":null,"max_length":null,"max_value":null,"min_value":null,"name":"len","param_type":"Bool"}],"return_type":{"is_multi_return":false,"return_count":0,"return_names":null},"state_count":0,"version":null})");
  EXPECT_EQ(write_json_value(to_json_value(ParameterValue(parameter_value::Int{-3}))), R"({"Int":-3})");
  EXPECT_EQ(write_json_value(to_json_value(ParameterValue(parameter_value::Double{2}))), R"({"Double":2.0})");
  // Infinity turns into null just as NaN does, so the upper bound reads as null while the lower
  // one stays 0.0.
  EXPECT_EQ(write_json_value(to_json_value(ScaleBehavior(scale_behavior::Fixed{0, INFINITY}))),
            R"({"Fixed":{"max":null,"min":0.0}})");
  // An alternative without members is written as a bare string, not as an object with one key.
  EXPECT_EQ(write_json_value(to_json_value(ScaleBehavior(scale_behavior::Auto{}))), R"("Auto")");

  StrategyMetadata s;
  s.sub_indicators.push_back(SubIndicatorEntry{"rsi", "builtin", std::nullopt, {}, 1, 0});
  std::string text = write_json_value(strategy_metadata_to_json(s));
  // The strategy form leaves these two keys out altogether instead of writing null or an empty
  // list. The search for return_type has no quotes, yet return_count in the sub-indicator cannot
  // match it.
  EXPECT_EQ(text.find("return_type"), std::string::npos);
  EXPECT_EQ(text.find("\"enums\""), std::string::npos);
  EXPECT_NE(text.find(R"("sub_indicators":[{"internal_name":"rsi","metadata":null,"mirror_offset":0,"overrides":[],"return_count":1,"source":"builtin"}])"),
            std::string::npos);
}

TEST(EngineResults, SeriesResultTextAndValue) {
  IndicatorSeriesResult r;
  r.instance_id = "a1";
  std::string buf;
  // A result with nothing but an id still writes series as null. Its other absent members are
  // dropped from the text, so a reader must not expect their keys.
  serialize_indicator_series_result(r, buf);
  EXPECT_EQ(buf, R"({"series":null,"instanceId":"a1"})");
  EXPECT_EQ(write_json_value(to_json_value(r)), R"({"instanceId":"a1","series":null})");

  // A NaN inside a series becomes null in its own slot, so {1, NAN, 2.5} keeps three entries and
  // later points stay at their index.
  r.series = std::make_shared<const std::vector<std::vector<double>>>(
      std::vector<std::vector<double>>{{1, NAN, 2.5}});
  r.series_arrow_codes = std::vector<std::int32_t>{-1};
  r.timestamps = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1700000000000});
  r.execution_time_ms = 12;
  // line_width is floating point and is written as 2.0, while execution_time_ms above is an
  // integer and stays 12.
  r.line_width = 2;
  // Absent members inside a fill are written as null, unlike the absent members of the result that
  // holds it.
  r.fills = std::vector<ChartIndicatorFill>{{0, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  // A level is free-form JSON. Its keys are sorted once parsed, so "a" precedes "b" even in the
  // fixed-order text, and the number kinds survive: 1 stays an integer and 30.0 a float.
  r.levels = std::vector<JsonValue>{parse(R"({"b":1,"a":30.0})")};
  r.scale_behavior = ScaleBehavior(scale_behavior::Fixed{0, 100});
  EXPECT_EQ(write_json(r),
            R"({"series":[[1.0,null,2.5]],"seriesArrowCodes":[-1],"timestamps":[1700000000000],"executionTimeMs":12,"instanceId":"a1","lineWidth":2.0,"levels":[{"a":30.0,"b":1}],"fills":[{"seriesA":0,"seriesB":1,"color":null,"colorUp":null,"colorDown":null,"opacity":null}],"scaleBehavior":{"Fixed":{"min":0.0,"max":100.0}}})");
  EXPECT_EQ(write_json_value(to_json_value(r)),
            R"({"executionTimeMs":12,"fills":[{"color":null,"colorDown":null,"colorUp":null,"opacity":null,"seriesA":0,"seriesB":1}],"instanceId":"a1","levels":[{"a":30.0,"b":1}],"lineWidth":2.0,"scaleBehavior":{"Fixed":{"max":100.0,"min":0.0}},"series":[[1.0,null,2.5]],"seriesArrowCodes":[-1],"timestamps":[1700000000000]})");
}

TEST(EngineResults, RunStateForms) {
  StrategyRunState s;
  s.instance_id = "s1";
  s.strategy_state.balance = NAN;
  std::string buf;
  // reserve changes only the capacity. The string is still empty when it is passed on, so the
  // comparison below covers the whole output.
  buf.reserve(128);
  serialize_strategy_run_state(s, buf);
  EXPECT_EQ(buf,
            R"({"indicators":[],"strategyState":{"equity":[],"balance":null,"openProfit":0.0,"closedProfit":0.0,"positionSize":0.0,"isRunning":false,"logs":[]},"instanceId":"s1"})");
  // An absent state becomes a JSON null, not an object filled with defaults.
  EXPECT_TRUE(strategy_run_state_value(std::nullopt).is_null());
  EXPECT_EQ(write_json_value(strategy_run_state_value(s)),
            R"({"indicators":[],"instanceId":"s1","strategyState":{"balance":null,"closedProfit":0.0,"equity":[],"isRunning":false,"logs":[],"openProfit":0.0,"positionSize":0.0}})");
}

TEST(CommandRecords, BatchIndicatorRequest) {
  // A null displaySettings reads as an absent optional. The parameters arrive as b, a and are
  // written back as a, b.
  auto r = from_json_value<BatchIndicatorRequest>(
      parse(R"({"tbcPath":"p","instanceId":"i","parameters":{"b":1,"a":"x"},"displaySettings":null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->display_settings.has_value());
  EXPECT_EQ(write_json_value(batch_indicator_request_to_json(*r)),
            R"({"displaySettings":null,"instanceId":"i","parameters":{"a":"x","b":1},"tbcPath":"p"})");
  // The same record through write_json keeps tbcPath first and displaySettings last, in contrast
  // to the sorted form above.
  BatchIndicatorRequest one{"p", "i", {{"a", 1}}, std::nullopt};
  EXPECT_EQ(write_json(one), R"({"tbcPath":"p","instanceId":"i","parameters":{"a":1},"displaySettings":null})");
  // An array is accepted in place of an object, with values taken by position. Too few and too
  // many values give different texts: two values name the struct and its size of 4, while five
  // only report the surplus.
  EXPECT_EQ(value_error<StrategyRequest>(R"(["p","i"])"),
            "invalid length 2, expected struct StrategyRequest with 4 elements");
  EXPECT_EQ(value_error<StrategyRequest>(R"(["p","i",{},null,1])"),
            "invalid length 5, expected fewer elements in array");
  // instanceId is missing here too, but the message names just one field, tbcPath.
  EXPECT_EQ(value_error<BatchIndicatorRequest>(R"({"parameters":{}})"), "missing field `tbcPath`");
  // Null is refused for parameters although it is accepted for displaySettings, because the map is
  // not optional.
  EXPECT_EQ(value_error<BatchIndicatorRequest>(R"({"tbcPath":"p","instanceId":"i","parameters":null})"),
            "invalid type: null, expected a map");
}

TEST(CommandRecords, CTraderCredentialsAndAIContext) {
  // Just three members are given. client_id falls back to an empty string and currency to an
  // absent optional, so leaving them out is not a failure.
  auto c = from_json_value<CTraderCredentials>(parse(R"({"access_token":"t","account_id":123,"is_live":true})"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->client_id, "");
  EXPECT_FALSE(c->currency.has_value());
  // Leaving out client_id is fine, but an explicit null for it is refused. For account_id, -1 is
  // an invalid value because it is an integer outside u64, while 1.5 is an invalid type. In the
  // array form the first six values are required and the last two may be left off: five fail, six
  // and seven pass.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"account_id":1})", "missing field `access_token`"},
      {R"({"access_token":"t","account_id":"123","is_live":true})",
       "invalid type: string \"123\", expected u64"},
      {R"({"access_token":"t","account_id":-1,"is_live":true})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"access_token":"t","account_id":1.5,"is_live":true})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"access_token":"t","account_id":1,"is_live":true,"client_id":null})",
       "invalid type: null, expected a string"},
      {R"(["t",null,1,"a","b"])", "invalid length 5, expected struct CTraderCredentials with 8 elements"},
      {R"(["t",null,1,"a","b",true])", "<ok>"},
      {R"(["t",null,1,"a","b",true,"EUR"])", "<ok>"},
      {"5", "invalid type: integer `5`, expected struct CTraderCredentials"},
  };
  // The input is streamed into the assertion so that a failure shows which table row it came from.
  for (auto [t, msg] : cases) EXPECT_EQ(value_error<CTraderCredentials>(t), msg) << t;
  EXPECT_EQ(value_error<AIContext>(R"({"open_files":[]})"), "<ok>");
  EXPECT_EQ(value_error<AIContext>(R"({})"), "missing field `open_files`");
  // chart_data holds text, so even an empty object is a type failure.
  EXPECT_EQ(value_error<AIContext>(R"({"open_files":[],"chart_data":{}})"), "invalid type: map, expected a string");
}

TEST(CommandRecords, ChartIndicatorFillAliases) {
  // buffer_a, bufferB and color_up are accepted as other names for seriesA, seriesB and colorUp.
  // Writing goes back to one spelling, whichever was read.
  auto f = from_json_value<ChartIndicatorFill>(parse(R"({"buffer_a":1,"bufferB":2,"color_up":"#0f0","opacity":1})"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(write_json(*f), R"({"seriesA":1,"seriesB":2,"color":null,"colorUp":"#0f0","colorDown":null,"opacity":1.0})");
  // Both spellings count as the same field, and the message uses the main name even though the
  // repeat was series_a.
  EXPECT_EQ(value_error<ChartIndicatorFill>(R"({"seriesA":1,"series_a":1,"seriesB":2})"), "duplicate field `seriesA`");
  EXPECT_EQ(value_error<ChartIndicatorFill>(R"({"seriesA":-1,"seriesB":2})"), "invalid value: integer `-1`, expected usize");
  // The text reader refuses a field under two names as well.
  EXPECT_EQ(read_json<ChartIndicatorFill>(R"({"seriesB":1,"bufferB":2})").error(),
            "duplicate field `seriesB` at line 1 column 22");
  // The list reader drops entries it cannot read instead of failing as a whole. Of the five, the
  // second lacks seriesB, the fourth is a plain number and the fifth repeats a field, so the first
  // and the third remain.
  auto list = read_chart_indicator_fills({parse(R"({"seriesA":0,"seriesB":1})"), parse(R"({"seriesA":0})"),
                                          parse(R"([3,4,null,null,null,null])"), parse("7"),
                                          parse(R"({"seriesA":0,"series_a":0,"seriesB":1})")});
  // This has to stop the test on a wrong size, since the next line indexes the second element.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].series_a, 3u);
}

TEST(CommandRecords, IDEOperationTagged) {
  // The tag is found wherever it stands in the object; here it comes after path.
  auto op = from_json_value<IDEOperation>(parse(R"({"path":"a.zz","type":"UpdateContent","content":"x"})"));
  ASSERT_TRUE(op) << op.error();
  EXPECT_EQ(std::get<ide_operation::UpdateContent>(*op).content, "x");
  // Tag names are case-sensitive, so "openfile" is unknown. The remaining members are checked
  // against the alternative the tag selects. The array form that plain records allow is refused
  // here.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"path":"a"})", "missing field `type`"},
      {R"({"type":"openfile","path":"a"})",
       "unknown variant `openfile`, expected one of `OpenFile`, `UpdateContent`, `CloseFile`, `SaveFile`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"UpdateContent"})", "missing field `path`"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum IDEOperation"},
      {R"({"type":"SaveFile","path":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"CloseFile","path":"x"})", "<ok>"},
  };
  for (auto [t, msg] : cases) EXPECT_EQ(value_error<IDEOperation>(t), msg) << t;
}

TEST(CommandRecords, WrittenOnlyRecords) {
  FileTreeNode file{"a.zz", "dir/a.zz", FileItemType::TradingDSL, 10, 1700000000, std::nullopt};
  // The folder has children but no size or time, and the file is the reverse. Both kinds write the
  // full set of keys, with null for what they lack.
  FileTreeNode dir{"dir", "dir", FileItemType::Folder, std::nullopt, std::nullopt, std::vector{file}};
  json::JsonWriter w;
  write_file_tree(w, {dir});
  EXPECT_EQ(w.take(),
            R"([{"name":"dir","path":"dir","item_type":"Folder","size":null,"modified":null,"children":[{"name":"a.zz","path":"dir/a.zz","item_type":"TradingDSL","size":10,"modified":1700000000,"children":null}]}])");
  EXPECT_EQ(write_json(std::vector<FileTreeNode>{}), "[]");
  json::JsonWriter o;
  // The three helpers below write a key with its value into an object that is already open, so
  // they must be called between begin_object and end_object.
  o.begin_object();
  write_token_usage(o, std::nullopt);
  write_diagnostic_location(o, DiagnosticLocation{1, 2, 3, 4});
  write_execution_type(o, ExecutionType::TakeProfit);
  // usage is written a second time to show both its forms, null and filled, in one text. The
  // writer lets the repeated key through.
  write_token_usage(o, TokenUsage{1, 2, 3});
  o.end_object();
  EXPECT_EQ(o.take(),
            R"({"usage":null,"location":{"line":1,"column":2,"offset":3,"length":4},"execution_type":"TakeProfit","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
}
