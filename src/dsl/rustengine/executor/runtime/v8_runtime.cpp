// The only translation unit that sees V8. Built with -fno-rtti because it
// subclasses V8 types (V8 is built without RTTI). No C++ exception may cross a
// V8 frame: the host-function trampoline catches everything.
#include <node.h>
#include <v8.h>
// Host functions are called as fast C calls where the x86-64 System V
// convention lets one entry take every signature (fast_entry below).
#if !defined(__x86_64__) || !defined(__linux__)
#elif __has_include(<v8-fast-api-calls.h>)
#include <v8-fast-api-calls.h>
#define ZZ_V8_FAST_CALLS 1
#elif V8_MAJOR_VERSION == 10 && V8_MINOR_VERSION == 2
// Debian's libnode headers leave out V8's fast-call declarations. These are
// the ones of V8 10.2, the layout its library was built with (checked there:
// CTypeInfo is three bytes, CFunctionInfo {return type, count, types},
// CFunction {address, types}); the two constructors are the library's.
namespace v8 {
class CTypeInfo {
 public:
  enum class Type : std::uint8_t { kVoid, kBool, kInt32, kUint32, kInt64, kUint64, kFloat32, kFloat64, kV8Value };
  enum class SequenceType : std::uint8_t { kScalar };
  enum class Flags : std::uint8_t { kNone = 0 };
  explicit constexpr CTypeInfo(Type type, SequenceType sequence = SequenceType::kScalar, Flags flags = Flags::kNone)
      : type_(type), sequence_(sequence), flags_(flags) {}

 private:
  Type type_;
  SequenceType sequence_;
  Flags flags_;
};
static_assert(sizeof(CTypeInfo) == 3);
class V8_EXPORT CFunctionInfo {
 public:
  CFunctionInfo(const CTypeInfo& return_info, unsigned int arg_count, const CTypeInfo* arg_info);

 private:
  const CTypeInfo return_info_;
  const unsigned int arg_count_;
  const CTypeInfo* arg_info_;
};
class V8_EXPORT CFunction {
 public:
  CFunction(const void* address, const CFunctionInfo* type_info);

 private:
  const void* address_;
  const CFunctionInfo* type_info_;
};
}  // namespace v8
#define ZZ_V8_FAST_CALLS 1
#endif

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

#include "dsl/rustengine/executor/runtime/v8_backend.hpp"
#include "dsl/rustengine/executor/runtime/wasm_binary.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"

namespace zz::wasm {
namespace detail {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Deadlines. Each store owns a word that its call path sets with one atomic
// store when an outermost call starts and clears with one exchange when it
// ends: no lock, no clock read and nothing shared between stores. A watchdog
// thread reads the words of every store; a call it has seen running (the same
// word) for the store's timeout is stopped with TerminateExecution. A call is
// thus never stopped early and at most two watchdog periods late.

struct Deadline {
  static constexpr std::uint64_t kBusy = 1, kFiring = 2;

  v8::Isolate* isolate = nullptr;
  std::atomic<std::int64_t> timeout_ms{kDefaultCallTimeout.count()};
  std::atomic<std::uint64_t> word{0};  // call number << 2 | kBusy | kFiring
  std::atomic<bool> terminated{false};  // the watchdog's TerminateExecution returned
  // Set by the store's owner: its calls are stopped at once. Read by the
  // watchdog under its lock, which set_stop_flag also takes.
  std::shared_ptr<const std::atomic<bool>> stop;
  std::atomic<bool> stopped{false};  // the last call fired was stopped by `stop`, not by its time
  std::uint64_t calls = 0;              // the calling thread's, under the isolate lock
  // The watchdog's view of the store.
  std::uint64_t seen = 0;
  Clock::time_point seen_at;

  void arm() { word.store((++calls << 2) | kBusy, std::memory_order_release); }

  // Between two calls of a run made in one entry (Instance::call_each): the
  // time until the next call starts is not the last one's. False when the
  // watchdog is already stopping the call; the word then stays as it is.
  bool pause() {
    auto w = word.load(std::memory_order_acquire);
    if (w & kFiring) return false;
    return word.compare_exchange_strong(w, 0, std::memory_order_acq_rel);
  }

  // True when the watchdog stopped this call; it has then finished asking for
  // the termination, which the caller cancels once the call is unwound.
  bool disarm() {
    const auto old = word.exchange(0, std::memory_order_acq_rel);
    if (!(old & kFiring)) return false;
    while (!terminated.load(std::memory_order_acquire)) std::this_thread::yield();
    terminated.store(false, std::memory_order_relaxed);
    return true;
  }
};

class Watchdog {
 public:
  Watchdog() { std::thread([this] { run(); }).detach(); }

  // Called when a store is made and before it is disposed (rare): the lock
  // keeps an isolate alive while the watchdog may terminate it.
  void add(Deadline* d) {
    std::lock_guard lock(mutex_);
    stores_.push_back(d);
    cv_.notify_one();
  }
  void remove(Deadline* d) {
    std::lock_guard lock(mutex_);
    stores_.erase(std::remove(stores_.begin(), stores_.end(), d), stores_.end());
  }
  void set_stop(Deadline* d, std::shared_ptr<const std::atomic<bool>> stop) {
    std::lock_guard lock(mutex_);
    d->stop = std::move(stop);
  }

 private:
  static constexpr std::chrono::milliseconds kMinPeriod{1}, kMaxPeriod{100};

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stores_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto now = Clock::now();
      std::chrono::milliseconds period = kMaxPeriod;
      for (Deadline* d : stores_) {
        const std::chrono::milliseconds timeout(d->timeout_ms.load(std::memory_order_relaxed));
        period = std::min(period, std::max(kMinPeriod, timeout / 10));
        auto w = d->word.load(std::memory_order_acquire);
        if (!(w & Deadline::kBusy)) {
          d->seen = 0;
          continue;
        }
        if (w != d->seen && !(d->stop && d->stop->load(std::memory_order_acquire))) {
          d->seen = w;
          d->seen_at = now;
          continue;
        }
        const bool stop = d->stop && d->stop->load(std::memory_order_acquire);
        if ((w & Deadline::kFiring) || (!stop && now - d->seen_at < timeout)) continue;
        d->stopped.store(stop, std::memory_order_relaxed);
        if (d->word.compare_exchange_strong(w, w | Deadline::kFiring, std::memory_order_acq_rel)) {
          d->isolate->TerminateExecution();
          d->terminated.store(true, std::memory_order_release);
        }
      }
      cv_.wait_for(lock, period);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Deadline*> stores_;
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
  log_error(fmt::format("Failed to create WASM engine: {}", reason));
  std::abort();
}

// ---------------------------------------------------------------------------

struct ModuleImpl {
  explicit ModuleImpl(v8::CompiledWasmModule c) : compiled(std::move(c)) {}
  v8::CompiledWasmModule compiled;
  ModuleSignature signature;
  // The call adapter of the module's exports (call_adapter_module), compiled
  // by the first instance that calls one and shared by every store. `adapted`
  // names the exports it calls, in its order.
  mutable std::mutex adapter_mutex;
  mutable bool adapter_tried = false;
  mutable std::optional<v8::CompiledWasmModule> adapter;
  mutable std::vector<std::string> adapted;
};

struct HostDef {
  FuncType type;
  HostCallback callback;
};

// What the host functions of one instance share: its memory export, and the
// buffer last fetched from it with that buffer's bytes. Growth replaces the
// buffer object, so the bytes are fetched again whenever it differs.
struct InstanceRecord {
  v8::Global<v8::Object> memory;  // a WasmMemoryObject, or empty
  v8::Global<v8::ArrayBuffer> buffer;
  std::shared_ptr<v8::BackingStore> backing;  // keeps `data` valid
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;

