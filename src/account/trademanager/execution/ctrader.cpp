// The cTrader branch: Open API trading requests on the cTrader link.
#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "account/trademanager/execution/mod.hpp"

namespace zz::trademanager {
namespace {

using records::ExecutionResult;
using records::OrderKind;
using records::OrderRequest;

constexpr double kLevelThreshold = 0.00001;

// Client message ids carry the wall-clock milliseconds; two requests in one
// millisecond take the next free number so that answers stay matched.
std::uint64_t next_id_ms() {
    static std::atomic<std::uint64_t> last{0};
    auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    std::uint64_t prev = last.load();
    std::uint64_t next;
    do {
        next = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

ExecutionResult done(std::string id) { return ExecutionResult{.order_id = std::move(id), .latency_ms = 0, .success = true}; }

std::expected<std::uint64_t, std::string> account_of(const CTraderOrderLink& link) {
    std::uint64_t id = link.trading_account_id();
    // No account signed in on a live link: the link is down (or still
    // signing in again), and nothing goes out.
    if (id == 0) return std::unexpected(std::string("The connection to cTrader is down: nothing was sent"));
    return id;
}

Result place_order(CTraderOrderLink& link, const OrderRequest& r) {
    if (r.kind == OrderKind::StopLimit)
        return std::unexpected(std::string("Stop-limit orders are not supported on cTrader"));
    auto symbol_id = link.symbol_id(r.symbol);
    if (!symbol_id) return std::unexpected(fmt::format("Symbol {} not found", r.symbol));
    auto account = account_of(link);
    if (!account) return std::unexpected(account.error());
    const std::uint32_t type = r.kind == OrderKind::Limit ? 2 : r.kind == OrderKind::Stop ? 3 : 1;
    const std::uint32_t side = static_cast<std::uint32_t>(r.side) + 1;
    const std::uint64_t volume = link.protocol_volume(r.symbol, r.quantity);
    std::string id = fmt::format("req_{}", next_id_ms());
    std::optional<double> limit = r.kind == OrderKind::Limit ? r.price : std::nullopt;
    std::optional<double> stop = r.kind == OrderKind::Stop ? r.price : std::nullopt;
    link.send_frame(ctrader::build_new_order_req(*account, *symbol_id, type, side, volume, limit, stop,
                                                 r.stop_loss, r.take_profit, r.comment, id));
    return done(std::move(id));
}

Result close_positions(CTraderOrderLink& link, const OrderRequest& r) {
    auto account = account_of(link);
    if (!account) return std::unexpected(account.error());
    std::vector<std::uint64_t> ids;
    if (r.position_ids) ids = *r.position_ids;
    else if (r.position_id) ids = {*r.position_id};
    if (ids.empty()) return std::unexpected(std::string("Position ID or Position IDs required for close"));
    auto positions = link.attached_positions();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> plan;  // position id, protocol volume
    for (auto pid : ids) {
        double volume = r.partial_quantity ? *r.partial_quantity : r.quantity;
        std::string symbol = r.symbol;
        if (positions) {
            if (auto p = positions->get_position(std::to_string(pid))) {
                if (!(volume > 0) && p->volume > 0) volume = p->volume;
                if (!p->symbol.empty() && p->symbol != "UNKNOWN") symbol = p->symbol;
            }
        }
        // Closing a guessed volume could close the wrong size.
        if (!(volume > 0))
            return std::unexpected(fmt::format("Volume of position {} unknown: close not sent", pid));
        plan.emplace_back(pid, link.protocol_volume(symbol, volume));
    }
    std::string id;
    for (auto [pid, volume] : plan) {
        id = fmt::format("req_close_{}_{}", pid, next_id_ms());
        link.send_frame(ctrader::build_close_position_req(*account, pid, volume, id));
    }
    return done(std::move(id));
}

Result cancel_orders(CTraderOrderLink& link, const OrderRequest& r) {
    auto account = account_of(link);
    if (!account) return std::unexpected(account.error());
    std::vector<std::uint64_t> ids;
    if (r.order_ids) ids = *r.order_ids;
    else if (r.order_id) ids = {*r.order_id};
    if (ids.empty()) return std::unexpected(std::string("Order ID or Order IDs required for cancel"));
    std::string id;
    for (auto oid : ids) {
        id = fmt::format("req_cancel_{}_{}", oid, next_id_ms());
        link.send_frame(ctrader::build_cancel_order_req(*account, oid, id));
    }
    return done(std::move(id));
}

Result amend_order(CTraderOrderLink& link, const OrderRequest& r) {
    auto account = account_of(link);
    if (!account) return std::unexpected(account.error());
    std::optional<double> sl = r.new_stop_loss ? r.new_stop_loss : r.stop_loss;
    std::optional<double> tp = r.new_take_profit ? r.new_take_profit : r.take_profit;
    std::optional<double> price = r.new_price ? r.new_price : r.price;
    std::optional<records::LiveOrder> live;
    if (auto orders = link.attached_orders()) live = orders->get_order(std::to_string(*r.order_id));
    if (live) {
        if (!sl) sl = live->stop_loss;
        if (!tp) tp = live->take_profit;
        if (!price) price = live->price ? live->price : live->stop_price;
    }
    if (r.new_stop_loss && *r.new_stop_loss <= kLevelThreshold) sl.reset();
    if (r.new_take_profit && *r.new_take_profit <= kLevelThreshold) tp.reset();
    std::optional<std::uint64_t> volume;
    if (r.new_volume) volume = link.protocol_volume(r.symbol, *r.new_volume);
    else if (live) volume = link.protocol_volume(r.symbol, live->quantity);
    const OrderKind kind = live ? live->order_type : r.kind;
    std::optional<double> limit, stop;
    if (kind == OrderKind::Limit || kind == OrderKind::StopLimit) limit = price;
    if (kind == OrderKind::Stop || kind == OrderKind::StopLimit) stop = price;
    std::string id = fmt::format("req_{}", next_id_ms());
    link.send_frame(ctrader::build_amend_order_req(*account, *r.order_id, volume, limit, stop, sl, tp, id));
    return done(std::move(id));
}

Result amend_position_sltp(CTraderOrderLink& link, const OrderRequest& r) {
    auto account = account_of(link);
    if (!account) return std::unexpected(account.error());
    std::optional<double> sl = r.new_stop_loss ? r.new_stop_loss : r.stop_loss;
    std::optional<double> tp = r.new_take_profit ? r.new_take_profit : r.take_profit;
    if (auto positions = link.attached_positions()) {
        if (auto p = positions->get_position(std::to_string(*r.position_id))) {
            if (!sl) sl = p->stop_loss;
            if (!tp) tp = p->take_profit;
        }
    }
    if (r.new_stop_loss && *r.new_stop_loss <= kLevelThreshold) sl.reset();
    if (r.new_take_profit && *r.new_take_profit <= kLevelThreshold) tp.reset();
    std::string id = fmt::format("req_{}", next_id_ms());
    link.send_frame(ctrader::build_amend_position_sltp_req(*account, *r.position_id, sl, tp, id));
    return done(std::move(id));
}

}  // namespace

Result execute_ctrader_order(const OrderRequest& r, const OrderLinks& links) {
    std::shared_ptr<CTraderOrderLink> link = links.ctrader ? links.ctrader() : nullptr;
    if (!link) return std::unexpected(std::string("cTrader service not active"));
    switch (r.kind) {
        case OrderKind::Market:
        case OrderKind::Limit:
        case OrderKind::Stop:
        case OrderKind::StopLimit: return place_order(*link, r);
        case OrderKind::Close:
        case OrderKind::Partial: return close_positions(*link, r);
        case OrderKind::Cancel: return cancel_orders(*link, r);
        case OrderKind::ModifyPrice:
        case OrderKind::ModifyStopLoss:
        case OrderKind::ModifyTakeProfit:
            if (r.order_id) return amend_order(*link, r);
            if (r.position_id) return amend_position_sltp(*link, r);
            return std::unexpected(std::string("Modification requires either order_id or position_id"));
        default:
            return std::unexpected(fmt::format("Unsupported cTrader order type: {}", records::order_kind_name(r.kind)));
    }
}

}  // namespace zz::trademanager
