/*
 * Runs one back-test's strategy and indicators over a growing candle history and writes their
 * results as JSON. Candles come in through seed and then one at a time: a bounded one-minute store
 * feeds the strategy, and a separate series in the run's timeframe grows for the stepped
 * indicators. The method run does a whole pass and returns its output. The stepped way starts with
 * step_start, goes on with step_run or with step_call and step_called, and leaves its results in
 * the object for the append functions. Log events of both ways gather in one shared Capture,
 * emptied when a pass or step begins.
 */
#include "tester/strategy_pass.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

#include "base/text.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/executor/indicators/timeframe.hpp"
#include "records/json/core.hpp"
#include "records/json/forms.hpp"
#include "tester/frames.hpp"
#include "tester/run.hpp"

namespace zz::tester {

// Collects the executors' log events of this run's instances as output
// records. The indicators of a step run on the pool's threads.
struct StrategyPass::Capture final : EventSink {
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> logs;
    // The time stamped on each record, set by the caller for the whole pass or step.
    std::int64_t now = 0;
    // Keeps four kinds of event and drops the rest: strategy-alert becomes alert, stored with
    // level warn and source Alert, while strategy-log becomes an info record with source Print.
    void emit(std::string_view name, std::string payload) override {
        std::string_view kind = name;
        if (kind.starts_with("strategy-")) kind.remove_prefix(9);
        else if (kind.starts_with("indicator-")) kind.remove_prefix(10);
        else return;
        if (kind != "log" && kind != "alert" && kind != "notify" && kind != "sound") return;
        // Parsing with exceptions off turns a malformed payload into a value that is not an
        // object, and the event is dropped.
        auto j = nlohmann::json::parse(payload, nullptr, false);
        if (!j.is_object()) return;
        // A sound event without a msg gives the name of its sound instead.
        std::string msg = j.value("msg", j.value("sound", std::string()));
        const bool alert = kind == "alert";
        const char* source = alert ? "Alert" : kind == "notify" ? "Notify" : kind == "sound" ? "Sound" : "Print";
        // Taken only after the parsing, so that threads logging at the same time wait for the
        // append alone.
        std::lock_guard lock(mutex);
        logs.push_back(nlohmann::ordered_json{{"msg", std::move(msg)}, {"lvl", alert ? "warn" : "info"}, {"source", source}, {"timestamp", now}});
    }
};

// The minutes are computed from the member timeframe_, as the parameter has been moved from by
// then; the member must therefore stay declared before minutes_. A timeframe that cannot be read
// counts as one minute. The indicator executor is built before the engine, whose options keep a
// raw pointer to it.
StrategyPass::StrategyPass(std::string run_id, std::string symbol, std::string timeframe,
                           executor::StrategyLoader loader, std::shared_ptr<market::SymbolMetadataRegistry> symbols,
                           std::shared_ptr<const std::atomic<bool>> stop, std::chrono::milliseconds call_deadline)
    : run_id_(std::move(run_id)),
      symbol_(std::move(symbol)),
      timeframe_(std::move(timeframe)),
      minutes_(executor::timeframe_to_minutes(timeframe_).value_or(1)),
      symbols_(symbols ? std::move(symbols) : market::process_symbol_registry()),
      capture_(std::make_shared<Capture>()) {
    executor::IndicatorExecutorOptions io;
    io.post = [](std::function<void()> f) { f(); };
    // Copied here and moved only into the engine's options below: one flag stops both executors.
    io.stop = stop;
    io.call_deadline = call_deadline;
    indicators_ = std::make_unique<executor::IndicatorExecutor>(std::move(io), unused_cache_, *symbols_);
    indicators_->set_app_handle(capture_);
    executor::EngineOptions o;
    o.stop = std::move(stop);
    o.call_deadline = call_deadline;
    // The pass runs in the back-test's own task: the executors' follow-up
    // work (log lines) runs at once, inside the pass.
    o.post = [](std::function<void()> f) { f(); };
    // The delay is ignored and the work done at once, so no timer is left to fire after the pass
    // has gone.
    o.post_after = [](std::chrono::milliseconds, std::function<void()> f) { f(); };
    // The strategy's built-in indicators compute on the pass's own bars.
    o.sub_indicator_bodies = [ind = indicators_.get()](const wasm::HostContextHandle& ctx) {
        return executor::make_indicator_bridge_bodies(*ind, ctx, wasm::ModuleRole::Strategy);
    };
    o.bridge_bars = executor::set_strategy_bridge_bars;
    engine_ = std::make_unique<executor::ExecutorEngine>(std::move(o), unused_cache_, *symbols_);
    engine_->set_app_handle(capture_);
    engine_->set_loader(std::move(loader));
}

// The opened strategy comes from the engine, so it goes first.
StrategyPass::~StrategyPass() {
    lean_.reset();
    // The engine's instances call into the indicator executor.
    engine_.reset();
    indicators_.reset();
}

namespace {

// Time and open stay those of the earlier part. A bar with high 1.20 and low 1.10 that takes a
// minute with 1.25 and 1.15 ends with 1.25 and 1.10.
void fold_into(Candle& bar, const Candle& m1) {
    bar.high = std::max(bar.high, m1.high);
    bar.low = std::min(bar.low, m1.low);
    bar.close = m1.close;
    bar.volume += m1.volume;
}

}  // namespace

// Replaces the whole history and resets everything derived from it. The indicator series is folded
// from the candles before they are moved into the store.
void StrategyPass::seed(std::vector<Candle> m1) {
    auto series = std::make_shared<std::vector<Candle>>(executor::aggregate_candles(m1, minutes_));
    bucket_done_.reset();
    // The smallest value stands for no minute stepped yet, so advance_series has no earlier minute
    // to fold.
    minute_ = std::numeric_limits<std::int64_t>::min();
    if (!series->empty() && minutes_ > 1) {
        // The warm-up's last bucket may go on in the replay: its minutes so far.
        bucket_done_ = series->back();
    }
    series_ = std::move(series);
    // Makes the next step_indicators compute in full instead of continuing results of the old
    // history.
    indicators_started_ = false;
    store_ = std::move(m1);
    store_from_ = 0;
    window_dirty_ = true;
    // A new history: what the strategy was last given says nothing of it.
    settled_ = false;
    // True only when times strictly increase; a duplicate counts as disorder. Without order a step
    // may not tell the strategy that its older bars are unchanged.
    ordered_ = std::ranges::adjacent_find(store_, [](const Candle& a, const Candle& b) { return a.time >= b.time; }) ==
               store_.end();
    rebuild_bars();
}

// Grows the indicators' series by one candle, which may be a repeat of the current minute.
// Finished minutes are kept folded in bucket_done_ and the current one apart in minute_bar_, so a
// repeat replaces its earlier form instead of adding to it. In a five-minute bar whose first
// minute had volume 10, a second minute arriving with 3 and then with 7 gives 13 and then 17, not
// 20.
void StrategyPass::advance_series(const Candle& bar) {
    // Shared with a result still read elsewhere: this step grows a copy.
    if (series_.use_count() != 1) series_ = std::make_shared<std::vector<Candle>>(*series_);
    // Bound only after the possible copy above, otherwise it would refer to the shared vector.
    auto& s = *series_;
    if (minutes_ <= 1) {
        if (!s.empty() && s.back().time == bar.time) s.back() = bar;
        else s.push_back(bar);
        return;
    }
    // The start of the bar this minute belongs to: for five minutes, 10:07 belongs to 10:05.
    const std::int64_t bucket = indicators::bucket_start_ms(bar.time, minutes_);
    if (bar.time != minute_) {
        // The minute before is complete: it joins its bucket's folded part.
        if (minute_ != std::numeric_limits<std::int64_t>::min() &&
            indicators::bucket_start_ms(minute_, minutes_) == bucket) {
            // The part folded so far may come from seed; if there is none for this bucket, the
            // finished minute becomes its beginning.
            if (bucket_done_ && bucket_done_->time == bucket) fold_into(*bucket_done_, minute_bar_);
            else bucket_done_ = Candle{bucket, minute_bar_.open, minute_bar_.high, minute_bar_.low, minute_bar_.close,
                                       minute_bar_.volume};
        }
        // The candle opened a new bucket, so what was folded for the old one must not flow into
        // it.
        if (bucket_done_ && bucket_done_->time != bucket) bucket_done_.reset();
        minute_ = bar.time;
    }
    minute_bar_ = bar;
    Candle now{bucket, bar.open, bar.high, bar.low, bar.close, bar.volume};
    // Starting from the finished part keeps the bucket's first open; the bar's own values serve
    // alone in the bucket's first minute.
    if (bucket_done_) {
        now = *bucket_done_;
        fold_into(now, bar);
    }
    if (!s.empty() && s.back().time == bucket) s.back() = now;
    else s.push_back(now);
}

// What the strategy sees, at most kWindowLimit bars. At one minute this is the tail of the store
// itself, without a copy, so the span must not be used after the next candle is stored or the
// history is replaced.
std::span<const Candle> StrategyPass::bars() const {
    if (minutes_ > 1) return bars_;
    const auto all = store();
    return all.subspan(all.size() > kWindowLimit ? all.size() - kWindowLimit : 0);
}

// A null market empties the engine's slot, so that none from an earlier setting stays in use.
void StrategyPass::set_market(std::shared_ptr<executor::StrategyMarket> market) {
    if (market) engine_->market_slot().set(std::move(market));
    else engine_->market_slot().clear();
}

void StrategyPass::set_trade(std::shared_ptr<executor::StrategyTradeManager> trade) {
    if (trade) engine_->trade_slot().set(std::move(trade));
    else engine_->trade_slot().clear();
}

// Folds the whole store again and keeps the newest kWindowLimit bars. Needed when the front of the
// store moved or a new bar began, as refresh_last_bar corrects only the last one.
void StrategyPass::rebuild_bars() {
    // Set before the early return: one-minute bars need no folding, but the copy in window_ is
    // still out of date.
    window_dirty_ = true;
    if (minutes_ <= 1) return;
    executor::aggregate_candles_into(store(), minutes_, folded_);
    const auto& all = folded_;
    const std::size_t from = all.size() > kWindowLimit ? all.size() - kWindowLimit : 0;
    bars_.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// The last bar again from the one-minute candles of its bucket.
void StrategyPass::refresh_last_bar() {
    // The store must not be empty here; update_window calls this only after storing a candle.
    const auto m1 = store();
    const std::int64_t bucket = indicators::bucket_start_ms(m1.back().time, minutes_);
    // Walks back to the first candle of the newest bucket: with five minutes and a last candle at
    // 10:07 it stops at 10:05, and only three candles are folded.
    std::size_t i = m1.size();
    while (i > 0 && indicators::bucket_start_ms(m1[i - 1].time, minutes_) == bucket) --i;
    executor::aggregate_candles_into(m1.subspan(i), minutes_, folded_);
    const auto& folded = folded_;
    // If the last bar belongs to another bucket, replacing it would lose a bar, so all are built
    // again.
    if (!folded.empty() && !bars_.empty() && bars_.back().time == folded.back().time) bars_.back() = folded.back();
    else rebuild_bars();
}

// Takes a candle into the strategy's history. The time of the last candle again means an update of
// that candle; another time appends. The bars are then corrected at the end only, or rebuilt,
// whichever the change calls for.
void StrategyPass::update_window(const Candle& bar) {
    if (stored() != 0 && store_.back().time == bar.time) {
        store_.back() = bar;
        // window_dirty_ is left as it is: only the last candle changed, and sync_window can
        // overwrite just that one.
        if (minutes_ <= 1) return;
        if (bars_.empty()) rebuild_bars();
        else refresh_last_bar();
        return;
    }
    // One step back in time marks the history as unordered until the next seed.
    if (stored() != 0 && bar.time < store_.back().time) ordered_ = false;
    store_.push_back(bar);
    window_dirty_ = true;
    const bool trimmed = stored() > kStoreLimit;
    if (trimmed) {
        // Dropping old candles only moves the start, as erasing at the front on each step would
        // shift the whole vector. With a limit of 1000, size 1001 gives start 1; at size 2000 the
        // start reaches 1000, those candles are erased and it returns to 0.
        store_from_ = store_.size() - kStoreLimit;
        // Compacted once a whole window's worth has been dropped.
        if (store_from_ >= kStoreLimit) {
            store_.erase(store_.begin(), store_.begin() + static_cast<std::ptrdiff_t>(store_from_));
            store_from_ = 0;
        }
    }
    if (minutes_ <= 1) return;
    // A trimmed store may have lost minutes of its oldest bar, so the short way is open only when
    // nothing was dropped and the candle continues the last bar.
    if (!trimmed && !bars_.empty() && indicators::bucket_start_ms(bar.time, minutes_) == bars_.back().time)
        refresh_last_bar();
    else rebuild_bars();
}

// Does a whole pass in one call: stores the candle if given, runs the strategy, then computes the
// indicators over the same window. A strategy failure ends the pass before the indicators run; a
// failing indicator is merely left out of the output.
std::expected<PassOutput, std::string> StrategyPass::run(const std::optional<Candle>& bar,
                                                         const std::optional<records::BatchIndicatorRequest>& strategy,
                                                         const std::vector<records::BatchIndicatorRequest>& indicators,
                                                         std::int64_t log_time) {
    if (bar) update_window(*bar);
    PassOutput out;
    {
        // Released before the strategy runs: its log events arrive in emit, which takes this same
        // mutex, and holding it here would block them.
        std::lock_guard lock(capture_->mutex);
        capture_->logs.clear();
        capture_->now = log_time;
    }
    if (strategy) {
        executor::StrategyRequest req;
        req.tbc_path = strategy->tbc_path;
        req.instance_id = strategy->instance_id;
        req.parameters = nlohmann::json::object();
        for (const auto& [k, v] : strategy->parameters) req.parameters[k] = v;
        req.display_settings = strategy->display_settings;
        auto r = engine_->run_strategy(symbol_, timeframe_, req, bars());
        if (!r) {
            // Lines logged before the failure are dropped with it; the caller gets the error
            // alone.
            capture_->logs.clear();
            return std::unexpected(fmt::format("Strategy Error: {}", r.error()));
        }
        out.strategy = std::move(*r);
    }
    if (!indicators.empty()) {
        sync_window();
        for (auto& r : run_indicators(indicators, false, window_))
            if (r) out.indicators.push_back(records::json::to_json_value(*r));
    }
    std::lock_guard lock(capture_->mutex);
    out.logs = std::move(capture_->logs);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    capture_->logs.clear();
    return out;
}

// Brings the shared copy of the bars that the indicators read up to date, rewriting only the last
// bar where that is enough.
void StrategyPass::sync_window() {
    const auto b = bars();
    // A window an earlier run still holds is left alone.
    if (window_.use_count() != 1) {
        window_ = std::make_shared<std::vector<Candle>>();
        window_dirty_ = true;
    }
    // Equal sizes do not prove equal bars: at the limit a new bar pushes out the oldest and the
    // size stays. The dirty mark covers that case, and the check for an empty window protects the
    // access to the last bar.
    if (window_dirty_ || window_->size() != b.size() || window_->empty()) window_->assign(b.begin(), b.end());
    else window_->back() = b.back();
    window_dirty_ = false;
}

// Builds one input per request in the given order; step_indicators matches results to requests by
// position. With incremental set, the executors continue at the newest bar.
std::vector<std::expected<records::IndicatorSeriesResult, std::string>> StrategyPass::run_indicators(
    const std::vector<records::BatchIndicatorRequest>& indicators, bool incremental,
    const std::shared_ptr<std::vector<Candle>>& candles) {
    std::vector<executor::IndicatorRunInput> inputs;
    inputs.reserve(indicators.size());
    for (const auto& req : indicators) {
        executor::IndicatorRunInput in;
        in.reference = req.tbc_path;
        in.instance_id = req.instance_id;
        for (const auto& [k, v] : req.parameters) in.parameters[k] = v;
        in.display = req.display_settings;
        in.symbol = symbol_;
        in.timeframe = timeframe_;
        // The inputs share this vector, so while one of them or a result holds it, use counts
        // above one make sync_window and advance_series work on a fresh copy.
        in.candles = candles;
        in.incremental = incremental;
        in.backtest_id = run_id_;
        inputs.push_back(std::move(in));
    }
    auto out = indicators_->run_parallel(inputs);
    return out;
}

namespace {

// The members of a full indicator result around its series and timestamps,
// keys sorted, so a reduced result is written without rebuilding the rest.
void split_look(const records::IndicatorSeriesResult& r, std::string& head, std::string& middle, std::string& tail) {
    auto v = records::json::to_json_value(r);
    head.clear();
    middle.clear();
    tail.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "series" || it.key() == "timestamps") continue;
        // Sorted by comparison with the two skipped keys: a key like name goes to the head, symbol
        // to the middle and type to the tail. Each member ends in a comma, so a part can be
        // followed directly by the next member.
        std::string& part = it.key() < "series" ? head : it.key() < "timestamps" ? middle : tail;
        records::json::append_escaped(part, it.key());
        part += ':';
        part += records::json::write_json_value(it.value());
        part += ',';
    }
}


}  // namespace

