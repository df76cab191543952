// Trade-history records: exact sizes and layouts, NaN versus absent, faults.
#include "records/history.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "records/binary.hpp"
#include "records_test_util.hpp"

namespace zz::records {
namespace {

using test::bytes;
using test::hex;

// Fills each part that the round trip must keep exactly: negative amounts, both optional prices
// and text outside ASCII.
ClosedPosition sample_closed() {
    ClosedPosition p;
    p.position_id = 1001;
    p.deal_id = 2002;
    p.account_number = 3003;
    p.symbol = "EURUSD";
    p.side = "Long";
    p.volume = 0.5;
    p.entry_price = 1.0850;
    p.exit_price = 1.0900;
    p.realized_pnl = 250;
    p.commission = -3.5;
    p.swap = -0.25;
    p.stop_loss = 1.08;
    // A NaN with chosen payload bits, so the test can tell whether the exact bits survive and not
    // just that the value is still a NaN.
    p.take_profit = std::bit_cast<double>(0x7FF8000000000042ull);
    p.opened_at = 1'700'000'000'000;
    p.closed_at = 1'700'000'360'000;
    p.close_reason = "TakeProfit";
    // The first character takes three UTF-8 bytes, so the encoded length must count bytes. The
    // space also ends the last hex escape; without it the "d" would be read as another hex digit.
    p.comment = "\xE2\x9C\x93 done";
    return p;
}

// The stop loss is left unset on purpose, because the round-trip test checks that it comes back
// absent. No field is NaN, so two copies compare equal with ==.
CompletedOrder sample_order() {
    CompletedOrder o;
    o.order_id = 77;
    o.account_number = 3003;
    o.symbol = "XAUUSD";
    o.order_type = "Limit";
    o.side = "Short";
    o.volume = 1;
    o.price = 2000.5;
    o.take_profit = 1990;
    o.status = "Filled";
    o.filled_volume = 1;
    o.average_fill_price = 2000.25;
    o.commission = -7;
    o.created_at = 1;
    o.completed_at = 2;
    o.comment = "c";
    return o;
}

TEST(HistoryBinary, SizesOfEmptyAndFullRecords) {
    ClosedPosition p;
    // 122 is 24 for three ids, 32 for four text lengths, 48 for six floats, 2 for the optional
    // tags and 16 for two times.
    EXPECT_EQ(encode_record(p).size(), 122u);
    p.stop_loss = 1;
    p.take_profit = 2;
    // A present value adds its eight bytes after a tag that was already counted, so two of them
    // add 16.
    EXPECT_EQ(encode_record(p).size(), 138u);
    p.symbol = "ab";
    p.side = "c";
    p.close_reason = "def";
    p.comment = "ghij";
    EXPECT_EQ(encode_record(p).size(), 138u + 10);

    CompletedOrder o;
    EXPECT_EQ(encode_record(o).size(), 115u);
    o.price = 1;
    EXPECT_EQ(encode_record(o).size(), 123u);
    o.stop_loss = 1;
    o.take_profit = 1;
    EXPECT_EQ(encode_record(o).size(), 139u);

    HistoryUpdate u;
    // 41 is five eight-byte numbers, two of them the counts of the empty lists, plus one byte for
    // the flag.
    EXPECT_EQ(encode_record(u).size(), 41u);
    u.closed_positions = {ClosedPosition{}};
    u.completed_orders = {CompletedOrder{}, CompletedOrder{}};
    EXPECT_EQ(encode_record(u).size(), 41u + 122 + 2 * 115);
}

// Gives neighbouring fields different values where it can, so that a swapped order shows up in the
// bytes.
TEST(HistoryBinary, ExactLayouts) {
    ClosedPosition p;
    p.position_id = 1;
    p.deal_id = 2;
    p.account_number = 3;
    p.symbol = "A";
    p.volume = 1.0;
    p.stop_loss = 2.0;
    p.opened_at = 4;
    p.closed_at = 5;
    p.comment = "z";
    const char* expected =
        "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 "  // ids
        "01 00 00 00 00 00 00 00 41 "                                                // symbol
        "00 00 00 00 00 00 00 00 "                                                   // side
        "00 00 00 00 00 00 F0 3F "                                                   // volume
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // five more floats
        "01 00 00 00 00 00 00 00 40 00 "                    // stop_loss, take_profit
        "04 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 "  // times
        "00 00 00 00 00 00 00 00 "                          // close_reason
        "01 00 00 00 00 00 00 00 7A";                       // comment
    EXPECT_EQ(hex(encode_record(p)), expected);

    HistoryUpdate u;
    u.account_number = 9;
    u.total_count = 10;
    u.timestamp = 11;
    u.should_clear = true;
    EXPECT_EQ(hex(encode_record(u)),
              "09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "0A 00 00 00 00 00 00 00 0B 00 00 00 00 00 00 00 01");
}

TEST(HistoryBinary, RoundTripsKeepNaNAndAbsence) {
    HistoryUpdate u;
    u.account_number = 3003;
    u.closed_positions = {sample_closed(), ClosedPosition{}};
    u.completed_orders = {sample_order()};
    u.total_count = 3;
    u.timestamp = 1'700'000'400'000;
    u.should_clear = true;
    const auto d = encode_record(u);
    auto back = decode_record<HistoryUpdate>(d);
    ASSERT_TRUE(back) << back.error().message;
    // Bytes are compared here because the sample contains a NaN, which is never equal to itself
    // under ==.
    EXPECT_EQ(encode_record(*back), d);
    const auto& tp = back->closed_positions[0].take_profit;
    ASSERT_TRUE(tp);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*tp), 0x7FF8000000000042ull);
    EXPECT_FALSE(back->closed_positions[1].stop_loss);
    EXPECT_FALSE(back->completed_orders[0].stop_loss);
    EXPECT_EQ(back->completed_orders[0], sample_order());

