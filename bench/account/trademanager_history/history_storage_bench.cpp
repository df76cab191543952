// CPU cost of one history record on its way to disk: encoding and sealing it
// into the blob cache and queue, and the writer's SQLite write of it. The
// writer's pacing (50 writes per 100 ms) is left out: cycles run back to back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "account/trademanager/storage/history_storage.hpp"

namespace {

using namespace zz::trademanager::storage;

struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string t = (std::filesystem::temp_directory_path() / "zz-history-bench-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

StorageOptions options(const std::filesystem::path& root) {
    StorageOptions o;
    o.provider_folder = [] { return std::string("mt5/50123"); };
    o.shard_folder = [root](const std::string& p) { return root / p; };
    o.master_key_file = root / "master.key";
    o.background = false;
    return o;
}

zz::records::ClosedPosition record(std::uint64_t id) {
    zz::records::ClosedPosition p;
    p.position_id = id;
    p.deal_id = id;
    p.account_number = 50123;
    p.symbol = "EURUSD";
    p.side = "buy";
    p.volume = 1;
    p.entry_price = 1.1;
    p.exit_price = 1.2;
    p.stop_loss = 1.0;
    p.opened_at = 1700000000000;
    p.closed_at = 1700000001000;
    p.close_reason = "take_profit";
    p.comment = "Bot Magic: 7";
    return p;
}

void BM_SealAndQueue(benchmark::State& state) {
    Folder folder;
    auto engine = StorageEngine::create(options(folder.path));
    std::uint64_t id = 0;
    for (auto _ : state) {
        auto r = engine->store_encrypted(fmt::format("history:50123:{}", id % 1000), record(id));
        benchmark::DoNotOptimize(r);
        ++id;
        if (id % 1000 == 0) {
            state.PauseTiming();
            while (engine->pending_writes() != 0) engine->run_cycle();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealAndQueue);

// Sealed and written: one batch of 50 records per iteration.
void BM_SealAndWrite(benchmark::State& state) {
    Folder folder;
    auto engine = StorageEngine::create(options(folder.path));
    (void)engine->open_shards("mt5/50123");
    std::uint64_t id = 0;
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i, ++id)
            (void)engine->store_encrypted(fmt::format("history:50123:{}", id % 5000), record(id));
        engine->run_cycle();
    }
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_SealAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

