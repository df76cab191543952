// A stated count far beyond the data must fail without a large reservation.
// This binary replaces the global allocator to watch the largest request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "records/binary.hpp"
#include "records/broker.hpp"
#include "records/history.hpp"
#include "records/tbc.hpp"
#include "records_test_util.hpp"

namespace {
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_count{0};
}

void* operator new(std::size_t n) {
    ++g_count;
    std::size_t prev = g_largest.load();
    while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace zz::records {
namespace {

struct Wide {
    std::uint64_t a = 0, b = 0, c = 0;
    std::string text;
};
BOOST_DESCRIBE_STRUCT(Wide, (), (a, b, c, text))

template <class T>
void expect_clean_failure(const std::vector<std::uint8_t>& input) {
    g_largest = 0;
    auto r = decode_record<T>(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "io error: unexpected end of file");
    EXPECT_LE(g_largest.load(), binary::kMaxReserveBytes + 64);
}

TEST(BinaryReserve, CountOfTwoToTheFortyFailsWithoutLargeReservation) {
    // 2^40 little-endian, then a few bytes of data.
    const auto count = test::bytes("00 00 00 00 00 01 00 00");
    auto with_tail = count;
    with_tail.insert(with_tail.end(), {1, 2, 3});
    expect_clean_failure<std::vector<std::uint64_t>>(count);
    expect_clean_failure<std::vector<std::uint8_t>>(with_tail);
    expect_clean_failure<std::vector<Wide>>(with_tail);
    expect_clean_failure<std::vector<std::vector<std::uint32_t>>>(with_tail);
    expect_clean_failure<std::map<std::uint64_t, std::string>>(with_tail);
}

TEST(BinaryReserve, RecordListsAndByteStringsInRecords) {
    // A million positions claimed, two present.
    auto list = test::bytes("40 42 0F 00 00 00 00 00");
    append_record(LivePosition{}, list);
    append_record(LivePosition{}, list);
    expect_clean_failure<std::vector<LivePosition>>(list);

    // A container whose key count is 2^40, followed by three bytes.
    auto tbc = test::bytes("54 42 43 53 01 02 03 04 04 00 00 00 00 00 00 00 00 01 00 00 01 02 03");
    expect_clean_failure<SecureTBCFile>(tbc);
}

TEST(BinaryEncode, OneAllocationOfTheExactSize) {
    HistoryUpdate u;
    u.closed_positions.resize(50);
    for (auto& p : u.closed_positions) p.comment = std::string(40, 'c');
    u.completed_orders.resize(30);
    g_count = 0;
    g_largest = 0;
    const auto out = encode_record(u);
    EXPECT_EQ(g_count.load(), 1u);
    EXPECT_EQ(out.capacity(), out.size());
    EXPECT_EQ(g_largest.load(), out.size());
    EXPECT_EQ(out.size(), 41u + 50 * (122 + 40) + 30 * 115);
}

TEST(BinaryReserve, LongListsStillGrowPastTheReservation) {
    // More than 1 MiB of elements arrives intact.
    std::vector<std::uint64_t> big(300'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = i * 3;
    auto r = decode_record<std::vector<std::uint64_t>>(encode_record(big));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, big);
}

}  // namespace
}  // namespace zz::records
