// Binance account events: spot execution reports and balance pushes, futures
// order and account updates, read and applied to the connection's trade
// manager.
#include <cmath>

#include "account/providers/binance/internal.hpp"
#include "account/trademanager/mod.hpp"

namespace zz::providers::binance {

using namespace detail;

namespace {

bool event_is(const Json& msg, std::initializer_list<std::string_view> names) {
    auto e = text(msg, "e");
    if (!e) return false;
    for (auto n : names)
        if (*e == n) return true;
    return false;
}

std::int64_t time_or_zero(const Json& msg) { return non_negative(member(msg, "E")).value_or(0); }

// A required decimal text that must parse.
std::optional<double> must_parse(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (!v) return std::nullopt;
    return decimal_text(*v);
}

// A required member whose value reads as 0 when it does not parse.
std::optional<double> present_or_zero(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (!v) return std::nullopt;
    return decimal_text(*v).value_or(0.0);
}

std::optional<double> optional_decimal(const Json& o, const char* key) {
    const Json* v = member(o, key);
    return v ? decimal_text(*v) : std::nullopt;
}

records::OrderStatus state_of(const std::string& status) {
    if (status == "FILLED") return records::OrderStatus::Filled;
    if (status == "CANCELED") return records::OrderStatus::Canceled;
    if (status == "REJECTED") return records::OrderStatus::Rejected;
    if (status == "EXPIRED") return records::OrderStatus::Expired;
    return records::OrderStatus::New;
}

records::OrderKind kind_of(const std::string& type) {
    if (type == "LIMIT" || type == "LIMIT_MAKER") return records::OrderKind::Limit;
    if (type == "STOP_LOSS_LIMIT" || type == "TAKE_PROFIT_LIMIT" || type == "STOP" || type == "TAKE_PROFIT")
        return records::OrderKind::StopLimit;
    if (type == "STOP_LOSS" || type == "STOP_MARKET" || type == "TAKE_PROFIT_MARKET")
        return records::OrderKind::Stop;
    return records::OrderKind::Market;
}

double average_fill(const OrderUpdate& u) {
    if (u.futures) return u.futures_average.value_or(0.0);
    if (u.cumulative_quote && u.executed_quantity > 0) return *u.cumulative_quote / u.executed_quantity;
    return 0.0;
}

records::LiveOrder live_order_from(const OrderUpdate& u) {
    records::LiveOrder o;
    o.order_id = u.order_id;
    o.client_order_id = u.client_order_id;
    o.symbol = u.symbol;
    o.side = u.side == "BUY" ? records::TradeSide::Long : records::TradeSide::Short;
    o.order_type = kind_of(u.order_type);
    o.quantity = u.quantity;
    if (u.price != 0) o.price = u.price;
    o.stop_price = u.stop_price;
    o.status = state_of(u.status);
    o.filled_quantity = u.executed_quantity;
    o.average_fill_price = average_fill(u);
    o.commission = u.executed_fee.value_or(0.0);
    o.timestamp = static_cast<std::uint64_t>(u.timestamp);
    o.provider = kProvider;
    return o;
}

}  // namespace

bool BinanceProvider::is_balance(const Json& msg) const { return event_is(unwrap_event(msg), {"balanceUpdate"}); }
bool BinanceProvider::is_position(const Json& msg) const {
    return event_is(unwrap_event(msg), {"outboundAccountPosition"});
}
bool BinanceProvider::is_order(const Json& msg) const {
    return event_is(unwrap_event(msg), {"ORDER_TRADE_UPDATE", "executionReport"});
}
bool BinanceProvider::is_account(const Json& msg) const { return event_is(unwrap_event(msg), {"ACCOUNT_UPDATE"}); }
bool BinanceProvider::is_list_status(const Json& msg) const { return event_is(unwrap_event(msg), {"listStatus"}); }

std::optional<records::BalanceUpdate> BinanceProvider::parse_balance(const Json& raw) const {
    const Json& msg = unwrap_event(raw);
    if (!event_is(msg, {"balanceUpdate"})) return std::nullopt;
    auto asset = text(msg, "a");
    auto delta = must_parse(msg, "d");
    if (!asset || !delta) return std::nullopt;
    return records::BalanceUpdate{.asset = *asset,
                                  .provider = kProvider,
                                  .total = *delta,
                                  .available = *delta,
                                  .locked = 0.0,
                                  .timestamp = static_cast<std::uint64_t>(time_or_zero(msg))};
}

std::optional<PositionUpdate> BinanceProvider::parse_position(const Json& raw) const {
    const Json& msg = unwrap_event(raw);
    if (!event_is(msg, {"outboundAccountPosition"})) return std::nullopt;
    const Json* b = member(msg, "B");
    auto ts = non_negative(member(msg, "E"));
    if (!b || !b->is_array() || b->empty() || !ts) return std::nullopt;
    const Json& first = (*b)[0];
    auto asset = text(first, "a");
    auto free = must_parse(first, "f");
    auto locked = must_parse(first, "l");
    if (!asset || !free || !locked) return std::nullopt;
    PositionUpdate p;
    p.position_id = *asset;
    p.side = "LONG";
    p.symbol = *asset;
    p.provider = kProvider;
    p.amounts[0] = *free;
    p.amounts[3] = *free;
    p.amounts[4] = *locked;
    p.timestamp = *ts;
    return p;
}

std::optional<OrderUpdate> BinanceProvider::parse_order(const Json& raw) const {
    const Json& msg = unwrap_event(raw);
    const bool futures = event_is(msg, {"ORDER_TRADE_UPDATE"});
    if (!futures && !event_is(msg, {"executionReport"})) return std::nullopt;
    const Json* src = &msg;
    if (futures) {
        src = member(msg, "o");
        if (!src || !src->is_object()) return std::nullopt;
    }
    const Json& o = *src;
    OrderUpdate u;
    u.futures = futures;
    auto id = non_negative(member(o, "i"));
    if (!id) return std::nullopt;
    u.order_id = std::to_string(*id);
    const Json* t = member(o, "t");
    if (!t) return std::nullopt;
    if (auto n = non_negative(t); n && (futures || *n > 0)) u.execution_number = *n;
    auto c = text(o, "c"), s = text(o, "s"), side = text(o, "S"), type = text(o, "o"), status = text(o, "X");
    if (!c || !s || !side || !type || !status) return std::nullopt;
    u.client_order_id = *c;
    u.symbol = *s;
    u.side = *side;
    u.order_type = *type;
    u.status = *status;
    const Json* fee_asset = member(o, "N");
    if (!fee_asset && !futures) return std::nullopt;
    u.fee_currency = fee_asset && fee_asset->is_string() ? fee_asset->get<std::string>() : "";
    auto x = text(o, "x");
    if (!x) return std::nullopt;
    u.execution_type = *x;
    if (futures) {
        u.reject_reason = "NONE";
    } else {
        const Json* r = member(o, "r");
        if (!r) return std::nullopt;
        u.reject_reason = r->is_string() ? r->get<std::string>() : "NONE";
    }
    u.provider = kProvider;
    auto q = must_parse(o, "q");
    auto p = present_or_zero(o, "p");
    auto z = present_or_zero(o, "z");
    auto l = present_or_zero(o, "L");
    if (!q || !p || !z || !l) return std::nullopt;
    u.quantity = *q;
    u.price = *p;
    u.executed_quantity = *z;
    u.last_price = *l;
    if (const Json* n = member(o, "n")) {
        u.executed_fee = decimal_text(*n).value_or(0.0);
    } else if (!futures) {
        return std::nullopt;
    }
    u.cumulative_quote = optional_decimal(o, "Z");
    u.futures_average = optional_decimal(o, "ap");
    if (auto sp = optional_decimal(o, futures ? "sp" : "P"); sp && *sp > 0) u.stop_price = sp;
    u.average_price = average_fill(u);
    u.timestamp = time_or_zero(msg);
    return u;
}

std::optional<AccountSummary> BinanceProvider::parse_account_summary(const Json& raw) const {
    const Json& msg = unwrap_event(raw);
    if (!event_is(msg, {"ACCOUNT_UPDATE"})) return std::nullopt;
    const Json* a = member(msg, "a");
    if (!a || !a->is_object()) return std::nullopt;
    const Json* b = member(*a, "B");
    if (!b || !b->is_array()) return std::nullopt;
    AccountSummary s;
    s.account_type = "futures";
    s.provider = kProvider;
    s.timestamp = time_or_zero(msg);
    for (const Json& e : *b) {
        auto asset = text(e, "a");
        const Json* wb = member(e, "wb");
        const Json* cw = member(e, "cw");
        if (!asset || !wb || !wb->is_string() || !cw || !cw->is_string()) return std::nullopt;
        records::BalanceUpdate u{.asset = *asset, .provider = kProvider};
        u.total = decimal_text(*wb).value_or(0.0);
        u.available = decimal_text(*cw).value_or(0.0);
        u.locked = u.total - u.available;
        u.timestamp = static_cast<std::uint64_t>(s.timestamp);
        s.total_wallet_balance += u.total;
        s.balances.push_back(std::move(u));
    }
    s.margin_balance = s.total_wallet_balance;
    if (const Json* p = member(*a, "P"); p && p->is_array()) {
        for (const Json& e : *p) {
            auto pa = member(e, "pa");
            auto amount = pa ? decimal_text(*pa) : std::nullopt;
            if (!amount) continue;
            AccountPosition pos;
            pos.symbol = text(e, "s").value_or("");
            pos.side = text(e, "ps").value_or("BOTH");
            pos.position_id = pos.symbol + "_" + pos.side;
            if (*amount == 0) {
                // A position that went flat leaves the store.
                s.flat_ids.push_back(pos.position_id);
                continue;
            }
            pos.amount = *amount;
            pos.size = std::fabs(*amount);
            pos.entry_price = optional_decimal(e, "ep").value_or(0.0);
            pos.unrealized = optional_decimal(e, "up").value_or(0.0);
            pos.timestamp = s.timestamp;
            s.positions.push_back(std::move(pos));
        }
    }
    return s;
}

bool BinanceProvider::handle_private_update(const Json& raw, trademanager::TradeManager* tm) {
    const Json& msg = unwrap_event(raw);
    auto e = text(msg, "e");
    if (!e || e->empty()) return false;
    static const std::string_view kMarket[] = {"trade", "kline", "aggTrade", "24hrTicker", "bookTicker", "depthUpdate"};
    for (auto m : kMarket)
        if (*e == m) return false;
    if (!tm) return false;
    auto& account = tm->account_store();
    if (*e == "balanceUpdate") {
        // "d" is the change of the asset's balance, not its new value. The
        // account push of the same change may have come first: a balance
        // stamped at or after the change's clear time "T" holds it already.
        if (auto b = parse_balance(msg)) {
            const auto cleared = non_negative(member(msg, "T"));
            if (cleared) b->timestamp = static_cast<std::uint64_t>(*cleared);
            if (auto held = account.get_balance(b->asset)) {
                if (cleared && held->timestamp >= static_cast<std::uint64_t>(*cleared)) return true;
                b->total += held->total;
                b->available += held->available;
                b->locked = held->locked;
            }
            account.update_balances(*b);
        }
        return true;
    }
    if (*e == "outboundAccountPosition") {
        // Every changed asset of the event, not only the first; stamped with
        // the account's own update time "u", which the balance changes it
        // already holds do not pass.
        auto ts = non_negative(member(msg, "E"));
        if (auto u = non_negative(member(msg, "u")); u && ts) ts = u;
        const Json* b = member(msg, "B");
        if (!ts || !b || !b->is_array()) return true;
        for (const Json& el : *b) {
            auto asset = text(el, "a");
            auto free = must_parse(el, "f");
            auto locked = must_parse(el, "l");
            if (!asset || !free || !locked) continue;
            account.update_balances(records::BalanceUpdate{.asset = *asset,
                                                           .provider = kProvider,
                                                           .total = *free + *locked,
                                                           .available = *free,
                                                           .locked = *locked,
                                                           .timestamp = static_cast<std::uint64_t>(*ts)});
        }
        return true;
    }
    if (*e == "ACCOUNT_UPDATE") {
        auto s = parse_account_summary(msg);
        if (!s) return true;
        for (auto b : s->balances) account.update_balances(b);
        std::vector<records::OpenPosition> list;
        for (const auto& p : s->positions) {
            records::OpenPosition o;
            o.position_id = p.position_id;
            o.symbol = p.symbol;
            o.provider = kProvider;
            o.side = p.amount > 0 ? 0 : 1;
            o.volume = p.size;
            o.entry_price = p.entry_price;
            o.current_price = p.entry_price;
            o.unrealized_pnl = p.unrealized;
            o.opened_at = static_cast<std::uint64_t>(p.timestamp);
            list.push_back(std::move(o));
        }
        tm->position_store()->emit_positions_binary_batch(std::move(list), std::move(s->flat_ids));
        return true;
    }
    if (*e == "executionReport" || *e == "ORDER_TRADE_UPDATE") {
        auto u = parse_order(msg);
        if (!u) return true;
        const auto& store = tm->order_store();
        if (store->get_order(u->order_id)) {
            store->update_order(records::OrderUpdate{.order_id = u->order_id,
                                                     .status = state_of(u->status),
                                                     .filled_quantity = u->executed_quantity,
                                                     .average_fill_price = u->average_price,
                                                     .commission = u->executed_fee.value_or(0.0),
                                                     .timestamp = static_cast<std::uint64_t>(u->timestamp)});
        } else {
            // An order placed by us (or elsewhere) that the store has not seen yet.
            store->emit_orders_delta_batch({live_order_from(*u)}, {});
        }
        return true;
    }
    return false;
}

}  // namespace zz::providers::binance
