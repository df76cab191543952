// Cost of crossing the WebAssembly boundary: an export call from C++ and a
// host-function call from a module, each beside a direct C++ call of the same
// work. The ratio is the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <functional>

#include "dsl/rustengine/executor/runtime/module_abi.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"

namespace {

using namespace zz::wasm;

// Built with wat2wasm from:
//   (import "env" "work" (func $work (param i32) (result i32)))
//   (import "env" "work_wide" (func $work_wide (param i32 i32 i32 i32 i32 i32 i32 i32) (result i32)))
//   (func (export "add") (param i32) (result i32) local.get 0 i32.const 1 i32.add)
//   (func (export "tick") (param i32 i32 i32 i32 i32 i32 i32 i32 i32 f64 i32 i32))
//   (func (export "host_loop") (param $n i32) (result i32) ...)  ; $acc = work($acc), n times
//   (func (export "wide_loop") (param $n i32) (result i32) ...)  ; $acc = work_wide($acc, 1, ..., 7), n times
//   (func (export "add_loop") (param $n i32) (result i32) ...)   ; $acc = $acc + 1, n times
const std::uint8_t kModule[] = {
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x21, 0x03, 0x60,
  0x01, 0x7f, 0x01, 0x7f, 0x60, 0x08, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f,
  0x7f, 0x7f, 0x01, 0x7f, 0x60, 0x0c, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f,
  0x7f, 0x7f, 0x7f, 0x7c, 0x7f, 0x7f, 0x00, 0x02, 0x1c, 0x02, 0x03, 0x65,
  0x6e, 0x76, 0x04, 0x77, 0x6f, 0x72, 0x6b, 0x00, 0x00, 0x03, 0x65, 0x6e,
  0x76, 0x09, 0x77, 0x6f, 0x72, 0x6b, 0x5f, 0x77, 0x69, 0x64, 0x65, 0x00,
  0x01, 0x03, 0x06, 0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x31, 0x05,
  0x03, 0x61, 0x64, 0x64, 0x00, 0x02, 0x04, 0x74, 0x69, 0x63, 0x6b, 0x00,
  0x03, 0x09, 0x68, 0x6f, 0x73, 0x74, 0x5f, 0x6c, 0x6f, 0x6f, 0x70, 0x00,
  0x04, 0x09, 0x77, 0x69, 0x64, 0x65, 0x5f, 0x6c, 0x6f, 0x6f, 0x70, 0x00,
  0x05, 0x08, 0x61, 0x64, 0x64, 0x5f, 0x6c, 0x6f, 0x6f, 0x70, 0x00, 0x06,
  0x0a, 0x7e, 0x05, 0x07, 0x00, 0x20, 0x00, 0x41, 0x01, 0x6a, 0x0b, 0x02,
  0x00, 0x0b, 0x20, 0x01, 0x01, 0x7f, 0x02, 0x40, 0x03, 0x40, 0x20, 0x00,
  0x45, 0x0d, 0x01, 0x20, 0x01, 0x10, 0x00, 0x21, 0x01, 0x20, 0x00, 0x41,
  0x01, 0x6b, 0x21, 0x00, 0x0c, 0x00, 0x0b, 0x0b, 0x20, 0x01, 0x0b, 0x2e,
  0x01, 0x01, 0x7f, 0x02, 0x40, 0x03, 0x40, 0x20, 0x00, 0x45, 0x0d, 0x01,
  0x20, 0x01, 0x41, 0x01, 0x41, 0x02, 0x41, 0x03, 0x41, 0x04, 0x41, 0x05,
  0x41, 0x06, 0x41, 0x07, 0x10, 0x01, 0x21, 0x01, 0x20, 0x00, 0x41, 0x01,
  0x6b, 0x21, 0x00, 0x0c, 0x00, 0x0b, 0x0b, 0x20, 0x01, 0x0b, 0x21, 0x01,
  0x01, 0x7f, 0x02, 0x40, 0x03, 0x40, 0x20, 0x00, 0x45, 0x0d, 0x01, 0x20,
  0x01, 0x41, 0x01, 0x6a, 0x21, 0x01, 0x20, 0x00, 0x41, 0x01, 0x6b, 0x21,
  0x00, 0x0c, 0x00, 0x0b, 0x0b, 0x20, 0x01, 0x0b
};

// The host functions of the module, both x + 1: `work` is called as a fast
// C call, `work_wide` (more stack arguments than a fast entry takes) through
// V8's ordinary callback.
void define_work(Linker& linker) {
  (void)linker.define_func("env", "work", [](Caller&, std::int32_t x) { return x + 1; });
  (void)linker.define_func("env", "work_wide",
                           [](Caller&, std::int32_t x, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                              std::int32_t, std::int32_t, std::int32_t) { return x + 1; });
}

struct Fixture {
  Store store;
  Instance instance;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto module = wasm_engine().compile(kModule);
    if (!module) {
      std::fprintf(stderr, "compile: %s\n", module.error().c_str());
      std::abort();
    }
    Linker linker;
    define_work(linker);
    auto* fx = new Fixture();
    auto inst = linker.instantiate(fx->store, *module);
    if (!inst) {
      std::fprintf(stderr, "instantiate: %s\n", inst.error().c_str());
      std::abort();
    }
    fx->instance = std::move(*inst);
    // Let the hot loops tier up before measuring.
    for (int i = 0; i < 200; ++i) {
      (void)fx->instance.call("host_loop", {Value::make_i32(1000)});
      (void)fx->instance.call("wide_loop", {Value::make_i32(1000)});
      (void)fx->instance.call("add_loop", {Value::make_i32(100000)});
    }
    return fx;
  }();
  return *f;
}

