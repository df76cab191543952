// ATR, Relative Volatility Index, Bears/Bulls Power, Parabolic SAR.
#include <algorithm>
#include <cmath>

#include "dsl/rustengine/executor/indicators/common.hpp"
#include "dsl/rustengine/executor/indicators/factories.hpp"

namespace zz::indicators {
namespace {
using namespace detail;

// Computes a smoothed true range, a ratio of smoothed rises to all moves, the gap between a bar's
// high or low and an average of closes, and a trailing stop that changes sides. Every indicator
// has two paths to the same numbers: run builds a styled result, from bar 0 or continued at
// a.start(), while updater returns an object that works on the series in place. A formula changed
// in one path has to change in the other. RVI, the powers and SAR keep their state after bar n - 2
// in static stores, from which a later run continues; ATR reads its state back from its own line.
IndicatorMetadata single(std::string name, std::string category, std::string color, bool separate,
                         std::int32_t line_width, DisplayType type, std::string buffer_name,
                         double width) {
    auto m = base_metadata(std::move(name), std::move(category), color, separate, line_width, type);
    m.display_settings.buffers = {buffer(0, std::move(buffer_name), color, width, type)};
    return m;
}

// The newest bar of the average: the smoothing needs only the value at the
// bar before, which the series holds (the run's arithmetic, NaN carried as
// the run carries it).
class AtrUpdater final : public SeriesUpdater {
public:
    // p has to be at least 1: p - 1 is unsigned and would wrap at 0. Atr::updater turns 0 away
    // before it gets here.
    explicit AtrUpdater(std::uint64_t p) : p_(p), dp_(static_cast<double>(p)), keep_(static_cast<double>(p - 1)) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        // The first average stands at bar p - 1, so bar n - 2 holds one only from n = p + 1 on.
        // With period 14 that is 15 candles.
        if (!takes_newest(series, 1, n) || n < p_ + 1) return false;
        const records::Candle& b = c[n - 1];
        // A gap from the previous close counts as range: high 12, low 10 and a previous close of 9
        // give max(2, 3, 1) = 3. fmax passes over a NaN operand, so a NaN previous close leaves
        // high - low.
        const double tr = std::fmax(std::fmax(b.high - b.low, std::fabs(b.high - c[n - 2].close)),
                                    std::fabs(b.low - c[n - 2].close));
        // Reads bar n - 2 and not n - 1, so repeated calls for the same newest bar do not
        // compound. With period 14, an average of 2.0 and a range of 3.4 give (2.0 * 13 + 3.4) /
        // 14 = 2.1.
        put_newest(series[0], n, (series[0][n - 2] * keep_ + tr) / dp_);
        return true;
    }
    // Atr::run's full pass; a window moved on takes the last one's values
    // from where its average comes to be the last window's (see FillTrail).
    bool fill(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        if (n < 2 || n < p_) return false;
        fit_for_fill(series, 1, n, p_ - 1);
        Series& v = series[0];
        const std::size_t held = trail_.start_at(c[0].time);
        // The three numbers that range reads from a bar; a field added to the range formula has to
        // be added here and to the FillTrail sizes.
        const auto input = [&](std::size_t i) { return Trail::In{c[i].high, c[i].low, c[i].close}; };
        const auto range = [&](std::size_t i) {
            double tr = c[i].high - c[i].low;
            if (i > 0)
                tr = std::fmax(std::fmax(tr, std::fabs(c[i].high - c[i - 1].close)), std::fabs(c[i].low - c[i - 1].close));
            return tr;
        };
        // Bars before p - 1 have no average yet and go into the trail as NaN. With period 1 the
        // loop does not run and the range of bar 0 alone is the seed.
        double sum = 0.0;
        for (std::size_t i = 0; i + 1 < p_; ++i) {
            sum += range(i);
            trail_.put(i, c[i].time, input(i), {kNaN}, {kNaN});
        }
        // The seed is the plain mean of the first p ranges, added and divided in the same order as
        // in Atr::run so that both round alike.
        Trail::St st{(sum + range(p_ - 1)) / dp_};
        v[p_ - 1] = st[0];
        trail_.put(p_ - 1, c[p_ - 1].time, input(p_ - 1), st, st);
        // The first callback moves the average on by one bar, its state and its output being the
        // same number. The second only stores a finished value in the series.
        trail_.run(
            c, p_, held, st, input,
            [&](std::size_t i, Trail::St& s, Trail::Out& out) { out[0] = s[0] = (s[0] * keep_ + range(i)) / dp_; },
            [&](std::size_t i, const Trail::Out& out) { v[i] = out[0]; });
        return true;
    }

private:
    std::uint64_t p_;
    // The period and the period less one as doubles, the divisor and the weight of the old average
    // in both update and fill.
    double dp_, keep_;
    using Trail = FillTrail<3, 1, 1>;
    // Lives from one fill to the next; update does not write to it.
    Trail trail_;
};

class Atr final : public Indicator {
public:
    std::string_view name() const override { return "ATR"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 14);
        // A zero period would make the seed divide by zero. Without an updater the indicator still
        // has run, which answers zero with an empty result.
        if (p == 0 || p > (1u << 30)) return nullptr;
        return std::make_unique<AtrUpdater>(p);
    }
    IndicatorMetadata metadata() const override {
        // Color, line width and the default period are written again in run, so a change here has
        // to be made there too.
        auto m = single("Average True Range", "Volatility", "#e74c3c", true, 1, DisplayType::Line, "ATR", 1.0);
        m.parameters = {int_parameter("period", 14)};
        return m;
    }

protected:
    // Goes through the candles once, either from bar 0, seeding the average on the way, or from
    // the start index with the average read back from the line.
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto p = int_param(a.params, "period", 14);
        if (n == 0 || p == 0 || n < p) return empty_result();
        auto out = start_series(a, 0, 1);
        if (!out) return std::unexpected(out.error());
        // A negative start index (after a run over no candles) is a full run.
        const std::size_t w = a.incremental() ? a.start() - 1 : 0;
        const auto& c = a.candles;
        const double dp = static_cast<double>(p);
        const double keep = static_cast<double>(p - 1);
        Series& v = *out;
        double sum = 0.0, atr = 0.0;
        std::size_t i0 = 0;
        // A continuation goes on from the previous value at the bar before
        // the start: the smoothing needs nothing else.
        if (continues(a) && a.start() >= p && !std::isnan(v[a.start() - 1])) {
            // The conditions above leave a start inside the warm-up to the full pass. With period
            // 14 the earliest continued start is bar 14, which reads the seed at bar 13.
            i0 = a.start();
            atr = v[i0 - 1];
        }
        // A full pass writes the candle times on the way (no second pass).
        std::uint64_t* times = nullptr;
        if (i0 == 0) {
            a.times = new_times(n);
            times = a.times->data();
        }
        for (std::size_t i = i0; i < n; ++i) {
            if (times) times[i] = static_cast<std::uint64_t>(c[i].time);
            double tr = c[i].high - c[i].low;
            // Bar 0 has no previous close, so its range is just high - low.
            if (i > 0) {
                tr = std::fmax(std::fmax(tr, std::fabs(c[i].high - c[i - 1].close)),
                               std::fabs(c[i].low - c[i - 1].close));
            }
            if (i + 1 < p) {
                sum += tr;
                continue;
            }
            // The mean of the first p ranges starts the average, then each range enters with
            // weight 1 / p. With period 3, ranges 2, 3, 4 give 3 at bar 2, and a range of 6 then
            // gives (3 * 2 + 6) / 3 = 4.
            if (i + 1 == p && i0 == 0) atr = (sum + tr) / dp;
            else atr = (atr * keep + tr) / dp;
            // A full pass writes from the first average on. An incremental run that had to
            // recompute from bar 0 writes from one bar before its start and leaves older bars
            // alone.
            if (i >= w) v[i] = atr;
        }
        auto r = base_result(a, "Average True Range", list_of(std::move(v)), {"ATR"},
                             styles_for(a, {{"#e74c3c", 1.0}}), true);
        const double lv[] = {0.0};
        r.levels = build_levels(a.display, lv);
        r.is_multi_series = false;
        return r;
    }
};

