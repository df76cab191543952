/*
 * Keeps the order requests of a broker link in two queues, those of the current connection and
 * those that a drop left without an answer, beside maps of the account's positions and pending
 * orders. Each request is stored with a snapshot of those maps taken when it is queued. An answer
 * removes one request from the queues, while a drop turns the current ones into reports and may
 * move some to the second queue. When a whole list arrives it replaces its map and starts
 * reconcile(), which compares each waiting request with its snapshot and the new maps and reports
 * those it can decide. The two listed flags, cleared by a drop, keep it from judging by maps that
 * date from before the drop.
 */
#include "account/connect/inflight_orders.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace zz::connect {
namespace bm = records::binary_message;

namespace {

// Volumes and prices as the broker echoes them: equal up to rounding.
bool same(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max({1.0, std::abs(a), std::abs(b)}); }

// Compares one level of a change request with what the broker shows. No wish fits anything, and a
// wish of 0 means removal, so it fits both a missing level and a shown 0. Wanted 1.05 against
// nothing shown is false.
bool same_level(const std::optional<double>& wanted, const std::optional<double>& shown) {
    if (!wanted) return true;  // not asked for
    if (*wanted == 0) return !shown || *shown == 0;  // removed
    return shown && same(*wanted, *shown);
}

bool is_sell(const std::string& side) { return side == "sell"; }
bool is_short(records::TradeSide s) { return s == records::TradeSide::Short; }

// The separator goes before every id but the first, so {7, 9} gives "7, 9" and an empty list gives
// an empty text.
std::string id_list(const std::vector<std::uint64_t>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", ids[i]);
    return out;
}

// Builds the words that begin each report about a request, for example "Sell 0.5 EURUSD limit at
// 1.1". It reads the request alone and not the account maps, so it gives the same text at the drop
// and at the later check.
std::string describe(const records::BinaryMessage& m) {
    if (auto* o = std::get_if<bm::TcpPlaceOrder>(&m)) {
        const std::string side = is_sell(o->side) ? "Sell" : "Buy";
        if (o->order_type == "market") return fmt::format("{} {} {} at market", side, o->quantity, o->symbol);
        // For other types this points into the request's own string, which outlives the format
        // calls below.
        const char* kind = o->order_type == "stop_limit" ? "stop limit" : o->order_type.c_str();
        if (o->price) return fmt::format("{} {} {} {} at {}", side, o->quantity, o->symbol, kind, *o->price);
        return fmt::format("{} {} {} {}", side, o->quantity, o->symbol, kind);
    }
    if (auto* c = std::get_if<bm::TcpClosePosition>(&m))
        return fmt::format("Close of position{} {}", c->position_ids.size() == 1 ? "" : "s", id_list(c->position_ids));
    if (auto* c = std::get_if<bm::TcpCancelOrder>(&m))
        return fmt::format("Cancel of order{} {}", c->order_ids.size() == 1 ? "" : "s", id_list(c->order_ids));
    if (auto* md = std::get_if<bm::TcpModifyOrder>(&m)) {
        // Must come before the plain position case: a partial close also carries a position id and
        // would otherwise be described as a change.
        if (md->action == "partial_close" && md->position_id)
            return fmt::format("Partial close of position {}", *md->position_id);
        if (md->position_id) return fmt::format("Change to position {}", *md->position_id);
        if (md->order_id) return fmt::format("Change to order {}", *md->order_id);
        return "Order change";
    }
    return "Order";
}

bm::TcpOrderResponse report(bool success, std::string text, std::uint64_t now_ms) {
    bm::TcpOrderResponse r;
    r.success = success;
    r.message = std::move(text);
    r.timestamp = now_ms;
    return r;
}

// Reads an order id that an answer carries as text. The whole text must be digits: "12" gives 12,
// while "12a", "-1", an empty text or a number beyond 64 bits gives nothing, so no wrong id is
// ever claimed from a half-read text.
std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc{} || p != text->data() + text->size()) return std::nullopt;
    return v;
}

}  // namespace

bool InflightOrders::is_order(const records::BinaryMessage& m) {
    return std::holds_alternative<bm::TcpPlaceOrder>(m) || std::holds_alternative<bm::TcpClosePosition>(m) ||
           std::holds_alternative<bm::TcpCancelOrder>(m) || std::holds_alternative<bm::TcpModifyOrder>(m);
}

