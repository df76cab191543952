// Runs an outside program (the Rust compiler and its probes) as a child
// process: absolute program path, explicit environment, private working folder,
// both output pipes drained while it runs, and a hard time limit after which
// its whole process group is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zz::rustengine {

struct ChildProcessSpec {
  std::filesystem::path program;  // run as given, never searched on PATH
  std::vector<std::string> args;  // without the program name
  std::filesystem::path working_dir;  // empty: the caller's
  std::vector<std::string> env;  // "NAME=value" entries: the child's whole environment
  std::chrono::milliseconds time_limit{std::chrono::seconds(120)};
  // Output beyond this is still read (so the child never blocks) but dropped.
  std::size_t max_output_bytes = 16u << 20;
};

struct ChildProcessResult {
  bool timed_out = false;
  int exit_code = -1;    // valid when the child exited normally
  int term_signal = 0;   // non-zero when a signal ended it
  std::string out;
  std::string err;
  bool success() const { return !timed_out && term_signal == 0 && exit_code == 0; }
};

// Fails only when the child cannot be started (the text is the system's error).
std::expected<ChildProcessResult, std::string> run_child_process(const ChildProcessSpec& spec);

// The environment handed to the Rust compiler: the program's own, so that a
// toolchain installed with its own RUSTUP_HOME, CARGO_HOME or
// RUSTUP_TOOLCHAIN is found and builds, plus RUST_BACKTRACE=1, less the
// program's secret settings.
std::vector<std::string> compiler_environment();

}  // namespace zz::rustengine
