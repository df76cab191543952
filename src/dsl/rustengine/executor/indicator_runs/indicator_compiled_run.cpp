// The compiled-module path of the indicator executor: one call of a module's
// init and calculate over a candle window, and the result built from its
// output buffer and display settings.
#include "dsl/rustengine/executor/indicator_runs/indicator_executor_impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "dsl/rustengine/executor/indicator_runs/bridge_state.hpp"
#include "dsl/rustengine/executor/runtime/module_abi.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"
#include "records/json/core.hpp"
#include "records/json/forms.hpp"
#include "base/log.hpp"

namespace zz::executor {

namespace abi = wasm::abi;

namespace compiled_run {

double ms_since(std::chrono::steady_clock::time_point t) {
    // Fractions of a millisecond are kept, so that two short spans can be added before ms_to_u64
    // cuts the sum down to a whole number.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

const char* display_type_name(records::DisplayType t) {
    switch (t) {
        case records::DisplayType::Histogram: return "histogram";
        case records::DisplayType::Arrows: return "arrows";
        case records::DisplayType::Dots: return "dots";
        case records::DisplayType::Candles: return "candles";
        default: return "line";
    }
}

const char* line_style_name(records::LineStyle s) {
    switch (s) {
        case records::LineStyle::Dashed: return "dashed";
        case records::LineStyle::Dotted: return "dotted";
        case records::LineStyle::DashDot: return "dashdot";
        default: return "solid";
    }
}

// Parallel lists in which index i describes series i. They can differ in length, for instance when
// the user gives a single color and nothing else, so a reader has to check the index against each
// list on its own.
struct Overrides {
    std::vector<std::string> colors;
    std::vector<double> widths;
    std::vector<std::string> styles;
    std::vector<std::string> types;
    std::vector<std::int32_t> arrows;
};

// Returns the first key of the list that is present, whatever its value: a null or a value of the
// wrong type still counts as found, and the later spellings are not tried. The pointer leads into
// `o` and is valid only as long as that object stays unchanged.
const nlohmann::json* first_of(const nlohmann::json& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (auto it = o.find(k); it != o.end()) return &*it;
    return nullptr;
}

// Settles the look of each series. The user's list of buffers comes first, then single values at
// the top level of the user's settings, then the module's buffers, and last the module's one
// general look.
Overrides build_overrides(const std::optional<nlohmann::json>& display, const records::IndicatorMetadata& meta) {
    Overrides o;
    if (display) {
        const auto& s = *display;
        const nlohmann::json* buffers = s.is_object() ? first_of(s, {"buffers"}) : nullptr;
        // Each entry adds to all five lists, with a default for a value that is missing or of the
        // wrong type, so position i keeps belonging to buffer i. An entry that is not an object
        // gets nothing but defaults. An empty array takes neither this branch nor the next and
        // leaves the choice to the module's settings.
        if (buffers && buffers->is_array() && !buffers->empty()) {
            for (const auto& e : *buffers) {
                const bool obj = e.is_object();
                auto c = obj ? first_of(e, {"color"}) : nullptr;
                o.colors.push_back(c && c->is_string() ? c->get<std::string>() : "#FF6B35");
                auto w = obj ? first_of(e, {"width", "lineWidth"}) : nullptr;
                o.widths.push_back(w && w->is_number() ? w->get<double>() : 1.0);
                auto st = obj ? first_of(e, {"style", "lineStyle"}) : nullptr;
                o.styles.push_back(st && st->is_string() ? st->get<std::string>() : "solid");
                auto t = obj ? first_of(e, {"type", "displayType", "bufferType"}) : nullptr;
                o.types.push_back(t && t->is_string() ? t->get<std::string>() : "line");
                auto a = obj ? first_of(e, {"arrowCode", "arrow_code"}) : nullptr;
                o.arrows.push_back(a && is_int64(*a) ? static_cast<std::int32_t>(a->get<std::int64_t>()) : 233);
            }
        } else if (!(buffers && buffers->is_array())) {
            if (s.is_object()) {
                // No defaults are filled in here: just the values the user gave are taken, each as
                // the first entry of its list.
                if (auto c = first_of(s, {"color"}); c && c->is_string()) o.colors.push_back(c->get<std::string>());
                if (auto w = first_of(s, {"width", "lineWidth"}); w && w->is_number()) o.widths.push_back(w->get<double>());
                if (auto st = first_of(s, {"style", "lineStyle"}); st && st->is_string())
                    o.styles.push_back(st->get<std::string>());
                if (auto t = first_of(s, {"type", "displayType"}); t && t->is_string()) o.types.push_back(t->get<std::string>());
                if (auto a = first_of(s, {"arrowCode", "arrow_code"}); a && is_int64(*a))
                    o.arrows.push_back(static_cast<std::int32_t>(a->get<std::int64_t>()));
            }
        }
    }
    const auto& ds = meta.display_settings;
    // The color list alone decides whether the module's buffers are brought in. A user's list of
    // buffers that is not empty always fills it, because each entry adds a color, given or
    // default.
    if (o.colors.empty()) {
        for (const auto& b : ds.buffers) {
            o.colors.push_back(b.color);
            o.widths.push_back(b.width);
            o.styles.push_back(b.style.value_or("solid"));
            o.types.push_back(display_type_name(b.buffer_type));
            o.arrows.push_back(b.arrow_code.value_or(233));
        }
    }
    if (o.colors.empty()) {
        o.colors.push_back(ds.color.value_or("#FF6B35"));
        o.widths.push_back(ds.line_width ? static_cast<double>(*ds.line_width) : 1.0);
        o.styles.push_back(ds.line_style ? line_style_name(*ds.line_style) : "solid");
        o.types.push_back(display_type_name(ds.display_type));
        o.arrows.push_back(233);
    }
    return o;
}

std::uint64_t ms_to_u64(double ms) {
    // Written as a negation so that NaN is caught along with zero and negative times.
    if (!(ms > 0)) return 0;
    // Converting a double beyond the range of the integer is undefined in C++, so such a value is
    // capped first. The literal rounds to 2^64 as a double, the first value that no longer fits.
    // Below it the fraction is cut: 12.9 becomes 12.
    if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

abi::IndicatorParam to_abi_param(const records::ParameterValue& v) {
    namespace pv = records::parameter_value;
    abi::IndicatorParam p{abi::IndicatorParam::Kind::Int};
    // Picks the kind from the alternative the value holds. An enum carries its text like a string
    // but keeps a kind of its own, and the last branch takes whatever is left as text.
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, pv::Int>) {
                p.kind = abi::IndicatorParam::Kind::Int;
                p.int_value = x.value;
            } else if constexpr (std::is_same_v<T, pv::Double>) {
                p.kind = abi::IndicatorParam::Kind::Double;
                p.double_value = x.value;
            } else if constexpr (std::is_same_v<T, pv::Bool>) {
                p.kind = abi::IndicatorParam::Kind::Bool;
                p.bool_value = x.value;
            } else if constexpr (std::is_same_v<T, pv::Enum>) {
                p.kind = abi::IndicatorParam::Kind::Enum;
                p.text = x.value;
            } else {
                p.kind = abi::IndicatorParam::Kind::Text;
                p.text = x.value;
            }
        },
        static_cast<const records::ParameterValue::variant&>(v));
    return p;
}

// Turns the candles into one array per field, the layout the module's memory uses, so a column can
// be copied in one piece. All six have one value per candle in the same order; the writes in
// call_module rely on that.
std::shared_ptr<const abi::CandleColumns> build_columns(const std::vector<Candle>& candles) {
    auto c = std::make_shared<abi::CandleColumns>();
    const auto n = candles.size();
    for (auto* v : {&c->closes, &c->highs, &c->lows, &c->opens, &c->volumes, &c->times}) v->reserve(n);
    for (const auto& b : candles) {
        c->closes.push_back(b.close);
        c->highs.push_back(b.high);
        c->lows.push_back(b.low);
        c->opens.push_back(b.open);
        c->volumes.push_back(b.volume);
        c->times.push_back(static_cast<double>(static_cast<std::uint64_t>(b.time)));
    }
    return c;
}

// Compares the last candle without its time, because the store's key already holds the time of the
// first and last candle and their number. Empty columns never match, and a NaN is unequal to
// itself, so both lead to columns being built again.
bool newest_is(const abi::CandleColumns& c, const Candle& b) {
    return !c.closes.empty() && c.closes.back() == b.close && c.highs.back() == b.high && c.lows.back() == b.low &&
           c.opens.back() == b.open && c.volumes.back() == b.volume;
}

}  // namespace compiled_run

