// The program's side of the runtime: every member function that needs the
// engine goes through the V8 module's table (v8_backend.hpp). The module is
// embedded in the program and loaded from memory on first use, so the
// program stays one file that an update replaces whole.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "dsl/rustengine/executor/runtime/v8_backend.hpp"

#if defined(ZZ_WASM_V8_LINKED)
// Linked at start (sanitizer builds): the entry is an ordinary symbol.
extern "C" const zz::wasm::detail::V8Backend* zz_wasm_v8_backend(const zz::wasm::detail::V8Host* host);
#else
// The module's bytes (v8_module_blob.cpp, generated).
extern "C" const unsigned char zz_wasm_v8_module_start[];
// Only the addresses of the two symbols are used: the module's size is the distance from start to
// end.
extern "C" const unsigned char zz_wasm_v8_module_end[];
#endif

namespace zz::wasm {
namespace detail {
namespace {

// backend() returns a reference and has no way to report a failure, so a module that cannot be
// loaded ends the process after logging why.
[[noreturn]] void fatal(std::string_view reason) {
  base::log::err("Failed to create WASM engine: {}", reason);
  std::abort();
}

#if !defined(ZZ_WASM_V8_LINKED)
// write may take fewer bytes than asked. With 100 bytes left and a result of 60, data moves on by
// 60 and the loop goes round again for the other 40.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 also counts as failure, as retrying it could loop forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A file that holds the module: an anonymous memory file, or where that
// cannot be made, a private temporary file removed once it is loaded.
void* open_module(std::string& error) {
  const auto size = static_cast<std::size_t>(zz_wasm_v8_module_end - zz_wasm_v8_module_start);
  // A memory file has no name of its own, so dlopen gets it by descriptor: 7 gives
  // /proc/self/fd/7. The descriptor must therefore stay open until dlopen has returned.
  int fd = memfd_create("zz-wasm-v8", MFD_CLOEXEC);
  std::string path;
  std::string temp;
  if (fd >= 0) {
    path = "/proc/self/fd/" + std::to_string(fd);
  } else {
    std::error_code ec;
    temp = (std::filesystem::temp_directory_path(ec) / "zz-wasm-v8-XXXXXX").string();
    // mkostemp replaces the X's in the string itself, so `path` is copied from it only afterwards.
    // `temp` stays empty on the memory file's way, which is how the end of the function knows
    // whether there is a name to remove.
    fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      error = std::string("no file for the V8 module: ") + std::strerror(errno);
      return nullptr;
    }
    path = temp;
  }
  void* handle = nullptr;
  // The error text is taken at once, because the close and unlink below may change errno.
  if (!write_all(fd, zz_wasm_v8_module_start, size)) {
    error = std::string("cannot write the V8 module: ") + std::strerror(errno);
  } else {
    // RTLD_NOW makes an unresolved function fail here, with a reason, rather than at its first
    // call. RTLD_LOCAL keeps the module's symbols from serving libraries loaded later.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = std::string("cannot load the V8 module: ") + dlerror();
  }
  ::close(fd);
  // Reached after success and failure alike; a loaded module stays mapped without its descriptor
  // or name.
  if (!temp.empty()) ::unlink(temp.c_str());
  return handle;
}

#endif

const V8Backend* load() {
#if defined(ZZ_WASM_V8_LINKED)
  V8BackendEntry entry = &zz_wasm_v8_backend;
#else
  std::string error;
  void* handle = open_module(error);
  if (handle == nullptr) fatal(error);
  auto entry = reinterpret_cast<V8BackendEntry>(dlsym(handle, kV8BackendEntry));
  if (entry == nullptr) fatal("the V8 module has no entry");
#endif
  // The text is passed as an argument and not as the format, so braces inside it are printed as
  // they are.
  static const V8Host host{[](std::string_view text) { base::log::err("{}", text); }};
  const V8Backend* table = entry(&host);
  // `size` is the table's first field, so it can be read before anything else about the layout is
  // relied on. One extra entry on either side changes the size and stops the program here.
  if (table == nullptr || table->size != sizeof(V8Backend)) fatal("the V8 module does not match the program");
  return table;  // the module stays loaded until the process ends
}

const V8Backend& backend() {
  // The first caller loads the module; threads that arrive meanwhile wait for it, and later calls
  // only read the pointer.
  static const V8Backend* table = load();
  return *table;
}

}  // namespace
}  // namespace detail

using detail::backend;

Engine& wasm_engine() { return backend().engine(); }

std::expected<Module, std::string> Engine::compile(std::span<const std::uint8_t> bytes) const {
  return backend().compile(*this, bytes);
}

const std::vector<ImportDesc>& Module::imports() const { return backend().imports(*this); }
const std::vector<ExportDesc>& Module::exports() const { return backend().exports(*this); }
std::optional<FuncType> Module::export_function_type(std::string_view name) const {
  return backend().export_function_type(*this, name);
}