namespace {

// Finds the built-in indicator behind a NATIVE:: reference, the prefix in any letter case. For
// native::sma.tbc it looks up sma as written and then SMA. Null means the reference has no such
// prefix or names nothing registered, and the executors take the request.
const indicators::NativeIndicator* built_in(std::string_view reference) {
    std::string ref(reference);
    for (auto& c : ref) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!ref.starts_with("NATIVE::")) return nullptr;
    std::string id(reference.substr(8));
    if (id.size() >= 4 && id.ends_with(".tbc")) id.resize(id.size() - 4);
    const auto& reg = indicators::native_indicator_registry();
    if (const auto* ind = reg.exact(id)) return ind;
    return reg.exact(base::upper_ascii(id));
}

}  // namespace

namespace {

// A short text copied in 16-byte steps: the source is padded behind its end
// and the room behind the destination covers the step past it.
char* put_padded(char* p, const char* from, std::size_t n) {
    // 20 bytes are copied as 32, but the returned pointer advances by 20, so the next write covers
    // the surplus. Up to 15 bytes past the end are read and written.
    for (std::size_t i = 0; i < n; i += 16) std::memcpy(p + i, from + i, 16);
    return p + n;
}

// One whole step, enough for the longest overrun of 15 bytes.
constexpr std::size_t kPad = 16;

// Between a reduced result's series and its timestamp.
constexpr std::string_view kTimestampsOpen = "],\"timestamps\":[";

}  // namespace

