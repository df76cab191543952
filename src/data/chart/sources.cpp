/*
 * Fetches candle history over HTTP, from a kline service or the broker server, and from the public
 * archive. `rest_source` splits a long range into pieces read side by side, and `fetch_run` reads
 * one piece page by page, building an address and parsing the answer as JSON or as 48-byte
 * records. The pieces are filtered to their own ranges, sorted and cut to the target, and a run
 * after them fills up what gaps left short. The archive part turns a range into whole months and
 * single days and downloads these with a bounded number of threads. Shutdown is checked between
 * requests, and what was gathered by then is returned.
 */
#include "data/chart/sources.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "records/json/core.hpp"
#include "data/chart/vision.hpp"

namespace zz::chart {

// Matches by substring anywhere in the base URL, either the port text or one of the configured
// domains. Empty domains are passed over because an empty string is found in any URL and would
// turn each base into a broker server.
bool is_broker_server(const ChartSettings& s, const std::optional<std::string>& base) {
    if (!base) return false;
    if (base->find(":3030") != std::string::npos) return true;
    return std::any_of(s.broker_server_domains.begin(), s.broker_server_domains.end(),
                       [&](const std::string& d) { return !d.empty() && base->find(d) != std::string::npos; });
}

std::optional<std::string> history_url(const ChartDataLazyLoader& loader, std::int64_t start, std::int64_t end,
                                       std::uint32_t limit) {
    const auto& cfg = loader.config();
    if (!cfg.api_base_url) return std::nullopt;
    // The series the loader shows now (a switch changes it), whose candles
    // the answer is filed and emitted as.
    const std::string symbol = loader.current_symbol();
    // The broker address carries the symbol in its path and no interval; the other form sends both
    // as query parameters.
    if (is_broker_server(loader.context().settings, cfg.api_base_url))
        return fmt::format("{}/api/v1/klines/{}?startTime={}&endTime={}&limit={}", *cfg.api_base_url,
                           url_escape(symbol), start, end, limit);
    return fmt::format("{}/klines?symbol={}&interval={}&startTime={}&endTime={}&limit={}", *cfg.api_base_url,
                       url_escape(symbol), url_escape(loader.current_interval()), start, end, limit);
}

namespace {

// Accepts a number or a string that is a number from end to end: "1.5" gives 1.5, while "1.5x", "
// 1.5" and an empty string give none. from_chars does not depend on the locale's decimal sign.
std::optional<double> decimal(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return d;
}

// Turns a JSON number into milliseconds, clamping what does not fit. The caller has already
// checked that the value is a number, as the reads here throw on other types.
std::int64_t time_of(const nlohmann::json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        return v.get<std::int64_t>();
    }
    // Fractions are cut off: 1700000000000.9 becomes 1700000000000.
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    // The limits are tested before the cast, since casting a double outside the int64 range is
    // undefined. The largest int64 has no exact double and rounds up to 2^63, hence >= and not >.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// One page of bars from the loader's web-request service.
std::expected<HttpResponse, std::string> page(ChartDataLazyLoader& loader, const std::string& url) {
    // Holding its own shared pointer keeps the client alive through the request even if the
    // loader's is replaced meanwhile.
    auto web = loader.web_request();
    if (!web) return std::unexpected(std::string("WebRequest service not initialized"));
    return web->get(url, loader.context().settings.max_page_bytes);
}

std::expected<std::vector<Candle>, std::string> json_page(ChartDataLazyLoader& loader, const std::string& url) {
    auto r = page(loader, url);
    // The missing service is recognised by its exact text and passed on without a prefix. A change
    // of that text in `page` has to be made here and in `binary_page` as well.
    if (!r && r.error() == "WebRequest service not initialized") return std::unexpected(r.error());
    if (!r) return std::unexpected("JSON fetch failed: " + r.error());
    if (r->status != 200) return std::unexpected(fmt::format("API error {}: {}", r->status, r->body));
    return parse_klines_json(r->body);
}

std::expected<std::vector<Candle>, std::string> binary_page(ChartDataLazyLoader& loader, const std::string& url) {
    auto r = page(loader, url);
    if (!r && r.error() == "WebRequest service not initialized") return std::unexpected(r.error());
    if (!r) return std::unexpected("Binary fetch failed: Binary HTTP request failed: " + r.error());
    // Unlike in `json_page` the body is left out of the message, since it need not be text here.
    if (r->status != 200) return std::unexpected(fmt::format("API error {}: Binary request failed", r->status));
    return parse_binary_bars(r->body);
}

// Together with `is_broker_server` this picks the format: the broker server is read as binary
// except for symbols ending in USDT, in upper or lower case.
bool ends_with_usdt(std::string s) {
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s.ends_with("USDT");
}

}  // namespace

namespace {

// The usual kline answer read straight from its text with the records'
// reader: rows of a whole-number time then five prices and any further
// numbers or strings, each price a number or a string holding one. None for
// anything else (short rows, nesting, a price that is not a number): the
// full reader takes those.
std::optional<std::vector<Candle>> plain_klines(std::string_view text) {
    records::json::TextReader r(text);
    records::json::Number n;
    std::string_view s;
    const auto digit = [](int c) { return c >= '0' && c <= '9'; };
    // A number or a string, read past.
    const auto field = [&](int c) {
        // A string lands in `s` and a number in `n`; a caller that needs a number must therefore
        // rule out the quote itself.
        if (c == '"') return r.parse_string_view(s);
        return (c == '-' || digit(c)) && r.parse_number(n);
    };
    const auto price = [&](double& out) {
        const int c = r.peek_ws();
        if (c != '"') {
            if (!field(c)) return false;
            out = n.as_f64();
            return true;
        }
        // The first character is checked because from_chars also reads words such as "nan" and
        // "inf"; a string starting with a letter goes to the full reader.
        if (!r.parse_string_view(s) || s.empty() || !(digit(s[0]) || s[0] == '-' || s[0] == '.')) return false;
        const auto got = std::from_chars(s.data(), s.data() + s.size(), out);
        return got.ec == std::errc{} && got.ptr == s.data() + s.size();
    };
    // The byte after whitespace, taken when it is `c`.
    const auto take = [&](int c) {
        // When the byte differs it is not consumed, so the caller can try another one at the same
        // place.
        if (r.peek_ws() != c) return false;
        r.eat();
        return true;
    };
    std::vector<Candle> out;
    if (!take('[')) return std::nullopt;
    // An estimate of 64 bytes a row, to save regrowing: 6,400 bytes reserve room for 100 candles.
    out.reserve(text.size() / 64);
    // "[]" is a valid answer without candles and returns an empty list, not none.
    if (!take(']')) {
        do {
            if (!take('[')) return std::nullopt;
            // The time: a whole number that fits (others go the full way).
            const int c = r.peek_ws();
            // `field` has to run first because it fills `n`. A time written with a fraction or
            // exponent, or above the int64 range, sends the text to the full reader, where
            // `time_of` truncates or clamps it.
            if (!field(c) || c == '"' || n.kind == records::json::Number::kF64 ||
                (n.kind == records::json::Number::kU64 && n.u > static_cast<std::uint64_t>(INT64_MAX)))
                return std::nullopt;
            Candle candle;
            candle.time = n.kind == records::json::Number::kU64 ? static_cast<std::int64_t>(n.u) : n.i;
            // The pointers stand in the order of the columns after the time. A row with fewer than
            // six values gives up on the whole text here, while the full reader skips just that
            // row.
            for (double* v : {&candle.open, &candle.high, &candle.low, &candle.close, &candle.volume})
                if (!take(',') || !price(*v)) return std::nullopt;
            // Further columns are read past without being kept, until the row closes.
            while (!take(']'))
                if (!take(',') || !field(r.peek_ws())) return std::nullopt;
            out.push_back(candle);
        } while (take(','));
        if (!take(']')) return std::nullopt;
    }
    // Only whitespace may follow the closing bracket; -1 is the end of the text.
    if (r.peek_ws() != -1) return std::nullopt;
    return out;
}

}  // namespace

// Tries the quick reader first and builds a document only when that declines. A text that is not
// JSON or not an array is an error, whereas an unusable row inside a good array is skipped.
std::expected<std::vector<Candle>, std::string> parse_klines_json(std::string_view body) {
    // A page of history is 5,000 rows: the usual form is read without
    // building a document of it.
    if (auto plain = plain_klines(body)) return std::move(*plain);
    // Kline answers are two levels deep; anything deeper is refused unread.
    constexpr int kMaxDepth = 8;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            // The throw is what ends the parse, and the catch below turns it into the error text.
            // Returning false would merely discard the value and read on.
            if (depth > kMaxDepth) throw nlohmann::json::out_of_range::create(410, "nesting too deep", nullptr);
            return true;
        });
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to parse kline JSON: {}", e.what()));
    }
    if (!doc.is_array()) return std::unexpected(std::string("Failed to parse kline JSON: expected an array"));
    std::vector<Candle> out;
    out.reserve(doc.size());
    for (const auto& row : doc) {
        // A usable row has at least six columns, the time and five values.
        if (!row.is_array() || row.size() <= 5 || !row[0].is_number()) continue;
        Candle c;
        c.time = time_of(row[0]);
        double* fields[] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
        bool ok = true;
        for (std::size_t i = 0; i < 5 && ok; ++i) {
            // Column 0 is the time, so value i sits at i + 1.
            auto d = decimal(row[i + 1]);
            if (d) *fields[i] = *d;
            else ok = false;
        }
        // One unreadable value drops the whole row, so no candle goes out with a default in place
        // of a price.
        if (ok) out.push_back(c);
    }
    return out;
}

