// The display { } block.
#include <gtest/gtest.h>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

// Parses a display block given with its braces and returns the settings of the first item. A parse
// error is recorded as a failure and default settings come back, since a fatal gtest assertion
// cannot be used in a function that returns a value.
IndicatorDisplaySettings display(const std::string& body) {
    auto r = test::parse("display " + body);
    if (!r) {
        ADD_FAILURE() << debug_string(r.error());
        return {};
    }
    return std::get<DisplayBlock>(r->items.at(0)).settings;
}

TEST(Display, Defaults) {
    EXPECT_EQ(display("{ }"), IndicatorDisplaySettings{});
    auto r = test::parse("\n  display {\n}");
    EXPECT_EQ(std::get<DisplayBlock>(r->items[0]).position, (TokenPosition{2, 3, 3}));
    // Buffer and fill defaults as the block fills them.
    testing::internal::CaptureStdout();
    auto d = display("{ buffer[4] { } fill { } }");
    // gtest allows one stdout capture at a time, so each one has to be ended before the next can
    // start.
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(d.buffers.size(), 1u);
    const auto& b = d.buffers[0];
    EXPECT_EQ(b.index, 4);
    EXPECT_FALSE(b.source_key);
    EXPECT_EQ(b.buffer_type, DisplayType::Line);
    EXPECT_EQ(b.color, "blue");
    // The number in the brackets sets both the index and the default name.
    EXPECT_EQ(b.name, "Buffer 4");
    EXPECT_EQ(b.width, 1.0);
    EXPECT_FALSE(b.style);
    EXPECT_FALSE(b.arrow_code);
    EXPECT_TRUE(b.visible);
    ASSERT_EQ(d.fills.size(), 1u);
    // An empty fill joins buffers 0 and 1 and leaves the up and down colours unset.
    EXPECT_EQ(d.fills[0], (FillSetting{0, 1, "rgba(100, 100, 100, 0.5)", std::nullopt, std::nullopt}));
}

TEST(Display, BlockKeys) {
    auto s = display(
        "{ separate_window: true; type: \"histogram\"; levels: [30, 70]; scale: fixed(0, 100); }");
    EXPECT_TRUE(s.separate_window);
    EXPECT_EQ(s.display_type, DisplayType::Histogram);
    EXPECT_EQ(s.levels, (std::vector<double>{30, 70}));
    EXPECT_EQ(s.scale_behavior, ScaleBehavior(ScaleFixed{0, 100}));

    EXPECT_EQ(display("{ levels: [-1, 0, 1] }").levels, (std::vector<double>{-1, 0, 1}));
    // A list with one wrong element is dropped as a whole: the earlier [5] stays, and the 1 before
    // the text is not kept. An empty list, as in the next check, is valid and does replace the
    // earlier one.
    EXPECT_EQ(display("{ levels: [5]; levels: [1, \"x\"] }").levels, (std::vector<double>{5}));
    EXPECT_EQ(display("{ levels: [5]; levels: [] }").levels, (std::vector<double>{}));
    EXPECT_EQ(display("{ levels: [1,\n 2,\n] }").levels, (std::vector<double>{1, 2}));
    EXPECT_EQ(display("{ scale: fixed(-5, -1) }").scale_behavior, ScaleBehavior(ScaleFixed{-5, -1}));
    // A missing lower bound reads as 0.
    EXPECT_EQ(display("{ scale: fixed(, 3) }").scale_behavior, ScaleBehavior(ScaleFixed{0, 3}));
    EXPECT_EQ(display("{ scale: \"auto\" }").scale_behavior, ScaleBehavior(ScaleAuto{}));
    EXPECT_EQ(display("{ scale: auto_zero }").scale_behavior, ScaleBehavior(ScaleAutoIncludeZero{}));
    EXPECT_EQ(display("{ scale: \"autoIncludeZero\" }").scale_behavior,
              ScaleBehavior(ScaleAutoIncludeZero{}));
    EXPECT_FALSE(display("{ scale: auto }").scale_behavior);  // the keyword auto is no text
    EXPECT_FALSE(display("{ scale: \"wide\" }").scale_behavior);
    EXPECT_EQ(display("{ type: dots }").display_type, DisplayType::Dots);
    EXPECT_EQ(display("{ type: \"arrows\" }").display_type, DisplayType::Arrows);
    EXPECT_EQ(display("{ type: candles }").display_type, DisplayType::Candles);
    // An unknown type name falls back to Line without an error. At block level "arrow" is such a
    // name, while the bare word arrow inside a buffer gives Arrows, as the Buffers test shows.
    EXPECT_EQ(display("{ type: \"arrow\" }").display_type, DisplayType::Line);
    EXPECT_EQ(display("{ color: \"red\" }").color, "red");
    EXPECT_EQ(display("{ color: teal, }").color, "teal");
    EXPECT_FALSE(display("{ color: 5 }").color);  // the number is skipped as a non-key
    // The fraction is cut off, not rounded: 3.7 gives 3.
    EXPECT_EQ(display("{ outputs: 3.7 }").outputs, 3);
    // A number too large for a 32-bit int is held at the largest one instead of wrapping round.
    EXPECT_EQ(display("{ outputs: 1e12 }").outputs, 2147483647);
    // Values of the wrong kind leave the setting as it was: the text "3" is no number, and the 1
    // below is no boolean.
    EXPECT_FALSE(display("{ outputs: \"3\" }").outputs);
    EXPECT_FALSE(display("{ separate_window: 1; }").separate_window);
    // The values of an unknown key are skipped, commas included, and the key after the semicolon
    // is still read.
    auto u = display("{ unknown: a, b c; type: dots }");
    EXPECT_EQ(u.display_type, DisplayType::Dots);
    EXPECT_EQ(display("{ // note\n type: dots\n}").display_type, DisplayType::Dots);
}

