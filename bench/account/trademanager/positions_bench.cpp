// Position updates per second through the binary batch path, 1,000 positions
// open: every iteration moves each of them once.
#include <benchmark/benchmark.h>

#include "account/trademanager/live/positions.hpp"

namespace {

using zz::trademanager::AppHandleSlot;
using zz::trademanager::PositionStore;
using zz::trademanager::StoreTiming;
using zz::records::OpenPosition;

// Each benchmark gives 1,000 open positions a new price once per iteration. Two of them go through
// a PositionStore whose clock is a plain variable and whose schedule hook does nothing, so the
// benchmark alone decides whether a batch falls inside or outside the send window. The third does
// the copying, map writes and encoding directly, as a floor for comparison. What the store emits
// ends in a sink that only adds up payload lengths.
constexpr int kPositions = 1000;

class CountingSink final : public zz::EventSink {
public:
    void emit(std::string_view, std::string payload) override { bytes += payload.size(); }
    std::size_t bytes = 0;
};

// Ids run from 100000 to 100999 without repeats, so every position keeps its own entry in a map
// keyed by id.
std::vector<OpenPosition> book() {
    std::vector<OpenPosition> out;
    for (int i = 0; i < kPositions; ++i)
        out.push_back(OpenPosition{.position_id = std::to_string(100000 + i), .symbol = "EURUSD", .provider = "broker",
                                   .volume = 1.0, .entry_price = 1.1, .current_price = 1.1, .opened_at = 1700000000000,
                                   .stop_loss = 1.0, .comment = "Bot Magic: 7"});
    return out;
}

// The clock callback reads now through the captured this pointer, so a Store has to stay where it
// was built: a copy or a move would leave the callback reading the old object.
struct Store {
    std::int64_t now = 1'000'000;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::shared_ptr<PositionStore> store;
    explicit Store() {
        auto slot = std::make_shared<AppHandleSlot>();
        slot->handle = sink;
        store = PositionStore::create(slot, StoreTiming{.now = [this] { return now; },
                                                        .schedule = [](auto, auto) {}});
        // The book is loaded at time 1,000,000, so the timed loops change positions the store
        // already holds instead of adding them.
        store->apply_position_updates(book());
    }
};

// Each batch falls outside the 100 ms window, so each is encoded and emitted.
void BM_EmittedBatches(benchmark::State& state) {
    Store s;
    auto updates = book();
    double price = 1.1;
    for (auto _ : state) {
        price += 0.00001;
        for (auto& p : updates) p.current_price = price;
        // One millisecond more than the window: the second batch comes at 1,000,202 when the first
        // came at 1,000,101.
        s.now += 101;
        s.store->apply_position_updates(updates);
    }
    state.SetItemsProcessed(state.iterations() * kPositions);
    state.counters["payload_bytes"] = static_cast<double>(s.sink->bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EmittedBatches)->Unit(benchmark::kMicrosecond);

// Batches inside the window: stored, held for the trailing send.
void BM_HeldBatches(benchmark::State& state) {
    Store s;
    auto updates = book();
    double price = 1.1;
    for (auto _ : state) {
        price += 0.00001;
        for (auto& p : updates) p.current_price = price;
        // The clock is never moved here, so each batch arrives at the same instant as the opening
        // book. The empty schedule hook also means no trailing send runs during the timing.
        s.store->apply_position_updates(updates);
    }
    state.SetItemsProcessed(state.iterations() * kPositions);
}
BENCHMARK(BM_HeldBatches)->Unit(benchmark::kMicrosecond);

// Baseline: the same copies, map updates and encoding without the store's locks
// and id bookkeeping.
void BM_Baseline_EncodeOnly(benchmark::State& state) {
    auto updates = book();
    std::unordered_map<std::string, OpenPosition> map;
    // Filled before timing, so the loop overwrites existing entries and pays for no insertions.
    for (const auto& p : updates) map[p.position_id] = p;
    double price = 1.1;
    for (auto _ : state) {
        price += 0.00001;
        for (auto& p : updates) p.current_price = price;
        auto copy = updates;
        zz::trademanager::Bytes payload;
        // Reserves 61,000 bytes for the full book in one step, which keeps repeated buffer growth
        // out of the loop up to that size.
        payload.reserve(copy.size() * 61);
        for (auto& p : copy) {
            map[p.position_id] = p;
            zz::trademanager::encode_position_change(payload, p);
        }
        benchmark::DoNotOptimize(zz::trademanager::bytes_json(payload));
    }
    state.SetItemsProcessed(state.iterations() * kPositions);
}
BENCHMARK(BM_Baseline_EncodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
