// One run of a strategy over a candle window: the live instance's init and
// tick, and the update built from the series its internal indicators left in
// the state grid.
#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/executor/engine/engine_internal.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "dsl/rustengine/executor/runtime/module_abi.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"
#include "records/indicator_requests.hpp"
#include "base/log.hpp"

namespace zz::executor {

// The count in the text is the limit kFailedCallsToStop, not the live counter, so the text keeps
// naming the same number when further calls fail after the limit was reached.
std::string failed_calls_stop_text(std::string_view last_failure) {
    return fmt::format("The strategy was stopped: its last {} calls all failed. The last failure: {}",
                       kFailedCallsToStop, last_failure);
}

namespace {

// A failed call of the module, counted: the text of the call's failure, or
// once they have failed kFailedCallsToStop times in a row, the reason the
// strategy is stopped.
std::string counted_failure(ExecutorEngine::Live& live, std::string text) {
    // The failure is counted before the comparison, so the call that brings the row up to the
    // limit already answers with the stop text, and so does each later one. The counter goes back
    // to zero only where run_strategy has a tick that succeeded; an init that succeeds does not
    // reset it.
    if (++live.failed_in_row >= kFailedCallsToStop) return failed_calls_stop_text(text);
    return text;
}

}  // namespace

// Runs the instance over `candles`, which the caller must keep alive and unchanged until this
// returns. `revision` names the history the bars come from; it is compared with the one of the
// last completed run to decide between resuming and starting over. Only failed calls of init and
// tick are counted towards stopping the strategy; the other errors are just returned.
std::expected<nlohmann::ordered_json, std::string> ExecutorEngine::run_strategy(const std::string& symbol,
                                                                                const std::string& timeframe,
                                                                                const StrategyRequest& request,
                                                                                std::span<const Candle> candles,
                                                                                std::uint64_t revision) {
    const auto started = options_.now();
    auto resolved = resolve_strategy(symbol, timeframe, request);
    if (!resolved) return std::unexpected(resolved.error());
    const auto& meta = resolved->loaded->metadata;
    auto& live = resolved->live;

    // Held until the function returns, so the choice to resume, the memory writes, the calls and
    // the bookkeeping all belong to one run of this instance. `resolved` is declared earlier and
    // therefore outlives the lock.
    const auto lock = live->lock();
    // Checked only once the lock is held, because the instance can be removed between being
    // resolved and being locked.
    if (live->ended) return std::unexpected(fmt::format("Strategy '{}' was removed", display_name(request.instance_id)));
    {
        // The context's mutex is held for these two writes alone and released before the module is
        // called, so a host function that locks it during init or tick does not wait for this run.
        std::lock_guard c(live->context->mutex);
        live->context->symbol = symbol;
        live->context->timeframe = timeframe;
    }
    // Looked up before any guest memory is touched, since the tick needs the symbol's point and
    // digits. An unknown symbol thus leaves the instance as it was.
    auto sym = symbols_.get(symbol);
    if (!sym) return std::unexpected(fmt::format("⚠️ CRITICAL: Missing symbol metadata for '{}'.", symbol));

    const std::uint64_t n = candles.size();
    const std::int64_t first = n ? candles.front().time : 0;
    // Resume near the last bar while the history only grew at its end;
    // otherwise (cold start, new module, history replaced or pruned) start over.
    const bool resume = live->initialized && live->bar_count > 0 && live->first_bar_time == first &&
                        live->history_revision == revision && n >= live->bar_count &&
                        n <= live->bar_count + detail::kResumeWindow;
    // The last bar of the previous run is done again because it may still have been forming. With
    // 500 bars then and 503 now, k is 499: that bar and the three new ones are written. Resuming
    // requires bar_count above 0, so k is never negative; with exactly one earlier bar k is 0
    // although init is skipped.
    const std::int32_t k = resume ? static_cast<std::int32_t>(live->bar_count - 1) : 0;

    auto& inst = live->instance;
    // The store stays entered for the whole run: init, the candle writes, tick
    // and the reads of the results.
    const auto in_store = inst.enter();
    // init runs again for every run that cannot resume, not just for the first one. The
    // `initialized` flag only decides here whether a cold start is logged.
    if (!resume) {
        if (!live->initialized) base::log::out("🚀 [Strategy] [Lifecycle] Cold Start Detected. Initializing Instance...");
        if (!inst.has_function("init")) return std::unexpected("WASM Export 'init' not found");
        std::vector<nlohmann::json> values;
        values.reserve(meta.parameters.size());
        for (const auto& p : meta.parameters) {
            // Parameters that are not an object give the end iterator, so each declared parameter
            // then takes its default. A name that is present is used with whatever value it has,
            // and names the module does not declare are ignored.
            auto it = request.parameters.is_object() ? request.parameters.find(p.name) : request.parameters.end();
            values.push_back(it != request.parameters.end() ? *it : detail::default_json(p.default_value));
        }
        std::vector<wasm::abi::StrategyParam> params;
        // Each entry points into `values`, so that vector has to be complete before this loop and
        // must not grow or go away while `params` is in use. The order is that of the module's
        // declared parameters.
        for (std::size_t i = 0; i < meta.parameters.size(); ++i)
            params.push_back({static_cast<wasm::abi::ParamType>(meta.parameters[i].param_type), &values[i]});
        auto args = wasm::abi::strategy_init_arguments(inst, n, live->grid_size, params);
        if (!args) return std::unexpected(args.error());
        if (auto r = inst.call("init", *args); !r)
            return std::unexpected(counted_failure(*live, fmt::format("WASM Init Call Error: {}", r.error())));
        // Set only after init came back without an error, so an instance whose first init failed
        // gets init again on its next run.
        live->initialized = true;
    }
    const auto tick = inst.export_function("tick");
    if (!tick) return std::unexpected("WASM Export 'tick' not found");
    if (!inst.has_memory()) return std::unexpected("WASM Memory not found");

    // Every bar from the start index on is written: a resumed run may have
    // several new bars since the last one. One entry into the store for all.
    std::string write_error;
    auto entered = inst.with_memory([&](std::span<std::uint8_t> mem) {
        // On a resumed run k is below n, and otherwise it is 0, so this subtraction cannot wrap.
        // An empty window gives a count of 0 and the loops below write nothing.
        const std::uint64_t count = n - static_cast<std::uint64_t>(k);
        for (int c = 0; c < 6; ++c) {
            // A column is a row of 8-byte values from its own fixed offset, so bar i lies i * 8
            // bytes in: k = 499 starts 3992 bytes after the start of the column.
            const std::uint64_t at = wasm::abi::kColumnOffsets[c] + static_cast<std::uint64_t>(k) * 8;
            // The whole stretch is checked before its first byte is written. The return leaves
            // only the lambda, which is why the text is carried out in write_error; columns
            // written before the failing one stay written.
            if (at + count * 8 > mem.size()) {
                write_error = fmt::format("Memory Write Error ({}): out of bounds: offset {} + size {} exceeds memory of {} bytes",
                                          wasm::abi::kColumnNames[c], at, count * 8, mem.size());
                return;
            }
            std::uint8_t* out = mem.data() + at;
            for (std::uint64_t i = static_cast<std::uint64_t>(k); i < n; ++i, out += 8) {
                const Candle& b = candles[i];
                // The order of these cases has to match kColumnOffsets and kColumnNames: close,
                // high, low, open, volume, time. The time is stored as a double like the other
                // values.
                const double v = c == 0 ? b.close : c == 1 ? b.high : c == 2 ? b.low : c == 3 ? b.open
                               : c == 4 ? b.volume : static_cast<double>(static_cast<std::uint64_t>(b.time));
                std::memcpy(out, &v, 8);
            }
        }
        // The hook is optional and gets the same view of the memory, after the columns are in
        // place and before the tick reads anything. It is not reached when a column did not fit.
        if (live->bridge_bars) live->bridge_bars(live->context, candles, k, symbol, mem, false);
    });
    if (!entered) return std::unexpected("WASM Memory not found");
    if (!write_error.empty()) return std::unexpected(write_error);
    // The tick is told the full number of bars as well as the start index k, so the module sees
    // the whole window but can begin its work at the first bar that was rewritten.
    const auto args = wasm::abi::strategy_tick_values(n, live->grid_size, sym->point, sym->digits, k);
    // A failed tick returns before the bookkeeping below changes, so the next run starts from the
    // last completed one: after 500 good bars and a failure at 502, a run over 503 bars still
    // begins at 499.
    if (auto r = inst.call(tick, args, {}); !r)
        return std::unexpected(counted_failure(*live, fmt::format("WASM Tick Call Error: {}", r.error())));
    // These four lines record a completed run. The row of failures is broken here, and the next
    // call compares its window with the bar count, first bar time and revision stored now.
    live->failed_in_row = 0;
    live->bar_count = n;
    live->first_bar_time = first;
    live->history_revision = revision;

    // Series of the internal indicators, mirrored into the state grid.
    nlohmann::ordered_json series = nlohmann::json::array(), names = nlohmann::json::array(),
                           colors = nlohmann::json::array(), widths = nlohmann::json::array(),
                           styles = nlohmann::json::array(), types = nlohmann::json::array(),
                           arrows = nlohmann::json::array();
    (void)inst.with_memory([&](std::span<std::uint8_t> mem) {
    for (const auto& sub : meta.sub_indicators) {
        if (!sub.metadata) continue;
        for (const auto& b : sub.metadata->display_settings.buffers) {
            // Every buffer has a slot of n values behind the global values, so n is the stride:
            // with 500 bars, buffer 2 begins 1000 values after the globals. A negative index wraps
            // in this unsigned sum, and the next line discards it.
            const std::uint64_t offset =
                wasm::abi::kStateOffset + (wasm::abi::kGlobalStateValues + static_cast<std::uint64_t>(b.index) * n) * 8;
            if (b.index < 0 || offset > std::numeric_limits<std::uint32_t>::max()) continue;
            // Only the values from the start index on leave the module; a
            // slot that does not lie wholly inside the memory is left out.
            const std::uint64_t from = k > 0 && n > static_cast<std::uint64_t>(k) ? static_cast<std::uint64_t>(k) : 0;
            if (offset + n * 8 > mem.size()) continue;
            nlohmann::ordered_json list = nlohmann::json::array();
            for (std::uint64_t i = from; i < n; ++i) {
                double v;
                std::memcpy(&v, mem.data() + offset + i * 8, 8);
                // JSON has no form for NaN or infinity. Writing null keeps the value's place, so
                // the list stays in step with the timestamps.
                list.push_back(std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr));
            }
            detail::SeriesLook look{fmt::format("{}.{}", sub.internal_name, b.name), b.color, b.width, b.style,
                            static_cast<int>(b.buffer_type), b.arrow_code};
            // The order matters: the strategy's proxy mappings change the buffer's own look first,
            // and the display settings of the request are applied to the outcome, so they have the
            // last word.
            detail::apply_proxy(look, meta.display_settings.proxy_mappings, sub.internal_name, b);
            if (request.display_settings) detail::apply_overrides(look, *request.display_settings, b.name);
            // The seven arrays grow together, one entry for each buffer that was read, so one
            // index addresses the same series in all of them. A skipped buffer leaves no gap.
            series.push_back(std::move(list));
            names.push_back(look.name);
            colors.push_back(look.color);
            widths.push_back(look.width);
            styles.push_back(look.style.value_or("solid"));
            types.push_back(detail::display_type_text(look.type));
            arrows.push_back(look.arrow.value_or(233));
        }
    }
    });
    nlohmann::ordered_json out;
    out["indicators"] = nlohmann::json::array();
    if (!series.empty()) {
        nlohmann::ordered_json times = nlohmann::json::array();
        // Must be the same start index as for the series above, so that timestamps and values have
        // equal lengths. Resuming from 500 bars to 503 gives four of each, for bars 499 to 502.
        const std::size_t from = k > 0 && n > static_cast<std::uint64_t>(k) ? static_cast<std::size_t>(k) : 0;
        for (std::size_t i = from; i < n; ++i) times.push_back(static_cast<std::uint64_t>(candles[i].time));
        nlohmann::ordered_json ind;
        ind["series"] = std::move(series);
        ind["seriesNames"] = std::move(names);
        ind["seriesColors"] = std::move(colors);
        ind["seriesWidths"] = std::move(widths);
        ind["seriesStyles"] = std::move(styles);
        ind["seriesDisplayTypes"] = std::move(types);
        ind["seriesArrowCodes"] = std::move(arrows);
        ind["isMultiSeries"] = true;
        ind["timestamps"] = std::move(times);
        ind["symbol"] = symbol;
        ind["timeframe"] = timeframe;
        ind["indicatorName"] = meta.name;
        ind["instanceId"] = request.instance_id;
        ind["lineWidth"] = 1.0;
        ind["lineStyle"] = "solid";
        ind["color"] = "blue";
        const auto& ds = meta.display_settings;
        if (!ds.levels.empty()) {
            nlohmann::ordered_json levels = nlohmann::json::array();
            for (double l : ds.levels) levels.push_back(std::isfinite(l) ? nlohmann::ordered_json(l) : nlohmann::ordered_json(nullptr));
            ind["levels"] = std::move(levels);
        }
        if (!ds.fills.empty()) {
            nlohmann::ordered_json fills = nlohmann::json::array();
            // The buffer numbers go through a signed 64-bit value to an unsigned one, so -1 is
            // written as 18446744073709551615.
            for (const auto& f : ds.fills)
                fills.push_back(nlohmann::ordered_json{
                    {"seriesA", static_cast<std::uint64_t>(static_cast<std::int64_t>(f.buffer_a))},
                    {"seriesB", static_cast<std::uint64_t>(static_cast<std::int64_t>(f.buffer_b))},
                    {"color", f.color},
                    {"colorUp", f.color_up ? nlohmann::json(*f.color_up) : nlohmann::json(nullptr)},
                    {"colorDown", f.color_down ? nlohmann::json(*f.color_down) : nlohmann::json(nullptr)},
                    {"opacity", 0.1}});
            ind["fills"] = std::move(fills);
        }
        out["indicators"].push_back(std::move(ind));
    }
    out["strategyState"] = nlohmann::ordered_json{{"equity", nlohmann::json::array()},
                                                  {"balance", 0.0},
                                                  {"openProfit", 0.0},
                                                  {"closedProfit", 0.0},
                                                  {"positionSize", 0.0},
                                                  {"isRunning", false},
                                                  {"logs", nlohmann::json::array()}};
    // Only a run from the first bar carries the time taken, symbol, timeframe and strategy name at
    // the top level; an update from a later start index leaves them out.
    if (k == 0) {
        out["executionTimeMs"] = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(options_.now() - started).count());
        out["symbol"] = symbol;
        out["timeframe"] = timeframe;
        out["strategyName"] = meta.name;
    }
    out["instanceId"] = request.instance_id;
    return out;
}

