/*
 * Picks a Rust compiler by running the candidates instead of trusting their location.
 * detect_toolchain asks the compilers on PATH for version and sysroot and stops at the first that
 * builds a tiny module. Failing that, it pairs the first one that answered with a separately
 * installed library folder, and last falls back to the installed toolchain, for which only the
 * presence of bin/rustc is tested. The variant in the resulting ToolchainInfo then decides how the
 * compiler path, sysroot and target queries are answered. The one state kept between calls is the
 * sysroot cache, guarded by a mutex.
 */
#include "dsl/rustengine/toolchain.hpp"
#include "base/log.hpp"

#include <map>
#include <mutex>
#include <tuple>

#include "dsl/rustengine/build_dir.hpp"
#include "dsl/rustengine/child_process.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>

namespace zz::rustengine {
namespace fs = std::filesystem;
namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The error_code overload turns a missing or unreadable folder into false instead of an exception.
// A folder being there does not prove that the compiler accepts it, so detect_toolchain follows
// this cheap test with a real build.
bool has_wasm_lib(const fs::path& root) {
  std::error_code ec;
  return fs::is_directory(root / "lib" / "rustlib" / kWasmTarget, ec);
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Every executable `rustc` in the absolute PATH entries, in PATH order, each
// file once (PATH often names one folder twice, or through a link).
std::vector<fs::path> rustc_candidates(std::string_view path_var) {
  std::vector<fs::path> found;
  std::set<fs::path> seen;
  while (true) {
    auto colon = path_var.find(':');
    std::string_view entry = path_var.substr(0, colon);
    // An empty entry means the current folder by POSIX convention; skipping it and relative
    // entries keeps the choice independent of where the program was started.
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / "rustc";
      if (is_executable_file(candidate)) {
        std::error_code ec;
        fs::path canon = fs::canonical(candidate, ec);
        // Duplicates are judged by the resolved path, but the path as found is kept, because a
        // program reached through a link can choose its role from the name it is started by. A
        // candidate that cannot be resolved is kept without the duplicate check.
        if (ec || seen.insert(canon).second) found.push_back(candidate);
      }
    }
    // This test must come before the advance: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would not end. "/a::/b" gives "/a", an empty entry and "/b".
    if (colon == std::string_view::npos) break;
    path_var.remove_prefix(colon + 1);
  }
  return found;
}

// A run can fail in two ways, an error in place of a result or a result whose success() is false,
// so callers test both.
std::expected<ChildProcessResult, std::string> run_rustc(const fs::path& rustc,
                                                         std::vector<std::string> args,
                                                         std::chrono::milliseconds limit,
                                                         const fs::path& cwd = {}) {
  ChildProcessSpec spec;
  spec.program = rustc;
  spec.args = std::move(args);
  spec.working_dir = cwd;
  spec.env = compiler_environment();
  spec.time_limit = limit;
  return run_child_process(spec);
}

struct Answering {
  fs::path rustc;
  std::string version;
  std::string sysroot;
};

// --version and --print sysroot; nullopt when either cannot run or fails.
std::optional<Answering> ask_compiler(const fs::path& rustc, std::chrono::milliseconds limit) {
  // The limit applies to each run, not to the candidate: with the build probe that makes three
  // runs, up to 3 x 60 = 180 seconds at the default.
  auto v = run_rustc(rustc, {"--version"}, limit);
  if (!v || !v->success()) return std::nullopt;
  auto s = run_rustc(rustc, {"--print", "sysroot"}, limit);
  if (!s || !s->success()) return std::nullopt;
  // The output ends in a newline, which would otherwise become part of the sysroot path and make
  // the library lookup fail.
  return Answering{rustc, trim(lossy_utf8(v->out)), trim(lossy_utf8(s->out))};
}

std::optional<fs::path> local_data_home() {
  // A relative or empty value is treated as unset and falls through to HOME.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h) / ".local" / "share";
  return std::nullopt;
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path();
  fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd;
  return ".";
}

}  // namespace

fs::path temp_root() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
  return "/tmp";
}

