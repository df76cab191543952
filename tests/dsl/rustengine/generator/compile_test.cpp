// The emitted text compiles with the module toolchain: every case that would
// fail in rustc when emitted naively is built here, all in one rustc call.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "dsl/rustengine/generator/module_builder.hpp"

namespace zz::codegen::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRustc = "/usr/bin/rustc";

// Asks rustc for its sysroot and looks there for the wasm32-unknown-unknown library directory.
// Having rustc alone is not enough, since the target is installed separately. A false answer makes
// the test skip instead of fail.
bool toolchain_present() {
  if (!fs::exists(kRustc)) return false;
  FILE* p = ::popen("/usr/bin/rustc --print sysroot 2>/dev/null", "r");
  if (!p) return false;
  std::array<char, 512> buf{};
  std::string root;
  while (std::fgets(buf.data(), buf.size(), p)) root += buf.data();
  ::pclose(p);
  while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
  return fs::exists(fs::path(root) / "lib/rustlib/wasm32-unknown-unknown");
}

// Each program goes through checked() and module_text() on its own and lands in its own Rust
// module, so two programs may declare the same names. To add a case, append a string; the loop in
// the test numbers it by position.
const char* kPrograms[] = {
    // Names that are Rust keywords, runtime names or generator temporaries.
    R"(state { int count = 0; }
int bump(int type) {
    int match = type + 1;
    int data_len = match * 2;
    double value = data_len;
    double _src = value;
    int Some = 1;
    int zv_close = Some;
    count++;
    return data_len + zv_close;
}
calculate {
    double self = 1;
    double Self = 2;
    double crate = self + Self;
    int close = 3;
    double vol = close;
    int super = bump(close);
    return crate + vol + super;
})",
    // Numeric conditions, casts into declared types, integer state.
    R"(state { int n = -3; double total = 0; bool seen = false; string note = ""; }
double half(double x) {
    n = n - 1;
    note = "changed";
    return x / 2;
}
calculate {
    double d = 2.7;
    int k = d;
    int a = 1;
    int b = 2;
    double x = a + b;
    if (k) { k = k - 1; }
    while (d) { d = 0; }
    for (int i = 0; k; i++) { k = 0; }
    double h = half(x);
    total = total + h + n;
    seen = !seen;
    int n = 5;
    n += 1;
    return total;
})",
    // Series, times, sorting with NaN, the host's time answers.
    R"(calculate {
    datetime t = time(0);
    datetime first = time(1);
    bool later = t > first;
    double xs[] = [3.5, 1, 2];
    double sorted[] = sort(xs);
    double top = sorted[0];
    bool fresh = Time.IsNewBar();
    bool open_now = Time.InRange("08:00", "16:30");
    int hour = Time.Hour();
    double c = close(1);
    double m = Array.Max(xs);
    string s = "end */ /* \\ \" \n" + ToString(top);
    print(s);
    return top + c + m;
})",
    // try / catch / finally / throw with jumps and returns inside.
    R"(state { int hits = 0; }
int search(int limit) {
    int found = -1;
    for (int i = 0; i < limit; i++) {
        try {
            if (i == 2) { continue; }
            if (i == 7) { break; }
            if (i == 5) { return i; }
            if (i == 3) { throw "three"; }
            while (i > 100) { break; }
        } catch (string e) {
            found = i;
            print(e);
        } finally {
            hits += 1;
        }
    }
    try {
        try { throw "inner"; } catch (string e) { throw e; } finally { hits += 1; }
    } catch (string outer) {
        print(outer);
    }
    try { hits += 1; } finally { hits -= 1; }
    return found;
}
calculate {
    int k = search(9);
    if (k < 0) { throw "no result"; }
    try { throw; } catch (string e) { print(e); }
    return k;
})",
    // Structs with methods, struct literals, enums.
    R"(enum Mode { Simple = 1, Weighted = 2 }
struct Box2 {
    double width = 0;
    double height = 0;
    int type = 0;
    function double area() { return this.width * this.height; }
}
double scaled(double x, double f) {
    double out = 0;
    for (int i = 0; i < 3; i++) { out += x * f; }
    return out;
}
calculate {
    Box2 b = Box2 { width: 2, height: 3 };
    double ar = b.area();
    b.type = Mode.Weighted;
    double xs[] = [1, 2, 3];
    xs[0] = 4;
    double s = scaled(xs[1], ar);
    double again = scaled(len(xs), 2);
    return s + again + b.type;
})",
};

