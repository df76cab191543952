// Position and order lists from the TCP link reach the trade manager's stores.
#include <gtest/gtest.h>

#include <algorithm>

#include "account/connect/tcp_routing.hpp"
#include "account/trademanager/mod.hpp"
#include "zuzorir/connection_wiring.hpp"

namespace zz::app {
namespace {

namespace bm = records::binary_message;

// Feeds broker messages through connect::route_trade_message into a session consumer and reads the
// results back from the trade manager's position and order stores. The steps build on one another:
// a full list fills the stores, an update merges into them, a batch of changes removes and
// replaces records, and a last full list cuts them down to one. Positions use ids from 1 and
// orders from 11, so a record in the wrong store would show.
records::LivePosition position(std::uint64_t id, double volume) {
    return {.position_id = id, .symbol = "EURUSD", .side = records::TradeSide::Short, .volume = volume,
            .entry_price = 1.25};
}
records::PendingOrder order(std::uint64_t id, double quantity) {
    return {.order_id = id, .symbol = "EURUSD", .order_type = records::PendingOrderType::Stop,
            .quantity = quantity, .price = 1.5};
}

// Sorts the ids so that the comparisons do not depend on the order in which a store returns its
// records. They sort as text, which suits the ids here because those of one kind have equal
// length.
template <class R, class F>
std::vector<std::string> ids(std::vector<R> list, F id) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(id(r));
    std::ranges::sort(out);
    return out;
}

TEST(SessionConsumer, LinkListsReachTheTradeManagersStores) {
    auto trade = trademanager::TradeManager::create();
    auto consumer = make_session_consumer("prov", nullptr, trade);
    // Uses the same provider name as the consumer; the stored position is checked for it below.
    const auto route = [&](records::BinaryMessage m) { connect::route_trade_message(m, "prov", *consumer); };
    const auto position_ids = [&] {
        return ids(trade->position_store()->get_positions(), [](const auto& p) { return p.position_id; });
    };
    const auto order_ids = [&] {
        return ids(trade->order_store()->get_orders(), [](const auto& o) { return o.order_id; });
    };

    // Full lists.
    route(bm::PositionBroadcast{{.update_type = "position_update", .positions = std::vector{position(1, 1), position(2, 2)}}});
    route(bm::OrderBroadcast{{.update_type = "order_update", .orders = std::vector{order(11, 1), order(12, 2)}}});
    EXPECT_EQ(position_ids(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(order_ids(), (std::vector<std::string>{"11", "12"}));
    auto p1 = trade->position_store()->get_position("1");
    ASSERT_TRUE(p1);
    // The Short side of the message is stored as the number 1.
    EXPECT_EQ(p1->side, 1);
    EXPECT_EQ(p1->provider, "prov");
    EXPECT_DOUBLE_EQ(p1->entry_price, 1.25);
    auto o12 = trade->order_store()->get_order("12");
    ASSERT_TRUE(o12);
    EXPECT_EQ(o12->order_type, records::OrderKind::Stop);
    // The message sets no status, so New is supplied on the way into the store.
    EXPECT_EQ(o12->status, records::OrderStatus::New);

    // Updates change and add without dropping the rest.
    route(bm::PositionBroadcast{{.update_type = "position_changes", .positions = std::vector{position(2, 5), position(3, 1)}}});
    route(bm::OrderBroadcast{{.update_type = "order_changes", .orders = std::vector{order(12, 7), order(13, 1)}}});
    EXPECT_EQ(position_ids(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(order_ids(), (std::vector<std::string>{"11", "12", "13"}));
    // Id 2 was in both lists, so its volume goes from 2 to 5 and no second entry appears; id 1,
    // missing from the update, stays.
    EXPECT_DOUBLE_EQ(trade->position_store()->get_position("2")->volume, 5);
    EXPECT_DOUBLE_EQ(trade->order_store()->get_order("12")->quantity, 7);

    // A batch with removals.
    route(bm::PositionChanges{{{.kind = records::ChangeKind::Removed, .position_id = 1},
                               {.kind = records::ChangeKind::Record1, .position_id = 3, .position = position(3, 4)}}});
    route(bm::OrderChanges{{{.kind = records::ChangeKind::Removed, .order_id = 11},
                            {.kind = records::ChangeKind::Record1, .order_id = 13, .order = order(13, 4)}}});
    // Id 1 is removed by name, id 3 is replaced with volume 4 instead of 1, and id 2, which the
    // batch does not mention, is kept.
    EXPECT_EQ(position_ids(), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(order_ids(), (std::vector<std::string>{"12", "13"}));
    EXPECT_DOUBLE_EQ(trade->position_store()->get_position("3")->volume, 4);
    EXPECT_DOUBLE_EQ(trade->order_store()->get_order("13")->quantity, 4);

    // A full list drops what it no longer holds.
    route(bm::PositionBroadcast{{.update_type = "position_update", .positions = std::vector{position(3, 4)}}});
    route(bm::OrderBroadcast{{.update_type = "order_update", .orders = std::vector{order(13, 4)}}});
    // Position 2 goes without a removal record: its absence from a "position_update" list is
    // enough, unlike in "position_changes".
    EXPECT_EQ(position_ids(), (std::vector<std::string>{"3"}));
    EXPECT_EQ(order_ids(), (std::vector<std::string>{"13"}));
}

}  // namespace
}  // namespace zz::app
