// On-Balance Volume, Money Flow Index, Chaikin Money Flow, Force Index.
#include <algorithm>
#include <cmath>

#include "dsl/rustengine/executor/indicators/common.hpp"
#include "dsl/rustengine/executor/indicators/factories.hpp"

namespace zz::indicators {
namespace {
using namespace detail;

// Turns price and volume into four lines: a running volume total, a balance of rising against
// falling flow, a window's flow as a share of its volume, and a smoothed price change times
// volume. Each run method builds a whole line or continues one and wraps it with volume_result,
// while the updater classes write just the newest bar with the same arithmetic, so a formula has
// to be changed in both places. No state is kept outside the series: the total and the average are
// read back from the bar before, and the windows are summed again from the candles.
IndicatorMetadata volume_metadata(std::string name, std::string color, std::string buffer_name) {
    auto m = base_metadata(std::move(name), "Volume", color, true, 1);
    m.display_settings.buffers = {buffer(0, std::move(buffer_name), color, 1.0)};
    return m;
}

// Takes over the line and adds what the four results share. Callers set the scale behavior or the
// multi-series flag afterwards on the returned result.
IndicatorSeriesResult volume_result(const Args& a, const char* name, const char* series_name,
                                    const char* color, Series v, std::initializer_list<double> levels) {
    auto r = base_result(a, name, list_of(std::move(v)), {series_name}, styles_for(a, {{color, 1.0}}), true);
    const std::vector<double> lv(levels);
    r.levels = build_levels(a.display, lv);
    return r;
}

// The newest bar of each line below with the run's arithmetic: a running
// total or an average read from the series at the bar before, or a window
// summed afresh.
class ObvUpdater final : public SeriesUpdater {
public:
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        if (!takes_newest(series, 1, n)) return false;
        // Starts from bar n - 2 and not from the newest value, so a second call for the same bar
        // does not add its volume twice. A total of 500 and a rise on volume 30 give 530; an equal
        // close leaves 500.
        double total = series[0][n - 2];
        if (c[n - 1].close > c[n - 2].close) total += c[n - 1].volume;
        else if (c[n - 1].close < c[n - 2].close) total -= c[n - 1].volume;
        put_newest(series[0], n, total);
        return true;
    }
};

class MfiUpdater final : public SeriesUpdater {
public:
    explicit MfiUpdater(std::size_t p) : p_(p) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        // The oldest bar of the window is compared with the one before it, so p + 1 candles are
        // needed: 15 for period 14.
        if (!takes_newest(series, 1, n) || n <= p_) return false;
        const auto tp = [&](std::size_t i) { return (c[i].high + c[i].low + c[i].close) / 3.0; };
        double pos = 0.0, neg = 0.0;
        for (std::size_t j = n - p_; j < n; ++j) {
            const double t = tp(j), before = tp(j - 1), mf = t * c[j].volume;
            // A bar whose typical price equals the one before adds to neither side.
            pos += t > before ? mf : 0.0;
            neg += t < before ? mf : 0.0;
        }
        // Flows of 300 up and 100 down give 100 - 100 / (3 + 1) = 75. With no falling flow the
        // division is skipped and the value is 100, even if nothing rose either.
        put_newest(series[0], n, neg == 0.0 ? 100.0 : 100.0 - 100.0 / (pos / neg + 1.0));
        return true;
    }

private:
    std::size_t p_;
};

class CmfUpdater final : public SeriesUpdater {
public:
    explicit CmfUpdater(std::size_t p) : p_(p) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        if (!takes_newest(series, 1, n) || n < p_) return false;
        double ms = 0.0, vs = 0.0;
        for (std::size_t j = n - p_; j < n; ++j) {
            const double r = c[j].high - c[j].low;
            // The factor runs from -1 for a close at the low to 1 at the high: high 12, low 10,
            // close 11.5 give (1.5 - 0.5) / 2 = 0.5. A bar without range multiplies its volume by
            // 0.0 instead of dividing by zero, which still lets a NaN volume through, as in run.
            ms += r == 0.0 ? 0.0 * c[j].volume : ((c[j].close - c[j].low) - (c[j].high - c[j].close)) / r * c[j].volume;
            vs += c[j].volume;
        }
        // A window without volume shows 0 instead of 0 / 0.
        put_newest(series[0], n, vs == 0.0 ? 0.0 : ms / vs);
        return true;
    }