// Splits a module's output. A first value that is a whole number from 1 to 1000 is taken as the
// count of series, which then follow one after another with n values each: for n = 100 and a count
// of 3 they start at 1, 101 and 201. Any other first value means a single series that begins at
// index 0.
DecodedOutput decode_output_buffers(std::span<const double> buffer, std::size_t n,
                                    const std::vector<std::string>* declared) {
    DecodedOutput out;
    if (buffer.empty()) return out;
    const double h = buffer[0];
    // Every comparison with NaN is false, so a NaN at the front also counts as no header.
    const bool valid = h >= 1.0 && h <= 1000.0 && std::fabs(h - std::nearbyint(h)) < 0.000001;
    if (!valid) {
        const auto take = std::min(buffer.size(), n);
        out.values.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
        return out;
    }
    static constexpr const char* kDefaults[] = {"Middle", "Upper", "Lower", "Signal", "Histogram", "Line1", "Line2", "Line3"};
    const auto k_count = static_cast<std::size_t>(std::trunc(h));
    SeriesSet series;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < k_count; ++k) {
        // Stops at the first series that does not lie wholly in the buffer. With n = 100, a count
        // of 3 and 250 values, the second series needs 201 values and fits, the third would need
        // 301 and is left out.
        if ((k + 1) * n + 1 > buffer.size()) break;
        const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(1 + k * n);
        series.emplace_back(from, from + static_cast<std::ptrdiff_t>(n));
        // Declared names are used by position, then the fixed list for the first eight, then a
        // numbered name: the ninth series without a declared name becomes Series9.
        if (declared && declared->size() > k) names.push_back((*declared)[k]);
        else if (k < 8) names.emplace_back(kDefaults[k]);
        else names.push_back(fmt::format("Series{}", k + 1));
    }
    // The first series doubles as the primary values. If none fitted, the primary values are n
    // zeros, and the result still counts as multi-series with an empty set.
    out.values = series.empty() ? SeriesValues(n, 0.0) : series.front();
    out.series = std::move(series);
    out.series_names = std::move(names);
    out.multi_series = true;
    return out;
}

