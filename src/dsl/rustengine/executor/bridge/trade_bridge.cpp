/*
 * Carries strategy trade calls to the trade manager. Orders go out as posted tasks: the caller
 * gets no result back, and a refusal is logged and, if the application handle exists, sent out as
 * a strategy-log event. The two matching_ queries walk the manager's position and order stores
 * here and filter by symbol, direction and magic number, while the account-based queries pass
 * their arguments straight to the manager and return its answer unchanged. The objects keep no
 * trade state of their own, so each answer comes from the manager at the time of the call.
 */
#include "dsl/rustengine/executor/bridge/trade_bridge.hpp"

#include <charconv>

#include <fmt/format.h>

#include "account/trademanager/history/tickets.hpp"
#include "base/log.hpp"
#include "records/collections.hpp"
#include "records/json/core.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/runtime.hpp"

namespace zz::executor {

namespace {

// The whole text must be one unsigned decimal number: "12345" gives 12345, while "12a" stops at
// the "a" and gives nothing. Empty text, a sign, a leading space or a value beyond 64 bits gives
// nothing too.
std::optional<std::uint64_t> ticket_of(std::string_view id) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    if (ec != std::errc{} || end != id.data() + id.size()) return std::nullopt;
    return v;
}

// The arguments are not interchangeable: `b` is the filter, and an empty one accepts every symbol.
// Otherwise both sides are normalized first, so two spellings with the same key count as equal.
bool same_symbol(std::string_view a, std::string_view b) {
    return b.empty() || normalize_symbol_key(a) == normalize_symbol_key(b);
}

// A magic of -1 accepts everything. A record's own number decides alone when it is present, by
// exact comparison, and the comment is looked at only without one. With neither, nothing but -1
// matches.
bool magic_matches(double magic, const std::optional<double>& own, const std::optional<std::string>& comment) {
    if (magic == -1) return true;
    if (own) return *own == magic;
    return comment && records::comment_has_magic(*comment, magic);
}

}  // namespace

TradeManagerBridge::TradeManagerBridge(std::shared_ptr<trademanager::TradeManager> manager, Post post)
    : manager_(std::move(manager)), post_(std::move(post)) {
    // The test reads the member, not the parameter, which has already been moved from. Filling in
    // the default here lets route_order call post_ without checking it.
    if (!post_) post_ = [](std::function<void()> f) { runtime::post_task(std::move(f)); };
}

// The task holds its own reference to the manager and does not capture the bridge, so it can still
// run after the bridge is gone. The lambda is mutable because the request is moved out of its
// capture.
void TradeManagerBridge::route_order(records::OrderRequest request) {
    // A sent order's outcome reaches the user through the trade manager's own
    // events; one refused before it left reaches the strategy's log.
    post_([manager = manager_, request = std::move(request)]() mutable {
        // Copied before the request is moved into execute_order; the failure event below still
        // needs it as its instance_id.
        const std::string instance = request.account_id.value_or("");
        auto result = manager->execute_order(std::move(request));
        if (result && result->success) return;
        // Failure comes in two forms: no result at all, whose error text is used as it is, or a
        // result with success unset, whose error may be missing and then reads "Order rejected".
        const std::string why = result ? result->error.value_or("Order rejected") : result.error();
        base::log::err("❌ Strategy order refused: {}", why);
        auto app = app_handle();
        // Without an application handle the log line above is the only trace of the refusal.
        if (!app) return;
        records::json::JsonWriter w;
        w.begin_object();
        w.key("msg");
        w.string_value(fmt::format("Order Execution Failed: {}", why));
        w.key("lvl");
        w.string_value("err");
        w.key("source");
        w.string_value("Strategy");
        w.key("instance_id");
        w.string_value(instance);
        w.end_object();
        try {
            // Anything thrown while emitting is dropped here, so a failed notification does not
            // escape into whatever runs the task.
            app->emit("strategy-log", w.take());
        } catch (...) {
        }
    });
}

// No account is passed, so all positions in the manager's store are candidates. A `dir` of -1
// takes both sides; any other value must equal the position's side.
std::vector<std::uint64_t> TradeManagerBridge::matching_positions(std::string_view symbol, int dir, double magic) const {
    std::vector<std::uint64_t> out;
    for (const auto& p : manager_->position_store()->get_positions()) {
        if (!same_symbol(p.symbol, symbol) || (dir != -1 && p.side != dir)) continue;
        // Positions are matched through their comment alone, so one without a comment is found
        // only with a magic of -1.
        if (!magic_matches(magic, std::nullopt, p.comment)) continue;
        // A position whose id is not a plain number is left out, so the list can be shorter than
        // the number of matches.
        if (auto t = ticket_of(p.position_id)) out.push_back(*t);
    }
    return out;
}

