// The assistant: its commands over the live managers of the active link
// (whichever link it is, cTrader included), its model settings from the
// environment and ".env".
#include "inspector/agent.hpp"
#include "inspector/commands.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {

// Holds the AppState weakly: the assistant's process-wide state outlives the
// application.
class AssistantManagers final : public inspector::AssistantHost {
public:
    explicit AssistantManagers(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
    std::shared_ptr<trademanager::TradeManager> trade_manager() override {
        auto st = state_.lock();
        return st ? active_trade_manager(*st) : nullptr;
    }
    std::shared_ptr<market::MarketManager> market_manager() override {
        auto st = state_.lock();
        return st ? active_market_manager(*st) : nullptr;
    }

private:
    std::weak_ptr<AppState> state_;
};

}  // namespace

bool register_inspector_wiring(Application& app) {
    inspector::set_model_settings_source(inspector::model_settings_from_environment);
    auto host = std::make_shared<AssistantManagers>(app.state);
    app.keep_alive.push_back(host);
    return inspector::register_inspector_commands(app.dispatcher, host);
}

void stop_assistant_requests() { inspector::agent::cancel_model_requests(); }

}  // namespace zz::app
