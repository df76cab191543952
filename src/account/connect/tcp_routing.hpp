#pragma once
// Conversions of what the broker pushes into the trade manager's records, and
// the calls each message leads to.
#include <cstdint>
#include <span>
#include <string>

#include "account/connect/tcp_types.hpp"
#include "records/broker.hpp"
#include "records/order_records.hpp"

namespace zz::connect {

protocol::PositionRecord position_from_wire(const records::LivePosition& p, const std::string& provider);
LiveOrder order_from_wire(const records::PendingOrder& o, const std::string& provider);
records::AssetBalance balance_from_wire(const records::AccountBalanceBroadcastMessage& b,
                                        const std::string& provider);
records::ClosedPosition closed_position_from_wire(const records::TcpClosedPosition& p);
records::CompletedOrder completed_order_from_wire(const records::TcpCompletedOrder& o);

// The order store's record. The kind index follows the broker's pending kinds
// (limit, stop, stop-limit); the state code is the status index. An unknown
// state reads as New: the broker listed the order as working. An expiry makes
// the order good-till that time; a zero expiry is none.
records::LiveOrder to_live_order(const LiveOrder& o);
std::vector<records::LiveOrder> to_live_orders(std::vector<LiveOrder> orders);

// True for the messages that go to the trade side.
bool is_trade_message(const records::BinaryMessage& m);
// Applies one trade-side message (broadcasts, updates, balance, history,
// order answer). The catalogue goes to the trade manager before this, as the
// service reads it.
void route_trade_message(const records::BinaryMessage& m, const std::string& provider,
                         TcpLinkConsumer& consumer);
// Applies one market message (quote, depth, notice, daily statistics,
// catalogue); `now_ms` stamps the daily statistics.
void apply_market_update(const records::BinaryMessage& m, TcpLinkConsumer& consumer,
                         std::uint64_t now_ms);
// Applies a batch of market messages in order, the quotes between other
// messages handed to the consumer together.
void apply_market_updates(std::span<const records::BinaryMessage> batch, TcpLinkConsumer& consumer,
                          std::uint64_t now_ms);

}  // namespace zz::connect
