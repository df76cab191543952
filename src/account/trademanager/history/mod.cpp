/*
 * Holds closed positions and completed orders per account in memory, stores them and tells the app
 * about changes. A session load reads storage first and then schedules a sync, which asks the
 * account's registered provider for what is newer. Incoming records go through
 * apply_history_update, which names them after strategies, rounds, merges, saves and emits them.
 * Strategy orders must be noted before their results arrive, or those results stay unnamed. The
 * deal and order queries at the end read the same in-memory lists.
 */
#include "account/trademanager/history/mod.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>

#include <nlohmann/json.hpp>

#include "account/trademanager/history/tickets.hpp"
#include "account/trademanager/storage/mod.hpp"
#include "records/json/json.hpp"
#include "base/log.hpp"

namespace zz::trademanager {

// Owned through a shared_ptr so that a scheduled sync can outlive the manager that planned it.
// Separate mutexes guard separate groups of fields, and they are not recursive. Where a list mutex
// and the app slot's mutex are held together, the list's is taken first; keep that order or two
// threads can deadlock.
struct HistoryManager::State {
    SharedAppSlot slot;
    HistoryOptions options;
    mutable std::mutex positions_mutex;
    std::map<std::uint64_t, std::vector<records::ClosedPosition>> positions;
    mutable std::mutex orders_mutex;
    std::map<std::uint64_t, std::vector<records::CompletedOrder>> orders;
    // Shared, so several syncs can look up their provider at once; registering takes it
    // exclusively.
    mutable std::shared_mutex providers_mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<HistoryProvider>> providers;
    mutable std::mutex loaded_mutex;
    // Accounts whose first load from storage has begun. Clearing the lists does not remove them.
    std::set<std::uint64_t> loaded;
    mutable std::mutex syncing_mutex;
    // Accounts with a sync under way; an automatic sync that finds its account here returns at
    // once.
    std::set<std::uint64_t> syncing;
    // What strategies sent: the positions they closed (by id) and the opens
    // whose completed order has not come back yet, oldest first.
    struct StrategyOpen {
        std::string symbol;
        records::OrderSide side;
        records::OrderKind kind;
        double volume;
        std::string strategy;
    };
    // Accounts whose history is told apart by broker session, and the
    // session starts last told.
    mutable std::mutex sessions_mutex;
    // A key means the account is watched. An empty vector is a valid value: no id has repeated, so
    // the held history is one session.
    std::map<std::uint64_t, std::vector<std::uint64_t>> sessions;
    // Guards both deques below.
    mutable std::mutex marks_mutex;
    std::deque<std::pair<std::uint64_t, std::string>> strategy_closes;
    std::deque<StrategyOpen> strategy_opens;

    // An injected source replaces the global storage. The pointer may be empty, and the callers
    // test it before use.
    std::shared_ptr<storage::HistoryStorage> storage() const {
        return options.storage ? options.storage() : storage::global_storage().history;
    }
    std::uint64_t now() const { return static_cast<std::uint64_t>(options.now()); }
};

namespace {

// Changes ASCII letters only, independent of the locale.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Records of a symbol without metadata keep their prices as received. Volumes and profits are not
// touched.
void round_update(records::HistoryUpdate& u) {
    for (auto& p : u.closed_positions) {
        auto meta = get_symbol_metadata(p.symbol);
        if (!meta) continue;
        p.entry_price = round_to_digits(p.entry_price, meta->digits);
        p.exit_price = round_to_digits(p.exit_price, meta->digits);
        round_opt(p.stop_loss, meta->digits);
        round_opt(p.take_profit, meta->digits);
    }
    for (auto& o : u.completed_orders) {
        auto meta = get_symbol_metadata(o.symbol);
        if (!meta) continue;
        round_opt(o.price, meta->digits);
        round_opt(o.stop_loss, meta->digits);
        round_opt(o.take_profit, meta->digits);
        o.average_fill_price = round_to_digits(o.average_fill_price, meta->digits);
    }
}

// Appends what is new (by `id`), keeps the list newest first (stable) and cut
// to the cap; returns the new records.
template <class T, class Id, class Time>
std::vector<T> merge(std::vector<T>& list, const std::vector<T>& incoming, Id id, Time time) {
    std::vector<T> added;
    for (const auto& r : incoming) {
        // The held copy wins: a repeated record does not update the one in memory. As the list
        // grows inside the loop, a duplicate within the incoming batch is dropped as well.
        if (std::any_of(list.begin(), list.end(), [&](const T& held) { return id(held) == id(r); })) continue;
        list.push_back(r);
        added.push_back(r);
    }
    std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return time(a) > time(b); });
    // The cut comes after the sort, so the oldest go. A new record older than a full list is cut
    // here but is still among those returned.
    if (list.size() > kHistoryCap) list.resize(kHistoryCap);
    return added;
}