  void reset() {
    memory.Reset();
    buffer.Reset();
    backing.reset();
    data = nullptr;
    size = 0;
  }
};

struct HostBinding;

#if defined(ZZ_V8_FAST_CALLS)
// ---------------------------------------------------------------------------
// Fast host calls. V8 calls a host function's C entry straight from the
// guest's code (no API callback frame, handle scope or argument objects) when
// its function template carries an entry whose C types match the import. V8
// 10.2 hands such an entry nothing of the binding, so each binding takes an
// entry of its own from a fixed pool; when all are taken it is called the
// ordinary way.
//
// An entry takes every signature that passes the same number of stack
// words: under the System V convention integer arguments fill the general
// registers in order, floating ones the vector registers, and the rest go to
// the stack in order. The entry takes all those registers and its stack
// words; the binding knows which of them holds each argument. The stack
// words are exact: an entry owns those it declares, and a caller that passes
// fewer has its own frame there. So there is a pool for each count, of none
// (most host functions), one and two. The result goes back in both rax and
// xmm0, where V8 looks for it by its type.
constexpr unsigned kFastGeneral = 5;  // the receiver takes the first
constexpr unsigned kFastVector = 8;
constexpr unsigned kFastWords = kFastGeneral + kFastVector;
constexpr unsigned kFastStackMax = 2;
constexpr unsigned kFastPoolSize[kFastStackMax + 1] = {2048, 256, 256};
constexpr unsigned kFastPoolFirst[kFastStackMax + 1] = {0, 2048, 2048 + 256};
constexpr unsigned kFastSlots = 2048 + 256 + 256;
constexpr unsigned kNoSlot = ~0u;

struct FastResult {
  std::uint64_t word;
  double number;
};

std::atomic<HostBinding*> fast_bindings[kFastSlots];

// Slots are taken when an instance is made and given back with its store.
class FastSlots {
 public:
  unsigned take(unsigned stack_words) {
    std::lock_guard lock(mutex_);
    auto& free = free_[stack_words];
    if (!free.empty()) {
      const unsigned s = free.back();
      free.pop_back();
      return s;
    }
    auto& next = next_[stack_words];
    return next < kFastPoolSize[stack_words] ? kFastPoolFirst[stack_words] + next++ : kNoSlot;
  }
  void give(unsigned slot, unsigned stack_words) {
    fast_bindings[slot].store(nullptr, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    free_[stack_words].push_back(slot);
  }

 private:
  std::mutex mutex_;
  std::vector<unsigned> free_[kFastStackMax + 1];
  unsigned next_[kFastStackMax + 1] = {};
};

FastSlots& fast_slots() {
  static FastSlots* slots = new FastSlots();  // lives until the process ends
  return *slots;
}
#endif

struct HostBinding {
  std::shared_ptr<const HostDef> def;
  // The definition's callback and types, held here so a call reads one record.
  const HostCallback* callback = nullptr;
  const ValType* params = nullptr;
  const ValType* result_types = nullptr;
  std::uint32_t param_count = 0;
  std::uint32_t result_count = 0;
  std::string import_name;
  InstanceRecord* record = nullptr;
  StoreImpl* store = nullptr;
#if defined(ZZ_V8_FAST_CALLS)
  // The fast entry, when the binding has one: its slot, the entry's word
  // that holds each argument, and the C types V8 matches against the import.
  unsigned fast_slot = kNoSlot;
  unsigned fast_stack_words = 0;
  std::uint8_t fast_words[16] = {};
  std::vector<v8::CTypeInfo> c_types;
  std::optional<v8::CFunctionInfo> c_info;
  std::optional<v8::CFunction> c_function;

  HostBinding() = default;
  HostBinding(const HostBinding&) = delete;
  HostBinding& operator=(const HostBinding&) = delete;
  // The store's isolate is gone by now, and with it every call of the entry.
  ~HostBinding() {
    if (fast_slot != kNoSlot) fast_slots().give(fast_slot, fast_stack_words);
  }
#endif
};

struct StoreImpl {
  v8::Isolate* isolate = nullptr;
  std::shared_ptr<TaskQueue> tasks = std::make_shared<TaskQueue>();
  PlatformDelegate delegate{tasks};
  v8::Global<v8::Context> context;
  v8::Global<v8::Function> instance_ctor;
  Deadline deadline;
  int depth = 0;  // nesting of calls into this store on the current thread
  // The thread that keeps the store entered (Instance::Entered), its context
  // and the nesting of its scopes; written only under the isolate lock.
  std::atomic<std::thread::id> entered_thread{};
  v8::Local<v8::Context> entered_context;
  int entered_depth = 0;
  // The calls of a run (made while the store is entered) share what each
  // would set up: the exports' functions are taken out once per entry (in
  // the entry's own handle scope), and the handles each call leaves behind
  // go to a scope of the run's that is renewed every kRunScopeCalls calls.
  // Both only while no other scope of the store is open on the thread.
  static constexpr unsigned kRunScopeCalls = 256;
  std::uint64_t entered_epoch = 0;
  int nested = 0;  // scopes opened on the entered thread since the entry
  bool run_scope_open = false;
  unsigned run_scope_calls = 0;
  alignas(v8::HandleScope) unsigned char run_scope[sizeof(v8::HandleScope)];
  void close_run_scope() {
    if (!run_scope_open) return;
    std::launder(reinterpret_cast<v8::HandleScope*>(run_scope))->~HandleScope();
    run_scope_open = false;
  }
  void renew_run_scope() {
    if (run_scope_open && ++run_scope_calls < kRunScopeCalls) return;
    close_run_scope();
    ::new (static_cast<void*>(run_scope)) v8::HandleScope(isolate);
    run_scope_open = true;
    run_scope_calls = 0;
  }

  bool entered_here() const {
    return entered_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  std::string host_error;  // set by a failing host function for the call in progress
  // A host function failed in the call in progress: the call fails with
  // host_error, and later host calls in it do nothing.
  bool host_failed = false;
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
    // Modules queue no microtasks: no checkpoint after every call.
    isolate->SetMicrotasksPolicy(v8::MicrotasksPolicy::kExplicit);
    auto ctx = v8::Context::New(isolate);
    context.Reset(isolate, ctx);
    v8::Context::Scope cscope(ctx);
    auto wasm = ctx->Global()->Get(ctx, v8str("WebAssembly")).ToLocalChecked().As<v8::Object>();
    auto ctor = wasm->Get(ctx, v8str("Instance")).ToLocalChecked().As<v8::Function>();
    instance_ctor.Reset(isolate, ctor);
    deadline.isolate = isolate;
    es.watchdog->add(&deadline);
  }

