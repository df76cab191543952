#pragma once
// The records a venue handler reads from its messages, beside the market
// records of the link: trades, positions, orders and account summaries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/order_records.hpp"

namespace zz::providers {


struct TradeTick {
    std::string symbol;
    double price = 0;
    double quantity = 0;
    std::int64_t timestamp = 0;
    bool is_buyer_maker = false;
};

struct PositionUpdate {
    std::string position_id;
    std::string second;
    std::string side;
    std::string symbol;
    std::string provider;
    double amounts[5] = {0, 0, 0, 0, 0};
    std::int64_t timestamp = 0;
};

struct OrderUpdate {
    std::optional<std::int64_t> execution_number;
    std::string order_id;
    std::string client_order_id;
    std::string symbol;
    std::string side;
    std::string order_type;
    std::string status;
    std::string fee_currency;
    std::string execution_type;
    std::string reject_reason;
    std::string provider;
    double quantity = 0;
    double price = 0;
    double executed_quantity = 0;
    double average_price = 0;
    std::optional<double> executed_fee;  // futures reports leave it out without a fee
    std::optional<double> last_price;    // "L": the price of this fill
    std::optional<double> cumulative_quote;  // spot "Z"
    std::optional<double> stop_price;
    std::optional<double> futures_average;  // futures "ap"
    bool futures = false;
    std::int64_t timestamp = 0;
};

struct AccountPosition {
    std::string position_id;
    std::string symbol;
    std::string side;
    double amount = 0;
    double size = 0;
    double entry_price = 0;
    double unrealized = 0;
    std::int64_t timestamp = 0;
};

struct AccountSummary {
    std::string account_type;
    std::vector<records::BalanceUpdate> balances;
    std::vector<AccountPosition> positions;
    std::vector<std::string> flat_ids;  // "{symbol}_{side}" of positions now at 0
    std::string provider;
    double total_wallet_balance = 0;
    double unrealised_profit = 0;
    double margin_balance = 0;
    double initial_margin = 0;
    double order_margin = 0;
    std::int64_t timestamp = 0;
    bool flags[3] = {true, true, true};
};

}  // namespace zz::providers
