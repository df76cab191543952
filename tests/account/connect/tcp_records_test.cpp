// The link's working orders as the order store keeps them.
#include <gtest/gtest.h>

#include "account/connect/tcp_routing.hpp"

namespace zz::connect {
namespace {

using records::OrderKind;
using records::OrderStatus;
using records::TradeSide;

// Each row is compared as a whole record, so a field the row leaves out must come out at the
// default of records::LiveOrder. That is how the second row shows that absent levels and expiry
// are not filled in.
TEST(TcpRouting, LinkOrdersBecomeOrderStoreRecords) {
    struct Case {
        const char* name;
        LiveOrder in;
        records::LiveOrder want;
    };
    // The link's numbers map as order_type 0, 1, 2 to Limit, Stop, StopLimit and state 1, 3, 4, 5,
    // 6 to New, Filled, Canceled, Rejected, Expired; the last row's 9 and 99 fall back to Limit
    // and New. A non-zero expiry fills two fields, the GTD time in force and expiry itself, while
    // 0 must fill neither. Designated initializers have to follow the order in which the struct
    // declares its members.
    const Case cases[] = {
        {"buy limit, every field",
         {.order_id = "41", .client_order_id = "c41", .symbol = "EURUSD", .quantity = 1.5, .price = 1.1,
          .stop_price = 1.2, .stop_loss = 1.0, .take_profit = 1.3, .expiry = 1'700'000'060'000,
          .order_time = 1'700'000'000'000, .is_buy = true, .order_type = 0, .state = 1, .provider = "p"},
         {.order_id = "41", .client_order_id = "c41", .symbol = "EURUSD", .side = TradeSide::Long,
          .order_type = OrderKind::Limit, .quantity = 1.5, .price = 1.1, .stop_price = 1.2, .stop_loss = 1.0,
          .take_profit = 1.3, .time_in_force = records::time_in_force::GTD{1'700'000'060'000},
          .status = OrderStatus::New, .timestamp = 1'700'000'000'000, .expiry = 1'700'000'060'000,
          .provider = "p"}},
        {"sell stop, levels and expiry absent",
         {.order_id = "42", .symbol = "XAU", .quantity = 2, .is_buy = false, .order_type = 1, .state = 1},
         {.order_id = "42", .symbol = "XAU", .side = TradeSide::Short, .order_type = OrderKind::Stop,
          .quantity = 2, .status = OrderStatus::New}},
        {"stop-limit, filled",
         {.order_id = "43", .order_type = 2, .state = 3},
         {.order_id = "43", .order_type = OrderKind::StopLimit, .status = OrderStatus::Filled}},
        {"canceled",
         {.order_id = "44", .state = 4}, {.order_id = "44", .status = OrderStatus::Canceled}},
        {"rejected", {.order_id = "45", .state = 5}, {.order_id = "45", .status = OrderStatus::Rejected}},
        {"expired", {.order_id = "46", .state = 6}, {.order_id = "46", .status = OrderStatus::Expired}},
        {"zero expiry is none, GTC",
         {.order_id = "47", .expiry = 0, .state = 1}, {.order_id = "47", .status = OrderStatus::New}},
        {"unknown kind and state fall back to limit and working",
         {.order_id = "48", .order_type = 9, .state = 99},
         {.order_id = "48", .order_type = OrderKind::Limit, .status = OrderStatus::New}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_live_order(c.in), c.want);
    }
    // The list overload must keep the input order; the fatal size check keeps list[1] from reading
    // past the end.
    auto list = to_live_orders({cases[0].in, cases[1].in});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], cases[1].want);
}

}  // namespace
}  // namespace zz::connect
