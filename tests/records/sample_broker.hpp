/*
 * Builds broker records from fixed values, so that repeated calls give the same content. The
 * position, order and symbol helpers each return a new record, and one_of_each_variant places them
 * inside lists, change events and whole messages. The values lean towards those that a careless
 * encoder loses: NaN payloads, negative zero, infinity, extreme integers, non-ASCII text, empty
 * lists and absent optionals. Since positions hold a NaN, messages containing them have to be
 * compared by their bytes and not with ==.
 */
#pragma once
// Populated broker-protocol records: one message of every variant.
#include <bit>
#include <limits>

#include "records/broker.hpp"

namespace zz::records::test {

// Only the id varies between calls; fields not assigned here keep their defaults.
inline LivePosition sample_position(std::uint64_t id) {
    LivePosition p;
    p.position_id = id;
    p.field_2 = 0xFFFF'FFFF'FFFF'FFFFull;
    p.symbol = "EURUSD";
    p.side = TradeSide::Short;
    p.volume = 0.01;
    p.entry_price = 1.08;
    p.current_price = 1.0812;
    // A quiet NaN with payload 0xABCDEF: a codec that turns NaN into one standard pattern changes
    // these bits.
    p.unrealized_pnl = std::bit_cast<double>(0x7FF8000000ABCDEFull);
    p.commission = -0.07;
    p.swap = std::numeric_limits<double>::infinity();
    // Negative zero equals 0.0 under ==, so a lost sign shows only in the bytes.
    p.field_11 = -0.0;
    p.field_12 = "a";
    // Two bytes of UTF-8 for one character, so a length counted in characters would give 1 where
    // the byte length is 2.
    p.field_13 = "\xD0\x96";
    p.stop_loss = 1.09;
    p.field_18 = -5;
    p.opened_at = 1'700'000'000;
    p.field_20 = std::numeric_limits<std::int64_t>::min();
    p.field_21 = 3;
    p.field_22 = 4;
    return p;
}

inline PendingOrder sample_order(std::uint64_t id) {
    PendingOrder o;
    o.order_id = id;
    o.field_2 = 9;
    o.symbol = "XAUUSD";
    o.order_type = PendingOrderType::StopLimit;
    o.side = TradeSide::Long;
    o.quantity = 2;
    o.price = 1999.5;
    o.take_profit = 2100;
    o.status = PendingOrderStatus::Expired;
    // This and the expiry exceed 32 bits, so a narrowed field would not give them back.
    o.timestamp = 1'700'000'000'123'456ull;
    o.expiry = 1'800'000'000'000ull;
    o.field_13 = "gtc";
    return o;
}

inline SymbolConfig sample_symbol_config() {
    SymbolConfig c;
    c.symbol = "EURUSD";
    c.symbol_type = "forex";
    c.description = "Euro vs US Dollar";
    // The string itself holds a single backslash, a character that text formats such as JSON must
    // escape.
    c.path = "Forex\\Majors";
    c.isin = "EU0009652759";
    c.base_asset = "EUR";
    c.quote_asset = "USD";
    c.margin_currency = "EUR";
    c.contract_size = 100000;
    c.digits = 5;
    c.tick_size = 0.00001;
    c.tick_value = 1;
    c.stops_level = -1;
    c.freeze_level = 2;
    c.volume_min = 0.01;
    c.volume_max = 100;
    c.volume_step = 0.01;
    c.volume_limit = 0;
    c.trade_mode = 4;
    c.execution_mode = 2;
    c.filling_mode = 3;
    c.order_mode = 127;
    c.calc_mode = CalcMode::ServCollateral;
    c.margin_initial = 1;
    c.sell_margin_maintenance_absolute = 7;
    c.swap_mode = 1;
    c.swap_long = -6.5;
    c.swap_short = 1.2;
    c.swap_rollover_3days = 3;
    c.commission_per_lot = 3.5;
    c.commission_percent = 0.01;
    // std::map sorts its keys, so "0" is visited before "1" although it is listed second. One day
    // has entries in both lists and the other has none.
    c.sessions = std::map<std::string, DaySessions>{
        {"1", DaySessions{{{"00:00", "23:59"}}, {{"00:05", "23:55"}}}},
        {"0", DaySessions{}}};
    return c;
}

inline std::vector<BinaryMessage> one_of_each_variant() {
    namespace bm = binary_message;
    PositionBroadcastMessage pb;
    pb.update_type = "position_update";
    pb.field_2 = 1;
    pb.positions = std::vector<LivePosition>{sample_position(1), sample_position(2)};
    // The events are separate variant types, so this message carries a removal while the order
    // message below carries a full record.
    pb.change = position_change_event::Removed{1, 2, 3, "gone"};
    pb.field_7 = -1;
    OrderBroadcastMessage ob;
    ob.update_type = "order_update";
    ob.orders = std::vector<PendingOrder>{};
    ob.change = order_change_event::Record1{sample_order(5)};
    // Values go in by position, and neighbouring numbers convert without complaint: reordering the
    // fields of this struct would compile and silently shift them.
    AccountBalanceBroadcastMessage ab{"bal", 1, 1000, 2, 10, 990, 0, 0, "USD", 1'700'000'000, true};
    HistoryBatchMessage hb;
    hb.account_number = 42;
    TcpClosedPosition cp;
    cp.symbol = "EURUSD";
    cp.side = TradeSide::Short;
    cp.close_reason = CloseReason::Reason4;
    cp.take_profit = 1.1;
    TcpCompletedOrder co;
    co.order_type = TcpOrderType::StopLimit;
    co.status = TcpOrderStatus::Expired;
    co.price = 1.2;
    hb.closed_positions = {cp};
    hb.completed_orders = {co, co};
    // Matches the lists above: one closed position and two completed orders. The orders are
    // identical, so a codec that merged duplicates would be noticed.
    hb.total_count = 3;
    hb.should_clear = true;
    // The ids agree with the records carried (11 and 11, 5 and 5), and the removal carries no
    // position.
    PositionChange pc{"upd", 7, ChangeKind::Record1, 11, sample_position(11), 8};
    PositionChange pr{"del", 7, ChangeKind::Removed, 12, std::nullopt, 8};
    OrderChange oc{"upd", 1, ChangeKind::Record0, 5, sample_order(5), 2};
    // Lists of unequal length, such as two levels against one in Depth, make swapped lists
    // visible. Empty lists, a message without fields and a default SymbolConfig cover the smallest
    // forms.
    return {
        bm::Login{123456, "user", "p\xC3\xA4ss"},
        bm::AuthSuccess{123456, "Demo", "demo", "USD", "srv-1", 100, 1'700'000'000'000, -180},
        bm::Subscribe{{"EURUSD", "GBPUSD"}},
        bm::Unsubscribe{{}},
        bm::Message4{{"x"}, -9},
        bm::Heartbeat{1'700'000'000'000},
        bm::HeartbeatAnswer{77},
        bm::Quote{"EURUSD", 1.1, 1.1002, 1'700'000'000'000},
        bm::Message8{"a", 1, 2, "b", 3},
        bm::Depth{"EURUSD", {{1.1, 5}, {1.09, 7}}, {{1.2, 1}}, 99},
        bm::TickerBatch{{{"EURUSD", 1, 2, 3}, {"GBPUSD", 4, 5, 6}}},
        bm::PositionBroadcast{pb},
        bm::AccountBalanceBroadcast{ab},
        bm::OrderBroadcast{ob},
        bm::HistoryBatch{hb},
        bm::PositionChanges{{pc, pr}},
        bm::OrderChanges{{oc}},
        bm::Error{401, "Invalid credentials", 5},
        bm::SymbolConfigs{{sample_symbol_config(), SymbolConfig{}}},
        bm::SymbolConfigRequest{},
        bm::TcpPlaceOrder{"EURUSD", "buy", "limit", 0.1, 1.05, 1.0, std::nullopt, "place_order"},
        bm::TcpCancelOrder{{1, 2}, "cancel_order"},
        bm::TcpClosePosition{{3}, "close_position"},
        bm::TcpModifyOrder{std::nullopt, 9, "EURUSD", "modify_position_sl", std::nullopt, 0.5,
                           1.01, std::nullopt},
        bm::TcpOrderResponse{true, std::nullopt, "ok", "ord-1", 9, 1'700'000'000'000, "{}"},
        bm::RequestHistory{1, 2},
        bm::RequestChartHistory{"EURUSD", "M1", "x", 10, 20},
        bm::ChartHistory{"EURUSD", "M1", "x", {{1, 1, 2, 0.5, 1.5, 100}}},
    };
}

}  // namespace zz::records::test
