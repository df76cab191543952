// The Bybit private stream: the signed authentication, the private topics,
// control replies, and wallet, position, order and execution pushes applied
// to the connection's trade manager.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "account/providers/bybit/bybit.hpp"
#include "account/providers/message_fields.hpp"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace zz::providers::bybit {

using namespace fields;
namespace log = base::log;

namespace {

constexpr const char* kProvider = "bybit";
constexpr std::int64_t kAuthLifetimeMs = 10'000;

bool one_of(const std::string& s, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (s == n) return true;
    return false;
}

std::optional<std::string> private_topic(const Json& msg) {
    auto t = text(msg, "topic");
    if (!t || !one_of(*t, {"order", "wallet", "position", "execution"})) return std::nullopt;
    return t;
}

bool topic_is(const Json& msg, std::string_view name) {
    auto t = text(msg, "topic");
    return t && *t == name;
}

std::optional<double> decimal_member(const Json& o, const char* key) {
    std::optional<double> out;
    if (const Json* v = member(o, key)) out = decimal_text(*v);
    return out;
}

double decimal_or(const Json& o, const char* key, double fallback) {
    const Json* v = member(o, key);
    return v ? decimal_text(*v).value_or(fallback) : fallback;
}

// An unsigned decimal text, optionally after one "+".
std::optional<std::uint64_t> unsigned_text(const Json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view s = v->get_ref<const std::string&>();
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return n;
}

// The first element of "data", which must be a non-empty array.
const Json* first_element(const Json& msg) {
    const Json* d = member(msg, "data");
    if (!d || !d->is_array() || d->empty()) return nullptr;
    return &(*d)[0];
}

// A required text whose number reads as 0 when it does not parse.
std::optional<double> text_or_zero(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return decimal_text(*v).value_or(0.0);
}

records::OrderKind order_kind(const Json& e) {
    const auto type = text(e, "orderType").value_or("");
    const bool triggered = decimal_or(e, "triggerPrice", 0.0) != 0.0;
    if (type == "Limit") return triggered ? records::OrderKind::StopLimit : records::OrderKind::Limit;
    return triggered ? records::OrderKind::Stop : records::OrderKind::Market;
}

records::TimeInForce validity(const Json& e) {
    const auto tif = text(e, "timeInForce").value_or("");
    if (tif == "IOC") return records::time_in_force::IOC{};
    if (tif == "FOK") return records::time_in_force::FOK{};
    return records::time_in_force::GTC{};
}

std::optional<double> level(const Json& e, const char* key) {
    const double v = decimal_or(e, key, 0.0);
    return v != 0.0 ? std::optional<double>(v) : std::nullopt;
}

// A unified account leaves "availableToWithdraw" empty: what is free is then
// the balance less the margin its positions and orders hold and what is locked.
double coin_available(const Json& c, double total) {
    if (auto v = decimal_member(c, "availableToWithdraw")) return *v;
    const double held = decimal_or(c, "totalPositionIM", 0.0) + decimal_or(c, "totalOrderIM", 0.0) +
                        decimal_or(c, "locked", 0.0);
    return std::max(0.0, total - held);
}

void apply_wallet(const Json& e, std::int64_t ts, trademanager::TradeManager& tm) {
    const Json* coins = member(e, "coin");
    if (!coins || !coins->is_array() || coins->empty()) return;
    for (const Json& c : *coins) {
        auto asset = text(c, "coin");
        const auto total = decimal_member(c, "walletBalance");
        if (!asset || !total) continue;
        const double available = coin_available(c, *total);
        log::out("💰 Bybit wallet: {} = {} (available: {})", *asset, *total, available);
        tm.account_store().update_balances(records::BalanceUpdate{.asset = *asset,
                                                                  .provider = kProvider,
                                                                  .total = *total,
                                                                  .available = available,
                                                                  .locked = *total - available,
                                                                  .borrowed = decimal_or(c, "borrowAmount", 0.0),
                                                                  .interest = decimal_or(c, "accruedInterest", 0.0),
                                                                  .timestamp = static_cast<std::uint64_t>(ts)});
    }
}

void apply_position(const Json& e, std::int64_t ts, trademanager::TradeManager& tm) {
    auto symbol = text(e, "symbol");
    if (!symbol) return;
    const double size = decimal_or(e, "size", 0.0);
    const double pnl = decimal_or(e, "unrealisedPnl", 0.0);
    log::out("📊 Bybit position: {} size={} PnL={}", *symbol, size, pnl);
    // In hedge mode the long (positionIdx 1) and the short (2) of a symbol are
    // two positions; one-way mode (0) has one.
    std::string id = *symbol + "_bybit";
    if (auto idx = non_negative(member(e, "positionIdx")); idx && *idx != 0) id += "_" + std::to_string(*idx);
    const auto side = text(e, "side").value_or("");
    auto& store = *tm.position_store();
    // The push is the position's whole state: it opens, refreshes or closes it.
    if (size == 0.0 || side.empty()) {
        if (store.get_position(id)) store.emit_positions_binary_batch({}, {id});
        return;
    }
    records::OpenPosition p;
    p.position_id = id;
    p.symbol = *symbol;
    p.provider = kProvider;
    p.side = side == "Sell" ? 1 : 0;
    p.volume = size;
    p.entry_price = decimal_or(e, "entryPrice", 0.0);
    p.current_price = decimal_or(e, "markPrice", 0.0);
    p.unrealized_pnl = pnl;
    p.realized_pnl = decimal_or(e, "curRealisedPnl", 0.0);
    p.margin = decimal_or(e, "positionIM", 0.0);
    p.stop_loss = level(e, "stopLoss");
    p.take_profit = level(e, "takeProfit");
    const auto held = store.get_position(id);
    p.opened_at = held ? held->opened_at : static_cast<std::uint64_t>(ts);
    store.emit_positions_binary_batch({std::move(p)}, {});
}

void apply_order(const Json& e, std::int64_t ts, trademanager::TradeManager& tm) {
    auto id = text(e, "orderId");
    if (!id) return;
    const auto symbol = text(e, "symbol").value_or("UNKNOWN");
    const auto side = text(e, "side");
    const auto status = text(e, "orderStatus");
    const double qty = decimal_or(e, "qty", 0.0);
    log::out("📋 Bybit order: {} {} {} {} status={}", *id, symbol, side.value_or("UNKNOWN"), qty,
             status.value_or("UNKNOWN"));
    records::OrderUpdate u{.order_id = *id,
                           .status = bybit_order_state(status.value_or("UNKNOWN")),
                           .filled_quantity = decimal_or(e, "cumExecQty", 0.0),
                           .average_fill_price = decimal_or(e, "avgPrice", 0.0),
                           .commission = decimal_or(e, "cumExecFee", 0.0),
                           .timestamp = static_cast<std::uint64_t>(ts)};
    const auto& store = tm.order_store();
    if (store->get_order(*id)) {
        store->update_order(u);
        return;
    }
    // The stream is the only source of this connection's orders: one it has
    // not reported before enters the store from its first push.
    records::LiveOrder o;
    o.order_id = *id;
    o.client_order_id = text(e, "orderLinkId").value_or("");
    o.symbol = symbol;
    o.side = side && *side == "Sell" ? records::TradeSide::Short : records::TradeSide::Long;
    o.order_type = order_kind(e);
    o.quantity = qty;
    o.price = level(e, "price");
    o.stop_price = level(e, "triggerPrice");
    o.stop_loss = level(e, "stopLoss");
    o.take_profit = level(e, "takeProfit");
    o.time_in_force = validity(e);
    o.status = u.status;
    o.filled_quantity = u.filled_quantity;
    o.average_fill_price = u.average_fill_price;
    o.commission = u.commission;
    o.timestamp = u.timestamp;
    o.reduce_only = member(e, "reduceOnly") && e["reduceOnly"].is_boolean() && e["reduceOnly"].get<bool>();
    o.provider = kProvider;
    store->emit_orders_delta_batch({std::move(o)}, {});
}

void apply_execution(const Json& e, std::int64_t now, trademanager::TradeManager& tm) {
    auto id = text(e, "execId");
    if (!id) return;
    const auto symbol = text(e, "symbol").value_or("UNKNOWN");
    const auto side = text(e, "side");
    const double qty = decimal_or(e, "execQty", 0.0);
    const double price = decimal_or(e, "execPrice", 0.0);
    log::out("⚡ Bybit execution: {} {} {} @ {} qty={}", *id, symbol, side.value_or("UNKNOWN"), price, qty);
    const auto exec_type = text(e, "execType");
    tm.trade_store().on_trade_execution(records::TradeExecution{
        .trade_id = *id,
        .order_id = text(e, "orderId").value_or(""),
        .symbol = symbol,
        .provider = kProvider,
        .quantity = qty,
        .price = price,
        .commission = decimal_or(e, "execFee", 0.0),
        .timestamp = unsigned_text(member(e, "execTime")).value_or(static_cast<std::uint64_t>(now)),
        .side = side && *side == "Sell" ? records::TradeSide::Short : records::TradeSide::Long,
        .execution_type = exec_type && *exec_type == "AdlTrade" ? records::ExecutionType::Liquidation
                                                                : records::ExecutionType::Market});
}

// The balances of one account's "coin" list, or nothing when one entry lacks a member.
std::optional<std::vector<records::BalanceUpdate>> coin_balances(const Json& coins, std::uint64_t ts) {
    std::vector<records::BalanceUpdate> out;
    for (const Json& c : coins) {
        auto asset = text(c, "coin");
        auto total = text_or_zero(c, "walletBalance");
        const Json* av = member(c, "availableToWithdraw");
        if (!asset || !total || !av || !av->is_string()) return std::nullopt;
        const double available = decimal_text(*av) ? *decimal_text(*av) : coin_available(c, *total);
        out.push_back(records::BalanceUpdate{.asset = *asset,
                                             .provider = kProvider,
                                             .total = *total,
                                             .available = available,
                                             .locked = *total - available,
                                             .timestamp = ts});
    }
    return out;
}

}  // namespace