// Passing SIZE_MAX as keep sorts without cutting.
template <class T, class Time>
void newest_first(std::vector<T>& list, Time time, std::size_t keep) {
    std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return time(a) > time(b); });
    if (list.size() > keep) list.resize(keep);
}

// How many strategy closes and opens are remembered; the oldest go first.
constexpr std::size_t kStrategyMarks = 1000;

// Makes spellings comparable: "Stop_Limit", "stop-limit" and "STOP LIMIT" all become "stoplimit".
std::string folded(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_' && c != ' ' && c != '-') out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The positions a request closes. The id list counts only for Close and only when not empty; then
// comes the single id, then a comment such as "Close position 42". An empty result means there is
// nothing to mark.
std::vector<std::uint64_t> closed_ids(const records::OrderRequest& r) {
    if (r.kind == records::OrderKind::Close && r.position_ids && !r.position_ids->empty()) return *r.position_ids;
    if (r.position_id) return {*r.position_id};
    constexpr std::string_view kPrefix = "Close position ";
    std::uint64_t id = 0;
    if (r.comment && r.comment->starts_with(kPrefix)) {
        const char* from = r.comment->data() + kPrefix.size();
        if (auto [end, ec] = std::from_chars(from, r.comment->data() + r.comment->size(), id); ec == std::errc() && end != from)
            return {id};
    }
    return {};
}

bool closes(records::OrderKind k) { return k == records::OrderKind::Close || k == records::OrderKind::Partial; }

// The trader's own close as a venue reports it: no reason of its own.
bool client_close(const std::string& reason) {
    const std::string k = folded(reason);
    // The reasons a strategy's name may replace. A more telling one stays: "stop_loss" folds to
    // "stoploss", which is not in this list.
    return k.empty() || k == "manual" || k == "client" || k == "closed" || k == "strategy";
}

std::string strategy_text(const std::string& name) { return "Strategy: " + name; }

auto closed_at = [](const records::ClosedPosition& p) { return p.closed_at; };
// A restarted venue may hand out its ids again: a record is known by its id
// and its time, so a later deal or order with an older one's id is kept too.
auto deal_key = [](const records::ClosedPosition& p) { return std::pair{p.deal_id, p.closed_at}; };
// Uses the creation time, while sorting and range checks use the completion time. An order sent
// again with a different completion time is therefore still the same record.
auto order_key = [](const records::CompletedOrder& o) { return std::pair{o.order_id, o.created_at}; };
auto completed_at = [](const records::CompletedOrder& o) { return o.completed_at; };

// The slot's mutex is held over all the events, so the handle tested here is the one used for
// each. The narrower events carry the same full payload, so an update with both kinds of record
// goes out three times.
void emit_update(AppHandleSlot& slot, const records::HistoryUpdate& payload) {
    std::lock_guard lock(slot.mutex);
    if (!slot.handle) return;
    const std::string json = records::json::write_json(payload);
    emit_locked(slot, "history_update", json);
    if (!payload.closed_positions.empty()) emit_locked(slot, "history_positions_update", json);
    if (!payload.completed_orders.empty()) emit_locked(slot, "history_orders_update", json);
}

// Where a venue that hands each id out once per session began a new one: in
// time order (an order when it was placed, a deal when it was made), a
// record whose id an earlier record of its kind in the same session had
// starts the next session, and the ids are counted afresh from it.
std::vector<std::uint64_t> session_starts(const std::vector<records::ClosedPosition>& deals,
                                          const std::vector<records::CompletedOrder>& orders) {
    struct Seen {
        std::uint64_t time;
        bool order;
        std::uint64_t id;
    };
    std::vector<Seen> all;
    all.reserve(deals.size() + orders.size());
    for (const auto& d : deals) all.push_back({d.closed_at, false, d.deal_id});
    // An order without a creation time is placed by its completion time instead; a time of 0 would
    // sort it before the rest.
    for (const auto& o : orders) all.push_back({o.created_at != 0 ? o.created_at : o.completed_at, true, o.order_id});
    // Being stable, the sort puts deals before orders of the same time, since deals were added
    // first.
    std::stable_sort(all.begin(), all.end(), [](const Seen& a, const Seen& b) { return a.time < b.time; });
    std::vector<std::uint64_t> starts;
    std::set<std::uint64_t> order_ids, deal_ids;
    for (const auto& r : all) {
        auto& ids = r.order ? order_ids : deal_ids;
        // Deal ids 1, 2, 1 at times 10, 20, 30 give one start, 30. A deal and an order may share
        // an id without starting a session, because the two kinds are counted in separate sets.
        if (ids.contains(r.id)) {
            starts.push_back(r.time);
            // Both sets are cleared whichever kind repeated, since a new session restarts both
            // counts. The repeating record is inserted afterwards and so belongs to the new
            // session.
            order_ids.clear();
            deal_ids.clear();
        }
        ids.insert(r.id);
    }
    return starts;
}

// Both bounds are inclusive. A from of 0 or less sets no lower bound and a to of 0 no upper one,
// while a negative to matches nothing. The signs are tested before the casts, as a negative value
// would turn into a huge unsigned one.
bool time_in_range(std::uint64_t t, std::int64_t from, std::int64_t to) {
    if (from > 0 && t < static_cast<std::uint64_t>(from)) return false;
    if (to != 0 && (to < 0 || t > static_cast<std::uint64_t>(to))) return false;
    return true;
}

}  // namespace

