// DeMarker, Williams %R, Stochastic.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dsl/rustengine/executor/indicators/common.hpp"
#include "dsl/rustengine/executor/indicators/factories.hpp"

namespace zz::indicators {
namespace {
using namespace detail;

// Starting bounds for a highest and lowest search: the high begins at -kMaxFinite and the low at
// +kMaxFinite, so that ordinary prices replace both at the first bar.
constexpr double kMaxFinite = std::numeric_limits<double>::max();

// Keeps the category and the trailing settings identical for the three oscillators; they differ in
// name and colour.
IndicatorMetadata range_metadata(std::string name, std::string color) {
    return base_metadata(std::move(name), "Oscillators", std::move(color), true, 1);
}

// The newest bar of each line below, read from its own windows with the
// run's arithmetic.
class DeMarkerUpdater final : public SeriesUpdater {
public:
    explicit DeMarkerUpdater(std::size_t p) : p_(p) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        // Each bar of the window is compared with the one before it, so p_ moves need p_ + 1 bars.
        // With n > p_, the lowest index read, n - p_ - 1, is at least 0.
        if (!takes_newest(series, 1, n) || n <= p_) return false;
        double su = -0.0, sd = -0.0;
        for (std::size_t j = n - p_; j < n; ++j) {
            const double dh = c[j].high - c[j - 1].high;
            const double dl = c[j - 1].low - c[j].low;
            // Only rises of the high and falls of the low count; a move the other way adds 0
            // rather than a negative amount. A NaN move fails the comparison and also adds 0.
            su += dh > 0 ? dh : 0.0;
            sd += dl > 0 ? dl : 0.0;
        }
        const double dp = static_cast<double>(p_);
        const double mu = su / dp, md = sd / dp;
        const double total = mu + md;
        // With p_ = 2, highs 10, 12, 11 and lows 8, 9, 8, the rises add up to 2 and the falls to
        // 1. The averages are 1 and 0.5, so the result is 1 / 1.5, about 0.667. If neither side
        // moved, 0.5 stands in for 0 / 0.
        put_newest(series[0], n, total != 0.0 ? mu / total : 0.5);
        return true;
    }

private:
    std::size_t p_;
};

class WilliamsRUpdater final : public SeriesUpdater {
public:
    explicit WilliamsRUpdater(std::size_t p) : p_(p) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        if (!takes_newest(series, 1, n) || n < p_) return false;
        const std::size_t i = n - 1;
        // The search starts from the newest bar itself, so a window of one bar works as well. A
        // NaN high or low on that bar survives the comparisons and makes the result NaN.
        double hh = c[i].high, ll = c[i].low;
        for (std::size_t j = i + 1 - p_; j <= i; ++j) {
            if (c[j].high > hh) hh = c[j].high;
            if (c[j].low < ll) ll = c[j].low;
        }
        const double range = hh - ll;
        // With a high of 110, a low of 100 and a close of 108, this gives 2 * -100 / 10 = -20. A
        // flat window has no range to divide by and yields the midpoint, -50. Multiplying before
        // dividing matches run, so both round alike.
        put_newest(series[0], n, range != 0.0 ? (hh - c[i].close) * (-100.0) / range : -50.0);
        return true;
    }

private:
    std::size_t p_;
};

// Computes the newest %K from candles and the newest %D from the %K series. The raw values are not
// kept between updates, so each one scans k_ bars for each of the m_ bars smoothed.
class StochasticUpdater final : public SeriesUpdater {
public:
    StochasticUpdater(std::size_t k, std::size_t d, std::size_t m) : k_(k), d_(d), m_(m) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        if (!takes_newest(series, 2, n)) return false;
        const std::size_t i = n - 1;
        double kv = kNaN;
        // First bar at which m_ raw values exist, each with k_ bars behind it: for 14 and 3 that
        // is bar 15. Before it %K is written as NaN. The bound also keeps the indices in raw from
        // wrapping.
        if (i >= k_ + m_ - 2) {
            double sum = 0.0;
            bool ok = true;
            for (std::size_t j = i + 1 - m_; j <= i; ++j) {
                const double r = raw(c, j);
                if (std::isnan(r)) { ok = false; break; }
                sum += r;
            }
            if (ok) kv = clamp100(sum / static_cast<double>(m_));
        }
        // This has to come before the %D loop, which reads the newest %K back out of series[0].
        put_newest(series[0], n, kv);
        double dv = kNaN;
        // %D needs d_ values of %K, so it starts d_ - 1 bars later: bar 17 for 14, 3 and 3.
        if (i >= k_ + m_ + d_ - 3) {
            const Series& ks = series[0];
            double sum = 0.0;
            bool ok = true;
            for (std::size_t j = i + 1 - d_; j <= i; ++j) {
                // A NaN among the values leaves %D at NaN instead of averaging the rest.
                if (std::isnan(ks[j])) { ok = false; break; }
                sum += ks[j];
            }
            if (ok) dv = clamp100(sum / static_cast<double>(d_));
        }
        put_newest(series[1], n, dv);
        return true;
    }

