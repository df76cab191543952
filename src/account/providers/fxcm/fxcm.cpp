// FXCM Socket.IO events: the subscription frame, "price" events as tickers
// and quotes, "tick" events as trades.
#include "account/providers/fxcm/fxcm.hpp"

#include <algorithm>

#include "account/providers/message_fields.hpp"

namespace zz::providers::fxcm {

using namespace fields;

namespace {

// Stands in for a quote's size when `parse_depth` finds no numeric BidSize or AskSize.
constexpr double kDefaultSize = 1000000.0;

// The payload of an event {"42": [name, payload]} named `name`.
const Json* event_payload(const Json& msg, std::string_view name) {
    // The result points into `msg`, so it is good only while `msg` lives. A wrong name, a
    // non-array or fewer than two elements gives null.
    const Json* e = member(msg, "42");
    if (!e || !e->is_array() || e->size() < 2 || !(*e)[0].is_string()) return nullptr;
    if ((*e)[0].get_ref<const std::string&>() != name) return nullptr;
    return &(*e)[1];
}

bool is_event(const Json& msg, std::string_view name) { return event_payload(msg, name) != nullptr; }

// Takes every slash out, so "EUR/USD" in an event becomes "EURUSD" in the records.
std::string without_slashes(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '/'), s.end());
    return s;
}

// In UTF-8 the bytes after the first of a character start with the bits 10, which is what the mask
// tests.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Reads exactly `n` digits and takes no sign or space. A range past the end gives nothing, so
// callers need no length check of their own. They ask for 2 or 4 digits, which an int holds.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
    // January and February count with the year before, so a leap day falls at the end of the
    // counted year.
    y -= m <= 2;
    // Division truncates towards zero; the shift by 399 rounds negative years down instead, so -1
    // lands in era -1.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // Days since 1 March: 0 for 1 March itself, 306 for 1 January.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and `doe` 135080, so 584388
    // + 135080 - 719468 gives 0.
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// `m` must be 1 to 12, as it indexes the table.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::int64_t> rfc3339_ms(std::string_view s) {
    // The shortest accepted form is "1970-01-01T00:00:00Z", 20 characters, so the fixed positions
    // read below are all in range.
    if (s.size() < 20) return std::nullopt;
    auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    if (!y || !mo || !d || s[4] != '-' || s[7] != '-') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
    if (!h || !mi || !sec || s[13] != ':' || s[16] != ':') return std::nullopt;
    // The month is tested before `days_in_month` uses it as an index. Second 60 is let through for
    // leap seconds and counts as the first second of the next minute.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59 || *sec > 60)
        return std::nullopt;
    std::size_t i = 19;
    int millis = 0;
    if (i < s.size() && s[i] == '.') {
        const std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits past the third are read but dropped, not rounded: ".123987" gives 123.
            if (i - start < 3) millis = millis * 10 + (s[i] - '0');
            ++i;
        }
        if (i == start) return std::nullopt;
        // Short fractions are scaled up to milliseconds: ".5" becomes 500.
        for (std::size_t k = i - start; k < 3; ++k) millis *= 10;
    }
    if (i >= s.size()) return std::nullopt;
    int offset_min = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
        if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // Minutes ahead of UTC, subtracted below: 12:00+02:00 gives 120 and so 10:00 UTC.
        offset_min = (*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole time invalid.
    if (i != s.size()) return std::nullopt;
    const std::int64_t seconds =
        days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *sec - offset_min * 60;
    return seconds * 1000 + millis;
}

std::string fxcm_pair(std::string_view symbol) {
    // A split inside a multi-byte character would break it: such a name
    // goes on to the next rule.
    if (symbol.size() == 6 && !continuation(symbol[3]))
        return std::string(symbol.substr(0, 3)) + "/" + std::string(symbol.substr(3));
    // The length test leaves a bare "USD" as it is instead of making it "/USD".
    if (symbol.size() > 3 && symbol.ends_with("USD"))
        return std::string(symbol.substr(0, symbol.size() - 3)) + "/USD";
    return std::string(symbol);
}

// Uses the clock given to the constructor, or the wall clock when that function is empty.
std::int64_t FxcmHandler::now() const { return now_ms_ ? now_ms_() : wall_ms(); }

bool FxcmHandler::is_ticker(const Json& msg) { return is_event(msg, "price"); }
// The same event serves as ticker and as depth, so one "price" message answers true to both
// questions.
bool FxcmHandler::is_depth(const Json& msg) { return is_event(msg, "price"); }
bool FxcmHandler::is_trade(const Json& msg) { return is_event(msg, "tick"); }

