// The Vizovud handler: ticks, trades and depth; the login; the account's
// private updates applied to the trade manager.
#include <charconv>

#include "account/providers/message_fields.hpp"
#include "account/providers/vizovud/vizovud.hpp"
#include "account/trademanager/mod.hpp"

namespace zz::providers::vizovud {

using namespace fields;

namespace {

constexpr const char* kProvider = "vizovud";

// Compares the message's text "type" exactly, case included, so "tick" does not match "Tick". A
// message without a readable type matches no list, which lets callers test one without checking it
// first.
bool type_in(const Json& msg, std::initializer_list<std::string_view> types) {
    auto t = text(msg, "type");
    if (!t) return false;
    for (auto n : types)
        if (*t == n) return true;
    return false;
}

// Reads identifiers, counts and times as whole numbers rather than through a double, which cannot
// hold integers above 2^53 exactly. The result is empty when the member does not qualify, and
// callers treat that as a malformed message.
std::optional<std::uint64_t> unsigned_member(const Json& o, const char* key) {
    const Json* v = member(o, key);
    return fields::whole_number(v);
}

// The best level of one side: [price, size], the price a number.
std::optional<std::pair<double, double>> best_level(const Json& msg, const char* side) {
    // Only the first array element is looked at, so the feed has to send its best level first.
    // With "bids" as [[101.5, 3], [101.4, 7]] the result is {101.5, 3.0}.
    const Json* s = member(msg, side);
    if (!s || !s->is_array() || s->empty()) return std::nullopt;
    // The empty check above must stay ahead of this index: on a const Json, operator[] does not
    // check the bound. The size test below protects level[0] and level[1] in the same way.
    const Json& level = (*s)[0];
    if (!level.is_array() || level.size() < 2) return std::nullopt;
    auto price = positive_price(fields::number(&level[0]));
    if (!price) return std::nullopt;
    // The price is required but the size is not: [101.5, "3"] still gives a level, with size 0.0.
    // Calling get<double> on a string would throw, hence the type test first.
    return std::pair{*price, level[1].is_number() ? level[1].get<double>() : 0.0};
}

// Turns one history entry into a record, or into nothing when a required member is missing. All
// members are read first and tested together, so a half-filled record never leaves this function.
std::optional<records::ClosedPosition> closed_position(const Json& e) {
    auto id = unsigned_member(e, "position_id");
    auto account = unsigned_member(e, "account_number");
    auto symbol = text(e, "symbol");
    auto side = text(e, "side");
    auto volume = number(member(e, "volume"));
    auto entry = number(member(e, "entry_price"));
    auto exit = number(member(e, "exit_price"));
    auto pnl = number(member(e, "realized_pnl"));
    auto opened = unsigned_member(e, "opened_at");
    auto closed = unsigned_member(e, "closed_at");
    auto reason = text(e, "close_reason");
    auto comment = text(e, "comment");
    // Commission and swap are only asked to be there; their values go through number_or_zero
    // below. Stop loss and take profit are not tested at all and stay optional in the record.
    if (!id || !account || !symbol || !side || !volume || !entry || !exit || !pnl || !has(e, "commission") ||
        !has(e, "swap") || !opened || !closed || !reason || !comment)
        return std::nullopt;
    records::ClosedPosition c;
    c.position_id = *id;
    // The entry's position id serves as the deal id too, so position 42 is recorded with
    // position_id 42 and deal_id 42.
    c.deal_id = *id;
    c.account_number = *account;
    c.symbol = *symbol;
    c.side = *side;
    c.volume = *volume;
    c.entry_price = *entry;
    c.exit_price = *exit;
    c.realized_pnl = *pnl;
    c.commission = number_or_zero(e, "commission");
    c.swap = number_or_zero(e, "swap");
    c.stop_loss = number(member(e, "stop_loss"));
    c.take_profit = number(member(e, "take_profit"));
    c.opened_at = *opened;
    c.closed_at = *closed;
    c.close_reason = *reason;
    c.comment = *comment;
    return c;
}

// Handles both history messages. The header members are all checked before an entry is read, so a
// malformed message leaves the history untouched. A single bad entry is left out and the others
// are still applied.
void apply_history(const Json& msg, trademanager::TradeManager& tm) {
    auto account = unsigned_member(msg, "account_number");
    const Json* list = member(msg, "closed_positions");
    auto total = unsigned_member(msg, "total_count");
    auto ts = unsigned_member(msg, "timestamp");
    if (!account || !list || !list->is_array() || !total || !ts) return;
    records::HistoryUpdate u;
    for (const Json& e : *list)
        if (auto c = closed_position(e)) u.closed_positions.push_back(std::move(*c));
    u.account_number = *account;
    // This is the message's own total, not the number of entries kept. With five entries listed,
    // one of them unreadable and total_count 5, the update holds four positions and the total 5.
    u.total_count = *total;
    u.timestamp = *ts;
    // The flag is false for "history_snapshot" as well as "history_update"; the two types are not
    // told apart here.
    u.should_clear = false;
    tm.history_manager()->apply_history_update(std::move(u));
}

}  // namespace

// An empty now_ms_, as the default constructor leaves it, falls back to wall_ms. A clock passed to
// the constructor must use the same unit, since the two are interchangeable to callers.
std::int64_t VizovudHandler::now() const { return now_ms_ ? now_ms_() : wall_ms(); }

// Takes the message's timestamp when it is a usable non-negative number, otherwise the handler's
// clock. The argument of value_or is evaluated either way, so now() runs even for a message that
// carries its own time.
std::int64_t VizovudHandler::time_of(const Json& msg) const {
    return non_negative(member(msg, "timestamp")).value_or(now());
}

bool VizovudHandler::is_ticker(const Json& msg) { return type_in(msg, {"Tick"}); }
bool VizovudHandler::is_trade(const Json& msg) { return type_in(msg, {"Trade"}); }
// A Tick counts as depth as well as ticker because it carries bid and ask. The same message can
// therefore go through both parse_ticker and parse_depth, and the types here must match the
// branches of parse_depth.
bool VizovudHandler::is_depth(const Json& msg) { return type_in(msg, {"Tick", "Depth"}); }
bool VizovudHandler::is_balance(const Json& msg) const { return type_in(msg, {"balance_update"}); }

// Wider than is_private_update: "list_status" and "account_update" are named here only, and
// handle_private_update has no branch for them. A new account message type may need adding to both
// lists and to that method.
bool VizovudHandler::is_trading_message(const Json& msg) {
    return type_in(msg, {"list_status", "order_update", "account_info", "order_placed", "balance_update",
                         "account_update", "history_update", "position_update", "order_cancelled",
                         "execution_result", "history_snapshot"});
}

// Each type listed here has a branch in handle_private_update. Keep the two in step, because a
// type without a branch falls to its final return of false.
bool VizovudHandler::is_private_update(const Json& msg) {
    return type_in(msg, {"account_info", "order_update", "order_placed", "balance_update", "history_update",
                         "position_update", "order_cancelled", "execution_result", "history_snapshot"});
}

std::optional<records::TickerSnapshot> VizovudHandler::parse_ticker(const Json& msg) {
    if (!type_in(msg, {"Tick"})) return std::nullopt;
    auto symbol = text(msg, "symbol");
    auto last = positive_price(number(member(msg, "last")));
    // The last price must be usable, while bid, ask and volume need only be present. A tick with
    // one unusable side is therefore kept, with that side set to 0.
    if (!symbol || !last || !has(msg, "bid") || !has(msg, "ask") || !has(msg, "volume")) return std::nullopt;
    records::TickerSnapshot t;
    t.symbol = *symbol;
    t.market_type = "Mixed";
    t.price = *last;
    t.bid_price = positive_price(number(member(msg, "bid"))).value_or(0.0);
    t.ask_price = positive_price(number(member(msg, "ask"))).value_or(0.0);
    // No open, high or low is read from the message, so all three take the last price. A tick with
    // last 1.25 reports 1.25 for each, which is not a session range.
    t.open_price = t.high_price = t.low_price = *last;
    t.volume = number_or_zero(msg, "volume");
    t.timestamp = static_cast<std::uint64_t>(time_of(msg));
    return t;
}

// parse_trade in the class uses this same reading and keeps only whether it succeeded, so the two
// cannot disagree about what a valid trade is.
std::optional<TradeTick> VizovudHandler::read_trade(const Json& msg) const {
    if (!type_in(msg, {"Trade"})) return std::nullopt;
    auto symbol = text(msg, "symbol");
    auto price = positive_price(number(member(msg, "price")));
    auto qty = number(member(msg, "quantity"));
    auto side = text(msg, "side");
    if (!symbol || !price || !qty || !side) return std::nullopt;
    // The final flag is true only for the exact lower-case text "sell"; any other side text gives
    // false and the trade is still returned.
    return TradeTick{*symbol, *price, *qty, time_of(msg), *side == "sell"};
}

// Fills one quote from either message type. A Depth must give a usable best level on both sides or
// it is dropped, whereas a Tick may lack a usable price on one side. The sizes are set only from a
// Depth.
std::optional<records::PriceTick> VizovudHandler::parse_depth(const Json& msg) {
    auto symbol = text(msg, "symbol");
    if (!symbol) return std::nullopt;
    records::PriceTick t;
    t.symbol = *symbol;
    if (type_in(msg, {"Depth"})) {
        auto bid = best_level(msg, "bids");
        auto ask = best_level(msg, "asks");
        if (!bid || !ask) return std::nullopt;
        t.bid = bid->first;
        t.bid_size = bid->second;
        t.ask = ask->first;
        t.ask_size = ask->second;
    } else if (type_in(msg, {"Tick"})) {
        // A side without a usable price is 0, which the merge of quotes
        // reads as not given.
        if (!has(msg, "bid") || !has(msg, "ask")) return std::nullopt;
        t.bid = positive_price(number(member(msg, "bid"))).value_or(0.0);
        t.ask = positive_price(number(member(msg, "ask"))).value_or(0.0);
    } else {
        return std::nullopt;
    }
    t.timestamp = static_cast<std::uint64_t>(time_of(msg));
    return t;
}

// Builds the login text with the account number as a JSON number and not a string, so the whole
// input has to be digits that fit in 64 bits. Otherwise the caller gets an error and no message.
std::expected<std::string, std::string> VizovudHandler::build_auth(const std::string& account,
                                                                   const std::string& password) {
    std::string_view digits = account;
    // from_chars does not accept a leading plus, so one is removed first. "+1234" becomes 1234,
    // while "++1234" keeps a plus and is refused below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t number = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The tests cover empty input, characters that are not digits, and values too large for 64
    // bits: 18446744073709551616 is all digits, but from_chars reports it as out of range.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        return std::unexpected(std::string("Invalid account number format"));
    return Json{{"account_number", number}, {"password", password}, {"type", "terminal_login"}}.dump();
}

// The account number and equity must be there for the message to count, but neither is copied into
// the record.
std::optional<records::BalanceUpdate> VizovudHandler::parse_balance(const Json& msg) const {
    if (!is_balance(msg)) return std::nullopt;
    auto balance = number(member(msg, "balance"));
    if (!unsigned_member(msg, "account_number") || !balance || !has(msg, "equity") || !has(msg, "margin") ||
        !has(msg, "free_margin"))
        return std::nullopt;
    // When the free margin cannot be read as a number, the full balance is given as available. The
    // asset is always "USD"; no currency is read from the message.
    return records::BalanceUpdate{.asset = "USD",
                                  .provider = kProvider,
                                  .total = *balance,
                                  .available = number(member(msg, "free_margin")).value_or(*balance),
                                  .locked = number_or_zero(msg, "margin"),
                                  .timestamp = static_cast<std::uint64_t>(time_of(msg))};
}

// Routes one account message by type to the manager's stores. True means the type was handled, not
// that something changed: a malformed order or position list also returns true and leaves the
// store alone. A malformed balance, an unknown type, a missing type or a null manager returns
// false.
bool VizovudHandler::handle_private_update(const Json& msg, trademanager::TradeManager* tm) {
    auto type = text(msg, "type");
    if (!tm || !type) return false;
    // These types are acknowledged without storing anything. Pending orders change through the
    // "order_update" list instead.
    if (*type == "account_info" || *type == "order_placed" || *type == "order_cancelled") return true;
    if (*type == "order_update") {
        // The message lists every pending order of the account: orders it no
        // longer names are gone. With an entry unread the list is not whole,
        // so it only adds and refreshes.
        if (auto list = vizovud_read_pending_orders(msg)) {
            // An empty list with nothing skipped is whole too, so it replaces the stored orders
            // with none. That is how the last pending order disappears.
            if (list->skipped == 0) tm->order_store()->replace_orders(std::move(list->entries));
            else tm->order_store()->apply_order_updates(std::move(list->entries));
        }
        return true;
    }
    if (*type == "position_update") {
        if (auto list = vizovud_read_positions(msg)) {
            // Positions follow the same rule as orders. If three are listed and one cannot be
            // read, replacing would remove a position that is still open, so the two that were
            // read are only applied as updates.
            if (list->skipped == 0) tm->position_store()->replace_positions(std::move(list->entries));
            else tm->position_store()->apply_position_updates(std::move(list->entries));
        }
        return true;
    }
    if (*type == "balance_update") {
        auto b = parse_balance(msg);
        if (!b) return false;
        tm->account_store().update_balances(*b);
        return true;
    }
    if (*type == "execution_result") {
        const Json* ok = member(msg, "success");
        auto symbol = text(msg, "symbol");
        auto volume = number(member(msg, "volume"));
        auto price = number(member(msg, "execution_price"));
        // The success member must be a JSON boolean before get<bool> is called, which throws on
        // other types. A failed or incomplete result is still consumed and returns true, but
        // reports no execution.
        if (ok && ok->is_boolean() && ok->get<bool>() && symbol && volume && price)
            trademanager::report_market_execution(*symbol, *volume, *price);
        return true;
    }
    if (*type == "history_update" || *type == "history_snapshot") {
        apply_history(msg, *tm);
        return true;
    }
    return false;
}

}  // namespace zz::providers::vizovud
