// Moving average, Bollinger Bands, MA crossover, standard deviation.
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "dsl/rustengine/executor/indicators/common.hpp"
#include "dsl/rustengine/executor/indicators/factories.hpp"

namespace zz::indicators {
namespace {
using namespace detail;

// A kind parameter: a text as given, an integer 0..6 by ordinal, else the fallback.
std::string ma_kind(const Params& params, std::string_view name, const char* fallback) {
    // A value's position here is the integer that selects it, so 0 gives "SMA" and 1 gives "EMA".
    // The defaults "0" and "1" in the metadata below rely on this order, which has to agree with
    // the text fallbacks passed by the callers.
    static const char* kKinds[] = {"SMA", "EMA", "WMA", "HMA", "DEMA", "TEMA", "TMA"};
    const auto& v = raw_param(params, name);
    // Text passes through unchecked, so an unknown name reaches the caller as it is. The callers
    // accept "SMA"/"sma" and "EMA"/"ema" for their fast paths and hand other names to
    // moving_average.
    if (v.is_string()) return v.get<std::string>();
    // The unsigned test comes first because is_number_integer is also true for unsigned values. An
    // unsigned 7 or more skips the signed branch and ends at the fallback, as do negative numbers
    // and fractions.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u < 7) return kKinds[u];
    } else if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if (s >= 0 && s < 7) return kKinds[s];
    }
    return fallback;
}

// Mean and population deviation of one window, each summed afresh left to right.
std::pair<double, double> window_mean_sd(const double* w, std::size_t p) {
    // Negative zero is the exact identity of addition: -0.0 + x gives x even when x is itself
    // -0.0, whereas a start of +0.0 would lose that sign. The incremental paths start the same way
    // so that their results agree bit for bit.
    double sum = -0.0;
    for (std::size_t k = 0; k < p; ++k) sum += w[k];
    const double m = sum / static_cast<double>(p);
    double sq = -0.0;
    for (std::size_t k = 0; k < p; ++k) {
        const double d = w[k] - m;
        sq += d * d;
    }
    // The divisor is p, not p - 1. For the window 1, 2, 3 the mean is 2, the squares add up to 2,
    // and the deviation is sqrt(2/3), about 0.816. Callers must pass p >= 1.
    return {m, std::sqrt(sq / static_cast<double>(p))};
}

// A window's older values (all but its newest) and their sum in order from
// -0.0, kept while they stay the same bit for bit. While a bar forms only
// the newest value moves, so an update adds it to the kept sum instead of
// summing the whole window again: the same additions in the same order.
class WindowHead {
public:
    // The sum of value(0) .. value(p - 1), from -0.0 left to right.
    template <class Value>
    double sum(std::size_t p, Value value) {
        // p must be at least 1, or this wraps around. The updaters' factories refuse a period of 0
        // before a WindowHead is ever used.
        const std::size_t older = p - 1;
        // A different length means a first call or another period, and forces a rebuild. With p =
        // 1 there are no older values, so the empty vector already matches and the initial sum_ of
        // -0.0 gives back value(0) unchanged.
        bool same = kept_.size() == older;
        if (same) {
            // Differences are gathered with XOR and OR rather than leaving at the first mismatch,
            // which keeps the loop free of branches. Comparing bits instead of doubles lets an
            // identical NaN count as unchanged and tells -0.0 from +0.0.
            std::uint64_t differ = 0;
            // Unrolled: the loop's own counting is most of a step's work.
#pragma GCC unroll 4
            for (std::size_t k = 0; k < older; ++k)
                differ |= std::bit_cast<std::uint64_t>(kept_[k]) ^ std::bit_cast<std::uint64_t>(value(k));
            same = differ == 0;
        }
        // Once a new bar opens, the window slides by one and its older values shift, so the sum is
        // taken again from scratch. Subtracting the bar that left would round differently from a
        // full run.
        if (!same) {
            kept_.resize(older);
            double s = -0.0;
            for (std::size_t k = 0; k < older; ++k) {
                kept_[k] = value(k);
                s += kept_[k];
            }
            sum_ = s;
        }
        // The newest value is added last and never stored in sum_. With 1, 2 kept and 3 as the
        // newest the result is 6; if the newest moves to 4, the kept 3 is reused and the result is
        // 7.
        return sum_ + value(older);
    }
    // The window's older values, as last read.
    const double* values() const { return kept_.data(); }

private:
    // Holds p - 1 values after a call to sum and nothing before the first one, so values() is
    // meaningful only once sum has run for the same window.
    std::vector<double> kept_;
    double sum_ = -0.0;
};

