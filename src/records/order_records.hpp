/*
 * Supplies the value types that carry an order from the interface to the router and bring its
 * effects back. OrderParams is the loose, textual form with alternative JSON keys; OrderRequest is
 * the typed form, and ExecutionResult and TcpOrderResponse hold answers. Live orders, positions,
 * trades and accounts are full records, while the smaller update types carry only the fields that
 * a report can change. Boost.Describe lists and json_options specialisations beside the types
 * steer their JSON forms, so a changed field usually needs a change there too.
 */
#pragma once
// The order vocabulary shared by the order path and the live trading stores:
// kinds, sides, states, the in-memory order request, the routing result, and
// the live orders, positions, trades and account that the interface receives.

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/command_records.hpp"
#include "records/history.hpp"
#include "records/json/forms.hpp"
#include "records/trade_side.hpp"

namespace zz::records {

// The description below must name each enumerator; one left out would have no name for code that
// converts statuses through Boost.Describe.
enum class OrderStatus { Pending, New, PartiallyFilled, Filled, Canceled, Rejected, Expired, Suspended };
BOOST_DESCRIBE_ENUM(OrderStatus, Pending, New, PartiallyFilled, Filled, Canceled, Rejected, Expired,
                    Suspended)

inline bool is_final(OrderStatus s) {
    // Pending, New, PartiallyFilled and Suspended give false, so an order in those states can
    // still change. A newly added status counts as not final until it is listed here.
    return s == OrderStatus::Filled || s == OrderStatus::Canceled || s == OrderStatus::Rejected ||
           s == OrderStatus::Expired;
}

// Mixes kinds of new orders with actions on something that already exists: Close, Cancel, the
// three Modify kinds and Partial. Code that switches on the kind has to handle both groups.
enum class OrderKind {
    Market, Limit, Stop, StopLimit, TrailingStop, OCO, Bracket, Iceberg, TWAP, VWAP, Implementation,
    Close, Cancel, ModifyPrice, ModifyStopLoss, ModifyTakeProfit, Partial,
};
BOOST_DESCRIBE_ENUM(OrderKind, Market, Limit, Stop, StopLimit, TrailingStop, OCO, Bracket, Iceberg,
                    TWAP, VWAP, Implementation, Close, Cancel, ModifyPrice, ModifyStopLoss,
                    ModifyTakeProfit, Partial)

inline std::string_view order_kind_name(OrderKind k) {
    // Gives the enumerator's spelling, so OrderKind::StopLimit yields "StopLimit"; a number
    // outside the described list yields "?". The view refers to a string literal and can be kept
    // without copying.
    return boost::describe::enum_to_string(k, "?");
}

// Kinds that open a position or place a pending order, so need a volume.
inline bool opens_order(OrderKind k) {
    // The test is a closed list, so every kind not named here, from TrailingStop to Partial, gives
    // false. A new kind that needs a volume must be added.
    return k == OrderKind::Market || k == OrderKind::Limit || k == OrderKind::Stop || k == OrderKind::StopLimit;
}

// Tells a modification whether it is aimed at an open position or at an order still waiting, since
// both can carry a stop loss and a take profit.
enum class ModifyTarget { Position, PendingOrder };
BOOST_DESCRIBE_ENUM(ModifyTarget, Position, PendingOrder)

// Buy 0, sell 1 on the order path.
enum class OrderSide : std::uint8_t { Buy = 0, Sell = 1 };

namespace time_in_force {
// An empty tag: the choice of alternative is the whole information. Only GTD needs data.
struct GTC {};
struct IOC {};
struct FOK {};
struct DAY {};
// The wrapped time takes part in comparison, so GTD{100} and GTD{200} differ although both hold
// the same alternative.
struct GTD {
    static constexpr bool kNewtype = true;
    std::uint64_t until = 0;
    bool operator==(const GTD&) const = default;
};
struct ATO {};
struct ATC {};
// std::variant's operator== needs a comparison for each alternative. The tags have no state, so
// two of the same type are equal, and TimeInForce comparison is then decided by the alternative
// alone, except for GTD.
inline bool operator==(GTC, GTC) { return true; }
inline bool operator==(IOC, IOC) { return true; }
inline bool operator==(FOK, FOK) { return true; }
inline bool operator==(DAY, DAY) { return true; }
inline bool operator==(ATO, ATO) { return true; }
inline bool operator==(ATC, ATC) { return true; }
// Empty member lists make the tags described types; without them, code that requires a description
// would reject the alternatives.
BOOST_DESCRIBE_STRUCT(GTC, (), ())
BOOST_DESCRIBE_STRUCT(IOC, (), ())
BOOST_DESCRIBE_STRUCT(FOK, (), ())
BOOST_DESCRIBE_STRUCT(DAY, (), ())
BOOST_DESCRIBE_STRUCT(GTD, (), (until))
BOOST_DESCRIBE_STRUCT(ATO, (), ())
BOOST_DESCRIBE_STRUCT(ATC, (), ())
}  // namespace time_in_force

// Validity of a working order; GTD carries its good-till time.
struct TimeInForce
    : std::variant<time_in_force::GTC, time_in_force::IOC, time_in_force::FOK, time_in_force::DAY,
                   time_in_force::GTD, time_in_force::ATO, time_in_force::ATC> {
    using variant::variant;
};
// These time-in-force types have no kName member and get their names through json_options instead.
// Each specialisation must be visible before the first use that would instantiate the primary
// template.
template <>
struct json_options<TimeInForce> {
    static constexpr std::string_view name = "TimeInForce";
};
template <>
struct json_options<time_in_force::GTC> { static constexpr std::string_view name = "GTC"; };
template <>
struct json_options<time_in_force::IOC> { static constexpr std::string_view name = "IOC"; };
template <>
struct json_options<time_in_force::FOK> { static constexpr std::string_view name = "FOK"; };
template <>
struct json_options<time_in_force::DAY> { static constexpr std::string_view name = "DAY"; };
template <>
struct json_options<time_in_force::GTD> { static constexpr std::string_view name = "GTD"; };
template <>
struct json_options<time_in_force::ATO> { static constexpr std::string_view name = "ATO"; };
template <>
struct json_options<time_in_force::ATC> { static constexpr std::string_view name = "ATC"; };

// One order request on its way to the router.
struct OrderRequest {
    OrderKind kind = OrderKind::Market;
    // Uses OrderSide, whereas LiveOrder and LiveTrade use TradeSide. The two are different types,
    // so moving between a request and a live record needs an explicit mapping.
    OrderSide side = OrderSide::Buy;
    std::string symbol;
    double quantity = 0;
    // An empty optional means that no price was given, which stays distinct from a price of 0. The
    // same holds for the other optional numbers.
    std::optional<double> price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    // The single id and the position_ids list are separate fields, as are order_id and order_ids.
    // Both forms can be set at once, so readers must check both and not assume that one excludes
    // the other.
    std::optional<std::uint64_t> position_id;
    std::optional<std::uint64_t> order_id;
    // The new_ fields are kept apart from price, stop_loss and take_profit, so one request can
    // hold both a value and its replacement.
    std::optional<double> new_price;
    std::optional<double> new_stop_loss;
    std::optional<double> new_take_profit;
    std::optional<double> new_volume;
    std::optional<double> partial_quantity;
    // A double holds whole numbers exactly only up to 9007199254740992 (2 to the power 53); larger
    // ones may be rounded.
    std::optional<double> magic;
    // Signed here but unsigned in LiveOrder::expiry. A plain conversion of -1 would become
    // 18446744073709551615, so check the sign before copying.
    std::optional<std::int64_t> expiry;
    // Text at this stage; LiveOrder holds the typed TimeInForce.
    std::optional<std::string> time_in_force;
    std::optional<std::string> comment;
    std::optional<std::vector<std::uint64_t>> position_ids;
    std::optional<std::vector<std::uint64_t>> order_ids;
    std::optional<std::string> market_type;
    std::optional<std::string> account_id;
    std::optional<std::int32_t> deviation;
    std::optional<ModifyTarget> modify_target;
    // The instance name of the strategy that sent the order; none for the
    // trader's own. It stays in this process: History names the strategy by it.
    std::optional<std::string> strategy;
    // Compares the strategy name too, so the same order sent by a strategy and by the trader is
    // unequal.
    bool operator==(const OrderRequest&) const = default;
};

// A default result means failure without an explanation: success is false and error is empty. Code
// reporting success must set the flag, as filling order_id alone does not.
struct ExecutionResult {
    std::optional<std::string> order_id;
    std::optional<std::string> error;
    std::uint64_t latency_ms = 0;
    bool success = false;
    bool operator==(const ExecutionResult&) const = default;
};

// The full record of a working or finished order. Ids are text here, whereas OrderRequest holds
// numeric ones.
struct LiveOrder {
    static constexpr std::string_view kName = "LiveOrder";
    std::string order_id;
    std::string client_order_id;
    std::string symbol;
    TradeSide side = TradeSide::Long;
    OrderKind order_type = OrderKind::Limit;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    // The initialiser compiles although the member has the namespace's name, because lookup before
    // :: considers only namespaces, types and templates. GTC{} then converts through the
    // constructors inherited from std::variant.
    TimeInForce time_in_force = time_in_force::GTC{};
    OrderStatus status = OrderStatus::New;
    double filled_quantity = 0;
    // The starting 0 stands for no fill yet, so read it together with filled_quantity.
    double average_fill_price = 0;
    double commission = 0;
    std::uint64_t timestamp = 0;
    std::optional<std::uint64_t> expiry;
    bool reduce_only = false;
    bool post_only = false;
    std::optional<double> iceberg_quantity;
    std::optional<double> magic;
    std::string provider;
    bool operator==(const LiveOrder&) const = default;
};
// JSON code that follows the description uses these member names, so renaming a field here also
// renames its key unless an option overrides it.
BOOST_DESCRIBE_STRUCT(LiveOrder, (),
                      (order_id, client_order_id, symbol, side, order_type, quantity, price,
                       stop_price, stop_loss, take_profit, time_in_force, status, filled_quantity,
                       average_fill_price, commission, timestamp, expiry, reduce_only, post_only,
                       iceberg_quantity, magic, provider))

// The fields `update_order` takes from a venue's order report.
struct OrderUpdate {
    // The fields are not optional, so an update cannot express "not reported": a missing
    // commission looks the same as a commission of 0. Code that builds one from a partial report
    // must fill in the known values first.
    std::string order_id;
    OrderStatus status = OrderStatus::New;
    double filled_quantity = 0;
    double average_fill_price = 0;
    double commission = 0;
    std::uint64_t timestamp = 0;
};

struct OpenPosition {
    static constexpr std::string_view kName = "OpenPosition";
    std::string position_id;
    std::string symbol;
    std::string provider;
    // A plain number, not OrderSide or TradeSide, so the compiler does not catch a value other
    // than 0 or 1.
    std::uint8_t side = 0;  // 0 long, 1 short
    double volume = 0;
    double entry_price = 0;
    double current_price = 0;
    double unrealized_pnl = 0;
    double realized_pnl = 0;
    double margin = 0;
    double swap = 0;
    double commission = 0;
    std::uint64_t opened_at = 0;
    // Absent means that no level is set; 0 would be a present value.
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::string> comment;
    bool operator==(const OpenPosition&) const = default;
};
BOOST_DESCRIBE_STRUCT(OpenPosition, (),
                      (position_id, symbol, provider, side, volume, entry_price, current_price,
                       unrealized_pnl, realized_pnl, margin, swap, commission, opened_at,
                       stop_loss, take_profit, comment))

struct PositionMarkUpdate {
    // Carries the provider beside the id, so equal ids from two venues can be told apart. Side,
    // volume, entry price, commission and the stop levels have no field here, so they must reach a
    // position by another path.
    std::string position_id;
    std::string provider;
    double current_price = 0;
    double unrealized_pnl = 0;
    double realized_pnl = 0;
    double margin = 0;
    double swap = 0;
    std::uint64_t opened_at = 0;
};

// One execution with its financial result. It names its order through order_id, so several trades
// can refer to one LiveOrder when it is filled in parts.
struct LiveTrade {
    static constexpr std::string_view kName = "LiveTrade";
    std::string trade_id;
    std::string order_id;
    std::string symbol;
    TradeSide side = TradeSide::Long;
    double quantity = 0;
    double price = 0;
    double commission = 0;
    double swap = 0;
    double profit = 0;
    std::uint64_t timestamp = 0;
    ExecutionType execution_type = ExecutionType::Market;
    std::string provider;
    bool operator==(const LiveTrade&) const = default;
};
BOOST_DESCRIBE_STRUCT(LiveTrade, (),
                      (trade_id, order_id, symbol, side, quantity, price, commission, swap, profit,
                       timestamp, execution_type, provider))

// One execution as the Bybit handler reports it.
struct TradeExecution {
    // Has no swap or profit, unlike LiveTrade. A trade built from this alone keeps those two at
    // their default of 0.
    std::string trade_id;
    std::string order_id;
    std::string symbol;
    std::string provider;
    double quantity = 0;
    double price = 0;
    double commission = 0;
    std::uint64_t timestamp = 0;
    TradeSide side = TradeSide::Long;
    ExecutionType execution_type = ExecutionType::Market;
};

enum class AccountType { Demo, Live, Paper, Sandbox };
BOOST_DESCRIBE_ENUM(AccountType, Demo, Live, Paper, Sandbox)

struct AccountInfo {
    static constexpr std::string_view kName = "AccountInfo";
    std::string account_id;
    // An account whose type was not filled in reads as Demo, so a live account must be marked
    // explicitly.
    AccountType account_type = AccountType::Demo;
    std::string base_currency;
    std::vector<AssetBalance> balances;
    double equity = 0;
    double margin_used = 0;
    // This, margin_level and free_margin are stored values; nothing here recomputes them from
    // equity and margin_used. Update them together to keep the record consistent.
    double margin_available = 0;
    double margin_level = 0;
    double margin_requirement_percent = 0;
    double free_margin = 0;
    std::optional<std::string> account_name;
    std::optional<std::string> server;
    double credit_limit = 0;
    double max_leverage = 0;
    std::uint64_t timestamp = 0;
    std::string provider;
    bool operator==(const AccountInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(AccountInfo, (),
                      (account_id, account_type, base_currency, balances, equity, margin_used,
                       margin_available, margin_level, margin_requirement_percent, free_margin,
                       account_name, server, credit_limit, max_leverage, timestamp, provider))

struct BalanceUpdate {
    // Identifies a balance by asset and provider. The amounts are complete doubles and not
    // optional, so 0 cannot be told from an amount that was not reported.
    std::string asset;
    std::string provider;
    double total = 0;
    double available = 0;
    double locked = 0;
    double borrowed = 0;
    double interest = 0;
    std::uint64_t timestamp = 0;
};

struct AccountMarginUpdate {
    // Covers equity and the margin figures only; balances, credit_limit, max_leverage and
    // margin_requirement_percent are outside it.
    std::string account_id;
    std::string provider;
    double equity = 0;
    double margin_used = 0;
    double margin_available = 0;
    double margin_level = 0;
    double free_margin = 0;
    std::uint64_t timestamp = 0;
};

// One position id or a list of them, as the interface sends either.
namespace id_or_ids {
struct One {
    static constexpr bool kNewtype = true;
    std::uint64_t id = 0;
    bool operator==(const One&) const = default;
};
struct Many {
    static constexpr bool kNewtype = true;
    std::vector<std::uint64_t> ids;
    bool operator==(const Many&) const = default;
};
BOOST_DESCRIBE_STRUCT(One, (), (id))
BOOST_DESCRIBE_STRUCT(Many, (), (ids))
}  // namespace id_or_ids

// One is the first alternative, so a default object holds id 0 and list() gives {0}, not an empty
// list. Absence is expressed by the surrounding optional in OrderParams.
struct IdOrIds : std::variant<id_or_ids::One, id_or_ids::Many> {
    using variant::variant;
    std::vector<std::uint64_t> list() const {
        // Lets callers loop over ids without caring which form arrived: One{42} gives {42},
        // Many{7, 9} gives {7, 9} and an empty Many gives an empty list. The result is a copy, so
        // changing it leaves the object alone.
        if (auto* one = std::get_if<id_or_ids::One>(this)) return {one->id};
        return std::get<id_or_ids::Many>(*this).ids;
    }
};
template <>
struct json_options<IdOrIds> {
    // The JSON value stands without the alternative's name: a number for One, an array of numbers
    // for Many.
    static constexpr std::string_view name = "IdOrIds";
    static constexpr bool untagged = true;
};

// The argument of the `order` command.
struct OrderParams {
    static constexpr std::string_view kName = "OrderParams";
    std::string symbol;
    // Side and order are plain text and must be translated to OrderSide and OrderKind before an
    // OrderRequest can be built; unknown words have to be handled there.
    std::string side;
    std::string order;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::string> time_in_force;
    std::optional<std::string> comment;
    std::optional<std::string> modify_target;
    // Holds either form in one field, where OrderRequest has a single id and a list.
    std::optional<IdOrIds> position_id;
    std::optional<IdOrIds> order_id;
    std::optional<double> new_price;
    std::optional<double> new_stop_loss;
    std::optional<double> new_take_profit;
    std::optional<double> new_volume;
    std::optional<double> partial_quantity;
    bool operator==(const OrderParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrderParams, (),
                      (symbol, side, order, quantity, price, stop_loss, take_profit, time_in_force,
                       comment, modify_target, position_id, order_id, new_price, new_stop_loss,
                       new_take_profit, new_volume, partial_quantity))
template <>
struct json_options<OrderParams> {
    // Each name must match a described member. The aliases are further accepted keys: {"sl": 1.05}
    // fills stop_loss, and {"position_ids": [7, 9]} fills position_id with Many. Members not
    // listed, such as new_price, have no aliases here.
    static constexpr JsonField fields[] = {
        {.name = "stop_loss", .aliases = {"sl", "stopLoss"}},
        {.name = "take_profit", .aliases = {"tp", "takeProfit"}},
        {.name = "position_id", .aliases = {"position_ids"}},
        {.name = "order_id", .aliases = {"order_ids"}},
        {.name = "new_stop_loss", .aliases = {"new_sl", "NewSL", "newStopLoss"}},
        {.name = "new_take_profit", .aliases = {"new_tp", "NewTP", "newTakeProfit"}},
        {.name = "new_volume", .aliases = {"new_vol", "NewVol", "newVolume"}},
        {.name = "partial_quantity", .aliases = {"partial_qty", "partialQuantity"}},
    };
};

// A venue's answer to an order request as the trade manager publishes it. The
// broker protocol carries the error code as a signed 32-bit number; here it is
// the unsigned value of the same 32 bits.
struct TcpOrderResponse {
    static constexpr std::string_view kName = "TcpOrderResponse";
    bool success = false;
    // For example, a protocol code of -5 appears as 4294967291; casting back to a signed 32-bit
    // integer restores -5. Absent means that no code was supplied, which differs from code 0.
    std::optional<std::uint32_t> error_code;
    std::string message;
    std::optional<std::string> order_id;
    // Numeric, while order_id above is text, so the two ids cannot be handled by the same code
    // without conversion.
    std::optional<std::uint64_t> position_id;
    std::uint64_t timestamp = 0;
    std::optional<std::string> response_data;
    bool operator==(const TcpOrderResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(TcpOrderResponse, (),
                      (success, error_code, message, order_id, position_id, timestamp,
                       response_data))

}  // namespace zz::records
