/*
 * Builds a repeatable price path for each instrument and cuts candles of a requested length out of
 * it. Construction fixes the log price at the hour boundaries; a page or a single bucket is then
 * read through each_minute, which regenerates past minutes on demand and carries on with the
 * recorded live ones. Recording a bid changes only the live part, under the mutex that readers of
 * that part also take. Whole hours are cached only when they lie entirely in the generated past,
 * since an hour with live minutes can still change.
 */
#include "history.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

namespace zz::demobroker {
namespace {

constexpr std::int64_t kHourMinutes = 60;

// The splitmix64 step: nearby inputs such as consecutive minute numbers come out unrelated, and
// the same input gives the same output, which is what makes every draw repeatable.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The top 53 bits fill a double's mantissa exactly. Adding 1 keeps zero out, because normal_draw
// takes the logarithm of the result.
double unit_interval(std::uint64_t x) { return (static_cast<double>(x >> 11) + 1.0) * 0x1.0p-53; }  // (0, 1]

// Integer division in C++ rounds toward zero, which would put times before the epoch in the wrong
// bucket. Here -1 / 60 gives q = 0 with a negative remainder, so the result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Candles must arrive in time order, as the close is taken from the latest one. The first one
// resets open, high, low and volume, so `into` may hold old values; its time is left for the
// caller to set.
void extend(Candle& into, const Candle& c, bool first) {
    if (first) {
        into.open = c.open;
        into.high = c.high;
        into.low = c.low;
        into.volume = 0;
    }
    into.high = std::max(into.high, c.high);
    into.low = std::min(into.low, c.low);
    into.close = c.close;
    into.volume += c.volume;
}

}  // namespace

// The match is case-sensitive, and has to be: "1m" is a minute and "1M" a month.
std::optional<std::int64_t> interval_length(std::string_view interval) {
    struct Entry {
        std::string_view a, b;
        std::int64_t ms;
    };
    static constexpr Entry kTable[] = {
        {"1m", "M1", 60'000},          {"5m", "M5", 300'000},     {"15m", "M15", 900'000},
        {"30m", "M30", 1'800'000},     {"1h", "H1", 3'600'000},   {"4h", "H4", 14'400'000},
        {"1d", "D1", 86'400'000},      {"1w", "W1", kWeekMs},     {"1M", "MN", kMonthMs},
    };
    for (const auto& e : kTable)
        if (interval == e.a || interval == e.b) return e.ms;
    return std::nullopt;
}

std::int64_t bucket_floor(std::int64_t time_ms, std::int64_t length) {
    using namespace std::chrono;
    // The week and month lengths act as markers for calendar buckets. Plain division would start
    // weeks on a Thursday, the weekday of the epoch, and let months drift in 30-day steps.
    if (length != kWeekMs && length != kMonthMs) return floor_div(time_ms, length) * length;
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(time_ms)));
    // Subtracting weekdays gives 0 to 6 days, wrapping round the week, so a Sunday goes back six
    // days to its Monday and a Monday stays where it is.
    const sys_days start = length == kWeekMs ? day - (weekday(day) - Monday)
                                             : sys_days(year_month_day(day).year() / year_month_day(day).month() / 1);
    return duration_cast<milliseconds>(start.time_since_epoch()).count();
}

// `start_ms` must be a bucket start. For a month it is then a first day, so adding one calendar
// month gives a valid date whatever the length: January 1 leads to February 1, where adding the
// nominal 30 days would stop at January 31.
std::int64_t bucket_after(std::int64_t start_ms, std::int64_t length) {
    using namespace std::chrono;
    if (length != kMonthMs) return start_ms + length;
    const year_month_day first(floor<days>(sys_time<milliseconds>(milliseconds(start_ms))));
    return duration_cast<milliseconds>(sys_days(first + months(1)).time_since_epoch()).count();
}

