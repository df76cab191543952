// What the application keeps of the symbols one chart has shown, through the
// built application against a loopback kline server. The chart is switched
// through many symbols as the window switches it: a loader of its own for
// the next symbol and the old one released, its indicator moved along
// (unregistered from the old symbol, registered on the new one and run in
// full). Bytes are counted at this binary's operator new / delete (its tests
// run one after another, so nothing else allocates meanwhile).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/chart/loopback_http.hpp"
#include "dsl/rustengine/executor/engine/candles.hpp"
#include "dsl/rustengine/executor/service/engine_service.hpp"
#include "support/counted_heap.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/chart_wiring.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
namespace heap = zz::testing::heap;

constexpr std::int64_t kT0 = 1'700'000'040'000;  // a whole minute
constexpr std::int64_t kMin = 60'000;
constexpr int kCandles = 3'000;
constexpr std::int64_t kTo = kT0 + (kCandles - 1) * kMin;

// The server's bar of a symbol at a minute: each symbol at a price level of
// its own (its number), each minute a step of its own.
std::string close_text(int symbol, std::int64_t t) {
    return fmt::format("{:.4f}", 1.0 + symbol + static_cast<double>(t / kMin % 1'000) * 1e-4);
}
double close_at(int symbol, std::int64_t t) { return std::stod(close_text(symbol, t)); }
int symbol_number(const std::string& target) {
    const auto at = target.find("symbol=S");
    return std::stoi(target.substr(at + 8));
}
std::string symbol_name(int k) { return fmt::format("S{}", k); }

// Counts the events by name and keeps the last payload of each: a sink that
// kept them all would itself grow with every switch.
class CountingSink final : public EventSink {
public:
    void emit(std::string_view name, std::string payload) override {
        std::lock_guard l(m_);
        auto& e = seen_[std::string(name)];
        ++e.count;
        e.last = std::move(payload);
        cv_.notify_all();
    }
    std::size_t count(const std::string& name) {
        std::lock_guard l(m_);
        return seen_[name].count;
    }
    // Waits until the event came `n` times in all.
    bool wait_count(const std::string& name, std::size_t n) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(120), [&] { return seen_[name].count >= n; });
    }
    std::string last(const std::string& name) {
        std::lock_guard l(m_);
        return seen_[name].last;
    }

private:
    struct Seen {
        std::size_t count = 0;
        std::string last;
    };
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Seen> seen_;
};

// Where two candle lists part, in words; empty when they are equal.
std::string first_difference(const std::vector<records::Candle>& got, const std::vector<records::Candle>& want) {
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i]))
            return fmt::format("candle {} is {} {} where the server has {} {}", i, got[i].time, got[i].close,
                               want[i].time, want[i].close);
    if (got.size() != want.size()) return fmt::format("{} candles where the server has {}", got.size(), want.size());
    return "";
}

struct Window {
    explicit Window(std::unique_ptr<Application> a) : app(std::move(a)) {}
    std::unique_ptr<Application> app;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::string base;
    int made = 0;
    std::string loader;
    std::string shown;

    json call(const std::string& name, json args) {
        auto r = tools::call(app->dispatcher, name, std::move(args), sink);
        EXPECT_TRUE(r && r->ok) << name << ": " << (r ? r->json : "no reply");
        return r && r->ok ? json::parse(r->json) : json();
    }
    json indicator_request() const {
        return {{"tbcPath", "builtin::MA"}, {"instanceId", "avg"}, {"parameters", {{"period", 20}}}};
    }
    // The chart shows `symbol` from now on, as the window switches it.
    void show(const std::string& symbol) {
        const std::string id = fmt::format("chart-{}", ++made);
        const json config{{"symbol", symbol}, {"interval", "1m"}, {"initial_load_count", 500}, {"page_size", 500},
                          {"trigger_threshold", 20}, {"max_cache_size", 100000}, {"enable_storage", false},
                          {"api_base_url", base}};
        call("rust_chart_data_lazy_loader_create", {{"instanceId", id}, {"config", config}});
        if (!loader.empty()) call("rust_chart_data_lazy_loader_cleanup", {{"instanceId", loader}});
        if (!shown.empty())
            call("dsl_unregister_indicator", {{"symbol", shown}, {"timeframe", "5m"}, {"instanceId", "avg"}});
        loader = id;
        shown = symbol;
        call("dsl_register_indicator", {{"symbol", symbol}, {"timeframe", "5m"}, {"request", indicator_request()}});
        const std::size_t batches = sink->count("indicator-batch");
        call("rust_chart_data_lazy_loader_execute_request",
             {{"instanceId", id}, {"fromMs", kT0}, {"toMs", kTo}, {"count", kCandles}, {"dataType", "initial"}});
        // The batch the merge starts, then the window's own full run.
        EXPECT_TRUE(sink->wait_count("indicator-batch", batches + 1)) << symbol << ": no indicator batch";
        call("execute_indicator_with_params", {{"tbcPath", "builtin::MA"}, {"instanceId", "avg"},
                                               {"userParameters", {{"period", 20}}}, {"symbol", symbol},
                                               {"timeframe", "5m"}});
    }
};

