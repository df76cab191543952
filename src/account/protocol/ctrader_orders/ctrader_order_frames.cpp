#include "account/protocol/ctrader_orders/ctrader_order_frames.hpp"

#include <bit>
#include <cstring>

namespace zz::ctrader {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void varint_field(Bytes& out, unsigned field, std::uint64_t v) {
    out.push_back(static_cast<std::uint8_t>(field << 3));
    put_varint(out, v);
}

void double_field(Bytes& out, unsigned field, double v) {
    out.push_back(static_cast<std::uint8_t>((field << 3) | 1));
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void bytes_field(Bytes& out, unsigned field, const std::uint8_t* data, std::size_t n) {
    out.push_back(static_cast<std::uint8_t>((field << 3) | 2));
    put_varint(out, n);
    out.insert(out.end(), data, data + n);
}

void text_field(Bytes& out, unsigned field, std::string_view text) {
    bytes_field(out, field, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void positive_double_field(Bytes& out, unsigned field, std::optional<double> v) {
    if (v && *v > 0) double_field(out, field, *v);
}

Frame frame(std::uint32_t payload_type, const Bytes& body, std::string_view client_msg_id) {
    Bytes envelope = encode_proto_message(payload_type, body, client_msg_id);
    Frame out;
    out.reserve(envelope.size() + 4);
    auto n = static_cast<std::uint32_t>(envelope.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), envelope.begin(), envelope.end());
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_proto_message(std::uint32_t payload_type, const Bytes& payload,
                                               std::optional<std::string_view> client_msg_id) {
    Bytes out;
    out.reserve(payload.size() + 16 + (client_msg_id ? client_msg_id->size() : 0));
    varint_field(out, 1, payload_type);
    bytes_field(out, 2, payload.data(), payload.size());
    if (client_msg_id) text_field(out, 3, *client_msg_id);
    return out;
}

Frame build_new_order_req(std::uint64_t account_id, std::uint64_t symbol_id, std::uint32_t order_type,
                          std::uint32_t trade_side, std::uint64_t volume,
                          std::optional<double> limit_price, std::optional<double> stop_price,
                          std::optional<double> stop_loss, std::optional<double> take_profit,
                          const std::optional<std::string>& comment, std::string_view client_msg_id) {
    Bytes body;
    varint_field(body, 2, account_id);
    varint_field(body, 3, symbol_id);
    varint_field(body, 4, order_type);
    varint_field(body, 5, trade_side);
    varint_field(body, 6, volume);
    if (limit_price) double_field(body, 7, *limit_price);
    if (stop_price) double_field(body, 8, *stop_price);
    if (stop_loss) double_field(body, 11, *stop_loss);
    if (take_profit) double_field(body, 12, *take_profit);
    if (comment) text_field(body, 13, *comment);
    return frame(kNewOrderReq, body, client_msg_id);
}

Frame build_close_position_req(std::uint64_t account_id, std::uint64_t position_id,
                               std::uint64_t volume, std::string_view client_msg_id) {
    Bytes body;
    varint_field(body, 2, account_id);
    varint_field(body, 3, position_id);
    varint_field(body, 4, volume);
    return frame(kClosePositionReq, body, client_msg_id);
}

Frame build_cancel_order_req(std::uint64_t account_id, std::uint64_t order_id,
                             std::string_view client_msg_id) {
    Bytes body;
    varint_field(body, 2, account_id);
    varint_field(body, 3, order_id);
    return frame(kCancelOrderReq, body, client_msg_id);
}

Frame build_amend_order_req(std::uint64_t account_id, std::uint64_t order_id,
                            std::optional<std::uint64_t> volume, std::optional<double> limit_price,
                            std::optional<double> stop_price, std::optional<double> stop_loss,
                            std::optional<double> take_profit, std::string_view client_msg_id) {
    Bytes body;
    varint_field(body, 2, account_id);
    varint_field(body, 3, order_id);
    if (volume) varint_field(body, 4, *volume);
    positive_double_field(body, 5, limit_price);
    positive_double_field(body, 6, stop_price);
    positive_double_field(body, 8, stop_loss);
    positive_double_field(body, 9, take_profit);
    return frame(kAmendOrderReq, body, client_msg_id);
}

Frame build_amend_position_sltp_req(std::uint64_t account_id, std::uint64_t position_id,
                                    std::optional<double> stop_loss,
                                    std::optional<double> take_profit,
                                    std::string_view client_msg_id) {
    Bytes body;
    varint_field(body, 2, account_id);
    varint_field(body, 3, position_id);
    if (stop_loss) double_field(body, 4, *stop_loss);
    if (take_profit) double_field(body, 5, *take_profit);
    return frame(kAmendPositionSltpReq, body, client_msg_id);
}

}  // namespace zz::ctrader