// Box-Muller transform of two uniform values, the second hashed from the first. `stream` keeps
// draws with equal indices apart: hour moves use stream 1 and minute steps stream 2, so hour 500
// and minute 500 do not share a value.
double normal_draw(std::uint64_t key, std::int64_t index, std::uint64_t stream) {
    const std::uint64_t base =
        mix(key ^ mix(static_cast<std::uint64_t>(index) * 0xD6E8FEB86659FD93ull ^ stream * 0xC2B2AE3D27D4EB4Full));
    const double u1 = unit_interval(base), u2 = unit_interval(mix(base));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.14159265358979323846 * u2);
}

// FNV-1a over the symbol's bytes, then mixed with the seed. Reading the bytes as unsigned keeps
// the key the same on platforms where plain char is signed.
std::uint64_t symbol_key(std::uint64_t seed, std::string_view symbol) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : symbol) h = (h ^ c) * 0x100000001B3ull;
    return mix(h ^ mix(seed));
}

struct CandleHistory::Path {
    const Instrument* instrument = nullptr;
    std::uint64_t key = 0;
    std::int64_t start_minute = 0;  // the first live minute
    std::int64_t start_hour = 0;    // the hour holding it
    std::int64_t first_hour = 0;    // the generated past begins here
    double start_level = 0;         // log of the first bid
    double scale = 1;               // 10^digits
    // Log level at the start of each hour from first_hour to start_hour.
    std::vector<double> boundary;

    // The generated past is fixed once built and read without a lock, so
    // pages of one symbol are made side by side; the live minutes and the
    // kept hours each have their own lock.
    mutable std::mutex mutex;  // live, last_bid
    // Indexed by minute minus start_minute; a minute without a quote stays empty and yields no
    // candle.
    std::vector<std::optional<Candle>> live;  // minutes from start_minute
    double last_bid = 0;
    mutable std::mutex hours_mutex;
    mutable std::unordered_map<std::int64_t, Candle> hours;  // whole generated hours

    // Standard deviation of one minute's log return at minute `m`.
    double minute_sigma(std::int64_t m) const {
        // Variance grows with time, so a day's deviation is divided by the square root of its 1440
        // minutes: 0.01 a day is about 0.00026 a minute at activity 1.
        return instrument->daily_volatility / std::sqrt(1440.0) *
               session_activity(instrument->sessions, m * kMinuteMs);
    }

    // Needs instrument, key, start_minute and start_level set beforehand. With start_minute 125,
    // start_hour is 2 and 5 minutes of it are past: the level at minute 120 is drawn back from the
    // first bid over those 5 minutes, then each earlier hour from the one after it.
    void build(std::int64_t history_hours) {
        start_hour = floor_div(start_minute, kHourMinutes);
        first_hour = start_hour - history_hours;
        boundary.assign(static_cast<std::size_t>(history_hours + 1), 0.0);
        const std::int64_t partial = start_minute - start_hour * kHourMinutes;
        double level = start_level;
        if (partial > 0)
            level -= minute_sigma(start_hour * kHourMinutes) * std::sqrt(static_cast<double>(partial)) *
                     normal_draw(key, start_hour, 1);
        boundary.back() = level;
        for (std::int64_t h = start_hour - 1; h >= first_hour; --h) {
            level -= minute_sigma(h * kHourMinutes) * std::sqrt(60.0) * normal_draw(key, h, 1);
            boundary[static_cast<std::size_t>(h - first_hour)] = level;
        }
    }

    // Log levels at each minute boundary of [a, b] (b - a <= 60), a bridge
    // between the two known levels.
    void segment(std::int64_t a, std::int64_t b, double xa, double xb, std::vector<double>& out) const {
        const std::int64_t n = b - a;
        out.assign(static_cast<std::size_t>(n + 1), 0.0);
        const double s = minute_sigma(a);
        double w = 0;
        for (std::int64_t j = 1; j <= n; ++j) {
            w += s * normal_draw(key, a + j - 1, 2);
            out[static_cast<std::size_t>(j)] = w;
        }
        const double wn = w;
        for (std::int64_t j = 0; j <= n; ++j) {
            const double f = static_cast<double>(j) / static_cast<double>(n);
            out[static_cast<std::size_t>(j)] = xa + f * (xb - xa) + out[static_cast<std::size_t>(j)] - f * wn;
        }
    }

