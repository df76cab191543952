// Spot events of 100 symbols decoded and dispatched into a market manager,
// against the baseline of handing the same quotes to the manager directly.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "account/connect/ctrader/service.hpp"
#include "account/connect/ctrader/wire_writer.hpp"
#include "account/manager/manual_runtime.hpp"
#include "account/manager/market_manager.hpp"
#include "account/manager/symbol_registry.hpp"

namespace zz::ctrader {
namespace {

// The two benchmarks share one Setup, which holds each quote twice: as an encoded spot frame and
// as a ready price tick. The first sends frames through ctrader_handle_message, and the second
// gives ticks to update_quote. Both take one quote per iteration and go round their list again
// when it ends. The symbol list has to be handled before any spot frame, because a spot frame
// carries a numeric id and no name.
constexpr int kSymbols = 100;

struct Setup {
    std::shared_ptr<market::MarketManager> market;
    std::shared_ptr<CTraderService> service;
    std::vector<Frame> frames;
    std::vector<records::PriceTick> ticks;

    Setup() {
        market::MarketServices services;
        services.runtime = std::make_shared<market::ManualMarketRuntime>();
        services.symbols = std::make_shared<market::SymbolMetadataRegistry>();
        services.symbol_config_path = [](std::string_view, std::string_view) {
            return std::filesystem::temp_directory_path() / "zz-ctrader-bench-none.json";
        };
        market = market::MarketManager::create("ctrader", "", services);
        service = CTraderService::create(nullptr, market);
        // Set by hand, since the service is created with a null first argument and no sync
        // exchange runs here.
        service->sync_complete = true;
        test::Msg list;
        // Ids run from 1 to 100, and the spot frames below use the same ids, so each one resolves
        // to the name its tick carries.
        for (int i = 1; i <= kSymbols; ++i) list.m(3, test::Msg{}.v(1, i).s(2, "SYM" + std::to_string(i)));
        ctrader_handle_message(*service, test::envelope(2115, list));
        for (int i = 1; i <= kSymbols; ++i) {
            // Prices on the wire are integers in steps of 0.00001. For i = 1 the frame holds bid
            // 100001 and ask 100011, and the tick holds 1.00001 and 1.00011.
            const std::uint64_t bid = 100000 + i, ask = 100010 + i;
            frames.push_back(test::envelope(
                2131, test::Msg{}.v(3, i).v(4, bid).v(5, ask).v(8, 1'700'000'000'000 + i)));
            ticks.push_back(records::PriceTick{.symbol = "SYM" + std::to_string(i),
                                               .bid = bid / 100000.0,
                                               .bid_size = 1,
                                               .ask = ask / 100000.0,
                                               .ask_size = 1,
                                               .timestamp = 1'700'000'000'000u + i});
        }
    }
    // Runs before the members are released, so the manager is disposed while the service still
    // exists.
    ~Setup() { market->dispose(); }
};

void BM_SpotEventsDispatched(benchmark::State& state) {
    Setup s;
    std::size_t i = 0;
    for (auto _ : state) {
        ctrader_handle_message(*s.service, s.frames[i++ % s.frames.size()]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpotEventsDispatched);

// The same quotes straight into the manager: what the decoding adds is the difference.
void BM_QuoteIntakeBaseline(benchmark::State& state) {
    Setup s;
    std::size_t i = 0;
    for (auto _ : state) {
        s.market->update_quote(s.ticks[i++ % s.ticks.size()]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuoteIntakeBaseline);

}  // namespace
}  // namespace zz::ctrader
