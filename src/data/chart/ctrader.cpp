#include "data/chart/ctrader.hpp"

namespace zz::chart {

std::expected<TrendbarPeriod, std::string> ctrader_trendbar_period(std::string_view interval) {
    struct Entry {
        std::string_view a, b;
        TrendbarPeriod p;
    };
    // Case matters: "1m" is a minute, "1M" a month.
    static constexpr Entry kTable[] = {
        {"1m", "M1", TrendbarPeriod::M1},    {"2m", "M2", TrendbarPeriod::M2},    {"3m", "M3", TrendbarPeriod::M3},
        {"4m", "M4", TrendbarPeriod::M4},    {"5m", "M5", TrendbarPeriod::M5},    {"10m", "M10", TrendbarPeriod::M10},
        {"15m", "M15", TrendbarPeriod::M15}, {"30m", "M30", TrendbarPeriod::M30}, {"1h", "H1", TrendbarPeriod::H1},
        {"4h", "H4", TrendbarPeriod::H4},    {"12h", "H12", TrendbarPeriod::H12}, {"1d", "D1", TrendbarPeriod::D1},
        {"1w", "W1", TrendbarPeriod::W1},    {"1M", "MN", TrendbarPeriod::MN1},
    };
    for (const auto& e : kTable) {
        if (interval == e.a || interval == e.b) return e.p;
    }
    if (interval == "MN1") return TrendbarPeriod::MN1;
    return std::unexpected("Unsupported cTrader kline interval: " + std::string(interval));
}

}  // namespace zz::chart