private:
    std::size_t p_;
};

class ForceUpdater final : public SeriesUpdater {
public:
    // keep_ is computed from alpha_ and relies on alpha_ being declared first.
    explicit ForceUpdater(std::size_t p) : p_(p), alpha_(2.0 / (static_cast<double>(p) + 1.0)), keep_(1.0 - alpha_) {}
    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        // Bar n - 2 has to hold an average, and the first stands at bar p - 1. As p is not 0, this
        // also means at least two candles.
        if (!takes_newest(series, 1, n) || n - 1 < p_) return false;
        const double raw = (c[n - 1].close - c[n - 2].close) * c[n - 1].volume;
        // The value at the bar before is the whole state. With period 9, an average of 100 and a
        // raw force of 150 give 100 * 0.8 + 150 * 0.2 = 110.
        put_newest(series[0], n, series[0][n - 2] * keep_ + raw * alpha_);
        return true;
    }

private:
    std::size_t p_;
    double alpha_, keep_;
};

class Obv final : public Indicator {
public:
    std::string_view name() const override { return "OBV"; }
    std::unique_ptr<SeriesUpdater> updater(const Params&) const override { return std::make_unique<ObvUpdater>(); }
    IndicatorMetadata metadata() const override {
        auto m = volume_metadata("On-Balance Volume", "#9b59b6", "OBV");
        m.display_settings.levels = {0.0};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        if (n == 0) return empty_result();
        const auto& c = a.candles;
        // Continue the running total only from a previous run that reaches the
        // bar before the start; anything else is summed from bar 0, so the
        // line never restarts from zero in the middle.
        const bool resume = a.incremental() && a.previous && a.previous_count() > 0 &&
                            a.start() - 1 < a.previous_size(0);
        Series v;
        std::size_t first = 0;
        double total = 0.0;
        if (resume) {
            v = a.take(0, n, 0.0);
            first = a.start();
            // The total goes on from the taken line; the bars before the start are not summed
            // again.
            total = v[first - 1];
        } else {
            v.assign(n, 0.0);
        }
        // Bar 0 has no close to compare with, so its volume is left out and a full line starts at
        // 0.
        for (std::size_t i = first; i < n; ++i) {
            if (i > 0 && c[i].close > c[i - 1].close) total += c[i].volume;
            else if (i > 0 && c[i].close < c[i - 1].close) total -= c[i].volume;
            v[i] = total;
        }
        auto r = volume_result(a, "On-Balance Volume", "OBV", "#9b59b6", std::move(v), {0.0});
        r.is_multi_series = false;
        return r;
    }
};

