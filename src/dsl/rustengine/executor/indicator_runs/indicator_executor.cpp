/*
 * Runs indicators over candle lists and keeps what later runs can build on: opened modules, live
 * wasm instances, finished series and minute candles folded into longer timeframes. run_indicator
 * resolves a reference and sends it to the native or the compiled path; emit_indicator_batch does
 * so for the registered indicators of a symbol, in parallel, emits one event per timeframe and
 * then starts the strategy updates. An incremental run continues from the stored series of the
 * previous one, as long as its history still matches. The stores have their own mutexes inside
 * Impl, and module code and replaceable callbacks are called with the store locks released.
 */
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/indicators/common.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor_impl.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "data/paths/workspace.hpp"
#include "dsl/rustengine/container_keys.hpp"
#include "dsl/rustengine/executor/indicator_runs/bridge_state.hpp"
#include "dsl/rustengine/executor/indicator_runs/lru.hpp"
#include "dsl/rustengine/executor/indicators/helpers.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/executor/indicators/timeframe.hpp"
#include "dsl/rustengine/executor/runtime/module_abi.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "records/indicator_requests.hpp"
#include "records/json/core.hpp"
#include "records/json/forms.hpp"
#include "runtime/runtime.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace zz::executor {

namespace abi = wasm::abi;

// Wraps the thread pool that run_parallel works in. It is defined here rather than in the Impl
// header, which keeps the tbb headers out of that header; Impl holds it through a pointer.
struct PoolArena {
    // No count (0 or less): as many threads as the machine has.
    explicit PoolArena(int threads) : arena(threads > 0 ? threads : tbb::task_arena::automatic) {}
    tbb::task_arena arena;
};

IndicatorExecutor::Impl::Impl(IndicatorExecutor& o) : owner(o) {}
// Defaulted here and not in the header because destroying the pointer to PoolArena needs the
// complete type, which is known only from this point on.
IndicatorExecutor::Impl::~Impl() = default;

// Keeps what follows the last "__" of an instance id, or the whole id if there is none, then
// strips the scheme prefixes and the module extension. For example "a__b__native::RSI.tbc" is
// first cut to "native::RSI.tbc" and ends as "RSI".
std::string indicator_display_name(std::string_view id) {
    const auto pos = id.rfind("__");
    std::string name(pos == std::string_view::npos ? id : id.substr(pos + 2));
    for (std::string_view p : {"native::", "builtin::", "native:\\", "builtin:\\", ".tbc"}) name = base::erase_all(name, p);
    return name;
}

// --- The stores ---------------------------------------------------------------

std::expected<std::shared_ptr<const indicator_store::TbcEntry>, std::string> IndicatorExecutor::Impl::load_tbc(const std::string& resolved) {
    {
        // A module that is already loaded is answered under the shared lock, so parallel runs do
        // not queue here. peek is used for this, while get is left to the exclusive lock below.
        std::shared_lock lock(tbc_mutex);
        if (auto hit = tbc.peek(resolved)) return *hit;
    }
    // Looked up a second time because another thread may have loaded the module between the two
    // locks. The exclusive lock is then held through reading and opening, so a module wanted by
    // several runs at once is loaded once and the others find it in the store.
    std::unique_lock lock(tbc_mutex);
    if (auto hit = tbc.get(resolved)) return *hit;
    // Opened beneath the product folder in one step: a link swapped in after
    // the reference was resolved cannot lead out of it.
    auto root = owner.options_.workspace_root ? owner.options_.workspace_root() : data::get_workspace_root();
    if (!root) return std::unexpected(fmt::format("Failed to initialize filesystem: {}", root.error()));
    // Folders spelled through links compare by their real paths; the final
    // name and every step below the base are left to the kernel's walk.
    std::error_code ec;
    const std::filesystem::path file(resolved);
    // The base is the parent of the workspace root, so /a/work gives /a. Only the folder part of
    // the file is made canonical; the last name is added back unresolved, so that a link in its
    // place is met by the reader and not followed here.
    const auto base = std::filesystem::weakly_canonical(root->lexically_normal().parent_path(), ec);
    const auto folder = std::filesystem::weakly_canonical(file.parent_path(), ec);
    int err = 0;
    auto bytes = rustengine::read_tbc_file_beneath(base, folder / file.filename(), &err);
    // EXDEV is how the reader reports a walk that would leave the base, and it gets its own
    // message; other failures carry the reader's text.
    if (!bytes && err == EXDEV)
        return std::unexpected(fmt::format("TBC path is outside the product folder: {}", resolved));
    if (!bytes) return std::unexpected(fmt::format("Failed to read TBC file: {}", bytes.error()));
    auto opened = rustengine::open_tbc_bytes(rustengine::ContainerKeys{}, *bytes);
    if (!opened) {
        // The stage at which opening stopped picks the message, so a damaged file, a failed
        // verification and an unreadable payload can be told apart.
        const auto& e = opened.error();
        switch (e.stage) {
            case rustengine::TbcOpenError::Stage::DecodeFile:
                return std::unexpected(fmt::format("Failed to deserialize TBC file: {}", e.text));
            case rustengine::TbcOpenError::Stage::Verify:
                return std::unexpected(fmt::format("Failed to decrypt TBC file: {}", e.text));
            default: return std::unexpected(fmt::format("Failed to deserialize TbcBytecode: {}", e.text));
        }
    }
    auto entry = std::make_shared<TbcEntry>();
    // The digest must be taken before the next line, which moves the bytes out of opened. The
    // entry is filled completely before put, and from then on it is handed out as const, so
    // readers need no lock for its content.
    entry->digest = sha256_hex(opened->wasm_bytes);
    entry->bytecode = std::move(*opened);
    tbc.put(resolved, entry);
    return std::shared_ptr<const TbcEntry>(entry);
}