// Copies the records straight into candles, so the server's layout and that of `Candle` must
// agree. 96 bytes give two bars, 100 bytes are refused, and an empty body gives an empty list.
std::expected<std::vector<Candle>, std::string> parse_binary_bars(std::string_view body) {
    constexpr std::size_t kRecord = 48;
    if (body.size() % kRecord != 0)
        return std::unexpected(
            fmt::format("Binary response size {} is not a multiple of {} (Corrupt data)", body.size(), kRecord));
    // Guards the size and the byte order, not the order of the fields: moving a member of `Candle`
    // would still compile and mix up the values.
    static_assert(sizeof(Candle) == kRecord && std::endian::native == std::endian::little);
    std::vector<Candle> out(body.size() / kRecord);
    if (!out.empty()) std::memcpy(out.data(), body.data(), body.size());
    return out;
}

namespace {

// Candles from `start` on, up to `end`, page after page until `target` are
// gathered, a page comes back empty or the range is used up; `tries`
// requests of one page at most. `stop`: another piece of the fetch failed.
std::expected<std::vector<Candle>, std::string> fetch_run(ChartDataLazyLoader& loader, bool binary, std::int64_t start,
                                                         std::int64_t end, std::uint32_t target,
                                                         std::string_view data_type, std::uint32_t tries,
                                                         const std::atomic<bool>& stop) {
    std::int64_t next = start;
    std::uint32_t fetched = 0, attempts = 0;
    std::vector<Candle> gathered;
    for (;;) {
        // A stop is not an error: the part gathered so far comes back as a success, so a caller
        // cannot take a short list as the end of history.
        if (loader.is_shut_down() || stop.load()) return gathered;
        // Asks for what is still missing, within 1 and one page: with a target of 12 and 8 already
        // fetched the limit is 4. The comparison keeps the unsigned subtraction from wrapping.
        const std::uint32_t limit = std::clamp<std::uint32_t>(fetched >= target ? 0 : target - fetched, 1, kHistoryPage);
        auto url = history_url(loader, next, end, limit);
        if (!url) return std::unexpected(std::string("No API base URL"));
        auto bars = binary ? binary_page(loader, *url) : json_page(loader, *url);
        if (!bars) {
            ++attempts;
            if (attempts >= tries) {
                // A caller that allows one try gets the plain error, as nothing was retried.
                if (tries <= 1) return std::unexpected(bars.error());
                return std::unexpected("Max retries reached: " + bars.error());
            }
            base::log::out("❌ [ChartDataLazyLoader] API Fetch ERROR for {} ({}): {}. Retry {}/{}",
                           loader.current_symbol(), data_type, base::one_line(bars.error()), attempts, tries);
            // The same page is asked for again after the pause, since `next` has not moved; the
            // stop flags are looked at again first.
            std::this_thread::sleep_for(loader.context().settings.retry_pause);
            continue;
        }
        if (bars->empty()) return gathered;
        // The last bar marks where to go on, which relies on the server answering oldest first.
        const std::int64_t last = bars->back().time;
        fetched += static_cast<std::uint32_t>(std::min<std::size_t>(bars->size(), kMaxFetchCandles));
        gathered.insert(gathered.end(), bars->begin(), bars->end());
        // One minute past the last bar's open already excludes that bar, for longer intervals too.
        next = sat_add(last, kMinuteMs);
        // A page that gets here holds at least one bar, so `fetched` grows each round and the loop
        // ends even if a server repeats its answer.
        if (!(fetched < target && fetched < kMaxFetchCandles && next < end)) return gathered;
    }
}

}  // namespace

