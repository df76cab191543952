// The only translation unit that sees V8. Built with -fno-rtti because it
// subclasses V8 types (V8 is built without RTTI). No C++ exception may cross a
// V8 frame: the host-function trampoline catches everything.
#include <node.h>
#include "base/log.hpp"
#include <v8.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "dsl/rustengine/executor/runtime/wasm_binary.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"

namespace zz::wasm {
namespace detail {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Deadlines: one watchdog thread stops the isolate of a call that outlives it.

class Watchdog {
 public:
  // Lives on the caller's stack for the duration of one call; linked in place
  // so that arming allocates nothing.
  struct Entry {
    v8::Isolate* isolate = nullptr;
    Clock::time_point deadline;
    bool fired = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  Watchdog() { std::thread([this] { run(); }).detach(); }

  void arm(Entry* e) {
    std::lock_guard lock(mutex_);
    e->prev = nullptr;
    e->next = head_;
    if (head_) head_->prev = e;
    head_ = e;
    // Wake the thread only when it would sleep past this deadline; a call then
    // costs two short locks and no thread switch.
    if (e->deadline < next_wake_) {
      next_wake_ = e->deadline;
      cv_.notify_one();
    }
  }

  // True when the deadline struck. Under the same lock as the firing, so a
  // call that has disarmed can no longer be terminated.
  bool disarm(Entry* e) {
    std::lock_guard lock(mutex_);
    if (!e->fired) unlink(e);
    return e->fired;
  }

 private:
  void unlink(Entry* e) {
    if (e->prev) e->prev->next = e->next;
    else head_ = e->next;
    if (e->next) e->next->prev = e->prev;
    e->prev = e->next = nullptr;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (Entry* e = head_; e;) {
        Entry* following = e->next;
        if (e->deadline <= now) {
          e->fired = true;
          e->isolate->TerminateExecution();
          unlink(e);
        } else {
          next = std::min(next, e->deadline);
        }
        e = following;
      }
      next_wake_ = next;
      if (next == Clock::time_point::max()) cv_.wait(lock);
      else cv_.wait_until(lock, next);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  Entry* head_ = nullptr;
  Clock::time_point next_wake_ = Clock::time_point::max();
};

// ---------------------------------------------------------------------------
// Foreground tasks of one isolate, run by the thread that holds the isolate.

class TaskQueue final : public v8::TaskRunner {
 public:
  void PostTask(std::unique_ptr<v8::Task> task) override {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
    pending_.store(true, std::memory_order_release);
  }
  void PostNonNestableTask(std::unique_ptr<v8::Task> task) override { PostTask(std::move(task)); }
  void PostDelayedTask(std::unique_ptr<v8::Task> task, double delay_in_seconds) override {
    std::lock_guard lock(mutex_);
    auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(delay_in_seconds));
    delayed_.emplace(due, std::move(task));
    pending_.store(true, std::memory_order_release);
  }
  void PostNonNestableDelayedTask(std::unique_ptr<v8::Task> task, double delay) override {
    PostDelayedTask(std::move(task), delay);
  }
  void PostIdleTask(std::unique_ptr<v8::IdleTask>) override {}
  bool IdleTasksEnabled() override { return false; }
  bool NonNestableTasksEnabled() const override { return true; }
  bool NonNestableDelayedTasksEnabled() const override { return true; }

  // Runs the tasks that are due; tasks they post wait for the next pump.
  void pump() {
    if (!pending_.load(std::memory_order_acquire)) return;
    std::vector<std::unique_ptr<v8::Task>> run;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty() && delayed_.empty()) {
        pending_.store(false, std::memory_order_relaxed);
        return;
      }
      auto now = Clock::now();
      while (!delayed_.empty() && delayed_.begin()->first <= now) {
        ready_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
      }
      for (auto& t : ready_) run.push_back(std::move(t));
      ready_.clear();
      pending_.store(!delayed_.empty(), std::memory_order_relaxed);
    }
    for (auto& t : run) t->Run();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    ready_.clear();
    delayed_.clear();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> pending_{false};
  std::deque<std::unique_ptr<v8::Task>> ready_;
  std::multimap<Clock::time_point, std::unique_ptr<v8::Task>> delayed_;
};

class PlatformDelegate final : public node::IsolatePlatformDelegate {
 public:
  explicit PlatformDelegate(std::shared_ptr<TaskQueue> q) : queue_(std::move(q)) {}
  std::shared_ptr<v8::TaskRunner> GetForegroundTaskRunner() override { return queue_; }
  bool IdleTasksEnabled() override { return false; }

