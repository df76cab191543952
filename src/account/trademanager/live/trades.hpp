#pragma once
// The executions reported while the link is up, one per trade id.

#include <mutex>
#include <string>
#include <unordered_map>

#include "account/trademanager/live/common.hpp"
#include "records/order_records.hpp"

namespace zz::trademanager {

class TradeStore {
public:
    explicit TradeStore(SharedAppSlot slot) : slot_(std::move(slot)) {}
    void on_trade_execution(const records::TradeExecution& execution);
    void store_trade(records::LiveTrade trade);
    void clear_trades();
    std::size_t size() const;

private:
    SharedAppSlot slot_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, records::LiveTrade> trades_;
};

}  // namespace zz::trademanager
