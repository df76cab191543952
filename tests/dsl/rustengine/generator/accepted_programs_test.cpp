// What the editor accepts, the compile builds with rustc and the module does
// what the text says; what the editor refuses, the compile refuses too, in
// the same words at the same place, as one finding with no follow-on ones.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "dsl/rustengine/compiler.hpp"
#include "dsl/rustengine/generator/module_builder.hpp"
#include "dsl/rustengine/generator/wasm_harness.hpp"
#include "ide/editor.hpp"

namespace zz::codegen::testing {
namespace accepted {
namespace {

namespace fs = std::filesystem;

// Where a refusal is shown, counted from 1, and a part of its message. In "    if (x = 5)" four
// spaces and "if (" take columns 1 to 8, so the finding is at column 9.
struct Refusal {
  std::size_t line, column;
  const char* words;
};

// One program text with its expected outcome. The refused field decides which checks run: with a
// value the text must be turned down, without one it must compile.
struct Case {
  const char* what;
  std::string source;
  // Refused: where and in which words. Accepted: an indicator's state after
  // one calculate (a strategy's is only built).
  std::optional<Refusal> refused;
  // One value for each state field in the order of declaration, as doubles even where the field is
  // an int. Left empty on an accepted case, it means that the module is built but not run.
  std::vector<double> state_after = {};
};

// The table is built once and lives to the end of the program, so pointers to its cases stay
// valid. Expected states follow from the text: clip(3, 5) doubles 3 to 6 and is capped at 5, while
// clip(-1, 5) gives -2, which lies within the cap.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      // ---- accepted, built and run
      {"enum members after a written value follow it",
       "enum Gap { A = 5, B, C, D = -2, E }\nstate { int a = 0; int b = 0; int c = 0; int d = 0; int e = 0; }\n"
       "calculate {\n    a = Gap.A;\n    b = Gap.B;\n    c = Gap.C;\n    d = Gap.D;\n    e = Gap.E;\n    return 0;\n}\n",
       std::nullopt, {5, 6, 7, -2, -1}},
      {"a field of an array element is written in place",
       "struct Level { double price = 0; int touches = 0; }\nstate { int first = 0; int second = 0; }\n"
       "calculate {\n    Level s[] = [Level { price: 1.5, touches: 2 }, Level { price: 2.5, touches: 7 }];\n"
       "    s[0].touches = s[0].touches + 1;\n    s[1].touches += 3;\n    first = s[0].touches;\n"
       "    second = s[1].touches;\n    return 0;\n}\n",
       std::nullopt, {2 + 1, 7 + 3}},
      {"sum, avg, min and max of an array",
       "state { double total = 0; double mean = 0; double lo = 0; double hi = 0; }\ncalculate {\n"
       "    double xs[] = [4, -1, 9];\n    total = sum(xs);\n    mean = avg(xs);\n    lo = min(xs);\n    hi = max(xs);\n"
       "    return 0;\n}\n",
       std::nullopt, {4 - 1 + 9, (4 - 1 + 9) / 3.0, -1, 9}},
      {"a function's own parameter changed, every path returning",
       "double clip(double x, double cap) {\n    x = x * 2;\n    if (x > cap) { return cap; } else if (x < -cap) {"
       " return -cap; } else { return x; }\n}\nstate { double a = 0; double b = 0; }\ncalculate {\n"
       "    a = clip(3, 5);\n    b = clip(-1, 5);\n    return 0;\n}\n",
       std::nullopt, {5, -1 * 2}},
      {"a function of the strategy's own given an indicator's value",
       "Indicator bands = Bollinger(20, 2.0);\nIndicator avg = SMA(14);\nstring v(double x) {\n"
       "    return ToString(x * 2.0);\n}\nTick() {\n    Print(v(bands.Upper(1)) + v(avg.Value(0)));\n}\n",
       std::nullopt},
      {"a strategy closing a position by its ticket and leaving Tick early",
       "Tick() {\n    if (Position.Count() == 0) { return; }\n    Trade.Close(Position.Ticket());\n}\n", std::nullopt},
      {"every form of a strategy's read of another timeframe",
       "parameters {\n    timeframe frame = H4;\n}\nTick() {\n    double a = High(_Symbol, D1, 1) - Low(_Symbol, D1, 1);\n"
       "    double b = Open(_Symbol, H1, 0) + Close(_Symbol, M1, 0) + Volume(_Symbol, frame, 2);\n"
       "    double c = close(_Symbol, H1, 1) + high(_Symbol, D1, 0);\n"
       "    auto closes = Closes(_Symbol, H1);\n    auto highs = Highs(_Symbol, frame);\n    auto lows = Lows(_Symbol, D1);\n"
       "    auto opens = Opens(_Symbol, M15);\n    auto volumes = Volumes(_Symbol, H1);\n    auto times = Times(_Symbol, D1);\n"
       "    auto t = Time(_Symbol, D1, 1);\n    double d = volume(_Symbol, H4, 1) + low(_Symbol, M1, 0);\n"
       "    Print(ToString(a + b + c + d + closes[0] + highs[0] + lows[0] + opens[0] + volumes[0]) + ToString(len(times)));\n"
       "}\n",
       std::nullopt},

