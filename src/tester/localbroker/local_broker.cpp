#include "tester/localbroker/local_broker.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace zz::tester {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool contains_any(const std::string& s, std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
        if (s.find(p) != std::string::npos) return true;
    return false;
}

TradeSide side_of(records::OrderSide s) { return s == records::OrderSide::Buy ? TradeSide::Long : TradeSide::Short; }

}  // namespace

double currency_factor(std::string_view symbol, double price) {
    if (symbol.size() >= 3 && !symbol.ends_with("USD") && symbol.starts_with("USD") && price > 0) return 1.0 / price;
    return 1.0;
}

std::expected<void, std::string> validate_protective_levels(double p, TradeSide side, std::optional<double> sl,
                                                            std::optional<double> tp) {
    const bool lng = side == TradeSide::Long;
    if (level(sl) && !lng && p >= *sl)
        return std::unexpected(fmt::format("Stop loss {:.5f} must be above entry price {:.5f} for short trade", *sl, p));
    if (level(sl) && lng && *sl >= p)
        return std::unexpected(fmt::format("Stop loss {:.5f} must be below entry price {:.5f} for long trade", *sl, p));
    if (level(tp) && !lng && *tp >= p)
        return std::unexpected(fmt::format("Take profit {:.5f} must be below entry price {:.5f} for short trade", *tp, p));
    if (level(tp) && lng && p >= *tp)
        return std::unexpected(fmt::format("Take profit {:.5f} must be above entry price {:.5f} for long trade", *tp, p));
    return {};
}

LocalBroker::LocalBroker(std::uint32_t max_positions, double initial_balance, double leverage,
                         std::shared_ptr<market::SymbolMetadataRegistry> symbols)
    : max_positions_(max_positions), symbols_(symbols ? std::move(symbols) : market::process_symbol_registry()) {
    account_.balance = initial_balance;
    account_.equity = initial_balance;
    account_.leverage = leverage;
}

void LocalBroker::set_symbol_info(trademanager::InstrumentSpec instrument) {
    instrument_ = std::move(instrument);
    size_value_ = -1;
}

double LocalBroker::leverage() const {
    return account_.leverage;
}

double LocalBroker::contract_size(std::string_view symbol) const {
    return contract_size_locked(symbol);
}

double LocalBroker::contract_size_locked(std::string_view symbol) const {
    if (size_value_ >= 0 && symbol == size_symbol_) return size_value_;
    size_value_ = looked_up_contract_size(symbol);
    size_symbol_ = symbol;
    return size_value_;
}

double LocalBroker::looked_up_contract_size(std::string_view symbol) const {
    if (instrument_ && instrument_->symbol == symbol && instrument_->contract_size > 0) return instrument_->contract_size;
    if (auto m = symbols_->get(symbol); m && m->contract_size > 0) return m->contract_size;
    const std::string u = upper(symbol);
    if (contains_any(u, {"XAU", "GOLD"})) return 100;
    if (contains_any(u, {"XAG", "SILVER"})) return 5000;
    if (contains_any(u, {"OIL", "WTI", "BRENT"})) return 1000;
    if (contains_any(u, {"BTC", "ETH", "SOL"})) return 1;
    if (symbol.size() == 6 && (u.starts_with("EUR") || u.starts_with("GBP") || u.starts_with("USD") || u.starts_with("AUD")))
        return 100000;
    return 100;
}

std::expected<void, std::string> LocalBroker::open_market_position(
    const std::string& symbol, TradeSide side, double volume, double price, std::int64_t now,
    std::optional<double> stop_loss, std::optional<double> take_profit, std::optional<double> magic,
    std::optional<std::string> comment, std::optional<std::string> instance_id, std::uint64_t ticket) {
    const double cs = contract_size_locked(symbol);
    if (account_.positions.size() >= max_positions_)
        return std::unexpected(fmt::format("Max positions ({}) reached", max_positions_));
    if (auto m = symbols_->get(symbol)) {
        if (m->volume_min > 0 && m->volume_min > volume)
            return std::unexpected(fmt::format("Volume {:.3f} below minimum {:.3f}", volume, m->volume_min));
        if (volume > m->volume_max && m->volume_max > 0)
            return std::unexpected(fmt::format("Volume {:.3f} above maximum {:.3f}", volume, m->volume_max));
    }
    const double lev = account_.leverage > 0 ? account_.leverage : 100.0;
    const double required = cs * volume / lev * currency_factor(symbol, price);
    // Margin already in use is not available for a new position.
    const double free = account_.equity - account_.margin;
    if (required > free) return std::unexpected(fmt::format("Insufficient margin: Need {:.2f}, Have {:.2f}", required, free));
    BacktestTrade t;
    t.trade_id = ticket;
    t.timestamp = now;
    t.symbol = symbol;
    t.side = side;
    t.size = volume;
    t.entry_price = price;
    t.stop_loss = stop_loss;
    t.take_profit = take_profit;
    t.magic = magic;
    t.comment = std::move(comment);
    t.instance_id = std::move(instance_id);
    t.execution_quality.fill_rate = 1.0;
    account_.positions.push_back(std::move(t));
    open_excursions_.push_back({});
    account_.margin += required;
    return {};
}

