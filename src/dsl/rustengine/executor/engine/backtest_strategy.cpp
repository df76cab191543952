#include "dsl/rustengine/executor/engine/backtest_strategy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "dsl/rustengine/executor/engine/engine_internal.hpp"
#include "dsl/rustengine/executor/runtime/module_abi.hpp"
#include "records/indicator_requests.hpp"
#include "records/json/core.hpp"
#include "base/log.hpp"

namespace zz::executor {

using detail::SeriesLook;

// A plotted buffer of an internal indicator; whether it is part of a run's
// summary depends on that run's bar count and memory size.
struct Slot {
    std::int64_t index = 0;
    SeriesLook look;
};

struct BacktestStrategy::Impl {
    std::shared_ptr<ExecutorEngine::Live> live;
    std::shared_ptr<const LoadedStrategy> loaded;
    std::string symbol;
    std::string timeframe;
    std::string instance_id;
    std::function<EngineOptions::Clock::time_point()> now;
    wasm::ExportFunc init;
    wasm::ExportFunc tick;
    std::vector<wasm::Value> init_results;
    // Parameter values in declaration order, as init receives them.
    std::vector<nlohmann::json> values;
    std::vector<wasm::abi::StrategyParam> params;
    std::vector<wasm::Value> init_args;
    double point = 0;
    std::int32_t digits = 0;
    std::vector<Slot> slots;

    // Constant parts of the summary's text.
    std::string instance_member;  // "instanceId":"..."
    std::string name_member;      // "strategyName":"..."
    std::string state_member;     // "strategyState":{...}
    std::string cold_tail;        // ,"symbol":"...","timeframe":"..."
    std::string summary_tail;     // what follows the indicators, to the end
    std::string ind_head;         // {"color":... up to "series":
    std::string ind_middle;       // ,"seriesArrowCodes":... up to "timestamps":
    std::vector<std::uint8_t> ind_mask;  // the slots the two parts above were built for

    // The last successful run.
    bool has_run = false;
    std::uint64_t n = 0;
    std::uint64_t from = 0;
    bool cold = false;
    // Only reduced summaries are asked for (see read_newest_only).
    bool newest_only = false;
    std::uint64_t elapsed_ms = 0;
    std::vector<std::uint8_t> included;
    std::vector<std::vector<double>> series;  // per slot, values from `from` on
    std::vector<std::uint64_t> times;          // bar times from `from` on

    mutable std::string text;

    // The six columns as the module's memory holds them since the last
    // write, from column_from_ on (the front leaves in blocks).
    std::vector<double> columns[6];
    std::size_t column_from = 0;
    std::size_t column_count() const { return columns[0].size() - column_from; }
    // Rewrites the copy for `bars`: kept from the copy where the bars are
    // the ones it holds, read from `bars` from `k` on (and from wherever the
    // copy cannot be used).
    void sync_columns(std::span<const Candle> bars, std::uint64_t k, bool settled);

    void build_indicator_parts();
    void append_u64(std::string& out, std::uint64_t v) const;

