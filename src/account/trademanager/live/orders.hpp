#pragma once
// The working orders of one connection. Every change goes through one delta
// that emits "orders_delta_batch"; final orders leave at once and their ids
// are blocked for 5 s so that late reports cannot bring them back.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "account/trademanager/live/common.hpp"
#include "records/order_records.hpp"

namespace zz::trademanager {

class OrderStore {
public:
    explicit OrderStore(SharedAppSlot slot, Clock now = wall_clock_ms);

    void emit_orders_delta_batch(std::vector<records::LiveOrder> updates,
                                 std::vector<std::string> removals);
    // `name_missing`: the list follows a reconnect, so the pending orders it
    // no longer holds went while the link was down and are named in "orders_vanished".
    void replace_orders(std::vector<records::LiveOrder> orders, bool name_missing = false);
    void apply_order_updates(std::vector<records::LiveOrder> orders);
    void update_order(const records::OrderUpdate& update);
    std::optional<records::LiveOrder> get_order(const std::string& order_id) const;
    // Orders whose status is New or PartiallyFilled.
    std::vector<records::LiveOrder> get_orders() const;
    void clear_orders();

private:
    SharedAppSlot slot_;
    Clock now_;
    mutable std::mutex orders_mutex_;
    std::unordered_map<std::string, records::LiveOrder> orders_;
    std::mutex removed_mutex_;
    std::unordered_map<std::string, std::int64_t> recently_removed_;
};

}  // namespace zz::trademanager
