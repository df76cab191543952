// The TCP order executor: checks what each kind needs, shapes the request the
// broker receives and hands it to the link, timing the hand-over.
#include <fmt/format.h>

#include <chrono>

#include "account/trademanager/execution/mod.hpp"
#include "base/log.hpp"

namespace zz::trademanager {
namespace {

using records::ExecutionResult;
using records::ModifyTarget;
using records::OrderKind;
using records::OrderRequest;
using records::OrderSide;

constexpr std::string_view kNoConnection = "TCP connection not available - client requires TCP connection";
constexpr std::string_view kNoService = "TCP service not available - not connected";

enum class Family { Market, Limit, Stop, Close, Cancel, Modify, Partial };

void log(const std::string& line) { base::log::out(line); }

// The send step every family shares; they differ in log lines and in whether
// a failure is a result or a failure text.
Result send_step(Family family, OrderRequest request, const OrderLinks& links, const RouteContext& ctx) {
    auto start = std::chrono::steady_clock::now();
    if (family == Family::Limit) log("📡 LimitOrderExecutor: Routing to TCP");
    if (family == Family::Partial) log("⚡ PartialExecutor: Routing to TCP (TCP-ONLY)");
    std::shared_ptr<TcpOrderLink> link = links.tcp ? links.tcp() : nullptr;
    const bool in_result = family == Family::Market || family == Family::Limit || family == Family::Stop;
    if (!link) {
        auto latency = elapsed_ms(start);
        if (family == Family::Market || family == Family::Limit) {
            log(fmt::format("❌ {}", kNoConnection));
            return ExecutionResult{.error = std::string(kNoConnection), .latency_ms = latency, .success = false};
        }
        log(fmt::format("❌ TCP service not available: {}", kNoService));
        std::string text = fmt::format("TCP service not available: {}", kNoService);
        if (family == Family::Stop) return ExecutionResult{.error = text, .latency_ms = latency, .success = false};
        if (family == Family::Close) log(fmt::format("❌ Close order send failed: {}", text));
        if (family == Family::Cancel) log(fmt::format("❌ Cancel order send failed: {}", text));
        return std::unexpected(text);
    }
    auto sent = tcp_send_order(*link, request, ctx);
    auto latency = elapsed_ms(start);
    if (sent) return ExecutionResult{.order_id = *sent, .latency_ms = latency, .success = true};
    const std::string& e = sent.error();
    switch (family) {
        case Family::Market: log(fmt::format("❌ TCP order failed: {}", e)); break;
        case Family::Limit: log(fmt::format("❌ Failed to send limit order via TCP: {}", e)); break;
        case Family::Stop: log(fmt::format("❌ TCP: Failed to send stop order: {}", e)); break;
        default: break;
    }
    if (in_result) return ExecutionResult{.error = e, .latency_ms = latency, .success = false};
    std::string what = family == Family::Close    ? "close order"
                       : family == Family::Cancel ? "cancel order"
                       : family == Family::Modify ? "modify request"
                                                  : "partial close request";
    log(fmt::format("❌ TCP: Failed to send {}: {}", what, e));
    std::string text = fmt::format("Failed to send {} via TCP: {}", what, e);
    if (family == Family::Close) log(fmt::format("❌ Close order send failed: {}", text));
    if (family == Family::Cancel) log(fmt::format("❌ Cancel order send failed: {}", text));
    return std::unexpected(text);
}

OrderRequest base(const OrderRequest& r) {
    OrderRequest out;
    out.symbol = r.symbol;
    out.quantity = r.quantity;
    return out;
}

Result place_limit_order(const OrderRequest& r, const OrderLinks& links, const RouteContext& ctx) {
    OrderRequest b = base(r);
    b.kind = OrderKind::Limit;
    b.side = r.side;
    b.price = r.price;
    b.stop_loss = r.stop_loss;
    b.take_profit = r.take_profit;
    b.time_in_force = "GTC";
    b.comment = r.side == OrderSide::Buy ? "Limit Buy" : "Limit Sell";
    return send_step(Family::Limit, std::move(b), links, ctx);
}

Result place_stop_order(const OrderRequest& r, const OrderLinks& links, const RouteContext& ctx) {
    OrderRequest b = base(r);
    b.kind = r.kind;
    b.side = r.side;
    b.price = r.price;
    b.stop_loss = r.stop_loss;
    b.take_profit = r.take_profit;
    b.time_in_force = "GTC";
    b.comment = fmt::format("{} @ {}", r.side == OrderSide::Buy ? "Stop Buy" : "Stop Sell", plain_number(*r.price));
    return send_step(Family::Stop, std::move(b), links, ctx);
}

OrderRequest modify_base(const OrderRequest& r, OrderKind kind, ModifyTarget target) {
    OrderRequest b = base(r);
    b.kind = kind;
    b.side = OrderSide::Buy;
    b.modify_target = target;
    return b;
}

Result modify_pending_price(const OrderRequest& r, const OrderLinks& l, const RouteContext& c) {
    OrderRequest b = modify_base(r, OrderKind::ModifyPrice, ModifyTarget::PendingOrder);
    b.order_id = r.order_id;
    b.new_price = r.new_price ? r.new_price : r.price;
    b.comment = fmt::format("Modify order {} price", *r.order_id);
    return send_step(Family::Modify, std::move(b), l, c);
}

Result modify_order_full(const OrderRequest& r, const OrderLinks& l, const RouteContext& c) {
    OrderRequest b = modify_base(r, OrderKind::ModifyPrice, ModifyTarget::PendingOrder);
    b.order_id = r.order_id;
    b.new_price = r.new_price ? r.new_price : r.price;
    b.new_stop_loss = r.new_stop_loss ? r.new_stop_loss : r.stop_loss;
    b.new_take_profit = r.new_take_profit ? r.new_take_profit : r.take_profit;
    b.new_volume = r.new_volume;
    if (r.new_volume && *r.new_volume > 0) b.quantity = *r.new_volume;
    b.comment = fmt::format("Comprehensive modify order {}", *r.order_id);
    return send_step(Family::Modify, std::move(b), l, c);
}

Result modify_position_stop_loss(const OrderRequest& r, const OrderLinks& l, const RouteContext& c) {
    OrderRequest b = modify_base(r, OrderKind::ModifyStopLoss, ModifyTarget::Position);
    b.position_id = r.position_id;
    b.new_stop_loss = r.new_stop_loss ? r.new_stop_loss : r.stop_loss;
    b.new_take_profit = r.new_take_profit ? r.new_take_profit : r.take_profit;
    b.comment = fmt::format("Modify position {} SL/TP", *r.position_id);
    return send_step(Family::Modify, std::move(b), l, c);
}

Result modify_take_profit(const OrderRequest& r, ModifyTarget target, const OrderLinks& l,
                          const RouteContext& c) {
    OrderRequest b = modify_base(r, OrderKind::ModifyTakeProfit, target);
    b.new_take_profit = r.new_take_profit ? r.new_take_profit : r.take_profit;
    if (target == ModifyTarget::Position) {
        b.position_id = r.position_id;
        b.comment = fmt::format("Modify position {} TP", *r.position_id);
    } else {
        b.order_id = r.order_id;
        b.comment = fmt::format("Modify order {} TP", *r.order_id);
    }
    return send_step(Family::Modify, std::move(b), l, c);
}

Result partial_close(const OrderRequest& r, const OrderLinks& l, const RouteContext& c) {
    const double q = *r.partial_quantity;
    if (!r.price)
        log(fmt::format("⚡ PartialExecutor: Partial closing position {} - quantity {}", *r.position_id,
                        plain_number(q)));
    // NaN is no quantity either.
    if (!(q > 0)) return std::unexpected(std::string("Close quantity must be greater than 0"));
    OrderRequest b = modify_base(r, OrderKind::Partial, ModifyTarget::Position);
    b.side = OrderSide::Sell;
    b.quantity = 0;
    b.position_id = r.position_id;
    b.partial_quantity = r.partial_quantity;
    if (r.price) {
        b.price = r.price;
        b.time_in_force = "GTC";
        b.comment = fmt::format("Custom partial close position {} - qty {}", *r.position_id, plain_number(q));
    } else {
        b.comment = fmt::format("Partial close position {} - qty {}", *r.position_id, plain_number(q));
    }
    return send_step(Family::Partial, std::move(b), l, c);
}

Result dispatch_modification(const OrderRequest& r, const OrderLinks& l, const RouteContext& c) {
    switch (r.kind) {
        case OrderKind::ModifyPrice:
            if (!r.order_id) return std::unexpected(std::string("ModifyPrice requires order_id"));
            if (r.new_stop_loss || r.new_take_profit || r.stop_loss || r.take_profit)
                return modify_order_full(r, l, c);
            if (!r.new_price && !r.price) return std::unexpected(std::string("ModifyPrice requires new_price"));
            return modify_pending_price(r, l, c);
        case OrderKind::ModifyStopLoss:
            if (!r.modify_target)
                return std::unexpected(
                    std::string("ModifyStopLoss requires modify_target (position or pending_order)"));
            if (*r.modify_target == ModifyTarget::PendingOrder) {
                if (!r.order_id)
                    return std::unexpected(std::string("ModifyStopLoss for pending order requires order_id"));
                return modify_order_full(r, l, c);
            }
            if (!r.position_id)
                return std::unexpected(std::string("ModifyStopLoss for position requires position_id"));
            return modify_position_stop_loss(r, l, c);
        case OrderKind::ModifyTakeProfit:
            if (!r.modify_target)
                return std::unexpected(
                    std::string("ModifyTakeProfit requires modify_target (position or pending_order)"));
            if (*r.modify_target == ModifyTarget::PendingOrder) {
                if (!r.order_id)
                    return std::unexpected(std::string("ModifyTakeProfit for pending order requires order_id"));
                return modify_take_profit(r, ModifyTarget::PendingOrder, l, c);
            }
            if (!r.position_id)
                return std::unexpected(std::string("ModifyTakeProfit for position requires position_id"));
            return modify_take_profit(r, ModifyTarget::Position, l, c);
        default:  // Partial
            if (!r.position_id) return std::unexpected(std::string("Partial close requires position_id"));
            if (!r.partial_quantity) return std::unexpected(std::string("Partial close requires partial_quantity"));
            return partial_close(r, l, c);
    }
}

}  // namespace

Result execute_tcp_order(OrderRequest request, const OrderLinks& links, const RouteContext& ctx) {
    switch (request.kind) {
        case OrderKind::Market: return send_step(Family::Market, std::move(request), links, ctx);
        case OrderKind::Limit:
            if (!request.price) return std::unexpected(std::string("Limit orders require a price"));
            return place_limit_order(request, links, ctx);
        case OrderKind::Stop:
        case OrderKind::StopLimit:
            if (!request.price) return std::unexpected(std::string("Stop orders require a stop price"));
            return place_stop_order(request, links, ctx);
        case OrderKind::Close: return send_step(Family::Close, std::move(request), links, ctx);
        case OrderKind::Cancel: return send_step(Family::Cancel, std::move(request), links, ctx);
        case OrderKind::ModifyPrice:
        case OrderKind::ModifyStopLoss:
        case OrderKind::ModifyTakeProfit:
        case OrderKind::Partial: return dispatch_modification(request, links, ctx);
        default:
            return std::unexpected(
                fmt::format("Unsupported order type: {}", records::order_kind_name(request.kind)));
    }
}

}  // namespace zz::trademanager
