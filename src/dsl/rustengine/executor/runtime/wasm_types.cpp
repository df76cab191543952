/*
 * Gives WebAssembly value types their text names, compares tagged values and prints function
 * signatures.
 */
#include <fmt/format.h>

#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"

namespace zz::wasm {

std::string_view val_type_name(ValType type) {
  switch (type) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
    case ValType::V128: return "v128";
    case ValType::FuncRef: return "funcref";
    case ValType::ExternRef: return "externref";
  }
  return "?";
}

bool operator==(const Value& a, const Value& b) {
  // The tag is compared first because the payload members share meaning only within one type.
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case ValType::I32: return a.bits_.i32 == b.bits_.i32;
    // Floats compare as numbers, so NaN differs from itself and 0.0 equals -0.0.
    case ValType::F32: return a.bits_.f32 == b.bits_.f32;
    case ValType::F64: return a.bits_.f64 == b.bits_.f64;
    default: return a.bits_.i64 == b.bits_.i64;
  }
}

std::string to_string(const FuncType& type) {
  auto list = [](const std::vector<ValType>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s += ", ";
      s += val_type_name(v[i]);
    }
    return s;
  };
  // Without results the arrow is dropped: "(i32, i64)", against "(i32) -> f32" with one.
  if (type.results.empty()) return fmt::format("({})", list(type.params));
  return fmt::format("({}) -> {}", list(type.params), list(type.results));
}

}  // namespace zz::wasm
