// Prices and instruments: spot events, trend-bar replies and the symbol
// details that become the catalogue.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "account/connect/ctrader/wire.hpp"
#include "account/manager/market_manager.hpp"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"

namespace zz::ctrader {
namespace {

constexpr double kPriceScale = 100000.0;
constexpr std::uint64_t kWeek = 604800;
constexpr std::uint64_t kDay = 86400;

bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }

// A bar's prices; none when the sums overflow.
struct BarPrices {
    double open, high, low, close;
};
std::optional<BarPrices> bar_prices(const pb::Trendbar& b) {
    const std::uint64_t low = b.low();
    if (add_overflows(low, b.delta_open()) || add_overflows(low, b.delta_high()) ||
        add_overflows(low, b.delta_close()))
        return std::nullopt;
    const std::uint64_t close = b.has_delta_close() ? low + b.delta_close() : low;
    return BarPrices{static_cast<double>(low + b.delta_open()) / kPriceScale,
                     static_cast<double>(low + b.delta_high()) / kPriceScale, static_cast<double>(low) / kPriceScale,
                     static_cast<double>(close) / kPriceScale};
}

std::optional<records::Candle> candle_of(const pb::Trendbar& b) {
    auto p = bar_prices(b);
    if (!p || b.start_minutes() > static_cast<std::uint64_t>(INT64_MAX / 60000)) return std::nullopt;
    return records::Candle{.time = static_cast<std::int64_t>(b.start_minutes() * 60000),
                           .open = p->open,
                           .high = p->high,
                           .low = p->low,
                           .close = p->close,
                           .volume = static_cast<double>(b.volume())};
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool has_any(const std::string& text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

int utc_month(std::uint64_t wall_ms) {
    std::time_t t = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm.tm_mon + 1;
}

std::optional<std::string> class_from_venue(CTraderService& s, std::uint64_t id) {
    std::scoped_lock l(s.symbol_category_map.mutex, s.category_class_map.mutex, s.asset_class_map.mutex);
    auto c = s.symbol_category_map.value.find(id);
    if (c == s.symbol_category_map.value.end()) return std::nullopt;
    auto k = s.category_class_map.value.find(c->second);
    if (k == s.category_class_map.value.end()) return std::nullopt;
    auto n = s.asset_class_map.value.find(k->second);
    if (n == s.asset_class_map.value.end()) return std::nullopt;
    const std::string name = lower(n->second);
    if (has_any(name, {"forex", "currency"})) return "forex";
    if (has_any(name, {"crypto", "coin"})) return "crypto";
    if (has_any(name, {"index", "indices", "equity index"})) return "indices";
    if (has_any(name, {"metal", "commodity", "energy", "agriculture"})) return "commodities";
    return "stocks";
}

std::string class_from_name(const std::string& symbol) {
    const std::string up = upper(symbol);
    if (has_any(up, {"BTC", "ETH", "USDT", "SOL", "DOGE", "ADA", "XRP"})) return "crypto";
    if (has_any(up, {"USD", "EUR", "GBP", "JPY", "AUD", "CAD", "CHF", "NZD"})) return "forex";
    if (has_any(up, {"XAU", "XAG", "GOLD", "SILVER", "OIL", "BRENT", "WTI"})) return "commodities";
    if (has_any(up, {"US30", "NAS100", "SPX500", "GER30", "UK100"})) return "indices";
    return "stocks";
}

std::string display_class(const std::string& c) {
    if (c == "forex") return "Forex";
    if (c == "indices") return "Indices";
    if (c == "crypto") return "Crypto";
    if (c == "commodities") return "Commodities";
    return "Stocks";
}

std::string hhmm(std::uint64_t x) { return fmt::format("{:02}:{:02}", (x % kDay) / 3600, (x % 3600) / 60); }

std::uint64_t week_pos(std::int64_t x) {
    const auto w = static_cast<std::int64_t>(kWeek);
    return static_cast<std::uint64_t>(((x % w) + w) % w);
}

void add_segment(std::map<std::string, records::DaySessions>& days, std::uint64_t day, std::string from,
                 std::string to) {
    auto& d = days[std::to_string(day)];
    d.quote.push_back({from, to});
    d.trade.push_back({std::move(from), std::move(to)});
}

std::optional<std::map<std::string, records::DaySessions>> sessions_of(const pb::SymbolDetail& d,
                                                                      std::int32_t offset_hours) {
    std::map<std::string, records::DaySessions> days;
    const std::int64_t offset = static_cast<std::int64_t>(offset_hours) * 3600;
    for (const auto& iv : d.schedule()) {
        // 64-bit sums: a start or end near the 32-bit limit still gets its day.
        const std::uint64_t s = week_pos(static_cast<std::int64_t>((iv.start_second() + kDay) % kWeek) - offset);
        const std::uint64_t e = week_pos(static_cast<std::int64_t>((iv.end_second() + kDay) % kWeek) - offset);
        const std::uint64_t ds = s / kDay, de = e / kDay;
        if (s <= e && ds == de) {
            add_segment(days, ds, hhmm(s), hhmm(e));
            continue;
        }
        add_segment(days, ds, hhmm(s), "23:59");
        // The days the interval spans whole are open all day.
        for (std::uint64_t day = (ds + 1) % 7; day != de; day = (day + 1) % 7) add_segment(days, day, "00:00", "23:59");
        add_segment(days, de, "00:00", hhmm(e));
    }
    if (days.empty()) return std::nullopt;
    return days;
}

}  // namespace

// ---- spot events

void ctrader_handle_spot_event(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e) return;
    auto m = wire::payload_as<pb::SpotEvent>(*e);
    if (!m || !m->has_symbol_id()) return;
    const std::uint64_t id = m->symbol_id();
    std::string name;
    {
        std::lock_guard l(s.symbol_id_map.mutex);
        auto it = s.symbol_id_map.value.find(id);
        if (it == s.symbol_id_map.value.end()) {
            base::log::out("⚠️ cTrader Ticker: Symbol ID {} not found in symbol_id_map", id);
            return;
        }
        name = it->second.name;
    }
    const double event_bid = m->has_bid() ? static_cast<double>(m->bid()) / kPriceScale : 0.0;
    const double event_ask = m->has_ask() ? static_cast<double>(m->ask()) / kPriceScale : 0.0;
    if (!(event_bid > 0) && !(event_ask > 0)) return;
    // The server leaves an unchanged side out: it keeps its last value.
    double bid = event_bid, ask = event_ask;
    {
        std::lock_guard l(s.last_quotes.mutex);
        auto& last = s.last_quotes.value[id];
        if (!(bid > 0)) bid = last.first;
        if (!(ask > 0)) ask = last.second;
        last = {bid, ask};
    }
    auto mm = s.market_manager.get();
    const std::uint64_t now_ms = s.wall_ms();
    const std::uint64_t time = m->timestamp() != 0 ? m->timestamp() : now_ms;
    // A quote with one side unknown would price the other side at 0.
    if (mm && bid > 0 && ask > 0)
        mm->update_quote(records::PriceTick{.symbol = name, .bid = bid, .bid_size = 1.0, .ask = ask, .ask_size = 1.0,
                                            .timestamp = time});
    if (m->trendbar_size() > 0 && m->trendbar(m->trendbar_size() - 1).period() == 12) {
        if (auto p = bar_prices(m->trendbar(m->trendbar_size() - 1))) {
            std::lock_guard l(s.daily_stats.mutex);
            auto& d = s.daily_stats.value[id];
            d = DailyStats{p->open, p->high, p->low, p->close, d.prev_close, now_ms};
        }
    }
    double change = 0, change_percent = 0, open = 0, high = 0, low = 0;
    if (bid > 0) {
        std::lock_guard l(s.daily_stats.mutex);
        auto [it, fresh] = s.daily_stats.value.try_emplace(id);
        auto& d = it->second;
        if (fresh) {
            d = DailyStats{0, 0, 0, bid, m->has_session_close() ? static_cast<double>(m->session_close()) / kPriceScale : 0.0,
                           now_ms};
        }
        if (m->has_session_close()) d.prev_close = static_cast<double>(m->session_close()) / kPriceScale;
        if (d.open > 0) {
            if (bid > d.high) d.high = bid;
            if (d.low == 0 || d.low > bid) d.low = bid;
            open = d.open;
            high = d.high;
            low = d.low;
        }
        d.close = bid;
        const double reference = d.prev_close > 0 ? d.prev_close : open;
        if (reference > 0) {
            change = bid - reference;
            change_percent = change / reference * 100.0;
        }
    }
    {
        std::lock_guard l(s.last_ticker_time.mutex);
        const auto now = s.now();
        if (now - s.last_ticker_time.value < std::chrono::seconds(1)) return;
        s.last_ticker_time.value = now;
    }
    if (mm)
        mm->update_ticker(records::TickerSnapshot{.symbol = name,
                                                  .price_change_percent = change_percent,
                                                  .price_change = change,
                                                  .open_price = open,
                                                  .high_price = high,
                                                  .low_price = low,
                                                  .timestamp = time});
}

// ---- trend bars

void ctrader_handle_lazy_trendbars(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e || !e->client_msg_id) return;
    // A reply without bars or symbol still ends the chart's wait.
    std::vector<records::Candle> candles;
    if (auto m = wire::payload_as<pb::TrendbarsRes>(*e)) {
        for (const auto& b : m->trendbar())
            if (auto c = candle_of(b)) candles.push_back(*c);
    }
    std::stable_sort(candles.begin(), candles.end(),
                     [](const records::Candle& a, const records::Candle& b) { return a.time < b.time; });
    s.pending_trendbar_requests->deliver(*e->client_msg_id, std::move(candles));
}

