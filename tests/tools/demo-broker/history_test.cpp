// The demo broker's candle history: pages that agree with each other, every
// interval the aggregate of its minutes, the newest candle at the live bid,
// the same history for the same seed, and the two HTTP forms the chart
// loader reads.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history_http.hpp"
#include "market.hpp"

namespace zz::demobroker {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Mid-minute on a Wednesday, so the live day holds both generated and live minutes.
constexpr std::int64_t kHistoryStart = 1'781'000'000'000 + 37'000;

std::vector<Candle> minutes(const CandleHistory& h, const std::string& symbol, std::int64_t from, std::int64_t to) {
    return h.candles(symbol, kMinuteMs, from, to, 1'000'000);
}

Candle aggregate(const std::vector<Candle>& list, std::int64_t time) {
    Candle c{time, list.front().open, list.front().high, list.front().low, list.back().close, 0};
    for (const auto& m : list) {
        c.high = std::max(c.high, m.high);
        c.low = std::min(c.low, m.low);
        c.volume += m.volume;
    }
    return c;
}

class HistoryTest : public ::testing::Test {
protected:
    Market market{instruments(), 42, kHistoryStart};
    const CandleHistory& history = market.history();
    std::int64_t now = kHistoryStart;

    // Live quotes for a few minutes past the start.
    void trade_for(std::int64_t ms) {
        for (const std::int64_t end = now + ms; now < end;) {
            now += 250;
            market.step(now);
        }
    }
};

TEST_F(HistoryTest, EveryIntervalIsTheAggregateOfItsMinutes) {
    trade_for(5 * kMinuteMs);
    const std::int64_t latest = now;
    for (const char* symbol : {"EURUSD", "USDJPY", "XAUUSD", "US500", "BTCUSD"}) {
        for (const char* interval : {"5m", "15m", "30m", "1h", "4h", "1d", "1w"}) {
            const std::int64_t length = *interval_length(interval);
            // The last few buckets: some wholly generated, one joining the live minutes.
            const auto bars = history.candles(symbol, length, latest - 3 * length, latest, 100);
            ASSERT_GE(bars.size(), 3u) << symbol << " " << interval;
            for (const auto& bar : bars) {
                // Weeks from Monday, four days after the epoch's Thursday.
                const std::int64_t origin = length == kWeekMs ? 4 * kDayMs : 0;
                ASSERT_EQ((bar.time - origin) % length, 0) << symbol << " " << interval;
                const auto parts = minutes(history, symbol, bar.time, bar.time + length - 1);
                ASSERT_FALSE(parts.empty());
                const Candle want = aggregate(parts, bar.time);
                EXPECT_EQ(bar, want) << symbol << " " << interval << " at " << bar.time;
                EXPECT_LE(bar.low, std::min(bar.open, bar.close));
                EXPECT_GE(bar.high, std::max(bar.open, bar.close));
            }
        }
    }
}

// 00:00 UTC of a calendar day.
std::int64_t utc_day(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;  // timegm carries a day past the month's end into the next
    return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

int utc_weekday(std::int64_t ms) {
    const std::time_t s = ms / 1000;
    std::tm t{};
    gmtime_r(&s, &t);
    return t.tm_wday;
}

// Weekly and monthly candles are calendar buckets, each the aggregate of the
// daily candles of its days, the forming ones too.
TEST(CalendarCandles, WeeksFromMondayAndCalendarMonthsFoldTheirDays) {
    // Mid-minute on Wednesday 2024-06-12: two years back reaches June 2022.
    const std::int64_t start = utc_day(2024, 6, 12) + 12 * 3'600'000 + 34 * kMinuteMs + 56'789;
    Market market{instruments(), 7, start};
    std::int64_t now = start;
    for (const std::int64_t end = start + 3 * kMinuteMs; now < end;) market.step(now += 250);
    const CandleHistory& history = market.history();
    struct Case {
        const char* what;
        std::int64_t length;
        std::int64_t from, to;  // the bucket: [from, to)
        int days;
    } cases[] = {
        {"February of a common year", kMonthMs, utc_day(2023, 2, 1), utc_day(2023, 3, 1), 28},
        {"a month of 30 days", kMonthMs, utc_day(2023, 4, 1), utc_day(2023, 5, 1), 30},
        {"December, to the year's end", kMonthMs, utc_day(2023, 12, 1), utc_day(2024, 1, 1), 31},
        {"February of a leap year", kMonthMs, utc_day(2024, 2, 1), utc_day(2024, 3, 1), 29},
        {"a month of 31 days", kMonthMs, utc_day(2024, 5, 1), utc_day(2024, 6, 1), 31},
        {"the month still forming", kMonthMs, utc_day(2024, 6, 1), utc_day(2024, 7, 1), 12},
        {"a week across the year's end", kWeekMs, utc_day(2022, 12, 26), utc_day(2023, 1, 2), 7},
        {"a week across a month's end", kWeekMs, utc_day(2023, 1, 30), utc_day(2023, 2, 6), 7},
        {"a week across a leap day", kWeekMs, utc_day(2024, 2, 26), utc_day(2024, 3, 4), 7},
        {"the week still forming", kWeekMs, utc_day(2024, 6, 10), utc_day(2024, 6, 17), 3},
    };
    for (const char* symbol : {"EURUSD", "XAUUSD", "BTCUSD"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", symbol, c.what));
            if (c.length == kWeekMs) {
                ASSERT_EQ(utc_weekday(c.from), 1) << "the table's week must start on a Monday";
            }
            const auto days = history.candles(symbol, kDayMs, c.from, c.to - 1, 100);
            ASSERT_EQ(days.size(), static_cast<std::size_t>(c.days));
            const Candle want = aggregate(days, c.from);
            // Asked by its start, by a range starting inside the bucket before,
            // and by a moment inside it.
            const auto by_start = history.candles(symbol, c.length, c.from, c.from, 5);
            ASSERT_EQ(by_start.size(), 1u);
            EXPECT_EQ(by_start[0], want);
            const auto page = history.candles(symbol, c.length, c.from - 3 * kDayMs, c.to - 1, 5);
            ASSERT_EQ(page.size(), 1u);
            EXPECT_EQ(page[0], want);
            EXPECT_EQ(history.candle_at(symbol, c.length, c.to - 1 < now ? c.to - 1 : now), want);
            EXPECT_EQ(bucket_after(c.from, c.length), c.to);
            // The kline form's close time is the bucket's last millisecond.
            const auto a = answer_history_request(history, fmt::format("/klines?symbol={}&interval={}&startTime={}&endTime={}",
                                                                        symbol, c.length == kWeekMs ? "1w" : "1M", c.from, c.from));
            const auto rows = nlohmann::json::parse(a.body);
            ASSERT_EQ(rows.size(), 1u) << a.body;
            EXPECT_EQ(rows[0][0].get<std::int64_t>(), c.from);
            EXPECT_EQ(rows[0][6].get<std::int64_t>(), c.to - 1);
        }
        // A year of weeks and months in one page: each starts where the one before ended.
        for (const std::int64_t length : {kWeekMs, kMonthMs}) {
            const auto bars = history.candles(symbol, length, utc_day(2023, 6, 1), now, 100);
            ASSERT_GE(bars.size(), 12u);
            for (std::size_t k = 1; k < bars.size(); ++k) {
                const std::time_t s = bars[k - 1].time / 1000;
                std::tm t{};
                gmtime_r(&s, &t);
                const std::int64_t next = length == kWeekMs ? bars[k - 1].time + 7 * kDayMs
                                                            : utc_day(t.tm_year + 1900, t.tm_mon + 2, 1);
                EXPECT_EQ(bars[k].time, next) << symbol << " after " << bars[k - 1].time;
            }
            // 2023-06-01 was a Thursday: the first week starts on the Monday after.
            EXPECT_EQ(bars[0].time, length == kWeekMs ? utc_day(2023, 6, 5) : utc_day(2023, 6, 1)) << symbol;
            EXPECT_EQ(bars.back().close, market.quote(symbol)->bid) << symbol;
        }
    }
}

TEST_F(HistoryTest, PagesAgreeAndJoinWithoutGaps) {
    const auto past = minutes(history, "EURUSD", kHistoryStart - kDayMs, history.start_ms() - 1);
    trade_for(3 * kMinuteMs);
    // What had formed stays as it was while the market moves on.
    EXPECT_TRUE(minutes(history, "EURUSD", kHistoryStart - kDayMs, history.start_ms() - 1) == past);
    for (const auto& i : instruments()) {
        const auto& s = i.symbol();
        const std::int64_t from = now - 2 * kDayMs, to = now;
        const auto whole = minutes(history, s, from, to);
        ASSERT_FALSE(whole.empty()) << s;
        // Paged as the chart loader pages: each page starts a minute after the last bar.
        std::vector<Candle> paged;
        for (std::int64_t next = from;;) {
            const auto page = history.candles(s, kMinuteMs, next, to, 700);
            if (page.empty()) break;
            paged.insert(paged.end(), page.begin(), page.end());
            next = page.back().time + kMinuteMs;
        }
        EXPECT_TRUE(paged == whole) << s;
        for (std::size_t k = 1; k < whole.size(); ++k) {
            ASSERT_EQ(whole[k].time, whole[k - 1].time + kMinuteMs) << s << " minute " << k;
            ASSERT_EQ(whole[k].open, whole[k - 1].close) << s << " at " << whole[k].time;
        }
    }
}

// A long page of buckets shorter than an hour holds, bucket by bucket, the
// candle of each bucket asked alone: from a start inside a bucket, over
// the join of the generated and the live minutes, cut at its limit.
TEST_F(HistoryTest, LongPagesHoldTheCandlesOfTheirBucketsAskedOneByOne) {
    trade_for(7 * kMinuteMs);
    for (const char* symbol : {"EURUSD", "BTCUSD"}) {
        for (const char* interval : {"1m", "5m", "15m", "30m"}) {
            const std::int64_t length = *interval_length(interval);
            const std::int64_t from = now - 5000 * kMinuteMs + 37'000, to = now;
            for (const std::size_t limit : {std::size_t{5000}, std::size_t{333}}) {
                SCOPED_TRACE(fmt::format("{} {} limit {}", symbol, interval, limit));
                std::vector<Candle> want;
                for (std::int64_t b = bucket_floor(from, length) + length; b <= to && want.size() < limit; b += length)
                    if (auto c = history.candle_at(symbol, length, b)) want.push_back(*c);
                ASSERT_GE(want.size(), std::min<std::size_t>(limit, 5000 * kMinuteMs / length - 1));
                const auto page = history.candles(symbol, length, from, to, limit);
                ASSERT_EQ(page.size(), want.size());
                for (std::size_t k = 0; k < want.size(); ++k) ASSERT_EQ(page[k], want[k]) << "bucket " << k;
            }
        }
    }
}

// Pages asked from several threads at once, while the quotes come in, are
// the pages asked one at a time.
TEST_F(HistoryTest, PagesAskedSideBySideAreThoseAskedAlone) {
    struct Ask {
        const char* symbol;
        std::int64_t length, from;
    };
    // The end of the last whole hour before the live minutes: every bucket asked for is generated.
    const std::int64_t past = bucket_floor(history.start_ms(), 3'600'000) - 1;
    const Ask asks[] = {
        {"EURUSD", kMinuteMs, past - 5000 * kMinuteMs}, {"EURUSD", kMinuteMs, past - 10'000 * kMinuteMs},
        {"EURUSD", 3'600'000, past - 300 * kDayMs},     {"EURUSD", 3'600'000, past - 200 * kDayMs},
        {"XAUUSD", kMinuteMs, past - 5000 * kMinuteMs}, {"XAUUSD", 900'000, past - 50 * kDayMs},
    };
    const auto page = [&](const Ask& a) { return history.candles(a.symbol, a.length, a.from, past, 5000); };
    std::vector<std::vector<Candle>> alone;
    {
        // A second history of the same seed and start, so the kept hours are not already made.
        Market same{instruments(), 42, kHistoryStart};
        for (const auto& a : asks) alone.push_back(same.history().candles(a.symbol, a.length, a.from, past, 5000));
    }
    std::vector<std::vector<Candle>> together(std::size(asks));
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < std::size(asks); ++i)
            threads.emplace_back([&, i] { together[i] = page(asks[i]); });
        trade_for(2 * kMinuteMs);
    }
    for (std::size_t i = 0; i < std::size(asks); ++i) {
        ASSERT_FALSE(alone[i].empty()) << i;
        EXPECT_TRUE(together[i] == alone[i]) << asks[i].symbol << " " << asks[i].length << " from " << asks[i].from;
    }
}

TEST_F(HistoryTest, TheNewestCandleEndsAtTheCurrentBid) {
    const auto before = minutes(history, "EURUSD", kHistoryStart - 10 * kMinuteMs, kHistoryStart);
    ASSERT_FALSE(before.empty());
    // Before any quote the history ends at the first bid.
    EXPECT_EQ(before.back().close, instruments().front().start_bid);
    trade_for(2 * kMinuteMs + 5000);
    for (const auto& i : instruments()) {
        const auto q = market.quote(i.symbol());
        for (const char* interval : {"1m", "5m", "15m", "1h", "4h", "1d", "1w", "1M"}) {
            const std::int64_t length = *interval_length(interval);
            const auto bars = history.candles(i.symbol(), length, now - 3 * length, now, 5000);
            ASSERT_FALSE(bars.empty()) << i.symbol() << " " << interval;
            EXPECT_EQ(bars.back().close, q->bid) << i.symbol() << " " << interval;
            EXPECT_LE(bars.back().time, now);
        }
    }
    // A quote put in place is the close from then on.
    market.set("EURUSD", 1.23456, std::nullopt, now + 1);
    EXPECT_EQ(history.candles("EURUSD", kDayMs, now - kDayMs, now + 1, 10).back().close, 1.23456);
}

TEST_F(HistoryTest, TheSameSeedGivesTheSameHistory) {
    Market same{instruments(), 42, kHistoryStart}, other{instruments(), 43, kHistoryStart};
    const std::int64_t from = kHistoryStart - 30 * kDayMs, to = kHistoryStart - 1;
    EXPECT_TRUE(same.history().candles("GBPUSD", 3'600'000, from, to, 5000) ==
                history.candles("GBPUSD", 3'600'000, from, to, 5000));
    EXPECT_FALSE(other.history().candles("GBPUSD", 3'600'000, from, to, 5000) ==
                 history.candles("GBPUSD", 3'600'000, from, to, 5000));
}

TEST_F(HistoryTest, PricesLookLikeTheirMarket) {
    // Every symbol stays positive, at its digits, near its level.
    for (const auto& i : instruments()) {
        const auto days = history.candles(i.symbol(), 4 * 3'600'000, kHistoryStart - 60 * kDayMs, kHistoryStart, 5000);
        ASSERT_GE(days.size(), 359u) << i.symbol();
        const double scale = std::pow(10.0, i.config.digits);
        for (const auto& d : days) {
            ASSERT_GT(d.low, 0) << i.symbol();
            ASSERT_NEAR(d.close * scale, std::round(d.close * scale), 1e-6) << i.symbol();
            ASSERT_GT(d.close, i.start_bid / 4) << i.symbol();
            ASSERT_LT(d.close, i.start_bid * 4) << i.symbol();
        }
        // Two years of it, and nothing before.
        EXPECT_EQ(history.candles(i.symbol(), kMinuteMs, 0, kHistoryStart, 10).front().time, history.earliest_ms());
        EXPECT_LE(history.earliest_ms(), kHistoryStart - 729 * kDayMs);
        EXPECT_TRUE(history.candles(i.symbol(), kMinuteMs, 0, history.earliest_ms() - 1, 10).empty());
    }
    EXPECT_TRUE(history.candles("NOSUCH", kMinuteMs, kHistoryStart - kDayMs, kHistoryStart, 10).empty());
}

TEST_F(HistoryTest, TheKlineFormCarriesTheBarsAtTheSymbolsDigits) {
    trade_for(kMinuteMs);
    const std::int64_t from = now - 3 * 3'600'000;
    const auto target = fmt::format("/klines?symbol=USDJPY&interval=15m&startTime={}&endTime={}&limit=5", from, now);
    const auto a = answer_history_request(history, target);
    ASSERT_EQ(a.status, 200) << a.body;
    const auto rows = nlohmann::json::parse(a.body);
    const auto want = history.candles("USDJPY", 900'000, from, now, 5);
    ASSERT_EQ(rows.size(), want.size());
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t k = 0; k < want.size(); ++k) {
        const auto& r = rows[k];
        ASSERT_GE(r.size(), 6u);
        EXPECT_EQ(r[0].get<std::int64_t>(), want[k].time);
        EXPECT_EQ(r[1].get<std::string>(), fmt::format("{:.3f}", want[k].open));  // USDJPY: 3 digits
        EXPECT_EQ(std::stod(r[2].get<std::string>()), want[k].high);
        EXPECT_EQ(std::stod(r[3].get<std::string>()), want[k].low);
        EXPECT_EQ(std::stod(r[4].get<std::string>()), want[k].close);
        EXPECT_EQ(r[6].get<std::int64_t>(), want[k].time + 900'000 - 1);
    }
}

// A whole page of each kind of symbol, row for row as printf would write it.
TEST_F(HistoryTest, TheKlineFormWritesEveryFieldAsPrintfWould) {
    trade_for(kMinuteMs);
    const std::int64_t from = now - 5000 * kMinuteMs;
    for (const char* symbol : {"EURUSD", "USDJPY", "XAUUSD", "BTCUSD"}) {
        SCOPED_TRACE(symbol);
        const auto a = answer_history_request(
            history, fmt::format("/klines?symbol={}&interval=1m&startTime={}&endTime={}&limit=5000", symbol, from, now));
        ASSERT_EQ(a.status, 200) << a.body;
        const auto bars = history.candles(symbol, kMinuteMs, from, now, 5000);
        ASSERT_GT(bars.size(), 1000u);
        const int digits = static_cast<int>(history.instrument(symbol)->config.digits);
        std::string want = "[";
        for (std::size_t n = 0; n < bars.size(); ++n) {
            const auto& c = bars[n];
            const double q = c.volume * c.close;
            want += fmt::format(R"({}[{},"{:.{}f}","{:.{}f}","{:.{}f}","{:.{}f}","{}",{},"{:.2f}",{},"{}","{:.2f}","0"])",
                                n ? "," : "", c.time, c.open, digits, c.high, digits, c.low, digits, c.close, digits,
                                c.volume, c.time + kMinuteMs - 1, q, static_cast<std::int64_t>(c.volume), c.volume / 2,
                                q / 2);
        }
        want += ']';
        EXPECT_EQ(a.body, want);
    }
}

TEST(KlineNumbers, FixedDecimalsAsPrintfWritesThem) {
    const struct {
        double v;
        int digits;
    } cases[] = {
        {1.08507, 5}, {0.00123, 5}, {0.0, 5}, {-0.0, 2}, {151.214, 3}, {66996.65, 2}, {5.0, 0}, {0.5, 0},
        {1.5, 0}, {2.5, 0}, {0.125, 2}, {0.375, 2}, {1.005, 2}, {2.675, 2}, {1e14 + 0.5, 0}, {123456.785, 2},
        {-1.08507, 5}, {1e15, 2}, {1e300, 2}, {0.000049999, 4}, {9.999995, 5}, {99.995, 2}, {1234.5678, 10},
    };
    for (const auto& c : cases) {
        char out[kFixedMax];
        const std::string got(out, write_fixed(out, c.v, c.digits));
        EXPECT_EQ(got, fmt::format("{:.{}f}", c.v, c.digits)) << c.v << " to " << c.digits << " digits";
    }
    // Prices a step off every grid point, both sides of half a unit.
    for (int k = 0; k < 20000; ++k) {
        const double v = 1.0 + k * 0.000005 + (k % 3 == 0 ? 1e-12 : k % 3 == 1 ? -1e-12 : 0);
        char out[kFixedMax];
        const std::string got(out, write_fixed(out, v, 5));
        ASSERT_EQ(got, fmt::format("{:.5f}", v)) << fmt::format("{:.17g}", v);
    }
}

TEST_F(HistoryTest, TheBinaryFormCarriesOneMinuteBars) {
    trade_for(kMinuteMs);
    const std::int64_t from = now - 600 * kMinuteMs;
    const auto a = answer_history_request(history, fmt::format("/api/v1/klines/XAUUSD?startTime={}&endTime={}&limit=5000", from, now));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/octet-stream");
    const auto want = history.candles("XAUUSD", kMinuteMs, from, now, 5000);
    ASSERT_EQ(a.body.size(), want.size() * 48);
    std::vector<Candle> got(want.size());
    std::memcpy(got.data(), a.body.data(), a.body.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(got.back().close, market.quote("XAUUSD")->bid);
}

TEST_F(HistoryTest, RequestsItCannotAnswer) {
    struct Case {
        const char* target;
        int status;
        const char* body;  // part of it
    } cases[] = {
        {"/klines?symbol=EURUSD&startTime=1&endTime=2", 400, "interval"},
        {"/klines?symbol=EURUSD&interval=7m&startTime=1&endTime=2", 400, "Invalid interval"},
        {"/klines?symbol=EURUSD&interval=1m&startTime=x&endTime=2", 400, "startTime"},
        {"/klines?symbol=EURUSD&interval=1m&startTime=-5&endTime=2", 400, "startTime"},
        {"/klines?symbol=EURUSD&interval=1m&startTime=9&endTime=2", 400, "after"},
        {"/klines?symbol=NOSUCH&interval=1m&startTime=1&endTime=2000000000000", 200, "[]"},
        {"/api/v1/klines/EURUSD?startTime=1&endTime=2&interval=2h", 400, "Invalid interval"},
        {"/other", 404, "Not found"},
    };
    for (const auto& c : cases) {
        const auto a = answer_history_request(history, c.target);
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_NE(a.body.find(c.body), std::string::npos) << c.target << ": " << a.body;
    }
}

}  // namespace
}  // namespace zz::demobroker
