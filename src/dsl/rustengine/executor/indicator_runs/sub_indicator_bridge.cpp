// The sub-indicator functions of the "env" import module: a module describes
// a built-in or compiled indicator into a current configuration, binds it
// under a proxy name and fetches its output series by that name.
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "data/paths/workspace.hpp"
#include "dsl/rustengine/executor/indicator_runs/bridge_state.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "records/json/core.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace zz::executor {

namespace {

using wasm::Caller;
using wasm::HostCallback;
using wasm::Value;

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Letters and digits stay (bytes of other scripts too); anything else is "_".
std::string key_part(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) c = '_';
    }
    return out;
}

nlohmann::json parameter_value(const std::string& text) {
    if (auto v = records::json::json_value_from_slice(text)) return *v;
    return nlohmann::json(text);
}

const indicators::NativeIndicator* find_native(const std::string& id) {
    const auto& reg = indicators::native_indicator_registry();
    if (auto* f = indicators::find_native_indicator(reg, id)) return f;
    return indicators::find_native_indicator(reg, base::upper_ascii(id));
}

// Writes the chosen series into the module's buffer.
void write_series(const Caller& caller, const std::vector<double>& s, std::int32_t start_index, std::int32_t out_ptr,
                  std::int32_t out_len) {
    if (out_len <= 0) return;
    const auto cap = static_cast<std::size_t>(out_len);
    const auto bytes_of = [&](std::size_t from, std::size_t count) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data() + from), count * 8);
    };
    if (start_index <= 0) {
        const std::size_t count = std::min(cap, s.size());
        if (count == 0) return;
        (void)caller.write(out_ptr, bytes_of(0, count));
        return;
    }
    // The bars from the start index on: a resumed run may have several new ones.
    const std::size_t from = std::min(static_cast<std::size_t>(start_index), s.size() ? s.size() - 1 : 0);
    const std::size_t to = std::min(cap, s.size());
    if (from >= to) return;
    (void)caller.write(static_cast<std::int64_t>(out_ptr) + static_cast<std::int64_t>(from) * 8, bytes_of(from, to - from));
}

void write_list(const Caller& caller, const std::vector<std::vector<double>>& list, std::int32_t buffer_index,
                std::int32_t start_index, std::int32_t out_ptr, std::int32_t out_len) {
    if (buffer_index < 0 || static_cast<std::size_t>(buffer_index) >= list.size()) return;
    write_series(caller, list[static_cast<std::size_t>(buffer_index)], start_index, out_ptr, out_len);
}

// The newest bar of a native binding's last result updated in place, where
// the run resumes on its own bars (they only grow at their end while it
// resumes) and nobody else holds that result; false, touching nothing, where
// it cannot be (a compute then brings it up to date).
bool update_newest(wasm::BridgeState& b, wasm::ProxyBinding& binding) {
    if (!binding.native || !binding.updater || binding.minutes != 1 || b.start_index <= 0 || !b.candles ||
        b.candles->size() < 2)
        return false;
    auto* own = indicators::sole_owned(binding.last_result, binding.owned_seen);
    if (!own || !binding.updater->update(*b.candles, *own)) return false;
    binding.fresh_for = b.bars_version;
    return true;
}

