// The manager on the program's shared runtime: connector threads feed quotes
// while the real 16 ms task batches them.
#include <latch>
#include <thread>

#include "market_sim.hpp"

namespace zz::market::test {
namespace {

// emit may be called many times and from another thread than the test's. The atomic exchange lets
// only the first batch count the latch down, as counting it below zero is undefined behaviour.
class LatchSink final : public EventSink {
public:
    void emit(std::string_view name, std::string) override {
        if (name == "market_data_binary_batch" && !seen_.exchange(true)) batch.count_down();
    }
    std::latch batch{1};

private:
    std::atomic<bool> seen_{false};
};

TEST(LiveRuntime, ConcurrentQuotesReachABatch) {
    MarketSim sim;
    auto services = sim.services();
    services.runtime = nullptr;  // the shared runtime
    auto m = MarketManager::create("zuzorir", "", services);
    auto sink = std::make_shared<LatchSink>();
    m->set_watchlist({"S0", "S1", "S2", "S3"});
    m->set_app_handle(sink);
    // Holds all four feeders until the last one arrives, so that their updates really overlap.
    std::latch start(4);
    std::vector<std::thread> feeders;
    for (int f = 0; f < 4; ++f) {
        feeders.emplace_back([&, f] {
            start.arrive_and_wait();
            for (int i = 0; i < 2000; ++i) {
                m->update_quote(quote("S" + std::to_string(f), 1.0 + i, 2.0 + i, 1'700'000'000'000 + i));
                TickerSnapshot row;
                row.symbol = "S" + std::to_string(f);
                row.price = i;
                m->update_ticker(std::move(row));
            }
        });
    }
    for (auto& t : feeders) t.join();
    // Blocks until the shared runtime's own task has sent a batch; nothing here moves time by
    // hand.
    sink->batch.wait();
    // Each feeder writes its own symbol, so the last value is certain despite the concurrency: i
    // ends at 1999 and the bid at 1.0 + 1999 = 2000.
    for (int f = 0; f < 4; ++f) EXPECT_EQ(m->lookup_price("S" + std::to_string(f))->bid, 2000.0);
    m->dispose();
}

}  // namespace
}  // namespace zz::market::test
