// The watchlist, its subscriptions on the links and the market-state view.
#include <algorithm>

#include "account/manager/market_internal.hpp"
#include "records/json/core.hpp"

namespace zz::market {

// Sends the list to the app as a JSON array; an empty list gives "[]", and without an app handle
// nothing is built or sent.
void emit_watchlist_updated(const AppHandle& app, const std::vector<std::string>& symbols) {
    if (!app) return;
    std::string payload = "[";
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i) payload += ',';
        records::json::append_escaped(payload, symbols[i]);
    }
    payload += ']';
    app->emit("watchlist_updated", std::move(payload));
}

std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += records::json::debug_quoted(names[i]);
    }
    out += ']';
    return out;
}

void MarketManager::emit_watchlist(const AppHandle& app, const std::vector<std::string>& list) const {
    emit_watchlist_updated(app, list);
}

// Returns a copy made under the lock, so callers can walk it while other threads change the list.
std::vector<std::string> MarketManager::get_watchlist() const {
    std::lock_guard lock(watchlist_.mutex);
    return watchlist_.list;
}

// Runs link changes one at a time in the order they were queued, without making the caller wait
// for them. The first change starts a task that drains the queue; later ones join it. Without
// this, a subscribe and an unsubscribe of the same symbol could reach the link in the wrong order.
void MarketManager::in_link_order(std::function<void()> change) {
    const auto changes = link_changes_;
    {
        std::lock_guard lock(changes->mutex);
        changes->queue.push_back(std::move(change));
        // The flag is read and set under the same lock as the push, so at most one task drains the
        // queue.
        if (changes->draining) return;
        changes->draining = true;
    }
    // The task captures the queue's pointer and not this manager.
    services_.runtime->spawn([changes] {
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lock(changes->mutex);
                // The empty test and the clearing of the flag share one lock. Otherwise a change
                // pushed between them would see a draining task that is about to end, and would
                // stay in the queue.
                if (changes->queue.empty()) {
                    changes->draining = false;
                    return;
                }
                next = std::move(changes->queue.front());
                changes->queue.pop_front();
            }
            // Called outside the lock, so other changes can be queued while this one runs.
            next();
        }
    });
}

void MarketManager::add_to_watchlist(std::string symbol) {
    {
        std::lock_guard lock(watchlist_.mutex);
        auto& list = watchlist_.list;
        // Symbols are compared by exact text, so "eurusd" and "EURUSD" count as two entries. A
        // symbol already listed causes no save, event or subscription.
        if (std::find(list.begin(), list.end(), symbol) != list.end()) return;
        list.push_back(symbol);
        bump_watchlist_locked();
    }
    save_state();
    // get_watchlist takes the watchlist mutex itself, which is why the block above has ended by
    // now.
    auto copy = get_watchlist();
    AppHandle app = handle();
    if (app) emit_watchlist(app, copy);
    if (!services_.links) return;
    if (auto ct = services_.links->ctrader()) in_link_order([ct, symbol] { ct->subscribe({symbol}); });
    // The tcp link is used only when there is an app handle; the ctrader link is used without one
    // too.
    if (app) {
        if (auto tcp = services_.links->tcp()) in_link_order([tcp, symbol] { tcp->subscribe({symbol}); });
    }
}

void MarketManager::remove_from_watchlist(std::string_view symbol) {
    // A symbol with a position or an order stays listed, and the call returns without a signal to
    // the caller.
    if (is_symbol_in_use(symbol)) return;
    {
        std::lock_guard lock(watchlist_.mutex);
        // Erasing an unlisted symbol changes nothing in the list, but the save, the event and the
        // unsubscribe still follow.
        std::erase(watchlist_.list, symbol);
        bump_watchlist_locked();
    }
    auto copy = get_watchlist();
    save_state();
    AppHandle app = handle();
    if (app) emit_watchlist(app, copy);
    if (!services_.links) return;
    // The queued change may run after the caller's text is gone, so it needs a string of its own.
    std::string name(symbol);
    if (auto ct = services_.links->ctrader()) in_link_order([ct, name] { ct->unsubscribe({name}); });
    if (app) {
        if (auto tcp = services_.links->tcp()) in_link_order([tcp, name] { tcp->unsubscribe({name}); });
    }
}