// The store is made by the module and moved into this object, so making the first one also loads
// V8.
Store::Store() { *this = backend().make_store(); }
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
// The module raises anything below 1 ms to 1 ms, so 0 does not switch the deadline off.
void Store::set_call_timeout(std::chrono::milliseconds timeout) { backend().set_call_timeout(*this, timeout); }
std::chrono::milliseconds Store::call_timeout() const { return backend().call_timeout(*this); }
void Store::set_stop_flag(std::shared_ptr<const std::atomic<bool>> stop) { backend().set_stop_flag(*this, std::move(stop)); }

std::optional<std::uint64_t> Caller::memory_size() const { return backend().caller_memory_size(*this); }
bool Caller::read(std::int64_t offset, std::span<std::uint8_t> out) const {
  return backend().caller_read(*this, offset, out);
}
bool Caller::write(std::int64_t offset, std::span<const std::uint8_t> bytes) const {
  return backend().caller_write(*this, offset, bytes);
}
std::string_view Caller::import_name() const { return backend().caller_import_name(*this); }

Linker::Linker() { *this = backend().make_linker(); }
Linker::~Linker() = default;
Linker::Linker(Linker&&) noexcept = default;
Linker& Linker::operator=(Linker&&) noexcept = default;
// The type and callback come by value and are moved on at each step, which spares copies of the
// vectors and of what the callback holds.
std::expected<void, std::string> Linker::define(std::string_view module, std::string_view name, FuncType type,
                                                HostCallback callback) {
  return backend().define(*this, module, name, std::move(type), std::move(callback));
}
std::expected<void, std::string> Linker::alias(std::string_view module, std::string_view name,
                                               std::string_view as_module, std::string_view as_name) {
  return backend().alias(*this, module, name, as_module, as_name);
}
bool Linker::contains(std::string_view module, std::string_view name) const {
  return backend().contains(*this, module, name);
}
std::optional<FuncType> Linker::type_of(std::string_view module, std::string_view name) const {
  return backend().type_of(*this, module, name);
}
std::size_t Linker::size() const { return backend().linker_size(*this); }
std::expected<Instance, std::string> Linker::instantiate(Store& store, const Module& module) const {
  return backend().instantiate(*this, store, module);
}

// An empty instance does not touch the table, so it can exist before the module is loaded.
Instance::Instance() = default;
Instance::~Instance() = default;
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&&) noexcept = default;

Instance::Entered Instance::enter() { return backend().enter(*this); }
Instance::Entered::~Entered() {
  // store_ is set only by the scope that really entered the store. One nested in another on the
  // same thread, or made from an empty instance, leaves nothing here to undo.
  if (store_) backend().leave(store_, scope_);
}
const Module& Instance::module() const { return backend().module(*this); }
// Testing impl_ first lets an empty instance answer false without loading the module.
bool Instance::has_function(std::string_view name) const { return impl_ && backend().has_function(*this, name); }
std::optional<FuncType> Instance::function_type(std::string_view name) const {
  return backend().function_type(*this, name);
}
ExportFunc Instance::export_function(std::string_view name) const { return backend().export_function(*this, name); }
std::expected<void, std::string> Instance::call(ExportFunc func, std::span<const Value> args,
                                                std::span<Value> results) {
  return backend().call(*this, func, args, results);
}
// `prepare` gets the guest's memory just before the export runs; when it returns false the call
// fails and the export is not run.
std::expected<void, std::string> Instance::call(ExportFunc func, std::span<const Value> args,
                                                std::span<Value> results, Prepare prepare, void* context) {
  return backend().call_prepared(*this, func, args, results, prepare, context);
}
std::expected<void, std::string> Instance::call_each(Next next, void* context) {
  return backend().call_each(*this, next, context);
}
// Looks the name up and allocates the result list on each call; export_function with the overloads
// above avoids both for repeated calls.
std::expected<std::vector<Value>, std::string> Instance::call(std::string_view name, std::span<const Value> args) {
  return backend().call_by_name(*this, name, args);
}
bool Instance::has_memory() const { return impl_ && backend().has_memory(*this); }
std::optional<std::uint64_t> Instance::memory_size() const { return backend().memory_size(*this); }
// `pages` is the number to add, and success gives the page count before the growth: adding 10 to
// 100 returns 100.
std::expected<std::uint64_t, std::string> Instance::grow_memory(std::uint64_t pages) {
  return backend().grow_memory(*this, pages);
}
std::expected<void, std::string> Instance::read_memory(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return backend().read_memory(*this, offset, out);
}
std::expected<void, std::string> Instance::write_memory(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return backend().write_memory(*this, offset, bytes);
}
// The span is good only inside `body`, since growing the memory replaces the buffer behind it.
std::expected<void, std::string> Instance::with_memory(const std::function<void(std::span<std::uint8_t>)>& body) {
  return backend().with_memory(*this, body);
}

}  // namespace zz::wasm
