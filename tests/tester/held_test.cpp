// What a back-test holds for each candle of its period: its candles once,
// however its history source pages them. Bytes are counted at this binary's
// operator new / delete (it has no other test, so nothing else allocates
// meanwhile); a short period beside a long one leaves out what a run holds
// whatever its length.
#include <gtest/gtest.h>

#include "support/counted_heap.hpp"
#include "tester/support.hpp"

namespace zz::tester {
namespace {
using namespace test;

// Pages as the chart loader answers them: with the candle either side of
// the span asked for (its margin), so neighbouring pages overlap.
class OverlappingPages final : public HistorySource {
public:
    explicit OverlappingPages(std::vector<Candle> c) : candles_(std::move(c)) {}
    std::expected<std::optional<std::vector<Candle>>, std::string> fetch(std::int64_t from, std::int64_t to,
                                                                        std::uint32_t count) override {
        std::vector<Candle> out;
        for (const auto& c : candles_)
            if (c.time >= from - kMin && c.time <= to + kMin && out.size() < count) out.push_back(c);
        return out;
    }

private:
    std::vector<Candle> candles_;
};

// Takes each batch at once and keeps nothing of the stream.
class Acknowledging final : public EventSink {
public:
    void emit(std::string_view name, std::string payload) override {
        if (name != "backtest_simulation_batch") return;
        const auto at = payload.find(':') + 2;
        if (auto run = backtest_registry().find(payload.substr(at, payload.find('"', at) - at)))
            run->waiting_for_batch = false;
    }
};

// A strategy that reads its bars and trades nothing: what it holds is the
// run's, not its trades'.
constexpr std::string_view kIdleWat = R"(
(module
  (memory (export "memory") 1)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32 i32 i32 f64 i32 i32))
  (func (export "exit") (param i32 i32)))
)";

struct Held {
    std::int64_t peak = 0;
    std::uint64_t candles = 0;
};

Held run_of(int days, bool strategy) {
    const std::int64_t start = kT0 + 1000 * kMin;
    const int minutes = days * 1440;
    auto source = std::make_shared<OverlappingPages>(wave(start - 500 * kMin, 500 + minutes));
    auto sink = std::make_shared<Acknowledging>();
    TesterContext ctx;
    ctx.history = [source](const std::string&) -> std::shared_ptr<HistorySource> { return source; };
    ctx.symbols = std::make_shared<market::SymbolMetadataRegistry>();
    ctx.app = [sink]() -> AppHandle { return sink; };
    ctx.flow_pause = std::chrono::milliseconds(1);
    static const auto idle = [] {
        auto m = std::make_shared<executor::LoadedStrategy>();
        auto bytes = wasm::test::wat(kIdleWat);
        EXPECT_TRUE(bytes) << bytes.error();
        if (bytes) m->wasm = std::move(*bytes);
        m->metadata.name = "Idle";
        return std::shared_ptr<const executor::LoadedStrategy>(m);
    }();
    ctx.strategy_loader = [](std::string_view) -> std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string> {
        return idle;
    };
    auto cfg = config(fmt::format("held{}", days), start, start + (minutes - 1) * kMin);
    if (strategy) cfg.strategy_request = records::BatchIndicatorRequest{.tbc_path = "idle.tbc", .instance_id = "chart_1__idle"};

    Held out;
    const std::int64_t before = zz::testing::heap::live();
    zz::testing::heap::reset_peak();
    auto r = run_backtest(cfg, "", ctx);
    out.peak = zz::testing::heap::peak() - before;
    EXPECT_TRUE(r.has_value()) << r.error().text;
    if (r) out.candles = nlohmann::json::parse(*r).value("candlesProcessed", std::uint64_t{0});
    return out;
}

TEST(BacktestHeld, ARunHoldsItsCandlesOnce) {
    for (const bool strategy : {false, true}) {
        SCOPED_TRACE(strategy ? "with a strategy" : "without a strategy");
        // Both longer than a page of the source (whose page is held while it
        // is copied in), the shorter a week.
        const Held week = run_of(8, strategy), month = run_of(30, strategy);
        ASSERT_GT(month.candles, week.candles);
        const double per_candle =
            static_cast<double>(month.peak - week.peak) / static_cast<double>(month.candles - week.candles);
        // The period's candles themselves, with room to spare for what grows
        // by the day (equity points): not a copy, a doubled list, a sort's
        // buffer or bars kept for indicators the run does not have.
        EXPECT_LT(per_candle, 1.5 * sizeof(Candle))
            << "eight days held " << week.peak << " bytes at most, thirty days " << month.peak;
    }
}

}  // namespace
}  // namespace zz::tester
