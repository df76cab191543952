// The account's trading state from the server: execution events, the
// reconcile reply, closing deals and the order lists that complete them.
#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "account/connect/ctrader/wire.hpp"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_asio.hpp"

namespace zz::ctrader {
namespace {

using SymbolMap = std::unordered_map<std::uint64_t, SymbolEntry>;

const SymbolEntry* entry_of(const SymbolMap& names, std::uint64_t id) {
    auto it = names.find(id);
    return it == names.end() ? nullptr : &it->second;
}

std::string symbol_or_id(const SymbolMap& names, std::uint64_t id) {
    return wire::name_of(names, id).value_or(fmt::format("ID:{}", id));
}

bool is_sell(const pb::TradeData& t) { return t.has_trade_side() && t.trade_side() != 1; }

std::optional<double> opt(bool has, double v) { return has ? std::optional(v) : std::nullopt; }

struct OrderVariant {
    bool reconcile = false;
    std::optional<std::string> client_msg_id;
    std::uint32_t execution_type = 0;
};

// An order message as a live order; none for a protective stop-loss/take-profit order.
std::optional<records::LiveOrder> live_order(const pb::Order& o, const SymbolMap& names, const OrderVariant& v) {
    const std::uint64_t type = o.has_order_type() ? o.order_type() : 1;
    if (type == 4) return std::nullopt;
    const auto& t = o.trade_data();
    records::LiveOrder r;
    r.order_id = std::to_string(o.order_id());
    r.client_order_id = !v.reconcile && v.client_msg_id ? *v.client_msg_id : r.order_id;
    r.symbol = symbol_or_id(names, t.symbol_id());
    r.side = is_sell(t) ? records::TradeSide::Short : records::TradeSide::Long;
    r.order_type = type == 1 ? records::OrderKind::Market : type == 3 ? records::OrderKind::Stop : records::OrderKind::Limit;
    r.quantity = ctrader_volume_to_lots(r.symbol, t.volume(), entry_of(names, t.symbol_id()));
    const double stop = o.has_stop_price() ? o.stop_price() : 0.0;
    if (r.order_type == records::OrderKind::Stop) r.price = stop;
    else if (r.order_type == records::OrderKind::Limit || v.reconcile) r.price = o.limit_price();
    r.stop_price = opt(o.has_stop_price(), o.stop_price());
    r.stop_loss = opt(o.has_stop_loss(), o.stop_loss());
    r.take_profit = opt(o.has_take_profit(), o.take_profit());
    r.status = !v.reconcile && v.execution_type == 11 ? records::OrderStatus::PartiallyFilled : records::OrderStatus::New;
    r.timestamp = ctrader_time_ms(t.open_timestamp());
    if (o.has_expiration_timestamp()) r.expiry = o.expiration_timestamp();
    r.provider = "ctrader";
    return r;
}

records::OpenPosition live_position(const pb::Position& p, const SymbolMap& names) {
    const auto& t = p.trade_data();
    const bool digits = p.has_money_digits();
    records::OpenPosition r;
    r.position_id = std::to_string(p.position_id());
    r.symbol = symbol_or_id(names, t.symbol_id());
    r.provider = "ctrader";
    r.side = is_sell(t) ? 1 : 0;
    r.volume = ctrader_volume_to_lots(r.symbol, t.volume(), entry_of(names, t.symbol_id()));
    r.entry_price = p.price();
    r.current_price = p.price();
    // The profit follows from the next price; until then it is 0.
    r.unrealized_pnl = 0.0;
    r.margin = wire::money(static_cast<std::int64_t>(p.used_margin()), digits, p.money_digits(), 100.0);
    r.swap = wire::money(p.swap(), digits, p.money_digits(), 100.0);
    r.commission = wire::money(p.commission(), digits, p.money_digits(), 100.0);
    r.opened_at = ctrader_time_ms(t.open_timestamp() != 0 ? t.open_timestamp() : p.last_update_timestamp());
    r.stop_loss = opt(p.has_stop_loss(), p.stop_loss());
    r.take_profit = opt(p.has_take_profit(), p.take_profit());
    return r;
}

std::string_view response_text(std::uint32_t e) {
    switch (e) {
        case 2: return "ORDER_ACCEPTED";
        case 3: return "ORDER_FILLED";
        case 4: return "ORDER_MODIFIED";
        case 5: return "ORDER_CANCELLED";
        case 6: return "ORDER_EXPIRED";
        case 11: return "ORDER_PARTIALLY_FILLED";
        default: return "ORDER_EXECUTION_REPORT";
    }
}

bool answered_before(std::uint32_t e, std::uint32_t r, bool market_order) {
    switch (e) {
        case 2: return market_order || r != 0;
        case 3: return r >= 3;
        case 11: return r == 11;
        default: return r != 0;
    }
}

// Margins after a change of the live positions: balance less the open
// positions' margin.
void update_margins(trademanager::TradeManager& tm, const std::string& account, double balance, double margin_used,
                    std::uint64_t now) {
    tm.account_store().update_account_margins(records::AccountMarginUpdate{
        .account_id = account,
        .provider = "ctrader",
        .equity = balance,
        .margin_used = margin_used,
        .margin_available = balance - margin_used,
        .margin_level = margin_used > 0 ? balance / margin_used * 100.0 : 0.0,
        .free_margin = balance - margin_used,
        .timestamp = now});
}

double open_margin(trademanager::TradeManager& tm) {
    double sum = 0;
    for (const auto& p : tm.position_store()->get_positions()) sum += p.margin;
    return sum;
}

}  // namespace

// ---- execution events

void ctrader_process_trade_update(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e) return;
    auto m = wire::payload_or_empty<pb::ExecutionEvent>(*e);
    if (!m) return;
    const std::uint64_t account = m->account_id();
    const auto exec = static_cast<std::uint32_t>(m->execution_type());
    const auto names = s.symbol_id_map.get();

