// Strategies in the language compiled and back-tested through the whole
// application, with the request the window sends (no parameter values),
// against a loopback kline server: what they print is what their source
// says, and a strategy that cannot go on says why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/chart/loopback_http.hpp"
#include "records/indicator_requests.hpp"
#include "support/env_scope.hpp"
#include "tester/support.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/script_support.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;
using zz::testing::LoopbackHttp;

constexpr std::int64_t kStart0 = 1'700'000'040'000;  // 2023-11-14 22:14 UTC, a Tuesday
constexpr std::int64_t kMinute = 60'000;
constexpr const char* kLoader = "rust_lazy_loader_BTCUSDT_1m";

bool have_rustc() {
    return std::filesystem::exists("/usr/bin/rustc") && std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown");
}

// Records every event and answers each back-test batch as the page does.
class PageSink final : public EventSink {
public:
    void emit(std::string_view name, std::string payload) override {
        json j = json::parse(payload, nullptr, false);
        if (name == "backtest_simulation_batch" && side && j.is_object())
            side->post("request_more_ticks", {{"id", j.value("backtest_id", "")}});
        std::lock_guard l(m_);
        events_.emplace_back(std::string(name), std::move(j));
        cv_.notify_all();
    }
    // Waits until `pred` holds for some event of the name.
    bool wait_for(std::string_view name, const std::function<bool(const json&)>& pred,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, limit, [&] {
            for (const auto& [n, p] : events_)
                if (n == name && pred(p)) return true;
            return false;
        });
    }
    std::vector<json> of(std::string_view name) {
        std::lock_guard l(m_);
        std::vector<json> out;
        for (const auto& [n, p] : events_)
            if (n == name) out.push_back(p);
        return out;
    }
    // The frames of one run, in order.
    std::vector<json> frames(const std::string& id) {
        std::vector<json> out;
        for (const auto& b : of("backtest_simulation_batch"))
            if (b.value("backtest_id", "") == id)
                for (const auto& f : b["ticks"]) out.push_back(f);
        return out;
    }
    SideCaller* side = nullptr;

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, json>> events_;
};

struct StrategyRuns : ::testing::Test {
    EnvScope env;
    LoopbackHttp http;
    std::unique_ptr<Application> app;
    std::shared_ptr<PageSink> sink = std::make_shared<PageSink>();
    std::unique_ptr<SideCaller> side;

