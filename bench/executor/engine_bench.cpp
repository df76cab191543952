// Live ticks through a compiled strategy (the engine's hot path: the instance
// look-up, the last bar written into the module, tick, the series read back
// and the strategy_update payload built), beside a native C++ function doing
// the same arithmetic over the same candles. The ratio is the figure.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dsl/rustengine/compiler.hpp"
#include "dsl/rustengine/executor/engine/backtest_strategy.hpp"
#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "records/indicator_requests.hpp"

namespace {

using namespace zz::executor;

// Slot 0 = close * 2 from the start index on.
constexpr std::string_view kWat = R"(
(module
  (memory (export "memory") 1)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param $c i32) (param i32 i32 i32 i32 i32) (param $n i32) (param $s i32)
        (param i32 f64 i32) (param $k i32)
    (local $i i32)
    (local.set $i (local.get $k))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store (i32.add (local.get $s) (i32.shl (i32.add (i32.const 1024) (local.get $i)) (i32.const 3)))
        (f64.mul (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3)))) (f64.const 2)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next))))
  (func (export "exit") (param i32 i32)))
)";

// Builds n flat one-minute bars: all four prices of a bar are equal and rise by 0.0001 from bar to
// bar, so bar 0 stands at 1.1 and bar 499 at 1.1499. Times are in milliseconds, 60,000 apart.
std::vector<Candle> candles(int n) {
    std::vector<Candle> out;
    for (int i = 0; i < n; ++i) {
        const double c = 1.1 + 0.0001 * i;
        out.push_back({1'704'067'200'000 + i * 60'000LL, c, c, c, c, 1});
    }
    return out;
}

// An engine around the hand-written module, with no strategy file involved. The cache and the
// symbols are declared before the engine that is built from them, so they are constructed first
// and destroyed after it; keep that order.
struct Fixture {
    M1Cache cache;
    zz::market::SymbolMetadataRegistry symbols;
    std::unique_ptr<ExecutorEngine> engine;
    StrategyRequest request{.tbc_path = "bench.tbc", .instance_id = "bench__Strategy"};
    Fixture() {
        zz::records::SymbolMetadata s;
        s.symbol = "EURUSD";
        s.digits = 5;
        s.point = 0.00001;
        symbols.put_list({s});
        // Turns the module's text form into wasm bytes. A constructor has no benchmark state to
        // report an error to, so a failure prints the message and ends the program.
        auto bytes = zz::wasm::test::wat(kWat);
        if (!bytes) {
            std::fprintf(stderr, "%s\n", bytes.error().c_str());
            std::abort();
        }
        zz::records::StrategyMetadata meta;
        meta.name = "Bench";
        zz::records::IndicatorMetadata sub;
        zz::records::BufferDisplaySettings b;
        b.name = "Main";
        sub.display_settings.buffers.push_back(b);
        // The strategy and its one sub-indicator get the same buffer list. The sub-indicator's
        // name x and the buffer's name Main are the two parts of the series name x.Main, which the
        // native benchmark writes by hand.
        meta.display_settings.buffers = sub.display_settings.buffers;
        meta.sub_indicators.push_back({.internal_name = "x", .metadata = sub});
        auto loaded = std::make_shared<LoadedStrategy>(LoadedStrategy{meta, *bytes});
        EngineOptions o;
        // Runs posted work at once on the calling thread, so its cost falls inside the timed call
        // and no other thread is needed.
        o.post = [](std::function<void()> f) { f(); };
        engine = std::make_unique<ExecutorEngine>(o, cache, symbols);
        // The path is ignored and the same module is returned for any request, so bench.tbc need
        // not exist. The captured shared pointer keeps the module alive as long as the loader
        // does.
        engine->set_loader([loaded](std::string_view) -> std::expected<std::shared_ptr<const LoadedStrategy>, std::string> {
            return loaded;
        });
    }
};

void BM_StrategyTick(benchmark::State& state) {
    // The benchmark library may call this function several times while it settles on an iteration
    // count. The static fixture is built only once, so later calls meet the same engine.
    static Fixture f;
    const auto bars = candles(static_cast<int>(state.range(0)));
    if (!f.engine->run_strategy("EURUSD", "M1", f.request, bars)) std::abort();  // the full first run
    for (auto _ : state) {
        // The instance id and the bars are the same as in the first run, so each call repeats a
        // tick on the last bar and the history never grows.
        auto r = f.engine->run_strategy("EURUSD", "M1", f.request, bars);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StrategyTick)->Arg(500);

// The same live tick natively: the last bar doubled into the output series,
// and the same payload built from it.
void BM_NativeTick(benchmark::State& state) {
    const auto bars = candles(static_cast<int>(state.range(0)));
    std::vector<double> out(bars.size());
    for (auto _ : state) {
        const std::size_t k = bars.size() - 1;
        // Starts at the last index, so it runs exactly once. With 500 bars it sets out[499] to
        // 1.1499 * 2 = 2.2998. The loop form mirrors the module's tick, which also goes from a
        // start index up to the bar count.
        for (std::size_t i = k; i < bars.size(); ++i) out[i] = bars[i].close * 2;
        // The ordered variant keeps keys in the order they are added, whereas plain nlohmann::json
        // sorts them by name.
        nlohmann::ordered_json payload;
        payload["indicators"] = nlohmann::json::array();
        nlohmann::ordered_json ind;
        // Nested arrays: the outer one lists the series, the inner one holds the values of a
        // series. Here that is one series with a single value, matched by the single time in
        // timestamps.
        ind["series"] = nlohmann::ordered_json::array({nlohmann::ordered_json::array({out[k]})});
        ind["seriesNames"] = nlohmann::ordered_json::array({"x.Main"});
        ind["seriesColors"] = nlohmann::ordered_json::array({""});
        ind["seriesWidths"] = nlohmann::ordered_json::array({0.0});
        ind["seriesStyles"] = nlohmann::ordered_json::array({"solid"});
        ind["seriesDisplayTypes"] = nlohmann::ordered_json::array({"line"});
        ind["seriesArrowCodes"] = nlohmann::ordered_json::array({233});
        ind["isMultiSeries"] = true;
        ind["timestamps"] = nlohmann::ordered_json::array({bars[k].time});
        ind["symbol"] = "EURUSD";
        ind["timeframe"] = "M1";
        ind["indicatorName"] = "Bench";
        ind["instanceId"] = "bench__Strategy";
        ind["lineWidth"] = 1.0;
        ind["lineStyle"] = "solid";
        ind["color"] = "blue";
        payload["indicators"].push_back(std::move(ind));
        // A brace list made up only of pairs that start with a string becomes a JSON object, so
        // this gives named fields and not an array of arrays.
        payload["strategyState"] = nlohmann::ordered_json{{"equity", nlohmann::json::array()}, {"balance", 0.0},
                                                          {"openProfit", 0.0}, {"closedProfit", 0.0},
                                                          {"positionSize", 0.0}, {"isRunning", false},
                                                          {"logs", nlohmann::json::array()}};
        payload["instanceId"] = "bench__Strategy";
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeTick)->Arg(500);

}  // namespace


namespace {

// A strategy in the language compiled by the whole pipeline (arrays, a text
// and state variables on every tick), through a back-test's lean call: the
// cost of the module's own heap on each call.
constexpr const char* kCompiledSource = R"(state { double last = 0; int count = 0; string tag = ""; }
Tick() {
    double prices[] = close();
    int n = len(prices);
    double s = 0;
    for (int i = 0; i < n; i++) { s = s + prices[i]; }
    double xs[] = [s, s / n, prices[n - 1]];
    tag = "mean " + ToString(avg(xs));
    count = count + 1;
    last = s / n;
}
)";

// Compiles the source above in a temporary folder, reads the finished container back and keeps
// only its wasm bytes under the name B. The process id in the folder name keeps two simultaneous
// runs apart. The result is null if compiling or opening fails, and the caller then skips the
// benchmark.
std::shared_ptr<const LoadedStrategy> compiled_strategy() {
    const auto root = std::filesystem::temp_directory_path() / fmt::format("zz_engine_bench_{}", ::getpid());
    std::filesystem::create_directories(root);
    zz::rustengine::CompileEnvironment env;
    env.workspace_root = [root]() -> std::expected<std::string, std::string> { return root.string(); };
    env.temp_dir = root;
    const auto compiler = zz::rustengine::RustCompiler::create();
    // The source is given in memory under a path relative to the workspace root. The container is
    // read below from the same path with the extension tbc.
    auto r = zz::rustengine::compile_to_tbc(compiler, kCompiledSource, "strategies/B.zuve", nullptr, env);
    std::shared_ptr<LoadedStrategy> loaded;
    if (r.success) {
        std::ifstream in(root / "strategies/B.tbc", std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function instead of a vector.
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto opened = zz::rustengine::open_tbc_bytes(zz::rustengine::ContainerKeys{}, bytes)) {
            loaded = std::make_shared<LoadedStrategy>();
            loaded->wasm = std::move(opened->wasm_bytes);
            loaded->metadata.name = "B";
        }
    }
    // Reached on success and on failure alike. The module has been read into memory by now, so
    // nothing returned depends on the folder.
    std::filesystem::remove_all(root);
    return loaded;
}

// Times one back-test call on the compiled module. Its Tick loops over the whole prices array and
// builds a second array and a text, so each call does allocation work as well as arithmetic.
void BM_CompiledStrategyBacktestCall(benchmark::State& state) {
    static Fixture f;
    // Compiled once per process. A null result is kept as well, so a failed compile is not tried
    // again on later calls.
    static const auto module = compiled_strategy();
    if (!module) return state.SkipWithError("needs /usr/bin/rustc with the wasm32 library");
    // Replaces the loader set by the fixture and has to come before the strategy is opened. The
    // lambda can use module without capturing it because module is static.
    f.engine->set_loader([](std::string_view) -> std::expected<std::shared_ptr<const LoadedStrategy>, std::string> {
        return module;
    });
    const StrategyRequest request{.tbc_path = "b.tbc", .instance_id = "chart_tester_0__b"};
    auto opened = f.engine->open_backtest_strategy("EURUSD", "M1", request);
    if (!opened) return state.SkipWithError(opened.error().c_str());
    const auto bars = candles(static_cast<int>(state.range(0)));
    // One call ahead of the loop, so first-call work stays out of the timing and a module that
    // cannot run ends the program here.
    if (!(*opened)->run(bars)) std::abort();
    for (auto _ : state) {
        auto r = (*opened)->run(bars);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
}  // namespace
// The argument is the number of bars handed to every call, here 200.
BENCHMARK(BM_CompiledStrategyBacktestCall)->Arg(200);
