/*
 * Keeps the live orders by id and reports changes as one JSON batch of updates and removals. Full
 * lists, partial updates and single-order updates all end in emit_orders_delta_batch, which rounds
 * prices, drops finished orders and ignores ids removed within the last kBlockMs. The store
 * changes even when no handle is set; only the event is skipped. Locks nest in the order orders,
 * removed, slot, and callers release orders_mutex_ before entering the batch.
 */
#include "account/trademanager/live/orders.hpp"

#include <unordered_set>

#include "records/json/core.hpp"
#include "records/json/json.hpp"

namespace zz::trademanager {
OrderStore::OrderStore(SharedAppSlot slot, Clock now) : slot_(std::move(slot)), now_(std::move(now)) {}

void OrderStore::emit_orders_delta_batch(std::vector<records::LiveOrder> updates,
                                         std::vector<std::string> removals) {
    if (updates.empty() && removals.empty()) return;
    std::lock_guard orders_lock(orders_mutex_);
    std::vector<std::string> out_removals = removals;
    std::vector<const records::LiveOrder*> out_updates;
    const std::int64_t now = now_();
    std::lock_guard removed_lock(removed_mutex_);
    // Expires old blocks first: an id removed at 1000 is still refused at 5999 and accepted again
    // at 6000.
    std::erase_if(recently_removed_, [&](const auto& e) { return now - e.second >= kBlockMs; });
    // Removals come before updates, so an id present in both ends up removed and its update is
    // skipped.
    for (const auto& id : removals) {
        orders_.erase(id);
        recently_removed_[id] = now;
    }
    for (auto& order : updates) {
        if (recently_removed_.contains(order.order_id)) continue;
        // A symbol without metadata keeps its prices unrounded.
        if (auto meta = get_symbol_metadata(order.symbol)) {
            round_opt(order.price, meta->digits);
            round_opt(order.stop_price, meta->digits);
            round_opt(order.stop_loss, meta->digits);
            round_opt(order.take_profit, meta->digits);
        }
        if (records::is_final(order.status)) {
            orders_.erase(order.order_id);
            // A final order is reported as a removal rather than an update, even if the store
            // didn't hold it.
            out_removals.push_back(order.order_id);
            recently_removed_[order.order_id] = now;
        } else {
            // Points into updates, which must not be resized until the JSON is written.
            out_updates.push_back(&order);
            orders_[order.order_id] = order;
        }
    }
    // Taken with the store locks still held, so batches leave in the order in which they changed
    // the store.
    std::lock_guard slot_lock(slot_->mutex);
    if (!slot_->handle) return;
    records::json::JsonWriter w;
    w.begin_object();
    w.key("updates");
    w.begin_array();
    for (const auto* o : out_updates) records::json::write_json_to(w, *o);
    w.end_array();
    w.key("removals");
    records::json::write_json_to(w, out_removals);
    w.key("timestamp");
    w.i64_value(now_());
    w.end_object();
    emit_locked(*slot_, "orders_delta_batch", w.take());
}

void OrderStore::replace_orders(std::vector<records::LiveOrder> orders, bool name_missing) {
    std::vector<std::string> removals;
    std::vector<records::LiveOrder> vanished;
    {
        // This lock must end before the batch call, which locks the same mutex.
        std::lock_guard lock(orders_mutex_);
        std::unordered_set<std::string> ids;
        for (const auto& o : orders) ids.insert(o.order_id);
        for (const auto& [id, o] : orders_)
            if (!ids.contains(id)) {
                removals.push_back(id);
                const bool pending =
                    o.status == records::OrderStatus::New || o.status == records::OrderStatus::PartiallyFilled;
                // Copied now because the batch below erases these orders. Orders that were not
                // pending are removed without being named.
                if (name_missing && pending) vanished.push_back(o);
            }
    }
    // Runs first, so "orders_vanished" follows the batch that removed the orders.
    emit_orders_delta_batch(std::move(orders), std::move(removals));
    if (vanished.empty()) return;
    std::lock_guard slot_lock(slot_->mutex);
    if (slot_->handle) emit_locked(*slot_, "orders_vanished", records::json::write_json(vanished));
}

void OrderStore::apply_order_updates(std::vector<records::LiveOrder> orders) {
    // An empty list means no change here, whereas in replace_orders it removes all stored orders.
    if (orders.empty()) return;
    emit_orders_delta_batch(std::move(orders), {});
}

void OrderStore::update_order(const records::OrderUpdate& update) {
    records::LiveOrder copy;
    {
        std::lock_guard lock(orders_mutex_);
        auto it = orders_.find(update.order_id);
        // An unknown id is ignored, as the update lacks the fields needed to build a whole order.
        if (it == orders_.end()) return;
        it->second.status = update.status;
        it->second.filled_quantity = update.filled_quantity;
        it->second.average_fill_price = update.average_fill_price;
        it->second.commission = update.commission;
        it->second.timestamp = update.timestamp;
        // The copy goes through the batch, which rounds it, stores it again and removes it if the
        // new status is final.
        copy = it->second;
    }
    emit_orders_delta_batch({std::move(copy)}, {});
}

std::optional<records::LiveOrder> OrderStore::get_order(const std::string& order_id) const {
    std::lock_guard lock(orders_mutex_);
    auto it = orders_.find(order_id);
    if (it == orders_.end()) return std::nullopt;
    return it->second;
}

std::vector<records::LiveOrder> OrderStore::get_orders() const {
    std::lock_guard lock(orders_mutex_);
    std::vector<records::LiveOrder> out;
    // Filters by status, so an order held in another state is missing here but still found by
    // get_order.
    for (const auto& [_, o] : orders_)
        if (o.status == records::OrderStatus::New || o.status == records::OrderStatus::PartiallyFilled)
            out.push_back(o);
    return out;
}

void OrderStore::clear_orders() {
    {
        std::lock_guard lock(orders_mutex_);
        orders_.clear();
    }
    std::lock_guard slot_lock(slot_->mutex);
    emit_locked(*slot_, "orders_cleared", "null");
}

}  // namespace zz::trademanager