TEST(Display, Buffers) {
    // The source gives index 1 before 0, and the result comes back ordered by index.
    auto s = display("{ buffer[1] { color: \"red\"; } buffer[0] { } }");
    ASSERT_EQ(s.buffers.size(), 2u);
    EXPECT_EQ(s.buffers[0].index, 0);
    EXPECT_EQ(s.buffers[0].name, "Buffer 0");
    EXPECT_EQ(s.buffers[1].index, 1);
    EXPECT_EQ(s.buffers[1].name, "Buffer 1");
    EXPECT_EQ(s.buffers[1].color, "red");

    // An index key overrides the bracket number for the index but not for the default name, so
    // buffer[2] with index 5 is still "Buffer 2".
    auto i = display("{ buffer[2] { index: 5 } }");
    EXPECT_EQ(i.buffers[0].index, 5);
    EXPECT_EQ(i.buffers[0].name, "Buffer 2");

    // Empty brackets mean index 0. Commas, semicolons and line breaks are mixed as separators, and
    // the unknown key extra with its three values must not swallow the colour that follows.
    auto full = display(
        "{ buffer[] {\n type: arrow, name: \"Up\", style: dashed, width: 2.5; visible: false,\n"
        " code: 233, extra: 1 2 3; color: lime } }");
    ASSERT_EQ(full.buffers.size(), 1u);
    const auto& b = full.buffers[0];
    EXPECT_EQ(b.index, 0);
    EXPECT_EQ(b.buffer_type, DisplayType::Arrows);
    EXPECT_EQ(b.name, "Up");
    EXPECT_EQ(b.style, "dashed");
    EXPECT_EQ(b.width, 2.5);
    EXPECT_FALSE(b.visible);
    EXPECT_EQ(b.arrow_code, 233);
    EXPECT_EQ(b.color, "lime");

    // Equal indexes keep their source order.
    auto eq = display("{ buffer[1] { name: \"a\" } buffer[0] { } buffer[1] { name: \"b\" } }");
    EXPECT_EQ(eq.buffers[1].name, "a");
    EXPECT_EQ(eq.buffers[2].name, "b");
}

