// Every program the checker accepts compiles and instantiates under the
// linker of its kind. Where one does not, the checker or the generator is
// wrong. Programs build in parallel, a few rustc at a time.
#include <gtest/gtest.h>

#include <future>

#include "dsl/rustengine/generator/modules.hpp"
#include "dsl/rustengine/generator/helpers.hpp"
#include "dsl/rustengine/generator/wasm_harness.hpp"

namespace zz::codegen::testing {
namespace {

// The strategy flag does not affect checking or generating. It picks the linker and the set of
// exports the finished module must have, so it has to agree with the blocks in the source: Tick
// for a strategy, calculate for an indicator.
struct Program {
  const char* what;
  bool strategy;
  std::string source;
};

// Built once, on the first call, and returned by reference. The test relies on the order staying
// fixed, because it finds the program for a built module again by index.
const std::vector<Program>& corpus() {
  static const std::vector<Program> p = {
      {"strategy: every trading and market family", true, R"(parameters {
    double lots = 0.1;
    int magic = 3;
    string note = "n";
    bool enabled = true;
    datetime since = 0;
}
state {
    int n = -2;
    double last = 0;
    string s = "";
}
Tick() {
    if (!enabled) { return; }
    n = n + 1;
    double bid = Symbol.Bid();
    double ask = Symbol.Ask("EURUSD");
    int digits = Symbol.Digits();
    double mid = Symbol.Mid();
    string base = Symbol.Base();
    double pips = Symbol.ToPips(0.001);
    double vol = Symbol.NormalizeVolume(0.123);
    if (Position.Count() == 0 && Position.Exists("EURUSD", magic, 0) == false) {
        Trade.Buy("EURUSD", lots, bid - 0.01, ask + 0.01, note, magic);
    }
    Trade.Sell("EURUSD", lots);
    Trade.BuyLimit("EURUSD", lots, bid - 0.01);
    Trade.SellStop("EURUSD", lots, bid - 0.02);
    Trade.Close(12);
    Trade.Modify(12, "EURUSD", 1.0, 2.0);
    Trade.CloseAll("EURUSD");
    Trade.CancelAll("EURUSD");
    double profit = Position.Profit();
    string sym = Position.Symbol();
    double op = Order.Price();
    double dp = Deal.Profit();
    string dc = Deal.Comment();
    double balance = Account.Balance();
    int leverage = Account.Leverage();
    string currency = Account.Currency();
    last = balance + profit + op + dp + mid + pips + vol;
    s = sym + base + dc + currency;
    Print(s);
}
)"},
      {"strategy: statements, structs with methods, enums, arrays, try", true, R"(enum Mode { Fast = 1, Slow = 2 }
struct Acc {
    double total = 0;
    int count = 0;
    function double mean() { return this.count == 0 ? 0 : this.total / this.count; }
}
state {
    int runs = 0;
    bool flag = false;
}
double twice(double x) { return x * 2; }
Init {
    runs = 0;
}
Tick() {
    Acc a = Acc { total: 0, count: 0 };
    double xs[] = [1, 2, 3];
    for (int i = 0; i < 3; i++) {
        a.total += xs[i];
        a.count += 1;
    }
    int k = 0;
    while (k < 5) { k++; if (k == 2) { continue; } if (k == 4) { break; } }
    if (k == 4) { runs += 2; } else if (k == 1) { runs += 1; } else { runs -= 1; }
    try {
        if (a.mean() > 10) { throw "big"; }
    } catch (string e) {
        Print(e);
    } finally {
        runs += 1;
    }
    int m = Mode.Slow;
    flag = m == 2 && twice(a.mean()) > 0;
    Print(ToString(a.mean()));
}
Exit {
    Print("bye");
}
)"},
      {"strategy: a proxy with a body and a struct result", true, R"(struct Band {
    double up = 0;
    double down = 0;
}
state {
    int seen = 0;
}
bands.calculate {
    return Band { up: close(0) + 1, down: close(0) - 1 };
}
Tick() {
    seen += 1;
    double u = bands.up;
}
)"},
      {"strategy: proxy fields read in another case, environment truths", true, R"(struct Band {
    double Upper = 0;
    double Lower = 0;
}
state {
    double seen = 0;
    bool live = false;
}
bands.calculate {
    return Band { Upper: close(0) + 1, Lower: close(0) - 1 };
}
Tick() {
    seen = bands.upper - bands.LOWER;
    bool bt = Env.IsBacktest();
    bool open = Time.InRange("09:00", "17:00");
    live = Env.IsLive() && !bt && open;
}
)"},
      {"strategy: history lists and tickets by filter", true, R"(Tick() {
    auto deals = History.Deals(0, 100);
    auto orders = History.Orders(0, 100, 7, "EURUSD");
    int t = Order.Ticket("EURUSD", 3, 0);
    int u = Deal.Ticket("EURUSD");
    int q = Order.Ticket();
    Print(ToString(t + u + q));
}
)"},
      {"strategy: sub-indicator bridge", true, R"(Tick() {
    double r = Native.RSI(close(), 14);
    Native.Source("ema");
    Native.Bind("fast");
    Custom.Source("mine.zuve");
    Custom.Bind("p1");
    Print(ToString(r));
}
)"},
      {"indicator: state, enums, functions, init and exit", false, R"(parameters {
    int fast = 10;
    double scale = 1.5;
    string label = "x";
    bool on = true;
}
enum Mode { Simple = 1, Weighted = 2 }
state {
    int bars_seen = 0;
    bool toggled = false;
    string text = "";
    double acc = -1.5;
}
double average(double a, double b) { return (a + b) / 2; }
Init {
    bars_seen = 0;
}
calculate {
    double sum = 0;
    for (int i = 0; i < fast; i++) { sum += close(i); }
    bars_seen += 1;
    toggled = !toggled;
    text = label;
    int mode = Mode.Weighted;
    double mid = average(high(0), low(0)) * scale;
    return mode == 2 ? mid : sum / fast;
}
Exit {
    Print(text);
}
)"},
      {"indicator: colour and timeframe parameters", false, R"(parameters {
    color shade = "red";
    timeframe frame = "H1";
}
state {
    color seen;
    timeframe last;
}
calculate {
    seen = shade;
    last = frame;
    return close(0);
}
)"},
      {"strategy: hostile texts", true, R"(parameters {
    string note = "end */ start /* \" \\ ";
}
Tick() {
    string s = "say \"hi\" back\\slash */ /* // ";
    Trade.Buy("EURUSD", 0.1, 0, 0, s + note);
    Print("line\nbreak\ttab");
}
)"},
      {"indicator: time, math, text and array namespaces", false, R"(calculate {
    double a = Math.Abs(-2) + Math.Sqrt(4) + Math.Pow(2, 3);
    string s = "abc";
    int l = String.Len(s);
    bool has = String.Contains(s, "b");
    double xs[] = [3, 1, 2];
    double m = Array.Max(xs);
    bool nb = Time.IsNewBar();
    int h = Time.Hour();
    Print(s);
    return a + l + m + h;
}
)"},
  };
  return p;
}

