// Live candles: the live-price channel, the live-candle task (prices as they
// come, the last price again every 100 ms with the server clock), candle
// boundaries, the one-minute candles for the executors, and the prune task.
#include <cmath>
#include <deque>
#include <limits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "data/chart/loader.hpp"
#include "records/json/core.hpp"
#include "runtime/runtime_asio.hpp"

namespace zz::chart {
namespace asio = boost::asio;

namespace {
// A close that moves by no more than this counts as unchanged, so repeating the last price tells
// the feed nothing.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr std::chrono::milliseconds kLiveTick{100};
constexpr std::chrono::seconds kPruneCheck{60};
}  // namespace

struct LoaderTasks {
    runtime::Strand strand = runtime::make_strand();
    asio::steady_timer live_timer{strand};
    asio::steady_timer prune_timer{strand};

    struct LivePrice {
        std::string symbol;
        double price;
        // 0 stands for the server clock at the moment the price is applied.
        std::int64_t timestamp;
    };
    // Guards queue, open, waiting and started. The timers have no lock: they are set and cancelled
    // on the strand.
    std::mutex mutex;
    std::deque<LivePrice> queue;
    bool open = true;     // the sender is there
    bool waiting = false;  // the live task sleeps on its timer
    bool started = false;

    // Live task only: the last price and the symbol it was for.
    double last_price = 0;
    std::string last_symbol;
};

namespace {

// Each round drains the queue, repeats the last price if the tick is due, then sleeps until the
// next tick or until push_live_price wakes it. The task holds the loader by shared pointer, so the
// loader lives at least until shutdown lets the task end.
asio::awaitable<void> live_candle_task(LoaderPtr loader, std::shared_ptr<LoaderTasks> t) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        for (;;) {
            std::optional<LoaderTasks::LivePrice> p;
            {
                // Held only to take one price out, so senders are not blocked while that price is
                // applied.
                std::lock_guard l(t->mutex);
                if (t->queue.empty()) break;
                p = std::move(t->queue.front());
                t->queue.pop_front();
            }
            // A price of a symbol the chart no longer shows is not its price.
            if (p->symbol != loader->current_symbol()) continue;
            t->last_price = p->price;
            t->last_symbol = p->symbol;
            (void)loader->apply_live_price(p->price, p->timestamp);
        }
        if (loader->is_shut_down()) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= next) {
            // Nothing is repeated before a first positive price, nor after a symbol change, when
            // the old symbol's price would land in the new chart's candles.
            if (t->last_price > 0 && t->last_symbol == loader->current_symbol())
                (void)loader->apply_live_price(t->last_price, 0);
            next += kLiveTick;
            // A late task skips the ticks it missed instead of running them in a burst: with next
            // at 1000 ms and now at 1350, 1100 is already past, so the next tick is 1450.
            if (next <= now) next = now + kLiveTick;
        }
        if (loader->is_shut_down()) co_return;
        {
            // The empty check and the waiting flag share one lock. A price pushed before it is
            // seen here, and one pushed after it finds waiting set and wakes the timer, so none is
            // left lying until the tick.
            std::lock_guard l(t->mutex);
            if (!t->queue.empty()) continue;
            t->waiting = true;
        }
        t->live_timer.expires_at(next);
        boost::system::error_code ec;
        // Cancelling is the normal way to wake early, so the error goes into ec instead of being
        // thrown, and the loop looks at everything afresh.
        co_await t->live_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard l(t->mutex);
        t->waiting = false;
    }
}

