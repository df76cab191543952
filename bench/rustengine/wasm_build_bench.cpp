// One build of a 300-line generated source through compile_rust_to_wasm,
// beside the same rustc command run directly on the same file. The ratio of
// the two is the driver's overhead.
#include "dsl/rustengine/build_dir.hpp"
#include "dsl/rustengine/wasm_build.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace zz::rustengine;

// Shaped like generator output: exported entry points, marked statements.
std::string generated_source() {
  // Builds the same text on every call, so the driver and the direct command compile equal
  // sources.
  std::string s = "#![allow(unused)]\nstatic mut STATE: [f64; 64] = [0.0; 64];\n";
  int line = 2;
  for (int f = 0; line + 6 <= 300; ++f) {
    s += fmt::format("#[no_mangle]\npub extern \"C\" fn calc_{}(n: i32, k: f64) -> f64 {{\n", f);
    // Doubled braces are fmt's escape for a literal brace. The number in each mark follows from f:
    // calc_2 carries 9, 10 and 11, and calc_3 goes on from 13, so no mark repeats.
    s += fmt::format("    let mut acc = 0.0f64; /*ZUVE:{}:5*/\n", f * 4 + 1);
    s += fmt::format("    for i in 0..n {{ acc += (i as f64 * k).sqrt(); }} /*ZUVE:{}:5*/\n", f * 4 + 2);
    // The modulus keeps the index inside the 64 elements of STATE, whatever the number of
    // functions.
    s += fmt::format("    unsafe {{ STATE[{}] = acc; }} /*ZUVE:{}:5*/\n", f % 64, f * 4 + 3);
    s += "    acc\n}\n";
    line += 6;
  }
  while (line++ < 300) s += "\n";
  return s;
}

// Both the compiler and its wasm32 library must be present. Without them each benchmark reports
// itself as skipped with a reason, instead of failing in its first build.
bool have_rustc() { return fs::exists("/usr/bin/rustc") && fs::exists("/usr/lib/rustlib/wasm32-unknown-unknown"); }

void BM_CompileRustToWasm(benchmark::State& state) {
  if (!have_rustc()) return state.SkipWithError("needs /usr/bin/rustc with the wasm32 library");
  // Generated ahead of the loop, so building the text does not count towards the compile time.
  const std::string src = generated_source();
  const ToolchainInfo tc{"rustc", SystemToolchain{"/usr/bin/rustc", true}};
  for (auto _ : state) {
    auto r = compile_rust_to_wasm(tc, src);
    if (!r) return state.SkipWithError(r.error().errors.at(0).message.c_str());
    benchmark::DoNotOptimize(r->module_bytes.data());
  }
}
BENCHMARK(BM_CompileRustToWasm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RustcDirect(benchmark::State& state) {
  if (!have_rustc()) return state.SkipWithError("needs /usr/bin/rustc with the wasm32 library");
  auto dir = make_private_dir(temp_root(), "zuve_bench_");
  if (!dir) return state.SkipWithError(dir.error().c_str());
  ScopedDir guard(*dir);
  const fs::path lib = *dir / "lib.rs";
  (void)write_whole_file(lib, generated_source());
  // {0} is the private folder and {1} the source file, both in single quotes so that a space in
  // the path does not split them. The && means rustc is not started if the cd fails. The flags
  // have to match those of the driver for the ratio to mean anything.
  const std::string cmd = fmt::format(
      "cd '{0}' && /usr/bin/rustc --sysroot /usr --target wasm32-unknown-unknown --crate-type cdylib "
      "--error-format=json -C opt-level=3 -C target-feature=+simd128 -C panic=abort -C lto=thin "
      "-C strip=symbols -o '{0}/out.wasm' '{1}' 2>/dev/null",
      dir->string(), lib.string());
  for (auto _ : state) {
    // std::system waits for the shell to end, so one pass covers the shell's start as well as
    // rustc; any status but zero ends the benchmark.
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("rustc failed");
  }
}
// Wall time is used because the work is done in a child process, which this process's own CPU time
// would not include.
BENCHMARK(BM_RustcDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