// --- The stores ---------------------------------------------------------------

std::expected<indicator_store::CallResult, std::string> IndicatorExecutor::Impl::call_module(const TbcEntry& entry,
                                                                            const IndicatorRunInput& in,
                                                                            const ParameterList& params,
                                                                            std::int32_t start_index,
                                                                            const std::string& key,
                                                                            std::uint64_t width) {
    // From here to the return: find or compile the module, find or create the live instance, bring
    // its memory up to the window, call init where needed and then calculate, and read the output
    // back.
    const auto& candles = *in.candles;
    const std::uint64_t n = candles.size();
    const std::int64_t first = n ? candles.front().time : 0;
    const std::int64_t last = n ? candles.back().time : 0;
    const std::string ext_key = fmt::format("{}_{}_{}_{}_{}", in.symbol, in.timeframe, first, n, last);
    const auto t0 = std::chrono::steady_clock::now();
    CallResult out;

    // The compiled module, once per distinct image.
    wasm::Module module;
    bool have = false;
    {
        // A shared lock is enough for the common case, so runs whose module is already compiled do
        // not hold each other up.
        std::shared_lock lock(module_mutex);
        if (auto hit = modules.peek(entry.digest)) {
            module = *hit;
            have = true;
        }
    }
    if (!have) {
        std::unique_lock lock(module_mutex);
        // Looked up again under the exclusive lock, since another run may have compiled the same
        // image between the two locks.
        if (auto hit = modules.get(entry.digest)) {
            module = *hit;
        } else {
            // Compiling happens with the lock held, so runs that need the same image wait for this
            // one instead of compiling it a second time. A failure is not stored, and the next run
            // tries again.
            auto compiled = wasm::wasm_engine().compile(entry.bytecode.wasm_bytes);
            if (!compiled) return std::unexpected(fmt::format("Failed to compile WASM module: {}", compiled.error()));
            modules.put(entry.digest, *compiled);
            module = std::move(*compiled);
        }
    }
    out.module_ms = compiled_run::ms_since(t0);

    // The live instance: the handle is copied out and the cache lock released
    // before the instance is locked, so a run waiting for one instance never
    // blocks the creation of another (a nested sub-indicator creates one).
    std::shared_ptr<indicator_store::IndicatorLive> live;
    {
        std::shared_lock lock(instances_mutex);
        if (auto it = instances.find(key); it != instances.end()) live = it->second;
    }
    if (!live) {
        auto ctx = wasm::make_host_context(in.symbol, in.timeframe, in.backtest_id);
        ctx->bridge = std::make_shared<wasm::BridgeState>();
        std::string error;
        live = create_instance(key, module, ctx, width, error);
        if (!live) return std::unexpected(error);
    }

    // Held until the function returns, because the guest memory is filled, used by the calls and
    // read back in separate steps that no other run of this instance may come between.
    std::lock_guard live_lock(live->mutex);
    {
        std::lock_guard c(live->context->mutex);
        auto& ctx = *live->context;
        ctx.symbol = in.symbol;
        ctx.timeframe = in.timeframe;
        if (!ctx.bridge) ctx.bridge = std::make_shared<wasm::BridgeState>();
        auto& b = *ctx.bridge;
        if (n) b.candles = in.candles;
        // What was fetched or folded belongs to the previous bars. Clearing both stores and
        // raising the version keeps the sub-indicator functions from answering out of them.
        b.fetch_cache.clear();
        ++b.bars_version;
        b.timeframe_candles.clear();
        b.start_index = 0;
        b.instance_key = key;
        b.run_symbol = in.symbol;
        b.depth = in.depth;
    }
    // The run's candles (and what was folded from them) are the bridge's only
    // while its calls are made: held on, the minute store's list would be
    // copied whole by every change of its forming candle.
    struct LetGo {
        wasm::HostContext& ctx;
        // Runs on every return below, failures included, and before the instance lock is released,
        // since that lock was taken earlier. It locks the context's mutex itself, so no code below
        // may return while holding it.
        ~LetGo() {
            std::lock_guard c(ctx.mutex);
            if (!ctx.bridge) return;
            ctx.bridge->candles.reset();
            ctx.bridge->timeframe_candles.clear();
        }
    } let_go{*live->context};
    auto& inst = live->instance;
    if (!inst.has_memory()) return std::unexpected("WASM module doesn't export memory");

    std::shared_ptr<const abi::CandleColumns> cols;
    {
        std::shared_lock lock(extraction_mutex);
        // The key names the window, not the forming candle's values: columns
        // taken before its last change are made again.
        if (auto hit = extraction.peek(ext_key); hit && n > 0 && compiled_run::newest_is(**hit, candles.back())) cols = *hit;
    }
    if (!cols) {
        // Built without holding the lock, so a long conversion does not block other runs. At worst
        // two runs build the same columns at the same time.
        cols = compiled_run::build_columns(candles);
        std::unique_lock lock(extraction_mutex);
        extraction.put(ext_key, cols);
    }
    // Points at the times but shares ownership of the whole column set, so the instance can keep
    // the times for its next call without copying them, even after the store has dropped the set.
    const std::shared_ptr<const std::vector<double>> times(cols, &cols->times);

    // Worked out now because the fields it reads are overwritten after the memory has been filled.
    // The same first candle and count on an instance that is initialized mean that only the newest
    // candle can have changed.
    const bool same_window = live->bar_count == n && live->first_bar_time == first && live->initialized;
    // The number of series slots behind the globals. The comparison keeps the unsigned subtraction
    // from wrapping when the grid is no larger than the globals.
    const std::uint64_t slots = live->grid_size > indicator_store::kStateGlobals ? live->grid_size - indicator_store::kStateGlobals : 0;
    std::string write_error;
    auto entered = inst.with_memory([&](std::span<std::uint8_t> mem) {
        // The window lost its oldest candles: the series grid (never the
        // globals or the init flag) moves by the number of candles that went,
        // read off the previous call's times.
        if (live->initialized && live->bar_count != 0 && first != live->first_bar_time && live->first_bar_time < first &&
            slots > 0 && live->times) {
            const auto& prev = *live->times;
            // The search relies on the previous times being in ascending order. The new first
            // candle has to be found there exactly; if it is not, the two windows do not line up
            // and nothing is moved.
            const auto it = std::lower_bound(prev.begin(), prev.end(), static_cast<double>(static_cast<std::uint64_t>(first)));
            const auto d = static_cast<std::uint64_t>(it - prev.begin());
            const std::uint64_t np = live->bar_count;
            if (d > 0 && d < np && it != prev.end() && *it == static_cast<double>(static_cast<std::uint64_t>(first))) {
                // The values still needed are those of the candles both windows have. If two of
                // ten candles went and two new ones came, d is 2 and keep is 8, so the value at
                // place 2 of a slot moves to place 0.
                const std::uint64_t keep = std::min<std::uint64_t>(np - d, n);
                for (std::uint64_t j = 0; j < slots; ++j) {
                    // The old place counts with the old window length np and the new one with n,
                    // because a slot is as long as its window.
                    const std::uint64_t src = abi::kStateOffset + (indicator_store::kStateGlobals + j * np + d) * 8;
                    const std::uint64_t dst = abi::kStateOffset + (indicator_store::kStateGlobals + j * n) * 8;
                    if (src + keep * 8 > mem.size() || dst + keep * 8 > mem.size()) continue;
                    // The two stretches of a slot can overlap, which memmove allows and memcpy
                    // does not.
                    std::memmove(mem.data() + dst, mem.data() + src, keep * 8);
                }
            }
        }
        // Copies a column from index `from` to its end into the same places of the guest's column.
        // `from` must not exceed the column's length, or the unsigned byte count would wrap. The
        // return leaves only this lambda; the failure is reported through write_error.
        auto put = [&](std::uint32_t offset, const std::vector<double>& col, std::uint64_t from) {
            const std::uint64_t at = offset + from * 8;
            const std::uint64_t bytes = (col.size() - from) * 8;
            if (at + bytes > mem.size()) {
                write_error = fmt::format("Memory Write Error: offset {} + size {} exceeds memory of {} bytes", at, bytes,
                                          mem.size());
                return;
            }
            if (bytes) std::memcpy(mem.data() + at, col.data() + from, bytes);
        };
        // The check for n above 0 is what allows n - 1 below; an empty window goes to the other
        // branch, where the copies are empty.
        if (same_window && n > 0) {
            // A forming candle changes only these four values.
            put(abi::kClosesOffset, cols->closes, n - 1);
            put(abi::kHighsOffset, cols->highs, n - 1);
            put(abi::kLowsOffset, cols->lows, n - 1);
            put(abi::kVolumesOffset, cols->volumes, n - 1);
        } else {
            const std::vector<double>* all[6] = {&cols->closes, &cols->highs, &cols->lows, &cols->opens, &cols->volumes, &cols->times};
            // The order of the six pointers has to match kColumnOffsets. The loop ends at the
            // first column that does not fit, so the message names that one.
            for (int c = 0; c < 6 && write_error.empty(); ++c) put(abi::kColumnOffsets[c], *all[c], 0);
        }
    });
    if (!entered) return std::unexpected("WASM module doesn't export memory");
    // Stored only after the memory was filled, since that step compares the new window with the
    // old values of these fields. The next call does the same with the ones stored here.
    live->bar_count = n;
    live->first_bar_time = first;
    live->times = times;
    if (!write_error.empty()) return std::unexpected(write_error);

    auto sym = owner.symbols_.get(in.symbol);
    if (!sym)
        return std::unexpected(fmt::format(
            "⚠️ CRITICAL: Missing symbol metadata for '{}'. Platform must sync symbol config first.", in.symbol));
    std::vector<abi::IndicatorParam> args_in;
    args_in.reserve(params.size());
    for (const auto& [name, v] : params) args_in.push_back(compiled_run::to_abi_param(v));
    // One set of arguments serves both init and calculate. The module's parameters go in the order
    // of `params`, along with the candle count, grid size, start index and the symbol's point and
    // digits.
    auto args = abi::indicator_call_arguments(inst, n, live->grid_size, start_index, sym->point, sym->digits, args_in);
    if (!args) return std::unexpected(args.error());

    // A full run over at least one candle calls init again even on an instance that already had
    // it. A run with a later start index skips it and goes on from the state left in the guest's
    // memory.
    if (!live->initialized || (start_index == 0 && n > 0)) {
        if (inst.has_function("init")) {
            base::log::out("🚀 [Strategy] [Lifecycle] Initializing Instance: '{}'", key);
            if (auto r = inst.call("init", *args); !r)
                return std::unexpected(fmt::format("Failed to call WASM init function: {}", r.error()));
            live->initialized = true;
            base::log::out("✅ [Strategy] [Lifecycle] Init Success for: '{}'", key);
        } else {
            // init is optional. A module without it still counts as initialized, so its next call
            // can use the short write for an unchanged window and move the series grid.
            live->initialized = true;
        }
    }
    if (!inst.has_function("calculate")) return std::unexpected("WASM module doesn't export calculate function");
    const auto tc = std::chrono::steady_clock::now();
    if (auto r = inst.call("calculate", *args); !r)
        return std::unexpected(fmt::format("Failed to call WASM calculate function: {}", r.error()));
    // Covers calculate alone. Together with module_ms, the time for finding or compiling the
    // module, it makes up the execution time that run_compiled reports.
    out.calc_ms = compiled_run::ms_since(tc);

    // Only the part of the 20 x N buffer the header announces is read; the
    // bounds check covers the whole buffer.
    const std::uint64_t total = abi::kOutputValuesPerCandle * n;
    // Asked after the calls, because a module can grow its memory while it runs. An unknown size
    // counts as 0.
    const auto size = inst.memory_size().value_or(0);
    if (abi::kTextOffset + total * 8 > size)
        return std::unexpected(fmt::format("OBB Read: Offset {} + Size {} exceeds Wasm Memory (len {})", abi::kTextOffset,
                                           total * 8, size));
    std::vector<double> buffer;
    if (total > 0) {
        // The header is read by itself first, since it tells how much of the buffer is worth
        // copying: with 100 candles and a header of 3 that is 301 values. An empty window reads
        // nothing and decodes to an empty result.
        auto head = abi::read_guest_f64_slice(inst, abi::kTextOffset, 1);
        if (!head) return std::unexpected(head.error());
        const double h = (*head)[0];
        // Has to stay the same test as in decode_output_buffers. If the two disagreed, the amount
        // read here would not fit the layout assumed there.
        const bool valid = h >= 1.0 && h <= 1000.0 && std::fabs(h - std::nearbyint(h)) < 0.000001;
        const std::uint64_t want = valid ? std::min<std::uint64_t>(total, static_cast<std::uint64_t>(std::trunc(h)) * n + 1)
                                         : std::min<std::uint64_t>(total, n);
        auto read = abi::read_guest_f64_slice(inst, abi::kTextOffset, want);
        if (!read) return std::unexpected(read.error());
        buffer = std::move(*read);
    }
    std::vector<std::string> declared;
    // Only an indicator's metadata, alternative 0, supplies names here. For anything else the list
    // is empty and decoding falls back to its default names.
    for (const auto& b : entry.bytecode.metadata.index() == 0
                             ? std::get<0>(entry.bytecode.metadata).metadata.display_settings.buffers
                             : std::vector<records::BufferDisplaySettings>{})
        declared.push_back(b.name);
    auto decoded = decode_output_buffers(buffer, n, &declared);
    out.values = std::move(decoded.values);
    out.series = std::move(decoded.series);
    out.names = std::move(decoded.series_names);
    out.multi = decoded.multi_series;
    out.times.reserve(n);
    // The times come from the candles handed in, not from the guest's memory, so they keep their
    // integer type.
    for (const auto& c : candles) out.times.push_back(c.time);
    return out;
}

