// The V8-backed runtime: engine, linker, calls, traps, deadlines, memory,
// many instances and parallel threads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <latch>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"
#include "dsl/rustengine/executor/runtime/compile_wat.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"

namespace zz::wasm {
namespace {

using test::compile_wat;

Instance instantiate(const Linker& linker, Store& store, const Module& m) {
  auto i = linker.instantiate(store, m);
  EXPECT_TRUE(i) << i.error();
  if (!i) std::abort();
  return std::move(*i);
}

// Each test runs in its own process (CTest), so this is the first use.
TEST(Engine, ConcurrentFirstCallersShareOneEngine) {
  std::set<Engine*> seen;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      Engine* e = &wasm_engine();
      std::lock_guard lock(m);
      seen.insert(e);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Engine, CompileErrorIsAText) {
  auto r = wasm_engine().compile(std::vector<std::uint8_t>{0, 'a', 's', 'm', 1, 0, 0, 0, 99});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("CompileError"), std::string::npos) << r.error();
  EXPECT_FALSE(wasm_engine().compile(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Engine, AcceptsSimdBulkMemoryAndMultiValue) {
  auto m = compile_wat(R"((module
    (memory (export "memory") 1)
    (func $pair (result i32 i64) i32.const 7 i64.const -9)
    (func (export "pair") (result i32 i64) call $pair)
    (func (export "simd") (result i32)
      v128.const i32x4 1 2 3 4
      v128.const i32x4 10 20 30 40
      i32x4.add
      i32x4.extract_lane 3)
    (func (export "fill") (param i32 i32 i32)
      local.get 0 local.get 1 local.get 2 memory.fill)
    (func (export "byte") (param i32) (result i32) local.get 0 i32.load8_u)))");
  Linker linker;
  Store store;
  auto inst = instantiate(linker, store, m);
  auto pair = inst.call("pair", {});
  ASSERT_TRUE(pair) << pair.error();
  ASSERT_EQ(pair->size(), 2u);
  EXPECT_EQ((*pair)[0], Value::make_i32(7));
  EXPECT_EQ((*pair)[1], Value::make_i64(-9));
  auto simd = inst.call("simd", {});
  ASSERT_TRUE(simd) << simd.error();
  EXPECT_EQ((*simd)[0].i32(), 44);
  ASSERT_TRUE(inst.call("fill", {Value::make_i32(100), Value::make_i32(0xAB), Value::make_i32(8)}));
  EXPECT_EQ(inst.call("byte", {Value::make_i32(107)}).value()[0].i32(), 0xAB);
  EXPECT_EQ(inst.call("byte", {Value::make_i32(108)}).value()[0].i32(), 0);
}

TEST(Linker, ErrorsCarryTheirExactTexts) {
  auto noop = [](Caller&, std::int32_t, std::int32_t) {};
  Linker linker;
  ASSERT_TRUE(linker.define_func("env", "host_print", noop));
  auto twice = linker.define_func("env", "host_print", noop);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "import of `env::host_print` defined twice");
  EXPECT_EQ(linker.alias("env", "host_nothing", "env", "host_log").error(),
            "no item named `env::host_nothing` defined");
  ASSERT_TRUE(linker.alias("env", "host_print", "env", "host_log"));
  EXPECT_EQ(linker.alias("env", "host_print", "env", "host_log").error(),
            "import of `env::host_log` defined twice");
  EXPECT_EQ(linker.type_of("env", "host_log"), (FuncType{{ValType::I32, ValType::I32}, {}}));

  struct Case {
    std::string_view imports;
    std::string error;
  };
  const Case cases[] = {
      {R"((import "env" "host_missing" (func (param i32))))",
       "unknown import: `env::host_missing` has not been defined"},
      {R"((import "other" "host_print" (func (param i32 i32))))",
       "unknown import: `other::host_print` has not been defined"},
      {R"((import "env" "host_print" (func (param i32 i32) (result i32))))",
       "incompatible import type for `env::host_print`"},
      {R"((import "env" "host_print" (func (param i32 f64))))",
       "incompatible import type for `env::host_print`"},
      {R"((import "env" "host_print" (memory 1)))", "incompatible import type for `env::host_print`"},
      {R"((import "env" "memory" (memory 1)))", "unknown import: `env::memory` has not been defined"},
  };
  for (const auto& c : cases) {
    auto m = compile_wat(fmt::format("(module {})", c.imports));
    Store store;
    auto r = linker.instantiate(store, m);
    ASSERT_FALSE(r) << c.imports;
    EXPECT_EQ(r.error(), c.error);
  }
  // Definitions a module does not import are ignored; the alias links.
  auto m = compile_wat(R"((module (import "env" "host_log" (func (param i32 i32)))))");
  Store store;
  EXPECT_TRUE(linker.instantiate(store, m));
}

TEST(Instance, CallsCheckTheirArgumentListsAndConvertEveryType) {
  auto m = compile_wat(R"((module
    (import "env" "mix" (func $mix (param i32 i64 f32 f64) (result f64)))
    (func (export "go") (param i32 i64 f32 f64) (result f64)
      local.get 0 local.get 1 local.get 2 local.get 3 call $mix)
    (func (export "wide") (param i64) (result i64) local.get 0 i64.const 1 i64.add)))");
  Linker linker;
  std::vector<Value> seen;
  ASSERT_TRUE(linker.define_func("env", "mix",
                                 [&](Caller&, std::int32_t a, std::int64_t b, float c, double d) {
                                   seen = {Value::make_i32(a), Value::make_i64(b),
                                           Value::make_f32(c), Value::make_f64(d)};
                                   return a + static_cast<double>(b) + c + d;
                                 }));
  Store store;
  auto inst = instantiate(linker, store, m);
  const std::int64_t big = (std::int64_t{1} << 60) + 3;
  auto r = inst.call("go", {Value::make_i32(-5), Value::make_i64(big), Value::make_f32(1.5f),
                            Value::make_f64(0.25)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen, (std::vector<Value>{Value::make_i32(-5), Value::make_i64(big),
                                      Value::make_f32(1.5f), Value::make_f64(0.25)}));
  EXPECT_DOUBLE_EQ((*r)[0].f64(), -5 + static_cast<double>(big) + 1.75);
  // Whole numbers may cross as small integers, the rest as numbers: each
  // arrives as it was sent, bit for bit (the sign of a zero included).
  const struct {
    std::int32_t a;
    float c;
    double d;
  } edges[] = {{0, 0.0f, -0.0},
               {std::numeric_limits<std::int32_t>::min(), 3.0f, -7.0},
               {std::numeric_limits<std::int32_t>::max(), -0.0f, 2147483648.0},
               {-1, 16777216.0f, -1073741825.0},
               {1073741824, 0.1f, std::numeric_limits<double>::denorm_min()}};
  for (const auto& e : edges) {
    ASSERT_TRUE(inst.call("go", {Value::make_i32(e.a), Value::make_i64(0), Value::make_f32(e.c), Value::make_f64(e.d)}));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].i32(), e.a);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(seen[2].f32()), std::bit_cast<std::uint32_t>(e.c)) << e.c;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(seen[3].f64()), std::bit_cast<std::uint64_t>(e.d)) << e.d;
  }
  EXPECT_EQ(inst.call("wide", {Value::make_i64(big)}).value()[0].i64(), big + 1);

  auto wrong = inst.call("wide", {Value::make_i32(1)});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "export `wide` takes (i64) but was called with (i32)");
  EXPECT_FALSE(inst.call("wide", {}));
  auto missing = inst.call("tick", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "export `tick` is not a function of the module");
  EXPECT_FALSE(inst.has_function("tick"));
  EXPECT_FALSE(inst.has_memory());
  EXPECT_EQ(inst.function_type("go"),
            (FuncType{{ValType::I32, ValType::I64, ValType::F32, ValType::F64}, {ValType::F64}}));
}

