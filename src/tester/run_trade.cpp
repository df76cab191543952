#include <fmt/format.h>

#include "tester/engine_internal.hpp"

namespace zz::tester {

RunTrade::RunTrade(std::shared_ptr<BacktestRun> run, std::string account_id)
    : run_(std::move(run)), account_id_(std::move(account_id)) {}

void RunTrade::route_order(records::OrderRequest r) {
    auto run = run_.lock();
    if (!run) return;
    if (!r.account_id) r.account_id = account_id_;
    std::expected<std::uint64_t, std::string> result;
    {
        std::unique_lock lock(run->mutex);
        result = run->broker->execute_simulated_order(r, run->current_time + 5, run->current_price, run->spread);
    }
    if (!result) {
        std::lock_guard lock(mutex_);
        failures_.push_back(result.error());
    }
}

std::vector<std::string> RunTrade::take_failures() {
    std::lock_guard lock(mutex_);
    return std::exchange(failures_, {});
}

std::vector<std::uint64_t> RunTrade::matching_positions(std::string_view symbol, int dir, double magic) const {
    std::vector<std::uint64_t> out;
    auto run = run_.lock();
    if (!run) return out;
    for (const auto& p : run->broker->account().positions) {
        if (p.symbol != symbol) continue;
        if (dir == 0 && p.side != TradeSide::Long) continue;
        if (dir == 1 && p.side != TradeSide::Short) continue;
        if (magic != -1 && !(p.magic && *p.magic == magic)) continue;
        out.push_back(p.trade_id);
    }
    return out;
}

std::vector<std::uint64_t> RunTrade::matching_orders(std::string_view symbol, int dir, int type, double magic) const {
    std::vector<std::uint64_t> out;
    auto run = run_.lock();
    if (!run) return out;
    for (const auto& o : run->broker->pending_orders()) {
        if (o.symbol != symbol) continue;
        if (dir == 0 && o.side != TradeSide::Long) continue;
        if (dir == 1 && o.side != TradeSide::Short) continue;
        // Order kind codes: 1 limit, 2 stop.
        if (type != -1 && type != (o.is_stop ? 2 : 1)) continue;
        if (magic != -1 && !(o.magic && *o.magic == magic)) continue;
        out.push_back(o.ticket);
    }
    return out;
}

double RunTrade::account_value(const AccountId&, const std::string& key) const {
    auto run = run_.lock();
    if (!run) return 0;
    const auto c = run->broker->counts();
    if (key == "BALANCE") return c.balance;
    if (key == "EQUITY") return c.equity;
    if (key == "MARGIN") return c.margin;
    if (key == "FREE_MARGIN" || key == "MARGIN_FREE") return c.equity - c.margin;
    if (key == "PROFIT") return c.equity - c.balance;
    if (key == "MARGIN_LEVEL") return c.margin > 0 ? c.equity / c.margin * 100.0 : 0.0;
    if (key == "LEVERAGE") return run->broker->leverage();
    return 0;
}

std::string RunTrade::account_string(const AccountId&, const std::string& key) const {
    if (key == "CURRENCY") return "USD";
    if (key == "NAME") return account_id_;
    if (key == "SERVER") return "Simulation";
    return "";
}

}  // namespace zz::tester
