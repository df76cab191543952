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

// A module that lets C++ call functions of number types without passing
// values through the engine's call interface: it imports function i of
// `types` as "x"."{i}" and exports "c{i}", which takes no argument, loads
// function i's arguments from its own one-page memory "m" (argument j as
// little-endian bytes at 8 * j), calls it and stores its results the same
// way (result k at 8 * k). It also imports "x"."next" () -> i32 and exports
// "s", which calls "next" and then the adapter it names (i + 1 for "c{i}")
// until "next" answers 0. The memory cannot grow. Empty when a type has
// another value type or more than kAdapterSlots parameters or results.
inline constexpr std::size_t kAdapterSlots = 8192;
bool adaptable(const FuncType& type);
std::vector<std::uint8_t> call_adapter_module(std::span<const FuncType> types);

}  // namespace zz::wasm
