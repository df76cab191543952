// Checking a 5,000-line program, and one completion request on it (the editor
// asks on every keystroke).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>

#include "big_program.hpp"
#include "dsl/lexer.hpp"
#include "dsl/module_detector.hpp"
#include "dsl/parser.hpp"
#include "dsl/semantic/inspector.hpp"
#include "dsl/semantic/text.hpp"
#include "dsl/semantic/type_checker.hpp"

using namespace zz::semantic;

namespace {

// Keep freed memory in the heap, so the figures show the checking work and
// not the first-touch page faults of fresh mappings (costly in a VM).
const bool kHeapTuned = (mallopt(M_MMAP_THRESHOLD, 256 << 20), mallopt(M_TRIM_THRESHOLD, 512 << 20), true);

// About 50,000 lines of structs with methods (each method reads and writes
// its fields and calls a sibling), used from a strategy's tick block.
std::string struct_heavy_program() {
  std::string s = "parameters {\n    double lots = 0.1;\n}\n";
  // Each struct takes 16 lines, so 2,940 of them give 47,040; the parameter block and the tick
  // block bring the total to 47,633.
  constexpr int kStructs = 2940;
  for (int k = 0; k < kStructs; ++k) {
    const std::string n = std::to_string(k);
    s += "struct Box" + n + " {\n";
    s += "    double total = 0;\n";
    s += "    int count = 0;\n";
    s += "    bool on = false;\n";
    s += "    function void add(double v) {\n";
    s += "        this.total = this.total + v * lots;\n";
    s += "        this.count = this.count + 1;\n";
    s += "    }\n";
    s += "    function double mean() {\n";
    s += "        if (this.count == 0) { return 0; }\n";
    s += "        return this.total / this.count;\n";
    s += "    }\n";
    s += "    function bool ready() {\n";
    s += "        return this.on && this.mean() > 1;\n";
    s += "    }\n";
    s += "}\n";
  }
  s += "Tick() {\n";
  // Every tenth struct is used, which makes 294 instances; the other structs are still declared
  // and have to be checked.
  for (int k = 0; k < kStructs; k += 10) {
    const std::string n = std::to_string(k);
    s += "    Box" + n + " b" + n + " = Box" + n + " { total: 0, count: 0, on: true };\n";
    s += "    b" + n + ".add(close(0));\n";
  }
  s += "}\n";
  return s;
}

// The results of all three stages are dereferenced without a test, so the text must be one that
// lexes, parses and passes module detection. The lexer is built once and reused; each call gets
// its own parser.
zz::dsl::Program parse(const std::string& text) {
  static const zz::dsl::Lexer lexer;
  zz::dsl::Parser parser(std::move(*lexer.tokenize(text)));
  return std::move(*zz::dsl::detect_module(std::move(*parser.parse_program())));
}

// Holds the text and the tree parsed from it together, because completion needs both and they must
// agree. The text is ready before the constructor body runs, and diagnostics are switched off
// before parsing starts.
struct Fixture {
  std::string text = zz::bench::big_program();
  zz::dsl::Program tree;
  Fixture() {
    set_diagnostics_enabled(false);
    tree = parse(text);
  }
};

// Built on first use and shared by the check and completion benchmarks, so neither may change it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CheckProgram5000Lines(benchmark::State& state) {
  auto& f = fixture();
  state.counters["lines"] = static_cast<double>(std::count(f.text.begin(), f.text.end(), '\n'));
  for (auto _ : state) {
    // The checker is given the tree by move, so each pass needs a fresh one. Timing is paused
    // while the copy is made, which keeps its cost out of the figure.
    state.PauseTiming();
    zz::dsl::Program copy = f.tree;
    state.ResumeTiming();
    TypeChecker checker;
    auto r = checker.check_program(std::move(copy));
    if (!r) state.SkipWithError(r.error().front().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckProgram5000Lines)->Unit(benchmark::kMillisecond);

void BM_CheckStructHeavy50000Lines(benchmark::State& state) {
  set_diagnostics_enabled(false);
  // Static, because the library may call this function several times while it settles on an
  // iteration count; the large text is then built and parsed only once.
  static const std::string text = struct_heavy_program();
  static const zz::dsl::Program tree = parse(text);
  state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
  for (auto _ : state) {
    state.PauseTiming();
    zz::dsl::Program copy = tree;
    state.ResumeTiming();
    TypeChecker checker;
    auto r = checker.check_program(std::move(copy));
    if (!r) state.SkipWithError(r.error().front().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckStructHeavy50000Lines)->Unit(benchmark::kMillisecond);

void BM_CompletionOn5000Lines(benchmark::State& state) {
  auto& f = fixture();
  // One checker is prepared before the loop and serves every request, so the loop times completion
  // and not the check. The tree is passed without a move, since the requests below still use it.
  TypeChecker checker;
  (void)checker.check_program(f.tree);
  // The cursor after "Symbol." in the last helper.
  const std::size_t line = 4 + 4 + 239 * 20 + 13;
  const std::size_t column = 28;
  for (auto _ : state) {
    auto items = SemanticInspector::list_namespace_entries(f.text, f.tree, checker, line, column);
    if (items.empty()) state.SkipWithError("no completion items");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_CompletionOn5000Lines)->Unit(benchmark::kMicrosecond);

}  // namespace