// A host function with more parameters and results than a call keeps on
// its stack gets every argument and hands back every result.
TEST(Instance, WideHostFunctionsTakeEveryArgumentAndResult) {
  auto m = compile_wat(R"((module
    (import "env" "wide" (func $wide (param i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32) (result i32 i32 i32 i32 i32)))
    (func (export "go") (result i32) (local $a i32) (local $b i32) (local $c i32) (local $d i32) (local $e i32)
      i32.const 1 i32.const 2 i32.const 3 i32.const 4 i32.const 5 i32.const 6 i32.const 7 i32.const 8 i32.const 9 i32.const 10 i32.const 11 i32.const 12 i32.const 13 i32.const 14 i32.const 15 i32.const 16 i32.const 17 i32.const 18 call $wide
      local.set $e local.set $d local.set $c local.set $b local.set $a
      local.get $a i32.const 10000 i32.mul
      local.get $b i32.const 1000 i32.mul i32.add
      local.get $c i32.const 100 i32.mul i32.add
      local.get $d i32.const 10 i32.mul i32.add
      local.get $e i32.add)))");
  Linker linker;
  FuncType type;
  type.params.assign(18, ValType::I32);
  type.results.assign(5, ValType::I32);
  std::vector<std::int32_t> seen;
  ASSERT_TRUE(linker.define("env", "wide", type, [&](Caller&, std::span<const Value> args, std::span<Value> results) {
    seen.clear();
    for (const auto& a : args) seen.push_back(a.i32());
    for (std::size_t k = 0; k < results.size(); ++k) results[k] = Value::make_i32(static_cast<std::int32_t>(k + 1));
  }));
  Store store;
  auto inst = instantiate(linker, store, m);
  auto r = inst.call("go", {});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::int32_t> want(18);
  for (int i = 0; i < 18; ++i) want[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(seen, want);
  // Results 1..5 in order, the first the highest digit.
  EXPECT_EQ((*r)[0].i32(), 12345);
}

// A value's type and exact bits: a float's sign of zero included.
std::pair<ValType, std::uint64_t> bits_of(const Value& v) {
  switch (v.type()) {
    case ValType::I32: return {v.type(), std::bit_cast<std::uint32_t>(v.i32())};
    case ValType::F32: return {v.type(), std::bit_cast<std::uint32_t>(v.f32())};
    case ValType::F64: return {v.type(), std::bit_cast<std::uint64_t>(v.f64())};
    default: return {v.type(), std::bit_cast<std::uint64_t>(v.i64())};
  }
}

// A value of the type that differs at each position, with high bits, signs
// and fractions set, so a swapped, truncated or misplaced argument shows.
Value sample(ValType type, int i) {
  switch (type) {
    case ValType::I32: return Value::make_i32(i % 2 ? std::numeric_limits<std::int32_t>::min() + i : -1 - 12345 * i);
    case ValType::I64:
      return Value::make_i64(static_cast<std::int64_t>(0x8000000100000000ull + 0x10000000fu * static_cast<unsigned>(i)));
    case ValType::F32: return Value::make_f32(i % 3 == 1 ? -0.0f : -1.5f - static_cast<float>(i) / 8);
    default:
      return Value::make_f64(i % 3 == 1   ? -0.0
                             : i % 3 == 2 ? std::numeric_limits<double>::denorm_min() * i
                                          : 0.1 + i * 1e300);
  }
}

std::string_view wat_name(ValType t) {
  switch (t) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    default: return "f64";
  }
}

