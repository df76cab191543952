// WebAssembly runtime used by the strategy and indicator executors.
//
// The interface is deliberately small and free of V8 types: one process-wide
// engine, compiled modules shared by every thread, one store (an isolate) per
// instance, linkers of host functions keyed by (module, name), export calls
// with typed values and a deadline, and bounds-checked access to the
// instance's linear memory "memory". Every failure is an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zz::wasm {

enum class ValType : std::uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef };

std::string_view val_type_name(ValType type);

// One WebAssembly value of a number type.
class Value {
 public:
  Value() = default;
  static Value make_i32(std::int32_t v) { Value r; r.type_ = ValType::I32; r.bits_.i32 = v; return r; }
  static Value make_i64(std::int64_t v) { Value r; r.type_ = ValType::I64; r.bits_.i64 = v; return r; }
  static Value make_f32(float v) { Value r; r.type_ = ValType::F32; r.bits_.f32 = v; return r; }
  static Value make_f64(double v) { Value r; r.type_ = ValType::F64; r.bits_.f64 = v; return r; }

  ValType type() const { return type_; }
  std::int32_t i32() const { return bits_.i32; }
  std::int64_t i64() const { return bits_.i64; }
  float f32() const { return bits_.f32; }
  double f64() const { return bits_.f64; }
  // The number's bytes as the low end of 64 bits (a 32-bit number's upper
  // half is unspecified).
  std::uint64_t bits() const {
    std::uint64_t b;
    std::memcpy(&b, &bits_, sizeof b);
    return b;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  ValType type_ = ValType::I32;
  union {
    std::int32_t i32;
    std::int64_t i64;
    float f32;
    double f64;
  } bits_{.i64 = 0};
};

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  friend bool operator==(const FuncType&, const FuncType&) = default;
};

// "(i32, f64) -> i32"
std::string to_string(const FuncType& type);

enum class ExternKind : std::uint8_t { Func, Table, Memory, Global, Tag };

struct ImportDesc {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  FuncType func_type;  // for functions
};

struct ExportDesc {
  std::string name;
  ExternKind kind = ExternKind::Func;
  FuncType func_type;  // for functions
};

// The export name of the linear memory that host functions and the executors use.
inline constexpr std::string_view kMemoryExport = "memory";
inline constexpr std::uint64_t kPageSize = 65536;
// The export name of a module's stack pointer global, put back after a call
// that failed part-way.
inline constexpr std::string_view kStackPointerExport = "__stack_pointer";
// The export of a compiled module that frees what a call that failed
// part-way took from the module's heap and nothing kept; called after it.
inline constexpr std::string_view kHeapAfterFaultExport = "__zv_heap_after_fault";

// A call of an export that runs longer than this is stopped and fails.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{30000};

namespace detail {
struct ModuleImpl;
struct StoreImpl;
struct InstanceImpl;
struct CallerImpl;
}  // namespace detail

// A compiled module: immutable and shared by every thread and store.
class Module {
 public:
  const std::vector<ImportDesc>& imports() const;
  const std::vector<ExportDesc>& exports() const;
  std::optional<FuncType> export_function_type(std::string_view name) const;

 private:
  friend class Engine;
  friend class Linker;
  std::shared_ptr<const detail::ModuleImpl> impl_;
};

// The one engine of the process (platform, V8 and the deadline watchdog).
class Engine {
 public:
  // Compiles module bytes (validated by V8). The error is V8's reason.
  std::expected<Module, std::string> compile(std::span<const std::uint8_t> bytes) const;

 private:
  Engine();
  friend Engine& wasm_engine();
};

// The process's engine, created on the first call by one thread while concurrent
// first callers wait. A creation failure ends the program.
Engine& wasm_engine();

// One store: an isolate of its own, so stores run in parallel on any threads
// and a deadline stops only the calls of its own store.
class Store {
 public:
  Store();
  ~Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;

  // Deadline of every later export call and instantiation in this store.
  void set_call_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds call_timeout() const;
  // Once `stop` is set (from any thread), the call running in this store and
  // every later one is stopped within a watchdog period and fails with
  // "... was stopped". Several stores may share one flag.
  void set_stop_flag(std::shared_ptr<const std::atomic<bool>> stop);

 private:
  friend class Linker;
  std::shared_ptr<detail::StoreImpl> impl_;
};

// The view a host function gets of the instance that called it. The memory is
// looked up anew for every access: growing it replaces its buffer.
class Caller {
 public:
  // Byte size of the caller's "memory" export; empty without one.
  std::optional<std::uint64_t> memory_size() const;
  // Copies bytes out of / into the memory. Fails (returns false, touching nothing)
  // without a memory, or when offset or length is negative or the range does not
  // lie wholly inside the memory's current size.
  bool read(std::int64_t offset, std::span<std::uint8_t> out) const;
  bool write(std::int64_t offset, std::span<const std::uint8_t> bytes) const;
  // The name of the import being served, "module::name".
  std::string_view import_name() const;