// Brings one built-in indicator to the newest bar by the cheapest way open to it: the updater
// changes the series in place, or compute continues the previous series from the last bar, or
// compute starts from the first bar. The in-place way needs a series nobody else holds, since a
// reader elsewhere would see it change.
void StrategyPass::step_native(IndicatorSlot& slot, const records::BatchIndicatorRequest& req, bool full) {
    const auto& bars = *series_;
    if (full) {
        // A new history needs a new updater, as the old one carries state from the old bars. There
        // may be none, and then compute does each step.
        slot.updater = slot.native->updater(slot.params);
        slot.ahead = slot.updater ? slot.updater->time_ahead(timeframe_) : 0;
    }
    // The newest bar alone, into the previous result's series held by
    // nobody else.
    if (!full && slot.updater && slot.result && slot.result->series)
        if (auto* own = indicators::sole_owned(slot.result->series); own && slot.updater->update(bars, *own)) {
            slot.updated = true;
            // Remembered so that the next step can go straight to the updater.
            slot.own = own;
            return;
        }
    slot.updated = false;
    slot.own = nullptr;
    // The series is about to be recomputed without the updater, so it is told not to rely on what
    // it knew of the old one.
    if (!full && slot.updater) slot.updater->series_replaced();
    // The previous result's series, held by nobody else, grows in place.
    indicators::PreviousSeries previous;
    // 0 computes every bar. With a previous series and 500 bars, the start is 499 and only the
    // newest is computed.
    std::int32_t start = 0;
    if (!full && slot.result && slot.result->series && !bars.empty()) {
        previous = std::move(slot.result->series);
        start = static_cast<std::int32_t>(bars.size() - 1);
    }
    // Its series has been moved out by now; if compute fails, no half-emptied result stays behind.
    slot.result.reset();
    std::expected<records::IndicatorSeriesResult, std::string> r;
    // An exception becomes an ordinary error, so one indicator cannot end the step for the others.
    try {
        r = slot.native->compute(slot.params, req.display_settings, bars, symbol_, timeframe_, req.instance_id, start,
                                 std::move(previous));
    } catch (...) {
        r = std::unexpected(std::string("panic"));
    }
    // A failed update leaves nothing to continue: the next step runs in full.
    if (r) slot.result = std::move(*r);
    else indicator_failures_.push_back(fmt::format("Indicator '{}' failed: {}", req.instance_id, r.error()));
}

