// RSI, MACD, Momentum, Rate of Change.
#include <algorithm>
#include <cmath>

#include "dsl/rustengine/executor/indicators/common.hpp"
#include "dsl/rustengine/executor/indicators/factories.hpp"

namespace zz::indicators {
namespace {
using namespace detail;

// Shared by the three indicator classes below, which then fill in their own parameters, levels,
// buffers and enums on the description it returns.
IndicatorMetadata oscillator_metadata(std::string name, std::string color, std::int32_t width) {
    return base_metadata(std::move(name), "Oscillators", std::move(color), true, width);
}

// The "0" is the close in the numbering of price_source_kind. The parameter names its enum by
// text, so each metadata() that uses it also lists price_source_options() in its enums.
ParameterDefinition source_parameter() { return enum_parameter("source", "0", "PriceSource"); }

// Wilder's averages after one completed bar.
struct RsiState {
    // Both are kept as sizes of zero or more: a fall of 2 adds 2 to the loss, not -2.
    double gain = 0, loss = 0;
};

// One store for the whole process, built on the first call. The Rsi object itself holds nothing
// between runs; what one run leaves for the next is here, told apart by key.
KeptStates<RsiState>& rsi_states() {
    static KeptStates<RsiState> states;
    return states;
}

// The newest bar of the index, with the run's arithmetic: the averages after
// the last completed bar are carried from call to call (read afresh from the
// candles when the history is not the one they were carried on). The price
// source is part of the type, so reading a bar calls nothing.
template <class Price>
class RsiUpdater final : public SeriesUpdater {
public:
    // The period must not be zero, since dp_ divides; Rsi::updater sees to that. keep_ is the
    // weight of the old average, so a period of 14 gives 13.
    RsiUpdater(std::size_t period, Price price)
        : p_(period), dp_(static_cast<double>(period)), keep_(dp_ + (-1.0)), price_(price) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        // The averages first exist at bar p_, and the last completed bar n - 2 has to be at least
        // that. A period of 14 therefore needs 16 bars.
        if (!takes_newest(series, 1, n) || n < p_ + 2) return false;
        const std::size_t done = n - 2;
        // Averages are read afresh when there are none yet, when the history got shorter, when it
        // grew by more than one completed bar, or when its first candle changed. Testing at_ >
        // done first keeps the unsigned done - at_ from wrapping. When at_ equals done, the newest
        // bar is just being updated again and the averages stay as they are.
        if (!have_ || at_ > done || done - at_ > 1 || first_ != c[0].time) seed(c, done);
        else if (at_ + 1 == done) advance(c, done, gain_, loss_);
        at_ = done;
        // The newest bar is worked into copies. It may still change, and going through gain_ and
        // loss_ would count its price once for each update.
        double gain = gain_, loss = loss_;
        advance(c, n - 1, gain, loss);
        // A zero average loss would divide by zero, so it gives 100, also for a flat market where
        // the gain is zero too. With gain 1.0 and loss 0.5 the ratio is 2 and the value 100 - 100
        // / 3, about 66.67.
        put_newest(series[0], n, loss != 0.0 ? clamp100(100.0 - 100.0 / (gain / loss + 1.0)) : 100.0);
        return true;
    }
    // Rsi::run's full pass, the averages after the bar before the newest kept.
    // A window moved on takes the last one's values from where its averages
    // come to be the last window's (see FillTrail).
    bool fill(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        // This has to come before the series is fitted, because a refused fill must leave it as it
        // was. It also ensures that bar n - 2, whose averages are read at the end, has some.
        if (n < p_ + 2) return false;
        fit_for_fill(series, 1, n, p_);
        Series& v = series[0];
        const std::size_t held = trail_.start_at(c[0].time);
        // Bars before p_ have no averages and no value yet, so they go into the trail with NaN for
        // both.
        constexpr Trail::St kNone{kNaN, kNaN};
        trail_.put(0, c[0].time, {price_(c[0])}, kNone, {kNaN});
        // The first averages are plain means of p_ changes, which take p_ + 1 prices. With a
        // period of 3 and prices 10, 11, 10.5, 12 the gains sum to 2.5 and the losses to 0.5, the
        // ratio is 5, and bar 3 gets 100 - 100 / 6, about 83.33.
        double gains = 0.0, losses = 0.0;
        for (std::size_t k = 1; k <= p_; ++k) {
            const double x = price_(c[k]);
            const double d = x - price_(c[k - 1]);
            if (d > 0) gains += d;
            else losses += -d;
            // Bar p_ is left out here because it is put after the loop, together with its averages
            // and its value.
            if (k < p_) trail_.put(k, c[k].time, {x}, kNone, {kNaN});
        }
        double avg_gain = gains / dp_, avg_loss = losses / dp_;
        // Written without clamp100, just as run writes its bar p, so that both give the same bits.
        v[p_] = avg_loss != 0.0 ? 100.0 - 100.0 / (avg_gain / avg_loss + 1.0) : 100.0;
        Trail::St st{avg_gain, avg_loss};
        trail_.put(p_, c[p_].time, {price_(c[p_])}, st, {v[p_]});
        trail_.run(
            c, p_ + 1, held, st, [&](std::size_t i) { return Trail::In{price_(c[i])}; },
            [&](std::size_t i, Trail::St& s, Trail::Out& out) {
                const double d = price_(c[i]) - price_(c[i - 1]);
                const double gain = d > 0 ? d : 0.0;
                const double loss = d < 0 ? -d : 0.0;
                // The order of multiplying, adding and dividing matches advance and run.
                // Rearranging it could change the rounding, and the values would no longer agree
                // bit for bit.
                s[0] = (s[0] * keep_ + gain) / dp_;
                s[1] = (s[1] * keep_ + loss) / dp_;
                out[0] = s[1] != 0.0 ? clamp100(100.0 - 100.0 / (s[0] / s[1] + 1.0)) : 100.0;
            },
            [&](std::size_t i, const Trail::Out& out) { v[i] = out[0]; });
        // The averages are taken at the last completed bar, not the newest, so the next update can
        // work the newest bar in again with a changed price.
        gain_ = trail_.st(n - 2)[0];
        loss_ = trail_.st(n - 2)[1];
        have_ = true;
        at_ = n - 2;
        first_ = c[0].time;
        return true;
    }

private:
    // Reads bar i - 1 as well, so i must be at least 1, and bars must be taken in order without
    // gaps. With a period of 14, an average gain of 1.0 and a rise of 2.4, the new gain is (13 +
    // 2.4) / 14 = 1.1, while the loss shrinks to 13/14 of itself.
    void advance(std::span<const records::Candle> c, std::size_t i, double& gain, double& loss) const {
        const double d = price_(c[i]) - price_(c[i - 1]);
        gain = (gain * keep_ + (d > 0 ? d : 0.0)) / dp_;
        loss = (loss * keep_ + (d < 0 ? -d : 0.0)) / dp_;
    }
    // Rebuilds the averages up to and including bar `upto`, which must be at least p_. It leaves
    // at_ alone; update sets that right after.
    void seed(std::span<const records::Candle> c, std::size_t upto) {
        double gains = 0.0, losses = 0.0;
        for (std::size_t k = 1; k <= p_; ++k) {
            const double d = price_(c[k]) - price_(c[k - 1]);
            if (d > 0) gains += d;
            else losses += -d;
        }
        gain_ = gains / dp_;
        loss_ = losses / dp_;
        for (std::size_t i = p_ + 1; i <= upto; ++i) advance(c, i, gain_, loss_);
        have_ = true;
        first_ = c[0].time;
    }

