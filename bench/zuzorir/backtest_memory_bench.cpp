// What a back-test holds for each candle of its period, through the
// application as the window runs one: the chart's one-minute loader open
// with its newest candles shown and cached, the run's history paged from the
// loopback kline server through that loader and the candle cache, every
// batch acknowledged through request_more_ticks, and once it has answered,
// the page's save of what it shows (save_backtest_state with the whole
// result, as the page's message text, the state file written). Beside it,
// the baseline: the tester's command alone over the same candles held in
// memory.
//
// Each figure sets a short period beside a long one, so what a run holds
// whatever its length (the application, the strategy's module) drops out:
//   peak_B_per_candle      most bytes live at once during the run
//   retained_B_per_candle  bytes still live once the run has answered (and,
//                          through the application, its result is saved)
//   message_MB, state_file_MB  the long run's save: the page's message text
//                          and the state file written
// The strategy is the tests' hand-written "flip" module, or (the Language
// cases) a strategy written in the language and compiled in the set-up as the
// window compiles it: the empty one, or the moving-average cross the window's
// pace tool runs (tools/day/PaceCross.zv: EMA 10 over EMA 30, two built-in
// indicators declared).
// Bytes are counted at operator new / delete of this process (the program's
// own containers; what libraries allocate with malloc is not seen), and the
// resident-set high-water mark (reset before each run) is shown beside them:
// it counts what the allocator kept of earlier runs too, so it compares
// only between benchmarks run each in a process of its own.
//
//   build/bench/zz_app_backtest_memory_bench --benchmark_filter=MonthThroughApplication
//   build/bench/zz_app_backtest_memory_bench --benchmark_filter=MonthTesterAlone
//   build/bench/zz_app_backtest_memory_bench --benchmark_filter='^BM_YearThroughApplication/'   (a year: half a minute)
//   build/bench/zz_app_backtest_memory_bench --benchmark_filter=LanguageYearThroughApplication/1   (the cross)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/invoke_helpers.hpp"
#include "data/chart/loopback_http.hpp"
#include "dsl/rustengine/build_dir.hpp"
#include "dsl/rustengine/compiler.hpp"
#include "dsl/rustengine/container_keys.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "dsl/rustengine/toolchain.hpp"
#include "records/json/core.hpp"
#include "runtime/runtime.hpp"
#include "support/counted_heap.hpp"
#include "support/env_scope.hpp"
#include "support/language_module.hpp"
#include "tester/commands.hpp"
#include "tester/engine.hpp"
// The tests' flip strategy and memory history (their header asserts with GoogleTest).
#include <gtest/gtest.h>
#include "tester/support.hpp"
#include "zuzorir/application.hpp"

