// The one entry point of every message the Open API server sends: catalogue
// lists, the trader record, pings, errors; the rest goes to its handler.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "account/connect/ctrader/wire.hpp"
#include "account/manager/market_manager.hpp"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace zz::ctrader {
namespace {

using wire::Envelope;

constexpr std::string_view kLazyPrefix = "lazy_trendbars:";

bool held_until_sync(std::uint32_t type) {
    return type == 2125 || type == 2126 || type == 2131 || type == 2132 || type == 2164;
}

void ping_reply(CTraderService& s) {
    std::optional<SteadyTime> sent;
    {
        std::lock_guard l(s.ping_sent_at.mutex);
        sent = std::exchange(s.ping_sent_at.value, std::nullopt);
    }
    if (!sent) return;
    auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(s.now() - *sent).count());
    s.ping_time.set(ms);
    std::lock_guard l(s.app_handle.mutex);
    if (s.app_handle.value) s.app_handle.value->emit("ping_update", std::to_string(ms));
}

void named_list(const Envelope& e, Shared<std::unordered_map<std::uint64_t, std::string>>& target,
                std::string_view what) {
    auto m = wire::payload_as<pb::NamedListRes>(e);
    if (!m) return;
    std::uint32_t count = 0;
    {
        std::lock_guard l(target.mutex);
        for (const auto& entry : m->entry()) {
            auto name = wire::text(entry.has_name(), entry.name());
            if (entry.id() == 0 || !name || name->empty()) continue;
            target.value[entry.id()] = *name;
            ++count;
        }
    }
    base::log::out("✅ [cTrader] Loaded {} {} successfully", count, what);
}

void category_list(CTraderService& s, const Envelope& e) {
    auto m = wire::payload_as<pb::SymbolCategoryListRes>(e);
    if (!m) return;
    std::uint32_t count = 0;
    {
        std::lock_guard l(s.category_class_map.mutex);
        for (const auto& c : m->category()) {
            if (c.id() == 0 || c.asset_class_id() == 0) continue;
            s.category_class_map.value[c.id()] = c.asset_class_id();
            ++count;
        }
    }
    base::log::out("✅ [cTrader] Loaded {} symbol categories successfully", count);
}

std::string upper_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void symbol_list(CTraderService& s, const Envelope& e) {
    auto m = wire::payload_as<pb::SymbolListRes>(e);
    if (!m) return;
    std::uint32_t count = 0;
    std::vector<std::int64_t> order;
    {
        std::scoped_lock l(s.symbol_name_map.mutex, s.symbol_id_map.mutex, s.symbol_assets_map.mutex,
                           s.symbol_category_map.mutex);
        for (const auto& sym : m->symbol()) {
            std::string name = wire::text(sym.has_name(), sym.name()).value_or("");
            if (sym.symbol_id() == 0 || name.empty()) continue;
            const std::uint32_t digits = upper_ascii(name).find("JPY") != std::string::npos ? 3 : 5;
            s.symbol_name_map.value[name] = sym.symbol_id();
            auto& entry = s.symbol_id_map.value[sym.symbol_id()];
            // A list after a reconnection keeps the details already received.
            if (entry.name != name) entry = SymbolEntry{};
            entry.name = name;
            entry.digits = digits;
            if (sym.base_asset_id() != 0 && sym.quote_asset_id() != 0)
                s.symbol_assets_map.value[sym.symbol_id()] = {sym.base_asset_id(), sym.quote_asset_id()};
            if (sym.category_id() != 0) s.symbol_category_map.value[sym.symbol_id()] = sym.category_id();
            order.push_back(static_cast<std::int64_t>(sym.symbol_id()));
            ++count;
        }
    }
    s.symbol_list_ids.set(std::move(order));
    auto mm = s.market_manager.get();
    std::vector<std::string> wanted;
    if (mm) {
        mm->set_target_symbol_count(count);
        wanted = mm->subscription_symbols();
    }
    {
        std::lock_guard l(s.resubscribe_symbols.mutex);
        auto& list = s.resubscribe_symbols.value;
        list.clear();
        for (auto& w : wanted)
            if (std::find(list.begin(), list.end(), w) == list.end()) list.push_back(std::move(w));
    }
    s.symbols_received.store(true);
    if (mm) {
        mm->set_symbols_loading(false);
        mm->ensure_symbols_loaded(s.reconnecting.load());
    }
}

