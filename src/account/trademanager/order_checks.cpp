// What every order is checked against before it is routed, whichever way it
// came (the interface, the assistant, a strategy): numbers a venue can take,
// the symbol's volume limits and step, and the prices its kind needs.
#include <fmt/format.h>

#include <cmath>

#include "account/trademanager/mod.hpp"
#include "base/text.hpp"

namespace zz::trademanager {
namespace {

using records::OrderKind;
using records::OrderRequest;

// Far beyond any real order, far below what overflows a venue's fields.
constexpr double kMaxOrderValue = 1e12;

bool usable_amount(double v) { return std::isfinite(v) && v > 0 && v <= kMaxOrderValue; }

bool simulated(const OrderRequest& r) { return r.account_id && r.account_id->starts_with("tester_"); }

// A volume against the symbol's limits; 0 in a limit means the catalogue gives none.
std::optional<std::string> check_volume(double v, const char* what, const InstrumentSpec& spec) {
    if (spec.volume_min > 0 && v < spec.volume_min * (1 - 1e-9))
        return fmt::format("Invalid {}: {} is below the smallest volume of {}, {}", what, v, spec.symbol,
                           spec.volume_min);
    if (spec.volume_max > 0 && v > spec.volume_max * (1 + 1e-9))
        return fmt::format("Invalid {}: {} is above the largest volume of {}, {}", what, v, spec.symbol,
                           spec.volume_max);
    if (spec.volume_step > 0) {
        const double steps = v / spec.volume_step;
        if (std::abs(steps - std::round(steps)) > 1e-6 * std::max(1.0, steps))
            return fmt::format("Invalid {}: {} is not a whole number of {} steps of {}", what, v, spec.symbol,
                               spec.volume_step);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_order_request(const OrderRequest& r, const InstrumentTable& instruments) {
    const bool opens = opens_order(r.kind);
    if (opens && !usable_amount(r.quantity)) return fmt::format("Invalid quantity: {}", r.quantity);
    if (r.partial_quantity && !usable_amount(*r.partial_quantity))
        return fmt::format("Invalid partial quantity: {}", *r.partial_quantity);
    if (r.new_volume && !usable_amount(*r.new_volume)) return fmt::format("Invalid volume: {}", *r.new_volume);
    for (const auto* v : {&r.price, &r.new_price})
        if (*v && !usable_amount(**v)) return fmt::format("Invalid price: {}", **v);
    const std::pair<const std::optional<double>*, const char*> levels[] = {{&r.stop_loss, "stop loss"},
                                                                         {&r.take_profit, "take profit"},
                                                                         {&r.new_stop_loss, "stop loss"},
                                                                         {&r.new_take_profit, "take profit"}};
    // A protective level of 0 is how a level is left unset.
    for (const auto& [v, name] : levels)
        if (*v && **v != 0 && !usable_amount(**v)) return fmt::format("Invalid {}: {}", name, **v);
    if (opens && r.symbol.find_first_not_of(" \t") == std::string::npos)
        return std::string("Invalid symbol: the order names no symbol");
    // A back-test trades its own symbols on its simulated broker, which says
    // itself which kinds it carries out.
    if (simulated(r)) return std::nullopt;
    if (r.kind == OrderKind::Limit && !r.price) return std::string("Limit orders require a price");
    if ((r.kind == OrderKind::Stop || r.kind == OrderKind::StopLimit) && !r.price)
        return std::string("Stop orders require a stop price");
    auto spec = instruments.get_instrument(r.symbol);
    if (!spec) {
        // Once the connection has listed its symbols, a new order names one of them.
        if (opens && !instruments.empty())
            return fmt::format("Unknown symbol: {} is not traded on this connection",
                               base::cut_for_log(r.symbol, 64));
        return std::nullopt;
    }
    if (opens)
        if (auto bad = check_volume(r.quantity, "quantity", *spec)) return bad;
    if (r.partial_quantity)
        if (auto bad = check_volume(*r.partial_quantity, "partial quantity", *spec)) return bad;
    if (r.new_volume)
        if (auto bad = check_volume(*r.new_volume, "volume", *spec)) return bad;
    return std::nullopt;
}

}  // namespace zz::trademanager