records::OrderStatus bybit_order_state(const std::string& status) {
    if (status == "PartiallyFilled") return records::OrderStatus::PartiallyFilled;
    if (status == "Filled") return records::OrderStatus::Filled;
    // An order cancelled after a partial fill, or a conditional order
    // withdrawn before it triggered, works no more.
    if (status == "Cancelled" || status == "PartiallyFilledCanceled" || status == "Deactivated")
        return records::OrderStatus::Canceled;
    if (status == "Rejected") return records::OrderStatus::Rejected;
    return records::OrderStatus::New;
}

std::expected<std::string, std::string> BybitHandler::build_auth(const std::string& key, const std::string& secret) {
    const std::int64_t expires = now() + kAuthLifetimeMs;
    const std::string signed_text = fmt::format("GET/realtime{}", expires);
    const std::string signature = hmac_sha256_hex(secret, signed_text);
    log::out("🔑 Bybit auth payload: {}", signed_text);
    return Json{{"op", "auth"}, {"args", Json::array({key, expires, signature})}}.dump();
}

std::vector<std::string> BybitHandler::build_private_subscriptions() {
    std::vector<std::string> out;
    for (const char* topic : {"wallet", "position", "order", "execution"})
        out.push_back(Json{{"op", "subscribe"}, {"args", Json::array({topic})}}.dump());
    log::out("📡 Bybit private subscriptions: {} topics", out.size());
    return out;
}

