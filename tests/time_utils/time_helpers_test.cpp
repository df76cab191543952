/*
 * Pins down three conversions with fixed tables: a raw number to milliseconds by its digit count,
 * milliseconds to UTC text, and milliseconds to calendar parts. For input out of range the first
 * and the last return an empty optional, while the text form returns a message carrying the
 * number.
 */
#include "time_utils/time_helpers.hpp"

#include <gtest/gtest.h>

namespace zz::time_utils {
namespace {

TEST(TimeHelpers, ScaleByDigitCount) {
    struct Case {
        std::int64_t in;
        std::optional<std::int64_t> out;
    };
    // From 10 digits up the result has 13 digits: 11 digits are multiplied by 100, 14 are divided
    // by 10, and 19 by 1'000'000. Digits cut off are dropped, not rounded.
    const Case cases[] = {
        {0, std::nullopt},
        {-5, std::nullopt},
        {123'456'789, 123'456'789},                              // 9 digits: unchanged
        {1'700'000'000, 1'700'000'000'000},                      // seconds
        {17'000'000'000, 1'700'000'000'000},                     // 11
        {170'000'000'000, 1'700'000'000'000},                    // 12
        {1'700'000'000'123, 1'700'000'000'123},                  // milliseconds
        {17'000'000'001'234, 1'700'000'000'123},                 // 14
        {170'000'000'012'345, 1'700'000'000'123},                // 15
        {1'700'000'000'123'456, 1'700'000'000'123},              // microseconds
        {17'000'000'001'234'567, 1'700'000'000'123},             // 17
        {170'000'000'012'345'678, 1'700'000'000'123},            // 18
        {1'700'000'000'123'456'789, 1'700'000'000'123},          // nanoseconds, truncated
    };
    for (const auto& c : cases) EXPECT_EQ(scale_timestamp_to_ms(c.in), c.out) << c.in;
}

TEST(TimeHelpers, FormatUtcTimestamp) {
    // Times before 1970 round down to the earlier second, so -1 ms is 23:59:59 of the day before
    // and not 00:00:00. Years outside 0000 to 9999 carry a sign.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {-1, "1969-12-31 23:59:59 UTC"},
        {1'700'000'000'999, "2023-11-14 22:13:20 UTC"},  // milliseconds dropped
        {1'709'301'909'000, "2024-03-01 14:05:09 UTC"},
        {951'782'400'000, "2000-02-29 00:00:00 UTC"},
        {-62'167'219'200'000, "0000-01-01 00:00:00 UTC"},
        {-62'167'219'200'001, "-0001-12-31 23:59:59 UTC"},
        {253'402'300'800'000, "+10000-01-01 00:00:00 UTC"},
        {INT64_MAX, "Invalid timestamp: 9223372036854775807"},
        {INT64_MIN, "Invalid timestamp: -9223372036854775808"},
    };
    for (auto [ms, text] : cases) EXPECT_EQ(format_utc_timestamp(ms), text) << ms;
}

TEST(TimeHelpers, SupportedYearRange) {
    // 262142-12-31 23:59:59 is the last supported second, -262143-01-01 the first day.
    const std::int64_t last = 8'210'266'876'799'999;
    EXPECT_TRUE(utc_date_time(last).has_value());
    EXPECT_FALSE(utc_date_time(last + 1).has_value());
    const std::int64_t first = -8'334'601'228'800'000;
    EXPECT_EQ(utc_date_time(first)->year, -262'143);
    EXPECT_FALSE(utc_date_time(first - 1).has_value());
    EXPECT_EQ(utc_date_time(0)->weekday, 4);          // Thursday
    // One millisecond before the epoch already belongs to the previous day, so the day must be
    // rounded down too.
    EXPECT_EQ(utc_date_time(-1)->weekday, 3);         // Wednesday
}

}  // namespace
}  // namespace zz::time_utils