// Gives a module the chance to finish by calling its "exit" function, if it exports one and has a
// memory. Taking live.mutex makes this wait for a run that still uses the instance. The result of
// the call is dropped, since the instance is being removed either way.
void IndicatorExecutor::Impl::exit_live(indicator_store::IndicatorLive& live) {
    std::lock_guard lock(live.mutex);
    if (live.instance.has_function("exit") && live.instance.has_memory())
        (void)live.instance.call("exit", abi::indicator_exit_arguments(live.grid_size));
}

// Returns the instance stored under the key or builds a new one; on failure it returns null and
// puts the reason in error. instances_mutex is held throughout, so two callers with the same key
// cannot build two instances. Nothing called from here may take that mutex again.
std::shared_ptr<indicator_store::IndicatorLive> IndicatorExecutor::Impl::create_instance(const std::string& key, const wasm::Module& module,
                                                                        const wasm::HostContextHandle& ctx,
                                                                        std::uint64_t width, std::string& error) {
    std::unique_lock lock(instances_mutex);
    if (auto it = instances.find(key); it != instances.end()) return it->second;
    auto sink = [this](const wasm::ScriptOutput& out) {
        // Indexed by the numeric value of OutputKind, so the order of the names must follow the
        // order of the enumerators, and a new kind needs an entry here.
        static constexpr const char* kEvents[] = {"indicator-log", "indicator-alert", "indicator-sound", "indicator-notify"};
        emit_log(kEvents[static_cast<std::size_t>(out.kind)], out.kind == wasm::OutputKind::Sound ? "sound" : "msg",
                 out.text, out.instance);
    };
    wasm::Linker linker;
    auto bodies = make_indicator_bridge_bodies(owner, ctx, wasm::ModuleRole::Indicator);
    std::function<wasm::HostBodyFactory(const wasm::HostContextHandle&)> market_factory;
    {
        // The factory is copied under its own lock and called after the lock is released.
        // instances_mutex is already held at this point, so code that holds spawn_mutex must not
        // go on to take instances_mutex.
        std::lock_guard spawn_lock(spawn_mutex);
        market_factory = market_bodies;
    }
    if (market_factory) bodies = wasm::chain_bodies(std::move(bodies), market_factory(ctx));
    if (auto r = wasm::build_indicator_linker(linker, key, ctx, sink, bodies); !r) {
        error = r.error();
        return nullptr;
    }
    auto live = std::make_shared<indicator_store::IndicatorLive>();
    // Time limit and stop flag are put on the store before instantiation because a wasm start
    // function already runs while the module is being instantiated.
    live->store.set_call_timeout(owner.options_.call_deadline);
    if (owner.options_.stop) live->store.set_stop_flag(owner.options_.stop);
    auto inst = linker.instantiate(live->store, module);
    if (!inst) {
        error = fmt::format("Failed to instantiate indicator: {}", inst.error());
        return nullptr;
    }
    live->instance = std::move(*inst);
    (void)abi::ensure_memory_pages(live->instance, abi::kIndicatorMemoryPages);
    live->context = ctx;
    live->grid_size = width;
    // Stored only after the steps that can return an error have succeeded. A failed attempt leaves
    // no entry, and the next call with the key starts afresh.
    instances[key] = live;
    return live;
}

