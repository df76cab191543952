/*
 * Checks the exact bytes that order requests become on the cTrader link. A Link wires a fresh
 * TradeManager to a capturing link and seeds its stores with one position and one live order; run
 * executes one request, and envelope_of splits the captured frame so that it can be compared with
 * literal hex. The seeds are part of the input: a close and some amendments take fields from them,
 * so changing a seed changes expected bodies. The hex is protobuf wire format, where a tag is the
 * field number times eight plus the wire type.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include "fakes.hpp"

namespace zz::trademanager {
namespace {

using records::OrderKind;
using records::OrderRequest;

// The envelope of a frame, read by hand: payload type, body, client message id.
struct Envelope {
    std::uint64_t type = 0;
    std::string body;  // hex
    std::string id;
};

// Reads a base-128 number, lowest seven bits first, and leaves p behind its last byte; a set high
// bit means that another byte follows. The bytes BA 10 give 0x3A + (0x10 << 7) = 58 + 2048 = 2106.
std::uint64_t varint(const std::uint8_t*& p, const std::uint8_t* end) {
    std::uint64_t v = 0;
    for (int shift = 0; p < end; shift += 7) {
        const std::uint8_t b = *p++;
        v |= std::uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    return v;
}

Envelope envelope_of(const ctrader::Frame& f) {
    EXPECT_GE(f.size(), 4u);
    // The big-endian prefix counts the bytes after itself, hence the comparison with the size
    // minus 4.
    std::size_t n = (std::size_t(f[0]) << 24) | (std::size_t(f[1]) << 16) | (std::size_t(f[2]) << 8) | f[3];
    EXPECT_EQ(n, f.size() - 4);
    Envelope e;
    const std::uint8_t* p = f.data() + 4;
    const std::uint8_t* end = f.data() + f.size();
    // 0x08 is field 1 as a varint; 0x12 and 0x1A below are fields 2 and 3, each with a length in
    // front. Fields in another order fail here.
    EXPECT_EQ(*p++, 0x08);
    e.type = varint(p, end);
    EXPECT_EQ(*p++, 0x12);
    std::size_t len = varint(p, end);
    for (std::size_t i = 0; i < len; ++i) e.body += fmt::format("{:02x}", p[i]);
    p += len;
    EXPECT_EQ(*p++, 0x1A);
    len = varint(p, end);
    e.id.assign(reinterpret_cast<const char*>(p), len);
    EXPECT_EQ(p + len, end);
    return e;
}

// The lambda keeps this, so a Link must stay where it was built: a copy's manager would still ask
// the first object for its link.
struct Link {
    std::shared_ptr<test::CapturingCTraderLink> link = std::make_shared<test::CapturingCTraderLink>();
    std::shared_ptr<TradeManager> manager = TradeManager::create();
    Link() {
        manager->set_provider("ctrader");
        manager->executor().set_links(
            OrderLinks{.ctrader = [this]() -> std::shared_ptr<CTraderOrderLink> { return link; }});
        link->account = 777;
        link->symbols["EURUSD"] = 1;
        link->orders = manager->order_store();
        link->positions = manager->position_store();
        manager->position_store()->apply_position_updates({records::OpenPosition{
            .position_id = "5", .symbol = "EURUSD", .volume = 0.02, .take_profit = 1.3}});
        manager->order_store()->apply_order_updates({records::LiveOrder{
            .order_id = "9", .symbol = "EURUSD", .order_type = OrderKind::Limit, .quantity = 0.03, .price = 1.05,
            .stop_loss = 1.0}});
    }
    // One request per Link, as nothing empties frames and exactly one is expected. The order id
    // handed to the caller must equal the client message id on the wire.
    Envelope run(const OrderRequest& r) {
        auto result = manager->execute_order(r);
        EXPECT_TRUE(result) << result.error();
        EXPECT_EQ(link->frames.size(), 1u);
        auto e = envelope_of(link->frames.back());
        EXPECT_EQ(e.id, *result->order_id);
        return e;
    }
};

TEST(CTraderFrames, NewOrders) {
    struct Case {
        OrderRequest request;
        const char* body;  // account 777, symbol 1, type, side, volume, then the given fields
    };
    OrderRequest market{.kind = OrderKind::Market, .symbol = "EURUSD", .quantity = 0.01, .stop_loss = 1.0,
                        .take_profit = 1.2, .comment = "hello"};
    OrderRequest limit{.kind = OrderKind::Limit, .side = records::OrderSide::Sell, .symbol = "EURUSD",
                       .quantity = 0.01, .price = 1.1};
    OrderRequest stop{.kind = OrderKind::Stop, .symbol = "EURUSD", .quantity = 0.01, .price = 1.2};
    // In the market body 10 8906 is account 777 (9 + 6 * 128), 30 a08d06 is volume 100000 for 0.01
    // lots, and 59 and 61 carry 1.0 and 1.2 as little-endian doubles. The price's tag depends on
    // the kind: 39 for the limit, 41 for the stop.
    const std::vector<Case> cases = {
        {market, "10890618012001280130a08d0659000000000000f03f61333333333333f33f6a0568656c6c6f"},
        {limit, "10890618012002280230a08d06399a9999999999f13f"},
        {stop, "10890618012003280130a08d0641333333333333f33f"},
    };
    for (const auto& c : cases) {
        Link l;
        auto e = l.run(c.request);
        EXPECT_EQ(e.type, 2106u);
        EXPECT_TRUE(e.id.starts_with("req_"));
        // Then the request's id as the client order id (18), by which a lost answer is looked up.
        std::string id = fmt::format("9201{:02x}", e.id.size());
        for (unsigned char ch : e.id) id += fmt::format("{:02x}", ch);
        EXPECT_EQ(e.body, c.body + id);
    }
}

TEST(CTraderFrames, CloseCancelAndAmendments) {
    {
        Link l;  // the stored position gives the volume
        // No quantity is given: c09a0c is 200000, the stored 0.02.
        auto e = l.run(OrderRequest{.kind = OrderKind::Close, .symbol = "EURUSD", .position_id = 5});
        EXPECT_EQ(e.type, 2111u);
        EXPECT_TRUE(e.id.starts_with("req_close_5_"));
        EXPECT_EQ(e.body, "108906180520c09a0c");
    }
    {
        Link l;
        auto e = l.run(OrderRequest{.kind = OrderKind::Cancel, .symbol = "EURUSD", .order_id = 8});
        EXPECT_EQ(e.type, 2108u);
        EXPECT_TRUE(e.id.starts_with("req_cancel_8_"));
        EXPECT_EQ(e.body, "1089061808");
    }
    {
        Link l;  // new stop loss 0 removes it; the live order gives price, kind and volume
        // With both ids given the order is amended, not the position: the body names order 9, with
        // volume 300000 from its 0.03 and price 1.05.
        auto e = l.run(OrderRequest{.kind = OrderKind::ModifyTakeProfit, .symbol = "EURUSD", .position_id = 5,
                                    .order_id = 9, .new_stop_loss = 0.0, .new_take_profit = 1.2});
        EXPECT_EQ(e.type, 2109u);
        EXPECT_EQ(e.body, "108906180920e0a71229cdccccccccccf03f49333333333333f33f");
    }
    {
        Link l;  // an order the store does not know: no volume, no prices
        auto e = l.run(OrderRequest{.kind = OrderKind::ModifyPrice, .symbol = "EURUSD", .order_id = 99,
                                    .new_price = 1.1});
        EXPECT_EQ(e.body, "1089061863");
    }
    {
        Link l;
        // The stored take profit 1.3 goes out again beside the new stop loss, under tag 29.
        auto e = l.run(OrderRequest{.kind = OrderKind::ModifyStopLoss, .symbol = "EURUSD", .position_id = 5,
                                    .new_stop_loss = 0.95});
        EXPECT_EQ(e.type, 2110u);
        EXPECT_EQ(e.body, "108906180521666666666666ee3f29cdccccccccccf43f");
    }
}

}  // namespace
}  // namespace zz::trademanager
