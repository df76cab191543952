// The strategy engine of the application: the executor over the process-wide
// candle store and symbol registry, the compile command beside it, and the
// engine task the setup step starts.
#include "zuzorir/application.hpp"

#include "account/manager/symbol_registry.hpp"
#include "data/paths/user_dirs.hpp"
#include "data/paths/workspace.hpp"
#include "dsl/rustengine/compile_commands.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/service/engine_commands.hpp"

namespace zz::app {

bool register_engine_area(commands::Dispatcher& d, const std::shared_ptr<AppState>& state) {
    engine::EngineServiceOptions options;
    options.workspace_root = [] { return data::get_workspace_root(); };
    // The registry lives for the process; the engine keeps a reference.
    static const auto symbols = market::process_symbol_registry();
    auto handle = std::make_shared<engine::EngineHandle>(std::move(options), executor::process_m1_cache(), *symbols);

    rustengine::CompileEnvironment env;
    env.workspace_root = []() -> std::expected<std::string, std::string> {
        auto root = data::get_workspace_root();
        if (!root) return std::unexpected(root.error());
        return data::path_text(*root);
    };
    std::weak_ptr<engine::EngineHandle> weak = handle;
    std::weak_ptr<executor::IndicatorExecutor> indicators = state->lock()->indicators;
    env.invalidate_module_caches = [weak, indicators](const std::string& path) {
        if (auto h = weak.lock()) h->invalidate_module_caches(path);
        if (auto i = indicators.lock()) i->invalidate_module_caches(path);
    };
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