  ~StoreImpl() {
    engine_state().watchdog->remove(&deadline);
    {
      v8::Locker locker(isolate);
      v8::Isolate::Scope iscope(isolate);
      for (auto& r : records) r->reset();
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
// Counts a scope opened on the thread that keeps the store entered.
struct Nested {
  explicit Nested(StoreImpl& s) : store(s.entered_here() ? &s : nullptr) {
    if (store) ++store->nested;
  }
  ~Nested() {
    if (store) --store->nested;
  }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;
  StoreImpl* store;
};

class StoreScope {
 public:
  explicit StoreScope(StoreImpl& s)
      : store(s),
        locker(s.isolate),
        nested(s),
        iscope(s.isolate),
        handles(s.isolate),
        ctx(s.context.Get(s.isolate)),
        cscope(ctx) {}
  StoreImpl& store;
  v8::Locker locker;
  Nested nested;  // after the lock: only the entered thread counts
  v8::Isolate::Scope iscope;
  v8::HandleScope handles;
  v8::Local<v8::Context> ctx;
  v8::Context::Scope cscope;
};

// Runs `body(context)` inside the store: with only a handle scope when this
// thread keeps the store entered, else entering it for the body alone.
template <class F>
decltype(auto) in_store(StoreImpl& s, F&& body) {
  if (s.entered_here()) {
    Nested nested(s);
    v8::HandleScope handles(s.isolate);
    return body(s.entered_context);
  }
  StoreScope scope(s);
  return body(scope.ctx);
}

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
    s.host_failed = false;
  }
  ++s.depth;
  if (outer) s.deadline.arm();
  v8::TryCatch tc(s.isolate);
  v8::MaybeLocal<v8::Value> result = body();
  const bool fired = outer && s.deadline.disarm();
  const bool failed = s.host_failed;
  --s.depth;
  std::expected<v8::Local<v8::Value>, std::string> out;
  if (failed) {
    // Whether or not the guest got as far as a stop (see fail_fast).
    out = std::unexpected(s.host_error);
  } else if (result.IsEmpty()) {
    if (fired && s.deadline.stopped.load(std::memory_order_relaxed)) {
      out = std::unexpected(fmt::format("{} was stopped", what()));
    } else if (fired) {
      out = std::unexpected(
          fmt::format("{} exceeded its deadline of {} ms", what(), s.deadline.timeout_ms.load()));
    } else if (tc.HasTerminated()) {
      out = std::unexpected(fmt::format("{} was terminated", what()));
    } else {
      out = std::unexpected(s.message_of(tc));
    }
  } else {
    out = result.ToLocalChecked();
  }
  if (fired || (outer && failed)) {
    // Also clears a termination that struck just after the guest returned,
    // or that a failed fast host call asked for and the guest never reached.
    s.isolate->CancelTerminateExecution();
  }
  if (outer) {
    s.host_error.clear();
    s.host_failed = false;
    s.tasks->pump();
  }
  return out;
}

struct ExportFn {
  std::string name;
  v8::Global<v8::Function> fn;
  // The adapter's function that calls this one with the values in its
  // slots; empty until the instance's first call, and for a function it
  // does not take.
  v8::Global<v8::Function> thunk;
  std::uint32_t thunk_index = 0;  // its "c{i}" in the adapter
  mutable v8::Local<v8::Function> run_thunk;  // `thunk` in the entry numbered run_epoch
  mutable std::uint64_t run_epoch = 0;
  FuncType type;
  bool numbers_only = true;  // every result type can cross the boundary
  // The JavaScript number last passed for each f64 parameter: a run passes
  // the same point size on every tick, and a fresh heap number per call is
  // an allocation (and, in time, a scavenge) per call.
  struct Held {
    std::uint64_t bits = 0;
    v8::Global<v8::Value> value;
  };
  mutable std::vector<Held> held;  // one per parameter, used for f64 ones
};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
};

struct InstanceImpl {
  std::shared_ptr<StoreImpl> store;
  Module module;
  std::shared_ptr<const ModuleImpl> module_impl;  // the same module's
  InstanceRecord* record = nullptr;
  v8::Global<v8::Object> instance;
  std::vector<ExportFn> functions;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> function_index;
  // The call adapter's instance and its slots (one page that never grows,
  // so its bytes stay where they are).
  bool adapter_tried = false;
  v8::Global<v8::Object> adapter;
  v8::Global<v8::Function> sequence;  // the adapter's "s"
  std::shared_ptr<v8::BackingStore> slots_backing;
  std::uint8_t* slots = nullptr;
  // The module's exported stack pointer (a WebAssembly.Global) and its value
  // between calls, which every call that returns leaves as it found. A trap
  // leaves it where the failed call had moved it: the call path puts it back
  // (restore_after_fault), else every failure would take that much more of
  // the stack until none was left.
  v8::Global<v8::Object> stack_pointer;
  std::int32_t stack_at_rest = 0;

  const ExportFn* function_of(ExportFunc f) const {
    return f.owner_ == this && f.index_ < functions.size() ? &functions[f.index_] : nullptr;
  }

  const ExportFn* find(std::string_view name) const {
    auto it = function_index.find(name);
    return it == function_index.end() ? nullptr : &functions[it->second];
  }