// A one-bar update of a simple or exponential average: the bars from the
// start on, from the previous series, with the full run's arithmetic (each
// window summed afresh from -0.0, the recurrence one bar at a time). False
// when the previous run cannot be continued.
bool continue_average(const Args& a, std::uint64_t period, const std::string& kind, Series& out,
                      std::size_t k = 0, std::size_t count = 1) {
    // Just these spellings can be continued. Any other kind returns false here, and the caller
    // then recomputes the whole series.
    const bool sma = kind == "SMA" || kind == "sma", ema = kind == "EMA" || kind == "ema";
    if ((!sma && !ema) || period == 0 || !continues(a, count)) return false;
    const std::size_t s = a.start(), n = a.n(), p = static_cast<std::size_t>(period);
    // The bar before the start must already hold an average. With a period of 3 the first value
    // sits at bar 2, so s has to be 3 or more; this also keeps s - 1 and s + 1 - p from wrapping.
    if (p > n || s < p) return false;
    const double before = (*a.previous)[k][s - 1];
    // The recurrence cannot start from NaN, which would spread to each later bar. A full run finds
    // the seed instead.
    if (ema && std::isnan(before)) return false;
    // First bar whose price is needed. For a simple average with p = 3 and s = 10 it is bar 8, as
    // the first window covers bars 8 to 10. From here on x is indexed by bar number minus `from`.
    const std::size_t from = sma ? s + 1 - p : s - 1;
    const Series x = source_tail(a, from);
    // All the refusals come before this point, so a false return leaves `out` as the caller passed
    // it.
    out = a.take(k, n, kNaN);
    if (sma) {
        const double dn = static_cast<double>(p);
        for (std::size_t i = s; i < n; ++i) {
            double sum = -0.0;
            // This inner k is a bar index and hides the parameter k, the number of the series
            // within the previous result, which is not needed after take.
            for (std::size_t k = i + 1 - p; k <= i; ++k) sum += x[k - from];
            out[i] = sum / dn;
        }
        return true;
    }
    // A period of 14 gives alpha = 2/15, about 0.133, and keep about 0.867. The form e * keep + x
    // * alpha has to stay the same here, in candle_ema and in AverageStep, since an algebraically
    // equal form may round differently.
    const double alpha = 2.0 / (static_cast<double>(period) + 1.0);
    const double keep = 1.0 - alpha;
    double e = before;
    for (std::size_t i = s; i < n; ++i) {
        e = e * keep + x[i - from] * alpha;
        out[i] = e;
    }
    return true;
}

