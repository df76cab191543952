// Fake Rust compilers (shell scripts) for discovery and build tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zz::rustengine::testing {

namespace fs = std::filesystem;

// A fresh folder under the build tree, removed at the end of the test.
class TempTree {
 public:
  TempTree() {
    fs::path base = fs::path(ZZ_BINARY_DIR) / "rustengine-tmp";
    fs::create_directories(base);
    std::string tmpl = (base / "t-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path dir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }

 private:
  fs::path root_;
};

inline void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), executable ? 0755 : 0644);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void make_wasm_lib(const fs::path& root) {
  fs::create_directories(root / "lib" / "rustlib" / "wasm32-unknown-unknown" / "lib");
}

struct FakeRustc {
  std::string version = "rustc 9.9.9 (fake)";
  fs::path sysroot;           // printed for --print sysroot
  bool sysroot_fails = false;
  bool can_build = true;      // writes a module to -o; otherwise fails
  bool hang = false;          // sleeps instead of answering
  std::string build_stderr;   // printed on stderr by a build
  int build_exit = -1;        // overrides the build's exit status
  bool write_output = true;
  fs::path log;               // when set: args, cwd mode and environment of each build
};

// Writes `dir/rustc`.
inline fs::path install_fake_rustc(const fs::path& dir, const FakeRustc& f) {
  std::string s = "#!/bin/sh\n";
  if (f.hang) s += "exec sleep 30\n";
  s += "if [ \"$1\" = --version ]; then echo '" + f.version + "'; exit 0; fi\n";
  s += "if [ \"$1\" = --print ]; then ";
  s += f.sysroot_fails ? "exit 3; fi\n" : "echo '" + f.sysroot.string() + "'; exit 0; fi\n";
  if (!f.log.empty()) {
    s += "{ echo \"ARGS $*\"; echo \"MODE $(stat -c %a \"$PWD\")\"; echo \"PWD $PWD\";"
         " ls \"$PWD\" \"$PWD/src\" | sed 's/^/LS /'; env | sed 's/^/ENV /'; } >> '" +
         f.log.string() + "'\n";
  }
  s += "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n";
  if (!f.build_stderr.empty()) s += "cat >&2 <<'ZZEOF'\n" + f.build_stderr + "\nZZEOF\n";
  if (f.can_build) {
    if (f.write_output) s += "printf '\\000asm\\001\\000\\000\\000' > \"$out\"\n";
    s += "exit " + std::to_string(f.build_exit < 0 ? 0 : f.build_exit) + "\n";
  } else {
    s += "echo 'error[E0463]: can'\"'\"'t find crate for `core`' >&2\n";
    s += "exit " + std::to_string(f.build_exit < 0 ? 1 : f.build_exit) + "\n";
  }
  fs::path p = dir / "rustc";
  write_file(p, s, true);
  return p;
}

}  // namespace zz::rustengine::testing
