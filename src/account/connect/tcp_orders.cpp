#include "account/connect/tcp_orders.hpp"

#include <charconv>
#include <string_view>

namespace zz::connect {
namespace bm = records::binary_message;

namespace {

double settled_volume(const TcpOrderRequest& r, const TcpVolumeLookup& lookup) {
    double v = r.new_volume ? *r.new_volume : r.partial_quantity ? *r.partial_quantity : r.quantity;
    if (v > 0) return v;
    if (r.order_id) {
        if (lookup.order_quantity)
            if (auto q = lookup.order_quantity(std::to_string(*r.order_id))) return *q;
    } else if (r.position_id) {
        if (lookup.position_volume)
            if (auto q = lookup.position_volume(std::to_string(*r.position_id))) return *q;
    }
    return v;
}

std::optional<std::uint64_t> id_from_comment(const std::optional<std::string>& comment) {
    static constexpr std::string_view kPrefix = "Close position ";
    if (!comment || comment->size() < kPrefix.size() || !comment->starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = std::string_view(*comment).substr(kPrefix.size());
    std::uint64_t id = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc{} || p != rest.data() + rest.size() || rest.empty()) return std::nullopt;
    return id;
}

bm::TcpModifyOrder targeted(const TcpOrderRequest& r, bool to_position) {
    bm::TcpModifyOrder m;
    if (to_position) m.position_id = r.position_id;
    else m.order_id = r.order_id;
    m.symbol = r.symbol;
    return m;
}

}  // namespace

std::expected<records::BinaryMessage, std::string> build_tcp_order_message(const TcpOrderRequest& r,
                                                                           const TcpVolumeLookup& lookup) {
    const bool sell = r.side == 1;
    switch (r.kind) {
        case 0:
        case 1:
        case 2:
        case 3: {
            static constexpr const char* kTypes[] = {"market", "limit", "stop", "stop_limit"};
            bm::TcpPlaceOrder m;
            m.symbol = r.symbol;
            m.side = sell ? "sell" : "buy";
            m.order_type = kTypes[r.kind];
            m.quantity = r.quantity;
            m.price = r.price;
            m.stop_loss = r.stop_loss;
            m.take_profit = r.take_profit;
            m.action = r.kind == 0 ? (sell ? "direct_sell" : "direct_buy") : "place_order";
            return m;
        }
        case 11: {
            std::vector<std::uint64_t> ids;
            if (r.position_ids) ids = *r.position_ids;
            else if (r.position_id) ids = {*r.position_id};
            else if (auto id = id_from_comment(r.comment)) ids = {*id};
            if (ids.empty()) return std::unexpected("Invalid close position request - missing position ID(s)");
            return bm::TcpClosePosition{std::move(ids), "close_position"};
        }
        case 12: {
            std::vector<std::uint64_t> ids;
            if (r.order_ids) ids = *r.order_ids;
            else if (r.order_id) ids = {*r.order_id};
            if (ids.empty()) return std::unexpected("Invalid cancel order request - missing order ID(s)");
            return bm::TcpCancelOrder{std::move(ids), "cancel_order"};
        }
        default: break;
    }
    const double volume = settled_volume(r, lookup);
    const bool has_levels = r.new_stop_loss.has_value() || r.new_take_profit.has_value();
    bm::TcpModifyOrder m;
    switch (r.kind) {
        case 13:
            m = targeted(r, r.modify_target == 0);
            if (r.modify_target == 0) m.action = has_levels ? "modify_position_comprehensive" : "modify_position_sl";
            else m.action = has_levels ? "modify_order_comprehensive" : "modify_order_price";
            m.price = r.new_price;
            m.stop_loss = r.new_stop_loss;
            m.take_profit = r.new_take_profit;
            break;
        case 14:
        case 15: {
            const bool tp = r.kind == 15;
            const bool to_position = r.modify_target == 0 || (r.modify_target == 2 && r.position_id);
            m = targeted(r, to_position);
            if (to_position) m.action = tp ? "modify_position_tp" : "modify_position_sl";
            else m.action = tp ? "modify_order_tp" : "modify_order_sl";
            m.price = r.new_price;
            m.stop_loss = r.new_stop_loss;
            m.take_profit = r.new_take_profit;
            break;
        }
        case 16:
            if (!r.position_id) return std::unexpected("Invalid partial close request - missing position ID");
            m.position_id = r.position_id;
            m.order_id = r.order_id;
            m.symbol = r.symbol;
            m.action = "partial_close";
            m.price = r.price;
            break;
        default:
            m = targeted(r, r.modify_target == 0);
            m.action = "modify_order_comprehensive";
            m.price = r.new_price ? r.new_price : r.price;
            m.stop_loss = r.new_stop_loss ? r.new_stop_loss : r.stop_loss;
            m.take_profit = r.new_take_profit ? r.new_take_profit : r.take_profit;
            break;
    }
    m.field_6 = volume;
    return m;
}

}  // namespace zz::connect
