// The built-in indicators a strategy declares, through a back-test's moving
// window: at every step the values the strategy's module holds are those of
// the indicator computed afresh over exactly the bars the strategy sees, bit
// for bit, also once the window is full and loses a bar at its front with
// every new minute.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "records/json/core.hpp"
#include "support.hpp"
#include "support/language_module.hpp"

namespace zz::tester {
namespace {

using namespace test;

// Each declared line read at these bars back from the newest (0) and printed
// scaled by a million, five decimals: a value out by a bar or computed on
// other bars shows.
constexpr int kOffsets[] = {0, 1, 2, 37, 500, 980};

struct Declared {
    const char* name;  // in the strategy
    const char* declaration;
    std::vector<const char*> lines;
    const char* id;
    indicators::Params params;
};

const std::vector<Declared>& declared() {
    static const std::vector<Declared> all = {
        {"bands", "Bollinger(20, 2.0)", {"Middle", "Upper", "Lower"}, "Bollinger Bands", {{"period", 20}, {"std_dev", 2.0}}},
        {"avg", "SMA(14)", {"Value"}, "MA", {{"period", 14}}},
        {"osc", "Stochastic(5, 3, 3)", {"K", "D"}, "STOCH", {{"k_period", 5}, {"d_period", 3}, {"slowing", 3}}},
        {"strength", "RSI(14)", {"Value"}, "RSI", {{"period", 14}}},
        {"fast", "EMA(10)", {"Value"}, "MA", {{"period", 10}, {"type", "EMA"}}},
        {"conv", "MACD(12, 26, 9)", {"MACD", "Signal", "Histogram"}, "MACD",
         {{"fast_period", 12}, {"slow_period", 26}, {"signal_period", 9}}},
        {"width", "ATR(14)", {"Value"}, "ATR", {{"period", 14}}},
    };
    return all;
}

std::string source() {
    std::string out;
    for (const auto& d : declared()) out += fmt::format("Indicator {} = {};\n", d.name, d.declaration);
    out += "Tick() {\n";
    int n = 0;
    for (const auto& d : declared())
        for (const char* line : d.lines) {
            std::string print = fmt::format("    Print(\"{}.{}\"", d.name, line);
            for (int o : kOffsets) {
                out += fmt::format("    double x{} = {}.{}({}) * 1000000.0;\n", n, d.name, line, o);
                print += fmt::format(" + \" \" + ToString(x{})", n++);
            }
            out += print + ");\n";
        }
    out += "}\n";
    return out;
}

// Bars that wander without repeating themselves.
std::vector<Candle> walk(std::int64_t from, int count) {
    std::vector<Candle> out;
    std::uint64_t s = 12345;
    double price = 1.1;
    for (int i = 0; i < count; ++i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        const double step = (static_cast<double>(s >> 40) / 16777216.0 - 0.5) * 0.0008;
        const double open = price;
        price += step;
        const double high = std::max(open, price) + 0.0002, low = std::min(open, price) - 0.00015;
        out.push_back({from + i * kMin, open, high, low, price, 3});
    }
    return out;
}

TEST(WindowIndicators, EveryStepReadsTheValuesOfAFullRunOverTheBarsSeen) {
    auto module = zz::testing::language_strategy(source(), "zuve_window_indicators_");
    if (!module && module.error().starts_with("needs ")) GTEST_SKIP() << module.error();
    ASSERT_TRUE(module) << module.error() << "\n" << source();
    ASSERT_TRUE((*module)->is_strategy);
    const auto loader = loader_of(*module);
    const auto symbols = eurusd_symbols();
    const records::BatchIndicatorRequest request{.tbc_path = "window.tbc", .instance_id = "chart_1__window"};

    // Seeded a few bars short of the window's limit, so it fills and then
    // moves on by a bar a minute; a few ticks a minute, the bar forming.
    constexpr int kSeeded = static_cast<int>(StrategyPass::kWindowLimit) - 4;
    const auto history = walk(kT0, kSeeded + 14);
    StrategyPass pass("wi", "EURUSD", "M1", loader, symbols);
    pass.seed(std::vector<Candle>(history.begin(), history.begin() + kSeeded));
    const auto held = pass.hold(request);
    int full_window_steps = 0;
    for (int ci = kSeeded; ci < static_cast<int>(history.size()); ++ci) {
        const Candle& bar = history[static_cast<std::size_t>(ci)];
        for (int t = 0; t < 3; ++t) {
            Candle formed = bar;
            formed.close = bar.open + (bar.close - bar.open) * (t + 1) / 3.0;
            formed.high = std::max(bar.open, formed.close) + 0.0001 * t;
            formed.low = std::min(bar.open, formed.close) - 0.0001 * t;
            auto stepped = pass.step(formed, request, formed.time + t * 1000);
            ASSERT_TRUE(stepped) << stepped.error();
            const std::vector<Candle> seen(pass.bars().begin(), pass.bars().end());
            full_window_steps += seen.size() == StrategyPass::kWindowLimit;
            SCOPED_TRACE(fmt::format("candle {} tick {}, {} bars seen", ci, t, seen.size()));
            // The printed lines in the order of the declarations.
            std::vector<std::string> printed;
            for (const auto& log : pass.step_logs()) printed.push_back(log.value("msg", ""));
            std::size_t at = 0;
            for (const auto& d : declared()) {
                auto r = indicators::native_indicator_registry().exact(d.id)->compute(
                    d.params, std::nullopt, seen, "EURUSD", "M1", "check", 0, nullptr);
                ASSERT_TRUE(r && r->series) << d.id;
                ASSERT_EQ(r->series->size(), d.lines.size()) << d.id;
                for (std::size_t k = 0; k < d.lines.size(); ++k, ++at) {
                    const std::string label = fmt::format("{}.{}", d.name, d.lines[k]);
                    ASSERT_LT(at, printed.size()) << "no line for " << label;
                    std::istringstream in(printed[at]);
                    std::string head;
                    in >> head;
                    ASSERT_EQ(head, label) << printed[at];
                    const auto& want = (*r->series)[k];
                    for (int o : kOffsets) {
                        std::string token;
                        ASSERT_TRUE(in >> token) << printed[at];
                        if (static_cast<std::size_t>(o) >= seen.size()) continue;
                        const double w = want[seen.size() - 1 - static_cast<std::size_t>(o)];
                        char* end = nullptr;
                        const double got = std::strtod(token.c_str(), &end);
                        if (!std::isfinite(w)) {
                            EXPECT_FALSE(end != token.c_str() && *end == '\0' && std::isfinite(got))
                                << label << "(" << o << ") printed " << token << " where the full run has none";
                            continue;
                        }
                        ASSERT_TRUE(end != token.c_str() && *end == '\0') << label << "(" << o << "): " << token;
                        EXPECT_NEAR(got, w * 1e6, 2e-5) << label << "(" << o << ")";
                    }
                }
            }
        }
    }
    // The window was full, and moved on a bar at each new minute, for most of
    // the steps: those started the module over.
    EXPECT_GE(full_window_steps, 30);
}

}  // namespace
}  // namespace zz::tester