std::string deposit_currency(CTraderService& s, std::optional<std::uint64_t> asset) {
    if (asset) {
        std::lock_guard l(s.asset_map.mutex);
        auto it = s.asset_map.value.find(*asset);
        if (it != s.asset_map.value.end()) return it->second;
    }
    switch (asset.value_or(0)) {
        case 2: return "EUR";
        case 3: return "GBP";
        case 4: return "CHF";
        case 5: return "JPY";
        default: return "USD";
    }
}

// `hold`: a deposit asset the asset list has yet to name waits for it.
void trader(CTraderService& s, const std::string& payload, bool hold) {
    pb::TraderRes m;
    if (!m.ParseFromString(payload)) return;
    if (!m.has_trader()) {
        base::log::out("⚠️ [cTrader] Failed to extract trader field from response or update event");
        return;
    }
    const auto& t = m.trader();
    const double balance = static_cast<double>(t.balance());
    const double divisor = t.has_money_digits() ? std::pow(10.0, static_cast<double>(t.money_digits())) : 1.0;
    const std::uint32_t leverage = t.leverage_in_cents() != 0 ? t.leverage_in_cents() / 100 : 100;
    std::string currency;
    bool live = false;
    {
        std::lock_guard l(s.credentials.mutex);
        if (s.credentials.value) {
            live = s.credentials.value->is_live;
            if (s.credentials.value->currency && !s.credentials.value->currency->empty())
                currency = *s.credentials.value->currency;
        }
    }
    if (currency.empty()) {
        const auto asset = t.has_deposit_asset_id() ? std::optional(t.deposit_asset_id()) : std::nullopt;
        if (hold && asset && !s.assets_received.load()) {
            std::lock_guard l(s.asset_map.mutex);
            // Checked under the list's own lock: a list stored meanwhile finds the record.
            if (!s.assets_received.load() && !s.asset_map.value.contains(*asset)) {
                s.held_trader.set(payload);
                return;
            }
        }
        currency = deposit_currency(s, asset);
    }
    auto tm = s.trade_manager.get();
    const std::string type = live ? "live" : "demo";
    const std::string server = live ? s.endpoints().live : s.endpoints().demo;
    if (!tm) {
        base::log::out("⚠️ [cTrader] No UniversalTradeManager available to update balance details!");
        return;
    }
    tm->account_store().update_account_auth_metadata(std::to_string(t.account_id()),
                                                     fmt::format("cTrader {} {}", live ? "LIVE" : "DEMO", t.account_id()),
                                                     type, currency, server, leverage, "ctrader");
    const double total = balance / divisor;
    tm->account_store().update_balances(records::BalanceUpdate{.asset = currency,
                                                               .provider = "ctrader",
                                                               .total = total,
                                                               .available = total,
                                                               .timestamp = s.wall_ms()});
}

void asset_list(CTraderService& s, const Envelope& e) {
    if (!e.has_payload) return;
    named_list(e, s.asset_map, "assets");
    {
        std::lock_guard l(s.asset_map.mutex);
        s.assets_received = true;
    }
    ctrader_apply_held_trader(s);
}

records::TcpOrderResponse failed_response(std::uint32_t code, std::string message, std::string id,
                                          std::uint64_t now) {
    return records::TcpOrderResponse{.success = false,
                                     .error_code = code,
                                     .message = std::move(message),
                                     .order_id = std::move(id),
                                     .timestamp = now};
}

// Only the order router's own requests are answered: other ids (the
// catalogue requests, a chart's) name no order.
bool is_order_request(const std::optional<std::string>& id) { return wire::starts_with(id, "req_"); }