// Runs in three passes: check and generate all programs, build them in batches, then instantiate
// each module. A program that fails to check or generate ends the test before any rustc is
// started, so the cheap failures show first.
TEST(Corpus, CheckedProgramsCompileAndInstantiate) {
  if (!wasm_toolchain_present()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
  // Filled in corpus order with one entry per program, so sources[k], built[k] and corpus()[k] all
  // belong to the same program.
  std::vector<std::string> sources;
  for (const auto& p : corpus()) {
    // The checker's refusal is a test failure here, not a skipped case, and the message joins its
    // findings with any front end error, since either one can leave the result empty.
    auto c = semantic::testing::check_text(p.source);
    ASSERT_TRUE(c.result.has_value()) << p.what << "\n" << semantic::testing::messages(c) << c.front_end_error;
    auto text = generate_rust_source(*c.result, false);
    ASSERT_TRUE(text) << p.what << ": " << text.error();
    sources.push_back(*text);
  }
  // Three builds at a time: the machine is shared.
  std::vector<std::expected<std::vector<std::uint8_t>, std::string>> built(sources.size());
  // The ten programs give batches starting at 0, 3, 6 and 9, the last holding a single program.
  // std::min keeps that short batch from reading past the end.
  for (std::size_t start = 0; start < sources.size(); start += 3) {
    std::vector<std::future<std::expected<std::vector<std::uint8_t>, std::string>>> jobs;
    // launch::async forces a thread for each build; the default policy could defer the work until
    // get() and run the builds one after another. k is captured by value because the loop changes
    // it while the jobs run, whereas sources is only read and can be shared by reference.
    for (std::size_t k = start; k < std::min(start + 3, sources.size()); ++k)
      jobs.push_back(std::async(std::launch::async, [&, k] { return build_wasm_module(sources[k], "corpus"); }));
    // get() blocks until its build is done, so the next batch cannot start before this one has
    // finished. Only this thread writes to built, so no lock is needed.
    for (std::size_t k = start; k < std::min(start + 3, sources.size()); ++k) built[k] = jobs[k - start].get();
  }
  // Instantiation runs on one thread after all builds are done. A failed build was kept as an
  // error value in built, and it is reported here together with the name of its program.
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const auto& p = corpus()[k];
    ASSERT_TRUE(built[k]) << p.what << "\n" << built[k].error();
    auto module = wasm::wasm_engine().compile(*built[k]);
    ASSERT_TRUE(module) << p.what << ": " << module.error();
    // Each program gets a new linker, context and store, so definitions made for one kind or state
    // left by one module cannot help the next one to instantiate.
    wasm::Linker linker;
    auto ctx = wasm::make_host_context("EURUSD", "1h", std::nullopt);
    // A module's imports are resolved only against what the linker of its kind defines. If an
    // indicator imports a function that only the strategy linker offers, instantiating it fails,
    // and that is the mismatch between checker and host this test looks for.
    auto linked = p.strategy ? wasm::build_strategy_linker(linker, "corpus", ctx, {})
                             : wasm::build_indicator_linker(linker, "corpus", ctx, {});
    ASSERT_TRUE(linked) << linked.error();
    wasm::Store store;
    auto inst = linker.instantiate(store, *module);
    ASSERT_TRUE(inst) << p.what << ": " << inst.error();
    // The exports are expected whether or not the source has the matching block: several
    // strategies here have only a Tick, yet init and exit must be present. EXPECT instead of
    // ASSERT lets one run list every missing export.
    for (const char* e : p.strategy ? std::vector<const char*>{"init", "tick", "exit"}
                                    : std::vector<const char*>{"calculate", "exit"}) {
      EXPECT_TRUE(inst->has_function(e)) << p.what << " exports " << e;
    }
    // An indicator must not export init even when it is written with an Init block, as the first
    // indicator in the corpus is.
    if (!p.strategy) {
      EXPECT_FALSE(inst->has_function("init")) << p.what;
    }
  }
}

}  // namespace
}  // namespace zz::codegen::testing
