#include "account/trademanager/live/trades.hpp"

#include <fmt/format.h>

#include <cstdio>
#include "base/log.hpp"

namespace zz::trademanager {

void TradeStore::on_trade_execution(const records::TradeExecution& e) {
    base::log::out("🔄 LiveTradeManager: Received trade execution {}", e.trade_id);
    store_trade(records::LiveTrade{.trade_id = e.trade_id,
                                   .order_id = e.order_id,
                                   .symbol = e.symbol,
                                   .side = e.side,
                                   .quantity = e.quantity,
                                   .price = e.price,
                                   .commission = e.commission,
                                   .swap = 0,
                                   .profit = 0,
                                   .timestamp = e.timestamp,
                                   .execution_type = e.execution_type,
                                   .provider = e.provider});
}

void TradeStore::store_trade(records::LiveTrade trade) {
    base::log::out("🔄 LiveTradeManager: Adding new trade {}", trade.trade_id);
    std::string payload = records::json::write_json(trade);
    {
        std::lock_guard lock(mutex_);
        trades_[trade.trade_id] = std::move(trade);
    }
    std::lock_guard slot_lock(slot_->mutex);
    emit_locked(*slot_, "trade_update", std::move(payload));
}

void TradeStore::clear_trades() {
    {
        std::lock_guard lock(mutex_);
        trades_.clear();
    }
    std::lock_guard slot_lock(slot_->mutex);
    emit_locked(*slot_, "trades_cleared", "null");
}

std::size_t TradeStore::size() const {
    std::lock_guard lock(mutex_);
    return trades_.size();
}

}  // namespace zz::trademanager