 private:
  std::shared_ptr<TaskQueue> queue_;
};

// ---------------------------------------------------------------------------
// The engine state: platform, allocator, watchdog and the isolate that compiles.

struct EngineState {
  std::unique_ptr<node::MultiIsolatePlatform> platform;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  Watchdog* watchdog = nullptr;
};

EngineState& engine_state() {
  static EngineState* state = new EngineState();  // lives until the process ends
  return *state;
}

[[noreturn]] void fatal(std::string_view reason) {
  base::log::err("Failed to create WASM engine: {}", reason);
  std::abort();
}

// ---------------------------------------------------------------------------

struct ModuleImpl {
  explicit ModuleImpl(v8::CompiledWasmModule c) : compiled(std::move(c)) {}
  v8::CompiledWasmModule compiled;
  ModuleSignature signature;
};

struct HostDef {
  FuncType type;
  HostCallback callback;
};

// What the host functions of one instance share: its memory export.
struct InstanceRecord {
  v8::Global<v8::Object> memory;  // a WasmMemoryObject, or empty
};

struct HostBinding {
  std::shared_ptr<const HostDef> def;
  std::string import_name;
  InstanceRecord* record = nullptr;
  StoreImpl* store = nullptr;
};

struct StoreImpl {
  v8::Isolate* isolate = nullptr;
  std::shared_ptr<TaskQueue> tasks = std::make_shared<TaskQueue>();
  PlatformDelegate delegate{tasks};
  v8::Global<v8::Context> context;
  v8::Global<v8::Function> instance_ctor;
  std::atomic<std::int64_t> timeout_ms{kDefaultCallTimeout.count()};
  int depth = 0;  // nesting of calls into this store on the current thread
  std::string host_error;  // set by a failing host function for the call in progress
  std::vector<std::unique_ptr<InstanceRecord>> records;
  std::vector<std::unique_ptr<HostBinding>> bindings;

  StoreImpl() {
    auto& es = engine_state();
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = es.allocator.get();
    isolate = v8::Isolate::Allocate();
    es.platform->RegisterIsolate(isolate, &delegate);
    v8::Isolate::Initialize(isolate, params);
    v8::Locker locker(isolate);
    v8::Isolate::Scope iscope(isolate);
    v8::HandleScope hs(isolate);
    auto ctx = v8::Context::New(isolate);
    context.Reset(isolate, ctx);
    v8::Context::Scope cscope(ctx);
    auto wasm = ctx->Global()->Get(ctx, v8str("WebAssembly")).ToLocalChecked().As<v8::Object>();
    auto ctor = wasm->Get(ctx, v8str("Instance")).ToLocalChecked().As<v8::Function>();
    instance_ctor.Reset(isolate, ctor);
  }

  ~StoreImpl() {
    {
      v8::Locker locker(isolate);
      v8::Isolate::Scope iscope(isolate);
      for (auto& r : records) r->memory.Reset();
      instance_ctor.Reset();
      context.Reset();
      tasks->clear();
    }
    engine_state().platform->UnregisterIsolate(isolate);
    isolate->Dispose();
  }

  v8::Local<v8::String> v8str(std::string_view s) const {
    return v8::String::NewFromUtf8(isolate, s.data(), v8::NewStringType::kNormal,
                                   static_cast<int>(s.size()))
        .ToLocalChecked();
  }