// Both smoothings of an RVI at one completed bar.
struct RviState {
    // Stored only for bars p and later, so both are finished averages and not the sums of the
    // seeding phase.
    double up = 0, down = 0;
};

// Built on the first call and shared by all Rvi objects and runs, so the key alone has to tell one
// line's state from another's.
KeptStates<RviState>& rvi_states() {
    static KeptStates<RviState> states;
    return states;
}

// Both smoothings with exponential_moving_average's arithmetic over the
// moves up and down (seeded at the first window), bar by bar.
struct RviScan {
    static constexpr std::size_t kCount = 1;
    struct State {
        // su and sd collect the first window; u and dn are the averages from bar p - 1 on. The
        // sums start at -0.0 because adding it leaves any number unchanged, even a negative zero.
        double su = -0.0, sd = -0.0, u = 0, dn = 0;
    };
    std::size_t p;
    // Initialized in the order of declaration: alpha needs p and keep needs alpha, so the members
    // must not be reordered. Period 9 gives alpha 0.2 and keep 0.8.
    double alpha = 2.0 / (static_cast<double>(p) + 1.0), keep = 1.0 - alpha;
    // Bar 0 needs no seed from the candles: it goes through step like the others, which is why
    // first is 0.
    State start(std::span<const records::Candle>) const { return {}; }
    std::size_t first() const { return 0; }
    // Has to be called for every bar in turn from 0, since the bar number alone decides between
    // summing, seeding and smoothing. A null out moves the state on without forming the ratio.
    void step(State& st, std::span<const records::Candle> c, std::size_t i, double* out) const {
        double up = 0.0, down = 0.0;
        if (i > 0) {
            const double d = c[i].close - c[i - 1].close;
            // A flat move adds zero to both sides. A NaN move fails d > 0 and lands on the down
            // side, just as in Rvi::run.
            up = d > 0 ? std::fabs(d) : 0.0;
            down = d > 0 ? 0.0 : std::fabs(d);
        }
        if (i + 1 < p) {
            st.su += up;
            st.sd += down;
        } else if (i + 1 == p) {
            // The window ends at bar p - 1 and includes bar 0, whose move counts as zero, so the
            // divisor is p although there are only p - 1 real moves.
            st.u = (st.su + up) / static_cast<double>(p);
            st.dn = (st.sd + down) / static_cast<double>(p);
        } else {
            st.u = st.u * keep + up * alpha;
            st.dn = st.dn * keep + down * alpha;
        }
        if (!out) return;
        const double sum = st.dn + st.u;
        // The averages exist from bar p - 1, but the line starts at bar p, as in run. Averages of
        // 0.3 up and 0.1 down give 0.3 * 100 / 0.4 = 75; with no movement at all the value is 50
        // instead of 0 / 0.
        out[0] = i < p ? kNaN : sum == 0.0 ? 50.0 : st.u * 100.0 / sum;
    }
};

