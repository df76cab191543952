// Bybit public topics: the subscription requests, and the tickers, trades and
// best bid/ask of the order book read from their pushes.
#include <fmt/format.h>

#include "account/providers/bybit/bybit.hpp"
#include "account/providers/message_fields.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace zz::providers::bybit {

using namespace fields;
namespace log = base::log;

namespace {

constexpr std::size_t kTopicsPerRequest = 10;

const Json* topic_of(const Json& msg) { return member(msg, "topic"); }

bool topic_starts(const Json& msg, std::string_view prefix) {
    const Json* t = topic_of(msg);
    if (!t || !t->is_string()) return false;
    return t->get_ref<const std::string&>().starts_with(prefix);
}

// A field that must be a decimal text.
std::optional<double> decimal(const Json& o, const char* key) {
    const Json* v = member(o, key);
    return v ? decimal_text(*v) : std::nullopt;
}

// A field that must be a price: a decimal text above zero.
std::optional<double> price(const Json& o, const char* key) { return positive_price(decimal(o, key)); }

// The pushed time, or the clock where the venue gave none that reads.
std::int64_t time_or(const Json* v, std::int64_t now) { return non_negative(v).value_or(now); }

// The best level of one side: [price, quantity] as texts.
std::optional<std::pair<double, double>> best_level(const Json& data, const char* side) {
    const Json* s = member(data, side);
    if (!s || !s->is_array() || s->empty()) return std::nullopt;
    const Json& level = (*s)[0];
    if (!level.is_array() || level.size() < 2) return std::nullopt;
    auto at = positive_price(decimal_text(level[0]));
    auto qty = decimal_text(level[1]);
    if (!at || !qty) return std::nullopt;
    return std::pair{*at, *qty};
}

}  // namespace

const std::vector<std::string>& bybit_symbols() {
    static const std::vector<std::string> kSymbols = {
        "BTCUSDT",  "ETHUSDT",  "BNBUSDT",  "SOLUSDT",   "XRPUSDT",  "ADAUSDT",  "DOGEUSDT", "AVAXUSDT", "DOTUSDT",
        "MATICUSDT", "LINKUSDT", "LTCUSDT",  "UNIUSDT",   "ATOMUSDT", "VETUSDT",  "SHIBUSDT", "NEARUSDT", "FILUSDT",
        "INJUSDT",  "LDOUSDT",  "TRXUSDT",  "TONUSDT",   "ARBUSDT",  "OPUSDT",   "APTUSDT",  "SUIUSDT",  "PEPEUSDT",
        "WIFUSDT",  "BONKUSDT", "JUPUSDT",  "PYTHUSDT",  "TIAUSDT",  "WLDUSDT",  "RENDERUSDT", "FETUSDT", "TAOUSDT",
        "GRTUSDT",  "IMXUSDT",  "STXUSDT",  "ARUSDT",    "RUNEUSDT", "FLOKIUSDT", "GALAUSDT", "SANDUSDT", "MANAUSDT",
        "AXSUSDT",  "CHZUSDT",  "APEUSDT",  "GMTUSDT",   "FTMUSDT"};
    return kSymbols;
}

std::int64_t BybitHandler::now() const { return options_.now_ms ? options_.now_ms() : wall_ms(); }

std::vector<std::string> BybitHandler::build_market_subscription(const std::vector<std::string>&) {
    // The venue's own list: the watchlist names symbols of other venues too.
    const auto& symbols = bybit_symbols();
    std::vector<std::string> out;
    for (const char* pattern : {"tickers.", "publicTrade.", "orderbook.1."}) {
        for (std::size_t i = 0; i < symbols.size(); i += kTopicsPerRequest) {
            Json args = Json::array();
            for (std::size_t j = i; j < std::min(symbols.size(), i + kTopicsPerRequest); ++j)
                args.push_back(pattern + symbols[j]);
            out.push_back(Json{{"op", "subscribe"}, {"args", std::move(args)}}.dump());
        }
    }
    return out;
}

bool BybitHandler::is_ticker(const Json& msg) {
    if (!msg.is_object()) return false;
    if (const Json* t = topic_of(msg); t && t->is_string()) return t->get_ref<const std::string&>().starts_with("tickers.");
    const Json* d = member(msg, "data");
    return has(msg, "cs") && d && d->is_object() && !d->empty() && d->contains("lastPrice") &&
           d->contains("symbol") && d->contains("price24hPcnt");
}

bool BybitHandler::is_trade(const Json& msg) { return msg.is_object() && topic_starts(msg, "publicTrade."); }