    void SetUp() override {
        if (!have_rustc()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
        http.route("/klines", [](const std::string& target) {
            return zz::testing::kline_page(target, [](std::int64_t t) {
                const double mid = 100 + 2 * std::sin(static_cast<double>(t / kMinute) * 0.7);
                return fmt::format(R"("{:.6f}","{:.6f}","{:.6f}","{:.6f}","10")", mid, mid + 0.6, mid - 0.5, mid + 0.3);
            });
        });
        app = build_application({env.cwd(), env.root() / "app_state.json"});
        ASSERT_TRUE(app->failed_registrations.empty());
        side = std::make_unique<SideCaller>(app->dispatcher, sink);
        sink->side = side.get();
        const json loader{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 200}, {"page_size", 200},
                          {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                          {"api_base_url", http.base()}};
        call("rust_chart_data_lazy_loader_create", {{"instanceId", kLoader}, {"config", loader}});
        call("rust_chart_data_lazy_loader_execute_request", {{"instanceId", kLoader}, {"fromMs", kStart0},
                                                             {"toMs", kStart0 + 199 * kMinute}, {"count", 200},
                                                             {"dataType", "initial"}});
        ASSERT_TRUE(sink->wait_for("chart_data_updated", [](const json&) { return true; }));
    }
    void TearDown() override {
        if (app) {
            EXPECT_TRUE(app->shutdown(std::chrono::seconds(60)));
        }
        if (sink) sink->side = nullptr;
        side.reset();
    }

    // A command's reply: ok and its value, or not ok and its error.
    std::pair<bool, json> call(const char* name, json args) {
        auto r = tools::call(app->dispatcher, name, std::move(args), sink);
        if (!r) return {false, json("no reply")};
        json v = json::parse(r->json, nullptr, false);
        if (!r->ok && v.is_string()) {
            json inner = json::parse(v.get<std::string>(), nullptr, false);
            if (!inner.is_discarded()) v = inner;
        }
        return {r->ok, v};
    }
    void compile(const std::string& name, const std::string& source) {
        auto [ok, built] = call("dsl_compile_and_save_rust_code",
                                {{"source", source}, {"filePath", fmt::format("strategies/{}.zv", name)}});
        ASSERT_TRUE(ok && built.value("success", false)) << built.dump(2);
    }
    // The run_backtest arguments the window sends for a compiled strategy:
    // its module, an instance id and no parameter values.
    json window_request(const std::string& id, const std::string& name, std::int64_t from, std::int64_t to) {
        auto c = tester::test::config(id, from, to);
        c.symbol = "BTCUSDT";
        c.spread_model = records::spread_model::Fixed{0.01};
        c.strategy_request = records::BatchIndicatorRequest{.tbc_path = fmt::format("strategies/{}.tbc", name),
                                                            .instance_id = fmt::format("chart_tester_0__{}", id)};
        json config = records::to_json_value(c);
        config["strategy_request"]["parameters"] = json::object();
        return {{"config", config}, {"strategy_code", ""}};
    }
    // The strategy's printed lines of every frame, each with its frame's time.
    std::vector<std::pair<std::int64_t, std::string>> printed(const std::string& id) {
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const auto& f : sink->frames(id))
            for (const auto& l : f["logs"])
                if (l.value("source", "") == "Print") out.emplace_back(f["timestamp"].get<std::int64_t>(), l["msg"]);
        return out;
    }
};