void MarketManager::set_watchlist(std::vector<std::string> symbols) {
    // Taken before the list is replaced, since the added and dropped symbols are worked out from
    // it below.
    const auto old_list = get_watchlist();
    std::vector<std::string> in_use;
    if (auto tm = trade_manager_if_handle()) {
        auto note = [&](const std::string& s) {
            if (std::find(in_use.begin(), in_use.end(), s) == in_use.end()) in_use.push_back(s);
        };
        for (const auto& p : tm->positions()) note(p.symbol);
        for (const auto& s : tm->order_symbols()) note(s);
    }
    // Symbols in use are appended if the new list lacks them: with a position in B, a new list {A}
    // becomes {A, B}.
    for (const auto& s : in_use)
        if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) symbols.push_back(s);
    {
        std::lock_guard lock(watchlist_.mutex);
        watchlist_.list = symbols;
        bump_watchlist_locked();
    }
    save_state();
    auto new_list = get_watchlist();
    AppHandle app = handle();
    if (app) emit_watchlist(app, new_list);
    if (!services_.links) return;
    // This link gets only the difference. Going from {A, B} to {B, C} subscribes C, then
    // unsubscribes A, and leaves B alone. Both calls sit in one queued change, so no other queued
    // change runs between them.
    if (auto ct = services_.links->ctrader()) {
        std::vector<std::string> added, dropped;
        for (const auto& s : new_list)
            if (std::find(old_list.begin(), old_list.end(), s) == old_list.end()) added.push_back(s);
        for (const auto& s : old_list)
            if (std::find(new_list.begin(), new_list.end(), s) == new_list.end()) dropped.push_back(s);
        in_link_order([ct, added = std::move(added), dropped = std::move(dropped)] {
            if (!added.empty()) ct->subscribe(added);
            if (!dropped.empty()) ct->unsubscribe(dropped);
        });
    }
    if (app) {
        // This link gets the complete new list in one subscribe call instead of the difference.
        if (auto tcp = services_.links->tcp()) in_link_order([tcp, new_list] { tcp->subscribe(new_list); });
    }
}

void MarketManager::set_max_history(std::uint64_t count) {
    max_history_.store(count);
    save_state();
}

std::uint64_t MarketManager::max_history() const { return max_history_.load(); }

// Compares exact text against open positions first, then order symbols. Without a trade manager
// nothing counts as in use.
bool MarketManager::is_symbol_in_use(std::string_view symbol) const {
    auto tm = trade_manager_if_handle();
    if (!tm) return false;
    for (const auto& p : tm->positions())
        if (p.symbol == symbol) return true;
    for (const auto& s : tm->order_symbols())
        if (s == symbol) return true;
    return false;
}

MarketState MarketManager::market_state_view() const {
    MarketState view;
    // Read before the locks below, because get_watchlist locks the watchlist mutex itself.
    view.watchlist = get_watchlist();
    view.max_history = max_history();
    // scoped_lock acquires the four mutexes with deadlock avoidance, so prices, ticks, digits and
    // list are read as one consistent state.
    std::scoped_lock lock(latest_prices_.mutex, tick_history_.mutex, symbol_digits_.mutex, watchlist_.mutex);
    if (watchlist_.list.empty() || latest_prices_.value.empty()) return view;
    for (const auto& name : watchlist_.list) {
        auto row = latest_prices_.value.find(name);
        // A symbol without a price yet stays in view.watchlist but gets no entry in last_prices.
        if (row == latest_prices_.value.end()) continue;
        const TickerSnapshot& r = row->second;
        SymbolState s;
        s.bid = r.bid_price;
        s.ask = r.ask_price;
        s.open = r.open_price;
        s.high = r.high_price;
        s.low = r.low_price;
        s.timestamp = r.timestamp;
        s.change = r.price_change;
        s.change_percent = r.price_change_percent;
        s.type = r.market_type.value_or("");
        auto d = symbol_digits_.value.find(name);
        // 0 stands for unknown digits here, so a reader can't tell it from a symbol quoted in
        // whole numbers.
        s.digits = d == symbol_digits_.value.end() ? 0 : d->second;
        auto t = tick_history_.value.find(name);
        if (t != tick_history_.value.end()) {
            s.bid_ticks = t->second.bids;
            s.ask_ticks = t->second.asks;
        }
        view.last_prices[name] = std::move(s);
    }
    return view;
}

// Watchlist symbols come first, then the extra ones not already present. The watchlist mutex is
// released before the other is taken, so the two are not held together here.
std::vector<std::string> MarketManager::subscription_symbols() const {
    auto list = get_watchlist();
    std::lock_guard lock(extra_subscriptions_.mutex);
    for (const auto& s : extra_subscriptions_.value)
        if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
    return list;
}

}  // namespace zz::market
