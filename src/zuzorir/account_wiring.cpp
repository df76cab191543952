// The market, trade and history commands reach the active connection through the
// AppState's connection manager; with no link up they answer with their own
// "no connection" texts, never a fake success.
#include "zuzorir/application.hpp"

#include "account/connect/connection_manager.hpp"
#include "account/manager/market_commands.hpp"
#include "account/manager/market_manager.hpp"
#include "account/trademanager/commands.hpp"
#include "account/trademanager/history/mod.hpp"

namespace zz::app {
namespace {

class AppMarketAccess final : public market::MarketAccess {
public:
    explicit AppMarketAccess(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
    std::expected<std::shared_ptr<market::MarketManager>, std::string> active_market_manager() override {
        auto st = state_.lock();
        auto m = st ? app::active_market_manager(*st) : nullptr;
        if (!m) return std::unexpected(std::string(market::kNoMarketConnection));
        return m;
    }

private:
    std::weak_ptr<AppState> state_;
};

class AppTradeAccess final : public trademanager::TradeAccess {
public:
    explicit AppTradeAccess(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

    bool connected() const override {
        auto st = state_.lock();
        return st && global_connection_status(*st);
    }
    std::string current_provider() const override {
        auto st = state_.lock();
        if (!st) return {};
        auto provider = st->lock()->current_provider;  // AppState lock first, then the value's own
        return provider->get();
    }
    // The manager of the service the provider's orders go through, not
    // whichever link happens to be up.
    std::shared_ptr<trademanager::TradeManager> trade_manager(trademanager::TradeService service) const override {
        auto st = state_.lock();
        if (!st) return nullptr;
        auto manager = st->lock()->connection_manager;
        if (!manager) return nullptr;
        using S = connect::ConnectionManager::Service;
        switch (service) {
            case trademanager::TradeService::Tcp: return manager->trade_manager_of(S::Tcp);
            case trademanager::TradeService::WebSocket: return manager->trade_manager_of(S::WebSocket);
            case trademanager::TradeService::CTrader: return manager->trade_manager_of(S::CTrader);
        }
        return nullptr;
    }

private:
    std::weak_ptr<AppState> state_;
};

}  // namespace

bool register_account_commands(commands::Dispatcher& d, const std::shared_ptr<AppState>& state) {
    const bool market_ok = market::register_market_commands(d, std::make_shared<AppMarketAccess>(state));
    auto trade_access = std::make_shared<AppTradeAccess>(state);
    const bool trade_ok = trademanager::register_trade_commands(d, trade_access);
    const bool history_ok =
        trademanager::register_history_commands(d, trademanager::history_access(trade_access));
    return market_ok && trade_ok && history_ok;
}

}  // namespace zz::app
