/*
 * Checks how declarations from a typed program become module metadata. The cases build declaration
 * structs by hand, wrap them in a program view of items and signatures, and inspect the returned
 * variant or its error text. Parameter defaults are tested directly first, then a whole indicator,
 * the choice between indicator and strategy, the strategy slot limit, and last the buffers of a
 * strategy's proxies. That last case depends on order, since a running buffer counter passes from
 * one proxy to the next.
 */
#include "dsl/rustengine/metadata_extraction.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zz::rustengine {
namespace {

using namespace extraction;
namespace pv = records::parameter_value;
using PT = DeclaredParamType;

// Wraps the integer in the variant type so that both sides of a comparison are a ParameterValue.
records::ParameterValue iv(std::int32_t v) { return pv::Int{v}; }

TEST(MetadataExtraction, ParameterDefaults) {
  struct Case {
    const char* name;
    PT type;
    DefaultLiteral literal;
    // The expected type and the kind of the expected value are separate on purpose. The type
    // follows the declaration, while a written default mostly keeps the form of its literal: an
    // Int declared with the text "7" stays Int but carries a String value, and a Bool declared
    // with 1 carries a Double.
    records::ParameterType expected_type;
    records::ParameterValue expected;
  };
  // Numbers for an Int are cut towards zero, so 14.7 gives 14 and -14.7 gives -14. Out-of-range
  // values clamp to the int32 limits and NaN gives 0. The lower limit is written as a subtraction
  // because 2147483648 doesn't fit in an int.
  const Case cases[] = {
      {"int from 14.7", PT::Int, NumberDefault{14.7}, records::ParameterType::Int, iv(14)},
      {"int from -14.7", PT::Int, NumberDefault{-14.7}, records::ParameterType::Int, iv(-14)},
      {"int saturates high", PT::Int, NumberDefault{3e9}, records::ParameterType::Int, iv(2147483647)},
      {"int saturates low", PT::Int, NumberDefault{-3e9}, records::ParameterType::Int, iv(-2147483647 - 1)},
      {"int from NaN", PT::Int, NumberDefault{std::nan("")}, records::ParameterType::Int, iv(0)},
      {"double from number", PT::Double, NumberDefault{2.5}, records::ParameterType::Double, pv::Double{2.5}},
      {"bool number gives double", PT::Bool, NumberDefault{1}, records::ParameterType::Bool, pv::Double{1}},
      {"double from bool", PT::Double, BoolDefault{true}, records::ParameterType::Double, pv::Bool{true}},
      {"color from text", PT::Color, TextDefault{"#fff"}, records::ParameterType::Color, pv::Color{"#fff"}},
      {"string from text", PT::String, TextDefault{"#fff"}, records::ParameterType::String, pv::String{"#fff"}},
      {"enum from text", PT::Enum, TextDefault{"Fast"}, records::ParameterType::Enum, pv::Enum{"Fast"}},
      {"timeframe from text", PT::Timeframe, TextDefault{"H1"}, records::ParameterType::Timeframe,
       pv::Timeframe{"H1"}},
      {"int from text", PT::Int, TextDefault{"7"}, records::ParameterType::Int, pv::String{"7"}},
      {"other type is double", PT::Other, NoDefault{}, records::ParameterType::Double, pv::Double{0}},
      {"no default int", PT::Int, NoDefault{}, records::ParameterType::Int, iv(0)},
      {"expression default bool", PT::Bool, OtherDefault{}, records::ParameterType::Bool, pv::Bool{false}},
      {"no default color", PT::Color, NoDefault{}, records::ParameterType::Color, pv::Color{""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parameter_type(c.type), c.expected_type);
    EXPECT_EQ(parameter_default(c.type, c.literal), c.expected);
  }
}

TEST(MetadataExtraction, Indicator) {
  IndicatorDecl ind;
  ind.name = "My RSI";
  ind.version = "2";
  ind.link = "https://example.invalid";
  ind.parameters = {Parameter{"period", PT::Int, NumberDefault{14}, std::nullopt, "Period", std::nullopt},
                    Parameter{"mode", PT::Enum, TextDefault{"Fast"}, std::vector<std::string>{"Fast", "Slow"},
                              std::nullopt, "Mode"}};
  ind.display.separate_window = true;
  ind.display.levels = {30, 70};
  ind.states = {{"a", true}, {"b", false}};
  ind.result_is_array_or_vector = true;
  // One enum stands before the indicator and one after it, to show that enums are collected from
  // the whole program, in program order, and not just up to the declaration that is found.
  records::EnumDefinition mode{"Mode", {{"Fast", 0, "Quick"}, {"Slow", 1, std::nullopt}}};
  records::EnumDefinition late{"Late", {}};
  CheckedProgramView prog{{mode, OtherItem{}, ind, late}, {}};

  auto m = extract_module_metadata(prog);
  // The streamed operand is evaluated only when the assertion fails, so error() isn't called on a
  // result that holds a value.
  ASSERT_TRUE(m) << m.error();
  const auto& md = std::get<records::module_metadata::Indicator>(*m).metadata;
  EXPECT_EQ(md.name, "My RSI");
  // Neither category nor author is set above: the category comes out as "Custom", while the author
  // stays empty.
  EXPECT_EQ(md.category, "Custom");
  EXPECT_EQ(md.version, "2");
  EXPECT_EQ(md.author, std::nullopt);
  EXPECT_EQ(md.link, "https://example.invalid");
  ASSERT_EQ(md.parameters.size(), 2u);
  EXPECT_EQ(md.parameters[0].label, "Period");
  EXPECT_EQ(md.parameters[0].default_value, iv(14));
  EXPECT_EQ(md.parameters[1].allowed_values, (std::vector<std::string>{"Fast", "Slow"}));
  EXPECT_EQ(md.parameters[1].enum_name, "Mode");
  EXPECT_EQ(md.parameters[1].min_value, std::nullopt);
  EXPECT_EQ(md.parameters[1].max_value, std::nullopt);
  EXPECT_EQ(md.parameters[1].max_length, std::nullopt);
  EXPECT_EQ(md.display_settings, ind.display);
  // The first field follows result_is_array_or_vector; the 1 stays the same although the result is
  // an array or vector.
  EXPECT_EQ(md.return_type, (records::ReturnTypeInfo{true, 1, std::nullopt}));
  EXPECT_EQ(md.enums, (std::vector<records::EnumDefinition>{mode, late}));
  // An indicator counts its states plus one: 2 + 1 = 3 here, and 0 + 1 = 1 for the bare one below.
  // The two parameters are still present there, so they take no part in the count.
  EXPECT_EQ(md.state_count, 3u);

  ind.states.clear();
  ind.result_is_array_or_vector = false;
  // The program holds a copy of the declaration, so the edits to ind above have no effect until
  // the item is replaced.
  prog.items = {ind};
  // The result is kept in a named variable because the reference taken below points into it.
  const auto bare_module = extract_module_metadata(prog);
  ASSERT_TRUE(bare_module) << bare_module.error();
  const auto& bare = std::get<records::module_metadata::Indicator>(*bare_module).metadata;
  EXPECT_EQ(bare.state_count, 1u);
  EXPECT_FALSE(bare.return_type.is_multi_return);
}

TEST(MetadataExtraction, KindAndFailures) {
  EXPECT_EQ(extract_module_metadata({{OtherItem{}, records::EnumDefinition{"E", {}}}, {}}).error(),
            "No indicator or strategy found in typed program");
  StrategyDecl st;
  st.name = "S";
  IndicatorDecl ind;
  ind.name = "I";
  // With both kinds present the first in program order decides: strategy then indicator gives a
  // Strategy, and the reversed list below gives an Indicator.
  auto first = extract_module_metadata({{st, ind}, {}});
  ASSERT_TRUE(first);
  const auto& sm = std::get<records::module_metadata::Strategy>(*first).metadata;
  EXPECT_EQ(sm.category, "Strategy");
  // A strategy without parameters, states or proxies still takes 10 slots, the fixed part of the
  // sum used in the tests below.
  EXPECT_EQ(sm.state_count, 10u);
  EXPECT_TRUE(std::holds_alternative<records::module_metadata::Indicator>(
      extract_module_metadata({{ind, st}, {}}).value()));
}

TEST(MetadataExtraction, StrategySlotLimit) {
  // Builds a strategy with no proxies, so its slot count is params + states + 10.
  auto strategy_with_slots = [](std::size_t params, std::size_t states) {
    StrategyDecl st;
    st.name = "big";
    for (std::size_t i = 0; i < params; ++i)
      st.parameters.push_back(Parameter{"p" + std::to_string(i), PT::Double, NoDefault{}, {}, {}, {}});
    st.states.resize(states);
    return st;
  };
  // The limit itself is allowed: 1000 + 14 + 10 = 1024. One more state gives 1025, which is
  // refused below, and the message reports the computed total.
  auto ok = extract_module_metadata({{strategy_with_slots(1000, 14)}, {}});
  ASSERT_TRUE(ok) << ok.error();
  const auto& sm = std::get<records::module_metadata::Strategy>(*ok).metadata;
  EXPECT_EQ(sm.state_count, 1024u);
  EXPECT_EQ(sm.parameters[0].default_value, (records::ParameterValue{pv::Double{0}}));
  EXPECT_EQ(sm.parameters[0].allowed_values, std::nullopt);
  auto too_many = extract_module_metadata({{strategy_with_slots(1000, 15)}, {}});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "Maximum strategy parameter/state limit reached (1024 slots). Current: 1025");
}

// The default index of -1 means none was chosen, and extraction may replace it. Colour and width
// are fixed because the tests don't look at them.
records::BufferDisplaySettings buffer(std::string name, std::int32_t index = -1,
                                      std::optional<std::string> source_key = std::nullopt) {
  records::BufferDisplaySettings b;
  b.name = std::move(name);
  b.index = index;
  b.source_key = std::move(source_key);
  b.color = "red";
  b.width = 1;
  return b;
}

TEST(MetadataExtraction, SubIndicatorBuffers) {
  StrategyDecl st;
  st.name = "proxies";
  st.states = {{"hist", true}, {"flag", false}};  // one series state: the counter starts at 1
  st.display.buffers = {
      buffer("rsi.value", -1),                   // open proxy rsi
      buffer("", 0, std::string("fast.signal")),  // no name: not a candidate by name
      buffer("macd", 5),                          // an output name of MACD
      buffer("signal", 6, std::string("MACD.signal")),
  };
  records::ProxyBufferMapping mapping;
  mapping.proxy_name = "MACD";
  // Shares the key "fast.signal" with the unnamed buffer above but carries index 9 instead of 0.
  // Neither number survives: the named proxy gets its index from the counter.
  mapping.settings = buffer("", 9, std::string("fast.signal"));
  st.display.proxy_mappings = {mapping};
  // The "state" output isn't a buffer and is skipped when positions are counted, so "signal" is at
  // position 1 and not 2.
  Signature macd{"MACD", {{"macd", true}, {"state", false}, {"signal", true}}};
  Signature rsi_sig{"RSI", {{"value", true}}};
  // The order of this list matters, because each named proxy starts numbering where the previous
  // one left the counter.
  st.proxies = {
      ProxyDecl{"rsi", "native::RSI", OpenProxy{}, 3, std::nullopt},
      ProxyDecl{"fast", "native::MACD", NamedSignature{"MACD"}, 4, std::nullopt},
      // Lists only "macd": the signature-keyed candidate for "signal" is passed over.
      ProxyDecl{"slow", "native::MACD", NamedSignature{"MACD"}, 7, std::vector<std::string>{"macd"}},
  };
  auto m = extract_module_metadata({{st}, {macd, rsi_sig}});
  ASSERT_TRUE(m) << m.error();
  const auto& subs = std::get<records::module_metadata::Strategy>(*m).metadata.sub_indicators;
  // A wrong size stops the test here, before the fixed indexes below could read past the end.
  ASSERT_EQ(subs.size(), 3u);

  // Open proxy: its own "rsi." buffer and every buffer named after an output
  // of any signature; the negative index is replaced by the counter (1).
  const auto& rsi = subs[0];
  EXPECT_EQ(rsi.internal_name, "rsi");
  EXPECT_EQ(rsi.source, "native::RSI");
  EXPECT_EQ(rsi.mirror_offset, 3u);
  ASSERT_TRUE(rsi.metadata);
  const auto& rb = rsi.metadata->display_settings.buffers;
  ASSERT_EQ(rb.size(), 3u);
  EXPECT_EQ(rb[0].name, "value");
  EXPECT_EQ(rb[0].index, 1);
  EXPECT_EQ(rb[1].name, "macd");
  // An index that isn't negative is kept for an open proxy, so the 5 given above comes through.
  EXPECT_EQ(rb[1].index, 5);
  EXPECT_EQ(rb[2].name, "signal");
  EXPECT_EQ(rsi.return_count, 3u);

  // Named proxy (the open one did not move the counter): MACD's buffer outputs macd (k=0) and signal (k=1) from counter 1.
  const auto& fast = subs[1];
  const auto& fb = fast.metadata->display_settings.buffers;
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0].name, "macd");
  // Counter 1 plus position 0. The strategy's own "macd" buffer asks for 5, but that doesn't apply
  // to a named proxy.
  EXPECT_EQ(fb[0].index, 1);
  EXPECT_TRUE(fb[0].visible);
  EXPECT_EQ(fb[1].source_key, "fast.signal");  // its own key wins over the signature's
  // The buffer with this key has no name of its own, so the name is filled in from the signature's
  // output.
  EXPECT_EQ(fb[1].name, "signal");
  EXPECT_EQ(fb[1].index, 2);
  EXPECT_EQ(fast.return_count, 2u);
  EXPECT_EQ(fast.metadata->name, "fast");
  EXPECT_EQ(fast.metadata->category, "Internal");
  EXPECT_EQ(fast.metadata->display_settings.outputs, 2);
  EXPECT_EQ(fast.metadata->return_type, (records::ReturnTypeInfo{false, 2, std::nullopt}));
  EXPECT_EQ(fast.metadata->state_count, 0u);
  EXPECT_TRUE(fast.overrides.empty());

  // The counter moved by 2; "signal" of slow is described by the
  // signature-keyed candidate and the body does not list it.
  const auto& sb = subs[2].metadata->display_settings.buffers;
  ASSERT_EQ(sb.size(), 1u);
  EXPECT_EQ(sb[0].name, "macd");
  // The counter started at 1 and "fast" used two buffers, so this one gets 1 + 2 + 0 = 3.
  EXPECT_EQ(sb[0].index, 3);

  // Slots: 0 parameters + 2 states + (3 + 2 + 1) returns + 10.
  EXPECT_EQ(std::get<records::module_metadata::Strategy>(*m).metadata.state_count, 18u);
}

}  // namespace
}  // namespace zz::rustengine