// Updates one slot per request and leaves the results there for append_indicators. A slot keeps
// the indicator and parameters it was resolved with, so requests must keep their order and content
// from step to step. Failures do not stop the step: they are collected in indicator_failures_.
void StrategyPass::step_indicators(const std::vector<records::BatchIndicatorRequest>& indicators) {
    // Compared before the resize below, after which the sizes are always equal.
    if (indicators.size() != indicator_slots_.size()) joined_valid_ = false;
    fast_step_ = false;
    indicator_failures_.clear();
    indicator_slots_.resize(indicators.size());
    if (indicators.empty()) return;
    const bool full = !indicators_started_;
    indicators_started_ = true;
    // The common step: every request a built-in indicator whose one-bar
    // continuation took the last step into series held by nobody else
    // since. Where one cannot go on, the rest take the way below.
    std::size_t from = 0;
    if (!full && all_native_ && indicators.size() == indicator_slots_.size()) {
        const auto& bars = *series_;
        std::atomic_thread_fence(std::memory_order_acquire);
        for (; from < indicator_slots_.size(); ++from) {
            auto& slot = indicator_slots_[from];
            // Stops at the first slot that cannot go on in place: its series is missing, is held
            // elsewhere too, or the updater declined.
            if (!slot.own || slot.result->series.use_count() != 1 || !slot.updater->update(bars, *slot.own)) break;
            slot.updated = true;
        }
        if (from == indicator_slots_.size()) {
            fast_step_ = true;
            return;
        }
    }
    // The joined text points into the slots' series, which the slower way may replace.
    joined_valid_ = false;
    // Built-in indicators are updated here; the others go through the
    // executors, which resume them at the newest bar.
    std::vector<records::BatchIndicatorRequest> others;
    std::vector<std::size_t> other_at;
    bool all_native = true;
    for (std::size_t i = 0; i < from; ++i) all_native = all_native && indicator_slots_[i].native;
    // Slots before from have already taken this bar in the loop above, and a second update would
    // apply it twice. If slot 2 of five stopped that loop, 0 and 1 are left alone and 2 to 4 are
    // handled here.
    for (std::size_t i = from; i < indicators.size(); ++i) {
        auto& slot = indicator_slots_[i];
        if (!slot.resolved) {
            slot.resolved = true;
            slot.native = built_in(indicators[i].tbc_path);
            for (const auto& [k, v] : indicators[i].parameters) slot.params[k] = v;
            // The fixed opening of the slot's reduced form is made once. The padding after it is
            // not counted in lead_len; it only lets put_padded read past the end.
            slot.lead = "{\"instanceId\":";
            records::json::append_escaped(slot.lead, indicators[i].instance_id);
            slot.lead += ",\"series\":[";
            slot.lead_len = slot.lead.size();
            slot.lead.append(kPad, '\0');
        }
        // Asked before the step replaces the result. No earlier result means the last step failed
        // or this is the first, and the look must be taken again.
        const bool was_full = !slot.result;
        if (slot.native) {
            step_native(slot, indicators[i], full);
            if (slot.result && (full || was_full)) {
                split_look(*slot.result, slot.head, slot.middle, slot.tail);
                slot.has_look = true;
            }
        } else {
            others.push_back(indicators[i]);
            other_at.push_back(i);
        }
        all_native = all_native && slot.native;
    }
    all_native_ = all_native;
    if (others.empty()) return;
    // After the first full step the executors get the incremental flag and the full series, not
    // the strategy's bounded window.
    auto results = run_indicators(others, !full, series_);
    for (std::size_t j = 0; j < results.size(); ++j) {
        auto& slot = indicator_slots_[other_at[j]];
        if (!results[j]) {
            // As with built-in indicators, a failed result is dropped, so the output never repeats
            // an old value as if it were new.
            slot.result.reset();
            indicator_failures_.push_back(
                fmt::format("Indicator '{}' failed: {}", others[j].instance_id, results[j].error()));
            continue;
        }
        slot.result = std::move(*results[j]);
        if (full) {
            split_look(*slot.result, slot.head, slot.middle, slot.tail);
            slot.has_look = true;
        }
    }
}