    // The run in progress (start): its bar count, first bar time, whether
    // it goes on from the last run and from which bar, and when it began.
    std::uint64_t run_n = 0;
    std::int64_t run_first = 0;
    bool run_resume = false;
    std::int32_t run_k = 0;
    EngineOptions::Clock::time_point run_started{};
    std::array<wasm::Value, 12> tick_args{};
    void start(std::span<const Candle> candles);
    std::expected<void, std::string> write_bars(std::span<const Candle> candles, std::span<std::uint8_t> mem,
                                                bool settled);
    void finish(std::span<const Candle> candles, std::span<const std::uint8_t> mem);
    static std::string tick_error(const std::string& error, const std::string& write_error);
};

namespace {

void write_text_member(std::string& out, std::string_view key, std::string_view value) {
    records::json::append_escaped(out, key);
    out += ':';
    records::json::append_escaped(out, value);
}

}  // namespace


void BacktestStrategy::Impl::append_u64(std::string& out, std::uint64_t v) const {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// The indicator object of the summary but for its series and timestamps, for
// the slots included in the last run, in the summary's sorted key order.
void BacktestStrategy::Impl::build_indicator_parts() {
    using records::json::JsonWriter;
    const auto& meta = loaded->metadata;
    JsonWriter head;
    head.begin_object();
    head.key("color"); head.string_value("blue");
    const auto& ds = meta.display_settings;
    if (!ds.fills.empty()) {
        head.key("fills");
        head.begin_array();
        for (const auto& f : ds.fills) {
            head.begin_object();
            head.key("color"); head.string_value(f.color);
            head.key("colorDown");
            if (f.color_down) head.string_value(*f.color_down);
            else head.null_value();
            head.key("colorUp");
            if (f.color_up) head.string_value(*f.color_up);
            else head.null_value();
            head.key("opacity"); head.f64_value(0.1);
            head.key("seriesA"); head.u64_value(static_cast<std::uint64_t>(static_cast<std::int64_t>(f.buffer_a)));
            head.key("seriesB"); head.u64_value(static_cast<std::uint64_t>(static_cast<std::int64_t>(f.buffer_b)));
            head.end_object();
        }
        head.end_array();
    }
    head.key("indicatorName"); head.string_value(meta.name);
    head.key("instanceId"); head.string_value(instance_id);
    head.key("isMultiSeries"); head.bool_value(true);
    if (!ds.levels.empty()) {
        head.key("levels");
        head.begin_array();
        for (double l : ds.levels) {
            if (std::isfinite(l)) head.f64_value(l);
            else head.null_value();
        }
        head.end_array();
    }
    head.key("lineStyle"); head.string_value("solid");
    head.key("lineWidth"); head.f64_value(1.0);
    ind_head = head.take();
    ind_head += ",\"series\":";

    JsonWriter mid;
    mid.begin_object();
    auto list = [&](const char* key, auto&& value) {
        mid.key(key);
        mid.begin_array();
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (included[i]) value(slots[i].look);
        mid.end_array();
    };
    list("seriesArrowCodes", [&](const SeriesLook& l) { mid.i64_value(l.arrow.value_or(233)); });
    list("seriesColors", [&](const SeriesLook& l) { mid.string_value(l.color); });
    list("seriesDisplayTypes", [&](const SeriesLook& l) { mid.string_value(detail::display_type_text(l.type)); });
    list("seriesNames", [&](const SeriesLook& l) { mid.string_value(l.name); });
    list("seriesStyles", [&](const SeriesLook& l) { mid.string_value(l.style.value_or("solid")); });
    list("seriesWidths", [&](const SeriesLook& l) { mid.f64_value(l.width); });
    mid.key("symbol"); mid.string_value(symbol);
    mid.key("timeframe"); mid.string_value(timeframe);
    ind_middle = ",";
    ind_middle += std::string_view(mid.buffer()).substr(1);
    ind_middle += ",\"timestamps\":";
    ind_mask = included;
}

void BacktestStrategy::Impl::sync_columns(std::span<const Candle> bars, std::uint64_t k, bool settled) {
    const std::size_t n = bars.size();
    const std::size_t held = column_count();
    // The common step: the same bars with the newest one rewritten.
    if (k + 1 == n && held == n) {
        const Candle& b = bars[k];
        const std::size_t at = column_from + k;
        columns[0][at] = b.close;
        columns[1][at] = b.high;
        columns[2][at] = b.low;
        columns[3][at] = b.open;
        columns[4][at] = b.volume;
        columns[5][at] = static_cast<double>(static_cast<std::uint64_t>(b.time));
        return;
    }
    // Where the held copy's bars now stand: found by the first bar's time,
    // with the copy's newest bar (the only one that may have changed) and
    // what follows read again.
    std::size_t keep = 0, shift = 0;
    if (settled && held > 1 && n > 0) {
        const double first = static_cast<double>(static_cast<std::uint64_t>(bars.front().time));
        const double* times = columns[5].data() + column_from;
        // The times only grow: a binary search finds the first bar.
        const double* at = std::lower_bound(times, times + held, first);
        if (at != times + held && *at == first) {
            shift = static_cast<std::size_t>(at - times);
            const std::size_t overlap = held - shift;
            keep = std::min<std::size_t>(overlap > 0 ? overlap - 1 : 0, n);
            if (keep > 0 && times[shift + keep - 1] != static_cast<double>(static_cast<std::uint64_t>(bars[keep - 1].time)))
                keep = 0;
        }
    }
    keep = std::min<std::size_t>(std::max<std::size_t>(keep, std::min<std::size_t>(k, held >= shift ? held - shift : 0)), n);
    if (keep == 0) shift = 0;
    column_from += shift;
    for (auto& c : columns) c.resize(column_from + keep);
    // Compacted once the dropped front outweighs what is held.
    if (column_from > 0 && column_from >= keep) {
        for (auto& c : columns) c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(column_from));
        column_from = 0;
    }
    for (std::size_t i = keep; i < n; ++i) {
        const Candle& b = bars[i];
        columns[0].push_back(b.close);
        columns[1].push_back(b.high);
        columns[2].push_back(b.low);
        columns[3].push_back(b.open);
        columns[4].push_back(b.volume);
        columns[5].push_back(static_cast<double>(static_cast<std::uint64_t>(b.time)));
    }
}

BacktestStrategy::BacktestStrategy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BacktestStrategy::~BacktestStrategy() = default;

struct BacktestStrategy::Hold::Scope {
    // The instance outlives the scope, whatever becomes of the strategy.
    // Its lock is taken before its store is entered, as every run does.
    explicit Scope(std::shared_ptr<ExecutorEngine::Live> l)
        : live(std::move(l)), lock(live->mutex), entered(live->instance.enter()) {
        live->held_by.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Scope() { live->held_by.store(std::thread::id{}, std::memory_order_relaxed); }
    std::shared_ptr<ExecutorEngine::Live> live;
    std::unique_lock<std::mutex> lock;
    wasm::Instance::Entered entered;
};
BacktestStrategy::Hold::Hold() = default;
BacktestStrategy::Hold::Hold(Hold&&) noexcept = default;
BacktestStrategy::Hold& BacktestStrategy::Hold::operator=(Hold&&) noexcept = default;
BacktestStrategy::Hold::~Hold() = default;

BacktestStrategy::Hold BacktestStrategy::hold() {
    Hold h;
    h.scope_.reset(new Hold::Scope(impl_->live));
    return h;
}

std::expected<std::unique_ptr<BacktestStrategy>, std::string> ExecutorEngine::open_backtest_strategy(
    const std::string& symbol, const std::string& timeframe, const StrategyRequest& request) {
    // The instance is the one run_strategy uses for the same request.
    auto resolved = resolve_strategy(symbol, timeframe, request);
    if (!resolved) return std::unexpected(resolved.error());
    const auto& meta = resolved->loaded->metadata;
    auto& live = resolved->live;
    {
        const auto lock = live->lock();
        std::lock_guard c(live->context->mutex);
        live->context->symbol = symbol;
        live->context->timeframe = timeframe;
    }
    auto sym = symbols_.get(symbol);
    if (!sym) return std::unexpected(fmt::format("⚠️ CRITICAL: Missing symbol metadata for '{}'.", symbol));

    auto impl = std::make_unique<BacktestStrategy::Impl>();
    impl->live = live;
    impl->loaded = resolved->loaded;
    impl->symbol = symbol;
    impl->timeframe = timeframe;
    impl->instance_id = request.instance_id;
    impl->now = options_.now;
    impl->point = sym->point;
    impl->digits = sym->digits;
    {
        const auto lock = live->lock();
        auto& inst = live->instance;
        impl->init = inst.export_function("init");
        impl->tick = inst.export_function("tick");
        if (auto t = inst.function_type("init")) impl->init_results.resize(t->results.size());
    }
    impl->values.reserve(meta.parameters.size());
    for (const auto& p : meta.parameters) {
        auto it = request.parameters.is_object() ? request.parameters.find(p.name) : request.parameters.end();
        impl->values.push_back(it != request.parameters.end() ? *it : detail::default_json(p.default_value));
    }
    for (std::size_t i = 0; i < meta.parameters.size(); ++i)
        impl->params.push_back({static_cast<wasm::abi::ParamType>(meta.parameters[i].param_type), &impl->values[i]});

    for (const auto& sub : meta.sub_indicators) {
        if (!sub.metadata) continue;
        for (const auto& b : sub.metadata->display_settings.buffers) {
            SeriesLook look{fmt::format("{}.{}", sub.internal_name, b.name), b.color, b.width, b.style,
                            static_cast<int>(b.buffer_type), b.arrow_code};
            detail::apply_proxy(look, meta.display_settings.proxy_mappings, sub.internal_name, b);
            if (request.display_settings) detail::apply_overrides(look, *request.display_settings, b.name);
            impl->slots.push_back({b.index, std::move(look)});
        }
    }
    impl->included.assign(impl->slots.size(), 0);
    impl->series.resize(impl->slots.size());

    write_text_member(impl->instance_member, "instanceId", request.instance_id);
    write_text_member(impl->name_member, "strategyName", meta.name);
    {
        records::json::JsonWriter w;
        w.begin_object();
        w.key("balance"); w.f64_value(0.0);
        w.key("closedProfit"); w.f64_value(0.0);
        w.key("equity"); w.begin_array(); w.end_array();
        w.key("isRunning"); w.bool_value(false);
        w.key("logs"); w.begin_array(); w.end_array();
        w.key("openProfit"); w.f64_value(0.0);
        w.key("positionSize"); w.f64_value(0.0);
        w.end_object();
        impl->state_member = "\"strategyState\":" + w.take();
    }
    impl->cold_tail = ",";
    write_text_member(impl->cold_tail, "symbol", symbol);
    impl->cold_tail += ',';
    write_text_member(impl->cold_tail, "timeframe", timeframe);
    // A back-test frame names its strategy, symbol and timeframe in every
    // summary, resumed runs included.
    impl->summary_tail = "],";
    impl->summary_tail += impl->instance_member;
    impl->summary_tail += ',';
    impl->summary_tail += impl->name_member;
    impl->summary_tail += ',';
    impl->summary_tail += impl->state_member;
    impl->summary_tail += impl->cold_tail;
    impl->summary_tail += '}';
    return std::unique_ptr<BacktestStrategy>(new BacktestStrategy(std::move(impl)));
}

// The start of a run: whether it goes on from the last one (the same rule
// as run_strategy, so the module sees the same calls) and from which bar.
void BacktestStrategy::Impl::start(std::span<const Candle> candles) {
  const std::uint64_t n = candles.size();
  run_n = n;
  run_first = n ? candles.front().time : 0;
  run_resume = live->initialized && live->bar_count > 0 && live->first_bar_time == run_first &&
               n >= live->bar_count && n <= live->bar_count + detail::kResumeWindow;
  run_k = run_resume ? static_cast<std::int32_t>(live->bar_count - 1) : 0;
  run_started = run_k == 0 ? now() : EngineOptions::Clock::time_point{};
  has_run = false;
}

// The bars from the start index on, as run_strategy writes them: the
// columns from the copy of them (a run that starts over after the window
// moved by a bar copies six runs of doubles instead of reading every bar's
// fields).
std::expected<void, std::string> BacktestStrategy::Impl::write_bars(std::span<const Candle> candles,
                                                                     std::span<std::uint8_t> mem, bool settled) {
  const std::uint64_t k = static_cast<std::uint64_t>(run_k);
  const std::uint64_t count = run_n - k;
  for (int c = 0; c < 6; ++c) {
    const std::uint64_t at = wasm::abi::kColumnOffsets[c] + k * 8;
    if (at + count * 8 > mem.size())
      return std::unexpected(fmt::format("Memory Write Error ({}): out of bounds: offset {} + size {} exceeds memory of {} bytes",
                                         wasm::abi::kColumnNames[c], at, count * 8, mem.size()));
  }
  // One column at a time: six interleaved streams whose addresses share
  // their low bits (the columns sit at multiples of 50 MiB) contend for the
  // same cache sets.
  std::uint8_t* base = mem.data();
  for (int c = 0; c < 6; ++c)
    if (count)
      std::memcpy(base + wasm::abi::kColumnOffsets[c] + k * 8, columns[c].data() + column_from + k, count * 8);
  if (live->bridge_bars) live->bridge_bars(live->context, candles, run_k, symbol, mem, settled);
  return {};
}

// What a successful tick call leaves: the bar count the next run goes on
// from, and the plotted buffers read out of `mem` (empty: read from the
// instance).
void BacktestStrategy::Impl::finish(std::span<const Candle> candles, std::span<const std::uint8_t> mem) {
  const std::uint64_t n = run_n;
  const std::int32_t k = run_k;
  live->bar_count = n;
  live->first_bar_time = run_first;

  this->n = n;
  from = k > 0 && n > static_cast<std::uint64_t>(k) ? static_cast<std::uint64_t>(k) : 0;
  if (newest_only && n > from) from = n - 1;
  cold = k == 0;
  if (!slots.empty()) {
    const auto read = [&](std::span<const std::uint8_t> bytes) {
      for (std::size_t s = 0; s < slots.size(); ++s) {
        const std::int64_t index = slots[s].index;
        const std::uint64_t offset =
            wasm::abi::kStateOffset + (wasm::abi::kGlobalStateValues + static_cast<std::uint64_t>(index) * n) * 8;
        included[s] = index >= 0 && offset <= std::numeric_limits<std::uint32_t>::max() && offset + n * 8 <= bytes.size();
        auto& list = series[s];
        list.clear();
        if (!included[s]) continue;
        list.resize(n - from);
        if (!list.empty()) std::memcpy(list.data(), bytes.data() + offset + from * 8, list.size() * 8);
      }
    };
    if (mem.data()) read(mem);
    else (void)live->instance.with_memory([&](std::span<std::uint8_t> bytes) { read(bytes); });
    if (included != ind_mask) build_indicator_parts();
    times.clear();
    for (std::uint64_t i = from; i < n; ++i) times.push_back(static_cast<std::uint64_t>(candles[i].time));
  }
  if (cold)
    elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - run_started).count());
  has_run = true;
}

