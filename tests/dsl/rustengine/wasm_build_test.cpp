/*
 * Runs compile_rust_to_wasm with real and fake compilers and checks the module, the warnings and
 * the error reported for each failing stage. A build asks the compiler for its sysroot, runs it in
 * a private temporary folder, then reads the module back. The tests check that this folder is gone
 * after success and after failure. One test carries a real module on through metadata extraction,
 * sealing, path resolution and reading back. Tests with the real compiler skip themselves where it
 * or its WebAssembly library is missing.
 */
#include "dsl/rustengine/metadata_extraction.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "dsl/rustengine/wasm_build.hpp"
#include "dsl/rustengine/fake_rustc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zz::rustengine {
namespace {

using namespace zz::rustengine::testing;
using ::testing::HasSubstr;

std::string rust_source(const char* name) {
  return read_file(fs::path(ZZ_SOURCE_DIR) / "tests/dsl/rustengine/rust" / name);
}

// A fixed toolchain skips detection, so these tests do not depend on PATH.
ToolchainInfo debian_toolchain() { return ToolchainInfo{"rustc", SystemToolchain{"/usr/bin/rustc", true}}; }

bool have_debian_rustc() {
  return fs::exists("/usr/bin/rustc") && fs::exists("/usr/lib/rustlib/wasm32-unknown-unknown");
}

// Gives each test its own tree. Builds work below tmp, while the fake compiler and its sysroot lie
// beside it, so an empty tmp means that the build removed everything it made.
struct Build {
  TempTree tree;
  WasmBuildOptions opts;
  Build() { opts.temp_dir = tree.dir("tmp"); }
  bool temp_is_empty() const { return fs::is_empty(tree.root() / "tmp"); }
  ToolchainInfo fake(FakeRustc f) {
    f.sysroot = tree.dir("sysroot");
    // The flag marks the target as present, so a fake build gets past that check and reaches the
    // stage under test.
    return ToolchainInfo{"fake", SystemToolchain{install_fake_rustc(tree.dir("bin"), f), true}};
  }
};

TEST(WasmBuild, RealCompilerBuildsGoodSource) {
  if (!have_debian_rustc()) GTEST_SKIP() << "needs Debian's rustc with the wasm32 library";
  Build b;
  ::testing::internal::CaptureStderr();
  auto r = compile_rust_to_wasm(debian_toolchain(), rust_source("good.rs"), b.opts);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().errors.at(0).message;
  ASSERT_GE(r->module_bytes.size(), 8u);
  // The explicit length of 4 is needed because the literal starts with a zero byte, and without it
  // the string would be empty.
  EXPECT_EQ(std::string(r->module_bytes.begin(), r->module_bytes.begin() + 4), std::string("\0asm", 4));
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_TRUE(b.temp_is_empty());

  // Module and metadata sealed into a `.tbc` in the workspace, read back.
  extraction::IndicatorDecl ind;
  ind.name = "Good";
  ind.parameters = {{"len", extraction::DeclaredParamType::Int, extraction::NumberDefault{20}, {}, {}, {}}};
  auto md = extract_module_metadata({{ind}, {}});
  ASSERT_TRUE(md) << md.error();
  records::TbcBytecode bc{r->module_bytes, *md};
  auto sealed = seal_tbc_bytecode({}, bc);
  ASSERT_TRUE(sealed) << sealed.error();
  auto out = resolve_tbc_output_path((b.tree.root() / "ws").string(), "indicators/good.zuve");
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(write_tbc_file(*out, *sealed));
  // The container adds a fixed 208 bytes to the encoded bytecode, whatever its length.
  EXPECT_EQ(fs::file_size(*out), records::encode_tbc_bytecode(bc).size() + 208);
  auto opened = open_tbc_bytes({}, read_tbc_file(*out).value());
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, bc);
}

TEST(WasmBuild, RealCompilerErrorMapsToMarkedLine) {
  if (!have_debian_rustc()) GTEST_SKIP() << "needs Debian's rustc with the wasm32 library";
  Build b;
  ::testing::internal::CaptureStderr();
  auto r = compile_rust_to_wasm(debian_toolchain(), rust_source("bad.rs"), b.opts);
  std::string raw = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  ASSERT_FALSE(r.error().errors.empty());
  const CompileError& e = r.error().errors[0];
  EXPECT_EQ(e.message, "E0308 Line 12:9: mismatched types");
  // The position is tied to the text of bad.rs: moving the faulty expression there changes both
  // this location and the message above.
  EXPECT_EQ(e.location, (SourceLocation{12, 9, 0, 1}));
  EXPECT_EQ(e.error_code, "E0308");
  EXPECT_THAT(raw, HasSubstr("--- [RUSTC RAW OUTPUT] ---\n"));
  EXPECT_TRUE(b.temp_is_empty());
}