[[gnu::noinline]] std::int32_t add_one(std::int32_t x) {
  benchmark::DoNotOptimize(x);
  return x + 1;
}

void per_call(benchmark::State& state, std::int64_t calls) {
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(calls),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One export call from C++ ("add", one i32 in and out).
void BM_ExportCall(benchmark::State& state) {
  auto& f = fixture();
  std::int32_t x = 0;
  for (auto _ : state) {
    auto r = f.instance.call("add", {Value::make_i32(x)});
    x = (*r)[0].i32();
  }
  benchmark::DoNotOptimize(x);
  per_call(state, 1);
}
BENCHMARK(BM_ExportCall);

// The same work as a direct C++ call.
void BM_DirectCall(benchmark::State& state) {
  std::int32_t x = 0;
  for (auto _ : state) x = add_one(x);
  benchmark::DoNotOptimize(x);
  per_call(state, 1);
}
BENCHMARK(BM_DirectCall);

// An export call with the tick argument list (twelve values, no result).
void BM_ExportCallTickArguments(benchmark::State& state) {
  auto& f = fixture();
  auto args = abi::strategy_tick_arguments(500, 1027, 0.00001, 5, 499);
  for (auto _ : state) benchmark::DoNotOptimize(f.instance.call("tick", args));
  per_call(state, 1);
}
BENCHMARK(BM_ExportCallTickArguments);

// Host-function calls from inside the module: 1000 per export call.
void BM_HostCall(benchmark::State& state) {
  auto& f = fixture();
  const std::int32_t n = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(f.instance.call("host_loop", {Value::make_i32(n)}));
  per_call(state, n);
}
BENCHMARK(BM_HostCall);

// The same loop doing the work inline in the module, for the loop's own cost.
void BM_InlineLoopInModule(benchmark::State& state) {
  auto& f = fixture();
  const std::int32_t n = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(f.instance.call("add_loop", {Value::make_i32(n)}));
  per_call(state, n);
}
BENCHMARK(BM_InlineLoopInModule);

// The host function's work called directly from C++ through the same kind of
// type-erased callback the linker stores.
void BM_DirectHostWork(benchmark::State& state) {
  std::function<std::int32_t(std::int32_t)> work = [](std::int32_t x) { return x + 1; };
  benchmark::DoNotOptimize(work);
  const std::int32_t n = 1000;
  for (auto _ : state) {
    std::int32_t acc = 0;
    for (std::int32_t i = 0; i < n; ++i) acc = work(acc);
    benchmark::DoNotOptimize(acc);
  }
  per_call(state, n);
}
BENCHMARK(BM_DirectHostWork);

// The run path: the store entered once, the export looked up once, results
// written in place. What a strategy run does for each of its calls.
void BM_EnteredExportCall(benchmark::State& state) {
  auto& f = fixture();
  const auto entered = f.instance.enter();
  const auto add = f.instance.export_function("add");
  Value args[1] = {Value::make_i32(0)};
  Value result[1];
  for (auto _ : state) {
    (void)f.instance.call(add, args, result);
    args[0] = Value::make_i32(result[0].i32());
  }
  benchmark::DoNotOptimize(result[0]);
  per_call(state, 1);
}
BENCHMARK(BM_EnteredExportCall);

// A whole tick call (twelve arguments) on the run path.
void BM_EnteredTickCall(benchmark::State& state) {
  auto& f = fixture();
  const auto entered = f.instance.enter();
  const auto tick = f.instance.export_function("tick");
  const auto args = abi::strategy_tick_values(500, 1027, 0.00001, 5, 499);
  for (auto _ : state) benchmark::DoNotOptimize(f.instance.call(tick, args, {}));
  per_call(state, 1);
}
BENCHMARK(BM_EnteredTickCall);

// The same tick calls made as one run in one entry of the guest
// (Instance::call_each), the host naming each call from inside it: what a
// back-test does for the ticks between two hand-offs. 1000 calls a run.
void BM_TickCallsInOneEntry(benchmark::State& state) {
  auto& f = fixture();
  const auto entered = f.instance.enter();
  struct Ticks {
    ExportFunc tick;
    std::array<Value, 12> args;
    int left = 0;
  } ticks{f.instance.export_function("tick"), abi::strategy_tick_values(500, 1027, 0.00001, 5, 499)};
  const Instance::Next next = [](void* c, Instance::NextCall& call) {
    auto& t = *static_cast<Ticks*>(c);
    if (t.left == 0) return false;
    --t.left;
    call.func = t.tick;
    call.args = t.args;
    return true;
  };
  constexpr int kRun = 1000;
  for (auto _ : state) {
    ticks.left = kRun;
    if (auto r = f.instance.call_each(next, &ticks); !r) return state.SkipWithError(r.error().c_str());
  }
  per_call(state, kRun);
}
BENCHMARK(BM_TickCallsInOneEntry);

[[gnu::noinline]] void tick_direct(std::int32_t c, std::int32_t h, std::int32_t l, std::int32_t o,
                                   std::int32_t v, std::int32_t t, std::int32_t n, std::int32_t s,
                                   std::int32_t sl, double pt, std::int32_t dg, std::int32_t k) {
  benchmark::DoNotOptimize(c + h + l + o + v + t + n + s + sl + dg + k);
  benchmark::DoNotOptimize(pt);
}

// The same twelve arguments to an empty C++ function.
void BM_DirectTickCall(benchmark::State& state) {
  const auto a = abi::strategy_tick_values(500, 1027, 0.00001, 5, 499);
  for (auto _ : state)
    tick_direct(a[0].i32(), a[1].i32(), a[2].i32(), a[3].i32(), a[4].i32(), a[5].i32(), a[6].i32(),
                a[7].i32(), a[8].i32(), a[9].f64(), a[10].i32(), a[11].i32());
  per_call(state, 1);
}
BENCHMARK(BM_DirectTickCall);

// One of the module's host-call loops on the run path: 1000 calls per export call.
void entered_host_loop(benchmark::State& state, const char* loop_name) {
  auto& f = fixture();
  const auto entered = f.instance.enter();
  const auto loop = f.instance.export_function(loop_name);
  const std::int32_t n = 1000;
  Value args[1] = {Value::make_i32(n)};
  Value result[1];
  for (auto _ : state) benchmark::DoNotOptimize(f.instance.call(loop, args, result));
  per_call(state, n);
}

// Host calls from inside the module on the run path.
void BM_EnteredHostCall(benchmark::State& state) { entered_host_loop(state, "host_loop"); }
BENCHMARK(BM_EnteredHostCall);

// The host function's work with `work_wide`'s arguments, called directly
// from C++ through a type-erased callback.
void BM_DirectHostWorkWide(benchmark::State& state) {
  using Wide = std::int32_t(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                            std::int32_t, std::int32_t);
  std::function<Wide> work = [](std::int32_t x, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t, std::int32_t) { return x + 1; };
  benchmark::DoNotOptimize(work);
  const std::int32_t n = 1000;
  for (auto _ : state) {
    std::int32_t acc = 0;
    for (std::int32_t i = 0; i < n; ++i) acc = work(acc, 1, 2, 3, 4, 5, 6, 7);
    benchmark::DoNotOptimize(acc);
  }
  per_call(state, n);
}
BENCHMARK(BM_DirectHostWorkWide);

// The same loop through V8's ordinary callback path (`work_wide`, which
// passes more arguments on the stack than a fast entry takes).
void BM_EnteredHostCallOrdinaryPath(benchmark::State& state) { entered_host_loop(state, "wide_loop"); }
BENCHMARK(BM_EnteredHostCallOrdinaryPath);

// Several strategies on several threads, each with a store of its own: the
// time per tick stays flat as threads are added when nothing is shared.
void BM_TickCallPerThread(benchmark::State& state) {
  static const Module module = [] {
    auto m = wasm_engine().compile(kModule);
    if (!m) std::abort();
    return *m;
  }();
  Linker linker;
  define_work(linker);
  Store store;
  auto inst = linker.instantiate(store, module);
  if (!inst) std::abort();
  const auto entered = inst->enter();
  const auto tick = inst->export_function("tick");
  const auto args = abi::strategy_tick_values(500, 1027, 0.00001, 5, 499);
  for (int i = 0; i < 10000; ++i) (void)inst->call(tick, args, {});
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(inst->call(tick, args, {}));
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  // Each thread's own time per call, averaged over the threads: the
  // library's rate counters would divide the shared wall time by every
  // thread's calls.
  state.counters["per_call_ns"] = benchmark::Counter(
      spent.count() / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())),
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_TickCallPerThread)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Compiling the module bytes (each compilation in an isolate of its own).
void BM_Compile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wasm_engine().compile(kModule));
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

// A new store and an instance in it.
void BM_StoreAndInstantiate(benchmark::State& state) {
  auto module = wasm_engine().compile(kModule);
  Linker linker;
  define_work(linker);
  for (auto _ : state) {
    Store store;
    benchmark::DoNotOptimize(linker.instantiate(store, *module));
  }
}
BENCHMARK(BM_StoreAndInstantiate)->Unit(benchmark::kMicrosecond);

}  // namespace