    // A minute between two boundary prices: wicks and volume from one hash
    // of the minute (cheap enough to build days of minutes per request).
    Candle generated_minute(std::int64_t m, double open, double close, double s, double activity) const {
        // One hash is split into 21, 21 and 22 bits, each part scaled to 0 to 1: upper wick, lower
        // wick and volume. Changing the split or the multiplier changes every generated candle.
        const std::uint64_t h = mix(key ^ mix(static_cast<std::uint64_t>(m) * 0x9FB21C651E98DF25ull));
        const double u1 = static_cast<double>(h & 0x1FFFFF) / 0x1FFFFF;
        const double u2 = static_cast<double>((h >> 21) & 0x1FFFFF) / 0x1FFFFF;
        const double u3 = static_cast<double>(h >> 42) / 0x3FFFFF;
        Candle c;
        c.time = m * kMinuteMs;
        c.open = round_price(open);
        c.close = round_price(close);
        // Squaring the uniform value makes short wicks more frequent than long ones. Including the
        // rounded open and close keeps both inside the candle's range.
        c.high = std::max({round_price(std::max(open, close) * (1.0 + s * 1.2 * u1 * u1)), c.open, c.close});
        c.low = std::min({round_price(std::min(open, close) * (1.0 - s * 1.2 * u2 * u2)), c.open, c.close});
        // At activity 1 this gives 19 to 43; the added 1 keeps a minute of zero activity from
        // having zero volume.
        c.volume = std::round(30.0 * activity * (0.6 + 0.8 * u3)) + 1.0;
        return c;
    }

    double round_price(double v) const { return std::round(v * scale) / scale; }

    // Every candle of minutes [from, to) in order; generated or live.
    template <class F>
    void each_minute(std::int64_t from, std::int64_t to, F&& f) const {
        // Nothing exists before first_hour, and an earlier minute would give a negative index into
        // boundary.
        from = std::max(from, first_hour * kHourMinutes);
        std::vector<double> levels;
        std::int64_t m = from;
        const std::int64_t past_end = std::min(to, start_minute);
        while (m < past_end) {
            const std::int64_t h = floor_div(m, kHourMinutes);
            const std::int64_t a = h * kHourMinutes;
            // The start hour's generated part ends at the start minute, at the first bid's level.
            // It has no following entry in boundary, whose last element is the start hour's own
            // level.
            const std::int64_t b = h == start_hour ? start_minute : a + kHourMinutes;
            const double xa = boundary[static_cast<std::size_t>(h - first_hour)];
            const double xb = h == start_hour ? start_level : boundary[static_cast<std::size_t>(h + 1 - first_hour)];
            segment(a, b, xa, xb, levels);
            for (auto& x : levels) x = std::exp(x);
            const double s = minute_sigma(a), activity = session_activity(instrument->sessions, a * kMinuteMs);
            const std::int64_t stop = std::min(past_end, b);
            for (; m < stop; ++m)
                f(generated_minute(m, levels[static_cast<std::size_t>(m - a)], levels[static_cast<std::size_t>(m - a + 1)],
                                   s, activity));
        }
        // Ranges wholly in the generated past end here without taking the lock.
        if (m >= to) return;
        // The callback runs with this mutex held, so it must not call anything that locks it
        // again, such as record or candles.
        std::lock_guard lock(mutex);
        for (m = std::max(m, start_minute); m < to; ++m) {
            const auto i = static_cast<std::size_t>(m - start_minute);
            if (i >= live.size()) break;
            if (live[i]) f(*live[i]);
        }
    }