// Host functions of every shape the calls take: arguments in registers and
// past them on the stack, each number type, no result, one or several. Each
// gets its arguments and hands back its results exactly, through an export
// called by name and on a run's path (looked up once, the store entered).
TEST(Instance, HostFunctionsOfEveryShapeGetTheirArgumentsBitForBit) {
  constexpr ValType I = ValType::I32, L = ValType::I64, F = ValType::F32, D = ValType::F64;
  const FuncType cases[] = {
      {{I, L, F, D}, {D}},
      {{D, I, D, L, F, I, D, I, D, I, F, D, D}, {D}},  // every register a C call passes arguments in
      {{I, I, I, I, I, I, I}, {I}},                    // two past the integer registers
      {{I, I, I, I, I, I, I, I}, {I}},                 // three past them
      {{D, D, D, D, D, D, D, D, D, F}, {}},            // two past the float registers
      {{D, D, D, D, D, D, D, D, D, D, D, I}, {F}},     // three past them
      {{I, I, I, D, D, D, D, L, I, I}, {I}},           // the shape of an order change
      {{I, I, D, D, D, D, I, I, D, L}, {I}},           // of a limit order
      {{L, L, D, I, I, I, I}, {I}},
      {{F}, {F}},
      {{I}, {L}},
      {{}, {I}},
      {{D, I}, {I, L, F, D}},
  };
  for (const auto& type : cases) {
    SCOPED_TRACE(to_string(type));
    std::string params, results, gets;
    for (auto t : type.params) params += fmt::format(" {}", wat_name(t));
    for (auto t : type.results) results += fmt::format(" {}", wat_name(t));
    for (std::size_t i = 0; i < type.params.size(); ++i) gets += fmt::format(" local.get {}", i);
    auto m = compile_wat(fmt::format(R"((module
      (import "env" "f" (func $f (param{}) (result{})))
      (func (export "go") (param{}) (result{}){} call $f)))",
                                     params, results, params, results, gets));
    std::vector<Value> args, want;
    for (std::size_t i = 0; i < type.params.size(); ++i) args.push_back(sample(type.params[i], static_cast<int>(i)));
    for (std::size_t i = 0; i < type.results.size(); ++i)
      want.push_back(sample(type.results[i], static_cast<int>(i + 5)));
    std::vector<Value> seen;
    Linker linker;
    ASSERT_TRUE(linker.define("env", "f", type, [&](Caller&, std::span<const Value> a, std::span<Value> r) {
      seen.assign(a.begin(), a.end());
      std::copy(want.begin(), want.end(), r.begin());
    }));
    Store store;
    auto inst = instantiate(linker, store, m);
    for (int round = 0; round < 3; ++round) {  // again with the module's code warm, then entered
      SCOPED_TRACE(round);
      seen.clear();
      std::vector<Value> got(want.size());
      if (round < 2) {
        auto r = inst.call("go", args);
        ASSERT_TRUE(r) << r.error();
        got = *r;
      } else {
        const auto entered = inst.enter();
        auto r = inst.call(inst.export_function("go"), args, got);
        ASSERT_TRUE(r) << r.error();
      }
      ASSERT_EQ(seen.size(), args.size());
      for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(bits_of(seen[i]), bits_of(args[i])) << "argument " << i;
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bits_of(got[i]), bits_of(want[i])) << "result " << i;
    }
  }
}

// A failing host function fails the export call with its text: the guest
// goes no further than its next call or loop, later host calls in the same
// export call do nothing, and the next export call runs normally. The same
// with one result and with several.
TEST(Instance, AFailedHostCallEndsTheCallAndLaterHostCallsDoNothing) {
  for (std::string_view results : {"i32", "i32 i32"}) {
    SCOPED_TRACE(results);
    const bool pair = results != "i32";
    auto m = compile_wat(fmt::format(R"((module
      (import "env" "step" (func $step (param i32) (result {0})))
      (import "env" "note" (func $note (param i32)))
      (func (export "run") (param $n i32) (result i32) (local $i i32)
        (loop $l
          local.get $i call $step {1}
          local.get $i i32.const 1 i32.add local.set $i
          local.get $i local.get $n i32.lt_s br_if $l)
        local.get $i)
      (func (export "once") (param i32)
        local.get 0 call $step {1}
        i32.const 99 call $note)))",
                                     results, pair ? "drop drop" : "drop"));
    std::vector<std::int32_t> steps, notes;
    FuncType step_type{{ValType::I32}, pair ? std::vector{ValType::I32, ValType::I32} : std::vector{ValType::I32}};
    Linker linker;
    ASSERT_TRUE(linker.define("env", "step", step_type, [&](Caller&, std::span<const Value> a, std::span<Value> r) {
      steps.push_back(a[0].i32());
      if (a[0].i32() == 3) throw std::runtime_error("venue closed");
      for (auto& v : r) v = Value::make_i32(1);
    }));
    ASSERT_TRUE(linker.define_func("env", "note", [&](Caller&, std::int32_t x) { notes.push_back(x); }));
    Store store;
    auto inst = instantiate(linker, store, m);
    auto r = inst.call("run", {Value::make_i32(10)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "host function `env::step` failed: venue closed");
    EXPECT_EQ(steps, (std::vector<std::int32_t>{0, 1, 2, 3}));
    auto once = inst.call("once", {Value::make_i32(3)});
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error(), "host function `env::step` failed: venue closed");
    EXPECT_TRUE(notes.empty());
    steps.clear();
    auto ok = inst.call("run", {Value::make_i32(3)});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)[0].i32(), 3);
    EXPECT_EQ(steps, (std::vector<std::int32_t>{0, 1, 2}));
    ASSERT_TRUE(inst.call("once", {Value::make_i32(0)}));
    EXPECT_EQ(notes, (std::vector<std::int32_t>{99}));
  }
}

