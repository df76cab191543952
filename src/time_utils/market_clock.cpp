#include "time_utils/market_clock.hpp"

namespace zz::time_utils {

MarketClock new_market_clock() {
    return MarketClock{std::make_shared<LockedTime>(), std::make_shared<LockedTime>(),
                       std::make_shared<LockedSessions>()};
}

namespace {

std::int64_t read(const LockedTime& t) {
    std::lock_guard lock(t.mutex);
    return t.value;
}

void advance(LockedTime& t, std::int64_t v) {
    std::lock_guard lock(t.mutex);
    if (v > t.value) t.value = v;
}

}  // namespace

std::int64_t get_server_time_ms(const MarketClock& clock) { return read(*clock.server_time_ms); }
std::int64_t get_last_server_time(const MarketClock& clock) { return read(*clock.last_server_time_ms); }

void normalize_timestamp_ms(const MarketClock& clock, std::int64_t timestamp, std::int64_t now) {
    auto ms = scale_timestamp_to_ms(timestamp);
    if (!ms || *ms < kMinPlausibleMs || *ms > now + kPlausibleAheadMs) return;
    advance(*clock.server_time_ms, *ms);
    advance(*clock.last_server_time_ms, *ms);
}

void normalize_timestamp_ms(const MarketClock& clock, std::int64_t timestamp) {
    normalize_timestamp_ms(clock, timestamp, now_ms());
}

namespace {

bool is_hh_mm(std::string_view t) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return t.size() == 5 && digit(t[0]) && digit(t[1]) && t[2] == ':' && digit(t[3]) && digit(t[4]);
}

}  // namespace

bool session_contains(std::string_view start, std::string_view end, std::string_view now) {
    if (start <= end) return start <= now && now <= end;
    // Only a well-formed interval is read as crossing midnight; "9:00".."17:00"
    // stays a text range that never matches.
    if (!is_hh_mm(start) || !is_hh_mm(end)) return false;
    return start <= now || now <= end;
}

bool is_market_open(const MarketClock& clock, std::string_view symbol, std::int64_t ms) {
    auto t = utc_date_time(ms);
    if (!t) return true;
    const char weekday[1] = {static_cast<char>('0' + t->weekday)};
    const char now[5] = {static_cast<char>('0' + t->hour / 10), static_cast<char>('0' + t->hour % 10), ':',
                         static_cast<char>('0' + t->minute / 10), static_cast<char>('0' + t->minute % 10)};
    const std::string weekday_key(weekday, 1);  // fits the short-string buffer: no allocation
    const std::string_view now_text(now, 5);

    std::shared_lock lock(clock.trading_sessions->mutex);
    const auto& map = clock.trading_sessions->map;
    auto sym = map.find(symbol);
    if (sym == map.end() || sym->second.empty()) return true;
    auto day = sym->second.find(weekday_key);
    if (day == sym->second.end()) return true;
    const auto& intervals = day->second.quote.empty() ? day->second.trade : day->second.quote;
    for (const auto& interval : intervals) {
        if (session_contains(interval.start, interval.end, now_text)) return true;
    }
    return false;
}

void merge_into_locked_map(const MarketClock& clock, TradingSessions sessions) {
    std::unique_lock lock(clock.trading_sessions->mutex);
    auto& map = clock.trading_sessions->map;
    for (auto& [symbol, days] : sessions) map.insert_or_assign(symbol, std::move(days));
}

}  // namespace zz::time_utils