std::vector<std::string> FxcmHandler::build_market_subscription(const std::vector<std::string>& symbols) {
    // Nothing watched, nothing asked for: the feed has no default pairs.
    if (symbols.empty()) return {};
    Json pairs = Json::array();
    for (const auto& s : symbols) pairs.push_back(fxcm_pair(s));
    const Json frame = Json::array({"subscribe", Json{{"pairs", std::move(pairs)}, {"types", {"price", "tick"}}}});
    // Socket.IO puts "42" before an event's JSON array. For EURUSD the text is
    // 42["subscribe",{"pairs":["EUR/USD"],"types":["price","tick"]}].
    return {"42" + frame.dump()};
}

std::expected<std::string, std::string> FxcmHandler::build_auth(const std::string&, const std::string&) {
    return std::unexpected(std::string("FXCM uses access token authentication, not API key/secret"));
}

std::optional<records::TickerSnapshot> FxcmHandler::parse_ticker(const Json& msg) {
    const Json* p = event_payload(msg, "price");
    if (!p) return std::nullopt;
    auto symbol = text(*p, "Symbol");
    auto bid = number(member(*p, "Bid"));
    auto ask = number(member(*p, "Ask"));
    // Bid and ask must be JSON numbers, as `number` does not read text. A quote with bid equal to
    // or above ask gives no ticker, though `parse_depth` still accepts it.
    if (!symbol || !bid || !ask || *bid <= 0 || *ask <= 0 || *bid >= *ask) return std::nullopt;
    const double mid = (*bid + *ask) * 0.5;
    records::TickerSnapshot t;
    t.symbol = without_slashes(*symbol);
    t.market_type = "Forex";
    t.price = mid;
    t.bid_price = *bid;
    t.ask_price = *ask;
    t.price_change = number(member(*p, "PriceChange")).value_or(0.0);
    // The percentage is taken against the mid price, not the open: a change of 0.0011 at 1.1 is
    // 0.1.
    t.price_change_percent = mid > 0 ? t.price_change / mid * 100.0 : 0.0;
    // Open, high and low fall back to the mid when absent or not positive, so none of them is ever
    // 0.
    t.open_price = positive_price(number(member(*p, "Open"))).value_or(mid);
    t.high_price = positive_price(number(member(*p, "High"))).value_or(mid);
    t.low_price = positive_price(number(member(*p, "Low"))).value_or(mid);
    t.volume = number(member(*p, "Volume")).value_or(0.0);
    auto time = text(*p, "Time");
    // A missing or unreadable Time is replaced by the current clock.
    t.timestamp = static_cast<std::uint64_t>((time ? rfc3339_ms(*time) : std::nullopt).value_or(now()));
    return t;
}

std::optional<records::PriceTick> FxcmHandler::parse_depth(const Json& msg) {
    const Json* p = event_payload(msg, "price");
    if (!p) return std::nullopt;
    auto symbol = text(*p, "Symbol");
    auto bid = positive_price(number(member(*p, "Bid")));
    auto ask = positive_price(number(member(*p, "Ask")));
    if (!symbol || !bid || !ask) return std::nullopt;
    // The quote is stamped with the local clock even when the event carries a Time, unlike the
    // ticker and the trade.
    return records::PriceTick{without_slashes(*symbol), *bid, number(member(*p, "BidSize")).value_or(kDefaultSize),
                              *ask, number(member(*p, "AskSize")).value_or(kDefaultSize),
                              static_cast<std::uint64_t>(now())};
}

std::optional<TradeTick> FxcmHandler::read_trade(const Json& msg) const {
    const Json* p = event_payload(msg, "tick");
    if (!p) return std::nullopt;
    auto symbol = text(*p, "Symbol");
    auto price = positive_price(number(member(*p, "Price")));
    // An absent Volume rejects the trade, while one that is present but not a number passes and is
    // read as 0.
    if (!symbol || !price || !has(*p, "Volume")) return std::nullopt;
    auto time = text(*p, "Time");
    // The last value is `is_buyer_maker`, set to false for every trade since no member of the
    // event is read for it.
    return TradeTick{without_slashes(*symbol), *price, number_or_zero(*p, "Volume"),
                     (time ? rfc3339_ms(*time) : std::nullopt).value_or(now()), false};
}

}  // namespace zz::providers::fxcm
