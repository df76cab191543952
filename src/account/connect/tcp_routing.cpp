#include "account/connect/tcp_routing.hpp"

#include "account/protocol/frame.hpp"
#include <iterator>

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include "records/binary.hpp"

namespace zz::connect {
namespace bm = records::binary_message;
using protocol::broker_time_to_ms;

protocol::PositionRecord position_from_wire(const records::LivePosition& p, const std::string& provider) {
    protocol::PositionRecord r;
    r.position_id = std::to_string(p.position_id);
    r.symbol = p.symbol;
    r.side = p.side == records::TradeSide::Short ? 1 : 0;
    r.volume = p.volume;
    r.entry_price = p.entry_price;
    r.current_price = p.current_price;
    r.unrealized_pnl = p.unrealized_pnl;
    r.commission = p.commission;
    r.swap = p.swap;
    r.margin = p.field_11;
    r.stop_loss = p.stop_loss;
    r.take_profit = p.take_profit;
    r.opened_at = broker_time_to_ms(p.opened_at);
    r.provider = provider;
    return r;
}

LiveOrder order_from_wire(const records::PendingOrder& o, const std::string& provider) {
    static constexpr std::uint32_t kStates[] = {1, 3, 4, 5, 6};
    LiveOrder r;
    r.order_id = std::to_string(o.order_id);
    r.client_order_id = r.order_id;
    r.symbol = o.symbol;
    r.quantity = o.quantity;
    r.price = o.price;
    r.stop_loss = o.stop_loss;
    r.take_profit = o.take_profit;
    if (o.expiry) r.expiry = broker_time_to_ms(*o.expiry);
    r.order_time = broker_time_to_ms(o.timestamp);
    r.is_buy = o.side != records::TradeSide::Short;
    r.order_type = records::binary::enum_index(o.order_type);
    r.state = kStates[records::binary::enum_index(o.status)];
    r.provider = provider;
    return r;
}

records::LiveOrder to_live_order(const LiveOrder& o) {
    static constexpr records::OrderKind kKinds[] = {records::OrderKind::Limit, records::OrderKind::Stop,
                                                    records::OrderKind::StopLimit};
    static constexpr auto kStatusCount = boost::mp11::mp_size<boost::describe::describe_enumerators<records::OrderStatus>>::value;
    records::LiveOrder r;
    r.order_id = o.order_id;
    r.client_order_id = o.client_order_id;
    r.symbol = o.symbol;
    r.side = o.is_buy ? records::TradeSide::Long : records::TradeSide::Short;
    r.order_type = o.order_type < std::size(kKinds) ? kKinds[o.order_type] : records::OrderKind::Limit;
    r.quantity = o.quantity;
    r.price = o.price;
    r.stop_price = o.stop_price;
    r.stop_loss = o.stop_loss;
    r.take_profit = o.take_profit;
    r.status = o.state < kStatusCount ? static_cast<records::OrderStatus>(o.state) : records::OrderStatus::New;
    r.timestamp = o.order_time;
    if (o.expiry && *o.expiry != 0) {
        r.expiry = o.expiry;
        r.time_in_force = records::time_in_force::GTD{*o.expiry};
    }
    r.provider = o.provider;
    return r;
}

std::vector<records::LiveOrder> to_live_orders(std::vector<LiveOrder> orders) {
    std::vector<records::LiveOrder> out;
    out.reserve(orders.size());
    for (const auto& o : orders) out.push_back(to_live_order(o));
    return out;
}

records::AssetBalance balance_from_wire(const records::AccountBalanceBroadcastMessage& b,
                                        const std::string& provider) {
    records::AssetBalance r;
    r.asset = b.asset;
    r.total = b.total;
    r.available = b.available;
    r.locked = b.locked;
    r.timestamp = broker_time_to_ms(b.timestamp);
    r.provider = provider;
    return r;
}

// The reason a broker gives by index: its own close, its stop loss, its take
// profit, a stop-out, a strategy's close.
static std::string close_reason_text(records::CloseReason reason) {
    static constexpr const char* kReasons[] = {"Manual", "StopLoss", "TakeProfit", "StopOut", "Strategy"};
    return kReasons[records::binary::enum_index(reason)];
}

records::ClosedPosition closed_position_from_wire(const records::TcpClosedPosition& p) {
    records::ClosedPosition r;
    r.position_id = p.position_id;
    r.deal_id = p.deal_id;
    r.account_number = p.account_number;
    r.symbol = p.symbol;
    r.side = p.side == records::TradeSide::Short ? "Short" : "Long";
    r.volume = p.volume;
    r.entry_price = p.entry_price;
    r.exit_price = p.exit_price;
    r.realized_pnl = p.realized_pnl;
    r.commission = p.commission;
    r.swap = p.swap;
    r.stop_loss = p.stop_loss;
    r.take_profit = p.take_profit;
    r.opened_at = broker_time_to_ms(p.opened_at);
    r.closed_at = broker_time_to_ms(p.closed_at);
    r.close_reason = close_reason_text(p.close_reason);
    r.comment = p.comment;
    return r;
}

records::CompletedOrder completed_order_from_wire(const records::TcpCompletedOrder& o) {
    static constexpr const char* kTypes[] = {"Market", "Limit", "Stop", "StopLimit"};
    static constexpr const char* kStates[] = {"Filled", "Canceled", "Rejected", "Expired"};
    records::CompletedOrder r;
    r.order_id = o.order_id;
    r.account_number = o.account_number;
    r.symbol = o.symbol;
    r.order_type = kTypes[records::binary::enum_index(o.order_type)];
    r.side = o.side == records::TradeSide::Short ? "Short" : "Long";
    r.volume = o.volume;
    r.price = o.price;
    r.stop_loss = o.stop_loss;
    r.take_profit = o.take_profit;
    r.status = kStates[records::binary::enum_index(o.status)];
    r.filled_volume = o.filled_volume;
    r.average_fill_price = o.average_fill_price;
    r.commission = o.commission;
    r.swap = o.swap;
    r.created_at = broker_time_to_ms(o.created_at);
    r.completed_at = broker_time_to_ms(o.completed_at);
    r.comment = o.comment;
    return r;
}

bool is_trade_message(const records::BinaryMessage& m) {
    switch (m.index()) {
        case 11: case 12: case 13: case 14: case 15: case 16: case 24: return true;
        default: return false;
    }
}

void route_trade_message(const records::BinaryMessage& m, const std::string& provider,
                         TcpLinkConsumer& c) {
    if (auto* pb = std::get_if<bm::PositionBroadcast>(&m)) {
        std::vector<protocol::PositionRecord> list;
        if (pb->message.positions) {
            list.reserve(pb->message.positions->size());
            for (const auto& p : *pb->message.positions) list.push_back(position_from_wire(p, provider));
        }
        if (pb->message.update_type == "position_update") c.replace_positions(std::move(list));
        else c.apply_position_updates(std::move(list));
    } else if (auto* ob = std::get_if<bm::OrderBroadcast>(&m)) {
        std::vector<LiveOrder> list;
        if (ob->message.orders) {
            list.reserve(ob->message.orders->size());
            for (const auto& o : *ob->message.orders) list.push_back(order_from_wire(o, provider));
        }
        if (ob->message.update_type == "order_update") c.replace_orders(std::move(list));
        else c.apply_order_updates(std::move(list));
    } else if (auto* ab = std::get_if<bm::AccountBalanceBroadcast>(&m)) {
        c.update_balances(balance_from_wire(ab->message, provider));
    } else if (auto* hb = std::get_if<bm::HistoryBatch>(&m)) {
        records::HistoryUpdate h;
        h.account_number = hb->message.account_number;
        for (const auto& p : hb->message.closed_positions) h.closed_positions.push_back(closed_position_from_wire(p));
        for (const auto& o : hb->message.completed_orders) h.completed_orders.push_back(completed_order_from_wire(o));
        h.total_count = hb->message.total_count;
        h.timestamp = broker_time_to_ms(hb->message.timestamp);
        h.should_clear = hb->message.should_clear;
        c.apply_history_update(h);
    } else if (auto* pc = std::get_if<bm::PositionChanges>(&m)) {
        std::vector<protocol::PositionRecord> upserts;
        std::vector<std::string> removed;
        for (const auto& u : pc->changes) {
            if (u.kind == records::ChangeKind::Removed) removed.push_back(std::to_string(u.position_id));
            else if (u.position) upserts.push_back(position_from_wire(*u.position, provider));
        }
        c.emit_positions_batch(std::move(upserts), std::move(removed));
    } else if (auto* oc = std::get_if<bm::OrderChanges>(&m)) {
        std::vector<LiveOrder> upserts;
        std::vector<std::string> removed;
        for (const auto& u : oc->changes) {
            if (u.kind == records::ChangeKind::Removed) removed.push_back(std::to_string(u.order_id));
            else if (u.order) upserts.push_back(order_from_wire(*u.order, provider));
        }
        c.emit_orders_batch(std::move(upserts), std::move(removed));
    } else if (auto* r = std::get_if<bm::TcpOrderResponse>(&m)) {
        c.handle_order_response(*r);
    }
}

namespace {
// A broker time at or before the epoch is not a time: 0 stands for "not given".
std::uint64_t quote_time(std::int64_t t) { return t > 0 ? static_cast<std::uint64_t>(t) : 0; }

// The quote a quote or depth message carries; nothing for other messages
// and for a message without both sides.
std::optional<PriceTick> tick_of(const records::BinaryMessage& m) {
    if (auto* q = std::get_if<bm::Quote>(&m)) {
        if (!(q->bid > 0) || !(q->ask > 0)) return std::nullopt;
        return PriceTick{.symbol = q->symbol, .bid = q->bid, .ask = q->ask, .timestamp = quote_time(q->time)};
    }
    if (auto* d = std::get_if<bm::Depth>(&m)) {
        if (d->bids.empty() || d->asks.empty()) return std::nullopt;
        return PriceTick{.symbol = d->symbol,
                         .bid = d->bids[0].price,
                         .bid_size = d->bids[0].volume,
                         .ask = d->asks[0].price,
                         .ask_size = d->asks[0].volume,
                         .timestamp = quote_time(d->time)};
    }
    return std::nullopt;
}

bool is_quote(const records::BinaryMessage& m) {
    return std::holds_alternative<bm::Quote>(m) || std::holds_alternative<bm::Depth>(m);
}

}  // namespace

void apply_market_updates(std::span<const records::BinaryMessage> batch, TcpLinkConsumer& c, std::uint64_t now_ms) {
    std::vector<PriceTick> ticks;
    for (const auto& m : batch) {
        if (is_quote(m)) {
            if (auto t = tick_of(m)) ticks.push_back(std::move(*t));
            continue;
        }
        if (!ticks.empty()) {
            c.update_quotes(ticks);
            ticks.clear();
        }
        apply_market_update(m, c, now_ms);
    }
    if (!ticks.empty()) c.update_quotes(ticks);
}

void apply_market_update(const records::BinaryMessage& m, TcpLinkConsumer& c, std::uint64_t now_ms) {
    if (is_quote(m)) {
        if (auto t = tick_of(m)) c.update_quote(*t);
    } else if (auto* t = std::get_if<bm::TickerBatch>(&m)) {
        for (const auto& e : t->entries)
            c.update_ticker(TickerSnapshot{.symbol = e.symbol,
                                           .price_change_percent = e.field_2,
                                           .high_price = e.field_3,
                                           .low_price = e.field_4,
                                           .timestamp = now_ms});
    } else if (auto* sc = std::get_if<bm::SymbolConfigs>(&m)) {
        c.apply_symbol_configs(std::make_shared<const std::vector<records::SymbolConfig>>(sc->configs));
        c.set_symbol_request_flag(false);
    }
}

}  // namespace zz::connect
