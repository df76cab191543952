// Finding a Rust compiler that can build wasm32-unknown-unknown modules.
//
// A candidate counts only when it actually builds a tiny module for that
// target: the first `rustc` on PATH is often a rustup install without the
// WebAssembly standard library, and it must not shadow one that has it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace zz::rustengine {

inline constexpr std::string_view kWasmTarget = "wasm32-unknown-unknown";

// The `rustc` found on PATH, with or without the WebAssembly target.
struct SystemToolchain {
  std::filesystem::path rustc;
  bool wasm_target_installed = false;
  bool operator==(const SystemToolchain&) const = default;
};

// The `rustc` found on PATH, with a WebAssembly library installed beside the
// program used as its sysroot.
struct SystemWithEmbeddedWasm {
  std::filesystem::path rustc;
  std::filesystem::path wasm_root;
  bool operator==(const SystemWithEmbeddedWasm&) const = default;
};

// A complete toolchain installed beside the program.
struct EmbeddedToolchain {
  std::filesystem::path root;
  bool operator==(const EmbeddedToolchain&) const = default;
};

using ToolchainKind = std::variant<SystemToolchain, SystemWithEmbeddedWasm, EmbeddedToolchain>;

struct ToolchainInfo {
  std::optional<std::string> version;
  ToolchainKind kind;
};

// What discovery looks at, taken from the process by default; tests hand in
// their own.
struct DiscoveryEnvironment {
  std::string path_var;                            // the PATH value
  std::optional<std::filesystem::path> data_home;  // the user's local data folder
  std::filesystem::path exe_dir;                   // folder of the running program
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};  // per compiler run

  static DiscoveryEnvironment from_process();
};

std::expected<ToolchainInfo, std::string> detect_toolchain();
std::expected<ToolchainInfo, std::string> detect_toolchain(const DiscoveryEnvironment& env);

// Root of the toolchain installed in the user's local data folder (whether or
// not it exists).
std::filesystem::path installed_toolchain_root(const std::filesystem::path& data_home);

std::expected<std::filesystem::path, std::string> embedded_toolchain_root();
std::expected<std::filesystem::path, std::string> embedded_toolchain_root(
    const DiscoveryEnvironment& env);

std::filesystem::path toolchain_rustc_path(const ToolchainInfo& info);
std::expected<std::string, std::string> rustc_sysroot(
    const ToolchainInfo& info, std::chrono::milliseconds time_limit = std::chrono::seconds(60));
bool has_wasm_target(const ToolchainInfo& info);

// Whether `rustc` (with the given sysroot, if any) builds a tiny module for
// the WebAssembly target.
bool probe_wasm_build(const std::filesystem::path& rustc,
                      const std::optional<std::filesystem::path>& sysroot,
                      std::chrono::milliseconds time_limit);

// Folder for private build folders: TMPDIR when set, else /tmp.
std::filesystem::path temp_root();

}  // namespace zz::rustengine