std::vector<std::uint64_t> TradeManagerBridge::matching_orders(std::string_view symbol, int dir, int type,
                                                               double magic) const {
    std::vector<std::uint64_t> out;
    for (const auto& o : manager_->order_store()->get_orders()) {
        if (!same_symbol(o.symbol, symbol)) continue;
        // The side becomes 1 for Short and 0 otherwise: with `dir` 1 a long order compares 0 with
        // 1 and is skipped.
        if (dir != -1 && static_cast<int>(o.side == records::TradeSide::Short) != dir) continue;
        // `type` is compared with the numeric value of the order type enum, so renumbering that
        // enum changes what callers select.
        if (type != -1 && static_cast<int>(o.order_type) != type) continue;
        // The reverse of the position case: only the order's own magic field counts, and an order
        // without one matches only -1.
        if (!magic_matches(magic, o.magic, std::nullopt)) continue;
        if (auto t = ticket_of(o.order_id)) out.push_back(*t);
    }
    return out;
}

// The strategy queries are the trade manager's own (live stores, or the
// back-test run of a "tester_" account).
std::int32_t TradeManagerBridge::position_count(const AccountId& account, const std::string& symbol, std::int32_t dir,
                                                double magic) const {
    return manager_->position_count(account, symbol, dir, magic);
}
std::int32_t TradeManagerBridge::position_ticket(const AccountId& account, const std::string& symbol, std::int32_t dir,
                                                 double magic) const {
    return manager_->position_ticket(account, symbol, dir, magic);
}
// Turns a 32-bit ticket back into the 64-bit id. The kind is part of the lookup, so `order` must
// say which sort of ticket it is. An unknown ticket and an id that is not a plain number both give
// nothing.
std::optional<std::uint64_t> TradeManagerBridge::id_of_ticket(bool order, std::int32_t ticket) const {
    const auto id = trademanager::id_for_ticket(order ? trademanager::TicketKind::Order : trademanager::TicketKind::Position,
                                                ticket);
    return id ? ticket_of(*id) : std::nullopt;
}

std::int32_t TradeManagerBridge::position_get_ticket(const AccountId& account, std::int32_t index) const {
    return manager_->position_get_ticket(account, index);
}
double TradeManagerBridge::position_average_price(const AccountId& account, const std::string& symbol,
                                                  std::int32_t dir, double magic) const {
    return manager_->position_average_price(account, symbol, dir, magic);
}
double TradeManagerBridge::position_double(const AccountId& account, std::int32_t ticket, const std::string& key,
                                           std::int32_t index) const {
    return manager_->position_double(account, ticket, key, index);
}
std::string TradeManagerBridge::position_string(const AccountId& account, std::int32_t ticket, const std::string& key,
                                                std::int32_t index) const {
    return manager_->position_string(account, ticket, key, index);
}
// Takes no symbol, direction or magic, unlike position_count, so a caller wanting a subset has to
// go through the orders by index.
std::int32_t TradeManagerBridge::order_count(const AccountId& account) const { return manager_->order_count(account); }
std::int32_t TradeManagerBridge::order_get_ticket(const AccountId& account, std::int32_t index) const {
    return manager_->order_get_ticket(account, index);
}
double TradeManagerBridge::order_double(const AccountId& account, std::int32_t ticket, const std::string& key,
                                        std::int32_t index) const {
    return manager_->order_double(account, ticket, key, index);
}
std::string TradeManagerBridge::order_string(const AccountId& account, std::int32_t ticket, const std::string& key,
                                             std::int32_t index) const {
    return manager_->order_string(account, ticket, key, index);
}
std::int32_t TradeManagerBridge::deal_get_ticket(const AccountId& account, std::int32_t index) const {
    return manager_->deal_get_ticket(account, index);
}
double TradeManagerBridge::deal_value(const AccountId& account, std::int32_t ticket, const std::string& key,
                                      std::int32_t index) const {
    return manager_->deal_value(account, ticket, key, index);
}
std::string TradeManagerBridge::deal_string(const AccountId& account, std::int32_t ticket, const std::string& key,
                                            std::int32_t index) const {
    return manager_->deal_string(account, ticket, key, index);
}
// The time range, symbol and magic go to the manager as given; the wildcards handled by the
// helpers above are not applied here.
std::vector<std::int64_t> TradeManagerBridge::history_deals(const AccountId& account, std::int64_t from,
                                                            std::int64_t to, const std::string& symbol,
                                                            double magic) const {
    return manager_->history_deals(account, from, to, symbol, magic);
}
std::vector<std::int64_t> TradeManagerBridge::history_orders(const AccountId& account, std::int64_t from,
                                                             std::int64_t to, const std::string& symbol,
                                                             double magic) const {
    return manager_->history_orders(account, from, to, symbol, magic);
}
double TradeManagerBridge::account_value(const AccountId& account, const std::string& key) const {
    return manager_->account_value(account, key);
}
std::string TradeManagerBridge::account_string(const AccountId& account, const std::string& key) const {
    return manager_->account_string(account, key);
}

}  // namespace zz::executor