std::expected<std::uint64_t, std::string> LocalBroker::execute_simulated_order(const records::OrderRequest& r,
                                                                               std::int64_t now, double price,
                                                                               double spread) {
    using K = records::OrderKind;
    const TradeSide side = side_of(r.side);
    const double entry = side == TradeSide::Long ? price + spread : price;
    switch (r.kind) {
        case K::Market: {
            const std::uint64_t ticket = draw_ticket();
            if (auto v = validate_protective_levels(entry, side, r.stop_loss, r.take_profit); !v)
                return std::unexpected(v.error());
            auto opened = open_market_position(r.symbol, side, r.quantity, entry, now, r.stop_loss, r.take_profit, r.magic,
                                               r.comment, r.account_id, ticket);
            if (!opened) return std::unexpected(opened.error());
            return ticket;
        }
        case K::Limit:
        case K::Stop: {
            if (!r.price) return std::unexpected(std::string("Pending order requires a price"));
            if (auto v = validate_protective_levels(*r.price, side, r.stop_loss, r.take_profit); !v)
                return std::unexpected(v.error());
            const std::uint64_t ticket = draw_ticket();
            orders_.push_back({r.stop_loss, r.take_profit, r.magic, r.symbol, r.comment, r.account_id, ticket, r.quantity,
                               *r.price, now, side, r.kind == K::Stop});
            return ticket;
        }
        case K::Close: {
            if (r.position_id) {
                auto c = close_position_locked(*r.position_id, now, price, spread);
                if (!c) return std::unexpected(c.error());
                return 0;
            }
            std::vector<std::uint64_t> tickets;
            if (r.position_ids) {
                tickets = *r.position_ids;
            } else {
                for (const auto& p : account_.positions)
                    if (p.symbol == r.symbol) tickets.push_back(p.trade_id);
            }
            for (auto t : tickets) (void)close_position_locked(t, now, price, spread);
            return 0;
        }
        case K::Cancel: {
            auto cancel_one = [&](std::uint64_t id) -> bool {
                auto it = std::find_if(orders_.begin(), orders_.end(), [&](const auto& o) { return o.ticket == id; });
                if (it == orders_.end()) return false;
                orders_.erase(it);
                return true;
            };
            if (r.order_id) {
                if (!cancel_one(*r.order_id)) return std::unexpected(fmt::format("Order {} not found", *r.order_id));
                return 0;
            }
            if (r.order_ids) {
                for (auto id : *r.order_ids) (void)cancel_one(id);
                return 0;
            }
            std::erase_if(orders_, [&](const auto& o) { return o.symbol == r.symbol; });
            return 0;
        }
        case K::ModifyPrice:
        case K::ModifyStopLoss:
        case K::ModifyTakeProfit: {
            if (!r.modify_target) return std::unexpected(std::string("Modify requires a modify_target"));
            if (*r.modify_target == records::ModifyTarget::PendingOrder) {
                if (!r.order_id) return std::unexpected(std::string("Modify Order requires order_id"));
                auto it = std::find_if(orders_.begin(), orders_.end(),
                                       [&](const auto& o) { return o.ticket == *r.order_id && o.symbol == r.symbol; });
                if (it == orders_.end())
                    return std::unexpected(fmt::format("Order {} for {} not found", *r.order_id, r.symbol));
                if (r.new_volume) it->volume = *r.new_volume;
                if (r.new_price) it->price = *r.new_price;
                if (r.new_stop_loss) it->stop_loss = *r.new_stop_loss == 0 ? std::nullopt : r.new_stop_loss;
                if (r.new_take_profit) it->take_profit = *r.new_take_profit == 0 ? std::nullopt : r.new_take_profit;
                return 0;
            }
            if (!r.position_id) return std::unexpected(std::string("Modify Position requires position_id"));
            auto it = std::find_if(account_.positions.begin(), account_.positions.end(),
                                   [&](const auto& p) { return p.trade_id == *r.position_id && p.symbol == r.symbol; });
            if (it == account_.positions.end())
                return std::unexpected(fmt::format("Position {} for {} not found", *r.position_id, r.symbol));
            // A level that is not given stays as it is; a given one that is
            // not positive removes the level.
            if (r.new_stop_loss) it->stop_loss = *r.new_stop_loss > 0 ? r.new_stop_loss : std::nullopt;
            if (r.new_take_profit) it->take_profit = *r.new_take_profit > 0 ? r.new_take_profit : std::nullopt;
            return 0;
        }
        case K::Partial: {
            if (!r.position_id) return std::unexpected(std::string("Partial close requires a position_id"));
            if (!r.partial_quantity) return std::unexpected(std::string("Partial close requires partial_quantity"));
            auto c = partial_close_locked(*r.position_id, *r.partial_quantity, now, price, spread);
            if (!c) return std::unexpected(c.error());
            return 0;
        }
        default:
            return std::unexpected(fmt::format("OrderType {} not supported in simulation yet", records::order_kind_name(r.kind)));
    }
}

LocalAccount LocalBroker::account() const {
    return account_;
}

LocalAccount LocalBroker::account_from(std::size_t history_from) const {
    LocalAccount out;
    out.positions = account_.positions;
    const auto& h = account_.history;
    if (history_from < h.size()) out.history.assign(h.begin() + static_cast<std::ptrdiff_t>(history_from), h.end());
    out.balance = account_.balance;
    out.equity = account_.equity;
    out.margin = account_.margin;
    out.leverage = account_.leverage;
    return out;
}

std::vector<LocalPendingOrder> LocalBroker::pending_orders() const {
    return orders_;
}

LocalBroker::Counts LocalBroker::counts() const {
    Counts c;
    {
        c.pending = orders_.size();
    }
    c.open = account_.positions.size();
    c.closed = account_.history.size();
    c.balance = account_.balance;
    c.equity = account_.equity;
    c.margin = account_.margin;
    return c;
}

std::vector<RejectedFill> LocalBroker::take_rejected_fills() {
    return std::exchange(rejected_, {});
}

}  // namespace zz::tester
