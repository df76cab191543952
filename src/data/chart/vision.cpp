/*
 * Builds download addresses for monthly and daily kline archives and turns such a zip into
 * candles. Both public fetchers build a URL and hand it to one shared routine, which downloads the
 * file, opens it in memory, unpacks one entry under a size cap, parses its CSV rows and merges the
 * candles into the cache file. A daily flag travels along and decides how the entry is picked, how
 * strictly open times are read and which error text appears. Failures come back as text, except a
 * failed cache merge, which is only logged.
 */
#include "data/chart/vision.hpp"

#include <zip.h>

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "storage/candle_cache.hpp"

namespace zz::chart {
namespace {

// Case is ignored, so "Futures" also gives "futures/um"; every other value, an empty one included,
// falls back to "spot".
std::string market_path(std::string_view market) {
    std::string m(market);
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return m == "futures" ? "futures/um" : "spot";
}

// Drops slashes and uppercases the rest: "btc/usdt" becomes "BTCUSDT".
std::string archive_symbol(std::string_view symbol) {
    std::string s;
    for (char c : symbol) {
        if (c != '/') s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return s;
}

// The symbol and interval appear twice, as folders and in the file name: BTCUSDT, 1m, spot,
// monthly and 2024-03 give {base}/data/spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2024-03.zip. The
// slash must leave the symbol before escaping, or it would end up encoded in the path.
std::string archive_url(std::string_view base, std::string_view symbol, std::string_view interval,
                        std::string_view market, std::string_view period, std::string_view date) {
    const std::string sym = url_escape(archive_symbol(symbol));
    const std::string iv = url_escape(interval);
    return fmt::format("{}/data/{}/{}/klines/{}/{}/{}-{}-{}.zip", base, market_path(market), period, sym, iv, sym,
                       iv, date);
}

// True only if the whole text is one number that fits. A leading plus is removed by hand because
// from_chars rejects it. On false, `out` may still have changed: "12x" stores 12 before the
// trailing character is noticed.
bool parse_i64(std::string_view s, std::int64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// Empty, malformed or out-of-range text gives 0.0 instead of an error, so a bad price or volume
// does not stop the parse.
double parse_f64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size() ? d : 0.0;
}

// Discarding frees the archive without trying to write anything back, which suits a read-only
// handle.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The archive in memory, opened read-only.
std::expected<std::unique_ptr<zip_t, ZipCloser>, std::string> open_zip(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to take ownership of the buffer. It reads straight from `bytes`, so
    // that string must stay alive and unchanged as long as the returned handle is used.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (src == nullptr) {
        // The message belongs to `err`, so it is copied before zip_error_fini releases it.
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return std::unexpected(text);
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (z == nullptr) {
        std::string text = zip_error_strerror(&err);
        // A failed open leaves the source with the caller, so it is freed here; after a successful
        // open the archive owns it.
        zip_source_free(src);
        zip_error_fini(&err);
        return std::unexpected(text);
    }
    zip_error_fini(&err);
    return std::unique_ptr<zip_t, ZipCloser>(z);
}

// One entry's text, refused past `cap` bytes whatever its header claims.
std::expected<std::string, std::string> read_entry(zip_t* z, zip_uint64_t index, std::size_t cap) {
    zip_stat_t st;
    zip_stat_init(&st);
    // An early refusal that saves unpacking when the header already states too large a size. The
    // loop below checks again, since the size may be absent or wrong.
    if (zip_stat_index(z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > cap)
        return std::unexpected(fmt::format("entry larger than {} bytes", cap));
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, index, 0));
    if (!f) return std::unexpected(std::string(zip_strerror(z)));
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
        if (n < 0) return std::unexpected(std::string(zip_file_strerror(f.get())));
        if (n == 0) break;
        // Tested before appending, so `out` never grows past `cap`; an entry of exactly `cap`
        // bytes still passes.
        if (out.size() + static_cast<std::size_t>(n) > cap)
            return std::unexpected(fmt::format("entry larger than {} bytes", cap));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// `date_text` is used only in the monthly not-found message; the daily one reports the status
// instead.
std::expected<std::vector<Candle>, std::string> fetch(const ChartContext& ctx, HttpClient& http,
                                                      const std::string& url, const std::string& symbol,
                                                      const std::string& interval, bool daily,
                                                      const std::string& date_text) {
    auto r = http.get(url, ctx.settings.max_archive_bytes);
    if (!r) return std::unexpected(fmt::format("Failed to download {}: {}", url, r.error()));
    if (r->status < 200 || r->status > 299) {
        if (daily)
            return std::unexpected(fmt::format(
                "Binance Vision returned status {}. Data might not be archived yet for this date.", r->status));
        return std::unexpected(fmt::format("Binance Vision monthly archive not found for {}.", date_text));
    }
    // `r` is declared before `z` and so destroyed after it, which keeps the body alive while
    // libzip reads from it.
    auto z = open_zip(r->body);
    if (!z) return std::unexpected("Failed to open ZIP: " + z.error());
    const zip_int64_t entries = zip_get_num_entries(z->get(), 0);
    std::optional<zip_uint64_t> chosen;
    // Monthly archives use entry 0 whatever its name; daily ones take the first entry whose name
    // ends in ".csv", matched case-sensitively.
    if (!daily) {
        if (entries > 0) chosen = 0;
    } else {
        for (zip_int64_t i = 0; i < entries && !chosen; ++i) {
            const char* name = zip_get_name(z->get(), static_cast<zip_uint64_t>(i), 0);
            if (name == nullptr) return std::unexpected(fmt::format("Failed to access file in ZIP: {}", zip_strerror(z->get())));
            if (std::string_view(name).ends_with(".csv")) chosen = static_cast<zip_uint64_t>(i);
        }
    }
    // An archive with no suitable entry counts as success with no candles, and the cache is not
    // touched.
    if (!chosen) return std::vector<Candle>{};
    auto text = read_entry(z->get(), *chosen, ctx.settings.max_archive_entry_bytes);
    if (!text) return std::unexpected("Failed to read CSV from ZIP: " + text.error());
    auto candles = parse_archive_csv(*text, daily);
    if (!candles) return candles;
    if (!candles->empty()) {
        auto file = chart_cache_file(ctx, symbol, interval);
        // A missing cache path and a failed merge end in the same `cached` error. It is logged and
        // the candles are still returned, so callers cannot tell from the result whether the cache
        // was updated.
        auto cached = file ? storage::merge_into_candle_file(*file, *candles)
                           : std::expected<void, std::string>(std::unexpected(file.error()));
        if (!cached)
            base::log::err("⚠️ [ChartDataLazyLoader] Archive candles of {} {} not cached: {}", symbol, interval,
                           cached.error());
    }
    return candles;
}

}  // namespace

// Month and day are zero-padded, so year 2024 and month 3 give "2024-03".
std::string vision_monthly_url(std::string_view base, std::string_view symbol, std::string_view interval,
                               std::string_view market, int year, int month) {
    return archive_url(base, symbol, interval, market, "monthly", fmt::format("{:04}-{:02}", year, month));
}

std::string vision_daily_url(std::string_view base, std::string_view symbol, std::string_view interval,
                             std::string_view market, int year, int month, int day) {
    return archive_url(base, symbol, interval, market, "daily", fmt::format("{:04}-{:02}-{:02}", year, month, day));
}

std::expected<std::vector<Candle>, std::string> parse_archive_csv(std::string_view text, bool daily) {
    if (!base::utf8::valid(text)) return std::unexpected(std::string("CSV parse error: stream did not contain valid UTF-8"));
    std::vector<Candle> out;
    // Only a capacity guess of one row per 80 bytes; shorter rows just make the vector grow.
    out.reserve(text.size() / 80);
    std::optional<std::size_t> width;
    std::size_t line_no = 0;
    std::string_view fields[6];
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line_no;
        // Accepts CRLF line ends. Blank lines are then skipped, though they still count in
        // `line_no`.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        std::size_t count = 0;
        std::string_view rest = line;
        for (;;) {
            const auto comma = rest.find(',');
            // Only the first six fields are kept; further ones are counted so that the width check
            // covers the whole row.
            if (count < 6) fields[count] = rest.substr(0, comma);
            ++count;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!width) {
            width = count;
            // Newer files start with a header row.
            std::int64_t probe;
            if (!parse_i64(fields[0], probe) && line_no == 1) continue;
        } else if (count != *width) {
            return std::unexpected(fmt::format("CSV parse error: found record with {} fields, but the previous record has {} fields (line {})",
                                               count, *width, line_no));
        }
        // All rows share one width, so a file with fewer than six columns yields an empty result,
        // not an error. The check also keeps unset entries of `fields` from being read.
        if (count < 6) continue;
        Candle c;
        if (!parse_i64(fields[0], c.time)) {
            if (daily) return std::unexpected(fmt::format("TS parse error: invalid digit found in string ({})", fields[0]));
            // Reset explicitly because parse_i64 may have left a partial number behind.
            c.time = 0;
        }
        // Millisecond times of today have 13 digits, so anything from 14 digits up is taken as
        // microseconds: 1700000000000000 becomes 1700000000000, while 1700000000000 stays as it
        // is.
        if (c.time >= 10'000'000'000'000) c.time /= 1000;
        c.open = parse_f64(fields[1]);
        c.high = parse_f64(fields[2]);
        c.low = parse_f64(fields[3]);
        c.close = parse_f64(fields[4]);
        c.volume = parse_f64(fields[5]);
        out.push_back(c);
    }
    return out;
}

std::expected<std::vector<Candle>, std::string> fetch_vision_monthly(const ChartContext& ctx, HttpClient& http,
                                                                     const std::string& symbol,
                                                                     const std::string& interval,
                                                                     const std::string& market, int year,
                                                                     int month) {
    const std::string url = vision_monthly_url(ctx.settings.archive_base, symbol, interval, market, year, month);
    return fetch(ctx, http, url, symbol, interval, false, fmt::format("{:04}-{:02}", year, month));
}

std::expected<std::vector<Candle>, std::string> fetch_vision_daily(const ChartContext& ctx, HttpClient& http,
                                                                   const std::string& symbol,
                                                                   const std::string& interval,
                                                                   const std::string& market, int year, int month,
                                                                   int day) {
    const std::string date = fmt::format("{:04}-{:02}-{:02}", year, month, day);
    base::log::out("📡 BinanceVision: Fetching daily archive for {} at {}", symbol, date);
    return fetch(ctx, http, vision_daily_url(ctx.settings.archive_base, symbol, interval, market, year, month, day),
                 symbol, interval, true, date);
}

}  // namespace zz::chart
