// Broker-protocol payloads: layouts, every variant's round trip, and faults.
#include "records/broker.hpp"

#include <gtest/gtest.h>

#include "records/binary.hpp"
#include "records/timestamp.hpp"
#include "records_test_util.hpp"
#include "sample_broker.hpp"

namespace zz::records {
namespace {

using test::bytes;
using test::hex;
namespace bm = binary_message;

// Folds success and failure into one string, so a fault test needs a single comparison. The data
// must start with the four-byte variant index, since it is read as a whole message.
std::string decode_error(const std::vector<std::uint8_t>& data) {
    auto r = decode_record<BinaryMessage>(data);
    return r ? std::string("ok") : r.error().message;
}

TEST(BrokerPayload, EveryVariantRoundTrips) {
    const auto messages = test::one_of_each_variant();
    // The samples must be in variant order, because the loop uses its counter as the expected
    // index.
    ASSERT_EQ(messages.size(), 28u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].index(), i);
        const auto d = encode_record(messages[i]);
        ASSERT_EQ(d.size(), binary::encoded_size(messages[i]));
        // The index is a four-byte little-endian number. It reaches 27 at most, so the low byte
        // holds it all and the next three are zero.
        EXPECT_EQ(d[0], i);
        EXPECT_EQ(hex({d.begin() + 1, d.begin() + 4}), "00 00 00");
        auto extra = d;
        // Stray bytes after the message must neither fail the decode nor end up in a field;
        // re-encoding to the clean bytes proves both.
        extra.insert(extra.end(), {0xAA, 0xBB});
        auto back = decode_record<BinaryMessage>(extra);
        ASSERT_TRUE(back) << i << ": " << back.error().message;
        EXPECT_EQ(back->index(), i);
        // Compared through the bytes, so NaN fields count as equal bit for bit.
        EXPECT_EQ(encode_record(*back), d) << i;
    }
}

