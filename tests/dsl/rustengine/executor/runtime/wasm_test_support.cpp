/*
 * Turns source text into WebAssembly bytes by running an external compiler, and measures this
 * process's resident memory. A build writes the source under a fresh name in the scratch
 * directory, runs the tool with its output sent to a log beside it, then reads back the .wasm
 * file. A tool that cannot start or exits badly yields an error text; in the second case it
 * includes what the tool wrote to the log.
 */
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace zz::wasm::test {
namespace fs = std::filesystem;
namespace {

fs::path scratch_dir() {
  // Created at first use and shared by later builds of the process. mkdtemp replaces the six X's
  // in place, so it needs a writable string.
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "zz-wasm-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

std::string next_name() {
  static std::atomic<int> counter{0};
  return fmt::format("m{}-{}", getpid(), counter++);
}

std::expected<void, std::string> run(std::vector<std::string> argv, const fs::path& log) {
  std::vector<char*> args;
  // argv owns the strings these pointers refer to and must stay unchanged until the child has been
  // spawned.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Stdout is opened on the log first and stderr then duplicated from it, so both share one file
  // position; the other way round stderr would keep its old target.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(fmt::format("cannot start {}", argv[0]));
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return std::unexpected(fmt::format("{} failed: {}", argv[0], ss.str()));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + p.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> wat(std::string_view text) {
  auto base = scratch_dir() / next_name();
  {
    // The inner block closes the stream, which flushes the whole source before wat2wasm opens the
    // file.
    std::ofstream out(base.string() + ".wat");
    out << text;
  }
  auto r = run({"/usr/bin/wat2wasm", base.string() + ".wat", "-o", base.string() + ".wasm"},
               base.string() + ".log");
  if (!r) return std::unexpected(r.error());
  return read_file(base.string() + ".wasm");
}

std::expected<std::vector<std::uint8_t>, std::string> rust(std::string_view source) {
  auto base = scratch_dir() / next_name();
  {
    std::ofstream out(base.string() + ".rs");
    out << source;
  }
  // Debian's toolchain has the wasm32 standard library; a rustup rustc first on
  // PATH may not.
  auto r = run({"/usr/bin/rustc", "--target", "wasm32-unknown-unknown", "--crate-type", "cdylib",
                "-C", "opt-level=2", "-C", "linker=/usr/bin/rust-lld", "--edition", "2021",
                base.string() + ".rs", "-o", base.string() + ".wasm"},
               base.string() + ".log");
  if (!r) return std::unexpected(r.error());
  return read_file(base.string() + ".wasm");
}

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  // statm counts pages, so its second field is multiplied by the page size.
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace zz::wasm::test
