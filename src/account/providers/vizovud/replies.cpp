// Vizovud's lists of the account's pending orders and open positions, read
// into the trade manager's own records.
#include "account/providers/message_fields.hpp"
#include "account/providers/vizovud/vizovud.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace zz::providers::vizovud {

using namespace fields;
namespace log = base::log;

namespace {

// A JSON integer that is not negative (no fraction, no exponent).
std::optional<std::uint64_t> unsigned_int(const Json& o, const char* key) {
    // A missing or unsuitable member gives an empty result, which makes the callers below reject
    // the entry or the whole message.
    const Json* v = member(o, key);
    return fields::whole_number(v);
}

// The message's own checks: its type, an account number and the list.
const Json* list_of(const Json& msg, const char* type, const char* list) {
    // The pointer returned points into msg, so it is valid only while msg lives and is not
    // changed. Null means the message itself is unusable, which is different from a valid but
    // empty list.
    auto t = text(msg, "type");
    if (!t || *t != type || !unsigned_int(msg, "account_number")) return nullptr;
    const Json* l = member(msg, list);
    return l && l->is_array() ? l : nullptr;
}

// Reads one pending order, or nothing when the entry cannot be used. The id, symbol, side, type,
// volume and creation time are required. Price, stop loss and take profit may be missing and are
// passed on as empty values.
std::optional<records::LiveOrder> pending_order(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    auto id = unsigned_int(e, "order_id");
    if (!id) return std::nullopt;
    auto symbol = text(e, "symbol");
    if (!symbol) return std::nullopt;
    auto side = text(e, "side");
    if (!side) return std::nullopt;
    auto type = text(e, "order_type");
    if (!type) return std::nullopt;
    auto volume = number(member(e, "volume"));
    if (!volume) return std::nullopt;
    auto price = number(member(e, "price"));
    auto stop_loss = number(member(e, "stop_loss"));
    auto take_profit = number(member(e, "take_profit"));
    auto created = unsigned_int(e, "created_at");
    if (!created) return std::nullopt;

    records::LiveOrder o;
    // Both wordings of a side are accepted, with exact case. An unknown side rejects the entry
    // instead of falling back to a default, since a guess could show a sell as a buy.
    if (*side == "Buy" || *side == "Long") {
        o.side = records::TradeSide::Long;
    } else if (*side == "Sell" || *side == "Short") {
        o.side = records::TradeSide::Short;
    } else {
        log::out("🔧 DEBUG: Unknown side string: {}", base::one_line(*side));
        return std::nullopt;
    }
    // Only types that can rest as pending orders are taken. Others, "Market" among them, reject
    // the entry, and the caller then counts it as skipped.
    if (*type == "Limit") o.order_type = records::OrderKind::Limit;
    else if (*type == "Stop") o.order_type = records::OrderKind::Stop;
    else if (*type == "StopLimit") o.order_type = records::OrderKind::StopLimit;
    else return std::nullopt;
    o.order_id = std::to_string(*id);
    // The client id is derived from the venue's id, so it stays the same from one list to the
    // next: order 42 gets order_id "42" and client_order_id "vizovud_42".
    o.client_order_id = "vizovud_" + o.order_id;
    o.symbol = *symbol;
    o.quantity = *volume;
    o.price = price;
    // The message has one price, and it fills both fields whatever the order type. A Limit order
    // therefore has a stop_price too, so order_type has to be consulted before that field is given
    // a meaning.
    o.stop_price = price;
    o.stop_loss = stop_loss;
    o.take_profit = take_profit;
    o.time_in_force = records::time_in_force::GTC{};
    o.status = records::OrderStatus::New;
    o.timestamp = *created;
    o.provider = "vizovud";
    return o;
}

// Reads one open position, or nothing when a required member is missing. Unlike pending_order, it
// accepts only "Long" and "Short" as sides, not "Buy" or "Sell".
std::optional<records::OpenPosition> open_position(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    auto id = unsigned_int(e, "position_id");
    auto symbol = text(e, "symbol");
    auto side = text(e, "side");
    auto volume = number(member(e, "volume"));
    auto entry = number(member(e, "entry_price"));
    auto current = number(member(e, "current_price"));
    auto pnl = number(member(e, "unrealized_pnl"));
    if (!id || !symbol || !side || !volume || !entry || !current || !pnl || !has(e, "commission") ||
        !has(e, "swap"))
        return std::nullopt;
    auto opened = unsigned_int(e, "opened_at");
    // The update time must be a valid whole number for the entry to count, but it is not stored.
    if (!opened || !unsigned_int(e, "updated_at")) return std::nullopt;
    if (*side != "Long" && *side != "Short") return std::nullopt;
    records::OpenPosition p;
    p.position_id = std::to_string(*id);
    p.symbol = *symbol;
    p.provider = "vizovud";
    // The side is a number in this record: 0 for Long, 1 for Short. Other texts were already
    // refused above, so 0 cannot stand for an unknown side.
    p.side = *side == "Short" ? 1 : 0;
    p.volume = *volume;
    p.entry_price = *entry;
    p.current_price = *current;
    p.unrealized_pnl = *pnl;
    // The margin is computed here rather than read from the message: volume 2 at a current price
    // of 50 gives 2 * 50 / 100 = 1. It uses the current price, so it moves with each update and
    // not with the entry price.
    p.margin = *volume * *current / 100.0;
    p.swap = number_or_zero(e, "swap");
    p.commission = number_or_zero(e, "commission");
    p.opened_at = *opened;
    p.stop_loss = number(member(e, "stop_loss"));
    p.take_profit = number(member(e, "take_profit"));
    p.comment = text(e, "comment");
    return p;
}

// Keeps the entries and drops the skipped count. A caller of the parse functions cannot tell a
// whole list from a partial one, so code that replaces a store needs the read functions instead.
template <class T>
std::optional<std::vector<T>> entries_of(std::optional<AccountList<T>> list) {
    if (!list) return std::nullopt;
    return std::move(list->entries);
}

}  // namespace