// Prepares the reduced output of all slots as fixed text with gaps for the numbers. One slot with
// two lists gives an opening up to the first value, a middle of ],[ and an ending with the
// timestamp and closing brackets. False means that some result does not fit this form, and the
// caller writes it another way.
bool StrategyPass::build_joined() const {
    joined_.clear();
    pieces_.clear();
    stamps_.clear();
    std::string text = "[";
    std::size_t values = 0;
    const auto piece = [&](const indicators::Series* list) {
        // The length is noted before the padding is added, so the padding never reaches the
        // output. The list is where the number after this piece is read; null marks the last
        // piece.
        pieces_.push_back({joined_.size(), text.size(), list});
        joined_ += text;
        joined_.append(kPad, '\0');
        text.clear();
    };
    bool first = true;
    for (const auto& slot : indicator_slots_) {
        if (!slot.result) continue;
        if (!slot.updated || !slot.has_look || !slot.own || slot.ahead != 0) return false;
        if (!first) text += ',';
        first = false;
        text.append(slot.lead.data(), slot.lead_len);
        for (std::size_t k = 0; k < slot.own->size(); ++k) {
            const auto& list = (*slot.own)[k];
            // Without a value there is no number to put in the gap.
            if (list.empty()) return false;
            if (k) text += ',';
            text += '[';
            piece(&list);
            ++values;
            text += ']';
        }
        // The pending text will be appended at the end of joined_, so this sum is where the
        // timestamp text will stand, ready to be overwritten in place.
        stamps_.push_back(joined_.size() + text.size());
        text.append(newest_.data(), newest_len_);
    }
    text += ']';
    piece(nullptr);
    stamp_len_ = newest_len_;
    // Leaves 32 characters for each number; the padding counted in joined_ covers the overrun of
    // the last copy.
    joined_room_ = joined_.size() + values * 32;
    joined_time_ = newest_time_;
    joined_valid_ = true;
    return true;
}

