// Synthetic ticks per second through a compiled moving-average-cross strategy
// and the simulated broker on one core, with a sink that acknowledges every
// batch at once. Beside the whole run, the same ticks through the broker
// alone and through the strategy pass alone (the playback's lean step, and as
// the baseline the executors' run path the step replaced, doing the same
// work) give the per-tick breakdown; a one-minute run gives the cost of a run
// apart from its ticks, and the rest is frame building and the stream.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "records/indicator_requests.hpp"
#include "tester/engine.hpp"
#include "records/json/core.hpp"
#include "tester/strategy_pass.hpp"

namespace {

using namespace zz;
using namespace zz::tester;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kT0 = 1'704'067'200'000;
constexpr int kDays = 3;

constexpr std::string_view kMaCross = R"(
#![no_std]
#[panic_handler]
fn panic(_: &core::panic::PanicInfo) -> ! { loop {} }
extern "C" {
    fn host_trade_buy(sp: i32, sl: i32, lot: f64, s: f64, t: f64, cp: i32, cl: i32, magic: f64, dev: f64) -> i32;
    fn host_trade_close_all(sp: i32, sl: i32, dir: i32, magic: f64, cp: i32, cl: i32) -> i32;
}
unsafe fn mean(close: *const f64, n: usize, len: usize) -> f64 {
    let mut x = 0.0;
    let mut i = n - len;
    while i < n { x += *close.add(i); i += 1; }
    x / len as f64
}
#[no_mangle]
pub extern "C" fn init(_s: i32, _l: i32) -> i32 { 1 }
#[no_mangle]
pub unsafe extern "C" fn tick(c: i32, _h: i32, _l: i32, _o: i32, _v: i32, _t: i32, n: i32, s: i32, _sl: i32,
                              _pt: f64, _dg: i32, _k: i32) {
    let n = n as usize;
    if n < 31 { return; }
    let close = c as *const f64;
    let st = s as *mut f64;
    let fast = mean(close, n, 10);
    let slow = mean(close, n, 30);
    let holding = *st.add(1) != 0.0;
    if fast > slow && !holding {
        host_trade_buy(0, 0, 0.1, 0.0, 0.0, 0, 0, 0.0, 0.0);
        *st.add(1) = 1.0;
    } else if fast < slow && holding {
        host_trade_close_all(0, 0, -1, -1.0, 0, 0);
        *st.add(1) = 0.0;
    }
}
#[no_mangle]
pub extern "C" fn exit(_s: i32, _l: i32) {}
)";

std::vector<records::Candle> random_walk(std::int64_t from, int count) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> step(0, 0.0002);
    std::vector<records::Candle> out;
    double p = 1.1;
    for (int i = 0; i < count; ++i) {
        const double o = p;
        p += step(rng);
        out.push_back({from + i * kMin, o, std::max(o, p) + 0.0001, std::min(o, p) - 0.0001, p, 1});
    }
    return out;
}

struct Memory final : HistorySource {
    std::vector<records::Candle> candles;
    std::expected<std::optional<std::vector<records::Candle>>, std::string> fetch(std::int64_t from, std::int64_t to,
                                                                                 std::uint32_t count) override {
        std::vector<records::Candle> out;
        for (const auto& c : candles)
            if (c.time >= from && c.time <= to && out.size() < count) out.push_back(c);
        return out;
    }
};

struct Acknowledging final : EventSink {
    void emit(std::string_view name, std::string payload) override {
        if (name != "backtest_simulation_batch") return;
        bytes += payload.size();
        // The id is the first member of the payload.
        const auto start = payload.find(':') + 2;
        const auto id = payload.substr(start, payload.find('"', start) - start);
        if (auto run = backtest_registry().find(id)) run->waiting_for_batch = false;
    }
    std::size_t bytes = 0;
};

std::shared_ptr<const executor::LoadedStrategy> compiled() {
    static std::shared_ptr<const executor::LoadedStrategy> module = [] {
        std::shared_ptr<executor::LoadedStrategy> m;
        auto bytes = wasm::test::rust(kMaCross);
        if (!bytes) return m;
        m = std::make_shared<executor::LoadedStrategy>();
        m->metadata.name = "MA cross";
        m->wasm = std::move(*bytes);
        return m;
    }();
    return module;
}

