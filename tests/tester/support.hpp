// A back-test's outside world for tests: history in memory, strategy
// modules from WebAssembly text, and a sink that can acknowledge batches.
#pragma once
#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "tester/engine.hpp"
#include "tester/strategy_pass.hpp"

namespace zz::tester::test {

// Supplies the fixtures that a back-test run in these tests reads from and reports to. Candles
// made by formula go into a history object, WebAssembly text is compiled into named modules, and
// one struct bundles both with an event recorder into the context that run_backtest takes. During
// a run the engine pulls candles and modules through that context and pushes its events to the
// recorder, which tests query by event name. Set up history and path check before building the
// context, because it copies them. Both history and recorder lock internally, since a run may be
// on another thread than the test.
constexpr std::int64_t kMin = 60'000;
// A whole multiple of kMin, so candles placed at kT0 + n * kMin open on exact minutes and t / kMin
// * kMin gives back a tick's candle.
constexpr std::int64_t kT0 = 1'704'067'200'000;  // 2024-01-01 00:00 UTC

// Every third bar the strategy buys 0.1 lot, or closes everything it holds.
constexpr std::string_view kFlipWat = R"(
(module
  (import "env" "host_trade_buy" (func $buy (param i32 i32 f64 f64 f64 i32 i32 f64 f64) (result i32)))
  (import "env" "host_trade_close_all" (func $close_all (param i32 i32 i32 f64 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32) (param $n i32) (param $s i32) (param i32 f64 i32 i32)
    (if (i32.and (i32.eqz (i32.rem_u (local.get $n) (i32.const 3)))
                 (f64.ne (f64.load (local.get $s)) (f64.convert_i32_u (local.get $n))))
      (then
        (f64.store (local.get $s) (f64.convert_i32_u (local.get $n)))
        (if (f64.eq (f64.load offset=8 (local.get $s)) (f64.const 0))
          (then
            (drop (call $buy (i32.const 0) (i32.const 0) (f64.const 0.1) (f64.const 0) (f64.const 0)
                             (i32.const 0) (i32.const 0) (f64.const 0) (f64.const 0)))
            (f64.store offset=8 (local.get $s) (f64.const 1)))
          (else
            (drop (call $close_all (i32.const 0) (i32.const 0) (i32.const -1) (f64.const -1) (i32.const 0) (i32.const 0)))
            (f64.store offset=8 (local.get $s) (f64.const 0)))))))
  (func (export "exit") (param i32 i32)))
)";

// Shape depends on the index, not the time, so equal counts give equal prices at any start and a
// shorter wave is the prefix of a longer one. Index 0 gives open 1.1, high 1.1006, low 1.0995,
// close 1.1003. The close swings at most 0.0003 around the open, so it stays between low and high.
inline std::vector<Candle> wave(std::int64_t from, int count) {
    std::vector<Candle> out;
    for (int i = 0; i < count; ++i) {
        const double mid = 1.1 + 0.002 * std::sin(i * 0.7);
        out.push_back({from + i * kMin, mid, mid + 0.0006, mid - 0.0005, mid + 0.0003 * std::cos(i), 5});
    }
    return out;
}

// The symbols a pass trades in these tests: EURUSD at five digits.
inline std::shared_ptr<market::SymbolMetadataRegistry> eurusd_symbols() {
    auto symbols = std::make_shared<market::SymbolMetadataRegistry>();
    records::SymbolMetadata meta;
    meta.symbol = "EURUSD";
    // Point and digits must agree: five digits make the smallest step 0.00001.
    meta.point = 0.00001;
    meta.digits = 5;
    symbols->put_list({meta});
    return symbols;
}

// A loader that answers every path with `module`.
inline executor::StrategyLoader loader_of(std::shared_ptr<const executor::LoadedStrategy> module) {
    // The closure holds its own reference to the module, so the loader can outlive the caller's
    // pointer, and each call hands out the same shared object.
    return [module = std::move(module)](std::string_view) -> std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string> {
        return module;
    };
}

class MemoryHistory final : public HistorySource {
public:
    explicit MemoryHistory(std::vector<Candle> c) : candles_(std::move(c)) {}
    // Requests starting at `from` fail this many times.
    void fail(std::int64_t from, int times) {
        std::lock_guard lock(mutex_);
        // Matched on the exact start time. A count of 2 fails two fetches and lets the third
        // through; a negative count never runs out, so -1 fails for good.
        failures_[from] = times;
    }
    std::expected<std::optional<std::vector<Candle>>, std::string> fetch(std::int64_t from, std::int64_t to,
                                                                        std::uint32_t count) override {
        std::lock_guard lock(mutex_);
        // Counted before the failure check, so refused fetches show up too; tests compare this
        // number to prove that no history was asked for.
        ++requests;
        if (auto it = failures_.find(from); it != failures_.end() && it->second != 0) {
            if (it->second > 0) --it->second;
            return std::unexpected(std::string("HTTP request failed: 503"));
        }
        // Both ends are inclusive, and the earliest stored candles win when count cuts the list.
        // No match gives an empty vector, not an empty optional.
        std::vector<Candle> out;
        for (const auto& c : candles_)
            if (c.time >= from && c.time <= to && out.size() < count) out.push_back(c);
        return out;
    }
    int requests = 0;

private:
    std::mutex mutex_;
    std::vector<Candle> candles_;
    std::map<std::int64_t, int> failures_;
};

// Records events; acknowledges each batch at once unless told not to.
class Sink final : public EventSink {
public:
    // Atomic because a test may flip it while a run emits. Turning it on affects later batches
    // only: one already sent must be released by clearing the run's waiting_for_batch.
    std::atomic<bool> acknowledge{true};
    void emit(std::string_view name, std::string payload) override {
        if (name == "backtest_simulation_batch" && acknowledge) {
            // Must read the payload before it is moved into events_ below. The registry lookup
            // also stays outside mutex_, and a run no longer registered is skipped.
            auto j = nlohmann::json::parse(payload);
            if (auto run = backtest_registry().find(j["backtest_id"].get<std::string>())) run->waiting_for_batch = false;
        }
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), std::move(payload)});
        cv_.notify_all();
    }
    std::vector<nlohmann::json> of(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& e : events_)
            if (e.first == name) out.push_back(nlohmann::json::parse(e.second));
        return out;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.first);
        return out;
    }
    void wait_for(std::string_view name, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        // Counts from the first recorded event, so a batch that arrived before the call satisfies
        // it at once. There is no timeout: an event that never comes blocks the test.
        cv_.wait(lock, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += e.first == name;
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> events_;
};

struct World {
    std::shared_ptr<MemoryHistory> history;
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::shared_ptr<market::SymbolMetadataRegistry> symbols = std::make_shared<market::SymbolMetadataRegistry>();
    std::map<std::string, std::shared_ptr<const executor::LoadedStrategy>> modules;
    std::function<std::expected<void, std::string>(std::string_view)> check_path;

    void add_module(const std::string& path, std::string_view wat_text) {
        auto bytes = wasm::test::wat(wat_text);
        // On failure this leaves only add_module: the test is marked failed, but its caller
        // carries on without the module.
        ASSERT_TRUE(bytes) << bytes.error();
        auto m = std::make_shared<executor::LoadedStrategy>();
        m->metadata.name = path;
        m->wasm = *bytes;
        modules[path] = m;
    }
    TesterContext context() {
        TesterContext ctx;
        // History is captured by value, so replacing it later needs a new context. Any other key,
        // such as GBPUSD's, yields null, as does a World without history.
        ctx.history = [h = history](const std::string& key) -> std::shared_ptr<HistorySource> {
            if (!h || key != "rust_lazy_loader_EURUSD_1m") return nullptr;
            return h;
        };
        // Captures this, so modules added later are found, but the World must outlive the context.
        ctx.strategy_loader = [this](std::string_view path) -> std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string> {
            auto it = modules.find(std::string(path));
            if (it == modules.end()) return std::unexpected(fmt::format("TBC file not found: {}", path));
            return it->second;
        };
        ctx.symbols = symbols;
        ctx.check_module_path = check_path;
        ctx.app = [s = sink]() -> AppHandle { return s; };
        ctx.flow_pause = std::chrono::milliseconds(1);
        ctx.retry_pause = std::chrono::milliseconds(1);
        return ctx;
    }
};

// Both times are candle open times and the end is included: start to start + 29 * kMin replays 30
// candles, 1,800 ticks.
inline records::BacktestConfig config(std::string id, std::int64_t start, std::int64_t end) {
    records::BacktestConfig c;
    c.start_time = start;
    c.end_time = end;
    c.symbol = "EURUSD";
    c.timeframe = "M1";
    c.spread_model = records::spread_model::Fixed{0.0001};
    c.commission_model = records::commission_model::None{};
    c.slippage_model = records::slippage_model::None{};
    c.position_sizing = records::position_sizing::Fixed{1};
    c.initial_balance = 10'000;
    c.leverage = 100;
    c.max_positions = 5;
    c.backtest_id = std::move(id);
    return c;
}

}  // namespace zz::tester::test