bool StrategyPass::joined_ready() const {
    if (!joined_valid_) return build_joined();
    if (joined_time_ == newest_time_) return true;
    // A new bar changes only the time behind each result, in place while
    // its text keeps its length.
    if (newest_len_ != stamp_len_) return build_joined();
    for (const auto at : stamps_) std::memcpy(joined_.data() + at, newest_.data(), newest_len_);
    joined_time_ = newest_time_;
    return true;
}

// Appends the results as one JSON array, by the fastest way that fits: the joined text after a
// fast step, the lean form when each result's look is known, or a mix through the JSON library.
// Reduced output holds only the newest value of each list; otherwise whole results are written.
// Slots without a result are skipped.
void StrategyPass::append_indicators(std::string& out, bool reduced) const {
    // What ends every updated result: its last timestamp, the newest bar's
    // time, written again only when a new bar starts.
    if (!indicator_slots_.empty() && !series_->empty() && series_->back().time != newest_time_) {
        newest_time_ = series_->back().time;
        std::memcpy(newest_.data(), kTimestampsOpen.data(), kTimestampsOpen.size());
        // The opening takes 16 characters, which leaves 24 for a number of at most 20 digits.
        char* p = std::to_chars(newest_.data() + kTimestampsOpen.size(), newest_.data() + 40, static_cast<std::uint64_t>(newest_time_)).ptr;
        *p++ = ']';
        *p++ = '}';
        newest_len_ = static_cast<std::size_t>(p - newest_.data());
    }
    if (reduced && fast_step_ && joined_ready()) {
        const std::size_t at = out.size();
        // Grows the string without filling the new room first. What was there before stays, and
        // the returned length cuts off the room not used.
        out.resize_and_overwrite(at + joined_room_, [&](char* base, std::size_t) {
            char* p = base + at;
            const char* text = joined_.data();
            for (const auto& piece : pieces_) {
                p = put_padded(p, text + piece.at, piece.len);
                if (!piece.list) break;
                // Written over the surplus bytes of the piece just copied.
                p = records::json::format_f64(p, piece.list->back());
            }
            return static_cast<std::size_t>(p - base);
        });
        return;
    }
    // The newest bar only, where the result's look went out before: what
    // describes the result (names, colours, styles) came with the first
    // frame and does not change.
    const auto lean_form = [this](char* p, const IndicatorSlot& slot) {
        const auto& r = *slot.result;
        p = put_padded(p, slot.lead.data(), slot.lead_len);
        const std::size_t lists = r.series ? r.series->size() : 0;
        for (std::size_t k = 0; k < lists; ++k) {
            if (k) *p++ = ',';
            *p++ = '[';
            // An empty list is written as a pair of brackets with nothing between them.
            if (const auto& list = (*r.series)[k]; !list.empty()) p = records::json::format_f64(p, list.back());
            *p++ = ']';
        }
        if (slot.updated && slot.ahead == 0) return put_padded(p, newest_.data(), newest_len_);
        std::memcpy(p, kTimestampsOpen.data(), kTimestampsOpen.size());
        p += kTimestampsOpen.size();
        // A result may be stamped ahead of the newest bar: at 60000 with 60000 ahead it reads
        // 120000. Results not updated in place use their own last timestamp.
        if (slot.updated)
            p = std::to_chars(p, p + 24, static_cast<std::uint64_t>(newest_time_ + slot.ahead)).ptr;
        else if (r.timestamps && !r.timestamps->empty())
            p = std::to_chars(p, p + 24, r.timestamps->back()).ptr;
        *p++ = ']';
        *p++ = '}';
        return p;
    };
    const auto room = [](const IndicatorSlot& slot) {
        // An upper bound: 35 per list is a comma, two brackets and 32 for the number, 64 covers
        // the timestamp ending, and kPad the overrun of the last copy.
        return slot.lead_len + (slot.result->series ? slot.result->series->size() : 0) * 35 + 64 + kPad;
    };
    // All of them in the lean form: written in one go into room reserved
    // for their longest form.
    bool lean = reduced;
    // Begins with the two outer brackets; each result adds its room and a comma.
    std::size_t all = 2;
    for (const auto& slot : indicator_slots_) {
        if (!slot.result) continue;
        // One result without a look is enough to send all of them through the mixed way below.
        lean = lean && slot.has_look;
        all += room(slot) + 1;
    }
    if (lean) {
        const std::size_t at = out.size();
        out.resize_and_overwrite(at + all, [&](char* base, std::size_t) {
            char* p = base + at;
            *p++ = '[';
            bool first = true;
            for (const auto& slot : indicator_slots_) {
                if (!slot.result) continue;
                if (!first) *p++ = ',';
                first = false;
                p = lean_form(p, slot);
            }
            *p++ = ']';
            return static_cast<std::size_t>(p - base);
        });
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& slot : indicator_slots_) {
        if (!slot.result) continue;
        if (!first) out += ',';
        first = false;
        if (reduced && slot.has_look) {
            const std::size_t at = out.size();
            out.resize_and_overwrite(at + room(slot), [&](char* base, std::size_t) {
                return static_cast<std::size_t>(lean_form(base + at, slot) - base);
            });
            continue;
        }
        auto v = records::json::to_json_value(*slot.result);
        if (reduced) {
            // Each list shrinks to its last value, so 1, 2, 3 becomes 3 alone; lists of one or
            // none stay as they are.
            if (auto s = v.find("series"); s != v.end() && s->is_array())
                for (auto& list : *s)
                    if (list.is_array() && list.size() > 1) list = nlohmann::json::array({list.back()});
            if (auto t = v.find("timestamps"); t != v.end() && t->is_array() && t->size() > 1)
                *t = nlohmann::json::array({t->back()});
        }
        out += records::json::write_json_value(v);
    }
    out += ']';
}