// Fixed bytes catch what a round trip cannot, such as encoder and decoder swapping the same two
// fields. Texts and lists start with an eight-byte count, optional values with a one-byte tag.
TEST(BrokerPayload, ClientMessageLayouts) {
    struct Case {
        const char* name;
        BinaryMessage message;
        std::string expected;
    };
    // Subscribing to "AB" gives index 2, list count 1, text length 2, then 41 42. In the placed
    // order, 1.0 ends in F0 3F, the following 00 marks an absent value, and 01 introduces 2.0,
    // which ends in 40.
    const Case cases[] = {
        {"symbol config request", bm::SymbolConfigRequest{}, "13 00 00 00"},
        {"heartbeat", bm::Heartbeat{0x0102030405060708ull},
         "05 00 00 00 08 07 06 05 04 03 02 01"},
        {"subscribe", bm::Subscribe{{"AB"}},
         "02 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 41 42"},
        {"login", bm::Login{7, "u", ""},
         "00 00 00 00 07 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 75 "
         "00 00 00 00 00 00 00 00"},
        {"cancel", bm::TcpCancelOrder{{5}, "c"},
         "15 00 00 00 01 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 "
         "01 00 00 00 00 00 00 00 63"},
        {"request history", bm::RequestHistory{1, 2},
         "19 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"},
        {"place order", bm::TcpPlaceOrder{"", "", "", 1.0, std::nullopt, 2.0, std::nullopt, ""},
         "14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 F0 3F 00 01 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 00 00"},
        {"modify", bm::TcpModifyOrder{3, std::nullopt, "", "", std::nullopt, std::nullopt,
                                      std::nullopt, 1.0},
         "17 00 00 00 01 03 00 00 00 00 00 00 00 "           // order_id present
         "00 "                                                // position_id absent
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // symbol, action
         "00 00 00 "                                          // price, field_6, stop_loss
         "01 00 00 00 00 00 00 F0 3F"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(encode_record(c.message)), c.expected) << c.name;
}

TEST(BrokerPayload, RecordLayouts) {
    EXPECT_EQ(encode_record(LivePosition{}).size(), 144u);
    // The terms follow the field order: the first three put the order type at byte 24 and the next
    // four put the status at byte 43, the offsets that the fault test overwrites.
    EXPECT_EQ(encode_record(PendingOrder{}).size(), 8u + 8 + 8 + 4 + 4 + 8 + 3 + 4 + 8 + 1 + 8);
    EXPECT_EQ(encode_record(DepthLevel{}).size(), 16u);
    EXPECT_EQ(encode_record(ChartBar{}).size(), 48u);
    // An empty ClosedPosition takes 122 bytes. Each text sent as an index trades an eight-byte
    // length for four bytes, giving 114 here and 103 for the order, where three texts are
    // replaced.
    EXPECT_EQ(encode_record(TcpClosedPosition{}).size(), 122u - 16 + 8);  // two texts -> indexes
    EXPECT_EQ(encode_record(TcpCompletedOrder{}).size(), 115u - 24 + 12);

    // Positions absent: the text, 8 bytes, then one 00 byte in place of the list.
    PositionBroadcastMessage pb;
    pb.update_type = "u";
    auto absent = encode_record(pb);
    EXPECT_EQ(hex({absent.begin(), absent.begin() + 18}),
              "01 00 00 00 00 00 00 00 75 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(absent.size(), 9u + 8 + 1 + 1 + 32);
    pb.positions = std::vector<LivePosition>{};
    auto empty = encode_record(pb);
    // An empty list stays distinct from an absent one: tag 01 and an eight-byte zero count, where
    // absence is a single 00.
    EXPECT_EQ(hex({empty.begin() + 17, empty.begin() + 26}), "01 00 00 00 00 00 00 00 00");

    // CalcMode travels as its position, not its code.
    SymbolConfig c;
    c.calc_mode = CalcMode::ServCollateral;
    auto sc = encode_record(c);
    // Texts 4 x 8, isin tag, 3 x 8, contract 8, digits 4, ticks 16, levels 8, volumes 32, modes 4.
    const std::size_t calc_at = 32 + 1 + 24 + 8 + 4 + 16 + 8 + 32 + 4;
    // The offset sums to 129. ServCollateral is the last of 13 positions, so its index is 12, or
    // 0C.
    EXPECT_EQ(hex({sc.begin() + calc_at, sc.begin() + calc_at + 4}), "0C 00 00 00");
    EXPECT_EQ(sc.size(), calc_at + 4 + 11 * 8 + 1 + 16 + 1 + 16 + 1);
    auto back = decode_record<SymbolConfig>(encode_record(test::sample_symbol_config()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, test::sample_symbol_config());
}

TEST(BrokerPayload, Faults) {
    auto with_index = [](std::uint8_t index, std::vector<std::uint8_t> rest) {
        std::vector<std::uint8_t> d{index, 0, 0, 0};
        d.insert(d.end(), rest.begin(), rest.end());
        return d;
    };
    const std::string eof = "io error: unexpected end of file";
    EXPECT_EQ(decode_error(bytes("13 00 00")), eof);
    // 1C is 28, one past the last valid index, so this tests the exact boundary.
    EXPECT_EQ(decode_error(bytes("1C 00 00 00")),
              "invalid value: integer `28`, expected variant index 0 <= i < 28");
    EXPECT_EQ(decode_error(bytes("FF FF FF FF")),
              "invalid value: integer `4294967295`, expected variant index 0 <= i < 28");
    EXPECT_EQ(decode_error(bytes("13 00 00 00 FF FF")), "ok");
    EXPECT_EQ(decode_error(with_index(24, {2})),
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
    // A heartbeat needs eight payload bytes and gets seven.
    EXPECT_EQ(decode_error(with_index(5, {1, 2, 3, 4, 5, 6, 7})), eof);

    // PositionChangeEvent index 3, in a position broadcast with no positions.
    PositionBroadcastMessage pb;
    pb.change = position_change_event::Record0{};
    auto d = encode_record(BinaryMessage(bm::PositionBroadcast{pb}));
    // Byte 22 is the low byte of the change's index. Before it come the message index, the empty
    // text's length, an eight-byte number, the tag of the absent list and the tag of the present
    // change.
    d[4 + 8 + 8 + 1 + 1] = 3;
    EXPECT_EQ(decode_error(d), "invalid value: integer `3`, expected variant index 0 <= i < 3");

    // TradeSide 2 inside a position: ids 16, empty symbol 8.
    auto pos = encode_record(LivePosition{});
    pos[24] = 2;
    auto rp = decode_record<LivePosition>(pos);
    ASSERT_FALSE(rp);
    EXPECT_EQ(rp.error().message, "invalid value: integer `2`, expected variant index 0 <= i < 2");

    auto ord = encode_record(PendingOrder{});
    ord[24] = 3;  // order_type
    auto ro = decode_record<PendingOrder>(ord);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().message, "invalid value: integer `3`, expected variant index 0 <= i < 3");
    // The order is encoded afresh because the bad order type at byte 24 would fail before the
    // status was reached.
    ord = encode_record(PendingOrder{});
    ord[24 + 4 + 4 + 8 + 3] = 5;  // status
    ro = decode_record<PendingOrder>(ord);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().message, "invalid value: integer `5`, expected variant index 0 <= i < 5");

    SymbolConfig c;
    auto sc = encode_record(c);
    // This is offset 129 again, the CalcMode index from the layout test, set one past its last
    // position.
    sc[32 + 1 + 24 + 8 + 4 + 16 + 8 + 32 + 4] = 13;
    auto rs = decode_record<SymbolConfig>(sc);
    ASSERT_FALSE(rs);
    EXPECT_EQ(rs.error().message,
              "invalid value: integer `13`, expected variant index 0 <= i < 13");

    auto ch = encode_record(PositionChange{});
    ch[8 + 8] = 3;  // ChangeKind
    auto rc = decode_record<PositionChange>(ch);
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error().message, "invalid value: integer `3`, expected variant index 0 <= i < 3");

    // A list claiming a million positions whose data ends after two.
    std::vector<std::uint8_t> list = bytes("0F 00 00 00 40 42 0F 00 00 00 00 00");
    // The count bytes 40 42 0F are 1,000,000 in little-endian order. Both appended entries are
    // complete, so the data is well formed up to the point where it stops.
    for (int i = 0; i < 2; ++i) {
        append_record(PositionChange{"x", 1, ChangeKind::Record0, 1, test::sample_position(1), 2},
                      list);
    }
    EXPECT_EQ(decode_error(list), eof);
}

// Values of ten or more digits are brought to 13, and surplus digits are cut, not rounded. An
// 11-digit value is multiplied by 100, while the 20-digit maximum is divided by ten million and
// drops its remainder of .955.
TEST(TimestampScaling, ByDigitCount) {
    struct Case {
        std::uint64_t in, out;
    };
    const Case cases[] = {
        {0, 0},
        {999'999'999, 999'999'999},                          // 9 digits: too short, unchanged
        {1'700'000'000, 1'700'000'000'000},                  // seconds
        {17'000'000'001, 1'700'000'000'100},                 // 11 digits
        {170'000'000'001, 1'700'000'000'010},                // 12 digits
        {1'700'000'000'123, 1'700'000'000'123},              // milliseconds
        {17'000'000'001'234, 1'700'000'000'123},             // 14 digits
        {1'700'000'000'123'456, 1'700'000'000'123},          // microseconds
        {1'700'000'000'123'456'789, 1'700'000'000'123},      // nanoseconds
        {18'446'744'073'709'551'615ull, 1'844'674'407'370},  // 20 digits
    };
    for (const auto& c : cases) EXPECT_EQ(timestamp_to_ms(c.in), c.out) << c.in;
    static_assert(timestamp_to_ms(1'700'000'000) == 1'700'000'000'000);
}

}  // namespace
}  // namespace zz::records