// Runs a built-in indicator. The previous series are taken out of the matching store, compute
// continues from bar `start`, the full series go back into the store, and the caller receives
// either the whole result or, after an incremental run, just the recomputed tail.
std::expected<IndicatorSeriesResult, std::string> IndicatorExecutor::Impl::run_native(const IndicatorRunInput& in,
                                                                                      const std::string& resolved) {
    // The caller has checked for "native::", which is 8 characters long. "native::rsi.tbc" thus
    // becomes "rsi.tbc" and then "rsi".
    std::string id = resolved.substr(8);
    if (id.size() >= 4 && id.ends_with(".tbc")) id.resize(id.size() - 4);
    const auto& reg = indicators::native_indicator_registry();
    // The spelling as given is tried first and the upper-case form second, so a name registered in
    // mixed case is still found and "rsi" also finds "RSI".
    const indicators::NativeIndicator* ind = reg.exact(id);
    if (!ind) ind = reg.exact(base::upper_ascii(id));
    if (!ind) return std::unexpected(fmt::format("Built-in indicator not found: {}", id));
    const auto t0 = std::chrono::steady_clock::now();
    const auto meta = ind->metadata();
    auto params = apply_user_parameters(meta.parameters, in.parameters);
    // The key starts with the symbol and "::", which forget_symbol and sync_indicator_cache rely
    // on to find the entries of a symbol. The instance id is not part of it, so two instances with
    // the same symbol, timeframe, reference and parameters share one stored result. Parameters
    // that cannot be applied are digested as an empty list; compute itself gets the user's
    // parameters as they came.
    const std::string key = fmt::format("{}::{}::{}::{}", in.symbol, in.timeframe, in.reference,
                                        parameter_digest(in.reference, params ? *params : ParameterList{}));
    const auto& candles = *in.candles;
    const std::uint64_t n = candles.size();
    const std::int64_t first = n ? candles.front().time : 0;
    std::int32_t start = 0;
    // The previous run is taken out of its store for the update: held by
    // nobody else, its series grow in place instead of being copied. A run
    // that fails leaves no entry, so the next one runs in full; one of the
    // same key meanwhile finds none and runs in full too.
    indicators::PreviousSeries previous;
    // Backtest runs live in a store of their own, keyed by the backtest id in front of the usual
    // key. A stored run is continued by computing the newest bar alone: with 500 candles start is
    // 499. The caller is relied on to add one bar at a time, as no count is compared here.
    if (in.backtest_id) {
        std::unique_lock lock(backtest_mutex);
        if (auto it = backtests.find(fmt::format("{}::{}", *in.backtest_id, key)); it != backtests.end() && in.incremental &&
                                                                                  n > 0) {
            start = static_cast<std::int32_t>(n - 1);
            previous = std::move(it->second.all);
            backtests.erase(it);
        }
    } else {
        std::unique_lock lock(results_mutex);
        // A stored live run is continued only if its history begins at the same time, has the same
        // revision, has not become shorter and has grown by no more than kResumeWindow bars.
        // Otherwise start stays 0 and the run is a full one.
        if (auto it = results.find(key); it != results.end() && in.incremental && it->second.first_time == first &&
                                          it->second.revision == in.history_revision && it->second.count <= n &&
                                          n <= it->second.count + indicator_store::kResumeWindow) {
            // The last stored bar is computed again because it may still have been forming. With
            // 500 stored bars start is 499, so bar 499 is redone before any newer ones are added.
            start = static_cast<std::int32_t>(it->second.count) - 1;
            previous = std::move(it->second.all);
            results.erase(it);
        }
    }
    // A stored run over no candles has count 0 and would give -1; it is treated as a full run.
    if (start < 0) start = 0;
    std::expected<IndicatorSeriesResult, std::string> computed;
    // An exception from an indicator ends here as an error of this one run, so it does not reach
    // the parallel loop and the other indicators of the batch.
    try {
        computed = ind->compute(in.parameters, in.display, candles, in.symbol, in.timeframe, in.instance_id, start,
                                std::move(previous));
    } catch (...) {
        return std::unexpected(
            fmt::format("Built-in indicator panic detected in '{}'. Technical failure reported to core.", id));
    }
    if (!computed) return std::unexpected(computed.error());
    IndicatorSeriesResult r = std::move(*computed);
    if (r.series) {
        // The first series is shared with the list, not copied.
        auto primary = r.series->empty() ? std::make_shared<const SeriesValues>()
                                         : SharedValues(r.series, &r.series->front());
        // The entry is written before the limit and the tail cut below, so the store keeps the
        // full series for the next update whatever part the caller asked for.
        const bool multi = r.is_multi_series.value_or(false);
        if (in.backtest_id) {
            std::unique_lock lock(backtest_mutex);
            backtests[fmt::format("{}::{}", *in.backtest_id, key)] = BacktestEntry{primary, r.series, r.series_names, multi};
        } else {
            std::unique_lock lock(results_mutex);
            results[key] = RunResultEntry{primary, r.series, r.series_names, multi, n ? candles.back().time : 0, n, first,
                                          in.history_revision};
        }
    }
    // Keeps the newest values: a limit of 100 on 500 values drops the first 400. The length of the
    // first series decides for the whole set. New lists are made because the old ones are shared
    // with the store entry.
    if (in.limit) {
        const auto lim = static_cast<std::size_t>(*in.limit);
        if (r.series && !r.series->empty() && r.series->front().size() > lim)
            r.series = std::make_shared<const SeriesSet>(indicator_store::drop_front_each(*r.series, r.series->front().size() - lim));
        if (r.timestamps && r.timestamps->size() > lim)
            r.timestamps = std::make_shared<const std::vector<std::uint64_t>>(indicator_store::drop_front(*r.timestamps, r.timestamps->size() - lim));
    }
    // After an incremental run the bars before start are dropped, as the caller has them from
    // earlier runs. Without a limit, start 499 and 502 bars leave the values of bars 499, 500 and
    // 501.
    if (start > 0) {
        const auto s = static_cast<std::size_t>(start);
        if (r.series) r.series = std::make_shared<const SeriesSet>(indicator_store::drop_front_each(*r.series, s));
        if (r.timestamps) r.timestamps = std::make_shared<const std::vector<std::uint64_t>>(indicator_store::drop_front(*r.timestamps, s));
        // A tail result carries series, timestamps, instance id and metadata; its other fields,
        // such as the series names and the execution time, keep their defaults.
        IndicatorSeriesResult d;
        d.series = std::move(r.series);
        d.timestamps = std::move(r.timestamps);
        d.instance_id = std::move(r.instance_id);
        d.metadata = std::move(r.metadata);
        return d;
    }
    r.execution_time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    return r;
}

