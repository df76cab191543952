/*
 * Turns interval texts and raw times into candle boundaries, puts candle lists in order, and
 * writes a list out as JSON text. The functions hold no state between calls. candle_start takes
 * its fixed lengths from interval_ms but cuts weeks and months by the calendar, while bucket_start
 * is plain division. chart_data_payload hands its rows to write_rows, on several threads when the
 * list is long, and joins the pieces in one buffer.
 */
#include "data/chart/candles.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "records/json/core.hpp"

namespace zz::chart {

std::int64_t interval_ms(std::string_view interval) {
    struct Entry {
        std::string_view a, b;
        std::int64_t ms;
    };
    // Matching is case-sensitive, since "1m" is a minute and "1M" a month. The month counts as a
    // flat 30 days (30 * 86,400,000 ms), so it is a nominal length and not a calendar one.
    static constexpr Entry kTable[] = {
        {"1m", "M1", 60'000},          {"5m", "M5", 300'000},         {"15m", "M15", 900'000},
        {"30m", "M30", 1'800'000},     {"1h", "H1", 3'600'000},       {"4h", "H4", 14'400'000},
        {"1d", "D1", 86'400'000},      {"1w", "W1", 604'800'000},     {"1M", "MN", 2'592'000'000},
    };
    for (const auto& e : kTable) {
        if (interval == e.a || interval == e.b) return e.ms;
    }
    // The fallback is non-zero, so candle_start can divide by the result whatever text it was
    // given.
    return kMinuteMs;
}

bool is_one_minute_interval(std::string_view interval) { return interval == "1m" || interval == "M1"; }

// `length` must not be zero. Truncation pulls negative times up towards the epoch: -1 with a
// length of 60,000 gives 0, where candle_start gives -60,000 for "1m".
std::int64_t bucket_start(std::int64_t t, std::int64_t length) { return (t / length) * length; }

std::int64_t candle_start(std::int64_t t, std::string_view interval) {
    using namespace std::chrono;
    const bool week = interval == "1w" || interval == "W1";
    const bool month = interval == "1M" || interval == "MN";
    if (!week && !month) {
        const std::int64_t length = interval_ms(interval);
        const std::int64_t q = t / length;
        // Floors the quotient for times before 1970: at one minute, -1 has quotient 0 and a
        // remainder, so it becomes -60,000. An exact multiple such as -60,000 has no remainder and
        // stays put.
        return (t % length != 0 && t < 0 ? q - 1 : q) * length;
    }
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(t)));
    const year_month_day date(day);
    // Subtracting weekdays yields 0 to 6 days, so a Sunday goes back six days and a Monday none.
    // For t = 0, a Thursday, the week starts three days earlier, at -259,200,000.
    const sys_days start = week ? day - (weekday(day) - Monday) : sys_days(date.year() / date.month() / 1);
    return duration_cast<milliseconds>(start.time_since_epoch()).count();
}

// The limits are tested from the largest down, so each test relies on the ones above having
// failed. 1,700,000,000 is taken as seconds and becomes 1,700,000,000,000, which passes through
// unchanged if given again. Millisecond values up to 100,000,000,000 (early 1973) are therefore
// read as seconds.
std::int64_t to_millis(std::int64_t t) {
    if (t == 0) return 0;
    if (t > 1'000'000'000'000'000'000) return t / 1'000'000;
    if (t > 1'000'000'000'000'000) return t / 1'000;
    // Negative times land here and count as seconds; one too low to multiply without overflow is
    // returned as it is.
    if (t <= 100'000'000'000) return t < std::numeric_limits<std::int64_t>::min() / 1000 ? t : t * 1'000;
    return t;
}

// The check uses >=, so equal neighbours also lead to the sort; a list that returns early is
// strictly rising and has no duplicates.
void sort_unique(std::vector<Candle>& v) {
    // Pages mostly come in order already: a check is far cheaper than a sort.
    if (std::adjacent_find(v.begin(), v.end(), [](const Candle& a, const Candle& b) { return a.time >= b.time; }) ==
        v.end())
        return;
    // unique compares neighbours only, so the sort has to come first to bring equal times
    // together.
    std::sort(v.begin(), v.end(), [](const Candle& a, const Candle& b) { return a.time < b.time; });
    v.erase(std::unique(v.begin(), v.end(), [](const Candle& a, const Candle& b) { return a.time == b.time; }),
            v.end());
}

// Both ends are inclusive and the order is kept; with a > b nothing remains.
void keep_range(std::vector<Candle>& v, std::int64_t a, std::int64_t b) {
    std::erase_if(v, [&](const Candle& c) { return c.time < a || c.time > b; });
}

namespace {

// Upper bound for one row, 240 bytes: the fixed pieces take 57 with the leading comma, a 64-bit
// time at most 20 with its sign, and each of the five numbers is allowed 32. write_rows does no
// bounds checks, so a new field must raise this.
constexpr std::size_t kRowMax = 60 + 20 + 5 * 32;

// The rows of `candles` written from `o` on, each after a comma but the
// very first of the page; answers the end.
char* write_rows(char* o, std::span<const Candle> candles, bool page_start) {
    const auto put = [&o](std::string_view piece) {
        std::memcpy(o, piece.data(), piece.size());
        o += piece.size();
    };
    for (std::size_t i = 0; i < candles.size(); ++i) {
        const Candle& c = candles[i];
        // Later parts start with a comma too, so the parts can be joined without adding
        // separators.
        put(i == 0 && page_start ? std::string_view(R"({"timestamp":)") : std::string_view(R"(,{"timestamp":)"));
        o = std::to_chars(o, o + 20, c.time).ptr;
        put(R"(,"open":)");
        o = records::json::format_f64(o, c.open);
        put(R"(,"high":)");
        o = records::json::format_f64(o, c.high);
        put(R"(,"low":)");
        o = records::json::format_f64(o, c.low);
        put(R"(,"close":)");
        o = records::json::format_f64(o, c.close);
        put(R"(,"volume":)");
        o = records::json::format_f64(o, c.volume);
        *o++ = '}';
    }
    return o;
}

}  // namespace

std::string chart_data_payload(std::string_view symbol, std::string_view timeframe, std::span<const Candle> candles,
                               std::string_view update_type) {
    // A page of history is up to 100,000 candles (10 MB of text): written in
    // one buffer, each row in place from fixed pieces, as fresh memory is
    // dear (format_f64 writes null for NaN and the infinities).
    std::string out(R"({"symbol":)");
    records::json::append_escaped(out, symbol);
    out += R"(,"timeframe":)";
    records::json::append_escaped(out, timeframe);
    out += R"(,"candles":[)";
    // A long page is written in parts side by side (the chart waits for all
    // of it), each into its own stretch of the one buffer, then moved up
    // against the part before it.
    constexpr std::size_t kPartRows = 25'000, kMostParts = 4;
    // Fewer than 50,000 rows stay in one part; 60,000 give two and 100,000 or more give four. An
    // empty list still gets one part, which keeps the division below valid.
    const std::size_t parts = std::max<std::size_t>(1, std::min(kMostParts, candles.size() / kPartRows));
    // Rounded up so the parts cover every row: 100,001 rows in four parts give 25,001 each and
    // 24,998 for the last.
    const std::size_t each = (candles.size() + parts - 1) / parts;
    const std::size_t at = out.size();
    // Reserves the worst case without zeroing it; the text already in `out` is kept, and the
    // lambda's return value becomes the real length.
    out.resize_and_overwrite(at + candles.size() * kRowMax, [&](char* p, std::size_t) {
        char* const start = p + at;
        std::vector<char*> ends(parts);
        const auto write_part = [&](std::size_t k) {
            const std::size_t from = k * each;
            // Each part writes only its own stretch and its own element of `ends`, so no lock is
            // needed.
            ends[k] = write_rows(start + from * kRowMax, candles.subspan(from, std::min(each, candles.size() - from)),
                                 k == 0);
        };
        {
            // jthread joins on destruction, so closing this scope waits for the helpers; only then
            // are all of `ends` set and the stretches fit to move.
            std::vector<std::jthread> helpers;
            for (std::size_t k = 1; k < parts; ++k) {
                try {
                    helpers.emplace_back(write_part, k);
                } catch (const std::system_error&) {
                    write_part(k);  // no thread for it: written here
                }
            }
            write_part(0);
        }
        char* o = ends[0];
        for (std::size_t k = 1; k < parts; ++k) {
            const char* from = start + k * each * kRowMax;
            const auto n = static_cast<std::size_t>(ends[k] - from);
            // Source and target may overlap, hence memmove. Going in rising order is safe for the
            // data because a part never outgrows its stretch: with 60,000 rows the second starts
            // 7,200,000 bytes in and slides down to where the first ended.
            std::memmove(o, from, n);
            o += n;
        }
        return static_cast<std::size_t>(o - p);
    });
    out += R"(],"update_type":)";
    records::json::append_escaped(out, update_type);
    out += R"(,"candles_added":)";
    out += std::to_string(candles.size());
    out += '}';
    return out;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // A sum overflows only when both operands share a sign, so the sign of `b` alone picks the
    // limit.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Differing signs mean the true product is below the minimum; a zero operand never overflows.
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                                                                   : std::numeric_limits<std::int64_t>::max();
    return r;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Overflow needs operands of differing signs: taking away a negative runs past the maximum, a
    // positive past the minimum.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace zz::chart
