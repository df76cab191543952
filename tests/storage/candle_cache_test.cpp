/*
 * Checks the candle cache from text form to files on disk: how paths are built, how numbers and
 * rows are written and parsed, how lists are merged, and how files are read, appended to and
 * rewritten. The pure functions come first, and the later file tests lean on them. There the
 * expected bytes or rows come from the plain whole-text functions, and the faster file paths must
 * give the same result. Tests on the storage class run in a temporary home with a fixed account,
 * since the account decides the folder.
 */
#include "storage/candle_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <random>
#include <thread>

#include "support/env_scope.hpp"

namespace zz::storage {
namespace {
namespace fs = std::filesystem;
using zz::testing::EnvScope;

// One number v fills the row, so that a test can tell which candle won a merge: candle(3, 4) opens
// at 4 and is written as "3,4,5,3,4,40".
Candle candle(std::int64_t t, double v = 1.0) { return Candle{t, v, v + 1, v - 1, v, 10 * v}; }

// Reduces rows to their times, for tests where order and presence matter and prices do not.
std::vector<std::int64_t> times(const std::vector<Candle>& cs) {
    std::vector<std::int64_t> out;
    for (const auto& c : cs) out.push_back(c.time);
    return out;
}

TEST(CandleCachePath, TimeframeTokens) {
    // Case matters: "1m" is a minute and "1M" a month. The last three are not known timeframes and
    // come back in upper case, so "2h" gives "2H".
    const std::pair<const char*, const char*> cases[] = {
        {"1m", "M1"}, {"5m", "M5"}, {"15m", "M15"}, {"30m", "M30"}, {"1h", "H1"}, {"4h", "H4"},
        {"1d", "D1"}, {"1w", "W1"}, {"1M", "MN"},   {"2h", "2H"},   {"m1", "M1"}, {"1H", "1H"},
    };
    for (auto [tf, token] : cases) EXPECT_EQ(timeframe_token(tf), token) << tf;
}

TEST(CandleCachePath, StaysInsideHistory) {
    const fs::path h = "/h/History";
    EXPECT_EQ(candle_cache_file(h, "EURUSD", "1m"), h / "EURUSD_M1.csv");
    EXPECT_EQ(candle_cache_file(h, "BTC/USDT", "1h"), h / "BTC/USDT_H1.csv");  // sub-folder
    EXPECT_EQ(candle_cache_file(h, "..x", "1d"), h / "..x_D1.csv");
    EXPECT_EQ(candle_cache_file(h, "..", "1d"), h / ".._D1.csv");  // one name, not a parent
    // A symbol may name a subfolder but not step up or start at the root. "a/../../b" is refused
    // although it begins inside the folder.
    for (const char* symbol : {"../x", "/etc/passwd", "a/../../b", "../"}) {
        SCOPED_TRACE(symbol);
        EXPECT_FALSE(candle_cache_file(h, symbol, "1m").has_value());
    }
    // The timeframe becomes part of the file name too, so parent steps are refused there as well.
    EXPECT_FALSE(candle_cache_file(h, "S", "/../..").has_value());
}

TEST(CandleRows, FloatForm) {
    // Numbers are written as plain decimals without an exponent, with just the digits needed to
    // read the same double back. Whole values get no ".0", and negative zero keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {0.0001, "0.0001"},
        {1e21, "1000000000000000000000"},
        {100.0, "100"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.0, "0"},
        {-0.0, "-0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456.789, "123456.789"},
        {1e-7, "0.0000001"},
        {NAN, "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (auto [v, text] : cases) {
        std::string out;
        append_csv_float(out, v);
        EXPECT_EQ(out, text);
    }
    std::string tiny;
    // 5e-324 is the smallest positive double, so this is the longest run of leading zeros: 323 of
    // them, then the 5. A fixed buffer sized for ordinary prices would not hold it.
    append_csv_float(tiny, 5e-324);
    EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

TEST(CandleRows, WriteFormat) {
    // No rows give empty text, and below, the newline stands between rows and not after the last
    // one. Appending to such a file therefore has to write a newline first.
    EXPECT_EQ(format_candle_rows({}), "");
    std::vector<Candle> cs = {{-5, 1, 2, 0.5, 1.5, 0}, {1700000000000, 1.1, 1.2, 1.0, 1.15, 1e21}};
    EXPECT_EQ(format_candle_rows(cs), "-5,1,2,0.5,1.5,0\n1700000000000,1.1,1.2,1,1.15,1000000000000000000000");
}

TEST(CandleRows, ParseTable) {
    struct Case {
        const char* text;
        std::vector<std::int64_t> times;
    };
    // A line that does not parse is skipped without an error, which is also how a header
    // disappears. Trimming applies to the ends of a line, not to the fields within it. Times must
    // fit a signed 64-bit integer: the largest value is kept, and one more drops the row.
    const Case cases[] = {
        {"time,open,high,low,close,volume\n1,1,1,1,1,1", {1}},      // header skipped
        {"1,1,1,1,1,1\r\n\r\n\n2,1,1,1,1,1\r\n", {1, 2}},          // CRLF, blank lines
        {"1,1,1,1,1,1,extra\n", {1}},                               // seventh field ignored
        {"1,1,1,1,1\n", {}},                                        // five fields
        {"1, 1,1,1,1,1\n", {}},                                     // blank after a comma
        {"1.5,1,1,1,1,1\n", {}},                                    // fractional time
        {"+7,1,1,1,1,1\n-7,1,1,1,1,1\n", {7, -7}},
        {"+,1,1,1,1,1\n", {}},
        {"9223372036854775807,1,1,1,1,1\n9223372036854775808,1,1,1,1,1", {INT64_MAX}},
        {"-9223372036854775808,1,1,1,1,1", {INT64_MIN}},
        {"1,1e5,+2.,.5,-3E-2,1\n", {1}},
        {"1,inf,-Infinity,NaN,nan,INF\n", {1}},
        {"1,nan(1),1,1,1,1\n2,0x10,1,1,1,1\n3,.,1,1,1,1", {}},
        {"\xC2\xA0 1,1,1,1,1,1 \xE3\x80\x80\n", {1}},              // Unicode white space trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(times(parse_candle_rows(c.text)), c.times);
    }
    // Numbers out of range are not bad rows: 1e400 becomes infinity and -1e-400 becomes negative
    // zero.
    auto special = parse_candle_rows("1,1e400,-1e-400,1,1,1");
    ASSERT_EQ(special.size(), 1u);
    EXPECT_TRUE(std::isinf(special[0].open));
    // Both halves are needed, because -0.0 == 0.0 is true and the comparison alone would not
    // notice a lost sign.
    EXPECT_TRUE(std::signbit(special[0].high) && special[0].high == 0.0);
}

TEST(CandleRows, RoundTripIsExact) {
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(7);
    std::vector<Candle> cs;
    for (int i = 0; i < 2000; ++i) {
        double vals[5];
        for (double& v : vals) {
            // Random bits copied into a double reach NaN, infinities, subnormal and huge values,
            // which a random price range would miss.
            std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
        }
        cs.push_back({static_cast<std::int64_t>(rng()), vals[0], vals[1], vals[2], vals[3], vals[4]});
    }
    cs.push_back({0, -0.0, 0.1, 1e300, -1e-300, 42});
    auto back = parse_candle_rows(format_candle_rows(cs));
    // The sizes must match before the loop below, which indexes both lists with the same i.
    ASSERT_EQ(back.size(), cs.size());
    for (std::size_t i = 0; i < cs.size(); ++i) {
        const double a[] = {cs[i].open, cs[i].high, cs[i].low, cs[i].close, cs[i].volume};
        const double b[] = {back[i].open, back[i].high, back[i].low, back[i].close, back[i].volume};
        ASSERT_EQ(cs[i].time, back[i].time);
        for (int k = 0; k < 5; ++k) {
            // NaN is written as one word, so its sign and payload bits are lost and it can just be
            // checked for being NaN. Other values are compared by their bits, which also tells
            // -0.0 from 0.0.
            if (std::isnan(a[k])) {
                EXPECT_TRUE(std::isnan(b[k]));
            } else {
                EXPECT_EQ(std::memcmp(&a[k], &b[k], sizeof(double)), 0) << a[k] << " vs " << b[k];
            }
        }
    }
}

TEST(CandleRows, TailReads) {
    // The row at 30 is bad on purpose: it must neither appear in a result nor count towards the
    // limit.
    const std::string text = "10,1,1,1,1,1\n20,1,1,1,1,1\n30,bad,1,1,1,1\n40,1,1,1,1,1\n50,1,1,1,1,1";
    struct Case {
        std::int64_t from, to;
        std::uint64_t limit;
        std::vector<std::int64_t> times;
    };
    // Both ends of the range are included. The limit keeps rows from the newest back, yet the
    // result is in rising time order: a limit of 2 over the whole range gives 40, 50.
    const Case cases[] = {
        {0, 100, 100, {10, 20, 40, 50}},
        {20, 40, 100, {20, 40}},     // closed range, bad row skipped
        {0, 100, 2, {40, 50}},       // the newest ones
        {0, 100, 0, {50}},           // limit 0 still gives one
        {45, 30, 10, {}},            // from > to
        {60, 100, 10, {}},
        {-100, 5, 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " limit " + std::to_string(c.limit));
        EXPECT_EQ(times(parse_candle_tail(text, c.from, c.to, c.limit)), c.times);
    }
    // Unsorted rows: the walk stops at the first row (from the end) older than `from`.
    EXPECT_EQ(times(parse_candle_tail("50,1,1,1,1,1\n5,1,1,1,1,1\n60,1,1,1,1,1", 40, 100, 10)),
              (std::vector<std::int64_t>{60}));
    // Blank lines at the end are passed over rather than taken as the end of the data.
    EXPECT_EQ(times(parse_candle_tail("\r\n10,1,1,1,1,1\r\n\r\n", 0, 100, 10)), (std::vector<std::int64_t>{10}));
}

TEST(CandleMerge, Table) {
    struct Case {
        std::vector<Candle> existing, incoming;
        std::vector<std::int64_t> times;
    };
    // The result is sorted and has one row per time, even when neither input is sorted. The last
    // case has a duplicate in the cached list alone, so it must go although nothing new comes in.
    const Case cases[] = {
        {{}, {}, {}},
        {{candle(1), candle(3)}, {candle(2)}, {1, 2, 3}},
        {{candle(3), candle(1)}, {candle(-2), candle(2)}, {-2, 1, 2, 3}},  // unsorted input
        {{candle(1), candle(1, 9)}, {}, {1}},
    };
    for (const auto& c : cases) EXPECT_EQ(times(merge_candles(c.existing, c.incoming)), c.times);
    // New candles win over cached ones; within one list the later one wins.
    auto merged = merge_candles({candle(1, 1), candle(2, 1)}, {candle(2, 5), candle(2, 7)});
    // Time 2 occurs three times, with opens 1, 5 and 7. The incoming list beats the cached one and
    // its later entry beats the earlier, which leaves 7.
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[1].open, 7);
    // The same rule within the cached list: of opens 1 and 2 at time 5, the later one stays.
    EXPECT_EQ(merge_candles({candle(5, 1), candle(5, 2)}, {})[0].open, 2);
}

// The account is set for the whole process, so it is fixed before each test and put back
// afterwards for the next one. env is declared before storage, so the temporary home exists before
// storage is built and outlasts it.
class CandleFileTest : public ::testing::Test {
protected:
    void SetUp() override { set_storage_account("zuzorir", ""); }
    void TearDown() override { set_storage_account("zuzorir", ""); }
    EnvScope env;
    ChartDataStorage storage;
    // Built by hand, not asked from the code under test, so a change in the folder layout makes
    // these tests fail.
    fs::path history() const { return env.home() / "Documents/Zuzorir/cache/zuzorir/History"; }
};

TEST_F(CandleFileTest, MergeCreatesReplacesAndKeepsOneRowPerTime) {
    // An empty merge touches nothing, not even a missing file.
    EXPECT_TRUE(storage.chart_cache_io("EURUSD", "1m", {}).has_value());
    // Not even the folder may be created, as there is nothing to store.
    EXPECT_FALSE(fs::exists(history()));

    // The rows are given out of order, and the file must hold 1 before 3.
    ASSERT_TRUE(storage.chart_cache_io("EURUSD", "1m", {candle(3), candle(1)}).has_value());
    EXPECT_EQ(storage.candle_cache_path("EURUSD", "1m"), (history() / "EURUSD_M1.csv").string());
    EXPECT_EQ(EnvScope::read_file(history() / "EURUSD_M1.csv"), "1,1,2,0,1,10\n3,1,2,0,1,10");

    // Time 3 replaces a stored row and time 2 goes between two stored rows, so this cannot be done
    // by appending.
    ASSERT_TRUE(storage.chart_cache_io("EURUSD", "1m", {candle(3, 4), candle(2, 2)}).has_value());
    auto all = storage.read_chart_cache_file("EURUSD", "1m");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(times(*all), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ((*all)[2].open, 4);

    // Rows 2 and 3 are in range, and the limit of 1 keeps the newer.
    auto recent = storage.load_chart_cache("EURUSD", "1m", 2, 3, 1);
    ASSERT_TRUE(recent.has_value());
    EXPECT_EQ(times(*recent), (std::vector<std::int64_t>{3}));

    // Bad rows are dropped for good by the next merge.
    EnvScope::write_file(history() / "X_H4.csv", "header\n5,1,1,1,1,1\n6, 1,1,1,1,1");
    // The file held a header and a row with a blank after a comma. Neither parses, so after the
    // merge 5 and the new 7 remain.
    ASSERT_TRUE(storage.chart_cache_io("X", "4h", {candle(7)}).has_value());
    EXPECT_EQ(times(*storage.read_chart_cache_file("X", "4h")), (std::vector<std::int64_t>{5, 7}));
}

TEST_F(CandleFileTest, ReadErrors) {
    EXPECT_EQ(storage.read_chart_cache_file("NONE", "1m").error(),
              "Failed to read file: No such file or directory (os error 2)");
    EXPECT_EQ(storage.load_chart_cache("NONE", "1m", 0, 1, 1).error(),
              "Failed to read file: No such file or directory (os error 2)");
    // One byte that is not UTF-8 fails the whole read, although the first row is good. This
    // differs from a bad row in valid text, which is skipped.
    EnvScope::write_file(history() / "BAD_M1.csv", "1,1,1,1,1,1\n\xFF");
    EXPECT_EQ(storage.read_chart_cache_file("BAD", "1m").error(),
              "Failed to read file: stream did not contain valid UTF-8");
    // A refused path is reported with the prefix of the operation, so callers see one form of
    // error for reads and one for writes.
    EXPECT_TRUE(storage.read_chart_cache_file("../../x", "1m").error().starts_with("Failed to read file: "));
    EXPECT_TRUE(storage.load_chart_cache("/etc/passwd", "1m", 0, 1, 1).error().starts_with("Failed to read file: "));
    EXPECT_TRUE(storage.chart_cache_io("../x", "1m", {candle(1)}).error().starts_with("Failed to write file: "));
    // This is where "../x" would have landed: one level above History.
    EXPECT_FALSE(fs::exists(env.home() / "Documents/Zuzorir/cache/zuzorir/x_M1.csv"));
}

TEST_F(CandleFileTest, WriteErrorsLeaveNoTemporaryFiles) {
    fs::create_directories(history());
    EnvScope::write_file(history() / "blocker", "not a folder");
    // The symbol needs a folder named "blocker", but a regular file has that name, so the write
    // fails before there is a row file to open.
    auto r = storage.write_chart_cache_file("blocker/S", "1m", std::vector<Candle>{candle(1)});
    EXPECT_TRUE(r.error().starts_with("Failed to create directory: ")) << r.error();

    // A folder with something in it stands under the target name, so a file cannot be moved over
    // it. The failure comes late, when a temporary may already exist.
    fs::create_directories(history() / "DIR_M1.csv" / "inside");
    r = storage.write_chart_cache_file("DIR", "1m", std::vector<Candle>{candle(1)});
    EXPECT_TRUE(r.error().starts_with("Failed to write file: ")) << r.error();
    // A failed write has to remove its own temporary file, or each retry would leave one more in
    // the folder.
    for (const auto& e : fs::directory_iterator(history())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

TEST_F(CandleFileTest, FilesFollowTheCurrentAccount) {
    ASSERT_TRUE(storage.chart_cache_io("S", "1d", {candle(1)}).has_value());
    // The same storage object is used throughout, so it has to look up the account on each call
    // and not keep the path from the first one.
    set_storage_account("mt5", "50123");
    EXPECT_FALSE(storage.read_chart_cache_file("S", "1d").has_value());
    ASSERT_TRUE(storage.chart_cache_io("S", "1d", {candle(2)}).has_value());
    EXPECT_TRUE(fs::exists(env.home() / "Documents/Zuzorir/cache/mt5/50123/History/S_D1.csv"));
    set_storage_account("zuzorir", "");
    // Back on the first account the file holds just its own row 1; the 2 written meanwhile went to
    // the other folder.
    EXPECT_EQ(times(*storage.read_chart_cache_file("S", "1d")), (std::vector<std::int64_t>{1}));
}

TEST_F(CandleFileTest, ConcurrentMergesLoseNoRows) {
    constexpr int kThreads = 8, kPerThread = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The times are distinct because i stays below 1000: thread 7 writes 7000 to 7039.
                // Each call reads, merges and writes the file, so two calls that overlapped
                // without a lock would drop one another's rows.
                ASSERT_TRUE(storage.chart_cache_io("C", "1m", {candle(t * 1000 + i)}).has_value());
            }
        });
    }
    for (auto& th : threads) th.join();
    auto all = storage.read_chart_cache_file("C", "1m");
    ASSERT_TRUE(all.has_value());
    // 8 threads with 40 rows each must leave 320.
    EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// The file reader finds where a range ends by bisecting the file, then reads
// back in blocks: rows that straddle blocks, CRLF ends and bad rows must read
// as the whole-text walk reads them.
TEST_F(CandleFileTest, FileTailReadsAgreeWithTheTextWalk) {
    // Row i has the time i * 10, up to 599990, with a CRLF before each 97th row. Each 1013th row
    // is junk, starting with i = 0, so there is no candle at time 0.
    std::string text;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 60'000; ++i) {
        if (i != 0) text += (i % 97 == 0) ? "\r\n" : "\n";
        if (i % 1013 == 0) text += "junk,row";
        else text += std::to_string(i * 10) + "," + std::to_string(rng() % 100000) + ".25,2,1,1.5,3";
    }
    const fs::path file = history() / "T_M1.csv";
    EnvScope::write_file(file, text);
    struct Case {
        std::int64_t from, to;
        std::uint64_t limit;
    };
    // The ranges aim at edges of the search. 300005 falls between two rows and gives nothing, -5
    // to 0 reaches just the junk first row, and 101300 is junk row 10130, so that range starts at
    // 101310. 700000 lies past the end of the file.
    const Case cases[] = {{0, INT64_MAX, 5000}, {0, INT64_MAX, 50'000}, {100'000, 400'000, 100'000},
                          {0, 599'990, 1}, {INT64_MIN, INT64_MAX, 1'000'000}, {700'000, 800'000, 10},
                          // Ranges that end early in the file: read from where they end.
                          {0, 5'000, 100}, {0, 10, 10}, {-5, 0, 3}, {INT64_MIN, -1, 10}, {250'000, 250'010, 5},
                          {300'005, 300'005, 1}, {101'300, 101'330, 10}, {0, 590'000, 200'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " limit " + std::to_string(c.limit));
        auto rows = load_candle_range(file, c.from, c.to, c.limit);
        ASSERT_TRUE(rows.has_value());
        // The text walk takes the whole text and is simple enough to serve as the reference; rows,
        // order and limit must all agree.
        EXPECT_EQ(*rows, parse_candle_tail(text, c.from, c.to, c.limit));
    }
    // The bad byte sits in the middle row, inside the range asked for, so the read must fail
    // instead of skipping that row.
    EnvScope::write_file(file, "1,1,1,1,1,1\n2,\xff,1,1,1,1\n3,1,1,1,1,1");
    auto bad = load_candle_range(file, 0, 10, 10);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Failed to read file: stream did not contain valid UTF-8");
    EXPECT_FALSE(load_candle_range(history() / "none.csv", 0, 10, 10).has_value());
}

// A merge of newer rows may append, but the file must end byte for byte as a
// whole rewrite of the merged rows would leave it, whatever happened before.
TEST_F(CandleFileTest, AppendedFilesEqualRewrittenOnes) {
    const fs::path file = history() / "A_M1.csv";
    fs::create_directories(history());
    // The steps share one file and run in order, so each starts from what the step before it left.
    // Moving one changes what the later ones test.
    struct Step {
        const char* what;
        std::function<void()> before;  // outside changes to the file
        std::vector<Candle> rows;
    };
    const Step steps[] = {
        {"first rows into a missing file", {}, {candle(300, 3), candle(100), candle(200, 2)}},
        {"newer rows", {}, {candle(400, 0.1), candle(500, 1e21)}},
        {"newer rows with a duplicate inside the block", {}, {candle(600, 1), candle(600, 2), candle(700, -0.0)}},
        {"rows that overlap", {}, {candle(650), candle(700, 9), candle(800)}},
        {"rows before the first", {}, {candle(50)}},
        {"newer rows after someone else added a header and CRLF",
         [&] {
             auto text = EnvScope::read_file(file);
             EnvScope::write_file(file, "time,open,high,low,close,volume\r\n" + text + "\r\n");
         },
         {candle(900)}},
        {"newer rows after the file was changed in place to the same length",
         [&] {
             auto text = EnvScope::read_file(file);
             // Swapping five characters for five keeps the file's length, so a size check alone
             // would miss the change. "9x0" is not a time, so the row of 900 must be gone after
             // the merge.
             text.replace(text.rfind("900,1"), 5, "9x0,1");
             EnvScope::write_file(file, text);
         },
         {candle(1000)}},
        {"newer rows after an empty write", [&] { ASSERT_TRUE(write_candle_file(file, {}).has_value()); },
         {candle(1100), candle(1200)}},
        {"newer rows after a full write",
         [&] {
             // A NaN row comes last before the append, and infinite values follow it, so special
             // values pass through both ways of writing.
             const std::vector<Candle> w{candle(5), candle(6, std::nan(""))};
             ASSERT_TRUE(write_candle_file(file, w).has_value());
         },
         {candle(7, INFINITY)}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Most steps have no outside change, and calling an empty std::function would throw.
        if (step.before) step.before();
        // The old rows are read after the outside change and before the merge. A missing file, as
        // in the first step, counts as no rows.
        auto old = read_candle_file(file);
        const std::string expected = format_candle_rows(merge_candles(old ? *old : std::vector<Candle>{}, step.rows));
        ASSERT_TRUE(merge_into_candle_file(file, step.rows).has_value());
        // Bytes are compared rather than rows, so a wrong newline at the seam or an untidied
        // header fails even though the rows would parse alike.
        EXPECT_EQ(EnvScope::read_file(file), expected);
    }
}

// Older rows merged into a long file this process wrote go in where their
// span is, the rest of the file carried over as it was; into a file another
// program wrote they are merged a block at a time: the file must end byte
// for byte as a whole rewrite of the merged rows would leave it, at either
// end, inside, over rows already there, and once someone else changed the
// file, whatever that file holds.
TEST_F(CandleFileTest, MergesIntoALongFileEqualRewrittenOnes) {
    const fs::path file = history() / "L_M1.csv";
    fs::create_directories(history());
    // Long enough that the span is found by bisecting the file; a gap of
    // missing minutes in the middle.
    std::vector<Candle> base;
    // Rows are 60 apart, and numbers 20000 to 20499 are left out, which leaves 39500. The prices
    // are steps of an eighth, which a double holds exactly.
    for (std::int64_t i = 0; i < 40'000; ++i)
        if (i < 20'000 || i >= 20'500) base.push_back(candle(1'000'000 + i * 60, 1.5 + static_cast<double>(i % 977) / 8));
    // Makes n rows 60 apart whose price rises by 1, so replaced rows differ from the base rows
    // around them.
    const auto minutes = [](std::int64_t from, int n, double v) {
        std::vector<Candle> out;
        for (int i = 0; i < n; ++i) out.push_back(candle(from + i * 60, v + i));
        return out;
    };
    // last is the time of base row 39999, 3399940. The steps place their rows relative to these
    // two ends.
    const std::int64_t first = 1'000'000, last = 1'000'000 + 39'999 * 60;
    struct Step {
        const char* what;
        std::function<void()> before;  // outside changes to the file
        std::vector<Candle> rows;
    };
    // Order matters here too. The first step adds 999400 to 999940, so the later "replacing the
    // first" aims at 999400, and the row at last + 120 exists because the step before it wrote it.
    // The row at 7000 * 60 + 30 falls halfway between two rows and replaces none. In the file out
    // of order, time 300 occurs twice and the incoming 6 beats both.
    const Step steps[] = {
        {"older rows before the first", {}, minutes(first - 600, 10, 7)},
        {"rows into the gap", {}, minutes(1'000'000 + 20'100 * 60, 50, 3)},
        {"rows over rows already there", {}, minutes(1'000'000 + 5'000 * 60, 300, 0.25)},
        {"one row replacing the first", {}, {candle(first - 600, 42)}},
        {"rows over the last and after it", {}, minutes(last - 120, 5, 9)},
        {"one row replacing the last", {}, {candle(last + 120, -0.0)}},
        {"rows between two rows, over none", {}, {candle(1'000'000 + 7'000 * 60 + 30, 1e21)}},
        {"rows spanning the whole file", {}, {candle(first - 6000, 1), candle(last + 6000, 2)}},
        {"rows before all others, over none", {}, {candle(1, 5)}},
        {"rows inside after someone else added a header and CRLF",
         [&] {
             // Header and CRLF ends change where each row starts, so positions remembered from
             // this process's own writes no longer hold.
             auto text = EnvScope::read_file(file);
             EnvScope::write_file(file, "time,open,high,low,close,volume\r\n" + text + "\r\n");
         },
         minutes(1'000'000 + 30'000 * 60, 20, 4)},
        {"rows inside after a full write", [&] { ASSERT_TRUE(write_candle_file(file, base).has_value()); },
         minutes(1'000'000 + 12'345 * 60, 3, 8)},
        {"rows inside a file another program wrote in its own number forms, with bad rows",
         [&] {
             // This text parses to good rows but is not in the form this code writes: a plus sign,
             // "2.50", "1e0" and CRLF ends. The merged file must have them in its own form, so
             // carrying the old bytes over unchanged would fail.
             std::string text;
             for (std::size_t i = 0; i < base.size(); ++i) {
                 // This puts a bad line ahead of rows 1, 5001 and so on, eight in all, which
                 // spreads them through the file. The merge has to drop them far from the rows it
                 // adds.
                 if (i % 5000 == 1) text += "  not,a,row\n";
                 text += std::to_string(base[i].time) + ",+" + std::to_string(base[i].open) + ",2.50,1e0,1.000,7\r\n";
             }
             EnvScope::write_file(file, text);
         },
         minutes(1'000'000 + 25'000 * 60, 40, 6)},
        {"rows into a file another program wrote out of order",
         [&] { EnvScope::write_file(file, "300,1,1,1,1,1\n100,2,2,2,2,2\n300,3,3,3,3,3\n200,4,4,4,4,4"); },
         {candle(250, 5), candle(300, 6)}},
        {"rows into a file that is not text",
         [&] { EnvScope::write_file(file, "100,1,1,1,1,1\n\xff\n200,2,2,2,2,2"); }, {candle(150, 5)}},
    };
    // Writing the base through the code under test makes this a file of its own, the state that
    // the first steps start from.
    ASSERT_TRUE(write_candle_file(file, base).has_value());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.before) step.before();
        // A file that does not read is replaced by the new rows.
        auto old = read_candle_file(file);
        // For the file that is not text the old rows count as none, so the expected content is the
        // single new row at 150, and the merge still has to succeed.
        const std::string expected = format_candle_rows(merge_candles(old ? *old : std::vector<Candle>{}, step.rows));
        ASSERT_TRUE(merge_into_candle_file(file, step.rows).has_value());
        // With about 39500 rows in most steps, this equality also covers the parts far from the
        // merged span, where a block carried over twice or cut short would show.
        EXPECT_EQ(EnvScope::read_file(file), expected);
    }
}

}  // namespace
}  // namespace zz::storage
