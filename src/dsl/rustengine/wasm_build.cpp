/*
 * Turns one Rust source text into WebAssembly bytes by running rustc in a private temporary
 * folder, and works out which .tbc path belongs to a source file in a workspace. A build is a
 * straight line of steps (target check, sysroot, folder, source file, compiler run, reading the
 * module), and the first one that fails returns an error code of its own stage. Compiler
 * diagnostics are parsed once from stderr, so warnings travel with a success as well as with a
 * failure after the run. The path function shares no state with the build and creates nothing on
 * disk.
 */
#include "dsl/rustengine/wasm_build.hpp"
#include "base/log.hpp"

#include "dsl/rustengine/build_dir.hpp"
#include "dsl/rustengine/child_process.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace zz::rustengine {
namespace fs = std::filesystem;
namespace {

// Wraps one error so that the error list of a failure holds at least one entry. Steps before the
// compiler run leave the warnings empty; later ones pass on what rustc reported.
WasmBuildFailure fail(CompileError e, std::vector<CompileWarning> warnings = {}) {
  WasmBuildFailure f;
  f.errors.push_back(std::move(e));
  f.warnings = std::move(warnings);
  return f;
}

// Compares whole path components, not characters: for root /a/b, /a/b/c is inside and /a/bc is
// not. The root itself counts as inside. Both paths must be normalized first, because a ".." would
// be compared like an ordinary name.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), re = root.end();
  auto q = p.begin(), qe = p.end();
  for (; r != re; ++r, ++q) {
    if (r->empty()) continue;  // trailing separator of the root
    if (q == qe || *q != *r) return false;
  }
  return true;
}

}  // namespace

