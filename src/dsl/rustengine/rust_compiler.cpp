/*
 * Builds the compiler object from the detected toolchain, or from the installed toolchain's folder
 * when detection fails.
 */
#include "dsl/rustengine/rust_compiler.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace zz::rustengine {

RustCompiler RustCompiler::create(const DiscoveryEnvironment& env) {
  RustCompiler c{ToolchainInfo{std::nullopt, EmbeddedToolchain{}}, dsl::Lexer{}, ContainerKeys{}};
  auto detected = detect_toolchain(env);
  if (detected) {
    c.toolchain = std::move(*detected);
  } else {
    base::log::out("Toolchain detection failed: {}, falling back to embedded", detected.error());
    // The fallback carries a path that hasn't been checked here; without a data home it is built
    // from ".".
    c.toolchain = ToolchainInfo{
        std::nullopt,
        EmbeddedToolchain{installed_toolchain_root(env.data_home.value_or("."))}};
  }
  return c;
}

RustCompiler RustCompiler::create() { return create(DiscoveryEnvironment::from_process()); }

}  // namespace zz::rustengine