// More host functions than calls have fast entries for, in stores made and
// dropped in turn: every import reaches its own function, in every store.
TEST(Instance, EveryImportOfManyStoresReachesItsOwnFunction) {
  constexpr int kImports = 300;
  std::string imports, body;
  for (int k = 0; k < kImports; ++k) {
    imports += fmt::format(R"((import "env" "f{0}" (func $f{0} (param i32) (result i32))))", k);
    body += fmt::format(" i32.const {0} call $f{0} i32.add", k);
  }
  auto m = compile_wat(fmt::format(R"((module {} (func (export "all") (result i32) i32.const 0{})))", imports, body));
  auto linker_for = [&](std::int32_t store_id) {
    Linker linker;
    for (int k = 0; k < kImports; ++k)
      EXPECT_TRUE(linker.define_func("env", fmt::format("f{}", k),
                                     [store_id](Caller&, std::int32_t x) { return x * 7 + store_id; }));
    return linker;
  };
  // Sum over k of (k * 7 + id).
  auto want = [&](std::int32_t id) { return 7 * (kImports * (kImports - 1) / 2) + kImports * id; };
  struct Live {
    std::int32_t id;
    Store store;
    Instance instance;
  };
  std::vector<std::unique_ptr<Live>> live;
  std::int32_t next_id = 1;
  auto add = [&] {
    auto l = std::make_unique<Live>();
    l->id = next_id++;
    l->instance = instantiate(linker_for(l->id), l->store, m);
    live.push_back(std::move(l));
  };
  auto check_all = [&] {
    for (auto& l : live) {
      auto r = l->instance.call("all", {});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)[0].i32(), want(l->id)) << "store " << l->id;
    }
  };
  for (int i = 0; i < 8; ++i) add();
  check_all();
  live.erase(live.begin() + 1, live.begin() + 5);
  for (int i = 0; i < 4; ++i) add();
  check_all();
}

TEST(Instance, TrapsAndHostFailuresAreErrorValues) {
  auto m = compile_wat(R"((module
    (import "env" "boom" (func $boom))
    (memory (export "memory") 1)
    (func (export "unreachable") unreachable)
    (func (export "div") (param i32) (result i32) i32.const 1 local.get 0 i32.div_s)
    (func (export "oob") (result i32) i32.const 70000 i32.load)
    (func (export "boom") call $boom)
    (func $rec (export "recurse") call $rec)))");
  Linker linker;
  ASSERT_TRUE(linker.define_func("env", "boom", [](Caller&) { throw std::runtime_error("no venue"); }));
  Store store;
  auto inst = instantiate(linker, store, m);
  struct Case {
    std::string_view name;
    std::vector<Value> args;
    std::string error;
  };
  const Case cases[] = {
      {"unreachable", {}, "RuntimeError: unreachable"},
      {"div", {Value::make_i32(0)}, "RuntimeError: divide by zero"},
      {"oob", {}, "RuntimeError: memory access out of bounds"},
      {"boom", {}, "host function `env::boom` failed: no venue"},
      {"recurse", {}, "RangeError: Maximum call stack size exceeded"},
  };
  for (const auto& c : cases) {
    auto r = inst.call(c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
    // The instance stays usable after every failure.
    auto ok = inst.call("div", {Value::make_i32(1)});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)[0].i32(), 1);
  }
}

TEST(Instance, DeadlineStopsARunawayLoopAndTheInstanceStaysUsable) {
  auto m = compile_wat(R"((module
    (import "env" "tick" (func $tick (param i32) (result i32)))
    (global $n (mut i32) (i32.const 0))
    (func (export "spin") (loop $l global.get $n i32.const 1 i32.add global.set $n br $l))
    (func (export "spin_calling") (loop $l global.get $n call $tick global.set $n br $l))
    (func (export "count") (result i32) global.get $n)))");
  Linker linker;
  ASSERT_TRUE(linker.define_func("env", "tick", [](Caller&, std::int32_t x) { return x + 1; }));
  Store store;
  store.set_call_timeout(std::chrono::milliseconds(200));
  auto inst = instantiate(linker, store, m);
  // A loop of the guest's own, and one that calls the host on every turn.
  for (std::string_view spin : {"spin", "spin_calling"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = inst.call(spin, {});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("call of `{}` exceeded its deadline of 200 ms", spin));
    EXPECT_GE(took, std::chrono::milliseconds(190));
    auto count = inst.call("count", {});
    ASSERT_TRUE(count) << count.error();
    EXPECT_GT((*count)[0].i32(), 0);
    // A second runaway call is stopped the same way.
    EXPECT_FALSE(inst.call(spin, {}));
    EXPECT_TRUE(inst.call("count", {}));
  }
}

TEST(Instance, DeadlineCoversTheStartFunction) {
  auto m = compile_wat(R"((module (func $s (loop $l br $l)) (start $s)))");
  Linker linker;
  Store store;
  store.set_call_timeout(std::chrono::milliseconds(100));
  auto r = linker.instantiate(store, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "instantiation exceeded its deadline of 100 ms");
}

