// Test modules from WebAssembly text, for the runtime's own tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"

namespace zz::wasm::test {

// A text that does not build is a fault of the test itself: it is reported
// and the binary stops, since every later step would need the module.
inline Module compile_wat(std::string_view text) {
  auto bytes = wat(text);
  if (!bytes) {
    ADD_FAILURE() << bytes.error();
    std::abort();
  }
  auto m = wasm_engine().compile(*bytes);
  if (!m) {
    ADD_FAILURE() << m.error();
    std::abort();
  }
  return *m;
}

}  // namespace zz::wasm::test