// Opens the strategy once and keeps it while the request stays equal. A failure is kept too: the
// same request gives the same error without another attempt, and a changed one closes the old
// strategy first.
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
    if (opened) {
        lean_ = std::move(*opened);
        lean_->read_newest_only(summaries_reduced_);
    } else {
        lean_error_ = std::move(opened.error());
    }
}

std::expected<void, std::string> StrategyPass::open(const records::BatchIndicatorRequest& strategy) {
    resolve(strategy);
    if (!lean_) return std::unexpected(lean_error_);
    return {};
}

// Gives an empty hold when there is no strategy or it could not be opened.
executor::BacktestStrategy::Hold StrategyPass::hold(const std::optional<records::BatchIndicatorRequest>& strategy) {
    if (!strategy) return {};
    resolve(*strategy);
    return lean_ ? lean_->hold() : executor::BacktestStrategy::Hold{};
}

// Begins a step and says whether it is already over. A value ends it: success when there is no
// strategy, or the error of one that could not be opened. Nothing means the caller must go on with
// step_run or step_call.
std::optional<std::expected<void, std::string>> StrategyPass::step_start(
    const Candle& bar, const std::optional<records::BatchIndicatorRequest>& strategy, std::int64_t log_time) {
    update_window(bar);
    if (keep_series_) advance_series(bar);
    // Until the strategy has run in this step, its summary is written as null.
    stepped_ = false;
    capture_->logs.clear();
    capture_->now = log_time;
    if (!strategy) return std::expected<void, std::string>{};
    resolve(*strategy);
    if (!lean_) {
        capture_->logs.clear();
        return std::unexpected(fmt::format("Strategy Error: {}", lean_error_));
    }
    // One-minute bars are the window's own candles: only the newest of them
    // changes until it leaves at the front.
    step_settled_ = settled_ && ordered_ && minutes_ <= 1;
    // Set after it was read above, so the first step after a seed is never treated as settled.
    settled_ = true;
    return std::nullopt;
}