    std::optional<records::LiveOrder> order;
    if (m->has_order())
        order = live_order(m->order(), names, OrderVariant{.client_msg_id = e->client_msg_id, .execution_type = exec});
    std::optional<records::OpenPosition> position;
    bool closed = false;
    if (m->has_position()) {
        position = live_position(m->position(), names);
        closed = m->position().status() == 2;
    }
    const bool closing_deal = m->has_deal() && m->deal().has_close_position_detail();

    auto tm = s.trade_manager.get();
    if (!tm) return;

    if (order) {
        if (exec == 3 || exec == 5 || exec == 6 || exec == 7)
            tm->order_store()->emit_orders_delta_batch({}, {order->order_id});
        else if (exec == 2 || exec == 4 || exec == 11)
            tm->order_store()->emit_orders_delta_batch({*order}, {});
    }
    if (position) {
        if (closed) tm->position_store()->emit_positions_binary_batch({}, {position->position_id});
        else if (position->volume > 0) tm->position_store()->emit_positions_binary_batch({*position}, {});
    }
    if (closing_deal) {
        const auto& d = m->deal();
        const auto& c = d.close_position_detail();
        const bool digits = c.has_money_digits();
        records::ClosedPosition r;
        r.account_number = account;
        r.position_id = d.position_id();
        r.deal_id = d.deal_id();
        r.symbol = position ? position->symbol : "Unknown";
        r.side = position && position->side == 1 ? "Short" : "Long";
        r.volume = ctrader_volume_to_lots(wire::name_of(names, d.symbol_id()).value_or("Unknown"), c.closed_volume(),
                                          entry_of(names, d.symbol_id()));
        r.entry_price = c.entry_price();
        r.exit_price = d.execution_price();
        r.realized_pnl = wire::money(c.gross_profit(), digits, c.money_digits(), 100.0);
        r.commission = wire::money(c.commission(), digits, c.money_digits(), 100.0);
        r.swap = wire::money(c.swap(), digits, c.money_digits(), 100.0);
        if (position) {
            r.stop_loss = position->stop_loss;
            r.take_profit = position->take_profit;
        }
        r.opened_at = position ? position->opened_at : 0;
        if (r.opened_at == 0) {
            const std::string id = std::to_string(d.position_id());
            for (const auto& p : tm->position_store()->get_positions()) {
                if (p.position_id != id) continue;
                r.opened_at = p.opened_at;
                break;
            }
            if (r.opened_at == 0) r.opened_at = ctrader_time_ms(d.create_timestamp());
        }
        r.closed_at = ctrader_time_ms(d.execution_timestamp() != 0 ? d.execution_timestamp() : d.create_timestamp());
        r.close_reason = "Closed";
        const std::uint64_t now = s.wall_ms();
        tm->history_manager()->apply_history_update(records::HistoryUpdate{
            .account_number = account, .closed_positions = {r}, .total_count = 1, .timestamp = now});
        // A deal without a balance says nothing about the balance.
        if (c.has_balance()) {
            const double balance = wire::money(c.balance(), digits, c.money_digits(), 100.0);
            auto info = tm->account_store().get_account();
            const std::string currency = info ? info->base_currency : "USD";
            tm->account_store().update_balances(records::BalanceUpdate{
                .asset = currency, .provider = "ctrader", .total = balance, .available = balance, .timestamp = now});
            update_margins(*tm, std::to_string(account), balance, open_margin(*tm), now);
        }
    }
    if (!e->client_msg_id) return;
    std::lock_guard l(s.reported_executions.mutex);
    const auto now = s.now();
    auto& seen = s.reported_executions.value;
    // Entries from the future (a clock that went back) are kept until they age.
    std::erase_if(seen, [&](const auto& kv) { return now - kv.second.second >= std::chrono::seconds(10); });
    std::uint32_t r = 0;
    if (auto it = seen.find(*e->client_msg_id); it != seen.end()) r = it->second.first;
    const bool market_order = order && order->order_type == records::OrderKind::Market;
    if (answered_before(exec, r, market_order)) return;
    records::TcpOrderResponse response{.success = true,
                                       .message = std::string(response_text(exec)),
                                       .order_id = order ? std::optional(order->order_id) : std::nullopt,
                                       .position_id = position ? std::optional(m->position().position_id())
                                                               : std::nullopt,
                                       .timestamp = s.wall_ms(),
                                       .response_data = e->client_msg_id};
    if (exec == 7 || exec == 8) {
        // A rejection is a failure, with the server's reason.
        const std::string code = wire::text(m->has_error_code(), m->error_code()).value_or("");
        response.success = false;
        response.error_code = wire::error_code_number(code);
        response.message = code.empty() ? (exec == 7 ? "ORDER_REJECTED" : "ORDER_CANCEL_REJECTED") : code;
    }
    tm->handle_tcp_order_response(response);
    seen[*e->client_msg_id] = {exec, now};
}