// Brings a binding with a feed up to the bars just handed over and writes
// the values from the start index on into its feed, or marks the feed empty
// (no count) where they cannot be had that way: the module then fetches.
void write_feed(wasm::BridgeState& b, wasm::ProxyBinding& binding, std::span<std::uint8_t> memory) {
    // Both counts are below 2^31, so their product does not wrap; the feed
    // lies wholly inside the memory or is not touched.
    const std::uint64_t at = binding.feed_at;
    const std::uint64_t stride = binding.feed_stride, buffers = binding.feed_buffers;
    const std::uint64_t words = 2 + buffers * stride;
    if (at == 0 || words > memory.size() / 8 || at > memory.size() - words * 8) return;
    const double head[2] = {static_cast<double>(b.start_index), 0.0};
    std::memcpy(memory.data() + at, head, sizeof head);
    if (!binding.resolved || !binding.native_resolved || b.start_index <= 0) return;
    bool fresh = binding.fresh_for == b.bars_version && binding.last_result;
    if (!fresh) {
        try {
            fresh = update_newest(b, binding);
        } catch (...) {
            return;
        }
    }
    if (!fresh) return;
    const auto& list = *binding.last_result;
    const std::size_t n = b.candles->size(), from = static_cast<std::size_t>(b.start_index);
    if (list.size() < buffers || from >= n || n - from > stride) return;
    for (std::size_t k = 0; k < buffers; ++k)
        if (list[k].size() != n) return;
    // One new value a buffer is the common tick: stored as it is, not
    // through a copy of a length known only here.
    if (n - from == 1)
        for (std::size_t k = 0; k < buffers; ++k) std::memcpy(memory.data() + at + (2 + k * stride) * 8, &list[k][from], 8);
    else
        for (std::size_t k = 0; k < buffers; ++k)
            std::memcpy(memory.data() + at + (2 + k * stride) * 8, list[k].data() + from, (n - from) * 8);
    const double count = static_cast<double>(n - from);
    std::memcpy(memory.data() + at + 8, &count, 8);
}

class Bridge {
public:
    Bridge(IndicatorExecutor& ex, wasm::HostContextHandle ctx, wasm::ModuleRole role)
        : ex_(ex), ctx_(std::move(ctx)), role_(role) {
        // The instance's own symbol and timeframe, before a built-in
        // indicator's set-up names others in the context.
        std::lock_guard l(ctx_->mutex);
        base_symbol_ = ctx_->symbol;
        base_timeframe_ = ctx_->timeframe;
    }