// The kline server: each symbol's candles flat at a close the test computes.
void serve_klines(zz::testing::LoopbackHttp& http) {
    http.route("/klines", [](const std::string& target) {
        const int k = symbol_number(target);
        return zz::testing::kline_page(target, [k](std::int64_t t) {
            return fmt::format(R"("{0}","{0}","{0}","{0}","2")", close_text(k, t));
        });
    });
}

// After the first few switches, more switches hold no more bytes: what
// belonged to the symbols no chart, strategy or indicator shows any more is
// let go. Switching back to the first symbol shows it as on its first
// opening: its newest candles, as the server serves them, then the live
// candle; an indicator started on it then runs over exactly those candles.
TEST(SymbolSwitchHeld, SwitchingThroughSymbolsHoldsWhatTheOpenChartShowsOnly) {
    zz::testing::EnvScope env;
    zz::testing::LoopbackHttp http;
    serve_klines(http);
    Window w(build_application({env.cwd(), env.root() / "app_state.json"}));
    ASSERT_TRUE(w.app->failed_registrations.empty());
    w.base = http.base();

    // What one symbol's one-minute candles take in the executors' store alone.
    const auto one_symbol = static_cast<std::int64_t>(kCandles * sizeof(records::Candle));
    constexpr int kWarm = 3, kSymbols = 15;
    std::int64_t warm = 0;
    for (int k = 1; k <= kSymbols; ++k) {
        w.show(symbol_name(k));
        if (k == kWarm) warm = heap::live();
    }
    // What the switched-away symbols held is let go by work that runs
    // beside the commands; on a busy machine it may still be under way.
    std::int64_t grown = heap::live() - warm;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         grown >= one_symbol && std::chrono::steady_clock::now() < until; grown = heap::live() - warm)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LT(grown, one_symbol) << "held " << grown << " bytes more after " << kSymbols - kWarm
                                 << " more symbols switched through; one symbol's candles are " << one_symbol;
    // The symbols left behind have no candles with the executors any more.
    for (int k = 1; k < kSymbols; ++k)
        EXPECT_FALSE(executor::process_m1_cache().get(symbol_name(k))) << symbol_name(k) << " is still held";

    // Back to the first symbol: its history as the server has it.
    const std::string first = symbol_name(1);
    w.show(first);
    std::vector<records::Candle> served;
    for (std::int64_t t = kT0; t <= kTo; t += kMin) {
        const double c = close_at(1, t);
        served.push_back({t, c, c, c, c, 2});
    }
    auto held = executor::process_m1_cache().get(first);
    ASSERT_TRUE(held);
    EXPECT_EQ(first_difference(*held, served), "") << first << "'s candles are not the server's";
    // The live candle after the newest one: a price in the next minute opens it.
    w.app->state->lock()->is_connected->set(true);
    const std::size_t updates = w.sink->count("chart_data_updated");
    const double live = close_at(1, kTo) + 0.5;
    push_chart_live_price(*w.app->state, first, kTo + kMin + 500, live);
    ASSERT_TRUE(w.sink->wait_count("chart_data_updated", updates + 1));
    const json update = json::parse(w.sink->last("chart_data_updated"));
    EXPECT_EQ(update["update_type"], "new_candle") << update.dump();
    ASSERT_EQ(update["candles"].size(), 1u) << update.dump();
    EXPECT_EQ(update["candles"][0]["timestamp"], kTo + kMin);
    EXPECT_EQ(update["candles"][0]["close"], live);
    held = executor::process_m1_cache().get(first);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), served.size() + 1);
    EXPECT_EQ(held->back().time, kTo + kMin);
    EXPECT_EQ(held->back().close, live);

    // An indicator started now reads the same minutes: its five-minute bars
    // are the server's candles (and the live one) folded.
    const json r = w.call("execute_indicator_with_params",
                          {{"tbcPath", "builtin::MA"}, {"instanceId", "later"}, {"userParameters", {{"period", 20}}},
                           {"symbol", first}, {"timeframe", "5m"}});
    std::vector<records::Candle> minutes = served;
    minutes.push_back({kTo + kMin, live, live, live, live, 0});
    std::vector<std::int64_t> fives;
    for (const auto& c : executor::aggregate_candles(minutes, 5)) fives.push_back(c.time);
    ASSERT_TRUE(r.is_object());
    std::vector<std::int64_t> times;
    for (const auto& t : r["timestamps"]) times.push_back(t.get<std::int64_t>());
    times.resize(std::min(times.size(), fives.size()));
    EXPECT_EQ(times, fives);
    EXPECT_TRUE(w.app->shutdown());
}

