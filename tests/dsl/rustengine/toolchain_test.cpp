/*
 * Builds small trees of fake compilers and library folders, points a DiscoveryEnvironment at them,
 * and checks which toolchain detect_toolchain picks and what it prints. The search prefers a
 * compiler on PATH that can build for WebAssembly, then a PATH compiler combined with a separately
 * installed WebAssembly library, then the installed toolchain. If none fits, it returns an error
 * text. One test carries that failure on through RustCompiler::create into compile_rust_to_wasm,
 * where it turns into a compile error. Captured output is compared word for word in several tests,
 * so changing a message means changing them too.
 */
#include "dsl/rustengine/rust_compiler.hpp"
#include "dsl/rustengine/toolchain.hpp"
#include "dsl/rustengine/wasm_build.hpp"
#include "dsl/rustengine/fake_rustc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zz::rustengine {
namespace {

using namespace zz::rustengine::testing;
using ::testing::HasSubstr;

// Every folder the search may look at lies inside the temporary tree, so toolchains on the host do
// not affect the result. The program folder is two levels deep because its parent is searched as
// well and must also lie inside the tree.
struct Discovery {
  TempTree tree;
  DiscoveryEnvironment env;
  Discovery() {
    env.data_home = tree.dir("data");
    env.exe_dir = tree.dir("app/bin");
    env.time_limit = std::chrono::seconds(10);
  }
  fs::path installed_root() const { return installed_toolchain_root(*env.data_home); }
  // A fake compiler in its own folder, with or without the target in its sysroot.
  fs::path fake(const std::string& name, bool with_target, FakeRustc f = {}) {
    // The sysroot set by the caller is replaced, so each fake compiler reports a folder of its
    // own.
    fs::path sysroot = tree.dir(name + "/sysroot");
    if (with_target) make_wasm_lib(sysroot);
    f.sysroot = sysroot;
    // Without the target the fake must also fail to build, whatever the caller asked for. A test
    // that needs a compiler without its own target that can still build has to call
    // install_fake_rustc directly.
    f.can_build = f.can_build && with_target;
    return install_fake_rustc(tree.dir(name + "/bin"), f);
  }
  // Joins the entries with colons as in a real PATH. An empty entry between two others is kept:
  // "a", "", "b" becomes "a::b".
  void set_path(std::initializer_list<std::string> entries) {
    env.path_var.clear();
    for (const auto& e : entries) env.path_var += (env.path_var.empty() ? "" : ":") + e;
  }
};

TEST(ToolchainDiscovery, SystemCompilerWithTargetIsUsed) {
  Discovery d;
  fs::path rustc = d.fake("sys", true);
  d.set_path({rustc.parent_path().string()});
  auto info = detect_toolchain(d.env);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(std::get<SystemToolchain>(info->kind), (SystemToolchain{rustc, true}));
  EXPECT_EQ(info->version, "rustc 9.9.9 (fake)");
  EXPECT_TRUE(has_wasm_target(*info));
  EXPECT_EQ(toolchain_rustc_path(*info), rustc);
  auto sysroot = rustc_sysroot(*info);
  ASSERT_TRUE(sysroot);
  // The sysroot must be the folder that the fake compiler reports about itself, since no separate
  // library folder is involved here.
  EXPECT_EQ(*sysroot, (d.tree.root() / "sys/sysroot").string());
}

// A rustup-style compiler first on PATH (answers, but cannot build for the
// target) must not shadow a later one that can; empty, relative and
// non-executable entries are passed over.
TEST(ToolchainDiscovery, CompilerThatCannotBuildWasmDoesNotWin) {
  Discovery d;
  fs::path no_target = d.fake("rustup", false);
  // Claims the target folder but fails to build: still not usable.
  fs::path broken = d.fake("broken", true, FakeRustc{.can_build = false});
  // This compiler is fully able to build, so if it is passed over, the reason can only be its
  // relative entry.
  fs::path relative_good = d.fake("relative", true);
  fs::path not_exec = d.tree.dir("noexec") / "rustc";
  write_file(not_exec, "#!/bin/sh\necho nope\n", false);
  fs::path good = d.fake("debian", true);
  // The relative path is computed from the current folder, so it does lead to the working
  // compiler. The two assertions below make sure that it really is relative, as the test would
  // prove nothing with an absolute one.
  std::string rel = fs::relative(relative_good.parent_path(), fs::current_path()).string();
  ASSERT_FALSE(rel.empty());
  ASSERT_NE(rel.front(), '/');
  d.set_path({"", rel, no_target.parent_path().string(), broken.parent_path().string(),
              not_exec.parent_path().string(), "", good.parent_path().string()});
  ::testing::internal::CaptureStderr();
  auto info = detect_toolchain(d.env);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(std::get<SystemToolchain>(info->kind).rustc, good);
  // Passing over unusable entries is silent as long as a later one works.
  EXPECT_EQ(err, "");
}

TEST(ToolchainDiscovery, HungCompilerIsStoppedAndSkipped) {
  Discovery d;
  // The limit applies to the good compiler too, so it has to be long enough for a small shell
  // script to answer. The hung one comes first on PATH, so the search has to get past it.
  d.env.time_limit = std::chrono::milliseconds(300);
  fs::path hung = d.fake("hung", true, FakeRustc{.hang = true});
  fs::path good = d.fake("good", true);
  d.set_path({hung.parent_path().string(), good.parent_path().string()});
  auto start = std::chrono::steady_clock::now();
  auto info = detect_toolchain(d.env);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(std::get<SystemToolchain>(info->kind).rustc, good);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ToolchainDiscovery, WasmLibraryInstalledBesideTheProgram) {
  struct Case {
    const char* name;
    int where;  // 0 installed root, 1 exe_dir/toolchains, 2 parent of exe_dir/toolchains
  };
  for (const Case& c : {Case{"installed root", 0}, Case{"beside executable", 1},
                        Case{"parent of executable folder", 2}}) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps the library folder of an earlier case from satisfying a later
    // one.
    Discovery d;
    // Builds whenever it is given a sysroot; its own sysroot has no target.
    FakeRustc f;
    // The d.fake helper is not used here, because without a target it would also switch off
    // building, and this compiler must succeed once it is given the right sysroot.
    f.sysroot = d.tree.dir("rustup/sysroot");
    fs::path rustc = install_fake_rustc(d.tree.dir("rustup/bin"), f);
    fs::path folder = c.where == 0 ? d.installed_root()
                      : c.where == 1 ? d.env.exe_dir / "toolchains"
                                     : d.env.exe_dir.parent_path() / "toolchains";
    make_wasm_lib(folder);
    d.set_path({rustc.parent_path().string()});
    ::testing::internal::CaptureStderr();
    auto info = detect_toolchain(d.env);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(std::get<SystemWithEmbeddedWasm>(info->kind), (SystemWithEmbeddedWasm{rustc, folder}));
    EXPECT_EQ(info->version, "rustc 9.9.9 (fake)");
    // The notice about the missing target is printed even though the search then succeeds.
    EXPECT_EQ(err, "⚠️ System: Rust available but WASM target not installed\n");
    EXPECT_TRUE(has_wasm_target(*info));
    // The sysroot is now the library folder and not the one the compiler reports, which is what
    // lets this compiler build for the target.
    EXPECT_EQ(rustc_sysroot(*info).value(), folder.string());
  }
}