    HostCallback body(std::string_view name) {
        auto self = this;
        auto ctx = ctx_;
        const bool indicator = role_ == wasm::ModuleRole::Indicator;
        auto text = [](const Caller& c, std::span<const Value> a, std::size_t i) {
            return wasm::read_guest_text(c, a[i].i32(), a[i + 1].i32());
        };
        if (name == "host_native_source")
            return [ctx, text, indicator](Caller& c, std::span<const Value> a, std::span<Value>) {
                auto path = text(c, a, 0);
                if (!path) return;
                if (indicator) base::log::out("🔍 [Indicator] [Native.Source] Target: '{}' - Parameters Cleared.", *path);
                std::lock_guard l(ctx->mutex);
                auto& b = state(*ctx);
                b.native_source = *path;
                b.native_parameters.clear();
            };
        if (name == "host_custom_source")
            return [ctx, text](Caller& c, std::span<const Value> a, std::span<Value>) {
                if (!text(c, a, 0)) return;
                std::lock_guard l(ctx->mutex);
                state(*ctx).custom_parameters.clear();
            };
        if (name == "host_native_init" || name == "host_custom_init")
            return [ctx, text, indicator](Caller& c, std::span<const Value> a, std::span<Value>) {
                auto sym = text(c, a, 0);
                auto tf = text(c, a, 2);
                if (!sym || !tf) return;
                if (!indicator && (sym->empty() || *sym == "Symbol")) return;
                std::lock_guard l(ctx->mutex);
                ctx->symbol = *sym;
                ctx->timeframe = *tf;
            };
        if (name == "host_native_parameter" || name == "host_custom_parameter") {
            const bool native = name == "host_native_parameter";
            return [ctx, native](Caller& c, std::span<const Value> a, std::span<Value>) {
                const std::int32_t index = a[0].i32();
                auto value = wasm::read_guest_text(c, a[1].i32(), a[2].i32());
                if (!value) return;
                std::lock_guard l(ctx->mutex);
                auto& b = state(*ctx);
                std::string key = fmt::format("param_{}", index);
                if (native) {
                    std::string id = b.native_source;
                    if (id.starts_with("native::")) id = base::erase_all(id, "native::");
                    const auto& reg = indicators::native_indicator_registry();
                    if (auto* f = indicators::find_native_indicator(reg, id)) {
                        const auto meta = f->metadata();
                        if (index >= 0 && static_cast<std::size_t>(index) < meta.parameters.size())
                            key = meta.parameters[static_cast<std::size_t>(index)].name;
                    }
                    b.native_parameters[key] = parameter_value(*value);
                } else {
                    b.custom_parameters[key] = parameter_value(*value);
                }
            };
        }
        if (name == "host_native_bind")
            return [self, ctx, text](Caller& c, std::span<const Value> a, std::span<Value>) {
                auto proxy = text(c, a, 0);
                auto path = text(c, a, 2);
                if (!proxy || !path) return;
                std::lock_guard l(ctx->mutex);
                auto& b = state(*ctx);
                if (auto sym = self->bind_symbol(*ctx)) {
                    // The same binding again (a run that starts the module
                    // over binds what it bound before): it keeps its last
                    // result and what it looked up.
                    auto it = b.proxies.find(*proxy);
                    if (it != b.proxies.end() && it->second.path == *path && it->second.symbol == *sym &&
                        it->second.timeframe == ctx->timeframe && it->second.parameters == b.native_parameters)
                        return;
                    b.proxies[*proxy] = wasm::ProxyBinding{*path, *sym, ctx->timeframe, b.native_parameters, nullptr};
                }
            };
        if (name == "host_custom_bind")
            return [self, ctx, text, indicator](Caller& c, std::span<const Value> a, std::span<Value>) {
                auto proxy = text(c, a, 0);
                auto path = text(c, a, 2);
                if (!proxy || !path) return;
                const std::string resolved = self->resolve_custom(*path, indicator);
                std::lock_guard l(ctx->mutex);
                auto& b = state(*ctx);
                if (auto sym = self->bind_symbol(*ctx))
                    b.proxies[*proxy] = wasm::ProxyBinding{resolved, *sym, ctx->timeframe, b.custom_parameters, nullptr};
                if (!indicator) b.custom_parameters.clear();
            };
        if (name == "host_native_feed")
            return [ctx](Caller& c, std::span<const Value> a, std::span<Value>) {
                auto proxy = wasm::read_guest_text(c, a[0].i32(), a[1].i32());
                if (!proxy || a[2].i32() <= 0 || a[3].i32() <= 0 || a[4].i32() <= 0) return;
                std::lock_guard l(ctx->mutex);
                auto& b = state(*ctx);
                auto it = b.proxies.find(*proxy);
                if (it == b.proxies.end()) return;
                it->second.feed_at = static_cast<std::uint32_t>(a[2].i32());
                it->second.feed_buffers = static_cast<std::uint32_t>(a[3].i32());
                it->second.feed_stride = static_cast<std::uint32_t>(a[4].i32());
            };
        if (name == "host_native_fetch" || name == "host_custom_fetch") {
            const bool native = name == "host_native_fetch";
            return [self, ctx, indicator, native](Caller& c, std::span<const Value> a, std::span<Value>) {
                auto proxy = wasm::read_guest_text(c, a[0].i32(), a[1].i32());
                if (!proxy) {
                    if (!indicator) return;
                    proxy = std::string();
                }
                self->fetch(c, *proxy, a[2].i32(), a[3].i32(), a[4].i32(), native);
            };
        }
        if (name == "host_series_value" || name == "host_series_values") {
            const bool whole = name == "host_series_values";
            return [self, ctx, text, whole, indicator](Caller& c, std::span<const Value> a, std::span<Value> r) {
                const std::string sym = text(c, a, 0).value_or("");
                const std::string tf = text(c, a, 2).value_or("");
                const std::int32_t column = a[4].i32();
                std::lock_guard l(ctx->mutex);
                const auto candles = self->other_timeframe(*ctx, sym, tf, indicator);
                const auto n = candles.size();
                if (!whole) {
                    const std::int32_t offset = a[5].i32();
                    const bool held = offset >= 0 && static_cast<std::size_t>(offset) < n;
                    r[0] = Value::make_f64(held ? column_value(candles[n - 1 - static_cast<std::size_t>(offset)], column)
                                                : std::numeric_limits<double>::quiet_NaN());
                    return;
                }
                const auto cap = static_cast<std::size_t>(std::max<std::int32_t>(a[6].i32(), 0));
                const std::size_t count = std::min(cap, n);
                if (count != 0) {
                    std::vector<std::uint8_t> bytes(count * 8);
                    for (std::size_t k = 0; k < count; ++k) {
                        const double v = column_value(candles[n - count + k], column);
                        std::memcpy(bytes.data() + k * 8, &v, 8);
                    }
                    (void)c.write(a[5].i32(), bytes);
                }
                r[0] = Value::make_i32(static_cast<std::int32_t>(n));
            };
        }
        return {};
    }

private:
    // Minutes of a chart timeframe, or of one of the language's constants
    // made of whole minutes, hours or days (M3, H2, D2...).
    static std::optional<std::uint32_t> frame_minutes(const std::string& timeframe) {
        if (auto m = timeframe_to_minutes(timeframe)) return m;
        if (timeframe.size() < 2) return std::nullopt;
        const char unit = timeframe.front();
        const std::uint32_t per = unit == 'M' ? 1 : unit == 'H' ? 60 : unit == 'D' ? 1440 : 0;
        std::uint32_t n = 0;
        for (char ch : std::string_view(timeframe).substr(1)) {
            if (ch < '0' || ch > '9' || n > 1000) return std::nullopt;
            n = n * 10 + static_cast<std::uint32_t>(ch - '0');
        }
        if (per == 0 || n == 0) return std::nullopt;
        return n * per;
    }