// ---- reconcile

void ctrader_handle_reconcile(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e) return;
    auto m = wire::payload_as<pb::ReconcileRes>(*e);
    if (!m) return;
    const auto names = s.symbol_id_map.get();
    std::vector<records::OpenPosition> positions;
    for (const auto& p : m->position()) positions.push_back(live_position(p, names));
    std::vector<records::LiveOrder> orders;
    for (const auto& o : m->order())
        if (auto r = live_order(o, names, OrderVariant{.reconcile = true})) orders.push_back(std::move(*r));
    {
        const auto level = [](bool has, double v) { return has && v > 0 ? std::optional<double>(v) : std::nullopt; };
        std::unordered_map<std::uint64_t, ReconciledPosition> listed;
        for (const auto& p : m->position())
            listed[p.position_id()] = {p.trade_data().volume(), level(p.has_stop_loss(), p.stop_loss()),
                                       level(p.has_take_profit(), p.take_profit())};
        std::unordered_map<std::uint64_t, ReconciledOrder> pending;
        for (const auto& o : m->order())
            pending[o.order_id()] = {o.trade_data().volume(), level(o.has_limit_price(), o.limit_price()),
                                     level(o.has_stop_price(), o.stop_price()),
                                     level(o.has_stop_loss(), o.stop_loss()),
                                     level(o.has_take_profit(), o.take_profit())};
        ctrader_check_by_reconcile(s, listed, pending);
    }
    auto tm = s.trade_manager.get();
    if (!tm) return;
    double margin_used = 0;
    for (const auto& p : positions) margin_used += p.margin;
    tm->position_store()->replace_positions(std::move(positions));
    tm->order_store()->replace_orders(std::move(orders));
    const std::string account = std::to_string(s.stored_account_id());
    double balance = 0;
    if (auto info = tm->account_store().get_account()) {
        auto b = tm->account_store().get_balance(info->base_currency);
        balance = b ? b->total : info->equity;
    }
    if (margin_used > 0 || balance > 0) update_margins(*tm, account, balance, margin_used, s.wall_ms());
}

// ---- deals