WasmBuildResult compile_rust_to_wasm(const ToolchainInfo& toolchain, std::string_view source,
                                     const WasmBuildOptions& options) {
  if (!has_wasm_target(toolchain)) {
    return std::unexpected(fail(stage_error(
        "WASM_NOT_SUPPORTED",
        "WASM support is not available with the current toolchain configuration. Please install "
        "the wasm32-unknown-unknown target using 'rustup target add wasm32-unknown-unknown' or "
        "ensure embedded toolchain is properly installed.",
        {"rustup target add wasm32-unknown-unknown"})));
  }

  // Gets the full time limit, as the compile below does, so a whole build may take longer than
  // time_limit.
  auto sysroot = rustc_sysroot(toolchain, options.time_limit);
  if (!sysroot)
    return std::unexpected(fail(stage_error("SYSROOT_NOT_FOUND",
                                            fmt::format("Failed to get sysroot path: {}", sysroot.error()))));

  auto dir = make_private_dir(options.temp_dir.value_or(temp_root()), kBuildDirPrefix);
  if (!dir)
    return std::unexpected(fail(stage_error("TEMP_DIR_FAILED",
                                            fmt::format("Failed to create temp directory: {}", dir.error()))));
  // The folder goes away on every path out of here; a leftover build folder
  // helps nobody and may hold the user's code.
  ScopedDir guard(*dir);
  const fs::path t = *dir;

  std::error_code ec;
  // create_directory returns false without setting ec when the folder is already there, hence the
  // two tests and the "exists" text.
  if (!fs::create_directory(t / "src", ec) || ec)
    return std::unexpected(fail(stage_error(
        "SRC_DIR_FAILED", fmt::format("Failed to create src directory: {}", ec ? ec.message() : "exists"))));
  const fs::path lib_rs = t / "src" / "lib.rs";
  if (auto w = write_whole_file(lib_rs, source); !w)
    return std::unexpected(fail(stage_error("LIB_RS_WRITE_FAILED",
                                            fmt::format("Failed to write lib.rs: {}", w.error()))));
  // Copy kept beside the build for inspection while it runs.
  (void)write_whole_file(t / kGeneratedCopyName, source);

  // rustc is run directly, so the folder is made by hand, in the layout cargo would use.
  const fs::path out_dir = t / "target" / std::string(kWasmTarget) / "release";
  fs::create_directories(out_dir, ec);
  if (ec)
    return std::unexpected(fail(stage_error("OUTPUT_DIR_FAILED",
                                            fmt::format("Failed to create output directory: {}", ec.message()))));
  const fs::path wasm = out_dir / kModuleFileName;

  ChildProcessSpec spec;
  spec.program = toolchain_rustc_path(toolchain);
  spec.working_dir = t;
  spec.env = compiler_environment();
  spec.time_limit = options.time_limit;
  // JSON output is what parse_rustc_diagnostics reads below, and -o fixes the file that is looked
  // for after the run.
  spec.args = {"--sysroot", *sysroot, "--target", std::string(kWasmTarget), "--crate-type", "cdylib",
               "--error-format=json", "-C", "opt-level=3", "-C", "target-feature=+simd128,+mutable-globals,+bulk-memory",
               // The stack pointer is exported: the runtime puts it back after a
               // call that failed part-way (a trap leaves it where it was).
               "-C", "link-arg=--export=__stack_pointer", "-C", "panic=abort", "-C", "lto=thin", "-C", "strip=symbols", "-o", wasm.string(),
               lib_rs.string()};
  auto run = run_child_process(spec);
  if (!run)
    return std::unexpected(fail(stage_error("RUSTC_EXECUTION_FAILED",
                                            fmt::format("Failed to execute rustc: {}", run.error()))));
  // Tested before the exit status, as a stopped compiler has no result to judge. The cast drops
  // fractions: 1500 ms is reported as 1 s.
  if (run->timed_out)
    return std::unexpected(fail(stage_error(
        "RUSTC_EXECUTION_FAILED",
        fmt::format("Failed to execute rustc: no result within {} s, the compiler was stopped",
                    std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count()))));

  const std::string err_text = lossy_utf8(run->err);
  if (!err_text.empty()) {
    base::log::err("--- [RUSTC RAW OUTPUT] ---\n{}\n-------------------------", err_text);
  }
  RustcDiagnostics diag = parse_rustc_diagnostics(err_text);

  if (!run->success()) {
    // rustc can fail without a structured error. The raw text then becomes the one error, which
    // keeps the list from being empty.
    if (diag.errors.empty()) {
      CompileError e = stage_error(
          "RAW_COMPILATION_ERROR", fmt::format("Compilation failed without structured errors:\n{}", err_text));
      e.location = SourceLocation{1, 1, 0, 1};
      diag.errors.push_back(std::move(e));
    }
    return std::unexpected(WasmBuildFailure{std::move(diag.errors), std::move(diag.warnings)});
  }

  // Exit status zero alone is not relied on. With ec passed, a lookup that fails gives false
  // instead of throwing.
  if (!fs::exists(wasm, ec))
    return std::unexpected(fail(stage_error("WASM_BINARY_NOT_FOUND",
                                            fmt::format("Compiled WASM binary not found at: {}", wasm.string())),
                                std::move(diag.warnings)));
  auto bytes = read_whole_file(wasm);
  if (!bytes)
    return std::unexpected(fail(stage_error("WASM_READ_FAILED",
                                            fmt::format("Failed to read compiled WASM binary: {}", bytes.error())),
                                std::move(diag.warnings)));
  // The bytes are in memory by now, so removing the folder on return does not touch the result.
  return WasmBuildSuccess{std::move(*bytes), std::move(diag.warnings)};
}

// With root /ws, "a/x.zuve" gives /ws/a/x.tbc, while "../x.zuve" normalizes to /x.tbc and is
// refused.
std::expected<std::string, std::string> resolve_tbc_output_path(
    const std::expected<std::string, std::string>& workspace_root, std::string_view file_path) {
  if (!workspace_root)
    return std::unexpected(fmt::format("Failed to initialize filesystem: {}", workspace_root.error()));
  const fs::path root = fs::path(*workspace_root).lexically_normal();
  fs::path rel(file_path);
  rel.replace_extension("tbc");
  fs::path joined = (rel.is_absolute() ? rel : fs::path(*workspace_root) / rel).lexically_normal();
  std::error_code ec;
  // Resolves links in the part of the path that exists; the output file itself may not exist yet.
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) real_root = root;
  fs::path real_out = fs::weakly_canonical(joined, ec);
  if (ec) real_out = joined;
  // The first test catches ".." steps, the second a link inside the root that leads elsewhere.
  if (!inside(root, joined) || !inside(real_root, real_out))
    return std::unexpected(fmt::format("Path is outside the workspace: {}", file_path));
  return lossy_utf8(joined.string());
}

}  // namespace zz::rustengine
