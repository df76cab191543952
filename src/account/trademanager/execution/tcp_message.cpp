// The TCP broker protocol's order frames and their hand-over to the link.
#include <fmt/format.h>

#include <charconv>

#include "account/trademanager/execution/mod.hpp"

namespace zz::trademanager {
namespace {

namespace bm = records::binary_message;
using records::ModifyTarget;
using records::OrderKind;

// Only Buy maps to "buy"; the other branch covers whatever else the side holds, so a value added
// to the enum would go out as "sell".
std::string side_text(records::OrderSide s) { return s == records::OrderSide::Buy ? "buy" : "sell"; }

// Reads the leading digits right after the prefix and ignores what follows: "Close position 42 by
// hand" gives 42. A "#" before the number, no digits at all, or a number too large for 64 bits
// gives nullopt, so the caller sees the same result as for a missing comment.
std::optional<std::uint64_t> close_id_from_comment(const std::optional<std::string>& comment) {
    constexpr std::string_view kPrefix = "Close position ";
    if (!comment || !comment->starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = std::string_view(*comment).substr(kPrefix.size());
    std::uint64_t id = 0;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (r.ec != std::errc() || r.ptr == rest.data()) return std::nullopt;
    return id;
}

// partial_quantity, else new_volume, else quantity; the live order or
// position fills a volume that is not greater than 0.
double modify_volume(const records::OrderRequest& r, const RouteContext& ctx) {
    // Presence decides here, not size: a partial_quantity of 0 is still picked over a new_volume
    // of 2, and the 0 then goes on to the lookups below.
    double v = r.partial_quantity ? *r.partial_quantity : r.new_volume ? *r.new_volume : r.quantity;
    if (v > 0) return v;
    // The order is looked up before the position, and either lookup is skipped when its id or its
    // source in the context is missing.
    if (r.order_id && ctx.orders)
        if (auto o = ctx.orders->get_order(std::to_string(*r.order_id))) return o->quantity;
    if (r.position_id && ctx.positions)
        if (auto p = ctx.positions->get_position(std::to_string(*r.position_id))) return p->volume;
    // Nothing live was found, so the value that is not greater than 0 goes out unchanged; this
    // function reports no error.
    return v;
}

}  // namespace

// Turns a request into one frame and sends nothing itself. Ids needed for a close, a cancel or a
// partial close are checked here and come back as error text; symbol, quantity and price are
// copied without a check.
std::expected<records::BinaryMessage, std::string> build_tcp_order_message(
    const records::OrderRequest& r, const RouteContext& ctx) {
    switch (r.kind) {
        case OrderKind::Market:
            return bm::TcpPlaceOrder{.symbol = r.symbol,
                                     .side = side_text(r.side),
                                     .order_type = "market",
                                     .quantity = r.quantity,
                                     .price = r.price,
                                     .stop_loss = r.stop_loss,
                                     .take_profit = r.take_profit,
                                     .action = r.side == records::OrderSide::Buy ? "direct_buy" : "direct_sell"};
        case OrderKind::Limit:
        case OrderKind::Stop:
        case OrderKind::StopLimit:
            // The three pending kinds share this frame and the action "place_order"; order_type
            // alone tells them apart, whereas a market order also carries its side in the action.
            return bm::TcpPlaceOrder{.symbol = r.symbol,
                                     .side = side_text(r.side),
                                     .order_type = r.kind == OrderKind::Limit  ? "limit"
                                                   : r.kind == OrderKind::Stop ? "stop"
                                                                               : "stop_limit",
                                     .quantity = r.quantity,
                                     .price = r.price,
                                     .stop_loss = r.stop_loss,
                                     .take_profit = r.take_profit,
                                     .action = "place_order"};
        case OrderKind::Close: {
            std::vector<std::uint64_t> ids;
            // Sources are tried in this order, and a present position_ids wins even when empty,
            // which then ends in the error below. The comment is parsed only when neither id field
            // is set.
            if (r.position_ids) ids = *r.position_ids;
            else if (r.position_id) ids = {*r.position_id};
            else if (auto id = close_id_from_comment(r.comment)) ids = {*id};
            if (ids.empty())
                return std::unexpected(std::string("Invalid close position request - missing position ID(s)"));
            return bm::TcpClosePosition{.position_ids = std::move(ids), .action = "close_position"};
        }
        case OrderKind::Cancel: {
            std::vector<std::uint64_t> ids;
            if (r.order_ids) ids = *r.order_ids;
            else if (r.order_id) ids = {*r.order_id};
            if (ids.empty())
                return std::unexpected(std::string("Invalid cancel order request - missing order ID(s)"));
            return bm::TcpCancelOrder{.order_ids = std::move(ids), .action = "cancel_order"};
        }
        case OrderKind::ModifyPrice:
        case OrderKind::ModifyStopLoss:
        case OrderKind::ModifyTakeProfit:
        case OrderKind::Partial: {
            // True when at least one of the two levels is given; only the ModifyPrice branch uses
            // it to choose its action.
            const bool levels = r.new_stop_loss || r.new_take_profit;
            bool on_position = false;
            std::string action;
            if (r.kind == OrderKind::Partial) {
                if (!r.position_id)
                    return std::unexpected(std::string("Invalid partial close request - missing position ID"));
                on_position = true;
                action = "partial_close";
            } else if (r.kind == OrderKind::ModifyPrice) {
                // An unset modify_target compares unequal to Position, so the change then goes to
                // the order.
                on_position = r.modify_target == ModifyTarget::Position;
                action = on_position ? (levels ? "modify_position_comprehensive" : "modify_position_sl")
                                     : (levels ? "modify_order_comprehensive" : "modify_order_price");
            } else {
                // An explicit target decides. Without one, a request that carries a position_id is
                // taken to mean the position, otherwise the order.
                on_position = r.modify_target ? *r.modify_target == ModifyTarget::Position
                                              : r.position_id.has_value();
                const bool sl = r.kind == OrderKind::ModifyStopLoss;
                action = on_position ? (sl ? "modify_position_sl" : "modify_position_tp")
                                     : (sl ? "modify_order_sl" : "modify_order_tp");
            }
            bm::TcpModifyOrder m;
            // One id field is filled, the one matching the chosen action; the other keeps its
            // default even if the request holds both ids.
            if (on_position) m.position_id = r.position_id;
            else m.order_id = r.order_id;
            m.symbol = r.symbol;
            m.action = std::move(action);
            m.price = r.new_price;
            m.field_6 = modify_volume(r, ctx);
            m.stop_loss = r.new_stop_loss;
            m.take_profit = r.new_take_profit;
            return m;
        }
        default:
            return std::unexpected(fmt::format("Unsupported order type: {}", records::order_kind_name(r.kind)));
    }
}

// Checks the link before building, so a request on an unauthenticated link gets that error even if
// it is also malformed. Build and queue errors are passed on unchanged. The success text means the
// link took the frame into its queue, not that the broker accepted the order.
std::expected<std::string, std::string> tcp_send_order(TcpOrderLink& link, const records::OrderRequest& r,
                                                        const RouteContext& ctx) {
    if (!link.authenticated()) return std::unexpected(std::string("TCP connection not authenticated"));
    auto message = build_tcp_order_message(r, ctx);
    if (!message) return std::unexpected(std::move(message.error()));
    auto queued = link.queue_order(std::move(*message));
    if (!queued) return std::unexpected(std::move(queued.error()));
    return std::string("Order sent at light speed");
}

}  // namespace zz::trademanager
