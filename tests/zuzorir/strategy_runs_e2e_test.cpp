// Strategies in the language compiled and back-tested through the whole
// application, with the request the window sends (no parameter values),
// against a loopback kline server: what they print is what their source
// says, and a strategy that cannot go on says why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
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

// The order and position members answer for the run's own records: each
// pending order's kind and side against the language's constants, a loop
// over the orders guarded by Order.SetIndex that ends past the last one, the
// volume-weighted open price of two buys of different volumes and prices,
// and the back-test flag.
TEST_F(StrategyRuns, OrderAndPositionMembersAnswerForTheRun) {
    compile("Book", R"(state {
    int ticks = 0;
}
Tick() {
    if (!Env.IsWarmup()) {
        ticks = ticks + 1;
        if (ticks == 1) {
            Trade.BuyLimit(_Symbol, 0.1, Symbol.Bid() - 50);
            Trade.SellLimit(_Symbol, 0.2, Symbol.Ask() + 50);
            Trade.BuyStop(_Symbol, 0.3, Symbol.Ask() + 50);
            Trade.SellStop(_Symbol, 0.4, Symbol.Bid() - 50);
            Trade.Buy(_Symbol, 0.1);
        }
        if (ticks == 90) {
            Trade.Buy(_Symbol, 0.3);
        }
        if (ticks == 120) {
            int i = 0;
            while (Order.SetIndex(i)) {
                string kind = "none";
                if (Order.Type() == OrderType.BuyLimit) { kind = "BuyLimit"; }
                if (Order.Type() == OrderType.SellLimit) { kind = "SellLimit"; }
                if (Order.Type() == OrderType.BuyStop) { kind = "BuyStop"; }
                if (Order.Type() == OrderType.SellStop) { kind = "SellStop"; }
                string side = "none";
                if (Order.Side() == Side.Buy) { side = "Buy"; }
                if (Order.Side() == Side.Sell) { side = "Sell"; }
                Print("order " + ToString(Order.Volume()) + " " + kind + " " + side);
                i = i + 1;
            }
            Print("orders " + ToString(i));
            if (Order.SetIndex(-1)) { Print("before the first true"); } else { Print("before the first false"); }
            Print("avg " + ToString(Position.AvgOpenPrice(_Symbol)));
            if (Env.IsBacktest()) { Print("backtest true"); } else { Print("backtest false"); }
        }
    }
}
)");
    if (HasFatalFailure()) return;
    const std::int64_t start = kStart0 + 30 * kMinute;
    auto [ok, result] = call("run_backtest", window_request("book", "Book", start, start + 2 * kMinute));
    ASSERT_TRUE(ok) << result.dump();
    std::vector<std::string> lines;
    for (const auto& [t, msg] : printed("book")) lines.push_back(msg);

    // The two buys, closed at the end, with their volumes and open prices.
    const json& trades = result["trades"];
    ASSERT_EQ(trades.size(), 2u) << result.dump();
    double volume = 0, weighted = 0;
    for (const auto& t : trades) {
        volume += t["size"].get<double>();
        weighted += t["size"].get<double>() * t["entryPrice"].get<double>();
    }
    ASSERT_NE(trades[0]["entryPrice"], trades[1]["entryPrice"]) << "the two buys opened at one price";
    const std::vector<std::string> want = {
        "order 0.10000 BuyLimit Buy",
        "order 0.20000 SellLimit Sell",
        "order 0.30000 BuyStop Buy",
        "order 0.40000 SellStop Sell",
        "orders 4",
        "before the first false",
        fmt::format("avg {:.5f}", weighted / volume),
        "backtest true",
    };
    EXPECT_EQ(lines, want);
}