  std::string message_of(const v8::TryCatch& tc) const {
    if (!host_error.empty()) return host_error;
    if (!tc.HasCaught()) return "unknown failure";
    v8::String::Utf8Value text(isolate, tc.Exception());
    return *text ? std::string(*text, text.length()) : std::string("unknown failure");
  }
};

// Everything needed to touch one isolate from the current thread.
class StoreScope {
 public:
  explicit StoreScope(StoreImpl& s)
      : store(s),
        locker(s.isolate),
        iscope(s.isolate),
        handles(s.isolate),
        ctx(s.context.Get(s.isolate)),
        cscope(ctx) {}
  StoreImpl& store;
  v8::Locker locker;
  v8::Isolate::Scope iscope;
  v8::HandleScope handles;
  v8::Local<v8::Context> ctx;
  v8::Context::Scope cscope;
};

// Runs V8 work that may execute guest code: pumps tasks at the outermost level,
// applies the store's deadline and turns a termination into an error text.
// `what` names the operation in error texts ("call of `tick`").
template <class What, class F>
auto guarded(StoreImpl& s, What&& what, F&& body)
    -> std::expected<v8::Local<v8::Value>, std::string> {
  const bool outer = s.depth == 0;
  if (outer) {
    s.tasks->pump();
    s.host_error.clear();
  }
  ++s.depth;
  Watchdog::Entry entry;
  const auto timeout = std::chrono::milliseconds(s.timeout_ms.load());
  if (outer) {
    entry.isolate = s.isolate;
    entry.deadline = Clock::now() + timeout;
    engine_state().watchdog->arm(&entry);
  }
  v8::TryCatch tc(s.isolate);
  v8::MaybeLocal<v8::Value> result = body();
  const bool fired = outer && engine_state().watchdog->disarm(&entry);
  --s.depth;
  std::expected<v8::Local<v8::Value>, std::string> out;
  if (result.IsEmpty()) {
    if (fired) {
      out = std::unexpected(fmt::format("{} exceeded its deadline of {} ms", what(), timeout.count()));
    } else if (tc.HasTerminated()) {
      out = std::unexpected(fmt::format("{} was terminated", what()));
    } else {
      out = std::unexpected(s.message_of(tc));
    }
  } else {
    out = result.ToLocalChecked();
  }
  if (fired) {
    // Also clears a termination that struck just after the guest returned.
    s.isolate->CancelTerminateExecution();
  }
  if (outer) {
    s.host_error.clear();
    s.tasks->pump();
  }
  return out;
}

struct ExportFn {
  v8::Global<v8::Function> fn;
  FuncType type;
};

struct InstanceImpl {
  std::shared_ptr<StoreImpl> store;
  Module module;
  InstanceRecord* record = nullptr;
  v8::Global<v8::Object> instance;
  std::unordered_map<std::string, ExportFn> functions;

