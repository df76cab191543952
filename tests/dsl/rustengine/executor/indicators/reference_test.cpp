// The standard indicators against textbook loops written independently here.
#include "dsl/rustengine/executor/indicators/fixture.hpp"

namespace zz::indicators::test {
namespace {

// The static is built on the first call and then shared, so the tests here compare against one and
// the same vector, and references taken from it stay valid until the program ends.
const std::vector<Candle>& data() {
    static const auto c = random_candles(3000, 11);
    return c;
}

// Sums each window afresh, so no rounding error carries from one bar to the next. The first n - 1
// entries stay NaN: with n = 3, {1, 2, 6, 4} gives NaN, NaN, 3, 4.
Series ref_sma(const Series& x, std::size_t n) {
    Series out(x.size(), kNaN);
    for (std::size_t i = n - 1; i < x.size(); ++i) {
        double s = 0;
        for (std::size_t j = 0; j < n; ++j) s += x[i - j];
        out[i] = s / n;
    }
    return out;
}

// Starts from the plain mean of the first n values, stored at index n - 1, and smooths from there.
// The seed loop reads x[0] to x[n - 1] unchecked, so x needs at least n values. With n = 3, {1, 2,
// 6, 5} has seed 3 and k = 0.5, so the next value is 4.
Series ref_ema(const Series& x, std::size_t n) {
    Series out(x.size(), kNaN);
    double s = 0;
    for (std::size_t j = 0; j < n; ++j) s += x[j];
    double e = s / n;
    out[n - 1] = e;
    const double k = 2.0 / (n + 1);
    for (std::size_t i = n; i < x.size(); ++i) out[i] = e = k * x[i] + (1 - k) * e;
    return out;
}

// Weights run from 1 for the oldest bar of the window to n for the newest: {1, 2, 6} with n = 3
// gives (1 + 4 + 18) / 6.
Series ref_wma(const Series& x, std::size_t n) {
    Series out(x.size(), kNaN);
    for (std::size_t i = n - 1; i < x.size(); ++i) {
        double s = 0, w = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // For i = n - 1 the unsigned i - n wraps, and the + 1 brings it back to 0, so the
            // index is right from the first window on.
            s += x[i - n + 1 + j] * (j + 1);
            w += j + 1;
        }
        out[i] = s / w;
    }
    return out;
}

TEST(Reference, MovingAverages) {
    const Series x = closes(data());
    // Period 1 is the edge case: all three references reduce to the price itself, the EMA because
    // k becomes 1.
    for (std::size_t n : {1u, 2u, 14u, 50u, 200u}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(close_series(moving_average(x, n, "sma"), ref_sma(x, n)));
        EXPECT_TRUE(close_series(moving_average(x, n, "ema"), ref_ema(x, n)));
        EXPECT_TRUE(close_series(moving_average(x, n, "wma"), ref_wma(x, n)));
    }
    // The fast simple average stays exact over a long series with a trend.
    auto long_data = random_candles(400000, 3);
    // The ramp reaches 3999.99 on the last bar, so values entering a window tend to exceed those
    // leaving it, which would expose error piling up in a sliding sum.
    for (std::size_t i = 0; i < long_data.size(); ++i) long_data[i].close += i * 0.01;
    const Series y = closes(long_data);
    // ref_sma cannot drift, as it sums every window anew, so the explicit 1e-12 bounds the drift
    // of the tested average.
    EXPECT_TRUE(close_series(simple_moving_average(y, 30), ref_sma(y, 30), 1e-12));
    // Through the indicator, with a price source.
    Series median;
    for (const auto& c : data()) median.push_back((c.high + c.low) / 2);
    EXPECT_TRUE(close_series(series(run("MA", {{"period", 20}, {"type", 2}, {"source", "median"}}, data())),
                             ref_wma(median, 20)));
    // With no parameters given, the defaults must yield exponential averages of 9 and 21 bars, the
    // fast one as series 0.
    const auto cross = run("MACross", {}, data());
    EXPECT_TRUE(close_series(series(cross, 0), ref_ema(x, 9)));
    EXPECT_TRUE(close_series(series(cross, 1), ref_ema(x, 21)));
}

TEST(Reference, BollingerBandsAndStdDev) {
    const Series x = closes(data());
    const auto r = run("Bollinger Bands", {{"period", 20}, {"std_dev", 2.5}}, data());
    const auto sd = run("StdDev", {{"period", 20}}, data());
    Series mid(x.size(), kNaN), up = mid, lo = mid, dev = mid;
    // Index 19 is the first bar with 20 closes behind it, itself included.
    for (std::size_t i = 19; i < x.size(); ++i) {
        double m = 0;
        for (std::size_t j = i - 19; j <= i; ++j) m += x[j];
        m /= 20;
        double v = 0;
        for (std::size_t j = i - 19; j <= i; ++j) v += (x[j] - m) * (x[j] - m);
        // Divides by 20, not 19, so this is the population deviation. Ten closes of 1 and ten of 3
        // give mean 2 and s = 1, hence bands at 4.5 and -0.5.
        const double s = std::sqrt(v / 20);
        mid[i] = m;
        up[i] = m + 2.5 * s;
        lo[i] = m - 2.5 * s;
        dev[i] = s;
    }
    EXPECT_TRUE(close_series(series(r, 0), mid));
    EXPECT_TRUE(close_series(series(r, 1), up));
    EXPECT_TRUE(close_series(series(r, 2), lo));
    EXPECT_TRUE(close_series(series(sd), dev));
}

TEST(Reference, RsiWilder) {
    const Series x = closes(data());
    const std::size_t p = 14;
    Series want(x.size(), kNaN);
    double g = 0, l = 0;
    // Fourteen changes need fifteen closes, so the first RSI value falls on index 14 and not 13.
    for (std::size_t i = 1; i <= p; ++i) {
        const double d = x[i] - x[i - 1];
        (d > 0 ? g : l) += std::fabs(d);
    }
    g /= p;
    l /= p;
    want[p] = 100 - 100 / (1 + g / l);
    for (std::size_t i = p + 1; i < x.size(); ++i) {
        const double d = x[i] - x[i - 1];
        // The old average keeps 13/14 of its weight. With g = 1.4 and a rise of 2.8 the new g is
        // (18.2 + 2.8) / 14 = 1.5, while l shrinks to 13/14 of itself.
        g = (g * (p - 1) + std::max(d, 0.0)) / p;
        l = (l * (p - 1) + std::max(-d, 0.0)) / p;
        want[i] = 100 - 100 / (1 + g / l);
    }
    EXPECT_TRUE(close_series(series(run("RSI", {}, data())), want));
}

TEST(Reference, AtrWilder) {
    const auto& c = data();
    const std::size_t p = 14;
    Series tr(c.size()), want(c.size(), kNaN);
    for (std::size_t i = 0; i < c.size(); ++i) {
        // Bar 0 has no previous close and uses its plain range. It therefore counts toward the
        // seed, and the first ATR value sits at index 13, one bar earlier than the RSI.
        tr[i] = i == 0 ? c[i].high - c[i].low
                       : std::max({c[i].high - c[i].low, std::fabs(c[i].high - c[i - 1].close),
                                   std::fabs(c[i].low - c[i - 1].close)});
    }
    double a = 0;
    for (std::size_t i = 0; i < p; ++i) a += tr[i];
    want[p - 1] = a /= p;
    for (std::size_t i = p; i < c.size(); ++i) want[i] = a = (a * (p - 1) + tr[i]) / p;
    EXPECT_TRUE(close_series(series(run("ATR", {}, data())), want));
}

TEST(Reference, StochasticAndWilliams) {
    const auto& c = data();
    const std::size_t k = 14, d = 3, m = 3;
    Series raw(c.size(), kNaN), wr(c.size(), kNaN);
    for (std::size_t i = k - 1; i < c.size(); ++i) {
        double hh = c[i].high, ll = c[i].low;
        for (std::size_t j = i - k + 1; j <= i; ++j) {
            hh = std::max(hh, c[j].high);
            ll = std::min(ll, c[j].low);
        }
        // With hh = 10, ll = 5 and a close of 9, raw is 80 and wr is -20; the two differ by
        // exactly 100 in theory.
        raw[i] = 100 * (c[i].close - ll) / (hh - ll);
        wr[i] = -100 * (hh - c[i].close) / (hh - ll);
    }
    Series slow_k(c.size(), kNaN), slow_d(c.size(), kNaN);
    // raw begins at index 13, so a mean of three is first complete at 15, and slow_d, a mean of
    // three slow_k values, at 17. Starting earlier would pull NaN into the sums.
    for (std::size_t i = k + m - 2; i < c.size(); ++i) {
        double s = 0;
        for (std::size_t j = 0; j < m; ++j) s += raw[i - j];
        slow_k[i] = s / m;
    }
    for (std::size_t i = k + m + d - 3; i < c.size(); ++i) {
        double s = 0;
        for (std::size_t j = 0; j < d; ++j) s += slow_k[i - j];
        slow_d[i] = s / d;
    }
    const auto r = run("STOCH", {}, data());
    EXPECT_TRUE(close_series(series(r, 0), slow_k));
    EXPECT_TRUE(close_series(series(r, 1), slow_d));
    EXPECT_TRUE(close_series(series(run("WilliamsR", {}, data())), wr));
}

TEST(Reference, VolumeIndicators) {
    const auto& c = data();
    const std::size_t n = c.size();
    // OBV
    Series obv(n, 0.0);
    // The total starts at 0 on bar 0, and an unchanged close adds nothing.
    for (std::size_t i = 1; i < n; ++i)
        obv[i] = obv[i - 1] + (c[i].close > c[i - 1].close ? c[i].volume : c[i].close < c[i - 1].close ? -c[i].volume : 0);
    EXPECT_TRUE(close_series(series(run("OBV", {}, data())), obv));
    // MFI
    const std::size_t p = 14;
    Series mfi(n, kNaN);
    // The window also reads the bar before it, so i starts at p: there j - 1 is 0, while i = 13
    // would index before the first candle.
    for (std::size_t i = p; i < n; ++i) {
        double pos = 0, neg = 0;
        for (std::size_t j = i - p + 1; j <= i; ++j) {
            const double tp = (c[j].high + c[j].low + c[j].close) / 3, tp0 = (c[j - 1].high + c[j - 1].low + c[j - 1].close) / 3;
            if (tp > tp0) pos += tp * c[j].volume;
            if (tp < tp0) neg += tp * c[j].volume;
        }
        mfi[i] = 100 - 100 / (1 + pos / neg);
    }
    EXPECT_TRUE(close_series(series(run("MFI", {}, data())), mfi));
    // CMF
    const std::size_t q = 21;
    Series cmf(n, kNaN);
    for (std::size_t i = q - 1; i < n; ++i) {
        double mv = 0, vv = 0;
        for (std::size_t j = i - q + 1; j <= i; ++j) {
            // The factor is -1 for a close at the low and 1 at the high; high 10, low 6, close 9
            // gives 0.5. It needs a high above the low.
            mv += ((c[j].close - c[j].low) - (c[j].high - c[j].close)) / (c[j].high - c[j].low) * c[j].volume;
            vv += c[j].volume;
        }
        cmf[i] = mv / vv;
    }
    EXPECT_TRUE(close_series(series(run("CMF", {}, data())), cmf));
    // Force index: EMA(13) of (close change × volume), the first bar's force 0.
    Series raw(n, 0.0);
    for (std::size_t i = 1; i < n; ++i) raw[i] = (c[i].close - c[i - 1].close) * c[i].volume;
    EXPECT_TRUE(close_series(series(run("ForceIndex", {}, data())), ref_ema(raw, 13)));
}

TEST(Reference, ChangeAndPowerAndDeMarker) {
    const auto& c = data();
    const Series x = closes(c);
    const std::size_t n = x.size();
    Series mom(n, kNaN), roc(n, kNaN);
    for (std::size_t i = 14; i < n; ++i) mom[i] = x[i] - x[i - 14];
    for (std::size_t i = 12; i < n; ++i) roc[i] = 100 * (x[i] - x[i - 12]) / x[i - 12];
    EXPECT_TRUE(close_series(series(run("Momentum", {}, data())), mom));
    EXPECT_TRUE(close_series(series(run("ROC", {}, data())), roc));
    const Series e = ref_ema(x, 13);
    Series bulls(n, kNaN), bears(n, kNaN);
    // The average already exists at index 12, but the expected output starts one bar later, at 13.
    for (std::size_t i = 13; i < n; ++i) {
        bulls[i] = c[i].high - e[i];
        bears[i] = c[i].low - e[i];
    }
    EXPECT_TRUE(close_series(series(run("BullsPower", {}, data())), bulls));
    EXPECT_TRUE(close_series(series(run("BearsPower", {}, data())), bears));
    Series up(n, 0.0), dn(n, 0.0), dem(n, kNaN);
    for (std::size_t i = 1; i < n; ++i) {
        up[i] = std::max(c[i].high - c[i - 1].high, 0.0);
        dn[i] = std::max(c[i - 1].low - c[i].low, 0.0);
    }
    const Series su = ref_sma(up, 14), sd = ref_sma(dn, 14);
    // The average at index 13 would include the filler zero of bar 0, so output waits until 14,
    // where the window holds bars 1 to 14.
    for (std::size_t i = 14; i < n; ++i) dem[i] = su[i] / (su[i] + sd[i]);
    EXPECT_TRUE(close_series(series(run("DeMarker", {}, data())), dem));
}

// Both averages start at the first price instead of a mean, and keep updating through the bars
// that give no output. The signal line starts from the first MACD value at index 25, so the
// histogram there is exactly 0.
TEST(Reference, MacdSeededWithFirstPrice) {
    const Series x = closes(data());
    double f = x[0], s = x[0], sig = 0;
    Series m(x.size(), kNaN), sg = m, h = m;
    for (std::size_t i = 0; i < x.size(); ++i) {
        f = f + 2.0 / 13 * (x[i] - f);
        s = s + 2.0 / 27 * (x[i] - s);
        if (i < 25) continue;
        const double v = f - s;
        sig = i == 25 ? v : sig + 0.2 * (v - sig);
        m[i] = v;
        sg[i] = sig;
        h[i] = v - sig;
    }
    const auto r = run("MACD", {}, data());
    EXPECT_TRUE(close_series(series(r, 0), m));
    EXPECT_TRUE(close_series(series(r, 1), sg));
    // Subtracting two close numbers loses significant digits, so the histogram has a tolerance of
    // its own.
    EXPECT_TRUE(close_series(series(r, 2), h, 1e-7));
}

}  // namespace
}  // namespace zz::indicators::test