// The warm-up run over the bars before the start is told apart by
// Env.IsWarmup: a strategy that places its order once, waiting for the
// replay, trades; what the warm-up printed, and the order it was refused,
// reach the run's log marked as the warm-up's; and its clock is the last
// warm-up candle's, not the machine's.
TEST_F(StrategyRuns, TheWarmUpIsToldApartAndSaysWhatItDid) {
    compile("Once", R"(state {
    bool placed = false;
}
Tick() {
    if (Env.IsWarmup()) {
        Print("warm-up " + ToString(Time.Hour()) + ":" + ToString(Time.Minute()) + " " + ToString(Time.Server()));
        if (Env.IsBacktest()) { Print("warm-up in a back-test"); }
        Trade.Buy(_Symbol, 0.2);
        return;
    }
    if (!placed) {
        placed = true;
        Trade.Buy(_Symbol, 0.1);
    }
}
)");
    if (HasFatalFailure()) return;
    const std::int64_t start = kStart0 + 30 * kMinute;
    auto [ok, result] = call("run_backtest", window_request("once", "Once", start, start + 2 * kMinute));
    ASSERT_TRUE(ok) << result.dump();
    const json& trades = result["trades"];
    ASSERT_EQ(trades.size(), 1u) << result.dump();
    EXPECT_EQ(trades[0]["size"], 0.1);
    EXPECT_TRUE(printed("once").empty()) << "the replay printed";

    std::vector<std::string> told;
    for (const auto& l : sink->of("strategy-log"))
        if (l.value("instance_id", "") == "chart_tester_0__once" && l.value("msg", "").starts_with("Warm-up: "))
            told.push_back(l["msg"]);
    // The last warm-up candle opens a minute before the start.
    const std::int64_t last = start - kMinute, s = last / 1000;
    const std::vector<std::string> want = {
        fmt::format("Warm-up: warm-up {}:{} {:02}:{:02}:{:02}", s / 3600 % 24, s / 60 % 60, s / 3600 % 24, s / 60 % 60,
                    s % 60),
        "Warm-up: warm-up in a back-test",
        "Warm-up: Order refused (BTCUSDT Market): the warm-up before the back-test's start places no orders",
    };
    EXPECT_EQ(told, want);
}