void ctrader_handle_trendbars(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e) return;
    auto m = wire::payload_as<pb::TrendbarsRes>(*e);
    if (!m || !m->has_symbol_id()) return;
    const std::uint64_t id = m->symbol_id();
    {
        std::lock_guard l(s.symbol_id_map.mutex);
        if (!s.symbol_id_map.value.contains(id)) return;
    }
    const int n = m->trendbar_size();
    if (n == 0) return;
    std::optional<double> previous;
    if (n >= 2)
        if (auto p = bar_prices(m->trendbar(n - 2))) previous = p->close;
    auto last = candle_of(m->trendbar(n - 1));
    if (!last) return;
    const auto now = static_cast<std::int64_t>(s.wall_ms());
    if (std::llabs(last->time - now) > 129'600'000) return;
    std::lock_guard l(s.daily_stats.mutex);
    auto& d = s.daily_stats.value[id];
    const double prev = previous && *previous > 0 ? *previous : d.prev_close;
    d = DailyStats{last->open, last->high, last->low, last->close, prev, static_cast<std::uint64_t>(now)};
}

// ---- symbol details

std::int32_t broker_timezone_offset(std::string_view zone, int month) {
    const bool summer = month >= 4 && month <= 10;
    const std::string z = lower(zone);
    if (has_any(z, {"e. europe", "fle", "gtb", "cyprus", "egypt", "israel", "middle east"})) return summer ? 3 : 2;
    if (has_any(z, {"arab", "baghdad", "moscow", "st. petersburg", "east africa", "kuwait", "riyadh"})) return 3;
    if (has_any(z, {"gmt", "greenwich", "london", "dublin"})) return summer ? 1 : 0;
    if (has_any(z, {"utc", "coordinated universal time", "zulu"})) return 0;
    return summer ? 3 : 2;
}