private:
    double raw(std::span<const records::Candle> c, std::size_t i) const {
        // The caller guarantees i >= k_ - 1, so the window start cannot wrap.
        double hh = -kMaxFinite, ll = kMaxFinite;
        for (std::size_t j = i + 1 - k_; j <= i; ++j) {
            if (c[j].high > hh) hh = c[j].high;
            if (c[j].low < ll) ll = c[j].low;
        }
        const double range = hh - ll;
        // A close of 108 between a low of 100 and a high of 110 gives 80. A flat window counts as
        // the middle, 50.
        return range != 0.0 ? clamp100((c[i].close - ll) / range * 100.0) : 50.0;
    }

    // The constructor takes its arguments in this order too: look-back, %D length, then slowing.
    // All three are size_t, so a swap would compile unnoticed.
    std::size_t k_, d_, m_;
};

// The updater and run each carry their own copy of the arithmetic. A change to one must be made in
// the other, or the newest bar would jump between the two routes.
class DeMarker final : public Indicator {
public:
    std::string_view name() const override { return "DeMarker"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 14);
        if (p == 0 || p > (1u << 20)) return nullptr;
        return std::make_unique<DeMarkerUpdater>(static_cast<std::size_t>(p));
    }
    IndicatorMetadata metadata() const override {
        auto m = range_metadata("DeMarker", "#e74c3c");
        m.parameters = {int_parameter("period", 14)};
        m.display_settings.levels = {0.3, 0.7};
        m.display_settings.buffers = {buffer(0, "DeMarker", "#e74c3c", 1.0)};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto p = int_param(a.params, "period", 14);
        // The first value needs p + 1 bars, so a bar count equal to the period is still too few.
        if (p >= n) return empty_result();
        auto out = start_series(a, 0, 1);
        if (!out) return std::unexpected(out.error());
        const auto& c = a.candles;
        // Bar moves from `fill_from` on only (entry i - fill_from): what the
        // written bars' windows read.
        const std::size_t fill_from =
            a.incremental() ? std::max<std::size_t>(1, sat_sub(a.start(), 2 * p)) : 1;
        // Entry 0 belongs to bar `fill_from`, which is never below 1 because bar 0 has no
        // predecessor. With p = 14 and a start at bar 100 it is bar 72, while the first window
        // written reads back to bar 87, so the windows stay inside the stored range.
        Series up(sat_sub(n, fill_from), 0.0), down(sat_sub(n, fill_from), 0.0);
        for (std::size_t i = fill_from; i < n; ++i) {
            const double dh = c[i].high - c[i - 1].high;
            const double dl = c[i - 1].low - c[i].low;
            up[i - fill_from] = dh > 0 ? dh : 0.0;
            down[i - fill_from] = dl > 0 ? dl : 0.0;
        }
        // The two averages are summed afresh per written bar (as a simple
        // average does), so an incremental run matches a full one exactly.
        const double dp = static_cast<double>(p);
        Series& v = *out;
        // Bar p is the first with p moves behind it, bars 1 to p. On a continuation the bars
        // before the start are not recomputed.
        for (std::size_t i = std::max<std::size_t>(a.start(), p); i < n; ++i) {
            double su = -0.0, sd = -0.0;
            for (std::size_t j = i + 1 - p; j <= i; ++j) {
                su += up[j - fill_from];
                sd += down[j - fill_from];
            }
            const double mu = su / dp, md = sd / dp;
            const double total = mu + md;
            v[i] = total != 0.0 ? mu / total : 0.5;
        }
        auto r = base_result(a, "DeMarker", list_of(std::move(v)), {"DeMarker"},
                             styles_for(a, {{"#e74c3c", 1.0}}), true);
        const double lv[] = {0.3, 0.7};
        r.levels = build_levels(a.display, lv);
        // The result is one share of a sum of two non-negative averages, so it lies between 0 and
        // 1.
        r.scale_behavior = scale_behavior::Fixed{0.0, 1.0};
        r.is_multi_series = false;
        return r;
    }
};