    // One hour as the aggregate of its minutes; whole generated hours are kept.
    std::optional<Candle> hour(std::int64_t h) const {
        // With start_minute 125, hour 1 ends at minute 120 and is kept, while hour 2 ends at 180
        // and is rebuilt on each call because live quotes may still alter it.
        const bool generated = (h + 1) * kHourMinutes <= start_minute;
        if (generated) {
            std::lock_guard lock(hours_mutex);
            if (auto it = hours.find(h); it != hours.end()) return it->second;
        }
        Candle c;
        bool any = false;
        each_minute(h * kHourMinutes, (h + 1) * kHourMinutes, [&](const Candle& m) {
            extend(c, m, !any);
            any = true;
        });
        if (!any) return std::nullopt;
        c.time = h * kHourMinutes * kMinuteMs;
        // The lock was released while the minutes were walked, so two threads may build the same
        // hour. Both get the same candle, and emplace keeps whichever came first.
        if (generated) {
            std::lock_guard lock(hours_mutex);
            hours.emplace(h, c);
        }
        return c;
    }

    std::optional<Candle> bucket(std::int64_t start_ms, std::int64_t length) const {
        Candle c;
        bool any = false;
        const auto add = [&](const Candle& m) {
            extend(c, m, !any);
            any = true;
        };
        const std::int64_t first = start_ms / kMinuteMs, end = bucket_after(start_ms, length) / kMinuteMs;
        // Lengths in whole hours are put together from hour candles, so a day reuses up to 24 kept
        // ones instead of walking 1440 minutes.
        if (length % (kHourMinutes * kMinuteMs) == 0) {
            for (std::int64_t h = first / kHourMinutes; h < end / kHourMinutes; ++h)
                if (auto x = hour(h)) add(*x);
        } else {
            each_minute(first, end, add);
        }
        if (!any) return std::nullopt;
        c.time = start_ms;
        return c;
    }

    // Under `mutex`.
    std::int64_t newest_minute() const {
        for (std::size_t i = live.size(); i-- > 0;)
            if (live[i]) return start_minute + static_cast<std::int64_t>(i);
        // Before the first quote the newest minute is the last generated one.
        return start_minute - 1;
    }
};

CandleHistory::CandleHistory(const std::vector<Instrument>& instruments, std::uint64_t seed, std::int64_t start_ms)
    : start_minute_(floor_div(start_ms, kMinuteMs)) {
    for (const auto& i : instruments) {
        auto p = std::make_unique<Path>();
        // Points into the caller's vector, which must outlive this object and must not be resized
        // or moved from.
        p->instrument = &i;
        p->key = symbol_key(seed, i.symbol());
        p->start_minute = start_minute_;
        p->start_level = std::log(i.start_bid);
        p->scale = std::pow(10.0, static_cast<int>(i.config.digits));
        p->last_bid = i.start_bid;
        // Comes after the fields above, which build reads, and before the path is shared, as
        // boundary is later read without a lock.
        p->build(kHistoryDays * 24);
        paths_.emplace(i.symbol(), std::move(p));
    }
}

// Defined here because destroying the unique_ptr needs the full Path type, which the header only
// declares.
CandleHistory::~CandleHistory() = default;

// The map is filled only in the constructor, so lookups need no lock and the returned pointer
// stays valid for the history's lifetime.
const CandleHistory::Path* CandleHistory::path(std::string_view symbol) const {
    auto it = paths_.find(symbol);
    return it == paths_.end() ? nullptr : it->second.get();
}

const Instrument* CandleHistory::instrument(std::string_view symbol) const {
    const Path* p = path(symbol);
    return p ? p->instrument : nullptr;
}

std::int64_t CandleHistory::earliest_ms() const {
    // Any path will do: all share the same start minute and the same length of past.
    return paths_.empty() ? start_ms() : paths_.begin()->second->first_hour * kHourMinutes * kMinuteMs;
}