// Stores the request with the account as known at this moment. Reconcile() later tells new
// positions and orders from old ones by this snapshot, so it has to be taken here and not at the
// drop, when the effect of the request may already show.
std::uint64_t InflightOrders::queued(records::BinaryMessage order) {
    Entry e;
    e.ticket = next_ticket_++;
    e.order = std::move(order);
    // Volumes are kept as well as ids, because growth or shrinking of a known position is itself
    // evidence. For pending orders the id is enough.
    for (const auto& [id, p] : positions_) e.positions_before.emplace(id, p.volume);
    for (const auto& [id, o] : orders_) e.orders_before.insert(id);
    live_.push_back(std::move(e));
    return live_.back().ticket;
}

// The pointer leads into live_ and holds only until that queue changes, so callers use it at once.
// A ticket already settled or dropped gives null, which the callers treat as nothing to do.
InflightOrders::Entry* InflightOrders::find(std::uint64_t ticket) {
    for (auto& e : live_)
        if (e.ticket == ticket) return &e;
    return nullptr;
}

void InflightOrders::forget(std::uint64_t ticket) {
    std::erase_if(live_, [ticket](const Entry& e) { return e.ticket == ticket; });
}

void InflightOrders::handed(std::uint64_t ticket) {
    if (auto* e = find(ticket)) e->state = State::Handed;
}

// Back to Queued, so that a drop reports the request as not sent instead of leaving it to be
// checked.
void InflightOrders::unsent(std::uint64_t ticket) {
    if (auto* e = find(ticket)) e->state = State::Queued;
}

// Claims the ids that the answer names before it settles anything, so that reconcile() cannot
// credit the same new position or pending order to an unknown request. Then the first Handed entry
// goes: with tickets 4 and 5 Handed and 6 Queued, ticket 4 is erased and 6 is passed over, since a
// request that has not gone out can have no answer.
void InflightOrders::answered(const Report& answer) {
    if (answer.position_id) claimed_positions_.insert(*answer.position_id);
    if (auto id = number(answer.order_id)) claimed_orders_.insert(*id);
    for (auto it = live_.begin(); it != live_.end(); ++it)
        if (it->state == State::Handed) {
            live_.erase(it);
            return;
        }
    // Nothing of this connection is waiting: the broker answers one it got
    // before the drop, and its own words reach the trader.
    if (!unknown_.empty()) unknown_.pop_front();
}

// Reports each entry of live_ by its state and then empties the queue. Requests left unknown by an
// earlier drop stay in unknown_ without a second report if the link comes back; otherwise they are
// reported here too and given up.
std::vector<InflightOrders::Report> InflightOrders::dropped(bool coming_back, std::uint64_t now_ms) {
    std::vector<Report> out;
    for (auto& e : live_) {
        // Taken before the entry may be moved to unknown_ below, after which its request could no
        // longer be described.
        const std::string what = describe(e.order);
        if (e.state == State::Queued) {
            out.push_back(report(false, fmt::format("{} was not sent: the connection to the broker dropped before it went out", what), now_ms));
        } else if (coming_back) {
            out.push_back(report(false,
                                 fmt::format("{}: the connection dropped before the broker answered, so it may or may not "
                                             "have been carried out; it will be checked when the link is back",
                                             what),
                                 now_ms));
            // The snapshot moves along with the request. Appending in queue order keeps unknown_
            // oldest first, behind entries from earlier drops.
            unknown_.push_back(std::move(e));
        } else {
            out.push_back(report(false,
                                 fmt::format("{}: the connection was closed before the broker answered, so it may or may "
                                             "not have been carried out; check your positions and orders at the broker",
                                             what),
                                 now_ms));
        }
    }
    live_.clear();
    if (!coming_back) {
        // No check will come: what was waiting for one is told so.
        for (auto& e : unknown_)
            out.push_back(report(false,
                                 fmt::format("{}: not checked, the link was closed before the broker's lists came; check "
                                             "your positions and orders at the broker",
                                             describe(e.order)),
                                 now_ms));
        unknown_.clear();
    }
    // The maps keep their old content until new lists come; the cleared flags stop reconcile()
    // from drawing conclusions from it.
    positions_listed_ = orders_listed_ = false;
    return out;
}

std::vector<InflightOrders::Report> InflightOrders::positions_listed(const std::vector<records::LivePosition>& all,
                                                                     std::uint64_t now_ms) {
    // Emptied first, so that a position missing from the new list is gone from the map too; that
    // absence is what proves a close.
    positions_.clear();
    for (const auto& p : all) positions_[p.position_id] = p;
    positions_listed_ = true;
    return reconcile(now_ms);
}

std::vector<InflightOrders::Report> InflightOrders::orders_listed(const std::vector<records::PendingOrder>& all,
                                                                  std::uint64_t now_ms) {
    orders_.clear();
    for (const auto& o : all) orders_[o.order_id] = o;
    orders_listed_ = true;
    return reconcile(now_ms);
}