  ~InstanceImpl() {
    if (!store) return;
    v8::Locker locker(store->isolate);
    v8::Isolate::Scope iscope(store->isolate);
    for (auto& [name, f] : functions) f.fn.Reset();
    instance.Reset();
    if (record) record->memory.Reset();
  }
};

// The memory buffer of a record, fetched anew: growth detaches the old one.
struct MemoryView {
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::shared_ptr<v8::BackingStore> backing;  // keeps data valid while used
};

std::optional<MemoryView> memory_view(v8::Isolate* isolate, const InstanceRecord* record) {
  if (!record || record->memory.IsEmpty()) return std::nullopt;
  auto mem = record->memory.Get(isolate).As<v8::WasmMemoryObject>();
  auto buffer = mem->Buffer();
  MemoryView v;
  v.backing = buffer->GetBackingStore();
  v.data = static_cast<std::uint8_t*>(v.backing->Data());
  v.size = v.backing->ByteLength();
  if (v.size > buffer->ByteLength()) v.size = buffer->ByteLength();
  return v;
}

bool in_bounds(std::int64_t offset, std::int64_t length, std::uint64_t size) {
  if (offset < 0 || length < 0) return false;
  auto o = static_cast<std::uint64_t>(offset), l = static_cast<std::uint64_t>(length);
  return o <= size && l <= size - o;
}

struct CallerImpl {
  HostBinding* binding;
  v8::Isolate* isolate;
  static Caller make(CallerImpl* impl) { return Caller(impl); }
};

// ---------------------------------------------------------------------------
// Value conversion at the boundary.

v8::Local<v8::Value> to_js(v8::Isolate* iso, const Value& v) {
  switch (v.type()) {
    case ValType::I32: return v8::Integer::New(iso, v.i32());
    case ValType::I64: return v8::BigInt::New(iso, v.i64());
    case ValType::F32: return v8::Number::New(iso, v.f32());
    default: return v8::Number::New(iso, v.f64());
  }
}

Value from_js(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, ValType type) {
  switch (type) {
    case ValType::I32:
      if (v->IsInt32()) return Value::make_i32(v.As<v8::Int32>()->Value());
      return Value::make_i32(v->Int32Value(ctx).FromMaybe(0));
    case ValType::I64:
      if (v->IsBigInt()) return Value::make_i64(v.As<v8::BigInt>()->Int64Value());
      return Value::make_i64(0);
    case ValType::F32:
      return Value::make_f32(static_cast<float>(
          v->IsNumber() ? v.As<v8::Number>()->Value() : v->NumberValue(ctx).FromMaybe(0)));
    default:
      return Value::make_f64(v->IsNumber() ? v.As<v8::Number>()->Value()
                                           : v->NumberValue(ctx).FromMaybe(0));
  }
}

Value zero_of(ValType t) {
  switch (t) {
    case ValType::I64: return Value::make_i64(0);
    case ValType::F32: return Value::make_f32(0);
    case ValType::F64: return Value::make_f64(0);
    default: return Value::make_i32(0);
  }
}

bool number_type(ValType t) {
  return t == ValType::I32 || t == ValType::I64 || t == ValType::F32 || t == ValType::F64;
}

void host_trampoline(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* binding = static_cast<HostBinding*>(info.Data().As<v8::External>()->Value());
  v8::Isolate* iso = info.GetIsolate();
  auto ctx = iso->GetCurrentContext();
  const FuncType& type = binding->def->type;
  constexpr std::size_t kInline = 16;
  Value arg_buf[kInline];
  Value res_buf[4];
  std::vector<Value> arg_vec, res_vec;
  std::span<Value> args, results;
  if (type.params.size() <= kInline) {
    args = std::span<Value>(arg_buf, type.params.size());
  } else {
    arg_vec.resize(type.params.size());
    args = arg_vec;
  }
  if (type.results.size() <= 4) {
    results = std::span<Value>(res_buf, type.results.size());
  } else {
    res_vec.resize(type.results.size());
    results = res_vec;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    args[i] = i < static_cast<std::size_t>(info.Length()) ? from_js(ctx, info[i], type.params[i])
                                                          : zero_of(type.params[i]);
  }
  for (std::size_t i = 0; i < results.size(); ++i) results[i] = zero_of(type.results[i]);

  std::string failure;
  try {
    CallerImpl impl{binding, iso};
    Caller caller = CallerImpl::make(&impl);
    binding->def->callback(caller, args, results);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    auto text = fmt::format("host function `{}` failed: {}", binding->import_name, failure);
    if (binding->store->host_error.empty()) binding->store->host_error = text;
    iso->ThrowException(v8::Exception::Error(binding->store->v8str(text)));
    return;
  }
  if (results.size() == 1) {
    const Value& r = results[0];
    switch (r.type()) {
      case ValType::I32: info.GetReturnValue().Set(r.i32()); break;
      case ValType::I64: info.GetReturnValue().Set(v8::BigInt::New(iso, r.i64())); break;
      case ValType::F32: info.GetReturnValue().Set(static_cast<double>(r.f32())); break;
      default: info.GetReturnValue().Set(r.f64()); break;
    }
  } else if (results.size() > 1) {
    auto arr = v8::Array::New(iso, static_cast<int>(results.size()));
    for (std::size_t i = 0; i < results.size(); ++i)
      arr->Set(ctx, static_cast<std::uint32_t>(i), to_js(iso, results[i])).Check();
    info.GetReturnValue().Set(arr);
  }
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------
// Engine

Engine::Engine() {
  auto& es = engine_state();
  // The trap handler stays off (V8 enables it only on request): guard-page
  // bounds checks need a SIGSEGV handler beside the ones JavaScriptCore
  // installs when the window runs in this process, and each memory would
  // reserve 10 GiB of address space instead of its 4 GiB maximum. Liftoff
  // compiles fast (compilation holds the instance cache); hot functions tier
  // up to TurboFan. Multi-value and bulk memory are always on in this V8.
  static const char kFlags[] = "--experimental-wasm-simd --wasm-dynamic-tiering --wasm-opt";
  v8::V8::SetFlagsFromString(kFlags);
  es.platform = node::MultiIsolatePlatform::Create(4);
  if (!es.platform) fatal("no platform");
  v8::V8::InitializePlatform(es.platform.get());
  if (!v8::V8::Initialize()) fatal("V8 did not initialise");
  es.allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  es.watchdog = new Watchdog();
}

Engine& wasm_engine() {
  static Engine* engine = new Engine();  // kept until the process ends
  return *engine;
}

std::expected<Module, std::string> Engine::compile(std::span<const std::uint8_t> bytes) const {
  // Each compilation gets an isolate of its own, disposed right after: the
  // compiled code then belongs only to the Module handles (a long-lived
  // compiling isolate would keep every module it ever compiled until a GC),
  // and compilations on different threads do not wait for each other.
  auto sig = read_module_signature(bytes);
  StoreImpl s;
  std::shared_ptr<ModuleImpl> impl;
  std::string error;
  {
    StoreScope scope(s);
    v8::TryCatch tc(s.isolate);
    auto maybe = v8::WasmModuleObject::Compile(
        s.isolate, v8::MemorySpan<const std::uint8_t>(bytes.data(), bytes.size()));
    v8::Local<v8::WasmModuleObject> mod;
    if (maybe.ToLocal(&mod)) impl = std::make_shared<ModuleImpl>(mod->GetCompiledModule());
    else error = s.message_of(tc);
  }
  if (!impl) return std::unexpected(error);
  if (!sig) return std::unexpected(sig.error());
  impl->signature = std::move(*sig);
  Module m;
  m.impl_ = std::move(impl);
  return m;
}

const std::vector<ImportDesc>& Module::imports() const { return impl_->signature.imports; }
const std::vector<ExportDesc>& Module::exports() const { return impl_->signature.exports; }
std::optional<FuncType> Module::export_function_type(std::string_view name) const {
  for (auto& e : impl_->signature.exports)
    if (e.kind == ExternKind::Func && e.name == name) return e.func_type;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Store

Store::Store() {
  wasm_engine();
  impl_ = std::make_shared<StoreImpl>();
}
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

void Store::set_call_timeout(std::chrono::milliseconds timeout) {
  impl_->timeout_ms.store(std::max<std::int64_t>(1, timeout.count()));
}
std::chrono::milliseconds Store::call_timeout() const {
  return std::chrono::milliseconds(impl_->timeout_ms.load());
}

// ---------------------------------------------------------------------------
// Caller

std::optional<std::uint64_t> Caller::memory_size() const {
  auto v = memory_view(impl_->isolate, impl_->binding->record);
  if (!v) return std::nullopt;
  return v->size;
}

bool Caller::read(std::int64_t offset, std::span<std::uint8_t> out) const {
  auto v = memory_view(impl_->isolate, impl_->binding->record);
  if (!v || !in_bounds(offset, static_cast<std::int64_t>(out.size()), v->size)) return false;
  if (!out.empty()) std::memcpy(out.data(), v->data + offset, out.size());
  return true;
}

bool Caller::write(std::int64_t offset, std::span<const std::uint8_t> bytes) const {
  auto v = memory_view(impl_->isolate, impl_->binding->record);
  if (!v || !in_bounds(offset, static_cast<std::int64_t>(bytes.size()), v->size)) return false;
  if (!bytes.empty()) std::memcpy(v->data + offset, bytes.data(), bytes.size());
  return true;
}

std::string_view Caller::import_name() const { return impl_->binding->import_name; }

// ---------------------------------------------------------------------------
// Linker

struct Linker::Impl {
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const HostDef>, std::less<>> defs;
};

Linker::Linker() : impl_(std::make_unique<Impl>()) {}
Linker::~Linker() = default;
Linker::Linker(Linker&&) noexcept = default;
Linker& Linker::operator=(Linker&&) noexcept = default;

namespace {
std::pair<std::string, std::string> key_of(std::string_view m, std::string_view n) {
  return {std::string(m), std::string(n)};
}
}  // namespace

std::expected<void, std::string> Linker::define(std::string_view module, std::string_view name,
                                                FuncType type, HostCallback callback) {
  for (auto t : type.params)
    if (!number_type(t))
      return std::unexpected(fmt::format("type {} cannot cross the host boundary", val_type_name(t)));
  for (auto t : type.results)
    if (!number_type(t))
      return std::unexpected(fmt::format("type {} cannot cross the host boundary", val_type_name(t)));
  auto [it, inserted] = impl_->defs.try_emplace(
      key_of(module, name), std::make_shared<HostDef>(HostDef{std::move(type), std::move(callback)}));
  if (!inserted) return std::unexpected(fmt::format("import of `{}::{}` defined twice", module, name));
  return {};
}

std::expected<void, std::string> Linker::alias(std::string_view module, std::string_view name,
                                               std::string_view as_module,
                                               std::string_view as_name) {
  auto it = impl_->defs.find(key_of(module, name));
  if (it == impl_->defs.end())
    return std::unexpected(fmt::format("no item named `{}::{}` defined", module, name));
  auto def = it->second;
  auto [jt, inserted] = impl_->defs.try_emplace(key_of(as_module, as_name), std::move(def));
  if (!inserted)
    return std::unexpected(fmt::format("import of `{}::{}` defined twice", as_module, as_name));
  return {};
}

bool Linker::contains(std::string_view module, std::string_view name) const {
  return impl_->defs.contains(key_of(module, name));
}

std::optional<FuncType> Linker::type_of(std::string_view module, std::string_view name) const {
  auto it = impl_->defs.find(key_of(module, name));
  if (it == impl_->defs.end()) return std::nullopt;
  return it->second->type;
}

std::size_t Linker::size() const { return impl_->defs.size(); }

std::expected<Instance, std::string> Linker::instantiate(Store& store, const Module& module) const {
  // Resolve every import first: JavaScript functions would accept any signature.
  std::vector<std::shared_ptr<const HostDef>> resolved;
  for (const auto& imp : module.imports()) {
    auto it = impl_->defs.find(key_of(imp.module, imp.name));
    if (it == impl_->defs.end())
      return std::unexpected(
          fmt::format("unknown import: `{}::{}` has not been defined", imp.module, imp.name));
    if (imp.kind != ExternKind::Func || imp.func_type != it->second->type)
      return std::unexpected(fmt::format("incompatible import type for `{}::{}`", imp.module, imp.name));
    resolved.push_back(it->second);
  }

  StoreImpl& s = *store.impl_;
  StoreScope scope(s);
  auto* iso = s.isolate;
  auto ctx = scope.ctx;

  v8::Local<v8::WasmModuleObject> mod;
  {
    v8::TryCatch tc(iso);
    if (!v8::WasmModuleObject::FromCompiledModule(iso, module.impl_->compiled).ToLocal(&mod))
      return std::unexpected(s.message_of(tc));
  }

  s.records.push_back(std::make_unique<InstanceRecord>());
  InstanceRecord* record = s.records.back().get();

  auto imports = v8::Object::New(iso);
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const auto& imp = module.imports()[i];
    auto b = std::make_unique<HostBinding>();
    b->def = resolved[i];
    b->import_name = fmt::format("{}::{}", imp.module, imp.name);
    b->record = record;
    b->store = &s;
    auto fn = v8::Function::New(ctx, host_trampoline, v8::External::New(iso, b.get()),
                                static_cast<int>(imp.func_type.params.size()),
                                v8::ConstructorBehavior::kThrow)
                  .ToLocalChecked();
    s.bindings.push_back(std::move(b));
    auto mkey = s.v8str(imp.module);
    v8::Local<v8::Value> ns;
    if (!imports->Get(ctx, mkey).ToLocal(&ns) || !ns->IsObject()) {
      ns = v8::Object::New(iso);
      imports->Set(ctx, mkey, ns).Check();
    }
    ns.As<v8::Object>()->Set(ctx, s.v8str(imp.name), fn).Check();
  }

  auto ctor = s.instance_ctor.Get(iso);
  v8::Local<v8::Value> argv[2] = {mod, imports};
  auto made = guarded(s, [] { return std::string("instantiation"); }, [&]() -> v8::MaybeLocal<v8::Value> {
    v8::Local<v8::Object> obj;
    if (!ctor->NewInstance(ctx, 2, argv).ToLocal(&obj)) return {};
    return obj;
  });
  if (!made) return std::unexpected(made.error());

  auto inst = std::make_unique<InstanceImpl>();
  inst->store = store.impl_;
  inst->module = module;
  inst->record = record;
  auto obj = made->As<v8::Object>();
  inst->instance.Reset(iso, obj);
  v8::Local<v8::Value> exports_v;
  if (!obj->Get(ctx, s.v8str("exports")).ToLocal(&exports_v) || !exports_v->IsObject())
    return std::unexpected("instance has no exports object");
  auto exports = exports_v.As<v8::Object>();
  for (const auto& e : module.exports()) {
    v8::Local<v8::Value> v;
    if (!exports->Get(ctx, s.v8str(e.name)).ToLocal(&v)) continue;
    if (e.kind == ExternKind::Func && v->IsFunction()) {
      ExportFn f;
      f.fn.Reset(iso, v.As<v8::Function>());
      f.type = e.func_type;
      inst->functions.emplace(e.name, std::move(f));
    } else if (e.kind == ExternKind::Memory && e.name == kMemoryExport && v->IsWasmMemoryObject()) {
      record->memory.Reset(iso, v.As<v8::Object>());
    }
  }
  Instance out;
  out.impl_ = std::move(inst);
  return out;
}

// ---------------------------------------------------------------------------
// Instance

Instance::Instance() = default;
Instance::~Instance() = default;
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&&) noexcept = default;

const Module& Instance::module() const { return impl_->module; }

bool Instance::has_function(std::string_view name) const {
  return impl_ && impl_->functions.contains(std::string(name));
}

std::optional<FuncType> Instance::function_type(std::string_view name) const {
  if (!impl_) return std::nullopt;
  auto it = impl_->functions.find(std::string(name));
  if (it == impl_->functions.end()) return std::nullopt;
  return it->second.type;
}

std::expected<std::vector<Value>, std::string> Instance::call(std::string_view name,
                                                              std::span<const Value> args) {
  if (!impl_) return std::unexpected("no instance");
  auto it = impl_->functions.find(std::string(name));
  if (it == impl_->functions.end())
    return std::unexpected(fmt::format("export `{}` is not a function of the module", name));
  const ExportFn& f = it->second;
  bool match = args.size() == f.type.params.size();
  for (std::size_t i = 0; match && i < args.size(); ++i) match = args[i].type() == f.type.params[i];
  if (!match) {
    FuncType given;
    for (auto& a : args) given.params.push_back(a.type());
    return std::unexpected(fmt::format("export `{}` takes {} but was called with {}", name,
                                       to_string(FuncType{f.type.params, {}}), to_string(given)));
  }
  for (auto t : f.type.results)
    if (!number_type(t))
      return std::unexpected(fmt::format("export `{}` returns a {}", name, val_type_name(t)));

  StoreImpl& s = *impl_->store;
  StoreScope scope(s);
  auto* iso = s.isolate;
  constexpr std::size_t kInline = 16;
  v8::Local<v8::Value> argv_buf[kInline];
  std::vector<v8::Local<v8::Value>> argv_vec;
  v8::Local<v8::Value>* argv = argv_buf;
  if (args.size() > kInline) {
    argv_vec.resize(args.size());
    argv = argv_vec.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) argv[i] = to_js(iso, args[i]);
  auto fn = f.fn.Get(iso);
  auto what = [name] { return fmt::format("call of `{}`", name); };
  auto r = guarded(s, what, [&] {
    return fn->Call(scope.ctx, v8::Undefined(iso), static_cast<int>(args.size()), argv);
  });
  if (!r) return std::unexpected(r.error());
  std::vector<Value> results;
  if (f.type.results.size() == 1) {
    results.push_back(from_js(scope.ctx, *r, f.type.results[0]));
  } else if (f.type.results.size() > 1) {
    if (!(*r)->IsArray()) return std::unexpected(fmt::format("{} returned no list", what()));
    auto arr = r->As<v8::Array>();
    for (std::size_t i = 0; i < f.type.results.size(); ++i) {
      v8::Local<v8::Value> v;
      if (!arr->Get(scope.ctx, static_cast<std::uint32_t>(i)).ToLocal(&v))
        return std::unexpected(fmt::format("{} returned a short list", what()));
      results.push_back(from_js(scope.ctx, v, f.type.results[i]));
    }
  }
  return results;
}

bool Instance::has_memory() const { return impl_ && !impl_->record->memory.IsEmpty(); }

std::optional<std::uint64_t> Instance::memory_size() const {
  if (!has_memory()) return std::nullopt;
  StoreScope scope(*impl_->store);
  auto v = memory_view(impl_->store->isolate, impl_->record);
  if (!v) return std::nullopt;
  return v->size;
}

std::expected<std::uint64_t, std::string> Instance::grow_memory(std::uint64_t pages) {
  if (!has_memory()) return std::unexpected("the module exports no memory");
  if (pages > 65536) return std::unexpected("memory cannot grow beyond 65536 pages");
  StoreImpl& s = *impl_->store;
  StoreScope scope(s);
  auto mem = impl_->record->memory.Get(s.isolate);
  v8::Local<v8::Value> grow;
  if (!mem->Get(scope.ctx, s.v8str("grow")).ToLocal(&grow) || !grow->IsFunction())
    return std::unexpected("memory has no grow function");
  v8::Local<v8::Value> argv[1] = {v8::Number::New(s.isolate, static_cast<double>(pages))};
  auto r = guarded(s, [] { return std::string("memory growth"); }, [&] {
    return grow.As<v8::Function>()->Call(scope.ctx, mem, 1, argv);
  });
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint64_t>((*r)->NumberValue(scope.ctx).FromMaybe(0));
}

std::expected<void, std::string> Instance::read_memory(std::uint64_t offset,
                                                       std::span<std::uint8_t> out) const {
  if (!has_memory()) return std::unexpected("the module exports no memory");
  StoreScope scope(*impl_->store);
  auto v = memory_view(impl_->store->isolate, impl_->record);
  if (!v) return std::unexpected("the module exports no memory");
  if (offset > v->size || out.size() > v->size - offset)
    return std::unexpected(fmt::format("out of bounds: offset {} + size {} exceeds memory of {} bytes",
                                       offset, out.size(), v->size));
  if (!out.empty()) std::memcpy(out.data(), v->data + offset, out.size());
  return {};
}

std::expected<void, std::string> Instance::with_memory(
    const std::function<void(std::span<std::uint8_t>)>& body) {
  if (!has_memory()) return std::unexpected("the module exports no memory");
  StoreScope scope(*impl_->store);
  auto v = memory_view(impl_->store->isolate, impl_->record);
  if (!v) return std::unexpected("the module exports no memory");
  body(std::span<std::uint8_t>(v->data, v->size));
  return {};
}

std::expected<void, std::string> Instance::write_memory(std::uint64_t offset,
                                                        std::span<const std::uint8_t> bytes) {
  if (!has_memory()) return std::unexpected("the module exports no memory");
  StoreScope scope(*impl_->store);
  auto v = memory_view(impl_->store->isolate, impl_->record);
  if (!v) return std::unexpected("the module exports no memory");
  if (offset > v->size || bytes.size() > v->size - offset)
    return std::unexpected(fmt::format("out of bounds: offset {} + size {} exceeds memory of {} bytes",
                                       offset, bytes.size(), v->size));
  if (!bytes.empty()) std::memcpy(v->data + offset, bytes.data(), bytes.size());
  return {};
}

}  // namespace zz::wasm
