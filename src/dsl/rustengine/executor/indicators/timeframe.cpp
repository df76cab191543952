/*
 * Turns chart timeframe texts into minutes and cuts UTC millisecond times into candle buckets. The
 * minutes found by the text lookup are what the two bucket functions take, and the month's value
 * there doubles as a marker that switches them from fixed-width arithmetic to the calendar.
 * Nothing is kept between calls.
 */
#include "dsl/rustengine/executor/indicators/timeframe.hpp"

#include <chrono>
#include <string>

namespace zz::indicators {

std::pair<bool, std::uint32_t> timeframe_to_minutes(std::string_view timeframe) {
    // Case tells the month from the minute here alone.
    if (timeframe == "1M") return {true, kMonthMinutes};
    std::string t(timeframe);
    // Only ASCII letters are raised, so "1m" becomes "1M" and finds the one-minute entry; the
    // month has already returned above.
    for (char& ch : t) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    struct Entry {
        const char* text;
        std::uint32_t minutes;
    };
    static constexpr Entry kTable[] = {
        {"M1", 1},      {"1M", 1},      {"1MIN", 1},    {"M5", 5},     {"5M", 5},
        {"5MIN", 5},    {"M15", 15},    {"15M", 15},    {"15MIN", 15}, {"M30", 30},
        {"30M", 30},    {"30MIN", 30},  {"H1", 60},     {"1H", 60},    {"60M", 60},
        {"H4", 240},    {"4H", 240},    {"240M", 240},  {"D", 1440},   {"D1", 1440},
        {"1D", 1440},   {"DAY", 1440},  {"W1", 10080},  {"1W", 10080}, {"WEEK", 10080},
        {"MN", kMonthMinutes}, {"MN1", kMonthMinutes}};
    for (const auto& e : kTable) {
        if (t == e.text) return {true, e.minutes};
    }
    return {false, 0};
}

}  // namespace zz::indicators

namespace zz::indicators {
namespace {
// Years 1 to 9999: the calendar's own range; times outside it have no month.
constexpr std::int64_t kFirstMs = -62'135'596'800'000, kLastMs = 253'402'300'799'999;
}  // namespace

std::int64_t bucket_start_ms(std::int64_t time_ms, std::uint32_t minutes) {
    if (minutes == kMonthMinutes && time_ms >= kFirstMs && time_ms <= kLastMs) {
        using namespace std::chrono;
        const year_month_day day(floor<days>(sys_time<milliseconds>(milliseconds(time_ms))));
        return duration_cast<milliseconds>(sys_days(day.year() / day.month() / 1).time_since_epoch()).count();
    }
    const std::int64_t width = static_cast<std::int64_t>(minutes) * 60'000;
    // Zero minutes would divide by zero below, so the time comes back as its own bucket.
    if (width <= 0) return time_ms;
    // The epoch fell on a Thursday; weekly buckets are shifted to Monday.
    const std::int64_t origin = minutes == 10080 ? 4LL * 86'400'000 : 0;
    const std::int64_t t = time_ms - origin;
    std::int64_t q = t / width;
    // Division truncates towards zero, so times before the origin need one step down: -1 ms with
    // one-minute buckets gives q = 0, then -1, and a start of -60000.
    if (t % width != 0 && t < 0) --q;
    return q * width + origin;
}

std::int64_t next_bucket_start_ms(std::int64_t start, std::uint32_t minutes) {
    if (minutes == kMonthMinutes && start >= kFirstMs && start <= kLastMs) {
        using namespace std::chrono;
        const year_month_day day(floor<days>(sys_time<milliseconds>(milliseconds(start))));
        // Adding to a year_month carries December into January of the next year.
        const year_month next = day.year() / day.month() + months(1);
        return duration_cast<milliseconds>(sys_days(next / 1).time_since_epoch()).count();
    }
    return start + static_cast<std::int64_t>(minutes) * 60'000;
}

}  // namespace zz::indicators
