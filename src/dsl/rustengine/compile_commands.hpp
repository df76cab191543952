// The compile-and-save command, registered from this area.
#pragma once

#include <functional>
#include <memory>

#include "dsl/rustengine/compiler.hpp"

namespace zz::commands {
class Dispatcher;
}

namespace zz::rustengine {

// What the command compiles with; the application root fills it.
struct CompileCommandContext {
  RustCompiler compiler;
  CompileEnvironment environment;
  // Runs a compilation body while nothing else uses the engine's modules;
  // empty: the blocking pool, one compilation at a time.
  std::function<void(std::function<void()>)> run_exclusive;
  // When set, builds `compiler` on the first compilation instead (toolchain
  // detection starts rustc, which start-up should not wait for).
  std::function<RustCompiler()> make_compiler;
};

// dsl_compile_and_save_rust_code: compilations run one at a time on the
// blocking pool, each answered with its CompileResult.
[[nodiscard]] bool register_compile_commands(commands::Dispatcher& d, std::shared_ptr<CompileCommandContext> context);

}  // namespace zz::rustengine
