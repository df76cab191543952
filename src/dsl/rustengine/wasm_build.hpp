// Building one generated Rust source into a WebAssembly module.
#pragma once

#include "dsl/rustengine/diagnostics.hpp"
#include "dsl/rustengine/toolchain.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::rustengine {

inline constexpr std::string_view kBuildDirPrefix = "zuve_compile_";
inline constexpr std::string_view kModuleFileName = "zuve_indicator.wasm";
inline constexpr std::string_view kGeneratedCopyName = "generated_zuve_code.rs";

struct WasmBuildOptions {
  // A compiler still running after this is killed and the build fails.
  std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
  // Folder that receives the private build folder; default TMPDIR or /tmp.
  std::optional<std::filesystem::path> temp_dir;
};

struct WasmBuildSuccess {
  std::vector<std::uint8_t> module_bytes;
  std::vector<CompileWarning> warnings;
};

struct WasmBuildFailure {
  std::vector<CompileError> errors;  // never empty
  std::vector<CompileWarning> warnings;
};

using WasmBuildResult = std::expected<WasmBuildSuccess, WasmBuildFailure>;

// Blocks the calling thread until the compiler ends or its time limit runs
// out: call it from the blocking pool (or through compile_rust_to_wasm_async).
WasmBuildResult compile_rust_to_wasm(const ToolchainInfo& toolchain, std::string_view source,
                                     const WasmBuildOptions& options = {});

// The `.tbc` path of a ZUVE file inside the workspace root (the result of
// get_workspace_root). The file path must stay inside the root.
std::expected<std::string, std::string> resolve_tbc_output_path(
    const std::expected<std::string, std::string>& workspace_root, std::string_view file_path);

}  // namespace zz::rustengine
