#pragma once
// The assistant's trade actions: one order request carried to the venue with
// its answer turned into chat text, and the open positions as a text table.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "account/trademanager/mod.hpp"
#include "records/order_records.hpp"

namespace zz::trademanager {

// What the trade manager held when the request went out; a new order's
// answer is one that names nothing of it.
struct HeldIds {
    std::vector<std::string> positions;
    std::vector<std::string> orders;
};
HeldIds held_ids(const TradeManager& manager);

// Whether a venue's answer belongs to this request. A change of a position
// is answered with its position id, a change of a pending order with its
// order id; a new order carries no client id on any venue, so its answer is
// the first that names no position or order held before the send (and, when
// the answer's data names a symbol, the request's symbol).
bool answer_belongs(const records::OrderRequest& request, const records::TcpOrderResponse& answer,
                    const HeldIds& before);

// Success or failure chat text; blocks until the answer or `wait` has passed.
std::expected<std::string, std::string> execute_trade_action(records::OrderRequest request,
                                                             const std::shared_ptr<TradeManager>& manager,
                                                             std::chrono::milliseconds wait = std::chrono::seconds(5));

// The chat text of one answer.
std::expected<std::string, std::string> describe_answer(const records::TcpOrderResponse& answer);

std::string format_open_positions(const std::shared_ptr<TradeManager>& manager);

// The working orders as a text table ("No pending orders." when none), each
// price at its symbol's digits where the instrument table knows them.
std::string format_pending_orders(const std::shared_ptr<TradeManager>& manager);

}  // namespace zz::trademanager