// --- The executor -------------------------------------------------------------

IndicatorExecutor::IndicatorExecutor(IndicatorExecutorOptions options, M1Cache& candles,
                                     market::SymbolMetadataRegistry& symbols)
    : options_(std::move(options)), candles_(candles), symbols_(symbols), impl_(std::make_unique<Impl>(*this)) {
    // Without a post function from the options, tasks go to the runtime's own queue, so
    // options_.post can be called without testing it.
    if (!options_.post) options_.post = [](std::function<void()> f) { runtime::post_task(std::move(f)); };
    impl_->spawn = options_.spawn_strategy_updates;
    impl_->arena = std::make_unique<PoolArena>(options_.pool_threads);
}

IndicatorExecutor::~IndicatorExecutor() {
    std::unordered_map<std::string, std::shared_ptr<indicator_store::IndicatorLive>> gone;
    {
        // The map is emptied under its lock and the instances are released after it, so waiting
        // for a run that holds live->mutex does not block instances_mutex as well. Unlike
        // unregistering, this does not call the modules' exit function.
        std::unique_lock lock(impl_->instances_mutex);
        gone.swap(impl_->instances);
    }
    // Instances refer to this executor through their host functions; they go
    // first, each released under its own lock once no run holds it.
    for (auto& [k, live] : gone) {
        std::lock_guard l(live->mutex);
        live->instance = wasm::Instance{};
    }
}

void IndicatorExecutor::set_app_handle(AppHandle handle) { impl_->app.set(std::move(handle)); }

// Sets the handle only if none is set yet and the offered one is not empty, whereas set_app_handle
// replaces whatever is there.
void IndicatorExecutor::offer_app_handle(const AppHandle& handle) {
    if (handle && !impl_->app.get()) impl_->app.set(handle);
}

// Entry point for a single run, also used by each task of run_parallel, so it may run on several
// threads at once.
std::expected<IndicatorSeriesResult, std::string> IndicatorExecutor::run_indicator(const IndicatorRunInput& input) {
    auto resolved = resolve_module_path(input.reference, options_.workspace_root);
    if (!resolved) return std::unexpected(resolved.error());
    // Copied because missing candles are replaced by an empty list, which lets the run functions
    // dereference the pointer without a test.
    IndicatorRunInput in = input;
    if (!in.candles) in.candles = std::make_shared<const std::vector<Candle>>();
    if (resolved->size() >= 8 && resolved->starts_with("native::")) return impl_->run_native(in, *resolved);
    return impl_->run_compiled(in, *resolved);
}

// Runs the inputs in the arena, whose size bounds the number of threads. Results stand at the same
// positions as their inputs, and each task writes only its own slot, so the vector needs no lock.
std::vector<std::expected<IndicatorSeriesResult, std::string>> IndicatorExecutor::run_parallel(
    const std::vector<IndicatorRunInput>& inputs) {
    // The slots need some value before the tasks fill them; "not run" is overwritten by the
    // outcome of each task.
    std::vector<std::expected<IndicatorSeriesResult, std::string>> out(inputs.size(),
                                                                         std::unexpected(std::string("not run")));
    impl_->arena->arena.execute([&] {
        tbb::parallel_for(std::size_t{0}, inputs.size(), [&](std::size_t i) { out[i] = run_indicator(inputs[i]); });
    });
    return out;
}

// Registering an instance id again on the same symbol and timeframe replaces its request, for
// example after a change of parameters, and moves it to the end of the list. Only a first
// registration is announced.
void IndicatorExecutor::register_indicator_instance(const std::string& symbol, const std::string& timeframe,
                                                    StrategyRequest request) {
    std::unique_lock lock(impl_->registry_mutex);
    auto& list = impl_->registry[fmt::format("{}::{}", symbol, timeframe)];
    // Copied because the request is moved into the list before the id is needed for the log.
    const std::string id = request.instance_id;
    const auto removed = std::erase_if(list, [&](const StrategyRequest& r) { return r.instance_id == id; });
    list.push_back(std::move(request));
    if (removed == 0)
        impl_->emit_log("indicator-log", "msg",
                        fmt::format("Indicator '{}' Initialized on {} {}", indicator_display_name(id), symbol, timeframe), id);
}

