// Encode and decode throughput of a batch of 10,000 positions, beside a plain
// copy of the same bytes; the ratio to the copy is the figure to watch.
#include <benchmark/benchmark.h>

#include <cstring>

#include "records/binary.hpp"
#include "records/broker.hpp"

namespace {

using zz::records::LivePosition;

// Every field is computed from the index alone, so each run encodes the same batch and its figures
// can be compared. Volume, for example, cycles from 0.01 at i = 0 to 1.00 at i = 99 and then
// starts again.
std::vector<LivePosition> make_batch() {
    std::vector<LivePosition> batch(10'000);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto& p = batch[i];
        p.position_id = 1'000'000 + i;
        p.field_2 = i * 31;
        p.symbol = i % 2 ? "EURUSD" : "XAUUSD.m";
        p.side = i % 3 ? zz::records::TradeSide::Long : zz::records::TradeSide::Short;
        p.volume = 0.01 * static_cast<double>(i % 100 + 1);
        p.entry_price = 1.08 + 1e-5 * static_cast<double>(i);
        p.current_price = p.entry_price + 0.0003;
        p.unrealized_pnl = 3.2;
        p.commission = -0.07;
        p.swap = -0.01;
        p.field_12 = "comment";
        p.field_13 = "";
        p.field_14 = "magic-42";
        // The two conditions mix set and unset optional prices. Over i = 0 to 5 the rows get
        // neither, both, take profit only, stop loss only, take profit only and both, and the
        // pattern then repeats.
        if (i % 2) p.stop_loss = p.entry_price - 0.01;
        if (i % 3) p.take_profit = p.entry_price + 0.02;
        p.opened_at = 1'700'000'000'000 + i;
    }
    return batch;
}

// Built on the first call and then shared by the benchmarks below as a const reference, so
// building it is not repeated for each of them.
const std::vector<LivePosition>& batch() {
    static const auto b = make_batch();
    return b;
}

void BM_EncodeLivePositions(benchmark::State& state) {
    const auto& b = batch();
    // Declared outside the loop because each encoding is gone at the end of its pass; the input
    // does not change, so the last size stands for every pass.
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = zz::records::encode_record(b);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_EncodeLivePositions)->Unit(benchmark::kMicrosecond);

void BM_DecodeLivePositions(benchmark::State& state) {
    // Encoded once before the loop, so only decoding is timed.
    const auto encoded = zz::records::encode_record(batch());
    for (auto _ : state) {
        auto r = zz::records::decode_record<std::vector<LivePosition>>(encoded);
        // Comparing the count as well as the result stops a short decode from passing as a fast
        // one.
        if (!r || r->size() != batch().size()) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(r->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch().size()));
}
BENCHMARK(BM_DecodeLivePositions)->Unit(benchmark::kMicrosecond);

// The floor: copying the encoded bytes into a fresh buffer of the same size.
void BM_MemcpyLivePositionBytes(benchmark::State& state) {
    const auto encoded = zz::records::encode_record(batch());
    for (auto _ : state) {
        // The vector is allocated and zero-filled inside the timed loop, so the figure covers that
        // work as well as the copy.
        std::vector<std::uint8_t> out(encoded.size());
        std::memcpy(out.data(), encoded.data(), encoded.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch().size()));
}
BENCHMARK(BM_MemcpyLivePositionBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
