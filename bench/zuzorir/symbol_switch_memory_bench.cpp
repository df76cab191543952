// What one chart switched from symbol to symbol leaves held, through the
// application as the window switches it: a loader of its own for the next
// symbol and the old one released, a five-minute average moved along
// (unregistered from the old symbol, registered on the new one, run in
// full), each symbol's newest candles fetched from the loopback kline server.
// Beside it, the baseline: the same switches between two symbols only.
//
//   held_B_per_switch   bytes live after the last switch less those after
//                       the first few, per switch in between
//   held_B_per_candle   the same per candle of a symbol's history
// Bytes are counted at operator new / delete of this process (the program's
// own containers; what libraries allocate with malloc is not seen).
//
//   build/bench/zz_app_symbol_switch_memory_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "data/chart/loopback_http.hpp"
#include "support/counted_heap.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace {

using namespace zz;
using nlohmann::json;
namespace heap = zz::testing::heap;
constexpr std::int64_t kT0 = 1'700'000'040'000;
constexpr std::int64_t kMin = 60'000;
constexpr int kSwitches = 16;
// Switches before the count starts: what the first ones make once (threads,
// pools, caches of fixed size) is not counted.
constexpr int kWarm = 4;

class CountingSink final : public EventSink {
public:
    void emit(std::string_view name, std::string) override {
        std::lock_guard l(m_);
        ++count_[std::string(name)];
        cv_.notify_all();
    }
    std::size_t count(const std::string& name) {
        std::lock_guard l(m_);
        return count_[name];
    }
    bool wait_count(const std::string& name, std::size_t n) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(300), [&] { return count_[name] >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::size_t> count_;
};

struct Window {
    std::unique_ptr<app::Application> app;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::string base;
    int candles = 0;
    int made = 0;
    std::string loader, shown;

    void call(const std::string& name, json args) {
        auto r = tools::call(app->dispatcher, name, std::move(args), sink);
        if (!r || !r->ok) throw std::runtime_error(name + ": " + (r ? r->json : "no reply"));
    }
    void show(const std::string& symbol) {
        const std::string id = fmt::format("chart-{}", ++made);
        const json config{{"symbol", symbol}, {"interval", "1m"}, {"initial_load_count", 500}, {"page_size", 500},
                          {"trigger_threshold", 20}, {"max_cache_size", 200000}, {"enable_storage", false},
                          {"api_base_url", base}};
        call("rust_chart_data_lazy_loader_create", {{"instanceId", id}, {"config", config}});
        if (!loader.empty()) call("rust_chart_data_lazy_loader_cleanup", {{"instanceId", loader}});
        if (!shown.empty())
            call("dsl_unregister_indicator", {{"symbol", shown}, {"timeframe", "5m"}, {"instanceId", "avg"}});
        loader = id;
        shown = symbol;
        call("dsl_register_indicator", {{"symbol", symbol}, {"timeframe", "5m"},
                                        {"request", {{"tbcPath", "builtin::MA"}, {"instanceId", "avg"},
                                                     {"parameters", {{"period", 20}}}}}});
        const std::size_t batches = sink->count("indicator-batch");
        const std::int64_t to = kT0 + (candles - 1) * kMin;
        call("rust_chart_data_lazy_loader_execute_request",
             {{"instanceId", id}, {"fromMs", kT0}, {"toMs", to}, {"count", candles}, {"dataType", "initial"}});
        if (!sink->wait_count("indicator-batch", batches + 1)) throw std::runtime_error(symbol + ": no indicator batch");
        call("execute_indicator_with_params", {{"tbcPath", "builtin::MA"}, {"instanceId", "avg"},
                                               {"userParameters", {{"period", 20}}}, {"symbol", symbol},
                                               {"timeframe", "5m"}});
    }
};

// `symbols` distinct symbols in turn, kSwitches switches in all.
void run(benchmark::State& state, int symbols) {
    const int candles = static_cast<int>(state.range(0));
    double per_switch = 0;
    for (auto _ : state) {
        zz::testing::EnvScope env;
        zz::testing::LoopbackHttp http;
        http.route("/klines", [](const std::string& target) {
            const double level = 1.0 + static_cast<double>(std::stoi(target.substr(target.find("symbol=S") + 8)));
            return zz::testing::kline_page(target, [level](std::int64_t t) {
                return fmt::format(R"("{0:.4f}","{0:.4f}","{0:.4f}","{0:.4f}","2")",
                                   level + static_cast<double>(t / kMin % 1'000) * 1e-4);
            });
        });
        Window w;
        w.app = app::build_application({env.cwd(), env.root() / "app_state.json"});
        w.base = http.base();
        w.candles = candles;
        std::int64_t warm = 0;
        for (int k = 0; k < kSwitches; ++k) {
            w.show(fmt::format("S{}", k % symbols + 1));
            if (k == kWarm - 1) warm = heap::live();
        }
        per_switch = static_cast<double>(heap::live() - warm) / (kSwitches - kWarm);
        if (!w.app->shutdown()) state.SkipWithError("the application did not shut down");
    }
    state.counters["held_B_per_switch"] = per_switch;
    state.counters["held_B_per_candle"] = per_switch / candles;
}

void BM_SwitchThroughManySymbols(benchmark::State& state) { run(state, kSwitches); }
void BM_SwitchBetweenTwoSymbols(benchmark::State& state) { run(state, 2); }

BENCHMARK(BM_SwitchThroughManySymbols)->Arg(20'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchBetweenTwoSymbols)->Arg(20'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
