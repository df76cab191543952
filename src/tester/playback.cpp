// Tick-by-tick replay of the simulation candles, frames and their stream.
#include <algorithm>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <thread>
#include <unordered_map>

#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/executor/indicators/timeframe.hpp"
#include "records/json/core.hpp"
#include "tester/engine_internal.hpp"
#include "tester/frames.hpp"
#include "base/log.hpp"

namespace zz::tester {

using namespace std::string_view_literals;

namespace {

// The open positions as the page last had them, by ticket: a frame then
// carries only the positions opened or changed since (their terms, not the
// marks that move with the price) and the tickets closed.
class SentPositions {
public:
    // The whole list goes out.
    void all(const std::vector<records::BacktestTrade>& open) {
        sent_.clear();
        for (const auto& t : open) sent_.insert_or_assign(t.trade_id, Entry{t, gen_});
    }
    // Writes {"closed":[...],"opened":[...]} where anything changed, else null.
    template <class Write>
    void changes(const std::vector<records::BacktestTrade>& open, std::string& frame, Write&& write_trade) {
        ++gen_;
        changed_.clear();
        for (const auto& t : open) {
            auto [it, fresh] = sent_.try_emplace(t.trade_id, Entry{t, gen_});
            if (!fresh) {
                it->second.gen = gen_;
                if (same_terms(it->second.trade, t)) continue;
                it->second.trade = t;
            }
            changed_.push_back(&t);
        }
        closed_.clear();
        // Every open one is in the map now: any more were closed since.
        if (sent_.size() != open.size()) {
            for (auto it = sent_.begin(); it != sent_.end();) {
                if (it->second.gen != gen_) {
                    closed_.push_back(it->first);
                    it = sent_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (changed_.empty() && closed_.empty()) {
            frame += "null"sv;
            return;
        }
        std::sort(closed_.begin(), closed_.end());
        frame += "{\"closed\":["sv;
        for (std::size_t k = 0; k < closed_.size(); ++k) {
            if (k) frame += ',';
            records::json::append_i64(frame, static_cast<std::int64_t>(closed_[k]));
        }
        frame += "],\"opened\":["sv;
        for (std::size_t k = 0; k < changed_.size(); ++k) {
            if (k) frame += ',';
            write_trade(*changed_[k]);
        }
        frame += "]}"sv;
    }

private:
    static bool same_terms(const records::BacktestTrade& a, const records::BacktestTrade& b) {
        return a.size == b.size && a.entry_price == b.entry_price && a.stop_loss == b.stop_loss &&
               a.take_profit == b.take_profit && a.exit_price == b.exit_price && a.magic == b.magic &&
               a.comment == b.comment && a.side == b.side && a.symbol == b.symbol && a.timestamp == b.timestamp &&
               a.instance_id == b.instance_id;
    }
    struct Entry {
        records::BacktestTrade trade;
        std::uint64_t gen = 0;
    };
    std::unordered_map<std::uint64_t, Entry> sent_;
    std::vector<const records::BacktestTrade*> changed_;
    std::vector<std::uint64_t> closed_;
    std::uint64_t gen_ = 0;
};

constexpr std::size_t kBatchSize = 1000;
constexpr std::size_t kBufferLimit = 199'999;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::size_t kFrameReserve = 512;

std::uint64_t next_random(std::uint64_t& s) {
    // splitmix64: small, fast and fully determined by the seed.
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double unit(std::uint64_t& s) { return static_cast<double>(next_random(s) >> 11) * 0x1.0p-53; }

records::EquityPoint account_point(const LocalBroker::Counts& c) {
    records::EquityPoint p;
    p.equity = c.equity;
    p.balance = c.balance;
    p.margin_used = c.margin;
    p.margin_free = c.equity - c.margin;
    p.unrealized_pnl = c.equity - c.balance;
    p.open_positions = static_cast<std::uint32_t>(c.open);
    return p;
}

// What opens a batch event of the run, up to its first frame.
std::string batch_head(const std::string& id) {
    std::string head = "{\"backtest_id\":";
    records::json::append_escaped(head, id);
    head += ",\"indicators\":[],\"ticks\":[";
    return head;
}

// A chunk for the next frames, written after the batch's opening.
void start_chunk(FrameChunk& chunk, const std::string& head, std::size_t room) {
    chunk.text.clear();
    chunk.text.reserve(room);
    chunk.text += head;
    chunk.head = head.size();
    chunk.frames = 0;
}

// Answers how many frames the run's buffer holds afterwards. The chunk is
// started again for the frames that follow.
std::size_t hand_off(BacktestRun& run, FrameChunk& local, const std::string& head, const AppHandle& app,
                     bool back_pressure, std::chrono::milliseconds pause) {
    std::size_t queued;
    const std::size_t room = local.text.size() + local.text.size() / 8;
    {
        std::shared_lock r(run.mutex);
        std::lock_guard b(run.batch_mutex);
        if (local.frames) run.batch.push_back(std::move(local));
        queued = run.queued_frames();
    }
    local = FrameChunk();
    start_chunk(local, head, room);
    if (!back_pressure) return queued;
    for (;;) {
        {
            std::lock_guard b(run.batch_mutex);
            queued = run.queued_frames();
            if (queued <= kBufferLimit) return queued;
        }
        emit_simulation_batch(run, app, false);
        std::this_thread::sleep_for(pause);
        if (run.stop_requested.load()) return queued;
    }
}

void drain(BacktestRun& run, FrameChunk& local, const std::string& head, const AppHandle& app,
           std::chrono::milliseconds pause) {
    (void)hand_off(run, local, head, app, false, pause);
    for (;;) {
        bool queued;
        {
            std::lock_guard b(run.batch_mutex);
            queued = !run.batch.empty();
        }
        if (queued) {
            emit_simulation_batch(run, app, true);
        } else if (!run.waiting_for_batch.load()) {
            break;
        }
        std::this_thread::sleep_for(pause);
        if (run.stop_requested.load()) break;
    }
    nlohmann::ordered_json done{{"backtest_id", run.id}};
    (void)emit_safely(app, "backtest_simulation_complete", done.dump());
}

}  // namespace

bool emit_safely(const AppHandle& app, std::string_view name, std::string payload) {
    if (!app) return false;
    try {
        app->emit(name, std::move(payload));
        return true;
    } catch (...) {
        return false;
    }
}

void emit_run_log(const AppHandle& app, const std::string& run_id, std::string_view msg, std::string_view lvl) {
    records::json::JsonWriter w;
    w.begin_object();
    w.key("instance_id"); w.string_value("chart_tester_0__" + run_id);
    w.key("lvl"); w.string_value(lvl);
    w.key("msg"); w.string_value(msg);
    w.key("source"); w.string_value("Tester");
    w.end_object();
    (void)emit_safely(app, "strategy-log", w.take());
}

void generate_synthetic_ticks_into(const Candle& c, std::uint32_t n, std::uint64_t& seed, std::vector<SyntheticTick>& out) {
    const std::uint32_t k = n / 3;
    out.resize(static_cast<std::size_t>(k) * 3);
    if (k == 0) return;
    const bool up = c.open <= c.close;
    const double pts[4] = {c.open, up ? c.low : c.high, up ? c.high : c.low, c.close};
    const double amp = std::max(std::fabs(c.high - c.low), 0.00001) * 0.04;
    std::size_t at = 0;
    for (int j = 0; j < 3; ++j) {
        const double a = pts[j], b = pts[j + 1];
        for (std::uint32_t s = 1; s <= k; ++s) {
            double p;
            if (s == k) {
                p = b;
            } else {
                p = a + (b - a) * s / k + (unit(seed) - 0.5) * amp;
                p = std::isnan(p) ? c.low : std::max(p, c.low);
                p = std::min(p, c.high);
            }
            out[at++] = {p, j == 2 && s == k};
        }
    }
}

std::vector<SyntheticTick> generate_synthetic_ticks(const Candle& c, std::uint32_t n, std::uint64_t& seed) {
    std::vector<SyntheticTick> out;
    generate_synthetic_ticks_into(c, n, seed, out);
    return out;
}

void emit_simulation_batch(BacktestRun& run, const AppHandle& app, bool force) {
    std::shared_lock r(run.mutex);
    if (run.waiting_for_batch.load()) return;
    std::string payload;
    {
        std::lock_guard b(run.batch_mutex);
        const std::size_t n = run.queued_frames();
        if (!(n >= kBatchSize || (n >= 1 && force))) return;
        // Whole chunks, up to a batch's frames (a first chunk larger than
        // that goes whole).
        std::size_t chunks = 0, frames = 0, size = 0;
        for (const auto& c : run.batch) {
            if (c.frames == 0) {
                ++chunks;
                continue;
            }
            if (frames > 0 && frames + c.frames > kBatchSize) break;
            frames += c.frames;
            size += c.text.size() - c.head + 1;
            ++chunks;
            if (frames >= kBatchSize) break;
        }
        const std::string head = batch_head(run.id);
        auto& front = run.batch.front();
        if (chunks == 1 && front.head == head.size() && front.text.compare(0, front.head, head) == 0) {
            // Written after this batch's opening already: sent as it is.
            payload = std::move(front.text);
            run.batch.pop_front();
        } else {
            payload.reserve(head.size() + size + 2);
            payload += head;
            bool first = true;
            for (std::size_t i = 0; i < chunks; ++i) {
                const auto& c = run.batch.front();
                if (c.frames) {
                    if (!first) payload += ',';
                    first = false;
                    payload.append(c.text, c.head);
                }
                run.batch.pop_front();
            }
        }
        payload += "]}";
        run.waiting_for_batch.store(true);
    }
    // A batch that never reached the interface cannot be acknowledged: the
    // run does not wait for it.
    if (!emit_safely(app, "backtest_simulation_batch", std::move(payload))) {
        run.waiting_for_batch.store(false);
        base::log::err("⚠️ [BacktestEngine] Batch for {} could not be sent", run.id);
    }
}

namespace {

// A failed strategy step: counted, its text in the frame's log (and the
// run's) when it is not the one told last, and a call that overran its time
// limit ends the run: the next would only overrun again. So do calls that
// keep failing, kFailedCallsToStop in a row. A call stopped by the trader's
// cancel did not fail: nothing is told of it.
template <class Log>
void note_failure(PlaybackOutcome& out, BacktestRun& run, std::string text, std::vector<std::string>& notes,
                  Log& emit_log) {
    if (run.stop_requested.load() || run.stop_calls->load(std::memory_order_relaxed)) return;
    ++out.failed_steps;
    if (out.first_failure.empty()) out.first_failure = text;
    if (text.find("exceeded its deadline") != std::string::npos) {
        out.halted = fmt::format(
            "The strategy was stopped: one call took longer than its time limit (does a loop in it never end?). {}",
            text);
        run.running.store(false);
    } else if (++out.failed_in_row >= executor::kFailedCallsToStop && out.halted.empty()) {
        out.halted = executor::failed_calls_stop_text(text);
        run.running.store(false);
    }
    if (text == out.last_failure) return;
    out.last_failure = text;
    auto line = fmt::format("The strategy failed on this tick: {}", text);
    emit_log(line);
    notes.push_back(std::move(line));
}

// The failures of a step's indicator requests, as a strategy's: each told
// when it is not the one told last, and steps that keep failing end the run.
template <class Log>
void note_indicator_failures(PlaybackOutcome& out, BacktestRun& run, const std::vector<std::string>& failures,
                             std::vector<std::string>& notes, Log& emit_log) {
    if (run.stop_requested.load() || run.stop_calls->load(std::memory_order_relaxed)) return;
    if (failures.empty()) {
        ++out.indicator_steps;
        out.indicator_failed_in_row = 0;
        return;
    }
    ++out.indicator_failed_steps;
    if (out.first_indicator_failure.empty()) out.first_indicator_failure = failures.front();
    if (++out.indicator_failed_in_row >= executor::kFailedCallsToStop && out.halted.empty()) {
        out.halted = fmt::format("The indicators were stopped: their last {} steps all failed. The last failure: {}",
                                 executor::kFailedCallsToStop, failures.back());
        run.running.store(false);
    }
    for (const auto& text : failures) {
        if (text == out.last_indicator_failure) continue;
        out.last_indicator_failure = text;
        emit_log(text);
        notes.push_back(text);
    }
}

}  // namespace

PlaybackOutcome playback(const std::vector<Candle>& candles, const std::shared_ptr<BacktestRun>& run_ptr,
                         std::uint32_t minutes, StrategyPass* pass, RunTrade* trade, const AppHandle& app,
                         const TesterContext& ctx, std::uint64_t seed) {
    PlaybackOutcome out;
    if (!app) return out;
    BacktestRun& run = *run_ptr;
    const auto& cfg = run.config;
    const std::uint32_t bar_minutes = std::max<std::uint32_t>(minutes, 1);
    const bool strategy_step = cfg.strategy_request.has_value() || !cfg.indicators.empty();
    std::int64_t current_bucket = -1;
    std::optional<Candle> forming;
    bool new_candle = false;
    // The frames since the last hand-off, joined in one text after the
    // opening of the batch they will go out in.
    const std::string head = batch_head(run.id);
    FrameChunk local;
    start_chunk(local, head, kBatchSize * kFrameReserve);
    std::size_t queued = 0;  // frames in the run's batch buffer, which only this thread fills
    std::vector<SyntheticTick> ticks;
    ticks.reserve(60);
    LocalBroker::Counts prev{};
    bool have_prev = false;
    double peak = 0;
    std::int64_t peak_at = 0;
    // The deepest fall below a peak, and whether the equity has come back to that peak since.
    records::DrawdownPeriod worst{};
    bool worst_recovered = false;
    std::int64_t day = std::numeric_limits<std::int64_t>::min();
    DrawdownTracker drawdowns(cfg.initial_balance);
    records::EquityPoint last_point;
    records::json::JsonWriter w;
    // Closed positions already sent: each reaches the page once.
    std::size_t history_sent = 0;
    SentPositions positions_sent;
    bool first_frame = true;
    if (pass) pass->summaries_reduced(false);
    std::vector<std::string> notes;
    // Ticks left out of the stream since the last frame written (see below).
    bool folded = false;

    // The strategy's runtime stays entered for the whole replay.
    const auto held = strategy_step && pass ? pass->hold(cfg.strategy_request) : executor::BacktestStrategy::Hold{};

    // The playback owns the run: its lock is held across the price steps and
    // let go only where others may need it (the stream, pauses, events).
    RunLock lock(run);
    // A cancel or quit says so first without the lock (stop_calls), so the
    // replay stops at its next check rather than at its next hand-off.
    auto stopped = [&] {
        return !run.running.load() || run.stop_requested.load() || run.stop_calls->load(std::memory_order_relaxed);
    };
    // The page has not taken its batch and a whole one waits after it.
    auto page_behind = [&] { return queued >= kBatchSize && run.waiting_for_batch.load(std::memory_order_relaxed); };
    auto emit_log = [&](std::string_view text) {
        lock.release();
        emit_run_log(app, run.id, text, "err");
        lock.acquire();
    };

    // The replay, tick by tick: next_tick moves to the next tick and replays
    // it up to the strategy's step; end_tick does the rest (failures, the
    // account, the frame, the stream). Where the strategy's tick calls can
    // be made in one entry of its module, the module's own loop asks for
    // them (call_each below) and the replay goes on inside it.
    std::size_t ci = 0, i = 0;
    bool candle_open = false, in_tick = false;
    double c_high = 0, c_low = 0;
    // The minute's volume traded so far (its share of the minute's ticks),
    // and the volume of the bucket's minutes already replayed.
    double c_volume = 0, bucket_volume_done = 0;
    bool last_candle = false;
    double price = 0;
    std::int64_t t = 0;
    bool stop_out = false, is_new = false, full = false;
    const auto next_tick = [&]() -> bool {
        if (in_tick) {
            in_tick = false;
            ++i;
        }
        // A strategy stopped for its calls (one past its time limit, or too
        // many failing in a row) is not called again.
        if (!out.halted.empty()) return false;
        for (;;) {
            if (!candle_open) {
                if (ci >= candles.size()) return false;
                const Candle& candle = candles[ci];
                if (stopped()) return false;
                const std::int64_t bucket = indicators::bucket_start_ms(candle.time, bar_minutes);
                if (bucket != current_bucket) {
                    current_bucket = bucket;
                    forming = Candle{bucket, candle.open, candle.open, candle.open, candle.open, 0};
                    bucket_volume_done = 0;
                    new_candle = true;
                }
                // While the stream waits for the page, hand-offs grow rare (ticks are
                // left out): the commands that need the run's lock get it once a
                // simulated minute.
                if (page_behind()) {
                    lock.release();
                    std::this_thread::yield();
                    lock.acquire();
                }
                generate_synthetic_ticks_into(candle, 60, seed, ticks);
                c_high = candle.open;
                c_low = candle.open;
                last_candle = ci + 1 == candles.size();
                i = 0;
                candle_open = true;
            }
            if (i >= ticks.size()) {
                candle_open = false;
                bucket_volume_done += candles[ci].volume;
                ++ci;
                continue;
            }
            if (i % 10 == 0 && stopped()) return false;
            if (run.playback_speed == 0) {
                lock.release();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                lock.acquire();
                ++i;
                continue;
            }
            const Candle& candle = candles[ci];
            price = ticks[i].price;
            t = candle.time + static_cast<std::int64_t>(i) * 1000;
            c_high = std::max(c_high, price);
            c_low = std::min(c_low, price);
            // The volume grows with the ticks, the minute's whole at its last.
            c_volume = std::round(candle.volume * static_cast<double>(i + 1) / static_cast<double>(ticks.size()));
            if (i + 1 == ticks.size()) c_volume = candle.volume;
            if (forming) {
                forming->high = std::max(forming->high, price);
                forming->low = std::min(forming->low, price);
                forming->close = price;
                forming->volume = bucket_volume_done + c_volume;
            }
            run.current_price = price;
            run.current_time = t;
            stop_out = run.broker->process_bar(cfg.symbol, t, price, run.spread);
            ++out.ticks;
            if (stop_out) {
                emit_log("🛑 STOP OUT: Account Liquidated. Simulation will halt once playback reaches this timestamp.");
                run.running.store(false);
            }
            is_new = new_candle;
            new_candle = false;
            full = is_new || (last_candle && i + 1 == ticks.size()) || local.frames == kBatchSize - 1;
            in_tick = true;
            return true;
        }
    };
    // The bar the strategy steps with at this tick.
    const auto formed = [&] {
        const Candle& candle = candles[ci];
        return Candle{candle.time, candle.open, c_high, c_low, price, c_volume};
    };
    // `ran`: the strategy's step succeeded (the indicators then run too);
    // else `failure` is its text, empty where no step was made.
    const auto end_tick = [&](bool ran, std::string failure) {
        notes.clear();
        if (ran) {
            pass->step_indicators(cfg.indicators);
            if (!cfg.indicators.empty()) note_indicator_failures(out, run, pass->indicator_failures(), notes, emit_log);
        }
        if (!failure.empty()) note_failure(out, run, std::move(failure), notes, emit_log);
        else if (ran) {
            ++out.strategy_steps;
            out.failed_in_row = 0;
        }
        if (trade)
            for (auto& f : trade->take_failures()) notes.push_back(fmt::format("Order Execution Failed: {}", f));
        for (auto& rej : run.broker->take_rejected_fills()) {
            auto text = fmt::format("Pending order {} on {} triggered but was not filled: {}", rej.order_ticket,
                                    rej.symbol, rej.reason);
            emit_log(text);
            notes.push_back(std::move(text));
        }

        const auto counts = run.broker->counts();
        auto point = account_point(counts);
        if (counts.equity >= peak) {
            peak = counts.equity;
            peak_at = t;
        }
        const double dd = peak > 0 ? (peak - counts.equity) / peak * 100.0 : 0.0;
        if (dd > out.max_drawdown) {
            out.max_drawdown = dd;
            worst = records::DrawdownPeriod{peak_at, t, peak, counts.equity, 0, 0};
            worst_recovered = false;
        } else if (!worst_recovered && worst.peak_equity > 0) {
            if (counts.equity >= worst.peak_equity) worst_recovered = true;
            worst.end_time = t;
        }
        point.drawdown = dd;
        point.max_drawdown = out.max_drawdown;
        const std::int64_t this_day = t >= 0 ? t / kDayMs : (t - kDayMs + 1) / kDayMs;
        if (this_day != day) {
            if (day != std::numeric_limits<std::int64_t>::min()) {
                out.equity.push_back(last_point);
                drawdowns.close_day(last_point.timestamp, last_point.equity);
            } else {
                out.first_tick = t;
            }
            day = this_day;
        }
        drawdowns.tick(t, counts.equity);
        last_point = point;
        last_point.timestamp = t;

        const bool changed = !have_prev || counts.open != prev.open || counts.pending != prev.pending ||
                             counts.closed != prev.closed || !(counts.balance == prev.balance);
        const bool snapshot = full || changed;
        const bool any_log = (ran && !pass->step_logs().empty()) || !notes.empty();

        // While the interface is behind (a batch it has not taken yet and
        // a whole one waiting after it), a tick inside a minute that
        // changes nothing but the price is left out of the stream: the
        // next frame written carries the forming candle whole, so the
        // interface's bar is the same, and every fill, close, log line and
        // minute boundary still has its frame. The replay itself is not
        // held back by an interface that reads more slowly than it runs.
        if (i != 0 && i + 1 != ticks.size() && !snapshot && !is_new && !any_log && !stop_out &&
            page_behind()) {
            folded = true;
            return;
        }

        // The frame's keys are fixed: written as text around its values,
        // which the writer puts straight into the chunk (at its top level
        // it adds no separator).
        std::string& frame = local.text;
        auto value = [&](auto&& write) {
            w.buffer().swap(frame);
            write(w);
            w.buffer().swap(frame);
        };
        // Most frames are a tick that changed nothing but the price: the
        // constant text between their values goes in with as few appends as it can.
        if (local.frames) frame += ',';
        if (snapshot) {
            frame += "{\"account\":"sv;
            point.drawdown = 0;
            point.max_drawdown = 0;
            value([&](auto& v) { frames::write_account(v, point); });
            frame += ",\"candle\":"sv;
        } else {
            frame += "{\"account\":null,\"candle\":"sv;
        }
        const bool candle = (is_new || folded) && forming;
        if (candle) value([&](auto& v) { frames::write_candle(v, *forming); });
        folded = false;
        const LocalAccount& acc = run.broker->view();
        if (candle) frame += ",\"history\":"sv;
        else frame += "null,\"history\":"sv;
        if (snapshot) {
            // Only what closed since the last frame that carried the list:
            // the page keeps the closed positions it has been sent.
            const auto& h = acc.history;
            if (h.size() < history_sent) history_sent = 0;
            frame += '[';
            for (std::size_t k = history_sent; k < h.size(); ++k) {
                if (k != history_sent) frame += ',';
                value([&](auto& v) { frames::write_trade(v, h[k]); });
            }
            frame += ']';
            history_sent = h.size();
        } else {
            frame += "null"sv;
        }
        // Indicator series whole only in the first frame: afterwards the
        // page has them and each frame brings the newest values.
        frame += ",\"indicatorResults\":"sv;
        if (ran) pass->append_indicators(frame, !first_frame);
        else frame += "[]"sv;
        frame += is_new ? ",\"isNewCandle\":true,\"logs\":"sv : ",\"isNewCandle\":false,\"logs\":"sv;
        if (any_log) {
            value([&](auto& v) {
                v.begin_array();
                if (ran)
                    for (const auto& l : pass->step_logs()) frames::write_sorted(v, l);
                for (const auto& n : notes)
                    frames::write_sorted(v, nlohmann::ordered_json{{"lvl", "err"}, {"msg", n}, {"source", "Tester"}, {"timestamp", t}});
                v.end_array();
            });
        } else {
            frame += "[]"sv;
        }
        // The open positions whole in the first frame and the last; in
        // between what opened, changed or closed.
        const bool whole_list = first_frame || (last_candle && i + 1 == ticks.size());
        if (!snapshot) {
            frame += ",\"openPositions\":null,\"orders\":null,\"positionChanges\":null,\"price\":"sv;
        } else {
            frame += ",\"openPositions\":"sv;
            if (whole_list) {
                value([&](auto& v) { frames::write_trades(v, acc.positions); });
                positions_sent.all(acc.positions);
            } else {
                frame += "null"sv;
            }
            frame += ",\"orders\":"sv;
            value([&](auto& v) {
                v.begin_array();
                for (const auto& o : run.broker->orders()) frames::write_order(v, o);
                v.end_array();
            });
            frame += ",\"positionChanges\":"sv;
            if (!whole_list)
                positions_sent.changes(acc.positions, frame, [&](const records::BacktestTrade& t) {
                    value([&](auto& v) { frames::write_trade(v, t); });
                });
            else
                frame += "null"sv;
            frame += ",\"price\":"sv;
        }
        records::json::append_f64(frame, price);
        frame += stop_out ? ",\"stopSimulation\":true,\"strategyResult\":"sv
                          : ",\"stopSimulation\":false,\"strategyResult\":"sv;
        if (ran && pass->has_summary()) pass->append_summary(frame, !first_frame);
        else frame += "null"sv;
        frame += ",\"timestamp\":"sv;
        records::json::append_i64(frame, t);
        frame += '}';
        ++local.frames;
        // Only the first frame carries the strategy's lines whole.
        if (first_frame && pass) pass->summaries_reduced(true);
        first_frame = false;
        if (snapshot) {
            prev = counts;
            have_prev = true;
        }
        if (local.frames >= kBatchSize) {
            lock.release();
            queued = hand_off(run, local, head, app, true, ctx.flow_pause);
            lock.acquire();
        }
        if (i == 0 && queued >= kBatchSize && !run.waiting_for_batch.load()) {
            lock.release();
            emit_simulation_batch(run, app, false);
            {
                std::lock_guard b(run.batch_mutex);
                queued = run.queued_frames();
            }
            lock.acquire();
        }
    };
    // The step of the tick as one call (outside any entry of the module).
    const auto step_whole = [&] {
        if (!(strategy_step && pass)) return end_tick(false, {});
        auto stepped = pass->step(formed(), cfg.strategy_request, t);
        if (stepped) end_tick(true, {});
        else end_tick(false, std::move(stepped.error()));
    };

    wasm::Instance* module = strategy_step && pass && cfg.strategy_request ? pass->strategy_instance() : nullptr;
    if (!module) {
        while (next_tick()) step_whole();
    } else {
        // The module's loop asks for each tick call; the ticks between (those
        // whose run starts the module over, which takes more than one call)
        // are stepped outside it, and each entry ends after a batch's worth
        // of calls so the runtime's own tasks run between entries.
        struct Entry {
            const decltype(next_tick)* to_next;
            const decltype(formed)* bar;
            const decltype(end_tick)* finish;
            StrategyPass* pass;
            const std::optional<records::BatchIndicatorRequest>* request;
            const std::int64_t* t;
            bool in_call = false;    // a tick call was named (and, once asked again, made)
            bool outside = false;    // the tick's step waits to be made outside the entry
            bool more = false;       // the entry ended with ticks left
            std::size_t calls = 0;   // tick calls in this entry
            std::exception_ptr thrown;  // by the replay inside the entry, thrown again outside

            bool next(wasm::Instance::NextCall& call) {
                if (in_call) {
                    in_call = false;
                    pass->step_called(call.memory);
                    (*finish)(true, {});
                }
                if (calls == kBatchSize) {
                    more = true;
                    return false;
                }
                while ((*to_next)()) {
                    if (auto done = pass->step_start((*bar)(), *request, *t)) {
                        if (*done) (*finish)(true, {});
                        else (*finish)(false, std::move(done->error()));
                        continue;
                    }
                    auto named = pass->step_call(call.memory);
                    if (!named) {
                        (*finish)(false, std::move(named.error()));
                        continue;
                    }
                    if (!*named) {
                        outside = true;
                        return false;
                    }
                    call.func = (*named)->func;
                    call.args = (*named)->args;
                    in_call = true;
                    ++calls;
                    return true;
                }
                return false;
            }
        } entry{&next_tick, &formed, &end_tick, pass, &cfg.strategy_request, &t};
        const wasm::Instance::Next next = [](void* context, wasm::Instance::NextCall& call) {
            auto& e = *static_cast<Entry*>(context);
            try {
                return e.next(call);
            } catch (...) {
                e.thrown = std::current_exception();
                return false;
            }
        };
        for (;;) {
            entry.outside = entry.more = false;
            entry.calls = 0;
            auto made = module->call_each(next, &entry);
            if (entry.thrown) std::rethrow_exception(entry.thrown);
            if (!made && entry.in_call) {
                // The tick call named last failed; the replay goes on after it.
                entry.in_call = false;
                end_tick(false, pass->step_failed(made.error()));
                continue;
            }
            if (!made) {
                // Stopped before any call was named (the stop flag was up as
                // the entry began): the rest a call at a time.
                while (next_tick()) step_whole();
                break;
            }
            if (entry.outside) {
                auto stepped = pass->step_run();
                if (stepped) end_tick(true, {});
                else end_tick(false, std::move(stepped.error()));
                continue;
            }
            if (!entry.more) break;
        }
    }
    lock.release();
    if (day != std::numeric_limits<std::int64_t>::min()) {
        out.equity.push_back(last_point);
        drawdowns.close_day(last_point.timestamp, last_point.equity);
    }
    out.drawdowns = drawdowns.periods();
    include_worst_drawdown(out.drawdowns, worst, worst_recovered);
    drain(run, local, head, app, ctx.flow_pause);
    return out;
}

}  // namespace zz::tester
