#include <gtest/gtest.h>

#include "ctrader_frames.pb.h"
#include "fakes.hpp"

namespace zz::trademanager {
namespace {

using records::OrderKind;
using records::OrderRequest;

zztest::Envelope envelope_of(const ctrader::Frame& f) {
    EXPECT_GE(f.size(), 4u);
    std::size_t n = (std::size_t(f[0]) << 24) | (std::size_t(f[1]) << 16) | (std::size_t(f[2]) << 8) | f[3];
    EXPECT_EQ(n, f.size() - 4);
    zztest::Envelope e;
    EXPECT_TRUE(e.ParseFromArray(f.data() + 4, static_cast<int>(f.size() - 4)));
    return e;
}

template <class M>
M payload_of(const zztest::Envelope& e) {
    M m;
    EXPECT_TRUE(m.ParseFromString(e.payload()));
    return m;
}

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
    zztest::Envelope run(const OrderRequest& r) {
        auto result = manager->execute_order(r);
        EXPECT_TRUE(result) << result.error();
        EXPECT_EQ(link->frames.size(), 1u);
        auto e = envelope_of(link->frames.back());
        EXPECT_EQ(e.client_msg_id(), *result->order_id);
        return e;
    }
};

TEST(CTraderFrames, NewOrders) {
    struct Case {
        OrderRequest request;
        int type, side;
        std::optional<double> limit, stop;
    };
    OrderRequest market{.kind = OrderKind::Market, .symbol = "EURUSD", .quantity = 0.01, .stop_loss = 1.0,
                        .take_profit = 1.2, .comment = "hello"};
    OrderRequest limit{.kind = OrderKind::Limit, .side = records::OrderSide::Sell, .symbol = "EURUSD",
                       .quantity = 0.01, .price = 1.1};
    OrderRequest stop{.kind = OrderKind::Stop, .symbol = "EURUSD", .quantity = 0.01, .price = 1.2};
    const std::vector<Case> cases = {{market, 1, 1, {}, {}}, {limit, 2, 2, 1.1, {}}, {stop, 3, 1, {}, 1.2}};
    for (const auto& c : cases) {
        Link l;
        auto e = l.run(c.request);
        EXPECT_EQ(e.payload_type(), 2106u);
        EXPECT_TRUE(e.client_msg_id().starts_with("req_"));
        auto m = payload_of<zztest::NewOrderReq>(e);
        EXPECT_EQ(m.account_id(), 777);
        EXPECT_EQ(m.symbol_id(), 1);
        EXPECT_EQ(m.order_type(), c.type);
        EXPECT_EQ(m.trade_side(), c.side);
        EXPECT_EQ(m.volume(), 100000);
        EXPECT_EQ(m.has_limit_price(), c.limit.has_value());
        if (c.limit) {
            EXPECT_EQ(m.limit_price(), *c.limit);
        }
        EXPECT_EQ(m.has_stop_price(), c.stop.has_value());
        if (c.stop) {
            EXPECT_EQ(m.stop_price(), *c.stop);
        }
        EXPECT_EQ(m.has_stop_loss(), c.request.stop_loss.has_value());
        EXPECT_EQ(m.has_comment(), c.request.comment.has_value());
    }
    Link l;
    auto m = payload_of<zztest::NewOrderReq>(l.run(cases[0].request));
    EXPECT_EQ(m.stop_loss(), 1.0);
    EXPECT_EQ(m.take_profit(), 1.2);
    EXPECT_EQ(m.comment(), "hello");
}

TEST(CTraderFrames, CloseCancelAndAmendments) {
    {
        Link l;  // the stored position gives the volume
        auto e = l.run(OrderRequest{.kind = OrderKind::Close, .symbol = "EURUSD", .position_id = 5});
        EXPECT_EQ(e.payload_type(), 2111u);
        EXPECT_TRUE(e.client_msg_id().starts_with("req_close_5_"));
        auto m = payload_of<zztest::ClosePositionReq>(e);
        EXPECT_EQ(m.account_id(), 777);
        EXPECT_EQ(m.position_id(), 5);
        EXPECT_EQ(m.volume(), 200000);
    }
    {
        Link l;
        auto e = l.run(OrderRequest{.kind = OrderKind::Cancel, .symbol = "EURUSD", .order_id = 8});
        EXPECT_EQ(e.payload_type(), 2108u);
        EXPECT_TRUE(e.client_msg_id().starts_with("req_cancel_8_"));
        EXPECT_EQ(payload_of<zztest::CancelOrderReq>(e).order_id(), 8);
    }
    {
        Link l;  // new stop loss 0 removes it; the live order gives price, kind and volume
        auto e = l.run(OrderRequest{.kind = OrderKind::ModifyTakeProfit, .symbol = "EURUSD", .position_id = 5,
                                    .order_id = 9, .new_stop_loss = 0.0, .new_take_profit = 1.2});
        EXPECT_EQ(e.payload_type(), 2109u);
        auto m = payload_of<zztest::AmendOrderReq>(e);
        EXPECT_EQ(m.order_id(), 9);
        EXPECT_EQ(m.volume(), 300000);
        EXPECT_EQ(m.limit_price(), 1.05);
        EXPECT_FALSE(m.has_stop_price());
        EXPECT_FALSE(m.has_stop_loss());
        EXPECT_EQ(m.take_profit(), 1.2);
    }
    {
        Link l;  // an order the store does not know: no volume, no prices
        auto e = l.run(OrderRequest{.kind = OrderKind::ModifyPrice, .symbol = "EURUSD", .order_id = 99,
                                    .new_price = 1.1});
        auto m = payload_of<zztest::AmendOrderReq>(e);
        EXPECT_FALSE(m.has_volume());
        EXPECT_FALSE(m.has_limit_price());
        EXPECT_FALSE(m.has_stop_price());
    }
    {
        Link l;
        auto e = l.run(OrderRequest{.kind = OrderKind::ModifyStopLoss, .symbol = "EURUSD", .position_id = 5,
                                    .new_stop_loss = 0.95});
        EXPECT_EQ(e.payload_type(), 2110u);
        auto m = payload_of<zztest::AmendPositionSltpReq>(e);
        EXPECT_EQ(m.position_id(), 5);
        EXPECT_EQ(m.stop_loss(), 0.95);
        EXPECT_EQ(m.take_profit(), 1.3);
    }
}

}  // namespace
}  // namespace zz::trademanager