TEST(Display, ProxiesAndFills) {
    // Covers the two proxy forms. With buffer[n] the number is stored and there is no source key;
    // with a field name both indexes are -1, the source key is the dotted path, and the field name
    // is the default name until a name key replaces it.
    auto s = display("{ rsi.buffer[0] { color: \"orange\" } rsi.line { } macd.hist { name: \"H\" } }");
    ASSERT_EQ(s.proxy_mappings.size(), 3u);
    EXPECT_EQ(s.proxy_mappings[0].proxy_name, "rsi");
    EXPECT_EQ(s.proxy_mappings[0].buffer_index, 0);
    EXPECT_EQ(s.proxy_mappings[0].settings.color, "orange");
    EXPECT_FALSE(s.proxy_mappings[0].settings.source_key);
    EXPECT_EQ(s.proxy_mappings[1].buffer_index, -1);
    EXPECT_EQ(s.proxy_mappings[1].settings.name, "line");
    EXPECT_EQ(s.proxy_mappings[1].settings.source_key, "rsi.line");
    EXPECT_EQ(s.proxy_mappings[1].settings.index, -1);
    EXPECT_EQ(s.proxy_mappings[2].settings.name, "H");
    // The word close is accepted after the dot, unlike int and signal in the Errors test.
    auto k = display("{ p.close { } }");
    EXPECT_EQ(k.proxy_mappings[0].settings.source_key, "p.close");

    testing::internal::CaptureStdout();
    auto f = display("{ fill { buffer_a: 0, buffer_b: 2, color_up: \"green\" } }");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(f.fills.size(), 1u);
    EXPECT_EQ(f.fills[0].buffer_a, 0);
    EXPECT_EQ(f.fills[0].buffer_b, 2);
    EXPECT_EQ(f.fills[0].color, "rgba(100, 100, 100, 0.5)");
    EXPECT_EQ(f.fills[0].color_up, "green");
    EXPECT_FALSE(f.fills[0].color_down);
    // The printed lines are compared exactly: one for each key, in source order. A change to that
    // output breaks this test even when the settings are right.
    EXPECT_EQ(out,
              "🔍 ZUVE Parser: Parsing fill setting: buffer_a\n"
              "🔍 ZUVE Parser: Parsing fill setting: buffer_b\n"
              "🔍 ZUVE Parser: Parsing fill setting: color_up\n");
    testing::internal::CaptureStdout();
    // The unknown key other is skipped with both of its values, so buffer_b after it is still
    // read.
    auto g = display("{ fill { color: gray; color_down: \"red\"; other: 1 2, buffer_b: 3 } }");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g.fills[0].color, "gray");
    EXPECT_EQ(g.fills[0].color_down, "red");
    EXPECT_EQ(g.fills[0].buffer_b, 3);
}

TEST(Display, Errors) {
    // The expected text has the form given by first_error: the message, then @line:column. For an
    // unclosed bracket the position is that of the opener: in "display {" the brace is at column
    // 9. A missing token is placed at what was found instead.
    struct Case {
        const char* src;
        const char* error;
    } cases[] = {
        {"display x", "Expected '{', found 'x' @1:9"},
        {"display {", "Missing '}' to close this '{' @1:9"},
        {"display { type \"x\" }", "Expected ':', found the text \"x\" @1:16"},
        {"display { type\n: x }", "Expected ':', found the end of the line @1:15"},
        {"display { buffer 0 { } }", "Expected '[', found '0' @1:18"},
        {"display { buffer[x] { } }", "Expected ']', found 'x' @1:18"},
        {"display { buffer[0] color }", "Expected '{', found 'color' @1:21"},
        {"display { buffer[0] { color } }", "Expected ':', found '}' @1:29"},
        {"display { scale: fixed 0, 1 }", "Expected '(', found '0' @1:24"},
        {"display { scale: fixed(0 1) }", "Expected ',', found '1' @1:26"},
        {"display { scale: fixed(0, 1 }", "Missing ')' to close this '(' @1:23"},
        {"display { rsi.int { } }", "Invalid trading syntax: Expected field name after '.' @1:15"},
        // signal is a keyword that cannot serve as a name.
        {"display { macd.signal { } }", "Invalid trading syntax: Expected field name after '.' @1:16"},
        {"display { fill x }", "Expected '{', found 'x' @1:16"},
        {"display { fill { color \"r\" } }", "Expected ':', found the text \"r\" @1:24"},
        // A name must be a string literal; the bare word is then read as the next key.
        {"display { buffer[0] { name: Up } }", "Expected ':', found '}' @1:32"},
        {"display { outputs 3 }", "Expected ':', found '3' @1:19"},
    };
    // One capture spans the whole loop because fill parsing can print. The checks are non-fatal,
    // so a failing case neither hides the others nor skips the end of the capture.
    testing::internal::CaptureStdout();
    for (const auto& c : cases) EXPECT_EQ(test::first_error(c.src), c.error) << c.src;
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace zz::dsl
