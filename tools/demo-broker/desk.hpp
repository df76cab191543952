#pragma once
// The dealing desk: one book per account number (balance, open positions,
// pending orders, closed positions and completed orders), kept while the
// broker runs. It answers the trading requests of the broker protocol, fills
// pending orders and closes positions at their stop loss or take profit as
// the market moves, and values every book at the current quotes.
//
// Every answer is a list of protocol messages: `reply` goes to the session
// that asked, `account` to every session logged in to that account. Times on
// the wire are milliseconds since the epoch.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "market.hpp"
#include "records/broker.hpp"

namespace zz::demobroker {

namespace bm = records::binary_message;
using records::BinaryMessage;

// Refusals, with the codes and texts a broker answers.
struct Refusal {
    std::int32_t code;
    const char* text;
};
inline constexpr Refusal kInvalidRequest{10013, "Invalid request"};
inline constexpr Refusal kUnknownSymbol{10013, "Unknown symbol"};
inline constexpr Refusal kInvalidVolume{10014, "Invalid volume"};
inline constexpr Refusal kInvalidPrice{10015, "Invalid price"};
inline constexpr Refusal kInvalidStops{10016, "Invalid stops"};
inline constexpr Refusal kNoMoney{10019, "Not enough money"};
inline constexpr Refusal kNoPosition{10036, "Position not found"};
inline constexpr Refusal kNoOrder{10037, "Order not found"};

struct DeskSettings {
    double opening_balance = 10'000.0;
    std::string currency = "USD";
    std::int32_t leverage = 100;
    std::string server = "Zuzorir-Demo";
};

// Why a position was closed (the protocol's close-reason index).
enum class CloseCause { Client = 0, StopLoss = 1, TakeProfit = 2 };

struct AccountBook {
    struct Pending {
        records::PendingOrder order;
        bool triggered = false;  // a stop-limit whose stop was reached rests as a limit
    };
    std::uint64_t number = 0;
    double balance = 0;
    std::map<std::uint64_t, records::LivePosition> positions;
    std::map<std::uint64_t, Pending> orders;
    std::vector<records::TcpClosedPosition> closed;
    std::vector<records::TcpCompletedOrder> completed;
};

// What a book is worth at the current quotes.
struct Valuation {
    double balance = 0, equity = 0, margin = 0, free_margin = 0, margin_level = 0;
};

class Desk {
public:
    struct Outcome {
        std::vector<BinaryMessage> reply;
        std::vector<BinaryMessage> account;
    };

    explicit Desk(const Market& market, DeskSettings settings = {});

    // Any account number is accepted; a book is opened on its first login.
    // The answer: the login confirmation, the catalogue, the account's open
    // positions and pending orders, and its balance.
    std::vector<BinaryMessage> login(std::uint64_t account, std::int64_t now_ms);

    Outcome place(std::uint64_t account, const bm::TcpPlaceOrder& order, std::int64_t now_ms);
    Outcome modify(std::uint64_t account, const bm::TcpModifyOrder& change, std::int64_t now_ms);
    Outcome close(std::uint64_t account, const bm::TcpClosePosition& close, std::int64_t now_ms);
    Outcome cancel(std::uint64_t account, const bm::TcpCancelOrder& cancel, std::int64_t now_ms);
    // Closed positions and completed orders of [from, to] (ms, us or ns; 0 as `to`: up to now).
    std::vector<BinaryMessage> history(std::uint64_t account, const bm::RequestHistory& request,
                                       std::int64_t now_ms) const;

    // After the quotes moved: pending orders touched are filled, positions
    // whose stop loss or take profit was reached are closed.
    std::map<std::uint64_t, std::vector<BinaryMessage>> on_quotes(std::int64_t now_ms);
    // The open positions at the current quotes and the balance, for an
    // account with positions (nothing otherwise).
    std::vector<BinaryMessage> mark_to_market(std::uint64_t account, std::int64_t now_ms) const;

    Valuation value(std::uint64_t account) const;
    const AccountBook* book(std::uint64_t account) const;
    const DeskSettings& settings() const { return settings_; }

private:
    AccountBook& open_book(std::uint64_t account);
    std::uint64_t next_ticket() { return next_ticket_++; }

    double profit(const records::LivePosition& p, double exit) const;
    double margin(const Instrument& i, double volume, double price) const;
    void mark(records::LivePosition& p) const;
    Valuation value(const AccountBook& b) const;
    bm::AccountBalanceBroadcast balance_message(const AccountBook& b, std::int64_t now_ms) const;

    // The refusal's text, followed by what was wrong when `detail` says it.
    Outcome refuse(const Refusal& r, std::int64_t now_ms, const std::string& detail = {}) const;
    // Opens a position from a fill; `order_id` becomes the position's id.
    void fill(AccountBook& b, std::uint64_t order_id, const Instrument& i, records::TradeSide side, double volume,
              records::TcpOrderType type, std::optional<double> price, std::optional<double> sl,
              std::optional<double> tp, std::int64_t created_ms, std::int64_t now_ms, std::vector<BinaryMessage>& out);
    // Closes `volume` of a position (all of it when equal), books the profit.
    void close_part(AccountBook& b, std::uint64_t position_id, double volume, CloseCause cause, std::int64_t now_ms,
                    std::vector<BinaryMessage>& out);
    void complete_pending(AccountBook& b, std::uint64_t order_id, records::TcpOrderStatus status,
                          const std::string& comment, std::int64_t now_ms, std::vector<BinaryMessage>& out);

    const Market& market_;
    DeskSettings settings_;
    std::map<std::uint64_t, AccountBook> books_;
    std::uint64_t next_ticket_ = 100001;
};

}  // namespace zz::demobroker
