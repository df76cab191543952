/*
 * Turns a fixed table and a seeded generator into the instruments the broker trades, and models
 * how busy their markets are. Table rows and generated rows both go through make(), so their
 * config fields follow the same rules. instruments() builds the fixed list once and shares it;
 * instruments_with() copies that list and appends the generated symbols to the copy, so
 * find_instrument(), which searches the shared list, does not find generated names. The session
 * and rounding functions keep no state.
 */
#include "instruments.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zz::demobroker {
namespace {

// A row borrows its text as plain pointers. The rows made in generated() point at that function's
// local strings, so make() has to read them before it returns.
struct Listing {
    const char* symbol;
    const char* type;  // the catalogue's symbol type
    const char* description;
    const char* base;
    const char* quote;
    std::uint32_t digits;
    double contract_size;
    double volume_min, volume_max, volume_step;
    double start_bid;
    // Counted in units of the last digit: 8 for EURUSD at 5 digits is 0.00008, 25 for XAUUSD at 2
    // digits is 0.25.
    double spread_points;
    double daily_volatility;
    SessionKind sessions;
    records::CalcMode calc_mode;
};

// Values are matched to the fields of Listing by position, so a field added in the middle must be
// added to each row here and to the row built in generated(). The row order is the catalogue
// order.
constexpr Listing kListings[] = {
    {"EURUSD", "forex", "Euro vs US Dollar", "EUR", "USD", 5, 100000, 0.01, 100, 0.01, 1.08500, 8, 0.005,
     SessionKind::Forex, records::CalcMode::Forex},
    {"GBPUSD", "forex", "Pound Sterling vs US Dollar", "GBP", "USD", 5, 100000, 0.01, 100, 0.01, 1.26800, 12, 0.006,
     SessionKind::Forex, records::CalcMode::Forex},
    {"USDJPY", "forex", "US Dollar vs Japanese Yen", "USD", "JPY", 3, 100000, 0.01, 100, 0.01, 151.200, 10, 0.006,
     SessionKind::Forex, records::CalcMode::Forex},
    {"USDCHF", "forex", "US Dollar vs Swiss Franc", "USD", "CHF", 5, 100000, 0.01, 100, 0.01, 0.88200, 13, 0.005,
     SessionKind::Forex, records::CalcMode::Forex},
    {"AUDUSD", "forex", "Australian Dollar vs US Dollar", "AUD", "USD", 5, 100000, 0.01, 100, 0.01, 0.65800, 10,
     0.007, SessionKind::Forex, records::CalcMode::Forex},
    {"USDCAD", "forex", "US Dollar vs Canadian Dollar", "USD", "CAD", 5, 100000, 0.01, 100, 0.01, 1.36400, 15,
     0.0045, SessionKind::Forex, records::CalcMode::Forex},
    {"EURGBP", "forex", "Euro vs Pound Sterling", "EUR", "GBP", 5, 100000, 0.01, 100, 0.01, 0.85600, 12, 0.0035,
     SessionKind::Forex, records::CalcMode::Forex},
    {"XAUUSD", "commodities", "Gold vs US Dollar", "XAU", "USD", 2, 100, 0.01, 50, 0.01, 2350.00, 25, 0.010,
     SessionKind::Metal, records::CalcMode::Cfd},
    {"XAGUSD", "commodities", "Silver vs US Dollar", "XAG", "USD", 3, 5000, 0.01, 50, 0.01, 28.500, 20, 0.018,
     SessionKind::Metal, records::CalcMode::Cfd},
    {"US500", "indices", "US 500 Index", "USD", "USD", 2, 1, 0.1, 500, 0.1, 5200.00, 50, 0.010, SessionKind::Index,
     records::CalcMode::CfdIndex},
    {"GER40", "indices", "Germany 40 Index", "EUR", "EUR", 2, 1, 0.1, 500, 0.1, 18200.00, 100, 0.011,
     SessionKind::Index, records::CalcMode::CfdIndex},
    {"BTCUSD", "crypto", "Bitcoin vs US Dollar", "BTC", "USD", 2, 1, 0.01, 20, 0.01, 67000.00, 1500, 0.030,
     SessionKind::Crypto, records::CalcMode::Cfd},
    {"ETHUSD", "crypto", "Ether vs US Dollar", "ETH", "USD", 2, 1, 0.1, 200, 0.1, 3500.00, 120, 0.040,
     SessionKind::Crypto, records::CalcMode::Cfd},
};

// Any type not named here lands in Crypto, so a new type needs its own line.
const char* folder_of(std::string_view type) {
    if (type == "forex") return "Forex";
    if (type == "commodities") return "Metals";
    if (type == "indices") return "Indices";
    return "Crypto";
}

Instrument make(const Listing& s) {
    Instrument i;
    auto& c = i.config;
    c.symbol = s.symbol;
    c.symbol_type = s.type;
    c.description = s.description;
    // Folder, one backslash, symbol: Forex\EURUSD.
    c.path = std::string(folder_of(s.type)) + "\\" + s.symbol;
    c.base_asset = s.base;
    c.quote_asset = s.quote;
    c.margin_currency = s.base;
    c.contract_size = s.contract_size;
    c.digits = s.digits;
    // The digits are unsigned, so they are cast before the minus sign; negated as they are, they
    // would wrap to a huge exponent. 5 digits give 0.00001.
    c.tick_size = std::pow(10.0, -static_cast<int>(s.digits));
    // EURUSD: 0.00001 * 100000 is 1 USD for a move of one tick; US500: 0.01 * 1 is 0.01.
    c.tick_value = c.tick_size * s.contract_size;  // in the quote currency
    c.volume_min = s.volume_min;
    c.volume_max = s.volume_max;
    c.volume_step = s.volume_step;
    c.volume_limit = 0;
    c.trade_mode = 4;      // buy and sell, open and close
    c.execution_mode = 2;  // market execution
    c.filling_mode = 1;
    c.order_mode = 127;
    c.calc_mode = s.calc_mode;
    i.start_bid = s.start_bid;
    i.spread_points = s.spread_points;
    i.daily_volatility = s.daily_volatility;
    i.sessions = s.sessions;
    return i;
}

// A reproducible draw in [0, 1) for (seed, index, stream).
double draw(std::uint64_t seed, std::size_t index, std::uint64_t stream) {
    // The products wrap modulo 2^64, which is well defined for unsigned numbers. Each input has
    // its own multiplier, so the same number used as index or as stream leads to different draws.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + index * 0xD1B54A32D192ED03ull + stream * 0x8CB92BA72F3D8DD7ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // The top 53 bits are what a double holds exactly; times 2^-53 the largest result is just
    // under 1.
    return static_cast<double>(x >> 11) * 0x1.0p-53;
}

// The generated symbol `n` (from 1): its kind cycles, its figures are drawn
// within what that kind's real symbols have.
Instrument generated(std::size_t n, std::size_t width, std::uint64_t seed) {
    struct Kind {
        const char* prefix;
        const char* type;
        const char* noun;
        std::uint32_t digits;
        double contract_size, volume_min, volume_max, volume_step;
        double price_low, price_high;  // the start bid, drawn on a log scale
        double spread_low, spread_high;  // points
        double volatility_low, volatility_high;
        SessionKind sessions;
        records::CalcMode calc_mode;
    };
    // The order decides which number gets which prefix, so moving a row renames the generated
    // symbols. The coin row's spread of 0 to 0 is a mark, tested below, that its spread comes from
    // the price.
    static constexpr Kind kKinds[] = {
        {"FX", "forex", "forex pair", 5, 100000, 0.01, 100, 0.01, 0.5, 2.5, 8, 25, 0.004, 0.008, SessionKind::Forex,
         records::CalcMode::Forex},
        {"MT", "commodities", "metal", 2, 100, 0.01, 50, 0.01, 20, 3000, 20, 45, 0.010, 0.020, SessionKind::Metal,
         records::CalcMode::Cfd},
        {"IX", "indices", "index", 2, 1, 0.1, 500, 0.1, 1000, 30000, 50, 150, 0.009, 0.014, SessionKind::Index,
         records::CalcMode::CfdIndex},
        {"CR", "crypto", "coin", 2, 1, 0.01, 20, 0.01, 1, 70000, 0, 0, 0.030, 0.060, SessionKind::Crypto,
         records::CalcMode::Cfd},
    };
    // Numbers start at 1: 1 takes the first row, 4 the last, and 5 the first again.
    const Kind& k = kKinds[(n - 1) % std::size(kKinds)];
    const std::string symbol = fmt::format("{}{:0{}}", k.prefix, n, width);
    // Equal draws cover equal ratios: for a metal from 20 to 3000, a draw of 0.5 gives about 245,
    // not the midpoint 1510. Price, spread and volatility use streams 1, 2 and 3, so they vary
    // independently.
    const double bid = round_to_digits(k.price_low * std::pow(k.price_high / k.price_low, draw(seed, n, 1)), k.digits);
    // A coin's spread is a share of its price (about 0.02 %), as BTCUSD's is.
    double spread = k.spread_low + (k.spread_high - k.spread_low) * draw(seed, n, 2);
    // A bid of 50000 gives 10.00, which is 1000 points at 2 digits. A bid of 1 gives 0.02 points,
    // which the floor of one point below raises to 1.
    if (k.spread_high == 0) spread = bid * 0.0002 * std::pow(10.0, static_cast<int>(k.digits));
    const std::string description = fmt::format("Generated {} {}", k.noun, n);
    // The start bid is held to one tick or more because Market takes its logarithm. With USD as
    // both currencies, no other pair is needed to convert amounts.
    const Listing l{symbol.c_str(), k.type, description.c_str(), "USD", "USD", k.digits, k.contract_size,
                    k.volume_min, k.volume_max, k.volume_step, std::max(bid, std::pow(10.0, -static_cast<int>(k.digits))),
                    std::max(1.0, std::round(spread)),
                    k.volatility_low + (k.volatility_high - k.volatility_low) * draw(seed, n, 3), k.sessions,
                    k.calc_mode};
    return make(l);
}

}  // namespace