// Takes an instance out in a fixed order: first the registry, so that later batches no longer pick
// it up, then the live instance with its exit call, then its backtest runs, and last the message
// and the callback. An unknown id passes through without an error.
void IndicatorExecutor::unregister_indicator_instance(const std::string& symbol, const std::string& timeframe,
                                                      const std::string& instance_id) {
    {
        std::unique_lock lock(impl_->registry_mutex);
        if (auto it = impl_->registry.find(fmt::format("{}::{}", symbol, timeframe)); it != impl_->registry.end()) {
            std::erase_if(it->second, [&](const StrategyRequest& r) { return r.instance_id == instance_id; });
            if (it->second.empty()) impl_->registry.erase(it);
        }
    }
    std::shared_ptr<indicator_store::IndicatorLive> live;
    {
        std::unique_lock lock(impl_->instances_mutex);
        if (auto it = impl_->instances.find(instance_id); it != impl_->instances.end()) {
            live = it->second;
            impl_->instances.erase(it);
        }
    }
    // Called outside the cache lock: a run of the instance may still hold it.
    if (live) impl_->exit_live(*live);
    {
        std::unique_lock lock(impl_->backtest_mutex);
        std::erase_if(impl_->backtests, [&](const auto& kv) { return kv.first.find(instance_id) != std::string::npos; });
    }
    impl_->emit_log("indicator-log", "msg", fmt::format("Indicator '{}' Removed.", indicator_display_name(instance_id)),
                    instance_id);
    // Copied under the lock and called without it, so the callback may itself call set_symbol_left
    // or uses_symbol without a deadlock. It is told of each removal, even if other indicators of
    // the symbol remain; uses_symbol answers that question.
    std::function<void(const std::string&)> left;
    {
        std::lock_guard lock(impl_->spawn_mutex);
        left = impl_->symbol_left;
    }
    if (left) left(symbol);
}

namespace {

// Whether a "symbol::..." key belongs to the symbol whose store key is `key`.
bool keyed_to(std::string_view k, const std::string& key) {
    // Compares only the part before the first "::", so timeframe and reference play no role. The
    // caller must have normalized `key` already; a text without the separator belongs to no
    // symbol.
    const auto sep = k.find("::");
    return sep != std::string_view::npos && normalize_symbol_key(k.substr(0, sep)) == key;
}

// Moves the entries of `map` whose key belongs to the symbol into `out`.
template <class Map, class Out>
void take_keyed_to(Map& map, const std::string& key, Out& out) {
    for (auto it = map.begin(); it != map.end();) {
        if (!keyed_to(it->first, key)) {
            ++it;
            continue;
        }
        // The value is moved out before the erase, so the large series are freed when the caller's
        // vector goes, not while the map is locked.
        out.push_back(std::move(it->second));
        it = map.erase(it);
    }
}

}  // namespace

bool IndicatorExecutor::uses_symbol(const std::string& symbol) const {
    const std::string key = normalize_symbol_key(symbol);
    std::shared_lock lock(impl_->registry_mutex);
    // An empty list does not count as use: invalidate_module_caches can remove the last request of
    // a list and leave its key behind.
    for (const auto& [k, list] : impl_->registry)
        if (!list.empty() && keyed_to(k, key)) return true;
    return false;
}

// spawn_mutex guards the three replaceable functions, symbol_left, spawn and market_bodies. Their
// callers copy them under it and call the copy afterwards.
void IndicatorExecutor::set_symbol_left(std::function<void(const std::string& symbol)> left) {
    std::lock_guard lock(impl_->spawn_mutex);
    impl_->symbol_left = std::move(left);
}

// Drops the finished runs, folded candles and kept times of a symbol. Registered requests, live
// instances and backtest runs stay, so an indicator that runs again simply computes in full.
void IndicatorExecutor::forget_symbol(const std::string& symbol) {
    // Keys begin with the symbol as a run was given it, or as the store writes it.
    const std::string key = normalize_symbol_key(symbol);
    // What goes is freed outside the locks.
    std::vector<RunResultEntry> results;
    std::vector<indicator_store::AggEntry> folded;
    {
        std::unique_lock lock(impl_->results_mutex);
        take_keyed_to(impl_->results, key, results);
    }
    {
        std::unique_lock lock(impl_->agg_mutex);
        take_keyed_to(impl_->agg, key, folded);
    }
    indicators::detail::KeptTimes::instance().forget_symbols(
        [&key](std::string_view s) { return normalize_symbol_key(s) == key; });
}

// Returns a copy, so the caller can go through the list after the lock is released; an unknown
// pair gives an empty list.
std::vector<StrategyRequest> IndicatorExecutor::registered(const std::string& symbol, const std::string& timeframe) const {
    std::shared_lock lock(impl_->registry_mutex);
    auto it = impl_->registry.find(fmt::format("{}::{}", symbol, timeframe));
    return it == impl_->registry.end() ? std::vector<StrategyRequest>{} : it->second;
}

