#include "tester/strategy_pass.hpp"

#include <fmt/format.h>

#include "tester/run.hpp"

namespace zz::tester {

// Collects the executors' log events of this run's instances as output records.
struct StrategyPass::Capture final : EventSink {
    std::vector<nlohmann::ordered_json> logs;
    std::int64_t now = 0;
    void emit(std::string_view name, std::string payload) override {
        auto j = nlohmann::json::parse(payload, nullptr, false);
        if (!j.is_object()) return;
        std::string msg = j.value("msg", j.value("sound", std::string()));
        const bool alert = name == "strategy-alert";
        const char* source = alert ? "Alert" : name == "strategy-notify" ? "Notify" : name == "strategy-sound" ? "Sound" : "Print";
        if (name != "strategy-log" && name != "strategy-alert" && name != "strategy-notify" && name != "strategy-sound") return;
        logs.push_back(nlohmann::ordered_json{{"msg", std::move(msg)}, {"lvl", alert ? "warn" : "info"}, {"source", source}, {"timestamp", now}});
    }
};

StrategyPass::StrategyPass(std::string run_id, std::string symbol, std::string timeframe,
                           executor::StrategyLoader loader, std::shared_ptr<market::SymbolMetadataRegistry> symbols)
    : run_id_(std::move(run_id)),
      symbol_(std::move(symbol)),
      timeframe_(std::move(timeframe)),
      minutes_(executor::timeframe_to_minutes(timeframe_).value_or(1)),
      symbols_(symbols ? std::move(symbols) : market::process_symbol_registry()),
      capture_(std::make_shared<Capture>()) {
    executor::EngineOptions o;
    // The pass runs in the back-test's own task: the executors' follow-up
    // work (log lines) runs at once, inside the pass.
    o.post = [](std::function<void()> f) { f(); };
    o.post_after = [](std::chrono::milliseconds, std::function<void()> f) { f(); };
    engine_ = std::make_unique<executor::ExecutorEngine>(std::move(o), unused_cache_, *symbols_);
    engine_->set_app_handle(capture_);
    engine_->set_loader(std::move(loader));
}

StrategyPass::~StrategyPass() { engine_.reset(); }

void StrategyPass::seed(std::vector<Candle> m1) {
    store_ = std::move(m1);
    rebuild_bars();
}

void StrategyPass::set_trade(std::shared_ptr<executor::StrategyTradeManager> trade) {
    if (trade) engine_->trade_slot().set(std::move(trade));
    else engine_->trade_slot().clear();
}

void StrategyPass::rebuild_bars() {
    if (minutes_ <= 1) {
        const std::size_t from = store_.size() > kWindowLimit ? store_.size() - kWindowLimit : 0;
        bars_.assign(store_.begin() + static_cast<std::ptrdiff_t>(from), store_.end());
        return;
    }
    auto all = executor::aggregate_candles(store_, minutes_);
    const std::size_t from = all.size() > kWindowLimit ? all.size() - kWindowLimit : 0;
    bars_.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// The last bar again from the one-minute candles of its bucket.
void StrategyPass::refresh_last_bar() {
    if (minutes_ <= 1) {
        bars_.back() = store_.back();
        return;
    }
    const std::int64_t period = static_cast<std::int64_t>(minutes_) * 60'000;
    const std::int64_t bucket = store_.back().time / period * period;
    std::size_t i = store_.size();
    while (i > 0 && store_[i - 1].time / period * period == bucket) --i;
    auto folded = executor::aggregate_candles(std::span<const Candle>(store_).subspan(i), minutes_);
    if (!folded.empty() && !bars_.empty() && bars_.back().time == folded.back().time) bars_.back() = folded.back();
    else rebuild_bars();
}

std::expected<PassOutput, std::string> StrategyPass::run(const std::optional<Candle>& bar,
                                                         const std::optional<records::BatchIndicatorRequest>& strategy,
                                                         const std::vector<records::BatchIndicatorRequest>&,
                                                         std::int64_t log_time) {
    if (bar) {
        if (!store_.empty() && store_.back().time == bar->time) {
            store_.back() = *bar;
            if (bars_.empty()) rebuild_bars();
            else refresh_last_bar();
        } else {
            store_.push_back(*bar);
            const bool trimmed = store_.size() > kStoreLimit;
            if (trimmed) store_.erase(store_.begin(), store_.end() - static_cast<std::ptrdiff_t>(kStoreLimit));
            const std::int64_t period = static_cast<std::int64_t>(std::max<std::uint32_t>(minutes_, 1)) * 60'000;
            if (!trimmed && !bars_.empty() && minutes_ <= 1) {
                bars_.push_back(*bar);
                if (bars_.size() > kWindowLimit) bars_.erase(bars_.begin());
            } else if (!trimmed && !bars_.empty() && bar->time / period * period == bars_.back().time) {
                refresh_last_bar();
            } else {
                rebuild_bars();
            }
        }
    }
    PassOutput out;
    capture_->logs.clear();
    capture_->now = log_time;
    if (strategy) {
        executor::StrategyRequest req;
        req.tbc_path = strategy->tbc_path;
        req.instance_id = strategy->instance_id;
        req.parameters = nlohmann::json::object();
        for (const auto& [k, v] : strategy->parameters) req.parameters[k] = v;
        req.display_settings = strategy->display_settings;
        auto r = engine_->run_strategy(symbol_, timeframe_, req, bars_);
        if (!r) {
            capture_->logs.clear();
            return std::unexpected(fmt::format("Strategy Error: {}", r.error()));
        }
        out.strategy = std::move(*r);
    }
    out.logs = std::move(capture_->logs);
    capture_->logs.clear();
    return out;
}

std::shared_ptr<StrategyPass> StrategyPassStore::get(std::string_view run_id) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(std::string(run_id));
    return it == map_.end() ? nullptr : it->second;
}

void StrategyPassStore::put(const std::string& run_id, std::shared_ptr<StrategyPass> pass) {
    std::shared_ptr<StrategyPass> old;
    std::lock_guard lock(mutex_);
    auto& slot = map_[run_id];
    old = std::exchange(slot, std::move(pass));
}

void StrategyPassStore::purge(std::string_view run_id) {
    std::shared_ptr<StrategyPass> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = map_.find(std::string(run_id));
        if (it == map_.end()) return;
        gone = std::move(it->second);
        map_.erase(it);
    }
    // Instances leave (their exit export runs) outside the store's lock.
    gone.reset();
}

StrategyPassStore& strategy_pass_store() {
    static auto* store = new StrategyPassStore();
    return *store;
}

std::expected<void, std::string> purge_backtest_state(std::string_view run_id) {
    if (auto ok = check_run_id(run_id); !ok) return ok;
    strategy_pass_store().purge(run_id);
    return {};
}

}  // namespace zz::tester