class Rvi final : public Indicator {
public:
    std::string_view name() const override { return "RVI"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 10);
        if (p == 0 || p > (1u << 30)) return nullptr;
        return std::make_unique<ScanUpdater<RviScan>>(RviScan{static_cast<std::size_t>(p)});
    }
    IndicatorMetadata metadata() const override {
        auto m = single("Relative Volatility Index", "Volatility", "#2ecc71", true, 1, DisplayType::Line, "RVI", 1.0);
        m.parameters = {int_parameter("period", 10)};
        m.display_settings.levels = {20.0, 80.0};
        return m;
    }

protected:
    // A continuation picks up both smoothings kept at the bar before the start
    // and carries the same recursion on, so it equals a full run at the cost
    // of the new bars; without kept state every bar is computed (restarting
    // the smoothings near the start would make the line jump between runs).
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto p = int_param(a.params, "period", 10);
        // The first value stands at bar p, so at least p + 1 candles are needed.
        if (n <= p) return empty_result();
        const auto& c = a.candles;
        const std::size_t s = a.start();
        // Part of the key, so runs with different periods do not continue from each other's
        // averages.
        const std::string params = fmt::format("{}", p);
        std::optional<RviState> kept;
        // State is stored from bar p on, so s - 1 has to be at least p. The previous line also has
        // to reach bar s - 1, because the bars before the start are taken from it.
        if (a.incremental() && a.previous && a.previous_count() > 0 && p > 0 && s >= p + 1 && s < n &&
            a.previous_size(0) > s - 1)
            kept = rvi_states().find(KeptStates<RviState>::key(a, params, s - 1));
        Series v;
        if (kept) {
            v = a.take(0, n, kNaN);
            const double alpha = 2.0 / (static_cast<double>(p) + 1.0);
            const double keep = 1.0 - alpha;
            double u = kept->up, dn = kept->down;
            for (std::size_t i = s; i < n; ++i) {
                const double d = c[i].close - c[i - 1].close;
                const double up_i = d > 0 ? std::fabs(d) : 0.0;
                const double down_i = d > 0 ? 0.0 : std::fabs(d);
                // The same operations in the same order as a full run, or the last digits would
                // drift apart. With period 9, an average of 0.5 and a rise of 1.0 give 0.5 * 0.8 +
                // 1.0 * 0.2 = 0.6.
                u = u * keep + up_i * alpha;
                dn = dn * keep + down_i * alpha;
                const double sum = dn + u;
                v[i] = sum == 0.0 ? 50.0 : u * 100.0 / sum;
                // Stored after the last completed bar, not the newest. With n = 100 and s = 98,
                // bar 97 is read and bar 98 stored; with s = 99 nothing is stored, as the entry
                // for bar 98 is the one just read.
                if (i + 2 == n) rvi_states().put(KeptStates<RviState>::key(a, params, i), {u, dn});
            }
        } else {
            // Entry 0 stays zero on both sides, since bar 0 has no move, but it still counts in
            // the first window.
            Series up(n, 0.0), down(n, 0.0);
            for (std::size_t i = 1; i < n; ++i) {
                const double d = c[i].close - c[i - 1].close;
                if (d > 0) up[i] = std::fabs(d);
                else down[i] = std::fabs(d);
            }
            const Series u = exponential_moving_average(up, p);
            const Series dn = exponential_moving_average(down, p);
            v.assign(n, kNaN);
            for (std::size_t i = p; i < n; ++i) {
                const double sum = dn[i] + u[i];
                v[i] = sum == 0.0 ? 50.0 : u[i] * 100.0 / sum;
            }
            // n is above p here, so with p > 0 there are at least two candles and n - 2 cannot
            // wrap. Bars before p are not stored, which matches the s >= p + 1 test above.
            if (p > 0 && n - 2 >= p) rvi_states().put(KeptStates<RviState>::key(a, params, n - 2), {u[n - 2], dn[n - 2]});
        }
        auto r = base_result(a, "Relative Volatility Index", list_of(std::move(v)), {"RVI"},
                             styles_for(a, {{"#2ecc71", 1.0}}), true);
        const double lv[] = {20.0, 80.0};
        r.levels = build_levels(a.display, lv);
        return r;
    }
};