// An empty result means the message failed its checks; a result with no entries means the account
// has no pending orders. The caller depends on that difference, because the second case clears its
// store.
std::optional<AccountList<records::LiveOrder>> vizovud_read_pending_orders(const Json& msg) {
    const Json* list = list_of(msg, "order_update", "pending_orders");
    if (!list) return std::nullopt;
    AccountList<records::LiveOrder> out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (auto o = pending_order((*list)[i])) {
            out.entries.push_back(std::move(*o));
        } else {
            log::out("🔧 DEBUG: Failed to parse order {}", i);
            // The count is what tells handle_private_update that the list is not whole. Dropping
            // an entry without counting it would make a live order look cancelled.
            ++out.skipped;
        }
    }
    return out;
}

std::optional<std::vector<records::LiveOrder>> vizovud_parse_pending_orders(const Json& msg) {
    return entries_of(vizovud_read_pending_orders(msg));
}

// Works as the pending order reader does and counts unreadable entries in the same way, but
// without logging them.
std::optional<AccountList<records::OpenPosition>> vizovud_read_positions(const Json& msg) {
    const Json* list = list_of(msg, "position_update", "positions");
    if (!list) return std::nullopt;
    AccountList<records::OpenPosition> out;
    for (const Json& e : *list) {
        // The order of the list is kept, and an unreadable entry does not stop the ones after it
        // from being read.
        if (auto p = open_position(e)) out.entries.push_back(std::move(*p));
        else ++out.skipped;
    }
    return out;
}

std::optional<std::vector<records::OpenPosition>> vizovud_parse_positions(const Json& msg) {
    return entries_of(vizovud_read_positions(msg));
}

}  // namespace zz::providers::vizovud
