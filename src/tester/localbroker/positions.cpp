// The moving half of the simulated broker: what each price step does to
// pending orders, positions and the account, and the closing operations.
#include <algorithm>
#include <fmt/format.h>

#include "tester/localbroker/local_broker.hpp"

namespace zz::tester {

namespace {

double direction(const BacktestTrade& p, double price) {
    return p.side == TradeSide::Long ? price - p.entry_price : p.entry_price - price;
}

std::uint64_t duration(std::int64_t now, std::int64_t opened) {
    return now > opened ? static_cast<std::uint64_t>(now - opened) : 0;
}

}  // namespace

bool LocalBroker::process_bar(std::string_view symbol, std::int64_t now, double bid, double spread) {
    const double ask = bid + spread;
    trigger_pending_orders(symbol, now, bid, ask);
    return update_positions(symbol, now, bid, ask);
}

void LocalBroker::trigger_pending_orders(std::string_view symbol, std::int64_t now, double bid, double ask) {
    std::vector<std::size_t> hit;
    for (std::size_t i = 0; i < orders_.size(); ++i) {
        const auto& o = orders_[i];
        if (o.symbol != symbol) continue;
        const bool lng = o.side == TradeSide::Long;
        const bool met = o.is_stop ? (lng ? ask >= o.price : o.price >= bid) : (lng ? o.price >= ask : bid >= o.price);
        if (met) hit.push_back(i);
    }
    for (auto it = hit.rbegin(); it != hit.rend(); ++it) {
        LocalPendingOrder o = std::move(orders_[*it]);
        orders_.erase(orders_.begin() + static_cast<std::ptrdiff_t>(*it));
        const std::uint64_t ticket = draw_ticket();
        auto opened = open_market_position(o.symbol, o.side, o.volume, bid, now, o.stop_loss, o.take_profit, o.magic,
                                           o.comment, o.instance_id, ticket);
        if (!opened) {
            // The order has left the book; the refusal is kept for the run to report.
            rejected_.push_back({o.ticket, o.symbol, opened.error()});
        }
    }
}

bool LocalBroker::update_positions(std::string_view symbol, std::int64_t now, double bid, double ask) {
    auto& a = account_;
    const double lev = a.leverage > 0 ? a.leverage : 100.0;
    struct Exit {
        std::size_t index;
        double price;
    };
    std::vector<Exit> exits;
    // Every position valued here is of `symbol`: one look-up for all of them.
    double cs = -1;
    for (std::size_t i = 0; i < a.positions.size(); ++i) {
        auto& p = a.positions[i];
        if (p.symbol != symbol) continue;
        if (cs < 0) cs = contract_size_locked(symbol);
        const bool lng = p.side == TradeSide::Long;
        const double mark = lng ? bid : ask;
        p.pnl = currency_factor(symbol, bid) * p.size * direction(p, mark) * cs;
        const bool sl_hit = level(p.stop_loss) && (lng ? *p.stop_loss >= bid : ask >= *p.stop_loss);
        const bool tp_hit = level(p.take_profit) && (lng ? bid >= *p.take_profit : *p.take_profit >= ask);
        if (tp_hit) {
            exits.push_back({i, *p.take_profit});
        } else if (sl_hit) {
            exits.push_back({i, *p.stop_loss});
        } else {
            // A position leaving at its level never had the price beyond it:
            // its excursion takes the realised profit instead.
            auto& e = open_excursions_[i];
            e.adverse = std::min(e.adverse, p.pnl);
            e.favorable = std::max(e.favorable, p.pnl);
        }
    }
    for (auto it = exits.rbegin(); it != exits.rend(); ++it) {
        const auto& p = a.positions[it->index];
        const double x = it->price;
        const double cs = contract_size_locked(p.symbol);
        const double f = currency_factor(p.symbol, x);
        const double realised = direction(p, x) * p.size * cs * f - p.commission;
        a.balance += realised;
        a.margin = std::max(a.margin - cs * p.size / lev * f, 0.0);
        settle_locked(it->index, x, realised, now);
    }
    double open = 0;
    for (const auto& p : a.positions) open += p.pnl;
    a.equity = a.balance + open;
    if (a.margin > 0 && kStopOutLevel >= a.equity / a.margin * 100.0) {
        liquidate_all_locked(now, bid);
        return true;
    }
    return false;
}

void LocalBroker::liquidate_all_locked(std::int64_t now, double price) {
    close_every_locked(now, [price](const BacktestTrade&) { return price; });
}

void LocalBroker::close_every_locked(std::int64_t now, const std::function<double(const BacktestTrade&)>& exit_price) {
    auto& a = account_;
    for (std::size_t i = 0; i < a.positions.size(); ++i) {
        auto& p = a.positions[i];
        const double x = exit_price(p);
        const double realised =
            direction(p, x) * p.size * contract_size_locked(p.symbol) * currency_factor(p.symbol, x) - p.commission;
        a.balance += realised;
        p.exit_price = x;
        p.pnl = realised;
        p.duration_ms = duration(now, p.timestamp);
        fold_closed(open_excursions_[i], realised);
        a.history.push_back(std::move(p));
    }
    a.positions.clear();
    open_excursions_.clear();
    a.equity = a.balance;
    a.margin = 0;
}

void LocalBroker::fold_closed(Excursion e, double realised) {
    closed_excursion_.adverse = std::min({closed_excursion_.adverse, e.adverse, realised});
    closed_excursion_.favorable = std::max({closed_excursion_.favorable, e.favorable, realised});
}

void LocalBroker::settle_locked(std::size_t index, double exit, double realised, std::int64_t now) {
    auto& a = account_;
    const auto at = static_cast<std::ptrdiff_t>(index);
    BacktestTrade p = std::move(a.positions[index]);
    a.positions.erase(a.positions.begin() + at);
    fold_closed(open_excursions_[index], realised);
    open_excursions_.erase(open_excursions_.begin() + at);
    p.exit_price = exit;
    p.pnl = realised;
    p.duration_ms = duration(now, p.timestamp);
    a.history.push_back(std::move(p));
}

Excursion LocalBroker::excursion() const {
    Excursion out = closed_excursion_;
    for (const auto& e : open_excursions_) {
        out.adverse = std::min(out.adverse, e.adverse);
        out.favorable = std::max(out.favorable, e.favorable);
    }
    return out;
}

std::size_t LocalBroker::close_all_positions(std::string_view symbol, std::int64_t now, double bid, double spread) {
    const std::size_t n = account_.positions.size();
    close_every_locked(now, [&](const BacktestTrade& p) {
        return p.symbol != symbol ? p.entry_price : p.side == TradeSide::Long ? bid : bid + spread;
    });
    return n;
}

std::expected<void, std::string> LocalBroker::close_position_locked(std::uint64_t ticket, std::int64_t now, double bid,
                                                                     double spread) {
    auto& a = account_;
    auto it = std::find_if(a.positions.begin(), a.positions.end(), [&](const auto& p) { return p.trade_id == ticket; });
    if (it == a.positions.end()) return std::unexpected(fmt::format("Position {} not found", ticket));
    const auto& p = *it;
    // A long closes by selling at the bid, a short by buying at the ask.
    const double x = p.side == TradeSide::Long ? bid : bid + spread;
    const double realised = direction(p, x) * p.size * contract_size_locked(p.symbol) * currency_factor(p.symbol, x) - p.commission;
    a.balance += realised;
    settle_locked(static_cast<std::size_t>(it - a.positions.begin()), x, realised, now);
    recompute_account_locked();
    return {};
}

std::expected<void, std::string> LocalBroker::partial_close_locked(std::uint64_t ticket, double quantity,
                                                                    std::int64_t now, double bid, double spread) {
    auto& a = account_;
    auto it = std::find_if(a.positions.begin(), a.positions.end(), [&](const auto& p) { return p.trade_id == ticket; });
    if (it == a.positions.end()) return std::unexpected(fmt::format("Position {} not found", ticket));
    if (quantity >= it->size) return close_position_locked(ticket, now, bid, spread);
    const double x = it->side == TradeSide::Long ? bid : bid + spread;
    const double realised =
        direction(*it, x) * quantity * contract_size_locked(it->symbol) * currency_factor(it->symbol, x) - it->commission;
    a.balance += realised;
    it->size -= quantity;
    recompute_account_locked();
    return {};
}

void LocalBroker::recompute_account_locked() {
    auto& a = account_;
    const double lev = a.leverage > 0 ? a.leverage : 100.0;
    double margin = 0, open = 0;
    for (const auto& p : a.positions) {
        const double m = p.exit_price.value_or(p.entry_price);
        const double g = currency_factor(p.symbol, m);
        const double cs = contract_size_locked(p.symbol);
        margin += cs * p.size / lev * g;
        open += g * p.size * direction(p, m) * cs;
    }
    a.margin = margin;
    a.equity = a.balance + open;
}

}  // namespace zz::tester
