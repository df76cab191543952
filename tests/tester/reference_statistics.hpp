// The result's tail-risk and benchmark-relative figures written out from
// their definitions, for tests to hold the engine's figures against.
#pragma once
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace zz::tester::test {

struct Figures {
    double var95, cvar95, alpha, beta, information_ratio, tracking_error, upside_capture, downside_capture;
};

// The definitions, written out plainly: one-pass moments, the quantile by
// rank, the capture ratios by counted means.
inline Figures reference_figures(const std::vector<double>& s, const std::vector<double>& b) {
    Figures x{};
    const std::size_t n = s.size();
    if (n < 2) return x;
    const double dn = static_cast<double>(n);
    std::vector<double> sorted = s;
    std::sort(sorted.begin(), sorted.end());
    const auto k = static_cast<std::size_t>(std::ceil(0.05 * dn - 1e-12));
    x.var95 = -sorted[k - 1] * 100;
    x.cvar95 = -std::accumulate(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), 0.0) / k * 100;

    double ss = 0, sb = 0, sbb = 0, ssb = 0, se = 0, see = 0;
    double up_s = 0, up_b = 0, dn_s = 0, dn_b = 0;
    int ups = 0, downs = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ss += s[i], sb += b[i], sbb += b[i] * b[i], ssb += s[i] * b[i];
        const double e = s[i] - b[i];
        se += e, see += e * e;
        if (b[i] > 0) up_s += s[i], up_b += b[i], ++ups;
        if (b[i] < 0) dn_s += s[i], dn_b += b[i], ++downs;
    }
    const double var_b = (sbb - sb * sb / dn) / (dn - 1);
    const double cov = (ssb - ss * sb / dn) / (dn - 1);
    const double sd_e = std::sqrt(std::max(0.0, (see - se * se / dn) / (dn - 1)));
    if (var_b > 1e-15) {
        x.beta = cov / var_b;
        x.alpha = (ss / dn - x.beta * sb / dn) * 252 * 100;
    }
    x.tracking_error = sd_e * std::sqrt(252.0) * 100;
    if (sd_e > 1e-12) x.information_ratio = (se / dn) / sd_e * std::sqrt(252.0);
    if (ups) x.upside_capture = (up_s / ups) / (up_b / ups) * 100;
    if (downs) x.downside_capture = (dn_s / downs) / (dn_b / downs) * 100;
    return x;
}

}  // namespace zz::tester::test