  ~InstanceImpl() {
    if (!store) return;
    v8::Locker locker(store->isolate);
    v8::Isolate::Scope iscope(store->isolate);
    for (auto& f : functions) {
      f.fn.Reset();
      f.thunk.Reset();
      for (auto& h : f.held) h.value.Reset();
    }
    adapter.Reset();
    sequence.Reset();
    stack_pointer.Reset();
    slots_backing.reset();
    instance.Reset();
    if (record) record->reset();
  }
};

// The memory's current bytes. Growth (from C++ or by the guest's
// memory.grow) replaces the buffer object and detaches the old one, so the
// buffer is compared on every use and its bytes fetched again when it
// changed.
struct MemoryView {
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
};

std::optional<MemoryView> memory_view(v8::Isolate* isolate, InstanceRecord* record) {
  if (!record || record->memory.IsEmpty()) return std::nullopt;
  // Its own scope: a fast host call has none around it.
  v8::HandleScope handles(isolate);
  auto buffer = record->memory.Get(isolate).As<v8::WasmMemoryObject>()->Buffer();
  if (record->buffer.IsEmpty() || record->buffer != buffer) {
    record->buffer.Reset(isolate, buffer);
    record->backing = buffer->GetBackingStore();
    record->data = static_cast<std::uint8_t*>(record->backing->Data());
    record->size = std::min<std::uint64_t>(record->backing->ByteLength(), buffer->ByteLength());
  }
  return MemoryView{record->data, record->size};
}

bool in_bounds(std::int64_t offset, std::int64_t length, std::uint64_t size) {
  if (offset < 0 || length < 0) return false;
  auto o = static_cast<std::uint64_t>(offset), l = static_cast<std::uint64_t>(length);
  return o <= size && l <= size - o;
}

// Lives for one host call; the memory view is taken on first use and kept for
// the call (the guest cannot grow its memory while the host function runs).
struct CallerImpl {
  HostBinding* binding;
  v8::Isolate* isolate;
  bool looked = false;
  std::optional<MemoryView> view;
  const std::optional<MemoryView>& memory() {
    if (!looked) {
      view = memory_view(isolate, binding->record);
      looked = true;
    }
    return view;
  }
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

// The guest's values arrive as exactly these kinds; the context is fetched
// only for anything else.
Value from_js(v8::Isolate* iso, v8::Local<v8::Value> v, ValType type) {
  switch (type) {
    case ValType::I32:
      if (v->IsInt32()) return Value::make_i32(v.As<v8::Int32>()->Value());
      return Value::make_i32(v->Int32Value(iso->GetCurrentContext()).FromMaybe(0));
    case ValType::I64:
      if (v->IsBigInt()) return Value::make_i64(v.As<v8::BigInt>()->Int64Value());
      return Value::make_i64(0);
    case ValType::F32:
      return Value::make_f32(static_cast<float>(
          v->IsNumber() ? v.As<v8::Number>()->Value()
                        : v->NumberValue(iso->GetCurrentContext()).FromMaybe(0)));
    default:
      return Value::make_f64(v->IsNumber() ? v.As<v8::Number>()->Value()
                                           : v->NumberValue(iso->GetCurrentContext()).FromMaybe(0));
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

// A guest's argument of a parameter type: a small integer arrives as a Smi,
// read here without a call into V8 (the same value from_js reads); anything
// else goes through from_js.
inline Value arg_of(v8::Isolate* iso, v8::Local<v8::Value> v, ValType type) {
  using v8::internal::Internals;
  const auto raw = *reinterpret_cast<const v8::internal::Address*>(*v);
  if (!Internals::HasHeapObjectTag(raw)) {
    const int smi = Internals::SmiValue(raw);
    switch (type) {
      case ValType::I32: return Value::make_i32(smi);
      case ValType::F64: return Value::make_f64(static_cast<double>(smi));
      case ValType::F32: return Value::make_f32(static_cast<float>(static_cast<double>(smi)));
      default: break;
    }
  }
  return from_js(iso, v, type);
}

// Marks the call in progress failed with the first failure's text. Throws
// nothing, as it runs between V8 frames: without memory for the text it
// keeps a short one (which fits the string without allocating).
void record_host_failure(HostBinding* binding, std::string_view failure) noexcept {
  StoreImpl& s = *binding->store;
  s.host_failed = true;
  if (!s.host_error.empty()) return;
  try {
    // The module's own failure is told in its words.
    const std::string_view import(binding->import_name);
    if (import.ends_with("::host_fail") || import.ends_with("::host_index_fault") ||
        import.ends_with("::host_series_value") || import.ends_with("::host_series_values"))
      s.host_error.assign(failure);
    else s.host_error = fmt::format("host function `{}` failed: {}", binding->import_name, failure);
  } catch (...) {
    s.host_error.assign("host failure");
  }
}

// The failure of a host function, thrown into the guest: out of the call
// path, which it would otherwise burden with a text.
[[gnu::noinline, gnu::cold]] void throw_host_failure(HostBinding* binding, v8::Isolate* iso,
                                                     std::string_view failure) noexcept {
  record_host_failure(binding, failure);
  iso->ThrowException(v8::Exception::Error(binding->store->v8str(binding->store->host_error)));
}

// The call's arguments converted into `args` and the results set to zero,
// the host function called, and its result handed back (or its failure
// thrown).
inline void run_host(const v8::FunctionCallbackInfo<v8::Value>& info, HostBinding* binding, v8::Isolate* iso,
                     std::span<Value> args, std::span<Value> results) {
  if (binding->store->host_failed) return;
  const auto given = static_cast<std::size_t>(info.Length());
  for (std::size_t i = 0; i < args.size(); ++i)
    std::construct_at(&args[i], i < given ? arg_of(iso, info[static_cast<int>(i)], binding->params[i])
                                          : zero_of(binding->params[i]));
  for (std::size_t i = 0; i < results.size(); ++i) std::construct_at(&results[i], zero_of(binding->result_types[i]));

  try {
    CallerImpl impl{binding, iso};
    Caller caller = CallerImpl::make(&impl);
    (*binding->callback)(caller, args, results);
  } catch (const std::exception& e) {
    return throw_host_failure(binding, iso, e.what());
  } catch (...) {
    return throw_host_failure(binding, iso, "unknown exception");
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
    auto ctx = iso->GetCurrentContext();
    for (std::size_t i = 0; i < results.size(); ++i)
      arr->Set(ctx, static_cast<std::uint32_t>(i), to_js(iso, results[i])).Check();
    info.GetReturnValue().Set(arr);
  }
}

constexpr std::size_t kInlineArgs = 16, kInlineResults = 4;

// A host function with more parameters or results than the call path keeps
// on its stack.
[[gnu::noinline]] void run_host_wide(const v8::FunctionCallbackInfo<v8::Value>& info, HostBinding* binding,
                                     v8::Isolate* iso) {
  std::vector<Value> args(binding->param_count), results(binding->result_count);
  run_host(info, binding, iso, args, results);
}

void host_trampoline(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* binding = static_cast<HostBinding*>(info.Data().As<v8::External>()->Value());
  v8::Isolate* iso = info.GetIsolate();
  if (binding->param_count > kInlineArgs || binding->result_count > kInlineResults) [[unlikely]]
    return run_host_wide(info, binding, iso);
  // Slots left uninitialised until used: zeroing them all cost more than the
  // rest of the trampoline.
  union ArgSlots {
    ArgSlots() {}
    Value v[kInlineArgs];
  } arg_slots;
  union ResultSlots {
    ResultSlots() {}
    Value v[kInlineResults];
  } res_slots;
  run_host(info, binding, iso, std::span<Value>(arg_slots.v, binding->param_count),
           std::span<Value>(res_slots.v, binding->result_count));
}

#if defined(ZZ_V8_FAST_CALLS)
// A failure inside a fast call cannot throw into the guest: the guest gets
// zero results and is stopped by a termination at its next call or loop, or
// returns first; the call fails with the text either way (guarded).
[[gnu::noinline, gnu::cold]] void fail_fast(HostBinding* binding, std::string_view failure) noexcept {
  record_host_failure(binding, failure);
  binding->store->isolate->TerminateExecution();
}

inline Value word_value(std::uint64_t word, ValType type) {
  switch (type) {
    case ValType::I32: return Value::make_i32(static_cast<std::int32_t>(static_cast<std::uint32_t>(word)));
    case ValType::I64: return Value::make_i64(static_cast<std::int64_t>(word));
    case ValType::F32: return Value::make_f32(std::bit_cast<float>(static_cast<std::uint32_t>(word)));
    default: return Value::make_f64(std::bit_cast<double>(word));
  }
}

// The body of every fast entry: the same steps as run_host, with the
// arguments read from the entry's words.
[[gnu::noinline]] FastResult run_fast(HostBinding* binding, const std::uint64_t* words) {
  FastResult out{0, 0.0};
  StoreImpl& s = *binding->store;
  if (s.host_failed) return out;
  union ArgSlots {
    ArgSlots() {}
    Value v[kInlineArgs];
  } arg_slots;
  Value result = zero_of(binding->result_count ? binding->result_types[0] : ValType::I32);
  const std::span<Value> args(arg_slots.v, binding->param_count);
  for (std::size_t i = 0; i < args.size(); ++i)
    std::construct_at(&args[i], word_value(words[binding->fast_words[i]], binding->params[i]));
  try {
    CallerImpl impl{binding, s.isolate};
    Caller caller = CallerImpl::make(&impl);
    (*binding->callback)(caller, args, std::span<Value>(&result, binding->result_count));
  } catch (const std::exception& e) {
    fail_fast(binding, e.what());
    return out;
  } catch (...) {
    fail_fast(binding, "unknown exception");
    return out;
  }
  switch (result.type()) {
    case ValType::I32: out.word = static_cast<std::uint32_t>(result.i32()); break;
    case ValType::I64: out.word = static_cast<std::uint64_t>(result.i64()); break;
    case ValType::F32:
      out.number = std::bit_cast<double>(std::uint64_t{std::bit_cast<std::uint32_t>(result.f32())});
      break;
    default: out.number = result.f64(); break;
  }
  return out;
}

// The entries of one pool, which take `Stack` stack words.
template <unsigned Stack, class = std::make_index_sequence<Stack>>
struct FastEntries;
template <unsigned Stack, std::size_t... I>
struct FastEntries<Stack, std::index_sequence<I...>> {
  template <std::size_t>
  using Word = std::uint64_t;

  // Their shared part: the registers and stack words still where the
  // guest's call put them, the receiver's register holding the slot.
  [[gnu::noinline]] static FastResult call(unsigned slot, std::uint64_t g0, std::uint64_t g1, std::uint64_t g2,
                                           std::uint64_t g3, std::uint64_t g4, double x0, double x1, double x2,
                                           double x3, double x4, double x5, double x6, double x7, Word<I>... stack) {
    const std::uint64_t words[kFastWords + Stack] = {
        g0, g1, g2, g3, g4,
        std::bit_cast<std::uint64_t>(x0), std::bit_cast<std::uint64_t>(x1), std::bit_cast<std::uint64_t>(x2),
        std::bit_cast<std::uint64_t>(x3), std::bit_cast<std::uint64_t>(x4), std::bit_cast<std::uint64_t>(x5),
        std::bit_cast<std::uint64_t>(x6), std::bit_cast<std::uint64_t>(x7), stack...};
    return run_fast(fast_bindings[slot].load(std::memory_order_acquire), words);
  }

  template <unsigned Slot>
  static FastResult entry(void* /*receiver*/, std::uint64_t g0, std::uint64_t g1, std::uint64_t g2, std::uint64_t g3,
                          std::uint64_t g4, double x0, double x1, double x2, double x3, double x4, double x5,
                          double x6, double x7, Word<I>... stack) {
    return call(Slot, g0, g1, g2, g3, g4, x0, x1, x2, x3, x4, x5, x6, x7, stack...);
  }

  template <unsigned... S>
  static std::array<const void*, sizeof...(S)> table(std::integer_sequence<unsigned, S...>) {
    return {reinterpret_cast<const void*>(&entry<kFastPoolFirst[Stack] + S>)...};
  }

  static const void* of(unsigned slot) {
    static const auto entries = table(std::make_integer_sequence<unsigned, kFastPoolSize[Stack]>{});
    return entries[slot - kFastPoolFirst[Stack]];
  }
};
static_assert(kFastStackMax == 2);

const void* fast_entry_of(unsigned slot, unsigned stack_words) {
  switch (stack_words) {
    case 0: return FastEntries<0>::of(slot);
    case 1: return FastEntries<1>::of(slot);
    default: return FastEntries<2>::of(slot);
  }
}

v8::CTypeInfo c_type_of(ValType t) {
  using T = v8::CTypeInfo::Type;
  switch (t) {
    case ValType::I32: return v8::CTypeInfo(T::kInt32);
    case ValType::I64: return v8::CTypeInfo(T::kInt64);
    case ValType::F32: return v8::CTypeInfo(T::kFloat32);
    default: return v8::CTypeInfo(T::kFloat64);
  }
}

// Gives the binding a fast entry when its stack words fit a pool with a free
// slot; V8 still calls it the ordinary way where it does not take the entry.
bool prepare_fast(HostBinding& b) {
  static_assert(sizeof(HostBinding::fast_words) == kInlineArgs);
  if (b.result_count > 1 || b.param_count > kInlineArgs) return false;
  unsigned general = 0, vector = 0, stack = 0;
  for (std::uint32_t i = 0; i < b.param_count; ++i) {
    const bool floating = b.params[i] == ValType::F32 || b.params[i] == ValType::F64;
    if (floating && vector < kFastVector) b.fast_words[i] = static_cast<std::uint8_t>(kFastGeneral + vector++);
    else if (!floating && general < kFastGeneral) b.fast_words[i] = static_cast<std::uint8_t>(general++);
    else if (stack < kFastStackMax) b.fast_words[i] = static_cast<std::uint8_t>(kFastWords + stack++);
    else return false;
  }
  const unsigned slot = fast_slots().take(stack);
  if (slot == kNoSlot) return false;
  b.c_types.reserve(b.param_count + 1);
  b.c_types.push_back(v8::CTypeInfo(v8::CTypeInfo::Type::kV8Value));  // the receiver, unused
  for (std::uint32_t i = 0; i < b.param_count; ++i) b.c_types.push_back(c_type_of(b.params[i]));
  b.c_info.emplace(b.result_count ? c_type_of(b.result_types[0]) : v8::CTypeInfo(v8::CTypeInfo::Type::kVoid),
                   static_cast<unsigned>(b.c_types.size()), b.c_types.data());
  b.c_function.emplace(fast_entry_of(slot, stack), &*b.c_info);
  fast_bindings[slot].store(&b, std::memory_order_release);
  b.fast_slot = slot;
  b.fast_stack_words = stack;
  return true;
}
#endif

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
  // Fast API calls let the guest call a host function's C entry directly.
  // Code memory is not guarded with protection keys: a key's rights are set
  // per thread, and the workers that call into modules (started before the
  // engine, or by threads that never had the key) would fault on reading
  // the code they run, on every processor that has the keys.
  static const char kFlags[] =
      "--experimental-wasm-simd --wasm-dynamic-tiering --wasm-opt --turbo-fast-api-calls "
      "--no-wasm-memory-protection-keys";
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
  impl_->deadline.timeout_ms.store(std::max<std::int64_t>(1, timeout.count()));
}
void Store::set_stop_flag(std::shared_ptr<const std::atomic<bool>> stop) {
  engine_state().watchdog->set_stop(&impl_->deadline, std::move(stop));
}
std::chrono::milliseconds Store::call_timeout() const {
  return std::chrono::milliseconds(impl_->deadline.timeout_ms.load());
}

// ---------------------------------------------------------------------------
// Caller

std::optional<std::uint64_t> Caller::memory_size() const {
  const auto& v = impl_->memory();
  if (!v) return std::nullopt;
  return v->size;
}

bool Caller::read(std::int64_t offset, std::span<std::uint8_t> out) const {
  const auto& v = impl_->memory();
  if (!v || !in_bounds(offset, static_cast<std::int64_t>(out.size()), v->size)) return false;
  if (!out.empty()) std::memcpy(out.data(), v->data + offset, out.size());
  return true;
}

bool Caller::write(std::int64_t offset, std::span<const std::uint8_t> bytes) const {
  const auto& v = impl_->memory();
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

Linker::Linker() : impl_(std::make_shared<Impl>()) {}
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
    b->callback = &b->def->callback;
    b->params = b->def->type.params.data();
    b->result_types = b->def->type.results.data();
    b->param_count = static_cast<std::uint32_t>(b->def->type.params.size());
    b->result_count = static_cast<std::uint32_t>(b->def->type.results.size());
    b->import_name = fmt::format("{}::{}", imp.module, imp.name);
    b->record = record;
    b->store = &s;
    const int length = static_cast<int>(imp.func_type.params.size());
    v8::Local<v8::Function> fn;
#if defined(ZZ_V8_FAST_CALLS)
    if (prepare_fast(*b)) {
      fn = v8::FunctionTemplate::New(iso, host_trampoline, v8::External::New(iso, b.get()), v8::Local<v8::Signature>(),
                                     length, v8::ConstructorBehavior::kThrow, v8::SideEffectType::kHasSideEffect,
                                     &*b->c_function)
               ->GetFunction(ctx)
               .ToLocalChecked();
    }
#endif
    if (fn.IsEmpty())
      fn = v8::Function::New(ctx, host_trampoline, v8::External::New(iso, b.get()), length,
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
  inst->module_impl = module.impl_;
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
      if (inst->function_index.contains(e.name)) continue;
      ExportFn f;
      f.name = e.name;
      f.fn.Reset(iso, v.As<v8::Function>());
      f.type = e.func_type;
      f.held.resize(f.type.params.size());
      for (auto t : f.type.results) f.numbers_only = f.numbers_only && number_type(t);
      inst->function_index.emplace(e.name, static_cast<std::uint32_t>(inst->functions.size()));
      inst->functions.push_back(std::move(f));
    } else if (e.kind == ExternKind::Memory && e.name == kMemoryExport && v->IsWasmMemoryObject()) {
      record->memory.Reset(iso, v.As<v8::Object>());
    } else if (e.kind == ExternKind::Global && e.name == kStackPointerExport && v->IsObject()) {
      v8::Local<v8::Value> at;
      if (v.As<v8::Object>()->Get(ctx, s.v8str("value")).ToLocal(&at) && at->IsInt32()) {
        inst->stack_pointer.Reset(iso, v.As<v8::Object>());
        inst->stack_at_rest = at.As<v8::Int32>()->Value();
      }
    }
  }
  Instance out;
  out.impl_ = std::move(inst);
  return out;
}

// ---------------------------------------------------------------------------
// The call adapter. A call through the engine's interface costs an argument
// object per value, each converted again on the guest's side; the adapter's
// function for an export takes none: the values go through its slots, which
// C++ writes and reads as plain memory.

namespace {

static_assert(std::endian::native == std::endian::little, "slots hold little-endian values");

// A run of calls made in one entry (Instance::call_each). The adapter's loop
// asks `next_call` for each call; the run of the thread's innermost
// call_each answers.
struct Sequence {
  InstanceImpl* inst = nullptr;
  StoreImpl* store = nullptr;
  Instance::Next next = nullptr;
  void* context = nullptr;
  const ExportFn* current = nullptr;  // the call made last
  std::vector<Value> results;  // room for the most results of any export
  std::string error;  // the run ended by a refused call or a failing `next`
  bool fired = false;  // the run ended because the watchdog is stopping its call
};

thread_local Sequence* current_sequence = nullptr;

// Eight bytes whatever the type: the adapter reads only the first four of a
// 32-bit number.
inline void put_slot(std::uint8_t* slot, const Value& v) {
  const std::uint64_t b = v.bits();
  std::memcpy(slot, &b, 8);
}

Value slot_value(const std::uint8_t* slot, ValType type) {
  switch (type) {
    case ValType::I32: { std::int32_t x; std::memcpy(&x, slot, 4); return Value::make_i32(x); }
    case ValType::I64: { std::int64_t x; std::memcpy(&x, slot, 8); return Value::make_i64(x); }
    case ValType::F32: { float x; std::memcpy(&x, slot, 4); return Value::make_f32(x); }
    default: { double x; std::memcpy(&x, slot, 8); return Value::make_f64(x); }
  }
}

// 0 ends the run; i + 1 names the adapter "c{i}", its arguments in the slots.
// Called from the guest (maybe as a fast call): throws nothing, calls into no
// store of its own.
std::int32_t next_call() noexcept {
  Sequence* q = current_sequence;
  if (!q) return 0;
  StoreImpl& s = *q->store;
  if (!s.deadline.pause()) {
    q->fired = true;
    return 0;
  }
  // A host function of the last call failed (as a fast call, which cannot
  // throw): the run fails with it.
  if (s.host_failed) return 0;
  try {
    Instance::NextCall call;
    if (q->current) {
      const auto& types = q->current->type.results;
      for (std::size_t i = 0; i < types.size(); ++i) q->results[i] = slot_value(q->inst->slots + 8 * i, types[i]);
      call.results = std::span<const Value>(q->results.data(), types.size());
    }
    if (auto v = memory_view(s.isolate, q->inst->record)) call.memory = std::span<std::uint8_t>(v->data, v->size);
    if (!q->next(q->context, call)) return 0;
    const ExportFn* f = q->inst->function_of(call.func);
    if (!f) {
      q->error = "the export belongs to another instance";
      return 0;
    }
    bool match = call.args.size() == f->type.params.size();
    for (std::size_t i = 0; match && i < call.args.size(); ++i) match = call.args[i].type() == f->type.params[i];
    if (!match) {
      FuncType given;
      for (auto& a : call.args) given.params.push_back(a.type());
      q->error = fmt::format("export `{}` takes {} but was called with {}", f->name,
                             to_string(FuncType{f->type.params, {}}), to_string(given));
      return 0;
    }
    if (f->thunk.IsEmpty()) {
      q->error = fmt::format("export `{}` cannot be called in a run", f->name);
      return 0;
    }
    std::uint8_t* slot = q->inst->slots;
    for (const Value& a : call.args) {
      put_slot(slot, a);
      slot += 8;
    }
    q->current = f;
  } catch (const std::exception& e) {
    q->error = e.what();
    return 0;
  } catch (...) {
    q->error = "unknown exception";
    return 0;
  }
  s.deadline.arm();
  return static_cast<std::int32_t>(q->current->thunk_index + 1);
}

void next_call_slow(const v8::FunctionCallbackInfo<v8::Value>& info) { info.GetReturnValue().Set(next_call()); }

#if defined(ZZ_V8_FAST_CALLS)
std::int32_t next_call_fast(void* /*receiver*/) { return next_call(); }
#endif

v8::Local<v8::Function> sequence_next_function(v8::Isolate* iso, v8::Local<v8::Context> ctx) {
#if defined(ZZ_V8_FAST_CALLS)
  static const v8::CTypeInfo args[1] = {v8::CTypeInfo(v8::CTypeInfo::Type::kV8Value)};
  static const v8::CFunctionInfo info(v8::CTypeInfo(v8::CTypeInfo::Type::kInt32), 1, args);
  static const v8::CFunction fast(reinterpret_cast<const void*>(&next_call_fast), &info);
  return v8::FunctionTemplate::New(iso, next_call_slow, v8::Local<v8::Value>(), v8::Local<v8::Signature>(), 0,
                                   v8::ConstructorBehavior::kThrow, v8::SideEffectType::kHasSideEffect, &fast)
      ->GetFunction(ctx)
      .ToLocalChecked();
#else
  return v8::Function::New(ctx, next_call_slow, v8::Local<v8::Value>(), 0, v8::ConstructorBehavior::kThrow)
      .ToLocalChecked();
#endif
}

// Makes the instance's adapter, once. Without one (a module whose exports
// take no values, or any failure here) the exports are called the ordinary way.
void make_adapter(StoreImpl& s, InstanceImpl& inst, v8::Local<v8::Context> ctx) {
  inst.adapter_tried = true;
  auto* iso = s.isolate;
  const ModuleImpl& m = *inst.module_impl;
  {
    std::lock_guard lock(m.adapter_mutex);
    if (!m.adapter_tried) {
      m.adapter_tried = true;
      std::vector<std::string> names;
      std::vector<FuncType> types;
      for (const auto& f : inst.functions) {
        if (!adaptable(f.type)) continue;
        names.push_back(f.name);
        types.push_back(f.type);
      }
      if (names.empty()) return;
      const auto bytes = call_adapter_module(types);
      v8::TryCatch tc(iso);
      v8::Local<v8::WasmModuleObject> mod;
      if (!v8::WasmModuleObject::Compile(iso, v8::MemorySpan<const std::uint8_t>(bytes.data(), bytes.size()))
               .ToLocal(&mod)) {
        v8::String::Utf8Value text(iso, tc.Exception());
        log_error(fmt::format("The call adapter did not compile: {}", *text ? *text : "no reason"));
        return;
      }
      m.adapter.emplace(mod->GetCompiledModule());
      m.adapted = std::move(names);
    }
    if (!m.adapter) return;
  }
  v8::TryCatch tc(iso);
  v8::Local<v8::WasmModuleObject> mod;
  if (!v8::WasmModuleObject::FromCompiledModule(iso, *m.adapter).ToLocal(&mod)) return;
  auto ns = v8::Object::New(iso);
  std::vector<std::uint32_t> index;
  for (std::size_t i = 0; i < m.adapted.size(); ++i) {
    auto it = inst.function_index.find(m.adapted[i]);
    if (it == inst.function_index.end()) return;
    index.push_back(it->second);
    if (!ns->Set(ctx, s.v8str(std::to_string(i)), inst.functions[it->second].fn.Get(iso)).FromMaybe(false)) return;
  }
  if (!ns->Set(ctx, s.v8str("next"), sequence_next_function(iso, ctx)).FromMaybe(false)) return;
  auto imports = v8::Object::New(iso);
  if (!imports->Set(ctx, s.v8str("x"), ns).FromMaybe(false)) return;
  v8::Local<v8::Value> argv[2] = {mod, imports};
  v8::Local<v8::Object> obj;
  if (!s.instance_ctor.Get(iso)->NewInstance(ctx, 2, argv).ToLocal(&obj)) return;
  v8::Local<v8::Value> exports;
  if (!obj->Get(ctx, s.v8str("exports")).ToLocal(&exports) || !exports->IsObject()) return;
  v8::Local<v8::Value> mem;
  if (!exports.As<v8::Object>()->Get(ctx, s.v8str("m")).ToLocal(&mem) || !mem->IsWasmMemoryObject()) return;
  auto backing = mem.As<v8::WasmMemoryObject>()->Buffer()->GetBackingStore();
  if (!backing || !backing->Data() || backing->ByteLength() < kAdapterSlots * 8) return;
  std::vector<v8::Local<v8::Function>> thunks;
  for (std::size_t i = 0; i < index.size(); ++i) {
    v8::Local<v8::Value> fn;
    if (!exports.As<v8::Object>()->Get(ctx, s.v8str(fmt::format("c{}", i))).ToLocal(&fn) || !fn->IsFunction())
      return;
    thunks.push_back(fn.As<v8::Function>());
  }
  v8::Local<v8::Value> loop;
  if (!exports.As<v8::Object>()->Get(ctx, s.v8str("s")).ToLocal(&loop) || !loop->IsFunction()) return;
  for (std::size_t i = 0; i < index.size(); ++i) {
    inst.functions[index[i]].thunk.Reset(iso, thunks[i]);
    inst.functions[index[i]].thunk_index = static_cast<std::uint32_t>(i);
  }
  inst.sequence.Reset(iso, loop.As<v8::Function>());
  inst.adapter.Reset(iso, obj);
  inst.slots = static_cast<std::uint8_t*>(backing->Data());
  inst.slots_backing = std::move(backing);
}

}  // namespace

// After a call that failed with no guest frame left on the store's stack:
// the stack pointer goes back to where every call starts, and a module that
// exports the heap's clean-up frees there what the call took and nothing
// refers to (no frame of the call is left to free it). Its globals, and what
// it stored before it failed, stay.
void restore_after_fault(StoreImpl& s, InstanceImpl& inst, v8::Local<v8::Context> ctx) {
  if (s.depth != 0) return;
  v8::TryCatch tc(s.isolate);
  if (!inst.stack_pointer.IsEmpty())
    (void)inst.stack_pointer.Get(s.isolate)
        ->Set(ctx, s.v8str("value"), v8::Integer::New(s.isolate, inst.stack_at_rest))
        .FromMaybe(false);
  if (const ExportFn* heap = inst.find(kHeapAfterFaultExport); heap && heap->type.params.empty()) {
    // A clean-up that fails leaves the heap as the call left it.
    v8::MaybeLocal<v8::Value> cleaned = heap->fn.Get(s.isolate)->Call(ctx, v8::Undefined(s.isolate), 0, nullptr);
    (void)cleaned;
  }
}

// ---------------------------------------------------------------------------
// Instance

Instance::Instance() = default;
Instance::~Instance() = default;
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&&) noexcept = default;

const Module& Instance::module() const { return impl_->module; }

Instance::Entered Instance::enter() { return Entered(impl_ ? impl_->store.get() : nullptr); }

Instance::Entered::Entered(StoreImpl* s) {
  static_assert(sizeof(StoreScope) <= sizeof(scope_) && alignof(StoreScope) <= 16);
  // Nested in a scope of this thread: the outer one keeps the store entered.
  if (!s || s->entered_here()) return;
  auto* scope = ::new (static_cast<void*>(scope_)) StoreScope(*s);  // waits for the isolate lock
  s->entered_context = scope->ctx;
  s->entered_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++s->entered_epoch;
  store_ = s;
}

void detail::leave_store(StoreImpl* store, unsigned char* scope) {
  if (!store) return;
  store->close_run_scope();
  store->entered_thread.store(std::thread::id{}, std::memory_order_relaxed);
  store->entered_context.Clear();
  std::launder(reinterpret_cast<StoreScope*>(scope))->~StoreScope();
}

Instance::Entered::~Entered() { leave_store(store_, scope_); }

bool Instance::has_function(std::string_view name) const { return impl_ && impl_->find(name); }

std::optional<FuncType> Instance::function_type(std::string_view name) const {
  const ExportFn* f = impl_ ? impl_->find(name) : nullptr;
  if (!f) return std::nullopt;
  return f->type;
}

ExportFunc Instance::export_function(std::string_view name) const {
  ExportFunc out;
  if (!impl_) return out;
  auto it = impl_->function_index.find(name);
  if (it == impl_->function_index.end()) return out;
  out.owner_ = impl_.get();
  out.index_ = it->second;
  return out;
}

std::expected<std::vector<Value>, std::string> Instance::call(std::string_view name,
                                                              std::span<const Value> args) {
  if (!impl_) return std::unexpected("no instance");
  auto f = export_function(name);
  if (!f) return std::unexpected(fmt::format("export `{}` is not a function of the module", name));
  const ExportFn& fn = impl_->functions[f.index_];
  std::vector<Value> results(fn.type.results.size());
  if (auto r = call(f, args, results); !r) return std::unexpected(r.error());
  return results;
}

std::expected<void, std::string> Instance::call(ExportFunc func, std::span<const Value> args,
                                                std::span<Value> results) {
  return call(func, args, results, nullptr, nullptr);
}

std::expected<void, std::string> Instance::call(ExportFunc func, std::span<const Value> args,
                                                std::span<Value> results, Prepare prepare, void* context) {
  if (!impl_) return std::unexpected("no instance");
  if (func.owner_ != impl_.get()) return std::unexpected("the export belongs to another instance");
  const ExportFn& f = impl_->functions[func.index_];
  bool match = args.size() == f.type.params.size();
  for (std::size_t i = 0; match && i < args.size(); ++i) match = args[i].type() == f.type.params[i];
  if (!match) {
    FuncType given;
    for (auto& a : args) given.params.push_back(a.type());
    return std::unexpected(fmt::format("export `{}` takes {} but was called with {}", f.name,
                                       to_string(FuncType{f.type.params, {}}), to_string(given)));
  }
  if (!f.numbers_only)
    for (auto t : f.type.results)
      if (!number_type(t))
        return std::unexpected(fmt::format("export `{}` returns a {}", f.name, val_type_name(t)));
  if (results.size() != f.type.results.size())
    return std::unexpected(fmt::format("export `{}` has {} results, not {}", f.name,
                                       f.type.results.size(), results.size()));

  if (prepare && !has_memory()) return std::unexpected("the module exports no memory");
  StoreImpl& s = *impl_->store;
  auto* iso = s.isolate;
  auto what = [&f] { return fmt::format("call of `{}`", f.name); };
  if (!impl_->adapter_tried && (!args.empty() || !results.empty()))
    in_store(s, [&](v8::Local<v8::Context> ctx) { make_adapter(s, *impl_, ctx); });
  // Through the adapter: the values go through its slots.
  auto adapted = [&](v8::Local<v8::Function> thunk, v8::Local<v8::Context> ctx) -> std::expected<void, std::string> {
    if (prepare) {
      auto v = memory_view(iso, impl_->record);
      if (!v) return std::unexpected("the module exports no memory");
      if (!prepare(context, std::span<std::uint8_t>(v->data, v->size))) return std::unexpected("not prepared");
    }
    std::uint8_t* slots = impl_->slots;
    for (const Value& a : args) {
      put_slot(slots, a);
      slots += 8;
    }
    slots = impl_->slots;
    auto r = guarded(s, what, [&] { return thunk->Call(ctx, v8::Undefined(iso), 0, nullptr); });
    if (!r) [[unlikely]] {
      restore_after_fault(s, *impl_, ctx);
      return std::unexpected(r.error());
    }
    for (std::size_t i = 0; i < results.size(); ++i) results[i] = slot_value(slots + 8 * i, f.type.results[i]);
    return {};
  };
  if (!f.thunk.IsEmpty() && s.entered_here() && s.depth == 0 && s.nested == 0) {
    if (f.run_epoch != s.entered_epoch) {
      s.close_run_scope();  // so the function's handle lives as long as the entry
      f.run_thunk = f.thunk.Get(iso);
      f.run_epoch = s.entered_epoch;
    }
    s.renew_run_scope();
    return adapted(f.run_thunk, s.entered_context);
  }
  return in_store(s, [&](v8::Local<v8::Context> ctx) -> std::expected<void, std::string> {
    if (!f.thunk.IsEmpty()) return adapted(f.thunk.Get(iso), ctx);
    if (prepare) {
      auto v = memory_view(iso, impl_->record);
      if (!v) return std::unexpected("the module exports no memory");
      if (!prepare(context, std::span<std::uint8_t>(v->data, v->size))) return std::unexpected("not prepared");
    }
    constexpr std::size_t kInline = 16;
    v8::Local<v8::Value> argv_buf[kInline];
    std::vector<v8::Local<v8::Value>> argv_vec;
    v8::Local<v8::Value>* argv = argv_buf;
    if (args.size() > kInline) {
      argv_vec.resize(args.size());
      argv = argv_vec.data();
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].type() != ValType::F64) {
        argv[i] = to_js(iso, args[i]);
        continue;
      }
      auto& h = f.held[i];
      const double d = args[i].f64();
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      if (h.value.IsEmpty() || h.bits != bits) {
        argv[i] = v8::Number::New(iso, d);
        h.value.Reset(iso, argv[i]);
        h.bits = bits;
      } else {
        argv[i] = h.value.Get(iso);
      }
    }
    auto fn = f.fn.Get(iso);
    auto r = guarded(s, what, [&] {
      return fn->Call(ctx, v8::Undefined(iso), static_cast<int>(args.size()), argv);
    });
    if (!r) {
      restore_after_fault(s, *impl_, ctx);
      return std::unexpected(r.error());
    }
    if (results.size() == 1) {
      results[0] = from_js(iso, *r, f.type.results[0]);
    } else if (results.size() > 1) {
      if (!(*r)->IsArray()) return std::unexpected(fmt::format("{} returned no list", what()));
      auto arr = r->As<v8::Array>();
      for (std::size_t i = 0; i < results.size(); ++i) {
        v8::Local<v8::Value> v;
        if (!arr->Get(ctx, static_cast<std::uint32_t>(i)).ToLocal(&v))
          return std::unexpected(fmt::format("{} returned a short list", what()));
        results[i] = from_js(iso, v, f.type.results[i]);
      }
    }
    return {};
  });
}

std::expected<void, std::string> Instance::call_each(Next next, void* context) {
  if (!impl_) return std::unexpected("no instance");
  StoreImpl& s = *impl_->store;
  auto* iso = s.isolate;
  if (!impl_->adapter_tried) in_store(s, [&](v8::Local<v8::Context> ctx) { make_adapter(s, *impl_, ctx); });
  if (impl_->sequence.IsEmpty()) {
    // No adapter: the same calls, each entering the guest on its own.
    std::vector<Value> results;
    NextCall call;
    for (;;) {
      call.memory = {};
      if (has_memory())
        in_store(s, [&](v8::Local<v8::Context>) {
          if (auto v = memory_view(iso, impl_->record)) call.memory = std::span<std::uint8_t>(v->data, v->size);
        });
      if (!next(context, call)) return {};
      const ExportFn* f = impl_->function_of(call.func);
      if (!f) return std::unexpected("the export belongs to another instance");
      results.resize(f->type.results.size());
      if (auto r = this->call(call.func, call.args, results); !r) return r;
      call.results = results;
    }
  }
  Sequence q;
  q.inst = impl_.get();
  q.store = &s;
  q.next = next;
  q.context = context;
  std::size_t most = 0;
  for (const auto& f : impl_->functions) most = std::max(most, f.type.results.size());
  q.results.resize(most);
  auto what = [&q] { return fmt::format("call of `{}`", q.current ? q.current->name : std::string("a run")); };
  return in_store(s, [&](v8::Local<v8::Context> ctx) -> std::expected<void, std::string> {
    auto loop = impl_->sequence.Get(iso);
    Sequence* outer = std::exchange(current_sequence, &q);
    auto r = guarded(s, what, [&] { return loop->Call(ctx, v8::Undefined(iso), 0, nullptr); });
    current_sequence = outer;
    if (!r || q.fired) restore_after_fault(s, *impl_, ctx);
    if (!q.error.empty()) return std::unexpected(std::move(q.error));
    if (!r) return std::unexpected(r.error());
    if (q.fired) {
      if (s.deadline.stopped.load(std::memory_order_relaxed)) return std::unexpected(fmt::format("{} was stopped", what()));
      return std::unexpected(fmt::format("{} exceeded its deadline of {} ms", what(), s.deadline.timeout_ms.load()));
    }
    return {};
  });
}

bool Instance::has_memory() const { return impl_ && !impl_->record->memory.IsEmpty(); }

std::optional<std::uint64_t> Instance::memory_size() const {
  if (!has_memory()) return std::nullopt;
  return in_store(*impl_->store, [&](v8::Local<v8::Context>) -> std::optional<std::uint64_t> {
    auto v = memory_view(impl_->store->isolate, impl_->record);
    if (!v) return std::nullopt;
    return v->size;
  });
}

std::expected<std::uint64_t, std::string> Instance::grow_memory(std::uint64_t pages) {
  if (!has_memory()) return std::unexpected("the module exports no memory");
  if (pages > 65536) return std::unexpected("memory cannot grow beyond 65536 pages");
  StoreImpl& s = *impl_->store;
  return in_store(s, [&](v8::Local<v8::Context> ctx) -> std::expected<std::uint64_t, std::string> {
    auto mem = impl_->record->memory.Get(s.isolate);
    v8::Local<v8::Value> grow;
    if (!mem->Get(ctx, s.v8str("grow")).ToLocal(&grow) || !grow->IsFunction())
      return std::unexpected("memory has no grow function");
    v8::Local<v8::Value> argv[1] = {v8::Number::New(s.isolate, static_cast<double>(pages))};
    auto r = guarded(s, [] { return std::string("memory growth"); }, [&] {
      return grow.As<v8::Function>()->Call(ctx, mem, 1, argv);
    });
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint64_t>((*r)->NumberValue(ctx).FromMaybe(0));
  });
}

namespace {
std::string out_of_bounds(std::uint64_t offset, std::size_t size, std::uint64_t memory) {
  return fmt::format("out of bounds: offset {} + size {} exceeds memory of {} bytes", offset, size, memory);
}
}  // namespace

std::expected<void, std::string> Instance::read_memory(std::uint64_t offset,
                                                       std::span<std::uint8_t> out) const {
  if (!has_memory()) return std::unexpected("the module exports no memory");
  return in_store(*impl_->store, [&](v8::Local<v8::Context>) -> std::expected<void, std::string> {
    auto v = memory_view(impl_->store->isolate, impl_->record);
    if (!v) return std::unexpected("the module exports no memory");
    if (offset > v->size || out.size() > v->size - offset)
      return std::unexpected(out_of_bounds(offset, out.size(), v->size));
    if (!out.empty()) std::memcpy(out.data(), v->data + offset, out.size());
    return {};
  });
}

std::expected<void, std::string> Instance::with_memory(
    const std::function<void(std::span<std::uint8_t>)>& body) {
  if (!has_memory()) return std::unexpected("the module exports no memory");
  return in_store(*impl_->store, [&](v8::Local<v8::Context>) -> std::expected<void, std::string> {
    auto v = memory_view(impl_->store->isolate, impl_->record);
    if (!v) return std::unexpected("the module exports no memory");
    body(std::span<std::uint8_t>(v->data, v->size));
    return {};
  });
}

std::expected<void, std::string> Instance::write_memory(std::uint64_t offset,
                                                        std::span<const std::uint8_t> bytes) {
  if (!has_memory()) return std::unexpected("the module exports no memory");
  return in_store(*impl_->store, [&](v8::Local<v8::Context>) -> std::expected<void, std::string> {
    auto v = memory_view(impl_->store->isolate, impl_->record);
    if (!v) return std::unexpected("the module exports no memory");
    if (offset > v->size || bytes.size() > v->size - offset)
      return std::unexpected(out_of_bounds(offset, bytes.size(), v->size));
    if (!bytes.empty()) std::memcpy(v->data + offset, bytes.data(), bytes.size());
    return {};
  });
}

}  // namespace zz::wasm