// Folds minute candles into a longer timeframe and keeps the outcome, so that a new minute costs
// one step instead of a full pass. The minute list must not be null or empty, as its first and
// last candles are read without a test; both callers check this. The result is a copy made under
// the lock.
std::vector<Candle> IndicatorExecutor::Impl::candles_for(const std::string& symbol, const std::string& timeframe,
                                                         const CandleList& m1, std::uint32_t minutes,
                                                         std::uint64_t revision) {
    const auto& s = *m1;
    const std::uint64_t n = s.size();
    std::unique_lock lock(agg_mutex);
    const std::string key = fmt::format("{}::{}", symbol, timeframe);
    auto it = agg.find(key);
    if (it == agg.end()) {
        auto& fresh = agg[key];
        fresh = AggEntry{aggregate_candles(s, minutes), n, s.front().time, revision};
        return fresh.candles;
    }
    auto& e = it->second;
    // The list is extended from the newest minute only while its history
    // starts where it did, is the same history and at most one minute was added.
    if (s.front().time == e.first_m1 && e.revision == revision && n <= e.m1_count + 1 && n >= e.m1_count) {
        const Candle& l = s.back();
        // For 5-minute candles a newest minute of 10:07 belongs to the bucket that starts at
        // 10:05. If the last stored candle is the one of 10:00, a new candle opens with the values
        // of this minute; if it is the one of 10:05, that candle is updated and keeps its open.
        const std::int64_t b = indicators::bucket_start_ms(l.time, minutes);
        if (e.candles.empty() || e.candles.back().time < b) {
            e.candles.push_back(Candle{b, l.open, l.high, l.low, l.close, l.volume});
        } else {
            // The bucket's volume is every completed minute plus the forming
            // one: re-summed from the minutes of the bucket, so folding the
            // same forming minute twice counts it once.
            auto& c = e.candles.back();
            if (l.high > c.high) c.high = l.high;
            if (l.low < c.low) c.low = l.low;
            c.close = l.close;
            double vol = 0;
            // Walks back from the newest minute to the start of the bucket. With volumes 3, 4 and
            // 2 at 10:05, 10:06 and 10:07 the candle gets 9, also when the minute of 10:07 is
            // folded again with an unchanged volume.
            for (auto r = s.rbegin(); r != s.rend() && r->time >= c.time; ++r) vol += r->volume;
            c.volume = vol;
        }
    } else {
        // Another start, another revision, a shorter list or a jump of more than one minute means
        // the stored candles may lack data or hold outdated data, so they are built anew.
        e.candles = aggregate_candles(s, minutes);
        e.first_m1 = s.front().time;
        e.revision = revision;
    }
    e.m1_count = n;
    return e.candles;
}

// Turns work items into incremental runs and pairs the successful results with their timeframe, in
// the order of the items. Failed runs are logged and left out, so the output can be shorter than
// the input.
std::vector<std::pair<std::string, IndicatorSeriesResult>> IndicatorExecutor::batch_indicator_work(
    const std::vector<WorkItem>& items, const std::string& symbol) {
    std::vector<IndicatorRunInput> inputs;
    // Items without candles are skipped, so positions in inputs and items can differ. If item 1 of
    // three is skipped, which holds 0 and 2, and outcome 1 is matched to item 2.
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        if (!it.candles || it.candles->empty()) continue;
        IndicatorRunInput in;
        in.reference = it.request.tbc_path;
        in.instance_id = it.request.instance_id;
        // Parameters that are not a JSON object are ignored, and the indicator runs with an empty
        // set of user parameters.
        if (it.request.parameters.is_object())
            for (auto& [k, v] : it.request.parameters.items()) in.parameters[k] = v;
        in.display = it.request.display_settings;
        in.symbol = symbol;
        in.timeframe = it.timeframe;
        in.candles = it.candles;
        in.history_revision = it.revision;
        in.incremental = true;
        inputs.push_back(std::move(in));
        which.push_back(i);
    }
    auto outcomes = run_parallel(inputs);
    std::vector<std::pair<std::string, IndicatorSeriesResult>> out;
    for (std::size_t j = 0; j < outcomes.size(); ++j) {
        const auto& item = items[which[j]];
        if (outcomes[j]) {
            out.emplace_back(item.timeframe, std::move(*outcomes[j]));
        } else {
            base::log::err("❌ ZadoRezar: Failed to update {}: {}", item.request.tbc_path, outcomes[j].error());
        }
    }
    return out;
}

namespace indicator_batch {
void spawn_strategy_updates(IndicatorExecutor::Impl& impl, const std::string& symbol) {
    std::function<void(const std::string&)> spawn;
    {
        // Copied under the lock and called after it, so the function can take its time or be
        // replaced meanwhile. An empty function means there are no strategies to update.
        std::lock_guard lock(impl.spawn_mutex);
        spawn = impl.spawn;
    }
    if (spawn) spawn(symbol);
}
}  // namespace indicator_batch

// Takes effect for instances created afterwards; create_instance reads the factory once while
// building, and an existing instance keeps the host functions it was linked with.
void IndicatorExecutor::set_market_bodies(
    std::function<wasm::HostBodyFactory(const wasm::HostContextHandle&)> bodies) {
    std::lock_guard lock(impl_->spawn_mutex);
    impl_->market_bodies = std::move(bodies);
}

void IndicatorExecutor::set_strategy_updates(std::function<void(const std::string& symbol)> spawn) {
    std::lock_guard lock(impl_->spawn_mutex);
    impl_->spawn = std::move(spawn);
}

// A timeframe of one minute, or one that cannot be read, gives the minute candles back as they are
// and leaves the store alone. Missing candles give an empty list.
std::vector<Candle> IndicatorExecutor::aggregated_candles(const std::string& symbol, const std::string& timeframe,
                                                          const CandleList& m1, std::uint64_t revision) {
    if (!m1 || m1->empty()) return {};
    const auto minutes = timeframe_to_minutes(timeframe);
    if (!minutes || *minutes == 1) return *m1;
    return impl_->candles_for(symbol, timeframe, m1, *minutes, revision);
}

