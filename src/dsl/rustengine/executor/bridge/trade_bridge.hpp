#pragma once
// The strategy host functions' view of one connection's trade manager. The
// application root makes one for the active connection, puts it into the
// engine's trade slot on every connection change and clears the slot when
// the connection goes.
#include <functional>
#include <memory>

#include "account/trademanager/mod.hpp"
#include "dsl/rustengine/executor/engine/engine.hpp"

namespace zz::executor {

class TradeManagerBridge final : public StrategyTradeManager {
public:
    using Post = std::function<void(std::function<void()>)>;
    // `post` runs the routing task (the shared runtime by default).
    explicit TradeManagerBridge(std::shared_ptr<trademanager::TradeManager> manager, Post post = {});

    void route_order(records::OrderRequest request) override;
    std::vector<std::uint64_t> matching_positions(std::string_view symbol, int dir, double magic) const override;
    std::vector<std::uint64_t> matching_orders(std::string_view symbol, int dir, int type, double magic) const override;
    double account_value(std::string_view key) const override;
    std::string account_string(std::string_view key) const override;

private:
    std::shared_ptr<trademanager::TradeManager> manager_;
    Post post_;
};

}  // namespace zz::executor
