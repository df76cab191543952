// Strategies whose calls fail: a module that fails on some calls keeps its
// stack and memory as they were and goes on, live and in a back-test; one
// whose calls keep failing is stopped with the reason.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "dsl/rustengine/compiler.hpp"
#include "dsl/rustengine/executor/engine/backtest_strategy.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "dsl/rustengine/executor/engine/engine.hpp"
#include "engine_test_fixture.hpp"

namespace zz::executor::engine_test {
namespace {

// Each tick takes a 96-byte frame of the module's stack, as compiled code
// does, and gives it back on return; every odd call (or every call, with
// `always`) traps with the frame still taken. Left as the trap leaves it,
// the stack pointer runs below zero after 682 failures and every later call
// fails with "memory access out of bounds".
std::string stack_wat(bool always) {
    return std::string(R"(
(module
  (global $sp (export "__stack_pointer") (mut i32) (i32.const 65536))
  (global $calls (mut i32) (i32.const 0))
  (memory (export "memory") 2)
  (func (export "init") (param i32 i32) (result i32) (i32.const 1))
  (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32 i32 i32 f64 i32 i32)
    (local $frame i32)
    (local.set $frame (i32.sub (global.get $sp) (i32.const 96)))
    (global.set $sp (local.get $frame))
    (i64.store (local.get $frame) (i64.const 1))
    (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
    (if )") + (always ? "(i32.const 1)" : "(i32.and (global.get $calls) (i32.const 1))") + R"( (then unreachable))
    (global.set $sp (i32.add (local.get $frame) (i32.const 96))))
  (func (export "exit") (param i32 i32)))
)";
}

records::StrategyMetadata named(const char* name) {
    records::StrategyMetadata m;
    m.name = name;
    return m;
}

// A month of one-minute ticks.
constexpr int kMonthOfMinutes = 31 * 24 * 60;

TEST_F(EngineTest, FailingEveryOtherCallGoesOnToTheEndWithItsMemoryAsItWas) {
    add_module("half.tbc", stack_wat(false), named("Half"));
    const StrategyRequest live{.tbc_path = "half.tbc", .instance_id = "x__Half"};
    const StrategyRequest tested{.tbc_path = "half.tbc", .instance_id = "chart_tester_0__half"};
    const auto window = bars(0, 3);
    struct Path {
        const char* name;
        StrategyRequest request;
    };
    for (const auto& path : {Path{"live", live}, Path{"back-test", tested}}) {
        SCOPED_TRACE(path.name);
        auto opened = engine->open_backtest_strategy("EURUSD", "M1", path.request);
        ASSERT_TRUE(opened) << opened.error();
        auto& strategy = **opened;
        const bool backtest = path.request.instance_id == tested.instance_id;
        // The live runs go through run_strategy, the back-test's through its
        // lean path; both call the same instance.
        const auto run = [&]() -> std::expected<void, std::string> {
            if (backtest) return strategy.run(window);
            auto r = engine->run_strategy("EURUSD", "M1", path.request, window);
            if (!r) return std::unexpected(r.error());
            return {};
        };
        std::optional<std::uint64_t> memory_before;
        int made = 0, failed = 0;
        for (int i = 1; i <= kMonthOfMinutes; ++i) {
            auto r = run();
            if (i == 2) memory_before = strategy.instance().memory_size();
            if (i % 2 == 1) {
                ASSERT_FALSE(r) << "call " << i;
                ASSERT_NE(r.error().find("unreachable"), std::string::npos) << "call " << i << ": " << r.error();
                ++failed;
            } else {
                ASSERT_TRUE(r) << "call " << i << ": " << r.error();
                ++made;
            }
        }
        EXPECT_EQ(made, kMonthOfMinutes / 2);
        EXPECT_EQ(failed, kMonthOfMinutes / 2);
        ASSERT_TRUE(memory_before);
        EXPECT_EQ(strategy.instance().memory_size(), memory_before);
    }
}

TEST_F(EngineTest, AStrategyWhoseCallsKeepFailingIsStoppedWithTheReason) {
    add_module("broken.tbc", stack_wat(true), named("Broken"));
    const StrategyRequest request{.tbc_path = "broken.tbc", .instance_id = "x__Broken"};
    ASSERT_TRUE(engine->register_strategy("EURUSD", "M1", request));
    const auto window = bars(0, 3);
    const std::string last = "WASM Tick Call Error: RuntimeError: unreachable";
    for (std::uint64_t i = 1; i < kFailedCallsToStop; ++i) {
        auto r = engine->run_strategy("EURUSD", "M1", request, window);
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error(), last) << "call " << i;
    }
    // The candle path makes the call that reaches the limit: the strategy
    // is stopped, told in the log with the reason, and runs no more.
    engine->on_history_merged("EURUSD", window);
    loop.run();
    const std::string why = fmt::format("its last {} calls all failed. The last failure: {}", kFailedCallsToStop, last);
    int told = 0;
    for (auto& e : events("strategy-log"))
        told += e["msg"] == fmt::format("Strategy 'Broken' stopped: {}", why);
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(engine->registry().for_symbol("EURUSD").empty());
}

bool have_wasm_rustc() {
    return std::filesystem::exists("/usr/bin/rustc") && std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown");
}

// A strategy in the language compiled by the whole pipeline, as the loader
// would read it from `path`; rustc's complaint on failure.
std::expected<std::shared_ptr<const LoadedStrategy>, std::string> compiled(const std::string& source) {
    static int made = 0;
    const auto root = std::filesystem::temp_directory_path() / fmt::format("zz_failures_{}_{}", ::getpid(), made++);
    std::filesystem::create_directories(root);
    rustengine::CompileEnvironment env;
    env.workspace_root = [root]() -> std::expected<std::string, std::string> { return root.string(); };
    env.temp_dir = root;
    static const rustengine::RustCompiler compiler = rustengine::RustCompiler::create();
    auto r = rustengine::compile_to_tbc(compiler, source, "strategies/S.zuve", nullptr, env);
    if (!r.success) {
        std::string out = "compile failed:";
        for (const auto& e : r.errors) out += "\n" + e.message;
        std::filesystem::remove_all(root);
        return std::unexpected(out);
    }
    std::ifstream in(root / "strategies/S.tbc", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(root);
    auto opened = rustengine::open_tbc_bytes(rustengine::ContainerKeys{}, bytes);
    if (!opened) return std::unexpected(opened.error().text);
    auto loaded = std::make_shared<LoadedStrategy>();
    loaded->wasm = std::move(opened->wasm_bytes);
    if (auto* m = std::get_if<records::module_metadata::Strategy>(&opened->metadata)) loaded->metadata = m->metadata;
    return loaded;
}

// Compiled strategies that fail on every other call (a window of an even
// number of bars): a month of calls, live and in a back-test, each failing
// one in the program's words with its line, every other one running, and
// the module's memory as large at the end of the month as after its first
// day (what a failed call took from the heap is given back).
TEST_F(EngineTest, CompiledStrategiesFailingEveryOtherCallGoOnToTheEndInTheirOwnWords) {
    if (!have_wasm_rustc()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    struct Case {
        const char* name;
        const char* source;
        // The failure of call i (odd), in the program's words.
        std::function<std::string(int)> failure;
    };
    const auto fixed = [](std::string text) { return [text](int) { return text; }; };
    const Case cases[] = {
        {"whole number divided by 0", R"(Tick() {
    double prices[] = close();
    int n = len(prices);
    Print("bars " + ToString(n));
    int q = 10 / (n % 2);
    Print("q " + ToString(q));
}
)", fixed("Division by zero at line 5")},
        {"index past the end", R"(Tick() {
    double prices[] = close();
    int n = len(prices);
    Print("bars " + ToString(n));
    double x = prices[(1 - n % 2) * 4];
    Print("x " + ToString(x));
}
)", fixed("index 4 is past the end of 'prices' (length 4) at line 5")},
        // The state a call that ran left (a number, a text and a kept
        // array) is there for the next one, and what a failed call set
        // before it failed is either kept whole or not at all: the text and
        // array it assigned live in blocks it took from the heap. A call
        // that finds anything else fails on line 10; a failed one names in
        // its index how many calls ran before it.
        {"state kept across the failures", R"(state { int made = 0; string tag = "made 0"; double hist[3]; }
Tick() {
    double prices[] = close();
    int n = len(prices);
    string seen = "made " + ToString(made);
    string failed = "failed after " + ToString(made);
    if ((tag != seen && tag != failed) || (hist[2] != made && hist[2] != -1)) {
        Print("lost: " + tag);
        int zero = 0;
        int bad = 1 / zero;
    }
    if (n == 4) {
        tag = failed;
        hist[2] = -1;
        double x = prices[4 + made];
    }
    made = made + 1;
    tag = "made " + ToString(made);
    hist[2] = made;
}
)", [](int i) {
             // Calls 0, 2, ..., i - 1 ran: (i + 1) / 2 of them.
             return fmt::format("index {} is past the end of 'prices' (length 4) at line 15", 4 + (i + 1) / 2);
         }},
    };
    // Windows of three and four bars in turn.
    const std::vector<Candle> windows[] = {bars(0, 3), bars(0, 4)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto module = compiled(c.source);
        ASSERT_TRUE(module) << module.error();
        modules["s.tbc"] = *module;
        for (const char* id : {"x__S", "chart_tester_0__s"}) {
            SCOPED_TRACE(id);
            const StrategyRequest request{.tbc_path = "s.tbc", .instance_id = id};
            auto opened = engine->open_backtest_strategy("EURUSD", "M1", request);
            ASSERT_TRUE(opened) << opened.error();
            auto& strategy = **opened;
            const bool live = std::string_view(id) == "x__S";
            std::optional<std::uint64_t> after_a_day;
            for (int i = 0; i < kMonthOfMinutes; ++i) {
                if (i == 24 * 60) after_a_day = strategy.instance().memory_size();
                const auto& window = windows[i % 2];
                std::expected<void, std::string> r;
                if (live) {
                    auto made = engine->run_strategy("EURUSD", "M1", request, window);
                    if (!made) r = std::unexpected(made.error());
                } else {
                    r = strategy.run(window);
                }
                if (i % 2 == 0) {
                    ASSERT_TRUE(r) << "call " << i << ": " << r.error();
                } else {
                    ASSERT_FALSE(r) << "call " << i;
                    ASSERT_NE(r.error().find(c.failure(i)), std::string::npos) << "call " << i << ": " << r.error();
                }
            }
            ASSERT_TRUE(after_a_day);
            EXPECT_EQ(strategy.instance().memory_size(), after_a_day)
                << "the module's memory grew by " << (*strategy.instance().memory_size() - *after_a_day) / 65536
                << " pages after the first day";
        }
    }
}

}  // namespace
}  // namespace zz::executor::engine_test