// Asks once for a single candle, without retries, to learn whether any history is left in the
// range. An empty range is answered without a request.
std::expected<bool, std::string> rest_has_candles(ChartDataLazyLoader& loader, std::int64_t from, std::int64_t to) {
    if (from > to) return false;
    // The same choice of format as in `rest_source`; the two must stay alike, or this probe would
    // misread the answer.
    const bool binary =
        is_broker_server(loader.context().settings, loader.config().api_base_url) && !ends_with_usdt(loader.current_symbol());
    auto url = history_url(loader, from, to, 1);
    if (!url) return std::unexpected(std::string("No API base URL"));
    auto bars = binary ? binary_page(loader, *url) : json_page(loader, *url);
    if (!bars) return std::unexpected(bars.error());
    // Any candle counts, also one past `to` from a server that reads no end:
    // in doubt the history goes on.
    return !bars->empty();
}

std::expected<std::vector<Candle>, std::string> rest_source(ChartDataLazyLoader& loader, std::int64_t start,
                                                            std::int64_t end, std::uint32_t target,
                                                            std::string_view data_type, std::uint32_t tries) {
    const auto& clock = *loader.context().clock;
    {
        // Records the server time at the start of the fetch, under the clock's own mutex because
        // the loaders share one clock.
        const std::int64_t now = time_utils::get_server_time_ms(clock);
        std::lock_guard l(clock.last_server_time_ms->mutex);
        clock.last_server_time_ms->value = now;
    }
    const auto& cfg = loader.config();
    const bool binary = is_broker_server(loader.context().settings, cfg.api_base_url) && !ends_with_usdt(loader.current_symbol());
    // A run on its own has no sibling that could fail, so it gets a flag that stays false.
    const std::atomic<bool> never{false};
    // A range of one page is one request, as it always was.
    const std::int64_t step = interval_ms(loader.current_interval());
    // A span of n intervals holds up to n + 1 bars, hence the strict comparison: with pages of
    // 5,000, a span of 4,999 one-minute steps still fits one request.
    const std::int64_t span = sat_sub(end, start);
    if (target <= kHistoryPage || span / step < static_cast<std::int64_t>(kHistoryPage))
        return fetch_run(loader, binary, start, end, target, data_type, tries, never);

    // A longer history: the stretch that holds `target` candles at most (one
    // per interval) is asked for in pieces of one page each, side by side;
    // a piece the server answers short of its end is read on in its own run.
    // What the pieces missed (gaps in the history) is read on after them.
    const std::int64_t piece = step * static_cast<std::int64_t>(kHistoryPage);
    // For a start of 0, one-minute bars and a target of 10,000 this is 599,999,999, the last
    // millisecond of the 10,000th bar, unless `end` comes earlier.
    const std::int64_t stretch_end = std::min(end, sat_add(start, sat_sub(step * static_cast<std::int64_t>(target), 1)));
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    // Both ends of a piece are inclusive, so each stops one millisecond before the next begins.
    // With pages of 5,000 the example above gives 0 to 299,999,999 and 300,000,000 to 599,999,999.
    for (std::int64_t a = start; a <= stretch_end; a = sat_add(a, piece))
        pieces.emplace_back(a, std::min(stretch_end, sat_add(a, piece - 1)));
    // Sized before the threads start: each worker writes just the slots it drew, so the vector
    // needs no lock.
    std::vector<std::expected<std::vector<Candle>, std::string>> results(pieces.size());
    std::atomic<std::size_t> next_piece{0};
    std::atomic<bool> failed{false};
    // At least one worker, even with a concurrency setting of 0; otherwise the slots would keep
    // their empty lists, which count as successes.
    const std::size_t workers =
        std::max<std::size_t>(1, std::min(loader.context().settings.history_concurrency, pieces.size()));
    {
        // Leaving this block joins the threads, so the results are complete when they are read
        // below.
        std::vector<std::jthread> pool;
        for (std::size_t w = 0; w < workers; ++w) {
            pool.emplace_back([&] {
                for (std::size_t i; (i = next_piece.fetch_add(1)) < pieces.size();) {
                    const auto [a, b] = pieces[i];
                    // For the piece 0 to 299,999,999 at 60,000 ms a bar this is 4,999 + 1 = 5,000,
                    // one full page.
                    const auto wanted = static_cast<std::uint32_t>((b - a) / step + 1);
                    results[i] = fetch_run(loader, binary, a, b, wanted, data_type, tries, failed);
                    // Lets the other runs stop before their next request. Their partial lists do
                    // no harm, because the failed slot makes the whole fetch return an error.
                    if (!results[i]) failed = true;
                }
            });
        }
    }
    std::vector<Candle> gathered;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i]) return std::unexpected(results[i].error());
        // A server that ignores the end of a piece answers the next piece's
        // candles too: each piece keeps its own.
        for (const Candle& c : *results[i]) {
            // The last piece also keeps bars past its end, as no later piece would claim them.
            if (c.time >= pieces[i].first && (c.time <= pieces[i].second || i + 1 == results.size())) gathered.push_back(c);
        }
    }
    sort_unique(gathered);
    if (gathered.size() >= target) {
        // The list is in time order, so the cut drops the newest bars and keeps those nearest the
        // start.
        gathered.resize(target);
        return gathered;
    }
    if (loader.is_shut_down() || gathered.size() >= kMaxFetchCandles) return gathered;
    // Goes on behind both the stretch and the last bar. With the stretch ending at 599,999,999, a
    // last bar at 540,000,000 gives 600,000,000, and one at 660,000,000, from a server that ran
    // past the end, gives 660,060,000.
    const std::int64_t after = gathered.empty() ? sat_add(stretch_end, 1) : std::max(sat_add(gathered.back().time, step), sat_add(stretch_end, 1));
    if (after >= end) return gathered;
    // The target exceeds the gathered count here, so the subtraction cannot wrap. An error in this
    // run discards the pieces as well.
    auto rest = fetch_run(loader, binary, after, end, target - static_cast<std::uint32_t>(gathered.size()), data_type,
                          tries, never);
    if (!rest) return std::unexpected(rest.error());
    gathered.insert(gathered.end(), rest->begin(), rest->end());
    return gathered;
}

