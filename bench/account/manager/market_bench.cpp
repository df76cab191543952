// Quote intake with 1,000 symbols while the batch task runs every 16 ms, one
// quote a call and the quotes of a read a call, and the time of one batch
// cycle over a full set of pending quotes and rows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "account/manager/manual_runtime.hpp"
#include "account/manager/market_manager.hpp"
#include "account/manager/symbol_registry.hpp"
#include "time_utils/market_clock.hpp"

namespace zz::market {
namespace {

using namespace std::chrono_literals;

class NullSink final : public EventSink {
public:
    void emit(std::string_view, std::string payload) override { bytes += payload.size(); }
    std::atomic<std::size_t> bytes{0};
};

class BenchTrade final : public TradeAccess {
public:
    BenchTrade() {
        for (int i = 0; i < 20; ++i) open.push_back({"pos" + std::to_string(i), "SYM" + std::to_string(i * 7), 100});
    }
    std::vector<PositionView> positions() override { return open; }
    std::vector<std::string> order_symbols() override { return {}; }
    std::optional<AccountView> account() override { return AccountView{"USD", 1000, 1000, 900, 100}; }
    double unrealized_profit(const PositionView&, const MarketManager&, std::string_view, double bid,
                             double) override {
        return bid * 10;
    }
    void set_instruments(const std::vector<records::SymbolConfig>&) override {}
    std::vector<PositionView> open;
};

class BenchLinks final : public MarketLinks {
public:
    std::shared_ptr<TcpLink> tcp() override { return nullptr; }
    std::shared_ptr<CTraderLink> ctrader() override { return nullptr; }
    std::shared_ptr<TradeAccess> trade_manager() override { return trade; }
    void push_live_price(std::string_view, std::uint64_t, double) override {}
    std::optional<BacktestQuote> backtest_quote(std::string_view) override { return std::nullopt; }
    std::shared_ptr<BenchTrade> trade = std::make_shared<BenchTrade>();
};

struct Market {
    std::shared_ptr<ManualMarketRuntime> runtime = std::make_shared<ManualMarketRuntime>();
    std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
    std::shared_ptr<MarketManager> manager;
    std::vector<std::string> symbols;

    explicit Market(int count = 1000) {
        MarketServices s;
        s.links = std::make_shared<BenchLinks>();
        s.runtime = runtime;
        s.clock = std::make_shared<time_utils::MarketClock>(time_utils::new_market_clock());
        s.symbols = std::make_shared<SymbolMetadataRegistry>();
        std::vector<records::SymbolMetadata> meta;
        for (int i = 0; i < count; ++i) {
            symbols.push_back("SYM" + std::to_string(i));
            records::SymbolMetadata m;
            m.symbol = symbols.back();
            m.digits = 5;
            meta.push_back(m);
        }
        s.symbols->put_list(meta);
        // No state folder: saves fail quietly into a folder that cannot exist.
        s.symbol_config_path = [](std::string_view, std::string_view) {
            return std::filesystem::path("/proc/zz-market-bench/config/symbolconfig.json");
        };
        manager = MarketManager::create("bench", "", s);
        manager->set_app_handle(sink);
        manager->set_watchlist(symbols);
    }
    ~Market() { manager->dispose(); }
};

// Moves the market's clock on by 16 ms every 16 ms, as the batch task's
// timer does in the program, until destroyed.
class BatchClock {
public:
    explicit BatchClock(Market& market)
        : thread_([&market](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::this_thread::sleep_for(16ms);
                  market.runtime->advance(16ms);
              }
          }) {}

private:
    std::jthread thread_;
};

void BM_QuoteIntakeWithBatches(benchmark::State& state) {
    Market market;
    const BatchClock batches(market);
    std::uint64_t t = 1'700'000'000'000;
    std::size_t i = 0;
    double bid = 1.1;
    for (auto _ : state) {
        PriceTick tick{market.symbols[i], bid, 1, bid + 0.0002, 1, t};
        market.manager->update_quote(std::move(tick));
        if (++i == market.symbols.size()) {
            i = 0;
            t += 1;
            bid += 0.00001;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["event_bytes"] = static_cast<double>(market.sink->bytes.load());
}
BENCHMARK(BM_QuoteIntakeWithBatches)->UseRealTime()->MinTime(2.0);

// The same quotes handed over as the link reads them, `range(0)` a call
// (a read of the busy feed holds a few hundred); beside it, the baseline
// above gives each on its own.
void BM_QuoteIntakeInReads(benchmark::State& state) {
    Market market;
    const BatchClock batches(market);
    const auto per_read = static_cast<std::size_t>(state.range(0));
    std::vector<PriceTick> read(per_read);
    std::uint64_t t = 1'700'000'000'000;
    std::size_t i = 0;
    double bid = 1.1;
    for (auto _ : state) {
        for (auto& tick : read) {
            tick = PriceTick{market.symbols[i], bid, 1, bid + 0.0002, 1, t};
            if (++i == market.symbols.size()) {
                i = 0;
                t += 1;
                bid += 0.00001;
            }
        }
        market.manager->update_quotes(read);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(per_read));
    state.counters["event_bytes"] = static_cast<double>(market.sink->bytes.load());
}
BENCHMARK(BM_QuoteIntakeInReads)->Arg(1)->Arg(350)->UseRealTime()->MinTime(2.0);

void BM_OneBatchCycle(benchmark::State& state) {
    Market market(static_cast<int>(state.range(0)));
    std::uint64_t t = 1'700'000'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& s : market.symbols) {
            market.manager->update_quote(PriceTick{s, 1.1, 1, 1.1002, 1, t});
            TickerSnapshot row;
            row.symbol = s;
            row.price = 1.1;
            row.timestamp = t;
            market.manager->update_ticker(std::move(row));
        }
        t += 16;
        state.ResumeTiming();
        // Every 63rd cycle also sends the ticker rows.
        market.runtime->advance(16ms);
    }
    state.SetItemsProcessed(state.iterations() * market.symbols.size());
}
BENCHMARK(BM_OneBatchCycle)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zz::market