// Works in stages: collect the requests of the symbol by timeframe, fold the candles each
// timeframe needs, run the indicators, emit the results, then start the strategies. Strategies
// come last so that the indicator results of this update are already stored when they begin.
void IndicatorExecutor::emit_indicator_batch(const std::string& symbol) {
    std::map<std::string, std::vector<StrategyRequest>> groups;
    {
        std::shared_lock lock(impl_->registry_mutex);
        for (const auto& [key, list] : impl_->registry) {
            const auto sep = key.find("::");
            // The symbol must match the key's first part exactly, including case. For "EURUSD::5m"
            // the separator is at 6 and the rest is "5m"; anything after a further "::" is cut
            // off, so such keys join the group of their timeframe.
            if (sep == std::string::npos || key.compare(0, sep, symbol) != 0 || sep != symbol.size()) continue;
            const auto rest = key.substr(sep + 2);
            const auto next = rest.find("::");
            auto& g = groups[next == std::string::npos ? rest : rest.substr(0, next)];
            // The requests are copied, so the registry lock is free again before any indicator
            // runs and instances can be registered in the meantime.
            g.insert(g.end(), list.begin(), list.end());
        }
    }
    // Without indicators there is nothing to wait for, but strategies may still depend on the
    // symbol and are started right away.
    if (groups.empty()) {
        indicator_batch::spawn_strategy_updates(*impl_, symbol);
        return;
    }
    auto [snap, revision] = candles_.held(symbol);
    if (!snap || snap->empty()) return;
    std::vector<WorkItem> items;
    for (const auto& [tf, list] : groups) {
        const auto minutes = timeframe_to_minutes(tf);
        // The requests of a timeframe share one candle list through the pointer. For one minute,
        // or an unreadable timeframe, this is the snapshot itself, without a copy.
        CandleList tf_candles = snap;
        if (minutes && *minutes != 1)
            tf_candles = std::make_shared<const std::vector<Candle>>(impl_->candles_for(symbol, tf, snap, *minutes, revision));
        for (const auto& r : list) items.push_back(WorkItem{tf, r, tf_candles, revision});
    }
    auto results = batch_indicator_work(items, symbol);
    std::map<std::string, std::vector<IndicatorSeriesResult>> by_tf;
    for (auto& [tf, r] : results) by_tf[tf].push_back(std::move(r));
    // Without an application handle the JSON is not built at all; the runs above have still
    // brought the stored series up to date.
    if (impl_->app.get()) {
        for (const auto& [tf, list] : by_tf) {
            // Objects of nlohmann's default kind keep their keys sorted, at
            // every depth, which is the order the interface reads.
            nlohmann::json indicators = nlohmann::json::array();
            for (const auto& r : list) indicators.push_back(nlohmann::json::parse(records::write_json(r)));
            nlohmann::json payload{{"symbol", symbol}, {"timeframe", tf}, {"indicators", std::move(indicators)}};
            impl_->emit("indicator-batch", records::json::write_json_value(payload));
        }
    }
    indicator_batch::spawn_strategy_updates(*impl_, symbol);
}

// Follows a cut of the candle history: `kept` candles remain and the first of them starts at
// new_first_ts. run_native compares count and first time with the candles it is given, so without
// this adjustment the next update could not continue from the stored series. The symbol is matched
// without regard to case.
void IndicatorExecutor::sync_indicator_cache(const std::string& symbol, std::uint64_t kept, std::int64_t new_first_ts) {
    std::unique_lock lock(impl_->results_mutex);
    const std::string prefix = base::upper_ascii(symbol) + "::";
    for (auto& [key, e] : impl_->results) {
        if (!base::upper_ascii(key).starts_with(prefix)) continue;
        // Entries that already fit the shortened history are left alone. One that is short enough
        // but starts elsewhere only gets the new first time.
        if (!(e.count > kept || e.first_time != new_first_ts)) continue;
        if (e.count > kept) {
            // The surplus is dropped from the front, where the oldest bars are: count 1000 with
            // 800 kept removes 200 values from each series.
            const auto d = static_cast<std::size_t>(e.count - kept);
            // A first series that is part of the list stays shared with it.
            const bool shared = e.all && e.primary && !e.all->empty() && e.primary.get() == &e.all->front();
            if (e.all) e.all = indicators::make_series_list(indicator_store::drop_front_each(*e.all, d));
            // A pointer into the list has to be set anew on the shortened list; the old one would
            // keep the uncut list in memory and show values that no longer line up with it. A
            // separate first series is cut by the same number.
            if (shared) e.primary = SharedValues(e.all, &e.all->front());
            else if (e.primary) e.primary = std::make_shared<const SeriesValues>(indicator_store::drop_front(*e.primary, d));
            e.count = kept;
        }
        e.first_time = new_first_ts;
        base::log::out("🧹 [Executor Pruner] Synchronized indicator cache for {} (count={}, first_ts={})", key, kept,
                   new_first_ts);
    }
}