// Every parameter kind takes its declared default when the request gives no
// value: an enum's default is its own member, not the enum's first.
TEST_F(StrategyRuns, DeclaredDefaultsApplyWhenTheRequestGivesNone) {
    compile("Defaults", R"(enum Side { LongOnly = 1, ShortOnly = 2, Both = 3 }
parameters {
    Side side = Side.Both;
    Side first = Side.LongOnly;
    int count = 7;
    double ratio = 2.5;
    bool on = true;
    bool off = false;
    string tag = "abc";
}
Tick() {
    if (side == Side.Both) { Print("side Both"); }
    if (side == Side.LongOnly) { Print("side LongOnly"); }
    if (side == Side.ShortOnly) { Print("side ShortOnly"); }
    if (first == Side.LongOnly) { Print("first LongOnly"); }
    Print("count " + ToString(count));
    Print("ratio " + ToString(ratio));
    if (on) { Print("on true"); } else { Print("on false"); }
    if (off) { Print("off true"); } else { Print("off false"); }
    Print("tag " + tag);
}
)");
    if (HasFatalFailure()) return;
    const std::int64_t start = kStart0 + 30 * kMinute;
    auto [ok, result] = call("run_backtest", window_request("defaults", "Defaults", start, start + 2 * kMinute));
    ASSERT_TRUE(ok) << result.dump();
    const auto lines = printed("defaults");
    ASSERT_FALSE(lines.empty()) << "the strategy printed nothing";
    std::map<std::string, std::string> seen;  // first word -> the first line with it
    for (const auto& [t, msg] : lines) seen.emplace(msg.substr(0, msg.find(' ')), msg);
    const std::pair<const char*, const char*> cases[] = {
        {"side", "side Both"}, {"first", "first LongOnly"}, {"count", "count 7"}, {"ratio", "ratio 2.50000"},
        {"on", "on true"},     {"off", "off false"},        {"tag", "tag abc"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(seen[name], want) << name;
}


// The time members read the moment of the tick being replayed: its parts,
// its bar's open and close, and they change as the replay crosses an hour.
TEST_F(StrategyRuns, TimeIsTheReplayedTick) {
    compile("Clock", R"(Tick() {
    int h = Time.Hour();
    int m = Time.Minute();
    int s = Time.Second();
    int w = Time.DayOfWeek();
    int y = Time.Year();
    int mo = Time.Month();
    int d = Time.Day();
    int left = Time.ToNextBar();
    int since = Time.SinceBarOpen();
    Print("t " + ToString(y) + " " + ToString(mo) + " " + ToString(d) + " " + ToString(w) + " " + ToString(h) + " " +
          ToString(m) + " " + ToString(s) + " " + ToString(since) + " " + ToString(left));
    Print("b " + ToString(Time.BarOpen()) + " " + ToString(Time.BarClose()) + " " + ToString(Time.Server()));
}
)");
    if (HasFatalFailure()) return;
    // 22:54 to 23:03 UTC: the hour turns during the replay.
    const std::int64_t start = kStart0 + 40 * kMinute;
    auto [ok, result] = call("run_backtest", window_request("clock", "Clock", start, start + 9 * kMinute));
    ASSERT_TRUE(ok) << result.dump();
    const auto frames = sink->frames("clock");
    ASSERT_FALSE(frames.empty());
    const auto hms = [](std::int64_t ms) {
        const std::int64_t s = ms / 1000;
        return fmt::format("{:02}:{:02}:{:02}", s / 3600 % 24, s / 60 % 60, s % 60);
    };
    std::set<std::int64_t> hours;
    for (const auto& f : frames) {
        const std::int64_t t = f["timestamp"].get<std::int64_t>();
        std::string tline, bline;
        for (const auto& l : f["logs"]) {
            const std::string msg = l["msg"];
            if (msg.starts_with("t ")) tline = msg;
            if (msg.starts_with("b ")) bline = msg;
        }
        ASSERT_FALSE(tline.empty()) << "no time printed at " << t << ": " << f["logs"].dump();
        const std::int64_t s = t / 1000, days = s / 86400;
        const std::int64_t open = t / kMinute * kMinute;
        // 2023-11-14 is day 19675 of the epoch; the replay stays in that day or the next.
        const int day = days == 19675 ? 14 : 15;
        EXPECT_EQ(tline, fmt::format("t 2023 11 {} {} {} {} {} {} {}", day, (days + 4) % 7, s / 3600 % 24, s / 60 % 60,
                                     s % 60, (t - open) / 1000, (open + kMinute - t + 999) / 1000))
            << t;
        EXPECT_EQ(bline, fmt::format("b {} {} {}", hms(open), hms(open + kMinute), hms(t))) << t;
        hours.insert(s / 3600 % 24);
    }
    EXPECT_EQ(hours, (std::set<std::int64_t>{22, 23}));
}


// From its 31st tick the strategy never returns. A cancel stops it at once
// while another run goes on; left alone, its run ends at the call's time
// limit with the reason.
TEST_F(StrategyRuns, RunawayStrategyIsStoppedAndOthersGoOn) {
    compile("Runaway", R"(state {
    int ticks = 0;
}
Tick() {
    ticks = ticks + 1;
    if (ticks > 30) {
        int i = 0;
        while (i >= 0) {
            i = i + 1;
            if (i > 1000000) { i = 0; }
        }
    }
}
)");
    compile("Steady", "Tick() {\n    Print(\"steady \" + ToString(Symbol.Bid()));\n}\n");
    if (HasFatalFailure()) return;
    const std::int64_t start = kStart0 + 30 * kMinute;
    auto runaway = std::async(std::launch::async, [&] {
        return call("run_backtest", window_request("runaway", "Runaway", start, start + 59 * kMinute));
    });
    ASSERT_TRUE(sink->wait_for("backtest_initial_data",
                               [](const json& p) { return p.value("backtest_id", "") == "runaway"; }));
    auto steady = std::async(std::launch::async, [&] {
        return call("run_backtest", window_request("steady", "Steady", start, start + 19 * kMinute));
    });
    // The other run replays while the first is stuck in its loop.
    ASSERT_TRUE(sink->wait_for("backtest_simulation_batch",
                               [](const json& p) { return p.value("backtest_id", "") == "steady"; }));
    const auto asked = std::chrono::steady_clock::now();
    auto [cancelled, cancel_reply] = call("cancel_backtest", {{"backtest_id", "runaway"}});
    EXPECT_TRUE(cancelled) << cancel_reply.dump();
    ASSERT_EQ(runaway.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the cancel did not stop the run";
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    auto [ok, result] = runaway.get();
    ASSERT_TRUE(ok) << result.dump();
    EXPECT_TRUE(result["cancelled"].get<bool>());
    EXPECT_LE(result["tickCount"].get<int>(), 31);
    EXPECT_EQ(result["candlesProcessed"], 1);

    auto [steady_ok, steady_result] = steady.get();
    ASSERT_TRUE(steady_ok) << steady_result.dump();
    EXPECT_EQ(steady_result["tickCount"], 20 * 60);
    EXPECT_EQ(printed("steady").size(), 20u * 60);

    // Not cancelled: the run ends by itself at the first call that overran,
    // and says why.
    auto [left_ok, left] = call("run_backtest", window_request("left", "Runaway", start, start + 59 * kMinute));
    ASSERT_FALSE(left_ok);
    const std::string why = left.value("StrategyError", "");
    EXPECT_TRUE(why.starts_with("The strategy was stopped: one call took longer than its time limit")) << left.dump();
}


// A whole number divided by zero, or its remainder, fails the strategy in
// words that say where, instead of going on with a value.
TEST_F(StrategyRuns, WholeNumberDivisionByZeroFailsInWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"Quotient", "int q = ten / zero;"},
        {"Remainder", "int q = ten % zero;"},
    };
    const std::int64_t start = kStart0 + 30 * kMinute;
    for (const auto& [name, line] : cases) {
        SCOPED_TRACE(name);
        compile(name, fmt::format("Tick() {{\n    int zero = Position.Count(_Symbol);\n    int ten = 10;\n    {}\n"
                                  "    Print(\"q \" + ToString(q));\n}}\n",
                                  line));
        if (HasFatalFailure()) return;
        const std::string id = std::string(name) == "Quotient" ? "quotient" : "remainder";
        auto [ok, result] = call("run_backtest", window_request(id, name, start, start + 2 * kMinute));
        ASSERT_FALSE(ok) << "the run succeeded: " << result.dump();
        const std::string why = result.value("StrategyError", "");
        EXPECT_NE(why.find("Division by zero at line 4, column 9"), std::string::npos) << result.dump();
        EXPECT_TRUE(printed(id).empty());
    }
}

// The program's own functions named like built-in indicators are its own.
TEST_F(StrategyRuns, OwnFunctionsShadowBuiltInIndicatorNames) {
    compile("Own", R"(double sma(double a, double b) {
    return a * 10 + b;
}
double ema(double a, double b) {
    return a - b;
}
Tick() {
    Print("own " + ToString(sma(8, 1)) + " " + ToString(ema(8, 1)));
}
)");
    if (HasFatalFailure()) return;
    const std::int64_t start = kStart0 + 30 * kMinute;
    auto [ok, result] = call("run_backtest", window_request("own", "Own", start, start + kMinute));
    ASSERT_TRUE(ok) << result.dump();
    const auto lines = printed("own");
    ASSERT_FALSE(lines.empty());
    for (const auto& [t, msg] : lines) EXPECT_EQ(msg, "own 81.00000 7.00000") << t;
}

}  // namespace
}  // namespace zz::app