// A host function may call into an instance of another store, as the
// sub-indicator bridge does, and a deadline there stops only that call.
TEST(Instance, HostFunctionsCallIntoOtherStores) {
  auto inner_module = compile_wat(R"((module
    (func (export "triple") (param i32) (result i32) local.get 0 i32.const 3 i32.mul)
    (func (export "spin") (loop $l br $l))))");
  Linker plain;
  Store inner_store;
  inner_store.set_call_timeout(std::chrono::milliseconds(100));
  auto inner = instantiate(plain, inner_store, inner_module);
  std::string inner_error;
  Linker linker;
  ASSERT_TRUE(linker.define_func("env", "sub", [&](Caller&, std::int32_t x) -> std::int32_t {
    if (x < 0) {
      auto r = inner.call("spin", {});
      inner_error = r ? "" : r.error();
      return -1;
    }
    return inner.call("triple", {Value::make_i32(x)}).value()[0].i32();
  }));
  Store outer_store;
  auto outer = instantiate(linker, outer_store, compile_wat(R"((module
    (import "env" "sub" (func $sub (param i32) (result i32)))
    (func (export "go") (param i32) (result i32) local.get 0 call $sub i32.const 1 i32.add)))"));
  EXPECT_EQ(outer.call("go", {Value::make_i32(5)}).value()[0].i32(), 16);
  auto r = outer.call("go", {Value::make_i32(-1)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0].i32(), 0);
  EXPECT_EQ(inner_error, "call of `spin` exceeded its deadline of 100 ms");
  EXPECT_EQ(inner.call("triple", {Value::make_i32(2)}).value()[0].i32(), 6);
}

TEST(Threads, ARunawayCallStopsOnlyItsOwnStore) {
  auto m = compile_wat(R"((module
    (func (export "spin") (loop $l br $l))
    (func (export "one") (result i32) i32.const 1)))");
  Linker linker;
  Store slow_store, fast_store;
  slow_store.set_call_timeout(std::chrono::milliseconds(400));
  auto slow = instantiate(linker, slow_store, m);
  auto fast = instantiate(linker, fast_store, m);
  std::atomic<bool> done{false};
  std::string slow_error;
  std::thread t([&] {
    auto r = slow.call("spin", {});
    slow_error = r ? "" : r.error();
    done = true;
  });
  int calls = 0;
  while (!done) {
    auto r = fast.call("one", {});
    ASSERT_TRUE(r) << r.error();
    ++calls;
  }
  t.join();
  EXPECT_EQ(slow_error, "call of `spin` exceeded its deadline of 400 ms");
  EXPECT_GT(calls, 100);
}

TEST(Memory, GrowReadWriteWithBoundsChecks) {
  auto m = compile_wat(R"((module
    (import "env" "peek" (func $peek (param i32) (result i32)))
    (memory (export "memory") 1)
    (func (export "grow_and_peek") (param i32 i32) (result i32)
      local.get 0 memory.grow drop
      local.get 1 i32.const 42 i32.store8
      local.get 1 call $peek)))");
  Linker linker;
  ASSERT_TRUE(linker.define_func("env", "peek", [](Caller& c, std::int32_t at) -> std::int32_t {
    std::uint8_t b = 0;
    return c.read(at, std::span(&b, 1)) ? b : -1;
  }));
  Store store;
  auto inst = instantiate(linker, store, m);
  EXPECT_EQ(inst.memory_size(), kPageSize);
  // The host sees the grown memory inside the same call: its buffer is fetched anew.
  auto r = inst.call("grow_and_peek", {Value::make_i32(3), Value::make_i32(3 * 65536 + 5)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0].i32(), 42);
  EXPECT_EQ(inst.memory_size(), 4 * kPageSize);

  auto old = inst.grow_memory(2);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(*old, 4u);
  const std::uint64_t size = 6 * kPageSize;
  EXPECT_EQ(inst.memory_size(), size);

  std::vector<std::uint8_t> bytes{1, 2, 3, 4};
  ASSERT_TRUE(inst.write_memory(size - 4, bytes));
  std::vector<std::uint8_t> back(4);
  ASSERT_TRUE(inst.read_memory(size - 4, back));
  EXPECT_EQ(back, bytes);
  auto beyond = inst.write_memory(size - 3, bytes);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(),
            fmt::format("out of bounds: offset {} + size 4 exceeds memory of {} bytes", size - 3, size));
  EXPECT_FALSE(inst.read_memory(size + 1, std::span<std::uint8_t>()));
  EXPECT_FALSE(inst.read_memory(~std::uint64_t{0}, back));
  ASSERT_TRUE(inst.read_memory(size - 4, back));
  EXPECT_EQ(back, bytes);  // the refused write touched nothing
  auto too_far = inst.grow_memory(70000);
  EXPECT_FALSE(too_far);
}

