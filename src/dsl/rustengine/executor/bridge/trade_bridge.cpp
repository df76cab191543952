#include "dsl/rustengine/executor/bridge/trade_bridge.hpp"

#include <charconv>

#include "records/collections.hpp"
#include "runtime/runtime.hpp"

namespace zz::executor {

namespace {

std::optional<std::uint64_t> ticket_of(std::string_view id) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    if (ec != std::errc{} || end != id.data() + id.size()) return std::nullopt;
    return v;
}

bool same_symbol(std::string_view a, std::string_view b) {
    return b.empty() || normalize_symbol_key(a) == normalize_symbol_key(b);
}

bool magic_matches(double magic, const std::optional<double>& own, const std::optional<std::string>& comment) {
    if (magic == -1) return true;
    if (own) return *own == magic;
    return comment && records::comment_has_magic(*comment, magic);
}

}  // namespace

TradeManagerBridge::TradeManagerBridge(std::shared_ptr<trademanager::TradeManager> manager, Post post)
    : manager_(std::move(manager)), post_(std::move(post)) {
    if (!post_) post_ = [](std::function<void()> f) { runtime::post_task(std::move(f)); };
}

void TradeManagerBridge::route_order(records::OrderRequest request) {
    // The outcome reaches the user through the trade manager's own events.
    post_([manager = manager_, request = std::move(request)]() mutable { (void)manager->execute_order(std::move(request)); });
}

std::vector<std::uint64_t> TradeManagerBridge::matching_positions(std::string_view symbol, int dir, double magic) const {
    std::vector<std::uint64_t> out;
    for (const auto& p : manager_->position_store()->get_positions()) {
        if (!same_symbol(p.symbol, symbol) || (dir != -1 && p.side != dir)) continue;
        if (!magic_matches(magic, std::nullopt, p.comment)) continue;
        if (auto t = ticket_of(p.position_id)) out.push_back(*t);
    }
    return out;
}

std::vector<std::uint64_t> TradeManagerBridge::matching_orders(std::string_view symbol, int dir, int type,
                                                               double magic) const {
    std::vector<std::uint64_t> out;
    for (const auto& o : manager_->order_store()->get_orders()) {
        if (!same_symbol(o.symbol, symbol)) continue;
        if (dir != -1 && static_cast<int>(o.side == records::TradeSide::Short) != dir) continue;
        if (type != -1 && static_cast<int>(o.order_type) != type) continue;
        if (!magic_matches(magic, o.magic, std::nullopt)) continue;
        if (auto t = ticket_of(o.order_id)) out.push_back(*t);
    }
    return out;
}

double TradeManagerBridge::account_value(std::string_view key) const {
    auto& accounts = manager_->account_store();
    const auto account = accounts.get_account();
    if (key == "BALANCE") {
        // The balance in the account's own currency, not a fixed one.
        const std::string currency = account && !account->base_currency.empty() ? account->base_currency : "USD";
        auto b = accounts.get_balance(currency);
        return b ? b->total : 0.0;
    }
    if (key == "EQUITY") return accounts.get_equity();
    if (!account) return 0.0;
    if (key == "MARGIN") return account->margin_used;
    if (key == "FREEMARGIN" || key == "FREE_MARGIN" || key == "MARGIN_FREE") return account->free_margin;
    if (key == "MARGINLEVEL" || key == "MARGIN_LEVEL") return account->margin_level;
    if (key == "LEVERAGE") return account->max_leverage;
    return 0.0;
}

std::string TradeManagerBridge::account_string(std::string_view key) const {
    const auto account = manager_->account_store().get_account();
    if (key == "CURRENCY") return account && !account->base_currency.empty() ? account->base_currency : "USD";
    if (key == "NAME") return account ? account->account_name.value_or(account->account_id) : "";
    if (key == "SERVER") return manager_->server().value_or("Live");
    if (key == "COMPANY") return manager_->provider().value_or("Universal");
    return "";
}

}  // namespace zz::executor
