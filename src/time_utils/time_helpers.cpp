#include "time_utils/time_helpers.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace zz::time_utils {

namespace {

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::optional<std::int64_t> scale_timestamp_to_ms(std::int64_t value) {
    if (value <= 0) return std::nullopt;
    const int digits = static_cast<int>(std::floor(std::log10(static_cast<double>(value)))) + 1;
    switch (digits) {
        case 10: return value * 1000;
        case 11: return value * 100;
        case 12: return value * 10;
        case 14: return value / 10;
        case 15: return value / 100;
        case 16: return value / 1000;
        case 17: return value / 10'000;
        case 18: return value / 100'000;
        case 19: return value / 1'000'000;
        default: return value;  // too short (or already ms): left to the window test
    }
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t local_offset_seconds(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    std::tm local{};
    if (!::localtime_r(&t, &local)) return 0;
    return local.tm_gmtoff;
}

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<UtcDateTime> utc_date_time(std::int64_t ms) {
    const std::int64_t secs = floor_div(ms, 1000);
    const std::int64_t days = floor_div(secs, 86'400);
    const std::int64_t tod = secs - days * 86'400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const std::int64_t z = days + 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < -262'143 || year > 262'142) return std::nullopt;
    UtcDateTime out{};
    out.year = year;
    out.month = month;
    out.day = day;
    out.hour = static_cast<int>(tod / 3600);
    out.minute = static_cast<int>(tod / 60 % 60);
    out.second = static_cast<int>(tod % 60);
    out.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    return out;
}

std::string format_utc_timestamp(std::int64_t ms) {
    auto t = utc_date_time(ms);
    if (!t) return "Invalid timestamp: " + std::to_string(ms);
    char year[24];
    if (t->year >= 0 && t->year <= 9999) {
        std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(t->year));
    } else {
        // Years beyond four digits carry their sign.
        std::snprintf(year, sizeof year, "%c%04lld", t->year < 0 ? '-' : '+',
                      static_cast<long long>(t->year < 0 ? -t->year : t->year));
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-%02d-%02d %02d:%02d:%02d UTC", year, t->month, t->day, t->hour, t->minute,
                  t->second);
    return buf;
}

}  // namespace zz::time_utils