// The average of closes after one completed bar, shared by both powers.
KeptStates<double>& power_states() {
    // The parameter text in the key holds the period and not the side; the stored number depends
    // on closes alone, so it fits both.
    static KeptStates<double> states;
    return states;
}

// The average of closes after the last completed bar carried from call to
// call with exponential_moving_average's arithmetic (seeded at the first
// number's window, read afresh where the history is not the one carried on);
// the newest bar's power against it.
class PowerUpdater final : public SeriesUpdater {
public:
    // keep_ is computed from alpha_, so alpha_ has to stay declared before it.
    PowerUpdater(std::size_t p, bool bulls)
        : p_(p), bulls_(bulls), alpha_(2.0 / (static_cast<double>(p) + 1.0)), keep_(1.0 - alpha_) {}
    // Brings e_ up to the last completed bar, then works out the newest bar in a local value, so
    // e_ does not take in a close that may still change.
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        if (!takes_newest(series, 1, n)) return false;
        const std::size_t done = n - 2;
        // Reseeds when nothing is held, the series got shorter, more than one bar was completed,
        // or the first candle is another one. at_ > done is tested first because the unsigned
        // difference would wrap.
        if (!have_ || at_ > done || done - at_ > 1 || first_ != c[0].time) {
            seed(c, done);
        } else if (at_ + 1 == done) {
            // One more bar was completed: carry the average on, or, if the closes were too few so
            // far, see whether this one fills the first window.
            if (seeded_) e_ = e_ * keep_ + c[done].close * alpha_;
            else seed(c, done);
        }
        at_ = done;
        const std::size_t i = n - 1;
        double e = kNaN;
        // If the completed bars are too few, the newest close may fill the window itself. With
        // period 13 and two leading NaN closes, bar 14 is the thirteenth number and gives a plain
        // mean.
        if (seeded_) e = e_ * keep_ + c[i].close * alpha_;
        else if (const auto f = first_number(c, i); f <= i && i - f + 1 >= p_) e = seed_value(c, f);
        // Bar p - 1 stays NaN even where its average exists, as in run. Against an average of
        // 102.5, a high of 105 gives 2.5 for bulls and a low of 101 gives -1.5 for bears.
        put_newest(series[0], n, i >= p_ ? (bulls_ ? c[i].high : c[i].low) - e : kNaN);
        return true;
    }

