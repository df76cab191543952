#pragma once
// What the demo broker trades: each instrument's catalogue entry and the
// parameters of its price walk (start price, spread, volatility and the
// trading sessions that shape it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/symbol_config.hpp"

namespace zz::demobroker {

// Which market hours an instrument follows.
enum class SessionKind { Forex, Metal, Index, Crypto };

struct Instrument {
    records::SymbolConfig config;
    double start_bid = 0;        // the first quote's bid, at the symbol's digits
    double spread_points = 0;    // usual spread, in points (10^-digits)
    double daily_volatility = 0; // standard deviation of one day's log return
    SessionKind sessions = SessionKind::Forex;

    const std::string& symbol() const { return config.symbol; }
    double point() const;
};

// The catalogue, in the order it is sent.
const std::vector<Instrument>& instruments();
// The catalogue with `generated` made-up symbols after the real ones, for a
// busy feed: forex pairs, metals, indices and crypto in turn (FX0001, MT0002,
// IX0003, CR0004, ...), each with its kind's digits, contract size, volume
// limits and a spread, start price and volatility drawn from `seed`.
std::vector<Instrument> instruments_with(std::size_t generated, std::uint64_t seed);
const Instrument* find_instrument(std::string_view symbol);

// How busy the market of `kind` is at `time_ms` (UTC): about 1 in its main
// session, less overnight and at the weekend, more where sessions overlap.
// Volatility scales with it; the market never closes.
double session_activity(SessionKind kind, std::int64_t time_ms);

// `value` rounded to `digits` decimals.
double round_to_digits(double value, std::uint32_t digits);

}  // namespace zz::demobroker