    std::size_t p_;
    // dp_ has to stay declared before keep_, which is initialized from it.
    double dp_, keep_;
    Price price_;
    bool have_ = false;
    std::size_t at_ = 0;  // the bar the averages are after
    // The time of the first candle the averages were built on. A window that dropped bars at its
    // front can have the same length as before, and this tells the two apart.
    std::int64_t first_ = 0;
    double gain_ = 0, loss_ = 0;
    using Trail = FillTrail<1, 2, 1>;
    // Used by fill alone and kept from one fill to the next. For each bar it holds one price, the
    // two averages and one value.
    Trail trail_;
};

class Rsi final : public Indicator {
public:
    std::string_view name() const override { return "RSI"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 14);
        // A zero period would divide by zero. A negative one arrives as a huge unsigned number and
        // is stopped by the upper bound, which also keeps p_ + 2 from wrapping. The caller then
        // computes each update.
        if (p == 0 || p > (1u << 30)) return nullptr;
        // The return type is spelled out because each price source makes a different RsiUpdater
        // type, while all branches of with_price must return the same one.
        return with_price(price_source_kind(raw_param(params, "source")), [&](auto price) -> std::unique_ptr<SeriesUpdater> {
            return std::make_unique<RsiUpdater<decltype(price)>>(static_cast<std::size_t>(p), price);
        });
    }
    IndicatorMetadata metadata() const override {
        auto m = oscillator_metadata("Relative Strength Index", "#9b59b6", 2);
        m.parameters = {int_parameter("period", 14), source_parameter()};
        m.display_settings.levels = {30.0, 70.0};
        m.display_settings.buffers = {buffer(0, "RSI", "#9b59b6", 2.0)};
        m.enums = {price_source_options()};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        if (n == 0) return empty_result();
        const auto p = int_param(a.params, "period", 14);
        auto out = start_series(a, 0, 1);
        if (!out) return std::unexpected(out.error());
        // The first value stands at bar p, so with n <= p there is none to work out. A negative
        // period, read as a huge one, ends here too. This result is returned without the levels
        // and the fixed scale set further down.
        if (n <= p) {
            return base_result(a, "Relative Strength Index", list_of(std::move(*out)), {"RSI"},
                               styles_for(a, {{"#9b59b6", 2.0}}), true);
        }
        const double dp = static_cast<double>(p);
        const double keep = dp + (-1.0);
        // Period and source are both part of the key, so runs with different settings do not pick
        // up each other's averages. The source goes in as JSON text, so the number 0 and the
        // string "0" have separate entries.
        const std::string params = fmt::format("{}|{}", p, raw_param(a.params, "source").dump());
        // The first bar to be written: the start of the run, but not before bar p, where values
        // begin.
        const std::size_t from = std::max<std::size_t>(a.start(), p);
        // A continuation starts from the averages kept at the bar before its
        // start and reads only the bars from there on.
        std::optional<RsiState> kept;
        // Bar from - 1 must itself have averages, so it has to be p or later; hence from > p. When
        // nothing is found, the run falls back to reading all bars.
        if (continues(a) && from > p) kept = rsi_states().find(KeptStates<RsiState>::key(a, params, from - 1));
        // The change at bar `from` needs the price before it, so the tail begins one bar earlier.
        // With from = 100 the base is 99, and at(100) reads x[1].
        const std::size_t base = kept ? from - 1 : 0;
        const Series x = kept ? source_tail(a, base) : source_series(a);
        const auto at = [&](std::size_t i) { return x[i - base]; };
        double avg_gain = 0.0, avg_loss = 0.0;
        std::size_t next = p + 1;
        Series& v = *out;
        if (kept) {
            avg_gain = kept->gain;
            avg_loss = kept->loss;
            next = from;
        } else {
            double gains = 0.0, losses = 0.0;
            for (std::size_t k = 1; k <= p; ++k) {
                const double d = at(k) - at(k - 1);
                if (d > 0) gains += d;
                else losses += -d;
            }
            avg_gain = gains / dp;
            avg_loss = losses / dp;
            // A continuation that starts later but found no kept averages passes through here just
            // to rebuild them, and must not write bar p again.
            if (from == p) v[p] = avg_loss != 0.0 ? 100.0 - 100.0 / (avg_gain / avg_loss + 1.0) : 100.0;
        }
        // The averages after the last completed bar, for the next update.
        const auto keep_state = [&](std::size_t i) {
            // Kept for bar n - 2 alone. The newest bar can still change, so averages that include
            // it would be wrong to continue from.
            if (n >= 2 && i + 2 == n) rsi_states().put(KeptStates<RsiState>::key(a, params, i), {avg_gain, avg_loss});
        };
        // The loop starts at p + 1 and would miss the case where bar p is the last completed one,
        // n == p + 2.
        if (!kept) keep_state(p);
        for (std::size_t i = next; i < n; ++i) {
            const double d = at(i) - at(i - 1);
            const double gain = d > 0 ? d : 0.0;
            const double loss = d < 0 ? -d : 0.0;
            avg_gain = (avg_gain * keep + gain) / dp;
            avg_loss = (avg_loss * keep + loss) / dp;
            // Earlier bars serve to warm up the averages when none were kept; their values are
            // left as they are in the series.
            if (i >= from)
                v[i] = avg_loss != 0.0 ? clamp100(100.0 - 100.0 / (avg_gain / avg_loss + 1.0)) : 100.0;
            keep_state(i);
        }
        auto r = base_result(a, "Relative Strength Index", list_of(std::move(v)), {"RSI"},
                             styles_for(a, {{"#9b59b6", 1.0}}), true);
        const double lv[] = {30.0, 70.0};
        r.levels = build_levels(a.display, lv);
        r.scale_behavior = scale_behavior::Fixed{0.0, 100.0};
        r.is_multi_series = false;
        return r;
    }
};

