#include "desk.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "account/protocol/frame.hpp"

namespace zz::demobroker {
namespace {

using records::TradeSide;

constexpr double kVolumeTolerance = 1e-7;

bool is_long(TradeSide s) { return s != TradeSide::Short; }

bool valid_volume(const records::SymbolConfig& c, double v) {
    if (!std::isfinite(v) || v <= 0) return false;
    if (v < c.volume_min - kVolumeTolerance || v > c.volume_max + kVolumeTolerance) return false;
    if (c.volume_step > 0) {
        const double steps = v / c.volume_step;
        if (std::abs(steps - std::round(steps)) > 1e-6) return false;
    }
    return true;
}

double round_volume(const records::SymbolConfig& c, double v) {
    return c.volume_step > 0 ? std::round(v / c.volume_step) * c.volume_step : v;
}

// 0 (or nothing) means no level.
std::optional<double> level(std::optional<double> v) {
    if (!v || *v == 0) return std::nullopt;
    return v;
}

bool bad_level(std::optional<double> v) { return v && (!std::isfinite(*v) || *v < 0); }

// Which level is no price: "stop loss -1 is not a price".
std::string bad_levels(std::optional<double> sl, std::optional<double> tp) {
    const bool stop = bad_level(sl);
    return fmt::format("{} {} is not a price", stop ? "stop loss" : "take profit", stop ? *sl : *tp);
}

// Stops sit on the losing side of `reference`, targets on the winning side.
// What is wrong, with the level and the price it was checked against at the
// symbol's digits ("stop loss 1.08450 is above the bid 1.08440 for a buy"),
// or nothing when both sit right. `reference_name` is "the bid", "the ask"
// or "the order price".
std::optional<std::string> stops_problem(bool long_side, double reference, std::string_view reference_name,
                                         int digits, std::optional<double> sl, std::optional<double> tp) {
    const int d = std::clamp(digits, 0, 10);
    auto says = [&](std::string_view what, double v, bool below) {
        const std::string_view where = v == reference ? "at" : below ? "above" : "below";
        return fmt::format("{} {:.{}f} is {} {} {:.{}f} for a {}", what, v, d, where, reference_name, reference, d,
                           long_side ? "buy" : "sell");
    };
    if (sl && (long_side ? *sl >= reference : *sl <= reference)) return says("stop loss", *sl, long_side);
    if (tp && (long_side ? *tp <= reference : *tp >= reference)) return says("take profit", *tp, !long_side);
    return std::nullopt;
}

// The price an open position's levels are checked against: the one it would
// close at.
std::string_view closing_quote(bool long_side) { return long_side ? "the bid" : "the ask"; }

std::optional<records::PendingOrderType> pending_type(std::string_view t) {
    if (t == "limit") return records::PendingOrderType::Limit;
    if (t == "stop") return records::PendingOrderType::Stop;
    if (t == "stop_limit") return records::PendingOrderType::StopLimit;
    return std::nullopt;
}

records::TcpOrderType completed_type(records::PendingOrderType t) {
    switch (t) {
        case records::PendingOrderType::Limit: return records::TcpOrderType::Limit;
        case records::PendingOrderType::Stop: return records::TcpOrderType::Stop;
        case records::PendingOrderType::StopLimit: return records::TcpOrderType::StopLimit;
    }
    return records::TcpOrderType::Limit;
}

// Where a pending order may rest: a limit below the market to buy (above
// it to sell), a stop above it to buy (below it to sell).
bool pending_price_fits(records::PendingOrderType t, bool triggered, bool long_side, double price, const Quote& q) {
    const bool as_limit = t == records::PendingOrderType::Limit || triggered;
    if (as_limit) return long_side ? price < q.ask : price > q.bid;
    return long_side ? price > q.ask : price < q.bid;
}

std::uint64_t ms(std::int64_t t) { return static_cast<std::uint64_t>(std::max<std::int64_t>(t, 0)); }

bm::PositionChanges position_change(const char* what, const records::LivePosition& p) {
    return bm::PositionChanges{{records::PositionChange{what, 0, records::ChangeKind::Record0, p.position_id, p, 0}}};
}

bm::PositionChanges position_removed(std::uint64_t id) {
    return bm::PositionChanges{
        {records::PositionChange{"position_closed", 0, records::ChangeKind::Removed, id, std::nullopt, 0}}};
}

bm::OrderChanges order_change(const char* what, const records::PendingOrder& o) {
    return bm::OrderChanges{{records::OrderChange{what, 0, records::ChangeKind::Record0, o.order_id, o, 0}}};
}

bm::OrderChanges order_removed(const char* what, std::uint64_t id) {
    return bm::OrderChanges{{records::OrderChange{what, 0, records::ChangeKind::Removed, id, std::nullopt, 0}}};
}

bm::TcpOrderResponse accepted(std::string text, std::optional<std::uint64_t> order, std::optional<std::uint64_t> position,
                              std::int64_t now_ms) {
    bm::TcpOrderResponse r;
    r.success = true;
    r.message = std::move(text);
    if (order) r.order_id = std::to_string(*order);
    r.position_id = position;
    r.timestamp = ms(now_ms);
    return r;
}

}  // namespace

Desk::Desk(const Market& market, DeskSettings settings) : market_(market), settings_(std::move(settings)) {}

AccountBook& Desk::open_book(std::uint64_t account) {
    auto [it, fresh] = books_.try_emplace(account);
    if (fresh) {
        it->second.number = account;
        it->second.balance = settings_.opening_balance;
    }
    return it->second;
}

const AccountBook* Desk::book(std::uint64_t account) const {
    auto it = books_.find(account);
    return it == books_.end() ? nullptr : &it->second;
}

double Desk::profit(const records::LivePosition& p, double exit) const {
    const Instrument* i = market_.instrument(p.symbol);
    if (!i) return 0;
    const double diff = is_long(p.side) ? exit - p.entry_price : p.entry_price - exit;
    return diff * p.volume * i->config.contract_size * market_.usd_rate(i->config.quote_asset);
}

double Desk::margin(const Instrument& i, double volume, double price) const {
    return volume * i.config.contract_size * price * market_.usd_rate(i.config.quote_asset) /
           static_cast<double>(std::max(1, settings_.leverage));
}

void Desk::mark(records::LivePosition& p) const {
    const auto q = market_.quote(p.symbol);
    const Instrument* i = market_.instrument(p.symbol);
    if (!q || !i) return;
    p.current_price = is_long(p.side) ? q->bid : q->ask;
    p.unrealized_pnl = std::round(profit(p, p.current_price) * 100.0) / 100.0;
    p.field_11 = std::round(margin(*i, p.volume, p.current_price) * 100.0) / 100.0;  // the position's margin
}

Valuation Desk::value(const AccountBook& b) const {
    Valuation v;
    v.balance = b.balance;
    v.equity = b.balance;
    for (auto p : b.positions) {
        mark(p.second);
        v.equity += p.second.unrealized_pnl;
        v.margin += p.second.field_11;
    }
    v.free_margin = v.equity - v.margin;
    v.margin_level = v.margin > 0 ? v.equity / v.margin * 100.0 : 0.0;
    return v;
}

Valuation Desk::value(std::uint64_t account) const {
    const AccountBook* b = book(account);
    return b ? value(*b) : Valuation{settings_.opening_balance, settings_.opening_balance, 0,
                                     settings_.opening_balance, 0};
}

// total: the balance; locked: the margin in use; available: the free
// margin; the equity and margin level ride in the seventh and eighth fields.
bm::AccountBalanceBroadcast Desk::balance_message(const AccountBook& b, std::int64_t now_ms) const {
    const Valuation v = value(b);
    records::AccountBalanceBroadcastMessage m;
    m.field_1 = std::to_string(b.number);
    m.total = std::round(v.balance * 100.0) / 100.0;
    m.locked = std::round(v.margin * 100.0) / 100.0;
    m.available = std::round(v.free_margin * 100.0) / 100.0;
    m.field_7 = std::round(v.equity * 100.0) / 100.0;
    m.field_8 = std::round(v.margin_level * 100.0) / 100.0;
    m.asset = settings_.currency;
    m.timestamp = ms(now_ms);
    return bm::AccountBalanceBroadcast{std::move(m)};
}

std::vector<BinaryMessage> Desk::login(std::uint64_t account, std::int64_t now_ms) {
    AccountBook& b = open_book(account);
    std::vector<BinaryMessage> out;
    bm::AuthSuccess auth;
    auth.account_number = account;
    auth.account_name = "Demo " + std::to_string(account);
    auth.account_type = "demo";
    auth.currency = settings_.currency;
    auth.server = settings_.server;
    auth.leverage = settings_.leverage;
    auth.server_time = ms(now_ms);
    auth.timezone = 0;
    out.emplace_back(std::move(auth));
    std::vector<records::SymbolConfig> catalogue;
    for (const auto& i : market_.instruments()) catalogue.push_back(i.config);
    out.emplace_back(bm::SymbolConfigs{std::move(catalogue)});
    records::PositionBroadcastMessage positions;
    positions.update_type = "position_update";  // the whole list: it replaces what the client holds
    positions.positions.emplace();
    for (auto [id, p] : b.positions) {
        mark(p);
        positions.positions->push_back(p);
    }
    out.emplace_back(bm::PositionBroadcast{std::move(positions)});
    records::OrderBroadcastMessage orders;
    orders.update_type = "order_update";
    orders.orders.emplace();
    for (const auto& [id, o] : b.orders) orders.orders->push_back(o.order);
    out.emplace_back(bm::OrderBroadcast{std::move(orders)});
    out.emplace_back(balance_message(b, now_ms));
    return out;
}

Desk::Outcome Desk::refuse(const Refusal& r, std::int64_t now_ms, const std::string& detail) const {
    bm::TcpOrderResponse resp;
    resp.success = false;
    resp.error_code = r.code;
    resp.message = detail.empty() ? std::string(r.text) : fmt::format("{}: {}", r.text, detail);
    resp.timestamp = ms(now_ms);
    return Outcome{{resp}, {}};
}

void Desk::fill(AccountBook& b, std::uint64_t order_id, const Instrument& i, TradeSide side, double volume,
                records::TcpOrderType type, std::optional<double> price, std::optional<double> sl,
                std::optional<double> tp, std::int64_t created_ms, std::int64_t now_ms,
                std::vector<BinaryMessage>& out) {
    const auto q = market_.quote(i.symbol());
    const double at = is_long(side) ? q->ask : q->bid;
    records::LivePosition p;
    p.position_id = order_id;
    p.symbol = i.symbol();
    p.side = side;
    p.volume = volume;
    p.entry_price = at;
    p.stop_loss = sl;
    p.take_profit = tp;
    p.opened_at = ms(now_ms);
    mark(p);
    b.positions[order_id] = p;

    records::TcpCompletedOrder done;
    done.order_id = order_id;
    done.account_number = b.number;
    done.symbol = i.symbol();
    done.order_type = type;
    done.side = side;
    done.volume = volume;
    done.price = price;
    done.stop_loss = sl;
    done.take_profit = tp;
    done.status = records::TcpOrderStatus::Filled;
    done.filled_volume = volume;
    done.average_fill_price = at;
    done.created_at = ms(created_ms);
    done.completed_at = ms(now_ms);
    b.completed.push_back(done);

    out.emplace_back(position_change("position_opened", p));
    records::HistoryBatchMessage h;
    h.account_number = b.number;
    h.completed_orders.push_back(done);
    h.total_count = 1;
    h.timestamp = ms(now_ms);
    out.emplace_back(bm::HistoryBatch{std::move(h)});
}

void Desk::close_part(AccountBook& b, std::uint64_t position_id, double volume, CloseCause cause, std::int64_t now_ms,
                      std::vector<BinaryMessage>& out) {
    auto it = b.positions.find(position_id);
    if (it == b.positions.end()) return;
    records::LivePosition& p = it->second;
    const Instrument* i = market_.instrument(p.symbol);
    const auto q = market_.quote(p.symbol);
    if (!i || !q) return;
    const double exit = is_long(p.side) ? q->bid : q->ask;
    const bool whole = volume >= p.volume - kVolumeTolerance;
    records::LivePosition part = p;
    part.volume = whole ? p.volume : volume;
    const double pnl = std::round(profit(part, exit) * 100.0) / 100.0;
    b.balance += pnl;

    static constexpr const char* kComments[] = {"", "Stop loss", "Take profit"};
    records::TcpClosedPosition c;
    c.position_id = p.position_id;
    c.deal_id = next_ticket();
    c.account_number = b.number;
    c.symbol = p.symbol;
    c.side = p.side;
    c.volume = part.volume;
    c.entry_price = p.entry_price;
    c.exit_price = exit;
    c.realized_pnl = pnl;
    c.stop_loss = p.stop_loss;
    c.take_profit = p.take_profit;
    c.opened_at = p.opened_at;
    c.closed_at = ms(now_ms);
    c.close_reason = static_cast<records::CloseReason>(static_cast<int>(cause));
    c.comment = whole ? kComments[static_cast<int>(cause)] : "Partial close";
    b.closed.push_back(c);

    // The closing deal is a market order the other way.
    records::TcpCompletedOrder o;
    o.order_id = next_ticket();
    o.account_number = b.number;
    o.symbol = p.symbol;
    o.order_type = records::TcpOrderType::Market;
    o.side = is_long(p.side) ? TradeSide::Short : TradeSide::Long;
    o.volume = part.volume;
    o.status = records::TcpOrderStatus::Filled;
    o.filled_volume = part.volume;
    o.average_fill_price = exit;
    o.created_at = ms(now_ms);
    o.completed_at = ms(now_ms);
    o.comment = "Close position " + std::to_string(p.position_id);
    if (cause != CloseCause::Client) o.comment += cause == CloseCause::StopLoss ? " at stop loss" : " at take profit";
    b.completed.push_back(o);

    if (whole) {
        b.positions.erase(it);
        out.emplace_back(position_removed(position_id));
    } else {
        p.volume = round_volume(i->config, p.volume - volume);
        mark(p);
        out.emplace_back(position_change("position_modified", p));
    }
    records::HistoryBatchMessage h;
    h.account_number = b.number;
    h.closed_positions.push_back(c);
    h.completed_orders.push_back(o);
    h.total_count = 2;
    h.timestamp = ms(now_ms);
    out.emplace_back(bm::HistoryBatch{std::move(h)});
}

void Desk::complete_pending(AccountBook& b, std::uint64_t order_id, records::TcpOrderStatus status,
                            const std::string& comment, std::int64_t now_ms, std::vector<BinaryMessage>& out) {
    auto it = b.orders.find(order_id);
    if (it == b.orders.end()) return;
    const records::PendingOrder& o = it->second.order;
    records::TcpCompletedOrder done;
    done.order_id = o.order_id;
    done.account_number = b.number;
    done.symbol = o.symbol;
    done.order_type = completed_type(o.order_type);
    done.side = o.side;
    done.volume = o.quantity;
    done.price = o.price;
    done.stop_loss = o.stop_loss;
    done.take_profit = o.take_profit;
    done.status = status;
    done.created_at = o.timestamp;
    done.completed_at = ms(now_ms);
    done.comment = comment;
    b.completed.push_back(done);
    b.orders.erase(it);
    out.emplace_back(order_removed(status == records::TcpOrderStatus::Canceled ? "order_cancelled" : "order_rejected",
                                   order_id));
    records::HistoryBatchMessage h;
    h.account_number = b.number;
    h.completed_orders.push_back(done);
    h.total_count = 1;
    h.timestamp = ms(now_ms);
    out.emplace_back(bm::HistoryBatch{std::move(h)});
}

Desk::Outcome Desk::place(std::uint64_t account, const bm::TcpPlaceOrder& o, std::int64_t now_ms) {
    const Instrument* i = market_.instrument(o.symbol);
    if (!i) return refuse(kUnknownSymbol, now_ms);
    if (o.side != "buy" && o.side != "sell") return refuse(kInvalidRequest, now_ms);
    const bool market_order = o.order_type == "market";
    const auto type = pending_type(o.order_type);
    if (!market_order && !type) return refuse(kInvalidRequest, now_ms);
    if (!valid_volume(i->config, o.quantity)) return refuse(kInvalidVolume, now_ms);
    const double volume = round_volume(i->config, o.quantity);
    if (bad_level(o.stop_loss) || bad_level(o.take_profit))
        return refuse(kInvalidStops, now_ms, bad_levels(o.stop_loss, o.take_profit));
    const auto sl = level(o.stop_loss), tp = level(o.take_profit);
    const bool long_side = o.side == "buy";
    const TradeSide side = long_side ? TradeSide::Long : TradeSide::Short;
    const auto q = market_.quote(o.symbol);
    AccountBook& b = open_book(account);
    Outcome out;

    if (market_order) {
        const double at = long_side ? q->ask : q->bid;
        if (auto bad = stops_problem(long_side, long_side ? q->bid : q->ask, closing_quote(long_side), i->config.digits,
                                     sl, tp))
            return refuse(kInvalidStops, now_ms, *bad);
        if (margin(*i, volume, at) > value(b).free_margin) return refuse(kNoMoney, now_ms);
        const std::uint64_t id = next_ticket();
        fill(b, id, *i, side, volume, records::TcpOrderType::Market, std::nullopt, sl, tp, now_ms, now_ms,
             out.account);
        out.reply.emplace_back(accepted("Order filled", id, id, now_ms));
        out.account.emplace_back(balance_message(b, now_ms));
        return out;
    }

    if (!o.price || !std::isfinite(*o.price) || *o.price <= 0) return refuse(kInvalidPrice, now_ms);
    const double price = round_to_digits(*o.price, i->config.digits);
    if (!pending_price_fits(*type, false, long_side, price, *q)) return refuse(kInvalidPrice, now_ms);
    if (auto bad = stops_problem(long_side, price, "the order price", i->config.digits, sl, tp))
        return refuse(kInvalidStops, now_ms, *bad);
    if (margin(*i, volume, price) > value(b).free_margin) return refuse(kNoMoney, now_ms);
    records::PendingOrder p;
    p.order_id = next_ticket();
    p.symbol = i->symbol();
    p.order_type = *type;
    p.side = side;
    p.quantity = volume;
    p.price = price;
    p.stop_loss = sl;
    p.take_profit = tp;
    p.status = records::PendingOrderStatus::New;
    p.timestamp = ms(now_ms);
    b.orders[p.order_id] = AccountBook::Pending{p, false};
    out.reply.emplace_back(accepted("Order placed", p.order_id, std::nullopt, now_ms));
    out.account.emplace_back(order_change("order_placed", p));
    return out;
}

Desk::Outcome Desk::modify(std::uint64_t account, const bm::TcpModifyOrder& m, std::int64_t now_ms) {
    AccountBook& b = open_book(account);
    const bool to_position = m.action.starts_with("modify_position") || m.action == "partial_close" ||
                             (!m.action.starts_with("modify_order") && m.position_id);
    if (bad_level(m.stop_loss) || bad_level(m.take_profit))
        return refuse(kInvalidStops, now_ms, bad_levels(m.stop_loss, m.take_profit));
    Outcome out;
    if (to_position) {
        if (!m.position_id) return refuse(kInvalidRequest, now_ms);
        auto it = b.positions.find(*m.position_id);
        if (it == b.positions.end()) return refuse(kNoPosition, now_ms);
        records::LivePosition& p = it->second;
        const Instrument* i = market_.instrument(p.symbol);
        const auto q = market_.quote(p.symbol);
        if (m.action == "partial_close") {
            const double v = m.field_6.value_or(0);
            if (!valid_volume(i->config, v) || v > p.volume + kVolumeTolerance) return refuse(kInvalidVolume, now_ms);
            const double rest = p.volume - v;
            if (rest > kVolumeTolerance && rest < i->config.volume_min - kVolumeTolerance)
                return refuse(kInvalidVolume, now_ms);
            const bool whole = rest <= kVolumeTolerance;
            close_part(b, p.position_id, round_volume(i->config, v), CloseCause::Client, now_ms, out.account);
            out.reply.insert(out.reply.begin(), accepted(whole ? "Position closed" : "Position partially closed",
                                                         std::nullopt, *m.position_id, now_ms));
            out.account.emplace_back(balance_message(b, now_ms));
            return out;
        }
        const bool long_side = is_long(p.side);
        auto sl = m.stop_loss ? level(m.stop_loss) : p.stop_loss;
        auto tp = m.take_profit ? level(m.take_profit) : p.take_profit;
        if (sl) sl = round_to_digits(*sl, i->config.digits);
        if (tp) tp = round_to_digits(*tp, i->config.digits);
        if (auto bad = stops_problem(long_side, long_side ? q->bid : q->ask, closing_quote(long_side), i->config.digits,
                                     sl, tp))
            return refuse(kInvalidStops, now_ms, *bad);
        p.stop_loss = sl;
        p.take_profit = tp;
        mark(p);
        out.reply.emplace_back(accepted("Position modified", std::nullopt, p.position_id, now_ms));
        out.account.emplace_back(position_change("position_modified", p));
        return out;
    }
    if (!m.order_id) return refuse(kInvalidRequest, now_ms);
    auto it = b.orders.find(*m.order_id);
    if (it == b.orders.end()) return refuse(kNoOrder, now_ms);
    records::PendingOrder next = it->second.order;
    const Instrument* i = market_.instrument(next.symbol);
    const auto q = market_.quote(next.symbol);
    if (m.price) {
        if (!std::isfinite(*m.price) || *m.price <= 0) return refuse(kInvalidPrice, now_ms);
        next.price = round_to_digits(*m.price, i->config.digits);
    }
    if (m.field_6 && *m.field_6 > 0 && std::abs(*m.field_6 - next.quantity) > kVolumeTolerance) {
        if (!valid_volume(i->config, *m.field_6)) return refuse(kInvalidVolume, now_ms);
        next.quantity = round_volume(i->config, *m.field_6);
    }
    if (m.stop_loss) next.stop_loss = level(m.stop_loss);
    if (m.take_profit) next.take_profit = level(m.take_profit);
    if (next.stop_loss) next.stop_loss = round_to_digits(*next.stop_loss, i->config.digits);
    if (next.take_profit) next.take_profit = round_to_digits(*next.take_profit, i->config.digits);
    const bool long_side = is_long(next.side);
    if (!pending_price_fits(next.order_type, it->second.triggered, long_side, *next.price, *q))
        return refuse(kInvalidPrice, now_ms);
    if (auto bad = stops_problem(long_side, *next.price, "the order price", i->config.digits, next.stop_loss,
                                 next.take_profit))
        return refuse(kInvalidStops, now_ms, *bad);
    it->second.order = next;
    out.reply.emplace_back(accepted("Order modified", next.order_id, std::nullopt, now_ms));
    out.account.emplace_back(order_change("order_modified", next));
    return out;
}

Desk::Outcome Desk::close(std::uint64_t account, const bm::TcpClosePosition& c, std::int64_t now_ms) {
    AccountBook& b = open_book(account);
    if (c.position_ids.empty()) return refuse(kInvalidRequest, now_ms);
    for (auto id : c.position_ids)
        if (!b.positions.contains(id)) return refuse(kNoPosition, now_ms);
    Outcome out;
    for (auto id : c.position_ids) close_part(b, id, b.positions.at(id).volume, CloseCause::Client, now_ms, out.account);
    out.reply.emplace_back(accepted(c.position_ids.size() == 1 ? "Position closed" : "Positions closed",
                                    std::nullopt, c.position_ids.front(), now_ms));
    out.account.emplace_back(balance_message(b, now_ms));
    return out;
}

Desk::Outcome Desk::cancel(std::uint64_t account, const bm::TcpCancelOrder& c, std::int64_t now_ms) {
    AccountBook& b = open_book(account);
    if (c.order_ids.empty()) return refuse(kInvalidRequest, now_ms);
    for (auto id : c.order_ids)
        if (!b.orders.contains(id)) return refuse(kNoOrder, now_ms);
    Outcome out;
    for (auto id : c.order_ids) complete_pending(b, id, records::TcpOrderStatus::Canceled, "", now_ms, out.account);
    out.reply.emplace_back(accepted(c.order_ids.size() == 1 ? "Order cancelled" : "Orders cancelled",
                                    c.order_ids.front(), std::nullopt, now_ms));
    return out;
}

std::vector<BinaryMessage> Desk::history(std::uint64_t account, const bm::RequestHistory& r,
                                         std::int64_t now_ms) const {
    records::HistoryBatchMessage h;
    h.account_number = account;
    h.timestamp = ms(now_ms);
    const std::uint64_t from = protocol::broker_time_to_ms(r.from);
    const std::uint64_t to = r.to == 0 ? ms(now_ms) : protocol::broker_time_to_ms(r.to);
    if (const AccountBook* b = book(account)) {
        for (const auto& c : b->closed)
            if (c.closed_at >= from && c.closed_at <= to) h.closed_positions.push_back(c);
        for (const auto& o : b->completed)
            if (o.completed_at >= from && o.completed_at <= to) h.completed_orders.push_back(o);
    }
    h.total_count = h.closed_positions.size() + h.completed_orders.size();
    return {bm::HistoryBatch{std::move(h)}};
}

std::map<std::uint64_t, std::vector<BinaryMessage>> Desk::on_quotes(std::int64_t now_ms) {
    std::map<std::uint64_t, std::vector<BinaryMessage>> out;
    for (auto& [number, b] : books_) {
        std::vector<BinaryMessage> msgs;
        // Pending orders first: a fill may open a position whose levels are checked below.
        std::vector<std::uint64_t> ids;
        for (const auto& [id, _] : b.orders) ids.push_back(id);
        for (auto id : ids) {
            auto& pending = b.orders.at(id);
            records::PendingOrder& o = pending.order;
            const auto q = market_.quote(o.symbol);
            const Instrument* i = market_.instrument(o.symbol);
            if (!q || !i || !o.price) continue;
            const bool long_side = is_long(o.side);
            const double price = *o.price;
            if (o.order_type == records::PendingOrderType::StopLimit && !pending.triggered) {
                if (!(long_side ? q->ask >= price : q->bid <= price)) continue;
                pending.triggered = true;
                msgs.emplace_back(order_change("order_triggered", o));
            }
            const bool as_limit = o.order_type == records::PendingOrderType::Limit || pending.triggered;
            const bool touched = as_limit ? (long_side ? q->ask <= price : q->bid >= price)
                                          : (long_side ? q->ask >= price : q->bid <= price);
            if (!touched) continue;
            const double at = long_side ? q->ask : q->bid;
            if (margin(*i, o.quantity, at) > value(b).free_margin) {
                complete_pending(b, id, records::TcpOrderStatus::Rejected, kNoMoney.text, now_ms, msgs);
                continue;
            }
            const records::PendingOrder copy = o;
            b.orders.erase(id);
            msgs.emplace_back(order_removed("order_filled", id));
            fill(b, id, *i, copy.side, copy.quantity, completed_type(copy.order_type), copy.price, copy.stop_loss,
                 copy.take_profit, static_cast<std::int64_t>(copy.timestamp), now_ms, msgs);
        }
        std::vector<std::pair<std::uint64_t, CloseCause>> hits;
        for (const auto& [id, p] : b.positions) {
            const auto q = market_.quote(p.symbol);
            if (!q) continue;
            const bool long_side = is_long(p.side);
            const double exit = long_side ? q->bid : q->ask;
            if (p.stop_loss && (long_side ? exit <= *p.stop_loss : exit >= *p.stop_loss))
                hits.emplace_back(id, CloseCause::StopLoss);
            else if (p.take_profit && (long_side ? exit >= *p.take_profit : exit <= *p.take_profit))
                hits.emplace_back(id, CloseCause::TakeProfit);
        }
        for (const auto& [id, cause] : hits) close_part(b, id, b.positions.at(id).volume, cause, now_ms, msgs);
        if (!msgs.empty()) {
            msgs.emplace_back(balance_message(b, now_ms));
            out[number] = std::move(msgs);
        }
    }
    return out;
}

std::vector<BinaryMessage> Desk::mark_to_market(std::uint64_t account, std::int64_t now_ms) const {
    const AccountBook* b = book(account);
    if (!b || b->positions.empty()) return {};
    records::PositionBroadcastMessage m;
    m.update_type = "position_prices";  // updates in place, not a whole list
    m.positions.emplace();
    for (auto [id, p] : b->positions) {
        mark(p);
        m.positions->push_back(p);
    }
    return {bm::PositionBroadcast{std::move(m)}, balance_message(*b, now_ms)};
}

}  // namespace zz::demobroker
