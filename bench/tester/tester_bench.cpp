// Back-test speed and size, each beside a baseline doing the same work.
// - Whole runs through the tester's command (the configuration read from
//   JSON, the run on its own thread, every event's text handed to a sink
//   that acknowledges each batch at once): the month of one-minute candles
//   (1,987,200 ticks), the same with four built-in indicators, and the
//   scaling from a day to a week to the month. Their baseline is the same
//   rule written in C++ over the same ticks on the same simulated broker,
//   writing a frame of the same keys per tick and the same batches.
// - A week with each built-in indicator on its own (its defaults), beside
//   the same week without indicators (BM_Scaling/5).
// - The strategy-and-broker loop alone (the playback's lean strategy step
//   and the broker's price step, pinned to one core) beside the same rule in
//   C++ on the same broker. Opening the strategy for the run (a store of its
//   own, the module compiled and instantiated) is left out of the loop's
//   time and shown beside it.
// - The broker alone and the playback without a strategy (broker, frames
//   and stream), each measured, not derived.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <malloc.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "commands/invoke_helpers.hpp"
#include "dsl/rustengine/build_dir.hpp"
#include "dsl/rustengine/compiler.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "dsl/rustengine/toolchain.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "records/indicator_requests.hpp"
#include "records/json/core.hpp"
#include "tester/commands.hpp"
#include "tester/engine.hpp"
#include "tester/engine_internal.hpp"
#include "tester/frames.hpp"
#include "tester/strategy_pass.hpp"
#include "support/language_module.hpp"

namespace {

using namespace zz;
using namespace zz::tester;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kT0 = 1'704'067'200'000;
constexpr int kWarm = 500;
// A month of trading days.
constexpr int kMonthDays = 23;

// Runs the calling thread (and the threads it starts) on the core it is on.
void pin_to_one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpu = sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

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

// Acknowledges each batch at once, or `late` after it came (as a window
// does, a round trip later) from a thread of its own.
struct Acknowledging final : EventSink {
    void emit(std::string_view name, std::string payload) override {
        bytes += payload.size();
        if (sample_heap) peak_heap = std::max(peak_heap, mallinfo2().uordblks);
        if (name != "backtest_simulation_batch") return;
        ++batches;
        // The id is the first member of the payload.
        const auto start = payload.find(':') + 2;
        auto id = payload.substr(start, payload.find('"', start) - start);
        if (late.count() == 0) {
            if (auto run = backtest_registry().find(id)) run->waiting_for_batch = false;
            return;
        }
        std::thread([id = std::move(id), late = late] {
            std::this_thread::sleep_for(late);
            if (auto run = backtest_registry().find(id)) run->waiting_for_batch = false;
        }).detach();
    }
    std::size_t bytes = 0, batches = 0;
    std::chrono::milliseconds late{0};
    // The heap in use, sampled at each event while a run goes on.
    bool sample_heap = false;
    std::size_t peak_heap = 0;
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

struct Setup {
    std::shared_ptr<Memory> history = std::make_shared<Memory>();
    std::shared_ptr<Acknowledging> sink = std::make_shared<Acknowledging>();
    std::shared_ptr<TesterContext> ctx = std::make_shared<TesterContext>();
    records::BacktestConfig cfg;
    std::vector<records::Candle> sim;
    mutable std::unique_ptr<commands::Dispatcher> commands;