      // ---- refused by the checker, in words
      {"an indicator reading another timeframe",
       "calculate {\n    double h = High(_Symbol, D1, 1);\n    return h;\n}\n",
       Refusal{2, 16, "An indicator reads its own chart's candles: 'High' of a symbol and timeframe is read in a strategy"}},
      {"an enum member's value worked out",
       "enum Size { Small = 2 * 3, Big }\nTick() {\n    Print(ToString(Size.Big));\n}\n",
       Refusal{1, 21, "Enum 'Size': the value of 'Small' must be a whole number written out, like 6"}},
      {"an enum member's value with a fraction",
       "enum Size { Small = 2.5, Big }\nTick() {\n    Print(ToString(Size.Big));\n}\n",
       Refusal{1, 21, "Enum 'Size': the value of 'Small' must be a whole number written out, like 6"}},
      {"a text compared with a number",
       "Tick() {\n    string s = \"a\";\n    if (s == 1) { Print(s); }\n}\n",
       Refusal{3, 9, "A text and a number cannot be compared"}},
      {"a function without a return on one path",
       "double f(double x) {\n    if (x > 0) { return 1; }\n}\nTick() {\n    Print(ToString(f(2)));\n}\n",
       Refusal{1, 1, "Function 'f' must return a double on every path"}},
      {"a plain number indexed",
       "Tick() {\n    double x = 1;\n    double y = x[0];\n}\n", Refusal{3, 16, "cannot be indexed"}},
      {"Trade.Close without the ticket", "Tick() {\n    Trade.Close();\n}\n",
       Refusal{2, 11, "needs the ticket of the position to close"}},
      {"'=' where '==' is meant", "Tick() {\n    int x = 1;\n    if (x = 5) { Print(\"five\"); }\n}\n",
       Refusal{3, 9, "to compare two values, write '=='"}},
      {"a parameter assigned", "parameters {\n    int period = 14;\n}\nTick() {\n    period = 20;\n}\n",
       Refusal{5, 5, "'period' is an input parameter and cannot be assigned"}},
      {"a parameter stepped", "parameters {\n    int period = 14;\n}\nTick() {\n    period++;\n}\n",
       Refusal{5, 5, "'period' is an input parameter and cannot be assigned"}},
      {"a value returned from Tick", "Tick() {\n    return 1;\n}\n",
       Refusal{2, 5, "give no value back: write 'return;'"}},
      {"an argument of the wrong type", "Tick() {\n    double a = Math.Abs(\"x\");\n}\n",
       Refusal{2, 25, "Type mismatch in argument 1 of 'Math.Abs': expected double, found string"}},