// Chooses the bars, runs the strategy and sends the update. Bars given by the caller come first,
// then the held minutes, folded if the timeframe needs it, and at last an aggregation asked of the
// store. A failed run is returned without any event.
std::expected<nlohmann::ordered_json, std::string> ExecutorEngine::run_strategy_on_timeframe(
    const std::string& symbol, const std::string& timeframe, const StrategyRequest& request,
    const std::vector<Candle>* given) {
    const auto started = options_.now();
    CandleList held;  // the store's list stays alive, unchanged, for the run
    // Bars given by the caller run under revision 0, so between such runs only the first bar's
    // time and the bar count tell whether the history merely grew.
    std::uint64_t revision = 0;
    std::vector<Candle> folded;
    // Points at the caller's list, into `held` or at `folded`. All three outlive the run, which
    // only borrows the bars.
    const std::vector<Candle>* bars = given;
    if (bars == nullptr) {
        auto h = candles_.held(symbol);
        held = std::move(h.candles);
        revision = h.revision;
        if (!held) {
            auto agg = candles_.aggregate_for_timeframe(symbol, timeframe);
            if (!agg) return std::unexpected(agg.error());
            folded = std::move(*agg);
            bars = &folded;
        } else if (const auto minutes = timeframe_to_minutes(timeframe).value_or(1); minutes == 1) {
            // A timeframe that cannot be read counts as one minute, so it also ends up here with
            // the stored list, uncopied.
            bars = held.get();
        } else {
            folded = options_.fold ? options_.fold(symbol, timeframe, held, revision) : aggregate_candles(*held, minutes);
            bars = &folded;
        }
    }
    auto state = run_strategy(symbol, timeframe, request, *bars, revision);
    if (!state) return state;
    // Sent before the loop below moves the values out of the state. The event therefore has the
    // state just as run_strategy built it, without the time measured here.
    emit("strategy_update", state->dump());
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.now() - started).count());
    // The key keeps its place after the strategy state.
    nlohmann::ordered_json out;
    // The ordered object keeps the order of insertion. A time from run_strategy is dropped and the
    // one for the whole call, folding and sending included, is put in after the strategy state, so
    // the returned object has it for resumed runs too.
    for (auto& [key, value] : state->items()) {
        if (key == "executionTimeMs") continue;
        out[key] = std::move(value);
        if (key == "strategyState") out["executionTimeMs"] = elapsed;
    }
    return out;
}

}  // namespace zz::executor