// Writes the shortest text that reads back as the same double: 42 gives "42" and 100000 gives
// "1e+05". That form fits well inside the buffer, so the error code is not checked.
std::string magic_text(double magic) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, magic);
    return std::string(buf, r.ptr);
}

// Looks at each marker in the comment until one matches. The number must fill the whole word after
// the marker: "Bot Magic: 12" matches 12 but not 1, and "Bot Magic: 12x" matches nothing. Exact
// equality works because the text from magic_text reads back to the same double.
bool comment_has_magic(const std::string& comment, double magic) {
    static constexpr std::string_view kMarker = "Bot Magic: ";
    for (auto pos = comment.find(kMarker); pos != std::string::npos; pos = comment.find(kMarker, pos + 1)) {
        const std::size_t start = pos + kMarker.size();
        std::size_t end = start;
        while (end < comment.size() && !std::isspace(static_cast<unsigned char>(comment[end]))) ++end;
        double v = 0;
        auto r = std::from_chars(comment.data() + start, comment.data() + end, v);
        if (r.ec == std::errc() && r.ptr == comment.data() + end && end > start && v == magic) return true;
    }
    return false;
}

HistoryManager::HistoryManager(SharedAppSlot slot, HistoryOptions options) : s_(std::make_shared<State>()) {
    s_->slot = std::move(slot);
    s_->options = std::move(options);
    // A caller can supply its own clock; the rest of the class calls now() without testing it, so
    // it must be set here.
    if (!s_->options.now) s_->options.now = wall_clock_ms;
}

void HistoryManager::register_history_provider(std::uint64_t account, std::shared_ptr<HistoryProvider> provider) {
    // Declared outside the locked block so that the old provider, if this was its last owner, is
    // destroyed after the lock is released. Its destructor then cannot block or re-enter while the
    // map is locked.
    std::shared_ptr<HistoryProvider> replaced;
    {
        std::unique_lock lock(s_->providers_mutex);
        replaced = std::exchange(s_->providers[account], std::move(provider));
    }
}

// Remembers a strategy's request so that apply_history_update can name the record that comes back.
// Requests without a strategy and those of "tester_" accounts leave no mark.
void HistoryManager::note_strategy_order(const records::OrderRequest& r) {
    if (!r.strategy || (r.account_id && r.account_id->starts_with("tester_"))) return;
    std::lock_guard lock(s_->marks_mutex);
    if (closes(r.kind)) {
        // One request can close many positions and adds a mark for each, hence the loop below; an
        // open adds a single mark, so one removal is enough there.
        for (auto id : closed_ids(r)) s_->strategy_closes.emplace_back(id, *r.strategy);
        while (s_->strategy_closes.size() > kStrategyMarks) s_->strategy_closes.pop_front();
    } else if (records::opens_order(r.kind)) {
        s_->strategy_opens.push_back({r.symbol, r.side, r.kind, r.quantity, *r.strategy});
        if (s_->strategy_opens.size() > kStrategyMarks) s_->strategy_opens.pop_front();
    }
}

// Takes back what note_strategy_order remembered for the same request. The search runs from the
// newest mark and removes one per id or open, so an earlier identical request keeps its own mark.
void HistoryManager::forget_strategy_order(const records::OrderRequest& r) {
    if (!r.strategy) return;
    std::lock_guard lock(s_->marks_mutex);
    if (closes(r.kind)) {
        for (auto id : closed_ids(r))
            for (auto it = s_->strategy_closes.rbegin(); it != s_->strategy_closes.rend(); ++it)
                if (it->first == id && it->second == *r.strategy) {
                    // A reverse iterator's base() points one element past the one it refers to, so
                    // it is advanced first to erase the match itself. Erasing invalidates the
                    // iterators, which is why the loop must stop here.
                    s_->strategy_closes.erase(std::next(it).base());
                    break;
                }
    } else if (records::opens_order(r.kind)) {
        // Exact comparison of the volume is enough, as both values come from the request and not
        // from a venue.
        for (auto it = s_->strategy_opens.rbegin(); it != s_->strategy_opens.rend(); ++it)
            if (it->symbol == r.symbol && it->side == r.side && it->kind == r.kind && it->volume == r.quantity &&
                it->strategy == *r.strategy) {
                s_->strategy_opens.erase(std::next(it).base());
                break;
            }
    }
}