class Mfi final : public Indicator {
public:
    std::string_view name() const override { return "MFI"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 14);
        // Each update sums a whole window, so its cost grows with the period.
        if (p == 0 || p > (1u << 20)) return nullptr;
        return std::make_unique<MfiUpdater>(static_cast<std::size_t>(p));
    }
    IndicatorMetadata metadata() const override {
        auto m = volume_metadata("Money Flow Index", "#1abc9c", "MFI");
        m.parameters = {int_parameter("period", 14)};
        m.display_settings.levels = {20.0, 80.0};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto p = int_param(a.params, "period", 14);
        // The first value stands at bar p, whose window compares bar 1 with bar 0.
        if (n <= p) return empty_result();
        auto out = start_series(a, 0, 1);
        if (!out) return std::unexpected(out.error());
        const auto& c = a.candles;
        const std::size_t s = a.start();
        // The first candle that the bars to be written depend on. For s = 100 and p = 14 it is bar
        // 86: the window covers 87 to 100, and bar 87 is compared with 86.
        const std::size_t d = a.incremental() ? sat_sub(s, p) : 0;
        // Typical prices and flows from d on only (entry i - d): what the
        // written bars' windows read.
        Series tp(sat_sub(n, d), 0.0), mf(sat_sub(n, d), 0.0);
        for (std::size_t i = d; i < n; ++i) {
            tp[i - d] = (c[i].high + c[i].low + c[i].close) / 3.0;
            mf[i - d] = tp[i - d] * c[i].volume;
        }
        Series& v = *out;
        // A start inside the warm-up is moved up to bar p, the first with a full window and a bar
        // before it.
        for (std::size_t i = std::max<std::size_t>(s, p); i < n; ++i) {
            // The indexes below are shifted by d: for bar 100 with p = 14 and d = 86, j runs from
            // 1 to 14, so j - 1 reaches entry 0 and no further back.
            double pos = 0.0, neg = 0.0;
            // Adding 0.0 for the other side keeps the sums as they are and
            // spares a branch the data cannot predict.
            for (std::size_t j = i + 1 - p - d; j <= i - d; ++j) {
                pos += tp[j] > tp[j - 1] ? mf[j] : 0.0;
                neg += tp[j] < tp[j - 1] ? mf[j] : 0.0;
            }
            v[i] = neg == 0.0 ? 100.0 : 100.0 - 100.0 / (pos / neg + 1.0);
        }
        auto r = volume_result(a, "Money Flow Index", "MFI", "#1abc9c", std::move(v), {20.0, 80.0});
        r.scale_behavior = scale_behavior::Fixed{0.0, 100.0};
        return r;
    }
};

class Cmf final : public Indicator {
public:
    std::string_view name() const override { return "CMF"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 21);
        if (p == 0 || p > (1u << 20)) return nullptr;
        return std::make_unique<CmfUpdater>(static_cast<std::size_t>(p));
    }
    IndicatorMetadata metadata() const override {
        auto m = volume_metadata("Chaikin Money Flow", "#2ecc71", "CMF");
        m.parameters = {int_parameter("period", 21)};
        m.display_settings.levels = {0.0};
        return m;
    }

protected:
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto p = int_param(a.params, "period", 21);
        // A period of 0 has no window: nothing to show.
        if (n < p || p == 0) return empty_result();
        auto out = start_series(a, 0, 1);
        if (!out) return std::unexpected(out.error());
        const auto& c = a.candles;
        const std::size_t s = a.start();
        // One bar earlier than the windows reach: for s = 100 and p = 21, d is 79 while the window
        // of bar 100 starts at 80.
        const std::size_t d = a.incremental() ? sat_sub(s, p) : 0;
        // The first full window ends at bar p - 1; no previous bar is compared here, so the line
        // starts one bar sooner than in Mfi.
        const std::size_t b = std::max<std::size_t>(a.incremental() ? s : 0, p - 1);
        // Flow volumes from d on only (entry j - d).
        Series mfv(sat_sub(n, d), 0.0);
        for (std::size_t j = d; j < n; ++j) {
            const double r = c[j].high - c[j].low;
            mfv[j - d] = r == 0.0 ? 0.0 * c[j].volume
                              : ((c[j].close - c[j].low) - (c[j].high - c[j].close)) / r * c[j].volume;
        }
        Series& v = *out;
        for (std::size_t i = b; i < n; ++i) {
            double ms = 0.0, vs = 0.0;
            // mfv is read at j - d while the candles keep their own index. i is at least the start
            // in an incremental run, so j does not fall below d.
            for (std::size_t j = i + 1 - p; j <= i; ++j) {
                ms += mfv[j - d];
                vs += c[j].volume;
            }
            v[i] = vs == 0.0 ? 0.0 : ms / vs;
        }
        auto r = volume_result(a, "Chaikin Money Flow", "CMF", "#2ecc71", std::move(v), {0.0});
        r.scale_behavior = scale_behavior::AutoIncludeZero{};
        return r;
    }
};