bool BybitHandler::is_depth(const Json& msg) { return msg.is_object() && topic_starts(msg, "orderbook."); }

std::optional<records::TickerSnapshot> BybitHandler::parse_ticker(const Json& msg) {
    const Json* data = member(msg, "data");
    if (!data) return std::nullopt;
    std::string symbol;
    if (data->is_object() && !data->empty() && data->contains("symbol")) {
        const Json& s = (*data)["symbol"];
        if (!s.is_string()) return std::nullopt;
        symbol = s.get<std::string>();
    } else if (const Json* t = topic_of(msg)) {
        if (!t->is_string()) return std::nullopt;
        const auto& topic = t->get_ref<const std::string&>();
        if (!topic.starts_with("tickers.")) {
            log::out("❌ BYBIT TICKER: Invalid topic format: {}", base::one_line(topic));
            return std::nullopt;
        }
        symbol = topic.substr(8);
    } else {
        log::out("❌ BYBIT TICKER: No symbol found in ticker message");
        return std::nullopt;
    }
    if (!data->is_object() || data->empty()) return std::nullopt;

    // A delta names only the fields that changed since the symbol's last
    // view; read without that view, its missing fields would fall back and
    // overwrite the 24-hour figures already shown.
    Json merged;
    {
        std::lock_guard lock(tickers_m_);
        auto it = tickers_.find(symbol);
        const auto type = text(msg, "type");
        if (type && *type == "delta" && it != tickers_.end()) {
            merged = it->second;
            merged.update(*data);
        } else {
            merged = *data;
        }
        tickers_[symbol] = merged;
    }

    auto last = price(merged, "lastPrice");
    if (!last) return std::nullopt;
    const double open = price(merged, "prevPrice24h").value_or(*last);
    records::TickerSnapshot t;
    t.symbol = std::move(symbol);
    t.market_type = "Crypto";
    t.price = *last;
    t.price_change_percent = decimal(merged, "price24hPcnt").value_or(0.0) * 100.0;
    t.price_change = *last - open;
    t.open_price = open;
    t.high_price = price(merged, "highPrice24h").value_or(*last);
    t.low_price = price(merged, "lowPrice24h").value_or(*last);
    t.volume = decimal(merged, "volume24h").value_or(0.0);
    // Derivatives tickers carry the best prices; spot tickers do not.
    t.bid_price = price(merged, "bid1Price").value_or(0.0);
    t.ask_price = price(merged, "ask1Price").value_or(0.0);
    const Json* ts = member(msg, "ts");
    if (!ts) ts = member(msg, "cs");
    t.timestamp = static_cast<std::uint64_t>(time_or(ts, now()));
    return t;
}

std::optional<TradeTick> BybitHandler::read_trade(const Json& msg) const {
    const Json* data = member(msg, "data");
    if (!data || !data->is_array() || data->empty()) return std::nullopt;
    const Json& trade = (*data)[0];
    if (!trade.is_object() || trade.empty()) return std::nullopt;
    auto symbol = text(trade, "s");
    auto at = price(trade, "p");
    auto qty = decimal(trade, "v");
    if (!symbol || !at || !qty || !trade.contains("S") || !trade.contains("T")) return std::nullopt;
    const Json& side = trade["S"];
    return TradeTick{*symbol, *at, *qty, time_or(member(trade, "T"), now()),
                     side.is_string() && side.get_ref<const std::string&>() == "Sell"};
}

std::optional<records::PriceTick> BybitHandler::parse_depth(const Json& msg) {
    const Json* data = member(msg, "data");
    if (!data || !data->is_object() || data->empty()) return std::nullopt;
    auto symbol = text(*data, "s");
    auto bid = best_level(*data, "b");
    auto ask = best_level(*data, "a");
    if (!symbol || !bid || !ask || !has(msg, "ts")) return std::nullopt;
    records::PriceTick t;
    t.symbol = std::move(*symbol);
    t.bid = bid->first;
    t.bid_size = bid->second;
    t.ask = ask->first;
    t.ask_size = ask->second;
    t.timestamp = static_cast<std::uint64_t>(time_or(member(msg, "ts"), now()));
    return t;
}

std::optional<std::string> BybitHandler::get_event_type(const Json& msg) const { return text(msg, "topic"); }

std::optional<std::string> BybitHandler::get_request_id(const Json& msg) {
    if (auto id = text(msg, "req_id")) return id;
    // Our requests carry no id: a reply is matched by its "op", and the link
    // hands on only replies it has an id for.
    if (is_control_reply(msg)) return text(msg, "op");
    return std::nullopt;
}

}  // namespace zz::providers::bybit