// A line of a built-in indicator read at a bar offset mixes with numbers
// written out, whole or not, in every place a number goes: each form prints
// what the test computes from the candles the replay is built on.
TEST_F(StrategyRuns, IndicatorValuesMixWithWrittenNumbers) {
    struct Form {
        const char* name;
        const char* code;  // sets r_<name>
        std::function<std::string(double sma)> expect;
    };
    // A number is printed with five decimals: "~" and the exact value.
    const auto num = [](double v) { return fmt::format("~{:.17g}", v); };
    const auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
    const std::vector<Form> forms = {
        {"gt", "bool r_gt = avg.Value(1) > 100;", [&](double a) { return yes(a > 100); }},
        {"gtf", "bool r_gtf = avg.Value(1) > 100.0;", [&](double a) { return yes(a > 100.0); }},
        {"le", "bool r_le = 100 <= bands.Middle(1);", [&](double a) { return yes(100 <= a); }},
        {"eq", "bool r_eq = avg.Value(1) != 0;", [&](double a) { return yes(a != 0); }},
        {"mul", "double r_mul = avg.Value(1) * 2;", [&](double a) { return num(a * 2); }},
        {"add", "double r_add = avg.Value(1) + 1;", [&](double a) { return num(a + 1); }},
        {"sub", "double r_sub = 100 - bands.Middle(1);", [&](double a) { return num(100 - a); }},
        {"div", "double r_div = avg.Value(1) / 4;", [&](double a) { return num(a / 4); }},
        {"mod", "double r_mod = avg.Value(1) % 3;", [&](double a) { return num(std::fmod(a, 3)); }},
        {"whole", "int r_whole = avg.Value(1) * 10;", [&](double a) { return fmt::format("{}", static_cast<int>(a * 10)); }},
        {"chain", "double r_chain = (avg.Value(1) - 100) * 3 + 0.5;", [&](double a) { return num((a - 100) * 3 + 0.5); }},
        {"if", "int r_if = 0;\n    if (avg.Value(1) > 100) { r_if = 1; }", [&](double a) { return fmt::format("{}", a > 100 ? 1 : 0); }},
        {"while", "int r_while = 0;\n    while (avg.Value(1) > 100 && r_while < 3) { r_while = r_while + 1; }",
         [&](double a) { return fmt::format("{}", a > 100 ? 3 : 0); }},
        {"truth", "bool r_truth = false;\n    if (avg.Value(1)) { r_truth = true; }", [&](double a) { return yes(a != 0); }},
        {"text", "string r_text = ToString(avg.Value(1) * 2);", [&](double a) { return num(a * 2); }},
    };
    std::string tick;
    for (const auto& f : forms)
        tick += fmt::format("    {}\n    Print(\"{} \" + {});\n", f.code, f.name,
                            std::string_view(f.code).starts_with("string") ? fmt::format("r_{}", f.name)
                                                                           : fmt::format("ToString(r_{})", f.name));
    compile("Mixes", "Indicator avg = SMA(3);\nIndicator bands = Bollinger(3, 2.0);\nTick() {\n" + tick + "}\n");
    if (HasFatalFailure()) return;
    const std::int64_t start = kStart0 + 30 * kMinute;
    auto [ok, result] = call("run_backtest", window_request("mixes", "Mixes", start, start + 6 * kMinute));
    ASSERT_TRUE(ok) << result.dump();
    // The close of the one-minute bar that opens at `t`, as the server wrote it.
    const auto close_at = [](std::int64_t t) {
        return std::stod(fmt::format("{:.6f}", 100 + 2 * std::sin(static_cast<double>(t / kMinute) * 0.7) + 0.3));
    };
    const auto lines = printed("mixes");
    ASSERT_EQ(lines.size() % forms.size(), 0u) << "a tick printed only some of its lines";
    ASSERT_FALSE(lines.empty()) << "the strategy printed nothing";
    std::set<std::string> answers;  // every form's answer over the run: both sides of 100 are seen
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const auto& [t, msg] = lines[k];
        const Form& f = forms[k % forms.size()];
        const std::int64_t last_closed = t / kMinute * kMinute - kMinute;
        const double sma = (close_at(last_closed) + close_at(last_closed - kMinute) + close_at(last_closed - 2 * kMinute)) / 3;
        const std::string name = msg.substr(0, msg.find(' '));
        ASSERT_EQ(name, f.name) << "line " << k << ": " << msg;
        const std::string got = msg.substr(msg.find(' ') + 1), want = f.expect(sma);
        if (want.starts_with("~"))
            EXPECT_NEAR(std::stod(got), std::stod(want.substr(1)), 0.51e-5) << f.name << " at " << t << ": " << msg;
        else
            EXPECT_EQ(got, want) << f.name << " at " << t << " (the average of three closes is " << sma << ")";
        answers.insert(std::string(f.name) + " " + got);
    }
    EXPECT_TRUE(answers.count("gt true") && answers.count("gt false")) << "the replay never crossed 100";
}

