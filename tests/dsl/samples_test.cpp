// A sample indicator and a sample strategy parse to the expected trees and fold
// into the expected modules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

// A file that cannot be opened gives an empty string, not an error, so a missing golden shows up
// as a tree mismatch. Binary mode leaves line ends as they are, which the exact comparison and the
// pinned token positions depend on.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Appended in place: GCC 12 reports a false out-of-bounds copy for the
// chain of temporaries `std::string(...) + "..." + name` here.
std::string sample(const std::string& name) {
    // ZZ_SOURCE_DIR has to be a string literal macro, because it is joined to the next literal at
    // compile time.
    std::string path = ZZ_SOURCE_DIR "/tests/dsl/samples/";
    path += name;
    return path;
}

// The parsed tree of a sample, compared with its golden dump (ZZ_UPDATE_GOLDEN=1 rewrites it).
Program parse_sample(const std::string& name) {
    // Whatever the parser prints to standard output is swallowed and dropped. The capture has to
    // end before the early return below, since gtest allows one standard output capture at a time.
    testing::internal::CaptureStdout();
    auto r = test::parse(read_file(sample(name + ".ix")));
    testing::internal::GetCapturedStdout();
    if (!r) {
        ADD_FAILURE() << debug_string(r.error());
        // ADD_FAILURE does not stop the test, so the caller receives an empty program; the item
        // count assertion in the Indicator test then stops before indexing it.
        return {};
    }
    std::string tree = test::dump(*r) + "\n";
    const std::string golden = sample(name + ".tree");
    // The variable just has to exist; even an empty value turns rewriting on. The temporary stream
    // is closed at the end of this statement, so the read below already sees the new golden.
    if (std::getenv("ZZ_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << tree;
    EXPECT_EQ(tree, read_file(golden)) << name;
    return std::move(*r);
}

TEST(Samples, Indicator) {
    Program p = parse_sample("rsi_bands");
    // Fatal, because the items are indexed below. The std::get calls also fix the order: a sample
    // whose blocks are rearranged makes them throw.
    ASSERT_EQ(p.items.size(), 9u);
    const auto& params = std::get<ParametersBlock>(p.items[1]);
    // Positions are exact, so edits near the top of the sample change these numbers.
    EXPECT_EQ(params.position, (TokenPosition{9, 1, 180}));
    EXPECT_EQ(params.parameters[0].description, "lookback in bars");
    EXPECT_EQ(params.parameters[0].position, (TokenPosition{10, 5, 197}));
    const auto& d = std::get<DisplayBlock>(p.items[5]).settings;
    EXPECT_TRUE(d.separate_window);
    EXPECT_EQ(d.display_type, DisplayType::Line);
    EXPECT_EQ(d.color, "purple");
    EXPECT_EQ(d.levels, (std::vector<double>{30, 50, 70}));
    EXPECT_EQ(d.scale_behavior, ScaleBehavior(ScaleFixed{0, 100}));
    EXPECT_EQ(d.outputs, 2);
    ASSERT_EQ(d.buffers.size(), 2u);
    EXPECT_EQ(d.buffers[0].name, "RSI");
    EXPECT_EQ(d.buffers[0].color, "#7e57c2");
    EXPECT_EQ(d.buffers[0].width, 2.0);
    EXPECT_EQ(d.buffers[1].name, "Signal");
    EXPECT_EQ(d.buffers[1].color, "orange");
    EXPECT_EQ(d.buffers[1].style, "dashed");
    EXPECT_EQ(d.buffers[1].width, 1.5);
    ASSERT_EQ(d.fills.size(), 1u);
    EXPECT_EQ(d.fills[0], (FillSetting{0, 1, "rgba(100, 100, 100, 0.5)", "green", "red"}));

    // Both `params` and `d` refer into `p`, so they must not be read after this move.
    auto m = detect_module(std::move(p));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->module_kind, ModuleKind::Indicator);
    EXPECT_EQ(m->name, "RSI Bands");
    // The nine parsed items fold into two: the indicator, which gathers its blocks, and the free
    // function.
    ASSERT_EQ(m->items.size(), 2u);
    const auto& ind = std::get<IndicatorModule>(m->items[0]);
    EXPECT_EQ(ind.name, "RSI Bands");
    EXPECT_EQ(ind.version, "1.2.0");
    EXPECT_EQ(ind.link, "https://example.invalid/rsi");
    EXPECT_EQ(ind.parameters.size(), 5u);
    EXPECT_EQ(ind.state_variables.size(), 5u);
    EXPECT_FALSE(ind.state_variables[3].persistent);
    EXPECT_EQ(ind.enums.size(), 1u);
    EXPECT_EQ(ind.structs.size(), 1u);
    EXPECT_EQ(ind.display.buffers.size(), 2u);
    EXPECT_TRUE(ind.init_body);
    EXPECT_FALSE(ind.exit_body);
    EXPECT_EQ(ind.position.line, 52u);
    // The overload name is the function name followed by its parameter types, joined by
    // underscores.
    EXPECT_EQ(std::get<CustomFunction>(m->items[1]).function.overload_name, "clamp_double_double_double");
}

TEST(Samples, Strategy) {
    Program p = parse_sample("ema_cross");
    auto m = detect_module(std::move(p));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->module_kind, ModuleKind::Strategy);
    ASSERT_EQ(m->items.size(), 1u);
    const auto& s = std::get<StrategyModule>(m->items[0]);
    EXPECT_EQ(s.name, "EMA Cross");
    EXPECT_EQ(s.author, "Sample Author");
    ASSERT_EQ(s.parameters.size(), 4u);
    EXPECT_EQ(s.parameters[1].description, "slow average");
    EXPECT_EQ(s.state_variables.size(), 4u);
    ASSERT_EQ(s.proxies.size(), 3u);
    EXPECT_EQ(s.proxies[0].proxy_name, "bands");
    EXPECT_EQ(s.proxies[0].indicator_name, "Bollinger");
    // Fatal, because the body is dereferenced on the next line.
    ASSERT_TRUE(s.proxies[0].body);
    // The dump is in prefix form: the sum of `Close` at index 0 and 2 is assigned to `upper`.
    EXPECT_EQ(test::dump(*s.proxies[0].body), "{(= upper (+ (series Close 0) 2));}");
    EXPECT_EQ(s.proxies[1].proxy_name, "fast");
    EXPECT_EQ(s.proxies[1].indicator_name, "EMA");
    EXPECT_FALSE(s.proxies[1].body);
    // A proxy without a body of its own carries the position of the strategy.
    EXPECT_EQ(s.proxies[1].position, s.position);
    EXPECT_EQ(s.proxies[2].proxy_name, "slow");
    // Mappings have their own order: `fast` comes first here but second among the proxies.
    ASSERT_EQ(s.display.proxy_mappings.size(), 3u);
    EXPECT_EQ(s.display.proxy_mappings[0].proxy_name, "fast");
    EXPECT_EQ(s.display.proxy_mappings[0].buffer_index, 0);
    EXPECT_EQ(s.display.proxy_mappings[0].settings.name, "Fast");
    // The name of this mapping equals the part of its source key after the dot.
    EXPECT_EQ(s.display.proxy_mappings[1].settings.source_key, "slow.line");
    EXPECT_EQ(s.display.proxy_mappings[1].settings.name, "line");
    EXPECT_EQ(s.display.proxy_mappings[2].settings.style, "dotted");
    EXPECT_TRUE(s.display.buffers.empty());
    EXPECT_TRUE(s.init_body);
    EXPECT_TRUE(s.exit_body);
    EXPECT_EQ(s.position.line, 37u);
}

}  // namespace
}  // namespace zz::dsl
