/*
 * Carries one order request through the trade manager and turns the venue's answer into chat text,
 * and prints held positions and pending orders as fixed-width tables. For a request, control runs
 * from subscribing and noting the held ids, through sending, to a loop that drops answers
 * belonging to others and words the first that fits. Success text travels as the expected value
 * and failure text as its error.
 */
#include "account/trademanager/inspector.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace zz::trademanager {
namespace {

using records::ModifyTarget;
using records::OrderKind;

// Changes only ASCII letters, so the bytes of multi-byte UTF-8 characters pass through intact
// whatever the locale.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A stop loss or take profit change with no target counts as a position change, whereas
// names_order wants PendingOrder spelled out. No request can therefore satisfy both.
bool names_position(const records::OrderRequest& r) {
    switch (r.kind) {
    case OrderKind::Close:
    case OrderKind::Partial: return r.position_id.has_value();
    case OrderKind::ModifyStopLoss:
    case OrderKind::ModifyTakeProfit:
        return r.position_id.has_value() && r.modify_target.value_or(ModifyTarget::Position) == ModifyTarget::Position;
    default: return false;
    }
}

bool names_order(const records::OrderRequest& r) {
    switch (r.kind) {
    case OrderKind::Cancel:
    case OrderKind::ModifyPrice: return r.order_id.has_value();
    case OrderKind::ModifyStopLoss:
    case OrderKind::ModifyTakeProfit:
        return r.order_id.has_value() && r.modify_target == ModifyTarget::PendingOrder;
    default: return false;
    }
}

// Pads to `width` code points; never cuts.
std::string pad(const std::string& text, std::size_t width) {
    std::size_t points = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The dash for a missing
    // price is three bytes but one code point, so a width of 12 adds 11 spaces, not 9.
    for (unsigned char c : text) points += (c & 0xC0) != 0x80;
    return points >= width ? text : text + std::string(width - points, ' ');
}

// Takes at most eight cells, since each cell's index picks its width. A cell longer than its width
// pushes the rest of the line to the right.
std::string row(const std::vector<std::string>& cells) {
    static constexpr std::size_t kWidths[] = {8, 10, 6, 8, 12, 12, 12, 10};
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ' ';
        out += pad(cells[i], kWidths[i]);
    }
    return out + "\n";
}

// Only an unset level gives the dash; a level of zero prints as 0.00000.
std::string level(const std::optional<double>& v) { return v ? fmt::format("{:.5f}", *v) : std::string("—"); }

std::string order_row(const std::vector<std::string>& cells) {
    static constexpr std::size_t kWidths[] = {8, 10, 6, 8, 8, 12, 12, 12};
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ' ';
        out += pad(cells[i], kWidths[i]);
    }
    return out + "\n";
}

std::string order_type_text(OrderKind k) {
    switch (k) {
    case OrderKind::Limit: return "LIMIT";
    case OrderKind::Stop: return "STOP";
    case OrderKind::StopLimit: return "STOP LIMIT";
    case OrderKind::Market: return "MARKET";
    default: return std::string(records::order_kind_name(k));
    }
}

}  // namespace

// Ids are kept as text, the form the stores use, so numeric ids from an answer must be converted
// before they are compared.
HeldIds held_ids(const TradeManager& m) {
    HeldIds ids;
    for (const auto& p : m.position_store()->get_positions()) ids.positions.push_back(p.position_id);
    for (const auto& o : m.order_store()->get_orders()) ids.orders.push_back(o.order_id);
    return ids;
}

bool answer_belongs(const records::OrderRequest& r, const records::TcpOrderResponse& a, const HeldIds& before) {
    // The request's id is known to be set here, so an answer without a position id compares
    // unequal and is passed over.
    if (names_position(r)) return a.position_id == r.position_id;
    if (names_order(r)) return a.order_id == std::to_string(*r.order_id);
    auto held = [](const std::vector<std::string>& list, const std::string& id) {
        return std::find(list.begin(), list.end(), id) != list.end();
    };
    if (a.position_id && held(before.positions, std::to_string(*a.position_id))) return false;
    // The order id is also looked up among the held positions, so an answer that gives a held
    // position's id in its order field is not taken for the new order's.
    if (a.order_id && (held(before.orders, *a.order_id) || held(before.positions, *a.order_id))) return false;
    if (a.response_data) {
        // Parsing with exceptions off yields a discarded value for malformed text. That is not an
        // object, so such data merely skips the symbol check and does not reject the answer.
        auto data = nlohmann::json::parse(*a.response_data, nullptr, false);
        if (data.is_object() && data.contains("symbol") && data["symbol"].is_string() &&
            data["symbol"].get<std::string>() != r.symbol)
            return false;
    }
    return true;
}