    // One column of a candle in the order of the module's chart arrays:
    // close, high, low, open, volume, time.
    static double column_value(const Candle& k, std::int32_t column) {
        switch (column) {
            case 1: return k.high;
            case 2: return k.low;
            case 3: return k.open;
            case 4: return k.volume;
            case 5: return static_cast<double>(k.time);
            default: return k.close;
        }
    }

    // The candles of `timeframe` a strategy reads, folded from its own bars;
    // a read the bars cannot answer fails the call in words.
    std::span<const Candle> other_timeframe(wasm::HostContext& ctx, const std::string& symbol,
                                            const std::string& timeframe, bool indicator) {
        if (indicator)
            throw std::runtime_error(fmt::format(
                "an indicator reads its own chart's candles only; the {} candles can be read in a strategy", timeframe));
        const auto minutes = frame_minutes(timeframe);
        if (!minutes) throw std::runtime_error(fmt::format("'{}' is not a timeframe whose candles can be read", timeframe));
        auto& b = state(ctx);
        const std::string& own = b.run_symbol.empty() ? base_symbol_ : b.run_symbol;
        if (!symbol.empty() && symbol != "Symbol" && normalize_symbol_key(symbol) != normalize_symbol_key(own))
            throw std::runtime_error(fmt::format(
                "the candles of {} cannot be read in a strategy on {}: a strategy reads its own symbol's candles",
                symbol, own));
        const std::uint32_t base = frame_minutes(base_timeframe_).value_or(1);
        if (!timeframe_folds_from(base, *minutes))
            throw std::runtime_error(fmt::format(
                "the {} candles cannot be read in a strategy on {}: it reads its own timeframe and longer ones "
                "made of whole {} bars",
                timeframe, base_timeframe_, base_timeframe_));
        auto it = b.folds.find(*minutes);
        if (it == b.folds.end()) {
            it = b.folds.emplace(*minutes, TimeframeFold(*minutes)).first;
            if (b.candles) it->second.add(*b.candles);
        }
        return it->second.candles();
    }

    static wasm::BridgeState& state(wasm::HostContext& ctx) {
        if (!ctx.bridge) ctx.bridge = std::make_shared<wasm::BridgeState>();
        return *ctx.bridge;
    }

