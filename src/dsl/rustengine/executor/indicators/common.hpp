#pragma once
// Internal building blocks shared by the indicator implementations.
#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dsl/rustengine/executor/indicators/helpers.hpp"

namespace zz::indicators::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr char kAuthor[] = "Zuzorir";
inline constexpr char kVersion[] = "1.0.0";
inline constexpr char kLink[] = "https://community.zuzorir.com/hub";  // 33 characters

using Result = std::expected<IndicatorSeriesResult, std::string>;

// The arguments of one compute call, bundled.
struct Args {
    const Params& params;
    const std::optional<nlohmann::json>& display;
    std::span<const records::Candle> candles;
    const std::string& symbol;
    const std::string& timeframe;
    const std::string& instance_id;
    std::int32_t start_index;
    const PreviousSeries& previous;
    // Timestamps taken while the price series was read (see source_series).
    mutable std::shared_ptr<std::vector<std::uint64_t>> times = nullptr;
    // Timestamps an indicator builds itself (other than one per candle).
    mutable SharedTimes own_times = nullptr;
    // The previous list where this run is its only holder (see take), and
    // the lengths its series had before any was taken.
    SeriesList* owned = nullptr;
    std::vector<std::size_t> previous_sizes = {};
    mutable std::vector<bool> taken = {};

    std::size_t n() const { return candles.size(); }
    bool incremental() const { return start_index >= 1; }
    std::size_t start() const { return start_index >= 1 ? static_cast<std::size_t>(start_index) : 0; }
    std::size_t previous_count() const { return previous_sizes.size(); }
    std::size_t previous_size(std::size_t k) const { return k < previous_sizes.size() ? previous_sizes[k] : 0; }

    // Previous series k fitted to n values (new places `fill`): moved out of
    // an owned list and resized in place (amortised growth, no copy of the
    // history), else copied once into room for all n. Each k is taken once;
    // read previous_size, not the list, afterwards.
    Series take(std::size_t k, std::size_t n, double fill) const;
};

inline std::shared_ptr<std::vector<std::uint64_t>> new_times(std::size_t n) {
    return std::shared_ptr<std::vector<std::uint64_t>>(new std::vector<std::uint64_t>(n), OwnedDeleter{});
}

// Implementations see their arguments bundled.
class Indicator : public NativeIndicator {
public:
    std::expected<IndicatorSeriesResult, std::string> compute(
        const Params& params, const std::optional<nlohmann::json>& display_settings,
        std::span<const records::Candle> candles, const std::string& symbol,
        const std::string& timeframe, const std::string& instance_id, std::int32_t start_index,
        PreviousSeries previous_series) const final {
        Args a{params, display_settings, candles, symbol, timeframe, instance_id, start_index, previous_series};
        if (previous_series) {
            a.owned = start_index >= 1 ? sole_owned(previous_series) : nullptr;
            a.previous_sizes.reserve(previous_series->size());
            for (const auto& s : *previous_series) a.previous_sizes.push_back(s.size());
            a.taken.assign(previous_series->size(), false);
        }
        return run(a);
    }

protected:
    virtual Result run(const Args& a) const = 0;
};

