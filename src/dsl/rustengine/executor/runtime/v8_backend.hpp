// The runtime's engine lives in a module of its own that holds V8 (libnode,
// a library of some 80,000 relocations, all bound when it is loaded): the
// program loads it when it makes its first engine or store, so that starting
// the program does not pay for V8. The module is built from the same sources
// and header as the program and embedded in it (v8_forward.cpp), so both
// sides always agree on this table and on the classes' layouts.
//
// Each entry calls the module's own definition of the member function of the
// same name; the program's definitions (v8_forward.cpp) call the entries.
#pragma once

#include <string_view>

#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"

namespace zz::wasm::detail {

// What the module asks of the program.
struct V8Host {
  void (*log_error)(std::string_view text);
};

struct V8Backend {
  std::size_t size = sizeof(V8Backend);

  Engine& (*engine)();
  std::expected<Module, std::string> (*compile)(const Engine&, std::span<const std::uint8_t>);

  const std::vector<ImportDesc>& (*imports)(const Module&);
  const std::vector<ExportDesc>& (*exports)(const Module&);
  std::optional<FuncType> (*export_function_type)(const Module&, std::string_view);

  Store (*make_store)();
  void (*set_call_timeout)(Store&, std::chrono::milliseconds);
  std::chrono::milliseconds (*call_timeout)(const Store&);
  void (*set_stop_flag)(Store&, std::shared_ptr<const std::atomic<bool>>);

  std::optional<std::uint64_t> (*caller_memory_size)(const Caller&);
  bool (*caller_read)(const Caller&, std::int64_t, std::span<std::uint8_t>);
  bool (*caller_write)(const Caller&, std::int64_t, std::span<const std::uint8_t>);
  std::string_view (*caller_import_name)(const Caller&);

  Linker (*make_linker)();
  std::expected<void, std::string> (*define)(Linker&, std::string_view, std::string_view, FuncType, HostCallback);
  std::expected<void, std::string> (*alias)(Linker&, std::string_view, std::string_view, std::string_view,
                                            std::string_view);
  bool (*contains)(const Linker&, std::string_view, std::string_view);
  std::optional<FuncType> (*type_of)(const Linker&, std::string_view, std::string_view);
  std::size_t (*linker_size)(const Linker&);
  std::expected<Instance, std::string> (*instantiate)(const Linker&, Store&, const Module&);

  Instance::Entered (*enter)(Instance&);
  void (*leave)(StoreImpl* store, unsigned char* scope);
  const Module& (*module)(const Instance&);
  bool (*has_function)(const Instance&, std::string_view);
  std::optional<FuncType> (*function_type)(const Instance&, std::string_view);
  ExportFunc (*export_function)(const Instance&, std::string_view);
  std::expected<void, std::string> (*call)(Instance&, ExportFunc, std::span<const Value>, std::span<Value>);
  std::expected<void, std::string> (*call_prepared)(Instance&, ExportFunc, std::span<const Value>, std::span<Value>,
                                                    Instance::Prepare, void*);
  std::expected<std::vector<Value>, std::string> (*call_by_name)(Instance&, std::string_view,
                                                                 std::span<const Value>);
  bool (*has_memory)(const Instance&);
  std::optional<std::uint64_t> (*memory_size)(const Instance&);
  std::expected<std::uint64_t, std::string> (*grow_memory)(Instance&, std::uint64_t);
  std::expected<void, std::string> (*read_memory)(const Instance&, std::uint64_t, std::span<std::uint8_t>);
  std::expected<void, std::string> (*write_memory)(Instance&, std::uint64_t, std::span<const std::uint8_t>);
  std::expected<void, std::string> (*with_memory)(Instance&, const std::function<void(std::span<std::uint8_t>)>&);
  std::expected<void, std::string> (*call_each)(Instance&, Instance::Next, void*);
};

// The module's one exported symbol.
inline constexpr const char* kV8BackendEntry = "zz_wasm_v8_backend";
using V8BackendEntry = const V8Backend* (*)(const V8Host*);

// Of the module: the body of Instance::Entered's destructor, and the
// program's error log.
void leave_store(StoreImpl* store, unsigned char* scope);
void log_error(std::string_view text);

}  // namespace zz::wasm::detail