// Looks once at the start and then every kPruneCheck, so a prune can come up to a minute after the
// idle time is reached. Shutdown cancels the timer, and the flag then ends the loop.
asio::awaitable<void> prune_history_task(LoaderPtr loader, std::shared_ptr<LoaderTasks> t,
                                         std::chrono::seconds idle, std::size_t retention) {
    for (;;) {
        if (loader->is_shut_down()) co_return;
        loader->prune_if_idle(idle, retention);
        t->prune_timer.expires_after(kPruneCheck);
        boost::system::error_code ec;
        co_await t->prune_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

ChartDataLazyLoader::~ChartDataLazyLoader() = default;

// The loader must already be owned by a shared pointer, since both tasks take one from
// shared_from_this. A repeated call finds started set and spawns nothing.
void ChartDataLazyLoader::start_tasks(std::chrono::seconds prune_idle, std::size_t retention) {
    if (!tasks_) tasks_ = std::make_shared<LoaderTasks>();
    {
        std::lock_guard l(tasks_->mutex);
        if (tasks_->started || !tasks_->open) return;
        tasks_->started = true;
    }
    runtime::spawn(tasks_->strand, live_candle_task(shared_from_this(), tasks_));
    runtime::spawn(tasks_->strand, prune_history_task(shared_from_this(), tasks_, prune_idle, retention));
}

void ChartDataLazyLoader::push_live_price(std::string_view symbol, std::int64_t timestamp, double price) {
    auto t = tasks_;
    if (!t) return;
    std::lock_guard l(t->mutex);
    if (!t->open) return;
    t->queue.push_back({std::string(symbol), price, timestamp});
    if (t->waiting) {
        t->waiting = false;
        // Posted rather than called, because the live task runs on this strand: the cancel can run
        // only once the task is suspended in its wait, not between setting waiting and arming the
        // timer. Clearing waiting first means a burst of prices posts one cancel.
        asio::post(t->strand, [t] { t->live_timer.cancel(); });
    }
}

void ChartDataLazyLoader::shutdown() {
    // Set before the cancels are posted, so a task woken by them sees the flag and ends instead of
    // sleeping again.
    shutdown_.store(true);
    auto t = tasks_;
    if (!t) return;
    {
        std::lock_guard l(t->mutex);
        t->open = false;
        t->queue.clear();
    }
    asio::post(t->strand, [t] {
        t->live_timer.cancel();
        t->prune_timer.cancel();
    });
}

// Returns true and the candle's start when a price at t must open a new candle. The bucket is
// recorded before the later checks, so of two callers with the same new bucket only the first goes
// on.
std::pair<bool, std::int64_t> ChartDataLazyLoader::check_candle_boundary(std::int64_t t) {
    if (!time_utils::is_market_open(*ctx_->clock, current_symbol(), t)) return {false, 0};
    const std::int64_t s = candle_start(t, current_interval());
    {
        std::lock_guard l(bucket_mutex_);
        if (last_bucket_ms_ == s) return {false, 0};
        last_bucket_ms_ = s;
    }
    if (!ctx_->is_active || !ctx_->is_active()) {
        std::lock_guard l(bucket_mutex_);
        // Forgotten again, so that a later price in the same bucket can still open the candle once
        // is_active says yes.
        last_bucket_ms_.reset();
        return {false, 0};
    }
    std::lock_guard l(candles_mutex_);
    // With the last candle at 60000 and s at 120000 a candle opens; if the list already ends at
    // 120000, say from a fetch, the price belongs to that candle.
    if (candles_.empty() || candles_.back().time < s) return {true, s};
    std::lock_guard b(bucket_mutex_);  // `candles` before `last_bucket_ms`
    last_bucket_ms_.reset();
    return {false, 0};
}

std::expected<Candle, std::string> ChartDataLazyLoader::emit_new_candle(std::int64_t bucket, double price) {
    if (!time_utils::is_market_open(*ctx_->clock, current_symbol(), bucket))
        return std::unexpected(std::string("Market closed (authorized break)"));
    const Candle c{bucket, price, price, price, price, 0};
    {
        // The lock covers the append alone; the feed and the emit below run without it, on the
        // local copy.
        std::lock_guard l(candles_mutex_);
        candles_.push_back(c);
    }
    const std::string symbol = current_symbol();
    if (ctx_->feed && interval_ms(current_interval()) == kMinuteMs) ctx_->feed->on_new_m1_candle(symbol, c);
    emit_chart_data_updated(std::span<const Candle>(&c, 1), "new_candle");
    return c;
}

// The price either opens a candle or moves the last one. On a one-minute chart that same candle
// goes to the feed; on other intervals feed_one_minute forms a separate one.
std::expected<void, std::string> ChartDataLazyLoader::apply_live_price(double price, std::int64_t timestamp) {
    std::int64_t t = timestamp == 0 ? time_utils::get_server_time_ms(*ctx_->clock) : timestamp;
    t = to_millis(t);
    const bool one_minute_chart = interval_ms(current_interval()) == kMinuteMs;
    std::expected<void, std::string> result;
    const auto [opens, bucket] = check_candle_boundary(t);
    if (opens) {
        auto c = emit_new_candle(bucket, price);
        if (!c) result = std::unexpected(c.error());
    } else {
        std::optional<Candle> changed;
        {
            std::lock_guard l(candles_mutex_);
            if (candles_.empty()) {
                result = std::unexpected(std::string("No candles available"));
            } else {
                Candle& last = candles_.back();
                const double old_close = last.close;
                last.close = price;
                // Comparisons with NaN are false, so a NaN high or low needs its own test to be
                // replaced. For a candle with high 101 and low 99, a price of 102 sets close and
                // high to 102 and leaves low alone.
                if (price > last.high || std::isnan(last.high)) last.high = price;
                if (price < last.low || std::isnan(last.low)) last.low = price;
                // Copied under the lock so the feed can be told after it is released.
                if (std::abs(old_close - price) > kEpsilon) changed = last;
            }
        }
        if (changed && one_minute_chart && ctx_->feed) ctx_->feed->on_forming_candle(current_symbol(), *changed);
    }
    if (!one_minute_chart) feed_one_minute(t, price);
    return result;
}

// A chart of a longer interval still feeds the executors one-minute candles,
// formed from the same prices by the same rules (connection flag, sessions).
void ChartDataLazyLoader::feed_one_minute(std::int64_t t, double price) {
    if (!ctx_->feed || t == 0) return;
    const std::string symbol = current_symbol();
    const std::int64_t minute = bucket_start(t, kMinuteMs);
    std::optional<Candle> opened, changed;
    {
        std::lock_guard l(m1_mutex_);
        // A candle formed for the previous symbol must not take prices of the new one.
        if (m1_symbol_ != symbol) {
            m1_forming_.reset();
            m1_symbol_ = symbol;
        }
        // A late price from an earlier minute is not due: with the forming candle at 120000, a
        // price of minute 60000 still goes into that candle. So does a price of a newer minute
        // that may not open one.
        const bool due = !m1_forming_ || minute > m1_forming_->time;
        if (due && ctx_->is_active && ctx_->is_active() &&
            time_utils::is_market_open(*ctx_->clock, symbol, minute)) {
            m1_forming_ = Candle{minute, price, price, price, price, 0};
            opened = m1_forming_;
        } else if (m1_forming_) {
            Candle& c = *m1_forming_;
            const double old_close = c.close;
            c.close = price;
            if (price > c.high || std::isnan(c.high)) c.high = price;
            if (price < c.low || std::isnan(c.low)) c.low = price;
            if (std::abs(old_close - price) > kEpsilon) changed = c;
        }
    }
    if (opened) ctx_->feed->on_new_m1_candle(symbol, *opened);
    else if (changed) ctx_->feed->on_forming_candle(symbol, *changed);
}

// Without a recorded request there is nothing to prune, and prune clears the record, so an idle
// chart is pruned once and not at every check.
bool ChartDataLazyLoader::prune_if_idle(std::chrono::steady_clock::duration idle, std::size_t retention) {
    {
        std::lock_guard l(request_mutex_);
        if (!last_request_at_ || std::chrono::steady_clock::now() - *last_request_at_ < idle) return false;
    }
    prune(retention);
    return true;
}

void ChartDataLazyLoader::prune(std::size_t retention) {
    const std::string symbol = current_symbol();
    std::int64_t first = 0;
    {
        std::lock_guard l(candles_mutex_);
        if (candles_.size() > retention) {
            // Drops the oldest from the front: 5000 candles with a retention of 1000 lose the
            // first 4000. The oldest-loaded time moves along under the same candle lock, so it
            // matches the list.
            candles_.erase(candles_.begin(), candles_.end() - static_cast<std::ptrdiff_t>(retention));
            std::lock_guard o(oldest_mutex_);
            oldest_loaded_ms_ = candles_.empty() ? 0 : candles_.front().time;
        }
        // 0 tells the receiver of history_pruned that the list is empty.
        first = candles_.empty() ? 0 : candles_.front().time;
    }
    if (ctx_->feed) ctx_->feed->prune_m1_cache(symbol, retention);
    records::json::JsonWriter w;
    w.begin_object();
    w.key("new_first_ts");
    w.i64_value(first);
    w.key("symbol");
    w.string_value(symbol);
    w.end_object();
    emit("history_pruned", w.take());
    std::lock_guard l(request_mutex_);
    last_request_at_.reset();
}

}  // namespace zz::chart
