// The compact position record of the positions batch.
#include "account/protocol/position_record.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "wire_bytes.hpp"

namespace zz::protocol {
namespace {

using test::Bytes;
using test::hex;

// Base record for the tests, which copy it and change what they need. take_profit and comment stay
// unset, so the golden bytes hold 0.0 for the first and a zero length byte for the second. The
// negative values show that signs survive encoding.
PositionRecord sample() {
    PositionRecord p;
    p.position_id = "7";
    p.symbol = "BTC";
    p.side = 1;
    p.volume = 0.5;
    p.entry_price = 100;
    p.opened_at = 1'700'000'000'000;
    p.provider = "vizovud";
    p.unrealized_pnl = -1.5;
    p.current_price = 99;
    p.stop_loss = 90;
    p.margin = 10;
    p.swap = -0.25;
    p.commission = 0.125;
    return p;
}

TEST(PositionRecord, GoldenRecord) {
    const auto bytes = encode_position_record(sample());
    Bytes expected;
    expected.u8(2).u8(1).u8('7').u8(3).u8('B').u8('T').u8('C').u8(1).f64(0.5).f64(100).u64(1'700'000'000'000);
    expected.u8(7);
    for (char c : std::string("vizovud")) expected.u8(static_cast<std::uint8_t>(c));
    expected.f64(-1.5).f64(99).f64(90).f64(0).f64(10).f64(-0.25).f64(0.125).u8(0);
    // 86 bytes do not depend on the texts: the lead byte, four length bytes, the side byte and ten
    // values of eight bytes, 1 + 4 + 1 + 80. The id, symbol and provider add 1, 3 and 7.
    EXPECT_EQ(bytes.size(), 86u + 1 + 3 + 7);
    EXPECT_EQ(hex(bytes), hex(expected.v));
}

TEST(PositionRecord, TextsAreCutAt255BytesOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::optional<std::string> comment;
        // Bytes of comment expected in the record. It is also the value of the one-byte length
        // prefix, so it cannot exceed 255.
        std::size_t written;
    };
    const std::string two_byte = "\xC3\xA9";  // é
    const Case cases[] = {
        {"ascii of 300 bytes", std::string(300, 'c'), 255},
        {"exactly 255", std::string(255, 'c'), 255},
        // 254 ASCII bytes, then é would end at byte 256: the cut falls before it.
        {"split character", std::string(254, 'c') + two_byte + "zz", 254},
        {"absent", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto p = sample();
        p.comment = c.comment;
        const auto bytes = encode_position_record(p);
        ASSERT_EQ(bytes.size(), 86u + 1 + 3 + 7 + c.written) << c.name;
        // The comment is the last field and its length byte comes right before it, so both are
        // found by counting back from the end. With nothing written, the length byte is the last
        // byte.
        EXPECT_EQ(bytes[bytes.size() - c.written - 1], c.written) << c.name;
        EXPECT_EQ(std::string(bytes.end() - c.written, bytes.end()), c.comment.value_or("").substr(0, c.written))
            << c.name;
    }
}

TEST(PositionRecord, Utf8PrefixNeverSplitsASequence) {
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xAC escape. The euro sign takes bytes 1 to 3, so limits 2 and 3 fall inside it and give
    // back only "a", while limit 4 takes it whole.
    const std::string s = "a\xE2\x82\xAC" "b";  // a € b
    EXPECT_EQ(utf8_prefix(s, 1), "a");
    EXPECT_EQ(utf8_prefix(s, 2), "a");
    EXPECT_EQ(utf8_prefix(s, 3), "a");
    EXPECT_EQ(utf8_prefix(s, 4), "a\xE2\x82\xAC");
    EXPECT_EQ(utf8_prefix(s, 10), s);
}

TEST(PositionRecord, LongSideAndNoLevels) {
    auto p = sample();
    p.side = 0;
    p.stop_loss.reset();
    const auto bytes = encode_position_record(p);
    // Index 7 is the side byte, after the lead byte, the id with its length and the symbol with
    // its length.
    EXPECT_EQ(bytes[1 + 1 + 1 + 1 + 3], 0);
    // stop loss and take profit sit after pnl and price, behind the provider.
    const std::size_t sl = 1 + 2 + 4 + 1 + 24 + 8 + 16;
    // Starts non-zero so that the check below cannot pass on the initial value.
    double v = 1;
    std::memcpy(&v, bytes.data() + sl, 8);
    EXPECT_EQ(v, 0.0);
    std::memcpy(&v, bytes.data() + sl + 8, 8);
    EXPECT_EQ(v, 0.0);
}

// The store's record keeps every field the link carries; what it does not
// carry stays at its zero value.
TEST(PositionRecord, ConvertsToTheStoreRecord) {
    struct Case {
        const char* name;
        PositionRecord in;
        records::OpenPosition want;
    };
    // The two optional fields that sample() leaves unset are filled here, so the first case covers
    // them as well.
    PositionRecord full = sample();
    full.take_profit = 120;
    full.comment = "hedge";
    const Case cases[] = {
        {"every field",
         full,
         {.position_id = "7", .symbol = "BTC", .provider = "vizovud", .side = 1, .volume = 0.5,
          .entry_price = 100, .current_price = 99, .unrealized_pnl = -1.5, .realized_pnl = 0,
          .margin = 10, .swap = -0.25, .commission = 0.125, .opened_at = 1'700'000'000'000,
          .stop_loss = 90, .take_profit = 120, .comment = "hedge"}},
        {"long, levels and comment absent", {.position_id = "8", .symbol = "ETH", .side = 0, .volume = 2},
         {.position_id = "8", .symbol = "ETH", .side = 0, .volume = 2}},
        {"any non-zero side is short", {.position_id = "10", .side = 7, .volume = 1},
         {.position_id = "10", .side = 1, .volume = 1}},
        {"zero volume passes through for the store to close", {.position_id = "9", .volume = 0},
         {.position_id = "9", .volume = 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_open_position(c.in), c.want);
    }
    // The list must keep the input order: the second element is compared with the second case.
    auto list = to_open_positions({full, cases[1].in});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], cases[1].want);
}

}  // namespace
}  // namespace zz::protocol