void ctrader_handle_deal_list(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e) return;
    auto m = wire::payload_as<pb::DealListRes>(*e);
    if (!m) return;
    const auto names = s.symbol_id_map.get();
    const std::uint64_t account = s.stored_account_id();
    const auto details = s.position_details.get();
    std::vector<records::ClosedPosition> resolved;
    std::vector<std::uint64_t> unresolved;
    for (const auto& d : m->deal()) {
        if (!d.has_close_position_detail()) continue;
        const auto& c = d.close_position_detail();
        const bool digits = c.has_money_digits();
        records::ClosedPosition r;
        r.account_number = account;
        r.position_id = d.position_id();
        r.deal_id = d.deal_id();
        r.symbol = wire::name_of(names, d.symbol_id()).value_or("Unknown");
        r.side = d.has_trade_side() && d.trade_side() != 1 ? "Long" : "Short";
        r.volume = ctrader_volume_to_lots(r.symbol, c.closed_volume(), entry_of(names, d.symbol_id()));
        r.entry_price = c.entry_price();
        r.exit_price = d.execution_price();
        r.realized_pnl = wire::money(c.gross_profit(), digits, c.money_digits(), 100.0);
        r.commission = wire::money(c.commission(), digits, c.money_digits(), 100.0);
        r.swap = wire::money(c.swap(), digits, c.money_digits(), 100.0);
        r.closed_at = ctrader_time_ms(d.execution_timestamp());
        r.close_reason = "Closed";
        auto known = details.find(d.position_id());
        if (known != details.end() && known->second.opened_at != 0) {
            r.stop_loss = known->second.stop_loss;
            r.take_profit = known->second.take_profit;
            r.opened_at = known->second.opened_at;
            resolved.push_back(std::move(r));
            continue;
        }
        unresolved.push_back(d.position_id());
        std::lock_guard l(s.pending_position_lookups.mutex);
        s.pending_position_lookups.value[d.position_id()] = std::move(r);
    }
    std::stable_sort(resolved.begin(), resolved.end(),
                     [](const auto& a, const auto& b) { return a.closed_at > b.closed_at; });
    auto tm = s.trade_manager.get();
    if (!resolved.empty() && tm)
        tm->history_manager()->apply_history_update(records::HistoryUpdate{
            .account_number = account, .closed_positions = std::move(resolved), .timestamp = s.wall_ms()});
    std::sort(unresolved.begin(), unresolved.end());
    unresolved.erase(std::unique(unresolved.begin(), unresolved.end()), unresolved.end());
    if (unresolved.empty()) return;
    base::log::out("🔍 [cTrader] Querying {} unresolved position(s) with throttling", unresolved.size());
    ctrader_query_positions_task(std::move(unresolved), s.weak_from_this(), account);
}

namespace {
boost::asio::awaitable<void> query_positions(std::vector<std::uint64_t> ids, std::weak_ptr<CTraderService> service,
                                             std::uint64_t account) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (std::size_t i = 0; i < ids.size(); i += 10) {
        if (auto s = service.lock()) {
            std::lock_guard l(s->outbound_sender.mutex);
            if (auto& q = s->outbound_sender.value)
                for (std::size_t j = i; j < std::min(ids.size(), i + 10); ++j)
                    (void)q->push(build_order_list_by_position_req(account, ids[j]));
        }
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}
}  // namespace

void ctrader_query_positions_task(std::vector<std::uint64_t> ids, std::weak_ptr<CTraderService> service,
                                  std::uint64_t account) {
    runtime::spawn(query_positions(std::move(ids), std::move(service), account));
}

// ---- order lists

namespace {

struct OrderFacts {
    std::uint64_t type = 1, status = 1;
    bool filled_opening = false;
    std::uint64_t open_ms = 0;
};

OrderFacts facts_of(const pb::Order& o) {
    OrderFacts f;
    f.type = o.has_order_type() ? o.order_type() : 1;
    f.status = o.has_order_status() ? o.order_status() : 1;
    f.open_ms = ctrader_time_ms(o.trade_data().open_timestamp());
    const bool closing = o.has_closing_order() && o.closing_order() != 0;
    f.filled_opening = f.status == 2 && !closing && f.open_ms != 0;
    return f;
}

}  // namespace

