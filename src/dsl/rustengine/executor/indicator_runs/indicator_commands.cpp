/*
 * Binds four commands to one shared indicator executor: two change which instances are registered
 * on a chart, two run indicators and return their results as JSON. Every handler first offers the
 * app handle to the executor and then turns the call's arguments into the executor's own types.
 * Both run commands take their bars from chart_candles and pass the shared list and its revision
 * on in an IndicatorRunInput. In a batch, a malformed request or missing candles fails the whole
 * command, while a run that fails only fills its own place in the answer.
 */
#include "dsl/rustengine/executor/indicator_runs/indicator_commands.hpp"

#include "records/indicator_requests.hpp"
#include "records/json/core.hpp"
#include "records/json/forms.hpp"

namespace zz::executor {

namespace {

using commands::CallArgs;
using commands::CommandResult;

// Anything but an object, null included, gives an empty set instead of an error.
UserParams to_params(const nlohmann::json& object) {
    UserParams out;
    if (object.is_object())
        for (auto& [k, v] : object.items()) out[k] = v;
    return out;
}

template <class R>
UserParams to_params(const std::unordered_map<std::string, R>& map) {
    UserParams out;
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

// The candles of one symbol and timeframe: the stored minutes as they are,
// or aggregated once for the whole command, with their history's revision.
std::expected<M1Cache::Held, std::string> chart_candles(IndicatorExecutor& ex, const std::string& symbol,
                                                        const std::string& timeframe) {
    if (auto held = ex.m1().held(symbol); held.candles) {
        // A timeframe that cannot be read counts as one minute. For that case the held list itself
        // is handed on, shared and not copied.
        const auto minutes = timeframe_to_minutes(timeframe).value_or(1);
        if (minutes <= 1) return held;
        // The folded bars keep the revision of the minutes they were made from, so a later run can
        // still tell whether that history was replaced.
        return M1Cache::Held{std::make_shared<const std::vector<Candle>>(aggregate_candles(*held.candles, minutes)),
                             held.revision};
    }
    auto agg = ex.m1().aggregate_for_timeframe(symbol, timeframe);
    if (!agg) return std::unexpected(agg.error());
    // With no held list there is no revision to pass on, and 0 stands in its place.
    return M1Cache::Held{std::make_shared<const std::vector<Candle>>(std::move(*agg)), 0};
}

}  // namespace

// Each handler holds its own share of the executor, which therefore lives at least as long as the
// bindings. A failed bind does not stop the following ones; the result is true only if all four
// succeeded.
bool register_indicator_commands(commands::Dispatcher& d, std::shared_ptr<IndicatorExecutor> ex) {
    bool ok = true;
    ok &= d.bind("dsl_register_indicator", [ex](const CallArgs& a) -> CommandResult {
        ex->offer_app_handle(a.app());
        auto request = records::from_json_value<records::StrategyRequest>(a.as<nlohmann::json>("request"));
        if (!request) return commands::fail(request.error());
        // A module that may be compiled later can be registered before it
        // exists; one outside the product folder never runs, so it is refused
        // now rather than failing on every candle update.
        if (auto resolved = resolve_module_path(request->tbc_path, ex->workspace_root());
            !resolved && !resolved.error().starts_with("TBC file not found"))
            return commands::fail(resolved.error());
        StrategyRequest r;
        r.tbc_path = request->tbc_path;
        r.instance_id = request->instance_id;
        // Starts as an empty object so that a request without parameters registers an object and
        // not null.
        r.parameters = nlohmann::json::object();
        for (const auto& [k, v] : request->parameters) r.parameters[k] = v;
        r.display_settings = request->display_settings;
        ex->register_indicator_instance(a.text("symbol"), a.text("timeframe"), std::move(r));
        return commands::ok_json(nullptr);
    });
    ok &= d.bind("dsl_unregister_indicator", [ex](const CallArgs& a) -> CommandResult {
        ex->offer_app_handle(a.app());
        ex->unregister_indicator_instance(a.text("symbol"), a.text("timeframe"), a.text("instanceId"));
        return commands::ok_json(nullptr);
    });
    ok &= d.bind("execute_indicator_with_params", [ex](const CallArgs& a) -> CommandResult {
        ex->offer_app_handle(a.app());
        const std::string& symbol = a.text("symbol");
        const std::string& timeframe = a.text("timeframe");
        auto candles = chart_candles(*ex, symbol, timeframe);
        if (!candles) return commands::fail(candles.error());
        IndicatorRunInput in;
        in.reference = a.text("tbcPath");
        in.instance_id = a.text("instanceId");
        in.parameters = to_params(a.as<nlohmann::json>("userParameters"));
        // Left unset when the argument is absent, which makes a compiled run use the module's own
        // display settings.
        if (a.has("userDisplaySettings")) in.display = a.as<nlohmann::json>("userDisplaySettings");
        in.symbol = symbol;
        in.timeframe = timeframe;
        in.candles = candles->candles;
        in.history_revision = candles->revision;
        if (a.has("limitCount")) in.limit = a.as<std::uint64_t>("limitCount");
        auto r = ex->run_indicator(in);
        if (!r) return commands::fail(r.error());
        return records::write_json(*r);
    });
    ok &= d.bind("batch_execute_indicators", [ex](const CallArgs& a) -> CommandResult {
        ex->offer_app_handle(a.app());
        std::vector<records::BatchIndicatorRequest> list;
        // All requests are read before any candles are fetched or anything runs, so one malformed
        // entry ends the batch with no run started.
        for (const auto& e : a.as<nlohmann::json>("requests")) {
            auto q = records::from_json_value<records::BatchIndicatorRequest>(e);
            if (!q) return commands::fail(q.error());
            list.push_back(std::move(*q));
        }
        const auto* requests = &list;
        const std::string& symbol = a.text("symbol");
        const std::string& timeframe = a.text("timeframe");
        auto candles = chart_candles(*ex, symbol, timeframe);
        if (!candles) return commands::fail(candles.error());
        std::vector<IndicatorRunInput> inputs;
        for (const auto& q : *requests) {
            IndicatorRunInput in;
            // An unresolvable reference is passed on as it is: the run then
            // fails with its own text, in this request's slot only.
            auto resolved = resolve_module_path(q.tbc_path, ex->workspace_root());
            in.reference = resolved ? *resolved : q.tbc_path;
            in.instance_id = q.instance_id;
            in.parameters = to_params(q.parameters);
            in.display = q.display_settings;
            in.symbol = symbol;
            in.timeframe = timeframe;
            // Every input shares the same list of candles, so a large batch costs one fold and no
            // copies of the bars.
            in.candles = candles->candles;
            in.history_revision = candles->revision;
            if (a.has("limitCount")) in.limit = a.as<std::uint64_t>("limitCount");
            inputs.push_back(std::move(in));
        }
        auto outcomes = ex->run_parallel(inputs);
        std::string out = "[";
        // The array is put together as text, one object with a single key for each outcome, for
        // example an Ok result followed by an Err text. Error texts are escaped to keep the JSON
        // valid, and an empty batch gives an empty array.
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (i) out += ',';
            if (outcomes[i]) {
                out += "{\"Ok\":";
                out += records::write_json(*outcomes[i]);
            } else {
                out += "{\"Err\":";
                records::json::append_escaped(out, outcomes[i].error());
            }
            out += '}';
        }
        out += ']';
        return out;
    });
    return ok;
}

}  // namespace zz::executor
