#include "tester/strategy_pass.hpp"

#include <fmt/format.h>

#include "records/json/core.hpp"
#include "tester/frames.hpp"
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

StrategyPass::~StrategyPass() {
    lean_.reset();
    engine_.reset();
}

void StrategyPass::seed(std::vector<Candle> m1) {
    store_ = std::move(m1);
    store_from_ = 0;
    rebuild_bars();
}

std::span<const Candle> StrategyPass::bars() const {
    if (minutes_ > 1) return bars_;
    const auto all = store();
    return all.subspan(all.size() > kWindowLimit ? all.size() - kWindowLimit : 0);
}

void StrategyPass::set_trade(std::shared_ptr<executor::StrategyTradeManager> trade) {
    if (trade) engine_->trade_slot().set(std::move(trade));
    else engine_->trade_slot().clear();
}

void StrategyPass::rebuild_bars() {
    if (minutes_ <= 1) return;
    executor::aggregate_candles_into(store(), minutes_, folded_);
    const auto& all = folded_;
    const std::size_t from = all.size() > kWindowLimit ? all.size() - kWindowLimit : 0;
    bars_.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// The last bar again from the one-minute candles of its bucket.
void StrategyPass::refresh_last_bar() {
    const auto m1 = store();
    const std::int64_t period = static_cast<std::int64_t>(minutes_) * 60'000;
    const std::int64_t bucket = m1.back().time / period * period;
    std::size_t i = m1.size();
    while (i > 0 && m1[i - 1].time / period * period == bucket) --i;
    executor::aggregate_candles_into(m1.subspan(i), minutes_, folded_);
    const auto& folded = folded_;
    if (!folded.empty() && !bars_.empty() && bars_.back().time == folded.back().time) bars_.back() = folded.back();
    else rebuild_bars();
}

void StrategyPass::update_window(const Candle& bar) {
    if (stored() != 0 && store_.back().time == bar.time) {
        store_.back() = bar;
        if (minutes_ <= 1) return;
        if (bars_.empty()) rebuild_bars();
        else refresh_last_bar();
        return;
    }
    store_.push_back(bar);
    const bool trimmed = stored() > kStoreLimit;
    if (trimmed) {
        store_from_ = store_.size() - kStoreLimit;
        // Compacted once a whole window's worth has been dropped.
        if (store_from_ >= kStoreLimit) {
            store_.erase(store_.begin(), store_.begin() + static_cast<std::ptrdiff_t>(store_from_));
            store_from_ = 0;
        }
    }
    if (minutes_ <= 1) return;
    const std::int64_t period = static_cast<std::int64_t>(minutes_) * 60'000;
    if (!trimmed && !bars_.empty() && bar.time / period * period == bars_.back().time) refresh_last_bar();
    else rebuild_bars();
}

std::expected<PassOutput, std::string> StrategyPass::run(const std::optional<Candle>& bar,
                                                         const std::optional<records::BatchIndicatorRequest>& strategy,
                                                         const std::vector<records::BatchIndicatorRequest>&,
                                                         std::int64_t log_time) {
    if (bar) update_window(*bar);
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
        auto r = engine_->run_strategy(symbol_, timeframe_, req, bars());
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

void StrategyPass::resolve(const records::BatchIndicatorRequest& strategy) {
    if (lean_for_ && *lean_for_ == strategy) return;
    lean_.reset();
    lean_error_.clear();
    lean_for_ = strategy;
    executor::StrategyRequest req;
    req.tbc_path = strategy.tbc_path;
    req.instance_id = strategy.instance_id;
    req.parameters = nlohmann::json::object();
    for (const auto& [k, v] : strategy.parameters) req.parameters[k] = v;
    req.display_settings = strategy.display_settings;
    auto opened = engine_->open_backtest_strategy(symbol_, timeframe_, req);
    if (opened) lean_ = std::move(*opened);
    else lean_error_ = std::move(opened.error());
}

executor::BacktestStrategy::Hold StrategyPass::hold(const std::optional<records::BatchIndicatorRequest>& strategy) {
    if (!strategy) return {};
    resolve(*strategy);
    return lean_ ? lean_->hold() : executor::BacktestStrategy::Hold{};
}

std::expected<void, std::string> StrategyPass::step(const Candle& bar,
                                                    const std::optional<records::BatchIndicatorRequest>& strategy,
                                                    std::int64_t log_time) {
    update_window(bar);
    stepped_ = false;
    capture_->logs.clear();
    capture_->now = log_time;
    if (!strategy) return {};
    resolve(*strategy);
    if (!lean_) {
        capture_->logs.clear();
        return std::unexpected(fmt::format("Strategy Error: {}", lean_error_));
    }
    if (auto r = lean_->run(bars()); !r) {
        capture_->logs.clear();
        return std::unexpected(fmt::format("Strategy Error: {}", r.error()));
    }
    stepped_ = true;
    return {};
}

void StrategyPass::write_summary(records::json::JsonWriter& w, bool reduced) const {
    if (stepped_ && lean_) lean_->write_summary(w, reduced);
    else w.null_value();
}

void StrategyPass::append_summary(std::string& out, bool reduced) const {
    if (stepped_ && lean_) lean_->append_summary(out, reduced);
    else out += "null";
}

const std::vector<nlohmann::ordered_json>& StrategyPass::step_logs() const { return capture_->logs; }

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