namespace {

using namespace zz;
using nlohmann::json;
namespace heap = zz::testing::heap;
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kDay = 86'400'000;
// The period ends at the start of this day (2024-06-01 00:00 UTC); the
// chart shows the newest candles before "now", after the period.
constexpr std::int64_t kPeriodEnd = 1'717'200'000'000;
constexpr const char* kLoader = "rust_lazy_loader_BTCUSDT_1m";

double mid_at(std::int64_t t) { return 60'000 + 300 * std::sin(static_cast<double>(t / kMin) * 0.013); }

// One kline row after its open time, in the exchange's twelve fields.
std::string kline_fields(std::int64_t t) {
    const double mid = mid_at(t), wiggle = 20 * std::cos(static_cast<double>(t / kMin));
    return fmt::format(R"("{:.2f}","{:.2f}","{:.2f}","{:.2f}","12.5",{},"750000.0",120,"6.2","372000.0","0")", mid,
                       mid + 30 + std::fabs(wiggle), mid - 30 - std::fabs(wiggle), mid + wiggle, t + kMin - 1);
}

// The same candles as the server answers them, for the baseline.
std::vector<records::Candle> candles_of(std::int64_t from, std::int64_t to) {
    std::vector<records::Candle> out;
    for (std::int64_t t = from; t <= to; t += kMin) {
        const double mid = mid_at(t), wiggle = 20 * std::cos(static_cast<double>(t / kMin));
        const auto two = [](double v) { return std::round(v * 100) / 100; };
        out.push_back({t, two(mid), two(mid + 30 + std::fabs(wiggle)), two(mid - 30 - std::fabs(wiggle)),
                       two(mid + wiggle), 12.5});
    }
    return out;
}

std::int64_t resident_peak_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
    return 0;
}
void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Acknowledges each batch through request_more_ticks from a thread of its
// own, as the page answers a batch once it has read it: at once, or `pace`
// after the one before, as the window's page takes them in.
class Acknowledger final : public EventSink {
public:
    explicit Acknowledger(commands::Dispatcher& d, std::chrono::milliseconds pace = {}) : d_(d), pace_(pace) {
        worker_ = std::jthread([this](std::stop_token stop) {
            for (;;) {
                std::string id;
                {
                    std::unique_lock l(m_);
                    cv_.wait(l, stop, [&] { return !ids_.empty(); });
                    if (ids_.empty()) return;
                    id = std::move(ids_.front());
                    ids_.pop_front();
                }
                if (pace_.count()) std::this_thread::sleep_for(pace_);
                commands::Invocation inv;
                inv.command = "request_more_ticks";
                inv.payload = json{{"id", id}};
                inv.origin = std::string(commands::kInternalOrigin);
                inv.responder = [](commands::Reply) {};
                (void)d_.invoke_handler(std::move(inv));
            }
        });
    }
    ~Acknowledger() override {
        worker_.request_stop();
        worker_.join();
    }
    void emit(std::string_view name, std::string payload) override {
        if (name != "backtest_simulation_batch") return;
        const auto start = payload.find(':') + 2;
        std::lock_guard l(m_);
        ids_.emplace_back(payload.substr(start, payload.find('"', start) - start));
        cv_.notify_all();
    }

private:
    commands::Dispatcher& d_;
    const std::chrono::milliseconds pace_;
    std::mutex m_;
    std::condition_variable_any cv_;
    std::deque<std::string> ids_;
    std::jthread worker_;
};

std::expected<commands::Reply, std::string> call(commands::Dispatcher& d, const std::string& name, json args,
                                                 const AppHandle& sink) {
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto future = promise->get_future();
    commands::Invocation inv;
    inv.command = name;
    inv.payload = std::move(args);
    inv.app = sink;
    inv.origin = std::string(commands::kInternalOrigin);
    inv.responder = [promise](commands::Reply r) { promise->set_value(std::move(r)); };
    if (!d.invoke_handler(std::move(inv))) return std::unexpected(name + " is not a command");
    auto r = future.get();
    if (!r.ok) return std::unexpected(fmt::format("{}: {}", name, r.json));
    return r;
}

// The run's configuration as the window's back-test panel sends it.
records::BacktestConfig run_config(const std::string& id, int days, const std::string& module = "flip.tbc") {
    records::BacktestConfig c;
    c.backtest_id = id;
    c.symbol = "BTCUSDT";
    c.timeframe = "M1";
    c.start_time = kPeriodEnd - days * kDay;
    c.end_time = kPeriodEnd - kMin;
    c.spread_model = records::spread_model::Fixed{0.01};
    c.initial_balance = 10'000;
    c.leverage = 100;
    c.strategy_request =
        records::BatchIndicatorRequest{.tbc_path = module, .instance_id = "chart_tester_0__" + id};
    return c;
}

struct Held {
    double peak = 0, retained = 0, resident_peak = 0;
    std::uint64_t candles = 0;
    // The message's text and the state file the save wrote (through the
    // application only).
    double message = 0, state_file = 0;
};

std::expected<std::vector<std::uint8_t>, std::string> flip_module() {
    auto wasm = wasm::test::wat(tester::test::kFlipWat);
    if (!wasm) return std::unexpected(wasm.error());
    records::TbcBytecode bc;
    bc.wasm_bytes = *wasm;
    records::StrategyMetadata meta;
    meta.name = "Flip";
    bc.metadata = records::module_metadata::Strategy{meta};
    auto sealed = rustengine::seal_tbc_bytecode(rustengine::ContainerKeys{}, bc);
    if (!sealed) return std::unexpected(sealed.error());
    return *sealed;
}

// A strategy's source compiled as the window's editor compiles it: the
// sealed module file's bytes.
std::expected<std::vector<std::uint8_t>, std::string> language_module(std::string_view source) {
    return zz::testing::language_module(source, "zuve_memory_bench_");
}

std::string pace_cross_source() {
    std::ifstream in(ZZ_PACE_CROSS_SOURCE);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Module = std::expected<std::vector<std::uint8_t>, std::string>;

// At most `max` of a curve's points, evenly taken, the last kept: the page
// keeps its extremes instead, the count is what matters here.
json thinned(const json& points, std::size_t max) {
    if (!points.is_array() || points.size() <= max) return points;
    json out = json::array();
    const std::size_t step = (points.size() + max - 1) / max;
    for (std::size_t i = 0; i < points.size(); i += step) out.push_back(points[i]);
    if (out.back() != points.back()) out.push_back(points.back());
    return out;
}

// The message text the back-test page sends once a run has answered: its
// state with the whole result (every trade, the equity curve drawn at 2,000
// points) and the run's last 3,000 bars.
std::string page_save_message(const std::string& answer, int days) {
    json result = json::parse(answer);
    if (result.contains("equityCurve")) result["equityCurve"] = thinned(result["equityCurve"], 2000);
    json candles = json::array();
    const std::int64_t from = std::max(kPeriodEnd - days * kDay, kPeriodEnd - 3000 * kMin);
    for (const auto& c : candles_of(from, kPeriodEnd - kMin))
        candles.push_back({{"time", c.time}, {"open", c.open},   {"high", c.high},
                           {"low", c.low},        {"close", c.close}, {"volume", c.volume}});
    json settings = records::to_json_value(run_config("page", days, "strategy.tbc"));
    json summary{{"result", std::move(result)}, {"candles", std::move(candles)}, {"phase", "done"}, {"note", ""},
                 {"symbol", "BTCUSDT"},         {"minutes", 1},                  {"parameters", json::array()}};
    json state{{"config", {{"settings", std::move(settings)}}},
               {"strategy_code", nullptr},
               {"active_bottom_tab", nullptr},
               {"active_top_tab", "backtest"},
               {"results_summary", std::move(summary)},
               {"last_updated", 1}};
    return json{{"cmd", "save_backtest_state"}, {"args", {{"state", std::move(state)}}}}.dump();
}

// When the file was last replaced (none: never).
std::optional<std::filesystem::file_time_type> written_at(const std::filesystem::path& file) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return t;
}

// The message handed over as the window's bridge takes it (its text read,
// then let go), answered, and the state file it starts written. The
// application runs work of its own all along (the runtime is never idle),
// so the save's end is the file replaced and the runtime back to the tasks
// it ran before. Gives the file's size.
std::expected<double, std::string> save_as_page(commands::Dispatcher& d, std::string message, const AppHandle& sink,
                                              const std::filesystem::path& state_file) {
    auto parsed = records::json::json_value_from_slice(message);
    message = {};
    if (!parsed) return std::unexpected(parsed.error());
    json args = std::move((*parsed)["args"]);
    parsed = {};
    const auto was = written_at(state_file);
    const std::size_t running = runtime::pending_tasks();
    if (auto r = call(d, "save_backtest_state", std::move(args), sink); !r) return std::unexpected(r.error());
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (written_at(state_file) == was || runtime::pending_tasks() > running) {
        if (std::chrono::steady_clock::now() > bound)
            return std::unexpected(fmt::format("the state's save did not end: the file {}, {} tasks running ({} before)",
                                               written_at(state_file) == was ? "not written" : "written",
                                               runtime::pending_tasks(), running));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(state_file, ec);
    return ec ? 0.0 : static_cast<double>(size);
}

// A run of `days` through the application, in an application of its own.
std::expected<Held, std::string> through_application(const Module& module, int days,
                                                     std::chrono::milliseconds pace = {}) {
    if (!module) return std::unexpected(module.error());
    zz::testing::EnvScope env;
    zz::testing::LoopbackHttp http(true);
    http.route("/klines", [](const std::string& target) { return zz::testing::kline_page(target, kline_fields); });
    auto app = app::build_application({env.cwd(), env.root() / "app_state.json"});
    if (!app->failed_registrations.empty()) return std::unexpected(std::string("registrations failed"));
    auto root = data::get_workspace_root();
    if (!root) return std::unexpected(root.error());
    std::filesystem::create_directories(*root);
    if (auto w = rustengine::write_tbc_file(*root / "strategy.tbc", *module); !w) return std::unexpected(w.error());
    auto sink = std::make_shared<Acknowledger>(app->dispatcher, pace);
    const json loader{{"symbol", "BTCUSDT"},   {"interval", "1m"},         {"initial_load_count", 500},
                      {"page_size", 500},      {"trigger_threshold", 20},  {"max_cache_size", 100000},
                      {"enable_storage", true}, {"api_base_url", http.base()}};
    if (auto r = call(app->dispatcher, "rust_chart_data_lazy_loader_create", {{"instanceId", kLoader}, {"config", loader}},
                      sink);
        !r)
        return std::unexpected(r.error());
    // The chart first shows (and caches) its newest candles.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() / kMin * kMin;
    if (auto r = call(app->dispatcher, "rust_chart_data_lazy_loader_execute_request",
                      {{"instanceId", kLoader}, {"fromMs", now - 499 * kMin}, {"toMs", now}, {"count", 500},
                       {"dataType", "initial"}},
                      sink);
        !r)
        return std::unexpected(r.error());

    Held out;
    malloc_trim(0);
    reset_resident_peak();
    const std::int64_t before = heap::live();
    heap::reset_peak();
    const std::string id = fmt::format("app{}", days);
    auto r = call(app->dispatcher, "run_backtest",
                  {{"config", records::to_json_value(run_config(id, days, "strategy.tbc"))}, {"strategy_code", ""}}, sink);
    if (!r) return std::unexpected(r.error());
    const double run_peak = static_cast<double>(heap::peak() - before);
    // Read (and let go) before the bytes still held are counted: the figure
    // is the application's, not this reading's.
    out.candles = json::parse(r->json).value("candlesProcessed", std::uint64_t{0});
    // The page then saves what it shows; its own making of the message is
    // not the application's, the message's text is (the page hands it over).
    std::string message = page_save_message(r->json, days);
    out.message = static_cast<double>(message.size());
    // The answer's own text (trades, equity) is what the caller asked for.
    r = {};
    heap::reset_peak();
    auto saved = save_as_page(app->dispatcher, std::move(message), sink, env.root() / "app_state.json");
    if (!saved) return std::unexpected(saved.error());
    out.state_file = *saved;
    out.peak = std::max(run_peak, static_cast<double>(heap::peak() - before));
    out.resident_peak = static_cast<double>(resident_peak_kb()) * 1024;
    out.retained = static_cast<double>(heap::live() - before);
    app->dispatcher.close();
    (void)app->shutdown();
    return out;
}

// The same run through the tester's command alone, its history a list in
// memory (left out of the figures) answering each page at once.
std::expected<Held, std::string> tester_alone(int days) {
    static const auto module = [] {
        std::shared_ptr<executor::LoadedStrategy> m;
        auto wasm = wasm::test::wat(tester::test::kFlipWat);
        if (!wasm) return m;
        m = std::make_shared<executor::LoadedStrategy>();
        m->metadata.name = "Flip";
        m->wasm = std::move(*wasm);
        return m;
    }();
    if (!module) return std::unexpected(std::string("needs /usr/bin/wat2wasm"));
    const auto cfg = run_config(fmt::format("alone{}", days), days);
    // The history the tester asks for: the period and its warm-up.
    auto history = std::make_shared<tester::test::MemoryHistory>(
        candles_of(cfg.start_time - 30'000'000 / kMin * kMin, cfg.end_time));
    commands::Dispatcher d;
    d.manage(commands::test_support::placeholder_state());
    auto ctx = std::make_shared<tester::TesterContext>();
    ctx->history = [history](const std::string&) -> std::shared_ptr<tester::HistorySource> { return history; };
    ctx->strategy_loader =
        [](std::string_view) -> std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string> {
        return module;
    };
    ctx->symbols = std::make_shared<market::SymbolMetadataRegistry>();
    if (!tester::register_tester_commands(d, ctx)) return std::unexpected(std::string("not registered"));
    auto sink = std::make_shared<Acknowledger>(d);
    ctx->app = [sink]() -> AppHandle { return sink; };

    Held out;
    malloc_trim(0);
    reset_resident_peak();
    const std::int64_t before = heap::live();
    heap::reset_peak();
    auto r = call(d, "run_backtest", {{"config", records::to_json_value(cfg)}, {"strategy_code", ""}}, sink);
    if (!r) return std::unexpected(r.error());
    out.peak = static_cast<double>(heap::peak() - before);
    out.resident_peak = static_cast<double>(resident_peak_kb()) * 1024;
    out.candles = json::parse(r->json).value("candlesProcessed", std::uint64_t{0});
    r = {};
    out.retained = static_cast<double>(heap::live() - before);
    d.close();
    return out;
}

void per_candle(benchmark::State& state, const std::function<std::expected<Held, std::string>(int)>& run, int short_days,
                int long_days) {
    Held a, b;
    for (auto _ : state) {
        auto s = run(short_days);
        if (!s) return state.SkipWithError(s.error().c_str());
        auto l = run(long_days);
        if (!l) return state.SkipWithError(l.error().c_str());
        a = *s;
        b = *l;
    }
    const double n = static_cast<double>(b.candles) - static_cast<double>(a.candles);
    if (n <= 0) return state.SkipWithError("the long period replayed no more candles than the short one");
    state.counters["candles"] = static_cast<double>(b.candles);
    state.counters["peak_B_per_candle"] = (b.peak - a.peak) / n;
    state.counters["retained_B_per_candle"] = (b.retained - a.retained) / n;
    state.counters["peak_MB"] = b.peak / 1e6;
    state.counters["short_peak_MB"] = a.peak / 1e6;
    state.counters["resident_peak_MB"] = b.resident_peak / 1e6;
    state.counters["short_resident_peak_MB"] = a.resident_peak / 1e6;
    if (b.state_file > 0) {
        state.counters["message_MB"] = b.message / 1e6;
        state.counters["state_file_MB"] = b.state_file / 1e6;
    }
}

std::expected<Held, std::string> flip_through_application(int days) {
    static const auto module = flip_module();
    return through_application(module, days);
}

void BM_MonthThroughApplication(benchmark::State& state) { per_candle(state, flip_through_application, 1, 30); }
void BM_MonthTesterAlone_Baseline(benchmark::State& state) { per_candle(state, tester_alone, 1, 30); }
void BM_YearThroughApplication(benchmark::State& state) { per_candle(state, flip_through_application, 1, 365); }
// The window's two strategies of its pace tool, compiled from their source:
// 0 the empty one, 1 the cross. The page takes a batch every kPagePace, as
// the window's did in that tool's year (about 1,200 batches of a thousand
// frames in 15 s): a run that outpaces it fills its frame buffer, as there.
constexpr std::chrono::milliseconds kPagePace{13};
void BM_LanguageYearThroughApplication(benchmark::State& state) {
    const bool cross = state.range(0) == 1;
    state.SetLabel(cross ? "EMA(10)/EMA(30) cross" : "empty");
    static const Module empty = language_module("Tick() {\n}\n");
    static const Module pace_cross = [] {
        const std::string source = pace_cross_source();
        if (source.empty()) return Module(std::unexpected(std::string("cannot read " ZZ_PACE_CROSS_SOURCE)));
        return language_module(source);
    }();
    const Module& module = cross ? pace_cross : empty;
    per_candle(state, [&](int days) { return through_application(module, days, kPagePace); }, 1, 365);
}
void BM_YearTesterAlone_Baseline(benchmark::State& state) { per_candle(state, tester_alone, 1, 365); }
BENCHMARK(BM_MonthThroughApplication)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_MonthTesterAlone_Baseline)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_YearThroughApplication)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_YearTesterAlone_Baseline)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LanguageYearThroughApplication)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