// Needs the strategy that step_start opened, so it may be called only when that returned nothing.
std::expected<void, std::string> StrategyPass::step_run() {
    if (auto r = lean_->run(bars(), step_settled_); !r) return std::unexpected(failed(r.error()));
    stepped_ = true;
    return {};
}

// The other way to finish a step: the tick is prepared here and the caller makes the call itself,
// then reports with step_called or step_failed. An answer without a call is passed on as it is.
std::expected<std::optional<executor::BacktestStrategy::TickCall>, std::string> StrategyPass::step_call(
    std::span<std::uint8_t> memory) {
    auto call = lean_->prepare_tick(bars(), step_settled_, memory);
    if (!call) return std::unexpected(failed(call.error()));
    return *call;
}

// Must be given the bars of the same step, so no candle may be stored between step_call and this.
void StrategyPass::step_called(std::span<const std::uint8_t> memory) {
    lean_->tick_made(bars(), memory);
    stepped_ = true;
}

// Drops the step's log lines, as a failed pass does in run.
std::string StrategyPass::failed(const std::string& error) {
    capture_->logs.clear();
    return fmt::format("Strategy Error: {}", error);
}

std::string StrategyPass::step_failed(const std::string& error) { return failed(lean_->tick_failed(error)); }

wasm::Instance* StrategyPass::strategy_instance() { return lean_ ? &lean_->instance() : nullptr; }

std::expected<void, std::string> StrategyPass::step(const Candle& bar,
                                                    const std::optional<records::BatchIndicatorRequest>& strategy,
                                                    std::int64_t log_time) {
    if (auto done = step_start(bar, strategy, log_time)) return std::move(*done);
    return step_run();
}

// Null stands for a step in which the strategy did not complete, so an older summary is not
// repeated.
void StrategyPass::write_summary(records::json::JsonWriter& w, bool reduced) const {
    if (stepped_ && lean_) lean_->write_summary(w, reduced);
    else w.null_value();
}

void StrategyPass::append_summary(std::string& out, bool reduced) const {
    if (stepped_ && lean_) lean_->append_summary(out, reduced);
    else out += "null";
}

// Kept as well as applied, because a strategy opened later takes the setting in resolve.
void StrategyPass::summaries_reduced(bool on) {
    summaries_reduced_ = on;
    if (lean_) lean_->read_newest_only(on);
}

// Refers to the live list, which the next step empties; copy what must last longer.
const std::vector<nlohmann::ordered_json>& StrategyPass::step_logs() const { return capture_->logs; }

// The caller shares ownership, so the pass stays alive even if it is purged meanwhile.
std::shared_ptr<StrategyPass> StrategyPassStore::get(std::string_view run_id) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(std::string(run_id));
    return it == map_.end() ? nullptr : it->second;
}

void StrategyPassStore::put(const std::string& run_id, std::shared_ptr<StrategyPass> pass) {
    // Declared before the lock, so it is destroyed after the unlock: the replaced pass ends
    // without holding up the store.
    std::shared_ptr<StrategyPass> old;
    std::lock_guard lock(mutex_);
    auto& slot = map_[run_id];
    old = std::exchange(slot, std::move(pass));
}

void StrategyPassStore::purge(std::string_view run_id) { purge(run_id, nullptr); }

// With only set, the entry goes just when it still is that pass, so an ended run cannot remove the
// pass that replaced its own under the same id.
void StrategyPassStore::purge(std::string_view run_id, const StrategyPass* only) {
    std::shared_ptr<StrategyPass> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = map_.find(std::string(run_id));
        if (it == map_.end() || (only && it->second.get() != only)) return;
        gone = std::move(it->second);
        map_.erase(it);
    }
    // Instances leave (their exit export runs) outside the store's lock.
    gone.reset();
}

StrategyPassStore& strategy_pass_store() {
    // Made on first use and never deleted, so no pass left in it is torn down during program exit.
    static auto* store = new StrategyPassStore();
    return *store;
}

// Refuses an unusable id; an id with nothing stored counts as success.
std::expected<void, std::string> purge_backtest_state(std::string_view run_id) {
    if (auto ok = check_run_id(run_id); !ok) return ok;
    strategy_pass_store().purge(run_id);
    return {};
}

}  // namespace zz::tester