// Ends the wait for every entry in unknown_ with a failure report that leaves the outcome open.
// With the queue empty, a list that comes later finds nothing to settle.
std::vector<InflightOrders::Report> InflightOrders::unchecked(std::uint64_t now_ms) {
    std::vector<Report> out;
    for (const auto& e : unknown_)
        out.push_back(report(false,
                             fmt::format("{}: not checked, after the reconnect the broker did not list the account's "
                                         "positions and orders; check them at the broker",
                                         describe(e.order)),
                             now_ms));
    unknown_.clear();
    return out;
}

// Single updates change only the maps. They set no listed flag and settle nothing, because one
// update cannot prove that something else is absent; the next whole list or snapshot takes them
// into account.
void InflightOrders::position_upserted(const records::LivePosition& p) { positions_[p.position_id] = p; }
void InflightOrders::position_removed(std::uint64_t id) { positions_.erase(id); }
void InflightOrders::order_upserted(const records::PendingOrder& o) { orders_[o.order_id] = o; }
void InflightOrders::order_removed(std::uint64_t id) { orders_.erase(id); }

// Goes through unknown_ oldest first with whichever lists have come since the drop. An entry is
// reported and erased once those lists decide it, otherwise it waits for the next call. It runs
// after each whole list, so the two lists may arrive in either order.
std::vector<InflightOrders::Report> InflightOrders::reconcile(std::uint64_t now_ms) {
    std::vector<Report> out;
    if (unknown_.empty()) return out;
    const std::string after = "after the reconnect";

    // A position the order may have opened: new to the link, or grown by its volume.
    auto opened_position = [&](const Entry& e, const bm::TcpPlaceOrder& o) -> std::optional<std::pair<std::uint64_t, bool>> {
        for (const auto& [id, p] : positions_) {
            // A sell belongs to a short position and a buy to one that is not short, so the two
            // tests must agree.
            if (p.symbol != o.symbol || is_short(p.side) != is_sell(o.side)) continue;
            auto before = e.positions_before.find(id);
            if (before == e.positions_before.end()) {
                // A new position must have the full volume of the order and must not be claimed.
                // The flag in the result tells a new position (true) from a grown one (false).
                if (!claimed_positions_.contains(id) && same(p.volume, o.quantity)) return std::pair{id, true};
            } else if (same(p.volume - before->second, o.quantity)) {
                return std::pair{id, false};
            }
        }
        return std::nullopt;
    };
    auto pending_order = [&](const Entry& e, const bm::TcpPlaceOrder& o) -> std::optional<std::uint64_t> {
        for (const auto& [id, p] : orders_) {
            if (e.orders_before.contains(id) || claimed_orders_.contains(id)) continue;
            if (p.symbol != o.symbol || is_short(p.side) != is_sell(o.side) || !same(p.quantity, o.quantity)) continue;
            // An order sent with a price needs a shown price equal to it; one sent without a price
            // accepts any.
            if (o.price && !(p.price && same(*p.price, *o.price))) continue;
            return id;
        }
        return std::nullopt;
    };

    for (auto it = unknown_.begin(); it != unknown_.end();) {
        const Entry& e = *it;
        const std::string what = describe(e.order);
        std::optional<Report> r;
        if (auto* o = std::get_if<bm::TcpPlaceOrder>(&e.order)) {
            const bool market = o->order_type == "market";
            // A market order is never looked for among pending orders, so it can be settled
            // without the order list.
            std::optional<std::uint64_t> pending = orders_listed_ && !market ? pending_order(e, *o) : std::nullopt;
            auto position = positions_listed_ ? opened_position(e, *o) : std::nullopt;
            if (pending) {
                // Claimed so that the next unknown request cannot match it too. With two equal
                // limit orders and one such pending order in the list, the older request gets it
                // and the younger needs other evidence.
                claimed_orders_.insert(*pending);
                r = report(true, fmt::format("{} was placed: {} the broker lists pending order {}", what, after, *pending),
                           now_ms);
                r->order_id = std::to_string(*pending);
            } else if (position) {
                const auto [id, fresh] = *position;
                // Only a new position is claimed, as the claimed set is not consulted for
                // positions that the snapshot already knew.
                if (fresh) claimed_positions_.insert(id);
                r = report(true,
                           fresh ? fmt::format("{} was {}: {} the broker lists position {}", what,
                                               market ? "placed" : "placed and filled", after, id)
                                 : fmt::format("{} was placed: {} position {} is larger by {}", what, after, id, o->quantity),
                           now_ms);
                r->position_id = id;
            } else if (positions_listed_ && (market || orders_listed_)) {
                r = report(false,
                           fmt::format("{} was not placed: {} the broker lists no {} from it", what, after,
                                       market ? "position" : "position or pending order"),
                           now_ms);
            }
        } else if (auto* c = std::get_if<bm::TcpClosePosition>(&e.order)) {
            if (positions_listed_) {
                std::vector<std::uint64_t> open;
                for (auto id : c->position_ids)
                    if (positions_.contains(id)) open.push_back(id);
                // The ids still open decide the verdict. For a close of 7 and 9 with 9 still
                // listed, one of two is left, so the report is a failure that says it was carried
                // out in part and names 9.
                if (open.empty())
                    r = report(true, fmt::format("{} was carried out: {} the position is no longer open", what, after),
                               now_ms);
                else if (open.size() == c->position_ids.size())
                    r = report(false, fmt::format("{} was not carried out: {} it is still open", what, after), now_ms);
                else
                    r = report(false, fmt::format("{} was carried out in part: {} position {} is still open", what,
                                                  after, id_list(open)),
                               now_ms);
            }
        } else if (auto* c = std::get_if<bm::TcpCancelOrder>(&e.order)) {
            if (orders_listed_) {
                std::vector<std::uint64_t> left;
                for (auto id : c->order_ids)
                    if (orders_.contains(id)) left.push_back(id);
                // Succeeds only if none of the ids is still listed; otherwise the report names
                // those left.
                if (left.empty())
                    r = report(true, fmt::format("{} was carried out: {} the order is no longer pending", what, after),
                               now_ms);
                else
                    r = report(false, fmt::format("{} was not carried out: {} order {} is still pending", what, after,
                                                  id_list(left)),
                               now_ms);
            }
        } else if (auto* m = std::get_if<bm::TcpModifyOrder>(&e.order)) {
            if (m->position_id && positions_listed_) {
                auto p = positions_.find(*m->position_id);
                if (p == positions_.end()) {
                    // A missing position counts as success for a partial close, but as failure for
                    // a change of levels, which has nothing left to apply to.
                    r = report(m->action == "partial_close",
                               fmt::format("{}: {} the position is no longer open", what, after), now_ms);
                } else if (m->action == "partial_close") {
                    auto before = e.positions_before.find(p->first);
                    // Needs a volume in the snapshot and a drop beyond rounding: 1.0 before and
                    // 0.6 now is carried out, 1.0 and 1.0 is not. The size of the drop is not
                    // compared with the request.
                    const bool smaller = before != e.positions_before.end() && p->second.volume < before->second &&
                                         !same(p->second.volume, before->second);
                    r = report(smaller,
                               fmt::format("{} was {}: {} its volume is {}", what, smaller ? "carried out" : "not carried out",
                                           after, p->second.volume),
                               now_ms);
                } else {
                    // Levels the request left out pass, so a change of the stop loss alone is
                    // judged by the stop loss alone.
                    const bool applied = same_level(m->stop_loss, p->second.stop_loss) &&
                                         same_level(m->take_profit, p->second.take_profit);
                    r = report(applied,
                               fmt::format("{} was {}: {} the broker shows {} levels", what,
                                           applied ? "applied" : "not applied", after, applied ? "the new" : "other"),
                               now_ms);
                }
            } else if (m->order_id && orders_listed_) {
                auto o = orders_.find(*m->order_id);
                if (o == orders_.end()) {
                    r = report(false, fmt::format("{}: {} the order is no longer pending", what, after), now_ms);
                } else {
                    // Unlike a position, a pending order can also have its price changed, so that
                    // is compared as well.
                    const bool applied = same_level(m->price, o->second.price) &&
                                         same_level(m->stop_loss, o->second.stop_loss) &&
                                         same_level(m->take_profit, o->second.take_profit);
                    r = report(applied,
                               fmt::format("{} was {}: {} the broker shows {} levels", what,
                                           applied ? "applied" : "not applied", after, applied ? "the new" : "other"),
                               now_ms);
                }
            } else if (!m->position_id && !m->order_id && positions_listed_) {
                // With neither id there is nothing to look up, so the request is closed with an
                // open verdict as soon as positions are listed, instead of waiting on.
                r = report(false, fmt::format("{}: {} nothing shows whether it was carried out", what, after), now_ms);
            }
        }
        // Not decided yet: the list it depends on has not come since the drop.
        if (!r) {
            ++it;
            continue;
        }
        out.push_back(std::move(*r));
        // The entry is destroyed here, so its report had to be complete before; erase gives the
        // next entry to look at.
        it = unknown_.erase(it);
    }
    return out;
}

}  // namespace zz::connect