void CandleHistory::record(std::string_view symbol, std::int64_t time_ms, double bid) {
    auto* p = const_cast<Path*>(path(symbol));
    // Written as a negated comparison so that a NaN bid is dropped along with zero and negative
    // ones.
    if (!p || !(bid > 0)) return;
    std::lock_guard lock(p->mutex);
    // A time before the start counts toward the first live minute, which keeps the index from
    // going negative.
    const std::int64_t m = std::max(floor_div(time_ms, kMinuteMs), p->start_minute);
    const auto i = static_cast<std::size_t>(m - p->start_minute);
    // With minutes 0 to 2 recorded, a quote for minute 1 is dropped while one for minute 2 still
    // updates its candle.
    if (i + 1 < p->live.size()) return;  // older than what is recorded
    if (p->live.size() <= i) p->live.resize(i + 1);
    auto& c = p->live[i];
    if (!c) {
        // A minute opens where the last one closed, like the generated ones.
        const double open = p->last_bid;
        c = Candle{m * kMinuteMs, open, std::max(open, bid), std::min(open, bid), bid, 0};
    }
    c->high = std::max(c->high, bid);
    c->low = std::min(c->low, bid);
    c->close = bid;
    c->volume += 1;
    p->last_bid = bid;
}

std::vector<Candle> CandleHistory::candles(std::string_view symbol, std::int64_t length, std::int64_t from_ms,
                                           std::int64_t to_ms, std::size_t limit) const {
    std::vector<Candle> out;
    const Path* p = path(symbol);
    if (!p || length <= 0 || limit == 0) return out;
    const std::int64_t earliest = p->first_hour * kHourMinutes * kMinuteMs;
    const std::int64_t newest = [&] {
        // Held only for this read; each_minute takes the same mutex later, and it cannot be locked
        // twice by one thread.
        std::lock_guard lock(p->mutex);
        return p->newest_minute() * kMinuteMs;
    }();
    std::int64_t b = bucket_floor(std::max(from_ms, earliest), length);
    // Only buckets starting inside the range count: for 5-minute candles from 00:07 the floor is
    // 00:05, so the page begins at 00:10.
    if (b < from_ms || b < earliest) b = bucket_after(b, length);
    const std::int64_t last = std::min(to_ms, newest);
    constexpr std::int64_t kHourMs = kHourMinutes * kMinuteMs;
    // The walk below needs buckets of whole minutes that divide the hour evenly; other lengths are
    // built one bucket at a time.
    if (length >= kHourMs || kHourMs % length != 0 || length % kMinuteMs != 0) {
        for (; b <= last && out.size() < limit; b = bucket_after(b, length))
            if (auto c = p->bucket(b, length)) out.push_back(*c);
        return out;
    }
    // Buckets within the hour: their minutes are walked once, each hour's
    // bridge drawn once rather than once a bucket, in stretches of as many
    // buckets as are still wanted.
    if (b > last) return out;
    const std::int64_t end = bucket_floor(last, length) + length;
    // Live minutes without quotes can leave buckets empty, so one stretch may fall short: with a
    // limit of 10 and 3 empty buckets, 7 bars come out and the next round covers 3 more buckets.
    while (b < end && out.size() < limit) {
        const std::int64_t stretch_end =
            std::min(end, b + static_cast<std::int64_t>(limit - out.size()) * length);
        Candle bar;
        bool any = false;
        p->each_minute(b / kMinuteMs, stretch_end / kMinuteMs, [&](const Candle& m) {
            const std::int64_t start = bucket_floor(m.time, length);
            // The first minute of a new bucket pushes the finished bar; the last bar of the
            // stretch has no successor and is pushed after the walk.
            if (any && bar.time != start) {
                out.push_back(bar);
                any = false;
            }
            extend(bar, m, !any);
            bar.time = start;
            any = true;
        });
        if (any) out.push_back(bar);
        b = stretch_end;
    }
    return out;
}

std::optional<Candle> CandleHistory::candle_at(std::string_view symbol, std::int64_t length,
                                               std::int64_t time_ms) const {
    const Path* p = path(symbol);
    if (!p || length <= 0) return std::nullopt;
    // Unlike candles, this also returns a bucket that begins before the generated past, made of
    // the minutes that exist, and nothing when it has none.
    return p->bucket(bucket_floor(time_ms, length), length);
}

}  // namespace zz::demobroker