// Takes the update by value because it is rewritten on the way. Names must be settled before the
// merge, which returns copies of the new records, and before the save. The locks are taken one
// after another and released before the event goes out.
void HistoryManager::apply_history_update(records::HistoryUpdate update) {
    // A record sent again (a sync of a range, after a restart too) keeps
    // the strategy it was named after: the venue's copy is stored over it.
    std::set<std::pair<std::uint64_t, std::uint64_t>> known_orders;
    {
        std::lock_guard lock(s_->positions_mutex);
        if (auto held = s_->positions.find(update.account_number); held != s_->positions.end())
            for (auto& p : update.closed_positions) {
                // A reason the venue states itself is kept, even if the held copy carries a
                // strategy's name.
                if (!client_close(p.close_reason)) continue;
                for (const auto& h : held->second)
                    if (deal_key(h) == deal_key(p) && h.close_reason.starts_with("Strategy: ")) p.close_reason = h.close_reason;
            }
    }
    {
        std::lock_guard lock(s_->orders_mutex);
        if (auto held = s_->orders.find(update.account_number); held != s_->orders.end())
            for (auto& o : update.completed_orders)
                for (const auto& h : held->second)
                    if (order_key(h) == order_key(o)) {
                        // Orders already held must not use up a waiting open below; otherwise a
                        // repeated sync would take the mark meant for an order still to come.
                        known_orders.insert(order_key(o));
                        if (h.comment.find("Strategy: ") != std::string::npos) o.comment = h.comment;
                    }
    }
    {
        std::lock_guard lock(s_->marks_mutex);
        // A close the trader's side asked for comes back as a plain close:
        // the strategy that asked for it is its reason.
        for (auto& p : update.closed_positions) {
            if (!client_close(p.close_reason)) continue;
            // The newest mark for a position wins, and it is not erased: if a strategy closes a
            // position in two parts, both deals get its name.
            for (auto it = s_->strategy_closes.rbegin(); it != s_->strategy_closes.rend(); ++it)
                if (it->first == p.position_id) {
                    p.close_reason = strategy_text(it->second);
                    break;
                }
        }
        // The venue answers a strategy's open with a completed order of the
        // same symbol, side, type and volume; the first such order after it
        // was sent is its own. A closing deal (the venue's "Close position")
        // is no open.
        for (auto& o : update.completed_orders) {
            if (s_->strategy_opens.empty()) break;
            if (known_orders.contains(order_key(o)) || o.comment.starts_with("Close position") || o.comment.find("Strategy: ") != std::string::npos) continue;
            const std::string side = folded(o.side), type = folded(o.order_type);
            // Venues may word the side either way. An order whose side is none of the four words
            // is left unnamed.
            const bool buy = side == "long" || side == "buy";
            if (!buy && side != "short" && side != "sell") continue;
            // Starts at the oldest open, so two equal requests are matched in the order they were
            // sent. Volumes may differ by 1e-9, or by that fraction of a volume above 1: for 5000
            // the limit is 0.000005.
            auto it = std::find_if(s_->strategy_opens.begin(), s_->strategy_opens.end(), [&](const State::StrategyOpen& s) {
                return s.symbol == o.symbol && (s.side == records::OrderSide::Buy) == buy &&
                       folded(records::order_kind_name(s.kind)) == type &&
                       std::abs(s.volume - o.volume) <= 1e-9 * std::max(1.0, std::abs(s.volume));
            });
            if (it == s_->strategy_opens.end()) continue;
            // Text already there stays in front: "scalp" becomes "scalp · Strategy: Name". A later
            // copy is recognised by finding "Strategy: " anywhere in the comment.
            o.comment = o.comment.empty() ? strategy_text(it->strategy) : o.comment + " · " + strategy_text(it->strategy);
            // Unlike a close mark, an open names a single order, so it is used up here.
            s_->strategy_opens.erase(it);
        }
    }
    // Done before the merge and the save so that memory, storage and the event carry the same
    // prices.
    round_update(update);
    std::vector<records::ClosedPosition> added_positions;
    {
        std::lock_guard lock(s_->positions_mutex);
        added_positions = merge(s_->positions[update.account_number], update.closed_positions,
                                deal_key, closed_at);
    }
    std::vector<records::CompletedOrder> added_orders;
    {
        std::lock_guard lock(s_->orders_mutex);
        added_orders = merge(s_->orders[update.account_number], update.completed_orders,
                             order_key, completed_at);
    }
    // Sealing and queueing only: the database write happens in the writer.
    if (auto storage = s_->storage())
        if (auto r = storage->save_history_records(update); !r)
            base::log::out("⚠️ Failed to store history update: {}", r.error());
    // Storage was handed the entire update, repeats included, but the app hears only of records
    // new to memory. A pure repeat therefore ends here without an event.
    if (added_positions.empty() && added_orders.empty()) return;
    records::HistoryUpdate payload{.account_number = update.account_number,
                                   .closed_positions = std::move(added_positions),
                                   .completed_orders = std::move(added_orders),
                                   .total_count = update.total_count,
                                   .timestamp = s_->now(),
                                   .should_clear = false};
    emit_update(*s_->slot, payload);
    // Must run with no list lock held, since it locks both lists itself.
    tell_sessions(update.account_number, false);
}

