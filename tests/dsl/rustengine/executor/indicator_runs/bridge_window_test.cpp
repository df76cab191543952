// A strategy's bars handed to its bridge at a start over: where they are the
// last ones moved on, a result read from windows alone keeps the values of
// the bars that stayed. Without the caller's word for its bars that takes
// the bars themselves, byte for byte; with it, their times.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsl/rustengine/executor/indicator_runs/bridge_state.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"

namespace zz::executor::bridge_window_test {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kT0 = 1'700'000'000'000 / kMinute * kMinute;

Candle bar(int i) {
    const double p = 1.1 + 0.0001 * (i % 7) - 0.00003 * i;
    return Candle{kT0 + i * kMinute, p, p + 0.0002, p - 0.0001, p + 0.00005, 2.0 + i};
}

std::vector<Candle> bars(int from, int to) {
    std::vector<Candle> out;
    for (int i = from; i < to; ++i) out.push_back(bar(i));
    return out;
}

struct Case {
    const char* what;
    bool vouched;
    // The new bars, from the old ones (bars 0 to 9 as they stood).
    std::function<std::vector<Candle>()> next;
    bool moved;
    std::size_t dropped = 0, kept = 0;
};

TEST(BridgeWindow, AStartOverOnTheBarsMovedOnKeepsTheBarsThatStayed) {
    const auto moved_on = [](int by) {
        auto out = bars(by, 10 + by);
        out[static_cast<std::size_t>(9 - by)].close += 0.0003;  // the old newest bar went on forming
        return out;
    };
    const std::vector<Case> cases = {
        {"moved on a bar", false, [&] { return moved_on(1); }, true, 1, 8},
        {"moved on a bar, vouched for", true, [&] { return moved_on(1); }, true, 1, 8},
        {"moved on three bars, vouched for", true, [&] { return moved_on(3); }, true, 3, 6},
        {"an older bar changed", false,
         [&] {
             auto out = moved_on(1);
             out[3].high += 0.0001;
             return out;
         },
         false},
        {"the first bar is none of the old ones", true,
         [&] {
             auto out = moved_on(1);
             out[0].time += kMinute / 2;
             return out;
         },
         false},
        {"vouched for, but a bar came in between", true,
         [&] {
             auto out = moved_on(1);
             out.insert(out.begin() + 4, Candle{out[3].time + kMinute / 2, 1.1, 1.1, 1.1, 1.1, 1});
             out.pop_back();
             return out;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = std::make_shared<wasm::HostContext>();
        const auto old = bars(0, 10);
        set_strategy_bridge_bars(ctx, old, 0, "EURUSD");
        ASSERT_TRUE(ctx->bridge);
        auto& b = *ctx->bridge;
        // A window indicator's result brought up to the old bars.
        auto& binding = b.proxies["p"];
        binding.lookbacks = {3};
        binding.last_result = std::make_shared<const std::vector<std::vector<double>>>(1, std::vector<double>(10, 1.0));
        binding.fresh_for = b.bars_version;

        const auto next = c.next();
        set_strategy_bridge_bars(ctx, next, 0, "EURUSD", {}, c.vouched);
        EXPECT_EQ(b.moved_for == b.bars_version, c.moved) << "taken for the old bars moved on: " << !c.moved;
        if (c.moved) {
            EXPECT_EQ(b.moved_dropped, c.dropped) << "bars gone from the front";
            EXPECT_EQ(b.moved_settled, c.kept) << "bars kept";
            EXPECT_EQ(b.moved_from, old.size());
        }
        ASSERT_TRUE(b.candles);
        EXPECT_EQ(b.candles->size(), next.size());
        EXPECT_EQ(b.candles->back().time, next.back().time) << "the bars read are the new ones";
        EXPECT_EQ(b.candles->back().close, next.back().close);
    }
}

}  // namespace
}  // namespace zz::executor::bridge_window_test