 private:
  friend struct detail::CallerImpl;
  explicit Caller(detail::CallerImpl* impl) : impl_(impl) {}
  detail::CallerImpl* impl_;
};

// A host function body. `args` match the declared parameter types and `results`
// holds one value of each declared result type to be filled in. A thrown
// exception is caught at the boundary and fails the export call in progress:
// the guest gets zero results and goes no further than its next call or loop,
// and later host calls of that export call do nothing. A body may call into
// other stores, not into its own (it may run as a fast call inside V8).
using HostCallback =
    std::function<void(Caller& caller, std::span<const Value> args, std::span<Value> results)>;

class Instance;

namespace detail {
template <class T>
constexpr ValType val_type_of() {
  if constexpr (std::is_same_v<T, std::int32_t>) return ValType::I32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ValType::I64;
  else if constexpr (std::is_same_v<T, float>) return ValType::F32;
  else {
    static_assert(std::is_same_v<T, double>, "host functions take i32, i64, f32 or f64");
    return ValType::F64;
  }
}
template <class T>
T value_as(const Value& v) {
  if constexpr (std::is_same_v<T, std::int32_t>) return v.i32();
  else if constexpr (std::is_same_v<T, std::int64_t>) return v.i64();
  else if constexpr (std::is_same_v<T, float>) return v.f32();
  else return v.f64();
}
template <class T>
Value make_value(T v) {
  if constexpr (std::is_same_v<T, std::int32_t>) return Value::make_i32(v);
  else if constexpr (std::is_same_v<T, std::int64_t>) return Value::make_i64(v);
  else if constexpr (std::is_same_v<T, float>) return Value::make_f32(v);
  else return Value::make_f64(v);
}
template <class F>
struct HostSignature : HostSignature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct HostSignature<R (C::*)(Caller&, A...) const> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct HostSignature<R (C::*)(Caller&, A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
}  // namespace detail

// Host functions keyed by (module name, item name). A second definition of a
// key is refused. Instantiation resolves every import of a module against the
// definitions; definitions the module does not import are ignored.
class Linker {
 public:
  Linker();
  ~Linker();
  Linker(Linker&&) noexcept;
  Linker& operator=(Linker&&) noexcept;

  // Fails with "import of `{module}::{name}` defined twice" for a known key.
  std::expected<void, std::string> define(std::string_view module, std::string_view name,
                                          FuncType type, HostCallback callback);

  // Defines a closure `R(Caller&, A...)`; the function type comes from its
  // parameter and result types (void for no result).
  template <class F>
  std::expected<void, std::string> define_func(std::string_view module, std::string_view name,
                                               F f);

  // Gives the definition of (module, name) the second key (as_module, as_name).
  // Fails with "no item named `{module}::{name}` defined" when there is none.
  std::expected<void, std::string> alias(std::string_view module, std::string_view name,
                                         std::string_view as_module, std::string_view as_name);

  bool contains(std::string_view module, std::string_view name) const;
  std::optional<FuncType> type_of(std::string_view module, std::string_view name) const;
  std::size_t size() const;

  // Instantiates the module in the store (the start function, if any, runs
  // under the store's deadline). Failures: "unknown import: `{m}::{n}` has not
  // been defined", "incompatible import type for `{m}::{n}`", or V8's reason.
  std::expected<Instance, std::string> instantiate(Store& store, const Module& module) const;

 private:
  struct Impl;
  // Shared, not unique: its deleter is made beside the engine, in the module
  // that holds V8 (v8_backend.hpp), and the program's side never sees Impl.
  std::shared_ptr<Impl> impl_;
};

// A function export of one instance, looked up once by name and then called
// without a look-up (Instance::call with an ExportFunc).
class ExportFunc {
 public:
  ExportFunc() = default;
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend class Instance;
  friend struct detail::InstanceImpl;
  const detail::InstanceImpl* owner_ = nullptr;
  std::uint32_t index_ = 0;
};

// A live instance. Calls into one instance must not overlap from different
// threads (the executors hold the instance's mutex); different instances are
// independent.
class Instance {
 public:
  Instance();
  ~Instance();
  Instance(Instance&&) noexcept;
  Instance& operator=(Instance&&) noexcept;

  // Keeps the instance's store entered on this thread (its V8 lock, isolate
  // and context) while it lives, so the calls and memory accesses of one run
  // do not each enter and leave it. Other threads wait for the store until it
  // ends. Scopes nest and end in the reverse order of their start, on the
  // thread that started them: keep them on the stack.
  class Entered {
   public:
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    friend class Instance;
    explicit Entered(detail::StoreImpl* store);
    detail::StoreImpl* store_ = nullptr;  // null when nested in another scope of the store
    alignas(16) unsigned char scope_[128];
  };
  // The instance must outlive the scope.
  [[nodiscard]] Entered enter();

