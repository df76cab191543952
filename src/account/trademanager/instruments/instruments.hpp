/*
 * Declares the instrument spec and the mutex-guarded table that serves it by symbol. A
 * configuration list enters through set_instruments, passes entry by entry through
 * instrument_from_config, and leaves as copies from get_instrument, which stay valid when the
 * table is rebuilt.
 */
#pragma once
// The instrument table of one connection, rebuilt whole from each symbol
// configuration list the connection delivers.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/symbol_config.hpp"

namespace zz::trademanager {

// Other is the fallback for a path that names none of the other classes, and the default in a
// fresh spec.
enum class InstrumentClass { Forex, Crypto, Stock, Index, Other };

struct InstrumentSpec {
    std::string symbol;
    std::string base_asset;
    std::string quote_asset;
    InstrumentClass instrument_class = InstrumentClass::Other;
    std::string exchange;
    double contract_size = 0;
    double tick_size = 0;
    double tick_value = 0;
    double volume_min = 0;
    double volume_max = 0;
    double volume_step = 0;
    double margin_initial = 0;
    double margin_requirement = 0;
    double swap_long = 0;
    double swap_short = 0;
    std::int32_t digits = 0;
    std::int32_t swap_rollover_3days = 0;
    std::int32_t calc_mode = 0;
    std::string trading_hours_start;
    std::string trading_hours_end;
    std::string timezone;
    std::vector<std::uint8_t> trading_days;
    bool flag = false;
    // Compares member by member; doubles must match exactly, and a NaN makes a spec unequal even
    // to itself.
    bool operator==(const InstrumentSpec&) const = default;
};

class InstrumentTable {
public:
    void set_instruments(const std::vector<records::SymbolConfig>& configs);
    std::optional<InstrumentSpec> get_instrument(const std::string& symbol) const;
    // True until the connection has delivered its symbols.
    bool empty() const;

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, InstrumentSpec> table_;
};

InstrumentSpec instrument_from_config(const records::SymbolConfig& c);

}  // namespace zz::trademanager
