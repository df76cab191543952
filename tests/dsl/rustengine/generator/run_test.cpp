// Emitted modules built for wasm and run: what the generated code does with
// the state grid, not only that it compiles.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"
#include "dsl/rustengine/generator/module_builder.hpp"
#include "dsl/rustengine/generator/wasm_harness.hpp"

namespace zz::codegen::testing {
namespace {

namespace fs = std::filesystem;

// Runs emitted calculate bodies and compares the state grid they leave behind. A table of cases
// goes to run_cases, which compiles them together, copies each case's starting grid into wasm
// memory, calls that case's entry and reads the grid back. All cases share one instance and one
// memory area for the grid, so each call writes its grid first.
struct Case {
  const char* what;
  std::string source;
  int runs;
  // One double per state variable in the order of declaration; both lists need the same length, as
  // the grid read back is as long as before.
  std::vector<double> before, after;
};

// Builds every case into one module (one rustc call), then runs the
// calculate body of each `runs` times over its own state grid.
void run_cases(const std::vector<Case>& cases) {
  std::string crate = "#![allow(warnings)]\n";
  for (std::size_t k = 0; k < cases.size(); ++k) {
    auto p = checked(cases[k].source);
    auto g = quiet_generator();
    auto text = module_text(g, p, fmt::format("probe_entry_{}", k));
    ASSERT_TRUE(text) << text.error();
    // Each case sits in its own Rust module so that equal type and function names do not clash.
    // The entries are exported unmangled, so their names need the number as well.
    crate += fmt::format("mod case_{} {{\n{}\n}}\n", k, *text);
  }
  // The optimisation level of the module build.
  auto bytes = build_wasm_module(crate, "cases", 3);
  ASSERT_TRUE(bytes) << bytes.error();
  auto module = wasm::wasm_engine().compile(*bytes);
  ASSERT_TRUE(module) << module.error();
  wasm::Linker linker;
  // Host imports the bodies do not use still need a definition.
  for (const auto& im : module->imports()) {
    if (im.kind != wasm::ExternKind::Func) continue;
    ASSERT_TRUE(linker.define(im.module, im.name, im.func_type,
                              [](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value> results) {
                                for (auto& r : results) r = wasm::Value::make_i32(0);
                              }));
  }
  wasm::Store store;
  auto inst = linker.instantiate(store, *module);
  ASSERT_TRUE(inst) << inst.error();
  auto size = inst->memory_size();
  ASSERT_TRUE(size);
  // The grid goes into a page added behind the memory the module started with, which keeps it
  // clear of the module's own data.
  ASSERT_TRUE(inst->grow_memory(1));
  const std::uint64_t offset = *size;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::vector<double> grid = cases[k].before;
    std::vector<std::uint8_t> raw(grid.size() * 8);
    // The grid read back is the input of the next run, so changes add up: three runs of n - 1 from
    // 0 end at -3.
    for (int r = 0; r < cases[k].runs; ++r) {
      std::memcpy(raw.data(), grid.data(), raw.size());
      ASSERT_TRUE(inst->write_memory(offset, raw));
      auto call = inst->call(fmt::format("probe_entry_{}", k),
                             {wasm::Value::make_i32(static_cast<std::int32_t>(offset)),
                              wasm::Value::make_i32(static_cast<std::int32_t>(grid.size())), wasm::Value::make_i32(0)});
      ASSERT_TRUE(call) << call.error();
      ASSERT_TRUE(inst->read_memory(offset, raw));
      std::memcpy(grid.data(), raw.data(), raw.size());
    }
    EXPECT_EQ(grid, cases[k].after) << cases[k].what;
  }
}

TEST(RunEmittedModule, StateBehaves) {
  if (!fs::exists("/usr/bin/rustc")) GTEST_SKIP() << "no /usr/bin/rustc for wasm32-unknown-unknown";
  // In the try case, round 0 gives 1001, the throw in round 1 makes 2101, round 2 makes 3102, and
  // the break in round 3 still runs finally, giving 4102. In the last case the array ends as 6, 8,
  // 8 with i at 2; the 1000 shows that next ran once.
  run_cases({
      {"negative integers round-trip without drifting", "state { int n = 0; }\ncalculate { n = n - 1; return 0; }\n",
       3, {0}, {-3}},
      {"a function's change to a global survives its caller",
       "state { int count = 0; }\nvoid bump() { count = count + 10; }\n"
       "calculate { count = count + 1; bump(); count = count + 100; return 0; }\n",
       1, {0}, {111}},
      {"a local of the same name leaves the global alone",
       "state { int g = 7; }\ncalculate { int g = 1; g = g + 1; return 0; }\n", 1, {7}, {7}},
      {"double into int truncates toward zero", "state { int k = 0; }\ncalculate { double d = -2.7; k = d; return 0; }\n",
       1, {0}, {-2}},
      {"try, catch, finally and break",
       "state { int r = 0; }\ncalculate {\n for (int i = 0; i < 10; i++) {\n  try {\n   if (i == 3) { break; }\n"
       "   if (i == 1) { throw \"x\"; }\n   r += 1;\n  } catch (string e) { r += 100; } finally { r += 1000; }\n }\n"
       " return 0;\n}\n",
       1, {0}, {4102}},
      {"a step of an element or a field runs its index once",
       "state { int r = 0; }\nint next(int k) { r += 1000; return k; }\n"
       "calculate {\n int xs[] = [5, 7, 9];\n int i = 0;\n xs[i++]++;\n ++xs[i++];\n xs[next(2)]--;\n"
       " r += i * 100 + xs[0] * 10000 + xs[1] + xs[2] * 1000000;\n return 0;\n}\n",
       1, {0}, {8000000 + 60000 + 1000 + 200 + 8}},
  });
}

}  // namespace
}  // namespace zz::codegen::testing
