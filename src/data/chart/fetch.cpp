// The history fetch: answers from the loader's list and the CSV cache when
// they cover the request and are fresh, else asks one source, merges, caches
// and emits (or hands the candles back).
#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <utility>
#include <vector>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "data/chart/loader.hpp"
#include "data/chart/sources.hpp"

namespace zz::chart {
namespace {

constexpr std::int64_t kTolerance = 300'000;
constexpr std::int64_t kMargin = 60'000;
constexpr std::int64_t kWeekMs = 604'800'000;

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t today_start_ms(std::int64_t now) { return now - (now % 86'400'000 + 86'400'000) % 86'400'000; }

bool live_type(std::string_view t) { return t == "initial" || t == "recent"; }

// Whether the market was open at a candle start in [a, b]; a stretch too
// long to look through counts as open.
bool open_within(const time_utils::MarketClock& clock, std::string_view symbol, std::int64_t a, std::int64_t b,
                 std::int64_t step) {
    constexpr int kMaxLooks = 20'000;
    int looks = 0;
    for (std::int64_t t = a; t <= b; t = sat_add(t, step)) {
        if (++looks > kMaxLooks || time_utils::is_market_open(clock, symbol, t)) return true;
        if (t == std::numeric_limits<std::int64_t>::max()) break;
    }
    return false;
}

using Stretch = std::pair<std::int64_t, std::int64_t>;

// The stretches of [from, to] that `known` (sorted) holds no candles of
// while the market was open. An old first candle says nothing of what
// follows it: the cache keeps whatever was fetched, so it may hold old
// candles beside a hole (the program closed for a while, older pages
// stored apart from the newest).
std::vector<Stretch> missing_stretches(const std::vector<Candle>& known, std::int64_t from, std::int64_t to,
                                       std::int64_t step, const time_utils::MarketClock& clock,
                                       std::string_view symbol) {
    // A few quiet minutes without a candle are not a hole.
    const std::int64_t slack = std::max(kTolerance, step / 2);
    std::vector<Stretch> out;
    const auto between = [&](std::int64_t a, std::int64_t b) {
        if (sat_sub(b, a) <= sat_add(step, slack)) return;
        const std::int64_t lo = std::max(from, sat_add(a, step)), hi = std::min(to, sat_sub(b, step));
        if (lo <= hi && open_within(clock, symbol, lo, hi, step)) out.emplace_back(lo, hi);
    };
    // The range's edges count as candles just outside it.
    std::int64_t prev = sat_sub(from, step);
    for (const Candle& c : known) {
        if (c.time <= prev) continue;
        between(prev, c.time);
        prev = c.time;
        if (prev >= to) break;
    }
    between(prev, sat_add(to, step));
    return out;
}

// The chart has its candles either way; the trader learns that the cache
// (a full or read-only disk) did not keep them.
void report_cache_failure(ChartDataLazyLoader& loader, const std::expected<void, std::string>& cached) {
    if (!cached)
        base::log::err("⚠️ [ChartDataLazyLoader] Candles of {} {} not cached: {}", loader.current_symbol(),
                       loader.current_interval(), cached.error());
}

}  // namespace

ChartHistoryResult fetch_chart_history(std::string_view data_type, const LoaderPtr& loader_ptr, std::int64_t from,
                                       std::int64_t to, std::uint32_t count, bool return_candles,
                                       std::uint32_t attempts) {
    // Refused before the candles reach the chart, not after, when only the
    // cache would have said no.
    if (!known_data_type(data_type)) return std::unexpected(std::string("Invalid data type"));
    ChartDataLazyLoader& loader = *loader_ptr;
    const ChartContext& ctx = loader.context();
    const auto& cfg = loader.config();
    if (loader.is_shut_down()) return std::optional<std::vector<Candle>>{};
    loader.mark_request();
    const std::string symbol = loader.current_symbol();
    const std::string interval = loader.current_interval();
    const bool live = live_type(data_type);

    // Known set: the loader's list, then the cache, both within the request's
    // range and margin only (the list holds up to the whole history).
    std::vector<Candle> known = loader.candles_between(sat_sub(from, kMargin), sat_add(to, kMargin));
    if (!known.empty() && live) {
        const std::int64_t end = loader.history_end_ms();
        if (end < 1) known.clear();
        else keep_range(known, std::numeric_limits<std::int64_t>::min(), end);
    }
    const std::uint64_t limit = count <= 2500 ? 5000 : std::min<std::uint64_t>(2ull * count, 2ull * kMaxFetchCandles);
    const std::int64_t look_back = (data_type == "initial" || data_type == "historical") ? 604'800'000 : 3'600'000;
    const std::int64_t cache_from = sat_sub(from, look_back), cache_to = sat_add(to, kMargin);
    if (auto rows = load_chart_cache(ctx, symbol, interval, cache_from, cache_to, limit))
        known.insert(known.end(), rows->begin(), rows->end());
    sort_unique(known);
    keep_range(known, sat_sub(from, kMargin), sat_add(to, kMargin));
    if (live) {
        const std::int64_t end = loader.history_end_ms();
        if (end > 0) keep_range(known, std::numeric_limits<std::int64_t>::min(), end);
        else known.clear();
    }
    // What is known answers the request only where it leaves no stretch out.
    const std::int64_t step = interval_ms(interval);
    const std::vector<Stretch> missing = missing_stretches(known, from, to, step, *ctx.clock, symbol);
    const bool covered = !known.empty() && missing.empty();

    const auto finish = [&](std::vector<Candle> set,
                            std::optional<std::int64_t> history_start = std::nullopt) -> ChartHistoryResult {
        auto result = loader.merge_live_candles(data_type, std::move(set));
        if (return_candles) return std::optional<std::vector<Candle>>(std::move(result));
        loader.merge_and_emit_candles(std::move(result), data_type, history_start);
        return std::optional<std::vector<Candle>>{};
    };
    if (covered) return finish(std::move(known));

    // Binance history comes from the public archive first.
    const bool binance = cfg.api_base_url && !ctx.settings.binance_api_domain.empty() &&
                         cfg.api_base_url->find(ctx.settings.binance_api_domain) != std::string::npos;
    const std::int64_t now = wall_ms();
    if (binance && (data_type == "initial" || data_type == "historical") && from < today_start_ms(now) &&
        known.size() < static_cast<std::uint64_t>(count) * 8 / 10) {
        std::string archive_sym;
        for (char c : symbol) {
            if (c != '/') archive_sym.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
        run_archive_plan(loader, plan_archive(from, to, now, ctx.settings.archive_first_ms), archive_sym, interval,
                         archive_market(cfg.api_base_url));
        auto rows = load_chart_cache(ctx, symbol, interval, cache_from, cache_to, limit);
        if (rows && !rows->empty()) {
            known = loader.candles();
            known.insert(known.end(), rows->begin(), rows->end());
            sort_unique(known);
            keep_range(known, sat_sub(from, kMargin), sat_add(to, kMargin));
        }
    }

    std::int64_t start = std::max<std::int64_t>(from, 1), end = to;
    std::uint32_t target = count;
    if (data_type == "initial" || data_type == "historical") {
        // From the first stretch not known; a first load on to the newest
        // candle, an older page up to the end of its last hole.
        if (!missing.empty()) {
            start = std::max(start, missing.front().first);
            if (data_type == "historical") end = missing.back().second;
        }
        target = std::min(target, kMaxFetchCandles);
    } else {
        start = from;
        end = sat_add(to, kTolerance);
        const std::int64_t span = sat_sub(end, start);
        const std::uint64_t minutes = span > 0 ? static_cast<std::uint64_t>(span / kMinuteMs) : 0;
        target = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(count, minutes + 10),
                                                                    kMaxFetchCandles));
    }
    if (target == 0 && !known.empty()) return finish(std::move(known));
    if (data_type == "historical" && !known.empty() && !return_candles) loader.merge_and_emit_candles(known, "historical");

