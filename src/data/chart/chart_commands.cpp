/*
 * Binds four loader commands to a dispatcher. Each handler is wrapped by `blocking`, which moves
 * the work to the blocking pool and passes the result to the `done` callback from there. The
 * handlers share one context and pick their loader by the "instanceId" argument.
 */
#include "data/chart/chart_commands.hpp"

#include "commands/record_checks.hpp"
#include "records/json/forms.hpp"
#include "runtime/runtime.hpp"

namespace zz::chart {
namespace {

using commands::CallArgs;
using commands::CommandResult;

// Only an error becomes a failure; a false value is still a successful answer, sent as JSON false.
CommandResult answer(const std::expected<bool, std::string>& r) {
    if (!r) return commands::fail(r.error());
    return commands::ok_json(*r);
}

// The bodies wait (symbol sync, network, files): they run on the blocking pool.
commands::AsyncBody blocking(std::function<CommandResult(const CallArgs&)> body) {
    // The body is copied into each task because the wrapper can be called again, while arguments
    // and callback are moved in so that they outlive this call.
    return [body = std::move(body)](CallArgs a, std::function<void(CommandResult)> done) {
        runtime::post_blocking([body, a = std::move(a), done = std::move(done)] { done(body(a)); });
    };
}

}  // namespace

bool register_chart_commands(commands::Dispatcher& d, std::shared_ptr<const ChartContext> ctx) {
    // Each handler captures its own copy of the shared pointer, keeping the context alive as long
    // as the handler.
    bool ok = d.bind_async("rust_chart_data_lazy_loader_create", blocking([ctx](const CallArgs& a) {
        auto config = records::from_json_value<LazyLoadConfig>(a.as<nlohmann::json>("config"));
        if (!config) return commands::fail(config.error());
        return answer(create_lazy_loader(ctx, a.text("instanceId"), *config, a.app()));
    }));
    // The call stands left of `&& ok`, so it runs even after an earlier failure, and one false
    // makes the final result false.
    ok = d.set_record_check("rust_chart_data_lazy_loader_create", "config", commands::record_checks::lazy_load_config) && ok;
    ok = d.bind_async("rust_chart_data_lazy_loader_execute_request", blocking([ctx](const CallArgs& a) {
        auto loader = ctx->host->find_loader(a.text("instanceId"));
        if (!loader) return commands::fail("Loader instance not found");
        auto r = fetch_chart_history(a.text("dataType"), loader, a.as<std::int64_t>("fromMs"),
                                     a.as<std::int64_t>("toMs"), a.as<std::uint32_t>("count"), false);
        if (!r) return commands::fail(r.error());
        // The reply just confirms success; the fetch's own result value is not passed on.
        return commands::ok_json(true);
    })) && ok;
    ok = d.bind_async("rust_chart_data_lazy_loader_sync_state", blocking([ctx](const CallArgs& a) {
        return answer(sync_lazy_loader(*ctx->host, a.text("instanceId"), a.opt_text("symbol"), a.opt_text("interval")));
    })) && ok;
    ok = d.bind_async("rust_chart_data_lazy_loader_cleanup", blocking([ctx](const CallArgs& a) {
        return answer(cleanup_lazy_loader(*ctx->host, a.text("instanceId")));
    })) && ok;
    return ok;
}

}  // namespace zz::chart
