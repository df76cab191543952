/*
 * Declares the adapter that lets the engine reach a trade manager through its StrategyTradeManager
 * interface. Orders enter by route_order and leave through the Post function, while the queries
 * are const and answer directly on the caller's thread. Two kinds of number pass through it:
 * 64-bit ids from the matching_ queries, and 32-bit tickets in the position, order and deal
 * queries, with id_of_ticket leading from a ticket to an id.
 */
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

// The manager must not be null, since the methods use it without a check. Both members are set in
// the constructor and not replaced later, so another manager means another bridge.
class TradeManagerBridge final : public StrategyTradeManager {
public:
    using Post = std::function<void(std::function<void()>)>;
    // `post` runs the routing task (the shared runtime by default).
    explicit TradeManagerBridge(std::shared_ptr<trademanager::TradeManager> manager, Post post = {});

    // Returns nothing, so the strategy cannot learn from the call whether the order was accepted.
    // With a Post that runs its task at once, the order is executed inside this call.
    void route_order(records::OrderRequest request) override;
    // Filters are wide open with an empty symbol, -1 for `dir` and -1 for `magic`. An empty list
    // means no match.
    std::vector<std::uint64_t> matching_positions(std::string_view symbol, int dir, double magic) const override;
    // Adds `type` to the position filters, again with -1 for any.
    std::vector<std::uint64_t> matching_orders(std::string_view symbol, int dir, int type, double magic) const override;
    // `order` true looks among order tickets, false among position tickets.
    std::optional<std::uint64_t> id_of_ticket(bool order, std::int32_t ticket) const override;
    std::int32_t position_count(const AccountId& account, const std::string& symbol, std::int32_t dir,
                                double magic) const override;
    std::int32_t position_ticket(const AccountId& account, const std::string& symbol, std::int32_t dir,
                                 double magic) const override;
    std::int32_t position_get_ticket(const AccountId& account, std::int32_t index) const override;
    double position_average_price(const AccountId& account, const std::string& symbol, std::int32_t dir,
                                  double magic) const override;
    double position_double(const AccountId& account, std::int32_t ticket, const std::string& key,
                           std::int32_t index) const override;
    std::string position_string(const AccountId& account, std::int32_t ticket, const std::string& key,
                                std::int32_t index) const override;
    std::int32_t order_count(const AccountId& account) const override;
    std::int32_t order_get_ticket(const AccountId& account, std::int32_t index) const override;
    double order_double(const AccountId& account, std::int32_t ticket, const std::string& key,
                        std::int32_t index) const override;
    std::string order_string(const AccountId& account, std::int32_t ticket, const std::string& key,
                             std::int32_t index) const override;
    std::int32_t deal_get_ticket(const AccountId& account, std::int32_t index) const override;
    double deal_value(const AccountId& account, std::int32_t ticket, const std::string& key,
                      std::int32_t index) const override;
    std::string deal_string(const AccountId& account, std::int32_t ticket, const std::string& key,
                            std::int32_t index) const override;
    std::vector<std::int64_t> history_deals(const AccountId& account, std::int64_t from, std::int64_t to,
                                            const std::string& symbol, double magic) const override;
    std::vector<std::int64_t> history_orders(const AccountId& account, std::int64_t from, std::int64_t to,
                                             const std::string& symbol, double magic) const override;
    double account_value(const AccountId& account, const std::string& key) const override;
    std::string account_string(const AccountId& account, const std::string& key) const override;

private:
    // Shared, as each posted order task keeps a reference as well: the manager lives until the
    // last of these tasks is done, even if the bridge goes first.
    std::shared_ptr<trademanager::TradeManager> manager_;
    // Not empty once the constructor has run. It decides on which thread and when an order is
    // executed, which a caller can use to run the tasks itself.
    Post post_;
};

}  // namespace zz::executor