void ctrader_handle_order_list(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e) return;
    auto m = wire::payload_as<pb::OrderListRes>(*e);
    if (!m) return;
    const auto names = s.symbol_id_map.get();
    const std::uint64_t account = s.stored_account_id();
    std::unordered_map<std::uint64_t, PositionDetails> learned;
    std::vector<records::CompletedOrder> done;
    for (const auto& o : m->order()) {
        const auto f = facts_of(o);
        if (o.position_id() != 0) {
            auto& d = learned[o.position_id()];
            if (f.filled_opening) d.opened_at = f.open_ms;
            if (o.has_stop_loss()) d.stop_loss = o.stop_loss();
            if (o.has_take_profit()) d.take_profit = o.take_profit();
        }
        if (f.type == 4 || f.type == 6 || f.status < 2 || f.status > 5) continue;
        const auto& t = o.trade_data();
        records::CompletedOrder r;
        r.order_id = o.order_id();
        r.account_number = account;
        r.symbol = wire::name_of(names, t.symbol_id()).value_or("Unknown");
        r.order_type = f.type == 1 ? "Market" : f.type == 3 ? "Stop" : "Limit";
        r.side = is_sell(t) ? "Short" : "Long";
        r.volume = r.filled_volume = ctrader_volume_to_lots(r.symbol, t.volume(), entry_of(names, t.symbol_id()));
        const double price = f.type == 3 ? (o.has_stop_price() ? o.stop_price() : 0.0) : o.limit_price();
        r.price = price;
        r.average_fill_price = price;
        r.stop_loss = opt(o.has_stop_loss(), o.stop_loss());
        r.take_profit = opt(o.has_take_profit(), o.take_profit());
        static constexpr std::string_view kStatus[] = {"", "", "Filled", "Rejected", "Expired", "Canceled"};
        r.status = std::string(kStatus[f.status]);
        r.created_at = r.completed_at = f.open_ms;
        done.push_back(std::move(r));
    }
    {
        std::lock_guard l(s.position_details.mutex);
        for (auto& [id, d] : learned) s.position_details.value[id] = d;
    }
    std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    if (done.empty()) return;
    auto tm = s.trade_manager.get();
    if (!tm) return;
    tm->history_manager()->apply_history_update(
        records::HistoryUpdate{.account_number = account, .completed_orders = std::move(done), .timestamp = s.wall_ms()});
}

void ctrader_handle_position_orders(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e) return;
    auto m = wire::payload_as<pb::OrderListRes>(*e);
    if (!m || m->order_size() == 0) return;
    std::uint64_t position = 0;
    PositionDetails learned;
    for (const auto& o : m->order()) {
        const auto f = facts_of(o);
        if (o.position_id() != 0) position = o.position_id();
        if (f.filled_opening) learned.opened_at = f.open_ms;
        if (o.has_stop_loss()) learned.stop_loss = o.stop_loss();
        if (o.has_take_profit()) learned.take_profit = o.take_profit();
    }
    if (position == 0 || (learned.opened_at == 0 && !learned.stop_loss && !learned.take_profit)) return;
    auto tm = s.trade_manager.get();
    if (!tm) return;
    const std::uint64_t account = s.stored_account_id();
    std::optional<records::ClosedPosition> waiting;
    {
        std::lock_guard l(s.pending_position_lookups.mutex);
        auto it = s.pending_position_lookups.value.find(position);
        if (it != s.pending_position_lookups.value.end()) {
            waiting = std::move(it->second);
            s.pending_position_lookups.value.erase(it);
        }
    }
    const auto apply = [&](records::ClosedPosition& r) {
        if (learned.stop_loss) r.stop_loss = learned.stop_loss;
        if (learned.take_profit) r.take_profit = learned.take_profit;
        if (learned.opened_at != 0) r.opened_at = learned.opened_at;
    };
    if (waiting) {
        apply(*waiting);
        tm->history_manager()->apply_history_update(
            records::HistoryUpdate{.account_number = account, .closed_positions = {*waiting}, .timestamp = s.wall_ms()});
    } else {
        std::optional<records::ClosedPosition> corrected;
        tm->history_manager()->edit_closed_positions(account, [&](std::vector<records::ClosedPosition>& list) {
            for (auto& r : list) {
                if (r.position_id != position) continue;
                apply(r);
                corrected = r;
                break;
            }
        });
        if (corrected) {
            tm->history_manager()->refresh_history_views();
            // The stored copy was sealed before the details were known.
            runtime::post_blocking([r = std::move(*corrected), account]() mutable {
                ctrader_store_history(std::move(r), account);
            });
        }
    }
    std::lock_guard l(s.position_details.mutex);
    s.position_details.value[position] = learned;
}

}  // namespace zz::ctrader