constexpr std::string_view kIdle = R"(
#![no_std]
#[panic_handler]
fn panic(_: &core::panic::PanicInfo) -> ! { loop {} }
#[no_mangle]
pub extern "C" fn init(_s: i32, _l: i32) -> i32 { 1 }
#[no_mangle]
pub extern "C" fn tick(_c: i32, _h: i32, _l: i32, _o: i32, _v: i32, _t: i32, _n: i32, _s: i32, _sl: i32,
                       _pt: f64, _dg: i32, _k: i32) {}
#[no_mangle]
pub extern "C" fn exit(_s: i32, _l: i32) {}
)";

std::shared_ptr<const executor::LoadedStrategy> idle() {
    static std::shared_ptr<const executor::LoadedStrategy> module = [] {
        std::shared_ptr<executor::LoadedStrategy> m;
        auto bytes = wasm::test::rust(kIdle);
        if (!bytes) return m;
        m = std::make_shared<executor::LoadedStrategy>();
        m->metadata.name = "idle";
        m->wasm = std::move(*bytes);
        return m;
    }();
    return module;
}

struct Setup {
    std::shared_ptr<Memory> history = std::make_shared<Memory>();
    std::shared_ptr<Acknowledging> sink = std::make_shared<Acknowledging>();
    TesterContext ctx;
    records::BacktestConfig cfg;
    std::vector<records::Candle> sim;

    explicit Setup(std::shared_ptr<const executor::LoadedStrategy> module) {
        const std::int64_t start = kT0 + 500 * kMin;
        history->candles = random_walk(kT0, 500 + kDays * 1440);
        sim.assign(history->candles.begin() + 500, history->candles.end());
        ctx.history = [h = history](const std::string&) -> std::shared_ptr<HistorySource> { return h; };
        ctx.strategy_loader = [module](std::string_view) -> std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string> {
            return module;
        };
        ctx.symbols = std::make_shared<market::SymbolMetadataRegistry>();
        ctx.app = [s = sink]() -> AppHandle { return s; };
        ctx.flow_pause = std::chrono::milliseconds(0);
        cfg.start_time = start;
        cfg.end_time = start + kDays * 1440 * kMin;
        cfg.symbol = "EURUSD";
        cfg.timeframe = "M1";
        cfg.spread_model = records::spread_model::Fixed{0.0001};
        cfg.initial_balance = 100'000;
        cfg.leverage = 100;
        cfg.backtest_id = "bench";
        cfg.strategy_request = records::BatchIndicatorRequest{.tbc_path = "ma.tbc", .instance_id = "chart_1__ma"};
    }
};