// The two averages after one completed bar.
struct MacdState {
    double fast = 0, slow = 0;
};

// As with rsi_states, a single process-wide store, here holding the pair of averages by key.
KeptStates<MacdState>& macd_states() {
    static KeptStates<MacdState> states;
    return states;
}

// The newest bar of the MACD with the run's arithmetic: both averages after
// the last completed bar are carried from call to call (read afresh from the
// candles when the history is not the one they were carried on); the signal
// at the bar before is the series' own.
template <class Price>
class MacdUpdater final : public SeriesUpdater {
public:
    // Each average moves toward the price by 2 / (period + 1) of the distance: 2/13 for a period
    // of 12, 2/27 for 26, 0.2 for 9. The fast and signal periods are needed for nothing else; the
    // slow one is kept because it decides where values begin.
    MacdUpdater(std::uint64_t f, std::uint64_t l, std::uint64_t g, Price price)
        : l_(l), af_(2.0 / static_cast<double>(f + 1)), al_(2.0 / static_cast<double>(l + 1)),
          ag_(2.0 / static_cast<double>(g + 1)), price_(price) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        // Unlike the RSI there is no minimum tied to the period: the averages start at bar 0, and
        // bars too early for a value get NaN below.
        if (!takes_newest(series, 3, n)) return false;
        const std::size_t done = n - 2;
        if (!have_ || at_ > done || done - at_ > 1 || first_ != c[0].time) seed(c, done);
        else if (at_ + 1 == done) advance(c[done], fast_, slow_);
        at_ = done;
        double fast = fast_, slow = slow_;
        advance(c[n - 1], fast, slow);
        const std::size_t i = n - 1;
        double macd = kNaN, signal = kNaN, hist = kNaN;
        // The first value stands at bar l_ - 1, which is bar 25 for a slow period of 26.
        if (i + 1 >= l_) {
            macd = fast - slow;
            // The signal starts out equal to the first MACD value, so the histogram is 0 there.
            // After that it moves on from the signal stored at the bar before: with ag_ 0.2, a
            // previous signal of 1.0 and a MACD of 1.5 it becomes 1.1, and the histogram 0.4.
            if (i == l_ - 1) signal = macd;
            else signal = series[1][n - 2] + ag_ * (macd - series[1][n - 2]);
            hist = macd - signal;
        }
        put_newest(series[0], n, macd);
        put_newest(series[1], n, signal);
        put_newest(series[2], n, hist);
        return true;
    }
    // Macd::run's full pass, both averages after the bar before the newest kept.
    bool fill(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        // With a single bar there is no completed one to keep averages for, and n - 2 would wrap.
        if (n < 2) return false;
        fit_for_fill(series, 3, n, l_ > 0 ? l_ - 1 : 0);
        // Both averages start at the first price, so the loop's step at bar 0 changes nothing.
        // seed and run start the same way, which the bit-for-bit match depends on.
        double fast = price_(c[0]), slow = fast, signal = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = price_(c[i]);
            fast += af_ * (x - fast);
            slow += al_ * (x - slow);
            // This has to stand before the `continue` below. With n == l_ the last completed bar
            // has no value yet, but its averages are still needed by the next update.
            if (i + 2 == n) {
                fast_ = fast;
                slow_ = slow;
            }
            if (i + 1 < l_) continue;
            const double macd = fast - slow;
            if (i == l_ - 1) signal = macd;
            else signal += ag_ * (macd - signal);
            series[0][i] = macd;
            series[1][i] = signal;
            series[2][i] = macd - signal;
        }
        have_ = true;
        at_ = n - 2;
        first_ = c[0].time;
        return true;
    }

