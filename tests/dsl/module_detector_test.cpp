// Module detector: indicator, strategy or undecided, the file rules and the folding.
#include <gtest/gtest.h>

#include "dsl/dsl_test_util.hpp"

namespace zz::dsl {
namespace {

// Parses source, hands the program to detect_module and checks what comes back: an indicator, a
// strategy, an undecided program or an error. detect joins the two stages, and outcome turns the
// result into one string for the table of decisions. The folding tests call detect themselves and
// look into the module, which stands first in the items and gathers the parameters, state, display
// settings and code blocks that were separate items before. Proxy mappings in display blocks get a
// test of their own, as they can turn into buffers.
std::expected<Program, ModuleError> detect(const std::string& src) {
    // The parser prints a line for each function or struct it reads; those lines are caught and
    // dropped. The capture is closed before the result is examined, so that no return leaves it
    // open.
    testing::internal::CaptureStdout();
    auto p = test::parse(src);
    testing::internal::GetCapturedStdout();
    if (!p) {
        ADD_FAILURE() << debug_string(p.error());
        // A parse failure has already failed the test here; it is passed on as a ModuleError so
        // that callers have a single error type to handle.
        return std::unexpected(ModuleError{"parse failed"});
    }
    // The program is moved, as detect_module takes it over and returns the folded one.
    return detect_module(std::move(*p));
}

// Gives the bare error message, or the module kind, a colon and the dump of the folded program.
std::string outcome(const std::string& src) {
    auto r = detect(src);
    if (!r) return format_module_error(r.error());
    // Indexed by the numeric value of ModuleKind, so the order of these names must follow the
    // order of the enum.
    static const char* kinds[] = {"indicator", "strategy", "undecided"};
    return std::string(kinds[static_cast<int>(r->module_kind)]) + ": " + test::dump(*r);
}

// Covers which file is accepted and as what. Spellings such as Tick and tick, or Exit and
// shutdown, count as the same block, so one of each is a duplicate.
TEST(ModuleDetector, Decisions) {
    struct Case {
        const char* src;
        const char* outcome;
    } cases[] = {
        {"Tick() { }", "strategy: strategy-module parsed_source"},
        {"calculate { }", "indicator: indicator-module parsed_source"},
        {"", "ZUVE Module Error: No entry point found. Add `calculate { }` for an indicator or "
             "`Tick() { }` for a strategy/EA."},
        {"parameters { int a; }\nInit { }",
         "ZUVE Module Error: No entry point found. Add `calculate { }` for an indicator or "
         "`Tick() { }` for a strategy/EA."},
        {"int f() { return 1; }", "undecided: fn int f(){(return 1)}"},
        {"struct P { int x; }\nenum E { A }\nint f() { }\nstate int s;",
         "undecided: fn int f(){}\nenum E{A,}\nstruct P{int x;}"},
        {"calculate { }\ncalculate { }\nTick { }",
         "ZUVE Module Error: Duplicate `calculate` block detected. A file may only have one "
         "`calculate { }` entry point."},
        {"Tick { }\ntick { }",
         "ZUVE Module Error: Duplicate `Tick()` block detected. A file may only have one "
         "`Tick() { }` entry point."},
        {"calculate { }\nTick { }",
         "ZUVE Module Error: A file cannot have both `calculate { }` and `Tick() { }`. Use "
         "`calculate` for indicators, `Tick()` for strategies/EAs."},
        {"Init { }\ninit { }\nTick { }",
         "ZUVE Module Error: Duplicate `Init()` block detected. Only one initialization block "
         "is allowed."},
        {"Exit { }\nshutdown { }", "ZUVE Module Error: Duplicate `Exit()` block detected. Only "
                                   "one termination block is allowed."},
        {"display { }\ndisplay { }", "ZUVE Module Error: Duplicate `display { }` block "
                                     "detected. Use a single block for visual settings."},
        {"about { author: \"a\" }\nabout { }\nTick { }",
         "ZUVE Module Error: Duplicate `about { }` block detected. Only one metadata block is "
         "permitted."},
        {"about { }\nabout { about: \"Second\" }\nTick { }", "strategy: strategy-module Second"},
        {"struct P { }\nstruct P { }",
         "ZUVE Module Error: Duplicate global struct definition: 'P'."},
        {"enum E { }\nenum E { }", "ZUVE Module Error: Duplicate global enum definition: 'E'."},
        {"struct P { }\nenum P { }\nTick { }", "strategy: strategy-module parsed_source"},
        {"calculate { x = rsi.calculate(); }",
         "ZUVE Module Error: Sub-indicator `.calculate()` calls are strictly forbidden inside a "
         "`calculate { }` block. Indicators must be self-contained. Move the orchestration "
         "logic to a `Tick() { }` block instead."},
        {"Tick { x = rsi.calculate(); }", "strategy: strategy-module parsed_source"},
        {"calculate { return [rsi.calculate()]; }", "indicator: indicator-module parsed_source"},
        {"calculate { int a = 1, b = rsi.calculate(); }",
         "indicator: indicator-module parsed_source"},
        {"calculate { f(a.calculate()); }",
         "ZUVE Module Error: Sub-indicator `.calculate()` calls are strictly forbidden inside a "
         "`calculate { }` block. Indicators must be self-contained. Move the orchestration "
         "logic to a `Tick() { }` block instead."},
        {"calculate { if (a) { while (b) { double v = c ? 1 : x.y.calculate(2); } } }",
         "ZUVE Module Error: Sub-indicator `.calculate()` calls are strictly forbidden inside a "
         "`calculate { }` block. Indicators must be self-contained. Move the orchestration "
         "logic to a `Tick() { }` block instead."},
        {"calculate { x = [a.calculate()]; }", "indicator: indicator-module parsed_source"},
        {"calculate { }\nint helper() { }", "indicator: indicator-module parsed_source\nfn int helper(){}"},
    };
    // Functions, types and state alone leave a file undecided, while an empty file, or one with
    // parameters and Init, needs an entry point. Duplicate type names are looked for per kind, so
    // a struct and an enum may both be P. An empty about block followed by a filled one passes,
    // but not the other way round. The search for .calculate() enters assignments, call arguments,
    // branches, loops and single declarations; array literals and declarations of several names
    // are not searched.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.src), c.outcome) << c.src;

    // The parser itself rejects wrapper blocks, so this program is built by hand with a finished
    // module among its items to reach the check inside detect_module.
    Program folded;
    folded.items.emplace_back(IndicatorModule{});
    auto w = detect_module(std::move(folded));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message,
              "Unexpected `indicator { }` or `strategy { }` wrapper block found. ZUVE no longer "
              "supports wrapper blocks — write your code directly at file level using "
              "`calculate { }` or `Tick() { }`.");
}

TEST(ModuleDetector, FoldsAStrategy) {
    auto r = detect(
        "about { version: \"2\"; author: \"me\"; link: \"l\" }\n"
        "parameters { int fast = 5 [\"x\"]; }\nparameters { double k = 2; // gain\n}\n"
        "state { Indicator ema = EMA(fast); Indicator other = 5; Indicator slow = SMA(9); }\n"
        "int counter = 0;\n"
        "slow.calculate { a; }\nslow.calculate { b; }\nextra.calculate { }\n"
        "Init { x = 1; }\nExit { y = 2; }\n"
        "Tick() { counter++; }\nenum Side { Up }\nstruct Point { double x; }\nvoid f() { }");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->module_kind, ModuleKind::Strategy);
    // The module comes first and the free function stays an item after it. The enum and the struct
    // have moved into the module, as the counts further down confirm.
    ASSERT_EQ(r->items.size(), 2u);
    const auto& m = std::get<StrategyModule>(r->items[0]);
    EXPECT_TRUE(std::holds_alternative<CustomFunction>(r->items[1]));
    // The about block holds no about text, so the name falls back to that of the program.
    EXPECT_EQ(m.name, "parsed_source");
    EXPECT_EQ(m.version, "2");
    EXPECT_EQ(m.author, "me");
    EXPECT_FALSE(m.about);
    EXPECT_EQ(m.link, "l");
    // Parameters from both blocks are joined in source order, and the comment after k becomes its
    // description.
    ASSERT_EQ(m.parameters.size(), 2u);
    EXPECT_EQ(m.parameters[0].name, "fast");
    EXPECT_EQ(m.parameters[1].description, "gain");
    // Three variables come from the state block, and the loose "int counter = 0;" is the fourth.
    EXPECT_EQ(m.state_variables.size(), 4u);
    EXPECT_EQ(test::dump(m.body), "{(post++ counter);}");
    EXPECT_EQ(test::dump(*m.init_body), "{(= x 1);}");
    EXPECT_EQ(test::dump(*m.exit_body), "{(= y 2);}");
    EXPECT_EQ(m.enums.size(), 1u);
    EXPECT_EQ(m.structs.size(), 1u);
    EXPECT_EQ(m.position.line, 12u);
    // Proxies with a calculate block come first, here slow and extra. Indicator variables without
    // one follow in order of declaration, here ema and other; slow is not listed a second time.
    ASSERT_EQ(m.proxies.size(), 4u);
    EXPECT_EQ(m.proxies[0].proxy_name, "slow");  // later block wins, name from the state
    EXPECT_EQ(m.proxies[0].indicator_name, "SMA");
    EXPECT_EQ(test::dump(*m.proxies[0].body), "{b;}");
    EXPECT_EQ(m.proxies[0].position.line, 8u);
    EXPECT_EQ(m.proxies[1].proxy_name, "extra");
    // No state variable is called extra, so there is no indicator name to take over.
    EXPECT_EQ(m.proxies[1].indicator_name, "");
    EXPECT_EQ(m.proxies[2].proxy_name, "ema");
    EXPECT_EQ(m.proxies[2].indicator_name, "EMA");
    // A proxy known just from the state has no body, and for want of a block it takes the position
    // of the module.
    EXPECT_FALSE(m.proxies[2].body);
    EXPECT_EQ(m.proxies[2].position, m.position);
    EXPECT_EQ(m.proxies[3].proxy_name, "other");
    // The indicator name is read from the call in the initial value; other starts with the number
    // 5, so its name stays empty.
    EXPECT_EQ(m.proxies[3].indicator_name, "");
}

