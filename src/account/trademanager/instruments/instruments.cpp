/*
 * Turns symbol configuration records into instrument specs and keeps them in a map keyed by
 * symbol. set_instruments converts a whole list and replaces the previous contents, and lookups
 * hand out copies, so one mutex held for the length of a call is enough to guard the map.
 */
#include "account/trademanager/instruments/instruments.hpp"

namespace zz::trademanager {
namespace {

// The checks run in order and the first match wins: "Crypto/Index" gives Crypto because crypto is
// tested before index. Lowering touches ASCII letters only and works on the by-value copy.
InstrumentClass class_of_path(std::string path) {
    for (auto& c : path)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (path.find("forex") != std::string::npos) return InstrumentClass::Forex;
    if (path.find("crypto") != std::string::npos) return InstrumentClass::Crypto;
    if (path.find("index") != std::string::npos) return InstrumentClass::Index;
    if (path.find("stock") != std::string::npos) return InstrumentClass::Stock;
    return InstrumentClass::Other;
}

}  // namespace

InstrumentSpec instrument_from_config(const records::SymbolConfig& c) {
    InstrumentSpec s;
    s.symbol = c.symbol;
    s.base_asset = c.base_asset;
    s.quote_asset = c.quote_asset;
    s.instrument_class = class_of_path(c.path);
    // Takes the text before the first slash, so "Forex/Majors/EURUSD" gives "Forex". Without a
    // slash find returns npos and the whole path is kept.
    s.exchange = c.path.substr(0, c.path.find('/'));
    s.contract_size = c.contract_size;
    s.tick_size = c.tick_size;
    s.tick_value = c.tick_value;
    s.volume_min = c.volume_min;
    s.volume_max = c.volume_max;
    s.volume_step = c.volume_step;
    s.margin_initial = c.margin_initial;
    s.margin_requirement = c.margin_initial;
    s.swap_long = c.swap_long;
    s.swap_short = c.swap_short;
    s.digits = static_cast<std::int32_t>(c.digits);
    s.swap_rollover_3days = c.swap_rollover_3days;
    s.calc_mode = static_cast<std::int32_t>(c.calc_mode);
    // The session fields are constants, not read from the configuration.
    s.trading_hours_start = "00:00";
    s.trading_hours_end = "23:59";
    s.timezone = "UTC";
    s.trading_days = {1, 2, 3, 4, 5, 6, 7};
    s.flag = false;
    return s;
}

void InstrumentTable::set_instruments(const std::vector<records::SymbolConfig>& configs) {
    std::lock_guard lock(mutex_);
    // Clearing and refilling under one lock keeps readers from seeing a half-built table. For a
    // repeated symbol the last entry wins.
    table_.clear();
    for (const auto& c : configs) table_.insert_or_assign(c.symbol, instrument_from_config(c));
}

bool InstrumentTable::empty() const {
    std::lock_guard lock(mutex_);
    return table_.empty();
}

std::optional<InstrumentSpec> InstrumentTable::get_instrument(const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    auto it = table_.find(symbol);
    if (it == table_.end()) return std::nullopt;
    return it->second;
}

}  // namespace zz::trademanager