bool BybitHandler::is_trading_message(const Json& msg) {
    if (!msg.is_object()) return false;
    if (const Json* t = member(msg, "topic"); t && t->is_string()) return private_topic(msg).has_value();
    auto op = text(msg, "op");
    return op && one_of(*op, {"subscribe", "auth", "pong"});
}

std::optional<LoginOutcome> BybitHandler::login_outcome(const Json& msg) {
    auto op = text(msg, "op");
    const Json* s = member(msg, "success");
    if (!op || !s || !s->is_boolean()) return std::nullopt;
    const std::string why = text(msg, "ret_msg").value_or("");
    if (*op == "auth") {
        if (s->get<bool>()) return LoginOutcome{true, {}};
        return LoginOutcome{false, why.empty() ? std::string("Bybit refused the API key")
                                               : fmt::format("Bybit refused the API key: {}", why)};
    }
    // A private topic refused for want of a login is a refused login too.
    if (*op == "subscribe" && !s->get<bool>() && why.find("not authorized") != std::string::npos)
        return LoginOutcome{false, fmt::format("Bybit refused the API key: {}", why)};
    return std::nullopt;
}

bool BybitHandler::is_control_reply(const Json& msg) { return has(msg, "op") && has(msg, "success"); }

bool BybitHandler::is_private_update(const Json& msg) { return private_topic(msg).has_value(); }
bool BybitHandler::is_balance(const Json& msg) const { return topic_is(msg, "wallet"); }
bool BybitHandler::is_position(const Json& msg) const { return topic_is(msg, "position"); }
bool BybitHandler::is_order(const Json& msg) const { return topic_is(msg, "order"); }
bool BybitHandler::is_account(const Json& msg) const { return topic_is(msg, "position") || topic_is(msg, "wallet"); }

