// The module's side of the table: each entry calls this module's own member
// function. Only zz_wasm_v8_backend leaves the module (the rest is hidden).
#include "dsl/rustengine/executor/runtime/v8_backend.hpp"

namespace zz::wasm::detail {
namespace {

// Builds a table of plain function pointers over the engine's classes and hands its address out
// through one C function. The first call of that function copies the caller's callbacks into
// g_host and fills the table; later calls return the same table. Calls then flow from the program
// through the table into the engine, while error texts flow back through log_error and g_host.
// g_host has no lock: it is written only during the table's one-time initialisation, before the
// caller holds the table.
V8Host g_host{};

// The lambdas capture nothing, which lets each convert to a plain function pointer. `size` comes
// from its default initialiser, but the pointers have none, so a field added to V8Backend needs
// its line here or it holds an indeterminate value.
V8Backend make_table() {
  V8Backend t;
  t.engine = [] () -> Engine& { return wasm_engine(); };
  t.compile = [](const Engine& e, std::span<const std::uint8_t> bytes) { return e.compile(bytes); };
  // The written return type matters: without it the lambda would return a copy of the vector, and
  // its type would no longer match the table's entry.
  t.imports = [](const Module& m) -> const std::vector<ImportDesc>& { return m.imports(); };
  t.exports = [](const Module& m) -> const std::vector<ExportDesc>& { return m.exports(); };
  t.export_function_type = [](const Module& m, std::string_view name) { return m.export_function_type(name); };
  t.make_store = [] { return Store(); };
  t.set_call_timeout = [](Store& s, std::chrono::milliseconds timeout) { s.set_call_timeout(timeout); };
  t.call_timeout = [](const Store& s) { return s.call_timeout(); };
  t.set_stop_flag = [](Store& s, std::shared_ptr<const std::atomic<bool>> stop) { s.set_stop_flag(std::move(stop)); };
  t.caller_memory_size = [](const Caller& c) { return c.memory_size(); };
  t.caller_read = [](const Caller& c, std::int64_t offset, std::span<std::uint8_t> out) {
    return c.read(offset, out);
  };
  t.caller_write = [](const Caller& c, std::int64_t offset, std::span<const std::uint8_t> bytes) {
    return c.write(offset, bytes);
  };
  t.caller_import_name = [](const Caller& c) { return c.import_name(); };
  t.make_linker = [] { return Linker(); };
  t.define = [](Linker& l, std::string_view module, std::string_view name, FuncType type, HostCallback callback) {
    return l.define(module, name, std::move(type), std::move(callback));
  };
  t.alias = [](Linker& l, std::string_view module, std::string_view name, std::string_view as_module,
               std::string_view as_name) { return l.alias(module, name, as_module, as_name); };
  t.contains = [](const Linker& l, std::string_view module, std::string_view name) {
    return l.contains(module, name);
  };
  t.type_of = [](const Linker& l, std::string_view module, std::string_view name) {
    return l.type_of(module, name);
  };
  t.linker_size = [](const Linker& l) { return l.size(); };
  t.instantiate = [](const Linker& l, Store& store, const Module& module) { return l.instantiate(store, module); };
  t.enter = [](Instance& i) { return i.enter(); };
  // Takes the raw store and scope bytes because the caller is already inside the destructor of
  // Entered; only this side knows the type built in those bytes.
  t.leave = [](StoreImpl* store, unsigned char* scope) { leave_store(store, scope); };
  t.module = [](const Instance& i) -> const Module& { return i.module(); };
  t.has_function = [](const Instance& i, std::string_view name) { return i.has_function(name); };
  t.function_type = [](const Instance& i, std::string_view name) { return i.function_type(name); };
  t.export_function = [](const Instance& i, std::string_view name) { return i.export_function(name); };
  t.call = [](Instance& i, ExportFunc f, std::span<const Value> args, std::span<Value> results) {
    return i.call(f, args, results);
  };
  t.call_prepared = [](Instance& i, ExportFunc f, std::span<const Value> args, std::span<Value> results,
                       Instance::Prepare prepare, void* context) { return i.call(f, args, results, prepare, context); };
  t.call_by_name = [](Instance& i, std::string_view name, std::span<const Value> args) {
    return i.call(name, args);
  };
  t.has_memory = [](const Instance& i) { return i.has_memory(); };
  t.memory_size = [](const Instance& i) { return i.memory_size(); };
  t.grow_memory = [](Instance& i, std::uint64_t pages) { return i.grow_memory(pages); };
  t.read_memory = [](const Instance& i, std::uint64_t offset, std::span<std::uint8_t> out) {
    return i.read_memory(offset, out);
  };
  t.write_memory = [](Instance& i, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    return i.write_memory(offset, bytes);
  };
  t.call_each = [](Instance& i, Instance::Next next, void* context) { return i.call_each(next, context); };
  t.with_memory = [](Instance& i, const std::function<void(std::span<std::uint8_t>)>& body) {
    return i.with_memory(body);
  };
  return t;
}

}  // namespace

void log_error(std::string_view text) {
  // The pointer is null when the entry was first called without a host; the text is then dropped.
  if (g_host.log_error) g_host.log_error(text);
}

}  // namespace zz::wasm::detail

extern "C" __attribute__((visibility("default"))) const zz::wasm::detail::V8Backend* zz_wasm_v8_backend(
    const zz::wasm::detail::V8Host* host) {
  // Initialised once even when threads race here, so only the first caller's host counts. The
  // struct is copied and need not outlive the call, but the function it points to must.
  static const zz::wasm::detail::V8Backend table = [host] {
    if (host) zz::wasm::detail::g_host = *host;
    return zz::wasm::detail::make_table();
  }();
  return &table;
}