class ForceIndex final : public Indicator {
public:
    std::string_view name() const override { return "ForceIndex"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const auto p = int_param(params, "period", 13);
        if (p == 0 || p > (1u << 30)) return nullptr;
        return std::make_unique<ForceUpdater>(static_cast<std::size_t>(p));
    }
    IndicatorMetadata metadata() const override {
        auto m = volume_metadata("Force Index", "#e67e22", "Force Index");
        m.parameters = {int_parameter("period", 13)};
        m.display_settings.levels = {0.0};
        return m;
    }

protected:
    // A continuation takes the average at the bar before the start from the
    // previous run (its value is the average's whole state) and carries the
    // same recursion on, so it equals a full run at the cost of the new bars.
    // Otherwise the raw force is formed over every bar in one linear pass.
    Result run(const Args& a) const override {
        const std::size_t n = a.n();
        const auto p = int_param(a.params, "period", 13);
        // The force needs a change in close, so one candle alone gives nothing.
        if (n < 2) return empty_result();
        auto out = start_series(a, 0, 1);
        if (!out) return std::unexpected(out.error());
        const auto& c = a.candles;
        // start >= p puts the bar before the start at p - 1 or later, where the first average
        // stands. The last test makes sure that the previous line reaches that bar.
        if (a.incremental() && a.previous && p > 0 && a.start() >= p && a.start() < n &&
            a.start() - 1 < a.previous_size(0)) {
            Series& v = *out;
            const double alpha = 2.0 / (static_cast<double>(p) + 1.0);
            const double keep = 1.0 - alpha;
            double ema = v[a.start() - 1];
            for (std::size_t i = a.start(); i < n; ++i) {
                const double raw = (c[i].close - c[i - 1].close) * c[i].volume;
                ema = ema * keep + raw * alpha;
                v[i] = ema;
            }
            // This early result and the one at the end have to keep the same name, color, levels
            // and scale, or the chart would differ between runs.
            auto r = volume_result(a, "Force Index", "Force Index", "#e67e22", std::move(v), {0.0});
            r.scale_behavior = scale_behavior::AutoIncludeZero{};
            return r;
        }
        // raw[0] stays 0, as bar 0 has no change, yet it is one of the entries that moving_average
        // gets.
        Series raw(n, 0.0);
        for (std::size_t i = 1; i < n; ++i) raw[i] = (c[i].close - c[i - 1].close) * c[i].volume;
        Series f = moving_average(raw, p, "ema");
        Series& v = *out;
        // f holds all bars, because the average at the start depends on those before it. An
        // incremental run copies only the bars from the start on; a full run takes f over whole,
        // warm-up included.
        if (a.incremental()) {
            for (std::size_t i = a.start(); i < n; ++i) v[i] = f[i];
        } else {
            v = std::move(f);
        }
        auto r = volume_result(a, "Force Index", "Force Index", "#e67e22", std::move(v), {0.0});
        r.scale_behavior = scale_behavior::AutoIncludeZero{};
        return r;
    }
};

}  // namespace

// Each call makes a new object owned by the caller; period and other settings come with the params
// of each run or updater call, not from here.
std::unique_ptr<NativeIndicator> make_obv() { return std::make_unique<Obv>(); }
std::unique_ptr<NativeIndicator> make_mfi() { return std::make_unique<Mfi>(); }
std::unique_ptr<NativeIndicator> make_cmf() { return std::make_unique<Cmf>(); }
std::unique_ptr<NativeIndicator> make_force_index() { return std::make_unique<ForceIndex>(); }

}  // namespace zz::indicators