// A run keeps its store entered across its calls: exports looked up once,
// memory growth between and inside calls seen by the host and by C++, a
// deadline that still stops a runaway call, and other threads waiting for
// the store until the run ends.
TEST(Instance, AnEnteredRunCallsLookedUpExports) {
  auto m = compile_wat(R"((module
    (import "env" "peek" (func $peek (param i32) (result i32)))
    (memory (export "memory") 1)
    (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)
    (func (export "poke_peek") (param i32) (result i32)
      local.get 0 i32.const 7 i32.store8 local.get 0 call $peek)
    (func (export "spin") (loop $l br $l))
    (func (export "pair") (result i32 i32) i32.const 1 i32.const 2)))");
  Linker linker;
  ASSERT_TRUE(linker.define_func("env", "peek", [](Caller& c, std::int32_t at) -> std::int32_t {
    std::uint8_t b = 0;
    return c.read(at, std::span(&b, 1)) ? b : -1;
  }));
  Store store;
  store.set_call_timeout(std::chrono::milliseconds(150));
  auto inst = instantiate(linker, store, m);
  auto other = instantiate(linker, store, m);
  std::atomic<bool> run_open{true};
  std::latch calling(1);
  std::thread waiter;
  {
    const auto run = inst.enter();
    const auto nested = inst.enter();  // a scope inside a scope changes nothing
    const auto grow = inst.export_function("grow"), poke = inst.export_function("poke_peek"),
               spin = inst.export_function("spin"), pair = inst.export_function("pair");
    ASSERT_TRUE(grow && poke && spin && pair);
    EXPECT_FALSE(inst.export_function("tick"));

    Value one[1];
    const Value beyond[1] = {Value::make_i32(2 * 65536 + 9)};
    // The host and C++ both look at the memory before it grows.
    ASSERT_TRUE(inst.call(poke, std::array{Value::make_i32(3)}, one));
    EXPECT_EQ(one[0].i32(), 7);
    ASSERT_TRUE(inst.with_memory([](std::span<std::uint8_t> mem) { EXPECT_EQ(mem.size(), kPageSize); }));
    EXPECT_FALSE(inst.call(poke, beyond, one));  // the guest's own store traps
    ASSERT_TRUE(inst.call(grow, std::array{Value::make_i32(2)}, one));
    EXPECT_EQ(one[0].i32(), 1);
    ASSERT_TRUE(inst.call(poke, beyond, one));
    EXPECT_EQ(one[0].i32(), 7);  // the host sees the grown memory
    std::uint8_t seen = 0;
    ASSERT_TRUE(inst.with_memory([&](std::span<std::uint8_t> mem) {
      EXPECT_EQ(mem.size(), 3 * kPageSize);
      seen = mem[2 * 65536 + 9];
    }));
    EXPECT_EQ(seen, 7);

    Value two[2];
    ASSERT_TRUE(inst.call(pair, {}, two));
    EXPECT_EQ(two[1].i32(), 2);
    struct Refused {
      const char* name;
      std::expected<void, std::string> got;
      const char* error;
    } refused[] = {
        {"wrong result count", inst.call(pair, {}, one), "export `pair` has 2 results, not 1"},
        {"another instance", other.call(pair, {}, two), "the export belongs to another instance"},
        {"wrong arguments", inst.call(grow, {}, one), "export `grow` takes (i32) but was called with ()"},
        {"deadline", inst.call(spin, {}, {}), "call of `spin` exceeded its deadline of 150 ms"},
    };
    for (const auto& r : refused) {
      ASSERT_FALSE(r.got) << r.name;
      EXPECT_EQ(r.got.error(), r.error) << r.name;
    }
    // After the stopped call the run goes on, for more calls than a run
    // keeps the handles of at once, beside looks at the memory and calls of
    // another instance of the store.
    ASSERT_TRUE(inst.call(poke, std::array{Value::make_i32(3)}, one));
    EXPECT_EQ(one[0].i32(), 7);
    const auto other_poke = other.export_function("poke_peek");
    for (int i = 0; i < 2000; ++i) {
      const std::int32_t at = 100 + i % 50;
      auto& who = i % 3 ? inst : other;
      ASSERT_TRUE(who.call(i % 3 ? poke : other_poke, std::array{Value::make_i32(at)}, one)) << i;
      ASSERT_EQ(one[0].i32(), 7) << i;
      if (i % 97 == 0) {
        ASSERT_TRUE(who.with_memory([&](std::span<std::uint8_t> mem) { EXPECT_EQ(mem[static_cast<std::size_t>(at)], 7); }));
      }
    }

    waiter = std::thread([&] {
      calling.count_down();
      auto r = inst.call("poke_peek", {Value::make_i32(4)});
      EXPECT_TRUE(r) << r.error();
      EXPECT_FALSE(run_open.load());  // it ran only once the run had ended
    });
    calling.wait();
    ASSERT_TRUE(inst.call(poke, std::array{Value::make_i32(5)}, one));
    run_open = false;
  }
  waiter.join();
  // Outside a run the calls by name still work.
  EXPECT_EQ(inst.call("poke_peek", {Value::make_i32(6)}).value()[0].i32(), 7);
}

// A call whose inputs are written in the same entry of the store: the guest
// reads what was written, also after it grew its memory in an earlier call;
// a declined write makes no call; a module without memory makes none either.
TEST(Instance, APreparedCallSeesItsInputsAndIsNotMadeWhenDeclined) {
  auto m = compile_wat(R"((module
    (memory (export "memory") 1)
    (global $calls (mut i32) (i32.const 0))
    (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)
    (func (export "load") (param i32) (result i32)
      global.get $calls i32.const 1 i32.add global.set $calls
      local.get 0 i32.load8_u)
    (func (export "calls") (result i32) global.get $calls)))");
  Linker linker;
  Store store;
  auto inst = instantiate(linker, store, m);
  const auto entered = inst.enter();
  const auto load = inst.export_function("load"), grow = inst.export_function("grow"),
             calls = inst.export_function("calls");
  struct Input {
    std::uint32_t at;
    std::uint8_t value;
    bool go = true;
    std::size_t seen_size = 0;
  };
  const Instance::Prepare write = [](void* c, std::span<std::uint8_t> mem) {
    auto& in = *static_cast<Input*>(c);
    in.seen_size = mem.size();
    if (!in.go) return false;
    mem[in.at] = in.value;
    return true;
  };
  Value one[1];
  Input a{17, 201};
  ASSERT_TRUE(inst.call(load, std::array{Value::make_i32(17)}, one, write, &a));
  EXPECT_EQ(one[0].i32(), 201);
  EXPECT_EQ(a.seen_size, kPageSize);
  ASSERT_TRUE(inst.call(grow, std::array{Value::make_i32(1)}, one));
  Input b{kPageSize + 3, 99};
  ASSERT_TRUE(inst.call(load, std::array{Value::make_i32(static_cast<std::int32_t>(kPageSize + 3))}, one, write, &b));
  EXPECT_EQ(one[0].i32(), 99);
  EXPECT_EQ(b.seen_size, 2 * kPageSize);
  Input no{5, 1, false};
  auto declined = inst.call(load, std::array{Value::make_i32(5)}, one, write, &no);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), "not prepared");
  ASSERT_TRUE(inst.call(calls, {}, one));
  EXPECT_EQ(one[0].i32(), 2);  // the declined call was not made

  Store bare_store;
  auto bare = instantiate(linker, bare_store, compile_wat(R"((module (func (export "f"))))"));
  Input c{0, 0};
  auto none = bare.call(bare.export_function("f"), {}, {}, write, &c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the module exports no memory");
  EXPECT_EQ(c.seen_size, 0u);
}