// ---- the archive step ----

namespace {

struct Ymd {
    int y, m, d;
};

Ymd civil(std::int64_t ms) {
    using namespace std::chrono;
    // Floor and not truncation, so that a time before 1970 falls on its own day: -1 ms is
    // 1969-12-31. The dates are UTC.
    const auto days = floor<std::chrono::days>(sys_time<milliseconds>(milliseconds(ms)));
    const year_month_day ymd{days};
    return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
}

// Midnight UTC of a date. The month must already be within 1 to 12, so callers carry December over
// themselves.
std::int64_t ms_of(int y, int m, int d) {
    using namespace std::chrono;
    const sys_days sd{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}};
    return duration_cast<milliseconds>(sd.time_since_epoch()).count();
}

}  // namespace

// Months before the current one are taken whole, the current month day by day. From 2024-01-15
// with now on 2024-03-10 and a later `to`, the plan is January and February, then 1 to 10 March.
ArchivePlan plan_archive(std::int64_t from, std::int64_t to, std::int64_t now_ms, std::int64_t first_ms) {
    ArchivePlan plan;
    const Ymd now = civil(now_ms);
    const std::int64_t m0 = ms_of(now.y, now.m, 1);
    // Nothing is published before the archive's first month or after today.
    std::int64_t t = std::max(from, first_ms);
    // `to` is exclusive, so the midnight after today still lets today's file in.
    to = std::min(to, ms_of(now.y, now.m, now.d) + 86'400'000);
    while (t < to) {
        const Ymd c = civil(t);
        const std::int64_t f = ms_of(c.y, c.m, 1);
        if (f < m0) {
            plan.months.emplace_back(c.y, c.m);
            // Jumps to the first of the next month, wherever in the month `t` was; a range
            // starting on the 15th still gets the full month's file.
            t = c.m == 12 ? ms_of(c.y + 1, 1, 1) : ms_of(c.y, c.m + 1, 1);
        } else {
            plan.days.push_back({c.y, c.m, c.d});
            t += 86'400'000;
        }
    }
    return plan;
}

