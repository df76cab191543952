// Frames of the broker protocol: the exact bytes of every variant, the length
// bounds, and cutting a byte stream into messages.
#include "account/protocol/frame.hpp"

#include <gtest/gtest.h>

#include "wire_bytes.hpp"

namespace zz::protocol {
namespace {

namespace bm = records::binary_message;
using test::Bytes;
using test::hex;

// Compares encoder and decoder with bytes written out by hand for each message variant, then feeds
// frames to the stream decoder whole, cut short and byte by byte. The sample records here come in
// pairs, a value and its expected bytes, and the table of golden frames combines them into
// payloads. A frame is a big-endian length followed by a payload that starts with a little-endian
// variant index. Because both directions are checked against the same hand-made bytes, a mistake
// shared by encoder and decoder still shows. The final test covers the scaling of broker
// timestamps by their size.
records::LivePosition position() {
    records::LivePosition p;
    p.position_id = 7;
    p.field_2 = 8;
    p.symbol = "EU";
    p.side = records::TradeSide::Short;
    p.volume = 0.5;
    p.entry_price = 1.25;
    p.current_price = 1.5;
    p.unrealized_pnl = -2;
    p.commission = 0.25;
    p.swap = 3;
    p.field_11 = 4;
    p.field_12 = "a";
    p.field_14 = "c";
    p.stop_loss = 1.0;
    p.field_18 = 9;
    p.opened_at = 1'700'000'000'000;
    p.field_20 = 10;
    p.field_21 = 11;
    p.field_22 = 12;
    return p;
}

// Must follow position() field by field. Text is a 64-bit length and its bytes, an enum is a
// 32-bit index (Short is 1), and an optional is a tag byte followed by the value if there is one.
// Fields that position() leaves unset still take their place, as the empty text between "a" and
// "c" does.
Bytes position_bytes() {
    Bytes b;
    b.u64(7).u64(8).text("EU").u32(1).f64(0.5).f64(1.25).f64(1.5).f64(-2).f64(0.25).f64(3).f64(4);
    b.text("a").text("").text("c").opt_f64(1.0).none().none().some().i64(9);
    b.u64(1'700'000'000'000).i64(10).f64(11).f64(12);
    return b;
}

// Leaves the second field and two optionals unset, so the bytes also cover zero and absent values.
records::PendingOrder order() {
    records::PendingOrder o;
    o.order_id = 5;
    o.symbol = "XAU";
    o.order_type = records::PendingOrderType::Stop;
    o.side = records::TradeSide::Short;
    o.quantity = 2;
    o.price = 1999.5;
    o.status = records::PendingOrderStatus::Expired;
    o.timestamp = 42;
    o.expiry = 43;
    o.field_13 = "gtc";
    return o;
}

Bytes order_bytes() {
    Bytes b;
    // The enum indexes are Stop 1, Short 1 and Expired 4. A change in the order of the enumerators
    // would alter the wire format and fail here.
    b.u64(5).u64(0).text("XAU").u32(1).u32(1).f64(2).opt_f64(1999.5).none().none().u32(4).u64(42);
    b.opt_u64(43).text("gtc");
    return b;
}

records::SymbolConfig symbol_config() {
    records::SymbolConfig c;
    c.symbol = "EURUSD";
    c.symbol_type = "forex";
    c.isin = "X1";
    c.base_asset = "EUR";
    c.contract_size = 100000;
    c.digits = 5;
    c.stops_level = -1;
    c.trade_mode = 4;
    c.calc_mode = records::CalcMode::ExchStocks;
    c.swap_rollover_3days = 3;
    c.commission_percent = 0.5;
    // Day "1" has two session lists, the first with one range and the second empty, so both forms
    // appear in the bytes.
    c.sessions = std::map<std::string, records::DaySessions>{{"1", {{{"00:00", "24:00"}}, {}}}};
    return c;
}

Bytes symbol_config_bytes() {
    Bytes b;
    b.text("EURUSD").text("forex").text("").text("").some().text("X1").text("EUR").text("").text("");
    // Marks where the run of fixed-size fields begins, after the last of the leading texts.
    const std::size_t block_start = b.v.size();
    b.f64(100000).u32(5).f64(0).f64(0).i32(-1).i32(0).f64(0).f64(0).f64(0).f64(0);
    b.u8(4).u8(0).u8(0).u8(0).u32(6);  // ExchStocks is the seventh mode
    for (int i = 0; i < 11; ++i) b.f64(0);
    b.u8(0).f64(0).f64(0).u8(3).f64(0).f64(0.5);
    // Checks the hand-written bytes themselves, not the encoder. The sum is 68 bytes up to the
    // modes, 8 for the modes, 88 for the eleven zeros and 34 for the rest, 198 in all. A field
    // forgotten in the helper is then reported here and not as a puzzling difference in the frame.
    EXPECT_EQ(b.v.size() - block_start, 198u);
    // A map is an optional tag, a count and then key and value. Here it is one day, one range of
    // two texts, and a zero count for the empty second list.
    b.some().u64(1).text("1").u64(1).text("00:00").text("24:00").u64(0);
    return b;
}

// The payload leaves out the length prefix, so the same bytes serve the payload checks directly
// and the frame check through frame(). The name is used for tracing failures.
struct Golden {
    const char* name;
    BinaryMessage message;
    Bytes payload;
};

// The entries must stand in the order of the variant's alternatives, since the test compares each
// position in this list with the message's index. A new message type belongs at its own index with
// its bytes beside it.
std::vector<Golden> golden_frames() {
    records::PositionBroadcastMessage pb;
    pb.update_type = "position_update";
    pb.field_2 = 1;
    pb.positions = std::vector<records::LivePosition>{position()};
    // Removed is the third alternative, so it goes out as index 2 followed by its three numbers
    // and the text.
    pb.change = records::position_change_event::Removed{1, 2, 3, "x"};
    pb.field_5 = 2;
    // A negative value shows that this field is written as signed 64-bit.
    pb.field_7 = -1;
    records::OrderBroadcastMessage ob;
    ob.update_type = "order_update";
    // No position list or second field is set, so the payload has a zero and an absent tag before
    // the change, which is index 1 followed by the whole order.
    ob.change = records::order_change_event::Record1{order()};
    ob.field_6 = 6;
    records::HistoryBatchMessage hb;
    hb.account_number = 42;
    records::TcpClosedPosition cp;
    cp.position_id = 1;
    cp.symbol = "S";
    cp.side = records::TradeSide::Short;
    cp.close_reason = records::CloseReason::Reason4;
    cp.closed_at = 9;
    records::TcpCompletedOrder co;
    co.order_id = 2;
    co.order_type = records::TcpOrderType::StopLimit;
    co.status = records::TcpOrderStatus::Rejected;
    co.price = 1.5;
    co.comment = "c";
    // One entry in each list, so each is written as a count of 1 and the record. Unset fields
    // inside the records appear as zeros, empty texts and absent tags.
    hb.closed_positions = {cp};
    hb.completed_orders = {co};
    hb.total_count = 3;
    hb.timestamp = 4;
    hb.should_clear = true;

    std::vector<Golden> g;
    g.push_back({"Login", bm::Login{123, "pw", "prov"}, Bytes().u32(0).u64(123).text("pw").text("prov")});
    // The last value is negative to show that it travels as a signed 32-bit number, unlike the
    // unsigned 100 before the timestamp.
    g.push_back({"AuthSuccess", bm::AuthSuccess{9, "N", "demo", "USD", "Srv", 100, 1'700'000'000, -120},
                 Bytes().u32(1).u64(9).text("N").text("demo").text("USD").text("Srv").u32(100).u64(1'700'000'000).i32(-120)});
    g.push_back({"Subscribe", bm::Subscribe{{"A", "BC"}}, Bytes().u32(2).u64(2).text("A").text("BC")});
    // An empty list is just its count of zero, with nothing after it.
    g.push_back({"Unsubscribe", bm::Unsubscribe{{}}, Bytes().u32(3).u64(0)});
    g.push_back({"SymbolListNotice", bm::Message4{{"x"}, 5}, Bytes().u32(4).u64(1).text("x").u64(5)});
    g.push_back({"Ping", bm::Heartbeat{1}, Bytes().u32(5).u64(1)});
    g.push_back({"Pong", bm::HeartbeatAnswer{2}, Bytes().u32(6).u64(2)});
    g.push_back({"Quote", bm::Quote{"EURUSD", 1.1, 1.2, 1'700'000'000'000},
                 Bytes().u32(7).text("EURUSD").f64(1.1).f64(1.2).u64(1'700'000'000'000)});
    g.push_back({"SymbolNotice", bm::Message8{"a", 1, 2, "b", 3},
                 Bytes().u32(8).text("a").f64(1).f64(2).text("b").f64(3)});
    // Each side has its own count, one level and then two, so swapped sides or a shared count
    // would be noticed.
    g.push_back({"Depth", bm::Depth{"S", {{1.5, 2}}, {{1.75, 3}, {2, 4}}, 5},
                 Bytes().u32(9).text("S").u64(1).f64(1.5).f64(2).u64(2).f64(1.75).f64(3).f64(2).f64(4).u64(5)});
    g.push_back({"DailyStats", bm::TickerBatch{{{"S", 1.5, 2, 0.5}}},
                 Bytes().u32(10).u64(1).text("S").f64(1.5).f64(2).f64(0.5)});
    g.push_back({"PositionBroadcast", bm::PositionBroadcast{pb},
                 Bytes().u32(11).text("position_update").u64(1).some().u64(1).append(position_bytes())
                     .some().u32(2).u64(1).u64(2).u64(3).text("x").u64(2).u64(0).i64(-1).i64(0)});
    g.push_back({"AccountBalanceBroadcast",
                 bm::AccountBalanceBroadcast{{"t", 1, 1000, 2, 10, 990, 0.5, 0.25, "USD", 1'700'000'000'000, true}},
                 Bytes().u32(12).text("t").u64(1).f64(1000).u64(2).f64(10).f64(990).f64(0.5).f64(0.25)
                     .text("USD").u64(1'700'000'000'000).b(true)});
    g.push_back({"OrderBroadcast", bm::OrderBroadcast{ob},
                 Bytes().u32(13).text("order_update").u64(0).none().some().u32(1).append(order_bytes())
                     .u64(0).u64(6)});
    g.push_back({"TradeHistory", bm::HistoryBatch{hb},
                 Bytes().u32(14).u64(42)
                     .u64(1).u64(1).u64(0).u64(0).text("S").u32(1).f64(0).f64(0).f64(0).f64(0).f64(0).f64(0)
                     .none().none().u64(0).u64(9).u32(4).text("")
                     .u64(1).u64(2).u64(0).text("").u32(3).u32(0).f64(0).opt_f64(1.5).none().none().u32(2)
                     .f64(0).f64(0).f64(0).f64(0).u64(0).u64(0).text("c")
                     .u64(3).u64(4).b(true)});
    // The second change has no position. Its absent tag is followed directly by the closing
    // number, so a reader that expected a record there would lose its place.
    g.push_back({"PositionUpdates",
                 bm::PositionChanges{{{"u", 1, records::ChangeKind::Record1, 7, position(), 2},
                                      {"r", 1, records::ChangeKind::Removed, 8, std::nullopt, 2}}},
                 Bytes().u32(15).u64(2).text("u").u64(1).u32(1).u64(7).some().append(position_bytes()).u64(2)
                     .text("r").u64(1).u32(2).u64(8).none().u64(2)});
    g.push_back({"OrderUpdates", bm::OrderChanges{{{"u", 1, records::ChangeKind::Record0, 5, order(), 2}}},
                 Bytes().u32(16).u64(1).text("u").u64(1).u32(0).u64(5).some().append(order_bytes()).u64(2)});
    g.push_back({"ServerError", bm::Error{401, "Invalid credentials", 7},
                 Bytes().u32(17).i32(401).text("Invalid credentials").u64(7)});
    g.push_back({"SymbolConfigs", bm::SymbolConfigs{{symbol_config()}},
                 Bytes().u32(18).u64(1).append(symbol_config_bytes())});
    // A message without fields is just the four bytes of its index, the smallest payload there is.
    g.push_back({"RequestSymbolConfigs", bm::SymbolConfigRequest{}, Bytes().u32(19)});
    g.push_back({"TcpPlaceOrder", bm::TcpPlaceOrder{"EURUSD", "sell", "market", 0.5, {}, 1.2, {}, "direct_sell"},
                 Bytes().u32(20).text("EURUSD").text("sell").text("market").f64(0.5).none().opt_f64(1.2).none()
                     .text("direct_sell")});
    g.push_back({"TcpCancelOrder", bm::TcpCancelOrder{{5, 6}, "cancel_order"},
                 Bytes().u32(21).u64(2).u64(5).u64(6).text("cancel_order")});
    g.push_back({"TcpClosePosition", bm::TcpClosePosition{{7}, "close_position"},
                 Bytes().u32(22).u64(1).u64(7).text("close_position")});
    // The first of the two identifiers is absent and the second is 9, which shows that each has
    // its own tag.
    g.push_back({"TcpModifyOrder", bm::TcpModifyOrder{{}, 9, "S", "partial_close", 1.5, 0.25, {}, {}},
                 Bytes().u32(23).none().opt_u64(9).text("S").text("partial_close").opt_f64(1.5).opt_f64(0.25)
                     .none().none()});
    // Mixes present and absent optionals with a plain number between them. The -3 is a signed
    // 32-bit value behind its own tag.
    g.push_back({"TcpOrderResponse", bm::TcpOrderResponse{true, -3, "ok", "77", 8, 9, std::nullopt},
                 Bytes().u32(24).b(true).some().i32(-3).text("ok").some().text("77").opt_u64(8).u64(9).none()});
    g.push_back({"RequestHistory", bm::RequestHistory{1, 2}, Bytes().u32(25).u64(1).u64(2)});
    g.push_back({"RequestChartHistory", bm::RequestChartHistory{"chart_history:0", "S", "M1", 3, 4},
                 Bytes().u32(26).text("chart_history:0").text("S").text("M1").u64(3).u64(4)});
    g.push_back({"ChartHistory", bm::ChartHistory{"id", "S", "M1", {{60000, 1, 2, 0.5, 1.5, 10}}},
                 Bytes().u32(27).text("id").text("S").text("M1").u64(1).i64(60000).f64(1).f64(2).f64(0.5).f64(1.5)
                     .f64(10)});
    return g;
}

TEST(Frame, GoldenFramesOfEveryVariant) {
    const auto cases = golden_frames();
    // 28 alternatives have indexes 0 to 27, which is also the range named in the decoder's error
    // text.
    ASSERT_EQ(cases.size(), 28u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Ties the position in the table to the index in the C++ variant, which is the number sent
        // on the wire. Reordering the alternatives would break the protocol, and this stops the
        // test at the first one that moved.
        ASSERT_EQ(c.message.index(), i);
        const auto expected = c.payload.frame();
        EXPECT_EQ(hex(encode_binary_frame(c.message)), hex(expected));
        EXPECT_EQ(hex(encode_binary_message(c.message)), hex(c.payload.v));
        // Decodes the hand-made payload and not the encoder's output, so that encoder and decoder
        // are tested independently.
        auto back = decode_binary_message(c.payload.v);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.message);
    }
}

TEST(Frame, SmallFramesByteForByte) {
    // The prefix counts the payload without itself, in big-endian order: 00 00 00 04 is 4 bytes.
    // The index after it is little-endian, so 13 00 00 00 is 19.
    EXPECT_EQ(hex(encode_binary_frame(bm::SymbolConfigRequest{})), "00 00 00 04 13 00 00 00");
    // The length is 0x0c, 12 bytes: 4 for the index and 8 for the number.
    EXPECT_EQ(hex(encode_binary_frame(bm::Heartbeat{1})), "00 00 00 0c 05 00 00 00 01 00 00 00 00 00 00 00");
}

TEST(Frame, DecodeFailures) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::string error;
    };
    // A complete Pong followed by four bytes that belong to nothing. Decoding must succeed and
    // ignore them, as checked at the end of the test.
    auto pong_extra = Bytes().u32(6).u64(3).u32(0xDEADBEEF).v;
    // The inputs fail at different depths: in the index itself, in a bool, a nested enum, an
    // optional tag, a text or a list. A claimed count or length of 2^64 - 1 must end as a plain
    // end-of-file error, so the decoder cannot reserve memory for it or add it to an offset
    // unchecked.
    const Case cases[] = {
        {"short index", {1, 0, 0}, "io error: unexpected end of file"},
        {"index 28", Bytes().u32(28).v, "invalid value: integer `28`, expected variant index 0 <= i < 28"},
        {"bool byte 2", Bytes().u32(24).u8(2).v, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"position side 2",
         Bytes().u32(11).text("t").u64(0).some().u64(1).u64(1).u64(0).text("S").u32(2).v,
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"optional tag 3", Bytes().u32(23).u8(3).v, "tag for enum is not valid, found 3"},
        {"text not UTF-8", Bytes().u32(7).u64(1).u8(0xFF).v,
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"huge list in a short payload", Bytes().u32(2).u64(~0ull).v, "io error: unexpected end of file"},
        {"text longer than the payload", Bytes().u32(7).u64(5).u8('a').u8('b').v, "io error: unexpected end of file"},
        {"text of a huge length", Bytes().u32(7).u64(~0ull).v, "io error: unexpected end of file"},
    };
    for (const auto& c : cases) {
        auto r = decode_binary_message(c.payload);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    auto pong = decode_binary_message(pong_extra);
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, BinaryMessage(bm::HeartbeatAnswer{3}));
}

// A Subscribe whose one text fills the payload to `payload_size` bytes.
std::vector<std::uint8_t> frame_of_size(std::size_t payload_size) {
    // The 20 bytes taken off are the index (4), the list count (8) and the text length (8). The
    // size passed in must be at least 20, or the unsigned subtraction would wrap.
    bm::Subscribe s{{std::string(payload_size - 4 - 8 - 8, 'x')}};
    return encode_binary_frame(s);
}

TEST(FrameDecoder, LargestFrameIsAcceptedOneMoreIsRefused) {
    FrameDecoder accept;
    accept.feed(frame_of_size(kMaxFrameLength));
    auto step = accept.next();
    ASSERT_TRUE(std::holds_alternative<BinaryMessage>(step));
    // The limit itself is allowed. Checking the length of the text shows that the whole payload
    // arrived and was not cut at the bound.
    EXPECT_EQ(std::get<bm::Subscribe>(std::get<BinaryMessage>(step)).symbols[0].size(), kMaxFrameLength - 20);

    // Refused from the prefix alone, before any payload byte arrives.
    FrameDecoder refuse;
    // Big-endian 0x00989681 is 10000001, one more than the limit of 10000000. With four bytes fed,
    // the refusal can come before the decoder buffers a payload of that size.
    refuse.feed(std::vector<std::uint8_t>{0x00, 0x98, 0x96, 0x81});
    step = refuse.next();
    ASSERT_TRUE(std::holds_alternative<std::string>(step));
    EXPECT_EQ(std::get<std::string>(step), "Invalid frame length: 10000001");

    FrameDecoder zero;
    // A length of zero is refused too, since a payload holds at least its four-byte index.
    zero.feed(std::vector<std::uint8_t>{0, 0, 0, 0});
    step = zero.next();
    ASSERT_TRUE(std::holds_alternative<std::string>(step));
    EXPECT_EQ(std::get<std::string>(step), "Invalid frame length: 0");
}

TEST(FrameDecoder, CutsAStreamFedByteByByte) {
    std::vector<BinaryMessage> sent = {bm::Quote{"A", 1, 2, 3}, bm::HeartbeatAnswer{9}, bm::SymbolConfigRequest{}};
    std::vector<std::uint8_t> stream;
    // Appends each frame to the same buffer, so the stream has no separators other than the length
    // prefixes.
    for (const auto& m : sent) append_binary_frame(m, stream);
    FrameDecoder d;
    std::vector<BinaryMessage> got;
    for (std::uint8_t byte : stream) {
        d.feed(std::span<const std::uint8_t>(&byte, 1));
        // One call to next() gives at most one message, so callers have to repeat it until it
        // returns something else. Otherwise a message already buffered would wait for the next
        // feed.
        for (auto s = d.next(); std::holds_alternative<BinaryMessage>(s); s = d.next())
            got.push_back(std::get<BinaryMessage>(s));
        if (got.size() < sent.size()) {
            // With fewer than four bytes buffered, the stream has stopped inside a prefix or
            // between frames, and that is not an error. Asking must not disturb the decoder
            // either, as feeding goes on afterwards.
            EXPECT_FALSE(d.end_of_stream() && d.buffered() < 4);
        }
    }
    EXPECT_EQ(got, sent);
    // After the last frame nothing is left over, so the end of the stream is a normal close.
    EXPECT_FALSE(d.end_of_stream());
}

TEST(FrameDecoder, EndOfStream) {
    const auto frame = encode_binary_frame(bm::Quote{"A", 1, 2, 3});
    struct Case {
        std::size_t bytes;
        std::optional<std::string> error;
    };
    // Nothing at all and half a prefix both count as a normal end. Six bytes are a whole prefix
    // and two payload bytes, so a promised frame is missing its rest and the end is an error.
    const Case cases[] = {{0, std::nullopt}, {2, std::nullopt}, {6, "Failed to read frame data: early eof"}};
    for (const auto& c : cases) {
        FrameDecoder d;
        d.feed(std::span<const std::uint8_t>(frame.data(), c.bytes));
        EXPECT_TRUE(std::holds_alternative<FrameDecoder::NeedMore>(d.next()));
        EXPECT_EQ(d.end_of_stream(), c.error) << c.bytes;
    }
}

TEST(FrameDecoder, UndecodablePayloadShowsAPreview) {
    struct Case {
        std::size_t size;
        std::string preview;
    };
    // The preview shows at most 32 bytes. The payload of 10 is printed whole, while that of 100
    // stops at 1f and is marked with dots after the bracket.
    const Case cases[] = {
        {10, "[1c, 00, 00, 00, 04, 05, 06, 07, 08, 09]"},
        {100, "[1c, 00, 00, 00, 04, 05, 06, 07, 08, 09, 0a, 0b, 0c, 0d, 0e, 0f, 10, 11, 12, 13, 14, 15, 16, 17, "
              "18, 19, 1a, 1b, 1c, 1d, 1e, 1f]..."},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> payload(c.size);
        // Counting bytes make each position in the preview recognisable, so a skipped or repeated
        // byte would be visible.
        for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::uint8_t>(i);
        // 0x1c is 28, one past the last variant index. With the next three bytes cleared, the
        // little-endian index is exactly 28 and decoding fails there, whatever follows.
        payload[0] = 0x1C;
        payload[1] = payload[2] = payload[3] = 0;
        Bytes b;
        b.v = payload;
        FrameDecoder d;
        d.feed(b.frame());
        auto s = d.next();
        ASSERT_TRUE(std::holds_alternative<std::string>(s));
        EXPECT_EQ(std::get<std::string>(s),
                  "Deserialization failed for " + std::to_string(c.size) +
                      " byte frame: invalid value: integer `28`, expected variant index 0 <= i < 28 | Data preview: " +
                      c.preview);
    }
}

// A quote frame whose symbol says 5 bytes where the payload holds 2: the
// reader's line names the cause.
TEST(FrameDecoder, TextPastThePayloadSaysEndOfFile) {
    // The payload is 4 + 8 + 2 = 14 bytes. The frame's own length is correct, so the decoder
    // accepts the frame and the failure comes from the text inside it.
    Bytes b = Bytes().u32(7).u64(5).u8('E').u8('U');
    FrameDecoder d;
    d.feed(b.frame());
    auto s = d.next();
    ASSERT_TRUE(std::holds_alternative<std::string>(s));
    EXPECT_EQ(std::get<std::string>(s),
              "Deserialization failed for 14 byte frame: io error: unexpected end of file | Data preview: "
              "[07, 00, 00, 00, 05, 00, 00, 00, 00, 00, 00, 00, 45, 55]");
}

TEST(BrokerTime, ScaledToMillisecondsBySize) {
    struct Case {
        std::uint64_t in, out;
    };
    // The scale is chosen by size alone: values above 10^13 are divided by 1000 and values above
    // 10^16 by 1000000, with the remainder dropped. So 1700000000000123 loses its last three
    // digits, and 10^16 + 1 becomes 10^10. Seconds lie below both bounds and pass through
    // unchanged, so a caller that may receive seconds has to convert them itself.
    const Case cases[] = {
        {1'700'000'000'000, 1'700'000'000'000},                // ms stays
        {10'000'000'000'000, 10'000'000'000'000},              // the bound itself stays
        {1'700'000'000'000'123, 1'700'000'000'000},            // us (16 digits)
        {1'700'000'000'123'456'789, 1'700'000'000'123},        // ns (19 digits)
        {10'000'000'000'000'001, 10'000'000'000},              // just above the ns bound
        {1'700'000'000, 1'700'000'000},                        // seconds are left alone by this rule
        {0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(broker_time_to_ms(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zz::protocol