private:
    // Returns upto + 1 when all closes up to there are NaN, so callers test f <= upto before using
    // it.
    static std::size_t first_number(std::span<const records::Candle> c, std::size_t upto) {
        std::size_t f = 0;
        while (f <= upto && std::isnan(c[f].close)) ++f;
        return f;
    }
    // The caller has to make sure that p_ candles exist from f on. A NaN later in the window makes
    // the seed NaN.
    double seed_value(std::span<const records::Candle> c, std::size_t f) const {
        double sum = -0.0;
        for (std::size_t k = f; k < f + p_; ++k) sum += c[k].close;
        return sum / static_cast<double>(p_);
    }
    // Replays the closes from the first number to upto, at a cost that grows with the history.
    // have_ is set even when the window is too short; seeded_ tells whether e_ can be used.
    void seed(std::span<const records::Candle> c, std::size_t upto) {
        have_ = true;
        first_ = c[0].time;
        const std::size_t f = first_number(c, upto);
        seeded_ = f <= upto && upto - f + 1 >= p_;
        if (!seeded_) return;
        e_ = seed_value(c, f);
        for (std::size_t i = f + p_; i <= upto; ++i) e_ = e_ * keep_ + c[i].close * alpha_;
    }

    std::size_t p_;
    bool bulls_;
    double alpha_, keep_;
    // have_ without seeded_ means the history was looked at but held too few closes.
    bool have_ = false, seeded_ = false;
    std::size_t at_ = 0;  // the bar the average is after
    // Time of candle 0 at the last seeding; a different one means the window has moved and e_
    // belongs to another history.
    std::int64_t first_ = 0;
    double e_ = 0;
};