// The simulation's ticks through the broker alone, in ns a tick.
double broker_alone(const Setup& s) {
    std::vector<SyntheticTick> path;
    std::uint64_t seed = 1;
    LocalBroker broker(10'000, 100'000, 100, s.ctx.symbols);
    records::OrderRequest buy;
    buy.symbol = "EURUSD";
    buy.quantity = 0.1;
    const auto t0 = Clock::now();
    std::uint64_t ticks = 0;
    for (const auto& c : s.sim) {
        generate_synthetic_ticks_into(c, 60, seed, path);
        for (const auto& t : path) {
            (void)broker.process_bar("EURUSD", c.time, t.price, 0.0001);
            ++ticks;
        }
        if (broker.counts().open == 0) (void)broker.execute_simulated_order(buy, c.time, c.close, 0.0001);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(ticks);
}

// The simulation's ticks through the strategy pass alone, in ns a tick: the
// executors' run path (JSON summary each tick), the lean path, or the lean
// path's window upkeep alone (no strategy).
enum class PassMode { Run, Step, WindowOnly };
double pass_alone(const Setup& s, PassMode mode) {
    std::vector<SyntheticTick> path;
    std::uint64_t seed = 1;
    StrategyPass pass("benchpass", "EURUSD", "M1", s.ctx.strategy_loader, s.ctx.symbols);
    pass.seed(std::vector<records::Candle>(s.history->candles.begin(), s.history->candles.begin() + 500));
    const auto request = mode == PassMode::WindowOnly ? std::nullopt : s.cfg.strategy_request;
    // The lean path is held entered as the playback holds it.
    const auto held = mode == PassMode::Run ? executor::BacktestStrategy::Hold{} : pass.hold(request);
    const auto t0 = Clock::now();
    std::uint64_t ticks = 0;
    for (const auto& c : s.sim) {
        generate_synthetic_ticks_into(c, 60, seed, path);
        double hi = c.open, lo = c.open;
        for (const auto& t : path) {
            hi = std::max(hi, t.price);
            lo = std::min(lo, t.price);
            const records::Candle formed{c.time, c.open, hi, lo, t.price, 0};
            if (mode == PassMode::Run) {
                // The executors' run path enters the runtime itself.
                (void)pass.run(formed, request, {}, c.time);
            } else {
                (void)pass.step(formed, request, c.time);
            }
            ++ticks;
        }
    }
    (void)purge_backtest_state("benchpass");
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(ticks);
}

void BM_TicksThroughStrategyAndBroker(benchmark::State& state) {
    auto module = compiled();
    auto empty = idle();
    if (!module || !empty) return state.SkipWithError("needs /usr/bin/rustc with the wasm32 library");
    Setup s(module);
    std::uint64_t ticks = 0, trades = 0;
    double run_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto r = run_backtest(s.cfg, "", s.ctx);
        run_s += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r) return state.SkipWithError(r.error().text.c_str());
        auto j = nlohmann::json::parse(*r);
        ticks += j["tickCount"].get<std::uint64_t>();
        trades = j["totalTrades"].get<std::uint64_t>();
    }

    // The breakdown: the same ticks through each part alone.
    const double broker_ns = broker_alone(s);
    const double live_pass_ns = pass_alone(s, PassMode::Run);
    const double pass_ns = pass_alone(s, PassMode::Step);
    const double window_ns = pass_alone(s, PassMode::WindowOnly);
    const double idle_pass_ns = pass_alone(Setup(empty), PassMode::Step);
    // What a run costs apart from its ticks (history, warm-up, instance
    // start, result): the same run over a single minute.
    double fixed_s = 0;
    {
        auto one = s.cfg;
        one.end_time = one.start_time;
        const auto t0 = Clock::now();
        auto r = run_backtest(one, "", s.ctx);
        fixed_s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r) return state.SkipWithError(r.error().text.c_str());
    }

    const double per_tick_ns = run_s * 1e9 / static_cast<double>(ticks);
    state.counters["ticks_per_s"] = static_cast<double>(ticks) / run_s;
    state.counters["ns_per_tick"] = per_tick_ns;
    state.counters["broker_ns"] = broker_ns;
    // The whole pass as the playback runs it, and the same ticks through the
    // executors' run path it replaced.
    state.counters["strategy_pass_ns"] = pass_ns;
    state.counters["live_pass_ns"] = live_pass_ns;
    // Its parts: the candle window, the runtime entry with the writes into
    // the module's memory and the call (a strategy that does nothing), and
    // the moving-average strategy's own work.
    state.counters["window_ns"] = window_ns;
    state.counters["copy_and_call_ns"] = idle_pass_ns - window_ns;
    state.counters["strategy_ns"] = pass_ns - idle_pass_ns;
    state.counters["run_fixed_ms"] = fixed_s * 1e3;
    state.counters["frames_stream_ns"] =
        per_tick_ns - broker_ns - pass_ns - fixed_s * 1e9 * static_cast<double>(state.iterations()) / static_cast<double>(ticks);
    state.counters["trades"] = static_cast<double>(trades);
    // What the stream carries: closed positions ride along in every full frame.
    state.counters["batch_bytes_per_tick"] = static_cast<double>(s.sink->bytes) / static_cast<double>(ticks);
}
BENCHMARK(BM_TicksThroughStrategyAndBroker)->Unit(benchmark::kMillisecond)->Iterations(2);

// The whole run alone (for profiles).
void BM_WholeRun(benchmark::State& state) {
    auto module = compiled();
    if (!module) return state.SkipWithError("needs /usr/bin/rustc with the wasm32 library");
    Setup s(module);
    std::uint64_t ticks = 0;
    for (auto _ : state) {
        auto r = run_backtest(s.cfg, "", s.ctx);
        if (!r) return state.SkipWithError(r.error().text.c_str());
        ticks += nlohmann::json::parse(*r)["tickCount"].get<std::uint64_t>();
    }
    state.counters["ticks_per_s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