void error_reply(CTraderService& s, const Envelope& e) {
    if (wire::starts_with(e.client_msg_id, kLazyPrefix)) {
        // The chart's request failed: it gets a failure, not an empty history.
        s.pending_trendbar_requests->drop(*e.client_msg_id);
        return;
    }
    auto m = wire::error_answer(e);
    if (!m) return;
    const std::string code = m->code.value_or("");
    const std::string description = m->description.value_or("");
    base::log::err("❌ cTrader API Error: {} - {}", base::one_line(code), base::one_line(description));
    ctrader_emit_text_event(s, "ctrader_error", fmt::format("{}: {}", code, description));
    if (e.client_msg_id == kOrderCheckId) {
        ctrader_order_checks_failed(s, description.empty() ? code : fmt::format("{}: {}", code, description));
        return;
    }
    auto tm = s.trade_manager.get();
    if (tm && is_order_request(e.client_msg_id))
        tm->handle_tcp_order_response(failed_response(wire::error_code_number(code),
                                                      fmt::format("{}: {}", code, description), *e.client_msg_id,
                                                      s.wall_ms()));
}

void order_error(CTraderService& s, const Envelope& e) {
    auto m = wire::payload_or_empty<pb::OrderErrorEvent>(e);
    if (!m) return;
    const std::string code = wire::text(m->has_error_code(), m->error_code()).value_or("");
    const std::string description =
        wire::text(m->has_description(), m->description()).value_or("Order execution failed");
    base::log::err("❌ [cTrader] Order Error Event: {} - {}", base::one_line(code), base::one_line(description));
    if (!is_order_request(e.client_msg_id)) return;
    if (auto tm = s.trade_manager.get())
        tm->handle_tcp_order_response(
            failed_response(wire::error_code_number(code), fmt::format("{}: {}", code, description),
                            *e.client_msg_id, s.wall_ms()));
}

void dispatch(CTraderService& s, const Frame& frame, Envelope& e);

}  // namespace

void ctrader_handle_message(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e) return;
    ctrader_settle_order_request(s, e->client_msg_id);
    if (held_until_sync(e->type)) {
        // Checked under the lock the replay ends under: no frame is held
        // after the replay has looked for the last one.
        std::lock_guard l(s.held_frames.mutex);
        if (!s.sync_complete.load()) {
            s.held_frames.value.push_back(frame);
            return;
        }
    }
    dispatch(s, frame, *e);
}

void ctrader_apply_held_trader(CTraderService& s) {
    std::optional<std::string> held;
    {
        std::lock_guard l(s.held_trader.mutex);
        held = std::exchange(s.held_trader.value, std::nullopt);
    }
    if (held) trader(s, *held, false);
}

void ctrader_replay_message(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (e) dispatch(s, frame, *e);
}

namespace {

void dispatch(CTraderService& s, const Frame& frame, Envelope& envelope) {
    Envelope* e = &envelope;
    switch (e->type) {
        case 51: ctrader_send_frame(s, build_heartbeat_event()); break;
        case 2105: ping_reply(s); break;
        case 2113: asset_list(s, *e); break;
        case 2115: symbol_list(s, *e); break;
        case 2117: classify_ctrader_symbol(s, frame); break;
        case 2122:
        case 2123:
            if (e->has_payload) trader(s, e->payload, true);
            break;
        case 2125: ctrader_handle_reconcile(s, frame); break;
        case 2126: ctrader_process_trade_update(s, frame); break;
        case 2131: ctrader_handle_spot_event(s, frame); break;
        case 2132: order_error(s, *e); break;
        case 2134: ctrader_handle_deal_list(s, frame); break;
        case 2138:
            if (wire::starts_with(e->client_msg_id, kLazyPrefix)) ctrader_handle_lazy_trendbars(s, frame);
            else ctrader_handle_trendbars(s, frame);
            break;
        case wire::kApiError:
        case wire::kProxyError: error_reply(s, *e); break;
        case 2147:
            // The account's token was invalidated: the connection loop signs
            // in again (refreshing the token where it can).
            base::log::err("⚠️ [cTrader] The account's access token was invalidated");
            s.authenticated.store(false);
            break;
        case 2154: named_list(*e, s.asset_class_map, "asset classes"); break;
        case 2161: category_list(s, *e); break;
        case 2176:
            if (e->client_msg_id == kOrderCheckId) ctrader_handle_order_checks(s, frame);
            else ctrader_handle_order_list(s, frame);
            break;
        case 2184: ctrader_handle_position_orders(s, frame); break;
        case 2164:
            // The server signed the account out: the connection loop signs in again.
            s.authenticated.store(false);
            break;
        default: break;
    }
}

}  // namespace

}  // namespace zz::ctrader
