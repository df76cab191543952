#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "dsl/rustengine/container_keys.hpp"
#include "dsl/rustengine/executor/indicator_runs/bridge_state.hpp"
#include "dsl/rustengine/executor/indicator_runs/lru.hpp"
#include "dsl/rustengine/executor/indicators/helpers.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/executor/indicators/timeframe.hpp"
#include "dsl/rustengine/executor/runtime/module_abi.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "records/json/core.hpp"
#include "records/json/forms.hpp"
#include "runtime/runtime.hpp"
#include "base/text.hpp"

namespace zz::executor {

namespace abi = wasm::abi;

namespace {

// Globals and the init flag of a generated indicator sit in the first cells of
// its state; its per-candle series grid follows them.
constexpr std::uint64_t kStateGlobals = abi::kGlobalStateValues;
constexpr std::uint64_t kResumeWindow = 50;

struct TbcEntry {
    records::TbcBytecode bytecode;
    std::string digest;
};

struct BacktestEntry {
    SharedValues first;
    SharedSeriesSet all;
    SharedNames names;
    bool multi = false;
};

struct AggEntry {
    std::vector<Candle> candles;
    std::uint64_t m1_count = 0;
    // The first one-minute candle the list was built from.
    std::int64_t first_m1 = 0;
};

struct IndicatorLive {
    std::mutex mutex;
    wasm::Store store;
    wasm::Instance instance;
    wasm::HostContextHandle context;
    std::uint64_t grid_size = 0;
    std::uint64_t bar_count = 0;
    std::int64_t first_bar_time = 0;
    bool initialized = false;
    // Candle times of the previous call: a moved window's shift is read off them.
    std::shared_ptr<const std::vector<double>> times;
};

struct CallResult {
    SeriesValues values;
    std::optional<SeriesSet> series;
    std::optional<std::vector<std::string>> names;
    std::vector<std::int64_t> times;
    double module_ms = 0;
    bool multi = false;
    double calc_ms = 0;
};

double ms_since(std::chrono::steady_clock::time_point t) {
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

struct Overrides {
    std::vector<std::string> colors;
    std::vector<double> widths;
    std::vector<std::string> styles;
    std::vector<std::string> types;
    std::vector<std::int32_t> arrows;
};

const nlohmann::json* first_of(const nlohmann::json& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (auto it = o.find(k); it != o.end()) return &*it;
    return nullptr;
}

Overrides build_overrides(const std::optional<nlohmann::json>& display, const records::IndicatorMetadata& meta) {
    Overrides o;
    if (display) {
        const auto& s = *display;
        const nlohmann::json* buffers = s.is_object() ? first_of(s, {"buffers"}) : nullptr;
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

template <class T>
std::vector<T> drop_front(const std::vector<T>& v, std::size_t d) {
    if (v.size() <= d) return v;
    return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(d), v.end());
}

SeriesSet drop_front_each(const SeriesSet& all, std::size_t d) {
    SeriesSet out;
    out.reserve(all.size());
    for (const auto& s : all) out.push_back(drop_front(s, d));
    return out;
}

std::uint64_t ms_to_u64(double ms) {
    if (!(ms > 0)) return 0;
    if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

abi::IndicatorParam to_abi_param(const records::ParameterValue& v) {
    namespace pv = records::parameter_value;
    abi::IndicatorParam p{abi::IndicatorParam::Kind::Int};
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

}  // namespace

std::string indicator_display_name(std::string_view id) {
    const auto pos = id.rfind("__");
    std::string name(pos == std::string_view::npos ? id : id.substr(pos + 2));
    for (std::string_view p : {"native::", "builtin::", "native:\\", "builtin:\\", ".tbc"}) name = base::erase_all(name, p);
    return name;
}

DecodedOutput decode_output_buffers(std::span<const double> buffer, std::size_t n,
                                    const std::vector<std::string>* declared) {
    DecodedOutput out;
    if (buffer.empty()) return out;
    const double h = buffer[0];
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
        if ((k + 1) * n + 1 > buffer.size()) break;
        const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(1 + k * n);
        series.emplace_back(from, from + static_cast<std::ptrdiff_t>(n));
        if (declared && declared->size() > k) names.push_back((*declared)[k]);
        else if (k < 8) names.emplace_back(kDefaults[k]);
        else names.push_back(fmt::format("Series{}", k + 1));
    }
    out.values = series.empty() ? SeriesValues(n, 0.0) : series.front();
    out.series = std::move(series);
    out.series_names = std::move(names);
    out.multi_series = true;
    return out;
}

// --- The stores ---------------------------------------------------------------

struct IndicatorExecutor::Impl {
    IndicatorExecutor& owner;
    explicit Impl(IndicatorExecutor& o) : owner(o) {}

    std::shared_mutex tbc_mutex;
    LruMap<std::shared_ptr<const TbcEntry>> tbc{200};
    std::shared_mutex module_mutex;
    LruMap<wasm::Module> modules{100};
    std::shared_mutex extraction_mutex;
    LruMap<std::shared_ptr<const abi::CandleColumns>> extraction{32};
    mutable std::shared_mutex results_mutex;
    std::unordered_map<std::string, RunResultEntry> results;
    std::shared_mutex backtest_mutex;
    std::unordered_map<std::string, BacktestEntry> backtests;
    mutable std::shared_mutex instances_mutex;
    std::unordered_map<std::string, std::shared_ptr<IndicatorLive>> instances;
    mutable std::shared_mutex registry_mutex;
    std::map<std::string, std::vector<StrategyRequest>> registry;
    mutable std::shared_mutex agg_mutex;
    std::mutex spawn_mutex;
    std::function<void(const std::string&)> spawn;
    std::function<wasm::HostBodyFactory(const wasm::HostContextHandle&)> market_bodies;
    std::unordered_map<std::string, AggEntry> agg;
    ConnectionSlot<EventSink> app;
    std::unique_ptr<tbb::task_arena> arena;

    void emit(std::string_view name, std::string payload) {
        if (auto sink = app.get()) sink->emit(name, std::move(payload));
    }
    void emit_log(std::string event, std::string key, std::string text, std::string instance) {
        nlohmann::ordered_json p;
        p[key] = std::move(text);
        p["instance_id"] = std::move(instance);
        owner.options_.post([this, event = std::move(event), body = p.dump()]() mutable { emit(event, std::move(body)); });
    }

    std::expected<std::shared_ptr<const TbcEntry>, std::string> load_tbc(const std::string& resolved);
    std::expected<CallResult, std::string> call_module(const TbcEntry& entry, const IndicatorRunInput& in,
                                                       const ParameterList& params, std::int32_t start_index,
                                                       const std::string& identity, std::uint64_t state_width);
    std::shared_ptr<IndicatorLive> create_instance(const std::string& key, const wasm::Module& module,
                                                   const wasm::HostContextHandle& ctx, std::uint64_t width,
                                                   std::string& error);
    std::expected<IndicatorSeriesResult, std::string> run_compiled(const IndicatorRunInput& in, const std::string& resolved);
    std::expected<IndicatorSeriesResult, std::string> run_native(const IndicatorRunInput& in, const std::string& resolved);
    std::vector<Candle> candles_for(const std::string& symbol, const std::string& timeframe, const CandleList& m1,
                                    std::uint32_t minutes);
    void exit_live(IndicatorLive& live);
};

std::expected<std::shared_ptr<const TbcEntry>, std::string> IndicatorExecutor::Impl::load_tbc(const std::string& resolved) {
    {
        std::shared_lock lock(tbc_mutex);
        if (auto hit = tbc.peek(resolved)) return *hit;
    }
    std::unique_lock lock(tbc_mutex);
    if (auto hit = tbc.get(resolved)) return *hit;
    auto bytes = rustengine::read_tbc_file(resolved);
    if (!bytes) return std::unexpected(fmt::format("Failed to read TBC file: {}", bytes.error()));
    auto opened = rustengine::open_tbc_bytes(rustengine::ContainerKeys{}, *bytes);
    if (!opened) {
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
    entry->digest = sha256_hex(opened->wasm_bytes);
    entry->bytecode = std::move(*opened);
    tbc.put(resolved, entry);
    return std::shared_ptr<const TbcEntry>(entry);
}

void IndicatorExecutor::Impl::exit_live(IndicatorLive& live) {
    std::lock_guard lock(live.mutex);
    if (live.instance.has_function("exit") && live.instance.has_memory())
        (void)live.instance.call("exit", abi::indicator_exit_arguments(live.grid_size));
}

std::shared_ptr<IndicatorLive> IndicatorExecutor::Impl::create_instance(const std::string& key, const wasm::Module& module,
                                                                        const wasm::HostContextHandle& ctx,
                                                                        std::uint64_t width, std::string& error) {
    std::unique_lock lock(instances_mutex);
    if (auto it = instances.find(key); it != instances.end()) return it->second;
    auto sink = [this](const wasm::ScriptOutput& out) {
        static constexpr const char* kEvents[] = {"indicator-log", "indicator-alert", "indicator-sound", "indicator-notify"};
        emit_log(kEvents[static_cast<std::size_t>(out.kind)], out.kind == wasm::OutputKind::Sound ? "sound" : "msg",
                 out.text, out.instance);
    };
    wasm::Linker linker;
    auto bodies = make_indicator_bridge_bodies(owner, ctx, wasm::ModuleRole::Indicator);
    std::function<wasm::HostBodyFactory(const wasm::HostContextHandle&)> market_factory;
    {
        std::lock_guard spawn_lock(spawn_mutex);
        market_factory = market_bodies;
    }
    if (market_factory) bodies = wasm::chain_bodies(std::move(bodies), market_factory(ctx));
    if (auto r = wasm::build_indicator_linker(linker, key, ctx, sink, bodies); !r) {
        error = r.error();
        return nullptr;
    }
    auto live = std::make_shared<IndicatorLive>();
    live->store.set_call_timeout(owner.options_.call_deadline);
    auto inst = linker.instantiate(live->store, module);
    if (!inst) {
        error = fmt::format("Failed to instantiate indicator: {}", inst.error());
        return nullptr;
    }
    live->instance = std::move(*inst);
    (void)abi::ensure_memory_pages(live->instance, abi::kIndicatorMemoryPages);
    live->context = ctx;
    live->grid_size = width;
    instances[key] = live;
    return live;
}

std::expected<CallResult, std::string> IndicatorExecutor::Impl::call_module(const TbcEntry& entry,
                                                                            const IndicatorRunInput& in,
                                                                            const ParameterList& params,
                                                                            std::int32_t start_index,
                                                                            const std::string& key,
                                                                            std::uint64_t width) {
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
        std::shared_lock lock(module_mutex);
        if (auto hit = modules.peek(entry.digest)) {
            module = *hit;
            have = true;
        }
    }
    if (!have) {
        std::unique_lock lock(module_mutex);
        if (auto hit = modules.get(entry.digest)) {
            module = *hit;
        } else {
            auto compiled = wasm::wasm_engine().compile(entry.bytecode.wasm_bytes);
            if (!compiled) return std::unexpected(fmt::format("Failed to compile WASM module: {}", compiled.error()));
            modules.put(entry.digest, *compiled);
            module = std::move(*compiled);
        }
    }
    out.module_ms = ms_since(t0);

    // The live instance: the handle is copied out and the cache lock released
    // before the instance is locked, so a run waiting for one instance never
    // blocks the creation of another (a nested sub-indicator creates one).
    std::shared_ptr<IndicatorLive> live;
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

    std::lock_guard live_lock(live->mutex);
    {
        std::lock_guard c(live->context->mutex);
        auto& ctx = *live->context;
        ctx.symbol = in.symbol;
        ctx.timeframe = in.timeframe;
        if (!ctx.bridge) ctx.bridge = std::make_shared<wasm::BridgeState>();
        auto& b = *ctx.bridge;
        if (n) b.candles = in.candles;
        b.fetch_cache.clear();
        b.timeframe_candles.clear();
        b.start_index = 0;
        b.instance_key = key;
        b.run_symbol = in.symbol;
        b.depth = in.depth;
    }
    auto& inst = live->instance;
    if (!inst.has_memory()) return std::unexpected("WASM module doesn't export memory");

    std::shared_ptr<const abi::CandleColumns> cols;
    {
        std::shared_lock lock(extraction_mutex);
        if (auto hit = extraction.peek(ext_key)) cols = *hit;
    }
    if (!cols) {
        cols = build_columns(candles);
        std::unique_lock lock(extraction_mutex);
        extraction.put(ext_key, cols);
    }
    const std::shared_ptr<const std::vector<double>> times(cols, &cols->times);

    const bool same_window = live->bar_count == n && live->first_bar_time == first && live->initialized;
    const std::uint64_t slots = live->grid_size > kStateGlobals ? live->grid_size - kStateGlobals : 0;
    std::string write_error;
    auto entered = inst.with_memory([&](std::span<std::uint8_t> mem) {
        // The window lost its oldest candles: the series grid (never the
        // globals or the init flag) moves by the number of candles that went,
        // read off the previous call's times.
        if (live->initialized && live->bar_count != 0 && first != live->first_bar_time && live->first_bar_time < first &&
            slots > 0 && live->times) {
            const auto& prev = *live->times;
            const auto it = std::lower_bound(prev.begin(), prev.end(), static_cast<double>(static_cast<std::uint64_t>(first)));
            const auto d = static_cast<std::uint64_t>(it - prev.begin());
            const std::uint64_t np = live->bar_count;
            if (d > 0 && d < np && it != prev.end() && *it == static_cast<double>(static_cast<std::uint64_t>(first))) {
                const std::uint64_t keep = std::min<std::uint64_t>(np - d, n);
                for (std::uint64_t j = 0; j < slots; ++j) {
                    const std::uint64_t src = abi::kStateOffset + (kStateGlobals + j * np + d) * 8;
                    const std::uint64_t dst = abi::kStateOffset + (kStateGlobals + j * n) * 8;
                    if (src + keep * 8 > mem.size() || dst + keep * 8 > mem.size()) continue;
                    std::memmove(mem.data() + dst, mem.data() + src, keep * 8);
                }
            }
        }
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
        if (same_window && n > 0) {
            // A forming candle changes only these four values.
            put(abi::kClosesOffset, cols->closes, n - 1);
            put(abi::kHighsOffset, cols->highs, n - 1);
            put(abi::kLowsOffset, cols->lows, n - 1);
            put(abi::kVolumesOffset, cols->volumes, n - 1);
        } else {
            const std::vector<double>* all[6] = {&cols->closes, &cols->highs, &cols->lows, &cols->opens, &cols->volumes, &cols->times};
            for (int c = 0; c < 6 && write_error.empty(); ++c) put(abi::kColumnOffsets[c], *all[c], 0);
        }
    });
    if (!entered) return std::unexpected("WASM module doesn't export memory");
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
    for (const auto& [name, v] : params) args_in.push_back(to_abi_param(v));
    auto args = abi::indicator_call_arguments(inst, n, live->grid_size, start_index, sym->point, sym->digits, args_in);
    if (!args) return std::unexpected(args.error());

    if (!live->initialized || (start_index == 0 && n > 0)) {
        if (inst.has_function("init")) {
            fmt::print("🚀 [Strategy] [Lifecycle] Initializing Instance: '{}'\n", key);
            if (auto r = inst.call("init", *args); !r)
                return std::unexpected(fmt::format("Failed to call WASM init function: {}", r.error()));
            live->initialized = true;
            fmt::print("✅ [Strategy] [Lifecycle] Init Success for: '{}'\n", key);
        } else {
            live->initialized = true;
        }
    }
    if (!inst.has_function("calculate")) return std::unexpected("WASM module doesn't export calculate function");
    const auto tc = std::chrono::steady_clock::now();
    if (auto r = inst.call("calculate", *args); !r)
        return std::unexpected(fmt::format("Failed to call WASM calculate function: {}", r.error()));
    out.calc_ms = ms_since(tc);

    // Only the part of the 20 x N buffer the header announces is read; the
    // bounds check covers the whole buffer.
    const std::uint64_t total = abi::kOutputValuesPerCandle * n;
    const auto size = inst.memory_size().value_or(0);
    if (abi::kTextOffset + total * 8 > size)
        return std::unexpected(fmt::format("OBB Read: Offset {} + Size {} exceeds Wasm Memory (len {})", abi::kTextOffset,
                                           total * 8, size));
    std::vector<double> buffer;
    if (total > 0) {
        auto head = abi::read_guest_f64_slice(inst, abi::kTextOffset, 1);
        if (!head) return std::unexpected(head.error());
        const double h = (*head)[0];
        const bool valid = h >= 1.0 && h <= 1000.0 && std::fabs(h - std::nearbyint(h)) < 0.000001;
        const std::uint64_t want = valid ? std::min<std::uint64_t>(total, static_cast<std::uint64_t>(std::trunc(h)) * n + 1)
                                         : std::min<std::uint64_t>(total, n);
        auto read = abi::read_guest_f64_slice(inst, abi::kTextOffset, want);
        if (!read) return std::unexpected(read.error());
        buffer = std::move(*read);
    }
    std::vector<std::string> declared;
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
    for (const auto& c : candles) out.times.push_back(c.time);
    return out;
}

std::expected<IndicatorSeriesResult, std::string> IndicatorExecutor::Impl::run_compiled(const IndicatorRunInput& in,
                                                                                        const std::string& resolved) {
    auto loaded = load_tbc(resolved);
    if (!loaded) return std::unexpected(loaded.error());
    const TbcEntry& entry = **loaded;
    const auto& mm = entry.bytecode.metadata;
    if (mm.index() == 1) {
        const auto& sm = std::get<1>(mm).metadata;
        auto p = apply_user_parameters(sm.parameters, in.parameters);
        if (!p) return std::unexpected(p.error());
        return std::unexpected("Strategy execution no longer allowed via indicator pipeline.");
    }
    const auto& meta = std::get<0>(mm).metadata;
    const Overrides ov = build_overrides(in.display, meta);
    const double overall_width = ov.widths.empty() ? 1.0 : ov.widths.front();
    auto params = apply_user_parameters(meta.parameters, in.parameters);
    if (!params) return std::unexpected(params.error());
    const std::string key = fmt::format("{}::{}::{}::{}", normalize_symbol_key(in.symbol), in.timeframe, in.reference,
                                        parameter_digest(in.reference, *params));
    const auto& candles = *in.candles;
    const std::uint64_t n = candles.size();
    const std::int64_t first = n ? candles.front().time : 0;

    std::int32_t start = 0;
    std::string identity = in.instance_id;
    if (in.backtest_id) {
        identity = fmt::format("sim_{}_{}", *in.backtest_id, in.instance_id);
        std::shared_lock lock(backtest_mutex);
        if (in.incremental && backtests.contains(fmt::format("{}::{}", *in.backtest_id, key)) && n > 0)
            start = static_cast<std::int32_t>(n - 1);
    } else {
        std::shared_lock lock(results_mutex);
        if (auto it = results.find(key); it != results.end() && in.incremental && it->second.first_time == first &&
                                          it->second.count <= n && n <= it->second.count + kResumeWindow)
            start = static_cast<std::int32_t>(it->second.count) - 1;
    }
    if (start < 0) start = 0;

    const std::uint64_t width = kStateGlobals + meta.state_count;
    auto call = call_module(entry, in, *params, start, identity, width);
    if (!call) return std::unexpected(call.error());

    auto primary = std::make_shared<const SeriesValues>(std::move(call->values));
    SharedSeriesSet all = call->series ? std::make_shared<const SeriesSet>(std::move(*call->series)) : nullptr;
    SharedNames names = call->names ? std::make_shared<const std::vector<std::string>>(std::move(*call->names)) : nullptr;
    if (in.backtest_id) {
        std::unique_lock lock(backtest_mutex);
        backtests[fmt::format("{}::{}", *in.backtest_id, key)] =
            BacktestEntry{all && !all->empty() ? std::make_shared<const SeriesValues>(all->front())
                                               : std::make_shared<const SeriesValues>(),
                          all, names, call->multi};
    } else {
        std::unique_lock lock(results_mutex);
        results[key] = RunResultEntry{primary, all, names, call->multi, n ? candles.back().time : 0, n, first};
    }

    SeriesValues prim = *primary;
    SeriesSet series_all = all ? *all : SeriesSet{};
    std::vector<std::uint64_t> ts;
    ts.reserve(call->times.size());
    for (auto t : call->times) ts.push_back(static_cast<std::uint64_t>(t));
    if (in.limit && prim.size() > *in.limit) {
        const std::size_t d = prim.size() - static_cast<std::size_t>(*in.limit);
        prim = drop_front(prim, d);
        series_all = drop_front_each(series_all, d);
        ts = drop_front(ts, d);
    }
    const bool delta = start > 0;
    if (delta) {
        const auto s = static_cast<std::size_t>(start);
        prim = drop_front(prim, s);
        series_all = drop_front_each(series_all, s);
        ts = drop_front(ts, s);
    }

    IndicatorSeriesResult r;
    const bool multi_with_all = call->multi && all;
    if (call->multi) r.series = std::make_shared<const SeriesSet>(std::move(series_all));
    else r.series = std::make_shared<const SeriesSet>(SeriesSet{std::move(prim)});
    r.timestamps = std::make_shared<const std::vector<std::uint64_t>>(std::move(ts));
    r.instance_id = in.instance_id;
    if (delta) return r;

    r.series_names = names;
    if (multi_with_all) {
        const std::size_t k = all->size();
        std::vector<std::string> colors, styles, types;
        std::vector<double> widths;
        std::vector<std::int32_t> arrows;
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
    r.execution_time_ms = ms_to_u64(call->module_ms + call->calc_ms);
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
    const nlohmann::json* user_levels = in.display && in.display->is_object() ? first_of(*in.display, {"levels"}) : nullptr;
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
    const nlohmann::json* user_fills = in.display && in.display->is_object() ? first_of(*in.display, {"fills"}) : nullptr;
    if (user_fills && user_fills->is_array()) {
        std::vector<records::ChartIndicatorFill> fills;
        for (const auto& f : *user_fills)
            if (auto read = records::from_json_value<records::ChartIndicatorFill>(f)) fills.push_back(std::move(*read));
        r.fills = std::move(fills);
    } else if (!ds.fills.empty()) {
        std::vector<records::ChartIndicatorFill> fills;
        for (const auto& f : ds.fills)
            fills.push_back(records::ChartIndicatorFill{static_cast<std::uint64_t>(static_cast<std::int64_t>(f.buffer_a)),
                                                        static_cast<std::uint64_t>(static_cast<std::int64_t>(f.buffer_b)),
                                                        f.color, f.color_up, f.color_down, std::nullopt});
        r.fills = std::move(fills);
    }
    r.scale_behavior = ds.scale_behavior.value_or(records::ScaleBehavior{records::scale_behavior::Auto{}});
    return r;
}

std::expected<IndicatorSeriesResult, std::string> IndicatorExecutor::Impl::run_native(const IndicatorRunInput& in,
                                                                                      const std::string& resolved) {
    std::string id = resolved.substr(8);
    if (id.size() >= 4 && id.ends_with(".tbc")) id.resize(id.size() - 4);
    const auto& reg = indicators::native_indicator_registry();
    const indicators::NativeIndicator* ind = reg.exact(id);
    if (!ind) ind = reg.exact(base::upper_ascii(id));
    if (!ind) return std::unexpected(fmt::format("Built-in indicator not found: {}", id));
    const auto t0 = std::chrono::steady_clock::now();
    const auto meta = ind->metadata();
    auto params = apply_user_parameters(meta.parameters, in.parameters);
    const std::string key = fmt::format("{}::{}::{}::{}", in.symbol, in.timeframe, in.reference,
                                        parameter_digest(in.reference, params ? *params : ParameterList{}));
    const auto& candles = *in.candles;
    const std::uint64_t n = candles.size();
    const std::int64_t first = n ? candles.front().time : 0;
    std::int32_t start = 0;
    indicators::PreviousSeries previous;
    if (in.backtest_id) {
        std::shared_lock lock(backtest_mutex);
        if (auto it = backtests.find(fmt::format("{}::{}", *in.backtest_id, key)); it != backtests.end() && in.incremental &&
                                                                                  n > 0) {
            start = static_cast<std::int32_t>(n - 1);
            previous = it->second.all;
        }
    } else {
        std::shared_lock lock(results_mutex);
        if (auto it = results.find(key); it != results.end() && in.incremental && it->second.first_time == first &&
                                          it->second.count <= n && n <= it->second.count + kResumeWindow) {
            start = static_cast<std::int32_t>(it->second.count) - 1;
            previous = it->second.all;
        }
    }
    if (start < 0) start = 0;
    std::expected<IndicatorSeriesResult, std::string> computed;
    try {
        computed = ind->compute(in.parameters, in.display, candles, in.symbol, in.timeframe, in.instance_id, start, previous);
    } catch (...) {
        return std::unexpected(
            fmt::format("Built-in indicator panic detected in '{}'. Technical failure reported to core.", id));
    }
    if (!computed) return std::unexpected(computed.error());
    IndicatorSeriesResult r = std::move(*computed);
    if (r.series) {
        auto primary = std::make_shared<const SeriesValues>(r.series->empty() ? SeriesValues{} : r.series->front());
        const bool multi = r.is_multi_series.value_or(false);
        if (in.backtest_id) {
            std::unique_lock lock(backtest_mutex);
            backtests[fmt::format("{}::{}", *in.backtest_id, key)] = BacktestEntry{primary, r.series, r.series_names, multi};
        } else {
            std::unique_lock lock(results_mutex);
            results[key] = RunResultEntry{primary, r.series, r.series_names, multi, n ? candles.back().time : 0, n, first};
        }
    }
    if (in.limit) {
        const auto lim = static_cast<std::size_t>(*in.limit);
        if (r.series && !r.series->empty() && r.series->front().size() > lim)
            r.series = std::make_shared<const SeriesSet>(drop_front_each(*r.series, r.series->front().size() - lim));
        if (r.timestamps && r.timestamps->size() > lim)
            r.timestamps = std::make_shared<const std::vector<std::uint64_t>>(drop_front(*r.timestamps, r.timestamps->size() - lim));
    }
    if (start > 0) {
        const auto s = static_cast<std::size_t>(start);
        if (r.series) r.series = std::make_shared<const SeriesSet>(drop_front_each(*r.series, s));
        if (r.timestamps) r.timestamps = std::make_shared<const std::vector<std::uint64_t>>(drop_front(*r.timestamps, s));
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
    if (!options_.post) options_.post = [](std::function<void()> f) { runtime::post_task(std::move(f)); };
    impl_->spawn = options_.spawn_strategy_updates;
    impl_->arena = options_.pool_threads > 0 ? std::make_unique<tbb::task_arena>(options_.pool_threads)
                                             : std::make_unique<tbb::task_arena>();
}

IndicatorExecutor::~IndicatorExecutor() {
    std::unordered_map<std::string, std::shared_ptr<IndicatorLive>> gone;
    {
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

void IndicatorExecutor::offer_app_handle(const AppHandle& handle) {
    if (handle && !impl_->app.get()) impl_->app.set(handle);
}

std::expected<IndicatorSeriesResult, std::string> IndicatorExecutor::run_indicator(const IndicatorRunInput& input) {
    auto resolved = resolve_module_path(input.reference, options_.workspace_root);
    if (!resolved) return std::unexpected(resolved.error());
    IndicatorRunInput in = input;
    if (!in.candles) in.candles = std::make_shared<const std::vector<Candle>>();
    if (resolved->size() >= 8 && resolved->starts_with("native::")) return impl_->run_native(in, *resolved);
    return impl_->run_compiled(in, *resolved);
}

std::vector<std::expected<IndicatorSeriesResult, std::string>> IndicatorExecutor::run_parallel(
    const std::vector<IndicatorRunInput>& inputs) {
    std::vector<std::expected<IndicatorSeriesResult, std::string>> out(inputs.size(),
                                                                         std::unexpected(std::string("not run")));
    impl_->arena->execute([&] {
        tbb::parallel_for(std::size_t{0}, inputs.size(), [&](std::size_t i) { out[i] = run_indicator(inputs[i]); });
    });
    return out;
}

void IndicatorExecutor::register_indicator_instance(const std::string& symbol, const std::string& timeframe,
                                                    StrategyRequest request) {
    std::unique_lock lock(impl_->registry_mutex);
    auto& list = impl_->registry[fmt::format("{}::{}", symbol, timeframe)];
    const std::string id = request.instance_id;
    const auto removed = std::erase_if(list, [&](const StrategyRequest& r) { return r.instance_id == id; });
    list.push_back(std::move(request));
    if (removed == 0)
        impl_->emit_log("indicator-log", "msg",
                        fmt::format("Indicator '{}' Initialized on {} {}", indicator_display_name(id), symbol, timeframe), id);
}

void IndicatorExecutor::unregister_indicator_instance(const std::string& symbol, const std::string& timeframe,
                                                      const std::string& instance_id) {
    {
        std::unique_lock lock(impl_->registry_mutex);
        if (auto it = impl_->registry.find(fmt::format("{}::{}", symbol, timeframe)); it != impl_->registry.end())
            std::erase_if(it->second, [&](const StrategyRequest& r) { return r.instance_id == instance_id; });
    }
    std::shared_ptr<IndicatorLive> live;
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
}

std::vector<StrategyRequest> IndicatorExecutor::registered(const std::string& symbol, const std::string& timeframe) const {
    std::shared_lock lock(impl_->registry_mutex);
    auto it = impl_->registry.find(fmt::format("{}::{}", symbol, timeframe));
    return it == impl_->registry.end() ? std::vector<StrategyRequest>{} : it->second;
}

std::vector<Candle> IndicatorExecutor::Impl::candles_for(const std::string& symbol, const std::string& timeframe,
                                                         const CandleList& m1, std::uint32_t minutes) {
    const auto& s = *m1;
    const std::uint64_t n = s.size();
    std::unique_lock lock(agg_mutex);
    const std::string key = fmt::format("{}::{}", symbol, timeframe);
    auto it = agg.find(key);
    if (it == agg.end()) {
        auto& fresh = agg[key];
        fresh = AggEntry{aggregate_candles(s, minutes), n, s.front().time};
        return fresh.candles;
    }
    auto& e = it->second;
    // The list is extended from the newest minute only while its history
    // starts where it did and at most one minute was added.
    if (s.front().time == e.first_m1 && n <= e.m1_count + 1 && n >= e.m1_count) {
        const Candle& l = s.back();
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
            for (auto r = s.rbegin(); r != s.rend() && r->time >= c.time; ++r) vol += r->volume;
            c.volume = vol;
        }
    } else {
        e.candles = aggregate_candles(s, minutes);
        e.first_m1 = s.front().time;
    }
    e.m1_count = n;
    return e.candles;
}

std::vector<std::pair<std::string, IndicatorSeriesResult>> IndicatorExecutor::batch_indicator_work(
    const std::vector<WorkItem>& items, const std::string& symbol) {
    std::vector<IndicatorRunInput> inputs;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        if (!it.candles || it.candles->empty()) continue;
        IndicatorRunInput in;
        in.reference = it.request.tbc_path;
        in.instance_id = it.request.instance_id;
        if (it.request.parameters.is_object())
            for (auto& [k, v] : it.request.parameters.items()) in.parameters[k] = v;
        in.display = it.request.display_settings;
        in.symbol = symbol;
        in.timeframe = it.timeframe;
        in.candles = it.candles;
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
            std::fputs(fmt::format("❌ ZadoRezar: Failed to update {}: {}\n", item.request.tbc_path, outcomes[j].error()).c_str(),
                       stderr);
        }
    }
    return out;
}

namespace {
void spawn_strategy_updates(IndicatorExecutor::Impl& impl, const std::string& symbol) {
    std::function<void(const std::string&)> spawn;
    {
        std::lock_guard lock(impl.spawn_mutex);
        spawn = impl.spawn;
    }
    if (spawn) spawn(symbol);
}
}  // namespace

void IndicatorExecutor::set_market_bodies(
    std::function<wasm::HostBodyFactory(const wasm::HostContextHandle&)> bodies) {
    std::lock_guard lock(impl_->spawn_mutex);
    impl_->market_bodies = std::move(bodies);
}

void IndicatorExecutor::set_strategy_updates(std::function<void(const std::string& symbol)> spawn) {
    std::lock_guard lock(impl_->spawn_mutex);
    impl_->spawn = std::move(spawn);
}

std::vector<Candle> IndicatorExecutor::aggregated_candles(const std::string& symbol, const std::string& timeframe,
                                                          const CandleList& m1) {
    if (!m1 || m1->empty()) return {};
    const auto minutes = timeframe_to_minutes(timeframe);
    if (!minutes || *minutes == 1) return *m1;
    return impl_->candles_for(symbol, timeframe, m1, *minutes);
}

void IndicatorExecutor::emit_indicator_batch(const std::string& symbol) {
    std::map<std::string, std::vector<StrategyRequest>> groups;
    {
        std::shared_lock lock(impl_->registry_mutex);
        for (const auto& [key, list] : impl_->registry) {
            const auto sep = key.find("::");
            if (sep == std::string::npos || key.compare(0, sep, symbol) != 0 || sep != symbol.size()) continue;
            const auto rest = key.substr(sep + 2);
            const auto next = rest.find("::");
            auto& g = groups[next == std::string::npos ? rest : rest.substr(0, next)];
            g.insert(g.end(), list.begin(), list.end());
        }
    }
    if (groups.empty()) {
        spawn_strategy_updates(*impl_, symbol);
        return;
    }
    auto snap = candles_.get(symbol);
    if (!snap || snap->empty()) return;
    std::vector<WorkItem> items;
    for (const auto& [tf, list] : groups) {
        const auto minutes = timeframe_to_minutes(tf);
        CandleList tf_candles = snap;
        if (minutes && *minutes != 1)
            tf_candles = std::make_shared<const std::vector<Candle>>(impl_->candles_for(symbol, tf, snap, *minutes));
        for (const auto& r : list) items.push_back(WorkItem{tf, r, tf_candles});
    }
    auto results = batch_indicator_work(items, symbol);
    std::map<std::string, std::vector<IndicatorSeriesResult>> by_tf;
    for (auto& [tf, r] : results) by_tf[tf].push_back(std::move(r));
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
    spawn_strategy_updates(*impl_, symbol);
}

void IndicatorExecutor::sync_indicator_cache(const std::string& symbol, std::uint64_t kept, std::int64_t new_first_ts) {
    std::unique_lock lock(impl_->results_mutex);
    const std::string prefix = base::upper_ascii(symbol) + "::";
    for (auto& [key, e] : impl_->results) {
        if (!base::upper_ascii(key).starts_with(prefix)) continue;
        if (!(e.count > kept || e.first_time != new_first_ts)) continue;
        if (e.count > kept) {
            const auto d = static_cast<std::size_t>(e.count - kept);
            if (e.primary) e.primary = std::make_shared<const SeriesValues>(drop_front(*e.primary, d));
            if (e.all) e.all = std::make_shared<const SeriesSet>(drop_front_each(*e.all, d));
            e.count = kept;
        }
        e.first_time = new_first_ts;
        fmt::print("🧹 [Executor Pruner] Synchronized indicator cache for {} (count={}, first_ts={})\n", key, kept,
                   new_first_ts);
    }
}

void IndicatorExecutor::trim_aggregated_candle_cache(const std::string& symbol, std::uint64_t kept) {
    std::unique_lock lock(impl_->agg_mutex);
    const std::string prefix = base::upper_ascii(symbol) + "::";
    for (auto& [key, e] : impl_->agg) {
        if (!base::upper_ascii(key).starts_with(prefix) || e.candles.size() <= kept) continue;
        const auto removed = e.candles.size() - kept;
        e.candles.erase(e.candles.begin(), e.candles.begin() + static_cast<std::ptrdiff_t>(removed));
        e.m1_count = e.m1_count > removed ? e.m1_count - removed : 0;
    }
}

void IndicatorExecutor::emit_history_pruned(const std::string& symbol, std::int64_t new_first_ts) {
    nlohmann::ordered_json payload{{"symbol", symbol}, {"new_first_ts", new_first_ts}};
    impl_->emit("history_pruned", payload.dump());
}

void IndicatorExecutor::clear_executor_caches() {
    candles_.clear();
    symbols_.clear();
    { std::unique_lock l(impl_->agg_mutex); impl_->agg.clear(); }
    { std::unique_lock l(impl_->results_mutex); impl_->results.clear(); }
    { std::unique_lock l(impl_->extraction_mutex); impl_->extraction.clear(); }
    { std::unique_lock l(impl_->registry_mutex); impl_->registry.clear(); }
    std::unordered_map<std::string, std::shared_ptr<IndicatorLive>> gone;
    {
        std::unique_lock l(impl_->instances_mutex);
        gone.swap(impl_->instances);
    }
    gone.clear();  // dropped without exit; a run holding one keeps its own reference
    if (options_.on_clear) options_.on_clear();
}

void IndicatorExecutor::invalidate_module_caches(std::string_view reference) {
    std::unique_lock tl(impl_->tbc_mutex);
    std::unique_lock rl(impl_->results_mutex);
    auto resolved = resolve_module_path(reference, options_.workspace_root);
    const std::string r = resolved ? *resolved : std::string(reference);
    if (r.size() > 7 && r.starts_with("native::")) return;
    impl_->tbc.erase(r);
    std::erase_if(impl_->results, [&](const auto& kv) { return kv.first.find(r) != std::string::npos; });
    std::error_code ec;
    (void)std::filesystem::status(r, ec);
    if (ec) {
        std::unique_lock gl(impl_->registry_mutex);
        for (auto& [key, list] : impl_->registry)
            std::erase_if(list, [&](const StrategyRequest& q) {
                auto p = resolve_module_path(q.tbc_path, options_.workspace_root);
                return (p ? *p : q.tbc_path) == r;
            });
    }
}

std::optional<RunResultEntry> IndicatorExecutor::run_result(const std::string& key) const {
    std::shared_lock lock(impl_->results_mutex);
    auto it = impl_->results.find(key);
    if (it == impl_->results.end()) return std::nullopt;
    return it->second;
}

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