// The machine's zone for the length of a test: TZ as POSIX writes it.
struct LocalZone {
    std::optional<std::string> before;
    explicit LocalZone(const char* tz) {
        if (const char* v = std::getenv("TZ")) before = v;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (before) ::setenv("TZ", before->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
};

// Whether a tick opens its bar, whether its time of day lies in a range,
// and the moment in UTC and on the machine's clock, against the replayed
// ticks; a function declared after Tick asks as well as Tick does.
TEST_F(StrategyRuns, TimeMembersAnswerFromTheReplayedTicks) {
    LocalZone zone("ZZT-5:30");  // half past five hours ahead of UTC
    compile("Session", R"(Tick() {
    Print("n " + ToString(Time.IsNewBar()) + " " + ToString(fresh()));
    Print("r " + ToString(Time.InRange("22:56", "23:01")) + " " + ToString(Time.InRange("23:00", "22:58:30")) + " " +
          ToString(Time.InRange("10:00:00", "10:00")));
    Print("u " + ToString(Time.UTC()) + " " + ToString(Time.Server()) + " " + ToString(Time.Local()));
}
bool fresh() {
    return Time.IsNewBar();
}
)");
    if (HasFatalFailure()) return;
    // 22:54 to 23:03 UTC: the range crosses the hour and midnight's wrap is met.
    const std::int64_t start = kStart0 + 40 * kMinute;
    auto [ok, result] = call("run_backtest", window_request("session", "Session", start, start + 9 * kMinute));
    ASSERT_TRUE(ok) << result.dump();
    const auto frames = sink->frames("session");
    ASSERT_GT(frames.size(), 9u);
    const auto hms = [](std::int64_t ms) {
        const std::int64_t s = ms / 1000;
        return fmt::format("{:02}:{:02}:{:02}", s / 3600 % 24, s / 60 % 60, s % 60);
    };
    const auto yes = [](bool b) { return b ? "true" : "false"; };
    const auto day_second = [](std::int64_t h, std::int64_t m, std::int64_t s) { return h * 3600 + m * 60 + s; };
    std::optional<std::int64_t> previous_bar;
    std::size_t new_bars = 0, in_first = 0, in_wrapped = 0;
    for (const auto& f : frames) {
        const std::int64_t t = f["timestamp"].get<std::int64_t>();
        std::map<std::string, std::string> said;
        for (const auto& l : f["logs"]) {
            const std::string msg = l["msg"];
            said[msg.substr(0, 1)] = msg;
        }
        const std::int64_t bar = t / kMinute * kMinute, sec = t / 1000 % 86400;
        const bool opens = !previous_bar || *previous_bar != bar;
        previous_bar = bar;
        new_bars += opens;
        const bool first = sec >= day_second(22, 56, 0) && sec < day_second(23, 1, 0);
        const bool wrapped = sec >= day_second(23, 0, 0) || sec < day_second(22, 58, 30);
        in_first += first;
        in_wrapped += wrapped;
        EXPECT_EQ(said["n"], fmt::format("n {0} {0}", yes(opens))) << t;
        EXPECT_EQ(said["r"], fmt::format("r {} {} false", yes(first), yes(wrapped))) << t;
        EXPECT_EQ(said["u"], fmt::format("u {} {} {}", hms(t), hms(t), hms(t + (5 * 60 + 30) * kMinute))) << t;
    }
    EXPECT_EQ(new_bars, 10u) << "the replay covers ten bars";
    EXPECT_TRUE(in_first > 0 && in_first < frames.size() && in_wrapped > 0 && in_wrapped < frames.size());

    // A range written as no time of day fails the call in words.
    compile("BadRange", "Tick() {\n    bool open = Time.InRange(\"9am\", \"17:00\");\n    Print(\"open\");\n}\n");
    if (HasFatalFailure()) return;
    auto [bad_ok, bad] = call("run_backtest", window_request("badrange", "BadRange", start, start + kMinute));
    ASSERT_FALSE(bad_ok) << bad.dump();
    EXPECT_NE(bad.value("StrategyError", "").find("Time.InRange at line 2, column 10: \"9am\" is not a time of day"),
              std::string::npos)
        << bad.dump();
}

// A session by name has no hours to answer with: the checker refuses it
// at its name, and says what to write instead.
TEST_F(StrategyRuns, NamedSessionsAreRefusedInWords) {
    for (const char* member : {"InSession", "SessionStart", "SessionEnd"}) {
        SCOPED_TRACE(member);
        const std::string use = std::string(member) == "InSession" ? "bool" : "datetime";
        auto [ok, built] = call("dsl_compile_and_save_rust_code",
                                {{"source", fmt::format("Tick() {{\n    {} x = Time.{}(\"London\");\n}}\n", use, member)},
                                 {"filePath", fmt::format("strategies/Named{}.zv", member)}});
        ASSERT_TRUE(ok) << built.dump();
        EXPECT_FALSE(built.value("success", true));
        ASSERT_EQ(built["errors"].size(), 1u) << built.dump(2);
        const json& e = built["errors"][0];
        EXPECT_NE(e["message"].get<std::string>().find(fmt::format(
                      "Time.{} cannot be answered: sessions have no names here. Write the session's hours in UTC "
                      "instead, as Time.InRange(\"08:00\", \"16:30\")",
                      member)),
                  std::string::npos)
            << e.dump();
        EXPECT_EQ(e["location"]["line"], 2) << e.dump();
        EXPECT_EQ(e["location"]["column"], static_cast<int>(use.size()) + 15) << e.dump();
    }
}

}  // namespace
}  // namespace zz::app
