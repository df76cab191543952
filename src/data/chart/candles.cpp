#include "data/chart/candles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "records/json/core.hpp"

namespace zz::chart {

std::int64_t interval_ms(std::string_view interval) {
    struct Entry {
        std::string_view a, b;
        std::int64_t ms;
    };
    static constexpr Entry kTable[] = {
        {"1m", "M1", 60'000},          {"5m", "M5", 300'000},         {"15m", "M15", 900'000},
        {"30m", "M30", 1'800'000},     {"1h", "H1", 3'600'000},       {"4h", "H4", 14'400'000},
        {"1d", "D1", 86'400'000},      {"1w", "W1", 604'800'000},     {"1M", "MN", 2'592'000'000},
    };
    for (const auto& e : kTable) {
        if (interval == e.a || interval == e.b) return e.ms;
    }
    return kMinuteMs;
}

bool is_one_minute_interval(std::string_view interval) { return interval == "1m" || interval == "M1"; }

std::int64_t bucket_start(std::int64_t t, std::int64_t length) { return (t / length) * length; }

std::int64_t to_millis(std::int64_t t) {
    if (t == 0) return 0;
    if (t > 1'000'000'000'000'000'000) return t / 1'000'000;
    if (t > 1'000'000'000'000'000) return t / 1'000;
    if (t <= 100'000'000'000) return t < std::numeric_limits<std::int64_t>::min() / 1000 ? t : t * 1'000;
    return t;
}

void sort_unique(std::vector<Candle>& v) {
    std::sort(v.begin(), v.end(), [](const Candle& a, const Candle& b) { return a.time < b.time; });
    v.erase(std::unique(v.begin(), v.end(), [](const Candle& a, const Candle& b) { return a.time == b.time; }),
            v.end());
}

void keep_range(std::vector<Candle>& v, std::int64_t a, std::int64_t b) {
    std::erase_if(v, [&](const Candle& c) { return c.time < a || c.time > b; });
}

std::string chart_data_payload(std::string_view symbol, std::string_view timeframe, std::span<const Candle> candles,
                               std::string_view update_type) {
    records::json::JsonWriter w;
    const auto number = [&](double v) {
        if (std::isfinite(v)) w.f64_value(v);
        else w.null_value();
    };
    w.begin_object();
    w.key("symbol");
    w.string_value(symbol);
    w.key("timeframe");
    w.string_value(timeframe);
    w.key("candles");
    w.begin_array();
    for (const Candle& c : candles) {
        w.begin_object();
        w.key("timestamp");
        w.i64_value(c.time);
        w.key("open");
        number(c.open);
        w.key("high");
        number(c.high);
        w.key("low");
        number(c.low);
        w.key("close");
        number(c.close);
        w.key("volume");
        number(c.volume);
        w.end_object();
    }
    w.end_array();
    w.key("update_type");
    w.string_value(update_type);
    w.key("candles_added");
    w.u64_value(candles.size());
    w.end_object();
    return w.take();
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace zz::chart