// A chart released from a symbol lets its candles go only once nothing else
// uses them: another chart showing it, an indicator or a strategy running on
// it. When that one goes too, so do the candles, and a strategy started on
// the symbol then has none until a chart loads them again.
TEST(SymbolSwitchHeld, CandlesStayWhileAnotherChartIndicatorOrStrategyUsesThem) {
    zz::testing::EnvScope env;
    zz::testing::LoopbackHttp http;
    serve_klines(http);
    Window w(build_application({env.cwd(), env.root() / "app_state.json"}));
    ASSERT_TRUE(w.app->failed_registrations.empty());
    w.base = http.base();
    auto engine = w.app->state->lock()->engine;
    ASSERT_TRUE(engine);
    const auto strategy = [](const std::string& id) {
        executor::StrategyRequest r;
        r.tbc_path = "flip.tbc";
        r.instance_id = id;
        return r;
    };

    struct Case {
        const char* user;
        // Starts using the symbol / stops using it.
        std::function<void(const std::string& symbol)> start, stop;
    };
    const std::vector<Case> cases = {
        {"another chart",
         [&](const std::string& s) {
             const json config{{"symbol", s}, {"interval", "1m"}, {"initial_load_count", 500}, {"page_size", 500},
                               {"trigger_threshold", 20}, {"max_cache_size", 100000}, {"enable_storage", false},
                               {"api_base_url", w.base}};
             w.call("rust_chart_data_lazy_loader_create", {{"instanceId", "other-" + s}, {"config", config}});
         },
         [&](const std::string& s) { w.call("rust_chart_data_lazy_loader_cleanup", {{"instanceId", "other-" + s}}); }},
        {"an indicator",
         [&](const std::string& s) {
             w.call("dsl_register_indicator", {{"symbol", s}, {"timeframe", "1h"},
                                               {"request", {{"tbcPath", "builtin::MA"}, {"instanceId", "kept-" + s},
                                                            {"parameters", {{"period", 5}}}}}});
         },
         [&](const std::string& s) {
             w.call("dsl_unregister_indicator", {{"symbol", s}, {"timeframe", "1h"}, {"instanceId", "kept-" + s}});
         }},
        {"a strategy",
         [&](const std::string& s) { ASSERT_TRUE(engine->executor().register_strategy(s, "15m", strategy("run-" + s), false)); },
         [&](const std::string& s) {
             w.call("dsl_unregister_strategy", {{"symbol", s}, {"timeframe", "15m"}, {"instanceId", "run-" + s}});
         }},
    };
    int k = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        const std::string used = symbol_name(++k);
        w.show(used);
        c.start(used);
        w.show(symbol_name(++k));
        auto held = executor::process_m1_cache().get(used);
        ASSERT_TRUE(held) << used << "'s candles went while " << c.user << " uses them";
        EXPECT_EQ(held->size(), static_cast<std::size_t>(kCandles));
        c.stop(used);
        EXPECT_FALSE(executor::process_m1_cache().get(used)) << used << "'s candles stayed after " << c.user << " went";
        EXPECT_FALSE(engine->executor().has_minute_candles(used));
    }

    // A loader switched to another symbol in place leaves the old one as a
    // released loader does; the indicator gone first, the chart still keeps it.
    const std::string old = symbol_name(++k);
    w.show(old);
    w.call("dsl_unregister_indicator", {{"symbol", old}, {"timeframe", "5m"}, {"instanceId", "avg"}});
    EXPECT_TRUE(executor::process_m1_cache().get(old)) << old << "'s candles went while its chart shows them";
    w.call("rust_chart_data_lazy_loader_sync_state", {{"instanceId", w.loader}, {"active", true}, {"symbol", symbol_name(++k)}});
    EXPECT_FALSE(executor::process_m1_cache().get(old)) << old << "'s candles stayed after its chart moved on";
    EXPECT_TRUE(w.app->shutdown());
}

}  // namespace
}  // namespace zz::app
