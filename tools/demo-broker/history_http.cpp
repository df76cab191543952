#include "history_http.hpp"

#include <algorithm>
#include <charconv>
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

}  // namespace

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
    const std::uint32_t digits = i ? i->config.digits : 5;
    // Written into one growing buffer, the prices straight into it: a page
    // is 5,000 rows of a dozen fields.
    fmt::memory_buffer body;
    body.reserve(bars.size() * 112 + 2);
    body.push_back('[');
    for (std::size_t n = 0; n < bars.size(); ++n) {
        const auto& c = bars[n];
        const double quote_volume = c.volume * c.close;
        fmt::format_to(std::back_inserter(body),
                       R"({}[{},"{:.{}f}","{:.{}f}","{:.{}f}","{:.{}f}","{}",{},"{:.2f}",{},"{}","{:.2f}","0"])",
                       n ? "," : "", c.time, c.open, digits, c.high, digits, c.low, digits, c.close, digits, c.volume,
                       bucket_after(c.time, r.length) - 1, quote_volume, static_cast<std::int64_t>(c.volume),
                       c.volume / 2, quote_volume / 2);
    }
    body.push_back(']');
    return {200, "application/json", fmt::to_string(body)};
}

}  // namespace zz::demobroker
