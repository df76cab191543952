// Source to `.tbc` (front end, generation, rustc, seal and write) beside
// rustc alone on the same generated source, both spawned the same way, in
// alternating pairs. The counters give the two medians and their ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "dsl/rustengine/build_dir.hpp"
#include "dsl/rustengine/child_process.hpp"
#include "dsl/rustengine/compiler.hpp"
#include "dsl/rustengine/generator/modules.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zz::rustengine;
using Clock = std::chrono::steady_clock;

// One program goes down both paths: the pipeline takes this text, and rustc alone takes the Rust
// generated from it before the loop.
const char* kSource = R"(parameters {
    double lots = 0.1;
    int period = 14;
}
state {
    int n = 0;
    double last = 0;
}
double mean(int k) {
    double s = 0;
    for (int i = 0; i < k; i++) { s += close(i); }
    return s / k;
}
Tick() {
    n = n + 1;
    double m = mean(period);
    if (close(0) > m && Position.Count() == 0) { Trade.Buy("EURUSD", lots); }
    if (close(0) < m && Position.Count() > 0) { Trade.CloseAll("EURUSD"); }
    last = m;
}
)";

// Takes its argument by value, so sorting leaves the caller's samples in the order they were
// measured. With seven samples it returns index 3 of the sorted values; an even count gives the
// upper of the two middle ones, and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SourceToTbcBesideRustc(benchmark::State& state) {
  if (!fs::exists("/usr/bin/rustc") || !fs::exists("/usr/lib/rustlib/wasm32-unknown-unknown"))
    return state.SkipWithError("needs /usr/bin/rustc with the wasm32 library");
  const RustCompiler compiler{ToolchainInfo{"rustc", SystemToolchain{"/usr/bin/rustc", true}}, {}, {}};
  auto dir = make_private_dir(temp_root(), "zuve_pipeline_bench_");
  if (!dir) return state.SkipWithError(dir.error().c_str());
  ScopedDir guard(*dir);
  CompileEnvironment env;
  // The lambda holds its own copy of the path as a string, so it does not depend on `dir` when it
  // is called.
  env.workspace_root = [root = dir->string()]() -> std::expected<std::string, std::string> { return root; };
  env.temp_dir = *dir;

  // The generated source of the same program, for rustc alone.
  auto checked = run_front_end(compiler.lexer, kSource);
  // Checking and generation happen once here, outside the timed loop, so the direct run is charged
  // for rustc only.
  if (!checked) return state.SkipWithError("the sample does not check");
  auto rust = zz::codegen::generate_rust_source(*checked, false);
  if (!rust) return state.SkipWithError(rust.error().c_str());
  const fs::path lib = *dir / "lib.rs";
  (void)write_whole_file(lib, *rust);
  ChildProcessSpec spec;
  spec.program = "/usr/bin/rustc";
  spec.working_dir = *dir;
  spec.env = compiler_environment();
  // The output name is this run's own, in the same private folder as the source. A change to these
  // flags changes what the ratio compares, since the direct run is the divisor.
  spec.args = {"--sysroot", "/usr", "--target", std::string(kWasmTarget), "--crate-type", "cdylib",
               "--error-format=json", "-C", "opt-level=3", "-C", "target-feature=+simd128", "-C", "panic=abort",
               "-C", "lto=thin", "-C", "strip=symbols", "-o", (*dir / "alone.wasm").string(), lib.string()};

  std::vector<double> pipeline, alone;
  for (auto _ : state) {
    // Three clock readings bound the two runs: t1 ends the pipeline's span and begins the direct
    // one. Running both in each pass lets a slow spell of the machine fall on both sides of the
    // ratio.
    const auto t0 = Clock::now();
    const CompileResult r = compile_to_tbc(compiler, kSource, "bench.zuve", nullptr, env);
    const auto t1 = Clock::now();
    if (!r.success) return state.SkipWithError("the pipeline failed");
    auto direct = run_child_process(spec);
    const auto t2 = Clock::now();
    if (!direct || !direct->success()) return state.SkipWithError("rustc alone failed");
    pipeline.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    alone.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    // Manual time is given in seconds, while the samples above are in milliseconds. Only the
    // pipeline's span becomes the reported iteration time; the direct run shows up in the counters
    // alone.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["pipeline_ms"] = median(pipeline);
  state.counters["rustc_alone_ms"] = median(alone);
  // The test keeps the division away from a zero median, which is also what `median` returns when
  // there are no samples.
  state.counters["ratio"] = median(alone) > 0 ? median(pipeline) / median(alone) : 0;
}
BENCHMARK(BM_SourceToTbcBesideRustc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