DiscoveryEnvironment DiscoveryEnvironment::from_process() {
  DiscoveryEnvironment env;
  if (const char* p = std::getenv("PATH")) env.path_var = p;
  env.data_home = local_data_home();
  env.exe_dir = executable_dir();
  return env;
}

fs::path installed_toolchain_root(const fs::path& data_home) {
  return data_home / "Programs" / "Diravore" / "app" / "toolchains";
}

std::expected<fs::path, std::string> embedded_toolchain_root(const DiscoveryEnvironment& env) {
  if (!env.data_home) return std::unexpected("Failed to get local data directory");
  fs::path root = installed_toolchain_root(*env.data_home);
  std::error_code ec;
  if (!fs::exists(root / "bin" / "rustc", ec)) return std::unexpected("Embedded Rust toolchain not found");
  return root;
}

std::expected<fs::path, std::string> embedded_toolchain_root() {
  return embedded_toolchain_root(DiscoveryEnvironment::from_process());
}

// The source does not opt out of the standard library and is linked as a cdylib, so success shows
// that the compiler, the target's library and the linker work together. Without a sysroot argument
// the compiler uses its own.
bool probe_wasm_build(const fs::path& rustc, const std::optional<fs::path>& sysroot,
                      std::chrono::milliseconds limit) {
  auto dir = make_private_dir(temp_root(), "zuve_probe_");
  if (!dir) return false;
  ScopedDir guard(*dir);
  const fs::path src = *dir / "probe.rs";
  const fs::path out = *dir / "probe.wasm";
  if (!write_whole_file(src, "#[no_mangle]\npub extern \"C\" fn zz_probe(x: i32) -> i32 { x + 1 }\n"))
    return false;
  std::vector<std::string> args;
  if (sysroot) args.insert(args.end(), {"--sysroot", sysroot->string()});
  args.insert(args.end(), {"--target", std::string(kWasmTarget), "--crate-type", "cdylib", "-C",
                           "panic=abort", "-o", out.string(), src.string()});
  auto r = run_rustc(rustc, std::move(args), limit, *dir);
  if (!r || !r->success()) return false;
  std::ifstream in(out, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  // The first four bytes of a WebAssembly module are 0, 'a', 's', 'm'. A missing or short output
  // leaves gcount below 4 and also fails.
  return in.gcount() == 4 && magic[0] == '\0' && magic[1] == 'a' && magic[2] == 's' && magic[3] == 'm';
}

std::expected<ToolchainInfo, std::string> detect_toolchain(const DiscoveryEnvironment& env) {
  // The first compiler that answers is "the system compiler" when none of
  // them can build for the target.
  std::optional<Answering> first_answering;
  for (const fs::path& candidate : rustc_candidates(env.path_var)) {
    auto answer = ask_compiler(candidate, env.time_limit);
    if (!answer) continue;
    if (has_wasm_lib(answer->sysroot) && probe_wasm_build(candidate, std::nullopt, env.time_limit))
      return ToolchainInfo{answer->version, SystemToolchain{candidate, true}};
    // Only the first answer is remembered. If A lacks the target and B builds, B is returned; if B
    // fails too, A goes on to the library search below.
    if (!first_answering) first_answering = std::move(answer);
  }

  if (!first_answering) {
    base::log::out("⚠️ System: No Rust found, using embedded toolchain");
    auto root = embedded_toolchain_root(env);
    if (!root) return std::unexpected(root.error());
    return ToolchainInfo{std::nullopt, EmbeddedToolchain{*root}};
  }

  base::log::err("⚠️ System: Rust available but WASM target not installed");
  std::string wasm_failure;
  if (!env.data_home) {
    wasm_failure = "Failed to get local data directory";
  } else {
    const fs::path exe_dir = env.exe_dir.empty() ? fs::path(".") : env.exe_dir;
    // For /opt/app/bin the folders tried after the data folder are /opt/app/bin/toolchains and
    // /opt/app/toolchains. For "." there is no parent, so the same folder is simply tried twice.
    const fs::path parent = exe_dir.has_parent_path() ? exe_dir.parent_path() : exe_dir;
    for (const fs::path& folder : {installed_toolchain_root(*env.data_home), exe_dir / "toolchains",
                                   parent / "toolchains"}) {
      // rustc rejects libraries built by a different compiler release, so the folder must be
      // probed with this very compiler.
      if (has_wasm_lib(folder) && probe_wasm_build(first_answering->rustc, folder, env.time_limit))
        return ToolchainInfo{first_answering->version,
                             SystemWithEmbeddedWasm{first_answering->rustc, folder}};
    }
    wasm_failure = "Embedded WASM libraries not found in any expected location";
  }

  base::log::err("⚠️ No embedded WASM found ({}), falling back to embedded toolchain", wasm_failure);
  auto root = embedded_toolchain_root(env);
  if (root) return ToolchainInfo{first_answering->version, EmbeddedToolchain{*root}};
  base::log::err("❌ No embedded toolchain available either: {}", root.error());
  return std::unexpected(fmt::format(
      "No suitable toolchain available. System has Rust but not WASM target, and embedded "
      "WASM/toolchain not found: {}",
      root.error()));
}

std::expected<ToolchainInfo, std::string> detect_toolchain() {
  return detect_toolchain(DiscoveryEnvironment::from_process());
}

fs::path toolchain_rustc_path(const ToolchainInfo& info) {
  // Both remaining alternatives have a rustc member; a new one without it fails to compile here.
  return std::visit(
      [](const auto& k) -> fs::path {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, EmbeddedToolchain>) return k.root / "bin" / "rustc";
        else return k.rustc;
      },
      info.kind);
}