// Runs of calls in one entry of the guest, each call named by the host from
// inside it: the host sees each call's results and writes the next one's
// inputs into the memory; a call that fails (trap, host failure, deadline,
// a refused call) ends the run with its text and no later call is made; the
// instance stays usable after each.
TEST(Instance, ARunOfCallsNamedByTheHostInOneEntry) {
  auto m = compile_wat(R"((module
    (import "env" "seen" (func $seen (param i32 f64)))
    (import "env" "boom" (func $boom))
    (memory (export "memory") 1)
    (global $n (mut i32) (i32.const 0))
    (func (export "step") (param $x f64) (param $k i64) (result f64 i32)
      global.get $n i32.const 1 i32.add global.set $n
      global.get $n local.get $x call $seen
      local.get $x f64.const 2 f64.mul i32.const 64 i32.load8_u f64.convert_i32_u f64.add
      local.get $k i32.wrap_i64)
    (func (export "count") (result i32) global.get $n)
    (func (export "spin") (loop $l br $l))
    (func (export "trap") unreachable)
    (func (export "boom") call $boom)))");
  struct Seen {
    std::int32_t n;
    double x;
  };
  std::vector<Seen> seen;
  Linker linker;
  ASSERT_TRUE(linker.define_func("env", "seen", [&](Caller&, std::int32_t n, double x) { seen.push_back({n, x}); }));
  ASSERT_TRUE(linker.define_func("env", "boom", [](Caller&) { throw std::runtime_error("no venue"); }));
  Store store;
  store.set_call_timeout(std::chrono::milliseconds(150));
  auto inst = instantiate(linker, store, m);
  auto other = instantiate(linker, store, m);
  const auto step = inst.export_function("step"), count = inst.export_function("count"),
             spin = inst.export_function("spin"), trap = inst.export_function("trap"),
             boom = inst.export_function("boom");

  // A planned call: `step` takes x = 1.5 * i and k = 2^40 + i, and finds
  // the byte i written at 64 by the host.
  struct Planned {
    ExportFunc func;
    std::vector<Value> args;
  };
  const auto step_call = [&](int i) {
    return Planned{step, {Value::make_f64(1.5 * i), Value::make_i64((std::int64_t{1} << 40) + i)}};
  };
  struct Plan {
    std::vector<Planned> calls;
    std::size_t next = 0;
    std::vector<std::vector<Value>> results;  // handed to `next`, one list per call made
    std::size_t memory = 0;
  };
  const Instance::Next next = [](void* c, Instance::NextCall& call) {
    auto& p = *static_cast<Plan*>(c);
    if (p.next > 0) p.results.emplace_back(call.results.begin(), call.results.end());
    else EXPECT_TRUE(call.results.empty());
    p.memory = call.memory.size();
    if (p.next == p.calls.size()) return false;
    call.memory[64] = static_cast<std::uint8_t>(p.next);
    call.func = p.calls[p.next].func;
    call.args = p.calls[p.next].args;
    ++p.next;
    return true;
  };
  struct Case {
    const char* name;
    std::vector<Planned> calls;
    std::string error;  // empty: the run succeeds
    std::size_t made;   // calls of `step` made
  };
  const Case cases[] = {
      {"every call answered", {step_call(0), step_call(1), step_call(2), step_call(3), step_call(4)}, "", 5},
      {"nothing to call", {}, "", 0},
      {"a trap", {step_call(0), step_call(1), {trap, {}}, step_call(3)}, "RuntimeError: unreachable", 2},
      {"a host failure", {step_call(0), {boom, {}}, step_call(2)}, "host function `env::boom` failed: no venue", 1},
      {"a runaway call", {step_call(0), {spin, {}}, step_call(2)}, "call of `spin` exceeded its deadline of 150 ms", 1},
      {"wrong arguments", {step_call(0), {step, {Value::make_i32(1)}}, step_call(2)},
       "export `step` takes (f64, i64) but was called with (i32)", 1},
      {"another instance's export", {step_call(0), {other.export_function("count"), {}}, step_call(2)},
       "the export belongs to another instance", 1},
  };
  for (const auto& c : cases) {
    Value before[1];
    ASSERT_TRUE(inst.call(count, {}, before)) << c.name;
    seen.clear();
    Plan plan{c.calls};
    auto r = inst.call_each(next, &plan);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    Value after[1];
    ASSERT_TRUE(inst.call(count, {}, after)) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(after[0].i32() - before[0].i32()), c.made) << c.name;
    EXPECT_EQ(plan.memory, kPageSize) << c.name;
    // Each call made took its own inputs and handed back its own results.
    ASSERT_EQ(seen.size(), c.made) << c.name;
    const std::size_t answered = c.error.empty() ? c.made : std::min(plan.results.size(), c.made);
    for (std::size_t i = 0; i < c.made; ++i) {
      EXPECT_EQ(seen[i].n, before[0].i32() + static_cast<std::int32_t>(i) + 1) << c.name << " " << i;
      EXPECT_EQ(seen[i].x, 1.5 * static_cast<double>(i)) << c.name << " " << i;
      if (i >= answered) continue;
      ASSERT_EQ(plan.results[i].size(), 2u) << c.name << " " << i;
      EXPECT_EQ(plan.results[i][0].f64(), 1.5 * static_cast<double>(i) * 2 + static_cast<double>(i)) << c.name;
      EXPECT_EQ(plan.results[i][1].i32(), static_cast<std::int32_t>(i)) << c.name;
    }
  }
}