      // ---- spellings of other languages, said at the word
      {"'and' for '&&'", "Tick() {\n    int x = 1;\n    if (x > 0 and x < 5) { Print(\"in\"); }\n}\n",
       Refusal{3, 15, "Write '&&' for 'and'"}},
      {"a decimal comma", "Tick() {\n    double lots = 0,5;\n    Print(ToString(lots));\n}\n",
       Refusal{2, 20, "A decimal number is written with a point: 0.5"}},
      {"'elseif'",
       "Tick() {\n    int x = 1;\n    if (x > 1) {\n        Print(\"a\");\n    } elseif (x > 0) {\n        Print(\"b\");\n"
       "    }\n}\n",
       Refusal{5, 7, "Write 'else if', not 'elseif'"}},

      // ---- one mistake, one finding
      {"a struct named like a built-in one, then used",
       "struct Bands {\n    double up = 0;\n}\nTick() {\n    Bands b = Bands { up: 1 };\n    double u = b.up;\n}\n",
       Refusal{1, 8, "'Bands' is a built-in name: choose another name"}},
      {"a type called as a function, its result used",
       "Tick() {\n    double r = RSI(14);\n    Print(ToString(r));\n}\n",
       Refusal{2, 16, "'RSI' is the name of a type, not a function"}},
      {"an unknown function, its result used", "Tick() {\n    double r = smoothed(14);\n    Print(ToString(r));\n}\n",
       Refusal{2, 16, "Undefined function 'smoothed'"}},