// A const check that a literal reads back to the bytes it was made from.
std::string literal_check(std::size_t k, const std::string& original) {
  // The expected bytes are written as decimal u8 values, so this side of the comparison needs no
  // escaping and does not depend on rust_text. Iterating as unsigned char keeps bytes above 127
  // positive: the first UTF-8 byte of ï becomes 195u8, not a negative number.
  std::string bytes;
  for (unsigned char c : original) bytes += fmt::format("{}u8, ", static_cast<unsigned>(c));
  // The assert sits in a const item, so rustc evaluates it while compiling and a wrong literal
  // becomes a build error. Nothing has to be run. The index k keeps the HOSTILE names apart,
  // because these items all share the crate root.
  return fmt::format("const HOSTILE_{0}: &str = {1};\nconst _: () = assert!(same(HOSTILE_{0}.as_bytes(), &[{2}]));\n",
                     k, rust_text(original, TextUse::StringLiteral), bytes);
}

// Gathers all programs and literal checks into one source text and runs rustc once over it, so the
// compiler's start-up cost is paid a single time. The case_N module names in rustc's messages lead
// back to the program at index N in kPrograms.
TEST(CompileWithToolchain, EmittedModulesBuildForWasm) {
  if (!toolchain_present()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown target";
  std::string crate = "#![allow(warnings)]\n";
  std::size_t k = 0;
  for (const char* source : kPrograms) {
    auto p = checked(source);
    auto g = quiet_generator();
    // The entry name carries the index too, giving probe_entry_0, probe_entry_1 and so on, so that
    // the names differ across the crate and not just within a module.
    auto text = module_text(g, p, fmt::format("probe_entry_{}", k));
    ASSERT_TRUE(text) << text.error() << "\n" << source;
    crate += fmt::format("mod case_{} {{\n{}\n}}\n", k, *text);
    ++k;
  }
  // The helper the literal checks call. It must be a const fn to be usable in a const item, and it
  // compares with a while loop because a for loop over an iterator is not available in const
  // functions.
  crate +=
      "const fn same(a: &[u8], b: &[u8]) -> bool { if a.len() != b.len() { return false; } let mut i = 0; "
      "while i < a.len() { if a[i] != b[i] { return false; } i += 1; } true }\n";
  // The string with a NUL is built with an explicit length of 10; from a bare char pointer it
  // would end after "nul". The empty string checks the case where the expected array has no
  // elements.
  const std::string hostile[] = {"say \"hi\"", "back\\slash\\", "two\nlines\r\n", "end */ start /*",
                                 "\"); panic!(\"", std::string("nul\0bell\a\x7f", 10), "tab\there ünï €", ""};
  for (std::size_t h = 0; h < std::size(hostile); ++h) crate += literal_check(h, hostile[h]);

  // The process id in the directory name keeps test processes running at the same time from
  // overwriting each other's source.
  const fs::path dir = fs::temp_directory_path() / fmt::format("zz_generator_compile_{}", ::getpid());
  fs::create_directories(dir);
  const fs::path src = dir / "cases.rs";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // rustc opens the file.
  std::ofstream(src) << crate;
  // Emitting only metadata type-checks the crate and evaluates its const asserts without
  // generating machine code or linking. Sending stderr to stdout lets the one pipe collect the
  // diagnostics.
  const std::string cmd = fmt::format(
      "{} --target wasm32-unknown-unknown --crate-type cdylib --emit=metadata -C panic=abort -o {} {} 2>&1", kRustc,
      (dir / "cases.rmeta").string(), src.string());
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  // The pipe has been read to its end by now, so rustc cannot be stuck on a full pipe while pclose
  // waits for it. The result is a wait status, hence WIFEXITED before WEXITSTATUS: a compiler
  // killed by a signal also counts as a failure.
  const int status = ::pclose(pipe);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(ok) << out << "\n--- source kept at " << src.string();
  // On failure the directory stays, since the message above points to the source in it.
  if (ok) fs::remove_all(dir);
}

}  // namespace
}  // namespace zz::codegen::testing