// A full run of the exponential average straight from the candles, the
// candle times written on the way, with the arithmetic of
// exponential_moving_average (first number, seed window summed from -0.0,
// then the recurrence).
Series candle_ema(const Args& a, std::uint64_t period) {
    const std::size_t len = a.n();
    // The times are stored through a const Args, next to the returned series. Between them the
    // loops below must set t[i] for each bar on every path; the bar of the first number is written
    // twice with the same value.
    a.times = new_times(len);
    std::uint64_t* t = a.times->data();
    const records::Candle* c = a.candles.data();
    Series out(len, kNaN);
    // The lambda is instantiated for the concrete price type, so the source is chosen once rather
    // than per bar. A return inside it leaves just the lambda, and candle_ema then returns `out`
    // as filled so far.
    with_price(price_source_kind(raw_param(a.params, "source")), [&](auto price) {
        std::size_t i = 0;
        for (; i < len; ++i) {
            t[i] = static_cast<std::uint64_t>(c[i].time);
            // Leading NaN prices are skipped. The break leaves i on the first real number, where
            // the seed window begins.
            if (!std::isnan(price(c[i]))) break;
        }
        // Too few bars remain to fill the seed window, so the series stays NaN and the remaining
        // times are still written. With 10 bars, 2 leading NaN and a period of 9, 8 < 9 ends here.
        // The test for 0 also protects the seed index and the division below.
        if (period == 0 || i >= len || len - i < period) {
            for (; i < len; ++i) t[i] = static_cast<std::uint64_t>(c[i].time);
            return;
        }
        // The seed is the plain mean of the first `period` numbers and lands on the last of them:
        // with i = 2 and a period of 3, that is bar 4.
        const std::size_t seed = i + static_cast<std::size_t>(period) - 1;
        double sum = -0.0;
        for (; i <= seed; ++i) {
            t[i] = static_cast<std::uint64_t>(c[i].time);
            sum += price(c[i]);
        }
        const double alpha = 2.0 / (static_cast<double>(period) + 1.0);
        const double keep = 1.0 - alpha;
        double e = sum / static_cast<double>(period);
        out[seed] = e;
        // i already stands one past the seed, left there by the loop above, so the recurrence goes
        // on without a gap.
        for (; i < len; ++i) {
            t[i] = static_cast<std::uint64_t>(c[i].time);
            e = e * keep + price(c[i]) * alpha;
            out[i] = e;
        }
    });
    return out;
}

// The newest bar of a simple or exponential average, with continue_average's
// arithmetic. The price source is part of the type, so the window's loop
// calls nothing.
template <class Price>
class AverageStep {
public:
    // The period must not be 0, which both factories check before constructing a step.
    AverageStep(std::size_t period, bool ema, Price price)
        : p_(period), ema_(ema), price_(price), alpha_(2.0 / (static_cast<double>(period) + 1.0)), keep_(1.0 - alpha_) {}
    // The newest of n bars' value, given the series up to the bar before;
    // false where the average is not yet seeded there.
    bool next(std::span<const records::Candle> c, const Series& out, double& v) {
        const std::size_t n = c.size();
        // This is the same limit as s < p in continue_average, with the newest bar as the start.
        // For a period of 3, bar 2 carries the first value but is left to a full run; steps begin
        // at bar 3, when n is 4.
        if (n - 1 < p_) return false;
        if (ema_) {
            // The recurrence starts from the bar before the newest, not from the newest bar's own
            // last value. A forming bar can therefore be updated repeatedly without compounding
            // alpha.
            const double before = out[n - 2];
            if (std::isnan(before)) return false;
            v = before * keep_ + price_(c[n - 1]) * alpha_;
        } else {
            const records::Candle* w = c.data() + (n - p_);
            // The window is read through price_ on each call, but only the comparison with the
            // kept values and one addition are done while the older bars stay unchanged.
            v = head_.sum(p_, [&](std::size_t k) { return price_(w[k]); }) / static_cast<double>(p_);
        }
        return true;
    }

private:
    std::size_t p_;
    bool ema_;
    Price price_;
    // alpha_ must be declared before keep_: members are initialised in declaration order, and
    // keep_ is computed from alpha_.
    double alpha_, keep_;
    // Used by the simple average alone; in exponential mode it stays empty.
    WindowHead head_;
};

// Writes the newest bar of a one-line average. Where it returns false, put_newest has not been
// reached.
template <class Price>
class AverageUpdater final : public SeriesUpdater {
public:
    AverageUpdater(std::size_t period, bool ema, Price price) : step_(period, ema, price) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        double v;
        // The order matters: takes_newest is asked before series[0] is touched, and v is assigned
        // only when next returns true.
        if (!takes_newest(series, 1, n) || !step_.next(c, series[0], v)) return false;
        put_newest(series[0], n, v);
        return true;
    }

private:
    AverageStep<Price> step_;
};

// Both averages of a crossover, each as the average above does it.
template <class Price>
class CrossUpdater final : public SeriesUpdater {
public:
    // Each step owns its WindowHead. Sharing one between two periods would make the kept length
    // mismatch on each call and force a rebuild.
    CrossUpdater(std::size_t fast, bool fast_ema, std::size_t slow, bool slow_ema, Price price)
        : fast_(fast, fast_ema, price), slow_(slow, slow_ema, price) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        double f, s;
        // Both values are computed before either is written, so a refusal by one average cannot
        // leave the bar half updated. With simple averages of 9 and 21, the fast line waits too,
        // until there are 22 bars.
        if (!takes_newest(series, 2, n) || !fast_.next(c, series[0], f) || !slow_.next(c, series[1], s)) return false;
        put_newest(series[0], n, f);
        put_newest(series[1], n, s);
        return true;
    }

