#include "history_http.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace zz::demobroker {
namespace {

constexpr std::size_t kDefaultLimit = 1000, kMaxLimit = 5000;
constexpr std::string_view kBinaryPrefix = "/api/v1/klines/";

HttpAnswer bad_request(std::string_view why) {
    return {400, "application/json", fmt::format(R"({{"code":-1100,"msg":"{}"}})", why)};
}

std::optional<std::int64_t> number(std::string_view s) {
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

struct Request {
    std::string symbol;
    std::int64_t length = kMinuteMs;
    std::int64_t from = 0, to = 0;
    std::size_t limit = kDefaultLimit;
};

// The query's parameters; the error text when one is malformed.
std::variant<Request, std::string> read_query(const boost::urls::url_view& u, bool need_interval) {
    Request r;
    bool have_interval = false, have_from = false, have_to = false;
    for (auto p : u.params()) {
        if (p.key == "symbol") {
            r.symbol = p.value;
        } else if (p.key == "interval") {
            auto l = interval_length(p.value);
            if (!l) return std::string("Invalid interval.");
            r.length = *l;
            have_interval = true;
        } else if (p.key == "startTime" || p.key == "endTime" || p.key == "limit") {
            auto v = number(p.value);
            if (!v || *v < 0) return "Illegal characters found in parameter '" + p.key + "'.";
            if (p.key == "startTime") r.from = *v, have_from = true;
            else if (p.key == "endTime") r.to = *v, have_to = true;
            else r.limit = static_cast<std::size_t>(std::clamp<std::int64_t>(*v, 1, kMaxLimit));
        }
    }
    if (need_interval && !have_interval) return std::string("Mandatory parameter 'interval' was not sent.");
    if (!have_from) r.from = 0;
    if (!have_to) r.to = std::numeric_limits<std::int64_t>::max();
    if (r.from > r.to) return std::string("startTime is after endTime.");
    return r;
}

char* put(char* o, std::string_view text) { return std::copy(text.begin(), text.end(), o); }

// The most one row takes: four prices and two sums at kFixedMax, three
// whole numbers, two volumes as fmt writes them (32 at most), the quotes
// and commas.
constexpr std::size_t kRowMax = 6 * kFixedMax + 3 * 20 + 2 * 32 + 64;

}  // namespace

// A price on its digits' grid (the history's are) is scaled to a whole
// number and written as one; anything near a rounding tie, large or
// negative goes the general way.
char* write_fixed(char* o, double v, int digits) {
    static constexpr double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    digits = std::clamp(digits, 0, 10);
    const double scaled = v * kScale[digits];
    if (!std::signbit(v) && scaled < 1e15) {
        const double whole = std::nearbyint(scaled);
        // Below 1e15 the product is off the exact one by a sixteenth of a
        // unit at most: further than that from a tie, it rounds the same.
        if (std::abs(scaled - whole) < 0.49) {
            char num[24];
            char* end = std::to_chars(num, num + sizeof num, static_cast<std::int64_t>(whole)).ptr;
            auto len = static_cast<int>(end - num);
            if (len <= digits) {
                // 0.00123: zeros in front of the digits.
                *o++ = '0';
                if (digits > 0) *o++ = '.';
                for (int k = len; k < digits; ++k) *o++ = '0';
                return std::copy(num, end, o);
            }
            o = std::copy(num, end - digits, o);
            if (digits > 0) *o++ = '.';
            return std::copy(end - digits, end, o);
        }
    }
    return std::to_chars(o, o + kFixedMax, v, std::chars_format::fixed, digits).ptr;
}

HttpAnswer answer_history_request(const CandleHistory& history, std::string_view target) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return bad_request("Malformed request.");
    const std::string path = parsed->path();
    const bool binary = path.starts_with(kBinaryPrefix);
    if (!binary && path != "/klines") return {404, "application/json", R"({"code":-1,"msg":"Not found."})"};
    auto q = read_query(*parsed, !binary);
    if (auto* e = std::get_if<std::string>(&q)) return bad_request(*e);
    auto& r = std::get<Request>(q);
    if (binary) r.symbol = path.substr(kBinaryPrefix.size());
    const auto bars = history.candles(r.symbol, r.length, r.from, r.to, r.limit);

    if (binary) {
        static_assert(sizeof(Candle) == 48);
        HttpAnswer a{200, "application/octet-stream", std::string(bars.size() * sizeof(Candle), '\0')};
        if (!bars.empty()) std::memcpy(a.body.data(), bars.data(), a.body.size());
        return a;
    }
    const Instrument* i = history.instrument(r.symbol);
    const int digits = static_cast<int>(i ? std::min<std::uint32_t>(i->config.digits, 10) : 5);
    // A page is 5,000 rows of a dozen fields, each written in place into a
    // buffer sized for the longest rows and not cleared first: the chart's
    // first screen waits on the slowest of the pages it asks for.
    std::string body;
    body.resize_and_overwrite(2 + bars.size() * kRowMax, [&](char* start, std::size_t) {
        char* o = start;
        *o++ = '[';
        for (std::size_t n = 0; n < bars.size(); ++n) {
            const auto& c = bars[n];
            const double quote_volume = c.volume * c.close;
            if (n) *o++ = ',';
            *o++ = '[';
            o = std::to_chars(o, o + 20, c.time).ptr;
            for (const double price : {c.open, c.high, c.low, c.close}) {
                o = put(o, ",\"");
                o = write_fixed(o, price, digits);
                *o++ = '"';
            }
            o = put(o, ",\"");
            o = fmt::format_to(o, "{}", c.volume);
            o = put(o, "\",");
            o = std::to_chars(o, o + 20, bucket_after(c.time, r.length) - 1).ptr;
            o = put(o, ",\"");
            o = write_fixed(o, quote_volume, 2);
            o = put(o, "\",");
            o = std::to_chars(o, o + 20, static_cast<std::int64_t>(c.volume)).ptr;
            o = put(o, ",\"");
            o = fmt::format_to(o, "{}", c.volume / 2);
            o = put(o, "\",\"");
            o = write_fixed(o, quote_volume / 2, 2);
            o = put(o, "\",\"0\"]");
        }
        *o++ = ']';
        return static_cast<std::size_t>(o - start);
    });
    return {200, "application/json", std::move(body)};
}

}  // namespace zz::demobroker
