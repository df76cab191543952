/*
 * Defines flat value records with no conversion code of their own; each has a kName and a
 * Boost.Describe list through which generic code can reach its members. HistoryUpdate groups
 * closed positions and completed orders under one account number, while AssetBalance stands apart
 * from it. Numbers start at zero and flags at false, so a default-made record has defined
 * contents, and only the std::optional members can express that a value is absent.
 */
#pragma once
// The trade history of an account: closed positions, completed orders, the
// updates that carry them, and the balance of one asset. The history store
// keeps the binary form; the interface receives the JSON form.

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::records {

struct ClosedPosition {
    // Static, so it takes no room in a record and has no part in equality or in the member list
    // below.
    static constexpr std::string_view kName = "ClosedPosition";
    std::uint64_t position_id = 0;
    std::uint64_t deal_id = 0;
    std::uint64_t account_number = 0;
    std::string symbol;
    std::string side;
    double volume = 0;
    double entry_price = 0;
    double exit_price = 0;
    double realized_pnl = 0;
    double commission = 0;
    double swap = 0;
    // Absent means no level is recorded, which stays distinct from a level of 0.
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::uint64_t opened_at = 0;
    std::uint64_t closed_at = 0;
    std::string close_reason;
    std::string comment;
    // Doubles are compared exactly, so a record holding a NaN is unequal even to its own copy.
    bool operator==(const ClosedPosition&) const = default;
};
BOOST_DESCRIBE_STRUCT(ClosedPosition, (),
                      (position_id, deal_id, account_number, symbol, side, volume, entry_price,
                       exit_price, realized_pnl, commission, swap, stop_loss, take_profit,
                       opened_at, closed_at, close_reason, comment))

struct CompletedOrder {
    static constexpr std::string_view kName = "CompletedOrder";
    std::uint64_t order_id = 0;
    std::uint64_t account_number = 0;
    std::string symbol;
    std::string order_type;
    std::string side;
    double volume = 0;
    // May be absent, while average_fill_price is a plain number that reads 0 until it is set.
    std::optional<double> price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::string status;
    double filled_volume = 0;
    double average_fill_price = 0;
    double commission = 0;
    double swap = 0;
    std::uint64_t created_at = 0;
    std::uint64_t completed_at = 0;
    std::string comment;
    bool operator==(const CompletedOrder&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompletedOrder, (),
                      (order_id, account_number, symbol, order_type, side, volume, price,
                       stop_loss, take_profit, status, filled_volume, average_fill_price,
                       commission, swap, created_at, completed_at, comment))

struct HistoryUpdate {
    static constexpr std::string_view kName = "HistoryUpdate";
    std::uint64_t account_number = 0;
    std::vector<ClosedPosition> closed_positions;
    std::vector<CompletedOrder> completed_orders;
    // Stored on its own, not derived from the sizes of the two lists above, so whoever fills the
    // update must set it.
    std::uint64_t total_count = 0;
    std::uint64_t timestamp = 0;
    bool should_clear = false;
    bool operator==(const HistoryUpdate&) const = default;
};
BOOST_DESCRIBE_STRUCT(HistoryUpdate, (),
                      (account_number, closed_positions, completed_orders, total_count, timestamp,
                       should_clear))

// Written as JSON only.
struct AssetBalance {
    static constexpr std::string_view kName = "AssetBalance";
    std::string asset;
    double total = 0;
    double available = 0;
    double locked = 0;
    double borrowed = 0;
    double interest = 0;
    std::uint64_t timestamp = 0;
    std::string provider;
    // Optional text here, unlike the numeric account_number of the other records, so the two need
    // a conversion before they can be matched.
    std::optional<std::string> account_id;
    bool operator==(const AssetBalance&) const = default;
};
BOOST_DESCRIBE_STRUCT(AssetBalance, (),
                      (asset, total, available, locked, borrowed, interest, timestamp, provider,
                       account_id))

}  // namespace zz::records