private:
    AverageStep<Price> fast_, slow_;
};

// The same average can come from three routes: the updater for the newest bar, continue_average
// for bars added to a previous run, and a full computation. The parameter names and fallbacks (14
// and "SMA") are repeated in each method and must stay equal, or the routes would compute
// different things.
class MovingAverage final : public Indicator {
public:
    std::string_view name() const override { return "MA"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto period = int_param(params, "period", 14);
        const std::string kind = ma_kind(params, "type", "SMA");
        const bool sma = kind == "SMA" || kind == "sma", ema = kind == "EMA" || kind == "ema";
        // A null updater means the kind or period has no one-bar route, as for "HMA" or "TEMA",
        // which are computed by run.
        if ((!sma && !ema) || period == 0 || period > (1u << 30)) return nullptr;
        // The return type is spelled out because each price type yields a different
        // AverageUpdater, and all of them have to come back as the same base pointer.
        return with_price(price_source_kind(raw_param(params, "source")), [&](auto price) -> std::unique_ptr<SeriesUpdater> {
            return std::make_unique<AverageUpdater<decltype(price)>>(static_cast<std::size_t>(period), ema, price);
        });
    }
    std::vector<std::size_t> window_lookbacks(const Params& params) const override {
        // The simple average sums each window afresh; the exponential one
        // carries its value from the first bar on.
        const auto period = int_param(params, "period", 14);
        const std::string kind = ma_kind(params, "type", "SMA");
        // An empty list stands for no fixed window. Text kinds other than the simple average, a
        // period of 0 and periods above 2^20 all give one.
        if ((kind != "SMA" && kind != "sma") || period == 0 || period > (1u << 20)) return {};
        return {static_cast<std::size_t>(period)};
    }
    IndicatorMetadata metadata() const override {
        auto m = base_metadata("Moving Average", "Trend", "#3498db", false, 2);
        m.parameters = {int_parameter("period", 14), enum_parameter("type", "0", "MAType"),
                        enum_parameter("source", "0", "PriceSource")};
        m.display_settings.buffers = {buffer(0, "MA", "#3498db", 2.0)};
        m.enums = {ma_type_options(), price_source_options()};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        if (a.n() == 0) return empty_result();
        // n is the period here, while the number of bars is a.n().
        const auto n = int_param(a.params, "period", 14);
        const std::string kind = ma_kind(a.params, "type", "SMA");
        Series ma;
        // Continuation is tried first. If it refuses, the exponential average runs straight over
        // the candles and other kinds go through moving_average on the extracted source prices.
        if (!continue_average(a, n, kind, ma))
            ma = kind == "EMA" || kind == "ema" ? candle_ema(a, n) : moving_average(source_series(a), n, kind);
        auto r = base_result(a, "Moving Average", list_of(std::move(ma)), {fmt::format("{} ({})", kind, n)},
                             styles_for(a, {{"#3498db", 2.0}}), false);
        r.is_multi_series = false;
        return r;
    }
};

// The newest window's mean and sum of squared deviations with
// window_mean_sd's arithmetic, the older bars' prices as kept in `head`.
template <class Price>
std::pair<double, double> newest_mean_and_squares(const records::Candle* w, std::size_t p, WindowHead& head, Price price) {
    // sum must run before values() is read, because it is what refreshes the kept prices for this
    // window.
    const double m = head.sum(p, [&](std::size_t k) { return price(w[k]); }) / static_cast<double>(p);
    const double* kept = head.values();
    double sq = -0.0;
#pragma GCC unroll 4
    // The squares cannot be kept between updates the way the sum is: when the newest price moves,
    // the mean moves and each deviation changes with it. The newest bar's square is added last,
    // which preserves window_mean_sd's order.
    for (std::size_t k = 0; k + 1 < p; ++k) {
        const double x = kept[k] - m;
        sq += x * x;
    }
    const double x = price(w[p - 1]) - m;
    sq += x * x;
    // The second value is the raw sum of squares; the caller divides by p and takes the root.
    return {m, sq};
}