// Sends the app everything held again: first the sessions of watched accounts, then positions,
// then orders. Accounts with an empty list get no list event.
void HistoryManager::refresh_history_views() {
    {
        // The accounts are copied out first because tell_sessions takes sessions_mutex itself;
        // calling it under the lock would deadlock.
        std::vector<std::uint64_t> watched;
        {
            std::lock_guard lock(s_->sessions_mutex);
            for (const auto& [account, starts] : s_->sessions) watched.push_back(account);
        }
        for (auto account : watched) tell_sessions(account, true);
    }
    {
        std::lock_guard lock(s_->positions_mutex);
        for (const auto& [account, list] : s_->positions) {
            if (list.empty()) continue;
            records::HistoryUpdate payload{.account_number = account, .closed_positions = list,
                                           .total_count = list.size(), .timestamp = s_->now()};
            // Sorts the copy, as edit_closed_positions may have left the held list in another
            // order.
            newest_first(payload.closed_positions, closed_at, SIZE_MAX);
            std::lock_guard slot_lock(s_->slot->mutex);
            if (!s_->slot->handle) base::log::out("❌ No app handle available for emitting history event");
            else emit_locked(*s_->slot, "history_positions_update", records::json::write_json(payload));
        }
    }
    // Held to the end of the function, with the slot's mutex taken inside it for each account.
    std::lock_guard lock(s_->orders_mutex);
    for (const auto& [account, list] : s_->orders) {
        if (list.empty()) continue;
        records::HistoryUpdate payload{.account_number = account, .completed_orders = list,
                                       .total_count = list.size(), .timestamp = s_->now()};
        newest_first(payload.completed_orders, completed_at, SIZE_MAX);
        std::lock_guard slot_lock(s_->slot->mutex);
        if (s_->slot->handle) emit_locked(*s_->slot, "history_orders_update", records::json::write_json(payload));
    }
}

void HistoryManager::watch_broker_sessions(std::uint64_t account) {
    {
        std::lock_guard lock(s_->sessions_mutex);
        // Only the first call for an account goes on; a repeated one leaves the sessions last told
        // untouched.
        if (!s_->sessions.try_emplace(account).second) return;
    }
    // The new entry is empty, so an account whose held history shows no repeated id sends no event
    // here.
    tell_sessions(account, false);
}

// Returns the starts last told, not freshly computed ones. An empty result can mean that the
// account is not watched or that no second session was found.
std::vector<std::uint64_t> HistoryManager::broker_sessions(std::uint64_t account) const {
    std::lock_guard lock(s_->sessions_mutex);
    auto it = s_->sessions.find(account);
    return it == s_->sessions.end() ? std::vector<std::uint64_t>{} : it->second;
}

// Works out the session starts from the held lists and sends them if they changed, or regardless
// when the flag is set. The lists are copied under their own locks, one at a time, so the sorting
// in session_starts runs with none held.
void HistoryManager::tell_sessions(std::uint64_t account, bool always) {
    {
        std::lock_guard lock(s_->sessions_mutex);
        if (!s_->sessions.contains(account)) return;
    }
    std::vector<records::ClosedPosition> deals;
    std::vector<records::CompletedOrder> orders;
    {
        std::lock_guard lock(s_->positions_mutex);
        if (auto it = s_->positions.find(account); it != s_->positions.end()) deals = it->second;
    }
    {
        std::lock_guard lock(s_->orders_mutex);
        if (auto it = s_->orders.find(account); it != s_->orders.end()) orders = it->second;
    }
    auto starts = session_starts(deals, orders);
    {
        std::lock_guard lock(s_->sessions_mutex);
        auto& told = s_->sessions[account];
        // Compared and stored under one lock, so two threads that found the same change do not
        // both announce it.
        if (told == starts && !always) return;
        told = starts;
    }
    // The first session has no start of its own: two starts mean three sessions.
    if (!starts.empty())
        base::log::out("📜 HistoryManager: account {} holds {} broker sessions, the latest from {}", account,
                       starts.size() + 1, starts.back());
    // An empty starts array is sent too; it tells the app that the history is a single session.
    const std::string json = nlohmann::json{{"account_number", account}, {"starts", starts}}.dump();
    std::lock_guard lock(s_->slot->mutex);
    if (s_->slot->handle) emit_locked(*s_->slot, "history_sessions", json);
}