// What an indicator needs at one completed bar to continue from it, beyond
// the previous run's series: kept per instance, parameters and candle
// history (a bounded number), so an update of the forming bar costs about
// one bar instead of a full pass.
template <class T>
class KeptStates {
public:
    static std::string key(const Args& a, std::string_view params, std::size_t i) {
        const auto& c = a.candles;
        return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", a.instance_id, a.symbol, a.timeframe, params, c[0].time, i,
                           c[i].time, c[i].close, c[i].high - c[i].low);
    }
    std::optional<T> find(const std::string& k) {
        std::lock_guard l(mutex_);
        auto it = map_.find(k);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void put(std::string k, T s) {
        std::lock_guard l(mutex_);
        if (map_.size() >= 4096) map_.clear();
        map_[std::move(k)] = s;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, T> map_;
};

// Series moved into a list (a braced list would copy each one).
template <class... S>
SeriesList list_of(S&&... s) {
    SeriesList out;
    out.reserve(sizeof...(S));
    (out.push_back(std::forward<S>(s)), ...);
    return out;
}

// An oscillator value held to 0..100; NaN stays NaN.
inline double clamp100(double v) { return std::isnan(v) ? v : std::clamp(v, 0.0, 100.0); }

inline IndicatorSeriesResult empty_result() { return IndicatorSeriesResult{}; }

// A previous series fitted to n values (new places `fill`), copied once into
// room for all n (a copy then a resize would move every value twice).
inline Series fitted(const Series& prev, std::size_t n, double fill) {
    Series s;
    s.reserve(n);
    s.insert(s.end(), prev.begin(), prev.begin() + static_cast<std::ptrdiff_t>(std::min(prev.size(), n)));
    s.resize(n, fill);
    return s;
}

inline Series Args::take(std::size_t k, std::size_t n, double fill) const {
    if (owned && k < owned->size() && !taken[k]) {
        taken[k] = true;
        Series s = std::move((*owned)[k]);
        s.resize(n, fill);
        return s;
    }
    return fitted((*previous)[k], n, fill);
}

// Starting content of output series k: in an incremental run the matching
// previous series fitted to n values (new places `fill`), else n times `fill`.
// A previous run with too few series cannot be continued.
inline std::expected<Series, std::string> start_series(const Args& a, std::size_t k,
                                                       std::size_t needed, double fill = kNaN) {
    const std::size_t n = a.n();
    if (a.incremental() && a.previous) {
        if (a.previous_count() < needed)
            return std::unexpected(fmt::format("previous series holds {} series, {} needed",
                                               a.previous_count(), needed));
        return a.take(k, n, fill);
    }
    return Series(n, fill);
}

inline std::expected<SeriesList, std::string> start_all(const Args& a, std::size_t count,
                                                        double fill = kNaN) {
    SeriesList out;
    for (std::size_t k = 0; k < count; ++k) {
        auto s = start_series(a, k, count, fill);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// The chosen price series; the result's timestamps are read in the same pass.
inline Series source_series(const Args& a, std::string_view param = "source") {
    a.times = new_times(a.n());
    return price_source_series(a.candles, raw_param(a.params, param), a.times->data());
}

// The price values of bars from..n-1 only (entry k is bar from + k): what a
// continuation reads instead of the whole history.
inline Series source_tail(const Args& a, std::size_t from, std::string_view param = "source") {
    return price_source_series(a.candles.subspan(std::min(from, a.n())), raw_param(a.params, param));
}

// Whether an incremental run can go on from the previous run's first `count`
// series at the bar before its start.
inline bool continues(const Args& a, std::size_t count = 1) {
    if (!a.incremental() || !a.previous || a.previous_count() < count) return false;
    const std::size_t s = a.start();
    if (s >= a.n()) return false;
    for (std::size_t k = 0; k < count; ++k)
        if (a.previous_size(k) < s) return false;
    return true;
}

using Times = SharedTimes;

// The candle times of recent runs, per symbol, timeframe and first candle: an
// update of the forming bar shares the times of the run before it (same
// candles), a new bar extends them by its own time, instead of every candle
// being read again. Times no result holds any more are extended in place;
// ones a result still holds are copied first, so no reader sees them change.
// A history that changed at its ends is read afresh. `extra` times `step`
// apart may follow the candles' own (a projection past the last bar).
class KeptTimes {
public:
    static KeptTimes& instance() {
        static KeptTimes kept;
        return kept;
    }
    static std::string key(const Args& a, std::size_t extra, std::int64_t step) {
        return fmt::format("{}|{}|{}|{}|{}", a.symbol, a.timeframe, a.candles[0].time, extra, step);
    }

    // The times of every candle of `a` (then the projection), from the kept
    // ones where they fit.
    Times for_update(const Args& a, std::size_t extra = 0, std::int64_t step = 0, bool reuse = true) {
        const std::size_t n = a.n();
        const records::Candle* in = a.candles.data();
        const auto fill = [&](std::vector<std::uint64_t>& out, std::size_t from) {
            for (std::size_t i = from; i < n; ++i) out[i] = static_cast<std::uint64_t>(in[i].time);
            const std::int64_t last = in[n - 1].time;
            for (std::size_t q = 1; q <= extra; ++q)
                out[n + q - 1] = static_cast<std::uint64_t>(last + static_cast<std::int64_t>(q) * step);
        };
        Times old;
        std::size_t have = 0;
        if (reuse) {
            std::lock_guard l(mutex_);
            if (auto it = map_.find(key(a, extra, step)); it != map_.end()) {
                old = it->second;
                const std::size_t bars = old->size() >= extra ? old->size() - extra : 0;
                const auto same_at = [&](std::size_t i) { return (*old)[i] == static_cast<std::uint64_t>(in[i].time); };
                if (bars == n && same_at(n - 1)) return old;
                if (bars > 0 && bars < n && same_at(bars - 1)) have = bars;
                old.reset();
                if (auto* own = have ? sole_owned(it->second) : nullptr) {
                    own->resize(have);
                    own->resize(n + extra);
                    fill(*own, have);
                    return it->second;
                }
                if (have) old = it->second;
            }
        }
        std::vector<std::uint64_t> ts(n + extra);
        if (have) std::copy_n(old->data(), have, ts.data());
        fill(ts, have);
        return make_times(std::move(ts));
    }
    void keep(const Args& a, const Times& t, std::size_t extra = 0, std::int64_t step = 0) {
        if (a.n() == 0 || !t) return;
        std::lock_guard l(mutex_);
        if (map_.size() >= 64) map_.clear();
        map_[key(a, extra, step)] = t;
    }
    // Drops the times kept for every symbol `same(symbol)` names.
    template <class Same>
    void forget_symbols(Same&& same) {
        std::vector<Times> gone;  // freed outside the lock
        std::lock_guard l(mutex_);
        for (auto it = map_.begin(); it != map_.end();) {
            const std::string_view k = it->first;
            if (!same(k.substr(0, k.find('|')))) {
                ++it;
                continue;
            }
            gone.push_back(std::move(it->second));
            it = map_.erase(it);
        }
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, Times> map_;
};

inline std::vector<PlotStyle> styles_for(const Args& a,
                                         std::initializer_list<std::pair<const char*, double>> defs) {
    std::vector<PlotStyle> out;
    std::uint64_t i = 0;
    for (const auto& [color, width] : defs) out.push_back(build_plot_buffers(a.display, color, i++, width));
    return out;
}

// The fields every non-empty result carries (series, names, per-series
// styles, timestamps, context texts, chart configuration).
inline IndicatorSeriesResult base_result(const Args& a, std::string indicator_name, SeriesList series,
                                         std::vector<std::string> names,
                                         const std::vector<PlotStyle>& styles, bool separate_window,
                                         std::string display_type = "line") {
    IndicatorSeriesResult r;
    // A full run leaves room for the bars to come, so the first update after
    // it grows its series in place instead of moving the whole history.
    if (!a.incremental())
        for (auto& s : series)
            if (const std::size_t room = s.size() + s.size() / 8 + 64; s.capacity() < room) s.reserve(room);
    r.series = make_series_list(std::move(series));
    r.series_names = std::make_shared<const std::vector<std::string>>(std::move(names));
    std::vector<std::string> colors, kinds;
    std::vector<double> widths;
    for (const auto& s : styles) {
        colors.push_back(s.color);
        widths.push_back(s.width);
        kinds.push_back(s.style);
    }
    r.series_colors = std::move(colors);
    r.series_widths = std::move(widths);
    r.series_styles = std::move(kinds);
    if (a.own_times) {
        r.timestamps = a.own_times;  // the indicator keeps its own
    } else {
        if (a.times && a.times->size() == a.n()) {
            r.timestamps = std::move(a.times);
        } else if (a.incremental() && a.n() > 0) {
            r.timestamps = KeptTimes::instance().for_update(a);
        } else {
            // Sized first and filled by index: a tight loop, not one append a bar.
            auto ts = new_times(a.n());
            ts->reserve(a.n() + a.n() / 8 + 64);
            std::uint64_t* out = ts->data();
            const records::Candle* in = a.candles.data();
            for (std::size_t i = 0, n = a.n(); i < n; ++i) out[i] = static_cast<std::uint64_t>(in[i].time);
            r.timestamps = std::move(ts);
        }
        KeptTimes::instance().keep(a, r.timestamps);
    }
    r.symbol = a.symbol;
    r.timeframe = a.timeframe;
    r.indicator_name = std::move(indicator_name);
    r.instance_id = a.instance_id;
    const PlotStyle& p0 = styles.at(0);
    r.chart_config = ChartConfig{display_type, p0.color, p0.width, p0.style, separate_window};
    r.display_type = display_type;
    r.color = p0.color;
    r.line_width = p0.width;
    r.line_style = p0.style;
    r.separate_window = separate_window;
    return r;
}

inline ChartIndicatorFill fill_of(std::uint64_t a, std::uint64_t b, std::optional<std::string> color,
                                  std::optional<std::string> up, std::optional<std::string> down) {
    return ChartIndicatorFill{a, b, std::move(color), std::move(up), std::move(down), std::nullopt};
}

inline std::vector<ChartIndicatorFill> fills_or(const Args& a, ChartIndicatorFill fallback) {
    auto user = build_fills(a.display);
    if (user) return std::move(*user);
    return {std::move(fallback)};
}

// ---- metadata building ----

inline ParameterDefinition int_parameter(std::string name, std::int32_t def, double min = 1.0) {
    ParameterDefinition p;
    p.name = std::move(name);
    p.param_type = ParameterType::Int;
    p.default_value = parameter_value::Int{def};
    p.min_value = min;
    return p;
}

inline ParameterDefinition double_parameter(std::string name, double def, double min,
                                            std::optional<double> max = std::nullopt) {
    ParameterDefinition p;
    p.name = std::move(name);
    p.param_type = ParameterType::Double;
    p.default_value = parameter_value::Double{def};
    p.min_value = min;
    p.max_value = max;
    return p;
}

inline ParameterDefinition enum_parameter(std::string name, std::string def, std::string enum_name) {
    ParameterDefinition p;
    p.name = std::move(name);
    p.param_type = ParameterType::Enum;
    p.default_value = parameter_value::Enum{std::move(def)};
    p.enum_name = std::move(enum_name);
    return p;
}

inline BufferDisplaySettings buffer(std::int32_t index, std::string name, std::string color,
                                    double width, DisplayType type = DisplayType::Line,
                                    bool visible = true) {
    BufferDisplaySettings b;
    b.index = index;
    b.buffer_type = type;
    b.color = std::move(color);
    b.name = std::move(name);
    b.width = width;
    b.visible = visible;
    return b;
}

inline IndicatorMetadata base_metadata(std::string name, std::string category, std::string color,
                                       bool separate_window, std::int32_t line_width,
                                       DisplayType type = DisplayType::Line) {
    IndicatorMetadata m;
    m.name = std::move(name);
    m.category = std::move(category);
    m.version = kVersion;
    m.author = kAuthor;
    m.link = kLink;
    m.display_settings.display_type = type;
    m.display_settings.color = std::move(color);
    m.display_settings.separate_window = separate_window;
    m.display_settings.line_width = line_width;
    m.display_settings.line_style = LineStyle::Solid;
    m.return_type = ReturnTypeInfo{false, 1, std::nullopt};
    m.state_count = 0;
    return m;
}

inline ReturnTypeInfo multi_return(std::vector<std::string> names) {
    const auto count = names.size();
    return ReturnTypeInfo{true, count, std::move(names)};
}

// Saturating helpers for index arithmetic on unsigned periods.
inline std::size_t sat_sub(std::size_t a, std::uint64_t b) { return a > b ? a - static_cast<std::size_t>(b) : 0; }
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// `count` series of n values each, in the room the list already has, their
// first `head` NaN: the fill writes every value after those.
inline void fit_for_fill(SeriesList& series, std::size_t count, std::size_t n, std::size_t head) {
    series.resize(count);
    for (auto& s : series) {
        s.resize(n);
        std::fill_n(s.begin(), std::min(head, n), kNaN);
    }
}

// What a fill whose values each carry on from the bar before (a smoothing)
// read and carried at each bar of its last window. The same bars in a window
// moved on start from another first value, but the difference dies away in
// the smoothing: some way in, the state after a bar is the very one the last
// window had after it, bit for bit, and from there the same inputs give the
// same values. The fill then takes them from here instead of computing them.
// `I` inputs a bar, `S` doubles of state after it, `O` values written.
template <std::size_t I, std::size_t S, std::size_t O>
class FillTrail {
public:
    using In = std::array<double, I>;
    using St = std::array<double, S>;
    using Out = std::array<double, O>;

    // Starts the window at the bar of time `t` where the last window held
    // it; how many bars of the last window are held from there (0: none,
    // and the trail starts afresh).
    std::size_t start_at(std::int64_t t) {
        const auto first = times_.begin() + static_cast<std::ptrdiff_t>(base_);
        const auto it = std::lower_bound(first, times_.end(), t);
        if (it == times_.end() || *it != t) {
            clear();
            return 0;
        }
        base_ = static_cast<std::size_t>(it - times_.begin());
        // The bars left behind go once they are more than those held.
        if (base_ >= 1024 && base_ >= times_.size() - base_) {
            const auto cut = static_cast<std::ptrdiff_t>(base_);
            times_.erase(times_.begin(), times_.begin() + cut);
            in_.erase(in_.begin(), in_.begin() + cut);
            st_.erase(st_.begin(), st_.begin() + cut);
            out_.erase(out_.begin(), out_.begin() + cut);
            base_ = 0;
        }
        return times_.size() - base_;
    }
    // Bar k of the window: k is at most the number of bars held.
    void put(std::size_t k, std::int64_t t, const In& in, const St& st, const Out& out) {
        const std::size_t at = base_ + k;
        if (at == times_.size()) {
            times_.push_back(t);
            in_.push_back(in);
            st_.push_back(st);
            out_.push_back(out);
        } else {
            times_[at] = t;
            in_[at] = in;
            st_[at] = st;
            out_[at] = out;
        }
    }
    void end_at(std::size_t n) {
        times_.resize(base_ + n);
        in_.resize(base_ + n);
        st_.resize(base_ + n);
        out_.resize(base_ + n);
    }
    void clear() {
        times_.clear();
        in_.clear();
        st_.clear();
        out_.clear();
        base_ = 0;
    }
    // The state after bar k of the window.
    const St& st(std::size_t k) const { return st_[base_ + k]; }

    // The bit-for-bit comparison a merge needs (a NaN state is as good as
    // any other: the same bits go on the same way).
    template <std::size_t N>
    static bool same(const std::array<double, N>& a, const std::array<double, N>& b) {
        return std::memcmp(a.data(), b.data(), N * sizeof(double)) == 0;
    }

    // Steps the bars from `from` to the end of `c`: `input(k)` what bar k
    // reads, `step(k, st, out)` the state after bar k from the state after
    // the one before and the bar's values, `emit(k, out)` writes them. Bars
    // before `from` (the fill's start) are put by the caller. `held` is what
    // start_at gave for `c`'s first bar. The state after the last bar
    // stepped is left in `st`.
    template <class Input, class Step, class Emit>
    void run(std::span<const records::Candle> c, std::size_t from, std::size_t held, St& st, Input&& input,
             Step&& step, Emit&& emit) {
        const std::size_t n = c.size();
        const std::size_t end_held = std::min(n, held);
        // Kept in locals, so that the state stays in registers along the chain.
        St s = st;
        Out out{};
        // The bars held are rewritten in place and the rest appended after
        // room is made for them, each in a loop of its own: a put's choice
        // between the two at every bar keeps the state out of registers
        // (ATR's pass a half slower).
        std::size_t k = from;
        for (; k < end_held; ++k) {
            const In x = input(k);
            step(k, s, out);
            if (same(s, st_[base_ + k]) && same(x, in_[base_ + k])) {
                // Where it goes on over the same bars, the last window's values.
                std::size_t m = k + 1;
                while (m < end_held && same(input(m), in_[base_ + m])) ++m;
                for (std::size_t j = k; j < m; ++j) emit(j, out_[base_ + j]);
                s = st_[base_ + m - 1];
                k = m - 1;
                continue;
            }
            const std::size_t at = base_ + k;
            times_[at] = c[k].time;
            in_[at] = x;
            st_[at] = s;
            out_[at] = out;
            emit(k, out);
        }
        if (k < n) {
            end_at(k);
            times_.reserve(base_ + n);
            in_.reserve(base_ + n);
            st_.reserve(base_ + n);
            out_.reserve(base_ + n);
            for (; k < n; ++k) {
                const In x = input(k);
                step(k, s, out);
                times_.push_back(c[k].time);
                in_.push_back(x);
                st_.push_back(s);
                out_.push_back(out);
                emit(k, out);
            }
        }
        end_at(n);
        st = s;
    }

private:
    std::vector<std::int64_t> times_;
    std::vector<In> in_;
    std::vector<St> st_;
    std::vector<Out> out_;
    std::size_t base_ = 0;  // the window's first bar
};

// Whether every one of `count` series can take the newest of n bars: it
// holds the n - 1 bars before it, or those and the newest's last values.
inline bool takes_newest(const SeriesList& series, std::size_t count, std::size_t n) {
    if (series.size() != count || n < 2) return false;
    for (const auto& s : series)
        if (s.size() + 1 != n && s.size() != n) return false;
    return true;
}

// A new bar's first value, once a bar: out of line, so the every-tick
// overwrite below stays a store where it is called.
[[gnu::noinline, gnu::cold]] inline void push_newest(Series& s, double v) { s.push_back(v); }

// The newest bar's value of a series that takes it (see takes_newest).
inline void put_newest(Series& s, std::size_t n, double v) {
    if (s.size() + 1 == n) [[unlikely]] push_newest(s, v);
    else s.back() = v;
}

// The one-bar continuation of a scan that carries a state from bar to bar:
// the state after the last completed bar is kept between calls (scanned
// afresh from the first bar where the history is not the one carried on),
// and the newest bar is stepped from a copy of it. `Scan` gives its State,
// kCount series, the state before its first bar (start), that bar (first)
// and a step over bar i writing that bar's values where `out` is given.
template <class Scan>
class ScanUpdater final : public SeriesUpdater {
public:
    explicit ScanUpdater(Scan scan) : scan_(std::move(scan)) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        if (!takes_newest(series, Scan::kCount, n) || n - 1 < scan_.first()) return false;
        const std::size_t done = n - 2;
        if (!have_ || at_ > done || done - at_ > 1 || first_ != c[0].time || done < scan_.first()) {
            st_ = scan_.start(c);
            for (std::size_t i = scan_.first(); i <= done; ++i) scan_.step(st_, c, i, nullptr);
            have_ = true;
            first_ = c[0].time;
        } else if (at_ + 1 == done) {
            scan_.step(st_, c, done, nullptr);
        }
        at_ = done;
        auto st = st_;
        double out[Scan::kCount];
        scan_.step(st, c, n - 1, out);
        for (std::size_t k = 0; k < Scan::kCount; ++k) put_newest(series[k], n, out[k]);
        return true;
    }

private:
    Scan scan_;
    typename Scan::State st_{};
    bool have_ = false;
    std::size_t at_ = 0;  // the bar the state is after
    std::int64_t first_ = 0;
};

// max/min that pass over a NaN operand.
inline double fmax_nan(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : (a < b ? b : a)); }
inline double fmin_nan(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : (b < a ? b : a)); }

}  // namespace zz::indicators::detail