TEST(WasmBuild, RealCompilerWarningsComeWithTheModule) {
  if (!have_debian_rustc()) GTEST_SKIP() << "needs Debian's rustc with the wasm32 library";
  Build b;
  ::testing::internal::CaptureStderr();
  auto r = compile_rust_to_wasm(debian_toolchain(), rust_source("warn.rs"), b.opts);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // The unused variable, then the compiler's "1 warning emitted".
  ASSERT_EQ(r->warnings.size(), 2u);
  EXPECT_EQ(r->warnings[0].location, (SourceLocation{4, 3, 0, 1}));
  EXPECT_THAT(r->warnings[0].message, HasSubstr("Line 4:3: unused variable"));
}

// What the compiler gets: its arguments, a private folder holding the source
// (and the copy of it), the program's environment less its secrets.
TEST(WasmBuild, CompilerRunsInPrivateFolderWithoutTheProgramSecrets) {
  Build b;
  FakeRustc f;
  // The log lies outside tmp, so it survives the cleanup and does not disturb the check for an
  // empty folder.
  f.log = b.tree.root() / "log.txt";
  ::setenv("ZUZORIR_KEY_SALT", "s3cret", 1);
  auto r = compile_rust_to_wasm(b.fake(f), "pub fn f() {}", b.opts);
  ::unsetenv("ZUZORIR_KEY_SALT");
  // The variable is unset before this assertion, because a failure returns at once and would leave
  // it set for later tests.
  ASSERT_TRUE(r) << r.error().errors.at(0).message;
  EXPECT_EQ(r->module_bytes, (std::vector<std::uint8_t>{0, 'a', 's', 'm', 1, 0, 0, 0}));
  std::string log = read_file(f.log);
  // Mode 700 lets just the owner read, write or enter the folder.
  EXPECT_THAT(log, HasSubstr("MODE 700\n"));
  EXPECT_THAT(log, HasSubstr("/zuve_compile_"));
  EXPECT_THAT(log, HasSubstr("LS generated_zuve_code.rs\n"));
  EXPECT_THAT(log, HasSubstr("LS lib.rs\n"));
  EXPECT_THAT(log, HasSubstr("ENV RUST_BACKTRACE=1\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("s3cret")));
  // The arguments are compared as one string up to -o, so their order counts as well. The output
  // path behind it lies in a folder whose name the test does not know, so its fixed ending is
  // checked separately.
  EXPECT_THAT(log, HasSubstr("ARGS --sysroot " + (b.tree.root() / "sysroot").string() +
                             " --target wasm32-unknown-unknown --crate-type cdylib --error-format=json"
                             " -C opt-level=3 -C target-feature=+simd128,+mutable-globals,+bulk-memory"
                             " -C link-arg=--export=__stack_pointer -C panic=abort -C lto=thin"
                             " -C strip=symbols -o "));
  EXPECT_THAT(log, HasSubstr("/target/wasm32-unknown-unknown/release/zuve_indicator.wasm "));
  EXPECT_THAT(log, HasSubstr("/src/lib.rs\n"));
  EXPECT_TRUE(b.temp_is_empty());
}

TEST(WasmBuild, StageFailures) {
  struct Case {
    const char* name;
    FakeRustc fake;
    const char* code;
    const char* message_part;
    SourceLocation location;
  };
  const Case cases[] = {
      {"failure without JSON", {.can_build = false}, "RAW_COMPILATION_ERROR",
       "Compilation failed without structured errors:\nerror[E0463]: can't find crate for `core`\n",
       {1, 1, 0, 1}},
      {"success without output file", {.write_output = false}, "WASM_BINARY_NOT_FOUND",
       "Compiled WASM binary not found at: ", {}},
      {"sysroot query fails", {.sysroot_fails = true}, "SYSROOT_NOT_FOUND",
       "Failed to get sysroot path: rustc --print sysroot command failed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build b;
    ::testing::internal::CaptureStderr();
    auto r = compile_rust_to_wasm(b.fake(c.fake), "pub fn f() {}", b.opts);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().errors.size(), 1u);
    EXPECT_EQ(r.error().errors[0].error_code, c.code);
    EXPECT_THAT(r.error().errors[0].message, HasSubstr(c.message_part));
    EXPECT_EQ(r.error().errors[0].location, c.location);
    EXPECT_EQ(r.error().errors[0].severity, ErrorSeverity::Error);
    EXPECT_TRUE(b.temp_is_empty());
  }
}

TEST(WasmBuild, SuccessWithWarningsFromFakeCompiler) {
  Build b;
  FakeRustc f;
  // The position comes from line_start and column_start of the span, and the warning code from the
  // nested code object. This output has no closing summary message, so one warning is expected
  // where the real compiler gives two.
  f.build_stderr =
      R"({"message":"unused","level":"warning","code":{"code":"unused_variables"},"spans":[{"line_start":3,"column_start":4,"text":[{"text":"x"}]}]})";
  ::testing::internal::CaptureStderr();
  auto r = compile_rust_to_wasm(b.fake(f), "pub fn f() {}", b.opts);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].warning_code, "unused_variables");
  EXPECT_EQ(r->warnings[0].location, (SourceLocation{3, 4, 0, 1}));
}

