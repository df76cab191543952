// Reads the import and export signatures out of a WebAssembly binary. V8's
// public interface does not expose import types, and JavaScript functions
// accept any signature, so the linker checks them against this description.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"

namespace zz::wasm {

struct ModuleSignature {
  std::vector<ImportDesc> imports;
  std::vector<ExportDesc> exports;
};

// Parses the type, import, function and export sections; the rest is skipped.
std::expected<ModuleSignature, std::string> read_module_signature(
    std::span<const std::uint8_t> bytes);

}  // namespace zz::wasm