TEST(ToolchainDiscovery, SystemCompilerWithoutTargetFallsBackToInstalledToolchain) {
  Discovery d;
  fs::path rustc = d.fake("rustup", false);
  d.set_path({rustc.parent_path().string()});
  // The script prints nothing and builds nothing, and the installed toolchain is still accepted,
  // so detection does not depend on any answer from it.
  write_file(d.installed_root() / "bin" / "rustc", "#!/bin/sh\n", true);
  ::testing::internal::CaptureStderr();
  auto info = detect_toolchain(d.env);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(std::get<EmbeddedToolchain>(info->kind).root, d.installed_root());
  // This version text comes from the compiler on PATH, as the installed script prints none.
  EXPECT_EQ(info->version, "rustc 9.9.9 (fake)");
  EXPECT_EQ(toolchain_rustc_path(*info), d.installed_root() / "bin" / "rustc");
  EXPECT_EQ(err,
            "⚠️ System: Rust available but WASM target not installed\n"
            "⚠️ No embedded WASM found (Embedded WASM libraries not found in any expected "
            "location), falling back to embedded toolchain\n");
}

TEST(ToolchainDiscovery, SystemCompilerWithoutTargetAndNothingInstalledFails) {
  Discovery d;
  fs::path rustc = d.fake("rustup", false);
  d.set_path({rustc.parent_path().string()});
  ::testing::internal::CaptureStderr();
  auto info = detect_toolchain(d.env);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(info);
  // The error text joins the general reason with the last cause found, so the same sentence ends
  // differently when the data folder is unknown, as checked further down.
  EXPECT_EQ(info.error(),
            "No suitable toolchain available. System has Rust but not WASM target, and embedded "
            "WASM/toolchain not found: Embedded Rust toolchain not found");
  EXPECT_THAT(err, HasSubstr("❌ No embedded toolchain available either: Embedded Rust toolchain not found\n"));

  // Without a local data folder the search stops at once.
  d.env.data_home.reset();
  ::testing::internal::CaptureStderr();
  info = detect_toolchain(d.env);
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(info);
  EXPECT_THAT(err, HasSubstr("⚠️ No embedded WASM found (Failed to get local data directory)"));
  EXPECT_THAT(info.error(), HasSubstr("not found: Failed to get local data directory"));
}