      // ---- refused where the code is made: the same words, no stage name before them
      {"Load without the name of a proxy", "Tick() {\n    Load(1, 2);\n}\n",
       Refusal{2, 5, "'Load' needs the name of a proxy as its first argument"}},
      {"a number stepped", "Tick() {\n    int k = 3;\n    5++;\n}\n",
       Refusal{3, 5, "Increment and decrement need a variable, an element or a field"}},
  };
  return c;
}

// What the compile and the editor each said about the same text, kept together so that the two can
// be compared after the parallel jobs have ended.
struct Compiled {
  rustengine::CompileResult result;
  std::vector<ide::IDEDiagnostic> shown;
};

// The compile as the Compile button runs it, into a folder of its own.
rustengine::CompileResult compile(const std::string& source, const fs::path& root) {
  // A local static is set up once even when several jobs arrive here together. The jobs then share
  // this one constant compiler.
  static const rustengine::RustCompiler compiler = rustengine::RustCompiler::create();
  rustengine::CompileEnvironment env;
  // The folder is captured by value, so the callback does not depend on how long the caller's path
  // lives.
  env.workspace_root = [root]() -> std::expected<std::string, std::string> { return root.string(); };
  // Temporary files go into the case's own folder too, which keeps compiles running side by side
  // apart.
  env.temp_dir = root;
  return rustengine::compile_to_tbc(compiler, source, "strategies/case.zuve", nullptr, env);
}

// The state of each accepted indicator after one calculate, all of them in
// one crate (one rustc call).
std::vector<std::vector<double>> run_once(const std::vector<const Case*>& run) {
  std::string crate = "#![allow(warnings)]\n";
  // Each program becomes a Rust module of its own, so equal names in two programs do not clash.
  // The entry names carry the index, because all of them are looked up in the one finished wasm
  // module.
  for (std::size_t k = 0; k < run.size(); ++k) {
    auto p = checked(run[k]->source);
    auto g = quiet_generator();
    auto text = module_text(g, p, fmt::format("probe_entry_{}", k));
    EXPECT_TRUE(text) << run[k]->what << ": " << text_of(text);
    // An ASSERT needs a function that returns void, so failures here are an EXPECT followed by an
    // early return. The empty result then fails the size check in the test.
    if (!text) return {};
    crate += fmt::format("mod case_{} {{\n{}\n}}\n", k, *text);
  }
  auto bytes = build_wasm_module(crate, "accepted");
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  if (!bytes) return {};
  auto module = wasm::wasm_engine().compile(*bytes);
  EXPECT_TRUE(module) << (module ? "" : module.error());
  if (!module) return {};
  wasm::Linker linker;
  // Instantiation needs a definition for each import. These programs are run without an engine
  // behind them, so each imported function gets a stub that does nothing and sets its results to
  // the i32 value 0.
  for (const auto& im : module->imports()) {
    if (im.kind != wasm::ExternKind::Func) continue;
    EXPECT_TRUE(linker.define(im.module, im.name, im.func_type,
                              [](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value> results) {
                                for (auto& r : results) r = wasm::Value::make_i32(0);
                              }));
  }
  wasm::Store store;
  auto inst = linker.instantiate(store, *module);
  EXPECT_TRUE(inst) << (inst ? "" : inst.error());
  if (!inst) return {};
  // The old size of the memory is also the address of the first new byte once a page is added. The
  // state is placed there, beyond everything the module laid out for itself. The size must be read
  // before the memory grows.
  const auto size = inst->memory_size();
  EXPECT_TRUE(size && inst->grow_memory(1));
  std::vector<std::vector<double>> out;
  for (std::size_t k = 0; k < run.size(); ++k) {
    std::vector<double> grid(run[k]->state_after.size(), 0.0);
    // Each state value takes 8 bytes, so five fields need 40. All cases use the same address, and
    // writing zeros first keeps the values of the previous case out of the next.
    std::vector<std::uint8_t> raw(grid.size() * 8, 0);
    EXPECT_TRUE(inst->write_memory(*size, raw));
    // The entry gets the address of the state and the number of doubles in it, and leaves its
    // results in that same place.
    auto call = inst->call(fmt::format("probe_entry_{}", k),
                           {wasm::Value::make_i32(static_cast<std::int32_t>(*size)),
                            wasm::Value::make_i32(static_cast<std::int32_t>(grid.size())), wasm::Value::make_i32(0)});
    EXPECT_TRUE(call) << run[k]->what << ": " << (call ? "" : call.error());
    EXPECT_TRUE(inst->read_memory(*size, raw));
    // Wasm memory is little-endian, so copying the bytes straight into doubles needs a host with
    // the same byte order. Both buffers have the same length, since raw was sized from grid.
    std::memcpy(grid.data(), raw.data(), raw.size());
    out.push_back(grid);
  }
  return out;
}

// One finding, in the editor and in the compile, at the mistake and in words.
void refused_alike(const Case& c, const Compiled& done, const std::string& said) {
  // The result and the findings come from one job, so both speak of the same source text.
  const auto& [result, shown] = done;
  const Refusal& r = *c.refused;
  // Exactly one finding is required: a second one would be a follow-on of the same mistake. A
  // failed ASSERT leaves only this function, and the test goes on with the next case.
  ASSERT_EQ(shown.size(), 1u) << ide::diagnostics_json(shown) << "\n" << c.source;
  const auto& d = shown.front();
  // Only a part of the message is fixed here. The full text is compared further down, between the
  // editor and the compile.
  EXPECT_NE(d.message.find(r.words), std::string::npos) << d.message;
  EXPECT_EQ(std::pair(d.start_line_number, d.start_column), std::pair(r.line, r.column)) << d.message;
  // The place is the editor's to show: the words do not say it again.
  EXPECT_EQ(d.message.find("at line"), std::string::npos) << d.message;
  // The message speaks of the program as written, so neither the language it is translated to nor
  // a parser's list of expected tokens may show through.
  EXPECT_EQ(d.message.find("Rust"), std::string::npos) << d.message;
  EXPECT_EQ(d.message.find("(Expected"), std::string::npos) << d.message;
  // The compile: the same one finding.
  EXPECT_FALSE(result.success);
  ASSERT_EQ(result.errors.size(), 1u) << said;
  const auto& e = result.errors.front();
  // Copied into a pair of std::size_t so that both sides of the comparison have the same type.
  const std::pair<std::size_t, std::size_t> compiled_at{e.location.line, e.location.column};
  EXPECT_EQ(compiled_at, std::pair(r.line, r.column)) << e.message;
  EXPECT_EQ(e.message, fmt::format("Line {}:{}: {}", r.line, r.column, d.message));
}

// Works in three passes: compile each text and ask the editor about it, compare both with the
// case, then run the accepted indicators together. Running comes last so that one rustc call
// serves them all.
TEST(AcceptedPrograms, CompileAndRunOrAreRefusedAtTheMistakeInWords) {
  semantic::set_diagnostics_enabled(false);
  // Without the toolchain the whole test is skipped, the refused cases included.
  if (!wasm_toolchain_present()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
  // The process id in the path keeps two runs of the test at the same time out of each other's
  // folders.
  const fs::path base = fs::path(ZZ_BINARY_DIR) / "accepted-programs" / std::to_string(::getpid());
  const auto& all = cases();
  // The compiles of accepted texts run rustc: three at a time, the machine is shared.
  std::vector<Compiled> done(all.size());
  // Each batch is finished before the next one starts, so no more than three jobs run at once. The
  // std::min cuts the last batch short when the number of cases is not a multiple of three.
  for (std::size_t start = 0; start < all.size(); start += 3) {
    std::vector<std::future<Compiled>> jobs;
    for (std::size_t k = start; k < std::min(start + 3, all.size()); ++k)
      jobs.push_back(std::async(std::launch::async, [&, k] {
        // The index is captured by value because the loop changes it while jobs run. The folder
        // named after it belongs to this case alone.
        const fs::path root = base / std::to_string(k);
        // The compile is told that its source is strategies/case.zuve, so that folder is made
        // below the case's root first.
        fs::create_directories(root / "strategies");
        return Compiled{compile(all[k].source, root), ide::get_diagnostics(all[k].source)};
      }));
    // Waits for the job and passes on an exception it threw. Only this thread writes to done; k -
    // start turns the index of the case into the place within the batch, so case 7 is job 1 of the
    // batch from 6.
    for (std::size_t k = start; k < std::min(start + 3, all.size()); ++k) done[k] = jobs[k - start].get();
  }
  // All jobs have ended and their results are held in memory, so the folders are no longer needed.
  fs::remove_all(base);

  std::vector<const Case*> to_run;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Case& c = all[k];
    SCOPED_TRACE(c.what);
    const auto& [result, shown] = done[k];
    // Gathers the compile's errors into one text, which is printed only when a check fails.
    std::string said;
    for (const auto& e : result.errors) said += fmt::format("\n  {}:{} {}", e.location.line, e.location.column, e.message);
    // An accepted text must please both sides: no finding in the editor and a successful compile.
    // Cases with an expected state are then set aside for the run.
    if (!c.refused) {
      EXPECT_TRUE(shown.empty()) << ide::diagnostics_json(shown) << "\n" << c.source;
      EXPECT_TRUE(result.success) << said << "\n" << c.source;
      if (!c.state_after.empty()) to_run.push_back(&c);
      continue;
    }
    refused_alike(c, done[k], said);
  }

  const auto states = run_once(to_run);
  // run_once returns early with nothing when a step fails. This check stops the test before the
  // loop reads past the end of states.
  ASSERT_EQ(states.size(), to_run.size());
  // The doubles are compared exactly. That works because the expected values are small whole
  // numbers, which a double holds without rounding; the average is (4 - 1 + 9) / 3 = 4.
  for (std::size_t k = 0; k < to_run.size(); ++k) EXPECT_EQ(states[k], to_run[k]->state_after) << to_run[k]->what;
}

}  // namespace
}  // namespace accepted
}  // namespace zz::codegen::testing