// A missing base URL counts as spot.
std::string archive_market(const std::optional<std::string>& base) {
    if (base && (base->find("fapi") != std::string::npos || base->find("dapi") != std::string::npos ||
                 base->find("futures") != std::string::npos))
        return "futures";
    return "spot";
}

// Downloads the planned files without reporting back: a failed one is ignored and the rest go on.
// Without a web-request service nothing is done.
void run_archive_plan(const ChartDataLazyLoader& loader, const ArchivePlan& plan, const std::string& symbol,
                      const std::string& interval, const std::string& market) {
    auto web = loader.web_request();
    if (!web) return;
    const ChartContext& ctx = loader.context();
    // A bounded number of downloads at once: all months first, then all days.
    const auto run = [&](std::size_t n, const auto& one) {
        std::atomic<std::size_t> next{0};
        // With an empty list one worker still starts, draws index 0, finds nothing and ends.
        const std::size_t workers = std::max<std::size_t>(1, std::min(ctx.settings.archive_concurrency, n));
        std::vector<std::thread> pool;
        for (std::size_t w = 0; w < workers; ++w) {
            pool.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < n;) {
                    // Checked before each download, so a shutdown lets the files under way finish
                    // and starts no more.
                    if (loader.is_shut_down()) return;
                    one(i);
                }
            });
        }
        // The threads use `next` and `one` by reference, so they must end before this call
        // returns. It also puts the months before the days.
        for (auto& th : pool) th.join();
    };
    run(plan.months.size(), [&](std::size_t i) {
        (void)fetch_vision_monthly(ctx, *web, symbol, interval, market, plan.months[i].first, plan.months[i].second);
    });
    run(plan.days.size(), [&](std::size_t i) {
        const auto& d = plan.days[i];
        (void)fetch_vision_daily(ctx, *web, symbol, interval, market, d.year, d.month, d.day);
    });
}

}  // namespace zz::chart