    const bool ctrader = cfg.api_base_url && !ctx.settings.ctrader_api_domain.empty() &&
                         cfg.api_base_url->find(ctx.settings.ctrader_api_domain) != std::string::npos;
    std::expected<std::vector<Candle>, std::string> fetched;
    // Beside an older page, one request of one candle tells whether the
    // server holds anything in a page's worth (a week at least) before it:
    // when not, the chart is told where the history starts with the page,
    // rather than finding out from one more request that brings nothing.
    std::future<std::expected<bool, std::string>> before;
    if (data_type == "historical" && !return_candles && !ctrader && target > 0 && start == std::max<std::int64_t>(from, 1)) {
        const std::int64_t span = std::max<std::int64_t>(sat_mul(static_cast<std::int64_t>(count), step), kWeekMs);
        try {
            before = std::async(std::launch::async, [&loader, from = sat_sub(start, span), to = sat_sub(start, 1)] {
                return rest_has_candles(loader, from, to);
            });
        } catch (const std::system_error&) {
            // No thread for it: the chart finds the start as it always did.
        }
    }
    if (ctrader) {
        auto source = ctx.host ? ctx.host->ctrader() : nullptr;
        if (!source) return std::unexpected(std::string("cTrader service not active or not initialized"));
        fetched = source->trend_bars(symbol, interval, start, end);
    } else {
        fetched = rest_source(loader, start, end, target, data_type, attempts);
    }

