/*
 * Carries one back-test from its configuration to a JSON report, working on the caller's thread.
 * run_backtest checks the configuration, registers the run under its id and calls run_simulation,
 * which loads one-minute history, splits it into warm-up and replayed candles, shows the strategy
 * the warm-up and hands the rest to playback. The BacktestRun is shared with the commands that
 * stop or inspect it, so its clock and price are used here under its mutex, while the stop request
 * is an atomic flag. After playback the open positions are closed first and the report written
 * second, since its profit is read from the final equity.
 */
#include "tester/engine.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <thread>
#include <uuid/uuid.h>

#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "records/json/core.hpp"
#include "tester/engine_internal.hpp"
#include "tester/frames.hpp"
#include "time_utils/time_helpers.hpp"
#include "base/log.hpp"

namespace zz::tester {

namespace {

using Clock = std::chrono::steady_clock;
// Times are in milliseconds: 600,000,000 of them are 10,000 minutes, so a span holds as many
// one-minute candles as kChunkCount asks for. If the two drift apart, a page cut by the count is
// still resumed from its last candle, at the cost of more fetches.
constexpr std::int64_t kChunkSpan = 600'000'000;
constexpr std::uint32_t kChunkCount = 10'000;
constexpr int kChunkAttempts = 3;
// The noise of the synthetic ticks is fixed by the run's configuration, so a
// run repeats exactly; this is the base every seed starts from.
constexpr std::uint64_t kTickSeed = 0x5EED'7E57'0000'0001ull;

void err_line(const std::string& text) { base::log::err(text); }

// Whether a run asks for a commission, slippage or position-sizing model:
// the window asks for none ("None", and the strategy's own volumes).
bool asks_for_models(const records::BacktestConfig& c) {
    // get_if answers null when another sizing model is held, and the last test below then counts
    // the run as asking for one. Only a Custom sizing with the value "strategy" counts as none.
    const auto* sizing = std::get_if<records::position_sizing::Custom>(&c.position_sizing);
    return !std::holds_alternative<records::commission_model::None>(c.commission_model) ||
           !std::holds_alternative<records::slippage_model::None>(c.slippage_model) ||
           !(sizing && sizing->value == "strategy");
}

std::string new_run_id() {
    uuid_t u;
    uuid_generate_random(u);
    // A UUID's text is 36 characters, and uuid_unparse_lower adds a terminating zero: 37 in all.
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

std::string upper(std::string_view s) {
    std::string out(s);
    // toupper is undefined for negative values, which a plain char may hold for bytes above 127,
    // hence the cast to unsigned char first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Only the symbol and the two times enter the seed. Two strategies, or two timeframes, tried over
// the same period of one symbol therefore start from the same seed and can be compared tick for
// tick. Adding a field here changes the synthetic ticks of existing configurations.
std::uint64_t seed_of(const records::BacktestConfig& c) {
    std::uint64_t h = kTickSeed;
    // Each step folds the running hash into itself, so the order of the calls matters: swapping
    // the start and end times gives another seed. The unsigned arithmetic wraps by definition, so
    // the result is the same on each platform.
    auto mix = [&h](std::uint64_t v) {
        h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    };
    for (unsigned char ch : c.symbol) mix(ch);
    mix(static_cast<std::uint64_t>(c.start_time));
    mix(static_cast<std::uint64_t>(c.end_time));
    return h;
}

// Does nothing without an interface to tell, so callers need no test of their own. The outcome of
// the emit is dropped on purpose: a progress message that is not delivered does not end the run.
void emit_progress(const AppHandle& app, const std::string& id, std::string_view message, double progress) {
    if (!app) return;
    records::json::JsonWriter w;
    w.begin_object();
    w.key("backtest_id"); w.string_value(id);
    w.key("message"); w.string_value(message);
    w.key("progress"); w.f64_value(progress);
    w.end_object();
    (void)emit_safely(app, "backtest_loading_progress", w.take());
}

// Describes the symbol from the instrument when one was found, and otherwise from defaults of a
// five-digit currency pair, adjusted by pieces of the symbol's name. The tick value and the margin
// are filled in only from an instrument.
records::SymbolMetadata symbol_metadata(const records::BacktestConfig& cfg,
                                        const std::optional<trademanager::InstrumentSpec>& ins) {
    records::SymbolMetadata m;
    m.symbol = cfg.symbol;
    m.point = m.tick_size = 0.00001;
    m.contract_size = 100'000;
    m.volume_min = 0.01;
    m.volume_max = 1'000'000;
    m.volume_step = 0.01;
    m.digits = 5;
    if (ins) {
        m.digits = ins->digits;
        // Point and tick size both follow from the digits: 3 digits give 0.001.
        m.point = m.tick_size = std::pow(10.0, -ins->digits);
        m.tick_value = ins->tick_value;
        m.contract_size = ins->contract_size;
        m.volume_min = ins->volume_min;
        m.volume_max = ins->volume_max;
        m.volume_step = ins->volume_step;
        m.margin_initial = ins->margin_initial;
        m.base_asset = ins->base_asset;
        m.quote_asset = ins->quote_asset;
        return m;
    }
    const std::string u = upper(cfg.symbol);
    auto has = [&u](std::string_view p) { return u.find(p) != std::string::npos; };
    // The first match wins, so the order of the tests is a rule: BTCJPY is sized as a coin with a
    // contract of 1 and 2 digits, and XAUJPY as gold with a contract of 100, before the JPY test
    // is reached. The match is on any part of the name, so prefixes and suffixes do not matter.
    if (has("BTC") || has("ETH") || has("SOL")) {
        m.contract_size = 1;
        m.quote_asset = "USDT";
        m.digits = 2;
        m.point = m.tick_size = 0.01;
    } else if (has("XAU") || has("GOLD")) {
        m.contract_size = 100;
        m.digits = 2;
        m.point = m.tick_size = 0.01;
    } else if (has("JPY")) {
        m.digits = 3;
        m.point = m.tick_size = 0.001;
    }
    return m;
}

// What a load brought back. A span that was answered without candles is counted in neither number,
// so weekends and gaps do not lower the completeness worked out from them.
struct Loaded {
    std::vector<Candle> candles;
    std::uint32_t chunks_ok = 0;
    std::uint32_t chunks_missing = 0;
};

// Walks from warm_start to end in spans of kChunkSpan, moving on from the last candle received
// rather than from the end of the span, so a short page leaves no hole. A span that still fails
// after its attempts is logged, counted as missing and stepped over, not treated as the end of the
// load. The list returned may be out of order and hold repeated times; run_simulation puts that
// right.
Loaded load_history(HistorySource& source, const std::string& id, std::int64_t warm_start, std::int64_t end,
                    const AppHandle& app, const TesterContext& ctx) {
    Loaded out;
    const std::int64_t span = end - warm_start;
    // Room for a candle a minute (and one either side, the source's margin),
    // so the list is not grown (and copied) as it fills.
    if (span > 0) out.candles.reserve(static_cast<std::size_t>(std::min<std::int64_t>(span / 60'000 + 3, 1 << 22)));
    // While the list is in rising order, a candle of a time it holds already
    // (the pages overlap by their margins) is left out as it comes: the sort
    // after the load keeps the first of each time anyway, and the copies
    // would outgrow the room made for the period.
    bool rising = true;
    std::int64_t cursor = warm_start;
    do {
        const std::int64_t to = std::min(end, cursor + kChunkSpan);
        std::expected<std::optional<std::vector<Candle>>, std::string> answer;
        // The first answer that is not an error ends the attempts, even when it holds no candles:
        // an empty span is an answer, and asking again would only cost the pause.
        for (int attempt = 0; attempt < kChunkAttempts; ++attempt) {
            answer = source.fetch(cursor, to, kChunkCount);
            if (answer) break;
            std::this_thread::sleep_for(ctx.retry_pause);
        }
        if (!answer) {
            // Reported, and counted against the run's data completeness.
            ++out.chunks_missing;
            const auto text = fmt::format("History from {} to {} could not be loaded: {}",
                                          time_utils::format_utc_timestamp(cursor), time_utils::format_utc_timestamp(to),
                                          answer.error());
            err_line("⚠️ [BacktestEngine] " + text);
            emit_run_log(app, id, text, "err");
            cursor += kChunkSpan;
            continue;
        }
        if (!*answer) {
            cursor += kChunkSpan;
            continue;
        }
        auto& list = **answer;
        if (list.empty()) {
            // A span the cache and the source both lack: later ones may hold candles.
            cursor += kChunkSpan;
            continue;
        }
        ++out.chunks_ok;
        const std::int64_t last = list.back().time;
        const auto earlier = [](const Candle& c, std::int64_t t) { return c.time < t; };
        for (const Candle& c : list) {
            auto& all = out.candles;
            if (rising && !all.empty() && c.time <= all.back().time) {
                const auto at = std::lower_bound(all.begin(), all.end(), c.time, earlier);
                if (at != all.end() && at->time == c.time) continue;
                // An unseen time below the last one breaks the order that lower_bound needs. From
                // here on each candle is appended unchecked, repeats included, and the sort and
                // unique in run_simulation drop them.
                rising = false;
            }
            all.push_back(c);
        }
        double progress = 5;
        if (span > 0) {
            // Loading fills the bar from 5 to 90. Halfway through the period the share is 42.5 and
            // the figure shown 47.5. The cap is needed because a page may end with a candle past
            // the end of the period.
            const double share = std::min(85.0 * static_cast<double>(last - warm_start) / static_cast<double>(span), 85.0);
            progress = std::round((share + 5.0) * 10.0) / 10.0;
        }
        emit_progress(app, id, "Loading history...", progress);
        const std::int64_t next = last + 60'000;
        // The cursor must rise on each pass or the loop would not end. With the cursor at
        // 1,200,000 and a page whose last candle is at 1,080,000, from the margin before it, next
        // is 1,140,000 and lies behind, so the whole span is stepped over instead.
        cursor = next > cursor ? next : cursor + kChunkSpan;
    } while (cursor < end);
    return out;
}

// Undefined figures are 0, and a zero is written without its sign.
double finite_or_zero(double v) { return std::isfinite(v) && v != 0 ? v : 0.0; }

// Historical value at risk and expected shortfall of the daily returns.
void tail_risk(std::vector<double> returns, RunStatistics& s) {
    // A day without a number has no place in an order.
    std::erase_if(returns, [](double r) { return !std::isfinite(r); });
    if (returns.empty()) return;
    std::sort(returns.begin(), returns.end());
    // With 252 returns this gives 271 / 20 = 13: the thirteenth lowest day is the value at risk
    // and the mean of the thirteen lowest is the shortfall.
    const std::size_t k = (returns.size() + 19) / 20;  // ceil(5%), at least 1
    double tail = 0;
    for (std::size_t i = 0; i < k; ++i) tail += returns[i];
    // The sign is turned so that a loss reads as a positive percentage: a return of -0.02 is
    // written as 2. When even the k-th lowest day made money the figure is negative.
    s.var95 = finite_or_zero(-returns[k - 1] * 100.0);
    s.cvar95 = finite_or_zero(-tail / static_cast<double>(k) * 100.0);
}

struct DayPair {
    double strategy, benchmark;
};

// The strategy's and the benchmark's return of each day; a day where either
// starts from zero has no return and is left out of both.
std::vector<DayPair> benchmark_pairs(double initial, const std::vector<records::EquityPoint>& equity,
                                     const Benchmark& bench) {
    // Needs one benchmark price for each equity point, because both lists are read with the same
    // index; compute_statistics compares their sizes before calling. The first day is measured
    // from the initial balance and from the benchmark's start price.
    std::vector<DayPair> out;
    out.reserve(equity.size());
    double prev_s = initial, prev_b = bench.start;
    for (std::size_t i = 0; i < equity.size(); ++i) {
        const double e = equity[i].equity, b = bench.prices[i];
        if (prev_s != 0 && prev_b != 0) out.push_back({e / prev_s - 1.0, b / prev_b - 1.0});
        // The previous values move on even when the day was left out, so the next return covers
        // one day and not two.
        prev_s = e;
        prev_b = b;
    }
    return out;
}

// Compares the strategy with the benchmark day by day and scales to a year of 252 trading days.
// Take strategy days of 1% and -1% against benchmark days of 2% and -2%: the covariance sum is
// 0.0004 and the benchmark's 0.0008, so beta is 0.5, alpha 0, and both captures are 50.
void relative_to(const std::vector<DayPair>& days, RunStatistics& s) {
    const std::size_t n = days.size();
    // The deviation below divides by n - 1, so a single day would divide by zero. The figures then
    // keep their initial values.
    if (n < 2) return;
    const double dn = static_cast<double>(n);
    double ms = 0, mb = 0;
    for (const auto& d : days) {
        ms += d.strategy;
        mb += d.benchmark;
    }
    ms /= dn;
    mb /= dn;
    // The mean daily excess over the benchmark. Taking it off each day's difference leaves only
    // the scatter, which is what the tracking error measures.
    const double me = ms - mb;
    double cov = 0, var_b = 0, var_e = 0;
    double up_s = 0, up_b = 0, down_s = 0, down_b = 0;
    for (const auto& d : days) {
        cov += (d.strategy - ms) * (d.benchmark - mb);
        var_b += (d.benchmark - mb) * (d.benchmark - mb);
        const double e = d.strategy - d.benchmark - me;
        var_e += e * e;
        if (d.benchmark > 0) {
            up_s += d.strategy;
            up_b += d.benchmark;
        } else if (d.benchmark < 0) {
            down_s += d.strategy;
            down_b += d.benchmark;
        }
    }
    // The counts cancel in the ratios: sums are enough.
    if (var_b > 0) {
        s.beta = finite_or_zero(cov / var_b);
        // Uses the beta just stored, so the order of these two lines matters. No risk-free rate is
        // taken off, and the daily figure is multiplied by 252 rather than compounded.
        s.alpha = finite_or_zero((ms - s.beta * mb) * 252.0 * 100.0);
    }
    const double sd_e = std::sqrt(var_e / (dn - 1.0));
    s.tracking_error = finite_or_zero(sd_e * std::sqrt(252.0) * 100.0);
    if (sd_e > 0) s.information_ratio = finite_or_zero(me / sd_e * std::sqrt(252.0));
    if (up_b != 0) s.upside_capture = finite_or_zero(up_s / up_b * 100.0);
    if (down_b != 0) s.downside_capture = finite_or_zero(down_s / down_b * 100.0);
}

struct SimulationFailure {
    BacktestError error;
};

// Positions still open when the replay ends leave at the last tick's price
// (a long at the bid, a short at the ask) and moment, so that the trade list,
// the net profit and the total return tell the same story.
void close_open_positions(BacktestRun& run) {
    // The count is carried out of the locked block so that the message is written after the mutex
    // is released. run_simulation calls this once playback has returned and before write_result
    // reads the account.
    std::size_t closed;
    {
        std::unique_lock lock(run.mutex);
        closed = run.broker->close_all_positions(run.config.symbol, run.current_time, run.current_price, run.spread);
    }
    if (closed == 0) return;
    // Standard error only: the interface's stream has already completed.
    err_line(fmt::format("📝 [BacktestEngine] {} position(s) still open at the end of the run closed at the last price",
                         closed));
}

// The symbol's price at each equity point: the last tick's own price for the
// point of the last tick, else the close of the one-minute candle the point
// falls in (a day's point is the last tick of its last candle).
Benchmark buy_and_hold(const BacktestRun& run, const std::vector<Candle>& sim,
                       const std::vector<records::EquityPoint>& equity) {
    // Answers one price for each equity point, in the same order, which is what lets
    // compute_statistics pair them. Without replayed candles it stays empty.
    Benchmark b;
    if (sim.empty()) return b;
    b.start = sim.front().open;
    std::int64_t last_time;
    double last_price;
    {
        std::shared_lock lock(run.mutex);
        last_time = run.current_time;
        last_price = run.current_price;
    }
    b.prices.reserve(equity.size());
    for (const auto& p : equity) {
        if (p.timestamp == last_time) {
            b.prices.push_back(last_price);
            continue;
        }
        // Finds the first candle that opens after the point; the one before it holds the point.
        // With candles at 60,000 and 120,000, a point at 119,999 takes the close of the first. A
        // point before the first candle takes the start price. The search needs sim in time order.
        auto it = std::upper_bound(sim.begin(), sim.end(), p.timestamp,
                                   [](std::int64_t t, const Candle& c) { return t < c.time; });
        b.prices.push_back(it == sim.begin() ? b.start : std::prev(it)->close);
    }
    return b;
}

// A zero is answered without its sign, whichever record wrote it.
void unsign_zeros(std::string& text) {
    // Goes through the finished JSON character by character, keeping track of whether it is inside
    // a string, so that a message or a name containing -0.0 is left as it is.
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            // The character after a backslash is copied together with it, so an escaped quote does
            // not look like the end of the string.
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        // The number must end right after -0.0, at a comma, a closing bracket or the end of the
        // text. So -0.05 keeps its sign, as the character after the match is a 5.
        if (c == '-' && text.compare(i, 4, "-0.0") == 0 && (i + 4 == text.size() || std::strchr(",]}", text[i + 4]))) {
            out += "0.0";
            // Three characters are skipped here and the loop's own step takes the fourth.
            i += 3;
            continue;
        }
        out += c;
    }
    text = std::move(out);
}

// Gathers the account, the statistics and the playback's records into one JSON object. It expects
// close_open_positions to have run, so that the equity holds no open profit and the history
// includes the trades closed at the end.
std::string write_result(const BacktestRun& run, Clock::time_point started, const std::vector<Candle>& sim,
                         const PlaybackOutcome& played, double completeness) {
    const auto end_time = std::chrono::system_clock::now();
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    // The candles the replay reached, the last of them perhaps in part (a
    // cancel, a stop-out): those up to the last tick's time.
    std::uint64_t candles_processed = 0;
    if (played.ticks) {
        std::shared_lock lock(run.mutex);
        const std::int64_t last = run.current_time;
        // Counts candles that open at or before the last tick. With candles at 0, 60,000 and
        // 120,000 and a last tick at 75,000 the count is 2, the second being only partly replayed.
        candles_processed = static_cast<std::uint64_t>(
            std::partition_point(sim.begin(), sim.end(), [&](const Candle& c) { return c.time <= last; }) - sim.begin());
    }
    const auto account = run.broker->account();
    const auto& trades = account.history;
    auto stats = compute_statistics(trades, run.config.initial_balance, played.equity, played.max_drawdown,
                                    buy_and_hold(run, sim, played.equity));
    const Excursion excursion = run.broker->excursion();

    // Without equity points the period has no length, and run_returns then works out no annual
    // figure.
    const std::int64_t last_tick = played.equity.empty() ? played.first_tick : played.equity.back().timestamp;
    const auto returns =
        run_returns(run.config.initial_balance, account.equity, played.first_tick, last_tick, played.max_drawdown);
    // Replaces the total that compute_statistics summed from closed trades with the one taken from
    // the final equity, so that it agrees with netProfit below.
    stats.total_return = returns.total;
    stats.annualized_return = returns.annualized;
    stats.calmar_ratio = returns.calmar;
    const records::MonthlyReturns months = monthly_returns(run.config.initial_balance, played.equity, account.equity);
    const std::vector<records::DrawdownPeriod>& periods = played.drawdowns;

    records::json::JsonWriter w;
    w.begin_object();
    records::write_backtest_config_field(w, run.config);
    w.key("startTime"); w.string_value(rfc3339(run.started));
    w.key("endTime"); w.string_value(rfc3339(end_time));
    w.key("executionTimeMs"); w.u64_value(elapsed);
    // The money the run made: its final equity, every position closed, less the balance it started with.
    w.key("netProfit"); w.f64_value(account.equity - run.config.initial_balance);
    const std::pair<const char*, double> floats1[] = {
        {"totalReturn", stats.total_return}, {"annualizedReturn", stats.annualized_return},
        {"maxDrawdown", stats.max_drawdown}, {"sharpeRatio", stats.sharpe_ratio},
        {"sortinoRatio", stats.sortino_ratio}, {"calmarRatio", stats.calmar_ratio},
        {"profitFactor", stats.profit_factor}, {"winRate", stats.win_rate},
        {"averageWin", stats.average_win}, {"averageLoss", stats.average_loss},
        {"largestWin", stats.largest_win}, {"largestLoss", stats.largest_loss}};
    for (auto [k, v] : floats1) {
        w.key(k);
        w.f64_value(v);
    }
    const std::pair<const char*, std::uint32_t> counts[] = {
        {"totalTrades", stats.total_trades}, {"winningTrades", stats.winning_trades},
        {"losingTrades", stats.losing_trades}, {"consecutiveWins", stats.consecutive_wins},
        {"consecutiveLosses", stats.consecutive_losses}};
    for (auto [k, v] : counts) {
        w.key(k);
        w.u64_value(v);
    }
    // executionScore is a fixed 100 and not measured from the run. dataCompleteness is the share
    // of history pages that arrived, worked out in run_simulation.
    const std::pair<const char*, double> floats2[] = {
        {"averageTradeDuration", stats.average_trade_duration}, {"var95", stats.var95}, {"cvar95", stats.cvar95},
        {"maximumAdverseExcursion", excursion.adverse}, {"maximumFavorableExcursion", excursion.favorable},
        {"alpha", stats.alpha}, {"beta", stats.beta}, {"informationRatio", stats.information_ratio},
        {"trackingError", stats.tracking_error}, {"downsideDeviation", stats.downside_deviation},
        {"upsideCapture", stats.upside_capture}, {"downsideCapture", stats.downside_capture},
        {"averageSlippage", stats.average_slippage},
        {"totalCommission", stats.total_commission}, {"executionScore", 100}, {"dataCompleteness", completeness}};
    for (auto [k, v] : floats2) {
        w.key(k);
        w.f64_value(v);
    }
    w.key("tickCount"); w.u64_value(played.ticks);
    w.key("candlesProcessed"); w.u64_value(candles_processed);
    records::write_trades_field(w, trades);
    records::write_equity_curve_field(w, played.equity);
    records::write_monthly_returns_field(w, months);
    records::write_drawdown_periods_field(w, periods);
    // A run ended by a cancel answers what it replayed, and says so.
    w.key("cancelled"); w.bool_value(run.stop_requested.load());
    w.end_object();
    std::string text = w.take();
    unsign_zeros(text);
    return text;
}

// Each return below comes after a call to finish, and once the pass is in the store, after a purge
// of it as well. A new early exit has to keep both. Taking the run out of the registry is left to
// run_backtest, which does so whatever the result.
std::expected<std::string, BacktestError> run_simulation(const std::shared_ptr<BacktestRun>& run,
                                                         const TesterContext& ctx) {
    const auto started = Clock::now();
    const auto& cfg = run->config;
    const std::string& id = run->id;
    // check_config has already refused a timeframe without a length, so the fallback of 1 does not
    // come into play for runs started by run_backtest. The value also sizes the warm-up: for
    // five-minute bars, 5 times 30,000,000 ms is 2,500 one-minute candles.
    const std::uint32_t minutes = executor::timeframe_to_minutes(cfg.timeframe).value_or(1);
    const std::string key = fmt::format("rust_lazy_loader_{}_1m", cfg.symbol);
    // Warm-up: 500 bars of one-minute candles before the start; a month's
    // stays at a week's span (some 115 months), as 500 months of minutes
    // would not fit in memory.
    const std::int64_t warm_start =
        cfg.start_time - static_cast<std::int64_t>(std::min<std::uint32_t>(minutes, 10'080)) * 30'000'000;
    const AppHandle app = ctx.app ? ctx.app() : nullptr;

    auto finish = [&] {
        std::unique_lock lock(run->mutex);
        run->running.store(false);
    };

    // The factory is optional, and a missing one is reported like a missing source: the run fails
    // with DataNotAvailable before anything is loaded.
    std::shared_ptr<HistorySource> source = ctx.history ? ctx.history(key) : nullptr;
    if (!source) {
        finish();
        return std::unexpected(BacktestError{BacktestError::Kind::DataNotAvailable,
                                             fmt::format("LazyLoader instance '{}' not found.", key)});
    }
    emit_progress(app, id, "Synchronizing historical database...", 5);
    Loaded loaded = load_history(*source, id, warm_start, cfg.end_time, app, ctx);
    if (loaded.candles.empty()) {
        finish();
        return std::unexpected(
            BacktestError{BacktestError::Kind::DataNotAvailable, "No data found for the requested range."});
    }
    auto& all = loaded.candles;
    const auto earlier = [](const Candle& a, const Candle& b) { return a.time < b.time; };
    // Pages come in order: the sort (and the half a list it takes beside it) only when they did not.
    if (!std::is_sorted(all.begin(), all.end(), earlier)) std::stable_sort(all.begin(), all.end(), earlier);
    // unique only drops neighbours, so it has to follow the sort. It keeps the first candle of
    // each time, and since the sort is stable, that is the one that arrived first. At least one
    // candle remains, which the front and back below rely on.
    all.erase(std::unique(all.begin(), all.end(), [](const Candle& a, const Candle& b) { return a.time == b.time; }),
              all.end());
    err_line(fmt::format("📊 [BacktestEngine] Loaded {} M1 candles. Range: {} to {}", all.size(),
                         time_utils::format_utc_timestamp(all.front().time),
                         time_utils::format_utc_timestamp(all.back().time)));
    err_line(fmt::format("🎯 [BacktestEngine] Target Start Time: {}", time_utils::format_utc_timestamp(cfg.start_time)));
    // Candles before start_time are warm-up, and those from start_time up to and including
    // end_time are replayed. A candle exactly at start_time is therefore traded on, not warmed up
    // with.
    const auto split = std::partition_point(all.begin(), all.end(), [&](const Candle& c) { return c.time < cfg.start_time; });
    // The source may answer a candle past the end (its margin): the replay stops at the end.
    const auto past = std::partition_point(split, all.end(), [&](const Candle& c) { return c.time <= cfg.end_time; });
    // The period's candles are held once: the replayed ones stay where they
    // were loaded.
    std::vector<Candle> warm(all.begin(), split);
    // Kept as a number because the next erase may invalidate split: when the period holds no
    // candle, split and past are the same position. Cutting the tail first leaves this offset
    // correct and gives the second erase fewer candles to move.
    const auto head = split - all.begin();
    all.erase(past, all.end());
    all.erase(all.begin(), all.begin() + head);
    std::vector<Candle> sim = std::move(all);
    err_line(fmt::format("✅ [BacktestEngine] Data Partitioned. Warm-up: {}, Simulation: {}", warm.size(), sim.size()));
    // Bars of the run's timeframe, used for the initial chart and to decide whether there is a
    // warm-up at all. The pass itself is seeded with the one-minute candles.
    const auto warm_bars = executor::aggregate_candles(warm, minutes);
    if (!warm.empty()) {
        // Gives the run a time and a price before its first tick. Commands on other threads can
        // reach the run by now, hence the exclusive lock.
        std::unique_lock lock(run->mutex);
        run->current_time = warm.back().time;
        run->current_price = warm.back().close;
    }

    // The cost and sizing models are carried but not applied: a run that asks
    // for one is told so once, so its result is not read as a costed one.
    if (asks_for_models(cfg)) {
        const auto note = std::string(
            "Commission, slippage and position-sizing models are recorded with this run but not applied: results carry "
            "no trading costs.");
        err_line("⚠️ [BacktestEngine] " + note);
        emit_run_log(app, id, note, "warn");
    }

    if (ctx.unregister_instance) {
        if (cfg.strategy_request) ctx.unregister_instance(cfg.symbol, cfg.timeframe, cfg.strategy_request->instance_id);
        for (const auto& ind : cfg.indicators) ctx.unregister_instance(cfg.symbol, cfg.timeframe, ind.instance_id);
    }
    // The pass is handed the run's own stop_calls, the flag that cancel_backtest raises, so a
    // cancel can reach it without going through this thread.
    auto pass =
        std::make_shared<StrategyPass>(id, cfg.symbol, cfg.timeframe, ctx.strategy_loader, ctx.symbols, run->stop_calls,
                                     ctx.call_deadline);
    pass->seed(warm);
    pass->keep_series(!cfg.indicators.empty());
    // From here on the store knows the pass, so each way out has to purge it.
    strategy_pass_store().put(id, pass);

    // Stays empty when there is no warm-up or nothing to run on it; the initial data then carries
    // an empty indicator list and a null strategy.
    PassOutput warm_out;
    const bool strategy_step = cfg.strategy_request.has_value() || !cfg.indicators.empty();
    if (!warm_bars.empty() && strategy_step) {
        // No trade slot yet: trade calls of the warm-up place nothing. Its
        // clock is the last warm-up candle's.
        pass->set_market(std::make_shared<WarmUpMarket>(warm.back().time));
        auto r = pass->run(std::nullopt, cfg.strategy_request, cfg.indicators, warm.back().time);
        // Taken away before the result is looked at, so that a failed warm-up does not leave its
        // clock in the pass either.
        pass->set_market(nullptr);
        if (!r) {
            finish();
            strategy_pass_store().purge(id, pass.get());
            return std::unexpected(
                BacktestError{BacktestError::Kind::StrategyError, fmt::format("Failed to prepare simulation: {}", r.error())});
        }
        warm_out = std::move(*r);
        // The warm-up's script output (its prints, its refused orders) is
        // not part of the initial data: the run's log tells it, each line
        // marked as the warm-up's, so a strategy that acted there is not
        // left wondering why the replay did not.
        for (const auto& l : warm_out.logs) {
            const std::string msg = fmt::format("Warm-up: {}", l.value("msg", std::string()));
            err_line("📝 [BacktestEngine] " + msg);
            emit_run_log(app, id, msg, l.value("lvl", std::string("info")));
        }
    }
    if (warm_bars.empty() && cfg.strategy_request && !sim.empty()) {
        // Without a warm-up nothing has opened the strategy yet: a module
        // that cannot be opened would leave a run that trades nothing and says
        // nothing.
        if (auto opened = pass->open(*cfg.strategy_request); !opened) {
            finish();
            strategy_pass_store().purge(id, pass.get());
            return std::unexpected(BacktestError{BacktestError::Kind::InvalidConfig,
                                                 fmt::format("The strategy cannot be started: {}", opened.error())});
        }
    }
    // Sent after the warm-up, whose bars and indicator values it carries, and before playback
    // starts, so the interface has its starting chart before the replay moves on.
    if (app) {
        records::json::JsonWriter w;
        w.begin_object();
        w.key("backtest_id"); w.string_value(id);
        w.key("candles");
        w.begin_array();
        for (const auto& c : warm_bars) frames::write_candle(w, c);
        w.end_array();
        w.key("indicators");
        w.begin_array();
        for (const auto& ind : warm_out.indicators) w.json_value(ind);
        w.end_array();
        w.key("strategy");
        if (warm_out.strategy) frames::write_sorted(w, *warm_out.strategy);
        else w.null_value();
        w.key("symbol"); w.string_value(cfg.symbol);
        w.end_object();
        (void)emit_safely(app, "backtest_initial_data", w.take());
    }
    emit_progress(app, id, "Simulation ready. Starting playback...", 100);

    PlaybackOutcome played;
    if (!sim.empty()) {
        // For run a1 and strategy instance s7 the account is named tester_a1_s7. Without a
        // strategy the last part is empty and the name ends in an underscore.
        std::string account = fmt::format("tester_{}_{}", id,
                                          cfg.strategy_request ? cfg.strategy_request->instance_id : std::string());
        auto trade = std::make_shared<RunTrade>(run, std::move(account));
        pass->set_trade(trade);
        pass->set_market(std::make_shared<RunMarket>(run));
        played = playback(sim, run, minutes, pass.get(), trade.get(), app, ctx, seed_of(cfg));
        // Both slots are emptied once playback returns, so the pass no longer has a trade or
        // market object when the leftover positions are closed below.
        pass->set_trade(nullptr);
        pass->set_market(nullptr);
    } else {
        // A period without a candle (a weekend, a holiday) ends as a run
        // with nothing replayed, and says so.
        emit_run_log(app, id,
                     fmt::format("The period from {} to {} holds no candles (a weekend or a market holiday?): nothing "
                                 "was replayed.",
                                 time_utils::format_utc_timestamp(cfg.start_time),
                                 time_utils::format_utc_timestamp(cfg.end_time)),
                     "warn");
        (void)emit_safely(app, "backtest_simulation_complete", nlohmann::ordered_json{{"backtest_id", id}}.dump());
    }
    const std::uint32_t chunks = loaded.chunks_ok + loaded.chunks_missing;
    // Nine pages loaded and one missing give 90. An empty load has already returned above, so at
    // least one page is counted here.
    const double completeness = chunks ? 100.0 * loaded.chunks_ok / chunks : 100.0;
    finish();
    // Has to come before write_result, which takes the net profit and the trade list from the
    // broker. It locks the run's mutex itself, so it is called with no lock held.
    close_open_positions(*run);
    strategy_pass_store().purge(id, pass.get());
    // A strategy that could not go on, or never once ran, leaves no result
    // worth reading as one: the run fails with the reason (a cancel answers
    // what it replayed, as ever).
    if (!run->stop_requested.load()) {
        if (!played.halted.empty())
            return std::unexpected(BacktestError{BacktestError::Kind::StrategyError, played.halted});
        // Fails the run only when no step ever succeeded: one good step among a thousand failures
        // still gives a report.
        if (played.failed_steps && !played.strategy_steps)
            return std::unexpected(BacktestError{
                BacktestError::Kind::StrategyError,
                fmt::format("The strategy failed on every one of the {} ticks replayed; the first failure: {}",
                            played.failed_steps, played.first_failure)});
        // The same rule for the indicators, counted apart, so a run whose strategy worked still
        // fails when its indicators never did.
        if (played.indicator_failed_steps && !played.indicator_steps)
            return std::unexpected(BacktestError{
                BacktestError::Kind::StrategyError,
                fmt::format("The indicators failed on every one of the {} ticks replayed; the first failure: {}",
                            played.indicator_failed_steps, played.first_indicator_failure)});
    }
    return write_result(*run, started, sim, played, completeness);
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder. At -1.5
    // seconds the parts are -1 and -500,000,000 ns; they become -2 and 500,000,000, which is
    // written as 1969-12-31T23:59:58.500Z.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    auto d = time_utils::utc_date_time(secs * 1000);
    // A time that has no calendar date is answered as an empty text, so callers may get no
    // timestamp at all.
    if (!d) return "";
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d->year, d->month, d->day, d->hour, d->minute, d->second);
    if (frac != 0) {
        // Writes the shortest of 3, 6 or 9 digits that loses nothing: 250,000,000 ns becomes .250
        // and 1,500,000 ns becomes .001500. A whole second has no fraction.
        if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
        else out += fmt::format(".{:09}", frac);
    }
    return out + "Z";
}

nlohmann::json BacktestError::to_json() const {
    // Indexed by the number of the error's kind, so the names must stand in the order of
    // BacktestError::Kind. A kind added there without a name here would read past the end of the
    // array.
    static constexpr const char* kNames[] = {"InvalidConfig", "DataNotAvailable", "InsufficientMemory", "StrategyError",
                                             "ExecutionError"};
    return nlohmann::json{{kNames[static_cast<int>(kind)], text}};
}

// Trade figures come from the closed trades, daily figures from the equity points, and relative
// ones from the benchmark. Profits of 10, -5, 0 and 20 give four trades, a win rate of 50, an
// average win of 15, an average loss of -5 and a profit factor of 30 / 5 = 6.
RunStatistics compute_statistics(const std::vector<records::BacktestTrade>& closed, double initial,
                                 const std::vector<records::EquityPoint>& equity, double max_dd,
                                 const Benchmark& bench) {
    RunStatistics s;
    s.max_drawdown = max_dd;
    double gross_win = 0, gross_loss = 0, duration = 0, net = 0;
    std::uint32_t wins_run = 0, losses_run = 0;
    for (const auto& t : closed) {
        ++s.total_trades;
        net += t.pnl;
        duration += static_cast<double>(t.duration_ms);
        s.total_commission += t.commission;
        // Holds the sum while the loop runs and is divided by the number of trades afterwards.
        s.average_slippage += t.slippage;
        if (t.pnl > 0) {
            ++s.winning_trades;
            gross_win += t.pnl;
            s.largest_win = std::max(s.largest_win, t.pnl);
            losses_run = 0;
            s.consecutive_wins = std::max(s.consecutive_wins, ++wins_run);
        } else if (t.pnl < 0) {
            ++s.losing_trades;
            gross_loss += t.pnl;
            s.largest_loss = std::min(s.largest_loss, t.pnl);
            wins_run = 0;
            s.consecutive_losses = std::max(s.consecutive_losses, ++losses_run);
        } else {
            // A trade that ends at exactly zero is neither won nor lost. It ends both streaks and
            // still counts in the total, so it lowers the win rate.
            wins_run = losses_run = 0;
        }
    }
    if (s.total_trades) {
        s.win_rate = 100.0 * s.winning_trades / s.total_trades;
        s.average_trade_duration = duration / s.total_trades;
        s.average_slippage /= s.total_trades;
    }
    if (s.winning_trades) s.average_win = gross_win / s.winning_trades;
    if (s.losing_trades) s.average_loss = gross_loss / s.losing_trades;
    // No losing trade: the factor is unbounded, written as null.
    s.profit_factor = gross_loss < 0 ? gross_win / -gross_loss
                      : gross_win > 0 ? std::numeric_limits<double>::infinity()
                                      : 0.0;
    if (initial != 0) s.total_return = net / initial * 100.0;

    // Daily returns of the equity points.
    std::vector<double> returns;
    // The first return is measured from the initial balance: 1,000 followed by points of 1,010 and
    // 999.9 gives 0.01 and -0.01. A day that starts from zero has no return, but its end is still
    // the base of the next.
    double prev = initial;
    for (const auto& p : equity) {
        if (prev != 0) returns.push_back(p.equity / prev - 1.0);
        prev = p.equity;
    }
    // Two returns are the least that the n - 1 below can divide by.
    if (returns.size() >= 2) {
        double mean = 0;
        for (double r : returns) mean += r;
        mean /= static_cast<double>(returns.size());
        double var = 0, down = 0;
        for (double r : returns) {
            var += (r - mean) * (r - mean);
            if (r < 0) down += r * r;
        }
        const double sd = std::sqrt(var / static_cast<double>(returns.size() - 1));
        // Only losing days add to the sum, but it is divided by the number of days in total. For
        // returns of 0.01 and -0.01 that is the root of 0.0001 / 2, about 0.00707. With no losing
        // day it is zero and the Sortino ratio is not set.
        const double dd = std::sqrt(down / static_cast<double>(returns.size()));
        s.downside_deviation = dd;
        if (sd > 0) s.sharpe_ratio = mean / sd * std::sqrt(252.0);
        if (dd > 0) s.sortino_ratio = mean / dd * std::sqrt(252.0);
        tail_risk(returns, s);
    }
    // The sizes must agree because benchmark_pairs reads both lists with one index. A benchmark
    // without prices is passed over here and leaves the relative figures at their initial values.
    if (bench.prices.size() == equity.size()) relative_to(benchmark_pairs(initial, equity, bench), s);
    return s;
}

// Works on the two end values of the run. Going from 10,000 to 11,000 in 73 days is a total of 10;
// to the power 365 / 73 = 5 it becomes 61.05 a year, and with a drawdown of 5 the Calmar ratio is
// about 12.2.
RunReturns run_returns(double initial, double final_equity, std::int64_t start, std::int64_t end, double max_dd) {
    RunReturns r;
    if (initial != 0) r.total = finite_or_zero((final_equity / initial - 1.0) * 100.0);
    const double days = static_cast<double>(end - start) / 86'400'000.0;
    // Less than a day would raise the growth to a power above 365 and tell nothing. A balance or
    // equity at or below zero has no meaningful growth rate. In these cases the annual figure is
    // not set, and the ratio built on it follows.
    if (days >= 1 && initial > 0 && final_equity > 0)
        r.annualized = finite_or_zero((std::pow(final_equity / initial, 365.0 / days) - 1.0) * 100.0);
    if (max_dd > 0) r.calmar = finite_or_zero(r.annualized / max_dd);
    return r;
}

// Each month is measured from the end of the one before, so the months compound to the whole run.
// From 1,000, a January ending at 1,100 gives 10, and a February ending at 990 gives -10. The
// points must come in time order, as a month met again would overwrite its entry.
records::MonthlyReturns monthly_returns(double initial, const std::vector<records::EquityPoint>& equity,
                                        double final_equity) {
    records::MonthlyReturns months;
    double base = initial;
    std::string month;
    double month_last = initial;
    auto close_month = [&](double end_equity) {
        months[month] = base != 0 ? finite_or_zero((end_equity / base - 1.0) * 100.0) : 0.0;
        base = end_equity;
    };
    for (const auto& p : equity) {
        auto d = time_utils::utc_date_time(p.timestamp);
        const std::string m = d ? fmt::format("{:04}-{:02}", d->year, d->month) : "";
        // A point without a calendar date gets an empty month name: it closes the month before it
        // and opens none.
        if (m != month) {
            if (!month.empty()) close_month(month_last);
            month = m;
        }
        month_last = p.equity;
    }
    // The last month ends at the account's final equity and not at its last point, because closing
    // the leftover positions may have moved the equity since.
    if (!month.empty()) close_month(final_equity);
    return months;
}

// Follows the equity inside the day, between calls of close_day. It notes when the equity was last
// at or above the peak and the lowest value since, but does not move the peak or open or close a
// period; only the day's end does that.
void DrawdownTracker::tick(std::int64_t t, double e) {
    // Until the equity reaches the peak its time is unknown, so the first tick stands in for it. A
    // run that loses from the start then has a drawdown beginning at its first tick.
    if (!started_) {
        started_ = true;
        at_peak_ = t;
    }
    if (e >= peak_) {
        at_peak_ = t;
        // The low belongs to the fall after this moment, so an older one is forgotten when the
        // peak is reached again.
        low_set_ = false;
    } else if (!low_set_ || e < low_) {
        low_ = e;
        low_set_ = true;
    }
    if (open_ && e < open_->trough_equity) open_->trough_equity = e;
}

// Settles the day. Suppose the peak is 1,000, the ticks fall to 950 and the day ends at 970: a
// period opens at the last moment at 1,000 with a trough of 950. If the next day dips to 940 and
// ends at 1,005, the trough becomes 940, the period closes as recovered and 1,005 is the new peak.
void DrawdownTracker::close_day(std::int64_t t, double e) {
    if (e >= peak_) {
        if (open_) {
            open_->end_time = t;
            open_->recovery_time_days = static_cast<double>(t - open_->start_time) / 86'400'000.0;
            done_.push_back(*open_);
            open_.reset();
        }
        peak_ = e;
        at_peak_ = t;
        low_set_ = false;
        return;
    }
    // The period starts when the equity was last at the peak, not at this day's end. Its
    // percentage is left at 0 and worked out in periods, as the trough may still fall.
    if (!open_) open_ = records::DrawdownPeriod{at_peak_, t, peak_, low_set_ ? std::min(low_, e) : e, 0, 0};
    open_->end_time = t;
}

std::vector<records::DrawdownPeriod> DrawdownTracker::periods() const {
    std::vector<records::DrawdownPeriod> out = done_;
    // A period still open goes last, which keeps the list in time order. Its recovery time stays
    // 0, and that is how an unrecovered drawdown is told apart from a recovered one.
    if (open_) out.push_back(*open_);
    for (auto& p : out)
        p.drawdown_percent = p.peak_equity > 0
                                 ? finite_or_zero((p.peak_equity - p.trough_equity) / p.peak_equity * 100.0)
                                 : 0.0;
    return out;
}

// Adds the deepest fall to the list when no listed period is as deep, which can happen when it
// came and went between two day ends. Periods it overlaps are merged into it: a worst fall of 5%
// over 8 to 20 and a listed one of 3% over 0 to 10 become a single 5% period over 0 to 20.
void include_worst_drawdown(std::vector<records::DrawdownPeriod>& periods, records::DrawdownPeriod worst,
                            bool recovered) {
    // Written as negated comparisons so that a figure that is not a number is turned away too,
    // along with a peak of zero and a fall of no depth.
    if (!(worst.peak_equity > 0) || !(worst.trough_equity < worst.peak_equity)) return;
    worst.drawdown_percent = finite_or_zero((worst.peak_equity - worst.trough_equity) / worst.peak_equity * 100.0);
    for (const auto& p : periods)
        if (p.drawdown_percent >= worst.drawdown_percent) return;
    const auto overlaps = [&](const records::DrawdownPeriod& p) {
        return !(p.end_time < worst.start_time || p.start_time > worst.end_time);
    };
    // Periods are disjoint and in time order: one pass finds every overlap.
    for (const auto& p : periods) {
        if (!overlaps(p)) continue;
        worst.start_time = std::min(worst.start_time, p.start_time);
        worst.end_time = std::max(worst.end_time, p.end_time);
        // The merged period counts as recovered only if the worst fall and each period merged into
        // it did; a recovery time of 0 marks one that did not.
        recovered = recovered && p.recovery_time_days > 0;
    }
    worst.recovery_time_days = recovered ? static_cast<double>(worst.end_time - worst.start_time) / 86'400'000.0 : 0.0;
    // The test looks at the widened worst, so this removes the periods just merged. It has to run
    // after the loop above, which still reads them.
    std::erase_if(periods, overlaps);
    // Goes in before the first period that starts later, so the list stays in time order.
    const auto at = std::find_if(periods.begin(), periods.end(),
                                 [&](const records::DrawdownPeriod& p) { return p.start_time > worst.start_time; });
    periods.insert(at, worst);
}

// Answers the first problem found, in words meant for the person who set up the run. It runs
// before anything is registered or loaded, so a refused configuration leaves no trace behind.
std::expected<void, std::string> check_config(const records::BacktestConfig& c, const TesterContext& ctx) {
    // A timeframe nobody knows would run as one minute under the name asked for.
    if (!executor::timeframe_to_minutes(c.timeframe))
        return std::unexpected(fmt::format("Unknown timeframe '{}': use one such as M1, M5, M15, M30, H1, H4, D1 or W1",
                                           c.timeframe));
    if (c.end_time < c.start_time)
        return std::unexpected(fmt::format("The back-test ends before it starts: end_time {} ({}) is before start_time {} ({})",
                                           c.end_time, time_utils::format_utc_timestamp(c.end_time), c.start_time,
                                           time_utils::format_utc_timestamp(c.start_time)));
    if (c.end_time == c.start_time)
        return std::unexpected(fmt::format("The back-test period is empty: start_time and end_time are both {} ({})",
                                           c.start_time, time_utils::format_utc_timestamp(c.start_time)));
    // Comparing NaN with zero is false, so it needs a test of its own. Zero is allowed, which is
    // why the return calculations guard against dividing by the initial balance.
    if (std::isnan(c.initial_balance) || c.initial_balance < 0)
        return std::unexpected(fmt::format("The initial balance must be zero or more: {}", c.initial_balance));
    // A built-in indicator nobody has would run as nothing, without a word.
    for (const auto& ind : c.indicators) {
        const std::string ref = upper(ind.tbc_path);
        if (!ref.starts_with("NATIVE:") && !ref.starts_with("BUILTIN:")) continue;
        // For Native:\SMA.tbc the cut leaves :\SMA.tbc, then SMA.tbc without the separators, then
        // SMA without the ending. The prefix test has already found a colon, so find cannot fail
        // here. The case of the name is kept, and the registry is asked for it both as written and
        // in capitals.
        std::string name = ind.tbc_path.substr(ind.tbc_path.find(':'));
        name.erase(0, name.find_first_not_of(":\\"));
        if (upper(name).ends_with(".TBC")) name.resize(name.size() - 4);
        const auto& registry = indicators::native_indicator_registry();
        if (!registry.exact(name) && !registry.exact(upper(name)))
            return std::unexpected(fmt::format("There is no built-in indicator named '{}' (indicator {}): choose one "
                                               "from the list of built-in indicators",
                                               name, ind.instance_id));
    }
    // The path check is optional: without one, module paths are accepted here as they stand.
    if (!ctx.check_module_path) return {};
    if (c.strategy_request)
        if (auto ok = ctx.check_module_path(c.strategy_request->tbc_path); !ok) return ok;
    for (const auto& ind : c.indicators) {
        const std::string ref = upper(ind.tbc_path);
        // Built-in indicators are no files.
        if (ref.starts_with("NATIVE:") || ref.starts_with("BUILTIN:")) continue;
        if (auto ok = ctx.check_module_path(ind.tbc_path); !ok) return ok;
    }
    return {};
}

std::expected<std::string, BacktestError> run_backtest(const records::BacktestConfig& config, const std::string&,
                                                       const TesterContext& ctx) {
    const std::string id = config.backtest_id ? *config.backtest_id : new_run_id();
    // The id is checked before its first use in the log, the registry and the pass store, since it
    // may come from the caller.
    if (auto ok = check_run_id(id); !ok) return std::unexpected(BacktestError{BacktestError::Kind::InvalidConfig, ok.error()});
    if (auto ok = check_config(config, ctx); !ok)
        return std::unexpected(BacktestError{BacktestError::Kind::InvalidConfig, ok.error()});
    err_line(fmt::format("🚀 [BacktestEngine] STARTING BACKTEST: {}", id));
    err_line(fmt::format("📊 [BacktestEngine] SYMBOL: {}, TIMEFRAME: {}", config.symbol, config.timeframe));
    auto symbols = ctx.symbols ? ctx.symbols : market::process_symbol_registry();
    // The setting can only raise this number: 5 still gives the broker 10,000, and 20,000 gives
    // 20,000.
    auto broker = std::make_shared<LocalBroker>(std::max<std::uint32_t>(config.max_positions, 10'000),
                                                config.initial_balance, config.leverage, symbols);
    auto run = std::make_shared<BacktestRun>(config, id, broker);
    // Refuses a second run under an id that is taken. Once it succeeds, nothing returns early
    // before the remove below, and a new exit in between would leave the id occupied.
    if (!backtest_registry().insert(run))
        return std::unexpected(
            BacktestError{BacktestError::Kind::InvalidConfig, fmt::format("Back-test '{}' is already running", id)});

    // Stays empty when there is no lookup or the lookup finds nothing. The broker then keeps the
    // symbol details it was built with, and symbol_metadata falls back on the symbol's name.
    std::optional<trademanager::InstrumentSpec> instrument;
    if (ctx.instrument) instrument = ctx.instrument(config.symbol);
    if (instrument) broker->set_symbol_info(*instrument);
    // A symbol the live catalogue already describes keeps its record; only
    // an instrument found now, or a symbol nobody knows, is written.
    if (instrument || !symbols->contains(config.symbol)) symbols->put_list({symbol_metadata(config, instrument)});

    auto result = run_simulation(run, ctx);
    // Done whether the run succeeded or failed, and before the result is returned, so the caller
    // can start a new run under the same id as soon as it has the answer.
    backtest_registry().remove(run);
    return result;
}

}  // namespace zz::tester