    // NaN is the tag 1 and its bits; absent is the tag 0.
    ClosedPosition nan_sl;
    nan_sl.stop_loss = std::nan("");
    const auto with_nan = encode_record(nan_sl);
    const auto absent = encode_record(ClosedPosition{});
    EXPECT_EQ(with_nan.size(), absent.size() + 8);
    // Offset 88 is the stop loss tag: 24 for the ids, 8 each for the empty symbol and side, and 48
    // for the six floats.
    const std::size_t tag_at = 24 + 8 + 8 + 48;
    EXPECT_EQ(with_nan[tag_at], 1);
    EXPECT_EQ(absent[tag_at], 0);

    for (const auto& rec : {sample_closed(), ClosedPosition{}}) {
        auto extra = encode_record(rec);
        // One stray byte after the record must be ignored, as it is for whole messages.
        extra.push_back(0x99);
        auto r = decode_record<ClosedPosition>(extra);
        ASSERT_TRUE(r);
        EXPECT_EQ(encode_record(*r), encode_record(rec));
    }
}

TEST(HistoryBinary, Faults) {
    // A CompletedOrder's price tag sits after ids (16), three empty texts (24) and volume (8).
    auto order = encode_record(CompletedOrder{});
    order[48] = 2;
    auto r = decode_record<CompletedOrder>(order);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tag for enum is not valid, found 2");

    auto pos = encode_record(sample_closed());
    // Byte 32 follows the ids and the symbol's length. C3 opens a two-byte sequence and needs a
    // continuation byte from 80 to BF, but "U" is 55.
    pos[24 + 8] = 0xC3;  // first byte of the symbol: C3 followed by 'U' is no sequence
    auto r2 = decode_record<ClosedPosition>(pos);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message,
              "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");

    const auto full = encode_record(sample_closed());
    // Each length is shorter than the record, so each cut must fail with an io error. Stepping by
    // 13 places the cuts in different fields, starting with empty input.
    for (std::size_t len = 0; len < full.size(); len += 13) {
        auto cut = decode_record<ClosedPosition>(
            std::span<const std::uint8_t>(full.data(), len));
        ASSERT_FALSE(cut) << len;
        EXPECT_TRUE(cut.error().message.starts_with("io error: ")) << len;
    }

    auto upd = encode_record(HistoryUpdate{});
    // The flag is the last byte of the encoding, so back() reaches it without working out an
    // offset.
    upd.back() = 5;
    auto r3 = decode_record<HistoryUpdate>(upd);
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().message, "invalid u8 while decoding bool, expected 0 or 1, found 5");
}

}  // namespace
}  // namespace zz::records
