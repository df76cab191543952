// The strategy engine of the application: the executor over the process-wide
// candle store and symbol registry, the compile command beside it, and the
// engine task the setup step starts.
#include "zuzorir/application.hpp"
#include "zuzorir/chart_wiring.hpp"

#include "account/manager/symbol_registry.hpp"
#include "data/paths/user_dirs.hpp"
#include "data/paths/workspace.hpp"
#include "dsl/rustengine/compile_commands.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/service/engine_commands.hpp"

namespace zz::app {
namespace {

// Host function bodies that reach another executor: each call holds it alive
// and does nothing once it is gone, so no instance keeps the other executor
// (and, through it, its own) alive.
template <class T>
wasm::HostBodyFactory guarded(std::weak_ptr<T> owner, wasm::HostBodyFactory bodies) {
    if (!bodies) return {};
    return [owner = std::move(owner), bodies = std::move(bodies)](wasm::ModuleRole role,
                                                                  std::string_view name) -> wasm::HostCallback {
        auto cb = bodies(role, name);
        if (!cb) return {};
        return [owner, cb = std::move(cb)](wasm::Caller& c, std::span<const wasm::Value> a, std::span<wasm::Value> r) {
            if (auto alive = owner.lock()) cb(c, a, r);
        };
    };
}

}  // namespace

std::function<void(const std::string&)> module_cache_invalidator(std::weak_ptr<engine::EngineHandle> engine,
                                                                 std::weak_ptr<executor::IndicatorExecutor> indicators) {
    return [engine = std::move(engine), indicators = std::move(indicators)](const std::string& path) {
        if (auto h = engine.lock()) h->invalidate_module_caches(path);
        if (auto i = indicators.lock()) i->invalidate_module_caches(path);
    };
}

bool register_engine_area(commands::Dispatcher& d, const std::shared_ptr<AppState>& state) {
    engine::EngineServiceOptions options;
    options.workspace_root = [] { return data::get_workspace_root(); };
    // The registry lives for the process; the engine keeps a reference.
    static const auto symbols = market::process_symbol_registry();
    std::weak_ptr<executor::IndicatorExecutor> indicators = state->lock()->indicators;
    if (!indicators.expired()) {
        // A symbol's update runs its indicator batch first, which starts the
        // symbol's strategies when it ends; strategies fold their candles
        // through the same store the indicator runs keep.
        options.engine.symbol_update = [indicators](const std::string& symbol) {
            if (auto i = indicators.lock()) i->emit_indicator_batch(symbol);
        };
        options.engine.fold = [indicators](const std::string& symbol, const std::string& timeframe,
                                           const executor::CandleList& m1, std::uint64_t revision) {
            if (auto i = indicators.lock()) return i->aggregated_candles(symbol, timeframe, m1, revision);
            return executor::aggregate_candles(*m1, executor::timeframe_to_minutes(timeframe).value_or(1));
        };
        // A strategy's sub-indicator functions are the indicator executor's.
        options.engine.sub_indicator_bodies = [indicators](const wasm::HostContextHandle& ctx) -> wasm::HostBodyFactory {
            auto i = indicators.lock();
            if (!i) return {};
            return guarded(indicators, executor::make_indicator_bridge_bodies(*i, ctx, wasm::ModuleRole::Strategy));
        };
        options.engine.bridge_bars = executor::set_strategy_bridge_bars;
    }
    // A strategy stopped on a symbol no chart shows lets its candles go.
    options.engine.symbol_left = [weak = std::weak_ptr<AppState>(state)](const std::string& symbol) {
        if (auto st = weak.lock()) release_unused_symbol(*st, symbol);
    };
    auto handle = std::make_shared<engine::EngineHandle>(std::move(options), executor::process_m1_cache(), *symbols);

    rustengine::CompileEnvironment env;
    env.workspace_root = []() -> std::expected<std::string, std::string> {
        auto root = data::get_workspace_root();
        if (!root) return std::unexpected(root.error());
        return data::path_text(*root);
    };
    std::weak_ptr<engine::EngineHandle> weak = handle;
    if (auto i = indicators.lock()) {
        i->set_strategy_updates([weak](const std::string& symbol) {
            if (auto h = weak.lock()) h->executor().spawn_strategy_updates(symbol);
        });
        // An indicator's market, symbol and environment functions are the engine's.
        i->set_market_bodies([weak](const wasm::HostContextHandle& ctx) -> wasm::HostBodyFactory {
            auto h = weak.lock();
            if (!h) return {};
            return guarded(weak, h->executor().market_host_bodies(ctx));
        });
    }
    env.invalidate_module_caches = module_cache_invalidator(weak, indicators);
    auto context = std::make_shared<rustengine::CompileCommandContext>(rustengine::CompileCommandContext{
        rustengine::RustCompiler{rustengine::ToolchainInfo{std::nullopt, rustengine::EmbeddedToolchain{}},
                                 dsl::Lexer{}, rustengine::ContainerKeys{}},
        std::move(env), {}, [] { return rustengine::RustCompiler::create(); }});
    // A compilation rewrites modules that runs and readers use: it waits for
    // them and they wait for it.
    context->run_exclusive = [weak](std::function<void()> body) {
        auto h = weak.lock();
        if (!h) return;
        h->gate().write([body = std::move(body)](engine::ServiceGate::Pass) { body(); });
    };
    handle->compile_context = context;
    state->lock()->engine = handle;
    const bool compile_ok = rustengine::register_compile_commands(d, context);
    const bool engine_ok = engine::register_engine_commands(d, handle);
    return compile_ok && engine_ok;
}

void start_engine_task(const AppStateMembers& members, const AppHandle& app) {
    // The task waits for the engine on its own, not under the AppState lock.
    if (members.engine) engine::engine_background_task(members.engine, app);
}

}  // namespace zz::app
