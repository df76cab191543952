#include "tester/commands.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <thread>

#include "records/json/core.hpp"
#include "runtime/runtime.hpp"
#include "tester/strategy_pass.hpp"
#include "base/log.hpp"

namespace zz::tester {

namespace {

using commands::CallArgs;
using commands::CommandResult;
using Done = std::function<void(CommandResult)>;

void out_line(const std::string& text) { base::log::out(text); }

}  // namespace

bool register_tester_commands(commands::Dispatcher& d, std::shared_ptr<const TesterContext> ctx) {
    bool ok = d.bind_async("run_backtest", [ctx](CallArgs a, Done done) {
        auto config = records::from_json_value<records::BacktestConfig>(a.as<nlohmann::json>("config"));
        if (!config)
            return done(commands::fail(
                fmt::format("invalid args `config` for command `run_backtest`: {}", config.error())));
        std::string code = a.text("strategy_code");
        // Events go back to whoever asked (a window, or the script runner).
        auto run_ctx = std::make_shared<TesterContext>(*ctx);
        if (AppHandle caller = a.app()) run_ctx->app = [caller] { return caller; };
        // A run lasts as long as the interface keeps acknowledging: it gets a
        // thread of its own rather than a worker of a shared pool, and stays
        // counted so quitting waits for it.
        runtime::detail::task_started();
        std::thread([run_ctx, config = std::move(*config), code = std::move(code), done = std::move(done)]() mutable {
            auto r = run_backtest(config, code, *run_ctx);
            if (r) done(std::move(*r));
            else done(std::unexpected(r.error().to_json()));
            runtime::detail::task_finished();
        }).detach();
    });
    ok = d.bind_async("cancel_backtest", [](CallArgs a, Done done) {
        const std::string& id = a.text("backtest_id");
        out_line(fmt::format("🛑 [Tester Backend] STOP RECEIVED for ID: {}", id));
        // Flags only: the replay, which may be inside a module's call with
        // the run's lock held, reads them without waiting for the command.
        if (auto run = backtest_registry().find(id)) {
            run->stop_calls->store(true);
            run->stop_requested.store(true);
            run->running.store(false);
        }
        if (auto purged = purge_backtest_state(id); !purged)
            out_line(fmt::format("⚠️ [Tester Backend] Nothing purged: {}", purged.error()));
        done(commands::ok_json(true));
    }) && ok;
    ok = d.bind_async("request_more_ticks", [](CallArgs a, Done done) {
        const std::string& id = a.text("id");
        out_line(fmt::format("📡 [BacktestEngine] REQUEST_BATCH RECEIVED for ID: {}", id));
        auto run = backtest_registry().find(id);
        if (run) run->waiting_for_batch.store(false);
        done(commands::ok_json(run != nullptr));
    }) && ok;
    ok = d.bind_async("get_active_backtest", [](CallArgs, Done done) {
        auto run = backtest_registry().first_running();
        if (!run) return done(commands::ok_json(nullptr));
        // What a run was started with never changes: read without its lock.
        done(commands::ok_json(nlohmann::json{{"backtest_id", run->id},
                                              {"config", records::to_json_value(run->config)},
                                              {"start_time", rfc3339(run->started)}}));
    }) && ok;
    return ok;
}

}  // namespace zz::tester