    if (!fetched) {
        if (ctrader) {
            base::log::err("❌ [ChartDataLazyLoader] cTrader TCP fetch failed for {}: {}", symbol,
                           base::one_line(fetched.error()));
            if (known.empty()) return std::unexpected(fetched.error());
            return finish(std::move(known));
        }
        base::log::err("❌ [ChartDataLazyLoader] API Fetch failed for {}, but serving {} cached candles as fallback.",
                       data_type, known.size());
        if (known.empty()) {
            if (return_candles) return std::optional<std::vector<Candle>>(std::vector<Candle>{});
            return std::unexpected(fetched.error());
        }
        auto served = finish(std::move(known));
        if (return_candles) return served;
        return std::unexpected(fetched.error());
    }

    std::vector<Candle> bars = std::move(*fetched);
    if (!bars.empty() && !return_candles) loader.raise_history_end(bars.back().time);
    // The cache file is rewritten while the chart gets its candles: a page of
    // history is megabytes to write. The fetch still ends only once the file
    // is written (the future's destructor waits for it on every return).
    std::future<void> caching;
    if (cfg.enable_storage && !bars.empty()) {
        try {
            caching = std::async(std::launch::async, [&loader, block = bars, type = std::string(data_type)]() mutable {
                report_cache_failure(loader, cache_candles(loader, std::move(block), type));
            });
        } catch (const std::system_error&) {
            report_cache_failure(loader, cache_candles(loader, bars, data_type));
        }
    }
    // The page was read from its start on: with nothing before it either,
    // its oldest candle is the history's first.
    std::optional<std::int64_t> history_start;
    if (!bars.empty()) {
        sort_unique(bars);
        if (before.valid()) {
            if (auto any = before.get(); any && !*any) history_start = bucket_start(bars.front().time, kMinuteMs);
        }
        const std::int64_t a = bars.front().time, b = bars.back().time;
        std::erase_if(known, [&](const Candle& c) { return c.time >= a && c.time <= b; });
        // Both are in order: the page goes in where its span was, so a page
        // of 100,000 candles beside a few known ones needs no sort.
        const auto at = std::partition_point(known.begin(), known.end(), [&](const Candle& c) { return c.time < a; });
        known.insert(at, bars.begin(), bars.end());
        sort_unique(known);
        if (!ctrader && data_type != "recent" && known.size() <= 49) {
            auto list = loader.candles();
            keep_range(list, sat_sub(from, 86'400'000), sat_add(to, kMargin));
            if (list.size() > known.size()) known = std::move(list);
        }
    }
    if (!known.empty()) return finish(std::move(known), history_start);
    if (return_candles) return std::optional<std::vector<Candle>>(std::vector<Candle>{});
    return std::optional<std::vector<Candle>>{};
}

}  // namespace zz::chart