    Setup(std::shared_ptr<const executor::LoadedStrategy> module, int days) {
        const std::int64_t start = kT0 + kWarm * kMin;
        history->candles = random_walk(kT0, kWarm + days * 1440);
        sim.assign(history->candles.begin() + kWarm, history->candles.end());
        ctx->history = [h = history](const std::string&) -> std::shared_ptr<HistorySource> { return h; };
        ctx->strategy_loader = [module](std::string_view) -> std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string> {
            return module;
        };
        ctx->symbols = std::make_shared<market::SymbolMetadataRegistry>();
        // What run_backtest writes for the symbol; the loops that skip it need it too.
        records::SymbolMetadata m;
        m.symbol = "EURUSD";
        m.point = m.tick_size = 0.00001;
        m.digits = 5;
        m.contract_size = 100'000;
        m.volume_min = 0.01;
        m.volume_max = 1'000'000;
        m.volume_step = 0.01;
        ctx->symbols->put_list({m});
        ctx->app = [s = sink]() -> AppHandle { return s; };
        ctx->flow_pause = std::chrono::milliseconds(0);
        cfg.start_time = start;
        cfg.end_time = start + (static_cast<std::int64_t>(days) * 1440 - 1) * kMin;
        cfg.symbol = "EURUSD";
        cfg.timeframe = "M1";
        cfg.spread_model = records::spread_model::Fixed{0.0001};
        cfg.initial_balance = 100'000;
        cfg.leverage = 100;
        cfg.backtest_id = "bench";
        cfg.strategy_request = records::BatchIndicatorRequest{.tbc_path = "ma.tbc", .instance_id = "chart_1__ma"};
    }
    // One built-in indicator with its default parameters.
    void one_indicator(std::string_view id) {
        records::BatchIndicatorRequest r{.tbc_path = "native::" + std::string(id), .instance_id = "chart_1__one"};
        cfg.indicators = {r};
    }
    void four_indicators() {
        const auto native = [](const char* ref, const char* id, nlohmann::json params) {
            records::BatchIndicatorRequest r{.tbc_path = ref, .instance_id = id};
            for (auto& [k, v] : params.items()) r.parameters[k] = v;
            return r;
        };
        cfg.indicators = {native("native::MA", "chart_1__sma", {{"period", 14}}),
                          native("native::MA", "chart_1__ema", {{"period", 20}, {"type", "EMA"}}),
                          native("native::RSI", "chart_1__rsi", {{"period", 14}}),
                          native("native::Bollinger Bands", "chart_1__bb", {{"period", 20}})};
    }
};

// One run through the tester's command; its answer parsed.
std::expected<nlohmann::json, std::string> run_command(const Setup& s) {
    if (!s.commands) {
        s.commands = std::make_unique<commands::Dispatcher>();
        s.commands->manage(commands::test_support::placeholder_state());
        if (!register_tester_commands(*s.commands, s.ctx)) return std::unexpected(std::string("not registered"));
    }
    auto* d = s.commands.get();
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto future = promise->get_future();
    commands::Invocation inv;
    inv.command = "run_backtest";
    inv.payload = nlohmann::json{{"config", records::to_json_value(s.cfg)}, {"strategy_code", ""}};
    inv.origin = std::string(commands::kInternalOrigin);
    inv.app = s.sink;
    inv.responder = [promise](commands::Reply r) { promise->set_value(std::move(r)); };
    if (!d->invoke_handler(std::move(inv))) return std::unexpected(std::string("not invoked"));
    auto reply = future.get();
    if (!reply.ok) return std::unexpected(reply.json);
    return nlohmann::json::parse(reply.json);
}

// The same rule in C++ over the same ticks on the same broker, with a frame
// of the same keys per tick (account and lists when they change or at a new
// bar, each closed position once) and the same batches of 1,000.
struct PlainRun {
    std::uint64_t ticks = 0, bytes = 0, trades = 0;
};
PlainRun plain_run(const Setup& s) {
    PlainRun out;
    LocalBroker broker(10'000, s.cfg.initial_balance, s.cfg.leverage, s.ctx->symbols);
    std::vector<double> closes;
    for (int i = 0; i < kWarm; ++i) closes.push_back(s.history->candles[static_cast<std::size_t>(i)].close);
    std::vector<SyntheticTick> path;
    std::uint64_t seed = 1;
    bool holding = false;
    records::OrderRequest buy;
    buy.symbol = "EURUSD";
    buy.quantity = 0.1;
    records::OrderRequest close_all;
    close_all.symbol = "EURUSD";
    close_all.kind = records::OrderKind::Close;
    records::json::JsonWriter w;
    std::string frame, batch;
    std::size_t in_batch = 0, sent = 0;
    LocalBroker::Counts prev{};
    auto mean = [&](std::size_t len) {
        double x = 0;
        for (std::size_t i = closes.size() - len; i < closes.size(); ++i) x += closes[i];
        return x / static_cast<double>(len);
    };
    for (const auto& c : s.sim) {
        generate_synthetic_ticks_into(c, 60, seed, path);
        closes.push_back(c.open);
        for (std::size_t i = 0; i < path.size(); ++i) {
            const double price = path[i].price;
            const std::int64_t t = c.time + static_cast<std::int64_t>(i) * 1000;
            (void)broker.process_bar("EURUSD", t, price, 0.0001);
            closes.back() = price;
            if (closes.size() > 1000) closes.erase(closes.begin());
            const double fast = mean(10), slow = mean(30);
            if (fast > slow && !holding) {
                (void)broker.execute_simulated_order(buy, t + 5, price, 0.0001);
                holding = true;
            } else if (fast < slow && holding) {
                (void)broker.execute_simulated_order(close_all, t + 5, price, 0.0001);
                holding = false;
            }
            const auto counts = broker.counts();
            const bool snapshot = i == 0 || counts.open != prev.open || counts.closed != prev.closed ||
                                  counts.pending != prev.pending || counts.balance != prev.balance;
            prev = counts;
            w.buffer().clear();
            w.begin_object();
            w.key("account");
            if (snapshot) {
                records::EquityPoint p;
                p.equity = counts.equity;
                p.balance = counts.balance;
                frames::write_account(w, p);
            } else {
                w.null_value();
            }
            w.key("history");
            if (snapshot) {
                const auto& h = broker.view().history;
                w.begin_array();
                for (; sent < h.size(); ++sent) frames::write_trade(w, h[sent]);
                w.end_array();
            } else {
                w.null_value();
            }
            w.key("openPositions");
            if (snapshot) frames::write_trades(w, broker.view().positions);
            else w.null_value();
            w.key("price"); w.f64_value(price);
            w.key("timestamp"); w.i64_value(t);
            w.end_object();
            if (in_batch++) batch += ',';
            batch += w.buffer();
            if (in_batch == 1000) {
                out.bytes += batch.size();
                batch.clear();
                in_batch = 0;
            }
            ++out.ticks;
        }
    }
    out.bytes += batch.size();
    out.trades = broker.view().history.size();
    benchmark::DoNotOptimize(out);
    return out;
}

// CPU time of the whole process (the run has a thread of its own): on a
// shared machine a steadier figure than the wall clock.
double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The run's figures; its ticks a CPU second, none when it was skipped.
double whole_run(benchmark::State& state, int days, bool indicators, std::chrono::milliseconds late = {},
                 std::string_view one = {}, std::shared_ptr<const executor::LoadedStrategy> module = compiled()) {
    pin_to_one_core();
    if (!module) {
        state.SkipWithError("needs /usr/bin/rustc with the wasm32 library");
        return 0;
    }
    Setup s(module, days);
    if (indicators) s.four_indicators();
    if (!one.empty()) s.one_indicator(one);
    s.sink->late = late;
    std::uint64_t ticks = 0, trades = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_s();
        auto r = run_command(s);
        cpu += process_cpu_s() - c0;
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return 0;
        }
        ticks += (*r)["tickCount"].get<std::uint64_t>();
        trades = (*r)["totalTrades"].get<std::uint64_t>();
    }
    state.counters["ticks_per_s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
    state.counters["ticks_per_cpu_s"] = static_cast<double>(ticks) / cpu;
    state.counters["bytes_per_tick"] = static_cast<double>(s.sink->bytes) / static_cast<double>(ticks);
    state.counters["batches"] = static_cast<double>(s.sink->batches) / static_cast<double>(state.iterations());
    state.counters["trades"] = static_cast<double>(trades);
    return static_cast<double>(ticks) / cpu;
}

void plain(benchmark::State& state, int days) {
    pin_to_one_core();
    Setup s(nullptr, days);
    std::uint64_t ticks = 0, bytes = 0, trades = 0;
    for (auto _ : state) {
        const auto r = plain_run(s);
        ticks += r.ticks;
        bytes += r.bytes;
        trades = r.trades;
    }
    state.counters["ticks_per_s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
    state.counters["bytes_per_tick"] = static_cast<double>(bytes) / static_cast<double>(ticks);
    state.counters["trades"] = static_cast<double>(trades);
}

// The month, every event serialised, through the command.
void BM_MonthThroughCommand(benchmark::State& state) { whole_run(state, kMonthDays, false); }
void BM_MonthThroughCommand_PlainBaseline(benchmark::State& state) { plain(state, kMonthDays); }
// The month streamed to an interface that answers each batch a round trip
// later (a few milliseconds at rest, a quarter of a second on a busy page):
// beside BM_MonthThroughCommand, the run is not held back by it.
void BM_MonthSlowInterface(benchmark::State& state) {
    whole_run(state, kMonthDays, false, std::chrono::milliseconds(state.range(0)));
}
// The same month with four built-in indicators updated every tick.
void BM_MonthWithFourIndicators(benchmark::State& state) { whole_run(state, kMonthDays, true); }
// Day, week (five trading days), month: the cost per tick and the bytes per
// tick stay flat.
void BM_Scaling(benchmark::State& state) { whole_run(state, static_cast<int>(state.range(0)), false); }
void BM_Scaling_PlainBaseline(benchmark::State& state) { plain(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_MonthThroughCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MonthThroughCommand_PlainBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MonthSlowInterface)->Arg(5)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MonthWithFourIndicators)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
void BM_DayWithFourIndicators(benchmark::State& state) { whole_run(state, 1, true); }
BENCHMARK(BM_DayWithFourIndicators)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// A week with each built-in indicator on its own, beside the same week
// without indicators (BM_Scaling/5).
void BM_WeekWithIndicator(benchmark::State& state) {
    const auto& entries = indicators::native_indicator_registry().entries();
    const auto& ind = *entries.at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(std::string(ind.name()));
    whole_run(state, 5, false, {}, ind.name());
}
BENCHMARK(BM_WeekWithIndicator)->DenseRange(0, 23)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
// What a run holds for each candle of its period: the most heap in use
// while a month runs beside while a day runs (events sampled as they come;
// the history source's own candles are left out of both).
void BM_HeldPerCandle(benchmark::State& state) {
    auto module = compiled();
    if (!module) return state.SkipWithError("needs /usr/bin/rustc with the wasm32 library");
    const auto peak = [&](int days) -> std::expected<double, std::string> {
        Setup s(module, days);
        s.four_indicators();
        s.sink->sample_heap = true;
        const std::size_t before = mallinfo2().uordblks;
        s.sink->peak_heap = before;
        auto r = run_command(s);
        if (!r) return std::unexpected(r.error());
        return static_cast<double>(s.sink->peak_heap - before);
    };
    double day = 0, month = 0;
    for (auto _ : state) {
        auto d = peak(1), m = peak(kMonthDays);
        if (!d || !m) return state.SkipWithError(d ? m.error().c_str() : d.error().c_str());
        day = *d;
        month = *m;
    }
    state.counters["day_peak_MB"] = day / 1e6;
    state.counters["month_peak_MB"] = month / 1e6;
    state.counters["bytes_per_candle"] = (month - day) / (static_cast<double>(kMonthDays - 1) * 1440);
}
BENCHMARK(BM_HeldPerCandle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Scaling)->Arg(1)->Arg(5)->Arg(kMonthDays)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Scaling_PlainBaseline)->Arg(1)->Arg(5)->Arg(kMonthDays)->Unit(benchmark::kMillisecond)->Iterations(3);

// The playback's strategy-and-broker loop: the lean step of the compiled
// rule (its trades on the run's broker) and the broker's price step, for
// every tick of three days, on one core; the strategy opened and closed
// around it untimed (its cost in `open_close_ms`).
void strategy_and_broker(benchmark::State& state, std::shared_ptr<const executor::LoadedStrategy> module) {
    pin_to_one_core();
    Setup s(module, 3);
    auto broker = std::make_shared<LocalBroker>(10'000, 100'000, 100, s.ctx->symbols);
    auto run = std::make_shared<BacktestRun>(s.cfg, "benchloop", broker);
    std::uint64_t ticks = 0, failed = 0;
    std::string why;
    std::vector<SyntheticTick> path;
    double open_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto opened_at = Clock::now();
        auto owned = std::make_unique<StrategyPass>("benchloop", "EURUSD", "M1", s.ctx->strategy_loader, s.ctx->symbols);
        StrategyPass& pass = *owned;
        pass.seed(std::vector<records::Candle>(s.history->candles.begin(), s.history->candles.begin() + kWarm));
        pass.set_trade(std::make_shared<RunTrade>(run, "tester_benchloop_chart_1__ma"));
        auto held = pass.hold(s.cfg.strategy_request);
        open_s += std::chrono::duration<double>(Clock::now() - opened_at).count();
        state.ResumeTiming();
        std::uint64_t seed = 1;
        for (const auto& c : s.sim) {
            generate_synthetic_ticks_into(c, 60, seed, path);
            double hi = c.open, lo = c.open;
            for (std::size_t i = 0; i < path.size(); ++i) {
                const double price = path[i].price;
                const std::int64_t t = c.time + static_cast<std::int64_t>(i) * 1000;
                hi = std::max(hi, price);
                lo = std::min(lo, price);
                run->current_price = price;
                run->current_time = t;
                (void)broker->process_bar("EURUSD", t, price, 0.0001);
                if (auto r = pass.step({c.time, c.open, hi, lo, price, 0}, s.cfg.strategy_request, t); !r) {
                    ++failed;
                    why = r.error();
                }
                ++ticks;
            }
        }
        state.PauseTiming();
        const auto closed_at = Clock::now();
        pass.set_trade(nullptr);
        held = {};
        owned.reset();
        open_s += std::chrono::duration<double>(Clock::now() - closed_at).count();
        state.ResumeTiming();
    }
    (void)purge_backtest_state("benchloop");
    // A step that fails has not run the strategy: no figure then.
    if (failed) return state.SkipWithError(fmt::format("{} of {} steps failed: {}", failed, ticks, why).c_str());
    state.counters["ticks_per_s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
    state.counters["trades"] = static_cast<double>(broker->view().history.size());
    // Opening and closing the strategy (its engine, module and instance),
    // once a run, outside the loop's time.
    state.counters["open_close_ms"] = open_s * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_StrategyAndBrokerLoop(benchmark::State& state) {
    auto module = compiled();
    if (!module) return state.SkipWithError("needs /usr/bin/rustc with the wasm32 library");
    strategy_and_broker(state, module);
}
// The same rule in C++ on the same broker, the same ticks.
void BM_StrategyAndBrokerLoop_PlainBaseline(benchmark::State& state) {
    pin_to_one_core();
    Setup s(nullptr, 3);
    std::uint64_t ticks = 0;
    std::vector<SyntheticTick> path;
    for (auto _ : state) {
        LocalBroker broker(10'000, 100'000, 100, s.ctx->symbols);
        std::vector<double> closes;
        for (int i = 0; i < kWarm; ++i) closes.push_back(s.history->candles[static_cast<std::size_t>(i)].close);
        records::OrderRequest buy;
        buy.symbol = "EURUSD";
        buy.quantity = 0.1;
        records::OrderRequest close_all;
        close_all.symbol = "EURUSD";
        close_all.kind = records::OrderKind::Close;
        bool holding = false;
        std::uint64_t seed = 1;
        for (const auto& c : s.sim) {
            generate_synthetic_ticks_into(c, 60, seed, path);
            closes.push_back(c.open);
            if (closes.size() > 1000) closes.erase(closes.begin());
            for (std::size_t i = 0; i < path.size(); ++i) {
                const double price = path[i].price;
                const std::int64_t t = c.time + static_cast<std::int64_t>(i) * 1000;
                (void)broker.process_bar("EURUSD", t, price, 0.0001);
                closes.back() = price;
                double fast = 0, slow = 0;
                for (std::size_t k = closes.size() - 10; k < closes.size(); ++k) fast += closes[k];
                for (std::size_t k = closes.size() - 30; k < closes.size(); ++k) slow += closes[k];
                fast /= 10;
                slow /= 30;
                if (fast > slow && !holding) {
                    (void)broker.execute_simulated_order(buy, t + 5, price, 0.0001);
                    holding = true;
                } else if (fast < slow && holding) {
                    (void)broker.execute_simulated_order(close_all, t + 5, price, 0.0001);
                    holding = false;
                }
                ++ticks;
            }
        }
        benchmark::DoNotOptimize(broker.view().history.size());
    }
    state.counters["ticks_per_s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StrategyAndBrokerLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StrategyAndBrokerLoop_PlainBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

// The broker's price step alone over three days of ticks, one position open.
void BM_BrokerAlone(benchmark::State& state) {
    pin_to_one_core();
    Setup s(nullptr, 3);
    std::uint64_t ticks = 0;
    std::vector<SyntheticTick> path;
    for (auto _ : state) {
        LocalBroker broker(10'000, 100'000, 100, s.ctx->symbols);
        records::OrderRequest buy;
        buy.symbol = "EURUSD";
        buy.quantity = 0.1;
        std::uint64_t seed = 1;
        for (const auto& c : s.sim) {
            generate_synthetic_ticks_into(c, 60, seed, path);
            for (const auto& t : path) {
                (void)broker.process_bar("EURUSD", c.time, t.price, 0.0001);
                ++ticks;
            }
            if (broker.counts().open == 0) (void)broker.execute_simulated_order(buy, c.time, c.close, 0.0001);
        }
    }
    state.counters["ticks_per_s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
// The playback with no strategy: the broker's step, every frame and the
// stream, measured on their own (beside the broker alone above).
void BM_PlaybackWithoutStrategy(benchmark::State& state) {
    pin_to_one_core();
    Setup s(nullptr, 3);
    s.cfg.strategy_request.reset();
    std::uint64_t ticks = 0;
    const std::uint64_t bytes0 = s.sink->bytes;
    for (auto _ : state) {
        auto r = run_command(s);
        if (!r) return state.SkipWithError(r.error().c_str());
        ticks += (*r)["tickCount"].get<std::uint64_t>();
    }
    state.counters["ticks_per_s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
    state.counters["bytes_per_tick"] = static_cast<double>(s.sink->bytes - bytes0) / static_cast<double>(ticks);
}
BENCHMARK(BM_BrokerAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlaybackWithoutStrategy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Strategies written in the language, compiled in the set-up as the
// application compiles them (source to `.tbc`, rustc included) and opened
// as its loader opens the file, then run over the month through the
// tester's command: the empty strategy, the same with one built-in
// indicator declared and nothing read, and the cross of two declared
// averages traded. `vs_empty` is the empty strategy's ticks a CPU second
// over the case's, both from the same run.
struct LanguageCase {
    const char* name;
    const char* source;
};
constexpr LanguageCase kLanguageCases[] = {
    {"empty", "Tick() {\n}\n"},
    {"EMA(10) declared", "Indicator fast = EMA(10);\nTick() {\n}\n"},
    {"SMA(14) declared", "Indicator a = SMA(14);\nTick() {\n}\n"},
    {"RSI(14) declared", "Indicator a = RSI(14);\nTick() {\n}\n"},
    {"Bollinger(20, 2.0) declared", "Indicator a = Bollinger(20, 2.0);\nTick() {\n}\n"},
    {"MACD(12, 26, 9) declared", "Indicator a = MACD(12, 26, 9);\nTick() {\n}\n"},
    {"ATR(14) declared", "Indicator a = ATR(14);\nTick() {\n}\n"},
    {"Stochastic(5, 3, 3) declared", "Indicator a = Stochastic(5, 3, 3);\nTick() {\n}\n"},
    {"EMA(10)/EMA(30) cross", R"(Indicator fast = EMA(10);
Indicator slow = EMA(30);
state {
    bool holding = false;
}
Tick() {
    if (fast.Value > slow.Value && !holding) {
        Trade.Buy(_Symbol, 0.1);
        holding = true;
    } else if (fast.Value < slow.Value && holding) {
        Trade.CloseAll(_Symbol);
        holding = false;
    }
}
)"},
};

void BM_LanguageStrategyMonth(benchmark::State& state) {
    static std::map<std::size_t, std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string>> modules;
    static double empty_rate = 0;
    const auto k = static_cast<std::size_t>(state.range(0));
    const LanguageCase& c = kLanguageCases[k];
    state.SetLabel(c.name);
    auto it = modules.find(k);
    if (it == modules.end()) it = modules.emplace(k, zz::testing::language_strategy(c.source, "zuve_tester_bench_")).first;
    if (!it->second) return state.SkipWithError(it->second.error().c_str());
    const double rate = whole_run(state, kMonthDays, false, {}, {}, *it->second);
    if (k == 0) empty_rate = rate;
    if (rate > 0 && empty_rate > 0) state.counters["vs_empty"] = empty_rate / rate;
}
BENCHMARK(BM_LanguageStrategyMonth)
    ->DenseRange(0, static_cast<int>(std::size(kLanguageCases)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
