// The compiler object built once at start-up and used by every compilation.
#pragma once

#include "dsl/lexer.hpp"
#include "dsl/rustengine/container_keys.hpp"
#include "dsl/rustengine/toolchain.hpp"

namespace zz::rustengine {

struct RustCompiler {
  ToolchainInfo toolchain;
  // Built once per process; every compiled source is tokenized with it.
  dsl::Lexer lexer;
  ContainerKeys keys{};  // all zero: the configured container keys apply

  // Never fails: when detection fails the installed toolchain's folder is
  // used, and a later compilation reports what is missing.
  static RustCompiler create();
  static RustCompiler create(const DiscoveryEnvironment& env);
};

}  // namespace zz::rustengine