    // A binding computes on the run's own candles, so it may name only the
    // run's symbol (or leave it to the run); any other symbol is refused.
    std::optional<std::string> bind_symbol(wasm::HostContext& ctx) const {
        const auto& run = state(ctx).run_symbol;
        if (ctx.symbol.empty() || ctx.symbol == "Symbol" || run.empty()) return run.empty() ? ctx.symbol : run;
        if (normalize_symbol_key(ctx.symbol) != normalize_symbol_key(run)) return std::nullopt;
        return ctx.symbol;
    }

    std::string resolve_custom(const std::string& path, bool indicator) const {
        if (!indicator) {
            auto found = find_workspace_indicator(path, ex_.workspace_root());
            if (found) return *found;
            base::log::out("⚠️ [Pipeline] [Custom.Bind] Resolution failed for '{}', using raw path.", path);
            return path;
        }
        auto root = ex_.workspace_root() ? ex_.workspace_root()() : data::get_workspace_root();
        if (!root) return path;
        auto r = data::resolve_documents_path(*root, path);
        return r ? *r : path;
    }

    void fetch(const Caller& caller, const std::string& proxy, std::int32_t buffer_index, std::int32_t out_ptr,
               std::int32_t out_len, bool native) {
        std::lock_guard l(ctx_->mutex);
        auto& b = state(*ctx_);
        auto write = [&](const records::IndicatorSeriesResult& r) {
            if (!r.series || buffer_index < 0 || static_cast<std::size_t>(buffer_index) >= r.series->size()) return;
            write_series(caller, (*r.series)[static_cast<std::size_t>(buffer_index)], b.start_index, out_ptr, out_len);
        };
        if (auto it = b.fetch_cache.find(proxy); it != b.fetch_cache.end() && it->second.stamp == b.start_index &&
                                                 it->second.result.series && buffer_index >= 0 &&
                                                 static_cast<std::size_t>(buffer_index) < it->second.result.series->size()) {
            write(it->second.result);
            return;
        }
        auto bit = b.proxies.find(proxy);
        if (bit == b.proxies.end() || !b.candles) return;
        auto& binding = bit->second;
        if (native && binding.fresh_for == b.bars_version && binding.last_result) {
            write_list(caller, *binding.last_result, buffer_index, b.start_index, out_ptr, out_len);
            return;
        }
        if (!binding.resolved) {
            binding.resolved = true;
            binding.minutes = timeframe_to_minutes(binding.timeframe).value_or(1);
        }
        if (native && !binding.native_resolved) {
            binding.native_resolved = true;
            const std::string low = lower_ascii(binding.path);
            const std::string id =
                low.starts_with("native") ? base::erase_all(base::erase_all(low, "native::"), "native") : binding.path;
            binding.native = find_native(id);
            if (binding.native) {
                binding.updater = binding.native->updater(binding.parameters);
                binding.lookbacks = binding.native->window_lookbacks(binding.parameters);
            }
        }
        const std::uint32_t minutes = binding.minutes;
        CandleList candles = b.candles;
        if (minutes != 1) {
            if (auto t = b.timeframe_candles.find(minutes); t != b.timeframe_candles.end()) {
                candles = t->second;
            } else {
                candles = std::make_shared<const std::vector<Candle>>(aggregate_candles(*b.candles, minutes));
                b.timeframe_candles[minutes] = candles;
            }
        }
        const auto n = candles->size();
        std::expected<records::IndicatorSeriesResult, std::string> result;
        if (native) {
            const auto* ind = binding.native;
            if (!ind) return;
            const bool resumed = b.start_index > 0 && n >= 2;
            if (update_newest(b, binding)) {
                write_list(caller, *binding.last_result, buffer_index, b.start_index, out_ptr, out_len);
                return;
            }
            // The last result now holds these bars' values: the module reads it.
            const auto hand_over = [&] {
                binding.fresh_for = b.bars_version;
                b.fetch_cache.erase(proxy);
                write_list(caller, *binding.last_result, buffer_index, b.start_index, out_ptr, out_len);
            };
            std::int32_t start = resumed ? static_cast<std::int32_t>(n - 1) : 0;
            // A start over on bars that moved on since the last result: a
            // result read from windows alone keeps the values of the bars
            // that stayed, and is computed from there on.
            if (!resumed && b.moved_for == b.bars_version && binding.fresh_for + 1 == b.bars_version &&
                minutes == 1 && !binding.lookbacks.empty() && b.moved_settled > 0 && b.moved_settled < n)
                if (auto* own = indicators::sole_owned(binding.last_result);
                    own && std::ranges::all_of(*own, [&](const auto& s) { return s.size() == b.moved_from; }) &&
                    indicators::shift_window(*own, binding.lookbacks, b.moved_dropped, b.moved_settled)) {
                    // The bars after the settled ones, each as the newest of
                    // the bars up to it; a compute from there where the
                    // continuation cannot.
                    if (binding.updater) {
                        binding.updater->series_replaced();
                        std::size_t m = b.moved_settled + 1;
                        try {
                            while (m <= n && binding.updater->update(std::span(*candles).first(m), *own)) ++m;
                        } catch (...) {
                            return;
                        }
                        if (m > n) return hand_over();
                    }
                    start = static_cast<std::int32_t>(b.moved_settled);
                }
            const bool indicator = role_ == wasm::ModuleRole::Indicator;
            // A start over on the run's own bars: a one-bar continuation that
            // can also make the whole run writes it, in the last result's
            // room where nobody else holds it.
            if (start == 0 && binding.updater && minutes == 1) {
                auto* own = indicators::sole_owned(binding.last_result);
                indicators::PreviousSeries fresh;
                if (!own) {
                    fresh = indicators::make_series_list({});
                    own = indicators::sole_owned(fresh);
                }
                bool filled = false;
                try {
                    filled = binding.updater->fill(*candles, *own);
                } catch (...) {
                    return;
                }
                if (filled) {
                    if (fresh) binding.last_result = std::move(fresh);
                    return hand_over();
                }
            }
            // Handed over: the update is the last result's only holder and
            // grows it in place.
            indicators::PreviousSeries previous = std::move(binding.last_result);
            binding.last_result.reset();
            binding.fresh_for = 0;
            b.fetch_cache.erase(proxy);
            if (binding.updater) binding.updater->series_replaced();
            try {
                result = ind->compute(binding.parameters, std::nullopt, *candles, binding.symbol, binding.timeframe,
                                      indicator ? "_fetch" : "_immediate", start, std::move(previous));
            } catch (...) {
                return;
            }
            if (!result || !result->series) return;
            // Only the series are read: the rest of the result goes now.
            binding.last_result = std::move(result->series);
            binding.fresh_for = b.bars_version;
            write_list(caller, *binding.last_result, buffer_index, b.start_index, out_ptr, out_len);
            return;
        } else {
            // Each level of nesting names a new instance; the depth limit ends
            // an indicator that fetches itself.
            if (b.depth + 1 > ex_.max_sub_depth()) return;
            const std::string key = role_ == wasm::ModuleRole::Indicator
                                        ? fmt::format("{}_{}_sub", b.instance_key, key_part(proxy))
                                        : fmt::format("{}_{}_sub", proxy, key_part(binding.path));
            IndicatorRunInput in;
            in.reference = binding.path;
            in.instance_id = key;
            in.parameters = binding.parameters;
            in.symbol = binding.symbol;
            in.timeframe = binding.timeframe;
            in.candles = candles;
            in.incremental = b.start_index > 0;
            in.backtest_id = ctx_->account_id;
            in.depth = b.depth + 1;
            result = ex_.run_indicator(in);
        }
        if (!result) return;
        auto& entry = b.fetch_cache[proxy];
        entry.stamp = b.start_index;
        entry.result = std::move(*result);
        write(entry.result);
    }

