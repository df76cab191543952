// ZUVE indicators compiled by the whole pipeline (checker, generator, rustc,
// container) and run by the indicator executor: the numbers they give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>

#include <fmt/format.h>

#include "dsl/rustengine/compiler.hpp"
#include "executor_fixture.hpp"

namespace zz::executor {
namespace {

using executor_test::ExecutorTest;
using executor_test::minutes;
using executor_test::same;
using executor_test::shared;

bool have_wasm_rustc() {
    return std::filesystem::exists("/usr/bin/rustc") && std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown");
}

class CompiledPrograms : public ExecutorTest {
protected:
    // Compiles `source` to indicators/<name>.tbc; the compile result's errors
    // on failure.
    std::string compile(const std::string& name, const std::string& source) {
        rustengine::CompileEnvironment env;
        env.workspace_root = [this]() -> std::expected<std::string, std::string> { return root.string(); };
        env.temp_dir = root;
        static const rustengine::RustCompiler compiler = rustengine::RustCompiler::create();
        auto r = rustengine::compile_to_tbc(compiler, source, "indicators/" + name + ".zuve", nullptr, env);
        if (r.success) return {};
        std::string out = "compile failed:";
        for (const auto& e : r.errors) out += "\n" + e.message;
        return out;
    }

    std::vector<double> last_series(const std::string& name, const std::vector<Candle>& bars, bool incremental = false,
                                    UserParams params = {}) {
        auto in = input("indicators/" + name, "inst_" + name, shared(bars), incremental);
        in.parameters = std::move(params);
        auto r = ex->run_indicator(in);
        EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
        if (!r || !r->series) return {};
        return r->series->front();
    }
};

TEST_F(CompiledPrograms, NativeBridgeRsiEqualsTheBuiltInRsi) {
    if (!have_wasm_rustc()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    ASSERT_EQ(compile("bridge_rsi", R"(parameters {
    int period = 9;
}
calculate {
    Native.Source(i.RSI);
    Native.Parameter(period);
    Native.Bind(i.RSI);
    double values[];
    Native.Fetch(0, values);
    return values;
}
)"), "");
    const auto bars = minutes(400);
    const auto bridged = last_series("bridge_rsi", bars);
    auto direct = ex->run_indicator([&] {
        auto in = input("native::RSI", "direct_rsi", shared(bars));
        in.parameters = {{"period", 9}};
        return in;
    }());
    ASSERT_TRUE(direct) << direct.error();
    ASSERT_EQ(bridged.size(), bars.size());
    EXPECT_TRUE(same(bridged, direct->series->front()));
    EXPECT_FALSE(std::isnan(bridged.back()));

    // Live updates: the bridge continues its bound RSI bar by bar, and its
    // newest value stays the full run's.
    const auto more = minutes(420);
    ASSERT_FALSE(last_series("bridge_rsi", bars, true).empty());
    for (std::size_t n = bars.size() + 1; n <= more.size(); ++n) {
        const std::vector<Candle> shown(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(n));
        const auto live = last_series("bridge_rsi", shown, true);
        auto whole = ex->run_indicator([&] {
            auto in = input("native::RSI", "direct_rsi_" + std::to_string(n), shared(shown));
            in.parameters = {{"period", 9}};
            return in;
        }());
        ASSERT_TRUE(whole) << whole.error();
        ASSERT_FALSE(live.empty()) << n;
        EXPECT_EQ(live.back(), whole->series->front().back()) << n;
    }
}

// Programs the checker accepts whose constructs once had no Rust form, or
// a wrong one: each returns one number, the same at every bar.
TEST_F(CompiledPrograms, AcceptedConstructsGiveTheirNumbers) {
    if (!have_wasm_rustc()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    const auto bars = minutes(60);
    std::vector<double> c, h, l;
    for (const auto& b : bars) {
        c.push_back(b.close);
        h.push_back(b.high);
        l.push_back(b.low);
    }
    const std::size_t n = bars.size();
    const double level = (c[n - 2] + c[n - 1]) / 2;
    const bool rising_last = c[n - 1] > c[n - 2];
    struct Case {
        std::string name, body;
        double want;
    } cases[] = {
        {"cross_over", fmt::format("return CrossOver(close(), {:.17g}) ? 1 : 0;", level), rising_last ? 1.0 : 0.0},
        {"cross_under", fmt::format("return CrossUnder(close(), {:.17g}) ? 1 : 0;", level), rising_last ? 0.0 : 1.0},
        {"highest", "return Highest(close(), 5);", *std::max_element(c.end() - 5, c.end())},
        {"lowest", "return Lowest(low(), 3);", *std::min_element(l.end() - 3, l.end())},
        {"rising", "return Rising(close(), 1) ? 1 : 0;", rising_last ? 1.0 : 0.0},
        {"falling", "return Falling(high(), 1) ? 1 : 0;", h[n - 1] < h[n - 2] ? 1.0 : 0.0},
        {"timeframe_value", "string tf = Timeframe.H1;\n    string m = M15;\n    return String.Length(tf + m);", 5},
        {"to_string_empty", "return String.Length(ToString());", 0},
        {"series_parameter", "return change(close());", c[n - 1] - c[n - 2]},
        {"fixed_array", "double a[3];\n    int k[2];\n    a[2] = 7;\n    k[1] = 2;\n    return a[2] + a[0] + k[1] + k[0];", 9},
    };
    // Built four at a time: the machine is shared.
    std::vector<std::string> errors(std::size(cases));
    for (std::size_t start = 0; start < std::size(cases); start += 4) {
        std::vector<std::future<std::string>> jobs;
        for (std::size_t k = start; k < std::min(start + 4, std::size(cases)); ++k)
            jobs.push_back(std::async(std::launch::async, [&, k] {
                return compile(cases[k].name,
                               "double change(series double s) { return s(0) - s(1); }\ncalculate {\n    " +
                                   cases[k].body + "\n}\n");
            }));
        for (std::size_t k = start; k < std::min(start + 4, std::size(cases)); ++k) errors[k] = jobs[k - start].get();
    }
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        ASSERT_EQ(errors[k], "") << cases[k].name;
        const auto out = last_series(cases[k].name, bars);
        ASSERT_EQ(out.size(), n) << cases[k].name;
        EXPECT_DOUBLE_EQ(out.back(), cases[k].want) << cases[k].name;
    }
}

TEST_F(CompiledPrograms, FunctionsReadTheIndicatorsParameters) {
    if (!have_wasm_rustc()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    ASSERT_EQ(compile("scaled", R"(parameters {
    int factor = 5;
}
double scaled(double v) { return v * factor; }
calculate {
    return scaled(close(0));
}
)"), "");
    const auto bars = minutes(20);
    EXPECT_DOUBLE_EQ(last_series("scaled", bars).back(), bars.back().close * 5);
    EXPECT_DOUBLE_EQ(last_series("scaled", bars, false, {{"factor", 3}}).back(), bars.back().close * 3);
}

TEST_F(CompiledPrograms, FixedStateArrayKeepsItsValuesAcrossBars) {
    if (!have_wasm_rustc()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    ASSERT_EQ(compile("ring", R"(state {
    double ring[2];
}
calculate {
    ring[1] = ring[0];
    ring[0] = close(0);
    return ring[1];
}
)"), "");
    auto bars = minutes(30);
    const auto first = last_series("ring", bars);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), 0.0) << "a fresh array holds zeros";
    const double previous_close = bars.back().close;
    bars.push_back(minutes(31).back());
    const auto next = last_series("ring", bars, true);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back(), previous_close) << "the element written on the last call is still there";
}

// Load binds a proxy to another compiled indicator; the fetch that follows
// reads its series.
TEST_F(CompiledPrograms, LoadBindsACompiledIndicator) {
    if (!have_wasm_rustc()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    ASSERT_EQ(compile("doubled", "calculate {\n    return close(0) * 2;\n}\n"), "");
    const struct {
        std::string name, bind;
    } cases[] = {
        {"load_with_source", "Load(\"src\", \"indicators/doubled.tbc\");"},
        {"load_after_source", "Custom.Source(\"indicators/doubled.tbc\");\n    Load(\"src\");"},
    };
    const auto bars = minutes(40);
    // The newest close, doubled, at every bar.
    const auto direct = last_series("doubled", bars);
    for (const auto& c : cases) {
        ASSERT_EQ(compile(c.name, "calculate {\n    " + c.bind +
                                      "\n    double values[];\n    Custom.Fetch(0, values);\n    return values;\n}\n"),
                  "")
            << c.name;
        const auto out = last_series(c.name, bars);
        ASSERT_EQ(out.size(), bars.size()) << c.name;
        EXPECT_TRUE(same(out, direct)) << c.name;
        EXPECT_DOUBLE_EQ(out.back(), bars.back().close * 2) << c.name;
    }
}

}  // namespace
}  // namespace zz::executor