// Empties memory for all accounts but leaves storage and the loaded marks alone, so a later
// load_history_session does not read the stored rows of an already loaded account again.
void HistoryManager::clear_position_history() {
    {
        std::lock_guard lock(s_->positions_mutex);
        s_->positions.clear();
    }
    std::lock_guard lock(s_->slot->mutex);
    if (s_->slot->handle) emit_locked(*s_->slot, "history_cleared", "null");
}

// Keeps the order lock while it emits, in the same order of locks as refresh_history_views.
void HistoryManager::clear_order_history() {
    std::lock_guard lock(s_->orders_mutex);
    s_->orders.clear();
    std::lock_guard slot_lock(s_->slot->mutex);
    if (s_->slot->handle) emit_locked(*s_->slot, "history_orders_cleared", "null");
}

// The first call for an account shows what storage holds; that call and later ones then schedule a
// sync with the broker. While a sync is running the call does nothing.
void HistoryManager::load_history_session(std::uint64_t account) {
    {
        std::lock_guard lock(s_->syncing_mutex);
        // This only looks; the account is entered as syncing by sync_history, once the delayed
        // task runs.
        if (s_->syncing.contains(account)) return;
    }
    bool fresh = false;
    {
        std::lock_guard lock(s_->loaded_mutex);
        // Marked before storage is read, so a second caller arriving meanwhile skips the read and
        // just schedules its sync.
        fresh = s_->loaded.insert(account).second;
    }
    if (fresh) {
        base::log::out("📡 HistoryManager: Fresh session for account {}. Loading initial 50 from storage.", account);
        auto storage = s_->storage();
        std::vector<records::ClosedPosition> positions;
        std::vector<records::CompletedOrder> orders;
        if (storage) {
            if (auto r = storage->load_closed_positions(account)) positions = std::move(*r);
            if (auto r = storage->load_completed_orders(account)) orders = std::move(*r);
        }
        // Cut before the merge, so the first view adds at most kFirstLoadCount stored rows of each
        // kind to what is already held.
        newest_first(positions, closed_at, kFirstLoadCount);
        newest_first(orders, completed_at, kFirstLoadCount);
        if (!positions.empty() || !orders.empty()) {
            // What the venue sent while storage was being read stays: the
            // stored rows join it rather than replace it.
            {
                std::lock_guard lock(s_->positions_mutex);
                auto& held = s_->positions[account];
                merge(held, positions, deal_key, closed_at);
                // The event is marked should_clear, so it must carry the full merged list and not
                // just the stored rows.
                positions = held;
            }
            {
                std::lock_guard lock(s_->orders_mutex);
                auto& held = s_->orders[account];
                merge(held, orders, order_key, completed_at);
                orders = held;
            }
            records::HistoryUpdate payload{.account_number = account,
                                           .closed_positions = std::move(positions),
                                           .completed_orders = std::move(orders),
                                           .total_count = 0,
                                           .timestamp = s_->now(),
                                           .should_clear = true};
            emit_update(*s_->slot, payload);
            // Told even if unchanged, to go with the list the app has just been given anew.
            tell_sessions(account, true);
        }
    }
    // Captures the shared state and not this, so the task works even if the manager is gone by
    // then. The temporary manager is built on a null slot and takes over the state before it is
    // used.
    auto task = [state = s_, account] {
        HistoryManager copy(nullptr);
        copy.s_ = state;
        (void)copy.sync_history(account, std::nullopt, std::nullopt);
    };
    if (s_->options.schedule) s_->options.schedule(kSyncDelay, std::move(task));
    else runtime_scheduler()(kSyncDelay, std::move(task));
}