class Power final : public Indicator {
public:
    // The flag picks high or low, the name and the color; the average is the same for both sides.
    explicit Power(bool bulls) : bulls_(bulls) {}
    std::string_view name() const override { return bulls_ ? "BullsPower" : "BearsPower"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 13);
        if (p == 0 || p > (1u << 30)) return nullptr;
        return std::make_unique<PowerUpdater>(static_cast<std::size_t>(p), bulls_);
    }
    IndicatorMetadata metadata() const override {
        auto m = bulls_ ? single("Bulls Power", "Oscillators", "#2ecc71", true, 1, DisplayType::Histogram,
                                 "Bulls Power", 1.0)
                        : single("Bears Power", "Oscillators", "#e74c3c", true, 1, DisplayType::Histogram,
                                 "Bears Power", 1.0);
        m.parameters = {int_parameter("period", 13)};
        m.display_settings.levels = {0.0};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto p = int_param(a.params, "period", 13);
        // Candles no more than the period still give a result: b is then at or past n and no bar
        // is written.
        if (n == 0) return empty_result();
        auto out = start_series(a, 0, 1);
        if (!out) return std::unexpected(out.error());
        Series& v = *out;
        // Bar period - 1 stays empty in every run, so an incremental run that
        // starts early shows what a full run shows.
        const std::uint64_t b = std::max<std::uint64_t>(a.start(), p);
        const auto price = [&](std::size_t i) { return bulls_ ? a.candles[i].high : a.candles[i].low; };
        const std::string params = fmt::format("{}", p);
        const std::size_t s = a.start();
        // A continuation goes on from the average kept at the bar before its
        // start, with the full run's recurrence.
        std::optional<double> kept;
        // s > p means the bar before the start is p or later. If no entry is found, the full
        // average below gives the same values at more cost.
        if (continues(a) && s > p) kept = power_states().find(KeptStates<double>::key(a, params, s - 1));
        if (kept) {
            const double alpha = 2.0 / (static_cast<double>(p) + 1.0);
            const double keep = 1.0 - alpha;
            double e = *kept;
            for (std::size_t i = s; i < n; ++i) {
                e = e * keep + a.candles[i].close * alpha;
                v[i] = price(i) - e;
                if (i + 2 == n) power_states().put(KeptStates<double>::key(a, params, i), e);
            }
        } else {
            // The average is formed over all bars even when only those from b on are written,
            // since each value depends on the closes before it.
            Series close(n);
            for (std::size_t i = 0; i < n; ++i) close[i] = a.candles[i].close;
            const Series e = moving_average(close, p, "ema");
            for (std::uint64_t i = b; i < n; ++i) v[i] = price(i) - e[i];
            // Only a seeded average can be continued.
            if (n >= 2 && !std::isnan(e[n - 2])) power_states().put(KeptStates<double>::key(a, params, n - 2), e[n - 2]);
        }
        const char* label = bulls_ ? "Bulls Power" : "Bears Power";
        auto r = base_result(a, label, list_of(std::move(v)), {label},
                             styles_for(a, {{bulls_ ? "#2ecc71" : "#e74c3c", 1.0}}), true, "histogram");
        r.series_display_types = std::vector<std::string>{"histogram"};
        const double lv[] = {0.0};
        r.levels = build_levels(a.display, lv);
        return r;
    }

private:
    bool bulls_;
};

// A Parabolic SAR after one completed bar.
struct SarState {
    // ep is the highest high of a long trend or the lowest low of a short one, counted from the
    // flip or the seed. af is the share of the way to ep that the stop moves per bar.
    double sar = 0, ep = 0, af = 0;
    bool long_trend = false;
};

KeptStates<SarState>& sar_states() {
    static KeptStates<SarState> states;
    return states;
}

// The run's step of the stop, bar by bar from its seed at the first two bars.
struct SarScan {
    static constexpr std::size_t kCount = 1;
    using State = SarState;
    // Both users fill these by position, step first, so swapping them would still compile and give
    // wrong stops.
    double step_size, max_step;
    // Reads two candles, so callers need n >= 2. Equal closes start a short trend, with the stop
    // at bar 0's high.
    State start(std::span<const records::Candle> c) const {
        State st;
        st.long_trend = c[1].close > c[0].close;
        st.sar = st.long_trend ? c[0].low : c[0].high;
        st.ep = st.long_trend ? c[0].high : c[0].low;
        st.af = step_size;
        return st;
    }
    // Bar 0 only feeds the seed and has no stop of its own.
    std::size_t first() const { return 1; }
    // The stop comes from the state before bar i and the lows or highs of earlier bars; bar i
    // itself only decides whether the trend flips and updates ep and af for the next bar.
    void step(State& st, std::span<const records::Candle> c, std::size_t i, double* out) const {
        // A stop of 100 with an extreme of 110 and af 0.02 moves to 100 + 0.02 * 10 = 100.2.
        double cand = st.sar + st.af * (st.ep - st.sar);
        // At bar 1 there is no bar two back; bar 0 is used twice, as i - 2 would wrap.
        const std::size_t back2 = i >= 2 ? i - 2 : 0;
        double value;
        if (st.long_trend) {
            // A long stop may not rise above the lows of the two bars before: a candidate of 100.2
            // with lows of 99.8 and 100.5 becomes 99.8.
            cand = std::fmin(std::fmin(cand, c[i - 1].low), c[back2].low);
            // A low that just touches the stop keeps the trend; it takes a lower one to flip it.
            if (c[i].low < cand) {
                // After a flip the stop is the old trend's extreme, so it has to be read before ep
                // is overwritten.
                value = st.ep;
                st.long_trend = false;
                st.ep = c[i].low;
                st.af = step_size;
            } else {
                value = cand;
                // af grows only on a new extreme, up to the cap: with step 0.08 and cap 0.2 it
                // goes 0.08, 0.16, 0.2.
                if (c[i].high > st.ep) {
                    st.ep = c[i].high;
                    st.af = std::fmin(st.af + step_size, max_step);
                }
            }
        } else {
            // The mirror case: a short stop may not fall below the two previous highs, and a high
            // above it flips the trend to long.
            cand = std::fmax(std::fmax(cand, c[i - 1].high), c[back2].high);
            if (c[i].high > cand) {
                value = st.ep;
                st.long_trend = true;
                st.ep = c[i].high;
                st.af = step_size;
            } else {
                value = cand;
                if (c[i].low < st.ep) {
                    st.ep = c[i].low;
                    st.af = std::fmin(st.af + step_size, max_step);
                }
            }
        }
        st.sar = value;
        if (out) out[0] = value;
    }
};