// Keeps the newest `kept` folded candles for each timeframe of the symbol: with 1200 stored and
// 1000 kept, the first 200 go. The symbol is matched without regard to case.
void IndicatorExecutor::trim_aggregated_candle_cache(const std::string& symbol, std::uint64_t kept) {
    std::unique_lock lock(impl_->agg_mutex);
    const std::string prefix = base::upper_ascii(symbol) + "::";
    for (auto& [key, e] : impl_->agg) {
        if (!base::upper_ascii(key).starts_with(prefix) || e.candles.size() <= kept) continue;
        const auto removed = e.candles.size() - kept;
        e.candles.erase(e.candles.begin(), e.candles.begin() + static_cast<std::ptrdiff_t>(removed));
        // The count is unsigned, so it is held at 0 instead of wrapping round to a huge number.
        e.m1_count = e.m1_count > removed ? e.m1_count - removed : 0;
    }
}

void IndicatorExecutor::emit_history_pruned(const std::string& symbol, std::int64_t new_first_ts) {
    // The ordered kind writes the fields in the order given here, symbol first.
    nlohmann::ordered_json payload{{"symbol", symbol}, {"new_first_ts", new_first_ts}};
    impl_->emit("history_pruned", payload.dump());
}

// Empties the stores one after the other, each under its own lock and never two at once, so a run
// in between can see some cleared and others not. Opened modules and backtest runs are kept.
// on_clear is called last, with no lock held.
void IndicatorExecutor::clear_executor_caches() {
    candles_.clear();
    symbols_.clear();
    { std::unique_lock l(impl_->agg_mutex); impl_->agg.clear(); }
    { std::unique_lock l(impl_->results_mutex); impl_->results.clear(); }
    { std::unique_lock l(impl_->extraction_mutex); impl_->extraction.clear(); }
    { std::unique_lock l(impl_->registry_mutex); impl_->registry.clear(); }
    std::unordered_map<std::string, std::shared_ptr<indicator_store::IndicatorLive>> gone;
    {
        std::unique_lock l(impl_->instances_mutex);
        gone.swap(impl_->instances);
    }
    gone.clear();  // dropped without exit; a run holding one keeps its own reference
    if (options_.on_clear) options_.on_clear();
}

// Forgets an opened module and the results computed with it, so the next run reads the file again.
// The locks are taken in the order tbc, results, registry; code that needs more than one of them
// must keep to it. A reference that cannot be resolved is used as written.
void IndicatorExecutor::invalidate_module_caches(std::string_view reference) {
    std::unique_lock tl(impl_->tbc_mutex);
    std::unique_lock rl(impl_->results_mutex);
    auto resolved = resolve_module_path(reference, options_.workspace_root);
    const std::string r = resolved ? *resolved : std::string(reference);
    // Built-in indicators have no module file, so nothing stored for them can be out of date.
    if (r.size() > 7 && r.starts_with("native::")) return;
    impl_->tbc.erase(r);
    // Result keys have the module in the middle, after symbol and timeframe, so it is searched for
    // anywhere in the key and not as a prefix.
    std::erase_if(impl_->results, [&](const auto& kv) { return kv.first.find(r) != std::string::npos; });
    std::error_code ec;
    (void)std::filesystem::status(r, ec);
    // The error is also set when the file does not exist. The requests for a module that is gone
    // are dropped, while a file that was merely replaced keeps its registered indicators. Both
    // sides are compared as resolved paths, since one module can be referred to in several
    // spellings.
    if (ec) {
        std::unique_lock gl(impl_->registry_mutex);
        for (auto& [key, list] : impl_->registry)
            std::erase_if(list, [&](const StrategyRequest& q) {
                auto p = resolve_module_path(q.tbc_path, options_.workspace_root);
                return (p ? *p : q.tbc_path) == r;
            });
    }
}

// The copy shares its series with the store. While a caller holds it, the next incremental run is
// no longer the sole owner and must copy the series instead of growing them in place.
std::optional<RunResultEntry> IndicatorExecutor::run_result(const std::string& key) const {
    std::shared_lock lock(impl_->results_mutex);
    auto it = impl_->results.find(key);
    if (it == impl_->results.end()) return std::nullopt;
    return it->second;
}

// Shows the folded candles as last stored, without folding newer minutes in; nothing stored gives
// nullopt, which differs from an empty list.
std::optional<std::vector<Candle>> IndicatorExecutor::aggregated(const std::string& symbol, const std::string& timeframe) const {
    std::shared_lock lock(impl_->agg_mutex);
    auto it = impl_->agg.find(fmt::format("{}::{}", symbol, timeframe));
    if (it == impl_->agg.end()) return std::nullopt;
    return it->second.candles;
}

bool IndicatorExecutor::has_instance(const std::string& key) const {
    std::shared_lock lock(impl_->instances_mutex);
    return impl_->instances.contains(key);
}

std::size_t IndicatorExecutor::instance_count() const {
    std::shared_lock lock(impl_->instances_mutex);
    return impl_->instances.size();
}

}  // namespace zz::executor