// Each value depends on its own p bars and on no earlier output, so a continuation needs nothing
// but the candles.
class WilliamsR final : public Indicator {
public:
    std::string_view name() const override { return "WilliamsR"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 14);
        if (p == 0 || p > (1u << 20)) return nullptr;
        return std::make_unique<WilliamsRUpdater>(static_cast<std::size_t>(p));
    }
    IndicatorMetadata metadata() const override {
        auto m = range_metadata("Williams %R", "#e67e22");
        m.parameters = {int_parameter("period", 14)};
        m.display_settings.levels = {-20.0, -80.0};
        m.display_settings.buffers = {buffer(0, "Williams %R", "#e67e22", 1.0)};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto p = int_param(a.params, "period", 14);
        // A period of 0 has no window to look at.
        if (n < p || p == 0 || n == 0) return empty_result();
        auto out = start_series(a, 0, 1);
        if (!out) return std::unexpected(out.error());
        const auto& c = a.candles;
        Series& v = *out;
        // Bar p - 1 is the first with a full window. The zero check above keeps this subtraction
        // from wrapping.
        for (std::size_t i = std::max<std::size_t>(a.start(), p - 1); i < n; ++i) {
            double hh = c[i].high, ll = c[i].low;
            for (std::size_t j = i + 1 - p; j <= i; ++j) {
                if (c[j].high > hh) hh = c[j].high;
                if (c[j].low < ll) ll = c[j].low;
            }
            const double range = hh - ll;
            v[i] = range != 0.0 ? (hh - c[i].close) * (-100.0) / range : -50.0;
        }
        auto r = base_result(a, "Williams %R", list_of(std::move(v)), {"Williams %R"},
                             styles_for(a, {{"#e67e22", 1.0}}), true);
        const double lv[] = {-20.0, -80.0};
        r.levels = build_levels(a.display, lv);
        // The close normally lies between the window's low and high, which maps to -100 and 0; the
        // value itself is not clamped.
        r.scale_behavior = scale_behavior::Fixed{-100.0, 0.0};
        return r;
    }
};