bool BybitHandler::handle_private_update(const Json& msg, trademanager::TradeManager* tm) {
    auto topic = private_topic(msg);
    if (!topic || !tm) return false;
    const Json* data = member(msg, "data");
    if (!data || !data->is_array() || data->empty()) return true;
    const std::int64_t clock = now();
    const std::int64_t ts = non_negative(member(msg, "creationTime")).value_or(clock);
    for (const Json& e : *data) {
        if (!e.is_object()) continue;
        if (*topic == "wallet") apply_wallet(e, ts, *tm);
        else if (*topic == "position") apply_position(e, ts, *tm);
        else if (*topic == "order") apply_order(e, ts, *tm);
        else apply_execution(e, clock, *tm);
    }
    return true;
}

bool BybitHandler::handle_control_reply(const Json& msg, const std::string&, trademanager::TradeManager*) {
    auto op = text(msg, "op");
    if (!op) return false;
    const Json* s = member(msg, "success");
    const bool ok = s && s->is_boolean() && s->get<bool>();
    const std::string why = text(msg, "ret_msg").value_or("Unknown error");
    if (*op == "subscribe") {
        if (ok) {
            log::out("📡 ✅ Bybit subscription successful");
        } else {
            log::out("📡 ❌ Bybit subscription failed: {}", base::one_line(why));
            if (why.find("not authorized") != std::string::npos)
                log::out("💡 Authentication required before subscribing to private topics");
        }
    } else if (*op == "auth") {
        if (ok) {
            log::out("🔑 ✅ Bybit authentication successful");
        } else {
            log::out("🔑 ❌ Bybit authentication failed: {}", base::one_line(why));
            log::out("🔑 ❌ Full response: {}", msg.dump());
            if (why.find("API key is invalid") != std::string::npos)
                log::out("💡 Check your Bybit testnet API key - make sure it's from {}", options_.testnet_site);
            else if (why.find("signature") != std::string::npos)
                log::out("💡 Check your API secret and signature generation");
        }
    } else if (*op == "pong") {
        log::out("🏓 Bybit pong received");
    } else {
        log::out("❓ Unknown Bybit operation: {} - {}", base::one_line(*op), msg.dump());
    }
    return true;
}

std::optional<records::BalanceUpdate> BybitHandler::parse_balance(const Json& msg) const {
    const Json* e = first_element(msg);
    if (!is_balance(msg) || !e) return std::nullopt;
    const Json* coins = member(*e, "coin");
    if (!coins || !coins->is_array() || coins->empty()) return std::nullopt;
    const Json& c = (*coins)[0];
    auto asset = text(c, "coin");
    const auto total = decimal_member(c, "walletBalance");
    const Json* av = member(c, "availableToWithdraw");
    auto ts = member(msg, "creationTime");
    if (!asset || !total || !av || !av->is_string() || !ts) return std::nullopt;
    const double available = decimal_text(*av) ? *decimal_text(*av) : coin_available(c, *total);
    return records::BalanceUpdate{.asset = *asset,
                                  .provider = kProvider,
                                  .total = *total,
                                  .available = available,
                                  .locked = *total - available,
                                  .timestamp = static_cast<std::uint64_t>(non_negative(ts).value_or(now()))};
}