// The newest bar of the bands, with the run's arithmetic.
template <class Price>
class BandsUpdater final : public SeriesUpdater {
public:
    BandsUpdater(std::size_t period, double k, Price price) : p_(period), k_(k), price_(price) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        // A full window is enough here, as no earlier output is read. With a period of 20 the
        // first band can be written at bar 19.
        if (!takes_newest(series, 3, n) || n < p_) return false;
        const auto [m, sq] = newest_mean_and_squares(c.data() + (n - p_), p_, head_, price_);
        // For prices 1, 2, 3 and k_ = 2 the mean is 2 and d about 1.633, giving bands near 3.633
        // and 0.367.
        const double d = std::sqrt(sq / static_cast<double>(p_)) * k_;
        put_newest(series[0], n, m);
        put_newest(series[1], n, m + d);
        put_newest(series[2], n, m - d);
        return true;
    }

private:
    std::size_t p_;
    double k_;
    Price price_;
    WindowHead head_;
};

// Middle, upper and lower lines are always series 0, 1 and 2, an order shared by the updater, the
// buffers, the fill between 1 and 2, and the names in run.
class BollingerBands final : public Indicator {
public:
    std::string_view name() const override { return "Bollinger Bands"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 20);
        if (p == 0 || p > (1u << 20)) return nullptr;
        const double k = real_param(params, "std_dev", 2.0);
        return with_price(price_source_kind(raw_param(params, "source")), [&](auto price) -> std::unique_ptr<SeriesUpdater> {
            return std::make_unique<BandsUpdater<decltype(price)>>(static_cast<std::size_t>(p), k, price);
        });
    }
    std::vector<std::size_t> window_lookbacks(const Params& params) const override {
        const auto p = int_param(params, "period", 20);
        if (p == 0 || p > (1u << 20)) return {};
        // One entry per line; all three read the same p bars.
        return std::vector<std::size_t>(3, static_cast<std::size_t>(p));
    }
    IndicatorMetadata metadata() const override {
        auto m = base_metadata("Bollinger Bands", "Trend", "#f1c40f", false, 1);
        m.parameters = {int_parameter("period", 20), double_parameter("std_dev", 2.0, 0.1),
                        enum_parameter("source", "0", "PriceSource")};
        m.display_settings.outputs = 3;
        m.display_settings.buffers = {buffer(0, "Middle Band", "#f1c40f", 1.0),
                                      buffer(1, "Upper Band", "#2ecc71", 1.0),
                                      buffer(2, "Lower Band", "#e74c3c", 1.0)};
        m.display_settings.fills = {BufferFill{1, 2, "rgba(149, 165, 166, 0.1)", std::nullopt, std::nullopt}};
        m.return_type = multi_return({"Middle", "Upper", "Lower"});
        m.enums = {price_source_options()};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const auto p = int_param(a.params, "period", 20);
        const double k = real_param(a.params, "std_dev", 2.0);
        // A period of 0 has to leave here, since p - 1 below would wrap around.
        if (a.n() == 0 || p == 0) return empty_result();
        auto out = start_all(a, 3);
        if (!out) return std::unexpected(out.error());
        Series& mid = (*out)[0];
        Series& up = (*out)[1];
        Series& lo = (*out)[2];
        const std::uint64_t first = a.incremental() ? a.start() : p - 1;
        // A continuation reads only the windows of the bars it computes.
        const std::size_t from =
            a.incremental() && first + 1 >= p ? static_cast<std::size_t>(std::min<std::uint64_t>(first + 1 - p, a.n())) : 0;
        // s[0] is the price of bar `from`. With p = 20 and a start at bar 100, `from` is 81 and
        // the first window covers bars 81 to 100. If the start lies before the first full window,
        // `from` is 0 and the whole source is loaded.
        const Series s = from > 0 ? source_tail(a, from) : source_series(a);
        for (std::uint64_t i = first; i < a.n(); ++i) {
            // Reached only when a continuation starts before bar p - 1; a full run begins at that
            // bar.
            if (i < p - 1) {
                mid[i] = up[i] = lo[i] = kNaN;
                continue;
            }
            const auto [m, sd] = window_mean_sd(s.data() + (i + 1 - p - from), p);
            const double d = sd * k;
            mid[i] = m;
            up[i] = m + d;
            lo[i] = m - d;
        }
        auto r = base_result(a, "Bollinger Bands", std::move(*out), {"Middle", "Upper", "Lower"},
                             styles_for(a, {{"#f1c40f", 1.0}, {"#2ecc71", 1.0}, {"#e74c3c", 1.0}}),
                             false);
        r.is_multi_series = true;
        r.fills = fills_or(a, fill_of(1, 2, "rgba(149, 165, 166, 0.1)", std::nullopt, std::nullopt));
        return r;
    }
};

