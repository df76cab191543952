/*
 * Builds the candles of a longer timeframe step by step from shorter bars. add skips the bars
 * already folded and hands the rest to step, which rebuilds the newest candle from its bucket's
 * settled part and the newest bar. candles gives a view of the result, and timeframe_folds_from
 * tells which pairs of timeframes fit.
 */
#include "dsl/rustengine/executor/indicator_runs/timeframe_fold.hpp"

#include <algorithm>

#include "dsl/rustengine/executor/indicators/timeframe.hpp"

namespace zz::executor {

namespace {

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

Candle as_bucket(const Candle& bar, std::int64_t bucket) {
    return Candle{bucket, bar.open, bar.high, bar.low, bar.close, bar.volume};
}

Candle folded(Candle bucket, const Candle& bar) {
    bucket.high = std::max(bucket.high, bar.high);
    bucket.low = std::min(bucket.low, bar.low);
    bucket.close = bar.close;
    bucket.volume += bar.volume;
    return bucket;
}

}  // namespace

void TimeframeFold::add(std::span<const Candle> bars) {
    if (bars.empty()) return;
    if (last_time_ != kNone && bars.back().time < last_time_) {
        out_.clear();
        part_.reset();
        last_time_ = kNone;
        first_partial_ = false;
    }
    auto from = bars.begin();
    // The search needs bars sorted by time; it keeps the bar at last_time_ itself, which may have
    // grown.
    if (last_time_ != kNone)
        from = std::ranges::lower_bound(bars, last_time_, {}, [](const Candle& c) { return c.time; });
    for (auto it = from; it != bars.end(); ++it) step(*it);
}

void TimeframeFold::step(const Candle& bar) {
    const std::int64_t bucket = indicators::bucket_start_ms(bar.time, minutes_);
    if (bar.time < last_time_) return;  // out of order: never folded twice
    if (bar.time != last_time_) {
        if (last_time_ == kNone) {
            first_partial_ = bar.time != bucket;
        } else if (indicators::bucket_start_ms(last_time_, minutes_) == bucket) {
            // The bar before is complete: it joins its bucket's settled part.
            part_ = part_ ? folded(*part_, last_bar_) : as_bucket(last_bar_, bucket);
        } else {
            part_.reset();
        }
        last_time_ = bar.time;
    }
    last_bar_ = bar;
    // Rebuilt from the settled part each time, so a growing bar counts once: 10 settled, then
    // volume 3 growing to 5, gives 13, then 15, not 18.
    const Candle now = part_ ? folded(*part_, bar) : as_bucket(bar, bucket);
    if (!out_.empty() && out_.back().time == bucket) {
        out_.back() = now;
        return;
    }
    out_.push_back(now);
    // The slack spares an erase at every new candle: with keep_ 5000, the 6251st cuts back to
    // 5000, and a partial first bucket goes with the cut.
    if (out_.size() > keep_ + keep_ / 4) {
        out_.erase(out_.begin(), out_.end() - static_cast<std::ptrdiff_t>(keep_));
        first_partial_ = false;
    }
}

// The view points into out_, so a later add can invalidate it.
std::span<const Candle> TimeframeFold::candles() const {
    std::span<const Candle> all(out_);
    return first_partial_ && !all.empty() ? all.subspan(1) : all;
}

bool timeframe_folds_from(std::uint32_t base, std::uint32_t target) {
    if (base == 0 || target == 0) return false;
    if (target == base) return true;
    if (target < base) return false;
    // Months and weeks are cut at day boundaries; a month is no whole number of weeks.
    if (target == indicators::kMonthMinutes) return base != 10080 && 1440 % base == 0;
    if (base == indicators::kMonthMinutes) return false;
    // Base bars must divide a day: 1008 divides 10080 but not 1440, so it is refused.
    if (target == 10080) return 1440 % base == 0 || base == 1440;
    return target % base == 0;
}

}  // namespace zz::executor