// Without a from it is the automatic sync, which runs once at a time per account and works out its
// own start. With a from it is a range request, which is not held back by a running sync. No
// records are returned; the result is an error or the provider's answer to the request.
std::expected<void, std::string> HistoryManager::sync_history(std::uint64_t account, std::optional<std::uint64_t> from,
                                                              std::optional<std::uint64_t> to) {
    if (!from) {
        std::lock_guard lock(s_->syncing_mutex);
        // Returns success before Done exists, so the mark of the sync already running is not
        // erased.
        if (!s_->syncing.insert(account).second) return {};
    }
    // Every way out ends the account's sync, also one this call did not start.
    struct Done {
        State& s;
        std::uint64_t account;
        ~Done() {
            std::lock_guard lock(s.syncing_mutex);
            s.syncing.erase(account);
        }
    } done{*s_, account};

    // The provider is copied out: no lock is held while the venue is asked.
    std::shared_ptr<HistoryProvider> provider;
    {
        std::shared_lock lock(s_->providers_mutex);
        if (auto it = s_->providers.find(account); it != s_->providers.end()) provider = it->second;
    }
    if (!provider) {
        base::log::out("⚠️ HistoryManager: No provider for {}. Re-queueing sync...", account);
        return std::unexpected(fmt::format("No history provider registered for account {}", account));
    }
    auto storage = s_->storage();
    std::uint64_t start = 0;
    if (from) {
        start = *from;
    } else {
        // Newest close and newest completion, taken from memory and, where memory has none, from
        // storage. A failed read counts as no records.
        std::uint64_t lp = 0, lo = 0;
        bool held_positions = false, held_orders = false;
        {
            std::lock_guard lock(s_->positions_mutex);
            if (auto it = s_->positions.find(account); it != s_->positions.end() && !it->second.empty()) {
                held_positions = true;
                for (const auto& p : it->second) lp = std::max(lp, p.closed_at);
            }
        }
        if (!held_positions && storage) {
            if (auto r = storage->load_closed_positions(account))
                for (const auto& p : *r) lp = std::max(lp, p.closed_at);
            if (auto r = storage->load_completed_orders(account))
                for (const auto& o : *r) lp = std::max(lp, o.completed_at);
        }
        {
            std::lock_guard lock(s_->orders_mutex);
            if (auto it = s_->orders.find(account); it != s_->orders.end() && !it->second.empty()) {
                held_orders = true;
                for (const auto& o : it->second) lo = std::max(lo, o.completed_at);
            }
        }
        if (!held_orders && storage)
            if (auto r = storage->load_completed_orders(account))
                for (const auto& o : *r) lo = std::max(lo, o.completed_at);
        const std::uint64_t newest = std::max(lp, lo);
        // One past the newest record, so that it is not fetched again: a last close at 1000 and a
        // last order at 1500 give 1501. With no records at all the sync looks back
        // kDefaultLookBackMs from now.
        start = newest != 0 ? newest + 1 : s_->now() - kDefaultLookBackMs;
    }
    // Applies to a start given by the caller as well as to one found here. Dividing by a million
    // turns 1700000000000000001 into 1700000000000.
    if (start > kLargestMsStart) {
        base::log::out("⚠️ HistoryManager: Detected nanosecond timestamp in storage ({}), normalizing to ms", start);
        start /= 1'000'000;
    }
    // An end that was not given is passed on as 0.
    const std::uint64_t end = to.value_or(0);
    // For a closed range, stored positions are shown at once and the broker is asked all the same.
    // Both bounds are inclusive. Going through apply_history_update means that rows already in
    // memory raise no second event.
    if (from && to && *to != 0 && storage) {
        std::vector<records::ClosedPosition> in_range;
        if (auto r = storage->load_closed_positions(account))
            for (auto& p : *r)
                if (p.closed_at >= start && p.closed_at <= end) in_range.push_back(std::move(p));
        if (!in_range.empty()) {
            apply_history_update(records::HistoryUpdate{.account_number = account,
                                                        .closed_positions = std::move(in_range),
                                                        .timestamp = s_->now()});
            base::log::out("📡 HistoryManager: Storage has data for range {}-{}, still asking broker for fresh data",
                       start, end);
        }
    }
    base::log::out("📡 HistoryManager: Triggering sync for {} (from={}, to={})", account, start, end);
    return provider->request_history(account, start, end);
}

// Returns a copy, so the caller can read it without a lock; it does not follow later changes. An
// unknown account gives an empty list and adds no entry.
std::vector<records::ClosedPosition> HistoryManager::closed_positions(std::uint64_t account) const {
    std::lock_guard lock(s_->positions_mutex);
    auto it = s_->positions.find(account);
    return it == s_->positions.end() ? std::vector<records::ClosedPosition>{} : it->second;
}

std::vector<records::CompletedOrder> HistoryManager::completed_orders(std::uint64_t account) const {
    std::lock_guard lock(s_->orders_mutex);
    auto it = s_->orders.find(account);
    return it == s_->orders.end() ? std::vector<records::CompletedOrder>{} : it->second;
}

// Runs the callback under positions_mutex, so it must not call a method of this class that takes
// that lock, such as closed_positions. It is not run for an account without an entry. The change
// stays in memory: nothing is saved or emitted here.
void HistoryManager::edit_closed_positions(std::uint64_t account,
                                           const std::function<void(std::vector<records::ClosedPosition>&)>& edit) {
    std::lock_guard lock(s_->positions_mutex);
    if (auto it = s_->positions.find(account); it != s_->positions.end()) edit(it->second);
}

// Turns true when the first load begins, so the stored rows may not be in the lists yet.
bool HistoryManager::account_loaded(std::uint64_t account) const {
    std::lock_guard lock(s_->loaded_mutex);
    return s_->loaded.contains(account);
}