  bool has_function(std::string_view name) const;
  std::optional<FuncType> function_type(std::string_view name) const;
  // The function export of that name, empty when there is none.
  ExportFunc export_function(std::string_view name) const;

  // Calls an export looked up before, writing one value per declared result
  // into `results` (which must hold exactly that many). Allocates nothing on
  // success; fails as the call by name does.
  std::expected<void, std::string> call(ExportFunc func, std::span<const Value> args,
                                        std::span<Value> results);

  // The same call with its inputs written first, entering the store once:
  // `prepare` gets the memory's bytes just before the call and answers
  // whether to make it. Without a memory, or when `prepare` declines, the
  // call is not made and fails ("the module exports no memory", "not
  // prepared"). `prepare` must not call into this instance.
  using Prepare = bool (*)(void* context, std::span<std::uint8_t> memory);
  std::expected<void, std::string> call(ExportFunc func, std::span<const Value> args,
                                        std::span<Value> results, Prepare prepare, void* context);

  // Calls exports one after another in one entry of the guest, the host
  // choosing each call from inside it: `next` is called before each call,
  // with the last call's results and the memory's bytes, and names the next
  // call (its export and arguments, which must stay valid until `next` is
  // called again) or answers false to end the run. Every call has the
  // store's deadline and stop flag to itself (the time in `next` is none
  // of its). Fails as a call does, with the failure of the call that failed
  // (the calls before it were made, the run ends there), or with the reason
  // a named call was refused; a failure `next` keeps to itself ends the run
  // without one. `next` must not call into this instance; it may be called
  // as a fast call: it must not throw.
  struct NextCall {
    std::span<const Value> results;  // of the last call; empty before the first
    std::span<std::uint8_t> memory;  // valid until `next` returns; empty without a memory
    ExportFunc func;
    std::span<const Value> args;
  };
  using Next = bool (*)(void* context, NextCall& call);
  std::expected<void, std::string> call_each(Next next, void* context);

  // Calls an export. Fails when it is missing or not a function, when the
  // argument list does not match its parameter types, on a trap (V8's message,
  // such as "RuntimeError: unreachable"), when a host function failed, or when
  // the call outlived the store's deadline. The instance stays usable.
  std::expected<std::vector<Value>, std::string> call(std::string_view name,
                                                      std::span<const Value> args);
  std::expected<std::vector<Value>, std::string> call(std::string_view name,
                                                      std::initializer_list<Value> args) {
    return call(name, std::span<const Value>(args.begin(), args.size()));
  }

  // The export "memory" as a linear memory.
  bool has_memory() const;
  // Current size in bytes, empty without a memory.
  std::optional<std::uint64_t> memory_size() const;
  // Grows by `pages` 64 KiB pages; returns the former size in pages.
  std::expected<std::uint64_t, std::string> grow_memory(std::uint64_t pages);
  // Bounds-checked copies; an out-of-range access fails and touches nothing.
  std::expected<void, std::string> read_memory(std::uint64_t offset,
                                               std::span<std::uint8_t> out) const;
  std::expected<void, std::string> write_memory(std::uint64_t offset,
                                                std::span<const std::uint8_t> bytes);

  // Runs `body` once with the whole memory's bytes, entering the store once:
  // the way to make many reads and writes of one run. The span is valid only
  // inside `body`, which must not call into this instance.
  std::expected<void, std::string> with_memory(const std::function<void(std::span<std::uint8_t>)>& body);

  const Module& module() const;

 private:
  friend class Linker;
  std::shared_ptr<detail::InstanceImpl> impl_;  // shared for the reason Linker's is
};

template <class F>
std::expected<void, std::string> Linker::define_func(std::string_view module,
                                                     std::string_view name, F f) {
  using Sig = detail::HostSignature<F>;
  using R = typename Sig::Result;
  using Args = typename Sig::Args;
  FuncType type;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (type.params.push_back(detail::val_type_of<std::tuple_element_t<I, Args>>()), ...);
  }(std::make_index_sequence<std::tuple_size_v<Args>>{});
  if constexpr (!std::is_void_v<R>) type.results.push_back(detail::val_type_of<R>());
  HostCallback cb = [f = std::move(f)](Caller& caller, std::span<const Value> args,
                                       std::span<Value> results) mutable {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      if constexpr (std::is_void_v<R>) {
        f(caller, detail::value_as<std::tuple_element_t<I, Args>>(args[I])...);
      } else {
        results[0] =
            detail::make_value<R>(f(caller, detail::value_as<std::tuple_element_t<I, Args>>(args[I])...));
      }
    }(std::make_index_sequence<std::tuple_size_v<Args>>{});
  };
  return define(module, name, std::move(type), std::move(cb));
}

}  // namespace zz::wasm