std::string BacktestStrategy::Impl::tick_error(const std::string& error, const std::string& write_error) {
  if (!write_error.empty()) return write_error;
  if (error == "the module exports no memory") return "WASM Memory not found";
  return fmt::format("WASM Tick Call Error: {}", error);
}

std::expected<void, std::string> BacktestStrategy::run(std::span<const Candle> candles, bool settled) {
  Impl& m = *impl_;
  auto& live = *m.live;
  // The replay's hold keeps the instance's lock: its thread takes it no more.
  const auto lock = live.lock();
  m.start(candles);
  const std::uint64_t n = m.run_n;

  auto& inst = live.instance;
  const auto in_store = inst.enter();
  if (!m.run_resume) {
    if (!live.initialized) base::log::out("🚀 [Strategy] [Lifecycle] Cold Start Detected. Initializing Instance...");
    if (!m.init) return std::unexpected("WASM Export 'init' not found");
    if (auto r = wasm::abi::strategy_init_arguments_into(inst, n, live.grid_size, m.params, m.init_args); !r)
      return std::unexpected(r.error());
    if (auto r = inst.call(m.init, m.init_args, m.init_results); !r)
      return std::unexpected(fmt::format("WASM Init Call Error: {}", r.error()));
    live.initialized = true;
  }
  if (!m.tick) return std::unexpected("WASM Export 'tick' not found");
  if (!inst.has_memory()) return std::unexpected("WASM Memory not found");

  // The bars and the tick call, in one entry of the store.
  m.sync_columns(candles, static_cast<std::uint64_t>(m.run_k), settled);
  struct Writes {
    std::span<const Candle> candles;
    std::string error;
    Impl* m;
    bool settled;
  } writes{candles, {}, &m, settled};
  const auto write = [](void* context, std::span<std::uint8_t> mem) {
    auto& w = *static_cast<Writes*>(context);
    auto r = w.m->write_bars(w.candles, mem, w.settled);
    if (!r) w.error = std::move(r.error());
    return r.has_value();
  };
  const auto args = wasm::abi::strategy_tick_values(n, live.grid_size, m.point, m.digits, m.run_k);
  if (auto r = inst.call(m.tick, args, {}, write, &writes); !r) return std::unexpected(m.tick_error(r.error(), writes.error));
  m.finish(candles, {});
  return {};
}