class ParabolicSar final : public Indicator {
public:
    std::string_view name() const override { return "SAR"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        return std::make_unique<ScanUpdater<SarScan>>(
            SarScan{real_param(params, "step", 0.02), real_param(params, "max_step", 0.2)});
    }
    IndicatorMetadata metadata() const override {
        auto m = single("Parabolic SAR", "Trend", "#f1c40f", false, 2, DisplayType::Dots, "SAR", 2.0);
        m.parameters = {double_parameter("step", 0.02, 0.001, 1.0),
                        double_parameter("max_step", 0.2, 0.01, 1.0)};
        return m;
    }

protected:
    // A continuation picks up the stop, extreme point, acceleration and trend
    // kept at the bar before the start and steps on from there, so it shows
    // exactly what a full run from the seed shows, at the cost of the new bars.
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const double step = real_param(a.params, "step", 0.02);
        const double max_step = real_param(a.params, "max_step", 0.2);
        if (n < 2) return empty_result();
        const auto& c = a.candles;
        // fmt writes a double in its shortest exact form, so two different steps do not share a
        // key.
        const std::string params = fmt::format("{}|{}", step, max_step);
        const std::size_t s = a.start();
        std::optional<SarState> kept;
        // The first state belongs to bar 1, so a continuation needs s >= 2.
        if (a.incremental() && a.previous && a.previous_count() > 0 && s >= 2 && s < n &&
            a.previous_size(0) > s - 1)
            kept = sar_states().find(KeptStates<SarState>::key(a, params, s - 1));
        const SarScan scan{step, max_step};
        Series v;
        SarState st;
        std::size_t from = 1;
        if (kept) {
            v = a.take(0, n, kNaN);
            st = *kept;
            from = s;
        } else {
            v.assign(n, kNaN);
            st = scan.start(c);
        }
        for (std::size_t i = from; i < n; ++i) {
            scan.step(st, c, i, &v[i]);
            // The state before the newest bar is what the next run needs, since that run computes
            // the newest bar again.
            if (i + 2 == n) sar_states().put(KeptStates<SarState>::key(a, params, i), st);
        }
        auto r = base_result(a, "Parabolic SAR", list_of(std::move(v)), {"SAR"},
                             styles_for(a, {{"#f1c40f", 2.0}}), false, "dots");
        r.is_multi_series = false;
        return r;
    }
};

}  // namespace

// The classes sit in an unnamed namespace, so these functions are how other code gets them, as
// owned NativeIndicator pointers.
std::unique_ptr<NativeIndicator> make_atr() { return std::make_unique<Atr>(); }
std::unique_ptr<NativeIndicator> make_rvi() { return std::make_unique<Rvi>(); }
std::unique_ptr<NativeIndicator> make_bulls_power() { return std::make_unique<Power>(true); }
std::unique_ptr<NativeIndicator> make_bears_power() { return std::make_unique<Power>(false); }
std::unique_ptr<NativeIndicator> make_sar() { return std::make_unique<ParabolicSar>(); }

}  // namespace zz::indicators