std::expected<std::string, std::string> rustc_sysroot(const ToolchainInfo& info,
                                                      std::chrono::milliseconds limit) {
  if (auto* e = std::get_if<SystemWithEmbeddedWasm>(&info.kind)) return e->wasm_root.string();
  if (auto* e = std::get_if<EmbeddedToolchain>(&info.kind)) return e->root.string();
  const auto& sys = std::get<SystemToolchain>(info.kind);
  // Asked once per compiler binary: the answer changes only when the file
  // at that path does (an upgrade replaces it and its modification time).
  struct Key {
    std::string path;
    std::filesystem::file_time_type mtime;
    // The time is part of the key, so a replaced binary misses the cache and is asked again; the
    // entry for its old time stays in the map.
    bool operator<(const Key& o) const { return std::tie(path, mtime) < std::tie(o.path, o.mtime); }
  };
  static std::mutex mutex;
  static std::map<Key, std::string> cache;
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(sys.rustc, ec);
  const Key key{sys.rustc.string(), ec ? std::filesystem::file_time_type{} : mtime};
  // Without a modification time the key holds a placeholder that could not reveal an upgrade, so
  // the cache is neither read nor written.
  if (!ec) {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // The lock is not held during the run. Two threads may both ask the same compiler, but neither
  // blocks lookups for other compilers meanwhile.
  auto r = run_rustc(sys.rustc, {"--print", "sysroot"}, limit);
  if (!r) return std::unexpected(fmt::format("Failed to execute rustc --print sysroot: {}", r.error()));
  if (!r->success()) return std::unexpected("rustc --print sysroot command failed");
  std::string root = trim(lossy_utf8(r->out));
  // Failed runs return before this point, so they are not cached and the next call tries again.
  if (!ec) {
    std::lock_guard lock(mutex);
    cache[key] = root;
  }
  return root;
}

// The first kind repeats what detection recorded; the other two look at the disk on each call, so
// their answer can change after detection.
bool has_wasm_target(const ToolchainInfo& info) {
  if (auto* s = std::get_if<SystemToolchain>(&info.kind)) return s->wasm_target_installed;
  if (auto* e = std::get_if<SystemWithEmbeddedWasm>(&info.kind)) return has_wasm_lib(e->wasm_root);
  return has_wasm_lib(std::get<EmbeddedToolchain>(info.kind).root);
}

}  // namespace zz::rustengine