// Fast and slow averages are independent in kind and period, and are always series 0 and 1.
// Nothing here detects a crossing; the result holds the two lines and the fill between them.
class MaCross final : public Indicator {
public:
    std::string_view name() const override { return "MACross"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto pf = int_param(params, "fast_period", 9);
        const auto ps = int_param(params, "slow_period", 21);
        const std::string kf = ma_kind(params, "fast_type", "EMA"), ks = ma_kind(params, "slow_type", "EMA");
        const auto sma = [](const std::string& k) { return k == "SMA" || k == "sma"; };
        const auto ema = [](const std::string& k) { return k == "EMA" || k == "ema"; };
        // One updater writes both lines, so a single unsupported kind rules out the one-bar route
        // for the pair.
        if ((!sma(kf) && !ema(kf)) || (!sma(ks) && !ema(ks))) return nullptr;
        if (pf == 0 || ps == 0 || pf > (1u << 30) || ps > (1u << 30)) return nullptr;
        return with_price(price_source_kind(raw_param(params, "source")), [&](auto price) -> std::unique_ptr<SeriesUpdater> {
            return std::make_unique<CrossUpdater<decltype(price)>>(static_cast<std::size_t>(pf), ema(kf),
                                                                   static_cast<std::size_t>(ps), ema(ks), price);
        });
    }
    IndicatorMetadata metadata() const override {
        auto m = base_metadata("MA Crossover", "Trend", "#3498db", false, 1);
        // The default "1" is the ordinal of "EMA", the same choice as the text fallback in updater
        // and run.
        m.parameters = {int_parameter("fast_period", 9), enum_parameter("fast_type", "1", "MAType"),
                        int_parameter("slow_period", 21), enum_parameter("slow_type", "1", "MAType"),
                        enum_parameter("source", "0", "PriceSource")};
        m.display_settings.buffers = {buffer(0, "Fast MA", "#3498db", 1.0),
                                      buffer(1, "Slow MA", "#e67e22", 1.0)};
        m.display_settings.fills = {BufferFill{0, 1, "rgba(52, 152, 219, 0.2)",
                                               "rgba(46, 204, 113, 0.3)", "rgba(231, 76, 60, 0.3)"}};
        m.return_type = multi_return({"Fast", "Slow"});
        m.enums = {ma_type_options(), price_source_options()};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        if (a.n() == 0) return empty_result();
        const auto pf = int_param(a.params, "fast_period", 9);
        const auto ps = int_param(a.params, "slow_period", 21);
        const std::string kf = ma_kind(a.params, "fast_type", "EMA"), ks = ma_kind(a.params, "slow_type", "EMA");
        SeriesList out(2);
        // Each line is continued on its own from its place in a previous result of two series, so
        // one may succeed while the other needs a full run.
        const bool fast_done = continue_average(a, pf, kf, out[0], 0, 2);
        const bool slow_done = continue_average(a, ps, ks, out[1], 1, 2);
        // The source prices are extracted once, and only if at least one line has to be
        // recomputed; a line already continued is left alone.
        if (!fast_done || !slow_done) {
            const Series s = source_series(a);
            if (!fast_done) out[0] = moving_average(s, pf, kf);
            if (!slow_done) out[1] = moving_average(s, ps, ks);
        }
        auto r = base_result(a, "MA Crossover", std::move(out), {"Fast MA", "Slow MA"},
                             styles_for(a, {{"#3498db", 1.0}, {"#e67e22", 1.0}}), false);
        r.is_multi_series = true;
        r.fills = fills_or(a, fill_of(0, 1, "rgba(52, 152, 219, 0.2)", "rgba(46, 204, 113, 0.3)",
                                      "rgba(231, 76, 60, 0.3)"));
        return r;
    }
};

