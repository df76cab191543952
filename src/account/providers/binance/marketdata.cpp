// Binance public streams: 24-hour tickers, book tickers and trades, in the
// combined-stream envelope or raw, and the subscription requests.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <random>

#include "account/providers/binance/internal.hpp"

namespace zz::providers::binance {

using namespace detail;

namespace {

// One SUBSCRIBE request carries at most this many stream names; build_market_subscription splits
// longer lists into several requests.
constexpr std::size_t kStreamsPerFrame = 50;

// Two results come back: the return value says whether the stream name holds one of the needles,
// and decided says whether there was a string name to judge at all. Callers must test decided
// first, because false alone also covers a raw message without an envelope. The search is
// case-sensitive, so "btcusdt@bookTicker" does not match "@ticker".
bool stream_contains(const Json& msg, std::initializer_list<std::string_view> needles, bool& decided) {
    decided = false;
    const Json* s = member(msg, "stream");
    if (!s || !s->is_string()) return false;
    decided = true;
    const auto& name = s->get_ref<const std::string&>();
    for (auto n : needles)
        if (name.find(n) != std::string::npos) return true;
    return false;
}

// Rule A: the message itself with "e"; else its "data"; else the message.
const Json* payload_a(const Json& msg) {
    // An enveloped event has its "e" inside "data", so a top-level "e" marks a raw one. A "data"
    // that is not an object gives null, which the parsers turn into nullopt.
    if (has(msg, "e")) return &msg;
    if (const Json* d = member(msg, "data")) return d->is_object() ? d : nullptr;
    return &msg;
}

// Rule B (book tickers): a raw event has "u" and "s" and no "e".
const Json* payload_b(const Json& msg) {
    if (has(msg, "u") && has(msg, "s")) return &msg;
    if (const Json* d = member(msg, "data")) return d->is_object() ? d : nullptr;
    return &msg;
}

// Unlike the payload rules this returns "data" whatever its type, so the callers test is_object
// before they look for keys.
const Json& data_or_self(const Json& msg) {
    if (const Json* d = member(msg, "data")) return *d;
    return msg;
}

// Events without a usable "E" are stamped with the local clock, so the time may be that of parsing
// rather than the venue's.
std::int64_t event_time(const Json& p) {
    if (auto t = non_negative(member(p, "E"))) return *t;
    return wall_ms();
}

// For optional figures: absent and unreadable both become 0, so a caller cannot tell them from a
// real zero. Fields that must be there go through required_field or required_price instead.
double field_or_zero(const Json& p, const char* key) {
    const Json* v = member(p, key);
    if (!v) return 0.0;
    return decimal_field(*v).value_or(0.0);
}

std::optional<double> required_field(const Json& p, const char* key) {
    const Json* v = member(p, key);
    if (!v) return std::nullopt;
    return decimal_field(*v);
}

// A price the message may carry: 0 when absent or not positive.
double price_or_zero(const Json& p, const char* key) {
    const Json* v = member(p, key);
    return v ? positive_price(decimal_field(*v)).value_or(0.0) : 0.0;
}

// A price the message must carry.
std::optional<double> required_price(const Json& p, const char* key) {
    const Json* v = member(p, key);
    return v ? positive_price(decimal_field(*v)) : std::nullopt;
}

}  // namespace

// The real clock and random source, built once and shared by reference. The generator is
// thread_local so that threads drawing at the same time do not race on its state. Draws span the
// full 32 bits, which binance_client_order_id relies on when it takes the top six.
const Sources& default_sources() {
    static const Sources s{
        [] { return wall_ms(); },
        [] {
            thread_local std::mt19937 gen(std::random_device{}());
            return static_cast<std::uint32_t>(gen());
        },
    };
    return s;
}

// Streams allowed on one connection; build_market_subscription drops whatever goes beyond it.
std::size_t binance_stream_cap(bool futures) { return futures ? 200 : 1024; }

// The venue counts every incoming message, pings and pongs included: spot
// allows 5 a second, futures 10, and closes a connection that sends more.
std::optional<std::chrono::milliseconds> BinanceProvider::subscription_interval() const {
    // 250 ms makes 4 messages a second against the spot limit of 5, and 125 ms makes 8 against 10
    // for futures. The remainder is room for pings and pongs, so shortening either interval uses
    // it up.
    return futures_ ? std::chrono::milliseconds(125) : std::chrono::milliseconds(250);
}

// Writes the shortest plain decimal that reads back as the same double, without an exponent:
// 0.00001 gives "0.00001", not "1e-05". Order prices and quantities are sent in this form. The
// non-finite words serve error and log texts, since the order builders reject such values.
std::string format_number(double v) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    // Large enough for any finite double in fixed form: the longest, close to the smallest
    // magnitudes, take under 330 characters. That is why the error code of to_chars is not
    // examined.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// The stream name settles the question when there is one; only messages without it are judged by
// event type and then by their keys.
bool BinanceProvider::is_ticker(const Json& msg) {
    if (!msg.is_object()) return false;
    bool decided = false;
    const bool by_name = stream_contains(msg, {"@ticker", "@24hrTicker", "!ticker"}, decided);
    if (decided) return by_name;
    // With an array in "data" the first element's event type stands for the whole batch. The
    // emptiness test has to come before the [0] access.
    if (const Json* d = member(msg, "data"); d && d->is_array() && !d->empty()) {
        const Json& first = (*d)[0];
        if (auto e = text(first, "e"); e && *e == "24hrTicker") return true;
    }
    if (auto e = text(msg, "e"); e && *e == "24hrTicker") return true;
    const Json& p = data_or_self(msg);
    return p.is_object() && p.contains("s") && p.contains("c") && p.contains("P");
}

// "@trade" does not match "btcusdt@aggTrade", so a named aggregate stream is not taken for a
// trade.
bool BinanceProvider::is_trade(const Json& msg) {
    if (!msg.is_object()) return false;
    bool decided = false;
    const bool by_name = stream_contains(msg, {"@trade"}, decided);
    if (decided) return by_name;
    if (auto e = text(msg, "e"); e && *e == "trade") return true;
    const Json& p = data_or_self(msg);
    return p.is_object() && p.contains("s") && p.contains("p") && p.contains("q");
}

bool BinanceProvider::is_depth(const Json& msg) {
    if (!msg.is_object()) return false;
    bool decided = false;
    const bool by_name = stream_contains(msg, {"@bookTicker", "!bookTicker"}, decided);
    if (decided) return by_name;
    const Json& p = data_or_self(msg);
    // 24-hour tickers carry "b" and "a" too, and always "c".
    return p.is_object() && p.contains("s") && p.contains("b") && p.contains("a") && !p.contains("c");
}

// Symbol and a positive last price are required; without either the result is nullopt. The other
// figures fall back to 0, so a ticker lacking a bid still comes through with bid_price 0.
std::optional<records::TickerSnapshot> BinanceProvider::parse_ticker(const Json& msg) {
    const Json* p = payload_a(msg);
    if (!p || !p->is_object()) return std::nullopt;
    auto symbol = text(*p, "s");
    if (!symbol) return std::nullopt;
    auto last = required_price(*p, "c");
    if (!last) return std::nullopt;
    records::TickerSnapshot t;
    t.symbol = std::move(*symbol);
    // The class the catalogue and the REST tickers give the same symbol.
    t.market_type = futures_ ? "crypto_futures" : "crypto";
    t.price = *last;
    t.bid_price = price_or_zero(*p, "b");
    t.ask_price = price_or_zero(*p, "a");
    t.price_change_percent = field_or_zero(*p, "P");
    t.high_price = price_or_zero(*p, "h");
    t.low_price = price_or_zero(*p, "l");
    t.volume = field_or_zero(*p, "v");
    t.timestamp = static_cast<std::uint64_t>(event_time(*p));
    return t;
}

// All three of symbol, price and quantity must be readable, but only the price goes through the
// positive check. An "m" that is missing or not a boolean leaves is_buyer_maker false.
std::optional<TradeTick> BinanceProvider::read_trade(const Json& msg) const {
    const Json* p = payload_a(msg);
    if (!p || !p->is_object()) return std::nullopt;
    auto symbol = text(*p, "s");
    auto price = required_price(*p, "p");
    auto qty = required_field(*p, "q");
    if (!symbol || !price || !qty) return std::nullopt;
    TradeTick t{std::move(*symbol), *price, *qty, event_time(*p), false};
    if (const Json* m = member(*p, "m"); m && m->is_boolean()) t.is_buyer_maker = m->get<bool>();
    return t;
}

// Both sides must have a positive price, so a one-sided book yields nullopt rather than a tick
// with a zero price. Sizes may be absent and then read 0.
std::optional<records::PriceTick> BinanceProvider::parse_depth(const Json& msg) {
    const Json* p = payload_b(msg);
    if (!p || !p->is_object()) return std::nullopt;
    auto symbol = text(*p, "s");
    auto bid = required_price(*p, "b");
    auto ask = required_price(*p, "a");
    if (!symbol || !bid || !ask) return std::nullopt;
    records::PriceTick t;
    t.symbol = std::move(*symbol);
    t.bid = *bid;
    t.bid_size = field_or_zero(*p, "B");
    t.ask = *ask;
    t.ask_size = field_or_zero(*p, "A");
    t.timestamp = static_cast<std::uint64_t>(event_time(*p));
    return t;
}

// Returns the texts to send, in order. Each symbol adds two streams, so 60 symbols make 120
// streams and three requests of 50, 50 and 20. An empty list means the built-in symbols plus one
// last request for the all-market streams.
std::vector<std::string> BinanceProvider::build_market_subscription(const std::vector<std::string>& symbols) {
    static const std::vector<std::string> kBuiltIn = {"BTCUSDT", "ETHUSDT", "BNBUSDT",
                                                      "SOLUSDT", "XRPUSDT", "DOGEUSDT"};
    const auto& list = symbols.empty() ? kBuiltIn : symbols;
    std::vector<std::string> streams;
    for (const auto& s : list) {
        std::string lower = s;
        // Stream names use lower-case symbols. Going through unsigned char keeps tolower defined
        // for bytes above 127.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        streams.push_back(lower + "@ticker");
        streams.push_back(lower + "@bookTicker");
    }
    // The all-market streams count against the same limit.
    const std::size_t limit = binance_stream_cap(futures_);
    // The two places held back are for the all-market streams added below. Every cap here is even,
    // so cutting the list never separates a symbol's ticker from its book ticker; on futures 150
    // symbols make 300 streams, and the first 100 symbols stay.
    const std::size_t cap = symbols.empty() ? limit - 2 : limit;
    if (streams.size() > cap) streams.resize(cap);
    auto frame = [](auto first, auto last) {
        Json params = Json::array();
        for (auto it = first; it != last; ++it) params.push_back(*it);
        return Json{{"id", 1}, {"method", "SUBSCRIBE"}, {"params", std::move(params)}}.dump();
    };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < streams.size(); i += kStreamsPerFrame) {
        const std::size_t end = std::min(streams.size(), i + kStreamsPerFrame);
        out.push_back(frame(streams.begin() + static_cast<std::ptrdiff_t>(i),
                            streams.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    if (symbols.empty()) {
        const std::vector<std::string> all = {"!bookTicker", "!ticker"};
        out.push_back(frame(all.begin(), all.end()));
    }
    return out;
}

}  // namespace zz::providers::binance