std::vector<Instrument> instruments_with(std::size_t count, std::uint64_t seed) {
    std::vector<Instrument> v = instruments();
    // Four digits at least, more when the count needs them: the first symbol is FX0001 for a count
    // of 500 but FX00001 for 10000. Its drawn figures depend on its number and the seed alone, so
    // they stay the same.
    const std::size_t width = std::max<std::size_t>(4, fmt::formatted_size("{}", count));
    v.reserve(v.size() + count);
    for (std::size_t n = 1; n <= count; ++n) v.push_back(generated(n, width, seed));
    return v;
}

double Instrument::point() const { return config.tick_size; }

// Filled on the first call and constant afterwards, so references to it and pointers from
// find_instrument() stay valid while the program runs.
const std::vector<Instrument>& instruments() {
    static const std::vector<Instrument> list = [] {
        std::vector<Instrument> v;
        for (const auto& s : kListings) v.push_back(make(s));
        return v;
    }();
    return list;
}

// The match is exact, including case; null when there is none.
const Instrument* find_instrument(std::string_view symbol) {
    const auto& list = instruments();
    auto it = std::find_if(list.begin(), list.end(), [&](const Instrument& i) { return i.symbol() == symbol; });
    return it == list.end() ? nullptr : &*it;
}

double session_activity(SessionKind kind, std::int64_t time_ms) {
    constexpr std::int64_t kHour = 3'600'000, kDay = 24 * kHour;
    // Rounds down for times before 1970 too: -1 ms gives day -1 and hour 23, where plain division
    // would give day 0 and a negative remainder.
    const std::int64_t day = time_ms >= 0 ? time_ms / kDay : (time_ms - kDay + 1) / kDay;
    const int hour = static_cast<int>((time_ms - day * kDay) / kHour);
    // 1970-01-01 was a Thursday: day 0 is weekday 4 (0 Sunday).
    const int weekday = static_cast<int>(((day % 7) + 7 + 4) % 7);
    // Days are cut at UTC midnight: day 2, 1970-01-03, comes out as 6, a Saturday.
    const bool weekend = weekday == 0 || weekday == 6;
    switch (kind) {
        case SessionKind::Forex:
        case SessionKind::Metal: {
            // The weekend is tested first, so the hour bands below apply to weekdays. Each band
            // ends before its limit: 06:59 gives 0.6 and 07:00 gives 1.2.
            if (weekend) return 0.25;
            if (hour < 7) return 0.6;    // Asia
            if (hour < 12) return 1.2;   // London
            if (hour < 16) return 1.5;   // London and New York together
            if (hour < 21) return 1.0;   // New York
            return 0.5;
        }
        case SessionKind::Index:
            if (weekend) return 0.2;
            return hour >= 13 && hour < 20 ? 1.6 : 0.5;  // the cash session, then futures hours
        case SessionKind::Crypto:
            return weekend ? 0.8 : 1.0;
    }
    // Reached only by a value outside the four kinds, since each of them returns above.
    return 1.0;
}

// Halves round away from zero. 1.085004 at 5 digits becomes 108500.4, then 108500, then 1.085.
double round_to_digits(double value, std::uint32_t digits) {
    const double scale = std::pow(10.0, static_cast<int>(digits));
    return std::round(value * scale) / scale;
}

}  // namespace zz::demobroker