// With no compiler on PATH there is no version to report, and the notice goes to standard output,
// not to standard error as in the cases where a compiler lacks the target.
TEST(ToolchainDiscovery, NoCompilerOnPathUsesInstalledToolchain) {
  Discovery d;
  d.set_path({d.tree.dir("empty").string()});
  write_file(d.installed_root() / "bin" / "rustc", "#!/bin/sh\n", true);
  ::testing::internal::CaptureStdout();
  auto info = detect_toolchain(d.env);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(std::get<EmbeddedToolchain>(info->kind).root, d.installed_root());
  EXPECT_EQ(info->version, std::nullopt);
  EXPECT_EQ(out, "⚠️ System: No Rust found, using embedded toolchain\n");
}

// Nothing at all: start-up goes on with the installed folder, and the first
// compilation reports the problem with the build's error codes.
TEST(ToolchainDiscovery, NoToolchainAtAllIsReportedByTheBuild) {
  Discovery d;
  // A PATH entry that does not exist is passed over like a folder without a compiler.
  d.set_path({d.tree.dir("empty").string(), "/nonexistent"});
  ::testing::internal::CaptureStdout();
  // Creation returns a compiler object and not an error, so the failed search shows up just in the
  // printed text until something is compiled.
  RustCompiler compiler = RustCompiler::create(d.env);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "⚠️ System: No Rust found, using embedded toolchain\n"
            "Toolchain detection failed: Embedded Rust toolchain not found, falling back to embedded\n");
  EXPECT_EQ(std::get<EmbeddedToolchain>(compiler.toolchain.kind).root, d.installed_root());
  EXPECT_FALSE(ContainerKeys::supplied(compiler.keys.wrapping_key));
  EXPECT_FALSE(ContainerKeys::supplied(compiler.keys.signing_key));
  EXPECT_TRUE(compiler.lexer.keyword("if").has_value());

  WasmBuildOptions opts;
  opts.temp_dir = d.tree.dir("tmp");
  auto r = compile_rust_to_wasm(compiler.toolchain, "fn main() {}", opts);
  ASSERT_FALSE(r);
  // The size is asserted before the first element is used, because a failed assertion leaves the
  // test here.
  ASSERT_EQ(r.error().errors.size(), 1u);
  const CompileError& e = r.error().errors[0];
  EXPECT_EQ(e.error_code, "WASM_NOT_SUPPORTED");
  EXPECT_THAT(e.message, HasSubstr("rustup target add wasm32-unknown-unknown"));
  EXPECT_EQ(e.fixes, std::vector<std::string>{"rustup target add wasm32-unknown-unknown"});
  EXPECT_EQ(e.location, SourceLocation{});

  // The WebAssembly library is installed but the compiler binary is not.
  make_wasm_lib(d.installed_root());
  // The same compiler object gives a different error after the library folder appears, so the
  // target is looked up at each build and not remembered from detection. With that check passed,
  // the build gets as far as starting the compiler, which does not exist.
  r = compile_rust_to_wasm(compiler.toolchain, "fn main() {}", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errors.at(0).error_code, "RUSTC_EXECUTION_FAILED");
  EXPECT_THAT(r.error().errors[0].message, HasSubstr("Failed to execute rustc: "));
  EXPECT_TRUE(fs::is_empty(d.tree.root() / "tmp"));
}

// This machine's layout: a rustup compiler without the target ahead of
// Debian's, which has it.
TEST(ToolchainDiscovery, RealRustupAheadOfDebianCompiler) {
  if (!fs::exists("/root/.cargo/bin/rustc") || !fs::exists("/usr/lib/rustlib/wasm32-unknown-unknown"))
    GTEST_SKIP() << "needs a rustup rustc and Debian's wasm32 standard library";
  DiscoveryEnvironment env;
  env.path_var = "/root/.cargo/bin:/usr/bin";
  // Folders that do not exist rule out an installed toolchain or library, so the result can come
  // from the two PATH entries alone.
  env.data_home = "/nonexistent";
  env.exe_dir = "/nonexistent";
  auto info = detect_toolchain(env);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(std::get<SystemToolchain>(info->kind).rustc, fs::path("/usr/bin/rustc"));
  EXPECT_THAT(info->version.value_or(""), HasSubstr("rustc 1."));
}

}  // namespace
}  // namespace zz::rustengine
