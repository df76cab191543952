// What a merge into a long candle file holds: rows merged into the middle of
// a file this process wrote cost the rows' own span, not the file. Bytes are
// counted at this binary's operator new / delete (it has no other test, so
// nothing else allocates meanwhile).
#include <gtest/gtest.h>

#include "storage/candle_cache.hpp"
#include "support/counted_heap.hpp"
#include "support/env_scope.hpp"

namespace zz::storage {
namespace {
namespace fs = std::filesystem;

// A back-test pages its history from the oldest on while the chart has
// cached the newest candles: every page merges into the file ahead of rows
// it already holds. Each such merge must hold about its own page, whatever
// the file's length, and leave the file as a whole rewrite would.
TEST(CandleFileHeld, MergesBeforeNewerRowsHoldTheirPageNotTheFile) {
    zz::testing::EnvScope env;
    const fs::path file = env.root() / "History" / "H_M1.csv";
    constexpr std::int64_t kMinute = 60'000, kT0 = 1'700'000'000'000;
    const auto page = [](std::int64_t from, int n) {
        std::vector<Candle> out;
        for (int i = 0; i < n; ++i) {
            const double p = 60'000.25 + static_cast<double>((from / kMinute + i) % 1009) / 4;
            out.push_back({from + i * kMinute, p, p + 12.5, p - 7.75, p + 1.25, 3.5});
        }
        return out;
    };
    // The chart's newest candles, cached first; then a long history before
    // them, page by page from the oldest.
    constexpr int kPage = 2'000, kPages = 60;
    const std::int64_t newest = kT0 + (kPages + 10) * kPage * kMinute;
    ASSERT_TRUE(merge_into_candle_file(file, page(newest, 500)).has_value());
    for (int k = 0; k < kPages - 1; ++k)
        ASSERT_TRUE(merge_into_candle_file(file, page(kT0 + k * kPage * kMinute, kPage)).has_value());
    const auto size = static_cast<std::int64_t>(fs::file_size(file));

    const auto last = page(kT0 + (kPages - 1) * kPage * kMinute, kPage);
    auto rows = read_candle_file(file);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    const std::string expected = format_candle_rows(merge_candles(std::move(*rows), last));
    const std::int64_t page_bytes = static_cast<std::int64_t>(format_candle_rows(last).size() + last.size() * sizeof(Candle));

    auto block = last;
    const std::int64_t before = zz::testing::heap::live();
    zz::testing::heap::reset_peak();
    ASSERT_TRUE(merge_into_candle_file(file, std::move(block)).has_value());
    const std::int64_t held = zz::testing::heap::peak() - before;
    // The page's rows and text a few times over, and the blocks the rest of
    // the file is carried over in, but nothing of the order of the file.
    EXPECT_LT(held, size / 4) << "a merge of a page of " << kPage << " rows into a file of " << size
                              << " bytes held " << held << " bytes at once (the page's rows and text: " << page_bytes
                              << ")";
    EXPECT_EQ(env.read_file(file), expected);
}

// A file this process did not write (the program was started again, or
// another one wrote it) is merged a block at a time: the same bound.
TEST(CandleFileHeld, MergesIntoAFileWrittenElsewhereHoldBlocksNotTheFile) {
    zz::testing::EnvScope env;
    const fs::path file = env.root() / "History" / "E_M1.csv";
    constexpr std::int64_t kMinute = 60'000, kT0 = 1'700'000'000'000;
    std::string text;
    for (int i = 0; i < 120'000; ++i) {
        if (i) text += "\r\n";
        text += std::to_string(kT0 + i * kMinute) + "," + std::to_string(60'000 + i % 1009) + ".5,60100,59900,60000.25,3";
    }
    env.write_file(file, text);
    const auto size = static_cast<std::int64_t>(text.size());
    std::vector<Candle> page;
    for (int i = 0; i < 500; ++i) page.push_back({kT0 + (50'000 + i) * kMinute, 1.5, 2.5, 0.5, 2, 9});
    auto rows = read_candle_file(file);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    const std::string expected = format_candle_rows(merge_candles(std::move(*rows), page));
    text = {};

    const std::int64_t before = zz::testing::heap::live();
    zz::testing::heap::reset_peak();
    ASSERT_TRUE(merge_into_candle_file(file, page).has_value());
    const std::int64_t held = zz::testing::heap::peak() - before;
    EXPECT_LT(held, size / 4) << "a merge of " << page.size() << " rows into a file of " << size << " bytes held "
                              << held << " bytes at once";
    EXPECT_EQ(env.read_file(file), expected);
}

}  // namespace
}  // namespace zz::storage
