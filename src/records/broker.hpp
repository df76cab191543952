/*
 * Declares plain value structs that generic code can walk through their Boost.Describe lists, with
 * equality defaulted member by member. `BinaryMessage` at the end ties them together: its active
 * alternative selects the message, whose members lead down to the position, order, history and
 * price records declared before it. Enumerators, members and alternatives count by position, so
 * inserting or swapping one changes what the peer reads. A new message therefore needs a struct, a
 * describe line, a place at the end of the variant and a higher asserted count. The types hold
 * values without validating them; a fresh record has zero numbers, empty strings and absent
 * optionals.
 */
#pragma once
// What lies inside a frame of the TCP broker protocol: one `BinaryMessage`
// (a 32-bit variant index, then the variant's fields) and the records its
// payloads carry. The same layouts serve both directions and the MetaTrader 5
// expert-advisor bridge.
//
// Fields the server does not name are called `field_N` after their position.
// An "8-byte number" of unknown kind is declared as the type its place
// suggests; the codec copies the 8 bytes either way. Times (`opened_at`,
// `timestamp`, `expiry`) may be seconds to nanoseconds: scale them with
// `timestamp_to_ms` (records/timestamp.hpp).

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/symbol_config.hpp"
#include "records/trade_side.hpp"

namespace zz::records {

// Market is 0, Limit 1, Stop 2 and StopLimit 3. `PendingOrderType` has no Market and starts at
// Limit, so a numeric cast between the two is off by one: convert by name.
enum class TcpOrderType { Market, Limit, Stop, StopLimit };
// Reflection sees only the enumerators repeated here, so a new one has to be added to both lists.
BOOST_DESCRIBE_ENUM(TcpOrderType, Market, Limit, Stop, StopLimit)

enum class TcpOrderStatus { Filled, Canceled, Rejected, Expired };
// Filled is 0 here but 1 in `PendingOrderStatus`, which begins with New; every shared name is one
// lower here, so the two must not be cast into each other.
BOOST_DESCRIBE_ENUM(TcpOrderStatus, Filled, Canceled, Rejected, Expired)

// The server's close reasons travel as indexes only: 0 a close the client
// asked for, 1 the stop loss, 2 the take profit, 3 a stop-out, 4 a strategy.
enum class CloseReason { Reason0, Reason1, Reason2, Reason3, Reason4 };
// The described names are the bare indexes, so text made from them reads "Reason1", not "stop
// loss".
BOOST_DESCRIBE_ENUM(CloseReason, Reason0, Reason1, Reason2, Reason3, Reason4)

enum class PendingOrderStatus { New, Filled, Canceled, Rejected, Expired };
BOOST_DESCRIBE_ENUM(PendingOrderStatus, New, Filled, Canceled, Rejected, Expired)

enum class PendingOrderType { Limit, Stop, StopLimit };
// Limit is 0, Stop 1 and StopLimit 2, each one less than the same name in `TcpOrderType`.
BOOST_DESCRIBE_ENUM(PendingOrderType, Limit, Stop, StopLimit)

// Kinds 0 and 1 carry the record's current state; 2 removes by id.
enum class ChangeKind { Record0, Record1, Removed };
// The order matches the alternatives of the two change-event variants below, so index 2 means a
// removal in both forms.
BOOST_DESCRIBE_ENUM(ChangeKind, Record0, Record1, Removed)

struct LivePosition {
    // A static constant, so it takes no part in equality, in the described members or in the size
    // of the record.
    static constexpr std::string_view kName = "LivePosition";
    std::uint64_t position_id = 0;
    std::uint64_t field_2 = 0;
    std::string symbol;
    TradeSide side = TradeSide::Long;
    double volume = 0;
    double entry_price = 0;
    double current_price = 0;
    double unrealized_pnl = 0;
    double commission = 0;
    double swap = 0;
    double field_11 = 0;
    std::string field_12;
    std::string field_13;
    std::string field_14;
    // An absent level is different from a level of 0.0; test for a value before reading it.
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::int64_t> field_17;
    std::optional<std::int64_t> field_18;
    // Unsigned, while `field_20` right after it is signed although both take 8 bytes; keep the
    // signedness when copying these into other types.
    std::uint64_t opened_at = 0;
    std::int64_t field_20 = 0;
    double field_21 = 0;
    double field_22 = 0;
    // Compares every member, the doubles exactly and without tolerance. A record holding a NaN is
    // not even equal to itself, so do not rely on this alone to detect an unchanged position.
    bool operator==(const LivePosition&) const = default;
};
// The empty parentheses say that there are no base classes. The list repeats the members in
// declaration order; one left out here would still count in `operator==` but be invisible to code
// that walks the description.
BOOST_DESCRIBE_STRUCT(LivePosition, (),
                      (position_id, field_2, symbol, side, volume, entry_price, current_price,
                       unrealized_pnl, commission, swap, field_11, field_12, field_13, field_14,
                       stop_loss, take_profit, field_17, field_18, opened_at, field_20, field_21,
                       field_22))

struct PendingOrder {
    static constexpr std::string_view kName = "PendingOrder";
    std::uint64_t order_id = 0;
    std::uint64_t field_2 = 0;
    std::string symbol;
    // Uses the enum without Market.
    PendingOrderType order_type = PendingOrderType::Limit;
    TradeSide side = TradeSide::Long;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    PendingOrderStatus status = PendingOrderStatus::New;
    std::uint64_t timestamp = 0;
    // Has no value when the order carries no expiry; check that before scaling it, or a missing
    // time turns into a moment.
    std::optional<std::uint64_t> expiry;
    std::string field_13;
    bool operator==(const PendingOrder&) const = default;
};
BOOST_DESCRIBE_STRUCT(PendingOrder, (),
                      (order_id, field_2, symbol, order_type, side, quantity, price, stop_loss,
                       take_profit, status, timestamp, expiry, field_13))

namespace position_change_event {
// The enclosing namespace lets the order events below reuse the names `Record0`, `Record1` and
// `Removed` with other contents.
struct Record0 {
    static constexpr std::string_view kName = "Record0";
    // Flags a wrapper around exactly one member, so that generic code can tell it from a struct
    // with several fields. The structs that carry the flag here all have a single member; adding a
    // second means dropping it.
    static constexpr bool kNewtype = true;
    LivePosition position;
    bool operator==(const Record0&) const = default;
};
// Same content as `Record0`, yet a type of its own: with `LivePosition` listed twice in the
// variant, access by type would not compile and construction from a position would be ambiguous.
struct Record1 {
    static constexpr std::string_view kName = "Record1";
    static constexpr bool kNewtype = true;
    LivePosition position;
    bool operator==(const Record1&) const = default;
};
// Carries no `LivePosition`, so whoever needs the last state of the position must have kept it. It
// has four members and hence no `kNewtype`.
struct Removed {
    static constexpr std::string_view kName = "Removed";
    std::uint64_t field_1 = 0;
    std::uint64_t field_2 = 0;
    std::uint64_t field_3 = 0;
    std::string field_4;
    bool operator==(const Removed&) const = default;
};
// These lines must stay in the namespace of the structs, because Boost.Describe finds its
// descriptors by argument-dependent lookup.
BOOST_DESCRIBE_STRUCT(Record0, (), (position))
BOOST_DESCRIBE_STRUCT(Record1, (), (position))
BOOST_DESCRIBE_STRUCT(Removed, (), (field_1, field_2, field_3, field_4))
}  // namespace position_change_event

// Derives from `std::variant` instead of naming an alias, which gives a distinct type with its own
// `kName`. The inherited constructors let a `Record0`, `Record1` or `Removed` convert directly; a
// default-constructed event holds `Record0` with an empty position, not "no event".
struct PositionChangeEvent
    : std::variant<position_change_event::Record0, position_change_event::Record1,
                   position_change_event::Removed> {
    static constexpr std::string_view kName = "PositionChangeEvent";
    using variant::variant;
};

namespace order_change_event {
struct Record0 {
    static constexpr std::string_view kName = "Record0";
    static constexpr bool kNewtype = true;
    PendingOrder order;
    bool operator==(const Record0&) const = default;
};
struct Record1 {
    static constexpr std::string_view kName = "Record1";
    static constexpr bool kNewtype = true;
    PendingOrder order;
    bool operator==(const Record1&) const = default;
};
// Two fields against four in the position version, and the text comes second, so the two `Removed`
// types cannot share handling code that goes by position.
struct Removed {
    static constexpr std::string_view kName = "Removed";
    std::uint64_t field_1 = 0;
    std::string field_2;
    bool operator==(const Removed&) const = default;
};
BOOST_DESCRIBE_STRUCT(Record0, (), (order))
BOOST_DESCRIBE_STRUCT(Record1, (), (order))
BOOST_DESCRIBE_STRUCT(Removed, (), (field_1, field_2))
}  // namespace order_change_event

// The change event of the order broadcast; the server gives it the same name
// as the one over positions.
struct OrderChangeEvent
    : std::variant<order_change_event::Record0, order_change_event::Record1,
                   order_change_event::Removed> {
    // A lookup by this text cannot separate order events from position events; only the C++ type
    // does.
    static constexpr std::string_view kName = "PositionChangeEvent";
    using variant::variant;
};

// Can carry a list of positions, a single change, or by its type both or neither, so a reader has
// to test each optional on its own.
struct PositionBroadcastMessage {
    static constexpr std::string_view kName = "PositionBroadcastMessage";
    std::string update_type;
    std::uint64_t field_2 = 0;
    // An absent list and a present but empty one differ: the first says nothing about the
    // positions, the second lists none.
    std::optional<std::vector<LivePosition>> positions;
    std::optional<PositionChangeEvent> change;
    std::uint64_t field_5 = 0;
    std::uint64_t field_6 = 0;
    std::int64_t field_7 = 0;
    std::int64_t field_8 = 0;
    bool operator==(const PositionBroadcastMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(PositionBroadcastMessage, (),
                      (update_type, field_2, positions, change, field_5, field_6, field_7,
                       field_8))

struct OrderBroadcastMessage {
    static constexpr std::string_view kName = "OrderBroadcastMessage";
    std::string update_type;
    std::uint64_t field_2 = 0;
    // As with positions, absent is not the same as empty.
    std::optional<std::vector<PendingOrder>> orders;
    std::optional<OrderChangeEvent> change;
    std::uint64_t field_5 = 0;
    // The last field here; the position broadcast goes on with two signed numbers that have no
    // counterpart in this message.
    std::uint64_t field_6 = 0;
    bool operator==(const OrderBroadcastMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrderBroadcastMessage, (),
                      (update_type, field_2, orders, change, field_5, field_6))

struct PositionChange {
    static constexpr std::string_view kName = "PositionChange";
    std::string field_1;
    std::uint64_t field_2 = 0;
    // The change is spelled out as an enum beside an optional record, where `PositionChangeEvent`
    // puts the same three cases into a variant.
    ChangeKind kind = ChangeKind::Record0;
    std::uint64_t position_id = 0;
    // Check for a value even when `kind` promises a record, since the type does not enforce it.
    // For `Removed`, `position_id` above is enough.
    std::optional<LivePosition> position;
    std::uint64_t field_6 = 0;
    bool operator==(const PositionChange&) const = default;
};
BOOST_DESCRIBE_STRUCT(PositionChange, (),
                      (field_1, field_2, kind, position_id, position, field_6))

struct OrderChange {
    static constexpr std::string_view kName = "OrderChange";
    std::string field_1;
    std::uint64_t field_2 = 0;
    // Same scheme as in `PositionChange`, with `order_id` naming the order whether or not the
    // record is present.
    ChangeKind kind = ChangeKind::Record0;
    std::uint64_t order_id = 0;
    std::optional<PendingOrder> order;
    std::uint64_t field_6 = 0;
    bool operator==(const OrderChange&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrderChange, (), (field_1, field_2, kind, order_id, order, field_6))

struct AccountBalanceBroadcastMessage {
    static constexpr std::string_view kName = "AccountBalanceBroadcastMessage";
    std::string field_1;
    std::uint64_t field_2 = 0;
    // Total, locked and available arrive as separate numbers; no code here derives one from the
    // others or checks that they add up.
    double total = 0;
    std::uint64_t field_4 = 0;
    double locked = 0;
    double available = 0;
    double field_7 = 0;
    double field_8 = 0;
    std::string asset;
    std::uint64_t timestamp = 0;
    bool field_11 = false;
    bool operator==(const AccountBalanceBroadcastMessage&) const = default;
};
// `field_4` lies between total and locked. Grouping the three amounts together for tidiness would
// change the layout.
BOOST_DESCRIBE_STRUCT(AccountBalanceBroadcastMessage, (),
                      (field_1, field_2, total, field_4, locked, available, field_7, field_8,
                       asset, timestamp, field_11))

// `ClosedPosition` as the protocol carries it: side and reason as indexes.
struct TcpClosedPosition {
    static constexpr std::string_view kName = "TcpClosedPosition";
    std::uint64_t position_id = 0;
    std::uint64_t deal_id = 0;
    std::uint64_t account_number = 0;
    std::string symbol;
    TradeSide side = TradeSide::Long;
    double volume = 0;
    double entry_price = 0;
    double exit_price = 0;
    double realized_pnl = 0;
    double commission = 0;
    double swap = 0;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::uint64_t opened_at = 0;
    std::uint64_t closed_at = 0;
    // The default is also a real reason, a close the client asked for, so it cannot serve as a
    // mark for "not set".
    CloseReason close_reason = CloseReason::Reason0;
    std::string comment;
    bool operator==(const TcpClosedPosition&) const = default;
};
BOOST_DESCRIBE_STRUCT(TcpClosedPosition, (),
                      (position_id, deal_id, account_number, symbol, side, volume, entry_price,
                       exit_price, realized_pnl, commission, swap, stop_loss, take_profit,
                       opened_at, closed_at, close_reason, comment))

// `CompletedOrder` as the protocol carries it: type, side and status as indexes.
struct TcpCompletedOrder {
    static constexpr std::string_view kName = "TcpCompletedOrder";
    std::uint64_t order_id = 0;
    std::uint64_t account_number = 0;
    std::string symbol;
    // Needs the enum with Market, because a completed order may have been a market order while a
    // pending one is not.
    TcpOrderType order_type = TcpOrderType::Market;
    TradeSide side = TradeSide::Long;
    double volume = 0;
    std::optional<double> price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    TcpOrderStatus status = TcpOrderStatus::Filled;
    // Kept apart from `volume`, since an order that was canceled or expired need not have been
    // filled in full.
    double filled_volume = 0;
    double average_fill_price = 0;
    double commission = 0;
    double swap = 0;
    std::uint64_t created_at = 0;
    std::uint64_t completed_at = 0;
    std::string comment;
    bool operator==(const TcpCompletedOrder&) const = default;
};
BOOST_DESCRIBE_STRUCT(TcpCompletedOrder, (),
                      (order_id, account_number, symbol, order_type, side, volume, price,
                       stop_loss, take_profit, status, filled_volume, average_fill_price,
                       commission, swap, created_at, completed_at, comment))

// The answer to `RequestHistory`.
struct HistoryBatchMessage {
    static constexpr std::string_view kName = "HistoryBatchMessage";
    std::uint64_t account_number = 0;
    std::vector<TcpClosedPosition> closed_positions;
    std::vector<TcpCompletedOrder> completed_orders;
    // Independent of the sizes of the two lists above; loop over the vectors themselves, not up to
    // this count.
    std::uint64_t total_count = 0;
    std::uint64_t timestamp = 0;
    bool should_clear = false;
    bool operator==(const HistoryBatchMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(HistoryBatchMessage, (),
                      (account_number, closed_positions, completed_orders, total_count, timestamp,
                       should_clear))

struct DepthLevel {
    // Does not say which side of the book it belongs to; that follows from the `Depth` list that
    // holds it.
    static constexpr std::string_view kName = "DepthLevel";
    double price = 0;
    double volume = 0;
    bool operator==(const DepthLevel&) const = default;
};
BOOST_DESCRIBE_STRUCT(DepthLevel, (), (price, volume))

struct TickerBatchEntry {
    // The three numbers have no known roles, so do not read the bid and ask order of `Quote` into
    // them.
    static constexpr std::string_view kName = "TickerBatchEntry";
    std::string symbol;
    double field_2 = 0;
    double field_3 = 0;
    double field_4 = 0;
    bool operator==(const TickerBatchEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(TickerBatchEntry, (), (symbol, field_2, field_3, field_4))

struct ChartBar {
    // Six 8-byte members, 8 + 5 * 8 = 48 bytes, in the same order as `Candle`. It stays a separate
    // type because `Candle` fixes its time as milliseconds and this one makes no such promise.
    static constexpr std::string_view kName = "ChartBar";
    std::int64_t time = 0;
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    double volume = 0;
    bool operator==(const ChartBar&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChartBar, (), (time, open, high, low, close, volume))

// The variants of `BinaryMessage`, in wire order.
namespace binary_message {

// `#N` turns the argument into text, so `ZZ_BM_NAME(Login)` yields "Login". The argument must
// repeat the struct's name; a copied line left unchanged would compile with the wrong name. The
// semicolon is part of the macro.
#define ZZ_BM_NAME(N) static constexpr std::string_view kName = #N;
// Comparing two variants needs `==` on every alternative. Here the argument is checked by the
// compiler, as a defaulted comparison must take the struct's own type.
#define ZZ_BM_EQ(N) bool operator==(const N&) const = default;

// 0: the first message the client sends.
struct Login {
    ZZ_BM_NAME(Login)
    std::uint64_t account_number = 0;
    // The two strings are told apart by position only; swapped, they would still compile and
    // encode.
    std::string first_credential;
    std::string second_credential;
    ZZ_BM_EQ(Login)
};
// 1: the session data of an accepted login.
struct AuthSuccess {
    ZZ_BM_NAME(AuthSuccess)
    std::uint64_t account_number = 0;
    std::string account_name;
    std::string account_type;
    std::string currency;
    std::string server;
    std::int32_t leverage = 0;
    std::uint64_t server_time = 0;
    // Signed, so it can hold an offset on either side of zero. Like `leverage` it is 4 bytes wide,
    // and widening either would shift what follows.
    std::int32_t timezone = 0;
    ZZ_BM_EQ(AuthSuccess)
};
struct Subscribe {
    ZZ_BM_NAME(Subscribe)
    static constexpr bool kNewtype = true;
    std::vector<std::string> symbols;
    ZZ_BM_EQ(Subscribe)
};
// 3: has the same shape as `Subscribe`, so only the variant index separates the two.
struct Unsubscribe {
    ZZ_BM_NAME(Unsubscribe)
    static constexpr bool kNewtype = true;
    std::vector<std::string> symbols;
    ZZ_BM_EQ(Unsubscribe)
};
// 4: decoded and ignored.
struct Message4 {
    // Must stay in the variant although its content is ignored: without it `Heartbeat` would move
    // from index 5 to 4, and every later message with it.
    ZZ_BM_NAME(Message4)
    std::vector<std::string> field_1;
    std::int64_t field_2 = 0;
    ZZ_BM_EQ(Message4)
};
struct Heartbeat {
    ZZ_BM_NAME(Heartbeat)
    static constexpr bool kNewtype = true;
    std::uint64_t timestamp = 0;  // sender's clock, ms since the epoch
    ZZ_BM_EQ(Heartbeat)
};
// 6: shaped like `Heartbeat`, but its number is unnamed, so do not assume that it echoes the
// timestamp.
struct HeartbeatAnswer {
    ZZ_BM_NAME(HeartbeatAnswer)
    static constexpr bool kNewtype = true;
    std::uint64_t field_1 = 0;
    ZZ_BM_EQ(HeartbeatAnswer)
};
struct Quote {
    ZZ_BM_NAME(Quote)
    std::string symbol;
    double bid = 0;
    double ask = 0;
    std::int64_t time = 0;
    ZZ_BM_EQ(Quote)
};
// 8: decoded and not used.
struct Message8 {
    // Holds index 8, which keeps `Depth` at 9.
    ZZ_BM_NAME(Message8)
    std::string field_1;
    double field_2 = 0;
    double field_3 = 0;
    std::string field_4;
    double field_5 = 0;
    ZZ_BM_EQ(Message8)
};
struct Depth {
    ZZ_BM_NAME(Depth)
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
    std::int64_t time = 0;
    ZZ_BM_EQ(Depth)
};
struct TickerBatch {
    ZZ_BM_NAME(TickerBatch)
    static constexpr bool kNewtype = true;
    std::vector<TickerBatchEntry> entries;
    ZZ_BM_EQ(TickerBatch)
};
struct PositionBroadcast {
    ZZ_BM_NAME(PositionBroadcast)
    static constexpr bool kNewtype = true;
    PositionBroadcastMessage message;
    ZZ_BM_EQ(PositionBroadcast)
};
struct AccountBalanceBroadcast {
    ZZ_BM_NAME(AccountBalanceBroadcast)
    static constexpr bool kNewtype = true;
    AccountBalanceBroadcastMessage message;
    ZZ_BM_EQ(AccountBalanceBroadcast)
};
struct OrderBroadcast {
    ZZ_BM_NAME(OrderBroadcast)
    static constexpr bool kNewtype = true;
    OrderBroadcastMessage message;
    ZZ_BM_EQ(OrderBroadcast)
};
struct HistoryBatch {
    ZZ_BM_NAME(HistoryBatch)
    static constexpr bool kNewtype = true;
    HistoryBatchMessage message;
    ZZ_BM_EQ(HistoryBatch)
};
// 15: several changes in one frame, where `PositionBroadcast` has room for a single `change`.
struct PositionChanges {
    ZZ_BM_NAME(PositionChanges)
    static constexpr bool kNewtype = true;
    std::vector<PositionChange> changes;
    ZZ_BM_EQ(PositionChanges)
};
struct OrderChanges {
    ZZ_BM_NAME(OrderChanges)
    static constexpr bool kNewtype = true;
    std::vector<OrderChange> changes;
    ZZ_BM_EQ(OrderChanges)
};
struct Error {
    ZZ_BM_NAME(Error)
    std::int32_t code = 0;
    std::string message;
    std::uint64_t field_3 = 0;
    ZZ_BM_EQ(Error)
};
// 18: the answer to `SymbolConfigRequest`.
struct SymbolConfigs {
    ZZ_BM_NAME(SymbolConfigs)
    static constexpr bool kNewtype = true;
    std::vector<SymbolConfig> configs;
    ZZ_BM_EQ(SymbolConfigs)
};
// 19: has no fields, so the whole message is its 4-byte index, and any two of them compare equal.
struct SymbolConfigRequest {
    ZZ_BM_NAME(SymbolConfigRequest)
    ZZ_BM_EQ(SymbolConfigRequest)
};
// 20: sends side and type as text, whereas the history records use enum indexes. `side`,
// `order_type` and `action` overlap but are not tied together, so set them in one place, for
// example "direct_buy" with "buy".
struct TcpPlaceOrder {
    ZZ_BM_NAME(TcpPlaceOrder)
    std::string symbol;
    std::string side;        // "buy" or "sell"
    std::string order_type;  // "market", "limit", "stop", "stop_limit"
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::string action;  // "direct_buy", "direct_sell" or "place_order"
    ZZ_BM_EQ(TcpPlaceOrder)
};
struct TcpCancelOrder {
    ZZ_BM_NAME(TcpCancelOrder)
    std::vector<std::uint64_t> order_ids;
    std::string action;
    ZZ_BM_EQ(TcpCancelOrder)
};
// 22: shaped like `TcpCancelOrder`, but the numbers are position ids. Both kinds are plain 64-bit
// integers, so the compiler does not notice a mix-up.
struct TcpClosePosition {
    ZZ_BM_NAME(TcpClosePosition)
    std::vector<std::uint64_t> position_ids;
    std::string action;
    ZZ_BM_EQ(TcpClosePosition)
};
// 23: the target is given by an optional order id or position id, and the type allows both or
// neither.
struct TcpModifyOrder {
    ZZ_BM_NAME(TcpModifyOrder)
    std::optional<std::uint64_t> order_id;
    std::optional<std::uint64_t> position_id;
    std::string symbol;
    std::string action;
    std::optional<double> price;
    // Lies between `price` and `stop_loss` and has their type; a positional initializer that skips
    // it puts the stop loss here without any error.
    std::optional<double> field_6;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    ZZ_BM_EQ(TcpModifyOrder)
};
struct TcpOrderResponse {
    ZZ_BM_NAME(TcpOrderResponse)
    bool success = false;
    std::optional<std::int32_t> error_code;
    std::string message;
    // Text here but a 64-bit number in the other records, so it has to be converted before it is
    // compared with them. `position_id` below is numeric.
    std::optional<std::string> order_id;
    std::optional<std::uint64_t> position_id;
    std::uint64_t timestamp = 0;
    std::optional<std::string> response_data;
    ZZ_BM_EQ(TcpOrderResponse)
};
struct RequestHistory {
    ZZ_BM_NAME(RequestHistory)
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    ZZ_BM_EQ(RequestHistory)
};
// 26: like its answer, it declares no request number by which the two could be matched.
struct RequestChartHistory {
    ZZ_BM_NAME(RequestChartHistory)
    std::string field_1;
    std::string field_2;
    std::string field_3;
    std::uint64_t field_4 = 0;
    std::uint64_t field_5 = 0;
    ZZ_BM_EQ(RequestChartHistory)
};
// 27: the answer to `RequestChartHistory`.
struct ChartHistory {
    ZZ_BM_NAME(ChartHistory)
    std::string field_1;
    std::string field_2;
    std::string field_3;
    std::vector<ChartBar> bars;
    ZZ_BM_EQ(ChartHistory)
};

#undef ZZ_BM_NAME
#undef ZZ_BM_EQ

// The description goes by this list, not by the macros above, so a field added to a message must
// be added here too.
BOOST_DESCRIBE_STRUCT(Login, (), (account_number, first_credential, second_credential))
BOOST_DESCRIBE_STRUCT(AuthSuccess, (),
                      (account_number, account_name, account_type, currency, server, leverage,
                       server_time, timezone))
BOOST_DESCRIBE_STRUCT(Subscribe, (), (symbols))
BOOST_DESCRIBE_STRUCT(Unsubscribe, (), (symbols))
BOOST_DESCRIBE_STRUCT(Message4, (), (field_1, field_2))
BOOST_DESCRIBE_STRUCT(Heartbeat, (), (timestamp))
BOOST_DESCRIBE_STRUCT(HeartbeatAnswer, (), (field_1))
BOOST_DESCRIBE_STRUCT(Quote, (), (symbol, bid, ask, time))
BOOST_DESCRIBE_STRUCT(Message8, (), (field_1, field_2, field_3, field_4, field_5))
BOOST_DESCRIBE_STRUCT(Depth, (), (symbol, bids, asks, time))
BOOST_DESCRIBE_STRUCT(TickerBatch, (), (entries))
BOOST_DESCRIBE_STRUCT(PositionBroadcast, (), (message))
BOOST_DESCRIBE_STRUCT(AccountBalanceBroadcast, (), (message))
BOOST_DESCRIBE_STRUCT(OrderBroadcast, (), (message))
BOOST_DESCRIBE_STRUCT(HistoryBatch, (), (message))
BOOST_DESCRIBE_STRUCT(PositionChanges, (), (changes))
BOOST_DESCRIBE_STRUCT(OrderChanges, (), (changes))
BOOST_DESCRIBE_STRUCT(Error, (), (code, message, field_3))
BOOST_DESCRIBE_STRUCT(SymbolConfigs, (), (configs))
BOOST_DESCRIBE_STRUCT(SymbolConfigRequest, (), ())
BOOST_DESCRIBE_STRUCT(TcpPlaceOrder, (),
                      (symbol, side, order_type, quantity, price, stop_loss, take_profit, action))
BOOST_DESCRIBE_STRUCT(TcpCancelOrder, (), (order_ids, action))
BOOST_DESCRIBE_STRUCT(TcpClosePosition, (), (position_ids, action))
BOOST_DESCRIBE_STRUCT(TcpModifyOrder, (),
                      (order_id, position_id, symbol, action, price, field_6, stop_loss,
                       take_profit))
BOOST_DESCRIBE_STRUCT(TcpOrderResponse, (),
                      (success, error_code, message, order_id, position_id, timestamp,
                       response_data))
BOOST_DESCRIBE_STRUCT(RequestHistory, (), (from, to))
BOOST_DESCRIBE_STRUCT(RequestChartHistory, (), (field_1, field_2, field_3, field_4, field_5))
BOOST_DESCRIBE_STRUCT(ChartHistory, (), (field_1, field_2, field_3, bars))

}  // namespace binary_message

// One message of the broker protocol; the variant index is the wire index.
struct BinaryMessage
    : std::variant<binary_message::Login, binary_message::AuthSuccess, binary_message::Subscribe,
                   binary_message::Unsubscribe, binary_message::Message4,
                   binary_message::Heartbeat, binary_message::HeartbeatAnswer,
                   binary_message::Quote, binary_message::Message8, binary_message::Depth,
                   binary_message::TickerBatch, binary_message::PositionBroadcast,
                   binary_message::AccountBalanceBroadcast, binary_message::OrderBroadcast,
                   binary_message::HistoryBatch, binary_message::PositionChanges,
                   binary_message::OrderChanges, binary_message::Error,
                   binary_message::SymbolConfigs, binary_message::SymbolConfigRequest,
                   binary_message::TcpPlaceOrder, binary_message::TcpCancelOrder,
                   binary_message::TcpClosePosition, binary_message::TcpModifyOrder,
                   binary_message::TcpOrderResponse, binary_message::RequestHistory,
                   binary_message::RequestChartHistory, binary_message::ChartHistory> {
    static constexpr std::string_view kName = "BinaryMessage";
    using variant::variant;
};
// The last index is 27, hence 28 alternatives. This catches one added or dropped, but not two
// swapped. `BinaryMessage::variant` names the base class, because `std::variant_size_v` does not
// accept the derived struct.
static_assert(std::variant_size_v<BinaryMessage::variant> == 28);

}  // namespace zz::records