    IndicatorExecutor& ex_;
    wasm::HostContextHandle ctx_;
    wasm::ModuleRole role_;
    std::string base_symbol_, base_timeframe_;
};

}  // namespace

void set_strategy_bridge_bars(const wasm::HostContextHandle& ctx, std::span<const Candle> candles,
                              std::int32_t start_index, const std::string& symbol, std::span<std::uint8_t> memory,
                              bool settled) {
    std::lock_guard l(ctx->mutex);
    if (!ctx->bridge) ctx->bridge = std::make_shared<wasm::BridgeState>();
    auto& b = *ctx->bridge;
    auto& bars = b.strategy_bars;
    const auto keep = static_cast<std::size_t>(std::max<std::int32_t>(start_index, 0));
    b.moved_for = 0;
    if (keep == 0 && bars && bars->size() >= 2 && !candles.empty() && b.candles == bars) {
        // A start over: where the new bars are the old ones moved on, the
        // results read from windows alone need not be computed again.
        const bool wanted = std::ranges::any_of(b.proxies, [&](const auto& p) {
            const auto& binding = p.second;
            return !binding.lookbacks.empty() && binding.minutes == 1 && binding.fresh_for == b.bars_version &&
                   binding.last_result;
        });
        const auto& old = *bars;
        const auto at = wanted ? std::ranges::lower_bound(old, candles.front().time, {}, &Candle::time) : old.end();
        if (at != old.end() && at->time == candles.front().time) {
            const auto dropped = static_cast<std::size_t>(at - old.begin());
            // The old newest bar may have changed since its result: not settled.
            const std::size_t overlap = std::min(old.size() - dropped - 1, candles.size());
            static_assert(sizeof(Candle) == 6 * 8, "a candle compared byte for byte has no padding");
            // Bars the caller vouches for are the old ones where their first
            // and last times are; others are compared byte for byte.
            const auto same = [&] {
                if (settled) return old[dropped + overlap - 1].time == candles[overlap - 1].time;
                return std::memcmp(old.data() + dropped, candles.data(), overlap * sizeof(Candle)) == 0;
            };
            if (overlap > 0 && same()) {
                b.moved_for = b.bars_version + 1;
                b.moved_dropped = dropped;
                b.moved_settled = overlap;
                b.moved_from = old.size();
            }
        }
    }
    // Changed in place only while nothing else holds the list (this state
    // holds it twice: as the strategy's bars and as the bars read).
    if (!bars || bars.use_count() > 2) {
        bars = std::make_shared<std::vector<Candle>>(candles.begin(), candles.end());
    } else if (keep == 0 || bars->size() < keep) {
        bars->assign(candles.begin(), candles.end());
    } else {
        // The bars before `keep` stay; the rest are the new ones, written
        // over the old in place (a tick: the newest bar alone).
        const std::size_t from = std::min(keep, candles.size());
        bars->resize(keep + (candles.size() - from));
        if (candles.size() - from == 1) (*bars)[keep] = candles[from];
        else std::copy(candles.begin() + static_cast<std::ptrdiff_t>(from), candles.end(),
                       bars->begin() + static_cast<std::ptrdiff_t>(keep));
    }
    if (b.candles != bars) b.candles = bars;
    b.start_index = start_index;
    if (b.run_symbol != symbol) b.run_symbol = symbol;
    if (!b.timeframe_candles.empty()) b.timeframe_candles.clear();
    if (!b.fetch_cache.empty()) b.fetch_cache.clear();
    for (auto& [minutes, fold] : b.folds) fold.add(candles);
    ++b.bars_version;
    if (memory.data())
        for (auto& [name, binding] : b.proxies)
            if (binding.feed_at) write_feed(b, binding, memory);
}

wasm::HostBodyFactory make_indicator_bridge_bodies(IndicatorExecutor& executor, const wasm::HostContextHandle& ctx,
                                                   wasm::ModuleRole role) {
    auto bridge = std::make_shared<Bridge>(executor, ctx, role);
    return [bridge](wasm::ModuleRole, std::string_view name) -> HostCallback {
        auto cb = bridge->body(name);
        if (!cb) return {};
        // The callback keeps the bridge alive as long as the linker and
        // instance that hold it.
        return [bridge, cb = std::move(cb)](Caller& c, std::span<const Value> a, std::span<Value> r) { cb(c, a, r); };
    };
}

}  // namespace zz::executor
