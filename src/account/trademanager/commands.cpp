/*
 * Turns an "order" command into a request to the trade manager of the current provider and answers
 * the caller. The parameters are parsed, checked and converted to an OrderRequest first; the
 * request is then executed in a posted task. For Binance providers, a further blocking task waits
 * a limited time for the venue's response with the same order id. That works only because the
 * subscription to responses is made before the order is sent. The provider's name decides which
 * trade service is used, both here and for the history lookup.
 */
#include "account/trademanager/commands.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "runtime/runtime.hpp"
#include "base/log.hpp"

namespace zz::trademanager {
namespace {

using records::ModifyTarget;
using records::OrderKind;

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 text is not damaged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Expects text already in lower case, as build_order_request passes it. "modify_price" and
// "modify_comprehensive" give the same kind, so the kind alone does not tell which was asked for.
// An unknown name gives no kind.
std::optional<OrderKind> kind_of(const std::string& type) {
    static const std::pair<std::string_view, OrderKind> kTypes[] = {
        {"market", OrderKind::Market},
        {"limit", OrderKind::Limit},
        {"stop", OrderKind::Stop},
        {"stop_limit", OrderKind::StopLimit},
        {"close", OrderKind::Close},
        {"cancel", OrderKind::Cancel},
        {"partial", OrderKind::Partial},
        {"modify_price", OrderKind::ModifyPrice},
        {"modify_comprehensive", OrderKind::ModifyPrice},
        {"modify_sl", OrderKind::ModifyStopLoss},
        {"modify_tp", OrderKind::ModifyTakeProfit},
    };
    for (const auto& [text, kind] : kTypes)
        if (text == type) return kind;
    return std::nullopt;
}

// Providers whose connections cannot carry orders from here.
std::optional<std::string> provider_refusal(const std::string& provider) {
    // These providers still have a service in service_for_provider, so their manager can be found
    // and its history read. Only placing orders is refused, with a text meant for the user.
    if (provider == "bybit") return "Bybit trading integration in progress";
    if (provider == "fxcm") return "FXCM connections carry market data only: orders cannot be placed";
    if (provider == "vizovud")
        return "Vizovud connections only sign in to the terminal: place orders in the Vizovud terminal";
    return std::nullopt;
}

// How long an order waits for the venue's answer to its request.
constexpr std::chrono::seconds kVenueReplyWait{5};

}  // namespace

// Names are compared exactly. A provider not listed, an empty name included, goes to Tcp, so a new
// WebSocket or cTrader provider must be added here or it will be looked up under the wrong
// service.
TradeService service_for_provider(std::string_view provider) {
    if (provider == "binance" || provider == "binance_futures" || provider == "bybit" || provider == "vizovud" ||
        provider == "fxcm")
        return TradeService::WebSocket;
    if (provider == "ctrader") return TradeService::CTrader;
    return TradeService::Tcp;
}

// Looks the manager up by the provider that is current at the time of the call. The result can be
// null, and callers have to check it.
std::shared_ptr<TradeManager> find_trade_manager(const TradeAccess& access) {
    return access.trade_manager(service_for_provider(access.current_provider()));
}

// The adapter keeps the access object, not a manager. Each current_history call looks the manager
// up again, so after a change of provider the caller gets the new provider's history. Without
// access or a manager it returns null.
std::shared_ptr<HistoryAccess> history_access(std::shared_ptr<TradeAccess> access) {
    class Adapter final : public HistoryAccess {
    public:
        explicit Adapter(std::shared_ptr<TradeAccess> a) : access_(std::move(a)) {}
        std::shared_ptr<HistoryManager> current_history() const override {
            if (!access_) return nullptr;
            auto manager = find_trade_manager(*access_);
            return manager ? manager->history_manager() : nullptr;
        }

    private:
        std::shared_ptr<TradeAccess> access_;
    };
    return std::make_shared<Adapter>(std::move(access));
}

// Checks the texts and converts them to enums, returning an error for the first one that is wrong.
// Side and type may be in any letter case, but the error shows them as they were given. The side
// is required for each kind, cancel and close included.
std::expected<records::OrderRequest, std::string> build_order_request(const records::OrderParams& p) {
    records::OrderRequest r;
    const std::string side = lower(p.side);
    if (side == "buy" || side == "long") r.side = records::OrderSide::Buy;
    else if (side == "sell" || side == "short") r.side = records::OrderSide::Sell;
    else return std::unexpected(fmt::format("Invalid side: {}. Use 'long' or 'short'", p.side));
    const std::string type = lower(p.order);
    auto kind = kind_of(type);
    if (!kind) return std::unexpected(fmt::format("Invalid order type: {}", p.order));
    r.kind = *kind;
    // A target that was given is checked even if the order type is not a modify, so a wrong target
    // fails a plain limit order too.
    if (p.modify_target) {
        const std::string target = lower(*p.modify_target);
        if (target == "pending_order") r.modify_target = ModifyTarget::PendingOrder;
        else if (target == "position") r.modify_target = ModifyTarget::Position;
        else
            return std::unexpected(
                fmt::format("Invalid modify target: {}. Use 'position' or 'pending_order'", *p.modify_target));
    } else if (type.starts_with("modify")) {
        base::log::out("❌ Backend: modify_target is None for modify operation!\nModify operations require "
                       "modify_target parameter (position or pending_order)");
        return std::unexpected(
            std::string("Modify operations require modify_target parameter (position or pending_order)"));
    }
    r.symbol = p.symbol;
    r.quantity = p.quantity;
    r.price = p.price;
    r.stop_loss = p.stop_loss;
    r.take_profit = p.take_profit;
    if (p.position_id) {
        r.position_ids = p.position_id->list();
        // The single id is the first of the list: ids 7, 8 and 9 give position_id 7 with all three
        // in position_ids. An empty list stays set but leaves the single id unset. Order ids below
        // work the same way.
        if (!r.position_ids->empty()) r.position_id = r.position_ids->front();
    }
    if (p.order_id) {
        r.order_ids = p.order_id->list();
        if (!r.order_ids->empty()) r.order_id = r.order_ids->front();
    }
    // The new values fall back to the plain ones, so a modify may use either name. With price 1.25
    // and no new_price, new_price becomes 1.25; if both are given, new_price wins. New volume has
    // no such fallback to quantity.
    r.new_price = p.new_price ? p.new_price : p.price;
    r.new_stop_loss = p.new_stop_loss ? p.new_stop_loss : p.stop_loss;
    r.new_take_profit = p.new_take_profit ? p.new_take_profit : p.take_profit;
    r.new_volume = p.new_volume;
    r.partial_quantity = p.partial_quantity;
    r.time_in_force = p.time_in_force;
    r.comment = p.comment;
    return r;
}

// Registers the parameter check and the handler for "order", and returns whether both succeeded.
// The handler keeps its own share of access, so access lives as long as the binding does.
bool register_trade_commands(commands::Dispatcher& d, std::shared_ptr<TradeAccess> access) {
    // The check parses the parameters only to find an error and throws the result away; prepare
    // parses them again for use.
    bool ok = d.set_record_check("order", "params", [](const nlohmann::json& v) -> std::optional<std::string> {
        auto r = records::json::from_json_value<records::OrderParams>(v);
        if (!r) return r.error();
        return std::nullopt;
    });
    // What the handler needs after the checks. It owns a share of the manager, so the manager
    // outlives the posted tasks even if access drops it meanwhile.
    struct Prepared {
        std::shared_ptr<TradeManager> manager;
        records::OrderRequest request;
        std::string provider;
    };
    // Runs the checks in order and returns either a prepared order or a finished failure reply.
    // The connection comes first, then the manager, the request and the provider's refusal, so a
    // wrong side on a refusing provider is reported as a wrong side.
    auto prepare = [access](const commands::CallArgs& a) -> std::expected<Prepared, commands::CommandResult> {
        auto params = records::json::from_json_value<records::OrderParams>(a.as<nlohmann::json>("params"));
        if (!params) return std::unexpected(commands::fail(params.error()));
        if (!access || !access->connected())
            return std::unexpected(commands::fail("Not connected. Please establish connection first."));
        const std::string provider = access->current_provider();
        std::shared_ptr<TradeManager> manager = access->trade_manager(service_for_provider(provider));
        if (!manager) return std::unexpected(commands::fail("Trade manager not initialized"));
        auto request = build_order_request(*params);
        if (!request) {
            base::log::err("❌ Order failed: {}", request.error());
            return std::unexpected(commands::fail(request.error()));
        }
        if (auto refusal = provider_refusal(provider)) {
            base::log::err("❌ Order failed: {}", *refusal);
            return std::unexpected(commands::fail(*refusal));
        }
        base::log::out("✅ Order executed: {} {} order submitted: {} {}", params->order, params->side,
                       plain_number(params->quantity), params->symbol);
        return Prepared{std::move(manager), std::move(*request), provider};
    };
    // The && skips the binding when the check could not be set. The handler answers through done,
    // and each path below calls it once.
    ok = ok && d.bind_async("order", [prepare](commands::CallArgs a, std::function<void(commands::CommandResult)> done) {
        auto p = prepare(a);
        if (!p) return done(std::move(p.error()));
        // The WebSocket API answers each request: the order's reply is the venue's.
        const bool answered = p->provider == "binance" || p->provider == "binance_futures";
        // Subscribes before the order is executed. A receiver sees only what is sent after it
        // subscribed, so a fast answer would be missed if this came later. Other providers get a
        // null receiver and no wait.
        auto responses = answered ? p->manager->subscribe_order_responses() : nullptr;
        // The lambda is mutable because the captured request is moved into execute_order; captures
        // of a plain lambda are const and could not be moved from.
        runtime::post_task([manager = p->manager, request = std::move(p->request), responses, done]() mutable {
            // Checked and handed to the link before the answer, so that
            // "Order submitted" is never said of an order that was refused or
            // not sent.
            auto result = manager->execute_order(std::move(request));
            if (!result) {
                base::log::out("❌ Order error: {}", base::one_line(result.error()));
                return done(commands::fail(result.error()));
            }
            // Without a subscription or an order id there is no answer that could be matched, so
            // the reply says only that the order was submitted.
            if (!responses || !result->order_id) return done(commands::ok_json("Order submitted"));
            // The wait blocks its thread in recv_for, so it is posted as blocking work instead of
            // holding up the task that executed the order.
            runtime::post_blocking([responses, id = *result->order_id, done] {
                // The deadline is fixed once and the remaining time worked out on each pass. If
                // another order's response arrives after 2 seconds, 3 of the 5 are left; waiting a
                // full 5 each time could go on without end on a busy account.
                const auto until = std::chrono::steady_clock::now() + kVenueReplyWait;
                for (;;) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now());
                    if (left.count() <= 0) break;
                    auto r = responses->recv_for(left);
                    if (!r) break;
                    // The broadcast carries the responses of the manager's other orders too, so
                    // those with a different id are passed over.
                    if (r->order_id != id) continue;
                    if (r->success) return done(commands::ok_json("Order accepted"));
                    // A refusal carries the venue's code; a failure without one
                    // is the link's own word (not sent, or no answer before a drop).
                    if (!r->error_code) return done(commands::fail(r->message));
                    return done(commands::fail(fmt::format("The venue refused the order: {} (code {})", r->message,
                                                           static_cast<std::int32_t>(*r->error_code))));
                }
                // No answer yet: it still comes, as the venue's order response.
                done(commands::ok_json("Order submitted"));
            });
        });
    });
    return ok;
}

}  // namespace zz::trademanager