bool HistoryManager::account_syncing(std::uint64_t account) const {
    std::lock_guard lock(s_->syncing_mutex);
    return s_->syncing.contains(account);
}

namespace {

// All closed positions of all accounts, oldest first (stable).
std::vector<records::ClosedPosition> deals_by_time(const std::map<std::uint64_t, std::vector<records::ClosedPosition>>& t) {
    std::vector<records::ClosedPosition> all;
    for (const auto& [_, list] : t) all.insert(all.end(), list.begin(), list.end());
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.closed_at < b.closed_at; });
    return all;
}

std::optional<records::ClosedPosition> select_deal(const std::map<std::uint64_t, std::vector<records::ClosedPosition>>& t,
                                                   std::int32_t ticket, std::int32_t index) {
    // A ticket of -1 selects by index over all accounts; with another ticket the index is ignored.
    if (ticket == -1) {
        auto all = deals_by_time(t);
        if (index < 0 || static_cast<std::size_t>(index) >= all.size()) return std::nullopt;
        return all[static_cast<std::size_t>(index)];
    }
    auto id = id_for_ticket(TicketKind::Deal, ticket);
    if (!id) return std::nullopt;
    // Several deals can belong to one position after partial closes; the first in list order is
    // returned, account by account in rising number.
    for (const auto& [_, list] : t)
        for (const auto& p : list)
            if (std::to_string(p.position_id) == *id) return p;
    return std::nullopt;
}

}  // namespace

// The key is matched without regard to ASCII case. An unknown key and a missing deal both give
// 0.0, which a real value can also be, so the result alone does not tell them apart.
double HistoryManager::deal_value(std::int32_t ticket, const std::string& key_in, std::int32_t index) const {
    std::lock_guard lock(s_->positions_mutex);
    auto deal = select_deal(s_->positions, ticket, index);
    if (!deal) return 0.0;
    const std::string key = upper(key_in);
    if (key == "TIME") return static_cast<double>(deal->closed_at);
    if (key == "PRICE") return deal->exit_price;
    if (key == "PROFIT") return deal->realized_pnl;
    if (key == "VOLUME") return deal->volume;
    if (key == "COMMISSION") return deal->commission;
    if (key == "SWAP") return deal->swap;
    return 0.0;
}

// Selects the deal as deal_value does; an unknown key or a missing deal gives an empty text.
std::string HistoryManager::deal_text(std::int32_t ticket, const std::string& key_in, std::int32_t index) const {
    std::lock_guard lock(s_->positions_mutex);
    auto deal = select_deal(s_->positions, ticket, index);
    if (!deal) return {};
    const std::string key = upper(key_in);
    if (key == "SYMBOL") return deal->symbol;
    if (key == "COMMENT") return deal->comment;
    return {};
}

// Uses the same order as an index lookup in select_deal, so index 0 is the oldest deal. Counting
// up from 0 until -1 comes back visits them all, provided the lists do not change meanwhile.
std::int32_t HistoryManager::deal_ticket_at(std::int32_t index) const {
    std::lock_guard lock(s_->positions_mutex);
    auto all = deals_by_time(s_->positions);
    if (index < 0 || static_cast<std::size_t>(index) >= all.size()) return -1;
    return ticket_for(TicketKind::Deal, all[static_cast<std::size_t>(index)].position_id);
}

// Gives tickets account by account in list order, not oldest first across accounts as
// deal_ticket_at counts. An empty symbol and a magic of -1 switch their filters off; another magic
// must appear in the deal's comment.
std::vector<std::int64_t> HistoryManager::select_deals(std::int64_t from, std::int64_t to, const std::string& symbol,
                                                       double magic) const {
    std::lock_guard lock(s_->positions_mutex);
    std::vector<std::int64_t> out;
    for (const auto& [_, list] : s_->positions)
        for (const auto& p : list)
            if ((symbol.empty() || symbol == p.symbol) && (magic == -1 || comment_has_magic(p.comment, magic)) &&
                time_in_range(p.closed_at, from, to))
                out.push_back(ticket_for(TicketKind::Deal, p.position_id));
    return out;
}

// The same filters as select_deals, applied to the completion time and the order's own comment.
// Tickets are of the HistoryOrder kind, so they must not be looked up as deals.
std::vector<std::int64_t> HistoryManager::select_orders(std::int64_t from, std::int64_t to, const std::string& symbol,
                                                        double magic) const {
    std::lock_guard lock(s_->orders_mutex);
    std::vector<std::int64_t> out;
    for (const auto& [_, list] : s_->orders)
        for (const auto& o : list)
            if ((symbol.empty() || symbol == o.symbol) && (magic == -1 || comment_has_magic(o.comment, magic)) &&
                time_in_range(o.completed_at, from, to))
                out.push_back(ticket_for(TicketKind::HistoryOrder, o.order_id));
    return out;
}

}  // namespace zz::trademanager