// The newest bar's deviation, with window_mean_sd's arithmetic as the bands
// do it.
template <class Price>
class StdDevUpdater final : public SeriesUpdater {
public:
    StdDevUpdater(std::size_t period, Price price) : p_(period), price_(price) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        if (!takes_newest(series, 1, n) || n < p_) return false;
        // The mean is needed just for the squares and is not written. The head_ kept here plays
        // the same part as in the bands.
        const auto [m, sq] = newest_mean_and_squares(c.data() + (n - p_), p_, head_, price_);
        put_newest(series[0], n, std::sqrt(sq / static_cast<double>(p_)));
        return true;
    }

private:
    std::size_t p_;
    Price price_;
    WindowHead head_;
};

// This is the bands' deviation without a multiplier, on a single line.
class StdDev final : public Indicator {
public:
    std::string_view name() const override { return "StdDev"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 20);
        if (p == 0 || p > (1u << 20)) return nullptr;
        return with_price(price_source_kind(raw_param(params, "source")), [&](auto price) -> std::unique_ptr<SeriesUpdater> {
            return std::make_unique<StdDevUpdater<decltype(price)>>(static_cast<std::size_t>(p), price);
        });
    }
    IndicatorMetadata metadata() const override {
        auto m = base_metadata("Standard Deviation", "Statistical", "#95a5a6", true, 1);
        m.parameters = {int_parameter("period", 20), enum_parameter("source", "0", "PriceSource")};
        m.display_settings.levels = {0.0};
        m.display_settings.buffers = {buffer(0, "StdDev", "#95a5a6", 1.0)};
        m.enums = {price_source_options()};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const auto p = int_param(a.params, "period", 20);
        if (a.n() < p) return empty_result();
        // With bars present a period of 0 is an error here, unlike the bands, which return an
        // empty result. From this point on there is at least one full window.
        if (p == 0) {
            if (a.n() == 0) return empty_result();
            return std::unexpected(std::string("standard deviation over a period of 0"));
        }
        auto sd = start_series(a, 0, 1);
        if (!sd) return std::unexpected(sd.error());
        // Clamping to p - 1 keeps first + 1 - p from wrapping, so no NaN branch is needed in the
        // loop as it is in the bands.
        const std::uint64_t first = std::max<std::uint64_t>(a.incremental() ? a.start() : 0, p - 1);
        // Only the windows of the bars computed are read.
        const std::size_t from = a.incremental() ? static_cast<std::size_t>(std::min<std::uint64_t>(first + 1 - p, a.n())) : 0;
        const Series s = from > 0 ? source_tail(a, from) : source_series(a);
        for (std::uint64_t i = first; i < a.n(); ++i)
            (*sd)[i] = window_mean_sd(s.data() + (i + 1 - p - from), p).second;
        auto r = base_result(a, "Standard Deviation", list_of(std::move(*sd)), {"StdDev"},
                             styles_for(a, {{"#95a5a6", 1.0}}), true);
        const double lv[] = {0.0};
        r.levels = build_levels(a.display, lv);
        return r;
    }
};

}  // namespace

// The classes live in an unnamed namespace, so other files can obtain them only through these four
// factories.
std::unique_ptr<NativeIndicator> make_ma() { return std::make_unique<MovingAverage>(); }
std::unique_ptr<NativeIndicator> make_bollinger_bands() { return std::make_unique<BollingerBands>(); }
std::unique_ptr<NativeIndicator> make_ma_cross() { return std::make_unique<MaCross>(); }
std::unique_ptr<NativeIndicator> make_std_dev() { return std::make_unique<StdDev>(); }

}  // namespace zz::indicators