std::optional<PositionUpdate> BybitHandler::parse_position(const Json& msg) const {
    const Json* e = first_element(msg);
    if (!is_position(msg) || !e) return std::nullopt;
    auto symbol = text(*e, "symbol");
    auto size = text_or_zero(*e, "size");
    const Json* ts = member(msg, "creationTime");
    if (!symbol || !size || !ts) return std::nullopt;
    PositionUpdate p;
    p.position_id = p.second = p.symbol = *symbol;
    p.side = "BOTH";
    p.provider = kProvider;
    p.amounts[0] = *size;
    p.amounts[3] = *size;
    p.timestamp = non_negative(ts).value_or(now());
    return p;
}

std::optional<OrderUpdate> BybitHandler::parse_order(const Json& msg) const {
    const Json* e = first_element(msg);
    if (!is_order(msg) || !e) return std::nullopt;
    auto id = text(*e, "orderId"), symbol = text(*e, "symbol"), side = text(*e, "side"),
         type = text(*e, "orderType"), status = text(*e, "orderStatus");
    auto qty = text_or_zero(*e, "qty"), price = text_or_zero(*e, "price"), filled = text_or_zero(*e, "cumExecQty"),
         average = text_or_zero(*e, "avgPrice"), fee = text_or_zero(*e, "cumExecFee");
    const Json* ts = member(msg, "creationTime");
    if (!id || !symbol || !side || !type || !status || !qty || !price || !filled || !average || !fee || !ts)
        return std::nullopt;
    OrderUpdate u;
    if (auto n = unsigned_text(member(*e, "execId")); n && *n <= static_cast<std::uint64_t>(INT64_MAX))
        u.execution_number = static_cast<std::int64_t>(*n);
    u.order_id = *id;
    u.client_order_id = text(*e, "orderLinkId").value_or("");
    u.symbol = *symbol;
    u.side = *side;
    u.order_type = *type;
    u.status = *status;
    u.fee_currency = text(*e, "feeCurrency").value_or("");
    u.execution_type = text(*e, "execType").value_or("");
    u.reject_reason = text(*e, "rejectReason").value_or("");
    u.provider = kProvider;
    u.quantity = *qty;
    u.price = *price;
    u.executed_quantity = *filled;
    u.average_price = *average;
    u.executed_fee = *fee;
    u.timestamp = non_negative(ts).value_or(now());
    return u;
}

std::optional<AccountSummary> BybitHandler::parse_account_summary(const Json& msg) const {
    const Json* e = first_element(msg);
    if (!is_balance(msg) || !e) return std::nullopt;
    const Json* coins = member(*e, "coin");
    const Json* ts = member(msg, "creationTime");
    if (!coins || !coins->is_array() || !ts) return std::nullopt;
    AccountSummary s;
    s.timestamp = non_negative(ts).value_or(now());
    auto balances = coin_balances(*coins, static_cast<std::uint64_t>(s.timestamp));
    if (!balances) return std::nullopt;
    s.account_type = text(*e, "accountType").value_or("UNIFIED");
    s.balances = std::move(*balances);
    s.provider = kProvider;
    for (const auto& b : s.balances) s.total_wallet_balance += b.total;
    s.unrealised_profit = decimal_or(*e, "totalPerpUPL", 0.0);
    s.margin_balance = decimal_or(*e, "totalMarginBalance", s.total_wallet_balance);
    s.initial_margin = decimal_or(*e, "totalInitialMargin", 0.0);
    s.order_margin = decimal_or(*e, "totalOrderIM", 0.0);
    return s;
}

}  // namespace zz::providers::bybit