std::expected<std::string, std::string> describe_answer(const records::TcpOrderResponse& a) {
    const std::string c = lower(a.message) + " " + lower(a.response_data.value_or(""));
    // The first match wins, so the order of the tests matters: "Order modified" contains both
    // "modif" and "order" and must become "Modified". The broad word "order" is therefore tried
    // last.
    std::string label = contains(c, "modif")                          ? "Modified"
                        : contains(c, "close")                        ? "Closed"
                        : contains(c, "cancel")                       ? "Cancelled"
                        : contains(c, "place") || contains(c, "order") ? "Order Placed"
                                                                       : "Trade";
    std::string id_part;
    if (a.order_id) id_part = fmt::format(" ({})", *a.order_id);
    else if (a.position_id) id_part = fmt::format(" ({})", *a.position_id);
    std::string body = a.message.empty() ? std::string("Action executed successfully") : a.message;
    bool ok = a.success;
    if (a.response_data) {
        auto data = nlohmann::json::parse(*a.response_data, nullptr, false);
        if (data.is_object()) {
            // A message inside the data replaces the outer one. The inner success flag can only
            // turn a success into a failure; an inner true does not lift an outer false.
            if (auto it = data.find("message"); it != data.end() && it->is_string()) body = it->get<std::string>();
            if (auto it = data.find("success"); it != data.end() && it->is_boolean() && !it->get<bool>()) {
                ok = false;
                if (auto e = data.find("error"); e != data.end() && e->is_string()) body = e->get<std::string>();
            }
        }
    }
    const std::string lowered = lower(body);
    // Wording that says the target is missing counts as failure even when the success flags say
    // otherwise. The final body is tested, after any replacement from the data.
    if (contains(lowered, "not found") || contains(lowered, "does not exist")) ok = false;
    if (ok) return fmt::format("✅ {}\n{}", label == "Trade" ? std::string("Trade Success") : label + id_part, body);
    const std::string code = a.error_code ? fmt::format(" [code {}]", *a.error_code) : std::string();
    return std::unexpected(fmt::format("❌ {} Failed{}\n{}", label, code, body));
}

std::expected<std::string, std::string> execute_trade_action(records::OrderRequest request,
                                                             const std::shared_ptr<TradeManager>& manager,
                                                             std::chrono::milliseconds wait) {
    // Subscribed before sending, so that no answer is missed.
    auto receiver = manager->subscribe_order_responses();
    // Must be taken before sending: if the new order were already in the stores, its own answer
    // would name a held id and be dropped.
    const HeldIds before = held_ids(*manager);
    // The request is moved into execute_order, so matching the answers needs a copy of its own.
    const records::OrderRequest sent = request;
    auto routed = manager->execute_order(std::move(request));
    if (!routed) return std::unexpected(fmt::format("❌ Failed to send order: {}", routed.error()));
    // Fixed once, outside the loop, so a stream of unrelated answers cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the time is up, answers already queued are still examined without blocking, and the
        // loop ends when none is left. A remainder under one millisecond truncates to zero and
        // takes this path too.
        auto answer = left.count() > 0 ? receiver->recv_for(left) : receiver->try_recv();
        // Silence is returned as a value, not an error, because the order did go out and may still
        // be carried out.
        if (!answer)
            return std::string("📤 Order sent (no broker ack within 5s). Watch position updates for confirmation.");
        // Answers to other requests (another action, the interface) are not ours.
        if (answer_belongs(sent, *answer, before)) return describe_answer(*answer);
    }
}

std::string format_open_positions(const std::shared_ptr<TradeManager>& manager) {
    const auto positions = manager->position_store()->get_positions();
    if (positions.empty()) return "No open positions.";
    std::string out = "📈 Open Positions:\n";
    out += row({"ID", "Symbol", "Side", "Qty", "Entry", "SL", "TP", "PnL"});
    out += std::string(82, '-') + "\n";
    for (const auto& p : positions)
        out += row({p.position_id, p.symbol, p.side == 0 ? "BUY" : "SELL", fmt::format("{:.2f}", p.volume),
                    fmt::format("{:.5f}", p.entry_price), level(p.stop_loss), level(p.take_profit),
                    fmt::format("{:.2f}", p.unrealized_pnl)});
    return out;
}

std::string format_pending_orders(const std::shared_ptr<TradeManager>& manager) {
    auto orders = manager->order_store()->get_orders();
    if (orders.empty()) return "No pending orders.";
    // Oldest first. Equal timestamps fall back to the id compared as text, so "10" comes before
    // "9", which keeps the listing in the same order from call to call.
    std::sort(orders.begin(), orders.end(), [](const records::LiveOrder& a, const records::LiveOrder& b) {
        return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.order_id < b.order_id;
    });
    std::string out = "📋 Pending Orders:\n";
    out += order_row({"ID", "Symbol", "Side", "Type", "Qty", "Price", "SL", "TP"});
    // 83 is the sum of the eight column widths, 76, plus the seven spaces between them.
    out += std::string(83, '-') + "\n";
    for (const auto& o : orders) {
        const auto instrument = manager->instrument_table().get_instrument(o.symbol);
        // Digits outside 0 to 10, or an unknown instrument, fall back to five decimals. With 2
        // digits a price of 1.5 prints as 1.50, with the fallback as 1.50000.
        const int digits = instrument && instrument->digits >= 0 && instrument->digits <= 10 ? instrument->digits : 5;
        auto price = [digits](const std::optional<double>& v) {
            return v ? fmt::format("{:.{}f}", *v, digits) : std::string("—");
        };
        // A stop order waits at its stop price; a stop limit shows its trigger.
        const std::optional<double> at = o.stop_price && !o.price ? o.stop_price : o.price;
        out += order_row({o.order_id, o.symbol, o.side == records::TradeSide::Long ? "BUY" : "SELL",
                          order_type_text(o.order_type), fmt::format("{:.2f}", o.quantity),
                          price(at), price(o.stop_loss), price(o.take_profit)});
    }
    return out;
}

}  // namespace zz::trademanager
