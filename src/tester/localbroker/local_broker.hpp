#pragma once
// The simulated broker a back-test trades against: its account, open and
// closed positions, pending-order book, the order entry point and the
// per-price step (protective levels, pending triggers, stop-out).
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/manager/symbol_registry.hpp"
#include "account/trademanager/instruments/instruments.hpp"
#include "records/backtest_records.hpp"
#include "records/order_records.hpp"

namespace zz::tester {

using records::BacktestTrade;
using records::TradeSide;

struct LocalPendingOrder {
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<double> magic;
    std::string symbol;
    std::optional<std::string> comment;
    std::optional<std::string> instance_id;
    std::uint64_t ticket = 0;
    double volume = 0;
    double price = 0;
    std::int64_t timestamp = 0;
    TradeSide side = TradeSide::Long;
    bool is_stop = false;
};

struct LocalAccount {
    std::vector<BacktestTrade> positions;
    std::vector<BacktestTrade> history;
    double balance = 0;
    double equity = 0;
    double margin = 0;
    double leverage = 0;
};

// The worst (most negative, so at most 0) and best (at least 0) open profit,
// in money, signed like the trades' `pnl`.
struct Excursion {
    double adverse = 0;
    double favorable = 0;
};

// A triggered pending order whose fill the broker refused.
struct RejectedFill {
    std::uint64_t order_ticket = 0;
    std::string symbol;
    std::string reason;
};

// Not synchronised: the run that owns it guards it with the run's lock
// (held exclusively to change it, shared to read it), and its playback, the
// only thread that changes it, reads it without.
class LocalBroker {
public:
    static constexpr double kStopOutLevel = 20.0;

    // `symbols` is where volume limits and contract sizes are looked up (the
    // process registry when null).
    LocalBroker(std::uint32_t max_positions, double initial_balance, double leverage,
                std::shared_ptr<market::SymbolMetadataRegistry> symbols = nullptr);

    void set_symbol_info(trademanager::InstrumentSpec instrument);

    // The only order entry point. The ticket of the new position (Market) or
    // pending order (Limit, Stop); 0 for every other kind.
    [[nodiscard]] std::expected<std::uint64_t, std::string> execute_simulated_order(
        const records::OrderRequest& request, std::int64_t now, double price, double spread);

    // One price step of `symbol` (the bid); true when the account was stopped out.
    bool process_bar(std::string_view symbol, std::int64_t now, double bid, double spread);

    double contract_size(std::string_view symbol) const;

    // The state itself, for readers on the owning thread or under the
    // run's lock.
    const LocalAccount& view() const { return account_; }
    const std::vector<LocalPendingOrder>& orders() const { return orders_; }
    // Copies.
    LocalAccount account() const;
    std::vector<LocalPendingOrder> pending_orders() const;
    // The account with only the closed positions from index `history_from`
    // on (closed positions are only ever appended).
    LocalAccount account_from(std::size_t history_from) const;
    // Cheap reads for the playback's change test.
    struct Counts {
        std::size_t open = 0, pending = 0, closed = 0;
        double balance = 0, equity = 0, margin = 0;
    };
    Counts counts() const;
    // Fills refused since the last call, oldest first.
    std::vector<RejectedFill> take_rejected_fills();

    // The extremes of the open profit any position has had while open (its
    // realised profit included), over every position so far.
    Excursion excursion() const;

    // Closes every open position at the end of a run: those of `symbol` at
    // the bid (long) or the ask (short), any other at its entry price, which
    // is all the run knows of it. Answers how many were closed.
    std::size_t close_all_positions(std::string_view symbol, std::int64_t now, double bid, double spread);

    std::uint32_t max_positions() const { return max_positions_; }
    double leverage() const;

private:
    double contract_size_locked(std::string_view symbol) const;
    double looked_up_contract_size(std::string_view symbol) const;
    std::expected<void, std::string> open_market_position(const std::string& symbol, TradeSide side, double volume,
                                                          double price, std::int64_t now,
                                                          std::optional<double> stop_loss,
                                                          std::optional<double> take_profit,
                                                          std::optional<double> magic,
                                                          std::optional<std::string> comment,
                                                          std::optional<std::string> instance_id,
                                                          std::uint64_t ticket);
    std::expected<void, std::string> close_position_locked(std::uint64_t ticket, std::int64_t now, double bid,
                                                           double spread);
    std::expected<void, std::string> partial_close_locked(std::uint64_t ticket, double quantity, std::int64_t now,
                                                          double bid, double spread);
    void recompute_account_locked();
    void trigger_pending_orders(std::string_view symbol, std::int64_t now, double bid, double ask);
    bool update_positions(std::string_view symbol, std::int64_t now, double bid, double ask);
    void liquidate_all_locked(std::int64_t now, double price);
    // Closes every open position, each at `exit_price(position)`.
    void close_every_locked(std::int64_t now, const std::function<double(const BacktestTrade&)>& exit_price);
    // Moves the open position at `index` to the history, closed at `exit`.
    void settle_locked(std::size_t index, double exit, double realised, std::int64_t now);
    void fold_closed(Excursion open, double realised);
    std::uint64_t draw_ticket() { return next_ticket_++; }

    const std::uint32_t max_positions_;
    std::shared_ptr<market::SymbolMetadataRegistry> symbols_;
    std::optional<trademanager::InstrumentSpec> instrument_;
    // The contract size last looked up, by symbol: a price step asks it for
    // every position and the registry's answer does not change in a run.
    mutable std::string size_symbol_;
    mutable double size_value_ = -1;
    std::vector<LocalPendingOrder> orders_;
    LocalAccount account_;
    std::vector<RejectedFill> rejected_;
    // One entry per open position, in the same order; and the extremes of
    // the positions already closed.
    std::vector<Excursion> open_excursions_;
    Excursion closed_excursion_;
    std::uint64_t next_ticket_ = 1;
};

// Whether a stop-loss or take-profit is set: absent and 0 mean none.
inline bool level(std::optional<double> v) { return v && *v > 0; }

// 1 / price for a symbol quoted in USD-first form (USDJPY), else 1.
double currency_factor(std::string_view symbol, double price);

// Level checks of a new order at entry price `p`; the first failure wins.
[[nodiscard]] std::expected<void, std::string> validate_protective_levels(double p, TradeSide side,
                                                                          std::optional<double> stop_loss,
                                                                          std::optional<double> take_profit);

}  // namespace zz::tester