private:
    // With a fast average of 100, af_ of 2/13 and a price of 106.5, the new average is 101. No
    // earlier price is read, so one candle is enough.
    void advance(const records::Candle& b, double& fast, double& slow) const {
        const double x = price_(b);
        fast += af_ * (x - fast);
        slow += al_ * (x - slow);
    }
    // Works for any `upto` from 0 on. As in RsiUpdater, at_ is left for update to set.
    void seed(std::span<const records::Candle> c, std::size_t upto) {
        fast_ = slow_ = price_(c[0]);
        for (std::size_t i = 0; i <= upto; ++i) advance(c[i], fast_, slow_);
        have_ = true;
        first_ = c[0].time;
    }

    std::uint64_t l_;
    double af_, al_, ag_;
    Price price_;
    bool have_ = false;
    std::size_t at_ = 0;  // the bar the averages are after
    std::int64_t first_ = 0;
    double fast_ = 0, slow_ = 0;
};

class Macd final : public Indicator {
public:
    std::string_view name() const override { return "MACD"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto f = int_param(params, "fast_period", 12);
        const auto l = int_param(params, "slow_period", 26);
        const auto g = int_param(params, "signal_period", 9);
        constexpr std::uint64_t kMax = 1u << 30;
        // Zero periods are left to run, which answers them with an empty result. The upper bound
        // stops negative periods, read as huge ones, and so keeps the period + 1 in the
        // constructor from wrapping.
        if (f == 0 || l == 0 || g == 0 || f > kMax || l > kMax || g > kMax) return nullptr;
        return with_price(price_source_kind(raw_param(params, "source")), [&](auto price) -> std::unique_ptr<SeriesUpdater> {
            return std::make_unique<MacdUpdater<decltype(price)>>(f, l, g, price);
        });
    }
    IndicatorMetadata metadata() const override {
        auto m = oscillator_metadata("Moving Average Convergence Divergence", "#3498db", 1);
        m.parameters = {int_parameter("fast_period", 12), int_parameter("slow_period", 26),
                        int_parameter("signal_period", 9), source_parameter()};
        m.display_settings.levels = {0.0};
        // Buffer numbers follow the order in which run and MacdUpdater write the series. The fill
        // below refers to 0 and 1, the MACD and its signal, by these numbers.
        m.display_settings.buffers = {buffer(0, "MACD", "#3498db", 1.0),
                                      buffer(1, "Signal", "#e67e22", 1.0),
                                      buffer(2, "Histogram", "#2ecc71", 1.0, DisplayType::Histogram)};
        m.display_settings.fills = {BufferFill{0, 1, "rgba(52, 152, 219, 0.2)",
                                               "rgba(46, 204, 113, 0.3)", "rgba(231, 76, 60, 0.3)"}};
        m.return_type = multi_return({"MACD", "Signal", "Histogram"});
        m.enums = {price_source_options()};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto f = int_param(a.params, "fast_period", 12);
        const auto l = int_param(a.params, "slow_period", 26);
        const auto g = int_param(a.params, "signal_period", 9);
        if (f == 0 || l == 0 || g == 0 || n == 0) return empty_result();
        auto out = start_all(a, 3);
        if (!out) return std::unexpected(out.error());
        // period + 1 wraps for a period of -1; the averages are then NaN-free
        // garbage only past bars that a huge slow period never reaches.
        const double af = 2.0 / static_cast<double>(f + 1);
        const double al = 2.0 / static_cast<double>(l + 1);
        const double ag = 2.0 / static_cast<double>(g + 1);
        Series& mv = (*out)[0];
        Series& sv = (*out)[1];
        Series& hv = (*out)[2];
        // A continuation starts from the averages kept at the bar before its
        // start (the signal is that bar's previous value) and reads only the
        // bars from there on.
        const std::string params = fmt::format("{}|{}|{}|{}", f, l, g, raw_param(a.params, "source").dump());
        const std::size_t s = a.start();
        std::optional<MacdState> kept;
        // Bar s - 1 must have a signal to go on from, so s has to be at least l. That test comes
        // first and also keeps s - 1 from wrapping. A NaN there means the previous run left no
        // value to continue.
        if (continues(a, 3) && s >= l && !std::isnan(sv[s - 1]))
            kept = macd_states().find(KeptStates<MacdState>::key(a, params, s - 1));
        // The tail begins at s itself, not one bar earlier as in the RSI, because an average step
        // needs just the bar's own price.
        const std::size_t base = kept ? s : 0;
        const Series x = kept ? source_tail(a, s) : source_series(a);
        // A continuation without kept averages walks from bar 0 and writes again from the bar
        // before its start: s = 100 and l = 26 give 99. With kept averages the loop begins at s,
        // so that is the first bar written.
        const std::uint64_t write_from =
            a.incremental() ? std::max<std::uint64_t>(l - 1, s - 1) : l - 1;
        // The tail can be empty when there is nothing after the start, so x[0] is guarded. These
        // starting values are for the full walk; kept averages replace them.
        double fast = x.empty() ? 0.0 : x[0], slow = fast, signal = 0.0;
        if (kept) {
            fast = kept->fast;
            slow = kept->slow;
            signal = sv[s - 1];
        }
        for (std::size_t i = base; i < n; ++i) {
            fast += af * (x[i - base] - fast);
            slow += al * (x[i - base] - slow);
            // Stored ahead of the `continue`, so it does not depend on the bar having a value yet.
            if (i + 2 == n) macd_states().put(KeptStates<MacdState>::key(a, params, i), {fast, slow});
            if (i + 1 < l) continue;
            const double macd = fast - slow;
            // Reached on a walk from bar 0 alone. A kept continuation begins at s >= l, past this
            // bar, and goes on from the signal read above.
            if (i == l - 1) signal = macd;
            else signal += ag * (macd - signal);
            if (i >= write_from) {
                mv[i] = macd;
                sv[i] = signal;
                hv[i] = macd - signal;
            }
        }
        // The three series are moved out here, so mv, sv and hv must not be used below.
        auto r = base_result(a, "MACD", std::move(*out), {"MACD", "Signal", "Histogram"},
                             styles_for(a, {{"#3498db", 1.0}, {"#e67e22", 1.0}, {"#2ecc71", 1.0}}), true);
        r.series_display_types = std::vector<std::string>{"line", "line", "histogram"};
        const double lv[] = {0.0};
        r.levels = build_levels(a.display, lv);
        r.fills = fills_or(a, fill_of(0, 1, "rgba(52, 152, 219, 0.2)", "rgba(46, 204, 113, 0.3)",
                                      "rgba(231, 76, 60, 0.3)"));
        r.scale_behavior = scale_behavior::AutoIncludeZero{};
        r.is_multi_series = true;
        return r;
    }
};

