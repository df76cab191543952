// The assistant: its commands over the live managers of the active link
// (whichever link it is, cTrader included), the charts' candles and
// indicators and the back-tester, its model settings from the environment
// and ".env".
#include <algorithm>

#include <fmt/format.h>

#include "data/chart/candles.hpp"
#include "data/chart/loader.hpp"
#include "dsl/rustengine/executor/engine/candles.hpp"
#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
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

    // Every chart loads one-minute candles and folds them into its timeframe:
    // the loader of the symbol holding the most of them answers.
    std::expected<std::vector<records::Candle>, std::string> chart_candles(const std::string& symbol,
                                                                          const std::string& timeframe) override {
        const auto minutes = executor::timeframe_to_minutes(timeframe);
        if (!minutes) return std::unexpected(unknown_timeframe(timeframe));
        std::vector<chart::LoaderPtr> loaders;
        if (auto st = state_.lock()) {
            auto g = st->lock();
            for (const auto& [id, loader] : g->chart_loaders)
                if (loader && !loader->is_shut_down() && upper(loader->current_symbol()) == upper(symbol) &&
                    chart::is_one_minute_interval(loader->current_interval()))
                    loaders.push_back(loader);
        }
        std::vector<records::Candle> best;
        bool found = false;
        for (const auto& l : loaders) {
            auto candles = l->candles();
            if (!found || candles.size() > best.size()) best = std::move(candles);
            found = true;
        }
        if (!found) return std::unexpected(no_chart(symbol, timeframe));
        return executor::aggregate_candles(best, *minutes);
    }

    std::expected<std::vector<inspector::ChartIndicator>, std::string> chart_indicators(
        const std::string& symbol, const std::string& timeframe) override {
        const auto minutes = executor::timeframe_to_minutes(timeframe);
        if (!minutes) return std::unexpected(unknown_timeframe(timeframe));
        auto st = state_.lock();
        if (!st) return std::unexpected(no_chart(symbol, timeframe));
        std::shared_ptr<executor::IndicatorExecutor> indicators;
        bool charted = false;
        {
            auto g = st->lock();
            indicators = g->indicators;
            for (const auto& [id, loader] : g->chart_loaders)
                charted = charted || (loader && !loader->is_shut_down() && upper(loader->current_symbol()) == upper(symbol));
        }
        if (!charted) return std::unexpected(no_chart(symbol, timeframe));
        std::vector<inspector::ChartIndicator> out;
        if (!indicators) return out;
        // The chart registers under its own spelling of the timeframe ("1h");
        // the model may write another ("H1").
        std::vector<std::string> spellings{timeframe, page_timeframe(*minutes)};
        for (const auto& s : {symbol, upper(symbol)})
            for (const auto& tf : spellings) {
                for (const auto& r : indicators->registered(s, tf)) {
                    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& i) {
                        return i.name == executor::display_name(r.instance_id) && i.module == r.tbc_path;
                    });
                    if (!seen) out.push_back({executor::display_name(r.instance_id), r.tbc_path, r.parameters.dump()});
                }
                if (!out.empty()) return out;
            }
        return out;
    }

    std::expected<std::string, std::string> run_backtest(const records::BacktestConfig& config) override {
        auto st = state_.lock();
        if (!st) return std::unexpected(std::string("the program is closing"));
        return run_backtest_for(st, config);
    }

private:
    static std::string upper(std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
    }
    static std::string unknown_timeframe(const std::string& timeframe) {
        return fmt::format("Unknown timeframe {}: use one such as 1m, 5m, 15m, 30m, 1h, 4h, 1d or 1w.", timeframe);
    }
    static std::string no_chart(const std::string& symbol, const std::string& timeframe) {
        return fmt::format("No chart of {0} is loaded: open a chart of {0} ({1}) for the assistant to read it.", symbol,
                           timeframe);
    }
    // The chart's own spelling of a timeframe of `minutes`.
    static std::string page_timeframe(std::uint32_t minutes) {
        if (minutes % 10080 == 0) return fmt::format("{}w", minutes / 10080);
        if (minutes % 1440 == 0) return fmt::format("{}d", minutes / 1440);
        if (minutes % 60 == 0) return fmt::format("{}h", minutes / 60);
        return fmt::format("{}m", minutes);
    }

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