std::expected<std::optional<BacktestStrategy::TickCall>, std::string> BacktestStrategy::prepare_tick(
    std::span<const Candle> candles, bool settled, std::span<std::uint8_t> memory) {
  Impl& m = *impl_;
  auto& live = *m.live;
  m.start(candles);
  // A run that starts the module over makes more than its tick call: run().
  if (!m.run_resume) return std::nullopt;
  if (!m.tick) return std::unexpected("WASM Export 'tick' not found");
  if (!memory.data()) return std::unexpected("WASM Memory not found");
  m.sync_columns(candles, static_cast<std::uint64_t>(m.run_k), settled);
  if (auto r = m.write_bars(candles, memory, settled); !r) return std::unexpected(std::move(r.error()));
  m.tick_args = wasm::abi::strategy_tick_values(m.run_n, live.grid_size, m.point, m.digits, m.run_k);
  return TickCall{m.tick, m.tick_args};
}

void BacktestStrategy::tick_made(std::span<const Candle> candles, std::span<const std::uint8_t> memory) {
  impl_->finish(candles, memory);
}

std::string BacktestStrategy::tick_failed(const std::string& error) const { return impl_->tick_error(error, {}); }

wasm::Instance& BacktestStrategy::instance() { return impl_->live->instance; }

void BacktestStrategy::read_newest_only(bool on) { impl_->newest_only = on; }

