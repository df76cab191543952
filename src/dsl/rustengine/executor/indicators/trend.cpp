// Ichimoku Kinko Hyo and Supertrend.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dsl/rustengine/executor/indicators/common.hpp"
#include "dsl/rustengine/executor/indicators/factories.hpp"
#include "dsl/rustengine/executor/indicators/timeframe.hpp"

namespace zz::indicators {
namespace {
using namespace detail;

constexpr double kMaxFinite = std::numeric_limits<double>::max();
// Projection beyond the last bar allocates one slot per displaced bar; far
// more than any chart uses is refused rather than allocated.
constexpr std::uint64_t kMaxDisplacement = 100000;

// (highest high + lowest low) / 2 over the p bars ending at i; NaN highs and
// lows are passed over.
double midpoint(std::span<const records::Candle> c, std::size_t i, std::uint64_t p) {
    // Without p bars up to i there is no value, and i + 1 - p below would wrap around. With p = 9
    // the first value is at i = 8.
    if (i + 1 < p) return kNaN;
    double hh = -kMaxFinite, ll = kMaxFinite;
    for (std::size_t j = i + 1 - p; j <= i; ++j) {
        if (c[j].high > hh) hh = c[j].high;
        if (c[j].low < ll) ll = c[j].low;
    }
    return (hh + ll) * 0.5;
}

// The newest bar of the five lines: each of its values reads only the bars
// of its own windows, so the bar is computed as a full run computes it.
// The spans run `d` bars past the newest candle.
class IchimokuUpdater final : public SeriesUpdater {
public:
    IchimokuUpdater(std::uint64_t t, std::uint64_t k, std::uint64_t s, std::size_t d) : t_(t), k_(k), s_(s), d_(d) {}
    // Accepts series that already cover the newest candle (n + d_ long) or lack just that one (one
    // shorter). With 100 candles and a displacement of 26, a length of 126 recomputes the last bar
    // and 125 adds one. Other lengths return false.
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        if (series.size() != 5 || n < 2) return false;
        const std::size_t len = series[0].size();
        if (len + 1 != n + d_ && len != n + d_) return false;
        // All lengths are checked before anything is pushed, so a false return leaves the series
        // as they were.
        for (const auto& x : series)
            if (x.size() != len) return false;
        if (len + 1 == n + d_) [[unlikely]]
            for (auto& x : series) push_newest(x, kNaN);
        Series& T = series[0];
        Series& K = series[1];
        const std::size_t i = n - 1;
        T[i] = midpoint(c, i, t_);
        K[i] = midpoint(c, i, k_);
        // The slot is overwritten even when a line is missing, so an earlier value for the same
        // bar cannot linger.
        series[2][i + d_] = !std::isnan(T[i]) && !std::isnan(K[i]) ? (T[i] + K[i]) * 0.5 : kNaN;
        series[3][i + d_] = midpoint(c, i, s_);
        // The newest close belongs d_ bars back; the slots after it stay without a close until
        // later candles arrive.
        if (i >= d_) series[4][i - d_] = c[i].close;
        return true;
    }
    // Time the spans reach past the newest candle, in milliseconds: 26 bars of "H1" give 26 * 60 *
    // 60000 = 93600000. An unknown timeframe counts as one minute, the same fallback run uses for
    // its step.
    std::int64_t time_ahead(std::string_view timeframe) const override {
        const auto [valid, minutes] = timeframe_to_minutes(std::string(timeframe));
        return static_cast<std::int64_t>(d_) * (valid ? static_cast<std::int64_t>(minutes) * 60000 : 60000);
    }

private:
    std::uint64_t t_, k_, s_;
    std::size_t d_;
};

// The five series keep one order throughout: Tenkan, Kijun, Senkou A, Senkou B, Chikou. The
// updater, the metadata buffers, the fill between 2 and 3 and the result of run all rely on those
// indexes.
class Ichimoku final : public Indicator {
public:
    std::string_view name() const override { return "Ichimoku"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto t = int_param(params, "tenkan_period", 9);
        const auto k = int_param(params, "kijun_period", 26);
        const auto s = int_param(params, "senkou_period", 52);
        const auto d = int_param(params, "displacement", 26);
        // These are the settings run refuses with an error; here they simply yield no updater.
        if (t == 0 || k == 0 || s == 0 || d > kMaxDisplacement) return nullptr;
        return std::make_unique<IchimokuUpdater>(t, k, s, static_cast<std::size_t>(d));
    }
    IndicatorMetadata metadata() const override {
        auto m = base_metadata("Ichimoku Kinko Hyo", "Trend", "#3498db", false, 1);
        m.parameters = {int_parameter("tenkan_period", 9), int_parameter("kijun_period", 26),
                        int_parameter("senkou_period", 52), int_parameter("displacement", 26)};
        m.return_type = multi_return({"Tenkan", "Kijun", "SenkouA", "SenkouB", "Chikou"});
        m.display_settings.outputs = 5;
        m.display_settings.buffers = {
            buffer(0, "Tenkan-sen", "#e74c3c", 1.0), buffer(1, "Kijun-sen", "#2980b9", 1.0),
            buffer(2, "Senkou Span A", "#2ecc71", 1.0), buffer(3, "Senkou Span B", "#e67e22", 1.0),
            buffer(4, "Chikou Span", "#9b59b6", 1.0)};
        m.display_settings.fills = {BufferFill{2, 3, "rgba(46, 204, 113, 0.2)", "rgba(46, 204, 113, 0.2)",
                                               "rgba(231, 76, 60, 0.2)"}};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const auto t = int_param(a.params, "tenkan_period", 9);
        const auto k = int_param(a.params, "kijun_period", 26);
        const auto s = int_param(a.params, "senkou_period", 52);
        const auto d = int_param(a.params, "displacement", 26);
        const std::size_t n = a.n();
        // Tested before the settings, so an empty chart gives an empty result even with a period
        // of 0.
        if (n == 0) return empty_result();
        if (t == 0 || k == 0 || s == 0)
            return std::unexpected(std::string("Ichimoku periods must be at least 1"));
        // Comes before the limit below, which would also catch these values but with the other
        // message.
        if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(std::string("Ichimoku displacement must not be negative"));
        if (d > kMaxDisplacement)
            return std::unexpected(fmt::format("Ichimoku displacement {} exceeds {}", d, kMaxDisplacement));
        auto work = start_all(a, 5);
        if (!work) return std::unexpected(work.error());
        // References into the list stay valid while the inner series grow, because the list itself
        // is not resized. They must not be used after the list is moved into the result.
        Series& T = (*work)[0];
        Series& K = (*work)[1];
        Series& A = (*work)[2];
        Series& B = (*work)[3];
        Series& C = (*work)[4];
        // Room for the projection; a continuation grows by half at a time, so
        // bars added one by one are not copied each time.
        for (auto& w : *work)
            if (w.capacity() < n + d) w.reserve(a.incremental() ? std::max<std::size_t>(n + d, w.capacity() * 3 / 2) : n + d);
        const auto& c = a.candles;
        // A changed bar reaches back: its close is written d bars earlier, and a span value reads
        // a window of s bars ending d bars before it. Stepping back d + s bars covers both: start
        // 200 with d = 26 and s = 52 resumes at 122.
        const std::size_t r = a.incremental() ? sat_sub(a.start(), sat_add(d, s)) : 0;
        for (std::size_t i = r; i < n; ++i) {
            T[i] = midpoint(c, i, t);
            K[i] = midpoint(c, i, k);
        }
        for (std::size_t i = r; i < n; ++i) {
            // Where the close d bars ahead exists it is read directly. Later bars instead write
            // their own close d bars back, which also fills those slots when a continuation starts
            // near the end.
            if (i + d < n) C[i] = c[i + d].close;
            else if (i >= d) C[i - d] = c[i].close;
            if (i < d) continue;
            // The spans shown at bar i come from bar j: with d = 26, bar 100 shows the values
            // worked out at bar 74.
            const std::size_t j = i - d;
            if (!std::isnan(T[j]) && !std::isnan(K[j])) A[i] = (T[j] + K[j]) * 0.5;
            B[i] = midpoint(c, j, s);
        }
        const auto [valid, minutes] = timeframe_to_minutes(a.timeframe);
        const std::int64_t step = valid ? static_cast<std::int64_t>(minutes) * 60000 : 60000;
        // The candles' times and d more, one bar apart, past the last.
        a.own_times = KeptTimes::instance().for_update(a, d, step, a.incremental());
        KeptTimes::instance().keep(a, a.own_times, d, step);
        // Adds d slots past the last candle, fed by the last d candles. With n = 100 and d = 26, q
        // = 1 reads bar 74 for slot 100 and q = 26 reads bar 99 for slot 125.
        for (std::uint64_t q = 1; q <= d; ++q) {
            // Signed, because d may exceed n: with n = 10 and d = 26 the first j is -16, and that
            // slot gets NaN.
            const std::int64_t j = static_cast<std::int64_t>(n) - static_cast<std::int64_t>(d) +
                                   static_cast<std::int64_t>(q) - 1;
            double pa = kNaN, pb = kNaN;
            if (j >= 0 && j < static_cast<std::int64_t>(n)) {
                const auto uj = static_cast<std::size_t>(j);
                if (!std::isnan(T[uj]) && !std::isnan(K[uj])) pa = (T[uj] + K[uj]) * 0.5;
                pb = midpoint(c, uj, s);
            }
            A.push_back(pa);
            B.push_back(pb);
            // The other three lines are padded too, so all five keep the equal length that
            // IchimokuUpdater::update demands.
            T.push_back(kNaN);
            K.push_back(kNaN);
            C.push_back(kNaN);
        }
        auto r2 = base_result(a, "Ichimoku Kinko Hyo", std::move(*work),
                              {"Tenkan-sen", "Kijun-sen", "Senkou Span A", "Senkou Span B", "Chikou Span"},
                              styles_for(a, {{"#e74c3c", 1.0}, {"#2980b9", 1.0}, {"#2ecc71", 1.0},
                                             {"#e67e22", 1.0}, {"#9b59b6", 1.0}}),
                              false);
        r2.is_multi_series = true;
        r2.fills = fills_or(a, fill_of(2, 3, "rgba(149, 165, 166, 0.2)", "rgba(46, 204, 113, 0.2)",
                                       "rgba(231, 76, 60, 0.2)"));
        return r2;
    }
};

// The bands and the average of a Supertrend at one completed bar.
struct SupertrendState {
    double atr = 0, upper = 0, lower = 0;
};

// One store shared by all Supertrend runs, created on the first call. Entries are told apart by a
// key built from the run's arguments, the period and multiplier, and the bar index.
KeptStates<SupertrendState>& supertrend_states() {
    static KeptStates<SupertrendState> states;
    return states;
}

// The run's full pass bar by bar: the true range's exponential average
// (seeded at the first window), the bands held against the close before,
// and the direction from the second bar on.
struct SupertrendScan {
    static constexpr std::size_t kCount = 2;
    struct State {
        // Negative zero leaves the first number added to it unchanged, sign included. The average
        // is NaN until the window fills, which makes the bands NaN as well.
        double sum = -0.0, atr = kNaN, upper = 0, lower = 0;
        int dir = 1;
    };
    std::size_t p;
    double mult;
    // Both are initialised from members declared before them, so the order p, alpha, keep matters.
    // A period of 10 gives alpha = 2 / 11, about 0.182, and keep about 0.818.
    double alpha = 2.0 / (static_cast<double>(p) + 1.0), keep = 1.0 - alpha;
    State start(std::span<const records::Candle>) const { return {}; }
    std::size_t first() const { return 0; }
    // Advances the state by one bar. Bars must come in ascending order without gaps or repeats,
    // because the sum, the average, the held bands and the direction all carry over from the bar
    // before.
    void step(State& st, std::span<const records::Candle> c, std::size_t i, double* out) const {
        double r = 0.0;
        if (i > 0)
            r = std::fmax(std::fmax(c[i].high - c[i].low, std::fabs(c[i].high - c[i - 1].close)),
                          std::fabs(c[i].low - c[i - 1].close));
        // With p = 3, bars 0 and 1 only add to the sum, bar 2 sets the average to the sum of three
        // ranges over 3, and bar 3 starts the smoothing. Bar 0 has no previous close and counts as
        // a range of 0.
        if (i + 1 < p) st.sum += r;
        else if (i + 1 == p) st.atr = (st.sum + r) / static_cast<double>(p);
        else st.atr = st.atr * keep + r * alpha;
        const double mid = (c[i].high + c[i].low) * 0.5;
        const double w = st.atr * mult;
        double u = mid + w, l = mid - w;
        if (i > 0) {
            // The upper band may not rise while the previous close was below it. With a previous
            // band of 105 and a fresh one of 107, a previous close of 100 keeps 105, while 106
            // lets 107 through. The lower band mirrors this.
            if (u > st.upper && st.upper > c[i - 1].close) u = st.upper;
            if (l < st.lower && st.lower < c[i - 1].close) l = st.lower;
        }
        st.upper = u;
        st.lower = l;
        double v = kNaN, d = 0.0;
        if (i > 0) {
            // Direction 1 shows the lower band and -1 the upper one; a close touching the shown
            // band flips both at that bar. NaN bands fail the comparison, so during warm-up the
            // direction stays 1 and the value is NaN.
            if (st.dir == 1) {
                if (c[i].close <= l) {
                    st.dir = -1;
                    v = u;
                } else {
                    v = l;
                }
            } else {
                if (c[i].close >= u) {
                    st.dir = 1;
                    v = l;
                } else {
                    v = u;
                }
            }
            d = st.dir;
        }
        // A null out advances the state without writing the bar's values.
        if (out) {
            out[0] = v;
            out[1] = d;
        }
    }
};

// The band arithmetic stands three times: in SupertrendScan::step and in both branches of run. A
// change to one must be made in the others, or live updates, continuations and full runs stop
// agreeing.
class Supertrend final : public Indicator {
public:
    std::string_view name() const override { return "Supertrend"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 10);
        // No updater is offered for a period of 0 or above 2^30.
        if (p == 0 || p > (1u << 30)) return nullptr;
        return std::make_unique<ScanUpdater<SupertrendScan>>(
            SupertrendScan{static_cast<std::size_t>(p), real_param(params, "multiplier", 3.0)});
    }
    IndicatorMetadata metadata() const override {
        auto m = base_metadata("Supertrend", "Trend", "#2ecc71", false, 2);
        m.parameters = {int_parameter("period", 10), double_parameter("multiplier", 3.0, 0.1)};
        m.return_type = multi_return({"Value", "Direction"});
        m.display_settings.outputs = 2;
        m.display_settings.buffers = {buffer(0, "Supertrend", "#2ecc71", 2.0),
                                      buffer(1, "Direction", "transparent", 0.0, DisplayType::Line, false)};
        return m;
    }

protected:
    // A full run goes over every bar. A continuation picks up the bands and
    // the average kept at the bar before the start (with the direction of the
    // previous run) and carries the same arithmetic on, so it equals a full
    // run without restarting the bands; without kept state it runs in full.
    // Every run keeps the state of its last completed bar.
    Result run(const Args& a) const override {
        const auto p = int_param(a.params, "period", 10);
        const double mult = real_param(a.params, "multiplier", 3.0);
        const std::size_t n = a.n();
        if (n == 0) return empty_result();
        if (a.incremental()) {
            if (p > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(std::string("Supertrend period must not be negative"));
            if (a.previous && a.previous_count() < 2)
                return std::unexpected(fmt::format("previous series holds {} series, 2 needed",
                                                   a.previous_count()));
            // A start equal to n passes here, but fails s < n below and so leads to a full run.
            if (a.start() - 1 >= n)
                return std::unexpected(fmt::format("start index {} is past the {} bars", a.start_index, n));
        }
        const auto& c = a.candles;
        const std::size_t s = a.start();
        std::optional<SupertrendState> kept;
        // The bar before the start must be at least p, matching the condition under which states
        // are stored, and both previous series must reach it. The period and multiplier are in the
        // key, so other settings do not match.
        if (a.incremental() && a.previous && p > 0 && s >= p + 1 && s < n && a.previous_size(1) > s - 1 &&
            a.previous_size(0) > s - 1)
            kept = supertrend_states().find(KeptStates<SupertrendState>::key(a, fmt::format("{}|{}", p, mult), s - 1));
        Series V, D;
        if (kept) {
            V = a.take(0, n, kNaN);
            D = a.take(1, n, 0.0);
            const double alpha = 2.0 / (static_cast<double>(p) + 1.0);
            const double keep = 1.0 - alpha;
            double atr = kept->atr, pu = kept->upper, pl = kept->lower;
            // Bar s - 1 is past bar 0, so its stored direction is 1 or -1, not the initial 0.
            int st = D[s - 1] == 1.0 ? 1 : -1;
            for (std::size_t i = s; i < n; ++i) {
                const double r = std::fmax(std::fmax(c[i].high - c[i].low, std::fabs(c[i].high - c[i - 1].close)),
                                           std::fabs(c[i].low - c[i - 1].close));
                atr = atr * keep + r * alpha;
                const double mid = (c[i].high + c[i].low) * 0.5;
                const double w = atr * mult;
                double u = mid + w, l = mid - w;
                if (u > pu && pu > c[i - 1].close) u = pu;
                if (l < pl && pl < c[i - 1].close) l = pl;
                if (st == 1) {
                    if (c[i].close <= l) {
                        st = -1;
                        V[i] = u;
                    } else {
                        V[i] = l;
                    }
                } else {
                    if (c[i].close >= u) {
                        st = 1;
                        V[i] = l;
                    } else {
                        V[i] = u;
                    }
                }
                D[i] = st;
                // The last bar can still change, so the state kept is that of bar n - 2. When s is
                // n - 1 this does not fire, and the entry found above is already the one for that
                // bar.
                if (i + 2 == n) supertrend_states().put(KeptStates<SupertrendState>::key(a, fmt::format("{}|{}", p, mult), i), {atr, u, l});
                pu = u;
                pl = l;
            }
        } else {
            // Bar 0 keeps a range of 0 for want of a previous close, as in SupertrendScan::step.
            Series R(n, 0.0);
            for (std::size_t i = 1; i < n; ++i) {
                R[i] = std::fmax(std::fmax(c[i].high - c[i].low, std::fabs(c[i].high - c[i - 1].close)),
                                 std::fabs(c[i].low - c[i - 1].close));
            }
            const Series atr = moving_average(R, p, "ema");
            Series U(n), L(n);
            V.assign(n, kNaN);
            D.assign(n, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                const double mid = (c[i].high + c[i].low) * 0.5;
                const double w = atr[i] * mult;
                U[i] = mid + w;
                L[i] = mid - w;
                if (i > 0) {
                    // The bands are held in place, so U[i - 1] is already the held band and not
                    // the fresh one. This pass must therefore run forwards.
                    if (U[i] > U[i - 1] && U[i - 1] > c[i - 1].close) U[i] = U[i - 1];
                    if (L[i] < L[i - 1] && L[i - 1] < c[i - 1].close) L[i] = L[i - 1];
                }
            }
            int st = 1;
            // Starts at bar 1, leaving bar 0 with a NaN value and direction 0.
            for (std::size_t j = 1; j < n; ++j) {
                if (st == 1) {
                    if (c[j].close <= L[j]) {
                        st = -1;
                        V[j] = U[j];
                    } else {
                        V[j] = L[j];
                    }
                } else {
                    if (c[j].close >= U[j]) {
                        st = 1;
                        V[j] = L[j];
                    } else {
                        V[j] = U[j];
                    }
                }
                D[j] = st;
            }
            // Testing n >= 2 first keeps n - 2 from wrapping. With p = 10 the first state is
            // stored at 12 bars, for bar 10, which a continuation starting at bar 11 can use.
            if (n >= 2 && p > 0 && n - 2 >= p)
                supertrend_states().put(KeptStates<SupertrendState>::key(a, fmt::format("{}|{}", p, mult), n - 2), {atr[n - 2], U[n - 2], L[n - 2]});
        }
        // The last bar's direction colours the whole line, and it must be read before D is moved
        // below. A single bar has direction 0 and takes the second colour.
        const std::string trend = D[n - 1] == 1.0 ? "#2ecc71" : "#e74c3c";
        const PlotStyle ps = build_plot_buffers(a.display, "#2ecc71", 0, 2.0);
        auto r = base_result(a, "Supertrend", list_of(std::move(V), std::move(D)), {"Supertrend", "Direction"},
                             {PlotStyle{trend, ps.width, ps.style}, PlotStyle{"transparent", 0.0, "solid"}},
                             false);
        return r;
    }
};

}  // namespace

// The classes sit in an unnamed namespace, so other sources can create them only through these two
// functions.
std::unique_ptr<NativeIndicator> make_ichimoku() { return std::make_unique<Ichimoku>(); }
std::unique_ptr<NativeIndicator> make_supertrend() { return std::make_unique<Supertrend>(); }

}  // namespace zz::indicators