TEST(ModuleDetector, FoldsAnIndicator) {
    auto r = detect("about { about: \"My RSI\" }\nparameters { string m [\"a\"]; }\n"
                    "x.calculate { }\ndisplay { type: histogram }\ncalculate { return 1; }");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->module_kind, ModuleKind::Indicator);
    // The about text becomes the name of the program as well as of the module.
    EXPECT_EQ(r->name, "My RSI");
    const auto& m = std::get<IndicatorModule>(r->items[0]);
    EXPECT_EQ(m.name, "My RSI");
    EXPECT_EQ(m.about, "My RSI");
    EXPECT_EQ(m.display.display_type, DisplayType::Histogram);
    // A bracketed list straight after the parameter name gives its options.
    EXPECT_EQ(m.parameters[0].options, (std::vector<std::string>{"a"}));
    EXPECT_FALSE(m.init_body);
    // The position is that of calculate, the fifth line of the text.
    EXPECT_EQ(m.position.line, 5u);
    // An about text that is present but empty still counts as the name; there is no fall back to
    // "parsed_source" as with a missing one.
    auto empty_about = detect("about { about: \"\" }\ncalculate { }");
    EXPECT_EQ(std::get<IndicatorModule>(empty_about->items[0]).name, "");
}

TEST(ModuleDetector, ProxyMappingsBecomeBuffers) {
    // No struct reference: mappings with an empty proxy name would become
    // buffers; named proxies stay mappings.
    auto plain = detect("display { rsi.buffer[0] { } buffer[3] { } }\ncalculate { }");
    const auto& p = std::get<IndicatorModule>(plain->items[0]).display;
    // "rsi.buffer[0]" belongs to the proxy rsi and stays a mapping, while "buffer[3]" has no proxy
    // and is a buffer already, hence one of each.
    EXPECT_EQ(p.proxy_mappings.size(), 1u);
    EXPECT_EQ(p.buffers.size(), 1u);

    // A struct named like the proxy with a field named by the key (the source
    // key up to its first ".", so the proxy name itself): the buffer takes the
    // field's position; an indicator drops the mappings it used.
    auto s = detect("struct Bands { double upper; double Bands; }\n"
                    "display { Bands.lower { color: \"red\" } Other.x { } buffer[5] { } }\n"
                    "calculate { }");
    ASSERT_TRUE(s);
    const auto& d = std::get<IndicatorModule>(s->items[0]).display;
    ASSERT_EQ(d.buffers.size(), 2u);
    // The index is the place of the matching field, counted from 0: upper is 0 and Bands is 1. The
    // name and colour come from the mapping "Bands.lower".
    EXPECT_EQ(d.buffers[0].index, 1);
    EXPECT_EQ(d.buffers[0].name, "lower");
    EXPECT_EQ(d.buffers[0].color, "red");
    EXPECT_EQ(d.buffers[1].index, 5);
    // Other has no struct of that name, so its mapping is left alone and is the one that remains.
    ASSERT_EQ(d.proxy_mappings.size(), 1u);
    EXPECT_EQ(d.proxy_mappings[0].proxy_name, "Other");

    // A strategy keeps its mappings; a proxy bound in Init is not a struct reference.
    auto t = detect("struct Bands { double Bands; }\n"
                    "display { Bands.upper { } }\nTick { }");
    const auto& td = std::get<StrategyModule>(t->items[0]).display;
    // The struct has the field Bands at place 0, so a buffer is made, yet the mapping it came from
    // is still there.
    EXPECT_EQ(td.buffers.size(), 1u);
    EXPECT_EQ(td.proxy_mappings.size(), 1u);
    auto bound = detect("struct Bands { double Bands; }\n"
                        "display { Bands.upper { } }\nInit { Load(Bands); }\nTick { }");
    const auto& bd = std::get<StrategyModule>(bound->items[0]).display;
    // Init passes Bands to Load, which marks the name as a bound proxy, so the struct of the same
    // name makes no buffer.
    EXPECT_EQ(bd.buffers.size(), 0u);
    auto custom = detect("struct Bands { double Bands; }\n"
                         "display { Bands.upper { } }\nInit { if (a) { x = Custom.Bind(Bands, 1); } }\nTick { }");
    // The search for such bindings also goes into the if block and the right side of the
    // assignment, and accepts the member call Custom.Bind as well.
    EXPECT_EQ(std::get<StrategyModule>(custom->items[0]).display.buffers.size(), 0u);
}

}  // namespace
}  // namespace zz::dsl