void BacktestStrategy::write_summary(records::json::JsonWriter& w, bool reduced) const {
    impl_->text.clear();
    append_summary(impl_->text, reduced);
    w.raw_value(impl_->text);
}

void BacktestStrategy::append_summary(std::string& t, bool reduced) const {
    const Impl& m = *impl_;
    t += '{';
    if (m.cold) {
        t += "\"executionTimeMs\":";
        m.append_u64(t, m.elapsed_ms);
        t += ',';
    }
    t += "\"indicators\":[";
    bool any = false;
    for (auto v : m.included) any = any || v;
    if (any) {
        t += m.ind_head;
        t += '[';
        bool first_series = true;
        for (std::size_t s = 0; s < m.slots.size(); ++s) {
            if (!m.included[s]) continue;
            if (!first_series) t += ',';
            first_series = false;
            const auto& list = m.series[s];
            t += '[';
            if (reduced) {
                if (!list.empty()) records::json::append_f64(t, list.back());
            } else {
                for (std::size_t i = 0; i < list.size(); ++i) {
                    if (i) t += ',';
                    records::json::append_f64(t, list[i]);
                }
            }
            t += ']';
        }
        t += ']';
        t += m.ind_middle;
        t += '[';
        if (reduced) {
            if (!m.times.empty()) m.append_u64(t, m.times.back());
        } else {
            for (std::size_t i = 0; i < m.times.size(); ++i) {
                if (i) t += ',';
                m.append_u64(t, m.times[i]);
            }
        }
        t += "]}";
    }
    t += m.summary_tail;
}

}  // namespace zz::executor