// The change of the newest bar's price against the one `period` bars before.
template <class Price>
class ChangeUpdater final : public SeriesUpdater {
public:
    // Nothing is carried between calls, since a value depends on two prices alone. That is why
    // there is no seed and no check for a changed history.
    ChangeUpdater(std::size_t period, bool percent, Price price) : p_(period), percent_(percent), price_(price) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        // n > p_ keeps the index n - 1 - p_ from wrapping. A period of 0 compares the bar with
        // itself.
        if (!takes_newest(series, 1, n) || n <= p_) return false;
        const double now = price_(c[n - 1]), base = price_(c[n - 1 - p_]);
        // From a base of 80 to 100 the difference is 20 and the percentage 25. A base of zero
        // gives 0 percent instead of dividing by it.
        put_newest(series[0], n, !percent_ ? now - base : base != 0.0 ? ((now - base) / base) * 100.0 : 0.0);
        return true;
    }

private:
    std::size_t p_;
    bool percent_;
    Price price_;
};

// Momentum (difference) and Rate of Change (percent) share their shape.
class Change final : public Indicator {
public:
    // The flag picks the name, default period, colors and formula, so one class serves as two
    // indicators.
    explicit Change(bool percent) : percent_(percent) {}
    std::string_view name() const override { return percent_ ? "ROC" : "Momentum"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        // The default of 12 or 14 also appears in metadata and run. All three must agree, or an
        // update would continue a different period than the run computed.
        const auto p = int_param(params, "period", percent_ ? 12 : 14);
        // Zero is allowed here, unlike in Rsi, because the period is an offset and not a divisor.
        if (p > (1u << 30)) return nullptr;
        return with_price(price_source_kind(raw_param(params, "source")), [&](auto price) -> std::unique_ptr<SeriesUpdater> {
            return std::make_unique<ChangeUpdater<decltype(price)>>(static_cast<std::size_t>(p), percent_, price);
        });
    }
    IndicatorMetadata metadata() const override {
        auto m = percent_ ? oscillator_metadata("Rate of Change", "#f39c12", 1)
                          : oscillator_metadata("Momentum", "#3498db", 1);
        m.parameters = {int_parameter("period", percent_ ? 12 : 14), source_parameter()};
        m.display_settings.levels = {0.0};
        m.display_settings.buffers = {percent_ ? buffer(0, "ROC", "#f39c12", 1.0)
                                               : buffer(0, "Momentum", "#3498db", 1.0)};
        m.enums = {price_source_options()};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto p = int_param(a.params, "period", percent_ ? 12 : 14);
        // Also takes in negative periods, which read as huge ones. Past this point i - p cannot
        // wrap, because i starts at p or later.
        if (p >= n) return empty_result();
        auto out = start_series(a, 0, 1);
        if (!out) return std::unexpected(out.error());
        const std::size_t first = std::max<std::size_t>(a.start(), p);
        // A continuation reads the bars it computes and the ones they compare with.
        const std::size_t from = a.incremental() ? std::min<std::size_t>(first - p, n) : 0;
        Series& v = *out;
        // The same formula as in ChangeUpdater::update; the two have to change together to stay
        // bit for bit alike.
        const auto change = [&](double now, double base) {
            return !percent_ ? now - base : base != 0.0 ? ((now - base) / base) * 100.0 : 0.0;
        };
        // With a start of 100 and a period of 14, `from` is 86, so bar 100 reads x[14] and
        // compares it with x[0]. A continuation whose `from` comes to 0 takes the other branch.
        if (from > 0) {
            const Series x = source_tail(a, from);
            for (std::size_t i = first; i < n; ++i) v[i] = change(x[i - from], x[i - p - from]);
        } else {
            // One pass over the candles, their times written on the way.
            a.times = new_times(n);
            std::uint64_t* t = a.times->data();
            const records::Candle* c = a.candles.data();
            // The source is chosen once, outside the loops, so each bar reads its price without a
            // switch.
            with_price(price_source_kind(raw_param(a.params, "source")), [&](auto price) {
                // Bars before `first` still need their times, though no value is written for them.
                for (std::size_t i = 0; i < first; ++i) t[i] = static_cast<std::uint64_t>(c[i].time);
                for (std::size_t i = first; i < n; ++i) {
                    t[i] = static_cast<std::uint64_t>(c[i].time);
                    v[i] = change(price(c[i]), price(c[i - p]));
                }
            });
        }
        auto r = percent_ ? base_result(a, "Rate of Change", list_of(std::move(v)), {"ROC"},
                                        styles_for(a, {{"#f39c12", 1.0}}), true)
                          : base_result(a, "Momentum", list_of(std::move(v)), {"Momentum"},
                                        styles_for(a, {{"#3498db", 1.0}}), true);
        const double lv[] = {0.0};
        r.levels = build_levels(a.display, lv);
        if (percent_) r.scale_behavior = scale_behavior::AutoIncludeZero{};
        return r;
    }

private:
    bool percent_;
};

}  // namespace

// The indicator classes sit in an unnamed namespace, so other source files get them through these
// four functions, as NativeIndicator.
std::unique_ptr<NativeIndicator> make_rsi() { return std::make_unique<Rsi>(); }
std::unique_ptr<NativeIndicator> make_macd() { return std::make_unique<Macd>(); }
// Momentum and ROC are the same class; false gives the plain difference, true the percentage.
std::unique_ptr<NativeIndicator> make_momentum() { return std::make_unique<Change>(false); }
std::unique_ptr<NativeIndicator> make_roc() { return std::make_unique<Change>(true); }

}  // namespace zz::indicators