std::int32_t broker_timezone_offset(std::string_view zone) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return broker_timezone_offset(zone, utc_month(now));
}

void classify_ctrader_symbol(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e) return;
    auto m = wire::payload_as<pb::SymbolByIdRes>(*e);
    if (!m || m->symbol_size() == 0) return;
    const auto names = s.symbol_id_map.get();
    auto snapshot = std::make_shared<records::SymbolConfigSnapshot>();
    for (const auto& d : m->symbol()) {
        if (d.symbol_id() == 0) continue;
        const std::uint64_t id = d.symbol_id();
        const std::string name = wire::name_of(names, id).value_or(fmt::format("ID:{}", id));
        const std::uint32_t digits = d.digits();
        {
            std::lock_guard l(s.symbol_id_map.mutex);
            s.symbol_id_map.value[id] = SymbolEntry{name, digits, d.has_lot_size() ? d.lot_size() : 0,
                                                    d.has_step_volume() ? d.step_volume() : 0};
        }
        records::SymbolConfig c;
        c.symbol = name;
        c.symbol_type = class_from_venue(s, id).value_or(class_from_name(name));
        c.description = name;
        c.path = fmt::format("{}\\{}", display_class(c.symbol_type), name);
        {
            std::scoped_lock l(s.symbol_assets_map.mutex, s.asset_map.mutex);
            std::optional<std::pair<std::string, std::string>> assets;
            if (auto a = s.symbol_assets_map.value.find(id); a != s.symbol_assets_map.value.end()) {
                auto b = s.asset_map.value.find(a->second.first);
                auto q = s.asset_map.value.find(a->second.second);
                if (b != s.asset_map.value.end() && q != s.asset_map.value.end()) assets = {b->second, q->second};
            }
            if (assets) {
                c.base_asset = assets->first;
                c.quote_asset = assets->second;
            } else {
                base::log::out("⚠️ [cTrader] Failed to resolve assets natively for symbol_id {}. Defaulting.", id);
                c.quote_asset = "USD";
            }
        }
        c.margin_currency = "USD";
        c.contract_size = d.has_lot_size() ? static_cast<double>(d.lot_size()) / 100.0 : 1000.0;
        c.digits = digits;
        c.tick_size = 1.0 / std::pow(10.0, static_cast<double>(digits));
        c.tick_value = c.tick_size * c.contract_size;
        // The volume limits come in hundredths of a unit; orders are checked in lots.
        const auto lots = [&](bool has, std::uint64_t v) {
            return has && c.contract_size > 0 ? static_cast<double>(v) / 100.0 / c.contract_size : 0.0;
        };
        c.volume_min = lots(d.has_min_volume(), d.min_volume());
        // No maximum given is no maximum, not the minimum.
        c.volume_max = d.has_max_volume() ? std::fmax(lots(true, d.max_volume()), c.volume_min) : 0.0;
        c.volume_step = std::fmax(lots(d.has_step_volume(), d.step_volume()), c.volume_min);
        c.volume_limit = c.volume_max;
        c.trade_mode = static_cast<std::uint8_t>(d.trading_mode() & 0xFF);
        c.execution_mode = 2;
        c.calc_mode = records::CalcMode::Forex;
        c.margin_initial = c.margin_maintenance = c.margin_hedged = 1.0;
        c.buy_margin_initial = c.buy_margin_maintenance = c.sell_margin_initial = c.sell_margin_maintenance = 1.0;
        c.swap_mode = static_cast<std::uint8_t>(d.swap_mode() & 0xFF);
        c.swap_long = d.swap_long();
        c.swap_short = d.swap_short();
        c.swap_rollover_3days = static_cast<std::uint8_t>((d.has_swap_rollover_3days() ? d.swap_rollover_3days() : 3) & 0xFF);
        // The rate's scale depends on its kind: a percentage has five decimals,
        // an amount per lot eight; a rate per million traded is not per lot.
        if (d.has_commission()) {
            const double rate = static_cast<double>(d.commission());
            if (d.commission_type() == 3) c.commission_percent = rate / 1e5;
            else if (d.commission_type() != 1) c.commission_per_lot = rate / 1e8;
        }
        const std::string zone = wire::text(d.has_schedule_time_zone(), d.schedule_time_zone()).value_or("UTC");
        c.sessions = sessions_of(d, broker_timezone_offset(zone, utc_month(s.wall_ms())));
        snapshot->symbols.push_back(std::move(c));
    }
    snapshot->timestamp = s.wall_ms();
    std::vector<records::SymbolConfig> all;
    {
        std::lock_guard l(s.instrument_catalogue.mutex);
        auto& cat = s.instrument_catalogue.value;
        for (const auto& c : snapshot->symbols) {
            auto [it, fresh] = cat.index.try_emplace(c.symbol, cat.list.size());
            if (fresh) cat.list.push_back(c);
            else cat.list[it->second] = c;
        }
        all = cat.list;
    }
    if (auto mm = s.market_manager.get()) mm->apply_symbol_config_snapshot(snapshot, true);
    if (auto tm = s.trade_manager.get()) tm->instrument_table().set_instruments(all);
}

}  // namespace zz::ctrader