// Each call of a run has the deadline to itself: time the host spends
// between calls is none of it, and a run longer than the deadline is not
// stopped for that. The stop flag stops the call running when it is set and
// ends the run.
TEST(Instance, ARunsCallsHaveTheDeadlineAndStopFlagEachToThemselves) {
  auto m = compile_wat(R"((module
    (global $n (mut i32) (i32.const 0))
    (func (export "bump") (result i32) global.get $n i32.const 1 i32.add global.set $n global.get $n)
    (func (export "spin") (loop $l br $l))))");
  Linker linker;
  Store store;
  static constexpr auto kTimeout = std::chrono::milliseconds(100);
  store.set_call_timeout(kTimeout);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  store.set_stop_flag(stop);
  auto inst = instantiate(linker, store, m);
  struct Run {
    ExportFunc bump, spin;
    std::shared_ptr<std::atomic<bool>> stop;
    int calls = 0, spin_at = -1, last = 0;
  };
  Run run{inst.export_function("bump"), inst.export_function("spin"), stop};
  const Instance::Next next = [](void* c, Instance::NextCall& call) {
    auto& r = *static_cast<Run*>(c);
    if (!call.results.empty()) r.last = call.results[0].i32();
    if (r.calls == 4) return false;
    // The host's own work between two calls outlasts the deadline.
    if (r.calls == 2) std::this_thread::sleep_for(kTimeout * 3);
    if (r.calls == r.spin_at) r.stop->store(true);
    call.func = r.calls == r.spin_at ? r.spin : r.bump;
    call.args = {};
    ++r.calls;
    return true;
  };
  auto quiet = inst.call_each(next, &run);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(run.last, 4);

  run.calls = 0;
  run.spin_at = 1;
  auto stopped = inst.call_each(next, &run);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "call of `spin` was stopped");
  EXPECT_EQ(run.calls, 2);  // no call after the stopped one
  stop->store(false);
  auto again = inst.call("bump", {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)[0].i32(), 6);
}

// The candle regions of a run lie between 100 and 400 MiB of a 1.8 GiB memory;
// only touched pages may cost resident memory.
TEST(Memory, SixtyInstancesGrownToWorkingSizeStayBounded) {
  auto m = compile_wat(R"((module
    (memory (export "memory") 17)
    (func (export "sum") (param i32 i32) (result f64) (local f64)
      (block $done (loop $l
        local.get 1 i32.eqz br_if $done
        local.get 2 local.get 0 f64.load f64.add local.set 2
        local.get 0 i32.const 8 i32.add local.set 0
        local.get 1 i32.const 1 i32.sub local.set 1
        br $l))
      local.get 2)))");
  Linker linker;
  const auto before = test::resident_bytes();
  std::vector<std::pair<Store, Instance>> live;
  std::vector<double> column(5000, 1.5);
  for (int i = 0; i < 60; ++i) {
    Store store;
    auto inst = instantiate(linker, store, m);
    auto grown = inst.grow_memory(28800 - 17);
    ASSERT_TRUE(grown) << grown.error();
    for (std::uint64_t off : {104857600u, 157286400u, 209715200u, 262144000u, 314572800u,
                              367001600u, 524288000u}) {
      ASSERT_TRUE(inst.write_memory(
          off, {reinterpret_cast<const std::uint8_t*>(column.data()), column.size() * 8}));
    }
    auto s = inst.call("sum", {Value::make_i32(104857600), Value::make_i32(5000)});
    ASSERT_TRUE(s) << s.error();
    EXPECT_DOUBLE_EQ((*s)[0].f64(), 7500.0);
    live.emplace_back(std::move(store), std::move(inst));
  }
  for (auto& [store, inst] : live) EXPECT_EQ(inst.memory_size(), 28800 * kPageSize);
  const auto grown_by = test::resident_bytes() - before;
  // 60 x 1.8 GiB reserved; what is resident is the touched pages and the isolates.
  EXPECT_LT(grown_by, std::uint64_t{512} << 20) << grown_by / (1 << 20) << " MiB";
  std::cout << "resident growth for 60 instances: " << grown_by / (1 << 20) << " MiB\n";
}

TEST(Threads, EightThreadsRunInstancesInParallel) {
  auto m = compile_wat(R"((module
    (import "env" "add" (func $add (param i32 i32) (result i32)))
    (global $acc (mut i32) (i32.const 0))
    (func (export "step") (param i32) (result i32)
      global.get $acc local.get 0 call $add global.set $acc global.get $acc)))");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      Linker linker;
      (void)linker.define_func("env", "add", [](Caller&, std::int32_t a, std::int32_t b) { return a + b; });
      std::vector<std::pair<Store, Instance>> mine;
      for (int k = 0; k < 3; ++k) {
        Store store;
        auto inst = linker.instantiate(store, m);
        if (!inst) { ++failures; return; }
        mine.emplace_back(std::move(store), std::move(*inst));
      }
      for (int i = 1; i <= 2000; ++i)
        for (auto& [store, inst] : mine) {
          auto r = inst.call("step", {Value::make_i32(t + 1)});
          if (!r || (*r)[0].i32() != i * (t + 1)) ++failures;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// An instance may be created on one thread and called from others in turn.
TEST(Threads, AnInstanceMovesBetweenThreads) {
  auto m = compile_wat(R"((module
    (global $n (mut i32) (i32.const 0))
    (func (export "inc") (result i32) global.get $n i32.const 1 i32.add global.set $n global.get $n)))");
  Linker linker;
  Store store;
  auto inst = instantiate(linker, store, m);
  for (int i = 1; i <= 5; ++i) {
    std::thread([&] {
      auto r = inst.call("inc", {});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)[0].i32(), i);
    }).join();
  }
}

}  // namespace
}  // namespace zz::wasm