TEST(WasmBuild, HungCompilerIsKilledAndReported) {
  Build b;
  // Installing a normal fake first creates the path that tc refers to. The script is then replaced
  // at that path, and tc needs no change.
  ToolchainInfo tc = b.fake({});
  // --print sysroot answers; only the build hangs.
  write_file(b.tree.root() / "bin" / "rustc",
             "#!/bin/sh\nif [ \"$1\" = --print ]; then echo /x; exit 0; fi\nsleep 60\n", true);
  b.opts.time_limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto r = compile_rust_to_wasm(tc, "pub fn f() {}", b.opts);
  ASSERT_FALSE(r);
  // The script would sleep for 60 seconds, so ending within 5 shows that the 300 ms limit took
  // effect, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.error().errors.at(0).error_code, "RUSTC_EXECUTION_FAILED");
  EXPECT_THAT(r.error().errors[0].message, HasSubstr("the compiler was stopped"));
  EXPECT_TRUE(b.temp_is_empty());
}

TEST(WasmBuild, TempFolderThatCannotBeCreated) {
  Build b;
  write_file(b.tree.root() / "file", "x");
  // A path below a regular file cannot be created by any user, including root, whom a mere lack of
  // permissions would not stop.
  b.opts.temp_dir = b.tree.root() / "file" / "sub";
  auto r = compile_rust_to_wasm(b.fake({}), "pub fn f() {}", b.opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errors.at(0).error_code, "TEMP_DIR_FAILED");
  EXPECT_THAT(r.error().errors[0].message, HasSubstr("Failed to create temp directory: "));
}

TEST(TbcOutputPath, ResolvesInsideTheWorkspaceOnly) {
  const std::string root = "/ws/trading";
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  // The dots are resolved before the check: a/./b/../c.zuve becomes a/c.zuve and stays inside,
  // while a/../../escape.zuve climbs one level above the root. An absolute path is accepted when
  // it lies below the root. The root has to match whole path components, so /ws/tradingX is
  // refused although it starts with the same characters. The last extension is replaced by .tbc,
  // or .tbc is added if there is none.
  const Case cases[] = {
      {"strategies/ma_cross.zuve", "/ws/trading/strategies/ma_cross.tbc"},
      {"notes", "/ws/trading/notes.tbc"},
      {"a/./b/../c.zuve", "/ws/trading/a/c.tbc"},
      {"/ws/trading/indicators/rsi.zuve", "/ws/trading/indicators/rsi.tbc"},
      {"../escape.zuve", std::nullopt},
      {"a/../../escape.zuve", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/ws/tradingX/x.zuve", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = resolve_tbc_output_path(root, c.input);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::string("Path is outside the workspace: ") + c.input);
    }
  }
  // The root may itself be an error from an earlier step, which is passed on with a prefix and not
  // mistaken for a path outside the workspace.
  auto failed = resolve_tbc_output_path(std::unexpected(std::string("no docs")), "a.zuve");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to initialize filesystem: no docs");
}

}  // namespace
}  // namespace zz::rustengine