// Runs a compiled indicator and builds its answer. The start index is chosen from the results kept
// from earlier runs, call_module does the work, the full result is stored, and only then is it cut
// down to what the caller gets.
std::expected<IndicatorSeriesResult, std::string> IndicatorExecutor::Impl::run_compiled(const IndicatorRunInput& in,
                                                                                        const std::string& resolved) {
    auto loaded = load_tbc(resolved);
    if (!loaded) return std::unexpected(loaded.error());
    const TbcEntry& entry = **loaded;
    const auto& mm = entry.bytecode.metadata;
    // Alternative 1 is a strategy, which is refused here. Its parameters are checked first, so a
    // bad parameter is reported with its own text before the general refusal.
    if (mm.index() == 1) {
        const auto& sm = std::get<1>(mm).metadata;
        auto p = apply_user_parameters(sm.parameters, in.parameters);
        if (!p) return std::unexpected(p.error());
        return std::unexpected("Strategy execution no longer allowed via indicator pipeline.");
    }
    const auto& meta = std::get<0>(mm).metadata;
    const compiled_run::Overrides ov = compiled_run::build_overrides(in.display, meta);
    const double overall_width = ov.widths.empty() ? 1.0 : ov.widths.front();
    auto params = apply_user_parameters(meta.parameters, in.parameters);
    if (!params) return std::unexpected(params.error());
    // Runs with the same symbol, timeframe, reference and parameters share one stored result, and
    // a changed parameter gives another entry.
    const std::string key = fmt::format("{}::{}::{}::{}", normalize_symbol_key(in.symbol), in.timeframe, in.reference,
                                        parameter_digest(in.reference, *params));
    const auto& candles = *in.candles;
    const std::uint64_t n = candles.size();
    const std::int64_t first = n ? candles.front().time : 0;

    std::int32_t start = 0;
    // Live instances are kept under this name and not under the result key. A backtest puts its
    // own id in front, which keeps its instances apart from those of the charts and of other
    // backtests.
    std::string identity = in.instance_id;
    if (in.backtest_id) {
        identity = fmt::format("sim_{}_{}", *in.backtest_id, in.instance_id);
        std::shared_lock lock(backtest_mutex);
        // An incremental backtest that already has a stored result computes the newest candle
        // alone: with 500 candles the start index is 499.
        if (in.incremental && backtests.contains(fmt::format("{}::{}", *in.backtest_id, key)) && n > 0)
            start = static_cast<std::int32_t>(n - 1);
    } else {
        std::shared_lock lock(results_mutex);
        // Resuming needs an entry for the same first candle and history revision whose count is
        // not above n and at most the resume window below it. The last candle computed is then
        // done again, as it may have been forming: a count of 500 and 502 candles now give 499.
        if (auto it = results.find(key); it != results.end() && in.incremental && it->second.first_time == first &&
                                          it->second.revision == in.history_revision && it->second.count <= n &&
                                          n <= it->second.count + indicator_store::kResumeWindow)
            start = static_cast<std::int32_t>(it->second.count) - 1;
    }
    // An entry stored for an empty window has a count of 0 and would give -1; that becomes a full
    // run.
    if (start < 0) start = 0;

    // The grid holds the globals and then one slot for each state series the module declares.
    // call_module uses this width only when it has to create the instance.
    const std::uint64_t width = indicator_store::kStateGlobals + meta.state_count;
    auto call = call_module(entry, in, *params, start, identity, width);
    if (!call) return std::unexpected(call.error());

    auto primary = std::make_shared<const SeriesValues>(std::move(call->values));
    SharedSeriesSet all = call->series ? std::make_shared<const SeriesSet>(std::move(*call->series)) : nullptr;
    SharedNames names = call->names ? std::make_shared<const std::vector<std::string>>(std::move(*call->names)) : nullptr;
    // Results are stored only after the call succeeded and before any cutting, so a failed run
    // leaves the earlier entry in place and the stored series cover the whole window.
    if (in.backtest_id) {
        std::unique_lock lock(backtest_mutex);
        backtests[fmt::format("{}::{}", *in.backtest_id, key)] =
            BacktestEntry{all && !all->empty() ? std::make_shared<const SeriesValues>(all->front())
                                               : std::make_shared<const SeriesValues>(),
                          all, names, call->multi};
    } else {
        std::unique_lock lock(results_mutex);
        results[key] = RunResultEntry{primary, all, names, call->multi, n ? candles.back().time : 0, n, first,
                                      in.history_revision};
    }

    // Copies, because the stored results are shared and constant while the cuts below change the
    // lists.
    SeriesValues prim = *primary;
    SeriesSet series_all = all ? *all : SeriesSet{};
    std::vector<std::uint64_t> ts;
    ts.reserve(call->times.size());
    for (auto t : call->times) ts.push_back(static_cast<std::uint64_t>(t));
    // A limit keeps the newest values: 1000 values with a limit of 300 lose the first 700, and the
    // other series and the timestamps are cut by the same number.
    if (in.limit && prim.size() > *in.limit) {
        const std::size_t d = prim.size() - static_cast<std::size_t>(*in.limit);
        prim = indicator_store::drop_front(prim, d);
        series_all = indicator_store::drop_front_each(series_all, d);
        ts = indicator_store::drop_front(ts, d);
    }
    // A start index above 0 means the caller gets an update and not the whole window. With no
    // limit set, 502 candles and a start of 499 leave the last three values.
    const bool delta = start > 0;
    if (delta) {
        const auto s = static_cast<std::size_t>(start);
        prim = indicator_store::drop_front(prim, s);
        series_all = indicator_store::drop_front_each(series_all, s);
        ts = indicator_store::drop_front(ts, s);
    }

    IndicatorSeriesResult r;
    const bool multi_with_all = call->multi && all;
    // A single series is wrapped in a set of one, so a reader finds the values in the same form in
    // both cases.
    if (call->multi) r.series = std::make_shared<const SeriesSet>(std::move(series_all));
    else r.series = std::make_shared<const SeriesSet>(SeriesSet{std::move(prim)});
    r.timestamps = std::make_shared<const std::vector<std::uint64_t>>(std::move(ts));
    r.instance_id = in.instance_id;
    // An update ends here with series, timestamps and instance id. Names, looks, levels and fills
    // come only with a full run, so the receiver has to keep them from there.
    if (delta) return r;

    r.series_names = names;
    if (multi_with_all) {
        const std::size_t k = all->size();
        std::vector<std::string> colors, styles, types;
        std::vector<double> widths;
        std::vector<std::int32_t> arrows;
        // The override lists can be shorter than the number of series the module put out, so each
        // is checked by itself and filled up with a default.
        for (std::size_t i = 0; i < k; ++i) {
            colors.push_back(i < ov.colors.size() ? ov.colors[i] : "#000000");
            widths.push_back(i < ov.widths.size() ? ov.widths[i] : 1.0);
            styles.push_back(i < ov.styles.size() ? ov.styles[i] : "solid");
            types.push_back(i < ov.types.size() ? ov.types[i] : "line");
            arrows.push_back(i < ov.arrows.size() ? ov.arrows[i] : 233);
        }
        r.series_colors = std::move(colors);
        r.series_widths = std::move(widths);
        r.series_styles = std::move(styles);
        r.series_display_types = std::move(types);
        r.series_arrow_codes = std::move(arrows);
    }
    r.is_multi_series = call->multi;
    r.execution_time_ms = compiled_run::ms_to_u64(call->module_ms + call->calc_ms);
    r.symbol = in.symbol;
    r.timeframe = in.timeframe;
    r.indicator_name = meta.name;
    const std::string display_type = call->multi ? "bands" : "line";
    const std::string color = ov.colors.empty() ? "#FF6B35" : ov.colors.front();
    const std::string style = ov.styles.empty() ? "solid" : ov.styles.front();
    const bool separate = meta.display_settings.separate_window;
    r.display_type = display_type;
    r.color = color;
    r.line_width = overall_width;
    r.line_style = style;
    r.separate_window = separate;
    r.chart_config = records::ChartConfig{display_type, color, overall_width, style, separate};
    const auto& ds = meta.display_settings;
    const nlohmann::json* user_levels = in.display && in.display->is_object() ? compiled_run::first_of(*in.display, {"levels"}) : nullptr;
    // An array from the user replaces the module's levels completely, even when it is empty, and
    // its entries are passed on unchanged. Otherwise the module's plain numbers are wrapped into
    // objects with a fixed look, and a level that is not finite gets a null price.
    if (user_levels && user_levels->is_array()) {
        r.levels = std::vector<records::JsonValue>(user_levels->begin(), user_levels->end());
    } else if (!ds.levels.empty()) {
        std::vector<records::JsonValue> levels;
        for (double l : ds.levels)
            levels.push_back(nlohmann::json{{"price", std::isfinite(l) ? nlohmann::json(l) : nlohmann::json(nullptr)},
                                            {"color", "#FFFFFF"},
                                            {"width", 1},
                                            {"style", "dashed"}});
        r.levels = std::move(levels);
    }
    const nlohmann::json* user_fills = in.display && in.display->is_object() ? compiled_run::first_of(*in.display, {"fills"}) : nullptr;
    if (user_fills && user_fills->is_array()) {
        std::vector<records::ChartIndicatorFill> fills;
        // A user's fill that cannot be read is dropped without failing the run. The module's own
        // fills are not used in that case either, since the user's array has already taken their
        // place.
        for (const auto& f : *user_fills)
            if (auto read = records::from_json_value<records::ChartIndicatorFill>(f)) fills.push_back(std::move(*read));
        r.fills = std::move(fills);
    } else if (!ds.fills.empty()) {
        std::vector<records::ChartIndicatorFill> fills;
        // The buffer numbers pass through a signed 64-bit value to an unsigned one, so -1 arrives
        // as 18446744073709551615. The last field stays unset, as the module's fills bring no
        // value for it.
        for (const auto& f : ds.fills)
            fills.push_back(records::ChartIndicatorFill{static_cast<std::uint64_t>(static_cast<std::int64_t>(f.buffer_a)),
                                                        static_cast<std::uint64_t>(static_cast<std::int64_t>(f.buffer_b)),
                                                        f.color, f.color_up, f.color_down, std::nullopt});
        r.fills = std::move(fills);
    }
    r.scale_behavior = ds.scale_behavior.value_or(records::ScaleBehavior{records::scale_behavior::Auto{}});
    return r;
}

}  // namespace zz::executor