// Three stages follow one another: raw position within k bars, %K as the mean of m raw values, and
// %D as the mean of d values of %K. Each stage starts later than the one before and needs its
// results finished first.
class Stochastic final : public Indicator {
public:
    std::string_view name() const override { return "STOCH"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto k = int_param(params, "k_period", 14);
        const auto d = int_param(params, "d_period", 3);
        const auto m = int_param(params, "slowing", 3);
        constexpr std::uint64_t kMax = 1u << 20;
        // The caps also keep the index sums in StochasticUpdater and window_lookbacks small; run
        // has no cap and uses sat_add for its sums.
        if (k == 0 || d == 0 || m == 0 || k > kMax || d > kMax || m > kMax) return nullptr;
        return std::make_unique<StochasticUpdater>(static_cast<std::size_t>(k), static_cast<std::size_t>(d),
                                                   static_cast<std::size_t>(m));
    }
    std::vector<std::size_t> window_lookbacks(const Params& params) const override {
        // %K smooths the raw values of its last `slowing` bars, each read
        // from its own k bars; %D averages the last d of %K.
        const auto k = int_param(params, "k_period", 14);
        const auto d = int_param(params, "d_period", 3);
        const auto m = int_param(params, "slowing", 3);
        constexpr std::uint64_t kMax = 1u << 20;
        if (k == 0 || d == 0 || m == 0 || k > kMax || d > kMax || m > kMax) return {};
        // Counted with the bar itself: for 14, 3 and 3, %K reads 16 bars and %D reads 18.
        return {static_cast<std::size_t>(k + m - 1), static_cast<std::size_t>(k + m + d - 2)};
    }
    IndicatorMetadata metadata() const override {
        auto m = range_metadata("Stochastic Oscillator", "#3498db");
        m.parameters = {int_parameter("k_period", 14), int_parameter("d_period", 3),
                        int_parameter("slowing", 3)};
        m.display_settings.levels = {20.0, 80.0};
        m.display_settings.outputs = 2;
        m.display_settings.buffers = {buffer(0, "%K", "#3498db", 1.0), buffer(1, "%D", "#e67e22", 1.0)};
        m.display_settings.fills = {BufferFill{0, 1, "rgba(52, 152, 219, 0.2)",
                                               "rgba(46, 204, 113, 0.3)", "rgba(231, 76, 60, 0.3)"}};
        m.return_type = multi_return({"%K", "%D"});
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto k = int_param(a.params, "k_period", 14);
        const auto d = int_param(a.params, "d_period", 3);
        const auto m = int_param(a.params, "slowing", 3);
        // Zeros are turned away before k - 1 below can wrap and before any mean is divided by m or
        // d.
        if (k == 0 || d == 0 || m == 0 || n == 0) return empty_result();
        auto out = start_all(a, 2);
        if (!out) return std::unexpected(out.error());
        const auto& c = a.candles;
        const std::size_t s = a.start();
        const bool inc = a.incremental();
        // Raw values from `raw_from` on only (entry i - raw_from): what the
        // written bars' smoothings read.
        const std::uint64_t raw_from =
            std::max<std::uint64_t>(k - 1, inc ? sat_sub(s, sat_add(sat_add(k, m), d)) : 0);
        // With 14, 3, 3 and a start at bar 100, raw values begin at bar 80, while the earliest one
        // needed is bar 95. If there are fewer bars than `raw_from`, sat_sub gives 0 and the loops
        // below do not run.
        Series raw_tail(sat_sub(n, raw_from), kNaN);
        // Lets the loops use bar numbers; the argument must not be below `raw_from`.
        const auto raw = [&](std::uint64_t i) -> double& { return raw_tail[i - raw_from]; };
        for (std::uint64_t i = raw_from; i < n; ++i) {
            double hh = -kMaxFinite, ll = kMaxFinite;
            for (std::size_t j = i + 1 - k; j <= i; ++j) {
                if (c[j].high > hh) hh = c[j].high;
                if (c[j].low < ll) ll = c[j].low;
            }
            const double range = hh - ll;
            raw(i) = range != 0.0 ? clamp100((c[i].close - ll) / range * 100.0) : 50.0;
        }
        Series& kv = (*out)[0];
        Series& dv = (*out)[1];
        const std::uint64_t k_first = sat_add(k, m) - 2;
        // A continuation goes d bars back before the start, because the first %D windows read
        // those %K values. For a start at bar 100 and d = 3, %K is computed again from bar 97.
        const std::uint64_t k_from = std::max<std::uint64_t>(k_first, inc ? sat_sub(s, d) : 0);
        for (std::uint64_t i = k_from; i < n; ++i) {
            double sum = 0.0;
            bool ok = true;
            for (std::size_t j = i + 1 - m; j <= i; ++j) {
                // On NaN the entry is skipped, keeping whatever start_all placed there.
                if (std::isnan(raw(j))) { ok = false; break; }
                sum += raw(j);
            }
            if (ok) kv[i] = clamp100(sum / static_cast<double>(m));
        }
        const std::uint64_t d_first = sat_add(sat_add(k, m), d) - 3;
        // Unlike %K, %D begins exactly at the start, since no later stage reads its older values.
        const std::uint64_t d_from = std::max<std::uint64_t>(d_first, inc ? s : 0);
        for (std::uint64_t i = d_from; i < n; ++i) {
            double sum = 0.0;
            bool ok = true;
            for (std::size_t j = i + 1 - d; j <= i; ++j) {
                if (std::isnan(kv[j])) { ok = false; break; }
                sum += kv[j];
            }
            if (ok) dv[i] = clamp100(sum / static_cast<double>(d));
        }
        auto r = base_result(a, "Stochastic Oscillator", std::move(*out), {"%K", "%D"},
                             styles_for(a, {{"#3498db", 1.0}, {"#e67e22", 1.0}}), true);
        const double lv[] = {20.0, 80.0};
        r.levels = build_levels(a.display, lv);
        r.fills = fills_or(a, fill_of(0, 1, "rgba(52, 152, 219, 0.2)", "rgba(46, 204, 113, 0.3)",
                                      "rgba(231, 76, 60, 0.3)"));
        // Matches the clamping of raw values and both means to the 0 to 100 range.
        r.scale_behavior = scale_behavior::Fixed{0.0, 100.0};
        r.is_multi_series = true;
        return r;
    }
};

}  // namespace

// The factories for this file's three oscillators, whose classes are not visible outside it.
std::unique_ptr<NativeIndicator> make_demarker() { return std::make_unique<DeMarker>(); }
std::unique_ptr<NativeIndicator> make_williams_r() { return std::make_unique<WilliamsR>(); }
std::unique_ptr<NativeIndicator> make_stoch() { return std::make_unique<Stochastic>(); }

}  // namespace zz::indicators
